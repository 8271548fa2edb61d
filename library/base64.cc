// Base64 in the standard and URL-safe alphabets; the decoder takes either.
#include "private.h"

#include <array>
#include <cstdint>

using namespace zelk;

namespace
{

// Translates bytes to Base64 text and back with lookup tables built at compile time. Both public
// encoders share one routine and differ only in the alphabet they pass. The allocating variants
// check the size for overflow, allocate by the matching length function and then call the plain
// variants, which trust the caller to supply a large enough buffer. Encoder and decoder both end
// their output with a NUL that the returned length leaves out.
constexpr char standard_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlsafe_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The 6-bit value of each character of both alphabets, -1 for every other byte.
constexpr std::array<int8_t, 256> decode_table = [] {
	std::array<int8_t, 256> t{};
	// Zero is the value of 'A', so bytes outside the alphabets need a different marker.
	t.fill(-1);
	for (int i = 0; i < 64; i++) {
		t[(unsigned char)standard_alphabet[i]] = (int8_t)i;
		t[(unsigned char)urlsafe_alphabet[i]] = (int8_t)i;
	}
	return t;
}();

inline bool is_base64(unsigned char c)
{
	return decode_table[c] >= 0;
}
// Characters that are no Base64 inside the text count as 0: the decoder does not validate.
constexpr std::array<uint8_t, 256> value_table = [] {
	std::array<uint8_t, 256> t{};
	for (int i = 0; i < 256; i++)
		t[i] = decode_table[i] < 0 ? 0 : (uint8_t)decode_table[i];
	return t;
}();
inline unsigned value(unsigned char c)
{
	return value_table[c];
}

size_t encode(char *dst, const unsigned char *src, size_t n, const char *alphabet)
{
	char *d = dst;
	for (; n >= 3; n -= 3, src += 3) {
		*d++ = alphabet[src[0] >> 2];
		*d++ = alphabet[((src[0] & 0x03) << 4) | (src[1] >> 4)];
		*d++ = alphabet[((src[1] & 0x0F) << 2) | (src[2] >> 6)];
		*d++ = alphabet[src[2] & 0x3F];
	}
	// A remainder is padded to four characters: the two bytes "Ma" give the values 19, 22 and 4,
	// hence "TWE=".
	if (n == 2) {
		*d++ = alphabet[src[0] >> 2];
		*d++ = alphabet[((src[0] & 0x03) << 4) | (src[1] >> 4)];
		*d++ = alphabet[(src[1] & 0x0F) << 2];
		*d++ = '=';
	} else if (n == 1) {
		*d++ = alphabet[src[0] >> 2];
		*d++ = alphabet[(src[0] & 0x03) << 4];
		*d++ = '=';
		*d++ = '=';
	}
	*d = 0;
	return (size_t)(d - dst);
}

} // namespace

size_t zelk_base64_encode(char *dst, const void *src, size_t n)
{
	return encode(dst, (const unsigned char *)src, n, standard_alphabet);
}

size_t zelk_base64_urlencode(char *dst, const void *src, size_t n)
{
	return encode(dst, (const unsigned char *)src, n, urlsafe_alphabet);
}

size_t zelk_base64_get_encoded_length(size_t n)
{
	// Counts every started group of three, plus the NUL: 4 bytes need 2 * 4 + 1 = 9.
	return ((n + 2) / 3) * 4 + 1;
}

size_t zelk_base64_get_decoded_length(size_t n)
{
	// An upper bound, rounding up to whole groups of four: 5 characters reserve 2 * 3 + 1 = 7
	// bytes, though they decode to at most 4.
	return ((n + 3) / 4) * 3 + 1;
}

char *zelk_base64_encode_alloc(const void *src, size_t n)
{
	// Up to this limit neither n + 2 nor the multiplication by 4 and the final + 1 can wrap around
	// in the length calculation.
	if (n > (SIZE_MAX - 1) / 4 * 3 - 2)
		return nullptr;
	char *dst = (char *)zelk_malloc(zelk_base64_get_encoded_length(n));
	if (dst)
		zelk_base64_encode(dst, src, n);
	return dst;
}

char *zelk_base64_encode_vprintf_alloc(const char *fmt, va_list args)
{
	char *text;
	ssize_t len = zelk_vasprintf(&text, fmt, args);
	if (len < 0)
		return nullptr;
	char *encoded = zelk_base64_encode_alloc(text, (size_t)len);
	zelk_free(text);
	return encoded;
}

char *zelk_base64_encode_printf_alloc(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	char *encoded = zelk_base64_encode_vprintf_alloc(fmt, args);
	va_end(args);
	return encoded;
}

size_t zelk_base64_decode(void *dst, const char *src, size_t n)
{
	const unsigned char *s = (const unsigned char *)src;
	unsigned char *d = (unsigned char *)dst;

	// padding, line ends and blanks at the end
	while (n > 0 && !is_base64(s[n - 1]))
		n--;

	// Four 6-bit values form one 24-bit number, which is written out as three bytes, highest
	// first.
	for (; n >= 4; n -= 4, s += 4) {
		unsigned v = value(s[0]) << 18 | value(s[1]) << 12 | value(s[2]) << 6 | value(s[3]);
		*d++ = (unsigned char)(v >> 16);
		*d++ = (unsigned char)(v >> 8);
		*d++ = (unsigned char)v;
	}

	if (n == 3) {
		*d++ = (unsigned char)(value(s[0]) << 2 | value(s[1]) >> 4);
		*d++ = (unsigned char)(value(s[1]) << 4 | value(s[2]) >> 2);
		// Three characters carry 18 bits, two more than two bytes hold. Leftover bits that are
		// zero are dropped; others become an extra byte. "TWE" ends in value 4 and yields two
		// bytes, while "TWF" ends in 5 and adds 0x40.
		if (unsigned char last = (unsigned char)(value(s[2]) << 6))
			*d++ = last;
	} else if (n == 2) {
		*d++ = (unsigned char)(value(s[0]) << 2 | value(s[1]) >> 4);
		if (unsigned char last = (unsigned char)(value(s[1]) << 4))
			*d++ = last;
	} else if (n == 1) {
		*d++ = (unsigned char)(value(s[0]) << 2);
	}

	*d = 0;
	return (size_t)(d - (unsigned char *)dst);
}

char *zelk_base64_decode_alloc(const char *src, size_t n, size_t *out_len)
{
	// The first test keeps n + 3 from wrapping, which the second relies on; the second covers the
	// multiplication by 3 and the NUL.
	if (n > SIZE_MAX - 3 || (n + 3) / 4 > (SIZE_MAX - 1) / 3)
		return nullptr;
	char *dst = (char *)zelk_malloc(zelk_base64_get_decoded_length(n));
	if (!dst)
		return nullptr;
	size_t len = zelk_base64_decode(dst, src, n);
	// Decoded data may contain zero bytes, so strlen on the result can fall short of this length.
	if (out_len)
		*out_len = len;
	return dst;
}

// Returns 1 for characters of either alphabet, even mixed, followed by at most two '='. The length
// need not be a multiple of four: "TWE" and "TWE=" both pass, as does the empty string, but "TW=E"
// fails because text follows the padding.
int zelk_base64_is_string(const char *s)
{
	if (!s)
		return 0;
	const unsigned char *p = (const unsigned char *)s;
	// NUL is no Base64, so a group of four stops at the end
	while (is_base64(p[0]) && is_base64(p[1]) && is_base64(p[2]) && is_base64(p[3]))
		p += 4;
	while (is_base64(*p))
		p++;
	for (int pad = 0; pad < 2 && *p == '='; pad++)
		p++;
	return *p == 0;
}
