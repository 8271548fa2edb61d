// The main loop, the input thread, signals and the summary line, run in-process with test work
// in place of downloading.
// test-labels: threads
#include "blacklist.h"
#include "downloader.h"
#include "exit_status.h"
#include "host.h"
#include "job.h"
#include "log_capture.h"
#include "options.h"
#include "queue.h"
#include "run.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;

// What the test work saw, and a gate that holds every job until opened.
struct work_log {
	// Guards the fields below while jobs run. Tests read them without the lock only after joining
	// the thread that ran main_run.
	std::mutex mutex;
	std::condition_variable changed;
	std::vector<std::string> uris, names; // names: the jobs' local file names
	std::vector<const blacklist_entry *> entries;
	int running = 0, most_running = 0;
	// While true the wait in test_work returns at once, so tests that need no overlap between jobs
	// leave it alone.
	bool open = true;
	int64_t bytes_per_job = 0;
	int statuses[2] = {0, 0}; // reported by even and odd jobs
} work;

// Runs on a downloader thread. It records the job under the lock, then waits at the gate. Waiting
// releases the mutex, so further jobs can enter and several count as running at the same time.
void test_work(downloader *, job *job)
{
	std::unique_lock<std::mutex> lock(work.mutex);
	work.uris.push_back(job->iri->uri);
	// A job may have no entry, or an entry without a file name. The placeholder keeps names the
	// same length as uris.
	const char *name = job->blacklist_entry ? job->blacklist_entry->local_filename : nullptr;
	work.names.push_back(name ? name : "(none)");
	work.entries.push_back(job->blacklist_entry);
	// This job's position counted from 1, taken before the wait because uris grows while the job
	// is held. With eight jobs, numbers 1, 3, 5 and 7 use statuses[1] and the others statuses[0].
	int n = (int)work.uris.size();
	work.running++;
	work.most_running = std::max(work.most_running, work.running);
	// Wakes wait_for, whose conditions look at running and uris.
	work.changed.notify_all();
	work.changed.wait(lock, [] { return work.open; });
	if (work.bytes_per_job)
		quota_modify_read(work.bytes_per_job);
	if (int status = work.statuses[n % 2])
		set_exit_status(status);
	work.running--;
	work.changed.notify_all();
}

// Waits for a condition on the work log and returns its final value, so a timeout gives false
// instead of a hang. The condition is called with work.mutex held and must not lock it again.
template <class F> bool wait_for(F done, std::chrono::milliseconds limit = 5000ms)
{
	std::unique_lock<std::mutex> lock(work.mutex);
	return work.changed.wait_for(lock, limit, done);
}

class run : public testing::Test
{
      protected:
	// Tests share one process, so the globals a run leaves behind (terminate, nthreads, quota, the
	// exit status and the work log) are put back before each test.
	void SetUp() override
	{
		program_init();
		downloader_set_work_function(test_work);
		config.progress = PROGRESS_TYPE_NONE;
		terminate = false;
		nthreads = 0;
		quota = 0;
		set_exit_status(0);
		std::lock_guard<std::mutex> lock(work.mutex);
		work.uris.clear();
		work.names.clear();
		work.entries.clear();
		work.running = work.most_running = 0;
		work.open = true;
		work.bytes_per_job = 0;
		work.statuses[0] = work.statuses[1] = 0;
	}
	// main_release comes first, while the work function and the configuration are still in place
	// for threads it has to wait for. A test may have called it already, so it has to bear a
	// second call.
	void TearDown() override
	{
		main_release();
		downloader_set_work_function(nullptr);
		program_deinit();
		config_release();
	}

	// main_run with these arguments, on a thread of its own
	std::thread start(std::vector<std::string> args)
	{
		// The argv pointers built on the new thread point into these strings, so they live in the
		// fixture. A started thread must be joined before start is called again.
		args_ = std::move(args);
		// Takes the place of argv[0], so the URLs begin at index 1, the value passed to main_run
		// as its third argument.
		args_.insert(args_.begin(), "zelk2");
		return std::thread([this] {
			std::vector<char *> argv;
			for (auto &a : args_)
				argv.push_back(a.data());
			main_run((int)argv.size(), argv.data(), 1);
		});
	}

	// The job is queued before the signal, so a woken loop finds it. Signalling under main_mutex
	// means a loop that checks the queue under the same mutex cannot miss the wake-up between its
	// check and its wait.
	void queue_and_wake(const char *url)
	{
		queue_url_from_local(url, nullptr, nullptr, 0);
		zelk_thread_mutex_lock(main_mutex);
		zelk_thread_cond_signal(main_cond);
		zelk_thread_mutex_unlock(main_mutex);
	}

	std::vector<std::string> args_;
};

// The gate is shut before the start, so no job ends and no thread becomes free to take a second
// one. The number of running jobs then equals the number of busy threads.
TEST_F(run, starts_threads_for_the_queued_jobs_only)
{
	config.max_threads = 5;
	{
		std::lock_guard<std::mutex> lock(work.mutex);
		work.open = false;
	}
	std::thread loop = start({"http://localhost/1", "http://localhost/2"});
	ASSERT_TRUE(wait_for([] { return work.running == 2; }));
	// Two running jobs do not yet prove that no third thread is coming. The pause gives a surplus
	// thread time to show up in nthreads.
	std::this_thread::sleep_for(50ms);
	EXPECT_EQ(nthreads, 2);

	// the queue grows while both run: three more threads, and no more than max-threads
	for (const char *url : {"http://localhost/3", "http://localhost/4", "http://localhost/5",
	                        "http://localhost/6", "http://localhost/7"})
		queue_and_wake(url);
	// Two held jobs and five new ones make seven, but the limit is five, so two stay queued until
	// the gate opens.
	ASSERT_TRUE(wait_for([] { return work.running == 5; }));
	std::this_thread::sleep_for(50ms);
	EXPECT_EQ(nthreads, 5);
	{
		std::lock_guard<std::mutex> lock(work.mutex);
		work.open = true;
		work.changed.notify_all();
	}
	loop.join();
	EXPECT_EQ(work.uris.size(), 7u);
	// The count still stands after the loop has ended, which is why a test that runs main_run
	// twice sets it to 0 in between.
	EXPECT_EQ(nthreads, 5);
	EXPECT_EQ(get_exit_status(), 0);
}

// One thread and an open gate make the jobs run one after another. The first adds 5000 bytes
// against a quota of 1000, and the remaining three must stay in the queue.
TEST_F(run, stops_at_the_quota_between_jobs)
{
	zelk_test::log_capture log;
	config.max_threads = 1;
	config.quota = 1000;
	work.bytes_per_job = 5000;
	std::thread loop = start(
	        {"http://localhost/1", "http://localhost/2", "http://localhost/3", "http://localhost/4"});
	loop.join();
	// the job that crossed the quota ran to its end, and no other was taken
	EXPECT_EQ(quota.load(), 5000);
	EXPECT_EQ(work.uris.size(), 1u);
	EXPECT_NE(log.info().find("Quota of 1000 bytes reached - stopping.\n"), std::string::npos)
	        << log.info();
	EXPECT_EQ(work.running, 0);
}

// Holding eight jobs at the gate makes them report close together, four with each status. Whatever
// order they get the mutex in, the lower status must remain.
TEST_F(run, lowest_status_of_concurrent_reports_wins)
{
	// With fewer than eight threads the wait for eight running jobs would time out.
	config.max_threads = 8;
	{
		std::lock_guard<std::mutex> lock(work.mutex);
		work.open = false;
		work.statuses[0] = EXIT_STATUS_REMOTE;
		work.statuses[1] = EXIT_STATUS_NETWORK;
	}
	std::vector<std::string> urls;
	for (int i = 0; i < 8; i++)
		urls.push_back("http://localhost/" + std::to_string(i));
	std::thread loop = start(urls);
	ASSERT_TRUE(wait_for([] { return work.running == 8; }));
	{
		std::lock_guard<std::mutex> lock(work.mutex);
		work.open = true;
		work.changed.notify_all();
	}
	loop.join();
	EXPECT_EQ(get_exit_status(), EXIT_STATUS_NETWORK);
}

// The IRI parser takes only the schemes it knows, so an unknown one fails to parse.
TEST_F(run, user_urls_that_cannot_be_queued_record_status_2)
{
	zelk_test::log_capture log;
	std::thread loop = start({"htp://x", "http://localhost/ok", "ftp://localhost/f"});
	loop.join();
	// A URL that fails to parse does not stop the ones after it.
	EXPECT_EQ(work.uris, std::vector<std::string>{"http://localhost/ok"});
	EXPECT_EQ(get_exit_status(), EXIT_STATUS_PARSE_INIT);
	EXPECT_EQ(log.errors(), "Failed to parse URI 'htp://x'\nFailed to parse URI 'ftp://localhost/f'\n");
}

// With neither arguments nor an input file the run ends with a message, no thread is started, and
// the status stays 0.
TEST_F(run, nothing_to_do)
{
	zelk_test::log_capture log;
	start({}).join();
	EXPECT_EQ(log.errors(), "Nothing to do - goodbye\n");
	EXPECT_EQ(get_exit_status(), 0);
	EXPECT_EQ(nthreads, 0);
}

TEST_F(run, input_file_lines)
{
	zelk_test::temp_dir dir;
	zelk_test::log_capture log;
	// Covers an indented comment, an empty line, a line of blanks, a URL with blanks on both
	// sides, and a last line without a newline.
	std::string list =
	        dir.write("list", "  # http://localhost/comment\n\n \t\n  http://localhost/padded \t\n"
	                          "http://localhost/last");
	// The option borrows the string's buffer, so it is set back to null before the string is
	// destroyed and TearDown releases the configuration.
	config.input_file = list.c_str();
	config.max_threads = 1; // jobs are taken in queue order
	start({"http://localhost/arg"}).join();
	EXPECT_EQ(work.uris, (std::vector<std::string>{"http://localhost/arg", "http://localhost/padded",
	                                               "http://localhost/last"}));
	EXPECT_EQ(get_exit_status(), 0);
	config.input_file = nullptr;

	// a missing input file is reported with status 3; the other URLs still go
	main_release();
	ASSERT_EQ(blacklist_init(), 0); // a new run's known URLs
	work.uris.clear();
	// SetUp runs once per test, so the second main_run needs these reset here.
	terminate = false;
	nthreads = 0;
	std::string missing = dir.file("missing");
	config.input_file = missing.c_str();
	start({"http://localhost/arg"}).join();
	config.input_file = nullptr;
	EXPECT_EQ(work.uris, std::vector<std::string>{"http://localhost/arg"});
	EXPECT_EQ(get_exit_status(), EXIT_STATUS_IO);
	EXPECT_NE(log.errors().find("Failed to open input file " + missing + "\n"), std::string::npos);
}

// Standard input replaced by a pipe for one test.
class piped_stdin
{
      public:
	// Keeps a duplicate of the real standard input, then puts the pipe's read end on descriptor 0.
	// The extra read descriptor is closed, leaving descriptor 0 as the read end.
	piped_stdin()
	{
		saved_ = dup(0);
		int p[2];
		EXPECT_EQ(pipe(p), 0);
		dup2(p[0], 0);
		close(p[0]);
		write_end_ = p[1];
	}
	// Closing the write end first gives a remaining reader its end of input before descriptor 0 is
	// switched back.
	~piped_stdin()
	{
		close_write();
		dup2(saved_, 0);
		close(saved_);
	}
	void write(const std::string &s)
	{
		EXPECT_EQ(::write(write_end_, s.data(), s.size()), (ssize_t)s.size());
	}
	// Ends the input for the reader. The -1 makes a second call harmless, since tests close early
	// and the destructor calls this again.
	void close_write()
	{
		if (write_end_ >= 0)
			close(write_end_);
		write_end_ = -1;
	}

      private:
	int saved_ = -1, write_end_ = -1;
};

TEST_F(run, piped_input_is_queued_as_read_until_it_ends)
{
	piped_stdin in;
	config.input_file = "-";
	config.max_threads = 1;
	std::thread loop = start({});
	in.write("http://localhost/a\n");
	// The pipe is still open here, so the first job can only have come from a line queued on
	// arrival.
	ASSERT_TRUE(wait_for([] { return work.uris.size() == 1; }));
	// The last URL has no newline, so only the closing of the pipe shows that its line is
	// complete.
	in.write("http://localhost/b\nhttp://localhost/c");
	std::this_thread::sleep_for(50ms);
	in.close_write();
	loop.join();
	config.input_file = nullptr;
	EXPECT_EQ(work.uris, (std::vector<std::string>{"http://localhost/a", "http://localhost/b",
	                                               "http://localhost/c"}));
	EXPECT_FALSE(input_running);
}

// With clobber off an existing file stands for its URL, which is not fetched; with
// page-requisites it is read for links instead.
TEST_F(run, an_existing_file_is_not_fetched_with_clobber_off)
{
	zelk_test::temp_dir dir;
	zelk_test::log_capture log;
	dir.write("a.html", "kept");
	config.directory_prefix = dir.path().c_str();
	config.clobber = false;
	config.page_requisites = true;
	config.debug = true;
	config.max_threads = 1;
	start({"http://localhost/a.html", "http://localhost/b"}).join();
	config.directory_prefix = nullptr;
	config.clobber = true;
	config.page_requisites = false;
	config.debug = false;
	EXPECT_EQ(work.uris, (std::vector<std::string>{"http://localhost/b"}));
	EXPECT_EQ(zelk_test::temp_dir::read(dir.file("a.html")), "kept");
	EXPECT_NE(log.info().find("URI content encoding"), std::string::npos) << log.info();
}

// Arguments and input-file lines are queued once per URL; a piped line queues a known URL again.
TEST_F(run, known_urls_are_queued_once_except_from_a_pipe)
{
	zelk_test::temp_dir dir;
	zelk_test::log_capture log;
	// The fragment makes a different string but the same known URL. Three arguments and two lines
	// therefore give two jobs and three skipped entries.
	std::string list = dir.write("list", "http://localhost/a#other\nhttp://localhost/b\n");
	config.input_file = list.c_str();
	config.debug = true;
	config.max_threads = 1;
	start({"http://localhost/a", "http://localhost/b", "http://localhost/a"}).join();
	config.input_file = nullptr;
	config.debug = false;
	EXPECT_EQ(work.uris, (std::vector<std::string>{"http://localhost/a", "http://localhost/b"}));
	EXPECT_EQ(get_exit_status(), 0);
	for (const char *seen : {"http://localhost/a", "http://localhost/b", "http://localhost/a#other"})
		EXPECT_NE(log.debug().find(std::string("not requesting '") + seen + "'. (Already Seen)\n"),
		          std::string::npos)
		        << seen << "\n"
		        << log.debug();
	// shut-down lists the known URLs under debug
	EXPECT_NE(log.debug().find("blacklist http://localhost/a\n"), std::string::npos) << log.debug();
	EXPECT_NE(log.debug().find("blacklist http://localhost/b\n"), std::string::npos);
	EXPECT_EQ(work.names, (std::vector<std::string>{"a", "b"}));

	// a piped line may queue a known URL again, with the entry it has
	main_release();
	ASSERT_EQ(blacklist_init(), 0);
	work.uris.clear();
	work.names.clear();
	work.entries.clear();
	terminate = false;
	nthreads = 0;
	piped_stdin in;
	config.input_file = "-";
	std::thread loop = start({"http://localhost/a"});
	// Makes sure the URL is already known when the piped line arrives.
	ASSERT_TRUE(wait_for([] { return work.uris.size() == 1; }));
	in.write("http://localhost/a#again\n");
	in.close_write();
	loop.join();
	config.input_file = nullptr;
	EXPECT_EQ(work.uris, (std::vector<std::string>{"http://localhost/a", "http://localhost/a"}));
	// Equal pointers show that both jobs share one entry and no second one was made.
	EXPECT_EQ(work.entries[0], work.entries[1]);
	EXPECT_EQ(work.names, (std::vector<std::string>{"a", "a"}));
}

// The write end stays open and no line is sent, so the input would not end by itself and only the
// signal can finish the run.
TEST_F(run, first_sigint_ends_a_held_input_in_order)
{
	piped_stdin in;
	config.input_file = "-";
	auto began = std::chrono::steady_clock::now();
	std::thread loop = start({});
	std::this_thread::sleep_for(100ms);
	raise(SIGINT);
	loop.join();
	main_release(); // joins the input thread, which sees terminate between reads
	auto took = std::chrono::steady_clock::now() - began;
	config.input_file = nullptr;
	EXPECT_LT(took, 2s);
	EXPECT_TRUE(terminate);
	EXPECT_EQ(get_exit_status(), 0);
}

TEST_F(run, summary_line_formats)
{
	quota = 3000;
	stats.ndownloads = 2;
	stats.nredirects = 1;
	stats.nnotmodified = 1;
	stats.nerrors = 3;
	char line[256];
	// 3000 bytes in 2000 ms are 1500 bytes a second, or 1.46K. The total of 2.9297K is cut to
	// 2.92K, not rounded.
	progress_report_line(line, sizeof(line), 10000, 12000);
	EXPECT_STREQ(line, "Files: 2  Bytes: 2.92K [1.46KB/s] Redirects: 1  Todo: 0  Errors: 3");
	config.report_speed = 1; // bits
	// Equal times count as one millisecond: 3000 * 8 * 1000 is 24000000 bits a second, shown as
	// 22.88M.
	progress_report_line(line, sizeof(line), 10000, 10000);
	EXPECT_STREQ(line, "Files: 2  Bytes: 2.92K [22.88Mb/s] Redirects: 1  Todo: 0  Errors: 3");
	config.spider = true;
	// The header count adds up the four counters, 2 + 1 + 1 + 3 = 7, and 24000 bits in one second
	// are 23.43K.
	progress_report_line(line, sizeof(line), 0, 1000);
	EXPECT_STREQ(line, "Headers: 7 (1 redirects & 3 errors) Bytes: 2.92K [23.43Kb/s] Todo: 0");
	config.spider = false;
	config.report_speed = 0;
	// SetUp does not reset the statistics, so they are cleared here for the tests that follow.
	for (auto *c : {&stats.ndownloads, &stats.nredirects, &stats.nnotmodified, &stats.nerrors})
		*c = 0;
	quota = 0;
}

} // namespace
