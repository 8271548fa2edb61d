// URL filters and post-processors called from several threads at once, as the downloader threads
// and the queueing threads do.
// test-labels: threads
#include "plugin_db.h"

#include "tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{

using zelk_test::temp_dir;

TEST(plugin_threads, every_call_counted_once)
{
	constexpr int threads = 8, urls = 1000;
	temp_dir dir;
	std::string log = dir.file("calls.log");
	plugin_db_init();
	plugin_db_add_search_paths(PLUGIN_TREE ";" PLUGIN_TREE "/d", ';');
	for (const char *name : {"x", "a"}) {
		dl_error e;
		dl_error_init(&e);
		ASSERT_NE(plugin_db_load_from_name(name, &e), nullptr);
	}
	dl_error e;
	dl_error_init(&e);
	// every other URL is replaced by the first plugin, so verdicts are built concurrently
	ASSERT_EQ(plugin_db_forward_option("x.replace=/1/,http://h/r", &e), 0);

	std::vector<std::thread> pool;
	std::atomic<int> replaced{0};
	for (int t = 0; t < threads; t++)
		pool.emplace_back([t, &replaced] {
			for (int i = 0; i < urls; i++) {
				std::string url =
				        "http://h/" + std::to_string(i % 2) + "/" + std::to_string(t);
				zelk_iri *iri = zelk_iri_parse(url.c_str(), nullptr);
				url_verdict v;
				plugin_db_forward_url(iri, &v);
				if (v.alt_iri)
					replaced++;
				plugin_db_forward_url_verdict_free(&v);
				if (i % 2 == 0)
					plugin_db_forward_downloaded_file(iri, 4, nullptr, "body", nullptr);
				zelk_iri_free(&iri);
			}
		});
	for (std::thread &th : pool)
		th.join();
	// the counts only: logging each call is left out, so the threads share nothing of the test's
	ASSERT_EQ(plugin_db_forward_option(("x.log=" + log).c_str(), &e), 0);
	ASSERT_EQ(plugin_db_forward_option(("a.log=" + log).c_str(), &e), 0);
	plugin_db_finalize(0);
	EXPECT_EQ(replaced, threads * urls / 2);
	EXPECT_EQ(temp_dir::read(log),
	          "final x 0 filters=8000 posts=4000\nfinal a 0 filters=8000 posts=4000\n");
}

} // namespace
