// Base64 encoding and lenient decoding in both alphabets.
#include "failmalloc.h"

#include <zelk.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

// Checks base64 text against fixed tables in both directions, along with the length functions that
// size the buffers. This helper sizes its output with the decoded-length call, decodes into it,
// checks the terminator and cuts the result to the returned count; the table tests compare that
// with the expected bytes. The allocating variants must give the same results and their memory
// goes back through zelk_free. The last test repeats them while allocations fail.
std::string decode(const std::string &text)
{
	// The filler is not zero, so a NUL found at out[n] must have been written by the decoder.
	std::string out(zelk_base64_get_decoded_length(text.size()), '\x7F');
	size_t n = zelk_base64_decode(out.data(), text.data(), text.size());
	// The count leaves out the NUL, so it has to stay below the buffer size.
	EXPECT_LT(n, out.size());
	EXPECT_EQ(out[n], 0);
	return out.substr(0, n);
}

TEST(Base64, EncodesAndDecodesBothAlphabets)
{
	struct {
		std::string bytes;
		const char *standard, *urlsafe;
	} cases[] = {
	        {"", "", ""},
	        {"f", "Zg==", "Zg=="},
	        {"fo", "Zm8=", "Zm8="},
	        {"foo", "Zm9v", "Zm9v"},
	        {"foob", "Zm9vYg==", "Zm9vYg=="},
	        {"fooba", "Zm9vYmE=", "Zm9vYmE="},
	        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
	        {"\xFB\xFF\xBF", "+/+/", "-_-_"},
	        {"\xFB\xFF", "+/8=", "-_8="},
	        {std::string("\x00\xFF\x00\xFE", 4), "AP8A/g==", "AP8A_g=="},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.standard);
		size_t size = zelk_base64_get_encoded_length(c.bytes.size());
		// The length includes the NUL: "foob" has 4 bytes, encodes to 8 characters and needs 9. It
		// must hold before the buffer below is sized from it.
		ASSERT_EQ(size, strlen(c.standard) + 1);
		std::string out(size + 1, '\x7F');

		EXPECT_EQ(zelk_base64_encode(out.data(), c.bytes.data(), c.bytes.size()), size - 1);
		EXPECT_STREQ(out.c_str(), c.standard);
		EXPECT_EQ(out[size], '\x7F'); // nothing beyond the NUL
		EXPECT_EQ(zelk_base64_urlencode(out.data(), c.bytes.data(), c.bytes.size()), size - 1);
		EXPECT_STREQ(out.c_str(), c.urlsafe);

		char *alloc = zelk_base64_encode_alloc(c.bytes.data(), c.bytes.size());
		ASSERT_NE(alloc, nullptr);
		EXPECT_STREQ(alloc, c.standard);
		zelk_free(alloc);

		EXPECT_EQ(decode(c.standard), c.bytes);
		EXPECT_EQ(decode(c.urlsafe), c.bytes);
		EXPECT_TRUE(zelk_base64_is_string(c.standard));
		EXPECT_TRUE(zelk_base64_is_string(c.urlsafe));
	}
}

TEST(Base64, Lengths)
{
	// Encoding takes 4 characters per started group of 3 bytes, decoding 3 bytes per started group
	// of 4 characters, each plus a NUL. For n = 7 that is 4 x 3 + 1 = 13 and 3 x 2 + 1 = 7.
	struct {
		size_t n, encoded, decoded;
	} cases[] = {{0, 1, 1}, {1, 5, 4}, {2, 5, 4},  {3, 5, 4},  {4, 9, 4},
	             {5, 9, 7}, {6, 9, 7}, {7, 13, 7}, {8, 13, 7}, {9, 13, 10}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.n);
		EXPECT_EQ(zelk_base64_get_encoded_length(c.n), c.encoded);
		EXPECT_EQ(zelk_base64_get_decoded_length(c.n), c.decoded);
	}
}

TEST(Base64, LenientDecoding)
{
	struct {
		const char *text;
		std::string bytes;
	} cases[] = {
	        {"AAAA", std::string(3, '\0')},
	        {"QQ==", "A"},
	        {"QQ", "A"},
	        {"Zm9v\r\n", "foo"},
	        {"Zm9vYg==  \n", "foob"},
	        {"+/-_", "\xFB\xFF\xBF"}, // the alphabets mixed
	        {"Zm*v", "f\x60/"},       // a stray character counts as 0
	        {"Q", "\x40"},            // a lone character still gives a byte
	        {"QUE", "AA"},            // a zero third byte is dropped
	        {"QUF", "AA@"},
	        {"QR", "A\x10"}, // a non-zero second byte is kept
	        {"====", ""},
	        {"Zm9v\nYmFy", "foo\x01\x89\x85\xC8"}, // a line end inside shifts the groups
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(::testing::PrintToString(c.text));
		EXPECT_EQ(decode(c.text), c.bytes);

		// A value no case expects, so a length left unset shows up.
		size_t len = 99;
		char *alloc = zelk_base64_decode_alloc(c.text, strlen(c.text), &len);
		ASSERT_NE(alloc, nullptr);
		// Built from pointer and length because decoded data may hold zeros, as "AAAA" does.
		EXPECT_EQ(std::string(alloc, len), c.bytes);
		EXPECT_EQ(alloc[len], 0);
		zelk_free(alloc);
	}
	char *alloc = zelk_base64_decode_alloc("Zm8=", 4, nullptr);
	ASSERT_NE(alloc, nullptr);
	EXPECT_STREQ(alloc, "fo");
	zelk_free(alloc);
}

TEST(Base64, IsString)
{
	// Padding may only end the text and is at most two characters long, but the length need not be
	// a multiple of four: "Q" passes.
	struct {
		const char *text;
		int is;
	} cases[] = {
	        {"QUE=", 1}, {"QQ==", 1},  {"Q", 1},     {"", 1},    {"-_+/", 1},     {"Q=x", 0},
	        {"Q=Q=", 0}, {"QQ===", 0}, {"QQ== ", 0}, {"Q Q", 0}, {"\xC3\xA9", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(zelk_base64_is_string(c.text), c.is);
	}
	EXPECT_EQ(zelk_base64_is_string(nullptr), 0);
}

TEST(Base64, FormattedAndFailingAllocations)
{
	char *s = zelk_base64_encode_printf_alloc("%s:%s", "Aladdin", "open sesame");
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
	zelk_free(s);

	// A null result is accepted here; a non-null one must hold the complete text, not a partial
	// one.
	zelk_test::for_each_failing_allocation([](long) {
		if (char *e = zelk_base64_encode_printf_alloc("%s:%d", "user", 7)) {
			EXPECT_STREQ(e, "dXNlcjo3");
			zelk_free(e);
		}
		if (char *e = zelk_base64_encode_alloc("ab", 2)) {
			EXPECT_STREQ(e, "YWI=");
			zelk_free(e);
		}
		if (char *d = zelk_base64_decode_alloc("YWI=", 4, nullptr)) {
			EXPECT_STREQ(d, "ab");
			zelk_free(d);
		}
	});
}

} // namespace
