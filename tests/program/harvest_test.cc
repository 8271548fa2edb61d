// Harvesting URLs from documents: what each scanner's URLs become and which of them are queued.
// The queueing hook records instead of queueing.
#include "blacklist.h"
#include "harvest.h"

#include "convert.h"
#include "host.h"
#include "job.h"
#include "options.h"
#include "queue.h"
#include "run.h"

#include "encoders.h"
#include "log_capture.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

namespace
{

// Feeds small HTML, CSS, feed, sitemap and metalink documents to the parsers and compares the URLs
// that come out. The fixture installs a hook that puts what the parsers hand on into one shared
// vector, which the tests read together with the captured log. URLs already handed on are
// remembered in known_urls, so a test that expects the same URL again clears that map as well as
// the vector. The metalink test checks the real queue instead of the vector. Options, hook and
// vector are global, so they are set up anew for each test.
struct queued {
	std::string url, encoding;
	int flags;
	// Tells a null download name from an empty one; the string below is empty in both cases.
	bool has_download;
	std::string download;
	int level; // of the referring job, -1 for none
};

// Filled in call order and compared in that order, so the tests also pin the sequence in which
// links are handed on.
std::vector<queued> recorded;
// Set by the no-clobber test: a recorded URL whose file exists is parsed like queueing does.
bool walk_existing;

// Takes the place of the queueing function: it keeps one entry per call and, with walk_existing
// set, also parses the local copy of the URL, whose links then come back here.
void record(job *j, const char *encoding, const char *url, int flags, const char *download)
{
	// The strings are copied, so an entry outlives the caller's buffers. A null encoding is stored
	// as a visible text, because a std::string must not be built from a null pointer.
	recorded.push_back({url, encoding ? encoding : "(null)", flags, download != nullptr,
	                    download ? download : "", j ? j->level : -1});
	if (!walk_existing)
		return;
	zelk_iri *iri = zelk_iri_parse(url, encoding);
	if (!iri)
		return;
	// When this returns null the IRI still belongs to this function and is freed below; after a
	// successful add it is left to the entry.
	blacklist_entry *entry = blacklist_add(iri);
	if (!entry) {
		zelk_iri_free(&iri);
		return;
	}
	struct stat st;
	// A file that is not on disk ends the walk. Links found in the file count one level deeper
	// than the referring job, or as level 0 without a job.
	if (entry->local_filename && !stat(entry->local_filename, &st))
		parse_existing_file(j, entry, nullptr, j ? j->level + 1 : 0);
}

class harvest : public testing::Test
{
      protected:
	void SetUp() override
	{
		// A fatal failure here skips the test body, but TearDown still runs, with base at its null
		// initial value.
		ASSERT_EQ(config_copy_defaults(), 0);
		program_init();
		harvest_set_queue(record);
		recorded.clear();
		walk_existing = false;
		base = zelk_iri_parse("http://h.test/dir/page.html", "utf-8");
	}
	void TearDown() override
	{
		// Takes the recorder out before any program state is released. The options, set up first,
		// are released last.
		harvest_set_queue(nullptr);
		zelk_iri_free(&base);
		main_release();
		program_deinit();
		config_release();
	}

	// Keeps order and repeats, so a single comparison shows which links passed, how often and in
	// what sequence.
	static std::vector<std::string> urls()
	{
		std::vector<std::string> v;
		for (const auto &q : recorded)
			v.push_back(q.url);
		return v;
	}
	// Parses html as the page p.html at the given level, without a job. The size is passed along
	// with the text because UTF-16 pages contain zero bytes that would end a C string early.
	void page(const std::string &html, const char *encoding = "utf-8", int level = 0,
	          const zelk_iri *page_base = nullptr)
	{
		html_parse(nullptr, level, "p.html", html.c_str(), html.size(), encoding,
		           page_base ? page_base : base);
	}

	zelk_iri *base = nullptr;
};

using strings = std::vector<std::string>;

// The table ties each return code to its outcome: 0 leaves an absolute URL in the buffer, 1 leaves
// the relative text because there is no base to resolve it, -1 means there is nothing to follow,
// and -2 means the charset conversion failed.
TEST_F(harvest, normalize_uri)
{
	const struct {
		const char *name;
		const char *url;
		const char *encoding;
		bool with_base;
		int rc;
		const char *out;  // buffer on 0 and 1
		const char *info; // logged
	} cases[] = {
	        {"fragment", "#top", "utf-8", true, -1, "", ""},
	        {"empty", "", "utf-8", true, -1, "", ""},
	        {"relative", "a.html", "utf-8", true, 0, "http://h.test/dir/a.html", ""},
	        {"entities, rooted", "/x?y=1&amp;z=2", "utf-8", true, 0, "http://h.test/x?y=1&z=2", ""},
	        {"absolute", "https://o.test/a", "utf-8", true, 0, "https://o.test/a", ""},
	        {"no base, relative", "a.html", "utf-8", false, 1, "a.html", ""},
	        {"no base, rooted", "/a.html", "utf-8", false, 1, "/a.html", ""},
	        {"no base, absolute", "http://o.test/a", "utf-8", false, 0, "http://o.test/a", ""},
	        // converted before the escapes are decoded: UTF-8 bytes stay UTF-8 bytes
	        {"escapes in a CP1252 page", "caf%C3%A9", "CP1252", true, 0, "http://h.test/dir/caf\xC3\xA9",
	         ""},
	        {"raw byte in a CP1252 page", "caf\xE9", "CP1252", true, 0, "http://h.test/dir/caf\xC3\xA9",
	         ""},
	        {"escapes in a UTF-8 page", "caf%C3%A9", "utf-8", true, 0, "http://h.test/dir/caf\xC3\xA9",
	         ""},
	        {"reserved escape kept", "a%2Fb", "utf-8", true, 0, "http://h.test/dir/a%2Fb", ""},
	        {"unknown charset", "a.html", "no-such-charset", true, -2, "",
	         "URL 'a.html' not followed (conversion failed)\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		char area[64];
		zelk_buffer buf;
		zelk_buffer_init(&buf, area, sizeof area);
		zelk_text_span span{c.url, strlen(c.url)};
		zelk_test::log_capture log;
		// In a CP1252 page the raw byte E9 is converted to C3 A9, while %C3%A9 is plain ASCII
		// during conversion and is decoded afterwards, so both give the same path. In the reverse
		// order C3 and A9 would be converted as two characters and come out as four bytes.
		EXPECT_EQ(normalize_uri(c.with_base ? base : nullptr, &span, c.encoding, &buf), c.rc);
		// The buffer is read for 0 and 1 only; the negative codes promise nothing about its
		// contents.
		if (c.rc >= 0) {
			EXPECT_STREQ(buf.data, c.out);
		}
		// The whole log is compared, so one extra message fails the case.
		EXPECT_EQ(log.info(), c.info);
		zelk_buffer_deinit(&buf);
	}
}

// Puts a zero byte after each input byte, so < becomes 3C 00; this is correct for ASCII input
// only. The leading FF FE is the byte order mark by which the parser recognises the encoding, even
// when the caller passes another one.
std::string utf16le(const std::string &ascii)
{
	std::string s = "\xFF\xFE";
	// The comma joins both appends into the one statement the loop repeats.
	for (char c : ascii)
		s += c, s += '\0';
	return s;
}

// The cases show the user's setting winning over a byte order mark, the mark winning over the
// server, a meta charset used when no encoding is passed, and CP1252 when nothing names one.
TEST_F(harvest, page_encoding)
{
	// Set for all cases, yet the meta and default cases still pick their own encoding: the option
	// counts only when it is passed in as the page's encoding.
	config.remote_encoding = zelk_strdup("ISO-8859-1");
	// E9 alone is a complete character in ISO-8859-1 and becomes C3 A9, but it is an incomplete
	// sequence in UTF-8. The URL that comes out therefore proves which encoding was applied.
	const std::string link = "<a href=\"caf\xE9\">";
	const struct {
		const char *name;
		// The odd-length page has one stray byte after its last full unit and is still parsed. The
		// broken page ends with the high surrogate D800 followed by the letter a, which is no
		// valid pair, so the page is dropped whole, along with the good link before it.
		std::string page;
		const char *encoding; // passed in; "user" passes remote-encoding itself
		const char *info;     // expected in the log
		strings found;
	} cases[] = {
	        {"BOM against the server",
	         "\xEF\xBB\xBF<a href=\"caf\xC3\xA9\">",
	         "ISO-8859-1",
	         "URI content encoding = 'UTF-8' (set by BOM)\n",
	         {"http://h.test/dir/caf\xC3\xA9"}},
	        {"server",
	         link,
	         "ISO-8859-1",
	         "URI content encoding = 'ISO-8859-1' (set by server response)\n",
	         {"http://h.test/dir/caf\xC3\xA9"}},
	        {"user wins over the BOM",
	         "\xEF\xBB\xBF" + link,
	         "user",
	         "URI content encoding = 'ISO-8859-1' (set by user)\n",
	         {"http://h.test/dir/caf\xC3\xA9"}},
	        {"meta",
	         "<meta charset=\"ISO-8859-1\">" + link,
	         nullptr,
	         "URI content encoding = 'ISO-8859-1' (set by document)\n",
	         {"http://h.test/dir/caf\xC3\xA9"}},
	        {"default CP1252",
	         "<a href=\"\x80\">",
	         nullptr,
	         "URI content encoding = 'CP1252' (default, encoding not specified)\n",
	         {"http://h.test/dir/\xE2\x82\xAC"}},
	        {"UTF-16LE",
	         utf16le("<img src=\"x.png\"><a href=\"y.html\">"),
	         "utf-8",
	         "Convert non-ASCII encoding 'UTF-16LE' (set by BOM) to UTF-8\n"
	         "URI content encoding = 'UTF-16LE' (set by BOM)\n",
	         {"http://h.test/dir/x.png", "http://h.test/dir/y.html"}},
	        {"UTF-16LE, odd length",
	         utf16le("<a href=\"y.html\">") + "x",
	         nullptr,
	         "URI content encoding = 'UTF-16LE' (set by BOM)\n",
	         {"http://h.test/dir/y.html"}},
	        {"broken UTF-16",
	         utf16le("<a href=\"y.html\">") + std::string("\x00\xD8", 2) + "a" + '\0',
	         nullptr,
	         "Failed to convert non-ASCII encoding 'UTF-16LE' (set by BOM) to UTF-8, skip parsing\n",
	         {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		recorded.clear();
		// The first four cases expect the same URL, which would be dropped as already known from
		// the second case on.
		zelk_hashmap_clear(known_urls);
		zelk_test::log_capture log;
		// The server case passes an equal text from elsewhere and is logged as set by the server;
		// the user case passes the option's own pointer and is logged as set by the user. A copy
		// of the option's string would not do here.
		const char *enc =
		        c.encoding && !strcmp(c.encoding, "user") ? config.remote_encoding : c.encoding;
		page(c.page, enc);
		EXPECT_NE(log.info().find(c.info), std::string::npos) << log.info();
		EXPECT_EQ(urls(), c.found);
	}
}

// A UTF-16 page is scanned in a UTF-8 copy, where positions differ from the original: y is at
// offset 9 in the copy but at 2 + 2 * 9 = 20 in the page with its mark.
TEST_F(harvest, utf16_page_turns_conversion_off)
{
	const struct {
		bool links, names;
		const char *info;
	} cases[] = {
	        {true, false, "Link conversion disabled for 'p.html'\n"},
	        {false, true, "Filename conversion disabled for 'p.html'\n"},
	        {true, true, "Link conversion disabled for 'p.html'\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.info);
		// Both options are assigned in each round, so nothing carries over. Only the log is
		// examined, which is why known_urls needs no clearing.
		config.convert_links = c.links;
		config.convert_file_only = c.names;
		zelk_test::log_capture log;
		page(utf16le("<a href=\"y.html\">"));
		EXPECT_NE(log.info().find(c.info), std::string::npos) << log.info();
		// The other message must be absent. With both options on, the link message is the one
		// logged and the filename message must not follow it.
		EXPECT_EQ(log.info().find(c.links ? "Filename conversion" : "Link conversion"),
		          std::string::npos);
	}
}

// The scan starts behind the three-byte mark, but the offsets must include it: x lies 9 bytes into
// the markup and so at 12 in the document, and yz lies at 25.
TEST_F(harvest, link_offsets_count_from_the_first_byte)
{
	const std::string doc = "\xEF\xBB\xBF<a href=\"x\"><img src=\"yz\">";
	zelk_html_parse_result *res = zelk_html_get_urls_inline(doc.c_str() + 3, nullptr, nullptr);
	ASSERT_NE(res, nullptr);
	conversion_offsets(res, doc.c_str(), doc.size());
	ASSERT_EQ(zelk_vector_size(res->uris), 2);
	auto u0 = static_cast<zelk_html_url *>(zelk_vector_get(res->uris, 0));
	auto u1 = static_cast<zelk_html_url *>(zelk_vector_get(res->uris, 1));
	// After conversion_offsets the pointer field holds a plain number, the distance from the
	// document's start. It may be cast back to an integer but must not be dereferenced.
	EXPECT_EQ(reinterpret_cast<uintptr_t>(u0->url.p), doc.find("x\""));
	EXPECT_EQ(reinterpret_cast<uintptr_t>(u1->url.p), doc.find("yz"));
	zelk_html_free_urls_inline(&res);
}

TEST_F(harvest, page_rules)
{
	// The address is 14 + 65,536 = 65,550 bytes long and must come through uncut.
	const std::string long_href = "http://h.test/" + std::string(64 * 1024, 'a');
	const struct {
		const char *name;
		std::string page;
		bool robots;
		bool with_base;
		strings found;
		const char *info; // expected in the log ("" for nothing to look for)
	} cases[] = {
	        {"absolute BASE",
	         "<a href=\"1\"><base href=\"http://o.test/b/\"><a href=\"2\">",
	         true,
	         true,
	         {"http://o.test/b/1", "http://o.test/b/2"},
	         ""},
	        {"relative BASE with a base",
	         "<base href=\"sub/\"><a href=\"x\">",
	         true,
	         true,
	         {"http://h.test/dir/sub/x"},
	         ""},
	        {"relative BASE without a base",
	         "<base href=\"sub/\"><a href=\"x\"><a href=\"http://o.test/\">",
	         true,
	         false,
	         {"http://o.test/"},
	         "BASE 'sub/' not usable (missing absolute base URI)\n"
	         "URL 'x' not followed (missing base URI)\n"},
	        {"meta robots nofollow",
	         "<meta name=\"robots\" content=\"nofollow\"><a href=\"x\">",
	         true,
	         true,
	         {},
	         ""},
	        {"nofollow without robots",
	         "<meta name=\"robots\" content=\"nofollow\"><a href=\"x\">",
	         false,
	         true,
	         {"http://h.test/dir/x"},
	         ""},
	        {"form actions",
	         "<form action=\"/post\"><button formaction=\"/other\"></form><a href=\"x\">",
	         true,
	         true,
	         {"http://h.test/dir/x"},
	         "URL '/post' not followed (action/formaction attribute)\n"
	         "URL '/other' not followed (action/formaction attribute)\n"},
	        {"fragments and empty values",
	         "<a href=\"#top\"><a href=\"\"><img src=\"#\">",
	         true,
	         true,
	         {},
	         ""},
	        {"javascript: passed on as written",
	         "<a href=\"javascript:void(0)\">",
	         true,
	         true,
	         {"javascript:void(0)"},
	         ""},
	        {"64 KiB href", "<a href=\"" + long_href + "\">", true, true, {long_href}, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		recorded.clear();
		zelk_hashmap_clear(known_urls);
		// The same nofollow page appears with the option on and off: its link is held back only
		// when robots is on.
		config.robots = c.robots;
		zelk_test::log_capture log;
		// Called directly because page() would replace a null base with the fixture's own.
		html_parse(nullptr, 0, "p.html", c.page.c_str(), c.page.size(), "utf-8",
		           c.with_base ? base : nullptr);
		EXPECT_EQ(urls(), c.found);
		EXPECT_NE(log.info().find(c.info), std::string::npos) << log.info();
		for (const auto &q : recorded) {
			EXPECT_EQ(q.encoding, "utf-8");
			// Page requisites are not switched on in this test, and none of the links may carry a
			// flag.
			EXPECT_EQ(q.flags, 0);
		}
	}
}

// A link without the attribute, or any link while the option is off, must reach the hook with a
// null name rather than an empty one.
TEST_F(harvest, download_attribute)
{
	const std::string html = "<a href=\"x\" download=\"y.bin\"><a href=\"z\">";
	for (char attr : {DOWNLOAD_ATTR_OFF, DOWNLOAD_ATTR_STRIPPATH}) {
		// The cast makes the trace show a number instead of a character.
		SCOPED_TRACE((int)attr);
		recorded.clear();
		zelk_hashmap_clear(known_urls);
		config.download_attr = attr;
		page(html);
		// Fatal, because the lines below index the vector and would read past the end of a shorter
		// one.
		ASSERT_EQ(recorded.size(), 2u);
		EXPECT_EQ(recorded[0].has_download, attr != DOWNLOAD_ATTR_OFF);
		if (attr) {
			EXPECT_EQ(recorded[0].download, "y.bin");
		}
		EXPECT_FALSE(recorded[1].has_download);
	}
}

// With two levels allowed, a page at level 0 passes all its links on. At level 1, the last, only
// the image and the stylesheet pass. The two link elements differ in rel alone, so it is the rel
// value that separates the needed stylesheet from the next page.
TEST_F(harvest, page_requisites_at_the_last_level)
{
	config.recursive = config.page_requisites = true;
	config.level = 2;
	const std::string html =
	        "<a href=\"a.html\"><img src=\"i.png\"><link rel=\"stylesheet\" href=\"s.css\">"
	        "<link rel=\"next\" href=\"n.html\"><area href=\"m.html\">";
	const struct {
		int level;
		strings found;
		int flags;
	} cases[] = {
	        {0,
	         {"http://h.test/dir/a.html", "http://h.test/dir/i.png", "http://h.test/dir/s.css",
	          "http://h.test/dir/n.html", "http://h.test/dir/m.html"},
	         QUEUE_NO_PARENT_CHECK},
	        {1, {"http://h.test/dir/i.png", "http://h.test/dir/s.css"}, QUEUE_NO_PARENT_CHECK},
	        // past the levels there is no requisites mode: queueing's level rule decides
	        {2,
	         {"http://h.test/dir/a.html", "http://h.test/dir/i.png", "http://h.test/dir/s.css",
	          "http://h.test/dir/n.html", "http://h.test/dir/m.html"},
	         0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.level);
		recorded.clear();
		zelk_hashmap_clear(known_urls);
		zelk_test::log_capture log;
		page(html, "utf-8", c.level);
		EXPECT_EQ(urls(), c.found);
		for (const auto &q : recorded)
			EXPECT_EQ(q.flags, c.flags);
		if (c.level == 1) {
			// The three refusals are searched as one string, so they must be logged in page order
			// with nothing between them.
			EXPECT_NE(log.info().find("URL 'a.html' not followed (page requisites + level)\n"
			                          "URL 'n.html' not followed (page requisites + level)\n"
			                          "URL 'm.html' not followed (page requisites + level)\n"),
			          std::string::npos)
			        << log.info();
		}
	}
}

TEST_F(harvest, each_url_is_passed_on_once)
{
	// 100,000 distinct links, each written twice, then the page again
	std::string html;
	// Each address occurs once as a page link and once as an image. Two parses therefore meet
	// 400,000 links, of which 100,000 may pass.
	for (int i = 0; i < 100000; i++)
		html += "<a href=\"/p" + std::to_string(i) + "\"><img src=\"/p" + std::to_string(i) + "\">";
	page(html);
	page(html);
	ASSERT_EQ(recorded.size(), 100000u);
	// Samples eleven entries, from 0 to 99,990. Entry i must be /p followed by i, because first
	// occurrences keep their page order.
	for (int i = 0; i < 100000; i += 9999)
		EXPECT_EQ(recorded[i].url, "http://h.test/p" + std::to_string(i));

	// a feed names the repeat
	recorded.clear();
	zelk_test::log_capture log;
	// The map is not cleared before this call, so p7 is refused although only the HTML scanner has
	// met it: both scanners share one set. The relative /new is resolved against base.
	atom_parse(nullptr, "<feed><link href=\"http://h.test/p7\"/><link href=\"/new\"/></feed>", "utf-8",
	           base);
	EXPECT_EQ(urls(), strings{"http://h.test/new"});
	EXPECT_NE(log.info().find("URL 'http://h.test/p7' not followed (already known)\n"),
	          std::string::npos);
}

TEST_F(harvest, css)
{
	const struct {
		const char *name;
		std::string css;
		const char *encoding;
		strings found;
		const char *info;
	} cases[] = {
	        {"@charset replaces the given encoding",
	         "@charset \"ISO-8859-1\"; a { background: url(caf\xE9.png) } @import \"i.css\";",
	         "utf-8",
	         {"http://h.test/dir/caf\xC3\xA9.png", "http://h.test/dir/i.css"},
	         "URI content encoding = 'utf-8'\nURI content encoding = 'ISO-8859-1'\n"},
	        {"only the first @charset counts",
	         "@charset \"ISO-8859-1\"; @charset \"UTF-8\"; b { x: url(\xE9) }",
	         nullptr,
	         {"http://h.test/dir/\xC3\xA9"},
	         "URI content encoding = 'ISO-8859-1'\n"},
	        {"the same charset changes nothing",
	         "@charset \"UTF-8\"; b { x: url(a) }",
	         "utf-8",
	         {"http://h.test/dir/a"},
	         "URI content encoding = 'utf-8'\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The three cases have no expected URL in common, so known_urls is not cleared between
		// them.
		recorded.clear();
		zelk_test::log_capture log;
		css_parse(nullptr, c.css.data(), c.css.size(), c.encoding, base);
		EXPECT_EQ(urls(), c.found);
		// An encoding is logged whenever it takes effect: twice in the first case, where @charset
		// differs from the given one, and once in the third, where it agrees. Comparing the whole
		// log also proves that a second @charset leaves no line.
		EXPECT_EQ(log.info(), c.info);
		// Style sheet URLs carry this flag although the test switches no page-requisites option
		// on.
		for (const auto &q : recorded)
			EXPECT_EQ(q.flags, QUEUE_NO_PARENT_CHECK);
	}
}

// Gives either a page list or an index, never both: once sitemaps are passed, the list built from
// locs is thrown away. Texts are inserted unescaped, so a caller that wants an entity writes it
// out.
std::string urlset(const strings &locs, const strings &sitemaps = {})
{
	std::string s = "<?xml version=\"1.0\"?><urlset>";
	for (const auto &l : locs)
		s += "<url><loc>" + l + "</loc></url>";
	s += "</urlset>";
	if (sitemaps.empty())
		return s;
	s = "<sitemapindex>";
	for (const auto &l : sitemaps)
		s += "<sitemap><loc>" + l + "</loc></sitemap>";
	return s + "</sitemapindex>";
}

TEST_F(harvest, sitemap_location)
{
	zelk_iri *sm = zelk_iri_parse("http://h/a/sitemap.xml", "utf-8");
	const struct {
		const char *url;
		bool accepted;
	} cases[] = {
	        {"http://h/a/x", true},  {"HTTP://H/A/y", true}, {"http://h/a/b/c", true},
	        {"http://h/b/x", false}, {"http://h/a/", false}, {"http://h/", false},
	        {"http://o/a/x", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		// Text and XML sitemaps must accept and refuse the same URLs.
		for (bool text : {false, true}) {
			recorded.clear();
			zelk_hashmap_clear(known_urls);
			zelk_test::log_capture log;
			if (text)
				sitemap_parse_text(nullptr, c.url, "utf-8", sm);
			else
				sitemap_parse_xml(nullptr, urlset({c.url}).c_str(), "utf-8", sm);
			EXPECT_EQ(urls(), c.accepted ? strings{c.url} : strings{});
			if (!c.accepted) {
				EXPECT_NE(log.info().find("URL '" + std::string(c.url) +
				                          "' not followed (not matching sitemap location)\n"),
				          std::string::npos);
			}
		}
	}
	zelk_iri_free(&sm);
}

TEST_F(harvest, sitemaps)
{
	zelk_iri *sm = zelk_iri_parse("http://h/sitemap.xml", "utf-8");
	// XML: entities decoded before anything else; sitemap entries ignore the location
	recorded.clear();
	// The first two locations are the same URL once the entity is decoded, so they give one entry.
	sitemap_parse_xml(nullptr,
	                  urlset({"http://h/p?a=1&amp;b=2", "http://h/p?a=1&b=2", "http://h/q"}).c_str(),
	                  "utf-8", sm);
	sitemap_parse_xml(nullptr, urlset({}, {"http://o/s.xml", "http://h/q"}).c_str(), "utf-8", sm);
	ASSERT_EQ(urls(), (strings{"http://h/p?a=1&b=2", "http://h/q", "http://o/s.xml"}));
	EXPECT_EQ(recorded[0].flags, 0);
	EXPECT_EQ(recorded[2].flags, QUEUE_SITEMAP);

	// text: as written, CR LF trimmed, blank lines skipped, no known-URL check
	recorded.clear();
	sitemap_parse_text(nullptr, "http://h/x?a&amp;b\r\n\r\n  http://h/y \r\nhttp://h/q\r\n", "utf-8", sm);
	EXPECT_EQ(urls(), (strings{"http://h/x?a&amp;b", "http://h/y", "http://h/q"}));
	zelk_iri_free(&sm);
}

TEST_F(harvest, gzip_sitemap_is_capped)
{
	zelk_iri *sm = zelk_iri_parse("http://h/sitemap.xml.gz", "utf-8");
	job j{};
	// The job only borrows the IRI, which is freed once, at the end of the test.
	j.iri = sm;
	const struct {
		const char *name;
		size_t padding;
		bool cut;
	} cases[] = {{"small", 1000, false}, {"bomb", 60u << 20, true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		recorded.clear();
		zelk_hashmap_clear(known_urls);
		// The padding sits in an XML comment between the two URLs. With 60 MiB of blanks, a lies
		// before the 50 MiB limit and b behind it, so a cut body yields a alone.
		std::string xml = "<urlset><url><loc>http://h/a</loc></url><!--" +
		                  std::string(c.padding, ' ') +
		                  "--><url><loc>http://h/b</loc></url></urlset>";
		std::string gz = zelk_test::encode(zelk_test::coding::gzip, xml);
		zelk_buffer body;
		zelk_buffer_init(&body, nullptr, gz.size());
		zelk_buffer_memcpy(&body, gz.data(), gz.size());
		zelk_test::log_capture log;
		sitemap_parse_xml_gz(&j, &body, "utf-8", sm);
		zelk_buffer_deinit(&body);
		EXPECT_EQ(urls(), c.cut ? strings{"http://h/a"} : (strings{"http://h/a", "http://h/b"}));
		// Hitting the limit is logged as an error, but the part unpacked up to then is still
		// scanned.
		EXPECT_EQ(log.errors(),
		          c.cut ? "Sitemap 'http://h/sitemap.xml.gz' unpacks to more than 50 MiB: the "
		                  "rest is not scanned\n"
		                : "");
	}
	zelk_iri_free(&sm);
}

// A given type outranks the name: a.html sent as image/png is not scanned, while a.txt sent as
// TEXT/HTML is. Without a type the suffix decides, regardless of case, and .xml or no suffix at
// all is not enough.
TEST_F(harvest, local_files_by_type_and_name)
{
	zelk_test::temp_dir dir;
	// All four documents lead to the same URL, so one expected value serves every scanner.
	const std::string html = "<a href=\"x\">", css = "a { b: url(x) }", rss = "<rss><link>x</link></rss>",
	                  xml = urlset({"http://h.test/dir/x"});
	const struct {
		const char *file;
		std::string contents;
		const char *type;
		bool found;
	} cases[] = {
	        {"a.html", html, nullptr, true},         {"a.HTM", html, nullptr, true},
	        {"a.css", css, nullptr, true},           {"a.rss", rss, nullptr, true},
	        {"a.xml", xml, nullptr, false},          {"a", html, nullptr, false},
	        {"a.xml", xml, "application/xml", true}, {"a.txt", html, "TEXT/HTML", true},
	        {"a.txt", css, "text/css", true},        {"a.html", html, "image/png", false},
	        {"missing.html", "", nullptr, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.file) + " " + (c.type ? c.type : "-"));
		recorded.clear();
		zelk_hashmap_clear(known_urls);
		// The missing file is only named, not written, so the parser meets a path it cannot open
		// and must find nothing.
		std::string path =
		        strcmp(c.file, "missing.html") ? dir.write(c.file, c.contents) : dir.file(c.file);
		parse_localfile(nullptr, path.c_str(), nullptr, c.type, base);
		EXPECT_EQ(urls(), c.found ? strings{"http://h.test/dir/x"} : strings{});
	}
}

TEST_F(harvest, local_file_attributes)
{
	// what saving stored beside the file stands in for the missing type and charset
	zelk_test::temp_dir dir;
	std::string path = dir.write("a.txt", "<a href=\"\x80\">");
	// The sizes 9 and 10 are the lengths of the values without a terminating zero. On a file
	// system without user attributes the test stops here.
	ASSERT_EQ(setxattr(path.c_str(), "user.mime_type", "text/html", 9, 0), 0);
	parse_localfile(nullptr, path.c_str(), nullptr, nullptr, base);
	ASSERT_EQ(setxattr(path.c_str(), "user.charset", "ISO-8859-1", 10, 0), 0);
	// The vector is not cleared, so the last check sees both runs in turn. Byte 80 is the euro
	// sign in the default CP1252, giving E2 82 AC, but the control character U+0080 in ISO-8859-1,
	// giving C2 80.
	zelk_hashmap_clear(known_urls);
	parse_localfile(nullptr, path.c_str(), nullptr, nullptr, base);
	EXPECT_EQ(urls(), (strings{"http://h.test/dir/\xE2\x82\xAC", "http://h.test/dir/\xC2\x80"}));
}

TEST_F(harvest, input_file_read_as_a_document)
{
	zelk_test::temp_dir dir;
	// The input file has no address of its own, so the relative x in these documents needs this
	// base.
	config.base_iri = zelk_iri_parse("http://h.test/dir/", "utf-8");
	const struct {
		// A pointer to member lets one loop switch a different option on for each case and off
		// again afterwards, so that a single format is forced at a time.
		bool config_record::*force;
		std::string doc;
	} cases[] = {
	        {&config_record::force_html, "<a href=\"x\">"},
	        {&config_record::force_css, "a { b: url(x) }"},
	        {&config_record::force_sitemap, urlset({"http://h.test/dir/x"})},
	        {&config_record::force_atom, "<feed><link href=\"x\"/></feed>"},
	        {&config_record::force_rss, "<rss><link>x</link></rss>"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.doc);
		recorded.clear();
		zelk_hashmap_clear(known_urls);
		// Each round replaces the option's string, so the previous one is freed first.
		zelk_free(const_cast<char *>(config.input_file));
		config.input_file = zelk_strdup(dir.write("input", c.doc).c_str());
		config.*c.force = true;
		zelk_test::log_capture log;
		// The URLs end up with the recorder and the queue stays empty, so a successful scan still
		// finishes with the error about having nothing to do.
		main_run(0, nullptr, 0);
		config.*c.force = false;
		EXPECT_EQ(urls(), strings{"http://h.test/dir/x"});
		EXPECT_EQ(log.errors(), "Nothing to do - goodbye\n");
	}
}

TEST_F(harvest, existing_files_are_walked_without_recursion)
{
	// a long chain of pages kept by no-clobber, each linking to the next
	zelk_test::temp_dir dir;
	config.directory_prefix = zelk_strdup(dir.path().c_str());
	const int n = 3000;
	for (int i = 0; i < n; i++)
		dir.write("p" + std::to_string(i) + ".html",
		          "<a href=\"p" + std::to_string(i + 1) + ".html\"><img src=\"i.png\">");
	walk_existing = true;
	zelk_iri *first = zelk_iri_parse("http://h.test/p0.html", "utf-8");
	// No page links to p0.html, so its entry is made by hand to start the walk.
	blacklist_entry *entry = blacklist_add(first);
	ASSERT_NE(entry, nullptr);
	parse_existing_file(nullptr, entry, nullptr, 0);

	// each page's links at its own level, the image once, in page order
	ASSERT_EQ(recorded.size(), (size_t)n + 1);
	// If the parser went into p1.html as soon as its link was recorded, that page's link to
	// p2.html would stand here instead of the image.
	EXPECT_EQ(recorded[1].url, "http://h.test/i.png");
	// Steps over the image at index 1: k is 0 for the first page, then 2, 3 and so on.
	for (int i = 0, k = 0; i < n; i++, k += i == 1 ? 2 : 1) {
		ASSERT_EQ(recorded[k].url, "http://h.test/p" + std::to_string(i + 1) + ".html") << i;
		// The walk starts without a job, yet links from p0.html arrive with one at level 0 instead
		// of the -1 recorded for none.
		EXPECT_EQ(recorded[k].level, i);
	}
}

TEST_F(harvest, metalink_file)
{
	zelk_test::temp_dir dir;
	config.directory_prefix = zelk_strdup(dir.path().c_str());
	// The name argument is the complete attribute with its leading blank, so the file element can
	// be built without one.
	auto meta = [](const std::string &name, const std::string &size, const std::string &urls) {
		return "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"><file" + name + ">" + size +
		       urls + "</file></metalink>";
	};
	// The less preferred mirror is listed first. Finding the entry under a.test later proves that
	// the priority decides, with 1 ahead of 2, and not the order in the file.
	const std::string urls = "<url priority=\"2\">http://b.test/f.iso</url>"
	                         "<url priority=\"1\">http://a.test/pub/f.iso</url>";
	const struct {
		const char *name;
		std::string doc;
		const char *error;
	} cases[] = {
	        {"no size", meta(" name=\"f.iso\"", "", urls), "Invalid file length 0\n"},
	        {"no mirrors", meta(" name=\"f.iso\"", "<size>10</size>", ""), "No download mirrors found\n"},
	        {"no name", meta("", "<size>10</size>", urls), "Invalid file length 0\n"}, // no file read
	        {"hidden name", meta(" name=\"d/.bashrc\"", "<size>10</size>", urls),
	         "Metalink file name is missing or empty\n"},
	        {"queued", meta(" name=\"d/f.iso\"", "<size>10</size>", urls), ""},
	};
	// Only the last component of the name counts, and it must not begin with a dot: d/.bashrc
	// comes down to .bashrc and is refused, while d/f.iso gives f.iso.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string path = dir.write("m.meta4", c.doc);
		zelk_test::log_capture log;
		metalink_parse_localfile(path.c_str());
		EXPECT_EQ(log.errors(), c.error);
		// The queue is not emptied between cases, so the case that adds a job has to stay last.
		EXPECT_EQ(queue_size(), *c.error || strcmp(c.name, "queued") ? 0 : 1);
	}
	// the job has the entry of the preferred mirror, named by the file's last component
	zelk_iri *a = zelk_iri_parse("http://a.test/pub/f.iso", "utf-8");
	blacklist_entry *entry = blacklist_get(a);
	ASSERT_NE(entry, nullptr);
	EXPECT_EQ(std::string(entry->local_filename), dir.file("f.iso"));
	zelk_iri_free(&a);
}

} // namespace
