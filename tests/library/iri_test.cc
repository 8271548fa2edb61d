// The IRI record: parsing, percent-decoding, clone and free; resolution, escaping, file-name
// forms, comparison and the change of scheme.
#include "failmalloc.h"

#include <zelk.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Shared state between the library's loggers and the tests: capture() appends to it, SetUp()
// empties it before a test, and tests that check one call's messages empty it again themselves. It
// sits at namespace scope because the callback gets only text and a length, with no context
// pointer.
std::string logged;
// Appends by length, so the text needs no terminator, and messages pile up in order until somebody
// clears `logged`.
void capture(const char *text, size_t len)
{
	logged.append(text, len);
}

// Routes the error and debug loggers into `logged` for the length of a test.
class IriTest : public ::testing::Test {
protected:
	// Both loggers feed the same string, so a test can look for error and debug text in one place,
	// but cannot tell which logger a message came from.
	void SetUp() override
	{
		logged.clear();
		zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), capture);
		zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_DEBUG), capture);
	}
	// GoogleTest runs this after a fatal ASSERT as well, so capture() does not stay installed when
	// a test leaves early.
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

// Uses EXPECT throughout, so one bad row reports all its wrong fields at once. dir_len and
// path_owned are not covered; tests that care about them check them separately.
void expect_fields(const zelk_iri *iri, const fields &f)
{
	EXPECT_STREQ(iri->uri, f.uri);
	// Without user info the record uses one string under both names, so the null case compares
	// pointers: an equal but separate copy would fail.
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
	// Query and fragment are decoded differently. In a query '+' turns into a space but "%20"
	// stays, so "a%20b+c" gives "a%20b c"; in a fragment "a%20b#x41;" gives "a bA". The password
	// starts after the first ':', so "us%65r:se:cret" splits into "user" and "se:cret".
	struct {
		// With a null encoding the byte \xe9 is read as Latin-1 and comes out as the UTF-8 pair
		// \xc3\xa9. Hosts go one step further and become lower-case punycode.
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
		// All rows share the same check lines, so the trace is what tells which input failed.
		SCOPED_TRACE(c.input);
		zelk_iri *iri = zelk_iri_parse(c.input, c.encoding);
		// Fatal, since the checks below read through the pointer. The captured log is printed to
		// show why the library refused the input.
		ASSERT_NE(iri, nullptr) << logged;
		expect_fields(iri, c.f);
		// The parser leaves dir_len at zero; ClonesIndependently relies on that when it sets the
		// value by hand.
		EXPECT_EQ(iri->dir_len, 0u);
		// Takes the address of the pointer so that it can null it after the release, which the
		// next line checks.
		zelk_iri_free(&iri);
		EXPECT_EQ(iri, nullptr);
	}
}

// Refused input gives null and, except for null or blank input, a message. The user name may
// appear in it, the password may not. Decoding comes before the cut: "us%3Aer:pw" becomes
// "us:er:pw", so only "us" is shown.
TEST_F(IriTest, RefusesWithMessage)
{
	// The port rows aim at integer overflow: 65536 would wrap to 0 in 16 bits, and 4294967376 is
	// 2^32 + 80, which would pass as port 80 in 32 bits. The host rows show that the check runs on
	// the decoded host, where "%0D%0A", "%2F" or "%00" would otherwise bring in a line break, a
	// slash or an early end.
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
		// Without this, a message from an earlier row could satisfy the search, and the rows that
		// expect silence would fail.
		logged.clear();
		EXPECT_EQ(zelk_iri_parse(c.input, nullptr), nullptr);
		// A substring search leaves room for other logged text around the message; only the rows
		// without a message demand an entirely empty log.
		if (c.message)
			EXPECT_NE(logged.find(c.message), std::string::npos) << logged;
		else
			EXPECT_EQ(logged, "");
		// "pw" and "secret" are the passwords used in the table. Debug output lands in the same
		// string, so a leak through either logger is caught.
		EXPECT_EQ(logged.find("pw"), std::string::npos);
		EXPECT_EQ(logged.find("secret"), std::string::npos);
	}
	EXPECT_EQ(zelk_iri_parse(nullptr, nullptr), nullptr);
}

// Paths are stored without a leading slash. Empty and "." segments vanish, ".." removes the
// segment before it and stops at the root, and a trailing dot segment leaves a slash behind:
// "a/b/.." gives "a/", though "a/.." gives "". Escaped dots count as dots, so decoding has to come
// first.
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
	// The loop has filled the log, and the next check compares the whole string.
	logged.clear();
	zelk_iri *iri = zelk_iri_parse("http://h/a/../b", nullptr);
	// An exact match: the path before and after is logged once, and parsing this URL logs nothing
	// else.
	EXPECT_EQ(logged, "path a/../b ->\n     b\n");
	zelk_iri_free(&iri);
}

// Both decoders work in place. The plain one turns "a%41#x42;#102;#0;%zz\r\n" into "aABf#0;%zz":
// 0x42 is 'B', 102 is 'f', the zero reference and the malformed escape stay, and raw line breaks
// are dropped. Numeric references need a lower-case 'x', a closing ';' and a value below 128.
TEST_F(IriTest, Unescapes)
{
	struct {
		// URL mode keeps escapes whose decoding would change the structure of the URL or add
		// control characters: "%2F%41%25" becomes "%2FA%25". Numeric references follow the same
		// idea, so "#x26;" stays while "#x41;" becomes 'A'.
		bool url_mode;
		// std::string rather than a C string, so that a row can hold a NUL: "a\0b" is built with
		// length 3, because the bare literal would end after 'a'.
		std::string input, expected;
		// Tells whether a percent escape was decoded, not whether the text changed: "#x41;"
		// becomes "A" and the function still returns null.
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
		// The decoder overwrites its argument, so it works on a copy and the table row stays
		// usable for the comparison.
		std::string s = c.input;
		char *r = c.url_mode ? zelk_iri_unescape_url_inline(s.data())
		                     : zelk_iri_unescape_inline(s.data());
		// decoded in place and NUL-terminated at its new end (a decoded %00 stays inside)
		EXPECT_EQ(std::string(s.data(), c.expected.size()), c.expected);
		// The string object keeps its old size after decoding, so this index is in range. When
		// nothing was shortened it is s.size(), where std::string guarantees a '\0'.
		EXPECT_EQ(s[c.expected.size()], '\0');
		// A non-null result is the start of the buffer that was passed in, not a new allocation,
		// so there is nothing to free.
		EXPECT_EQ(r, c.decoded ? s.data() : nullptr);
	}
	EXPECT_EQ(zelk_iri_unescape_inline(nullptr), nullptr);
	EXPECT_EQ(zelk_iri_unescape_url_inline(nullptr), nullptr);
}

// Each source is released before its copy is read, so a clone that still pointed into the source
// would be reading freed memory.
TEST_F(IriTest, ClonesIndependently)
{
	// The literal is split after \xbc because a hex escape takes in all hex digits that follow,
	// and the 'c' of "cher" is one.
	const char *url = "http://us%3Aer:pw@B\xc3\xbc"
	                  "cher.example:81/p/\xc3\xa4?q=\xc3\xbc#f";
	zelk_iri *src = zelk_iri_parse(url, "utf-8");
	ASSERT_NE(src, nullptr);
	// Set by hand because parsing leaves it at zero, and a clone that forgot the field would then
	// go unnoticed.
	src->dir_len = 2;
	// These two conditions make the test meaningful: host and path must lie in storage of their
	// own, so that the clone has to carry over more than the main block.
	ASSERT_TRUE(src->host_owned);
	ASSERT_TRUE(src->path_owned);
	zelk_iri *copy = zelk_iri_clone(src);
	zelk_iri_free(&src);
	ASSERT_NE(copy, nullptr);
	expect_fields(copy, {url, "http://xn--bcher-kva.example/p/\xc3\xa4?q=\xc3\xbc#f", "us", "er:pw",
	                     "xn--bcher-kva.example", "p/\xc3\xa4", "q=\xc3\xbc", "f", HTTP, 81, true, false,
	                     true});
	EXPECT_EQ(copy->dir_len, 2u);
	// A clone of a clone, because the first copy may be laid out differently from a freshly parsed
	// record.
	zelk_iri *again = zelk_iri_clone(copy);
	zelk_iri_free(&copy);
	EXPECT_STREQ(again->safe_uri, "http://xn--bcher-kva.example/p/\xc3\xa4?q=\xc3\xbc#f");
	zelk_iri_free(&again);

	// Here the source uses one string for uri and safe_uri. The copy must share in the same way,
	// with both pointers at its own string and not at the one just freed.
	zelk_iri *plain = zelk_iri_parse("http://h/x", nullptr);
	copy = zelk_iri_clone(plain);
	zelk_iri_free(&plain);
	EXPECT_EQ(copy->safe_uri, copy->uri);
	EXPECT_STREQ(copy->path, "x");
	// Releases what the record owns but leaves the record itself, so safe_uri is nulled while the
	// path, which lies in the record's own allocation, can still be read. The full free afterwards
	// must cope with a record already emptied.
	zelk_iri_free_content(copy);
	EXPECT_EQ(copy->safe_uri, nullptr);
	EXPECT_STREQ(copy->path, "x");
	zelk_iri_free(&copy);

	EXPECT_EQ(zelk_iri_clone(nullptr), nullptr);
	zelk_iri_free(nullptr);
	// `copy` was nulled by the free above, so this covers a pointer to a null pointer, while the
	// line before covers a null argument.
	zelk_iri_free(&copy);
	zelk_iri_free_content(nullptr);
}

// An ASCII URL without user info costs one allocation; every failure path frees what it took.
TEST_F(IriTest, AllocationsAndTheirFailures)
{
	{
		// An argument of 0 lets the allocations here succeed, so the object serves only as a
		// counter. The inner block ends its life before the failure runs below begin.
		zelk_test::failing_allocator counting(0);
		zelk_iri *iri = zelk_iri_parse("http://www.example.com/a/b/c.html?q=1#top", nullptr);
		EXPECT_EQ(counting.allocations(), 1);
		zelk_iri *copy = zelk_iri_clone(iri);
		// The count runs on from the parse, so 2 means that the clone cost a single allocation
		// too.
		EXPECT_EQ(counting.allocations(), 2);
		zelk_iri_free(&iri);
		zelk_iri_free(&copy);
	}
	// The first URL needs a separate safe_uri because of its user info; the second needs
	// conversions for host, path, query and fragment. Together they reach more allocations than a
	// plain URL would.
	for (const char *url : {"http://u:p@h/x", "http://B\xfc"
	                                          "cher.example/\xe9?\xe9#\xe9"}) {
		SCOPED_TRACE(url);
		long runs = zelk_test::for_each_failing_allocation([url](long) {
			zelk_iri *iri = zelk_iri_parse(url, nullptr);
			// A failed parse returns null and leaves the caller nothing to free. The return ends
			// only this run of the lambda, not the test.
			if (!iri)
				return;
			// If the allocation for safe_uri fails, the whole parse must fail; a record without it
			// must never reach the caller.
			EXPECT_NE(iri->safe_uri, nullptr);
			zelk_iri *copy = zelk_iri_clone(iri);
			if (copy) {
				EXPECT_STREQ(copy->host, iri->host);
			}
			// Runs whether or not the clone succeeded, since freeing through a pointer that is
			// null is allowed.
			zelk_iri_free(&copy);
			zelk_iri_free(&iri);
		});
		// More than one run shows that failures really were injected; a single run would have
		// tried no failure path.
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

	// The default port is a setting of the whole library, so a later parse of a URL without a port
	// picks it up.
	ASSERT_EQ(zelk_iri_set_defaultport(ZELK_IRI_SCHEME_HTTPS, 8443), 0);
	zelk_iri *iri = zelk_iri_parse("https://h/", nullptr);
	EXPECT_EQ(iri->port, 8443);
	EXPECT_TRUE(zelk_iri_supported(iri));
	zelk_iri_free(&iri);
	// Other tests expect 443 for https. No fatal check stands between the change and this line, so
	// the value is put back even if an expectation fails.
	zelk_iri_set_defaultport(ZELK_IRI_SCHEME_HTTPS, 443);

	std::string gen, sub, unres;
	// Collects the members of each class in byte order, which is why the expected strings below
	// are sorted by ASCII code and not grouped by meaning.
	for (int c = 0; c < 256; c++) {
		if (zelk_iri_isgendelim(c))
			gen += (char)c;
		if (zelk_iri_issubdelim(c))
			sub += (char)c;
		if (zelk_iri_isunreserved(c))
			unres += (char)c;
		EXPECT_EQ(zelk_iri_isreserved(c), zelk_iri_isgendelim(c) || zelk_iri_issubdelim(c));
		// Only the low byte of the argument counts: 291, which is 256 + 35, must be classified
		// like '#'.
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
		// ANY is not a wildcard: it gives false even for a valid address.
		EXPECT_FALSE(zelk_ip_is_family(a.text, ZELK_NET_FAMILY_ANY));
	}
}

// A buffer on caller storage, released at the end of the scope.
struct test_buffer {
	char storage[4096];
	zelk_buffer buf;
	// A size below the array's makes the buffer outgrow the caller storage early, which the
	// allocation-failure tests use with 16 and 64. It must not exceed the 4096 bytes of `storage`.
	explicit test_buffer(size_t size = sizeof(storage)) { zelk_buffer_init(&buf, storage, size); }
	~test_buffer() { zelk_buffer_deinit(&buf); }
	// Lets `&tb` be passed directly where the library wants a zelk_buffer pointer. The address of
	// the wrapper itself would need std::addressof.
	zelk_buffer *operator&() { return &buf; }
};

// Uses EXPECT because a fatal ASSERT is not allowed in a function that returns a value. The caller
// owns the record and frees it.
zelk_iri *parse(const char *url)
{
	zelk_iri *iri = zelk_iri_parse(url, "utf-8");
	EXPECT_NE(iri, nullptr) << url;
	return iri;
}

// A marker recognised by its address, not its text, so table rows must use this name and not
// repeat the string.
constexpr const char *SAME = "<the reference itself>";

TEST_F(IriTest, ResolvesReferences)
{
	struct {
		const char *base, *ref;
		// SIZE_MAX means that the reference ends at its NUL; another value cuts it there, so
		// "gXYZ" with 1 resolves as "g", and 0 makes an empty reference.
		size_t len;
		// Without a buffer only a complete, terminated reference can be answered, by returning its
		// own pointer. "gX" with length 1 gives null, as the span has no terminator of its own.
		bool with_buffer;
		const char *expected; // nullptr: NULL; SAME: the reference pointer
	} cases[] = {
	        // RFC 3986 5.4.1
	        {"http://a/b/c/d;p?q", "g:h", SIZE_MAX, true, "g:h"},
	        {"http://a/b/c/d;p?q", "g", SIZE_MAX, true, "http://a/b/c/g"},
	        {"http://a/b/c/d;p?q", "./g", SIZE_MAX, true, "http://a/b/c/g"},
	        {"http://a/b/c/d;p?q", "g/", SIZE_MAX, true, "http://a/b/c/g/"},
	        {"http://a/b/c/d;p?q", "/g", SIZE_MAX, true, "http://a/g"},
	        {"http://a/b/c/d;p?q", "//g", SIZE_MAX, true, "http://g"},
	        {"http://a/b/c/d;p?q", "?y", SIZE_MAX, true, "http://a/b/c/d;p?y"},
	        {"http://a/b/c/d;p?q", "g?y", SIZE_MAX, true, "http://a/b/c/g?y"},
	        {"http://a/b/c/d;p?q", "#s", SIZE_MAX, true, "http://a/b/c/d;p?q#s"},
	        {"http://a/b/c/d;p?q", "g#s", SIZE_MAX, true, "http://a/b/c/g#s"},
	        {"http://a/b/c/d;p?q", "g?y#s", SIZE_MAX, true, "http://a/b/c/g?y#s"},
	        {"http://a/b/c/d;p?q", ";x", SIZE_MAX, true, "http://a/b/c/;x"},
	        {"http://a/b/c/d;p?q", "g;x", SIZE_MAX, true, "http://a/b/c/g;x"},
	        {"http://a/b/c/d;p?q", "g;x?y#s", SIZE_MAX, true, "http://a/b/c/g;x?y#s"},
	        {"http://a/b/c/d;p?q", "", SIZE_MAX, true, "http://a/b/c/d;p?q"},
	        {"http://a/b/c/d;p?q", ".", SIZE_MAX, true, "http://a/b/c/"},
	        {"http://a/b/c/d;p?q", "./", SIZE_MAX, true, "http://a/b/c/"},
	        {"http://a/b/c/d;p?q", "..", SIZE_MAX, true, "http://a/b/"},
	        {"http://a/b/c/d;p?q", "../", SIZE_MAX, true, "http://a/b/"},
	        {"http://a/b/c/d;p?q", "../g", SIZE_MAX, true, "http://a/b/g"},
	        {"http://a/b/c/d;p?q", "../..", SIZE_MAX, true, "http://a/"},
	        {"http://a/b/c/d;p?q", "../../", SIZE_MAX, true, "http://a/"},
	        {"http://a/b/c/d;p?q", "../../g", SIZE_MAX, true, "http://a/g"},
	        // RFC 3986 5.4.2
	        {"http://a/b/c/d;p?q", "../../../g", SIZE_MAX, true, "http://a/g"},
	        {"http://a/b/c/d;p?q", "../../../../g", SIZE_MAX, true, "http://a/g"},
	        {"http://a/b/c/d;p?q", "/./g", SIZE_MAX, true, "http://a/g"},
	        {"http://a/b/c/d;p?q", "/../g", SIZE_MAX, true, "http://a/g"},
	        {"http://a/b/c/d;p?q", "g.", SIZE_MAX, true, "http://a/b/c/g."},
	        {"http://a/b/c/d;p?q", ".g", SIZE_MAX, true, "http://a/b/c/.g"},
	        {"http://a/b/c/d;p?q", "g..", SIZE_MAX, true, "http://a/b/c/g.."},
	        {"http://a/b/c/d;p?q", "..g", SIZE_MAX, true, "http://a/b/c/..g"},
	        {"http://a/b/c/d;p?q", "./../g", SIZE_MAX, true, "http://a/b/g"},
	        {"http://a/b/c/d;p?q", "./g/.", SIZE_MAX, true, "http://a/b/c/g/"},
	        {"http://a/b/c/d;p?q", "g/./h", SIZE_MAX, true, "http://a/b/c/g/h"},
	        {"http://a/b/c/d;p?q", "g/../h", SIZE_MAX, true, "http://a/b/c/h"},
	        {"http://a/b/c/d;p?q", "g;x=1/./y", SIZE_MAX, true, "http://a/b/c/g;x=1/y"},
	        {"http://a/b/c/d;p?q", "g;x=1/../y", SIZE_MAX, true, "http://a/b/c/y"},
	        {"http://a/b/c/d;p?q", "g?y/./x", SIZE_MAX, true, "http://a/b/c/g?y/./x"},
	        {"http://a/b/c/d;p?q", "g?y/../x", SIZE_MAX, true, "http://a/b/c/g?y/../x"},
	        {"http://a/b/c/d;p?q", "g#s/./x", SIZE_MAX, true, "http://a/b/c/g#s/./x"},
	        {"http://a/b/c/d;p?q", "g#s/../x", SIZE_MAX, true, "http://a/b/c/g#s/../x"},
	        {"http://a/b/c/d;p?q", "http:g", SIZE_MAX, true, "http:g"},
	        // dot segments right before a query
	        {"http://a/b/c/d;p?q", "g/..?x", SIZE_MAX, true, "http://a/b/c/?x"},
	        {"http://a/b/c/d;p?q", "/.?x", SIZE_MAX, true, "http://a/?x"},
	        // the base document itself for empty, query-only and fragment-only references
	        {"http://h/d/p.html?a", "", SIZE_MAX, true, "http://h/d/p.html?a"},
	        {"http://h/d/p.html?a", "?q", SIZE_MAX, true, "http://h/d/p.html?q"},
	        {"http://h/d/p.html?a", "#f", SIZE_MAX, true, "http://h/d/p.html?a#f"},
	        {"http://h/d/p.html?a+b#x", "#f", SIZE_MAX, true, "http://h/d/p.html?a+b#f"},
	        {"http://h/d/p.html?a", "../x", SIZE_MAX, true, "http://h/x"},
	        {"http://h", "a/../b", SIZE_MAX, true, "http://h/b"},
	        {"http://h", "?q", SIZE_MAX, true, "http://h/?q"},
	        // escaped '?', '#' and '%' of the base path keep their meaning
	        {"http://h/a%3Fb/", "x", SIZE_MAX, true, "http://h/a%3Fb/x"},
	        {"http://h/a%23b%25c/p", "x", SIZE_MAX, true, "http://h/a%23b%25c/x"},
	        {"http://h/a%3Fb", "?q", SIZE_MAX, true, "http://h/a%3Fb?q"},
	        // a ':' makes a reference absolute only in its first segment
	        {"http://h/d/p", "page?t=12:30", SIZE_MAX, true, "http://h/d/page?t=12:30"},
	        {"http://h/d/p", "./a:b", SIZE_MAX, true, "http://h/d/a:b"},
	        {"http://h/d/p", "#t=1:2", SIZE_MAX, true, "http://h/d/p#t=1:2"},
	        {"http://h/d/p", "127.0.0.1:8080/x", SIZE_MAX, true, "127.0.0.1:8080/x"},
	        {"http://h/d/p", "[::1]:8080/x", SIZE_MAX, true, "[::1]:8080/x"},
	        {"http://h/d/p", "HTTP://Other/../x", SIZE_MAX, true, "HTTP://Other/../x"},
	        {"http://h/d/p", "mailto:a@b", SIZE_MAX, false, SAME},
	        // network-path and rooted references
	        {"https://h/", "//o/a/../b", SIZE_MAX, true, "https://o/b"},
	        {"https://h/", "//o?a/../b", SIZE_MAX, true, "https://o?a/../b"},
	        {"http://h:81/x/y", "/a/./b?q", SIZE_MAX, true, "http://h:81/a/b?q"},
	        {"http://[::1]:8080/d/", "x", SIZE_MAX, true, "http://[::1]:8080/d/x"},
	        {"http://u:p@H:80/d/", "/x", SIZE_MAX, true, "http://h:80/x"},
	        // lengths: a span into a document, not terminated at its end
	        {"http://a/b/c/d;p?q", "gXYZ", 1, true, "http://a/b/c/g"},
	        {"http://a/b/c/d;p?q", "/gX", 2, true, "http://a/g"},
	        {"http://a/b/c/d;p?q", "g:hX", 3, true, "g:h"},
	        {"http://a/b/c/d;p?q", "gX", 0, true, "http://a/b/c/d;p?q"},
	        // no base or no buffer
	        {nullptr, "g", SIZE_MAX, false, SAME},
	        {nullptr, "g", SIZE_MAX, true, SAME},
	        {nullptr, "gX", 1, false, nullptr},
	        {nullptr, "/g", SIZE_MAX, true, nullptr},
	        {nullptr, "http://x/y", SIZE_MAX, false, SAME},
	        {nullptr, "http://x/yz", 10, true, "http://x/y"},
	        {"http://h/", "g", SIZE_MAX, false, nullptr},
	        {"http://h/", "/g", SIZE_MAX, false, nullptr},
	};
	for (auto &c : cases) {
		// The cast prints SIZE_MAX as -1, which keeps the trace readable.
		SCOPED_TRACE(str(c.base) + " + " + c.ref + " (" + std::to_string((long)c.len) + ")");
		zelk_iri *base = c.base ? parse(c.base) : nullptr;
		test_buffer tb;
		// Resolution replaces what the buffer holds, unlike the escape functions, which append.
		// Leftover text would show up in the comparison below.
		zelk_buffer_strcpy(&tb, "old contents");
		const char *r = zelk_iri_relative_to_abs(base, c.ref, c.len, c.with_buffer ? &tb : nullptr);
		// Pointer identity is meant here: the reference comes back uncopied, even in a row that
		// offers a buffer.
		if (c.expected == SAME)
			EXPECT_EQ(r, c.ref);
		else if (!c.expected)
			EXPECT_EQ(r, nullptr);
		else {
			// A built result lives in the buffer, so it is valid only as long as the buffer is and
			// must not be freed separately.
			EXPECT_EQ(r, tb.buf.data);
			EXPECT_EQ(str(r), c.expected);
			EXPECT_EQ(tb.buf.length, strlen(c.expected));
		}
		zelk_iri_free(&base);
	}
	EXPECT_EQ(zelk_iri_relative_to_abs(nullptr, nullptr, SIZE_MAX, nullptr), nullptr);
}

// Typical links resolve on caller storage without the heap; a long rooted one takes a heap copy.
TEST_F(IriTest, ResolvesWithoutHeapUnlessLong)
{
	// Parsed before any counting starts, so its own allocations do not enter the totals.
	zelk_iri *base = parse("https://www.example.com/articles/2024/index.html?page=1");
	{
		test_buffer tb;
		zelk_test::failing_allocator counting(0);
		for (const char *ref : {"../css/site.css", "/img/logo.png?v=2", "//cdn.example.net/x.js",
		                        "?page=2", "#top", "https://other.example/"})
			EXPECT_NE(zelk_iri_relative_to_abs(base, ref, SIZE_MAX, &tb), nullptr);
		EXPECT_EQ(counting.allocations(), 0);
	}

	// 5000 characters exceed the 4096 bytes of caller storage used elsewhere in the tests, which
	// forces the long path.
	std::string segment(5000, 'a');
	std::string ref = "/" + segment + "/../b/./c";
	long runs = zelk_test::for_each_failing_allocation([&](long) {
		test_buffer tb(64);
		// Puts 4 known bytes in the buffer. When resolution fails, either the buffer has marked
		// its own failed growth or these bytes must still be there, as the length check shows.
		zelk_buffer_strcpy(&tb, "kept");
		const char *r = zelk_iri_relative_to_abs(base, ref.c_str(), SIZE_MAX, &tb);
		if (r)
			EXPECT_STREQ(r, "https://www.example.com/b/c");
		else
			EXPECT_TRUE(tb.buf.alloc_failed || tb.buf.length == 4);
	});
	EXPECT_GT(runs, 1);

	// No dot segments this time, so the result really is long: 23 + 1 + 5000 = 5024 characters,
	// more than the 4096 bytes of storage, and the buffer has to grow.
	test_buffer tb;
	ref = "/" + segment;
	EXPECT_EQ(str(zelk_iri_relative_to_abs(base, ref.c_str(), SIZE_MAX, &tb)),
	          "https://www.example.com" + ref);
	zelk_iri_free(&base);
}

// Combines resolution and parsing: "../e/caf\xe9?q=1" is first made absolute against the base,
// then parsed with the given encoding. That is why uri still has the raw byte \xe9 while path is
// UTF-8.
TEST_F(IriTest, ParsesAgainstBase)
{
	zelk_iri *base = parse("http://h/d/p.html?a");
	zelk_iri *iri = zelk_iri_parse_base(base, "../e/caf\xe9?q=1", "iso-8859-1");
	ASSERT_NE(iri, nullptr);
	EXPECT_STREQ(iri->uri, "http://h/e/caf\xe9?q=1");
	EXPECT_STREQ(iri->path, "e/caf\xc3\xa9");
	zelk_iri_free(&iri);

	// Long enough to show that the absolute URL is neither cut off nor limited to a short internal
	// length.
	std::string long_ref(300, 'x');
	iri = zelk_iri_parse_base(base, long_ref.c_str(), nullptr);
	ASSERT_NE(iri, nullptr);
	EXPECT_EQ(str(iri->path), "d/" + long_ref);
	zelk_iri_free(&iri);

	// With no base the text is parsed as it stands, so "h2" becomes the host. "/x" has no host to
	// start from and is refused.
	iri = zelk_iri_parse_base(nullptr, "h2/x", nullptr);
	ASSERT_NE(iri, nullptr);
	EXPECT_STREQ(iri->uri, "http://h2/x");
	zelk_iri_free(&iri);
	EXPECT_EQ(zelk_iri_parse_base(nullptr, "/x", nullptr), nullptr);
	EXPECT_EQ(zelk_iri_parse_base(base, nullptr, nullptr), nullptr);
	zelk_iri_free(&base);
}

TEST_F(IriTest, Escapes)
{
	using fn = const char *(*)(const char *, zelk_buffer *);
	// The three functions differ in what they leave alone. The general one escapes '/', ':' and
	// '@'; the path one keeps them along with "$&'()*+,;="; the query one keeps '=' and '&' and
	// writes a space as '+', so a literal '+' has to become "%2B".
	struct {
		fn f;
		const char *input, *expected;
	} cases[] = {
	        {zelk_iri_escape, "a b/c:@!~-._", "a%20b%2Fc%3A%40%21~-._"},
	        {zelk_iri_escape, "\xc3\xa9%\x01\x7f", "%C3%A9%25%01%7F"},
	        {zelk_iri_escape, nullptr, ""},
	        {zelk_iri_escape_path, "a b/c:@!", "a%20b/c:@!"},
	        {zelk_iri_escape_path, "$&'()*+,;=?#[]%", "$&'()*+,;=%3F%23%5B%5D%25"},
	        {zelk_iri_escape_query, "a b/c=d&e", "a+b%2Fc=d&e"},
	        {zelk_iri_escape_query, "+?#\xc3\xa9", "%2B%3F%23%C3%A9"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(str(c.input));
		test_buffer tb;
		// The leading ">" proves that escaping appends, and that the returned pointer is the start
		// of the buffer and not of the new text. A null input adds nothing.
		zelk_buffer_strcpy(&tb, ">");
		EXPECT_EQ(str(c.f(c.input, &tb)), std::string(">") + c.expected);
	}

	// escaping runs over several KiB without losing a byte
	std::string path;
	// Builds "dir0 x/dir1/dir2/dir3 x/" and so on: every third name contains a space, which mixes
	// escaped bytes with plain runs of varying length.
	for (int i = 0; path.size() < 3000; i++)
		path += "dir" + std::to_string(i) + (i % 3 ? "/" : " x/");
	zelk_buffer big;
	// Starts with no storage at all, so everything written has to come from growth.
	zelk_buffer_init(&big, nullptr, 0);
	zelk_iri_escape_path(path.c_str(), &big);
	std::string expected;
	// The path consists of letters, digits, '/' and spaces, so the space is the only character
	// that changes.
	for (char ch : path)
		expected += ch == ' ' ? std::string("%20") : std::string(1, ch);
	EXPECT_EQ(std::string(big.data, big.length), expected);
	zelk_buffer_deinit(&big);
	// a growth that fails leaves what the buffer held before
	zelk_test::for_each_failing_allocation([&](long) {
		// 16 bytes cannot hold the escaped path, so a growth is needed. If it fails, only ">" may
		// remain: no partly escaped text.
		test_buffer tb(16);
		zelk_buffer_strcpy(&tb, ">");
		zelk_iri_escape_path(path.c_str(), &tb);
		EXPECT_EQ(tb.buf.data, tb.buf.alloc_failed ? std::string(">") : ">" + expected);
	});

	// The resource is escaped again from the decoded parts. "q+1" is held as "q 1" and returns to
	// "q+1", and "a%20b" in a query is not escaped twice. Raw line breaks become "%0D%0A", which
	// keeps the resource on one line.
	struct {
		const char *url, *host, *resource;
	} iris[] = {
	        {"http://h/a b?x y", "h", "a%20b?x+y"},
	        {"http://[::1]/%25?a%20b", "%3A%3A1", "%25?a%20b"},
	        {"http://h?q+1", "h", "?q+1"},
	        {"http://h/p?a\r\nX-Header: 1\t\x7f", "h", "p?a%0D%0AX-Header:+1%09%7F"},
	        {"http://h", "h", ""},
	};
	for (auto &c : iris) {
		SCOPED_TRACE(c.url);
		zelk_iri *iri = parse(c.url);
		test_buffer tb;
		EXPECT_STREQ(zelk_iri_get_escaped_host(iri, &tb), c.host);
		// Both getters append, so without the reset the resource would follow the host.
		zelk_buffer_reset(&tb);
		EXPECT_STREQ(zelk_iri_get_escaped_resource(iri, &tb), c.resource);
		zelk_iri_free(&iri);
	}
}

// Scheme and host come out in lower case, user info is dropped and IPv6 brackets are put back. The
// port appears only if the URL had one: ":443" is kept for https although it is the default.
TEST_F(IriTest, ConnectionPart)
{
	struct {
		const char *url, *expected;
	} cases[] = {
	        {"http://h/x", "http://h"},
	        {"HTTPS://U:P@H:443/x", "https://h:443"},
	        {"http://[::1]:8080/", "http://[::1]:8080"},
	        {"https://127.0.0.1/", "https://127.0.0.1"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.url);
		zelk_iri *iri = parse(c.url);
		test_buffer tb;
		zelk_buffer_strcpy(&tb, ">");
		EXPECT_EQ(str(zelk_iri_get_connection_part(iri, &tb)), std::string(">") + c.expected);
		zelk_iri_free(&iri);
	}
	test_buffer tb;
	// A null record leaves the buffer empty and gives "", not a null pointer.
	EXPECT_STREQ(zelk_iri_get_connection_part(nullptr, &tb), "");
}

TEST_F(IriTest, FileNameForms)
{
	// Picks the function under test; the two BASENAME forms call the same one with and without
	// ZELK_IRI_WITH_QUERY.
	enum { PATH, BASENAME, BASENAME_QUERY, QUERY };
	struct {
		// `prefix` fills the buffer beforehand. For a path, one '/' is added between them if the
		// prefix is not empty and lacks it, so "h" and "h/" both lead to "h/d/index.html". `page`
		// is appended where the path is empty or ends in '/', and null turns that off.
		const char *url, *prefix, *encoding, *page;
		int form;
		// A '/' in the query is written as "%2F" so that it cannot start a new directory in the
		// file name. A URL without a query leaves the buffer as it was, hence "x" in the last row.
		const char *expected;
	} cases[] = {
	        {"http://h/", "h", "utf-8", "index.html", PATH, "h/index.html"},
	        {"http://h/d/f", "h", "utf-8", "index.html", PATH, "h/d/f"},
	        {"http://h/d/", "h/", "utf-8", "index.html", PATH, "h/d/index.html"},
	        {"http://h", "", "utf-8", "index.html", PATH, "index.html"},
	        {"http://h/d/", "h", "utf-8", nullptr, PATH, "h/d/"},
	        {"http://h/d/", "h", "utf-8", "default.htm", PATH, "h/d/default.htm"},
	        {"http://h/caf\xc3\xa9/\xc3\xbc", "", "ISO-8859-1", "index.html", PATH, "caf\xe9/\xfc"},
	        {"http://h/caf\xc3\xa9", "", nullptr, "index.html", PATH, "caf\xe9"},
	        {"http://h/caf\xc3\xa9", "", "UTF-8", "index.html", PATH, "caf\xc3\xa9"},
	        // not representable: the UTF-8 text stays
	        {"http://h/\xe4\xbe\x8b", "", "iso-8859-1", "index.html", PATH, "\xe4\xbe\x8b"},
	        {"http://h/d/f?a/b", "", "utf-8", "index.html", BASENAME_QUERY, "f?a%2Fb"},
	        {"http://h/d/f?a/b", "", "utf-8", "index.html", BASENAME, "f"},
	        {"http://h/d/?a", "", "utf-8", "index.html", BASENAME_QUERY, "index.html?a"},
	        {"http://h", "", "utf-8", "index.html", BASENAME, "index.html"},
	        {"http://h/f", "", "utf-8", nullptr, BASENAME_QUERY, "f"},
	        {"http://h/d/\xc3\xa9?\xc3\xbc/x", "", "iso-8859-1", "index.html", BASENAME_QUERY,
	         "\xe9?\xfc%2Fx"},
	        {"http://h/d/f?", "", "utf-8", "index.html", QUERY, "?"},
	        {"http://h/d/f", "x", "utf-8", "index.html", QUERY, "x"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.url) + " in " + str(c.encoding));
		// The default page is a library-wide setting, so each row sets its own and the line after
		// the loop restores "index.html" for other tests.
		zelk_iri_set_defaultpage(c.page);
		zelk_iri *iri = parse(c.url);
		test_buffer tb;
		zelk_buffer_strcpy(&tb, c.prefix);
		const char *r =
		        c.form == PATH ? zelk_iri_get_path(iri, &tb, c.encoding)
		        : c.form == QUERY
		                ? zelk_iri_get_query_as_filename(iri, &tb, c.encoding)
		                : zelk_iri_get_basename(iri, &tb, c.encoding,
		                                        c.form == BASENAME_QUERY ? ZELK_IRI_WITH_QUERY : 0);
		EXPECT_EQ(str(r), c.expected);
		zelk_iri_free(&iri);
	}
	zelk_iri_set_defaultpage("index.html");
}

// Explicit and implied default ports compare equal, as do hosts in different case. Paths and
// queries are case-sensitive, a missing part sorts before an empty one, and a null record sorts
// before a real one.
TEST_F(IriTest, Compares)
{
	struct {
		const char *a, *b;
		int sign;
	} cases[] = {
	        {"http://h/a?q", "http://h/a?q", 0},
	        {"http://h/a", "HTTP://H:80/a", 0},
	        {"http://h/A", "http://h/a", -1}, // case matters in paths and queries
	        {"http://h/a?Q", "http://h/a?q", -1},
	        {"http://h", "http://h/", -1}, // no path sorts first
	        {"http://h/a", "http://h/a?", -1},
	        {"http://h/a", "https://h/a", -1},
	        {"http://h:81/a", "http://h:80/a", 1},
	        {"http://a/x", "http://b/x", -1},
	        {"http://b/a", "http://a/b", -1}, // the path decides before the host
	        {nullptr, "http://h/", -1},
	        {nullptr, nullptr, 0},
	};
	// Reduces the result to -1, 0 or 1, as only its sign matters: for v = 5 it gives 1 - 0 = 1.
	auto sign = [](int v) { return (v > 0) - (v < 0); };
	for (auto &c : cases) {
		SCOPED_TRACE(str(c.a) + " <> " + str(c.b));
		zelk_iri *a = c.a ? parse(c.a) : nullptr, *b = c.b ? parse(c.b) : nullptr;
		EXPECT_EQ(sign(zelk_iri_compare(a, b)), c.sign);
		// Swapping the arguments must flip the sign; sorting with an order that does not do so
		// would be unreliable.
		EXPECT_EQ(sign(zelk_iri_compare(b, a)), -c.sign);
		zelk_iri_free(&a);
		zelk_iri_free(&b);
	}
}

TEST_F(IriTest, ChangesScheme)
{
	struct {
		const char *url;
		const char *https_uri, *https_safe; // safe nullptr: the same as uri
		uint16_t https_port;
	} cases[] = {
	        {"http://h/", "https://h/", nullptr, 443},
	        {"http://h:80/", "https://h:80/", nullptr, 443},
	        {"http://h:8080/", "https://h:8080/", nullptr, 8080},
	        {"h/x", "https://h/x", nullptr, 443},
	        {"HTTP://h/", "HTTP://h/", nullptr, 443},
	        {"http://u:p@h:80/d?q#f", "https://u:p@h:80/d?q#f", "https://h/d?q#f", 443},
	        {"http://u@h", "https://u@h", "https://h", 443},
	        {"http:h", "https:h", nullptr, 443},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.url);
		zelk_iri *iri = parse(c.url);
		// Real copies, not pointers, because the change of scheme may move the text behind the
		// record's own pointers.
		std::string uri = iri->uri, safe = iri->safe_uri, host = iri->host, path = str(iri->path),
		            query = str(iri->query), fragment = str(iri->fragment);
		uint16_t port = iri->port;
		// Repeated round trips would reveal text that drifts by a character or a change that works
		// only once.
		for (int round = 0; round < 3; round++) {
			// The return value is the scheme that was in force before the call, so setting the
			// same scheme again returns that scheme and changes nothing.
			EXPECT_EQ(zelk_iri_set_scheme(iri, ZELK_IRI_SCHEME_HTTPS), ZELK_IRI_SCHEME_HTTP);
			EXPECT_EQ(iri->scheme, ZELK_IRI_SCHEME_HTTPS);
			EXPECT_STREQ(iri->uri, c.https_uri);
			EXPECT_STREQ(iri->safe_uri, c.https_safe ? c.https_safe : iri->uri);
			EXPECT_EQ(iri->port, c.https_port);
			EXPECT_EQ(zelk_iri_set_scheme(iri, ZELK_IRI_SCHEME_HTTPS), ZELK_IRI_SCHEME_HTTPS);

			// Cloned while switched to https, the copy must still be able to go back to http and
			// recover the original text by itself.
			zelk_iri *copy = zelk_iri_clone(iri);
			EXPECT_STREQ(copy->uri, c.https_uri);
			EXPECT_EQ(zelk_iri_set_scheme(copy, ZELK_IRI_SCHEME_HTTP), ZELK_IRI_SCHEME_HTTPS);
			EXPECT_EQ(copy->uri, uri);
			zelk_iri_free(&copy);

			EXPECT_EQ(zelk_iri_set_scheme(iri, ZELK_IRI_SCHEME_HTTP), ZELK_IRI_SCHEME_HTTPS);
			EXPECT_EQ(iri->uri, uri);
			EXPECT_EQ(iri->safe_uri, safe);
			EXPECT_EQ(iri->port, port);
			// the parts are untouched by the moving text
			EXPECT_EQ(iri->host, host);
			EXPECT_EQ(str(iri->path), path);
			EXPECT_EQ(str(iri->query), query);
			EXPECT_EQ(str(iri->fragment), fragment);
		}
		// An unknown scheme is refused: the current one is returned and the text stays as it was.
		EXPECT_EQ(zelk_iri_set_scheme(iri, (zelk_iri_scheme)2), ZELK_IRI_SCHEME_HTTP);
		EXPECT_EQ(iri->uri, uri);
		zelk_iri_free(&iri);
	}

	// The loop above always starts from http. This record is parsed as https, so its first change
	// shortens the text, and the port field goes from 443 to 80 while ":443" remains in the URL.
	zelk_iri *iri = parse("https://h:443/");
	EXPECT_EQ(zelk_iri_set_scheme(iri, ZELK_IRI_SCHEME_HTTP), ZELK_IRI_SCHEME_HTTPS);
	EXPECT_STREQ(iri->uri, "http://h:443/");
	EXPECT_EQ(iri->port, 80);
	zelk_iri_free(&iri);
}

} // namespace
