// Link conversion: the link forms, and whole saved pages rewritten on disk (or left alone).
// test-labels: threads
#include "blacklist.h"
#include "convert.h"
#include "log.h"
#include "options.h"
#include "run.h"

#include "failmalloc.h"
#include "log_capture.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using zelk_test::log_capture;
using zelk_test::temp_dir;

// Each case runs on the static defaults with the tree under a fresh directory, names made in
// UTF-8 the way recursion makes them (host directories).
class convert_test : public ::testing::Test
{
      protected:
	// Runs before each test body. A fatal failure in here skips the body, but googletest still
	// calls TearDown.
	void SetUp() override
	{
		// config is a global that every test changes, so the whole record is copied first and
		// TearDown can put back any field, including ones a single test sets.
		saved_ = config;
		config.local_encoding = "utf-8";
		config.recursive = true;
		config.convert_links = true;
		// The prefix is a raw pointer to text that belongs to dir_, so it must not be used once
		// the fixture is gone. TearDown replaces it with the saved value.
		config.directory_prefix = dir_.path().c_str();
		ASSERT_EQ(zelk_thread_mutex_init(&conversion_mutex), 0);
		ASSERT_EQ(blacklist_init(), 0);
	}
	void TearDown() override
	{
		// Tests that call only the link functions get here without having remembered a page, and
		// others have already freed the map themselves, so this has to work on an empty map too.
		zelk_stringmap_free(&conversions);
		blacklist_free();
		blacklist_exit();
		zelk_thread_mutex_destroy(&conversion_mutex);
		config = saved_;
	}

	std::string path(const std::string &name) const { return dir_.file(name); }

	// 120 pages linking to each other and to files never queued, converted on six threads.
	void convert_pages_on_threads(bool backups);

	// Saves a file under the tree (creating its directories) and returns its path.
	std::string save(const std::string &name, const std::string &contents) const
	{
		std::string p = path(name);
		// The search starts just after the tree's own path and its slash, so only directories
		// inside the tree are made. For "h/a/q.html" that is "h", then "h/a". The result of mkdir
		// is ignored because an earlier save may have made the directory already.
		for (size_t slash = p.find('/', dir_.path().size() + 1); slash != std::string::npos;
		     slash = p.find('/', slash + 1))
			mkdir(p.substr(0, slash).c_str(), 0755);
		FILE *fp = fopen(p.c_str(), "wb");
		// This is a non-fatal check because a method that returns a value cannot use ASSERT. The
		// test below guards the write instead.
		EXPECT_NE(fp, nullptr) << p;
		if (fp) {
			fwrite(contents.data(), 1, contents.size(), fp);
			fclose(fp);
		}
		return p;
	}

	// Saves the page and remembers it as the harvester does: scanned, spans turned into offsets.
	void remember(const std::string &name, const char *url, const std::string &html) const
	{
		std::string p = save(name, html);
		// The scan reads the string in memory and stops at its first NUL, while conversion_offsets
		// below gets the full size. Its spans point into html, which is why they must become
		// offsets before html goes away.
		zelk_html_parse_result *result = zelk_html_get_urls_inline(html.c_str(), nullptr, nullptr);
		ASSERT_NE(result, nullptr);
		conversion_source source = conversion_offsets(result, html.data(), html.size());
		zelk_iri *base = zelk_iri_parse(url, "utf-8");
		// The base is freed here by the caller after the call, but the scan result is handed over
		// and not freed here.
		remember_for_conversion(p.c_str(), base, 1, "utf-8", result, source);
		zelk_iri_free(&base);
	}

	std::string read(const std::string &name) const { return temp_dir::read(path(name)); }

	temp_dir dir_;
	config_record saved_;
};

// ---- the link forms ----

TEST_F(convert_test, whole_link_is_the_path_from_the_page)
{
	// The way up is counted in whole directories: "h/a/b/p.html" and "h/a/c/i.png" share "h/a", so
	// the link climbs once out of "b" and gives "../c/i.png". The name on disk is then escaped as
	// a link, so a literal "%3F" in it becomes "%253F" and decodes back to the real file name.
	struct {
		const char *page, *target, *expected;
	} cases[] = {
	        {"h/a/b/p.html", "h/a/c/i.png", "../c/i.png"},
	        {"h/a/p.html", "h/a/q.html", "q.html"},
	        {"h/ab/x.html", "h/a/y.html", "../a/y.html"}, // a shared prefix is not a directory
	        {"h/p.html", "h/a/b/c.html", "a/b/c.html"},
	        {"h/a/p.html", "h/a/p.html", "p.html"},
	        {"h/a/p.html", "h/a/x.html.1", "x.html.1"},
	        {"h/a/p.html", "h/a/list.html%3Fpage=2.html", "list.html%253Fpage=2.html"},
	        {"h/a/p.html", "h/a/a b&c'(1).html", "a%20b%26c%27%281%29.html"},
	        {"h/a/p.html", "h/a/x:y.html", "x%3Ay.html"}, // not a scheme
	        {"h/p.html", "g/q.html", "../g/q.html"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.target);
		// The target is created on disk because the function succeeds only for a file that exists.
		// The page is just a name to start the relative path from and is not created here.
		std::string page = path(c.page), target = save(c.target, "");
		conversion record = {};
		record.filename = page.data();
		zelk_buffer *buf = zelk_buffer_alloc(64);
		// The buffer starts with an absolute URL, as a fallback. Success has to replace it
		// completely, not append to it.
		zelk_buffer_strcpy(buf, "http://h/abs");
		EXPECT_TRUE(convert_link_whole(target.c_str(), &record, {"x", 1}, buf));
		EXPECT_STREQ(buf->data, c.expected);
		zelk_buffer_free(&buf);
	}
}

// Both ways of having no file, a null name and a name with nothing on disk, must return false and
// leave the absolute URL already in the buffer untouched.
TEST_F(convert_test, whole_link_without_a_saved_file_stays_absolute)
{
	std::string page = path("h/p.html"), missing = path("h/missing.html");
	conversion record = {};
	record.filename = page.data();
	for (const char *target : {static_cast<const char *>(nullptr), missing.c_str()}) {
		zelk_buffer *buf = zelk_buffer_alloc(64);
		zelk_buffer_strcpy(buf, "http://h/missing.html");
		EXPECT_FALSE(convert_link_whole(target, &record, {"missing.html", 12}, buf));
		EXPECT_STREQ(buf->data, "http://h/missing.html");
		zelk_buffer_free(&buf);
	}
}

TEST_F(convert_test, file_only_link_keeps_its_directory)
{
	// One file serves every row. Its name ends in ".1" so that a link whose last part was not
	// replaced shows up.
	std::string target = save("h/d/x.html.1", "");
	struct {
		const char *url, *expected;
	} cases[] = {
	        {"x.html", "x.html.1"},
	        {"sub/x.html", "sub/x.html.1"},
	        {"../d/x.html", "../d/x.html.1"},
	        {"/d/x.html", "/d/x.html.1"},
	        {"http://h/d/x.html", "http://h/d/x.html.1"},
	        {"http://h", "http://h/x.html.1"},
	        {"//h?q", "//h/x.html.1"},
	        {"x.html?a=b/c", "x.html.1"},
	        {"d/x.html#p/q", "d/x.html.1"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		zelk_buffer *buf = zelk_buffer_alloc(64);
		EXPECT_TRUE(convert_link_file_only(target.c_str(), {c.url, strlen(c.url)}, buf));
		EXPECT_STREQ(buf->data, c.expected);
		// The buffer still holds the result of the call above, so this also shows that a failed
		// call overwrites it with the original link text.
		EXPECT_FALSE(convert_link_file_only(nullptr, {c.url, strlen(c.url)}, buf));
		EXPECT_STREQ(buf->data, c.url);
		zelk_buffer_free(&buf);
	}
}

// ---- pages on disk ----

// One page at http://h/d/p.html, some targets saved, converted in both modes.
TEST_F(convert_test, links_become_local_or_absolute)
{
	// Each row gives the result for both modes. In "entity saved" the link decodes to x"y.html,
	// its file is named "x%22y.html", and the percent sign is escaped again to give
	// "x%2522y.html". Fragments survive in both modes, although convert_link_file_only on its own
	// drops them.
	struct {
		const char *name, *link;
		std::vector<const char *> saved;
		const char *whole, *file_only;
	} cases[] = {
	        {"saved sibling", "q.html", {"h/d/q.html"}, "q.html", "q.html"},
	        {"unsaved with fragment", "p2.html#s", {}, "http://h/d/p2.html#s", "p2.html#s"},
	        {"saved with fragment", "p2.html#s", {"h/d/p2.html"}, "p2.html#s", "p2.html#s"},
	        {"fragment only", "#top", {}, "#top", "#top"},
	        {"absolute to saved",
	         "http://h/e/q.html",
	         {"h/e/q.html"},
	         "../e/q.html",
	         "http://h/e/q.html"},
	        {"external", "http://other.test/x", {}, "http://other.test/x", "http://other.test/x"},
	        {"rooted up", "/img/i.png", {"h/img/i.png"}, "../img/i.png", "/img/i.png"},
	        // the decoded text finds the target; an absolute link keeps the page's escapes
	        {"escape unsaved", "a%20b.html", {}, "http://h/d/a%20b.html", "a%20b.html"},
	        {"escape saved", "a%20b.html", {"h/d/a b.html"}, "a%20b.html", "a%20b.html"},
	        {"entity unsaved", "x&quot;y.html", {}, "http://h/d/x&quot;y.html", "x&quot;y.html"},
	        {"entity saved", "x&quot;y.html", {"h/d/x%22y.html"}, "x%2522y.html", "x%2522y.html"},
	        {"fragment escaped", "q.html#a%20b", {"h/d/q.html"}, "q.html#a%20b", "q.html#a%20b"},
	        {"data",
	         "data:image/png;base64,AAAA",
	         {},
	         "data:image/png;base64,AAAA",
	         "data:image/png;base64,AAAA"},
	};
	for (bool whole : {true, false}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(c.name) + (whole ? " (whole)" : " (file only)"));
			// A new tree for every row and mode keeps a file saved for one case from making the
			// target of another exist, which would turn an absolute link into a local one.
			temp_dir tree;
			config.directory_prefix = tree.path().c_str();
			config.convert_links = whole;
			config.convert_file_only = !whole;
			// Entries hold file names, and those of the previous round would lie under a tree that
			// is gone, so the blacklist is emptied and started again.
			blacklist_free();
			blacklist_exit();
			ASSERT_EQ(blacklist_init(), 0);
			for (const char *s : c.saved) {
				std::string p = tree.path() + "/" + s;
				for (size_t slash = p.find('/', tree.path().size() + 1);
				     slash != std::string::npos; slash = p.find('/', slash + 1))
					mkdir(p.substr(0, slash).c_str(), 0755);
				tree.write(s, "");
			}
			std::string html = std::string("<p><a href=\"") + c.link + "\">x</a></p>\n";
			// The loop above makes only the parents of the saved targets, and several rows have
			// none. If the directories exist already, these calls fail without harm.
			mkdir((tree.path() + "/h").c_str(), 0755);
			mkdir((tree.path() + "/h/d").c_str(), 0755);
			std::string page = tree.write("h/d/p.html", html);
			zelk_html_parse_result *result =
			        zelk_html_get_urls_inline(html.c_str(), nullptr, nullptr);
			conversion_source source = conversion_offsets(result, html.data(), html.size());
			zelk_iri *base = zelk_iri_parse("http://h/d/p.html", "utf-8");
			remember_for_conversion(page.c_str(), base, 1, "utf-8", result, source);
			zelk_iri_free(&base);
			convert_links();
			EXPECT_EQ(temp_dir::read(page), std::string("<p><a href=\"") +
			                                        (whole ? c.whole : c.file_only) +
			                                        "\">x</a></p>\n");
			// The record has to go before the next row, or convert_links would also take up this
			// page, whose tree no longer exists by then.
			zelk_stringmap_free(&conversions);
		}
	}
}

// The same link appears in double quotes, single quotes and no quotes, and each must be replaced
// in place with its quoting kept. The CSS url() target keeps its name, so its text comes out the
// same.
TEST_F(convert_test, file_only_in_every_quoting)
{
	config.convert_links = false;
	config.convert_file_only = true;
	zelk_iri *iri = zelk_iri_parse("http://h/d/list.html?page=2", "utf-8");
	// The entry ties the URL with its query to the name on disk. The link "list.html?page=2"
	// resolves to this URL, and the last part of the stored name, with "%3F" escaped to "%253F",
	// is what gets written.
	blacklist_entry *entry = blacklist_add(iri);
	ASSERT_NE(entry, nullptr);
	blacklist_set_filename(entry, path("h/d/list.html%3Fpage=2.html").c_str());
	save("h/d/list.html%3Fpage=2.html", "");
	save("h/d/i.png", "");
	remember("h/d/p.html", "http://h/d/p.html",
	         "<a href=\"list.html?page=2\">1</a><a href='list.html?page=2'>2</a><a "
	         "href=list.html?page=2>3</a>"
	         "<div style='background:url(i.png)'></div>");
	convert_links();
	EXPECT_EQ(read("h/d/p.html"),
	          "<a href=\"list.html%253Fpage=2.html\">1</a><a href='list.html%253Fpage=2.html'>2</a>"
	          "<a href=list.html%253Fpage=2.html>3</a><div style='background:url(i.png)'></div>");
}

TEST_F(convert_test, numbered_name_and_base_element)
{
	zelk_iri *iri = zelk_iri_parse("http://h/e/x.html", "utf-8");
	blacklist_entry *entry = blacklist_add(iri);
	ASSERT_NE(entry, nullptr);
	blacklist_set_filename(entry, path("h/e/x.html.1").c_str());
	save("h/e/x.html.1", "");
	// the harvester hands over the page's usable BASE as the record's base
	std::string html = "<base href='http://h/e/'><a href=x.html>x</a>";
	std::string p = save("h/d/p.html", html);
	zelk_html_parse_result *result = zelk_html_get_urls_inline(html.c_str(), nullptr, nullptr);
	conversion_source source = conversion_offsets(result, html.data(), html.size());
	// No base is left in the scan result at this point, so the link can resolve correctly only
	// through the base passed to remember_for_conversion.
	EXPECT_EQ(result->base.p, nullptr);
	zelk_iri *base = zelk_iri_parse("http://h/e/", "utf-8");
	remember_for_conversion(p.c_str(), base, 1, "utf-8", result, source);
	zelk_iri_free(&base);
	convert_links();
	EXPECT_EQ(read("h/d/p.html"), "<base href='http://h/e/'><a href=../e/x.html.1>x</a>");
}

// The harvester scans a page after its byte-order mark; the offsets count from the file's start.
TEST_F(convert_test, offsets_count_from_before_the_byte_order_mark)
{
	save("h/q.html", "");
	std::string html = "\xEF\xBB\xBF<a href='http://h/q.html'>";
	std::string p = save("h/p.html", html);
	// The scan starts three bytes in, but conversion_offsets gets the start of the whole string.
	// The link begins at byte 9 of the scanned text and at byte 12 of the file, and 12 is the
	// offset that must be stored.
	zelk_html_parse_result *result = zelk_html_get_urls_inline(html.c_str() + 3, nullptr, nullptr);
	conversion_source source = conversion_offsets(result, html.data(), html.size());
	zelk_iri *base = zelk_iri_parse("http://h/p.html", "utf-8");
	remember_for_conversion(p.c_str(), base, 1, "UTF-8", result, source);
	zelk_iri_free(&base);
	convert_links();
	EXPECT_EQ(read("h/p.html"), "\xEF\xBB\xBF<a href='q.html'>");
}

// This needs a file system that tells upper case from lower case; otherwise both names would be
// one file.
TEST_F(convert_test, names_differing_in_case_are_two_pages)
{
	save("h/q.html", "");
	remember("h/A.html", "http://h/A.html", "<a href='http://h/q.html'>");
	remember("h/a.html", "http://h/a.html", "<a href='http://h/q.html'>");
	// a second scan of a remembered page is dropped
	remember("h/a.html", "http://h/a.html", "<a href='http://h/q.html'>");
	EXPECT_EQ(zelk_stringmap_size(conversions), 2);
	convert_links();
	EXPECT_EQ(read("h/A.html"), "<a href='q.html'>");
	EXPECT_EQ(read("h/a.html"), "<a href='q.html'>");
}

// Hostile or odd text: nothing read outside the page, nothing but the page rewritten.
TEST_F(convert_test, odd_link_text)
{
	// With this file saved, the absolute link after the NUL would turn into "q.html" if the scan
	// went that far, so the check below would notice.
	save("h/d/q.html", "");
	std::string long_name(65536, 'a');
	std::string page = "<a href=\"" + long_name + ".html\">" + std::string("\0", 1) +
	                   "<a href=\"q.html#x\"><a href=\"http://h/d/q.html\">";
	remember("h/d/p.html", "http://h/d/p.html", page);
	convert_links();
	// the scan ends at the NUL: what follows stays as it was
	EXPECT_EQ(read("h/d/p.html"), "<a href=\"http://h/d/" + long_name + ".html\">" +
	                                      std::string("\0", 1) +
	                                      "<a href=\"q.html#x\"><a href=\"http://h/d/q.html\">");
}

// The base path holds an escaped double quote. Written out decoded, it would close the href early
// and spill the rest of the URL into the tag. The same goes for the apostrophe in the second link,
// which must stay an entity inside single quotes.
TEST_F(convert_test, a_base_byte_that_ends_the_attribute_is_escaped)
{
	remember("h/d/p.html", "http://h/a%22b/p.html", "<a href=\"x.html\"><a href='it&apos;s.html'>");
	convert_links();
	std::string converted = read("h/d/p.html");
	// The first "b/x.html" must come right after "%22", which is three characters long. If the
	// text is missing altogether, the two sides differ as well and the check fails.
	EXPECT_EQ(converted.find("b/x.html"), converted.find("%22b/x.html") + 3) << converted;
	EXPECT_NE(converted.find("/it&apos;s.html'>"), std::string::npos) << converted;
	// The two quotes around the first link are the only ones allowed, as the second link uses
	// single quotes.
	EXPECT_EQ(std::count(converted.begin(), converted.end(), '"'), 2) << converted;
}

// The stored offsets fit only the bytes that were scanned, so a page whose scanned part differs
// must be left alone and reported. The last row differs in one letter at equal length, which a
// check of the size alone would miss.
TEST_F(convert_test, a_page_changed_after_the_scan_stays)
{
	save("h/q.html", "");
	struct {
		const char *name, *on_disk;
	} cases[] = {
	        {"other bytes", "<A href='http://h/q.html'>!"},
	        {"cut", "<a href='http://h/q.ht"},
	        {"same length", "<a href='http://h/Q.html'>"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		remember("h/p.html", "http://h/p.html", "<a href='http://h/q.html'>");
		// Overwrites the page after it was remembered, so the record and the file no longer agree.
		save("h/p.html", c.on_disk);
		log_capture log;
		convert_links();
		EXPECT_EQ(read("h/p.html"), c.on_disk);
		EXPECT_NE(log.errors().find(path("h/p.html") + " changed since it was scanned"),
		          std::string::npos)
		        << log.errors();
		// While a record for this page exists, remembering it again is dropped, so the next row
		// would be compared with a stale scan.
		zelk_stringmap_free(&conversions);
	}
	// longer is fine: what follows the scanned part was never parsed
	remember("h/p.html", "http://h/p.html", "<a href='http://h/q.html'>");
	// The scanned part is unchanged and a second, identical link follows it. The first is
	// converted and the second stays, because no offsets were recorded for it.
	save("h/p.html", "<a href='http://h/q.html'><a href='http://h/q.html'>");
	convert_links();
	EXPECT_EQ(read("h/p.html"), "<a href='q.html'><a href='http://h/q.html'>");
}

// The page is 26 bytes long. Offset 24 with length 2 ends exactly at 26 and fits, while length 3
// does not. An empty span may sit at 26 but not at 27. With offset 1 and length SIZE_MAX the sum
// wraps round to 0, so a plain check of offset plus length would let it through.
TEST_F(convert_test, offsets_outside_the_text_are_refused)
{
	save("h/q.html", "");
	std::string html = "<a href='http://h/q.html'>";
	struct {
		const char *name;
		size_t offset, length;
		bool fits;
	} cases[] = {
	        {"ends at the end", html.size() - 2, 2, true},
	        {"empty at the end", html.size(), 0, true},
	        {"past the end", html.size() - 2, 3, false},
	        {"starts past the end", html.size() + 1, 0, false},
	        {"huge length", 1, SIZE_MAX, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string p = save("h/p.html", html);
		zelk_html_parse_result *result = zelk_html_get_urls_inline(html.c_str(), nullptr, nullptr);
		conversion_source source = conversion_offsets(result, html.data(), html.size());
		auto u = static_cast<zelk_html_url *>(zelk_vector_get(result->uris, 0));
		// After conversion_offsets the pointer in a span carries an offset and not an address,
		// which is why a plain number is cast into it here. It must not be dereferenced.
		u->url = {reinterpret_cast<const char *>(c.offset), c.length};
		zelk_iri *base = zelk_iri_parse("http://h/p.html", "utf-8");
		remember_for_conversion(p.c_str(), base, 1, "utf-8", result, source);
		zelk_iri_free(&base);
		log_capture log;
		convert_links();
		// Compares two truth values: the error must be logged when the span does not fit, and must
		// be absent when it does.
		EXPECT_EQ(log.errors().find("Link positions outside " + p) != std::string::npos, !c.fits)
		        << log.errors();
		if (!c.fits) {
			EXPECT_EQ(read("h/p.html"), html);
		}
		zelk_stringmap_free(&conversions);
	}
}

TEST_F(convert_test, longest_page_name_is_rewritten)
{
	save("h/q.html", "");
	// 250 letters and ".html" make 255 bytes, the usual limit for one file name. A temporary name
	// made by adding a suffix to it would be too long to create.
	std::string name = "h/" + std::string(250, 'p') + ".html";
	remember(name, "http://h/p.html", "<a href='http://h/q.html'>");
	log_capture log;
	convert_links();
	EXPECT_EQ(read(name), "<a href='q.html'>") << log.errors();
}

TEST_F(convert_test, missing_page_is_reported)
{
	remember("h/p.html", "http://h/p.html", "<a href='x.html'>");
	// The page is removed after it was remembered, so its record still exists when conversion
	// tries to open the file. The 2 in the expected message is ENOENT.
	unlink(path("h/p.html").c_str());
	log_capture log;
	convert_links();
	EXPECT_NE(log.errors().find(path("h/p.html") + " not found (2)\n"), std::string::npos)
	        << log.errors();
}

// Lists a directory without "." and "..". The set is sorted, so comparisons do not depend on the
// order readdir returns, and a directory that cannot be opened gives an empty set.
std::set<std::string> names_in(const std::string &dir)
{
	std::set<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
				names.insert(e->d_name);
		closedir(d);
	}
	return names;
}

// The links of the second page already have their final form, so converting it yields the same
// bytes. Such a page must be neither rewritten nor backed up.
TEST_F(convert_test, backup_only_of_a_changed_page)
{
	config.backup_converted = true;
	save("h/q.html", "");
	const std::string changed = "<a href='http://h/q.html'><img src='http://h/q.html'>",
	                  unchanged = "<a href='q.html'><a href='http://other.test/'>";
	remember("h/p.html", "http://h/p.html", changed);
	remember("h/same.html", "http://h/same.html", unchanged);
	// The old time is set after the page was saved, so any later write to it would move the time
	// forward and show in the check below.
	struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
	utimes(path("h/same.html").c_str(), old);
	// An unusual mode, so that a rewritten page created with default permissions would be noticed.
	chmod(path("h/p.html").c_str(), 0640);
	convert_links();

	EXPECT_EQ(read("h/p.html"), "<a href='q.html'><img src='q.html'>");
	EXPECT_EQ(read("h/p.html.orig"), changed);
	EXPECT_EQ(read("h/same.html"), unchanged);
	struct stat st;
	ASSERT_EQ(stat(path("h/same.html").c_str(), &st), 0);
	EXPECT_EQ(st.st_mtime, 1000000000);
	ASSERT_EQ(stat(path("h/p.html").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0640u); // the page keeps its permissions
	// Comparing the full listing also catches a leftover temporary file or a backup of the
	// unchanged page.
	EXPECT_EQ(names_in(path("h")),
	          (std::set<std::string>{"p.html", "p.html.orig", "q.html", "same.html"}));
}

// A file-size limit below the page's size makes the rewrite fail: every page and backup stays
// whole and no temporary file is left.
TEST_F(convert_test, failing_rewrite_loses_nothing)
{
	config.backup_converted = true;
	save("h/q.html", "");
	const std::string small = "<a href='http://h/q.html'>";
	// This page has 8218 bytes, over the limit of 4096 set below, while the small one has 26 and
	// can still be written. One page fails and the other must go through.
	const std::string big = "<a href='http://h/q.html'>" + std::string(8192, ' ');
	save("h/p.html.orig", "an older backup");
	remember("h/p.html", "http://h/p.html", big);
	remember("h/s.html", "http://h/s.html", small);

	// The limit applies to a whole process and an ordinary process cannot raise its hard limit
	// again, so conversion runs in a child. The child inherits the remembered pages, and the
	// parent sees its changes on disk.
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		// By default this signal kills the process when a write passes the limit. When it is
		// ignored, the write fails with EFBIG, the 27 in the message below.
		signal(SIGXFSZ, SIG_IGN);
		struct rlimit limit = {4096, 4096};
		setrlimit(RLIMIT_FSIZE, &limit);
		log_capture log;
		convert_links();
		bool reported = log.errors().find("Failed to write open " + path("h/p.html") + " (27)") !=
		                std::string::npos;
		// Leaves without running destructors, so the child's copy of the fixture does not delete
		// the tree that the parent checks next. Status 3 means the error was not logged.
		_exit(reported ? 0 : 3);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_EQ(read("h/p.html"), big);
	EXPECT_EQ(read("h/p.html.orig"), "an older backup");
	EXPECT_EQ(read("h/s.html"), "<a href='q.html'>");
	EXPECT_EQ(read("h/s.html.orig"), small);
	EXPECT_EQ(names_in(path("h")),
	          (std::set<std::string>{"p.html", "p.html.orig", "q.html", "s.html", "s.html.orig"}));
}

// The records are only counted, never converted, so the names need no files behind them. The base
// and the encoding are null.
TEST_F(convert_test, pages_remembered_from_many_threads)
{
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back([this, t] {
			for (int i = 0; i < 50; i++) {
				std::string html = "<a href='x.html'>";
				zelk_html_parse_result *result =
				        zelk_html_get_urls_inline(html.c_str(), nullptr, nullptr);
				conversion_source source =
				        conversion_offsets(result, html.data(), html.size());
				// Round 0 of every thread uses the same name, so four threads compete for one
				// record. The other 49 rounds each have their own, which gives 196 records and one
				// shared, 197 in all.
				std::string name = i ? path("p" + std::to_string(t) + "_" + std::to_string(i))
				                     : path("shared");
				remember_for_conversion(name.c_str(), nullptr, 1, nullptr, result, source);
			}
		});
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(zelk_stringmap_size(conversions), 4 * 49 + 1);
}

// Many pages converted on several threads, all offering the same never-queued targets at once:
// every page gets the bytes one thread alone would write, and its log lines stay together.
void convert_test::convert_pages_on_threads(bool backups)
{
	constexpr int pages = 120, dirs = 4;
	config.max_threads = 6;
	config.backup_converted = backups;
	// config.output_file points into this string, so the string has to live until convert_links
	// has returned.
	std::string log_file = path("log");
	config.output_file = log_file.c_str();
	// The functions of the two loggers are replaced so that their lines reach log_file, and put
	// back right after conversion, before the checks run.
	zelk_logger *loggers[] = {zelk_get_logger(ZELK_LOGGER_INFO), zelk_get_logger(ZELK_LOGGER_DEBUG)};
	zelk_logger_func saved[] = {zelk_logger_get_func(loggers[0]), zelk_logger_get_func(loggers[1])};
	zelk_logger_set_func(loggers[0], write_info_stdout);
	zelk_logger_set_func(loggers[1], write_debug_stderr);

	// on disk but never queued, linked from every page: its entry, made during conversion by
	// whichever thread comes first, names it
	constexpr int shared = 30;
	for (int m = 0; m < shared; m++)
		save("h/s" + std::to_string(m) + ".html", "");
	auto page = [](int i) {
		return "h/d" + std::to_string(i % dirs) + "/p" + std::to_string(i) + ".html";
	};
	std::vector<std::string> expected, original;
	for (int i = 0; i < pages; i++) {
		std::string html, converted;
		for (int m = 0; m < shared; m++) {
			html += "<a href='http://h/s" + std::to_string(m) + ".html'>";
			converted += "<a href='../s" + std::to_string(m) + ".html'>";
		}
		for (int k = 0; k < 5; k++) {
			// The steps are 1, 8, 15, 22 and 29, taken modulo 120, so a page never links to
			// itself. Only step 8 is a multiple of the four directories and stays in the page's
			// own directory; the others lead to a different one.
			int j = (i + 7 * k + 1) % pages;
			std::string unsaved = "t" + std::to_string(i) + "_" + std::to_string(k) + ".html";
			html += "<a href='http://" + page(j) + "'><img src='" + unsaved + "'>\n";
			// Cutting 5 characters removes "h/d0/" for a page in the same directory, and cutting 2
			// removes "h/". Page 0 links to page 8 as "p8.html" and to page 1 as "../d1/p1.html".
			// This counts on directory numbers of one digit. The image was never saved, so its
			// link becomes absolute.
			converted += "<a href='" +
			             (i % dirs == j % dirs ? page(j).substr(5) : "../" + page(j).substr(2)) +
			             "'><img src='http://h/d" + std::to_string(i % dirs) + "/" + unsaved +
			             "'>\n";
		}
		remember(page(i), ("http://" + page(i)).c_str(), html);
		expected.push_back(converted);
		original.push_back(html);
	}
	convert_links();
	zelk_logger_set_func(loggers[0], saved[0]);
	zelk_logger_set_func(loggers[1], saved[1]);

	for (int i = 0; i < pages; i++)
		EXPECT_EQ(read(page(i)), expected[i]) << page(i);
	for (int i = 0; backups && i < pages; i++)
		EXPECT_EQ(read(page(i) + ".orig"), original[i]) << page(i);
	// the lines after a page's "convert" line are about its own links until the next page's
	std::istringstream log(temp_dir::read(log_file));
	std::set<int> seen;
	int current = -1, links = 0;
	for (std::string line; std::getline(log, line);) {
		if (size_t at = line.find("convert " + path("h/d")); at != std::string::npos) {
			// stoi stops at the first character that is not a digit, so "p17.html" gives 17.
			current = std::stoi(line.substr(line.find("/p", at) + 2));
			EXPECT_TRUE(seen.insert(current).second) << line;
		} else if (size_t t = line.find("  t"); t != std::string::npos) {
			// Unsaved images are named after their page: "t12_3.html" belongs to page 12. A line
			// of another page in between would therefore show a different number here.
			EXPECT_EQ(std::stoi(line.substr(t + 3)), current) << line;
			links++;
		}
	}
	EXPECT_EQ(seen.size(), size_t(pages));
	EXPECT_EQ(links, pages * 5);
}

TEST_F(convert_test, many_pages_on_several_threads)
{
	convert_pages_on_threads(false);
}

// Each page gets its ".orig" while other threads ask whether it exists: it never seems gone.
TEST_F(convert_test, many_pages_with_backups_on_several_threads)
{
	convert_pages_on_threads(true);
}

// A page being backed up stays where it is: another thread asking whether it exists (as
// conversion's threads ask of every link's target) never finds it gone.
TEST_F(convert_test, a_page_being_backed_up_never_leaves_its_place)
{
	config.backup_converted = true;
	save("h/d/q.html", "");
	const std::string page = "<a href='http://h/d/q.html'>";
	// The page must exist before the watching thread starts, or its first looks would count as
	// gone.
	std::string p = save("h/d/p.html", page);
	std::atomic<bool> done{false};
	std::atomic<int> gone{0};
	std::thread watch([&] {
		while (!done)
			if (access(p.c_str(), F_OK))
				gone++;
	});
	// A page could vanish for a very short moment only, so the backup is repeated many times.
	// Saving the page again truncates the file without removing its name, so the watcher sees no
	// gap from that.
	for (int round = 0; round < 300 && !HasFailure(); round++) {
		remember("h/d/p.html", "http://h/d/p.html", page);
		convert_links();
		zelk_stringmap_free(&conversions);
		EXPECT_EQ(read("h/d/p.html"), "<a href='q.html'>");
		EXPECT_EQ(read("h/d/p.html.orig"), page);
	}
	// Has to come before join, as the watcher loops until it sees this flag.
	done = true;
	watch.join();
	EXPECT_EQ(gone, 0);
}

// Out of memory at any point each link is either converted or left as it was, and the page is
// whole.
TEST_F(convert_test, failing_allocations_never_cut_a_page)
{
	save("h/d/q.html", "");
	// The first link goes from absolute to relative and the second, whose target is not saved,
	// from relative to absolute. The set below holds the four pages that can result when each link
	// is either converted or left.
	const std::string first[] = {"<a href='http://h/d/q.html#f'>", "<a href='q.html#f'>"},
	                  second[] = {"<a href=\"r.html\">", "<a href=\"http://h/d/r.html\">"};
	const std::string html = first[0] + second[0], converted = first[1] + second[1];
	std::set<std::string> whole;
	for (const std::string &a : first)
		for (const std::string &b : second)
			whole.insert(a + b);
	long runs = zelk_test::for_each_failing_allocation([&](long fail_at) {
		// Written anew for each run, because the previous one may have converted the page already.
		std::string p = save("h/d/p.html", html);
		zelk_html_parse_result *result = zelk_html_get_urls_inline(html.c_str(), nullptr, nullptr);
		if (!result)
			return;
		conversion_source source = conversion_offsets(result, html.data(), html.size());
		zelk_iri *base = zelk_iri_parse("http://h/d/p.html", "utf-8");
		{
			// Allocations fail only inside this block. The scan, the offsets and the base are made
			// before it and the page is read after it, so the failures hit remembering and
			// converting alone.
			zelk_test::failing_allocator fail(fail_at);
			remember_for_conversion(p.c_str(), base, 1, "utf-8", result, source);
			convert_links();
			zelk_stringmap_free(&conversions);
		}
		zelk_iri_free(&base);
		std::string now = read("h/d/p.html");
		EXPECT_TRUE(whole.count(now)) << fail_at << ": " << now;
		EXPECT_EQ(names_in(path("h/d")), (std::set<std::string>{"p.html", "q.html"})) << fail_at;
	});
	// Guards against a test that passes without having made any allocation fail. The check after
	// it requires the last run to have converted both links.
	EXPECT_GT(runs, 5);
	EXPECT_EQ(read("h/d/p.html"), converted);
}

} // namespace
