// robots.txt: the group chosen for a client, the Disallow paths and Sitemap lines it gives, the
// errors and the memory-failure paths.
#include "failmalloc.h"
#include "zelk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace zelk_test;
using strings = std::vector<std::string>;

namespace
{

// Runs the robots.txt parser over a table of texts and compares the Disallow paths and sitemap
// addresses it hands back. Each row goes through zelk_robots_parse, then read() turns the C record
// into two string vectors, and the record is freed before the next row. Further tests cover bad
// arguments, failing allocations and lines a megabyte long. Several tests preset the out-pointer
// to a bogus address, so that a call which leaves it unwritten shows up.
struct parsed {
	strings paths, sitemaps;
};

// Reads the record through the getters, checking that every path is terminated at its length.
parsed read(const zelk_robots *r)
{
	parsed out;
	for (int i = 0; i < zelk_robots_get_path_count(r); i++) {
		const zelk_text_span *span = zelk_robots_get_path(r, i);
		EXPECT_NE(span, nullptr);
		// EXPECT_NE only records the failure and carries on, so this check is what keeps a NULL
		// span from being read below.
		if (!span)
			continue;
		EXPECT_EQ(span->p[span->len], 0);
		EXPECT_EQ(strlen(span->p), span->len);
		out.paths.emplace_back(span->p, span->len);
	}
	for (int i = 0; i < zelk_robots_get_sitemap_count(r); i++)
		out.sitemaps.emplace_back(zelk_robots_get_sitemap(r, i));
	return out;
}

struct robots_case {
	const char *name;
	const char *text;
	const char *client;
	// Both lists are compared in order of appearance, and an empty list also demands that the
	// matching vector in the record is NULL.
	strings paths, sitemaps;
};

// The rows fix how a group is chosen: one naming the client replaces what a star group gave,
// wherever it stands, and an empty Disallow wipes the paths of its group and shuts out later ones.
// For /a, then an empty Disallow, then /b, the result is no path at all. Star groups add up only
// while no group names the client. Sitemap lines are taken from anywhere, even after the paths are
// settled.
const robots_case cases[] = {
        {"own group after star",
         "User-agent: *\nDisallow: /a\nUser-agent: zelk2\nDisallow: /b\n",
         "zelk2",
         {"/b"},
         {}},
        {"own group before star",
         "User-agent: zelk2\nDisallow: /b\nUser-agent: *\nDisallow: /a\n",
         "zelk2",
         {"/b"},
         {}},
        {"client in second agent line",
         "User-agent: other\nUser-agent: zelk2\nDisallow: /c\n",
         "zelk2",
         {"/c"},
         {}},
        {"empty disallow ends own group",
         "User-agent: zelk2\nDisallow:\nUser-agent: zelk2\nDisallow: /x\nUser-agent: *\nDisallow: /y\n",
         "zelk2",
         {},
         {}},
        {"star allows all, own group counts",
         "User-agent: *\nDisallow:\nUser-agent: zelk2\nDisallow: /d\nUser-agent: *\nDisallow: /e\n",
         "zelk2",
         {"/d"},
         {}},
        {"comment and second word cut",
         "User-agent: zelk2\ndisallow: /x # note\nDisallow: /a b\n",
         "zelk2",
         {"/x", "/a"},
         {}},
        {"sitemaps anywhere",
         "Sitemap: http://h/s.xml\nSitemap:\nUser-agent: *\nDisallow: /a\nSitemap: http://h/t.xml#x\n",
         "zelk2",
         {"/a"},
         {"http://h/s.xml", "http://h/t.xml"}},
        {"comments only", "# nothing\n# here\n", "zelk2", {}, {}},
        {"CR LF",
         "User-agent: *\r\nDisallow: /a\r\nDisallow:  /b  \r\nSitemap: http://h/s\r\n",
         "zelk2",
         {"/a", "/b"},
         {"http://h/s"}},
        {"CR LF empty disallow", "User-agent: *\r\nDisallow: /a\r\nDisallow:\r\n", "zelk2", {}, {}},
        {"client NULL takes star",
         "User-agent: zelk2\nDisallow: /b\nUser-agent: *\nDisallow: /a\n",
         nullptr,
         {"/a"},
         {}},
        {"client empty takes star",
         "User-agent: zelk2\nDisallow: /b\nUser-agent: *\nDisallow: /a\n",
         "",
         {"/a"},
         {}},
        {"versioned agent value",
         "User-agent: ZELK2/2.2.1\nDisallow: /v\nUser-agent: *\nDisallow: /a\n",
         "zelk2",
         {"/v"},
         {}},
        {"longer client does not match shorter value", "User-agent: zelk\nDisallow: /v\n", "zelk2", {}, {}},
        {"two star groups add up",
         "User-agent: *\nDisallow: /a\nUser-agent: other\nDisallow: /o\nUser-agent: *\nDisallow: /b\n",
         "zelk2",
         {"/a", "/b"},
         {}},
        {"two own groups add up",
         "User-agent: zelk2\nDisallow: /a\nUser-agent: zelk2\nDisallow: /b\n",
         "zelk2",
         {"/a", "/b"},
         {}},
        {"empty disallow drops earlier paths",
         "User-agent: *\nDisallow: /a\nDisallow:\nDisallow: /b\n",
         "zelk2",
         {},
         {}},
        {"disallow before any agent", "Disallow: /x\nUser-agent: *\nDisallow: /a\n", "zelk2", {"/a"}, {}},
        {"allow and crawl-delay ignored",
         "User-agent: *\nAllow: /p\nCrawl-delay: 10\nDisallow: /a\n",
         "zelk2",
         {"/a"},
         {}},
        {"field name must end at colon",
         "User-agent: *\nDisallowed: /x\nUser-agents: zelk2\nDisallow: /a\n",
         "zelk2",
         {"/a"},
         {}},
        {"tabs around colon", "\tUser-agent\t:\t*\nDisallow \t: \t/a\t# c\n", "zelk2", {"/a"}, {}},
        {"other agent group skipped",
         "User-agent: other\nDisallow: /o\nUser-agent: *\nDisallow: /a\n",
         "zelk2",
         {"/a"},
         {}},
        {"sitemap in done state kept",
         "User-agent: zelk2\nDisallow:\nUser-agent: *\nSitemap: http://h/d.xml\n",
         "zelk2",
         {},
         {"http://h/d.xml"}},
        {"slash put in front",
         "User-agent: *\nDisallow: private/\nDisallow: a\nDisallow: *\nDisallow: /ok\n",
         "zelk2",
         {"/private/", "/a", "/*", "/ok"},
         {}},
        {"byte order mark", "\xEF\xBB\xBFUser-agent: *\nDisallow: /a\n", "zelk2", {"/a"}, {}},
        {"high bytes kept in value",
         "User-agent: *\nDisallow: /caf\xC3\xA9\xA0x\n",
         "zelk2",
         {"/caf\xC3\xA9\xA0x"},
         {}},
        {"no final newline", "User-agent: *\nDisallow: /a", "zelk2", {"/a"}, {}},
};

} // namespace

TEST(Robots, Groups)
{
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Address 1 stands for rubbish in the caller's variable: the parser is expected to
		// overwrite it without looking at it as an old record.
		zelk_robots *r = reinterpret_cast<zelk_robots *>(1);
		ASSERT_EQ(zelk_robots_parse(&r, c.text, c.client), 0);
		ASSERT_NE(r, nullptr);
		parsed got = read(r);
		EXPECT_EQ(got.paths, c.paths);
		EXPECT_EQ(got.sitemaps, c.sitemaps);
		// nothing found leaves the vectors NULL
		EXPECT_EQ(r->paths == nullptr, c.paths.empty());
		EXPECT_EQ(r->sitemaps == nullptr, c.sitemaps.empty());
		zelk_robots_free(&r);
		EXPECT_EQ(r, nullptr);
	}
}

TEST(Robots, Errors)
{
	zelk_robots *r = reinterpret_cast<zelk_robots *>(1);
	EXPECT_EQ(zelk_robots_parse(&r, nullptr, "zelk2"), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(r, nullptr);
	// An empty text is an error like NULL, while a text of comments alone is accepted in the table
	// above.
	EXPECT_EQ(zelk_robots_parse(&r, "", "zelk2"), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(r, nullptr);
	EXPECT_EQ(zelk_robots_parse(nullptr, "User-agent: *\n", "zelk2"), ZELK_E_INVALID_VALUE);

	EXPECT_EQ(zelk_robots_get_path_count(nullptr), 0);
	EXPECT_EQ(zelk_robots_get_sitemap_count(nullptr), 0);
	EXPECT_EQ(zelk_robots_get_path(nullptr, 0), nullptr);
	EXPECT_EQ(zelk_robots_get_sitemap(nullptr, 0), nullptr);

	ASSERT_EQ(zelk_robots_parse(&r, "User-agent: *\nDisallow: /a\nSitemap: http://h/s\n", nullptr), 0);
	// The record holds one path and one sitemap, so index 0 is the only valid one: -1 lies below
	// the range, 1 just past it, and 1 << 30 would reach far outside if it were used unchecked.
	for (int i : {-1, 1, 1 << 30}) {
		EXPECT_EQ(zelk_robots_get_path(r, i), nullptr) << i;
		EXPECT_EQ(zelk_robots_get_sitemap(r, i), nullptr) << i;
	}
	zelk_robots_free(&r);
	// The first call sets r to NULL, as the table test checks, so this one frees a NULL record and
	// the next gets a NULL address; neither may crash.
	zelk_robots_free(&r);
	zelk_robots_free(nullptr);
}

TEST(Robots, FailingAllocations)
{
	// The star group stores /a and /b before the client's own group drops them for /c, so
	// allocations can fail both while paths are collected and after earlier ones were thrown away.
	// The sitemap lines at each end add allocations outside the path lists.
	const char *text =
	        "Sitemap: http://h/1\nUser-agent: *\nDisallow: /a\nDisallow: b\nUser-agent: zelk2\n"
	        "Disallow: /c\nSitemap: http://h/2\n";
	long total = for_each_failing_allocation([&](long fail_at) {
		zelk_robots *r = reinterpret_cast<zelk_robots *>(1);
		int rc;
		{
			// The allocator lives only in this block: it is gone before read() and the comparisons
			// below build their strings, so those allocations cannot be the ones that fail.
			failing_allocator fail(fail_at);
			rc = zelk_robots_parse(&r, text, "zelk2");
			if (fail.failed()) {
				EXPECT_EQ(rc, ZELK_E_NO_MEMORY) << "allocation " << fail_at;
				EXPECT_EQ(r, nullptr);
				return;
			}
		}
		ASSERT_EQ(rc, 0);
		parsed got = read(r);
		EXPECT_EQ(got.paths, strings{"/c"});
		EXPECT_EQ(got.sitemaps, (strings{"http://h/1", "http://h/2"}));
		zelk_robots_free(&r);
	});
	EXPECT_GE(total, 10);
}

// A megabyte line is read in one pass: each variant would take minutes if a step were repeated
// per byte.
TEST(Robots, LongLines)
{
	const size_t mib = 1 << 20;
	struct {
		const char *name;
		std::string text;
		// Expected length of the single path. The megabyte value counts its slash, so 1048576 + 1;
		// the x after the blanks gets a slash put in front and gives 2. In the last row the agent
		// value is a megabyte of stars, and its group still counts as a star group.
		size_t path_len;
	} rows[] = {
	        {"long value", "User-agent: *\nDisallow: /" + std::string(mib, 'a') + "\n", mib + 1},
	        {"long blanks before value", "User-agent: *\nDisallow:" + std::string(mib, ' ') + "x\n", 2},
	        {"long blanks before name", "User-agent: *\n" + std::string(mib, '\t') + "Disallow: /a\n", 2},
	        {"long comment", "User-agent: *\n#" + std::string(mib, 'c') + "\nDisallow: /a\n", 2},
	        {"long agent", "User-agent: " + std::string(mib, '*') + "\nDisallow: /a\n", 2},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		zelk_robots *r;
		ASSERT_EQ(zelk_robots_parse(&r, row.text.c_str(), "zelk2"), 0);
		ASSERT_EQ(zelk_robots_get_path_count(r), 1);
		EXPECT_EQ(zelk_robots_get_path(r, 0)->len, row.path_len);
		zelk_robots_free(&r);
	}
}
