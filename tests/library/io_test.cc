// test-labels: threads
// Line reader, readiness waits, whole-file reader, truncation and the locked file update.
#include "failmalloc.h"
#include "private.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using zelk_test::temp_dir;

namespace
{

// Collects what the library sends to the error logger while it lives.
class error_log
{
      public:
	// The text is shared by all instances, so a new logger starts it empty, and a test that builds
	// a second one inside the fixture's discards what the outer one had collected.
	error_log()
	{
		text().clear();
		zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), append);
	}
	// This clears the hook instead of putting back an earlier one. Once an inner logger is gone,
	// an outer one that still lives no longer has `append` registered.
	~error_log() { zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), nullptr); }
	std::string str() const
	{
		// `append` runs on whichever thread logs, so reader and writer share the mutex, and the
		// caller gets a copy that later messages cannot change.
		std::lock_guard<std::mutex> lock(mutex());
		return text();
	}

      private:
	// The hook is a plain function pointer without a context argument, so the text has to be
	// static for `append` to reach it.
	static std::string &text()
	{
		static std::string s;
		return s;
	}
	static std::mutex &mutex()
	{
		static std::mutex m;
		return m;
	}
	static void append(const char *data, size_t len)
	{
		std::lock_guard<std::mutex> lock(mutex());
		text().append(data, len);
	}
};

// Starts as a null pointer with size 0, which the readers turn into an allocated buffer. One
// object must serve all calls on a source, because the read-ahead and partly read lines stay in it
// between calls.
struct line_buffer {
	char *data = nullptr;
	size_t size = 0;
	~line_buffer() { zelk_free(data); }
	// Takes the length from the reader's result so that NUL bytes inside a line survive. `n` must
	// not be negative: -1 would turn into a huge size.
	std::string line(int64_t n) const { return std::string(data, (size_t)n); }
};

// Owns both ends of a pipe. -1 marks an end that is closed or was never opened, which lets a test
// close an end early without the destructor closing that number again.
struct pipe_fds {
	int r = -1, w = -1;
	pipe_fds()
	{
		int fds[2];
		if (pipe(fds) == 0) {
			r = fds[0];
			w = fds[1];
		}
	}
	~pipe_fds()
	{
		close_r();
		close_w();
	}
	void close_r()
	{
		if (r >= 0)
			close(r);
		r = -1;
	}
	void close_w()
	{
		if (w >= 0)
			close(w);
		w = -1;
	}
	// The assertion leaves only this function, not the calling test. The write blocks when the
	// pipe is full, so contents above the pipe's capacity need a reader that runs at the same
	// time.
	void put(const std::string &s) const { ASSERT_EQ(write(w, s.data(), s.size()), (ssize_t)s.size()); }
};

// ---- line reader ----

struct line_case {
	const char *name;
	std::string source;
	std::vector<std::string> lines;
	// Shows whether the buffer grew: 10240 is the first allocation, 20480 and 40960 are the sizes
	// after growth.
	size_t final_size; // buffer size after the last line
};

std::vector<line_case> line_cases()
{
	// The lengths sit around the growth limit: 10222 bytes still fit into the 10240-byte buffer,
	// one more makes it 20480, and 30000 takes it to 40960. Sources with a NUL are built with an
	// explicit length, since conversion from a plain literal would stop at the NUL.
	std::string under(10222, 'u'), over(10223, 'o'), huge(30000, 'h');
	return {
	        {"two lines, last without line end", "a\nb", {"a", "b"}, 10240},
	        {"CR LF keeps the CR", "a\r\n", {"a\r"}, 10240},
	        {"empty source", "", {}, 10240},
	        {"NUL inside a line", std::string("x\0y\nz\n", 6), {std::string("x\0y", 3), "z"}, 10240},
	        {"empty lines", "\n\n", {"", ""}, 10240},
	        {"first line just fits", under + "\nnext\nlast", {under, "next", "last"}, 10240},
	        {"first line grows the buffer, read-ahead kept",
	         over + "\nnext\nlast",
	         {over, "next", "last"},
	         20480},
	        {"long last line without line end", "a\n" + huge, {"a", huge}, 40960},
	};
}

TEST(LineReader, SplitsSourcesIntoLines)
{
	temp_dir dir;
	for (const auto &c : line_cases()) {
		SCOPED_TRACE(c.name);
		std::string path = dir.write("src", c.source);
		for (bool stream : {true, false}) {
			SCOPED_TRACE(stream ? "stream" : "descriptor");
			FILE *fp = stream ? fopen(path.c_str(), "r") : nullptr;
			int fd = stream ? -1 : open(path.c_str(), O_RDONLY);
			ASSERT_TRUE(fp || fd >= 0);
			// Gives both readers one call form, so the stream and the descriptor variant must pass
			// exactly the same checks.
			auto next = [&](line_buffer &b) {
				return stream ? zelk_getline(&b.data, &b.size, fp)
				              : zelk_fdgetline(&b.data, &b.size, fd);
			};
			line_buffer b;
			for (const auto &want : c.lines) {
				int64_t n = next(b);
				ASSERT_EQ(n, (int64_t)want.size());
				EXPECT_EQ(b.line(n), want);
				EXPECT_EQ(b.data[n], 0);
			}
			// A non-zero value is planted so that the 0 expected below can only come from the
			// reader resetting errno itself.
			errno = EINVAL;
			EXPECT_EQ(next(b), -1);
			EXPECT_EQ(errno, 0) << "a clean end leaves errno 0";
			// Holds for the empty source too, where no line was ever returned: the buffer is
			// allocated and terminated even if the first call already meets the end.
			EXPECT_STREQ(b.data, "");
			EXPECT_EQ(next(b), -1);
			// Checked after two calls at the end of input, so those must not have resized the
			// buffer either.
			EXPECT_EQ(b.size, c.final_size);
			if (fp)
				fclose(fp);
			if (fd >= 0)
				close(fd);
		}
	}
}

TEST(LineReader, ServesTheReadAheadWithoutTouchingTheSource)
{
	pipe_fds p;
	// All three lines are in the pipe before the first call, so the read that finds "a" can also
	// fetch "b" and "c" into the buffer.
	p.put("a\nb\nc\n");
	line_buffer b;
	ASSERT_EQ(zelk_fdgetline(&b.data, &b.size, p.r), 1);
	EXPECT_STREQ(b.data, "a");
	// the source is gone: the next lines must come from the buffer alone
	p.close_r();
	error_log log;
	for (const char *want : {"b", "c"}) {
		ASSERT_EQ(zelk_fdgetline(&b.data, &b.size, p.r), 1);
		EXPECT_STREQ(b.data, want);
	}
	// `close_r` has set `p.r` to -1, so these calls pass -1. Once the buffer is used up, the
	// reader has to try the descriptor, and a read on -1 fails with EBADF whatever other
	// descriptors are open.
	EXPECT_EQ(zelk_fdgetline(&b.data, &b.size, p.r), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(log.str(), "") << "a closed descriptor is not logged";
}

TEST(LineReader, TellsReadErrorsFromTheEndOfInput)
{
	error_log log;
	{
		SCOPED_TRACE("descriptor");
		temp_dir dir;
		// A directory can be opened for reading, but read() on it fails with EISDIR, which gives a
		// real read error without special devices.
		int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
		ASSERT_GE(fd, 0);
		line_buffer b;
		EXPECT_EQ(zelk_fdgetline(&b.data, &b.size, fd), -1);
		EXPECT_EQ(errno, EISDIR);
		EXPECT_EQ(log.str(),
		          "getline_internal: Failed to read, error " + std::to_string(EISDIR) + "\n");
		close(fd);
	}
	{
		SCOPED_TRACE("stream");
		cookie_io_functions_t io = {};
		// Has no captures, so it converts to the function pointer the cookie interface wants.
		// Setting errno here lets the test see whether the reader passes the stream's error on.
		io.read = [](void *, char *, size_t) -> ssize_t {
			errno = EIO;
			return -1;
		};
		FILE *fp = fopencookie(nullptr, "r", io);
		ASSERT_TRUE(fp);
		line_buffer b;
		EXPECT_EQ(zelk_getline(&b.data, &b.size, fp), -1);
		EXPECT_EQ(errno, EIO);
		EXPECT_TRUE(ferror(fp));
		fclose(fp);
	}
	{
		SCOPED_TRACE("non-blocking descriptor without data");
		pipe_fds p;
		ASSERT_EQ(fcntl(p.r, F_SETFL, O_NONBLOCK), 0);
		line_buffer b;
		EXPECT_EQ(zelk_fdgetline(&b.data, &b.size, p.r), -1);
		EXPECT_EQ(errno, EAGAIN);
		p.put("ab");
		// "ab" has no line end and the write end is still open, so neither a complete line nor the
		// end of input explains the 2: running out of data on a non-blocking descriptor returns
		// the part read so far.
		EXPECT_EQ(zelk_fdgetline(&b.data, &b.size, p.r), 2) << "what was collected comes back";
		EXPECT_STREQ(b.data, "ab");
	}
	line_buffer b;
	EXPECT_EQ(zelk_fdgetline(nullptr, &b.size, 0), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_getline(&b.data, nullptr, stdin), ZELK_E_INVALID_VALUE);
}

// Has to be a real handler even though it does nothing: an ignored signal would not interrupt the
// read, and the default action of SIGUSR1 would end the process.
void on_signal(int) {}

TEST(LineReader, ResumesALineCutByAnInterruptedRead)
{
	struct sigaction sa = {}, old;
	sa.sa_handler = on_signal; // no SA_RESTART: the blocked read fails with EINTR
	sigaction(SIGUSR1, &sa, &old);
	pipe_fds p;
	// Without a line end the reader takes these three bytes and then blocks in another read, which
	// is the one the signal must cut.
	p.put("abc");
	line_buffer b;
	std::atomic<bool> done{false};
	// Taken here because inside the lambda pthread_self() would name the kicker thread.
	pthread_t reader = pthread_self();
	// a signal that lands before the read blocks does nothing, so keep sending until it worked
	std::thread kicker([&] {
		while (!done) {
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			if (!done)
				pthread_kill(reader, SIGUSR1);
		}
	});
	error_log log;
	int64_t n = zelk_fdgetline(&b.data, &b.size, p.r);
	// Saved at once, since the join and the sigaction call below may change errno.
	int err = errno;
	done = true;
	kicker.join();
	// The old action may come back only after the join. A signal sent late would otherwise meet
	// the default action and end the test process.
	sigaction(SIGUSR1, &old, nullptr);
	EXPECT_EQ(n, -1);
	EXPECT_EQ(err, EINTR);
	EXPECT_NE(log.str().find("Failed to read"), std::string::npos);
	p.put("def\nrest\n");
	// The 6 is the "abc" kept from the interrupted call plus "def". Unlike the non-blocking case,
	// the interrupted call returned -1 and held its part back for this one.
	ASSERT_EQ(zelk_fdgetline(&b.data, &b.size, p.r), 6);
	EXPECT_STREQ(b.data, "abcdef");
	ASSERT_EQ(zelk_fdgetline(&b.data, &b.size, p.r), 4);
	EXPECT_STREQ(b.data, "rest");
}

TEST(LineReader, RunningOutOfMemoryKeepsTheBufferAndTheLine)
{
	temp_dir dir;
	// 15000 bytes exceed the first 10240-byte buffer, so reading this line needs a second
	// allocation.
	std::string first(15000, 'f');
	std::string path = dir.write("src", first + "\nsecond\n");
	int fd = open(path.c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	line_buffer b;
	{
		zelk_test::failing_allocator fail(1);
		EXPECT_EQ(zelk_fdgetline(&b.data, &b.size, fd), ZELK_E_NO_MEMORY);
		EXPECT_EQ(b.data, nullptr);
	}
	{
		// the first allocation is the buffer, the second its growth
		zelk_test::failing_allocator fail(2);
		EXPECT_EQ(zelk_fdgetline(&b.data, &b.size, fd), ZELK_E_NO_MEMORY);
		// Proves that the planted failure was reached, so the error code does not come from
		// somewhere else.
		EXPECT_TRUE(fail.failed());
		ASSERT_NE(b.data, nullptr);
		EXPECT_EQ(b.size, 10240u);
	}
	// The descriptor was never rewound. Getting all 15000 bytes shows that whatever the failed
	// calls had already read was still in the buffer.
	ASSERT_EQ(zelk_fdgetline(&b.data, &b.size, fd), (int64_t)first.size());
	EXPECT_EQ(b.line((int64_t)first.size()), first);
	ASSERT_EQ(zelk_fdgetline(&b.data, &b.size, fd), 6);
	EXPECT_STREQ(b.data, "second");
	close(fd);
}

// ---- readiness waits ----

TEST(ReadyWait, ReportsWhatARealPipeIsReadyFor)
{
	enum { read_end, write_end, closed_descriptor };
	struct readiness_case {
		const char *name;
		std::string data; // put into the pipe first
		bool close_write_end;
		// `want` is a mask of ready directions. 0 covers a time-out as well as a hang-up and an
		// invalid descriptor, and in those last two cases even the endless wait has to return.
		int which, mode, timeout, want;
	};
	const readiness_case cases[] = {
	        {"empty pipe, no wait", "", false, read_end, ZELK_IO_READABLE, 0, 0},
	        {"empty pipe, short wait", "", false, read_end, ZELK_IO_READABLE, 30, 0},
	        {"data, endless wait", "x", false, read_end, ZELK_IO_READABLE, -1, ZELK_IO_READABLE},
	        {"read end is never writable", "x", false, read_end, ZELK_IO_READABLE | ZELK_IO_WRITABLE, 0,
	         ZELK_IO_READABLE},
	        {"write end", "", false, write_end, ZELK_IO_READABLE | ZELK_IO_WRITABLE, -1,
	         ZELK_IO_WRITABLE},
	        {"hang-up only", "", true, read_end, ZELK_IO_READABLE, -1, 0},
	        {"invalid descriptor", "", false, closed_descriptor, ZELK_IO_READABLE, -1, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		pipe_fds p;
		p.put(c.data);
		if (c.close_write_end)
			p.close_w();
		int fd = c.which == write_end ? p.w : p.r;
		if (c.which == closed_descriptor) {
			// Yields a number that was valid a moment ago and is closed now, while the pipe itself
			// stays open.
			fd = dup(p.r);
			close(fd);
		}
		auto start = std::chrono::steady_clock::now();
		EXPECT_EQ(zelk_ready_2_transfer(fd, c.timeout, c.mode), c.want);
		auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
		                  std::chrono::steady_clock::now() - start)
		                  .count();
		if (c.timeout > 0) {
			// Allows the wait to end 5 ms early for timer rounding. The wide upper limit keeps a
			// busy machine from failing the test.
			EXPECT_GE(ms, c.timeout - 5);
			EXPECT_LT(ms, c.timeout + 1000);
		}
		// Waiting consumes nothing, so the same descriptor must give the same answer again, now as
		// plain 1 or 0.
		EXPECT_EQ(zelk_ready_2_read(fd, 0), (c.want & ZELK_IO_READABLE) ? 1 : 0);
	}
	pipe_fds p;
	EXPECT_EQ(zelk_ready_2_write(p.w, 0), 1);
	EXPECT_EQ(zelk_ready_2_write(p.r, 0), 0);
}

TEST(ReadyWait, EndlessWaitEndsWhenDataArrives)
{
	pipe_fds p;
	std::thread writer([&] {
		// The pause lets the wait normally begin on an empty pipe. If the data comes first, the
		// result is still 1, so the test does not depend on timing.
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		p.put("x");
	});
	EXPECT_EQ(zelk_ready_2_read(p.r, -1), 1);
	writer.join();
}

// Scripted poll and clock: each poll returns `result` (with POLLIN when positive) and moves
// the clock by `step` milliseconds.
struct fake_io {
	// Static because the hooks are plain functions without a context. The values outlive a case,
	// so each case has to set or clear them before its call.
	static inline int result, polls, step;
	static inline int64_t now;
	static inline std::vector<int> timeouts;
	static int poll(struct pollfd *fds, nfds_t, int timeout)
	{
		polls++;
		timeouts.push_back(timeout);
		now += step;
		fds[0].revents = result > 0 ? POLLIN : 0;
		return result;
	}
	static int64_t tick() { return now; }
};

TEST(ReadyWait, PollsAgainOnlyAfterAnEarlyWakeUp)
{
	struct retry_case {
		const char *name;
		int timeout, step, result;
		int want_polls, want;
	};
	// The counts fit one rule: after a poll that returns 0, poll again while the time passed since
	// the start is not negative and at most the time-out less 50 ms, up to 20 polls. With 51 and a
	// step of 1, 1 ms is still early and 2 ms is not, which makes two polls. With 1000 and a step
	// of 100, 900 is early and 1000 is not, which makes ten.
	const retry_case cases[] = {
	        {"no wait", 0, 10, 0, 1, 0},
	        {"endless wait", -1, 10, 0, 1, 0},
	        {"short wait", 50, 10, 0, 1, 0},
	        {"just long enough to retry", 51, 1, 0, 2, 0},
	        {"early wake-ups, at most 20 polls", 1000, 10, 0, 20, 0},
	        {"stops once 951 ms have passed", 1000, 100, 0, 10, 0},
	        {"950 ms is still early", 1000, 950, 0, 2, 0},
	        {"real time-out", 1000, 1000, 0, 1, 0},
	        {"clock went backwards", 1000, -5, 0, 1, 0},
	        {"ready at once", 1000, 10, 1, 1, ZELK_IO_READABLE},
	        {"poll error", 1000, 10, -1, 1, -1},
	};
	zelk_io_set_hooks(fake_io::poll, fake_io::tick);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake_io::result = c.result;
		fake_io::step = c.step;
		fake_io::polls = 0;
		fake_io::now = 1000000;
		fake_io::timeouts.clear();
		EXPECT_EQ(zelk_ready_2_transfer(0, c.timeout, ZELK_IO_READABLE), c.want);
		EXPECT_EQ(fake_io::polls, c.want_polls);
		EXPECT_EQ(fake_io::timeouts, std::vector<int>((size_t)c.want_polls, c.timeout))
		        << "every poll gets the full time-out";
	}
	// The hooks apply to the whole process. Left in place, they would answer the waits of later
	// tests from the script.
	zelk_io_set_hooks(nullptr, nullptr);
}

// ---- whole-file reader and truncation ----

// Puts a descriptor on standard input for the life of the object.
struct stdin_from {
	int saved;
	// `saved` is initialised before the body runs, so the original standard input is kept before
	// dup2 replaces it. The caller may close `fd` right afterwards, because standard input then
	// has its own copy.
	explicit stdin_from(int fd) : saved(dup(STDIN_FILENO)) { dup2(fd, STDIN_FILENO); }
	~stdin_from()
	{
		dup2(saved, STDIN_FILENO);
		close(saved);
	}
};

TEST(ReadFile, ReadsFilesPipesAndStandardInput)
{
	temp_dir dir;
	std::string binary("a\0b\nc", 5);
	std::string big(100000, 'p');
	struct file_case {
		const char *name;
		std::string contents;
	};
	const file_case files[] = {{"binary file", binary}, {"empty file", ""}};
	for (const auto &c : files) {
		SCOPED_TRACE(c.name);
		std::string path = dir.write("f", c.contents);
		// Starts at 1 so that an empty file has to store 0 to pass.
		size_t size = 1;
		zelk::unique_ptr<char> data{zelk_read_file(path.c_str(), &size)};
		ASSERT_TRUE(data);
		EXPECT_EQ(std::string(data.get(), size), c.contents);
		EXPECT_EQ(data.get()[size], 0);
		zelk::unique_ptr<char> again{zelk_read_file(path.c_str(), nullptr)};
		EXPECT_TRUE(again);
	}
	for (bool via_stdin : {false, true}) {
		for (const std::string &contents : {std::string(), big}) {
			SCOPED_TRACE(std::string(via_stdin ? "standard input" : "pipe by name") + ", " +
			             std::to_string(contents.size()) + " bytes");
			pipe_fds p;
			// The big contents exceed the usual 65536-byte pipe capacity, so writing them on this
			// thread would block before any reader starts. Closing the write end afterwards gives
			// the reader its end of input.
			std::thread writer([&] {
				p.put(contents);
				p.close_w();
			});
			// Opening this name gives a new descriptor for the same pipe, so the reader goes
			// through its normal open by name, yet on a source whose size is not known in advance.
			std::string name = "/dev/fd/" + std::to_string(p.r);
			size_t size = 1;
			zelk::unique_ptr<char> data;
			if (via_stdin) {
				stdin_from in(p.r);
				data.reset(zelk_read_file("-", &size));
			} else {
				data.reset(zelk_read_file(name.c_str(), &size));
			}
			writer.join();
			ASSERT_TRUE(data);
			EXPECT_EQ(size, contents.size());
			// Compared as a truth value, so a mismatch does not print 100000 bytes.
			EXPECT_TRUE(std::string(data.get(), size) == contents);
			EXPECT_EQ(data.get()[size], 0);
		}
	}
}

TEST(ReadFile, FailsOnMissingFilesReadErrorsAndMemory)
{
	temp_dir dir;
	error_log log;
	// A marker value: every failing call below gets this variable, and the check after them shows
	// that none of them wrote to it.
	size_t size = 7;
	EXPECT_EQ(zelk_read_file(nullptr, &size), nullptr);
	std::string missing = dir.file("missing");
	EXPECT_EQ(zelk_read_file(missing.c_str(), &size), nullptr);
	// The log holds exactly this one message, so the call with the null name before it logged
	// nothing.
	EXPECT_EQ(log.str(), "Failed to open " + missing + "\n");
	EXPECT_EQ(zelk_read_file(dir.path().c_str(), &size), nullptr) << "a read error is no short success";
	{
		int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
		stdin_from in(fd);
		close(fd);
		EXPECT_EQ(zelk_read_file("-", &size), nullptr);
	}
	EXPECT_EQ(size, 7u);

	std::string path = dir.write("f", "contents");
	zelk_test::for_each_failing_allocation([&](long) {
		zelk::unique_ptr<char> data{zelk_read_file(path.c_str(), nullptr)};
		if (data) {
			EXPECT_STREQ(data.get(), "contents");
		}
	});
	zelk_test::for_each_failing_allocation([&](long) {
		// Reopened in each round because duplicated descriptors share the file offset; a reused
		// one would already stand at the end of the file.
		int fd = open(path.c_str(), O_RDONLY);
		stdin_from in(fd);
		close(fd);
		zelk::unique_ptr<char> data{zelk_read_file("-", nullptr)};
		if (data) {
			EXPECT_STREQ(data.get(), "contents");
		}
	});
}

TEST(Truncate, CutsOrExtendsFiles)
{
	temp_dir dir;
	std::string path = dir.write("f", "abcdef");
	EXPECT_EQ(zelk_truncate(path.c_str(), 2), 0);
	EXPECT_EQ(temp_dir::read(path), "ab");
	EXPECT_EQ(zelk_truncate(path.c_str(), 4), 0);
	EXPECT_EQ(temp_dir::read(path), std::string("ab\0\0", 4));
	// The file can be opened here and only the cut fails, hence the I/O code. The directory cases
	// below already fail at the open.
	EXPECT_EQ(zelk_truncate(path.c_str(), -1), ZELK_E_IO);
	EXPECT_EQ(zelk_truncate(nullptr, 0), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_truncate(dir.file("missing/f").c_str(), 0), ZELK_E_OPEN_FILE);
	EXPECT_EQ(zelk_truncate(dir.path().c_str(), 0), ZELK_E_OPEN_FILE);
}

// ---- locked file update ----

// Sets the four lock-directory variables (nullptr unsets) and restores them afterwards.
class lock_env
{
      public:
	static constexpr const char *names[4] = {"TMPDIR", "TMP", "TEMP", "TEMPDIR"};
	lock_env(const char *tmpdir, const char *tmp = nullptr, const char *temp = nullptr,
	         const char *tempdir = nullptr)
	{
		const char *values[4] = {tmpdir, tmp, temp, tempdir};
		for (int i = 0; i < 4; i++) {
			const char *old = getenv(names[i]);
			// Copied before setenv, which may invalidate the pointer from getenv. The optional
			// keeps an unset variable apart from one set to an empty value.
			saved_[i] = old ? std::optional<std::string>(old) : std::nullopt;
			if (values[i])
				setenv(names[i], values[i], 1);
			else
				unsetenv(names[i]);
		}
	}
	~lock_env()
	{
		for (int i = 0; i < 4; i++) {
			if (saved_[i])
				setenv(names[i], saved_[i]->c_str(), 1);
			else
				unsetenv(names[i]);
		}
	}

      private:
	std::optional<std::string> saved_[4];
};

// Builds the name the library is expected to use: "/tmp" and "store" under effective user 1000
// give "/tmp/store_1000_lck".
std::string lock_name(const std::string &dir, const std::string &base)
{
	return (dir.empty() ? "" : dir + "/") + base + "_" + std::to_string(geteuid()) + "_lck";
}

// Sorted because readdir promises no order, while callers compare whole lists and pick entries by
// index. A directory that cannot be opened gives an empty list.
std::vector<std::string> entries(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (struct dirent *e = readdir(d))
			if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
				names.push_back(e->d_name);
		closedir(d);
	}
	std::sort(names.begin(), names.end());
	return names;
}

// A store stand-in: load reads the file into `seen`, save writes `out`; either may fail.
struct store {
	std::string seen, out = "new\n";
	bool loaded = false, saved = false, fail_load = false, fail_save = false;
	static int load(void *ctx, FILE *fp)
	{
		auto s = static_cast<store *>(ctx);
		s->loaded = true;
		char chunk[256];
		size_t n;
		while ((n = fread(chunk, 1, sizeof(chunk), fp)) > 0)
			s->seen.append(chunk, n);
		return s->fail_load;
	}
	static int save(void *ctx, FILE *fp)
	{
		auto s = static_cast<store *>(ctx);
		s->saved = true;
		fwrite(s->out.data(), 1, s->out.size(), fp);
		return s->fail_save;
	}
};

class UpdateFile : public ::testing::Test
{
      protected:
	// Order matters: `env` needs the path of `locks`, and members are destroyed in reverse, so the
	// environment is restored before the directory it names goes away.
	temp_dir files, locks;
	lock_env env{locks.path().c_str()};
	error_log log;
};

TEST_F(UpdateFile, LoadsMergesAndReplacesTheFile)
{
	std::string target = files.write("store", "old\n");
	store s;
	EXPECT_EQ(zelk_update_file(target.c_str(), store::load, store::save, &s), 0);
	EXPECT_EQ(s.seen, "old\n");
	EXPECT_EQ(temp_dir::read(target), "new\n");
	EXPECT_EQ(entries(files.path()), std::vector<std::string>{"store"}) << "no temporary file left";

	std::string lock = lock_name(locks.path(), "store");
	struct stat st;
	// lstat does not follow links, so a symbolic link under the lock's name would fail the file
	// type check. The lock file stays behind after the update.
	ASSERT_EQ(lstat(lock.c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(log.str(), "");

	std::string missing = files.file("missing");
	store fresh;
	EXPECT_EQ(zelk_update_file(missing.c_str(), store::load, store::save, &fresh), 0);
	EXPECT_FALSE(fresh.loaded) << "a missing file is not loaded";
	EXPECT_EQ(temp_dir::read(missing), "new\n");

	store none;
	EXPECT_EQ(zelk_update_file(target.c_str(), nullptr, nullptr, &none), 0);
	// With a save callback, a missing directory is an error, as the failure cases below show.
	// Without one there is nothing to replace, and the call succeeds.
	EXPECT_EQ(zelk_update_file(files.file("gone/x").c_str(), store::load, nullptr, &none), 0);
	EXPECT_FALSE(none.loaded);
}

TEST_F(UpdateFile, FailuresLeaveTheTargetAsItWas)
{
	struct failure_case {
		const char *name;
		const char *target; // below the files directory; "" is the directory itself
		bool load, fail_load, fail_save;
		int want;
		bool saves;
		// An empty string matches any log, so the two cases with failing callbacks do not check
		// the message.
		const char *log; // start of the error message
	};
	// "store/x" fails with ENOTDIR, not as a missing file, so the load step must report it.
	// "gone/x" has no load callback and gets as far as the temporary file. "dir" runs the save and
	// then fails, as a file cannot be renamed over a directory.
	const failure_case cases[] = {
	        {"load fails", "store", true, true, false, ZELK_E_GENERAL, false, ""},
	        {"save fails", "store", true, false, true, ZELK_E_GENERAL, true, ""},
	        {"target below a file", "store/x", true, false, false, ZELK_E_OPEN_FILE, false,
	         "Failed to read open"},
	        {"missing directory", "gone/x", false, false, false, ZELK_E_OPEN_FILE, false,
	         "Failed to open tmpfile"},
	        {"target is a directory", "dir", false, false, false, ZELK_E_IO, true, "Failed to rename"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		temp_dir dir;
		std::string store_file = dir.write("store", "old\n");
		mkdir(dir.file("dir").c_str(), 0700);
		std::string target = dir.file(c.target);
		store s;
		s.fail_load = c.fail_load;
		s.fail_save = c.fail_save;
		error_log log;
		EXPECT_EQ(zelk_update_file(target.c_str(), c.load ? store::load : nullptr, store::save, &s),
		          c.want);
		EXPECT_EQ(s.saved, c.saves);
		EXPECT_EQ(temp_dir::read(store_file), "old\n");
		EXPECT_EQ(log.str().rfind(c.log, 0), 0u) << log.str();
		auto left = entries(dir.path());
		if (c.want == ZELK_E_IO) {
			// a failed rename keeps the new contents for the user and names them
			ASSERT_EQ(left.size(), 3u);
			// The temporary name starts with the target's name, so it sorts after "dir" and before
			// "store".
			std::string tmp = dir.file(left[1]);
			EXPECT_EQ(left[1].rfind("dirXXXXXX", 0), std::string::npos);
			EXPECT_EQ(temp_dir::read(tmp), "new\n");
			EXPECT_NE(log.str().find("Take manually care for '" + tmp + "'"), std::string::npos);
		} else {
			EXPECT_EQ(left, (std::vector<std::string>{"dir", "store"}));
		}
	}
}

TEST_F(UpdateFile, AFailedWriteRemovesTheTemporaryFile)
{
	// A file size limit makes the writes fail, set in a child so that this process keeps none.
	// Small contents wait in the stream's buffer and fail at the flush; large ones fail while
	// save writes them, which only the stream's error flag remembers.
	std::string target = files.write("store", "old\n");
	for (size_t size : {2000, 100000}) {
		SCOPED_TRACE(size);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			// Going over the size limit normally kills the process. With the signal ignored, the
			// write fails with an error that the library can report.
			signal(SIGXFSZ, SIG_IGN);
			struct rlimit rl = {1024, 1024};
			setrlimit(RLIMIT_FSIZE, &rl);
			error_log log;
			store s;
			s.out = std::string(size, 'n');
			// Judged inside the child, since its log text is in its own memory. Only the exit
			// status carries the result back.
			bool ok = zelk_update_file(target.c_str(), nullptr, store::save, &s) == ZELK_E_IO &&
			          log.str().rfind("Failed to write/close '", 0) == 0;
			// _exit skips the destructors of the fixture, which would otherwise remove the
			// directories the parent still uses.
			_exit(ok ? 0 : 1);
		}
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		EXPECT_EQ(temp_dir::read(target), "old\n");
		EXPECT_EQ(entries(files.path()), std::vector<std::string>{"store"});
	}
}

TEST_F(UpdateFile, RefusesALockFileItDoesNotOwn)
{
	std::string target = files.write("store", "old\n");
	std::string lock = lock_name(locks.path(), "store");
	std::string elsewhere = files.write("elsewhere", "keep");
	struct planted_case {
		const char *name;
		// Returns false if the entry could not be created, which lets the case that needs root be
		// skipped for other users.
		std::function<bool()> plant;
	};
	const planted_case cases[] = {
	        {"symbolic link", [&] { return symlink(elsewhere.c_str(), lock.c_str()) == 0; }},
	        {"dangling symbolic link",
	         [&] { return symlink(files.file("new").c_str(), lock.c_str()) == 0; }},
	        {"FIFO", [&] { return mkfifo(lock.c_str(), 0666) == 0; }},
	        {"directory", [&] { return mkdir(lock.c_str(), 0777) == 0; }},
	        {"another user's file",
	         [&] {
		         if (geteuid() != 0)
			         return false;
		         int fd = open(lock.c_str(), O_WRONLY | O_CREAT, 0666);
		         bool ok = fd >= 0 && fchown(fd, 4242, 4242) == 0;
		         close(fd);
		         return ok;
	         }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (!c.plant()) {
			ASSERT_NE(geteuid(), 0u) << "could not plant the lock file";
			continue; // only root can give a file to another user
		}
		error_log log;
		store s;
		EXPECT_EQ(zelk_update_file(target.c_str(), store::load, store::save, &s), ZELK_E_OPEN_FILE);
		EXPECT_FALSE(s.loaded || s.saved);
		EXPECT_EQ(log.str().rfind("Failed to create '" + lock + "'", 0), 0u) << log.str();
		EXPECT_EQ(temp_dir::read(target), "old\n");
		EXPECT_EQ(temp_dir::read(elsewhere), "keep");
		// If the dangling link had been followed with file creation, its target "new" would exist
		// now.
		EXPECT_EQ(access(files.file("new").c_str(), F_OK), -1);
		std::error_code ec;
		// Frees the name for the next case. This removes a link itself and not its target, handles
		// the empty directory too, and with `ec` does not throw.
		std::filesystem::remove(lock, ec);
	}
}

TEST(UpdateFileLockDirectory, FollowsTheEnvironment)
{
	temp_dir a, b, c, d, cwd;
	// The process id keeps the lock name apart from other runs, because one case uses the shared
	// "/tmp".
	std::string base = "store" + std::to_string(getpid());
	struct env_case {
		const char *name;
		const char *tmpdir, *tmp, *temp, *tempdir;
		std::string dir; // where the lock must appear; "" is the current directory
	};
	const env_case cases[] = {
	        {"TMPDIR first", a.path().c_str(), b.path().c_str(), c.path().c_str(), d.path().c_str(),
	         a.path()},
	        {"then TMP", nullptr, b.path().c_str(), c.path().c_str(), d.path().c_str(), b.path()},
	        {"then TEMP", nullptr, nullptr, c.path().c_str(), d.path().c_str(), c.path()},
	        {"then TEMPDIR", nullptr, nullptr, nullptr, d.path().c_str(), d.path()},
	        {"an empty value stops the search", "", b.path().c_str(), nullptr, nullptr, ""},
	        {"none set", nullptr, nullptr, nullptr, nullptr, "/tmp"},
	};
	std::string target = a.write(base, "x");
	for (const auto &e : cases) {
		SCOPED_TRACE(e.name);
		lock_env env(e.tmpdir, e.tmp, e.temp, e.tempdir);
		std::string old_cwd = std::filesystem::current_path();
		// With an empty TMPDIR the lock lands in the current directory even though TMP is set, so
		// the call runs inside a directory of its own.
		std::filesystem::current_path(cwd.path());
		std::string lock = lock_name(e.dir.empty() ? cwd.path() : e.dir, base);
		EXPECT_EQ(zelk_update_file(target.c_str(), nullptr, nullptr, nullptr), 0);
		std::filesystem::current_path(old_cwd);
		EXPECT_EQ(access(lock.c_str(), F_OK), 0) << lock;
		// No temp_dir cleans up "/tmp", so the lock is removed by hand.
		unlink(lock.c_str());
	}
}

TEST_F(UpdateFile, RunningOutOfMemoryChangesNothing)
{
	std::string target = files.write("store", "old\n");
	zelk_test::for_each_failing_allocation([&](long) {
		store s;
		int rc = zelk_update_file(target.c_str(), store::load, store::save, &s);
		if (rc == 0) {
			EXPECT_EQ(temp_dir::read(target), "new\n");
			// Puts the old contents back, because a later round that fails compares the file with
			// them.
			files.write("store", "old\n");
		} else {
			EXPECT_EQ(rc, ZELK_E_NO_MEMORY);
			// Memory must run out before load is called, so a store is never left half filled by a
			// failed update.
			EXPECT_FALSE(s.loaded);
			EXPECT_EQ(temp_dir::read(target), "old\n");
		}
	});
}

// One load-increment-save round on a counter file.
int count_round(const char *fname)
{
	struct counter {
		long value = 0;
	} c;
	auto load = [](void *ctx, FILE *fp) {
		char *buf = nullptr;
		size_t size = 0;
		int64_t n = zelk_getline(&buf, &size, fp);
		int rc = 0;
		if (n > 0)
			static_cast<counter *>(ctx)->value = strtol(buf, nullptr, 10);
		else if (n != -1 || ferror(fp))
			rc = -1;
		zelk_free(buf);
		return rc;
	};
	auto save = [](void *ctx, FILE *fp) {
		return fprintf(fp, "%ld\n", static_cast<counter *>(ctx)->value + 1) > 0 ? 0 : -1;
	};
	return zelk_update_file(fname, load, save, &c);
}

constexpr int rounds = 200;

TEST_F(UpdateFile, TwoProcessesCountTogether)
{
	std::string target = files.file("counter");
	pid_t children[2];
	// Filled by reference so the parent can wait for both. Each child leaves through _exit inside
	// the loop and so neither forks again nor tears down the fixture.
	for (pid_t &pid : children) {
		pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			int failures = 0;
			for (int i = 0; i < rounds; i++)
				failures += count_round(target.c_str()) != 0;
			_exit(failures ? 1 : 0);
		}
	}
	for (pid_t pid : children) {
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	// The total is 400 only if each load-to-replace sequence excludes the other process. If both
	// had loaded 7, both would have written 8 and one count would be lost.
	EXPECT_EQ(temp_dir::read(target), std::to_string(2 * rounds) + "\n");
}

// Locks owned by a process, such as fcntl record locks, do not keep two of its own threads apart,
// so this covers exclusion that the two-process test cannot show.
TEST_F(UpdateFile, TwoThreadsCountTogether)
{
	std::string target = files.file("counter");
	std::atomic<int> failures{0};
	auto work = [&] {
		for (int i = 0; i < rounds; i++)
			failures += count_round(target.c_str()) != 0;
	};
	std::thread t1(work), t2(work);
	t1.join();
	t2.join();
	EXPECT_EQ(failures, 0);
	EXPECT_EQ(temp_dir::read(target), std::to_string(2 * rounds) + "\n");
}

} // namespace
