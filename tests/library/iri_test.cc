// The IRI record: parsing, percent-decoding, clone and free.
#include "failmalloc.h"

#include <zelk.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

std::string logged;
void capture(const char *text, size_t len)
{
	logged.append(text, len);
}

// Routes the error and debug loggers into `logged` for the length of a test.
class IriTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		logged.clear();
		zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), capture);
		zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_DEBUG), capture);
	}
	void TearDown() override
	{
		zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), nullptr);
		zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_DEBUG), nullptr);
	}
};

std::string str(const char *s)
{
	return s ? s : "(NULL)";
}

struct fields {
	const char *uri, *safe_uri; // safe_uri nullptr: the same pointer as uri
	const char *userinfo, *password, *host, *path, *query, *fragment;
	int scheme;
	uint16_t port;
	bool has_port, host_is_ip, host_owned;
};

void expect_fields(const zelk_iri *iri, const fields &f)
{
	EXPECT_STREQ(iri->uri, f.uri);
	if (f.safe_uri)
		EXPECT_STREQ(iri->safe_uri, f.safe_uri);
	else
		EXPECT_EQ(iri->safe_uri, iri->uri);
	EXPECT_EQ(str(iri->userinfo), str(f.userinfo));
	EXPECT_EQ(str(iri->password), str(f.password));
	EXPECT_EQ(str(iri->host), str(f.host));
	EXPECT_EQ(str(iri->path), str(f.path));
	EXPECT_EQ(str(iri->query), str(f.query));
	EXPECT_EQ(str(iri->fragment), str(f.fragment));
	EXPECT_EQ(iri->scheme, f.scheme);
	EXPECT_EQ(iri->port, f.port);
	EXPECT_EQ(iri->has_port, f.has_port);
	EXPECT_EQ(iri->host_is_ip, f.host_is_ip);
	EXPECT_EQ(iri->host_owned, f.host_owned);
}

constexpr int HTTP = ZELK_IRI_SCHEME_HTTP, HTTPS = ZELK_IRI_SCHEME_HTTPS;

TEST_F(IriTest, ParsesFields)
{
	struct {
		const char *input, *encoding;
		fields f;
	} cases[] = {
	        {"  host.test/a/./b/../c?x=1+2#f%41",
	         nullptr,
	         {"http://host.test/a/./b/../c?x=1+2#f%41", nullptr, nullptr, nullptr, "host.test", "a/c",
	          "x=1 2", "fA", HTTP, 80, false, false, false}},
	        {"HTTPS://us%65r:se:cret@HOST:8443/",
	         nullptr,
	         {"HTTPS://us%65r:se:cret@HOST:8443/", "https://host/", "user", "se:cret", "host", "",
	          nullptr, nullptr, HTTPS, 8443, true, false, false}},
	        {"http://u:p@h/d/%41?q+r#s",
	         nullptr,
	         {"http://u:p@h/d/%41?q+r#s", "http://h/d/A?q r#s", "u", "p", "h", "d/A", "q r", "s", HTTP,
	          80, false, false, false}},
	        {"http://[::1]:8080/x",
	         nullptr,
	         {"http://[::1]:8080/x", nullptr, nullptr, nullptr, "::1", "x", nullptr, nullptr, HTTP, 8080,
	          true, true, false}},
	        {"http://[::1",
	         nullptr,
	         {"http://[::1", nullptr, nullptr, nullptr, "::1", nullptr, nullptr, nullptr, HTTP, 80, false,
	          true, false}},
	        {"http://[::1]x:90/",
	         nullptr,
	         {"http://[::1]x:90/", nullptr, nullptr, nullptr, "::1", "", nullptr, nullptr, HTTP, 80,
	          false, true, false}},
	        {"http://127.0.0.1:65535",
	         nullptr,
	         {"http://127.0.0.1:65535", nullptr, nullptr, nullptr, "127.0.0.1", nullptr, nullptr, nullptr,
	          HTTP, 65535, true, true, false}},
	        {"localhost:8080/x",
	         nullptr,
	         {"http://localhost:8080/x", nullptr, nullptr, nullptr, "localhost", "x", nullptr, nullptr,
	          HTTP, 8080, true, false, false}},
	        {"hTTp://H/",
	         nullptr,
	         {"hTTp://H/", nullptr, nullptr, nullptr, "h", "", nullptr, nullptr, HTTP, 80, false, false,
	          false}},
	        {"http:///x",
	         nullptr,
	         {"http:///x", nullptr, nullptr, nullptr, "x", nullptr, nullptr, nullptr, HTTP, 80, false,
	          false, false}},
	        {"http://h:/x",
	         nullptr,
	         {"http://h:/x", nullptr, nullptr, nullptr, "h", "x", nullptr, nullptr, HTTP, 80, false,
	          false, false}},
	        {"http://h:abc/",
	         nullptr,
	         {"http://h:abc/", nullptr, nullptr, nullptr, "h", "", nullptr, nullptr, HTTP, 80, false,
	          false, false}},
	        {"http://h:00001/",
	         nullptr,
	         {"http://h:00001/", nullptr, nullptr, nullptr, "h", "", nullptr, nullptr, HTTP, 1, true,
	          false, false}},
	        {"https://h",
	         nullptr,
	         {"https://h", nullptr, nullptr, nullptr, "h", nullptr, nullptr, nullptr, HTTPS, 443, false,
	          false, false}},
	        {"http://h/a%2Fb",
	         nullptr,
	         {"http://h/a%2Fb", nullptr, nullptr, nullptr, "h", "a/b", nullptr, nullptr, HTTP, 80, false,
	          false, false}},
	        // decoded '?' and '#' are data, so dot segments after them go too
	        {"http://h/a%3Fb/../c",
	         nullptr,
	         {"http://h/a%3Fb/../c", nullptr, nullptr, nullptr, "h", "c", nullptr, nullptr, HTTP, 80,
	          false, false, false}},
	        {"http://h/%3F/../x%23/..",
	         nullptr,
	         {"http://h/%3F/../x%23/..", nullptr, nullptr, nullptr, "h", "", nullptr, nullptr, HTTP, 80,
	          false, false, false}},
	        {"http://us%40er@h/",
	         nullptr,
	         {"http://us%40er@h/", "http://er@h/", "us", nullptr, "er@h", "", nullptr, nullptr, HTTP, 80,
	          false, false, false}},
	        {"http://h/?a%20b+c",
	         nullptr,
	         {"http://h/?a%20b+c", nullptr, nullptr, nullptr, "h", "", "a%20b c", nullptr, HTTP, 80,
	          false, false, false}},
	        {"http://h#a%20b#x41;",
	         nullptr,
	         {"http://h#a%20b#x41;", nullptr, nullptr, nullptr, "h", nullptr, nullptr, "a bA", HTTP, 80,
	          false, false, false}},
	        {"http://h?#",
	         nullptr,
	         {"http://h?#", nullptr, nullptr, nullptr, "h", nullptr, "", "", HTTP, 80, false, false,
	          false}},
	        // an empty host after user info or before a port is not missing
	        {"http://u@/",
	         nullptr,
	         {"http://u@/", "http:///", "u", nullptr, "", "", nullptr, nullptr, HTTP, 80, false, false,
	          false}},
	        {"http://:81/",
	         nullptr,
	         {"http://:81/", nullptr, nullptr, nullptr, "", "", nullptr, nullptr, HTTP, 81, true, false,
	          false}},
	        {"http://B\xc3\xbc"
	         "cher.Example/",
	         "utf-8",
	         {"http://B\xc3\xbc"
	          "cher.Example/",
	          nullptr, nullptr, nullptr, "xn--bcher-kva.example", "", nullptr, nullptr, HTTP, 80, false,
	          false, true}},
	        {"http://B\xfc"
	         "cher.example/caf\xe9?\xe9#\xe9",
	         nullptr,
	         {"http://B\xfc"
	          "cher.example/caf\xe9?\xe9#\xe9",
	          nullptr, nullptr, nullptr, "xn--bcher-kva.example", "caf\xc3\xa9", "\xc3\xa9", "\xc3\xa9",
	          HTTP, 80, false, false, true}},
	        {"http://h/%C3%A9",
	         "utf-8",
	         {"http://h/%C3%A9", nullptr, nullptr, nullptr, "h", "\xc3\xa9", nullptr, nullptr, HTTP, 80,
	          false, false, false}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.input);
		zelk_iri *iri = zelk_iri_parse(c.input, c.encoding);
		ASSERT_NE(iri, nullptr) << logged;
		expect_fields(iri, c.f);
		EXPECT_EQ(iri->dir_len, 0u);
		zelk_iri_free(&iri);
		EXPECT_EQ(iri, nullptr);
	}
}

TEST_F(IriTest, RefusesWithMessage)
{
	struct {
		const char *input, *message; // message nullptr: nothing logged
	} cases[] = {
	        {"", nullptr},
	        {" \t\r\n", nullptr},
	        {"ftp://h/", "Unsupported scheme in 'ftp://h/'\n"},
	        {"mailto:a@b", "Unsupported scheme in 'mailto:a@b'\n"},
	        {"ftp://us%3Aer:pw@h/", "Unsupported scheme in 'ftp://us@h/'\n"},
	        {"http://", "Missing host/domain in URI 'http://'\n"},
	        {"http://?q", "Missing host/domain in URI 'http://?q'\n"},
	        {"http://h:0/", "Port number must be in the range 1..65535\n"},
	        {"http://h:65536/", "Port number must be in the range 1..65535\n"},
	        {"http://h:4294967376/", "Port number must be in the range 1..65535\n"},
	        {"http://[::1]:99999999999999999999/", "Port number must be in the range 1..65535\n"},
	        {"http://h%0D%0AX-Injected:%201/", "Invalid host in URI 'http://h%0D%0AX-Injected:%201/'\n"},
	        {"http://a%20b/", "Invalid host in URI 'http://a%20b/'\n"},
	        {"http://[a\x7f]/", "Invalid host in URI 'http://[a\x7f]/'\n"},
	        {"http://h%2F..%2Fx/", "Invalid host in URI 'http://h%2F..%2Fx/'\n"},
	        {"http://h%5Cx/", "Invalid host in URI 'http://h%5Cx/'\n"},
	        {"http://evil%00.good/", "Invalid host in URI 'http://evil%00.good/'\n"},
	        {"http://user:secret@a%09b/", "Invalid host in URI 'http://user@a%09b/'\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.input);
		logged.clear();
		EXPECT_EQ(zelk_iri_parse(c.input, nullptr), nullptr);
		if (c.message)
			EXPECT_NE(logged.find(c.message), std::string::npos) << logged;
		else
			EXPECT_EQ(logged, "");
		EXPECT_EQ(logged.find("pw"), std::string::npos);
		EXPECT_EQ(logged.find("secret"), std::string::npos);
	}
	EXPECT_EQ(zelk_iri_parse(nullptr, nullptr), nullptr);
}

TEST_F(IriTest, NormalisesPath)
{
	struct {
		const char *path, *expected;
	} cases[] = {
	        {"a/b/../c", "a/c"}, {"a//b", "a/b"},    {"a/b/..", "a/"},      {"a/..", ""},
	        {"../../x", "x"},    {"a/..b", "a/..b"}, {"./a/./b/.", "a/b/"}, {"a/.x/.", "a/.x/"},
	        {"..", ""},          {"//a///", "a/"},   {"%2E%2E/%2e/x", "x"}, {"a/b/c/../../d", "a/d"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.path);
		std::string url = std::string("http://h/") + c.path;
		zelk_iri *iri = zelk_iri_parse(url.c_str(), nullptr);
		ASSERT_NE(iri, nullptr);
		EXPECT_STREQ(iri->path, c.expected);
		zelk_iri_free(&iri);
	}
	logged.clear();
	zelk_iri *iri = zelk_iri_parse("http://h/a/../b", nullptr);
	EXPECT_EQ(logged, "path a/../b ->\n     b\n");
	zelk_iri_free(&iri);
}

TEST_F(IriTest, Unescapes)
{
	struct {
		bool url_mode;
		std::string input, expected;
		bool decoded;
	} cases[] = {
	        {false, "a%41#x42;#102;#0;%zz\r\n", "aABf#0;%zz", true},
	        {false, "#x41;", "A", false},
	        {false, "%7e%7E%2f%25%0A", "~~/%\n", true},
	        {false, "#X41;#x;#;#x80;#128;#41", "#X41;#x;#;#x80;#128;#41", false},
	        // references past U+10FFFF stop reading instead of wrapping round to 'A'
	        {false, "#x100000041;#4294967361;", "#x100000041;#4294967361;", false},
	        {false, std::string("a%00b", 5), std::string("a\0b", 3), true},
	        {false, "100%", "100%", false},
	        {true, "%2F%41%25", "%2FA%25", true},
	        {true, "C%2B%2B?a%26b%3D%3a%40%23%5B", "C%2B%2B?a%26b%3D%3a%40%23%5B", false},
	        {true, "%00%0d%0A%1f%7F%20%7e%C3%A9", "%00%0d%0A%1f%7F ~\xc3\xa9", true},
	        {true, "#x26;#43;#x41;a\r\nb", "#x26;#43;Aab", false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.input);
		std::string s = c.input;
		char *r = c.url_mode ? zelk_iri_unescape_url_inline(s.data())
		                     : zelk_iri_unescape_inline(s.data());
		// decoded in place and NUL-terminated at its new end (a decoded %00 stays inside)
		EXPECT_EQ(std::string(s.data(), c.expected.size()), c.expected);
		EXPECT_EQ(s[c.expected.size()], '\0');
		EXPECT_EQ(r, c.decoded ? s.data() : nullptr);
	}
	EXPECT_EQ(zelk_iri_unescape_inline(nullptr), nullptr);
	EXPECT_EQ(zelk_iri_unescape_url_inline(nullptr), nullptr);
}

TEST_F(IriTest, ClonesIndependently)
{
	const char *url = "http://us%3Aer:pw@B\xc3\xbc"
	                  "cher.example:81/p/\xc3\xa4?q=\xc3\xbc#f";
	zelk_iri *src = zelk_iri_parse(url, "utf-8");
	ASSERT_NE(src, nullptr);
	src->dir_len = 2;
	ASSERT_TRUE(src->host_owned);
	ASSERT_TRUE(src->path_owned);
	zelk_iri *copy = zelk_iri_clone(src);
	zelk_iri_free(&src);
	ASSERT_NE(copy, nullptr);
	expect_fields(copy, {url, "http://xn--bcher-kva.example/p/\xc3\xa4?q=\xc3\xbc#f", "us", "er:pw",
	                     "xn--bcher-kva.example", "p/\xc3\xa4", "q=\xc3\xbc", "f", HTTP, 81, true, false,
	                     true});
	EXPECT_EQ(copy->dir_len, 2u);
	zelk_iri *again = zelk_iri_clone(copy);
	zelk_iri_free(&copy);
	EXPECT_STREQ(again->safe_uri, "http://xn--bcher-kva.example/p/\xc3\xa4?q=\xc3\xbc#f");
	zelk_iri_free(&again);

	zelk_iri *plain = zelk_iri_parse("http://h/x", nullptr);
	copy = zelk_iri_clone(plain);
	zelk_iri_free(&plain);
	EXPECT_EQ(copy->safe_uri, copy->uri);
	EXPECT_STREQ(copy->path, "x");
	zelk_iri_free_content(copy);
	EXPECT_EQ(copy->safe_uri, nullptr);
	EXPECT_STREQ(copy->path, "x");
	zelk_iri_free(&copy);

	EXPECT_EQ(zelk_iri_clone(nullptr), nullptr);
	zelk_iri_free(nullptr);
	zelk_iri_free(&copy);
	zelk_iri_free_content(nullptr);
}

// An ASCII URL without user info costs one allocation; every failure path frees what it took.
TEST_F(IriTest, AllocationsAndTheirFailures)
{
	{
		zelk_test::failing_allocator counting(0);
		zelk_iri *iri = zelk_iri_parse("http://www.example.com/a/b/c.html?q=1#top", nullptr);
		EXPECT_EQ(counting.allocations(), 1);
		zelk_iri *copy = zelk_iri_clone(iri);
		EXPECT_EQ(counting.allocations(), 2);
		zelk_iri_free(&iri);
		zelk_iri_free(&copy);
	}
	for (const char *url : {"http://u:p@h/x", "http://B\xfc"
	                                          "cher.example/\xe9?\xe9#\xe9"}) {
		SCOPED_TRACE(url);
		long runs = zelk_test::for_each_failing_allocation([url](long) {
			zelk_iri *iri = zelk_iri_parse(url, nullptr);
			if (!iri)
				return;
			EXPECT_NE(iri->safe_uri, nullptr);
			zelk_iri *copy = zelk_iri_clone(iri);
			if (copy) {
				EXPECT_STREQ(copy->host, iri->host);
			}
			zelk_iri_free(&copy);
			zelk_iri_free(&iri);
		});
		EXPECT_GT(runs, 1);
	}
}

TEST_F(IriTest, SchemesClassesAndAddresses)
{
	EXPECT_STREQ(zelk_iri_scheme_get_name(ZELK_IRI_SCHEME_HTTP), "http");
	EXPECT_STREQ(zelk_iri_scheme_get_name(ZELK_IRI_SCHEME_HTTPS), "https");
	EXPECT_EQ(zelk_iri_scheme_get_name(2), nullptr);
	EXPECT_EQ(zelk_iri_scheme_get_name(-1), nullptr);
	EXPECT_EQ(zelk_iri_set_defaultport(2, 1), -1);

	ASSERT_EQ(zelk_iri_set_defaultport(ZELK_IRI_SCHEME_HTTPS, 8443), 0);
	zelk_iri *iri = zelk_iri_parse("https://h/", nullptr);
	EXPECT_EQ(iri->port, 8443);
	EXPECT_TRUE(zelk_iri_supported(iri));
	zelk_iri_free(&iri);
	zelk_iri_set_defaultport(ZELK_IRI_SCHEME_HTTPS, 443);

	std::string gen, sub, unres;
	for (int c = 0; c < 256; c++) {
		if (zelk_iri_isgendelim(c))
			gen += (char)c;
		if (zelk_iri_issubdelim(c))
			sub += (char)c;
		if (zelk_iri_isunreserved(c))
			unres += (char)c;
		EXPECT_EQ(zelk_iri_isreserved(c), zelk_iri_isgendelim(c) || zelk_iri_issubdelim(c));
		EXPECT_EQ(zelk_iri_isgendelim(c + 256), zelk_iri_isgendelim(c));
	}
	EXPECT_EQ(gen, "#/:?@[]");
	EXPECT_EQ(sub, "!$&'()*+,;=");
	EXPECT_EQ(unres, "-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~");

	struct {
		const char *text;
		bool v4, v6;
	} addresses[] = {
	        {"127.0.0.1", true, false}, {"::1", false, true},    {"::ffff:1.2.3.4", false, true},
	        {"1.2.3", false, false},    {"[::1]", false, false}, {"h", false, false},
	        {nullptr, false, false},
	};
	for (auto &a : addresses) {
		SCOPED_TRACE(str(a.text));
		EXPECT_EQ(zelk_ip_is_family(a.text, ZELK_NET_FAMILY_IPV4), a.v4);
		EXPECT_EQ(zelk_ip_is_family(a.text, ZELK_NET_FAMILY_IPV6), a.v6);
		EXPECT_FALSE(zelk_ip_is_family(a.text, ZELK_NET_FAMILY_ANY));
	}
}

} // namespace
