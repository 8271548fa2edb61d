// XML and HTML tokenizer: events, raw bodies, entities, depth and the file readers.
#include "failmalloc.h"
#include "log_capture.h"
#include "tempdir.h"
#include "zelk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Each event as one line: "FLAGS [dir] attr 'value'@offset". Also checks that every value lies
// inside the text at the offset it claims.
struct recorder {
	// The text handed to the parser and its length without the NUL. on_event measures each value
	// against them, so they must be set before the first event arrives; parse() does that, and a
	// test that calls the parser itself has to fill them in.
	const char *text = nullptr;
	size_t text_len = 0;
	std::vector<std::string> lines;
	// Broken rules are gathered here instead of failing inside the callback; a test then expects
	// the string to be empty.
	std::string bad;

	// Static, because the parser takes a plain function pointer and hands the recorder back
	// through ctx. With ATTRIBUTE and BEGIN set, dir "/a", attr "x" and the value "1" at offset 6,
	// the line becomes "ATTRIBUTE|BEGIN [/a] x '1'@6".
	static void on_event(void *ctx, int flags, const char *dir, const char *attr, const char *value,
	                     size_t len, size_t pos)
	{
		auto r = static_cast<recorder *>(ctx);
		std::string line;
		// The order of this table, not the value of the bits, decides the order of the names in a
		// line. Expected events therefore have to say "CLOSE|BEGIN" or "CONTENT|END", never the
		// reverse.
		static const struct {
			int bit;
			const char *name;
		} names[] = {{ZELK_XML_EVENT_ATTRIBUTE, "ATTRIBUTE"},   {ZELK_XML_EVENT_CONTENT, "CONTENT"},
		             {ZELK_XML_EVENT_CLOSE, "CLOSE"},           {ZELK_XML_EVENT_END, "END"},
		             {ZELK_XML_EVENT_BEGIN, "BEGIN"},           {ZELK_XML_EVENT_COMMENT, "COMMENT"},
		             {ZELK_XML_EVENT_PROCESSING, "PROCESSING"}, {ZELK_XML_EVENT_SPECIAL, "SPECIAL"}};
		for (const auto &n : names)
			if (flags & n.bit)
				line += std::string(line.empty() ? "" : "|") + n.name;
		if (dir)
			line += " [" + std::string(dir) + "]";
		if (attr)
			line += " " + std::string(attr);
		// A NULL value and an empty one look different: an attribute with empty quotes arrives
		// with NULL and prints nothing after its name, while an empty comment or script body has a
		// pointer and prints ''@4 or ''@8.
		if (value) {
			line += " '" + std::string(value, len) + "'@" + std::to_string(pos);
			// Comparing pointers, not bytes, proves that the value points into the caller's buffer
			// and is not a copy. The end may reach text_len but not pass it.
			if (value != r->text + pos || pos + len > r->text_len)
				r->bad += "value outside the text: " + line + "\n";
		} else if (len || pos) {
			// An event without a value must carry zero for both length and offset.
			r->bad += "length without value: " + line + "\n";
		}
		r->lines.push_back(line);
	}

	// Starts a new list of lines but leaves bad alone, so complaints add up when one recorder
	// parses several texts. Returns the parser's own result code.
	int parse(const char *t, bool html)
	{
		text = t;
		text_len = strlen(t);
		lines.clear();
		return html ? zelk_html_parse_buffer(t, on_event, this, 0)
		            : zelk_xml_parse_buffer(t, on_event, this, 0);
	}
	// Each line ends in a newline, so two short events cannot pass for one long one, and a
	// mismatch prints as a readable list.
	std::string joined() const
	{
		std::string s;
		for (const auto &l : lines)
			s += l + "\n";
		return s;
	}
};

// One row of a table: the text, the mode, the complete list of expected events in order, and the
// parser's result. Events sent before an error are listed too, since the parser has already
// delivered them when it fails.
struct event_case {
	const char *name;
	std::string text;
	bool html;
	std::vector<std::string> events;
	int result;
};

void run_cases(const std::vector<event_case> &cases)
{
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		recorder r;
		// an exact-size copy, so reading past the terminator trips the sanitizer
		std::unique_ptr<char[]> copy(new char[c.text.size() + 1]);
		// The extra byte is the NUL, the only mark by which the parser knows where the text ends.
		memcpy(copy.get(), c.text.c_str(), c.text.size() + 1);
		EXPECT_EQ(r.parse(copy.get(), c.html), c.result);
		std::string want;
		for (const auto &l : c.events)
			want += l + "\n";
		// The whole list is compared at once, so an additional, missing or reordered event fails
		// the case.
		EXPECT_EQ(r.joined(), want);
		EXPECT_EQ(r.bad, "");
	}
}

// Readable values for the html field of event_case.
constexpr bool XML = false, HTML = true;

// In XML mode dir is the path of the open elements, such as "/a/b", and "/" at the top. In HTML
// mode it is the bare name of the tag, and empty for text, because no nesting is tracked there.
TEST(Xml, Events)
{
	// Both names are longer than the 255 bytes that an event's name or path can hold. In XML the
	// leading slash takes one of them, which leaves 254 for the tag. The value's offset still
	// counts the uncut text: 1 for '<', 300 for the tag, 1 for the blank, 300 for the attribute
	// and 2 for "='" make 604.
	std::string long_name(300, 'n'), long_attr(300, 'm');
	run_cases({
	        {"attributes and nesting",
	         "<a x='1' y><b>t</b></a>",
	         XML,
	         {"ATTRIBUTE|BEGIN [/a] x '1'@6", "ATTRIBUTE [/a] y", "CLOSE [/a]", "CLOSE|BEGIN [/a/b]",
	          "CONTENT [/a/b] 't'@14", "END [/a/b]", "END [/a]"},
	         0},
	        {"slash belongs to the name",
	         "<a><br/></a>",
	         XML,
	         {"CLOSE|BEGIN [/a]", "CLOSE|BEGIN [/a/br/]", "END [/a/br/]"},
	         0},
	        {"empty element",
	         "<a><br /></a>",
	         XML,
	         {"CLOSE|BEGIN [/a]", "END|BEGIN [/a/br]", "END [/a]"},
	         0},
	        {"content paths",
	         "x<f><e>t</e>u</f>",
	         XML,
	         {"CONTENT [/] 'x'@0", "CLOSE|BEGIN [/f]", "CLOSE|BEGIN [/f/e]", "CONTENT [/f/e] 't'@7",
	          "END [/f/e]", "CONTENT [/f] 'u'@12", "END [/f]"},
	         0},
	        {"content is flat in HTML",
	         "x<f><e>t</e>u</f>",
	         HTML,
	         {"CONTENT [] 'x'@0", "CLOSE|BEGIN [f]", "CLOSE|BEGIN [e]", "CONTENT [] 't'@7", "END [e]",
	          "CONTENT [] 'u'@12", "END [f]"},
	         0},
	        {"end tag closes whatever is open",
	         "<a></b>z",
	         XML,
	         {"CLOSE|BEGIN [/a]", "END [/a]", "CONTENT [/] 'z'@7"},
	         0},
	        {"end tag at the top ends the scan", "</a>b<c/>", XML, {"END [/]"}, 0},
	        {"value cut at the top", "<a href=", XML, {}, ZELK_E_XML_PARSE},
	        {"blank after the name at the top", "<a href ", XML, {}, ZELK_E_XML_PARSE},
	        {"name cut", "<a href", XML, {}, 0},
	        {"value cut inside an element", "<r><a href=", XML, {"CLOSE|BEGIN [/r]"}, 0},
	        {"the enclosing level reads on",
	         "<r><a / b>t</r>",
	         XML,
	         {"CLOSE|BEGIN [/r]", "CONTENT [/] ' b>t'@7", "END [/]"},
	         0},
	        {"HTML value cut", "<a href=", HTML, {}, ZELK_E_XML_PARSE},
	        {"HTML unquoted value cut", "<p><a href=x", HTML, {"CLOSE|BEGIN [p]"}, ZELK_E_XML_PARSE},
	        {"HTML name cut", "<a href", HTML, {}, 0},
	        {"HTML end tag cut", "</p", HTML, {}, ZELK_E_XML_PARSE},
	        {"HTML end tag without '>'", "</p ", HTML, {"END [p]"}, ZELK_E_XML_PARSE},
	        {"no tag name", "a<", XML, {"CONTENT [/] 'a'@0"}, ZELK_E_XML_PARSE},
	        {"lone slash", "<a / >", HTML, {}, 0},
	        {"unquoted value before />",
	         "<A HREF=x/>",
	         HTML,
	         {"ATTRIBUTE|BEGIN [A] HREF 'x'@8", "END [A]"},
	         0},
	        {"slash inside a value",
	         "<a href=x/y>",
	         HTML,
	         {"ATTRIBUTE|BEGIN [a] href 'x/y'@8", "CLOSE [a]"},
	         0},
	        {"empty value XML", "<a x=\"\">", XML, {"ATTRIBUTE|BEGIN [/a] x", "CLOSE [/a]"}, 0},
	        {"empty value HTML",
	         "<a x=\"\" y = '2'>",
	         HTML,
	         {"ATTRIBUTE|BEGIN [a] x", "ATTRIBUTE [a] y '2'@13", "CLOSE [a]"},
	         0},
	        {"backticks quote in HTML",
	         "<a href=`u v`>",
	         HTML,
	         {"ATTRIBUTE|BEGIN [a] href 'u v'@9", "CLOSE [a]"},
	         0},
	        {"backticks are text in XML",
	         "<a href=`u v`>",
	         XML,
	         {"ATTRIBUTE|BEGIN [/a] href '`u'@8", "ATTRIBUTE [/a] v`", "CLOSE [/a]"},
	         0},
	        {"unterminated quote", "<a x='1>", HTML, {}, ZELK_E_XML_PARSE},
	        {"HTML end tag has its own name",
	         "<p>a</P>",
	         HTML,
	         {"CLOSE|BEGIN [p]", "CONTENT [] 'a'@3", "END [P]"},
	         0},
	        {"long names are cut",
	         "<" + long_name + " " + long_attr + "='v'/>",
	         XML,
	         {"ATTRIBUTE|BEGIN [/" + long_name.substr(0, 254) + "] " + long_attr.substr(0, 255) +
	                  " 'v'@604",
	          "END [/" + long_name.substr(0, 254) + "]"},
	         0},
	        {"long HTML tag name",
	         "<" + long_name + ">",
	         HTML,
	         {"CLOSE|BEGIN [" + long_name.substr(0, 255) + "]"},
	         0},
	        {"long HTML end tag is whole",
	         "</" + std::string(200, 'e') + ">",
	         HTML,
	         {"END [" + std::string(200, 'e') + "]"},
	         0},
	        {"long paths stay cut",
	         "<" + long_name + "><b>",
	         XML,
	         {"CLOSE|BEGIN [/" + long_name.substr(0, 254) + "]",
	          "CLOSE|BEGIN [/" + long_name.substr(0, 254) + "]"},
	         0},
	});
}

// In HTML mode the body of a script or style is not tokenized; it arrives as a single CONTENT|END
// event. That event names the element in lower case, so STYLE begins as [STYLE] and ends as
// [style], whereas an ordinary end tag keeps its own spelling.
TEST(Xml, UnparsedAndRawBodies)
{
	// An end tag is improper when something other than blanks stands between its name and '>'. It
	// counts only if no proper one follows, and then the last improper one ends the body. Offsets
	// in the first case: "<script>" takes 8 bytes, the body 8 more and "</script >" another 10, so
	// the x is at 26.
	run_cases({
	        {"script body",
	         "<script>if(a</b)</script >x",
	         HTML,
	         {"CLOSE|BEGIN [script]", "CONTENT|END [script] 'if(a</b)'@8", "CONTENT [] 'x'@26"},
	         0},
	        {"end tag inside a comment",
	         "<script><!--</script>--></script>",
	         HTML,
	         {"CLOSE|BEGIN [script]", "CONTENT|END [script] '<!--</script>-->'@8"},
	         0},
	        {"style comment",
	         "<style>/* </style> */</style>",
	         HTML,
	         {"CLOSE|BEGIN [style]", "CONTENT|END [style] '/* </style> */'@7"},
	         0},
	        {"style ignores HTML comments",
	         "<STYLE><!--</style>-->",
	         HTML,
	         {"CLOSE|BEGIN [STYLE]", "CONTENT|END [style] '<!--'@7", "CONTENT [] '-->'@19"},
	         0},
	        {"improper end tag",
	         "<script>a</scriptx b<p>",
	         HTML,
	         {"CLOSE|BEGIN [script]", "CONTENT|END [script] 'a'@8"},
	         0},
	        {"the last improper end tag ends the body",
	         "<script>a</scriptx b</SCRIPTy c",
	         HTML,
	         {"CLOSE|BEGIN [script]", "CONTENT|END [script] 'a</scriptx b'@8"},
	         0},
	        {"proper end after an improper one",
	         "<script>a</script b</script>c",
	         HTML,
	         {"CLOSE|BEGIN [script]", "CONTENT|END [script] 'a</script b'@8", "CONTENT [] 'c'@28"},
	         0},
	        {"no end tag",
	         "<script>abc",
	         HTML,
	         {"CLOSE|BEGIN [script]", "CONTENT|END [script] 'abc'@8"},
	         0},
	        {"unterminated comment in a script",
	         "<script>a<!--</script>",
	         HTML,
	         {"CLOSE|BEGIN [script]", "CONTENT|END [script] 'a<!--</script>'@8"},
	         0},
	        {"empty body",
	         "<script></script>",
	         HTML,
	         {"CLOSE|BEGIN [script]", "CONTENT|END [script] ''@8"},
	         0},
	        {"empty body at the end", "<script>", HTML, {"CLOSE|BEGIN [script]"}, 0},
	        {"script is only raw in HTML",
	         "<script>a<b /></script>",
	         XML,
	         {"CLOSE|BEGIN [/script]", "CONTENT [/script] 'a'@8", "END|BEGIN [/script/b]",
	          "END [/script]"},
	         0},
	        {"empty comment", "<!---->x", XML, {"COMMENT ''@4", "CONTENT [/] 'x'@7"}, 0},
	        {"unterminated comment", "<!-- abc", HTML, {"COMMENT ' abc'@4"}, 0},
	        {"processing instruction",
	         "<?xml version='1.0'?><a />",
	         XML,
	         {"PROCESSING 'xml version='1.0''@2", "END|BEGIN [/a]"},
	         0},
	        {"declaration",
	         "<!DOCTYPE html><!-x>",
	         HTML,
	         {"SPECIAL 'DOCTYPE html'@2", "SPECIAL '-x'@17"},
	         0},
	        {"unterminated declaration", "<!", HTML, {}, 0},
	});
}

TEST(Xml, DebugLinesOnly)
{
	// Has to exist before the parse, as it collects what is logged during its lifetime.
	zelk_test::log_capture log;
	recorder r;
	EXPECT_EQ(r.parse("<a x='1' y>t<!--c--></a>", XML), 0);
	// Attributes and text are logged under their path, an attribute without a value has no '=',
	// and a comment keeps its markers. The opening and closing of the element leave no line.
	EXPECT_EQ(log.debug(), "/a/@x=1\n/a/@y\n/a='t'\n/a=<!--c-->\n");
	EXPECT_EQ(log.errors(), "");
}

// When memory for the name of a long HTML end tag is refused, that one event is dropped and the
// scan goes on with a result of 0.
TEST(Xml, EndTagCopyFails)
{
	// The text is built before the allocator is armed, so that the refused request is not the
	// test's own.
	std::string text = "</" + std::string(200, 'e') + "><p>";
	recorder r;
	{
		zelk_test::failing_allocator fail(1);
		EXPECT_EQ(r.parse(text.c_str(), HTML), 0);
		// Shows that an allocation really was refused during the parse.
		EXPECT_TRUE(fail.failed());
	}
	// The end tag is missing altogether, not reported under a shortened name, and the tag after it
	// is still seen.
	EXPECT_EQ(r.joined(), "CLOSE|BEGIN [p]\n");
}

// Decoding happens in place and returns the start of the text if anything changed, NULL if nothing
// did. In the first case &#x41; and &#65 both give 'A', the latter without a semicolon, &amp;
// gives '&', and the blank of &#32; comes out as '+'. A named entity does need its semicolon, so
// "&amp" stays.
TEST(Xml, Entities)
{
	const struct {
		const char *in, *out; // out NULL: unchanged, NULL returned
	} cases[] = {
	        {"&#x41;&#65&amp;&#32;", "AA&+"},
	        {"a&copy;b", nullptr},
	        {"&lt;&gt;&quot;&apos;", "<>\"'"},
	        {"&#255;x", "\xff"
	                    "x"},
	        {"?a=&#;b", nullptr}, // no digits: kept, so the URL is not cut
	        {"&#x;", nullptr},
	        {"&#X41;", nullptr}, // only a lower-case x
	        {"&#0;", nullptr},   // no NUL written into the text
	        {"&#256;", nullptr}, // not one byte: kept, not truncated
	        {"&#321;", nullptr},
	        {"&#99999999999999999999999;", nullptr},
	        {"&amp", nullptr},
	        {"&#38;amp;", "&amp;"}, // decoded once
	        {"a&#x2F;b&#47c", "a/b/c"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		// A writable copy for each case, since the function edits the text it is given.
		std::string s = c.in;
		char *r = zelk_xml_decode_entities_inline(s.data());
		if (c.out) {
			EXPECT_EQ(r, s.data());
			// Compared as a C string because s keeps its old size after the text has become
			// shorter; only the new NUL marks the end.
			EXPECT_STREQ(s.c_str(), c.out);
		} else {
			EXPECT_EQ(r, nullptr);
			// NULL also promises that not a byte was touched.
			EXPECT_STREQ(s.c_str(), c.in);
		}
	}
	EXPECT_EQ(zelk_xml_decode_entities_inline(nullptr), nullptr);
}

// Nesting uses no stack per level: a million levels on a small thread stack.
TEST(Xml, DeepNesting)
{
	std::string text;
	for (int i = 0; i < 1000000; i++)
		text += "<a>";
	// Carries the arguments into the thread and the results back. rc starts at 1, so a parse that
	// never ran cannot be taken for success.
	struct job {
		const char *text;
		int rc;
		long events;
		size_t last_dir_len;
	} j{text.c_str(), 1, 0, 0};
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	// 256 KiB for a million levels is about a quarter of a byte per level, so a parser that called
	// itself for each nested tag would overflow here.
	pthread_attr_setstacksize(&attr, 256 * 1024);
	pthread_t t;
	ASSERT_EQ(pthread_create(
	                  &t, &attr,
	                  [](void *p) -> void * {
		                  // The lambdas capture nothing, as they must convert to plain function
		                  // pointers; the job travels through the void pointer instead.
		                  auto j = static_cast<job *>(p);
		                  j->rc = zelk_xml_parse_buffer(
		                          j->text,
		                          [](void *ctx, int, const char *dir, const char *, const char *,
		                             size_t, size_t) {
			                          auto j = static_cast<job *>(ctx);
			                          j->events++;
			                          // Each event of this text is the start of an element and so
			                          // has a path, which is why dir is used without a NULL check.
			                          j->last_dir_len = strlen(dir);
		                          },
		                          j, 0);
		                  return nullptr;
	                  },
	                  &j),
	          0);
	// Nothing in j may be read before the thread has ended.
	pthread_join(t, nullptr);
	pthread_attr_destroy(&attr);
	EXPECT_EQ(j.rc, 0);
	// One CLOSE|BEGIN event per "<a>". Elements still open at the end of the text get no END
	// event.
	EXPECT_EQ(j.events, 1000000);
	// The full path would be two million bytes long; the one reported stays cut at 255 however
	// deep the nesting goes.
	EXPECT_EQ(j.last_dir_len, 255u);

	// the record of levels that cannot grow ends the scan
	zelk_test::failing_allocator fail(1);
	// Without a callback the scan runs for its result alone. Unlike the lost name of an end tag,
	// this failure is returned to the caller.
	EXPECT_EQ(zelk_xml_parse_buffer(text.c_str(), nullptr, nullptr, 0), ZELK_E_NO_MEMORY);
}

TEST(Xml, Arguments)
{
	EXPECT_EQ(zelk_xml_parse_buffer(nullptr, nullptr, nullptr, 0), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_html_parse_buffer(nullptr, nullptr, nullptr, 0), ZELK_E_INVALID_VALUE);
	// A missing callback is allowed; only a missing text is an error.
	EXPECT_EQ(zelk_xml_parse_buffer("<a x='1'>t</a>", nullptr, nullptr, 0), 0);
	// the mode bit in the hints selects HTML
	recorder r;
	// The parser is called directly here, so the fields that on_event checks against are set by
	// hand; the text has 8 bytes.
	r.text = "<p>a</p>";
	r.text_len = 8;
	// A further bit is set next to the mode bit, which must still be recognized.
	zelk_xml_parse_buffer(r.text, recorder::on_event, &r, ZELK_XML_MODE_HTML | 0x100);
	// The names without a leading slash show that HTML mode was chosen although the XML function
	// was called.
	EXPECT_EQ(r.joined(), "CLOSE|BEGIN [p]\nCONTENT [] 'a'@3\nEND [p]\n");
}

// Hostile markup: each costs one pass, stays inside the text and logs no error.
TEST(Xml, HostileInput)
{
	auto repeat = [](const std::string &s, size_t n) {
		std::string r;
		while (n--)
			r += s;
		return r;
	};
	// Most inputs repeat an unfinished construct, so a scanner that searched to the end again for
	// each copy would need quadratic time. The bytes 0x80, 0xff and 0xfe are negative where char
	// is signed, which matters to code that uses them as a table index.
	const std::string inputs[] = {
	        repeat("<", 100000),
	        repeat("</scrip", 20000),
	        "<script>" + repeat("</script", 20000),
	        "<style>" + repeat("/*</style", 20000),
	        "<style>" + std::string(100000, '<') + "/",
	        "<!--" + repeat("-- >", 20000),
	        "<a" + repeat(" x=1", 100000) + ">",
	        repeat("<a\x80\xff='\xfe'>", 20000),
	        repeat("<?x", 20000),
	        repeat("<a x=\"", 20000),
	        repeat("&#", 20000),
	};
	zelk_test::log_capture log;
	for (const auto &in : inputs) {
		// Both modes, because script and style bodies are raw only in HTML and nesting is tracked
		// only in XML.
		for (bool html : {false, true}) {
			SCOPED_TRACE(in.substr(0, 20) + (html ? " html" : " xml"));
			std::unique_ptr<char[]> copy(new char[in.size() + 1]);
			memcpy(copy.get(), in.c_str(), in.size() + 1);
			recorder r;
			int rc = r.parse(copy.get(), html);
			// Whether such input parses is left open. Any other code, such as one for lack of
			// memory, is a failure.
			EXPECT_TRUE(rc == 0 || rc == ZELK_E_XML_PARSE) << rc;
			EXPECT_EQ(r.bad, "");
		}
	}
	EXPECT_EQ(log.errors(), "");
}

// Gives each test its own directory and log, and reduces a parsed file to its text, which is
// enough to show that the whole file was read.
class XmlFile : public testing::Test
{
      protected:
	// Joins the text of all content events. The parser's result is dropped, so a file that cannot
	// be opened looks like an empty one; tests tell them apart by the log.
	std::string parse(const std::string &name, bool html = false)
	{
		std::string got;
		auto cb = [](void *ctx, int flags, const char *, const char *, const char *value, size_t len,
		             size_t) {
			// Tests the one bit and not the whole value, so raw bodies, which arrive as
			// CONTENT|END, are included: "<script>x</script>y" gives "xy".
			if (flags & ZELK_XML_EVENT_CONTENT)
				static_cast<std::string *>(ctx)->append(value, len);
		};
		if (html)
			zelk_html_parse_file(name.c_str(), cb, &got, 0);
		else
			zelk_xml_parse_file(name.c_str(), cb, &got, 0);
		return got;
	}
	zelk_test::temp_dir dir;
	zelk_test::log_capture log;
};

TEST_F(XmlFile, RegularEmptyAndMissing)
{
	EXPECT_EQ(parse(dir.write("a.xml", "<a>text</a>")), "text");
	EXPECT_EQ(parse(dir.write("s.html", "<script>x</script>y"), true), "xy");
	// An empty file is no error and logs nothing, in contrast to the missing one below.
	EXPECT_EQ(parse(dir.write("empty.xml", "")), "");
	EXPECT_EQ(log.errors(), "");
	std::string missing = dir.file("missing.xml");
	EXPECT_EQ(parse(missing), "");
	EXPECT_EQ(log.errors(), "Failed to open " + missing + "\n");
}

// Writes data into fd from another thread and closes it.
std::thread feed(int fd, const std::string &data)
{
	// Both are captured by value, because the thread may outlive the caller's variables. From here
	// on the thread owns fd.
	return std::thread([fd, data] {
		size_t done = 0;
		// A pipe may accept only part of the data, so the loop goes on from where the last write
		// stopped.
		while (done < data.size()) {
			ssize_t n = write(fd, data.data() + done, data.size() - done);
			if (n <= 0)
				break;
			done += (size_t)n;
		}
		// Closing the write end gives the reader its end of file; without it the parse would wait
		// forever.
		close(fd);
	});
}

// Returns at least n bytes of markup in which each paragraph holds its own offset: "<p>0</p>" with
// its newline is 9 bytes, so the next is "<p>9</p>" and then "<p>18</p>". A lost or repeated block
// of input therefore changes the text.
std::string body_of(size_t n)
{
	std::string s;
	while (s.size() < n)
		s += "<p>" + std::to_string(s.size()) + "</p>\n";
	return s;
}

// The same selection as XmlFile::parse but from memory, which makes it the reference for what the
// stream readers must return.
std::string contents_of(const std::string &html)
{
	std::string s;
	zelk_html_parse_buffer(
	        html.c_str(),
	        [](void *ctx, int flags, const char *, const char *, const char *value, size_t len, size_t) {
		        if (flags & ZELK_XML_EVENT_CONTENT)
			        static_cast<std::string *>(ctx)->append(value, len);
	        },
	        &s, 0);
	return s;
}

TEST_F(XmlFile, StandardInputPipe)
{
	std::string data = body_of(10000);
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	// Standard input belongs to the whole test process, so the original is kept and put back
	// afterwards.
	int saved = dup(STDIN_FILENO);
	dup2(fds[0], STDIN_FILENO);
	// Descriptor 0 is now the read end, and the first number is no longer needed.
	close(fds[0]);
	std::thread writer = feed(fds[1], data);
	// The name "-" stands for standard input.
	std::string got = parse("-", true);
	writer.join();
	dup2(saved, STDIN_FILENO);
	close(saved);
	EXPECT_EQ(got, contents_of(data));
	// Guards against a comparison of two empty strings.
	EXPECT_GT(got.size(), 3000u);
}

TEST_F(XmlFile, Fifo)
{
	// More than a pipe holds by default on Linux, so the file has to be read in several pieces
	// while the writer is still at work.
	std::string data = body_of(100000);
	std::string path = dir.file("fifo");
	ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
	// Opening a FIFO blocks until the other end is opened too, so the writer's open needs a thread
	// of its own; in this thread it would wait for a reader that never comes.
	std::thread writer([&] {
		int fd = open(path.c_str(), O_WRONLY);
		// Joining here means that writer ends only after the data is written and fd closed.
		if (fd >= 0)
			feed(fd, data).join();
	});
	std::string got = parse(path, true);
	writer.join();
	EXPECT_EQ(got, contents_of(data));
	EXPECT_EQ(log.errors(), "");
}

} // namespace
