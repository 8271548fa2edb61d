// CSS tokenizer and URL extraction: URLs with their offsets, token values and lengths, the flex
// oracle on random input, the callbacks and the file readers.
#include "css_oracle.h"
#include "failmalloc.h"
#include "log_capture.h"
#include "private.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace zelk_test;
using namespace std::string_literals;

namespace
{

// Checks the CSS tokenizer and the URL scan against fixed tables, against a second implementation
// on random input, and through the readers for files, pipes and standard input. The helpers copy
// each input to a heap block of its exact size, run the library over it and collect plain values,
// either URLs with their byte offsets or tokens with their lengths. These compare with == and
// print themselves, so a failed check shows both sides. Later tests cover null callbacks,
// @charset, failing allocations and large constructs that are never closed.
struct found_url {
	std::string url;
	size_t offset;
	bool operator==(const found_url &o) const { return url == o.url && offset == o.offset; }
};

// gtest finds this operator through the argument's namespace and uses it to print the elements of
// a failed vector comparison, so it has to stay in the same namespace as the type.
std::ostream &operator<<(std::ostream &os, const found_url &u)
{
	return os << "{\"" << u.url << "\", " << u.offset << "}";
}

// What the callbacks saw, with the checks every URL must pass: it is the input's own bytes at its
// offset, inside the input, and offsets increase.
struct scan_result {
	// Only a scan of a buffer sets these two fields. on_url depends on them, so a scan whose block
	// the test cannot see needs another callback.
	const char *input = nullptr;
	size_t length = 0;
	std::vector<found_url> urls;
	std::vector<std::string> encodings;

	static void on_url(void *self, const char *url, size_t len, size_t offset)
	{
		auto *r = static_cast<scan_result *>(self);
		// Both sides are char pointers, so this compares addresses and not text: the callback must
		// hand out a place inside the input, not a copy.
		EXPECT_EQ(url, r->input + offset);
		EXPECT_LE(offset + len, r->length);
		if (!r->urls.empty()) {
			EXPECT_GT(offset, r->urls.back().offset);
		}
		// The text is copied because the scanned block is freed before the caller sees the result.
		r->urls.push_back({std::string(url, len), offset});
	}
	static void on_encoding(void *self, const char *name, size_t len)
	{
		static_cast<scan_result *>(self)->encodings.emplace_back(name, len);
	}
};

// An exact-size heap block, so ASan sees a read past the length.
std::unique_ptr<char[]> exact_copy(const std::string &s)
{
	std::unique_ptr<char[]> p(new char[s.size() ? s.size() : 1]);
	// No closing NUL is copied, so code that looks for one instead of obeying the length runs off
	// the block.
	memcpy(p.get(), s.data(), s.size());
	return p;
}

scan_result scan(const std::string &input)
{
	auto copy = exact_copy(input);
	scan_result r;
	r.input = copy.get();
	r.length = input.size();
	zelk_css_parse_buffer(copy.get(), input.size(), scan_result::on_url, scan_result::on_encoding, &r);
	// The block dies when this function returns while the result lives on, so the pointer is
	// cleared.
	r.input = nullptr;
	return r;
}

// A byte that forms no larger token has its own code as value, such as ')' with length 1, or 0 for
// a NUL byte.
struct token {
	int value;
	size_t length;
	bool operator==(const token &o) const { return value == o.value && length == o.length; }
};

std::ostream &operator<<(std::ostream &os, const token &t)
{
	return os << t.value << "/" << t.length;
}

// The library's tokens; the lengths sum to the input's, but for an unterminated comment at the end.
std::vector<token> tokens(const std::string &input)
{
	auto copy = exact_copy(input);
	std::vector<token> out;
	size_t pos = 0, len;
	while (pos < input.size()) {
		// Every call starts at the end of the token before it and is told only how many bytes
		// remain. A length of 0 means that no token was found, and stopping there also keeps the
		// loop from running for ever.
		int value = zelk_css_next_token(copy.get() + pos, input.size() - pos, &len);
		if (!len)
			break;
		out.push_back({value, len});
		pos += len;
	}
	if (pos < input.size()) {
		EXPECT_EQ(input.compare(pos, 2, "/*"), 0) << "only a comment may be dropped, at " << pos;
		EXPECT_EQ(input.find("*/", pos + 2), std::string::npos)
		        << "the dropped comment is unterminated";
	}
	return out;
}

std::vector<token> oracle_tokens(const std::string &input)
{
	std::vector<token> out;
	for (auto t : css_oracle_tokens(input.data(), input.size()))
		out.push_back({t.value, t.length});
	return out;
}

TEST(CssUrls, OffsetsAndTexts)
{
	// An offset points at the first byte of the URL itself, after blanks and quote. In the first
	// row url( starts at 13, the blank is at 17 and the quote at 18, which gives 19. Escapes are
	// not decoded: the text is reported as it stands in the input.
	static const struct {
		const char *name;
		// A std::string with the s suffix keeps NUL bytes inside the input, where a plain literal
		// would be cut at the first one. One input is split into two literals because "\x18b"
		// would be read as a single escape.
		std::string input;
		std::vector<found_url> urls;
	} cases[] = {
	        {"blanks and quotes inside url()", "a{background:url( 'img/a.png' )}", {{"img/a.png", 19}}},
	        {"string after @import", "@import 'b.css';", {{"b.css", 9}}},
	        {"url() after @import", "@import url(c.css) screen;", {{"c.css", 12}}},
	        {"either case, either quote", "url('x') URL(y) uRl(\"z\")", {{"x", 5}, {"y", 13}, {"z", 21}}},
	        {"empty", "url() url( ) url('')", {{"", 4}, {"", 10}, {"", 18}}},
	        {"blank inside an unquoted URL", "url(x y) url(z)", {{"z", 13}}},
	        {"quoted URL keeps its blanks", "url(\" a b \")", {{" a b ", 5}}},
	        {"comment before", "/* c */url(a)", {{"a", 11}}},
	        {"CDO and CDC before", "<!--url(a)-->url(b)", {{"a", 8}, {"b", 17}}},
	        {"bad string, then url()", "'abc\nurl(d) \"e\\\nf", {{"d", 9}}},
	        {"escaped parenthesis stays", "url(a\\)b)", {{"a\\)b", 4}}},
	        {"escaped quote at the end stays", "url(a\\')", {{"a\\'", 4}}},
	        {"non-ASCII bytes", "url(\xc3\xa4/\xff.png)", {{"\xc3\xa4/\xff.png", 4}}},
	        {"CR LF around", "url(\r\n a \r\n)\r\n@import\r\n'x'", {{"a", 7}, {"x", 24}}},
	        {"@import in upper case", "@IMPORT 'a'", {{"a", 9}}},
	        {"@import by escapes", "@\\69mport 'a'", {{"a", 11}}},
	        {"comment between @import and its string", "@import /*c*/ 'a'", {}},
	        {"@import then @import", "@import @import \"b\"", {{"b", 17}}},
	        {"unterminated url( at the end", "url(a) url(x", {{"a", 4}}},
	        {"unterminated string in url(", "url('a)\nurl(b)", {{"b", 12}}},
	        {"unterminated comment", "url(a)/* url(b)", {{"a", 4}}},
	        {"url( inside a string or comment", "'url(a)' /*url(b)*/", {}},
	        {"NUL between", "url(a)\0url(b)"s, {{"a", 4}, {"b", 11}}},
	        {"NUL inside url(", "url(a\0b) url(c)"s, {{"c", 13}}},
	        {"NUL inside a string", "@import 'a\0';\nurl(c)"s, {{"c", 18}}},
	        {"NUL inside a comment", "/*\0*/url(c)"s, {{"c", 9}}},
	        {"control bytes with the values of STRING and URI",
	         "@import \x06 a\x18"
	         "b url(c)",
	         {{"c", 18}}},
	        {"malformed after an escape", "url(\\) x) url(y)", {{"y", 14}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		scan_result r = scan(c.input);
		EXPECT_EQ(r.urls, c.urls);
		// Cuts each reported URL out of the table's own input, so the offset is checked against
		// the original text and not just the copy.
		for (const auto &u : r.urls)
			EXPECT_EQ(c.input.substr(u.offset, u.url.size()), u.url);
	}
}

TEST(CssTokens, ValuesAndLengths)
{
	// The longest match decides: 10px is a length, but one more letter makes it a plain dimension.
	// A unit may be written with escapes. In "10\70x" the escape is p, giving 6 bytes, and in
	// "10\000070 x" the blank that ends the escape belongs to the token, giving 11. An !important
	// token includes the blanks and comments inside it, hence 17.
	static const struct {
		std::string input;
		std::vector<token> tokens;
	} cases[] = {
	        {"10px", {{CSS_LENGTH, 4}}},
	        {"10pxx", {{CSS_DIMENSION, 5}}},
	        {"10PX 1.5em 2ex 3deg 4grad 5ms 6s 7khz 8Hz",
	         {{CSS_LENGTH, 4},
	          {CSS_S, 1},
	          {CSS_EMS, 5},
	          {CSS_S, 1},
	          {CSS_EXS, 3},
	          {CSS_S, 1},
	          {CSS_ANGLE, 4},
	          {CSS_S, 1},
	          {CSS_ANGLE, 5},
	          {CSS_S, 1},
	          {CSS_TIME, 3},
	          {CSS_S, 1},
	          {CSS_TIME, 2},
	          {CSS_S, 1},
	          {CSS_FREQ, 4},
	          {CSS_S, 1},
	          {CSS_FREQ, 3}}},
	        {"10\\70x 10\\000070 x", {{CSS_LENGTH, 6}, {CSS_S, 1}, {CSS_LENGTH, 11}}},
	        {"url()", {{CSS_URI, 5}}},
	        {"url(x y)", {{CSS_BAD_URI, 6}, {CSS_IDENT, 1}, {')', 1}}},
	        {"url(", {{CSS_BAD_URI, 4}}},
	        {"url(\\) x)", {{CSS_BAD_URI, 7}, {CSS_IDENT, 1}, {')', 1}}},
	        {"urls(", {{CSS_FUNCTION, 5}}},
	        {"-->", {{CSS_CDC, 3}}},
	        {"<!-- -x", {{CSS_CDO, 4}, {CSS_S, 1}, {CSS_IDENT, 2}}},
	        {"@charset 'x'", {{CSS_CHARSET_SYM, 9}, {CSS_STRING, 3}}},
	        {"@charset'x'", {{'@', 1}, {CSS_IDENT, 7}, {CSS_STRING, 3}}},
	        {"@CHARSET 'x';", {{CSS_CHARSET_SYM, 9}, {CSS_STRING, 3}, {';', 1}}},
	        {"@media@page@font", {{CSS_MEDIA_SYM, 6}, {CSS_PAGE_SYM, 5}, {'@', 1}, {CSS_IDENT, 4}}},
	        {"! /*c*/ important", {{CSS_IMPORTANT_SYM, 17}}},
	        {"! /*c important", {{'!', 1}, {CSS_S, 1}}},
	        {".5%", {{CSS_PERCENTAGE, 3}}},
	        {"5e3", {{CSS_DIMENSION, 3}}},
	        {"1.x", {{CSS_NUMBER, 1}, {'.', 1}, {CSS_IDENT, 1}}},
	        {"#a-1 # ~=|=",
	         {{CSS_HASH, 4}, {CSS_S, 1}, {'#', 1}, {CSS_S, 1}, {CSS_INCLUDES, 2}, {CSS_DASHMATCH, 2}}},
	        {"\"a\\\"b\" 'c\n", {{CSS_STRING, 6}, {CSS_S, 1}, {CSS_BAD_STRING, 2}, {CSS_S, 1}}},
	        {"'a\\", {{CSS_BAD_STRING, 3}}},
	        {"\\41 b\\", {{CSS_IDENT, 5}, {'\\', 1}}},
	        {"\0\0"s, {{0, 1}, {0, 1}}},
	        {"a\0b"s, {{CSS_IDENT, 1}, {0, 1}, {CSS_IDENT, 1}}},
	        {"/**/x/* y", {{CSS_COMMENT, 4}, {CSS_IDENT, 1}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.input));
		EXPECT_EQ(tokens(c.input), c.tokens);
		// Running the table through the oracle as well shows whether a mismatch lies in the
		// library or in the expected values.
		EXPECT_EQ(oracle_tokens(c.input), c.tokens) << "the oracle agrees with the table";
	}
}

// Random strings over pieces that make every rule likely to start, end or fail half-way.
TEST(CssTokens, TokensAndUrlsAgreeWithTheOracle)
{
	static const char *const pieces[] = {
	        "url(",   "URL(",  "@import",  "@charset ", "@media", "@page", "!",    "important",
	        "/*",     "*/",    "<!--",     "-->",       "~=",     "|=",    "\\",   "\\41",
	        "\\0070", "\\6D ", "\\g",      "\\\n",      "\r\n",   "px",    "em",   "khz",
	        "grad",   "in",    "s",        "%",         ".",      "5",     "0",    "-",
	        "_",      "a",     "x",        "(",         ")",      "'",     "\"",   " ",
	        "\t",     "\n",    "\r",       "\f",        "#",      "@",     "{",    "}",
	        ";",      ":",     "\xc3\xa4", "\x80",      "\xff",   "\x7f",  "\x01",
	};
	const size_t npieces = sizeof(pieces) / sizeof(pieces[0]);
	// The fixed seed gives the same inputs on each run with the same standard library, so a
	// failure can be repeated.
	std::mt19937 rng(29);
	// The upper bound is inclusive, so pick can return npieces, one past the last index. That
	// extra value stands for a NUL byte, which the C strings in the table cannot hold.
	std::uniform_int_distribution<size_t> count(0, 24), pick(0, npieces);
	for (int i = 0; i < 100000; i++) {
		std::string input;
		for (size_t n = count(rng); n; n--) {
			size_t k = pick(rng);
			if (k == npieces)
				input += '\0';
			else
				input += pieces[k];
		}
		auto ours = tokens(input);
		auto theirs = oracle_tokens(input);
		if (ours != theirs) {
			ADD_FAILURE() << "input " << testing::PrintToString(input) << "\n  ours   "
			              << testing::PrintToString(ours) << "\n  oracle "
			              << testing::PrintToString(theirs);
			// Stops at the first mismatch, as the remaining rounds could bury it under thousands
			// of similar reports.
			return;
		}
		// the URL scan passes most tokens by a quicker path than the tokenizer's
		std::vector<found_url> expected;
		// The oracle gives only offset and length, so the text is cut from the input here to
		// compare with what the callback reported.
		for (auto u : css_oracle_urls(input.data(), input.size()))
			expected.push_back({input.substr(u.offset, u.length), u.offset});
		if (auto urls = scan(input).urls; urls != expected) {
			ADD_FAILURE() << "input " << testing::PrintToString(input) << "\n  ours   "
			              << testing::PrintToString(urls) << "\n  oracle "
			              << testing::PrintToString(expected);
			return;
		}
	}
}

TEST(CssCallbacks, EitherMayBeNull)
{
	const std::string css = "@charset 'UTF-8'; @import 'a'; b{c:url(d)}";
	auto copy = exact_copy(css);
	scan_result r;
	r.input = copy.get();
	r.length = css.size();
	zelk_css_parse_buffer(copy.get(), css.size(), nullptr, nullptr, nullptr);
	zelk_css_parse_buffer(copy.get(), css.size(), scan_result::on_url, nullptr, &r);
	EXPECT_EQ(r.urls, (std::vector<found_url>{{"a", 27}, {"d", 39}}));
	EXPECT_TRUE(r.encodings.empty());
	// The earlier URLs are removed so that the check below can show that this call reported none.
	r.urls.clear();
	zelk_css_parse_buffer(copy.get(), css.size(), nullptr, scan_result::on_encoding, &r);
	EXPECT_TRUE(r.urls.empty());
	EXPECT_EQ(r.encodings, std::vector<std::string>{"UTF-8"});
	// A null buffer must be accepted even with a length above 0. There is nothing to compare; the
	// call only has to return.
	zelk_css_parse_buffer(nullptr, 10, scan_result::on_url, scan_result::on_encoding, &r);
}

TEST(CssCallbacks, Charset)
{
	static const struct {
		const char *name;
		std::string input;
		std::vector<std::string> encodings;
		// The number in the message is the value of the offending token, in decimal. The values
		// for a string and a URL are 6 and 24, the same as the bytes \x06 and \x18, so a scan that
		// went by the value alone would take such a control byte for a string or URL.
		const char *error; // the one error line, or NULL for none
		std::vector<found_url> urls;
	} cases[] = {
	        {"string", "@charset 'ISO-8859-1';", {"ISO-8859-1"}, nullptr, {}},
	        {"blanks after the one space", "@CHARSET  \t\"utf-8\";", {"utf-8"}, nullptr, {}},
	        {"identifier, then the scan goes on",
	         "@charset ident; @import 'a';",
	         {},
	         "Unknown token after @charset: 8\n",
	         {{"a", 25}}},
	        {"a URL after it is still a URL",
	         "@charset url(x)",
	         {},
	         "Unknown token after @charset: 24\n",
	         {{"x", 13}}},
	        {"control byte 6 is no string",
	         "@charset \x06;",
	         {},
	         "Unknown token after @charset: 6\n",
	         {}},
	        {"no space: not a @charset rule", "@charset'x';", {}, nullptr, {}},
	        {"nothing after it", "@charset ", {}, nullptr, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Capture has to begin before the scan, since the error line is written while it runs.
		log_capture log;
		scan_result r = scan(c.input);
		EXPECT_EQ(r.encodings, c.encodings);
		EXPECT_EQ(r.urls, c.urls);
		EXPECT_EQ(log.errors(), c.error ? c.error : "");
	}
}

// Standard input from a descriptor while one lives.
class stdin_from
{
      public:
	// The member is initialised before the body runs, so the real standard input is duplicated
	// before dup2 replaces it.
	explicit stdin_from(int fd) : saved_(dup(STDIN_FILENO)) { dup2(fd, STDIN_FILENO); }
	~stdin_from()
	{
		// Putting the saved descriptor back also closes the copy of fd that stood in for standard
		// input.
		dup2(saved_, STDIN_FILENO);
		close(saved_);
	}

      private:
	int saved_;
};

const std::string sheet = "@import 'a.css';\nb { background: url(\"c.png\") }\n";
const std::vector<found_url> sheet_urls = {{"a.css", 9}, {"c.png", 38}};

scan_result scan_file(const std::string &name)
{
	scan_result r;
	// the callbacks' pointers are into the reader's block, which the test cannot see
	zelk_css_parse_file(
	        name.c_str(),
	        [](void *self, const char *url, size_t len, size_t offset) {
		        static_cast<scan_result *>(self)->urls.push_back({std::string(url, len), offset});
	        },
	        scan_result::on_encoding, &r);
	return r;
}

TEST(CssFiles, RegularPipeAndFifo)
{
	temp_dir dir;
	EXPECT_EQ(scan_file(dir.write("a.css", sheet)).urls, sheet_urls);

	for (bool fifo : {false, true}) {
		SCOPED_TRACE(fifo ? "FIFO by name" : "standard input from a pipe");
		int fds[2] = {-1, -1};
		std::string name = dir.file("fifo");
		if (fifo)
			ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
		else
			ASSERT_EQ(pipe(fds), 0);
		// written in two pieces, so a reader that stops after one read misses the second URL
		std::thread writer([&] {
			// Opening a FIFO for writing waits until a reader opens it, so the writer needs its
			// own thread while the test thread reads.
			int fd = fifo ? open(name.c_str(), O_WRONLY) : fds[1];
			// The first piece ends after "b {", so it holds the whole first URL and nothing of the
			// second.
			std::string first = sheet.substr(0, 20), rest = sheet.substr(20);
			EXPECT_EQ(write(fd, first.data(), first.size()), (ssize_t)first.size());
			// The pause gives the reader time to take the first piece alone; without it one read
			// could return both.
			usleep(50000);
			EXPECT_EQ(write(fd, rest.data(), rest.size()), (ssize_t)rest.size());
			// The reader sees the end of its input only when the last writing end is closed, so
			// without this it would wait for ever.
			close(fd);
		});
		scan_result r;
		if (fifo) {
			r = scan_file(name);
		} else {
			stdin_from in(fds[0]);
			r = scan_file("-");
			close(fds[0]);
		}
		// The thread uses the loop's local variables by reference and has to finish before they go
		// out of scope.
		writer.join();
		EXPECT_EQ(r.urls, sheet_urls);
	}
}

TEST(CssFiles, ErrorsAreLoggedAndNothingIsScanned)
{
	temp_dir dir;
	log_capture log;
	std::string missing = dir.file("missing.css");
	EXPECT_TRUE(scan_file(missing).urls.empty());
	EXPECT_EQ(log.errors(), "Failed to open " + missing + "\n");
	// Clears the message about the missing file, so that the next count sees only what reading the
	// directory logs.
	log.clear();
	// a directory opens but cannot be read
	EXPECT_TRUE(scan_file(dir.path()).urls.empty());
	EXPECT_EQ(log.count_errors("Failed to read " + dir.path()), 1);
	// An empty name and a null name are only required to return; no result is checked.
	scan_file("");
	zelk_css_parse_file(nullptr, nullptr, nullptr, nullptr);
}

TEST(CssFiles, FailingAllocations)
{
	temp_dir dir;
	std::string name = dir.write("a.css", sheet);
	// The body runs again for one failing position after another and must give one of two results:
	// no URLs and exactly one error line, or the complete list. Part of the list is never
	// accepted.
	long total = for_each_failing_allocation([&](long fail_at) {
		log_capture log;
		scan_result r;
		{
			failing_allocator fail(fail_at);
			r = scan_file(name);
			// Asks whether the chosen allocation was reached and refused. If not, the read was
			// undisturbed and is checked in full below.
			if (fail.failed()) {
				EXPECT_TRUE(r.urls.empty());
				EXPECT_EQ(log.count_errors("Failed to read " + name), 1)
				        << "allocation " << fail_at;
				// Leaves only the lambda, so the next position is still tried.
				return;
			}
		}
		EXPECT_EQ(r.urls, sheet_urls);
	});
	// Shows that the loop had at least one allocation to work on; with none, the checks above
	// would have tested nothing.
	EXPECT_GE(total, 1);
	// the buffer scan itself allocates nothing
	failing_allocator count(0);
	scan(sheet);
	// The helper's own copy of the input comes from new and is not counted, so 0 speaks for the
	// library's allocations only.
	EXPECT_EQ(count.allocations(), 0);
}

// Unterminated constructs as large as a body the program keeps: scanned to the end without a
// read past it, each in one pass.
TEST(CssBadInput, LargeUnterminated)
{
	const size_t size = 4 << 20;
	for (std::string head : {"/*", "'", "url(", "url('", "!", "@import '"}) {
		SCOPED_TRACE(head);
		// The closing " url(b)" is swallowed where the open construct runs to the end, as in a
		// comment or string, and is found where the construct breaks off earlier, as after "!" or
		// at the blank in an unquoted url(. So either no URL or one is right.
		std::string input = head + std::string(size, 'a') + " url(b)";
		scan_result r = scan(input);
		EXPECT_LE(r.urls.size(), 1u);
		// The token comparison with the oracle uses a short input with the same opening, not the 4
		// MiB one.
		std::string one = head + "a";
		EXPECT_EQ(tokens(one), oracle_tokens(one));
	}
}

} // namespace
