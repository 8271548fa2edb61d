// Queueing: the filter helpers, and found URLs through every filter to a job on their host.
#include "queue.h"

#include "blacklist.h"
#include "exit_status.h"
#include "host.h"
#include "job.h"
#include "options.h"
#include "run.h"

#include "log_capture.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

using zelk_test::log_capture;

// A list as the options hold them.
struct list {
	zelk_vector *v = zelk_vector_create(4, nullptr);
	list(std::initializer_list<const char *> items)
	{
		zelk_vector_set_destructor(v, zelk_free);
		for (const char *s : items)
			zelk_vector_add(v, zelk_strdup(s));
	}
	~list() { zelk_vector_free(&v); }
	list(const list &) = delete;
	list &operator=(const list &) = delete;
};

struct iri_holder {
	zelk_iri *iri;
	explicit iri_holder(const char *url) : iri(zelk_iri_parse(url, "utf-8")) {}
	~iri_holder() { zelk_iri_free(&iri); }
	iri_holder(const iri_holder &) = delete;
	iri_holder &operator=(const iri_holder &) = delete;
};

class queue_filters : public testing::Test
{
      protected:
	void SetUp() override { ASSERT_EQ(config_copy_defaults(), 0); }
	void TearDown() override
	{
		zelk_vector_free(&parents);
		config_release();
	}
};

TEST_F(queue_filters, pattern_list)
{
	const struct {
		std::initializer_list<const char *> entries;
		const char *text;
		bool ignore_case, found;
	} cases[] = {
	        {{"html"}, "page.html", false, true},
	        {{"*.jpg"}, "http://h/a.jpg", false, true},
	        {{"*.jpg"}, "http://h/a.jpg?x", false, false},
	        {{"gif", "*.jpg"}, "http://h/a.gif", false, true},
	        {{"html"}, "page.htm", false, false},
	        {{"HTML"}, "page.html", false, false},
	        {{"HTML"}, "page.html", true, true},
	        {{"*.JPG"}, "http://h/a.jpg", false, false},
	        {{"*.JPG"}, "http://h/a.jpg", true, true},
	        {{"*/[ab].txt"}, "http://h/b.txt", false, true},
	        {{"*/[ab].txt"}, "http://h/c.txt", false, false},
	        {{}, "page.html", false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.text) + (c.ignore_case ? " ignoring case" : ""));
		config.ignore_case = c.ignore_case;
		list l(c.entries);
		EXPECT_EQ(in_pattern_list(l.v, c.text), c.found);
	}
}

TEST_F(queue_filters, host_pattern_list_matches_whole_labels)
{
	const struct {
		const char *entry, *host;
		bool found;
	} cases[] = {
	        {"site.test", "site.test", true},      {"site.test", "img.site.test", true},
	        {"site.test", "evilsite.test", false}, {"site.test", "site.test.evil", false},
	        {"site.test", "ite.test", false},      {".site.test", "a.site.test", true},
	        {".site.test", "site.test", false},    {"*.site.test", "a.b.site.test", true},
	        {"*.site.test", "site.test", false},   {"site.t?st", "site.test", true},
	        {"Site.test", "site.test", false}, // case counts
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.entry) + " / " + c.host);
		list l{c.entry};
		EXPECT_EQ(in_host_pattern_list(l.v, c.host), c.found);
	}
	list two{"other.test", "site.test"};
	log_capture log;
	EXPECT_TRUE(in_host_pattern_list(two.v, "a.site.test"));
	EXPECT_FALSE(in_host_pattern_list(two.v, nullptr));
	EXPECT_EQ(log.debug(), "host_pattern[0] 'other.test' - a.site.test\n"
	                       "host_pattern[1] 'site.test' - a.site.test\n");
}

TEST_F(queue_filters, match_subdir)
{
	const struct {
		const char *rule, *dir;
		bool ignore_case, matches;
	} cases[] = {
	        {"a/b", "a/b", false, true},  {"a/b", "a/b/c", false, true}, {"a/b", "a/bc", false, false},
	        {"a/b", "a", false, false},   {"", "/", false, true},        {"", "a", false, false},
	        {"A/b", "a/b", false, false}, {"A/b", "a/B/c", true, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.rule) + " / " + c.dir + (c.ignore_case ? " ignoring case" : ""));
		EXPECT_EQ(match_subdir(c.rule, c.dir, c.ignore_case), c.matches);
	}
}

TEST_F(queue_filters, directory_rules)
{
	const struct {
		std::initializer_list<const char *> rules;
		const char *path;
		bool excluded;
	} cases[] = {
	        // the first rule an include: what no rule matches is excluded
	        {{"+/a"}, "b/x", true},
	        {{"+/a"}, "a/x", false},
	        {{"+/a"}, "a/b/x", false},
	        {{"+/a"}, "ab/x", true},
	        {{"+/a", "-/a/private"}, "a/private/x", true},
	        {{"+/a", "-/a/private"}, "a/x", false},
	        {{"+/a", "-/a/private"}, "c/x", true},
	        // the last rule given decides
	        {{"-/a/private", "+/a"}, "a/private/x", false},
	        {{"-/a"}, "a/x", true},
	        {{"-/a"}, "b/x", false},
	        // a file at the root has the directory "/"
	        {{"+/a"}, "x.html", true},
	        {{"-/"}, "x.html", true},
	        {{"-/"}, "a/x.html", false},
	        {{"+/a"}, "/a/x", false}, // one leading '/' skipped
	        // patterns never cross a '/'
	        {{"-/a/*"}, "a/b/x", true},
	        {{"-/a/*"}, "a/b/c/x", false},
	        {{"+/a"}, nullptr, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path ? c.path : "(null)");
		list l(c.rules);
		EXPECT_EQ(in_directory_pattern_list(l.v, c.path), c.excluded);
	}
	list l{"+/a", "-/a/private"};
	log_capture log;
	EXPECT_FALSE(in_directory_pattern_list(l.v, "a/x"));
	EXPECT_EQ(log.debug(), "directory[1] 'a/private' - 'a' -\ndirectory[0] 'a' - 'a' +\n");
	config.ignore_case = true;
	list upper{"-/A/*"};
	EXPECT_TRUE(in_directory_pattern_list(upper.v, "a/b/x"));
}

TEST_F(queue_filters, regex_types)
{
	const struct {
		char type;
		const char *text, *pattern;
		bool matches;
	} cases[] = {
	        {REGEX_TYPE_POSIX, "http://h/a/x.html", "/a/.*\\.html$", true},
	        {REGEX_TYPE_POSIX, "http://h/b/x.html", "/a/", false},
	        {REGEX_TYPE_POSIX, "http://h/a/x.html", "(a|b)+/x", true},
	        {REGEX_TYPE_POSIX, "http://h/a", "(", false},     // does not compile
	        {REGEX_TYPE_POSIX, "http://h/a1", "a\\d", false}, // no \d in POSIX
	        {REGEX_TYPE_PCRE, "http://h/a1", "a\\d", true},
	        {REGEX_TYPE_PCRE, "http://h/a/x.html", "/a/(?!y)", true},
	        {REGEX_TYPE_PCRE, "http://h/a/y.html", "/a/(?!y)", false},
	        {REGEX_TYPE_PCRE, "http://h/a", "(", false}, // does not compile
	        {REGEX_TYPE_PCRE, "http://h/A", "(?i)/a$", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.type == REGEX_TYPE_PCRE ? "pcre " : "posix ") + c.pattern);
		config.regex_type = c.type;
		EXPECT_EQ(regex_match(c.text, c.pattern), c.matches);
	}
}

TEST_F(queue_filters, parents)
{
	EXPECT_FALSE(matches_parent(iri_holder("http://h/a").iri));
	iri_holder start("http://h/a/b/index.html"), root("http://r.test/"), flat("http://f.test/x");
	add_parent(start.iri);
	add_parent(root.iri);
	add_parent(flat.iri);
	EXPECT_EQ(start.iri->dir_len, 4u);
	EXPECT_EQ(root.iri->dir_len, 0u);
	EXPECT_EQ(flat.iri->dir_len, 0u);

	const struct {
		const char *url;
		bool is_parent, matches;
	} cases[] = {
	        {"http://h/a/b/index.html", true, true},
	        {"http://h/a/b/c/x", false, true},
	        {"http://h/a/b/", false, true},
	        {"https://h:8443/a/b/y", false, true}, // scheme and port do not count
	        {"http://h/a/x", false, false},
	        {"http://h/a/bx", false, false},
	        {"http://h/", false, false},
	        {"http://other.test/a/b/x", false, false},
	        {"http://r.test/any/where", false, true},
	        {"http://f.test/y/z", false, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		iri_holder iri(c.url);
		ASSERT_NE(iri.iri, nullptr);
		EXPECT_EQ(is_parent(iri.iri), c.is_parent);
		EXPECT_EQ(matches_parent(iri.iri), c.matches);
	}
}

} // namespace
