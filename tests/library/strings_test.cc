// Memory hooks, bounded copies, compares, text transformations, clock and error texts.
#include "failmalloc.h"
#include "tempdir.h"
#include "zelk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <glob.h>
#include <string>

namespace
{

using zelk_test::failing_allocator;

// Checks the string, memory, clock and error-text helpers against tables of inputs and exact
// results, with the row named in the trace when one fails. Buffers are filled with 'X' beforehand
// where a missing terminator or an unwanted write has to show. Failing allocators stand in for a
// lack of memory, and the helpers must then return NULL. Strings that a helper allocates go back
// through zelk_free.
struct compare_fn {
	const char *name;
	int (*fn)(const char *, const char *);
};

// One signature for all six, so that a single table can drive them. The fixed limit of 10 is
// longer than the strings compared through this table and so never decides a result.
const compare_fn compares[] = {
	{"strcmp", zelk_strcmp},
	{"strncmp", [](const char *a, const char *b) { return zelk_strncmp(a, b, 10); }},
	{"strcasecmp", zelk_strcasecmp},
	{"strncasecmp", [](const char *a, const char *b) { return zelk_strncasecmp(a, b, 10); }},
	{"strcasecmp_ascii", zelk_strcasecmp_ascii},
	{"strncasecmp_ascii", [](const char *a, const char *b) { return zelk_strncasecmp_ascii(a, b, 10); }},
};

// Reduces a result to -1, 0 or 1, as a compare promises just the sign: -32 gives 0 - 1 = -1.
int sign(int v)
{
	return (v > 0) - (v < 0);
}

TEST(Compare, NullRulesAreTheSameForEveryFunction)
{
	struct {
		const char *a, *b;
		int expected;
	} cases[] = {
		{nullptr, nullptr, 0}, {nullptr, "", -1}, {"", nullptr, 1},
		{nullptr, "x", -1},    {"x", nullptr, 1},
	};
	for (const auto &f : compares)
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(f.name) + "(" + (c.a ? c.a : "NULL") + ", " +
			             (c.b ? c.b : "NULL") + ")");
			// Compared without sign(): with a NULL argument the result is exactly -1, 0 or 1, and
			// NULL sorts before the empty string.
			EXPECT_EQ(f.fn(c.a, c.b), c.expected);
		}
}

TEST(Compare, FoldingAndLimits)
{
	// The limit n applies to ncmp and nascii only. "Zebra" sorts before "apple" by bytes (0x5a <
	// 0x61) but after it once folded. In "a\x80" against "A" the folded letters are equal, then
	// 0x80 meets the terminator and must count as greater, which a signed char would turn round.
	struct {
		const char *a, *b;
		size_t n;
		int cmp, ncmp, ascii, nascii;
	} cases[] = {
		{"abc", "abc", 3, 0, 0, 0, 0},
		{"abc", "ABC", 3, 1, 1, 0, 0},
		{"abcx", "abcy", 3, -1, 0, -1, 0},
		{"ab", "abc", 5, -1, -1, -1, -1},
		{"Zebra", "apple", 5, -1, -1, 1, 1},
		// bytes above 0x7f compare unsigned and are never folded by the ASCII variants
		{"\xc4", "\xe4", 1, -1, -1, -1, -1},
		{"a\x80", "A", 2, 1, 1, 1, 1},
		{"x", "y", 0, -1, 0, -1, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
		EXPECT_EQ(sign(zelk_strcmp(c.a, c.b)), c.cmp);
		EXPECT_EQ(sign(zelk_strncmp(c.a, c.b, c.n)), c.ncmp);
		EXPECT_EQ(sign(zelk_strcasecmp_ascii(c.a, c.b)), c.ascii);
		EXPECT_EQ(sign(zelk_strncasecmp_ascii(c.a, c.b, c.n)), c.nascii);
	}
	// the C locale folds ASCII only, like the ASCII variants
	EXPECT_EQ(zelk_strcasecmp("Hello", "hELLO"), 0);
	EXPECT_EQ(zelk_strncasecmp("HelloX", "hELLOy", 5), 0);
	// The sixth characters decide here, x before y; with a limit of 5 they were not looked at.
	EXPECT_LT(zelk_strncasecmp("HelloX", "hELLOy", 6), 0);
}

TEST(Strings, MatchTail)
{
	// A tail longer than the string is no match, and an empty tail matches everything, even the
	// empty string.
	struct {
		const char *s, *tail;
		int exact, nocase;
	} cases[] = {
		{"index.html", ".html", 1, 1},
		{"index.HTML", ".html", 0, 1},
		{"html", "index.html", 0, 0},
		{"abc", "", 1, 1},
		{"", "", 1, 1},
		{"abc", "abc", 1, 1},
		{"abc", "b", 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.s) + " / " + c.tail);
		EXPECT_EQ(zelk_match_tail(c.s, c.tail), c.exact);
		EXPECT_EQ(zelk_match_tail_nocase(c.s, c.tail), c.nocase);
	}
}

TEST(Strings, HumanReadableAtEveryUnitBoundary)
{
	// Small values are cut, not rounded: 2047 / 1024 = 1.999 gives "1.99K". Values without
	// decimals are rounded, but the unit is chosen before that, so 1048575 gives "1024K" and not
	// "1.00M". Plain bytes keep a blank in place of the unit.
	struct {
		uint64_t n;
		const char *text;
	} cases[] = {
		{0, "0 "},
		{1023, "1023 "},
		{1024, "1.00K"},
		{1536, "1.50K"},
		{2047, "1.99K"},
		{1000 * 1024, "1000K"},
		{1048575, "1024K"},
		{1048576, "1.00M"},
		{(1ULL << 30) - 1, "1024M"},
		{1ULL << 30, "1.00G"},
		{(1ULL << 40) - 1, "1024G"},
		{1ULL << 40, "1.00T"},
		{(1ULL << 50) - 1, "1024T"},
		{1ULL << 50, "1.00P"},
		{(1ULL << 60) - 1, "1024P"},
		{1ULL << 60, "1.00E"},
		{UINT64_MAX, "15.99E"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.n);
		char buf[16];
		EXPECT_EQ(zelk_human_readable(buf, sizeof(buf), c.n), buf);
		EXPECT_STREQ(buf, c.text);
	}
	// Room for three characters and the terminator, so "1.50K" is cut to "1.5".
	char small[4];
	EXPECT_STREQ(zelk_human_readable(small, sizeof(small), 1536), "1.5");
}

TEST(Strings, CopiesCutAndTerminate)
{
	char dst[8];
	// lcpy is the full source length, so a result of at least size tells that the text was cut.
	// scpy is the number of characters copied and does not tell: "abc" into 3 bytes gives 2, just
	// as "ab" would.
	struct {
		size_t size;
		const char *src;
		const char *text;
		size_t lcpy;
		ssize_t scpy;
	} cases[] = {
		{3, "abc", "ab", 3, 2}, {4, "abc", "abc", 3, 3}, {1, "abc", "", 3, 0},
		{2, "abc", "a", 3, 1},  {8, "", "", 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.src) + " into " + std::to_string(c.size));
		memset(dst, 'X', sizeof(dst));
		EXPECT_EQ(zelk_strlcpy(dst, c.src, c.size), c.lcpy);
		EXPECT_STREQ(dst, c.text);
		memset(dst, 'X', sizeof(dst));
		EXPECT_EQ(zelk_strscpy(dst, c.src, c.size), c.scpy);
		EXPECT_STREQ(dst, c.text);
		memset(dst, 'X', sizeof(dst));
		EXPECT_EQ(zelk_strmemcpy(dst, c.size, c.src, strlen(c.src)), strlen(c.text));
		EXPECT_STREQ(dst, c.text);
	}

	// the NULL and size-0 rules
	memset(dst, 'X', sizeof(dst));
	EXPECT_EQ(zelk_strlcpy(dst, nullptr, 8), 0u);
	EXPECT_EQ(zelk_strlcpy(nullptr, "abc", 8), 3u);
	EXPECT_EQ(zelk_strlcpy(dst, "abc", 0), 3u);
	EXPECT_EQ(zelk_strscpy(nullptr, "abc", 8), -1);
	EXPECT_EQ(zelk_strscpy(dst, "abc", 0), -1);
	EXPECT_EQ(zelk_strmemcpy(nullptr, 8, "abc", 3), 0u);
	EXPECT_EQ(zelk_strmemcpy(dst, 0, "abc", 3), 0u);
	// Still 'X' after all the calls above, so zelk_strlcpy leaves the destination alone for a NULL
	// source. The two other copies, checked next, write an empty string instead.
	EXPECT_EQ(dst[0], 'X');
	EXPECT_EQ(zelk_strscpy(dst, nullptr, 8), 0);
	EXPECT_STREQ(dst, "");
	memset(dst, 'X', sizeof(dst));
	EXPECT_EQ(zelk_strmemcpy(dst, 8, nullptr, 3), 0u);
	EXPECT_STREQ(dst, "");

	// overlapping source and destination
	char text[] = "abcdef";
	// The ranges share bytes, so this needs the behaviour of memmove; the terminator lands on the
	// old 'e'.
	EXPECT_EQ(zelk_strmemcpy(text, sizeof(text), text + 2, 4), 4u);
	EXPECT_STREQ(text, "cdef");
}

TEST(Strings, StrmemcpyAUsesTheHeapOnlyWhenTooLong)
{
	char dst[4];
	EXPECT_EQ(zelk_strmemcpy_a(dst, sizeof(dst), "abc", 3), dst);
	EXPECT_STREQ(dst, "abc");

	// Four characters need five bytes, one more than dst has, so the result is a heap block that
	// the caller must free.
	char *p = static_cast<char *>(zelk_strmemcpy_a(dst, sizeof(dst), "abcd", 4));
	ASSERT_NE(p, dst);
	EXPECT_STREQ(p, "abcd");
	zelk_free(p);

	failing_allocator fa(1);
	EXPECT_EQ(zelk_strmemcpy_a(dst, sizeof(dst), "abcd", 4), nullptr);
}

TEST(Strings, Duplicates)
{
	char *p = zelk_strmemdup("ab\0cd", 5);
	// Six bytes are compared for a length of 5, to cover the added terminator behind the embedded
	// NUL.
	EXPECT_EQ(memcmp(p, "ab\0cd", 6), 0);
	zelk_free(p);
	p = zelk_strdup("xyz");
	EXPECT_STREQ(p, "xyz");
	zelk_free(p);
	p = static_cast<char *>(zelk_memdup("\0\1\2", 3));
	EXPECT_EQ(memcmp(p, "\0\1\2", 3), 0);
	zelk_free(p);

	// Checked before the allocator starts to fail, so that NULL can only come from the NULL input.
	EXPECT_EQ(zelk_memdup(nullptr, 3), nullptr);
	EXPECT_EQ(zelk_strdup(nullptr), nullptr);
	EXPECT_EQ(zelk_strmemdup(nullptr, 3), nullptr);
	failing_allocator fa(1, true);
	EXPECT_EQ(zelk_memdup("a", 1), nullptr);
	EXPECT_EQ(zelk_strdup("a"), nullptr);
	EXPECT_EQ(zelk_strmemdup("a", 1), nullptr);
}

TEST(Strings, DefaultReallocNeverFrees)
{
	void *p = zelk_malloc(16);
	ASSERT_NE(p, nullptr);
	// The C library may free the block for size 0 and return NULL; a caller that still holds the
	// old pointer would then free it twice.
	p = zelk_realloc(p, 0);
	ASSERT_NE(p, nullptr);
	// A marker value: freeing must not disturb the errno of an earlier error, so cleanup can run
	// before it is reported.
	errno = EINVAL;
	zelk_free(p);
	EXPECT_EQ(errno, EINVAL);
}

TEST(Strings, MemToHexCuts)
{
	// Each byte takes two digits, and one place is kept for the terminator. A cut may fall inside
	// a byte: size 4 leaves three digits, "abc".
	const unsigned char src[] = {0xab, 0xcd};
	struct {
		size_t size;
		const char *text;
	} cases[] = {{1, ""}, {2, "a"}, {3, "ab"}, {4, "abc"}, {5, "abcd"}, {9, "abcd"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		char dst[10];
		memset(dst, 'X', sizeof(dst));
		zelk_memtohex(src, sizeof(src), dst, c.size);
		EXPECT_STREQ(dst, c.text);
	}
	const unsigned char all[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
	char dst[17];
	zelk_memtohex(all, sizeof(all), dst, sizeof(dst));
	EXPECT_STREQ(dst, "0123456789abcdef");

	dst[0] = 'X';
	zelk_memtohex(src, 2, dst, 0);
	zelk_memtohex(nullptr, 2, dst, sizeof(dst));
	zelk_memtohex(src, 2, nullptr, sizeof(dst));
	EXPECT_EQ(dst[0], 'X');
}

TEST(Strings, LowerCase)
{
	// '@' and '[' are the neighbours of 'A' and 'Z' in ASCII and catch a range that is off by one.
	char s[] = "AbC-Z\xc4@[";
	EXPECT_EQ(zelk_strtolower(s), s);
	EXPECT_STREQ(s, "abc-z\xc4@[");
	EXPECT_EQ(zelk_strtolower(nullptr), nullptr);
}

TEST(Strings, PercentUnescape)
{
	// A '%' without two hex digits stays as it is, and scanning goes on right behind it: in "%%41"
	// the first is kept and the second starts "%41". A decoded NUL ends the text, so "x%00y" reads
	// as "x" yet counts as decoded.
	struct {
		const char *in, *out;
		int decoded;
	} cases[] = {
		{"a%41%4g%", "aA%4g%", 1}, {"", "", 0},         {"plain", "plain", 0},
		{"%2f%2F%7e", "//~", 1},   {"%", "%", 0},       {"%4", "%4", 0},
		{"%%41", "%A", 1},         {"%zz%", "%zz%", 0}, {"x%00y", "x", 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		// Decoding works in place, so it needs a writable copy; the text can only shrink, three
		// characters becoming one.
		std::string s = c.in;
		EXPECT_EQ(zelk_percent_unescape(s.data()), c.decoded);
		EXPECT_STREQ(s.c_str(), c.out);
	}
}

TEST(Strings, GlobExpandsAPrefix)
{
	zelk_test::temp_dir dir;
	dir.write("b1", "");
	dir.write("a2", "");
	dir.write("a1", "");

	// Only the part before "/rest" is given to the glob. Both a1 and a2 match; the first in sorted
	// order is taken and the rest is appended as plain text, although no such file exists.
	std::string pattern = dir.path() + "/a*/rest";
	char *s = zelk_strnglob(pattern.c_str(), pattern.size() - 5, 0);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(std::string(s), dir.path() + "/a1/rest");
	zelk_free(s);

	std::string none = dir.path() + "/c*";
	EXPECT_EQ(zelk_strnglob(none.c_str(), none.size(), 0), nullptr);

	// a home-directory prefix, the way the option parser passes it
	const char *old_home = getenv("HOME");
	// Copied, because setenv may invalidate the pointer that getenv returned.
	std::string saved = old_home ? old_home : "";
	setenv("HOME", dir.path().c_str(), 1);
	s = zelk_strnglob("~/.zelkrc", 1, GLOB_TILDE);
	// HOME is put back before the assertion below, which would leave the test early on failure.
	if (old_home)
		setenv("HOME", saved.c_str(), 1);
	else
		unsetenv("HOME");
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(std::string(s), dir.path() + "/.zelkrc");
	zelk_free(s);

	zelk_test::for_each_failing_allocation([&](long) {
		char *r = zelk_strnglob(pattern.c_str(), pattern.size() - 5, 0);
		// NULL is allowed when an allocation fails, a shortened or half-built path is not.
		if (r) {
			EXPECT_EQ(std::string(r), dir.path() + "/a1/rest");
		}
		zelk_free(r);
	});
}

TEST(Strings, ErrorTexts)
{
	// The last rows are codes without a text, positive ones and both ends of int included. A
	// lookup that negates the code has to mind INT_MIN, whose negation overflows.
	struct {
		int code;
		const char *text;
	} cases[] = {
		{ZELK_E_SUCCESS, "Success"},
		{ZELK_E_GENERAL, "General error"},
		{ZELK_E_NO_MEMORY, "No memory"},
		{ZELK_E_INVALID_VALUE, "Invalid value"},
		{ZELK_E_TIMEOUT, "Timeout"},
		{ZELK_E_CONNECT, "Connect error"},
		{ZELK_E_HANDSHAKE, "Handshake error"},
		{ZELK_E_CERTIFICATE, "Certificate error"},
		{ZELK_E_TLS_DISABLED, "libzelk has been built without TLS support"},
		{ZELK_E_XML_PARSE, "Failed to parse XML"},
		{ZELK_E_OPEN_FILE, "Failed to open file"},
		{ZELK_E_IO, "I/O error"},
		{ZELK_E_UNSUPPORTED, "Unsupported function"},
		{-13, "Unknown error"},
		{1, "Unknown error"},
		{5, "Unknown error"},
		{INT_MAX, "Unknown error"},
		{INT_MIN, "Unknown error"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.code);
		EXPECT_STREQ(zelk_strerror(c.code), c.text);
	}
}

TEST(Time, ClockAndSleep)
{
	auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
	                    std::chrono::system_clock::now().time_since_epoch())
	                    .count();
	EXPECT_NEAR((double)zelk_get_timemillis(), (double)wall, 1000.0);

	auto t0 = std::chrono::steady_clock::now();
	// Zero and negative times must return at once; taken as unsigned, -5 would be a very long
	// sleep.
	zelk_millisleep(0);
	zelk_millisleep(-5);
	auto t1 = std::chrono::steady_clock::now();
	zelk_millisleep(100);
	auto t2 = std::chrono::steady_clock::now();
	EXPECT_LT(t1 - t0, std::chrono::milliseconds(500)); // no long sleep, whatever the load
	// Only a lower bound, since a busy machine may wake the thread late.
	EXPECT_GE(t2 - t1, std::chrono::milliseconds(100));
}

} // namespace
