// The end-to-end harness itself: the resource server's answers as the library's HTTP/1.1 client
// reads them, and the case runner naming what differs.
#include "e2e_case.h"
#include "resource_server.h"
#include "zelk.h"

#include <gtest/gtest.h>

namespace
{

using zelk_test::resource;
using zelk_test::resource_answer;
using zelk_test::resource_server;

// What one request gave. got stays false when connecting, sending or reading the response fails,
// so code 0 then means no response at all. body is filled by the callback during the read and
// isn't tied to got.
struct fetched {
	bool got = false;
	int code = 0;
	std::string body;
	bool chunked = false, inconsistent = false;
};

// Appends rather than assigns, so a body handed over in several pieces still comes out whole; the
// explicit length keeps zero bytes in it.
int collect(zelk_http_response *, void *out, const char *data, size_t length)
{
	static_cast<std::string *>(out)->append(data, length);
	return 0;
}

// Sends one request and copies what matters out of the response. conn is in and out: null makes it
// open a connection, anything else is reused, and it is left open on return for the caller to
// close.
fetched fetch(zelk_http_connection **conn, const std::string &url, const char *method = "GET",
              const std::vector<std::pair<const char *, const char *>> &headers = {})
{
	fetched f;
	zelk_iri *iri = zelk_iri_parse(url.c_str(), nullptr);
	// EXPECT and a plain return, because the ASSERT macros can't be used in a function that
	// returns a value.
	EXPECT_TRUE(iri) << url;
	if (!iri)
		return f;
	zelk_http_request *req = zelk_http_create_request(iri, method);
	for (auto &h : headers)
		zelk_http_add_header(req, h.first, h.second);
	// The request holds a pointer into the local f; that works because the whole read ends, and
	// the request is freed, before f is returned.
	zelk_http_request_set_body_cb(req, collect, &f.body);
	// The short circuit skips the open when a connection was passed in, so the URL must then
	// belong to the server it is connected to.
	if (*conn || zelk_http_open(conn, iri) == 0) {
		if (zelk_http_send_request(*conn, req) == 0) {
			if (zelk_http_response *resp = zelk_http_get_response(*conn)) {
				f.got = true;
				f.code = resp->code;
				f.chunked = resp->transfer_encoding == ZELK_TRANSFER_ENCODING_CHUNKED;
				f.inconsistent = resp->length_inconsistent;
				zelk_http_free_response(&resp);
			}
		}
	}
	zelk_http_free_request(&req);
	zelk_iri_free(&iri);
	return f;
}

// An answer with a body and otherwise default fields; the tests change single fields of the copy,
// such as chunk_size or close_after.
resource_answer answer(std::string body, resource_answer::framing framing = resource_answer::framing::length)
{
	resource_answer a;
	a.body = std::move(body);
	a.send_as = framing;
	return a;
}

TEST(resource_server, answers_read_by_the_client)
{
	using framing = resource_answer::framing;
	// Much larger than one chunk: at 4096 bytes each, 100000 bytes need 25 chunks, so a client
	// that lost or reordered a piece would fail the comparison. The same body also serves the case
	// framed by the closing of the connection.
	const std::string big = zelk_test::seeded_body(100000, 7);
	resource_answer chunked = answer(big, framing::chunked);
	chunked.chunk_size = 4096;
	resource_answer ranged = answer("0123456789");
	ranged.ranges = true;
	resource_answer dated = answer("dated");
	dated.last_modified = "Sun, 06 Nov 1994 08:49:37 GMT";
	resource_answer slow = answer("slow");
	slow.delay_ms = 150;
	// Ten bytes are promised and four sent before the close, so the client should report code 200,
	// body "0123" and an inconsistent length.
	resource_answer cut = answer("0123456789");
	cut.close_after = 4;
	resource_answer reset = answer("0123456789");
	reset.reset_after = 4;
	resource_answer error;
	error.status_line = "HTTP/1.1 503 Busy";
	error.headers = {"Retry-After: 1"};
	resource_server server({
	        {"GET", "/length", {answer("hello\n")}},
	        {"GET", "/chunked", {chunked}},
	        {"GET", "/close", {answer(big, framing::close)}},
	        {"GET", "/range", {ranged}},
	        {"GET", "/dated", {dated}},
	        {"GET", "/slow", {slow}},
	        {"GET", "/cut", {cut}},
	        {"GET", "/reset", {reset}},
	        {"GET", "/turns?x=1", {error, answer("second")}},
	        {"POST", "/post", {answer("posted")}},
	});
	ASSERT_TRUE(server.ok());
	const std::string base = server.base();

	// The order of rows matters for /turns: each request uses up one answer, giving 503, then
	// "second", and the last one again after that. Ranges count from 0 and include both ends: of
	// ten bytes, 4- leaves six, 2-3 gives two, and 10- starts just past the end, hence 416. A date
	// equal to last_modified gives 304, one a day earlier the full body.
	struct {
		const char *name, *path, *method;
		std::vector<std::pair<const char *, const char *>> headers;
		int code;
		std::string body;
		bool chunked, inconsistent;
	} cases[] = {
	        {"by length", "/length", "GET", {}, 200, "hello\n", false, false},
	        {"chunked", "/chunked", "GET", {}, 200, big, true, false},
	        {"until close", "/close", "GET", {}, 200, big, false, false},
	        {"range from", "/range", "GET", {{"Range", "bytes=4-"}}, 206, "456789", false, false},
	        {"range span", "/range", "GET", {{"Range", "bytes=2-3"}}, 206, "23", false, false},
	        {"range past the end", "/range", "GET", {{"Range", "bytes=10-"}}, 416, "", false, false},
	        {"not modified",
	         "/dated",
	         "GET",
	         {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
	         304,
	         "",
	         false,
	         false},
	        {"modified since",
	         "/dated",
	         "GET",
	         {{"If-Modified-Since", "Sat, 05 Nov 1994 08:49:37 GMT"}},
	         200,
	         "dated",
	         false,
	         false},
	        {"delayed", "/slow", "GET", {}, 200, "slow", false, false},
	        {"unknown target", "/nothing", "GET", {}, 404, "not found\n", false, false},
	        {"HEAD of a GET resource", "/length", "HEAD", {}, 200, "", false, false},
	        {"first turn", "/turns?x=1", "GET", {}, 503, "", false, false},
	        {"second turn", "/turns?x=1", "GET", {}, 200, "second", false, false},
	        {"last turn repeats", "/turns?x=1", "GET", {}, 200, "second", false, false},
	        {"closed after 4 bytes", "/cut", "GET", {}, 200, "0123", false, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A new connection for each row, since some answers end theirs and would spoil the next
		// row.
		zelk_http_connection *conn = nullptr;
		fetched f = fetch(&conn, base + c.path, c.method, c.headers);
		// Closed before the ASSERT below, which would leave the test without closing it.
		zelk_http_close(&conn);
		ASSERT_TRUE(f.got);
		EXPECT_EQ(f.code, c.code);
		EXPECT_EQ(f.body, c.body);
		EXPECT_EQ(f.chunked, c.chunked);
		EXPECT_EQ(f.inconsistent, c.inconsistent);
	}

	// a reset after 4 bytes gives a cut body at best, never a whole one
	zelk_http_connection *conn = nullptr;
	fetched f = fetch(&conn, base + "/reset");
	zelk_http_close(&conn);
	// Both outcomes are allowed because a TCP reset can discard bytes that arrived but weren't
	// read yet, so timing decides whether a response is seen.
	EXPECT_TRUE(!f.got || f.inconsistent);
	EXPECT_NE(f.body, "0123456789");
}

TEST(resource_server, keeps_connections_and_records_requests)
{
	resource_server server({{"GET", "/a", {answer("a")}}, {"POST", "/p", {answer("p")}}}, "::1");
	ASSERT_TRUE(server.ok());
	// An IPv6 address needs brackets in a URL, or its colons would run into the port.
	EXPECT_EQ(server.base(), "http://[::1]:" + std::to_string(server.port()));
	zelk_http_connection *conn = nullptr;
	// Both fetches share conn, so the server should see them on one connection; the POST after the
	// close has to open the second.
	EXPECT_EQ(fetch(&conn, server.base() + "/a", "GET", {{"X-One", "1"}, {"X-Two", "2"}}).body, "a");
	EXPECT_EQ(fetch(&conn, server.base() + "/a").body, "a");
	zelk_http_close(&conn);

	zelk_iri *iri = zelk_iri_parse((server.base() + "/p").c_str(), nullptr);
	zelk_http_request *req = zelk_http_create_request(iri, "POST");
	// The length is given by hand and has to match the 4 bytes of the body set next.
	zelk_http_add_header(req, "Content-Length", "4");
	zelk_http_request_set_body(req, nullptr, zelk_strdup("data"), 4);
	ASSERT_EQ(zelk_http_open(&conn, iri), 0);
	ASSERT_EQ(zelk_http_send_request(conn, req), 0);
	zelk_http_response *resp = zelk_http_get_response(conn);
	ASSERT_TRUE(resp);
	EXPECT_EQ(resp->code, 200);
	zelk_http_free_response(&resp);
	zelk_http_free_request(&req);
	zelk_http_close(&conn);
	zelk_iri_free(&iri);

	auto got = server.requests();
	// Stops here on a wrong count, as the checks below index three entries.
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[0].connection, 1);
	EXPECT_EQ(got[1].connection, 1); // kept alive
	EXPECT_EQ(got[2].connection, 2);
	EXPECT_EQ(got[0].target, "/a");
	// Looked up in another case than it was sent in: header() must ignore case.
	ASSERT_TRUE(got[0].header("x-one"));
	EXPECT_EQ(*got[0].header("X-One"), "1");
	std::vector<std::string> names;
	for (auto &h : got[0].headers)
		names.push_back(h.first);
	// This search does respect case, so it also shows that names are recorded as sent, and the
	// next check that their order is kept.
	auto one = std::find(names.begin(), names.end(), "X-One");
	ASSERT_NE(one, names.end());
	EXPECT_EQ(*(one + 1), "X-Two");
	EXPECT_EQ(got[2].method, "POST");
	EXPECT_EQ(got[2].body, "data");
}

TEST(case_runner, names_each_difference)
{
	// The program is only run here, with no server contacted: a held input and a file placed and
	// left alone, so every expectation below is wrong on purpose.
	const std::string text = "[resource /a.txt]\n"
	                         "body: hello\\n\n"
	                         "[file a.txt]\n"
	                         "content: hello\\n\n"
	                         "[run]\n"
	                         "args: --no-such-option-at-all\n"
	                         "[expect]\n"
	                         "status: 99\n"
	                         "request: GET /a.txt | User-Agent: Zelk/2.2.1\n"
	                         "file: a.txt = help\\n\n"
	                         "file: b.txt = x\n"
	                         "out: never printed\n"
	                         "only-files: yes\n";
	auto o = zelk_test::run_case(text + "file: stray absent\n", ZELK2_NOINSTALL);
	// Joined into one text, so the checks below depend neither on the order of the differences nor
	// on there being no others.
	std::string all;
	for (auto &d : o.differences)
		all += d + "\n";
	// "hello" and "help" share bytes 0 to 2, so byte 3 is the first to differ and the rest of each
	// is quoted from there. The actual exit status is left out of the wanted text.
	for (const char *want :
	     {"status: expected 99, got ", "request missing: GET /a.txt | User-Agent: Zelk/2.2.1",
	      "file a.txt: first difference at byte 3 (expected 'p\\n', got 'lo\\n')", "file b.txt: missing",
	      "out lacks: never printed"})
		EXPECT_NE(all.find(want), std::string::npos) << want << "\nin:\n" << all;

	// a case that holds has no differences, and a malformed one says where
	o = zelk_test::run_case("[file a.txt]\ncontent: x\n[run]\nargs: --no-such-option-at-all\n[expect]\n"
	                        "file: a.txt = x\nfile: b absent\nonly-files: yes\n",
	                        ZELK2_NOINSTALL);
	// The message is evaluated only on failure, so differences[0] isn't touched when the list is
	// empty.
	EXPECT_TRUE(o.differences.empty()) << o.differences[0];
	o = zelk_test::run_case("[run]\nbogus: 1\n", ZELK2_NOINSTALL);
	ASSERT_EQ(o.differences.size(), 1u);
	// Lines count from 1: [run] is the first, the bad key the second.
	EXPECT_EQ(o.differences[0], "case file: line 2: unknown key or value in [run]: bogus: 1");
}

TEST(case_runner, csv_expectations)
{
	// the program only prints its version; the csv file is placed, with a short last row
	auto o = zelk_test::run_case("[file t.csv]\n"
	                             "content: a,b,c\\n1,\"x,y\",-3\\n2,z\\n\n"
	                             "[run]\nargs: -V\n[expect]\n"
	                             "csv: t.csv row 1 = #,\"x,y\",#\n"
	                             "csv: t.csv has = a,*,c\n"
	                             "csv: t.csv row 0 = a,b,d\n"
	                             "csv: t.csv has = 1,x,#\n"
	                             "csv: t.csv row 5 = a\n"
	                             "csv: t.csv rows 4\n"
	                             "csv: t.csv rows 1-2\n"
	                             "csv: t.csv rows 2-3\n",
	                             ZELK2_NOINSTALL);
	std::string all;
	for (auto &d : o.differences)
		all += d + "\n";
	// Compared whole, so order counts and expectations that hold must stay silent. Rows count from
	// 0 with a,b,c as row 0; # accepts 1 and -3, * any field, and the quoted x,y is one field,
	// which is why 1,x,# finds no row. Three rows satisfy 2-3 but not 4 or 1-2. The short row is
	// reported without being asked for.
	EXPECT_EQ(all, "csv t.csv row 2: 2 fields, row 0 has 3: 2|z\n"
	               "csv t.csv row 0 = a,b,d: got a|b|c\n"
	               "csv t.csv has = 1,x,#: no such row\n"
	               "csv t.csv: no row 5\n"
	               "csv t.csv: 3 rows, expected 4\n"
	               "csv t.csv: 3 rows, expected 1-2\n");
}

TEST(case_runner, second_run_in_the_same_directory)
{
	// the second run finds the first run's file; the status and outputs are the second run's
	auto o = zelk_test::run_case("[run]\nargs: --stats-site=csv:s.csv\nagain: --bogus\n"
	                             "[expect]\nfirst-status: 0\nstatus: 2\nfile: s.csv = x\n"
	                             "err: Unknown option 'bogus'\n",
	                             ZELK2_NOINSTALL);
	ASSERT_EQ(o.differences.size(), 1u);
	// rfind with position 0 is a prefix test. An empty "got" means the file exists but is empty;
	// an absent one would be reported as missing.
	EXPECT_EQ(o.differences[0].rfind("file s.csv: first difference at byte 0 (expected 'x', got '')", 0),
	          0u)
	        << o.differences[0];
	EXPECT_EQ(o.status, 2);
	o = zelk_test::run_case("[run]\nargs: -V\nagain: -V\n[expect]\nfirst-status: 3\n", ZELK2_NOINSTALL);
	ASSERT_EQ(o.differences.size(), 1u);
	EXPECT_EQ(o.differences[0], "first run: status: expected 3, got 0");
}

TEST(case_runner, background_expectations)
{
	// -V announces no background child, so each of these differs
	auto o = zelk_test::run_case("[run]\nargs: -V\nbackground: yes\n[expect]\nstatus: 0\n"
	                             "child-status: 3\nout-is: pid {pid}\n",
	                             ZELK2_NOINSTALL);
	std::string all;
	for (auto &d : o.differences)
		all += d + "\n";
	// Without a child, -1 stands both for its status and for {pid}.
	for (const char *want : {"no background child announced", "child status: expected 3, got -1",
	                         "out is not exactly: pid -1"})
		EXPECT_NE(all.find(want), std::string::npos) << want << "\nin:\n" << all;
	// The program's own status is 0 as expected, so only the child's may be reported.
	EXPECT_EQ(all.find("status: expected 0"), std::string::npos) << all;
}

TEST(case_runner, second_run_and_tls_expectations)
{
	// the second run fetches from nginx over TLS; each expectation after status is wrong
	auto o = zelk_test::run_case("[nginx-tls a.txt]\ncontent: a\\n\n[run]\nargs: -V\n"
	                             "again: --ca-certificate {ca} {nginx-tls}/a.txt\n[expect]\n"
	                             "status: 0\nfile: a.txt contains b\nfile: a.txt lines 2\n"
	                             "file: a.txt mtime 1\n"
	                             "nginx-log: GET /a.txt HTTP/1.1 x\nnginx-log: !GET /a.txt\n",
	                             ZELK2_NOINSTALL);
	std::string all;
	for (auto &d : o.differences)
		all += d + "\n";
	// The file is one line, "a", and the log holds its request without the trailing x, so the same
	// entry fails both the wanted and the unwanted pattern. The real mtime varies, so only the end
	// of that message is matched.
	for (const char *want :
	     {"file a.txt: lacks 'b'", "file a.txt: 1 lines, expected 2", ", expected 1\n",
	      "nginx log lacks: GET /a.txt HTTP/1.1 x", "nginx log holds unwanted: GET /a.txt"})
		EXPECT_NE(all.find(want), std::string::npos) << want << "\nin:\n" << all;
	// No status difference means the second run exited with 0, so the TLS fetch itself worked.
	EXPECT_EQ(all.find("status:"), std::string::npos) << all;

	// a first run that differs ends the case before the second
	o = zelk_test::run_case("[run]\nargs: --no-such-option-at-all\nagain: -V\n[expect]\n"
	                        "first-status: 0\n",
	                        ZELK2_NOINSTALL);
	ASSERT_EQ(o.differences.size(), 1u);
	EXPECT_EQ(o.differences[0].rfind("first run: status: expected 0, got ", 0), 0u) << o.differences[0];
}

} // namespace
