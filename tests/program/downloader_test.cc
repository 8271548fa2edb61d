// Downloader threads: the mirror a piece fetch connects to, and many threads draining the host
// queues of real servers.
// test-labels: threads
#include "downloader.h"

#include "blacklist.h"
#include "h2_frames.h"
#include "host.h"
#include "http_servers.h"
#include "job.h"
#include "log_capture.h"
#include "options.h"
#include "private.h"
#include "queue.h"
#include "resource_server.h"
#include "run.h"
#include "scripted_peer.h"
#include "test_pki.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

class downloader_test : public testing::Test
{
      protected:
	void SetUp() override
	{
		program_init();
		ASSERT_EQ(config_copy_defaults(), 0);
		config.progress = PROGRESS_TYPE_NONE;
		terminate = false;
		nthreads = 0;
	}
	void TearDown() override
	{
		for (zelk_iri *&iri : iris_)
			zelk_iri_free(&iri);
		zelk_vector_free(&mirrors_);
		main_release();
		program_deinit();
		config_release();
	}

	// A piece job on its own host whose Metalink description lists these mirror URLs.
	job *piece_job(const std::vector<std::string> &urls)
	{
		mirrors_ = zelk_vector_create(4, nullptr);
		for (auto &url : urls) {
			auto m = static_cast<zelk_metalink_mirror *>(
			        zelk_calloc(1, sizeof(zelk_metalink_mirror)));
			m->iri = zelk_iri_parse(url.c_str(), "utf-8");
			m->priority = 1;
			zelk_vector_add(mirrors_, m);
		}
		zelk_vector_set_destructor(mirrors_, [](void *p) {
			auto m = static_cast<zelk_metalink_mirror *>(p);
			zelk_iri_free(&m->iri);
			zelk_free(m);
		});
		metalink_.mirrors = mirrors_;
		job_ = job{};
		job_.metalink = &metalink_;
		home_ = zelk_iri_parse("http://metalink.example/f.meta4", "utf-8");
		iris_.push_back(home_);
		job_.host = host_add(home_);
		part_.position = 0;
		part_.length = 10;
		return &job_;
	}
	const zelk_iri *mirror_iri(int i)
	{
		return static_cast<zelk_metalink_mirror *>(zelk_vector_get(mirrors_, i))->iri;
	}

	std::vector<zelk_iri *> iris_;
	zelk_vector *mirrors_ = nullptr;
	zelk_metalink metalink_{};
	zelk_iri *home_ = nullptr;
	job job_{};
	part part_{};
};

TEST_F(downloader_test, threads_start_at_different_mirrors)
{
	zelk_test::resource_server a({}), b({}), c({});
	piece_job({a.base() + "/f", b.base() + "/f", c.base() + "/f"});
	const int expected[] = {0, 1, 2, 0};
	for (int id = 0; id < 4; id++) {
		SCOPED_TRACE(id);
		downloader slot{};
		slot.id = id;
		slot.job = &job_;
		slot.part = &part_;
		zelk_iri *iri = nullptr;
		ASSERT_EQ(establish_connection(&slot, &iri), 0);
		EXPECT_EQ(iri, mirror_iri(expected[id]));
		EXPECT_EQ(slot.mirror, iri);
		EXPECT_EQ(zelk_http_get_port(slot.conn), mirror_iri(expected[id])->port);
		// the shared job keeps no trace of this thread's fetch
		EXPECT_EQ(job_.iri, nullptr);
		EXPECT_EQ(job_.part, nullptr);
		zelk_http_close(&slot.conn);
	}
}

// Bytes that failed their check are asked of the next mirror first, by whichever thread.
TEST_F(downloader_test, a_part_listed_again_passes_over_its_mirror)
{
	zelk_test::resource_server a({}), b({});
	piece_job({a.base() + "/f", b.base() + "/f"});
	struct row {
		int id, from_mirror, expected;
	} rows[] = {{0, 1, 1}, {1, 2, 0}, {0, 2, 0}, {1, 0, 1}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.id * 10 + r.from_mirror);
		part_.from_mirror = r.from_mirror;
		downloader slot{};
		slot.id = r.id;
		slot.job = &job_;
		slot.part = &part_;
		zelk_iri *iri = nullptr;
		ASSERT_EQ(establish_connection(&slot, &iri), 0);
		EXPECT_EQ(iri, mirror_iri(r.expected));
		zelk_http_close(&slot.conn);
	}
}

TEST_F(downloader_test, mirror_rules)
{
	zelk_test::resource_server plain({});
	zelk_test::refusing_port refused("127.0.0.1");
	std::string https_refused = "https://127.0.0.1:" + std::to_string(refused.port()) + "/f";
	struct row {
		const char *name;
		bool https_only, hard;
		int tries;
		int rc;
	} rows[] = {
	        {"any mirror", false, false, 1, 0},
	        {"https-only skips the http mirror", true, false, 1, ZELK_E_CONNECT},
	        {"hard enforcement skips the http mirror", false, true, 1, ZELK_E_CONNECT},
	        {"tries 0 has no limit, and connects", false, false, 0, 0},
	};
	zelk_test::log_capture log;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		piece_job({plain.base() + "/f", https_refused});
		config.https_only = r.https_only;
		config.https_enforce = r.hard ? HTTPS_ENFORCE_HARD : HTTPS_ENFORCE_NONE;
		config.tries = r.tries;
		config.retry_connrefused = true; // the host stays usable for the next row
		downloader slot{};
		slot.job = &job_;
		slot.part = &part_;
		zelk_iri *iri = nullptr;
		EXPECT_EQ(establish_connection(&slot, &iri), r.rc);
		EXPECT_EQ(slot.conn != nullptr, r.rc == 0);
		if (!r.rc) {
			EXPECT_EQ(iri, mirror_iri(0));
		}
		zelk_http_close(&slot.conn);
		for (zelk_iri *&i : iris_)
			zelk_iri_free(&i);
		iris_.clear();
		zelk_vector_free(&mirrors_);
	}
	// only http mirrors and https-only: none is tried
	piece_job({plain.base() + "/f"});
	config.https_only = true;
	config.tries = 1;
	downloader slot{};
	slot.job = &job_;
	slot.part = &part_;
	zelk_iri *iri = nullptr;
	EXPECT_EQ(establish_connection(&slot, &iri), -1);
	EXPECT_EQ(slot.conn, nullptr);
}

TEST_F(downloader_test, description_without_mirrors_blocks_its_host)
{
	piece_job({});
	downloader slot{};
	slot.job = &job_;
	slot.part = &part_;
	zelk_iri *iri = nullptr;
	EXPECT_EQ(establish_connection(&slot, &iri), -1);
	EXPECT_TRUE(job_.host->blocked);
}

// Many threads on few hosts: every job is handed out exactly once and the run ends.
TEST_F(downloader_test, eight_threads_drain_four_hosts)
{
	constexpr int hosts = 4, jobs = 1000;
	std::vector<std::unique_ptr<zelk_test::resource_server>> servers;
	for (int h = 0; h < hosts; h++) {
		std::vector<zelk_test::resource> table;
		for (int i = h; i < jobs; i += hosts) {
			zelk_test::resource r;
			r.target = "/" + std::to_string(i);
			r.answers.emplace_back();
			r.answers.back().body = "x";
			table.push_back(r);
		}
		servers.push_back(std::make_unique<zelk_test::resource_server>(table));
		ASSERT_TRUE(servers.back()->ok());
	}
	std::vector<std::string> args = {"zelk2"};
	for (int i = 0; i < jobs; i++)
		args.push_back(servers[i % hosts]->base() + "/" + std::to_string(i));
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	config.max_threads = 8;
	config.output_document = "/dev/null"; // answers are handled, nothing is written
	int before = stats.ndownloads;
	zelk_test::log_capture log;
	std::thread run([&] { main_run((int)argv.size(), argv.data(), 1); });
	run.join();
	config.output_document = nullptr;
	EXPECT_EQ(nthreads, 8);
	EXPECT_TRUE(queue_empty());
	int total = 0;
	for (int h = 0; h < hosts; h++) {
		std::map<std::string, int> seen;
		for (auto &req : servers[h]->requests())
			seen[req.target]++;
		total += (int)seen.size();
		for (auto &[target, n] : seen)
			EXPECT_EQ(n, 1) << target;
	}
	EXPECT_EQ(total, jobs);
	EXPECT_EQ(stats.ndownloads - before, jobs);
}

// Over HTTP/2 one thread keeps up to http2-request-window requests in flight, unless a wait is
// set (an explicit wait of 0 is stored as -1 and closes the window too).
TEST_F(downloader_test, http2_request_window)
{
	const zelk_test::test_pki &pki = zelk_test::test_pki::get();
	ASSERT_TRUE(pki.ok()) << pki.error();
	zelk_ssl_set_config_string(ZELK_SSL_CA_DIRECTORY, "");
	zelk_ssl_set_config_string(ZELK_SSL_CA_CERTIFICATE, pki.root.c_str());
	zelk_test::nghttpd_server::options opt;
	opt.chain = pki.localhost.chain;
	opt.key = pki.localhost.key;
	zelk_test::nghttpd_server server(opt);
	ASSERT_TRUE(server.ok()) << server.error();
	constexpr int jobs = 40;
	std::vector<std::string> args = {"zelk2"};
	for (int i = 0; i < jobs; i++) {
		server.put("f" + std::to_string(i), "body");
		args.push_back(server.url("f" + std::to_string(i)));
	}
	struct row {
		int wait;
		const char *most, *beyond; // the largest pending count seen, one above it
	} rows[] = {{0, " pending=30 ", " pending=31 "}, {-1, " pending=1 ", " pending=2 "}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.wait);
		std::vector<std::string> run_args = args;
		std::vector<char *> argv;
		for (auto &a : run_args)
			argv.push_back(a.data());
		config.max_threads = 1;
		config.http2_request_window = 30;
		config.wait = r.wait;
		config.output_document = "/dev/null";
		int before = stats.ndownloads;
		zelk_test::log_capture log;
		std::thread run([&] { main_run((int)argv.size(), argv.data(), 1); });
		run.join();
		config.output_document = nullptr;
		EXPECT_NE(log.debug().find(r.most), std::string::npos);
		EXPECT_EQ(log.debug().find(r.beyond), std::string::npos);
		EXPECT_EQ(stats.ndownloads - before, jobs);
		EXPECT_EQ(log.debug().find("established connection"),
		          log.debug().rfind("established connection"));
		main_release();
		ASSERT_EQ(blacklist_init(), 0);
		terminate = false;
		nthreads = 0;
	}
	zelk_ssl_deinit();
	zelk_ssl_set_config_string(ZELK_SSL_CA_DIRECTORY, "system");
	zelk_ssl_set_config_string(ZELK_SSL_CA_CERTIFICATE, "system");
}

// After a GOAWAY the responses still due are read, then the connection is closed and the next
// job goes over a new one; the stream the server refused comes back after its pause.
TEST_F(downloader_test, goaway_drains_then_reconnects)
{
	namespace h2 = zelk_test::h2;
	zelk_http2_set_prior_knowledge(true);
	zelk_tcp_set_timeout(nullptr, 5000); // a wrong turn fails instead of waiting for ever
	h2::encoder first, second, third;
	zelk_test::scripted_peer peer;
	// streams 1 and 3 go out together; the server takes only 1
	peer.expect(h2::client_preface)
	        .send(h2::settings() + h2::goaway(1, 0) + h2::response(first, 1, 200, {}, "a"))
	        .pause(500) // the client drains before it could see the end of the stream
	        .close()
	        .expect(h2::client_preface)
	        .send(h2::settings() + h2::response(second, 1, 200, {}, "c"))
	        .close() // the client has nothing more for it while b waits
	        .expect(h2::client_preface)
	        .send(h2::settings() + h2::response(third, 1, 200, {}, "b"))
	        .start();
	std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
	std::vector<std::string> args = {"zelk2", base + "/a", base + "/b", base + "/c"};
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	config.max_threads = 1;
	config.http2_request_window = 2;
	config.output_document = "/dev/null";
	int before = stats.ndownloads;
	zelk_test::log_capture log;
	std::thread run([&] { main_run((int)argv.size(), argv.data(), 1); });
	run.join();
	config.output_document = nullptr;
	zelk_http2_set_prior_knowledge(false);
	zelk_tcp_set_timeout(nullptr, -1);
	EXPECT_EQ(peer.connections(), 3);
	EXPECT_NE(log.debug().find(" pending=2 "), std::string::npos);
	EXPECT_NE(log.debug().find("goaway=true"), std::string::npos);
	EXPECT_EQ(stats.ndownloads - before, 3); // b as well, none failed
}

} // namespace
