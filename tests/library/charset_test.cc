// Charset conversion, UTF-8 checks and IDNA host names.
// test-labels: threads
#include "failmalloc.h"

#include <zelk.h>

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <thread>

namespace
{

std::string logged;
void capture(const char *text, size_t len)
{
	logged.append(text, len);
}

// Routes the error logger into `logged` for the length of a test.
class CharsetTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		logged.clear();
		zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), capture);
	}
	void TearDown() override { zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), nullptr); }
};

// iconv writes the byte-order mark in the host's order.
std::string utf32_bom_a()
{
	if constexpr (std::endian::native == std::endian::little)
		return std::string("\xFF\xFE\x00\x00\x61\x00\x00\x00", 8);
	else
		return std::string("\x00\x00\xFE\xFF\x00\x00\x00\x61", 8);
}

TEST_F(CharsetTest, MemiconvConverts)
{
	struct {
		const char *from, *to;
		std::string in, out;
		int rc;
		const char *message; // start of the error line, "" for none
	} cases[] = {
	        {nullptr, "utf-8", "\xE9", "\xC3\xA9", 0, ""},
	        {"windows-1252", "UTF-8", "\x80 caf\xE9", "\xE2\x82\xAC caf\xC3\xA9", 0, ""},
	        {"utf-8", nullptr, "caf\xC3\xA9", "caf\xE9", 0, ""},
	        {"utf-8", "iso-8859-1", "", "", 0, ""},
	        // the same name in other case copies: invalid bytes pass, so iconv never saw them
	        {"UTF-8", "utf-8", std::string("\xFF\x00x", 3), std::string("\xFF\x00x", 3), 0, ""},
	        // one input byte, eight output bytes with the byte-order mark: the first area is too small
	        {"utf-8", "UTF-32", "a", utf32_bom_a(), 0, ""},
	        {"utf-8", "UTF-16LE", "\xE2\x82\xAC\xF0\x9F\x98\x80",
	         std::string("\xAC\x20\x3D\xD8\x00\xDE", 6), 0, ""},
	        {"utf-8", "iso-8859-1", "\xE2\x82\xAC", "", -1,
	         "Failed to transcode 'utf-8' string into 'iso-8859-1' ("},
	        {"utf-8", "utf-16", "ab\xC3", "", -1, "Failed to transcode 'utf-8' string into 'utf-16' ("},
	        {"no-such-charset", "utf-8", "abc", "", -1,
	         "Failed to prepare transcoding 'no-such-charset' into 'utf-8' ("},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.from ? c.from : "NULL") + " -> " + (c.to ? c.to : "NULL"));
		logged.clear();
		char *out = (char *)"untouched";
		size_t len = 99;
		ASSERT_EQ(zelk_memiconv(c.from, c.in.data(), c.in.size(), c.to, &out, &len), c.rc);
		EXPECT_EQ(logged.compare(0, strlen(c.message), c.message), 0) << logged;
		if (!*c.message) {
			EXPECT_EQ(logged, "");
		}
		if (c.rc) {
			EXPECT_EQ(out, nullptr);
			EXPECT_EQ(len, 0u);
			continue;
		}
		ASSERT_NE(out, nullptr);
		EXPECT_EQ(std::string(out, len), c.out);
		EXPECT_EQ(out[len], 0);
		zelk_free(out);

		// without out pointers the conversion still runs and reports
		EXPECT_EQ(zelk_memiconv(c.from, c.in.data(), c.in.size(), c.to, nullptr, nullptr), 0);
	}
	EXPECT_EQ(zelk_memiconv("utf-8", nullptr, 0, "utf-16", nullptr, nullptr), ZELK_E_INVALID_VALUE);
}

TEST_F(CharsetTest, MemiconvSurvivesEveryFailingAllocation)
{
	for (const char *to : {"UTF-32", "utf-8"}) {
		SCOPED_TRACE(to);
		zelk_test::for_each_failing_allocation([to](long) {
			char *out = nullptr;
			size_t len = 0;
			int rc = zelk_memiconv("UTF-8", "a\xC3\xA9", 3, to, &out, &len);
			if (rc == 0) {
				EXPECT_NE(out, nullptr);
				zelk_free(out);
			} else {
				EXPECT_EQ(rc, ZELK_E_NO_MEMORY);
			}
		});
	}
}

// Descriptors may be kept between calls; nothing of an earlier call may show in a later one.
TEST_F(CharsetTest, CallsAreIndependent)
{
	// a failure in the middle of a shifted sequence, then plain text through the same pair
	const char shifted[] = "\x1b$BF|\x80";
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE(round);
		EXPECT_EQ(zelk_memiconv("ISO-2022-JP", shifted, strlen(shifted), "utf-8", nullptr, nullptr),
		          -1);
		char *s = zelk_striconv("abc", "ISO-2022-JP", "utf-8");
		ASSERT_NE(s, nullptr);
		EXPECT_STREQ(s, "abc");
		zelk_free(s);
		// the other direction: no escape sequence left over from a failed conversion
		EXPECT_EQ(zelk_utf8_to_str("\xE6\x97\xA5\xFF", "ISO-2022-JP"), nullptr);
		s = zelk_utf8_to_str("abc", "ISO-2022-JP");
		ASSERT_NE(s, nullptr);
		EXPECT_STREQ(s, "abc");
		zelk_free(s);
	}

	// more pairs than a thread might keep, in turn
	const char *charsets[] = {"iso-8859-1", "ISO-8859-15", "windows-1252",
	                          "CP850",      "UTF-16LE",    "UTF-32BE"};
	for (int round = 0; round < 2; round++) {
		for (const char *cs : charsets) {
			SCOPED_TRACE(cs);
			size_t len;
			char *out;
			ASSERT_EQ(zelk_memiconv("utf-8", "\xC3\xA9", 2, cs, &out, &len), 0);
			char *back = nullptr;
			ASSERT_EQ(zelk_memiconv(cs, out, len, "UTF-8", &back, nullptr), 0);
			EXPECT_STREQ(back, "\xC3\xA9");
			zelk_free(out);
			zelk_free(back);
		}
	}

	// a pair that cannot be opened says so every time
	logged.clear();
	EXPECT_EQ(zelk_str_to_utf8("x", "bogus-charset"), nullptr);
	EXPECT_EQ(zelk_str_to_utf8("x", "bogus-charset"), nullptr);
	const std::string line = "Failed to prepare transcoding 'bogus-charset' into 'utf-8' (";
	EXPECT_EQ(logged.find(line), 0u) << logged;
	EXPECT_NE(logged.find(line, 1), std::string::npos) << logged;

	// threads convert side by side; whatever a thread keeps goes with it (the leak check sees)
	std::thread workers[4];
	for (auto &w : workers)
		w = std::thread([] {
			for (int i = 0; i < 200; i++) {
				char *s = zelk_str_to_utf8("caf\xE9", i & 1 ? "windows-1252" : nullptr);
				EXPECT_STREQ(s, "caf\xC3\xA9");
				zelk_free(s);
			}
		});
	for (auto &w : workers)
		w.join();
}

TEST_F(CharsetTest, StringFrontEnds)
{
	char *s = zelk_str_to_utf8("\xE9t\xE9", nullptr);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "\xC3\xA9t\xC3\xA9");
	zelk_free(s);

	s = zelk_utf8_to_str("\xC3\xA9t\xC3\xA9", "ISO-8859-15");
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "\xE9t\xE9");
	zelk_free(s);

	EXPECT_EQ(zelk_striconv(nullptr, "utf-8", "utf-16"), nullptr);
	EXPECT_EQ(zelk_utf8_to_str("\xE2\x82\xAC", "iso-8859-1"), nullptr);

	char *local = zelk_local_charset_encoding();
	ASSERT_NE(local, nullptr);
	EXPECT_NE(*local, 0);
	zelk_free(local);
}

TEST(Utf8, ValidityAndNeedForEncoding)
{
	struct {
		const char *text;
		bool valid, needs_encoding;
	} cases[] = {
	        {"", true, false},
	        {"abc", true, false},
	        {"\xC3\xA9", true, true},
	        {"\xE2\x82\xAC", true, true},
	        {"\xF0\x9F\x98\x80x", true, true},
	        {"\xC0\x80", true, true}, // overlong forms pass
	        {"a\xC3", false, true},   // the NUL is no continuation byte
	        {"\xE2\x82", false, true},
	        {"\xE2\x82x", false, true},
	        {"\x80", false, true},
	        {"\xF8\x80\x80\x80\x80", false, true},
	        {"\xFF", false, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(::testing::PrintToString(c.text));
		EXPECT_EQ(zelk_str_is_valid_utf8(c.text), c.valid);
		EXPECT_EQ(zelk_str_needs_encoding(c.text), c.needs_encoding);
	}
	EXPECT_FALSE(zelk_str_is_valid_utf8(nullptr));
	EXPECT_FALSE(zelk_str_needs_encoding(nullptr));
}

TEST_F(CharsetTest, HostNamesToAscii)
{
	const char *plain = "example.com";
	EXPECT_EQ(zelk_str_to_ascii(plain), plain);
	EXPECT_EQ(zelk_str_to_ascii(nullptr), nullptr);

	struct {
		const char *host, *ascii;
	} cases[] = {
	        {"b\xC3\xBC"
	         "cher.example",
	         "xn--bcher-kva.example"},
	        {"fa\xC3\x9F.de", "xn--fa-hia.de"}, // non-transitional: the sharp s stays
	        {"M\xC3\x9CNCHEN.de", "xn--mnchen-3ya.de"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.ascii);
		const char *ascii = zelk_str_to_ascii(c.host);
		ASSERT_NE(ascii, c.host);
		EXPECT_STREQ(ascii, c.ascii);
		zelk_free((void *)ascii);
	}
	EXPECT_EQ(logged, "");

	// a label may not begin with a hyphen in either mode
	const char *bad = "-\xC3\xBC.example";
	EXPECT_EQ(zelk_str_to_ascii(bad), bad);
	EXPECT_EQ(logged.rfind("toASCII(-\xC3\xBC.example) failed (-", 0), 0u) << logged;
}

} // namespace
