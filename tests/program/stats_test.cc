// The statistics outputs on records filled by hand, written to memory streams.
#include "stats.h"

#include "csv_reader.h"
#include "failmalloc.h"
#include "job.h"
#include "log_capture.h"
#include "private.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using zelk_test::csv_rows;
using zelk_test::read_csv;

// A stream into memory.
class mem_stream
{
      public:
	mem_stream() : fp_(open_memstream(&buf_, &size_)) {}
	~mem_stream()
	{
		fclose(fp_);
		free(buf_);
	}
	FILE *fp() const { return fp_; }
	std::string text() const
	{
		fflush(fp_);
		return std::string(buf_, size_);
	}

      private:
	char *buf_ = nullptr;
	size_t size_ = 0;
	FILE *fp_;
};

// Points one stats option of config at a record of the given format while it lives.
class stats_option
{
      public:
	stats_option(stats_args *config_record::*field, int format, FILE *stream)
	    : field_(field), saved_(config.*field)
	{
		args_.format = format;
		args_.stream = stream;
		config.*field = &args_;
	}
	~stats_option() { config.*field_ = saved_; }

      private:
	stats_args args_{};
	stats_args *config_record::*field_;
	stats_args *saved_;
};

TEST(StatsStrings, TlsVersionAndHpkp)
{
	const struct {
		int value;
		const char *version, *hpkp;
	} cases[] = {{-1, "?", "?"},
	             {0, "?", "HPKP_NO"},
	             {1, "SSL3", "HPKP_MATCH"},
	             {2, "TLS1.0", "HPKP_NOMATCH"},
	             {3, "TLS1.1", "HPKP_ERROR"},
	             {4, "TLS1.2", "?"},
	             {5, "TLS1.3", "?"},
	             {6, "?", "?"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		EXPECT_STREQ(tlsversion_string(c.value), c.version);
		EXPECT_STREQ(hpkp_string(c.value), c.hpkp);
	}
}

TEST(StatsDns, LinesInBothFormats)
{
	const struct {
		int format;
		const char *host, *ip;
		uint16_t port;
		int64_t ms;
		const char *expected;
	} cases[] = {
	        {STATS_FORMAT_HUMAN, "localhost", "127.0.0.1", 80, 3, "     3 localhost:80 (127.0.0.1)\n"},
	        {STATS_FORMAT_HUMAN, "::1", "::1", 443, 12345, "  12345 [::1]:443 (::1)\n"},
	        {STATS_FORMAT_HUMAN, "nowhere.invalid", nullptr, 80, 7, "     7 nowhere.invalid:80 (-)\n"},
	        {STATS_FORMAT_HUMAN, nullptr, nullptr, 0, 0, "     0 -:0 (-)\n"},
	        {STATS_FORMAT_CSV, "localhost", "127.0.0.1", 80, 3, "localhost,127.0.0.1,80,3\n"},
	        {STATS_FORMAT_CSV, "::1", "::1", 8443, 1, "::1,::1,8443,1\n"},
	        {STATS_FORMAT_CSV, "nowhere.invalid", nullptr, 80, 7, "nowhere.invalid,(null),80,7\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.expected);
		mem_stream out;
		stats_option opt(&config_record::stats_dns, c.format, out.fp());
		zelk_dns_stats_data data{c.host, c.ip, c.port, c.ms};
		stats_callback_dns(nullptr, &data, out.fp());
		EXPECT_EQ(out.text(), c.expected);
	}
}

TEST(StatsOcsp, Entry)
{
	zelk_ocsp_stats_data data{"example.test", 3, 1, 2, 1};
	const struct {
		int format;
		const char *expected;
	} cases[] = {{STATS_FORMAT_HUMAN, "  example.test:\n"
	                                  "    Stapling       : 1\n"
	                                  "    Valid          : 3\n"
	                                  "    Revoked        : 1\n"
	                                  "    Ignored        : 2\n\n"},
	             {STATS_FORMAT_CSV, "example.test,1,3,1,2\n"}};
	for (const auto &c : cases) {
		mem_stream out;
		stats_option opt(&config_record::stats_ocsp, c.format, out.fp());
		stats_callback_ocsp(&data, out.fp());
		EXPECT_EQ(out.text(), c.expected);
	}
}

TEST(StatsTls, Entries)
{
	zelk_tls_stats_data h2{"example.test", "h2", 17, 5, 3, 1, 1, 0, 1};
	zelk_tls_stats_data failed{"bad.test", nullptr, 4, -1, 0, 7, 0, 0, 0};
	const struct {
		const char *name;
		int format;
		zelk_tls_stats_data *data;
		const char *expected;
	} cases[] = {{"h2 human", STATS_FORMAT_HUMAN, &h2,
	              "  example.test:\n"
	              "    Version         : TLS1.3\n"
	              "    False Start     : On\n"
	              "    TFO             : Off\n"
	              "    ALPN Protocol   : h2\n"
	              "    Resumed         : Yes\n"
	              "    TCP Protocol    : HTTP/2\n"
	              "    Cert Chain Size : 3\n"
	              "    TLS negotiation\n"
	              "    duration (ms)   : 17\n\n"},
	             {"failed human", STATS_FORMAT_HUMAN, &failed,
	              "  bad.test:\n"
	              "    Version         : ?\n"
	              "    False Start     : Off\n"
	              "    TFO             : Off\n"
	              "    ALPN Protocol   : -\n"
	              "    Resumed         : No\n"
	              "    TCP Protocol    : -\n"
	              "    Cert Chain Size : 0\n"
	              "    TLS negotiation\n"
	              "    duration (ms)   : 4\n\n"},
	             {"h2 csv", STATS_FORMAT_CSV, &h2, "example.test,5,1,0,1,h2,1,3,17\n"},
	             {"failed csv", STATS_FORMAT_CSV, &failed, "bad.test,-1,0,0,0,,7,0,4\n"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		mem_stream out;
		stats_option opt(&config_record::stats_tls, c.format, out.fp());
		stats_callback_tls(c.data, out.fp());
		EXPECT_EQ(out.text(), c.expected);
	}
}

// A connection as the HTTP client hands it to the server callback.
struct fake_connection {
	zelk_tcp_st tcp{};
	zelk_http_connection_st conn{};
	fake_connection(const char *host, const char *ip, zelk_iri_scheme scheme, int hpkp)
	{
		tcp.ip = const_cast<char *>(ip);
		tcp.hpkp = hpkp;
		conn.tcp = &tcp;
		conn.host = host;
		conn.scheme = scheme;
	}
};

TEST(StatsServer, OneEntryPerHostAddressAndScheme)
{
	const struct {
		int format;
		const char *expected;
	} cases[] = {{STATS_FORMAT_HUMAN, "  example.test:\n"
	                                  "    IP             : 127.0.0.1\n"
	                                  "    Scheme         : http\n"
	                                  "    HPKP           : HPKP_NO\n"
	                                  "    HPKP New Entry : Off\n"
	                                  "    HSTS           : Off\n"
	                                  "    CSP            : On\n\n"
	                                  "  example.test:\n"
	                                  "    IP             : 127.0.0.2\n"
	                                  "    Scheme         : http\n"
	                                  "    HPKP           : HPKP_NO\n"
	                                  "    HPKP New Entry : On\n"
	                                  "    HSTS           : On\n"
	                                  "    CSP            : Off\n\n"
	                                  "  example.test:\n"
	                                  "    IP             : 127.0.0.1\n"
	                                  "    Scheme         : https\n"
	                                  "    HPKP           : HPKP_MATCH\n"
	                                  "    HPKP New Entry : -\n"
	                                  "    HSTS           : -\n"
	                                  "    CSP            : -\n\n"
	                                  "  -:\n"
	                                  "    IP             : -\n"
	                                  "    Scheme         : https\n"
	                                  "    HPKP           : ?\n"
	                                  "    HPKP New Entry : -\n"
	                                  "    HSTS           : -\n"
	                                  "    CSP            : -\n\n"},
	             {STATS_FORMAT_CSV, "example.test,127.0.0.1,http,0,0,0,1\n"
	                                "example.test,127.0.0.2,http,0,1,1,0\n"
	                                "example.test,127.0.0.1,https,1,-1,-1,-1\n"
	                                ",,https,9,-1,-1,-1\n"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.format);
		mem_stream out;
		stats_option opt(&config_record::stats_server, c.format, out.fp());
		ASSERT_EQ(server_stats_init(out.fp()), 0);

		fake_connection first("example.test", "127.0.0.1", ZELK_IRI_SCHEME_HTTP, 0);
		fake_connection again("example.test", "127.0.0.1", ZELK_IRI_SCHEME_HTTP, 0);
		fake_connection other_ip("example.test", "127.0.0.2", ZELK_IRI_SCHEME_HTTP, 0);
		fake_connection tls("example.test", "127.0.0.1", ZELK_IRI_SCHEME_HTTPS, HPKP_MATCH);
		fake_connection nothing(nullptr, nullptr, ZELK_IRI_SCHEME_HTTPS, 9);
		zelk_http_response csp{}, pins{};
		csp.csp = 1;
		pins.hsts = 1;
		pins.hpkp = reinterpret_cast<zelk_hpkp *>(&pins); // only looked at for NULL

		server_stats_add(&first.conn, &csp);
		server_stats_add(&again.conn, &pins); // same server: its first response described it
		server_stats_add(&other_ip.conn, &pins);
		server_stats_add(&tls.conn, nullptr); // certificate error at connect
		server_stats_add(&tls.conn, &csp);    // hidden behind the failed first contact
		server_stats_add(&nothing.conn, nullptr);
		server_stats_add(&nothing.conn, nullptr);
		server_stats_exit();
		EXPECT_EQ(out.text(), c.expected);
	}
}

// A job, its request and a response, as response handling hands them over.
struct fake_response {
	zelk_iri *iri;
	job job_record{};
	zelk_http_request req{};
	zelk_http_response resp{};
	zelk_buffer *body = nullptr;

	fake_response(const char *url, const char *method, int code)
	{
		iri = zelk_iri_parse(url, nullptr);
		job_record.iri = iri;
		snprintf(req.method, sizeof req.method, "%s", method);
		req.user_data = &job_record;
		req.request_start = 1000;
		req.first_response_start = 1040;
		resp.req = &req;
		resp.code = static_cast<int16_t>(code);
		resp.response_end = 1100;
	}
	~fake_response()
	{
		zelk_buffer_free(&body);
		zelk_iri_free(&iri);
	}
	void set_body(const char *text)
	{
		body = zelk_buffer_alloc(16);
		zelk_buffer_strcat(body, text);
		resp.body = body;
	}
};

TEST(StatsSite, RowsInBothFormats)
{
	mem_stream human, csv;
	std::string expected_human = "\nSite Statistics:\n  Status    ms   Size URL\n";
	std::string expected_csv = "ID,ParentID,URL,Status,Link,Method,Size,SizeDecompressed,TransferTime,"
	                           "ResponseTime,Encoding,Verification,Last-Modified,Content-Type\n";
	for (int format : {STATS_FORMAT_HUMAN, STATS_FORMAT_CSV}) {
		mem_stream &out = format == STATS_FORMAT_CSV ? csv : human;
		stats_option opt(&config_record::stats_site, format, out.fp());
		ASSERT_EQ(site_stats_init(out.fp()), 0);
		{
			fake_response get("http://user:secret@example.test/a.html", "GET", 200);
			get.job_record.id = 2;
			get.job_record.parent_id = 1;
			get.resp.cur_downloaded = 1234;
			get.resp.content_encoding = 1;
			get.resp.last_modified = 1700000000;
			get.resp.content_type = "text/html";
			get.set_body("0123456789");
			stats_site_add(&get.resp, nullptr);

			fake_response head("http://example.test/big.iso", "head", 200);
			head.job_record.id = 3;
			head.resp.cur_downloaded = 0;
			head.resp.content_length = 4700000000;
			stats_site_add(&head.resp, nullptr);

			fake_response post("http://example.test/form", "POST", 404);
			post.job_record.id = 4;
			post.job_record.parent_id = 2;
			post.job_record.redirection_level = 1;
			post.resp.cur_downloaded = 5;
			stats_site_add(&post.resp, nullptr);

			fake_response other("http://example.test/x", "PUT", 301);
			other.job_record.id = 5;
			stats_site_add(&other.resp, nullptr);
		}
		// The jobs' IRIs are gone by now, as a Metalink mirror's is by the end of the run.
		site_stats_print();
		site_stats_exit();
	}
	expected_human += "     200   100   1234 http://example.test/a.html\n"
	                  "     200   100 4700000000 http://example.test/big.iso\n"
	                  "     404   100      5 http://example.test/form\n"
	                  "     301   100      0 http://example.test/x\n";
	expected_csv += "2,1,http://example.test/a.html,200,1,1,1234,10,100,40,1,0,1700000000,text/html\n"
	                "3,0,http://example.test/big.iso,200,1,2,4700000000,0,100,40,0,0,0,(null)\n"
	                "4,2,http://example.test/form,404,0,3,5,0,100,40,0,0,0,(null)\n"
	                "5,0,http://example.test/x,301,1,0,0,0,100,40,0,0,0,(null)\n";
	EXPECT_EQ(human.text(), expected_human);
	EXPECT_EQ(csv.text(), expected_csv);
}

TEST(StatsSite, NothingRecorded)
{
	const struct {
		int format;
		const char *expected;
	} cases[] = {{STATS_FORMAT_HUMAN, "\nSite Statistics:\n  Status    ms   Size URL\n"},
	             {STATS_FORMAT_CSV,
	              "ID,ParentID,URL,Status,Link,Method,Size,SizeDecompressed,TransferTime,"
	              "ResponseTime,Encoding,Verification,Last-Modified,Content-Type\n"}};
	for (const auto &c : cases) {
		mem_stream out;
		stats_option opt(&config_record::stats_site, c.format, out.fp());
		ASSERT_EQ(site_stats_init(out.fp()), 0);
		site_stats_print();
		site_stats_exit();
		EXPECT_EQ(out.text(), c.expected);
	}
}

// URLs and content types that would shift columns or start false rows unquoted; a csv reader
// must see the header's column count and the exact texts.
TEST(StatsCsv, QuotedFieldsReadBack)
{
	const std::string long_path(64 * 1024, 'p');
	const struct {
		const char *name;
		std::string url, expected_url;
		const char *content_type, *expected_type;
	} cases[] = {
	        {"comma", "http://example.test/a,b", "http://example.test/a,b", "text/html", "text/html"},
	        {"quote", "http://example.test/a\"b", "http://example.test/a\"b", "text/plain; x=\"a,b\"",
	         "text/plain; x=\"a,b\""},
	        {"CR LF in type", "http://example.test/", "http://example.test/", "text/html\r\n1,2,3",
	         "text/html\r\n1,2,3"},
	        {"lone LF", "http://example.test/", "http://example.test/", "a\nb", "a\nb"},
	        {"64 KiB", "http://user:pw@example.test/" + long_path + ",x",
	         "http://example.test/" + long_path + ",x", "text/html", "text/html"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		mem_stream out;
		stats_option opt(&config_record::stats_site, STATS_FORMAT_CSV, out.fp());
		ASSERT_EQ(site_stats_init(out.fp()), 0);
		{
			fake_response r(c.url.c_str(), "GET", 200);
			ASSERT_NE(r.iri, nullptr);
			r.resp.content_type = c.content_type;
			stats_site_add(&r.resp, nullptr);
		}
		site_stats_print();
		site_stats_exit();
		csv_rows rows = read_csv(out.text());
		ASSERT_EQ(rows.size(), 2u);
		ASSERT_EQ(rows[0].size(), 14u);
		ASSERT_EQ(rows[1].size(), 14u);
		EXPECT_EQ(rows[1][2], c.expected_url);
		EXPECT_EQ(rows[1][3], "200");
		EXPECT_EQ(rows[1][13], c.expected_type);
	}

	// The other csv outputs quote their texts the same way.
	mem_stream out;
	stats_option dns(&config_record::stats_dns, STATS_FORMAT_CSV, out.fp());
	stats_option tls(&config_record::stats_tls, STATS_FORMAT_CSV, out.fp());
	zelk_dns_stats_data lookup{"a,b", "1.2.3.4", 80, 1};
	stats_callback_dns(nullptr, &lookup, out.fp());
	zelk_tls_stats_data handshake{"h", "x\"y", 1, 4, 1, 0, 0, 0, 0};
	stats_callback_tls(&handshake, out.fp());
	EXPECT_EQ(out.text(), "\"a,b\",1.2.3.4,80,1\nh,4,0,0,0,\"x\"\"y\",0,1,1\n");
}

// Each failed allocation loses at most the one record; what is printed stays whole rows.
TEST(StatsSite, FailingAllocations)
{
	zelk_test::for_each_failing_allocation([](long fail_at) {
		mem_stream out;
		stats_option opt(&config_record::stats_site, STATS_FORMAT_CSV, out.fp());
		fake_response r("http://example.test/a,b", "GET", 200);
		r.resp.content_type = "text/html";
		csv_rows rows;
		{
			zelk_test::failing_allocator fail(fail_at);
			if (site_stats_init(out.fp()) != 0)
				return;
			stats_site_add(&r.resp, nullptr);
			stats_site_add(&r.resp, nullptr);
			site_stats_print();
			site_stats_exit();
		}
		rows = read_csv(out.text());
		ASSERT_GE(rows.size(), 1u);
		for (const auto &row : rows)
			EXPECT_EQ(row.size(), 14u);
	});
	zelk_test::for_each_failing_allocation([](long fail_at) {
		mem_stream out;
		stats_option opt(&config_record::stats_server, STATS_FORMAT_CSV, out.fp());
		fake_connection c("example.test", "127.0.0.1", ZELK_IRI_SCHEME_HTTP, 0);
		{
			zelk_test::failing_allocator fail(fail_at);
			if (server_stats_init(out.fp()) != 0)
				return;
			server_stats_add(&c.conn, nullptr);
			server_stats_add(&c.conn, nullptr);
			server_stats_exit();
		}
		std::string text = out.text();
		EXPECT_TRUE(text.empty() || text == "example.test,127.0.0.1,http,0,-1,-1,-1\n" ||
		            text == "example.test,127.0.0.1,http,0,-1,-1,-1\nexample.test,127.0.0.1,http,0,-"
		                    "1,-1,-1\n")
		        << text;
	});
}

TEST(StatsOutputs, SameFileSharesOneStream)
{
	zelk_test::temp_dir dir;
	std::string all = dir.file("all.txt"), other = dir.file("other.txt");
	stats_args dns{all.c_str(), nullptr, STATS_FORMAT_CSV}, tls{other.c_str(), nullptr, 0},
	        server{all.c_str(), nullptr, 0}, site{all.c_str(), nullptr, STATS_FORMAT_CSV},
	        ocsp{"-", nullptr, 0};
	stats_args *outputs[] = {&dns, &ocsp, &tls, &server, nullptr, &site};
	ASSERT_EQ(stats_open_outputs(outputs, 6), 0);
	EXPECT_EQ(ocsp.stream, stdout);
	EXPECT_NE(dns.stream, nullptr);
	EXPECT_EQ(server.stream, dns.stream);
	EXPECT_EQ(site.stream, dns.stream);
	EXPECT_NE(tls.stream, dns.stream);
	fputs("dns\n", dns.stream);
	fputs("server\n", server.stream);
	fputs("site\n", site.stream);
	fputs("tls\n", tls.stream);
	stats_close_outputs(outputs, 6);
	for (stats_args *a : outputs) {
		if (a) {
			EXPECT_EQ(a->stream, nullptr);
		}
	}
	EXPECT_EQ(zelk_test::temp_dir::read(all), "dns\nserver\nsite\n");
	EXPECT_EQ(zelk_test::temp_dir::read(other), "tls\n");
}

TEST(StatsOutputs, OtherNameOfTheSameFileSharesItsStream)
{
	zelk_test::temp_dir dir;
	std::string name = dir.file("all.txt"), dotted = dir.path() + "/./all.txt",
	            link = dir.file("link.txt");
	FILE *f = fopen(name.c_str(), "w");
	ASSERT_NE(f, nullptr);
	fclose(f);
	ASSERT_EQ(symlink(name.c_str(), link.c_str()), 0);
	stats_args dns{name.c_str(), nullptr, 0}, tls{dotted.c_str(), nullptr, 0},
	        site{link.c_str(), nullptr, 0};
	stats_args *outputs[] = {&dns, &tls, &site};
	ASSERT_EQ(stats_open_outputs(outputs, 3), 0);
	EXPECT_EQ(tls.stream, dns.stream);
	EXPECT_EQ(site.stream, dns.stream);
	fputs("dns\n", dns.stream);
	fputs("tls\n", tls.stream);
	fputs("site\n", site.stream);
	stats_close_outputs(outputs, 3);
	EXPECT_EQ(zelk_test::temp_dir::read(name), "dns\ntls\nsite\n");
}

TEST(StatsOutputs, FileInMissingDirectory)
{
	zelk_test::temp_dir dir;
	std::string good = dir.file("good"), bad = dir.file("missing/stats.csv");
	stats_args dns{good.c_str(), nullptr, 0}, site{bad.c_str(), nullptr, 0};
	stats_args *outputs[] = {&dns, &site};
	zelk_test::log_capture log;
	EXPECT_EQ(stats_open_outputs(outputs, 2), -1);
	EXPECT_EQ(log.errors(), "Failed to open '" + bad + "' (2)\n");
	EXPECT_NE(dns.stream, nullptr);
	EXPECT_EQ(site.stream, nullptr);
	stats_close_outputs(outputs, 2);
	EXPECT_EQ(dns.stream, nullptr);
}

} // namespace
