// test-labels: threads
// Several downloader threads ending the parts of one job: the file is checked by one of them
// only, once per round, and the parts a failed check lists are handed out while others look.
#include "response.h"

#include "blacklist.h"
#include "downloader.h"
#include "exit_status.h"
#include "host.h"
#include "job.h"
#include "options.h"
#include "run.h"

#include "log_capture.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

int count(const std::string &text, const std::string &what)
{
	int n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

class parts_threads_test : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(config_copy_defaults(), 0);
		config.progress = PROGRESS_TYPE_NONE;
		config.verbose = true;
		config.tries = 3;
		for (zelk_thread_mutex *m : {&downloader_mutex, &main_mutex, &etag_mutex})
			if (!*m) {
				ASSERT_EQ(zelk_thread_mutex_init(m), 0);
			}
		if (!worker_cond) {
			ASSERT_EQ(zelk_thread_cond_init(&worker_cond), 0);
		}
		host_init();
		set_exit_status(EXIT_STATUS_SUCCESS);
		iri_ = zelk_iri_parse("http://example.com/big.iso", "utf-8");
		entry_ = {iri_, nullptr};
		host_ = host_add(iri_);
		ASSERT_NE(host_, nullptr);
	}
	void TearDown() override
	{
		hosts_free();
		host_exit();
		zelk_iri_free(&iri_);
		config_release();
		set_exit_status(EXIT_STATUS_SUCCESS);
	}

	// Queues a job of n pieces of 100 bytes for name and returns the queued copy.
	job *queue_parts_job(const std::string &name, int n)
	{
		job j;
		job_init(&j, &entry_, false);
		j.metalink = static_cast<zelk_metalink *>(zelk_calloc(1, sizeof(zelk_metalink)));
		j.metalink->name = zelk_strdup(name.c_str());
		j.metalink->size = 100 * n;
		j.metalink->pieces = zelk_vector_create(n, nullptr);
		for (int i = 0; i < n; i++) {
			zelk_metalink_piece piece{};
			piece.position = 100 * i;
			piece.length = 100;
			zelk_vector_add_memdup(j.metalink->pieces, &piece, sizeof piece);
		}
		EXPECT_EQ(job_create_parts(&j), 0);
		return host_add_job(host_, &j);
	}

	// Threads take parts as the downloader does and answer each with a 206 of its length, until
	// one of them ends the job. Returns how many threads saw themselves end it.
	int run_threads(int nthreads)
	{
		std::atomic<bool> ended{false};
		std::atomic<int> enders{0};
		std::vector<std::thread> threads;
		for (int t = 0; t < nthreads; t++)
			threads.emplace_back([&, t] {
				downloader slot{};
				slot.id = t;
				downloader_set_current(&slot);
				while (!ended) {
					int64_t pause;
					part *p = nullptr;
					job *j = host_get_job(host_, &pause, &p);
					if (!j) {
						std::this_thread::yield();
						continue;
					}
					slot.part = p;
					std::string header = "HTTP/1.1 206 Partial Content\r\n";
					zelk_http_response *resp =
					        zelk_http_parse_response_header(header.data());
					resp->req = zelk_http_create_request(iri_, "GET");
					resp->req->user_data = j;
					std::string body((size_t)p->length, 'z');
					resp->body = zelk_buffer_alloc(body.size());
					zelk_buffer_memcpy(resp->body, body.data(), body.size());
					p->received = p->length;
					if (process_response_header(resp) == 0)
						process_response_part(resp);
					slot.part = nullptr;
					if (part_ended_job()) {
						enders++;
						ended = true;
					}
					zelk_http_request *req = resp->req;
					zelk_http_free_response(&resp);
					zelk_http_free_request(&req);
				}
				downloader_set_current(nullptr);
			});
		for (auto &t : threads)
			t.join();
		return enders;
	}

	zelk_test::temp_dir dir_;
	zelk_iri *iri_ = nullptr;
	blacklist_entry entry_{};
	host *host_ = nullptr;
};

TEST_F(parts_threads_test, the_last_part_is_checked_once)
{
	for (int round = 0; round < 20; round++) {
		SCOPED_TRACE(round);
		std::string name = dir_.write("big" + std::to_string(round), std::string(400, 'z'));
		job *j = queue_parts_job(name, 4);
		zelk_test::log_capture log;
		EXPECT_EQ(run_threads(4), 1);
		EXPECT_EQ(count(log.info(), "checking...\n"), 1);
		EXPECT_TRUE(j->finished);
		host_remove_job(host_, j);
	}
	EXPECT_EQ(get_exit_status(), 0);
}

TEST_F(parts_threads_test, failed_checks_are_fetched_again_until_tries)
{
	// Nothing is saved here, so the file never matches: each check lists the parts again and the
	// other threads take them while the list grows.
	std::string name = dir_.file("never-written");
	job *j = queue_parts_job(name, 4);
	j->failures = 1; // as taking the description left it
	zelk_test::log_capture log;
	EXPECT_EQ(run_threads(4), 1);
	EXPECT_EQ(count(log.info(), "checking...\n"), config.tries);
	EXPECT_EQ(log.count_errors("Metalink validation failed: max tries reached - remove job\n"), 1);
	EXPECT_TRUE(j->finished);
	EXPECT_EQ(get_exit_status(), EXIT_STATUS_NETWORK);
	host_remove_job(host_, j);
}

} // namespace
