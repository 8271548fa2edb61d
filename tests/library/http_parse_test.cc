/*
 * Feeds header text to the zelk HTTP response parser and compares fields, return values and error
 * messages with fixed expectations. Whole responses go through parse, which returns an owning
 * response_ptr; narrower tests call the parser for one value or grammar element and free its
 * strings with zelk_free. The HttpParse fixture routes the error logger into the shared string
 * errors, which grows until cleared, so an exact comparison also proves that nothing else was
 * logged since.
 */
#include "zelk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The free function wants the address of a pointer, here that of the local copy r; unique_ptr
// resets its own pointer and skips the call for NULL.
struct response_deleter {
	void operator()(zelk_http_response *r) const { zelk_http_free_response(&r); }
};
using response_ptr = std::unique_ptr<zelk_http_response, response_deleter>;

// Taking text by value gives the parser a writable, NUL-terminated buffer of its own. That buffer
// is gone after the call, so fields that tests read later must not point into it.
response_ptr parse(std::string text)
{
	return response_ptr(zelk_http_parse_response_header(text.data()));
}

// Building a std::string from NULL is undefined, so a missing field becomes a visible marker that
// also differs from an empty one.
std::string str(const char *s) { return s ? s : "(NULL)"; }

// Collects error messages for the tests that check them.
std::string errors;
void collect_errors(const char *s, size_t n) { errors.append(s, n); }

class HttpParse : public testing::Test {
protected:
	void SetUp() override
	{
		errors.clear();
		zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), collect_errors);
	}
	void TearDown() override { zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), nullptr); }
};

// Different spellings of one moment must give the same time. Second 60 is accepted and rolls over:
// 31 Dec 2001 23:59:60 becomes 1009843200, which is 1 Jan 2002 00:00:00. The 2038 case is one past
// the 32-bit signed maximum, so the result needs 64 bits.
TEST_F(HttpParse, Dates)
{
	const struct {
		const char *text;
		int64_t t;
	} cases[] = {
		{"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
		{"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
		{"Sun Nov  6 08:49:37 1994", 784111777},
		{"06 Nov 1994 08:49:37 GMT", 784111777},
		{"Thu, 01 Jan 1970 00:00:00 GMT", 0},
		{"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
		{"Wed, 29 Feb 2012 12:00:00 GMT", 1330516800},
		{"Mon, 31 Dec 2001 23:59:60 GMT", 1009843200},
		{"Fri, 01 Jan 1960 00:00:00 GMT", 0}, // read as 1970
		{"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648LL},
		{"Sat, 01 Jan 2100 00:00:00 GMT", 4102444800LL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(zelk_http_parse_full_date(c.text), c.t) << c.text;
	// The epoch, a date before 1970 and a failed parse all return 0, so the empty log is what
	// shows that these dates were accepted.
	EXPECT_EQ(errors, "");

	for (const char *bad : {"Thu, 29 Feb 1900 00:00:00 GMT", "Mon, 32 Jan 2000 00:00:00 GMT",
				"Mon, 01 Foo 2000 00:00:00 GMT", "Mon, 01 Jan 2000 24:00:00 GMT", "yesterday", ""}) {
		errors.clear();
		EXPECT_EQ(zelk_http_parse_full_date(bad), 0) << bad;
		EXPECT_EQ(errors, std::string("Failed to parse date '") + bad + "'\n");
	}
}

TEST_F(HttpParse, PrintDate)
{
	char buf[64];
	EXPECT_STREQ(zelk_http_print_date(0, buf, sizeof(buf)), "Thu, 01 Jan 1970 00:00:00 GMT");
	EXPECT_STREQ(zelk_http_print_date(784111777, buf, sizeof(buf)), "Sun, 06 Nov 1994 08:49:37 GMT");
	// The printer stops at the 32-bit limit: 4102444800 lies in 2100 but prints as 2147483647,
	// although the parser accepts the larger value.
	EXPECT_STREQ(zelk_http_print_date(4102444800LL, buf, sizeof(buf)), "Tue, 19 Jan 2038 03:14:07 GMT");
	// With size 8, seven characters and the NUL fit, which gives "Thu, 01".
	char small[9] = "xxxxxxxx";
	EXPECT_STREQ(zelk_http_print_date(0, small, 8), "Thu, 01");
	char untouched[2] = "x";
	EXPECT_EQ(zelk_http_print_date(0, untouched, 0), untouched);
	EXPECT_STREQ(untouched, "x");
}

TEST_F(HttpParse, StatusLineAndKeepAlive)
{
	// Without a Connection header, keep_alive follows the version: on for 1.1 and 2.0, off for 1.0
	// and for ICY, recorded as 0.0. A status line with no line end gives false even for 1.1. The
	// last reason has 40 characters, of which 31 are kept.
	const struct {
		const char *text;
		int code, major, minor;
		const char *reason;
		bool keep_alive;
	} cases[] = {
		{"HTTP/1.1 200 OK", 200, 1, 1, "OK", false}, // no header lines at all
		{"HTTP/1.1 200 OK\r\n", 200, 1, 1, "OK", true},
		{"HTTP/1.1 200 OK\r\nConnection: close\r\n", 200, 1, 1, "OK", false},
		{"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n", 200, 1, 0, "OK", true},
		{"HTTP/1.0 404 Not Found\r\n", 404, 1, 0, "Not Found", false},
		{"HTTP/2.0 204 \r\n", 204, 2, 0, "", true},
		{"ICY 200 OK\r\n", 200, 0, 0, "OK", false},
		{"HTTP/1.1 200 0123456789012345678901234567890123456789\r\n", 200, 1, 1,
		 "0123456789012345678901234567890", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		auto r = parse(c.text);
		ASSERT_TRUE(r);
		EXPECT_EQ(r->code, c.code);
		EXPECT_EQ(r->major, c.major);
		EXPECT_EQ(r->minor, c.minor);
		EXPECT_STREQ(r->reason, c.reason);
		EXPECT_EQ(r->keep_alive, c.keep_alive);
	}
	EXPECT_FALSE(parse("<html>"));
	EXPECT_EQ(errors, "HTTP response header not found\n");

	// texts that end inside the status line, each in a block of its exact size, so that any
	// read past the NUL shows
	const struct {
		const char *text;
		int code; // -1: no response
	} short_cases[] = {{"", -1}, {"HT", -1}, {"HTTP", -1}, {"HTTP/1.", -1}, {"HTTP/1.1 20", 20}};
	for (const auto &c : short_cases) {
		SCOPED_TRACE(c.text);
		// A std::string may have spare room behind its NUL, so parse is not used here. "HTTP/1.1
		// 20" has 11 characters and gets exactly 12 bytes.
		size_t size = strlen(c.text) + 1;
		std::unique_ptr<char[]> block(new char[size]);
		memcpy(block.get(), c.text, size);
		response_ptr r(zelk_http_parse_response_header(block.get()));
		// A code cut off by the end of the text is kept as far as it goes, so "20" gives 20.
		EXPECT_EQ(r ? r->code : -1, c.code);
	}
}

TEST_F(HttpParse, HeaderFields)
{
	// For repeated fields, the first Content-Type, ETag and Location are kept, whereas Link adds a
	// record per line. Location is stored because the status is a redirect; DispatchResults shows
	// it refused at 200.
	auto r = parse("HTTP/1.1 302 Found\r\n"
		       "Content-Type:text/html;charset=\"utf-8\"\r\n"
		       "Content-Type: text/plain; charset=latin1\r\n"
		       "Content-Length: 1234\r\n"
		       "Content-Encoding: X-GZIP\r\n"
		       "Transfer-Encoding: chunked\r\n"
		       "ETag: W/\"abc\" junk\r\n"
		       "ETag: \"second\"\r\n"
		       "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
		       "Location: /a   \r\n"
		       "Location: /b\r\n"
		       "icy-metaint: 16000\r\n"
		       "Strict-Transport-Security: max-age=100; includeSubDomains\r\n"
		       "Content-Security-Policy: default-src 'self'\r\n"
		       "Digest: SHA-256=abc=, MD5=x\r\n"
		       "Link: <a.meta4>; rel=describedby; pri=2; type=\"application/metalink4+xml\"\r\n"
		       "Link: nothing\r\n"
		       "Content-Disposition: attachment; filename=\"dir/sub/f.txt\"\r\n"
		       "Set-Cookie: a=b\r\n"
		       "Public-Key-Pins: max-age=10; pin-sha256=\"x\"\r\n"
		       "X-Unknown: 1\r\n");
	ASSERT_TRUE(r);
	EXPECT_EQ(str(r->content_type), "text/html");
	EXPECT_EQ(str(r->content_type_encoding), "utf-8");
	EXPECT_EQ(r->content_length, 1234);
	EXPECT_TRUE(r->content_length_valid);
	EXPECT_EQ(r->content_encoding, ZELK_CONTENT_ENCODING_GZIP);
	EXPECT_EQ(r->transfer_encoding, ZELK_TRANSFER_ENCODING_CHUNKED);
	EXPECT_EQ(str(r->etag), "W/\"abc\"");
	EXPECT_EQ(r->last_modified, 784111777);
	EXPECT_EQ(str(r->location), "/a");
	EXPECT_EQ(r->icy_metaint, 16000);
	EXPECT_TRUE(r->hsts);
	EXPECT_EQ(r->hsts_maxage, 100);
	EXPECT_TRUE(r->hsts_include_subdomains);
	EXPECT_TRUE(r->csp);
	// Two digests are sent but one is recorded. It splits at the first '=', so the one that ends
	// "abc=" stays in the value.
	ASSERT_EQ(zelk_vector_size(r->digests), 1);
	auto d = static_cast<zelk_http_digest *>(zelk_vector_get(r->digests, 0));
	EXPECT_EQ(str(d->algorithm), "SHA-256");
	EXPECT_EQ(str(d->encoded_digest), "abc=");
	ASSERT_EQ(zelk_vector_size(r->links), 2);
	auto l = static_cast<zelk_http_link *>(zelk_vector_get(r->links, 0));
	EXPECT_EQ(str(l->uri), "a.meta4");
	EXPECT_EQ(l->rel, ZELK_HTTP_LINK_REL_DESCRIBEDBY);
	EXPECT_EQ(l->pri, 2);
	EXPECT_EQ(str(l->type), "application/metalink4+xml");
	// A Link value without a bracketed target still takes a slot, so code that walks links must
	// expect a NULL uri.
	EXPECT_EQ(static_cast<zelk_http_link *>(zelk_vector_get(r->links, 1))->uri, nullptr);
	EXPECT_EQ(str(r->content_filename), "f.txt");
	ASSERT_EQ(zelk_vector_size(r->cookies), 1);
	EXPECT_EQ(str(static_cast<zelk_cookie *>(zelk_vector_get(r->cookies, 0))->value), "b");
	EXPECT_EQ(zelk_hpkp_get_n_pins(r->hpkp), 1);
	EXPECT_EQ(zelk_hpkp_get_maxage(r->hpkp), 10);
}

TEST_F(HttpParse, DispatchResults)
{
	auto r = parse("HTTP/1.1 200 OK\r\n");
	ASSERT_TRUE(r);
	// Sends one header to the same response each time, so the steps build on each other: what is
	// accepted depends on the code r holds by then.
	auto line = [&](const char *name, const char *value) {
		return zelk_http_parse_header_line(r.get(), name, strlen(name), value, strlen(value));
	};
	EXPECT_EQ(line("Location", "/x"), -1); // not a redirect
	EXPECT_EQ(r->location, nullptr);
	EXPECT_EQ(line("Link", "<x>; rel=duplicate"), -1);
	EXPECT_EQ(r->links, nullptr);
	EXPECT_EQ(line("Content-Typ", "x/y"), -1);
	EXPECT_EQ(line("E", "x"), -1);
	// Too short a code and an upper-case name are refused. Setting 302 is what lets the next
	// Location succeed where it failed at 200.
	EXPECT_EQ(line(":status", "30"), -1);
	EXPECT_EQ(line(":status", "302"), 0);
	EXPECT_EQ(r->code, 302);
	EXPECT_EQ(line(":STATUS", "200"), -1);
	EXPECT_EQ(line("location", "/y"), 0);
	EXPECT_EQ(str(r->location), "/y");
	EXPECT_EQ(zelk_http_parse_header_line(r.get(), nullptr, 0, "x", 1), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_http_parse_header_line(r.get(), "etag", 4, nullptr, 0), ZELK_E_INVALID_VALUE);
	// name and value need not be terminated
	EXPECT_EQ(zelk_http_parse_header_line(r.get(), "ETagXX", 4, "\"e\"XXX", 3), 0);
	EXPECT_EQ(str(r->etag), "\"e\"");
}

TEST_F(HttpParse, ContentLength)
{
	// Reading stops at the first character after the digits, so "10abc" gives 10. One more than
	// INT64_MAX is invalid, not wrapped or capped. A rejected value leaves the length at 0, so
	// content_length_valid is needed to tell it from a real 0.
	const struct {
		const char *value;
		bool valid;
		int64_t length;
	} cases[] = {
		{"0", true, 0},
		{" 42", true, 42},
		{"+7", true, 7},
		{"10abc", true, 10},
		{"9223372036854775807", true, INT64_MAX},
		{"9223372036854775808", false, 0},
		{"-1", false, 0},
		{"", false, 0},
		{"abc", false, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		auto r = parse(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + c.value + "\r\n");
		ASSERT_TRUE(r);
		EXPECT_EQ(r->content_length_valid, c.valid);
		EXPECT_EQ(r->content_length, c.length);
	}
}

TEST_F(HttpParse, ContentAndTransferEncodings)
{
	const struct {
		const char *value;
		int coding;
	} codings[] = {{"gzip", 1}, {"X-GZIP", 1}, {"deflate", 2}, {"bzip2", 5}, {"xz", 4},  {"lzma", 4},
		       {"x-lzma", 4}, {"br", 6},   {"zstd", 7},    {"lzip", 8},  {"gzip, br", 0}, {"compress", 0}};
	for (const auto &c : codings) {
		// v has no initial value, so the parser must write it for unknown names too. A list counts
		// as unknown: "gzip, br" gives 0.
		char v;
		zelk_http_parse_content_encoding(c.value, &v);
		EXPECT_EQ(v, c.coding) << c.value;
	}
	const struct {
		const char *value;
		int te;
	} transfer[] = {{"Identity", 0}, {"  identity", 0}, {"chunked", 1}, {"gzip, chunked", 1}, {"identity ", 1}};
	for (const auto &c : transfer) {
		// Leading blanks are skipped but trailing ones are not, so "identity " is no longer
		// identity and gives 1.
		int v;
		zelk_http_parse_transfer_encoding(c.value, &v);
		EXPECT_EQ(v, c.te) << c.value;
	}
}

TEST_F(HttpParse, FoldedLines)
{
	auto crlf = parse("HTTP/1.1 302 Found\r\nLocation: /a\r\n /b\r\nETag: x\r\n");
	ASSERT_TRUE(crlf);
	// Unfolding turns line ends into spaces and does not close the gap: CR, LF and the blank give
	// three here, LF and the blank two below. The ETag checks that parsing resumes at the next
	// line.
	EXPECT_EQ(str(crlf->location), "/a   /b");
	EXPECT_EQ(str(crlf->etag), "x");
	auto lf = parse("HTTP/1.1 302 Found\nLocation: /a\n /b\nETag: y\n");
	ASSERT_TRUE(lf);
	EXPECT_EQ(str(lf->location), "/a  /b");
	EXPECT_EQ(str(lf->etag), "y");
	// the header ends at the empty line
	auto early = parse("HTTP/1.1 200 OK\r\nETag: a\r\n\r\nContent-Length: 5\r\n");
	ASSERT_TRUE(early);
	EXPECT_FALSE(early->content_length_valid);
}

// Looks up four fixed names, so other parameters go unnoticed and the result has the order of this
// list, not of the header. A challenge with no map yields an empty list.
std::vector<std::pair<std::string, std::string>> params_of(const zelk_http_challenge *c)
{
	std::vector<std::pair<std::string, std::string>> out;
	if (c->params) {
		for (const char *k : {"realm", "nonce", "qop", "charset"}) {
			const char *v = nullptr;
			if (zelk_stringmap_get(c->params, k, (void **)&v))
				out.emplace_back(k, v);
		}
	}
	return out;
}

TEST_F(HttpParse, Challenges)
{
	auto one = parse("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"a\", Digest realm=\"b\"\r\n");
	ASSERT_TRUE(one);
	// The Digest challenge after the comma is dropped here, whereas zelk_http_parse_challenges,
	// called directly below, splits the same text into two records.
	ASSERT_EQ(zelk_vector_size(one->challenges), 1);
	auto basic = static_cast<zelk_http_challenge *>(zelk_vector_get(one->challenges, 0));
	EXPECT_EQ(str(basic->auth_scheme), "Basic");
	EXPECT_EQ(params_of(basic), (std::vector<std::pair<std::string, std::string>>{{"realm", "a"}}));

	auto two = parse("HTTP/1.1 407 Proxy\r\nProxy-Authenticate: Basic realm=\"a\"\r\n"
			 "WWW-Authenticate: Digest realm=\"b\", nonce=\"n\", QOP=auth\r\nWWW-Authenticate: Negotiate\r\n");
	ASSERT_TRUE(two);
	// Both header names feed one list, in the order of their lines.
	ASSERT_EQ(zelk_vector_size(two->challenges), 3);
	auto digest = static_cast<zelk_http_challenge *>(zelk_vector_get(two->challenges, 1));
	EXPECT_EQ(str(digest->auth_scheme), "Digest");
	EXPECT_EQ(params_of(digest),
		  (std::vector<std::pair<std::string, std::string>>{{"realm", "b"}, {"nonce", "n"}, {"qop", "auth"}}));
	// a scheme that no space follows is dropped, but the record stays
	EXPECT_EQ(static_cast<zelk_http_challenge *>(zelk_vector_get(two->challenges, 2))->auth_scheme, nullptr);

	zelk_vector *all = zelk_vector_create(2, nullptr);
	zelk_vector_set_destructor(all, (zelk_vector_destructor)zelk_http_free_challenge);
	zelk_http_parse_challenges(", Basic realm=\"a\", Digest realm=\"b\", ,", all);
	ASSERT_EQ(zelk_vector_size(all), 2);
	EXPECT_EQ(str(static_cast<zelk_http_challenge *>(zelk_vector_get(all, 0))->auth_scheme), "Basic");
	auto d2 = static_cast<zelk_http_challenge *>(zelk_vector_get(all, 1));
	EXPECT_EQ(str(d2->auth_scheme), "Digest");
	EXPECT_EQ(params_of(d2), (std::vector<std::pair<std::string, std::string>>{{"realm", "b"}}));
	zelk_vector_free(&all);
}

TEST_F(HttpParse, ContentDisposition)
{
	// The name is decoded first and then cut to its last path component: "a%2Fb%2F..%2Fc.txt"
	// becomes "a/b/../c.txt", then "c.txt". Cutting first would miss the encoded slashes. An empty
	// component, "." or ".." gives no name. The first usable parameter wins, be it filename or
	// filename*.
	const struct {
		const char *value;
		const char *filename;
	} cases[] = {
		{"attachment; filename=\"f.txt\"", "f.txt"},
		{"attachment; filename=f.txt", "f.txt"},
		{"attachment; FileName=\"dir/sub/f.txt\"", "f.txt"},
		{"attachment; filename=\"..\\\\..\\\\evil.exe\"", "evil.exe"},
		{"attachment; filename=\"a%2Fb%2F..%2Fc.txt\"", "c.txt"},
		{"attachment; filename=\"sub/\"", nullptr},
		{"attachment; filename=\"..\"", nullptr},
		{"attachment; filename=\"a/.\"", nullptr},
		{"attachment; filename=\"caf%E9.txt\"", "caf\xc3\xa9.txt"}, // Latin-1 turned into UTF-8
		{"attachment; filename*=UTF-8''%e2%82%ac.txt", "\xe2\x82\xac.txt"},
		{"attachment; filename*=iso-8859-1'en'%e9t%e9.txt", "\xc3\xa9t\xc3\xa9.txt"},
		{"attachment; filename*=UTF-8''a%2F..%2F..%2Fb.txt", "b.txt"},
		{"attachment; filename*=UTF-8''", nullptr},
		{"attachment; filename*=nothing; filename=\"c.txt\"", "c.txt"},
		{"attachment; filename=\"a.txt\"; filename*=UTF-8''b.txt", "a.txt"},
		{"attachment; filename*=UTF-8''b.txt; filename=\"a.txt\"", "b.txt"},
		{"inline", nullptr},
	};
	for (const auto &c : cases) {
		const char *name = nullptr;
		zelk_http_parse_content_disposition(c.value, &name);
		EXPECT_EQ(str(name), str(c.filename)) << c.value;
		zelk_free((void *)name);
	}
	zelk_http_parse_content_disposition("attachment; filename=x", nullptr);
}

TEST_F(HttpParse, GrammarPieces)
{
	const char *tok;
	const char *rest = zelk_http_parse_token("abc;d", &tok);
	EXPECT_EQ(str(tok), "abc");
	EXPECT_STREQ(rest, ";d");
	zelk_free((void *)tok);
	rest = zelk_http_parse_token("\xc3\xa9x", &tok);
	EXPECT_EQ(str(tok), ""); // bytes above 0x7f are never token characters
	zelk_free((void *)tok);

	const char *q;
	rest = zelk_http_parse_quoted_string("\"a\\\"b\" c", &q);
	// The backslash keeps the inner quote from ending the string but is itself left in the result.
	EXPECT_EQ(str(q), "a\\\"b");
	EXPECT_STREQ(rest, " c");
	zelk_free((void *)q);
	rest = zelk_http_parse_quoted_string("\"open", &q);
	EXPECT_EQ(str(q), "open");
	EXPECT_STREQ(rest, "");
	zelk_free((void *)q);
	// Without an opening quote nothing is consumed and q is NULL, so there is nothing to free.
	rest = zelk_http_parse_quoted_string("plain", &q);
	EXPECT_EQ(q, nullptr);
	EXPECT_STREQ(rest, "plain");

	const char *name, *value;
	rest = zelk_http_parse_param(" ; a = \"b c\" ;d", &name, &value);
	EXPECT_EQ(str(name), "a");
	EXPECT_EQ(str(value), "b c");
	zelk_free((void *)name);
	zelk_free((void *)value);
	// Continues where the first call stopped. A name without '=' has a NULL value, not an empty
	// one.
	rest = zelk_http_parse_param(rest, &name, &value);
	EXPECT_EQ(str(name), "d");
	EXPECT_EQ(value, nullptr);
	zelk_free((void *)name);

	bool keep;
	zelk_http_parse_connection("close, Keep-Alive", &keep);
	EXPECT_TRUE(keep);
	zelk_http_parse_connection("close,,", &keep);
	EXPECT_FALSE(keep);

	const char *type = nullptr, *charset = nullptr;
	zelk_http_parse_content_type(" text/html; q=1; CHARSET=UTF-8", &type, &charset);
	EXPECT_EQ(str(type), "text/html");
	EXPECT_EQ(str(charset), "UTF-8");
	zelk_free((void *)type);
	zelk_free((void *)charset);

	EXPECT_TRUE(zelk_http_isseparator('@'));
	EXPECT_FALSE(zelk_http_isseparator('a'));
	EXPECT_TRUE(zelk_http_istoken('~'));
	EXPECT_FALSE(zelk_http_istoken(127));

	zelk_vector *params = nullptr;
	zelk_http_header_param p = {"Name", "v"};
	EXPECT_EQ(zelk_http_add_param(&params, &p), 0);
	zelk_http_header_param key = {"NAME", nullptr};
	// The search ignores the case of the name and does not need the value. This 0 is an index, the
	// first slot, while the 0 above means success.
	EXPECT_EQ(zelk_vector_find(params, &key), 0);
	zelk_vector_free(&params);
}

} // namespace
