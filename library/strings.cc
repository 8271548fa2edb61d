// Bounded copies, NULL-safe compares and small text transformations.
#include "private.h"

#include <array>
#include <strings.h>

using namespace zelk;

// Copies text into bounded buffers, orders strings that may be NULL, and rewrites or encodes small
// texts. The copy functions differ mainly in how a short buffer shows: by a cut count, a heap copy
// or the full source length. The compares settle NULL first and then compare bytes; those ending
// in _ascii fold case through a constant table, independent of the locale.
size_t zelk_strmemcpy(char *dst, size_t dstsize, const void *src, size_t n)
{
	if (!dst || !dstsize)
		return 0;
	if (!src || !n) {
		*dst = 0;
		return 0;
	}
	if (n >= dstsize)
		n = dstsize - 1;
	// memmove lets source and destination overlap.
	memmove(dst, src, n);
	dst[n] = 0;
	return n;
}

// Returns dst when the text fits, otherwise the result of zelk_strmemdup; the caller compares the
// result with dst to know whether there is something to free.
void *zelk_strmemcpy_a(char *dst, size_t dstsize, const void *src, size_t n)
{
	// The strict compare leaves room for the terminator: 15 bytes fit a buffer of 16, 16 bytes do
	// not.
	if (n < dstsize) {
		memcpy(dst, src, n);
		dst[n] = 0;
		return dst;
	}
	return zelk_strmemdup(src, n);
}

size_t zelk_strlcpy(char *dst, const char *src, size_t size)
{
	// A NULL source leaves dst untouched, without even a terminator.
	if (!src)
		return 0;
	if (!dst || !size)
		return strlen(src);
	const char *s = src;
	for (; *s && size > 1; size--)
		*dst++ = *s++;
	*dst = 0;
	// The length passed so far plus the uncopied rest is the full source length. "hello" with size
	// 4 stores "hel" and returns 3 + 2 = 5; a result of at least size means truncation.
	return (size_t)(s - src) + strlen(s);
}

// Returns the bytes stored, not the source length: "hello" with size 4 gives 3.
ssize_t zelk_strscpy(char *dst, const char *src, size_t size)
{
	if (!dst || !size)
		return -1;
	if (!src) {
		*dst = 0;
		return 0;
	}
	size_t n = 0;
	for (; src[n] && n < size - 1; n++)
		dst[n] = src[n];
	dst[n] = 0;
	return (ssize_t)n;
}

// The NULL rules shared by every compare: equal when both are NULL, NULL first.
#define NULL_ORDER(a, b)                                                                           \
	do {                                                                                       \
		if (!(a))                                                                          \
			return (b) ? -1 : 0;                                                       \
		if (!(b))                                                                          \
			return 1;                                                                  \
	} while (0)

int zelk_strcmp(const char *a, const char *b)
{
	// The macro returns from this function itself, so strcmp sees only non-NULL strings.
	NULL_ORDER(a, b);
	return strcmp(a, b);
}

int zelk_strncmp(const char *a, const char *b, size_t n)
{
	NULL_ORDER(a, b);
	return strncmp(a, b, n);
}

int zelk_strcasecmp(const char *a, const char *b)
{
	NULL_ORDER(a, b);
	return strcasecmp(a, b);
}

int zelk_strncasecmp(const char *a, const char *b, size_t n)
{
	NULL_ORDER(a, b);
	return strncasecmp(a, b, n);
}

namespace {

constexpr std::array<unsigned char, 256> make_lower()
{
	std::array<unsigned char, 256> t{};
	for (int c = 0; c < 256; c++)
		t[c] = ascii_tolower((unsigned char)c);
	return t;
}
constexpr std::array<unsigned char, 256> lower = make_lower();

} // namespace

int zelk_strcasecmp_ascii(const char *a, const char *b)
{
	NULL_ORDER(a, b);
	const unsigned char *s1 = (const unsigned char *)a, *s2 = (const unsigned char *)b;
	for (;; s1++, s2++) {
		// A string that ends first has 0 here against a nonzero byte, so the loop stops before
		// reading past either terminator.
		int d = lower[*s1] - lower[*s2];
		if (d || !*s1)
			return d;
	}
}

int zelk_strncasecmp_ascii(const char *a, const char *b, size_t n)
{
	NULL_ORDER(a, b);
	const unsigned char *s1 = (const unsigned char *)a, *s2 = (const unsigned char *)b;
	for (; n; n--, s1++, s2++) {
		int d = lower[*s1] - lower[*s2];
		if (d || !*s1)
			return d;
	}
	return 0;
}

int zelk_match_tail(const char *s, const char *tail)
{
	size_t ls = strlen(s), lt = strlen(tail);
	// The length test must come first: it keeps the start pointer inside s. An empty tail matches
	// every string.
	return lt <= ls && !memcmp(s + ls - lt, tail, lt);
}

int zelk_match_tail_nocase(const char *s, const char *tail)
{
	size_t ls = strlen(s), lt = strlen(tail);
	return lt <= ls && !zelk_strcasecmp_ascii(s + ls - lt, tail);
}

char *zelk_strtolower(char *s)
{
	if (s)
		for (char *p = s; *p; p++)
			*p = (char)ascii_tolower((unsigned char)*p);
	return s;
}

void zelk_memtohex(const unsigned char *src, size_t n, char *dst, size_t size)
{
	static constexpr char digits[] = "0123456789abcdef";
	if (!src || !dst || !size)
		return;
	size_t whole = n;
	bool half = false;
	// The full output needs 2 * n + 1 bytes. For n = 3, size 6 gives two whole bytes and a half,
	// five digits; size 5 gives four digits.
	if (2 * n >= size) {
		whole = (size - 1) / 2;
		half = !(size & 1); // an even size leaves room for one more digit
	}
	char *d = dst;
	for (size_t i = 0; i < whole; i++) {
		*d++ = digits[src[i] >> 4];
		*d++ = digits[src[i] & 15];
	}
	if (half)
		*d++ = digits[src[whole] >> 4];
	*d = 0;
}

int zelk_percent_unescape(char *s)
{
	int decoded = 0;
	// The writer never overtakes the reader, since three bytes become one, so decoding works in
	// place: "%41b" becomes "Ab".
	unsigned char *r = (unsigned char *)s, *w = r;
	while (*r) {
		// Evaluation stops at the first non-digit, so a "%" near the end never reads beyond the
		// terminator.
		if (*r == '%' && ascii_isxdigit(r[1]) && ascii_isxdigit(r[2])) {
			*w++ = (unsigned char)(hex_value(r[1]) << 4 | hex_value(r[2]));
			r += 3;
			decoded = 1;
		} else
			*w++ = *r++;
	}
	*w = 0;
	return decoded;
}
