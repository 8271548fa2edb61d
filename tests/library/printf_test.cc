// The printf engine and its front-ends.
#include "failmalloc.h"
#include "tempdir.h"
#include "zelk.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <random>
#include <string>

namespace
{

using zelk_test::failing_allocator;

// One row of the tables: the call as source text, the output it must give, and a closure that
// performs it on a buffer. The closure is needed because each row has its own argument types.
struct format_case {
	const char *call;
	std::string expected;
	std::function<size_t(zelk_buffer *)> print;
};

// The expected text may hold NUL bytes, so its length comes from the literal.
// clang-format off
#define FMT(expected, ...)                                                                                     \
	format_case                                                                                            \
	{                                                                                                      \
		#__VA_ARGS__, std::string(expected, sizeof(expected) - 1),                                     \
			[](zelk_buffer *b) { return zelk_buffer_printf(b, __VA_ARGS__); }                      \
	}
// clang-format on

// %n must never write through its argument
int n_target = 99;
// Each target has the pointer type its length modifier asks for, so the row with %n, %hhn and %ln
// passes the compiler's format check. All start at 99, and CFormats expects their sum to be 297
// still.
signed char hhn_target = 99;
long ln_target = 99;

// Formats the compiler accepts as C.
const format_case c_formats[] = {
	FMT("plain text", "plain text"),
	// strings
	FMT("abc", "%s", "abc"),
	FMT("abc", "%.3s", "abcdef"),
	FMT("a", "%.5s", "a"),
	FMT("    ab", "%6s", "ab"),
	FMT("ab    |", "%-6s|", "ab"),
	FMT("ab", "%.*s", 2, "abc"),
	FMT("   a", "%*s", 4, "a"),
	FMT("a   |", "%*s|", -4, "a"),
	FMT("  ab|", "%*.*s|", 4, 2, "abc"),
	// characters: one byte as it is, a zero byte included
	FMT("x", "%c", 'x'),
	FMT("a\0b", "a%cb", 0),
	FMT("\xff", "%c", 0x1ff),
	FMT("  x", "%3c", 'x'),
	FMT("x  |", "%-3c|", 'x'),
	FMT("   |", "%3c|", 0), // a zero byte is an empty string here, unlike in C
	// signed decimal
	FMT("0", "%d", 0),
	FMT("-2147483648 2147483647", "%d %d", INT_MIN, INT_MAX),
	FMT("-2147483648 -7", "%i %i", INT_MIN, -7),
	FMT("", "%.0d", 0),
	FMT("   ", "%3.0d", 0),
	FMT("-0042", "%05d", -42),
	FMT("00042", "%05d", 42),
	FMT("  -42", "%5d", -42),
	FMT("-42  |", "%-5d|", -42),
	FMT("00042", "%.5d", 42),
	FMT("  -00042", "%8.5d", -42),
	FMT("42", "%1d", 42),
	FMT("     -2147483648", "%16d", INT_MIN),
	// unsigned conversions
	FMT("ffffffff", "%x", -1),
	FMT("ffffffffffffffff", "%llx", -1LL),
	FMT("ABCDEF abcdef", "%X %x", 0xABCDEF, 0xabcdef),
	FMT("17 0 777", "%o %o %o", 15, 0, 0777),
	FMT("4294967295", "%u", UINT_MAX),
	FMT("0000ff", "%06x", 255),
	FMT("ff    |", "%-6x|", 255),
	FMT("00ff", "%.4x", 255),
	// length modifiers with C's meaning on this platform
	FMT("-1 255", "%hhd %hhu", 255, -1),
	FMT("ff -128", "%hhx %hhi", 0x1ff, 128),
	FMT("-1 65535", "%hd %hu", 65535, -1),
	FMT("-32768 ffff", "%hi %hx", 32768, -1),
	FMT("-9223372036854775808 9223372036854775807", "%ld %li", LONG_MIN, LONG_MAX),
	FMT("18446744073709551615", "%lu", ULONG_MAX),
	FMT("1099511627776|7", "%ld|%d", 1L << 40, 7),
	FMT("ffffffffff FFFFFFFFFF 17777777777777", "%lx %lX %lo", 0xffffffffffL, 0xffffffffffL,
            0xffffffffffL),
	FMT("-9223372036854775808", "%lld", LLONG_MIN),
	FMT("18446744073709551615 1777777777777777777777", "%llu %llo", ULLONG_MAX, ULLONG_MAX),
	FMT("18446744073709551615", "%zu", SIZE_MAX),
	FMT("-5 fffffffffffffffb", "%zd %zx", (ssize_t)-5, (size_t)-5),
	FMT("8589934592 x", "%zu %s", (size_t)1 << 33, "x"),
	FMT("-3 ffffffffffffffff", "%td %tx", (ptrdiff_t)-3, (ptrdiff_t)-1),
	FMT("-9223372036854775808 18446744073709551615", "%jd %ju", INTMAX_MIN, UINTMAX_MAX),
	FMT("   -0000000000000001|", "%20.16lld|", -1LL),
	// pointers: the plain form with "0x", the flagged one bare
	FMT("0x0", "%p", nullptr),
	FMT("0x1234", "%p", (void *)0x1234),
	FMT("0xffffffffffffffff", "%p", (void *)UINTPTR_MAX),
	FMT("    0", "%5p", nullptr),
	FMT("ab      |", "%-8p|", (void *)0xab),
	FMT("1234", "%1p", (void *)0x1234),
	// percent signs
	FMT("%", "%%"),
	FMT("100% done", "100%% done"),
	FMT("%d", "%%d"),
	// what the engine does not print is copied as written, and C's argument is taken
	FMT("%f|7", "%f|%d", 1.5, 7),
	FMT("%-5.2f|7", "%-5.2f|%d", 1.5, 7),
	FMT("%e %g %a %E %G %A %F|7", "%e %g %a %E %G %A %F|%d", 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 7),
	FMT("%Lf %Lg %Le|7", "%Lf %Lg %Le|%d", 1.5L, 2.5L, 3.5L, 7),
	FMT("%m|7", "%m|%d", 7),
	FMT("%ls %5ls|7", "%ls %5ls|%d", L"wide", L"w", 7),
	FMT("%lc|7", "%lc|%d", (wint_t)L'w', 7),
	FMT("%n %hhn %ln|7", "%n %hhn %ln|%d", &n_target, &hhn_target, &ln_target, 7),
	// deliberate differences from C
	FMT("", "%.*d", -1, 0),
	FMT("|", "%.*s|", -3, "abc"),
	FMT("0", "%.d", 0),
	FMT("abc", "%.s", "abc"),
	FMT("ff 10", "%#x %#o", 255, 8),
	FMT("% d|6", "% d|%d", 5, 6),
	FMT("%+d|6", "%+d|%d", 5, 6),
	FMT("%+5d|6", "%+5d|%d", 5, 6),
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-overflow"

// Formats the compiler rightly rejects: unknown and cut-off conversions, needless flags.
const format_case other_formats[] = {
	FMT("", ""),
	// a NULL string, width and precision ignored
	FMT("(null)", "%s", (const char *)nullptr),
	FMT("(null)", "%5s", (const char *)nullptr),
	FMT("(null)", "%-8.2s", (const char *)nullptr),
	// unknown conversions: one argument of the modifier's size, then the text as written
	FMT("ab%yc2", "ab%yc%d", 1, 2),
	FMT("%5y2", "%5y%d", 1, 2),
	FMT("%-08.3lly|2", "%-08.3lly|%d", 1LL, 2),
	FMT("%zy %jy|2", "%zy %jy|%d", (size_t)1, (intmax_t)1, 2),
	FMT("%*.*y|4", "%*.*y|%d", 1, 2, 3, 4),
	FMT("%5%|7", "%5%|%d", 7),
	FMT("%-%|7", "%-%|%d", 7),
	// cut off by the end of the format: written as they stand, no argument taken
	FMT("%", "%"),
	FMT("ab%", "ab%"),
	FMT("%5", "%5"),
	FMT("%-", "%-"),
	FMT("%l", "%l"),
	FMT("%ll", "%ll"),
	FMT("x%hh", "x%hh"),
	FMT("%0*.*", "%0*.*"),
	FMT("%-12.3z", "%-12.3z"),
	FMT("7 %#.", "%d %#.", 7),
	// modifiers that do not apply are ignored
	FMT("abc", "%hs", "abc"),
	FMT("-1 ffffffffffffffff", "%Ld %Lx", -1LL, -1LL),
	// flags without effect
	FMT("-42  |", "%-05d|", -42),
	FMT("  -00042", "%08.5d", -42),
	FMT("    ab", "%06s", "ab"),
	FMT("  x", "%03c", 'x'),
	FMT("00ab", "%.4p", (void *)0xab),
	FMT("0000ab", "%06p", (void *)0xab),
};

#pragma GCC diagnostic pop

// Prints each row into a buffer that already holds text, then checks the returned length, the
// bytes, the terminator and the failure flag.
void run_table(const format_case *cases, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		const auto &c = cases[i];
		// Names the failing row by its source text, as the loop index alone would say little.
		SCOPED_TRACE(c.call);
		// small caller storage, so longer texts also go through the move to the heap
		char storage[8];
		zelk_buffer b;
		zelk_buffer_init(&b, storage, sizeof(storage));
		// Old content that printf must replace, not append to; its four characters and the
		// terminator still fit in the 8 bytes of storage.
		zelk_buffer_strcpy(&b, "junk");
		EXPECT_EQ(c.print(&b), c.expected.size());
		// Compared by length instead of as a C string, because a row such as "a\0b" has a zero
		// byte inside and a length of 3.
		EXPECT_EQ(std::string(b.data, b.length), c.expected);
		// The terminator lies just past the counted length, also for an empty text.
		EXPECT_EQ(b.data[b.length], 0);
		EXPECT_FALSE(b.alloc_failed);
		zelk_buffer_deinit(&b);
	}
}

TEST(Printf, CFormats)
{
	run_table(c_formats, std::size(c_formats));
	// Checked after the whole table has run, so a write through any of the three %n pointers shows
	// up here.
	EXPECT_EQ(n_target + hhn_target + ln_target, 3 * 99);
}

TEST(Printf, OtherFormats)
{
	run_table(other_formats, std::size(other_formats));
}

// Appending returns the length of the whole text, not of the part just added: the second append
// adds 11 characters to 5 and returns 16.
TEST(Printf, AppendReturnsTheTotalLength)
{
	char storage[16];
	zelk_buffer b;
	zelk_buffer_init(&b, storage, sizeof(storage));
	zelk_buffer_strcpy(&b, "abc");
	EXPECT_EQ(zelk_buffer_printf_append(&b, "de"), 5u);
	// Those 16 characters need 17 bytes with the terminator, one more than the storage has, so
	// this append must move the text to the heap and keep "abcde".
	EXPECT_EQ(zelk_buffer_printf_append(&b, "%d%s", 12, "345678901"), 16u);
	EXPECT_STREQ(b.data, "abcde12345678901");
	// Plain printf starts over, so the length falls back from 16 to 1 even though the buffer has
	// already grown.
	EXPECT_EQ(zelk_buffer_printf(&b, "%d", 7), 1u);
	EXPECT_STREQ(b.data, "7");
	zelk_buffer_deinit(&b);
}

// A failed growth ends the text where it happened: what is there is a clean prefix.
TEST(Printf, GrowthFailureLeavesACleanPrefix)
{
	const char *path = "/some/rather/long/path/to/a/file.html";
	// Mixes literal text, strings, numbers, a character, padding, a pointer and a percent sign, so
	// growth can fail within different kinds of output.
	auto print = [&](zelk_buffer *b) {
		return zelk_buffer_printf(b, "GET %s HTTP/1.1\r\nHost: %s:%d\r\n%s: %lld\r\n%c%5s|%-3d|%p|%%",
		                          path, "example.com", 8080, "Content-Length", 123456789LL, 'z', "ab",
		                          7, (void *)0x10);
	};
	// The complete text from a run without injected failures; the runs below are measured against
	// it.
	std::string full;
	{
		zelk_buffer b;
		zelk_buffer_init(&b, nullptr, 1);
		print(&b);
		full.assign(b.data, b.length);
		zelk_buffer_deinit(&b);
	}

	// Starting in caller storage and starting on the heap are separate cases, because the first
	// growth has to copy out of storage that must not be freed.
	for (bool on_heap : {false, true}) {
		long runs = zelk_test::for_each_failing_allocation([&](long fail_at) {
			SCOPED_TRACE((on_heap ? "heap, allocation " : "storage, allocation ") +
			             std::to_string(fail_at));
			// Even "GET " with its terminator does not fit in 4 bytes, so this variant has to grow
			// at the very start of the format.
			char storage[4];
			zelk_buffer b;
			if (on_heap) {
				// A heap buffer needs memory for init already. When that is the failing allocation
				// there is no buffer to print into.
				if (zelk_buffer_init(&b, nullptr, 1) < 0)
					return;
			} else
				zelk_buffer_init(&b, storage, sizeof(storage));
			size_t len = print(&b);
			std::string text(b.data, b.length);
			EXPECT_EQ(len, text.size());
			EXPECT_EQ(b.data[b.length], 0);
			// Compares the leading text.size() characters of the full text with what was written,
			// so a gap, a changed byte or text added after the failure is caught.
			EXPECT_EQ(full.compare(0, text.size(), text), 0) << text;
			// The flag has to match in both directions: set when the text was cut short, clear
			// when it is complete.
			EXPECT_EQ(b.alloc_failed, text.size() < full.size());
			zelk_buffer_deinit(&b);
		});
		// Makes sure that failures were really injected, as a loop ending at once would check
		// nothing.
		EXPECT_GT(runs, 2);
	}
}

// The attribute tells the compiler that parameter 3 is the format and the arguments start at 4. It
// sits on a separate declaration because GCC does not accept it in this place on a definition.
ssize_t via_vsnprintf(char *dst, size_t size, const char *fmt, ...) ZELK_GCC_PRINTF(3, 4);
// Gives the va_list function the same signature as zelk_snprintf, so one loop can run the same
// cases through both.
ssize_t via_vsnprintf(char *dst, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	ssize_t n = zelk_vsnprintf(dst, size, fmt, args);
	va_end(args);
	return n;
}

// The return value is the length of the full text, 10 here, whatever the size: size 11 holds all
// of it, size 10 keeps nine characters and the terminator.
TEST(Printf, SnprintfCutsAndMeasures)
{
	struct {
		bool null_dst;
		size_t size;
		// NULL where the content is not compared: with size 0 not even a terminator is written,
		// and with a NULL destination there is nowhere to write.
		const char *text;
	} cases[] = {
		{false, 64, "0123456789"},
		{false, 11, "0123456789"},
		{false, 10, "012345678"},
		{false, 4, "012"},
		{false, 1, ""},
		{false, 0, nullptr},
		{true, 0, nullptr},
		{true, 64, nullptr},
	};
	for (auto fn : {zelk_snprintf, via_vsnprintf})
		for (const auto &c : cases) {
			SCOPED_TRACE(std::to_string(c.size) + (c.null_dst ? " NULL" : ""));
			// One byte larger than the largest size in the table, so even that row leaves a byte
			// to watch.
			char dst[65];
			memset(dst, 'X', sizeof(dst));
			EXPECT_EQ(fn(c.null_dst ? nullptr : dst, c.size, "%s%d", "012345678", 9), 10);
			if (c.text) {
				EXPECT_STREQ(dst, c.text);
			}
			// nothing written beyond size
			size_t untouched = c.null_dst ? sizeof(dst) : sizeof(dst) - c.size;
			// Looks at the bytes from size onwards: for size 4 the last 61 of 65 must still be
			// 'X', and for a NULL destination all 65.
			EXPECT_EQ(std::string(dst + sizeof(dst) - untouched, untouched),
			          std::string(untouched, 'X'));
		}

	// a text that fits is formatted in place, without touching the heap
	char dst[64];
	{
		// Used for its count; the inner scope ends it before the next allocator is set up.
		failing_allocator counter(0);
		EXPECT_EQ(zelk_snprintf(dst, sizeof(dst), "GET %s HTTP/1.1\r\n", "/index.html"), 26);
		EXPECT_EQ(counter.allocations(), 0);
	}
	// no memory for a text that does not fit: -1, and dst still a terminated prefix
	failing_allocator fa(1, true);
	// This string can be built while fa is active, so the injected failures do not reach
	// std::string.
	std::string big(100, 'b');
	// "ab" fits in the 8 bytes but the hundred characters do not. The growth fails at %s, so dst
	// keeps "ab" and is not filled up with part of the string.
	EXPECT_EQ(zelk_snprintf(dst, 8, "ab%s", big.c_str()), -1);
	EXPECT_STREQ(dst, "ab");
	// Measuring without a destination needs memory as well, so even a single digit fails. fa must
	// therefore go on refusing after its first failure.
	EXPECT_EQ(zelk_snprintf(nullptr, 0, "%d", 1), -1);
}

// Records the size of the last reallocation, to see the text handed out shrunk.
size_t last_realloc_size;
void *recording_realloc(void *p, size_t n)
{
	last_realloc_size = n;
	// Asks for at least one byte, because realloc with size 0 may free the block and return NULL,
	// which would look like a failed allocation.
	return realloc(p, n ? n : 1);
}

TEST(Printf, AllocatingFrontEnds)
{
	char *s = nullptr;
	auto saved = zelk_realloc_fn;
	zelk_realloc_fn = recording_realloc;
	EXPECT_EQ(zelk_asprintf(&s, "%s-%d", "abc", 42), 6);
	// The hook is global, so it is put back before the ASSERT below, which could leave the test
	// early and affect later ones.
	zelk_realloc_fn = saved;
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "abc-42");
	// Six characters plus the terminator: the block handed out was cut to the exact size last.
	EXPECT_EQ(last_realloc_size, 7u);
	zelk_free(s);

	// Without an out pointer the text is formatted and dropped, and its length is still returned.
	EXPECT_EQ(zelk_asprintf(nullptr, "%s", "discarded"), 9);

	std::string big(1000, 'q');
	s = zelk_aprintf("<%s>", big.c_str());
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(std::string(s), "<" + big + ">");
	zelk_free(s);

	// every allocation failing in turn: -1 or NULL with the out pointer unchanged, or the whole text
	zelk_test::for_each_failing_allocation([&](long fail_at) {
		SCOPED_TRACE(fail_at);
		// The address of big serves as a recognisable marker. It is not read through, only
		// compared, to see that a failed call leaves out alone.
		char *out = (char *)&big;
		ssize_t n = zelk_asprintf(&out, "<%s>", big.c_str());
		if (n < 0) {
			EXPECT_EQ(out, (char *)&big);
		} else {
			// 1000 characters and the two angle brackets.
			EXPECT_EQ(n, 1002);
			EXPECT_EQ(std::string(out), "<" + big + ">");
			zelk_free(out);
		}
		// A second call in the same run, so the failing allocation can fall into either front-end.
		char *a = zelk_aprintf("%d", 5);
		if (a) {
			EXPECT_STREQ(a, "5");
		}
		// Runs for NULL too, when the allocation in aprintf was the one that failed.
		zelk_free(a);
	});
	failing_allocator fa(1, true);
	EXPECT_EQ(zelk_aprintf("%d", 5), nullptr);
	EXPECT_EQ(zelk_asprintf(nullptr, "%d", 5), -1);
}

TEST(Printf, FprintfWritesOnce)
{
	zelk_test::temp_dir dir;
	std::string name = dir.file("out.txt");
	FILE *fp = fopen(name.c_str(), "w");
	ASSERT_NE(fp, nullptr);
	std::string big(3000, 'z');
	EXPECT_EQ(zelk_fprintf(fp, "%s=%d\n", "a", 1), 4);
	EXPECT_EQ(zelk_fprintf(fp, "%s", ""), 0);
	// 3000 characters, two brackets and a newline make 3003.
	EXPECT_EQ(zelk_fprintf(fp, "[%s]\n", big.c_str()), 3003);
	{
		// Limited to this scope, so that failures end before the file is closed and read back.
		failing_allocator fa(1, true);
		// The failed call must write nothing at all: the final comparison expects the bracketed
		// text once, with no partial second copy.
		EXPECT_EQ(zelk_fprintf(fp, "[%s]\n", big.c_str()), -1);
	}
	// Closing flushes what stdio still holds, so it has to come before the file is read.
	ASSERT_EQ(fclose(fp), 0);
	EXPECT_EQ(zelk_test::temp_dir::read(name), "a=1\n[" + big + "]\n");
}

// ---- against glibc, over random formats of the subset both print alike ----

struct conversion {
	// The conversion as it goes into the format string. The other members describe the arguments
	// that must be passed with it, and the two have to agree or printf reads the wrong ones.
	std::string text;
	// Set when the text has a '*' in that place; only then is the matching number below passed,
	// ahead of the value.
	bool width_arg = false, precision_arg = false;
	int width = 0, precision = 0;
	// The C type the argument is passed as; none is for "%%", which takes no argument.
	enum { none, i32, i64, ll64, str, ptr } type = none;
	// Carries integers and pointer bits alike; with_args casts it to the type the conversion
	// reads.
	int64_t value = 0;
	const char *s = nullptr;
};

const char *const strings[] = {"", "a", "abc", "hello world", "0123456789abcdefghij", "tab\there"};
// These are pasted into the format itself, so they must not contain a percent sign.
const char *const literals[] = {"", "a", " ", "x=", ": ", "\r\n", "GET ", "[", "]"};

// Builds a conversion in the order C requires: flags, width, precision, length modifier, letter.
// It leaves out what C does not define and what the engine prints differently on purpose, since
// either would show up as a false mismatch.
conversion random_conversion(std::mt19937_64 &rng)
{
	// Gives 0 to n - 1, so n must be at least 1.
	auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
	conversion c;
	const char convs[] = "diouxXscp%";
	char conv = convs[pick(10)];
	if (conv == '%') {
		c.text = "%%";
		return c;
	}
	if (conv == 'p') {
		// only the plain form matches C, and only for non-NULL pointers
		c.text = "%p";
		c.type = conversion::ptr;
		// The set low bit keeps the pointer from being NULL, which glibc prints as "(nil)" and
		// this engine as "0x0".
		c.value = (int64_t)(rng() | 1);
		return c;
	}
	c.text = "%";
	bool numeric = conv != 's' && conv != 'c';
	// Adds none, one or two flags, repeats included. '0' is kept to numbers because C does not
	// define it for strings and characters.
	for (int n = pick(3); n > 0; n--)
		c.text += numeric && pick(2) ? '0' : '-';
	switch (pick(3)) {
	// Starts at 1, since a leading 0 would be read as a flag. A pick of 0 leaves the width out.
	case 1: c.text += std::to_string(1 + pick(25)); break;
	case 2:
		c.text += '*';
		c.width_arg = true;
		// From -25 to 25; a negative width means left-aligned, in C as here.
		c.width = pick(51) - 25;
		break;
	}
	if (conv != 'c')
		switch (pick(3)) {
		case 1: c.text += "." + std::to_string(pick(21)); break;
		case 2:
			c.text += ".*";
			c.precision_arg = true;
			// Never negative: C treats a negative precision as absent, while this engine takes it
			// as zero, as the "%.*d" row above shows.
			c.precision = pick(21);
			break;
		}
	if (conv == 's') {
		c.type = conversion::str;
		c.s = strings[pick((int)std::size(strings))];
	} else if (conv == 'c') {
		c.type = conversion::i32;
		// From 1 to 255. Zero is left out because a padded zero byte is printed differently from
		// C.
		c.value = 1 + pick(255);
	} else {
		const char *const lengths[] = {"", "hh", "h", "l", "ll", "z", "j", "t"};
		int l = pick(8);
		c.text += lengths[l];
		// The empty modifier, "hh" and "h" read an int after promotion, index 4 is "ll", and "l",
		// "z", "j" and "t" are passed as long, which has their size on this platform.
		c.type = l < 3 ? conversion::i32 : l == 4 ? conversion::ll64 : conversion::i64;
		// Values around the limits of 8, 16, 32 and 64 bits, where narrowing and signs go wrong
		// first; a short modifier such as "hh" then has to cut them down.
		const int64_t interesting[] = {
			0,       1,        -1,        9,         10,         99,         100,   127,
			128,     255,      256,       -128,      32767,      -32768,     65535, INT_MIN,
			INT_MAX, UINT_MAX, LLONG_MIN, LLONG_MAX, 1000000007, -999999999, 4096,  1LL << 40};
		switch (pick(3)) {
		case 0: c.value = interesting[pick((int)std::size(interesting))]; break;
		case 1: c.value = (int64_t)rng(); break;
		default: c.value = (int64_t)(rng() % 100000) - 50000; break;
		}
	}
	c.text += conv;
	return c;
}

// Calls f with the arguments the conversion takes, each of the type it reads.
template <class F> void with_args(const conversion &c, F f)
{
	// Turns the runtime description into a real argument list. The stars come first because printf
	// reads width, then precision, then the value.
	auto value = [&](auto... stars) {
		switch (c.type) {
		case conversion::none: f(stars...); break;
		case conversion::i32: f(stars..., (int)c.value); break;
		case conversion::i64: f(stars..., (long)c.value); break;
		case conversion::ll64: f(stars..., (long long)c.value); break;
		case conversion::str: f(stars..., c.s); break;
		case conversion::ptr: f(stars..., (void *)(uintptr_t)c.value); break;
		}
	};
	if (c.width_arg && c.precision_arg)
		value(c.width, c.precision);
	else if (c.width_arg)
		value(c.width);
	else if (c.precision_arg)
		value(c.precision);
	else
		value();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

// Formats the same arguments with both libraries and compares length and bytes. A conversion gives
// at most 25 characters and a literal at most 4, so two conversions and three literals stay within
// 62 of the 512 bytes.
template <class... A> void compare_with_libc(const std::string &fmt, A... args)
{
	char expected[512], got[512];
	int n = snprintf(expected, sizeof(expected), fmt.c_str(), args...);
	ssize_t m = zelk_snprintf(got, sizeof(got), fmt.c_str(), args...);
	ASSERT_LT(n, (int)sizeof(expected));
	// Has to stop here on a mismatch, because m is used as a string size below and a -1 would
	// become a huge number.
	ASSERT_EQ(m, n) << "format \"" << fmt << "\"";
	EXPECT_EQ(std::string(got, (size_t)m), std::string(expected, (size_t)n))
		<< "format \"" << fmt << "\"";
}

#pragma GCC diagnostic pop

TEST(Printf, AgreesWithLibcOnTheCommonSubset)
{
	// A fixed seed repeats the same formats on every run, so a mismatch can be reproduced.
	std::mt19937_64 rng(20261221);
	// A failed ASSERT only leaves compare_with_libc, so the loop checks for failures itself and
	// stops at the first instead of reporting thousands.
	for (int i = 0; i < 20000 && !::testing::Test::HasFailure(); i++) {
		// Two conversions per format, so that a first one taking too many or too few arguments
		// spoils the output of the second.
		conversion a = random_conversion(rng), b = random_conversion(rng);
		std::string fmt = std::string(literals[rng() % std::size(literals)]) + a.text +
		                  literals[rng() % std::size(literals)] + b.text +
		                  literals[rng() % std::size(literals)];
		// The outer call supplies the arguments of a and the inner one those of b, which keeps
		// them in format order; with stars in both, six arguments are passed.
		with_args(a, [&](auto... first) {
			with_args(b, [&](auto... second) { compare_with_libc(fmt, first..., second...); });
		});
	}
}

} // namespace
