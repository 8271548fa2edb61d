// The statistics outputs fed from several threads at once, as the downloaders do.
// test-labels: threads
#include "stats.h"

#include "csv_reader.h"
#include "job.h"
#include "private.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Thread t numbers its jobs t * per_thread + i + 1, so the ids run from 1 to 2400 without a gap or
// a repeat; the checks at the end count on that.
constexpr int threads = 8, per_thread = 300, servers = 4;

// Takes the three pointers when it is made and puts them back when the scope ends, also when a
// failed ASSERT returns early. Without it config would keep pointing at stats_args on a dead stack
// frame.
struct saved_options {
	stats_args *dns = config.stats_dns, *server = config.stats_server, *site = config.stats_site;
	~saved_options()
	{
		config.stats_dns = dns;
		config.stats_server = server;
		config.stats_site = site;
	}
};

// The whole contents of a stream written from the start, which it closes.
std::string read_back(FILE *fp)
{
	std::string text;
	// A stream last written to has to be repositioned before it may be read.
	rewind(fp);
	char chunk[4096];
	for (size_t n; (n = fread(chunk, 1, sizeof chunk, fp)) > 0;)
		text.append(chunk, n);
	fclose(fp);
	return text;
}

TEST(StatsThreads, EightThreadsIntoOneStream)
{
	// Files rather than memory streams: a memory stream grows its buffer with malloc and free
	// under the stream's lock, which ThreadSanitizer cannot see and so reports as a race.
	FILE *out = tmpfile(), *site_out = tmpfile();
	ASSERT_TRUE(out && site_out);
	saved_options saved;
	// The DNS and server statistics share one stream, which is where the threads' lines could tear
	// each other; the site rows go to a stream of their own.
	stats_args dns{nullptr, out, STATS_FORMAT_CSV}, server{nullptr, out, STATS_FORMAT_HUMAN},
	        site{nullptr, site_out, STATS_FORMAT_CSV};
	config.stats_dns = &dns;
	config.stats_server = &server;
	config.stats_site = &site;
	ASSERT_EQ(server_stats_init(out), 0);
	ASSERT_EQ(site_stats_init(site_out), 0);

	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++) {
		pool.emplace_back([t] {
			zelk_tcp_st tcp[servers]{};
			zelk_http_connection_st conn[servers]{};
			// The index gives four different pairs of scheme and host on one address: 0 is http
			// b.test, 1 http a.test, 2 https b.test, 3 https a.test.
			for (int s = 0; s < servers; s++) {
				tcp[s].ip = const_cast<char *>("127.0.0.1");
				conn[s].tcp = &tcp[s];
				conn[s].host = s % 2 ? "a.test" : "b.test";
				conn[s].scheme = s < 2 ? ZELK_IRI_SCHEME_HTTP : ZELK_IRI_SCHEME_HTTPS;
			}
			for (int i = 0; i < per_thread; i++) {
				// The comma makes a row's field count come out wrong unless the URL is quoted in
				// the csv.
				std::string url =
				        "http://a.test/" + std::to_string(t) + "/" + std::to_string(i) + ",x";
				zelk_iri *iri = zelk_iri_parse(url.c_str(), nullptr);
				job j{};
				j.iri = iri;
				j.id = t * per_thread + i + 1;
				zelk_http_request req{};
				snprintf(req.method, sizeof req.method, "GET");
				req.user_data = &j;
				zelk_http_response resp{};
				resp.req = &req;
				resp.code = 200;
				resp.content_type = "text/html";
				stats_site_add(&resp, nullptr);
				zelk_iri_free(&iri);

				// Each thread reports each server 75 times, yet the output may list it once.
				server_stats_add(&conn[i % servers], &resp);
				zelk_dns_stats_data lookup{"a.test", "127.0.0.1", 80, i};
				stats_callback_dns(nullptr, &lookup, config.stats_dns->stream);
			}
		});
	}
	for (auto &th : pool)
		th.join();
	site_stats_print();
	site_stats_exit();
	server_stats_exit();
	std::string text = read_back(out);
	int dns_lines = 0, server_entries = 0;
	std::istringstream lines(text);
	for (std::string line; std::getline(lines, line);) {
		// With a start position of 0, rfind tests for a prefix. A line broken into by another
		// thread fails it and lowers the count.
		if (line.rfind("a.test,127.0.0.1,80,", 0) == 0)
			dns_lines++;
		else if (line == "  a.test:" || line == "  b.test:")
			server_entries++;
	}
	EXPECT_EQ(dns_lines, threads * per_thread);
	EXPECT_EQ(server_entries, servers);

	zelk_test::csv_rows rows = zelk_test::read_csv(read_back(site_out));
	// The header row and 8 * 300 records, 2401 in all.
	ASSERT_EQ(rows.size(), 1u + threads * per_thread);
	std::set<std::string> ids;
	for (const auto &row : rows) {
		ASSERT_EQ(row.size(), 14u);
		// The header's first field goes in too, so the set matches the row count only if no id
		// occurs twice.
		ids.insert(row[0]);
	}
	EXPECT_EQ(ids.size(), rows.size());
}

} // namespace
