// Queueing: the filter helpers, and found URLs through every filter to a job on their host.
// test-labels: threads
#include "harvest.h"
#include "queue.h"

#include "blacklist.h"
#include "downloader.h"
#include "exit_status.h"
#include "host.h"
#include "job.h"
#include "options.h"
#include "plugin_db.h"
#include "run.h"

#include "log_capture.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using zelk_test::log_capture;

// A list as the options hold them.
struct list {
	zelk_vector *v = zelk_vector_create(4, nullptr);
	list(std::initializer_list<const char *> items)
	{
		// The entries are zelk_strdup copies, so with zelk_free as destructor the vector releases
		// them together with itself.
		zelk_vector_set_destructor(v, zelk_free);
		for (const char *s : items)
			zelk_vector_add(v, zelk_strdup(s));
	}
	~list() { zelk_vector_free(&v); }
	list(const list &) = delete;
	list &operator=(const list &) = delete;
};

// Owns one parsed IRI for a scope, or for one full expression when used as a temporary. The
// pointer is null when the URL does not parse, so code that takes arbitrary URLs checks it first.
// Copying is deleted because two holders would free the same IRI.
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
		// add_parent fills this global vector, and this fixture does not run main_release, so it
		// is emptied here for the next test. The holders in a test body have freed their IRIs by
		// now; the vector keeps bare pointers to them.
		zelk_vector_free(&parents);
		config_release();
	}
};

// An entry without wildcards matches as a suffix, so "html" fits page.html but not page.htm. An
// entry with wildcards must fit the whole text: "*.jpg" fits a.jpg but not a.jpg?x.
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
		// The matcher reads case handling from the global options, not from an argument, so it is
		// set anew for each row before the call.
		config.ignore_case = c.ignore_case;
		list l(c.entries);
		EXPECT_EQ(in_pattern_list(l.v, c.text), c.found);
	}
}

// A plain entry matches the host itself or a host that ends in a dot and the entry, which keeps
// evilsite.test out. A leading dot admits subdomains but not the bare domain. A wildcard entry is
// matched against the whole host, and its '*' may span several labels, as in a.b.site.test.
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
	// Entries are tried in order up to the first match, one debug line each. The null host adds no
	// line, so it is turned away before the list is walked.
	EXPECT_EQ(log.debug(), "host_pattern[0] 'other.test' - a.site.test\n"
	                       "host_pattern[1] 'site.test' - a.site.test\n");
}

// A rule covers its own directory and what lies below it, with the boundary at a '/': "a/b" covers
// a/b/c but not a/bc. The empty rule means the root directory, written "/", and does not cover the
// rest of the tree.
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

// The function answers whether to refuse a path, so true means excluded. The file name is cut off
// first and the rules are compared with the directory that remains: a/private/x is judged as
// a/private. When no rule matches, the sign of the first rule decides, so a list that starts with
// an exclude lets the path through.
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
		// A null path must not reach the std::string made for the trace. The function itself lets
		// a null path through, even where an include comes first.
		SCOPED_TRACE(c.path ? c.path : "(null)");
		list l(c.rules);
		EXPECT_EQ(in_directory_pattern_list(l.v, c.path), c.excluded);
	}
	list l{"+/a", "-/a/private"};
	log_capture log;
	EXPECT_FALSE(in_directory_pattern_list(l.v, "a/x"));
	// The walk runs from the last rule to the first and ends at the first match. For a/x the
	// directory is "a": rule 1, a/private, does not cover it, then rule 0 does, and its '+' lets
	// the path through. Rules appear without their sign and leading '/'.
	EXPECT_EQ(log.debug(), "directory[1] 'a/private' - 'a' -\ndirectory[0] 'a' - 'a' +\n");
	// Set after the case-sensitive checks above, which share this global option. The next SetUp
	// copies the defaults again.
	config.ignore_case = true;
	list upper{"-/A/*"};
	EXPECT_TRUE(in_directory_pattern_list(upper.v, "a/b/x"));
}

// The pattern is searched for anywhere in the text unless it is anchored. A pattern that does not
// compile counts as no match, so a bad accept pattern refuses URLs and a bad reject pattern
// refuses none.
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
		// The engine is chosen from the options at each call, so the same text and pattern can
		// give different results: "a\d" finds a1 with PCRE but not with POSIX.
		config.regex_type = c.type;
		EXPECT_EQ(regex_match(c.text, c.pattern), c.matches);
	}
}

TEST_F(queue_filters, parents)
{
	// Comes before the first add_parent, while there is no list of start URLs yet; nothing matches
	// then.
	EXPECT_FALSE(matches_parent(iri_holder("http://h/a").iri));
	iri_holder start("http://h/a/b/index.html"), root("http://r.test/"), flat("http://f.test/x");
	add_parent(start.iri);
	add_parent(root.iri);
	add_parent(flat.iri);
	// dir_len counts the directory part of the path with its closing slash: "a/b/" in
	// a/b/index.html gives 4. A start URL at the root gives 0, and then each path on its host
	// matches.
	EXPECT_EQ(start.iri->dir_len, 4u);
	EXPECT_EQ(root.iri->dir_len, 0u);
	EXPECT_EQ(flat.iri->dir_len, 0u);

	const struct {
		const char *url;
		// is_parent asks whether the URL is itself a start URL; matches_parent asks whether it has
		// the host of one and begins with its directory. Because the closing slash is compared
		// too, a/bx does not pass for a/b/.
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

// One run's worth of queueing state, made afresh for each case.
class found_urls : public testing::Test
{
      protected:
	void SetUp() override { start(); }
	void TearDown() override { stop(); }
	void start()
	{
		ASSERT_EQ(config_copy_defaults(), 0);
		program_init();
		// The status is global to the process. Clearing it at each start lets the checks on
		// get_exit_status see nothing but the current case.
		set_exit_status(0);
	}
	void stop()
	{
		// Undoes start in reverse order, so the options are still there while the queue and the
		// program state are taken down.
		main_release();
		program_deinit();
		config_release();
	}
	void reset()
	{
		// Empties the queue, the known-URL set and the options between the rows of a table. Job
		// pointers taken before a reset must not be used after it; look the jobs up again.
		stop();
		start();
	}
	// Applies options as a configuration file would.
	static void set(std::initializer_list<std::pair<const char *, const char *>> options)
	{
		// A failed assertion returns from this helper alone, so the test body runs on with the
		// remaining options unset.
		for (const auto &[name, value] : options)
			ASSERT_GE(set_long_option(name, value, 1), 0) << name;
	}
	// The queued job of url (as it ended up), or NULL.
	static job *find(const char *url)
	{
		iri_holder iri(url);
		// A URL that does not parse, or a host nothing was queued for, leaves the list null, and
		// the search ends with null.
		host *h = iri.iri ? host_get(iri.iri) : nullptr;
		auto first = static_cast<job *>(h ? zelk_list_getfirst(h->jobs) : nullptr);
		for (job *j = first; j; j = static_cast<job *>(zelk_list_getnext(j))) {
			// Compares whole URL strings, so callers pass the URL in its final form, after any
			// https upgrade, plugin replacement or cut query. No lock is taken here;
			// concurrent_finds joins its threads before it searches.
			if (!strcmp(j->iri->uri, url))
				return j;
			// Stops when the next job would be the first one again. The loop condition covers a
			// list that ends in null instead.
			if (zelk_list_getnext(j) == first)
				break;
		}
		return nullptr;
	}
	// Queues the user's url and returns its job.
	static job *user_job(const char *url)
	{
		queue_url_from_local(url, nullptr, "utf-8", 0);
		// Null when the URL was refused, and also when it was queued under another address, such
		// as a plugin's replacement.
		return find(url);
	}
};

zelk_robots *rules(const char *text)
{
	zelk_robots *robots = nullptr;
	// Parsed for the agent name "zelk2"; the texts used here address "*", which covers it. The
	// result is handed to a host through host->robots, and no test frees it.
	zelk_robots_parse(&robots, text, "zelk2");
	return robots;
}

TEST_F(found_urls, each_refusal_has_its_message)
{
	zelk_test::temp_dir dir;
	// Found by the no-clobber row. That row is not recursive, so the local name lies directly
	// under the prefix, without a host directory.
	dir.write("x.html", "");
	// Each row turns on one check and sets its other options so that earlier checks let the URL
	// pass: exclude-domains needs span-hosts, or the foreign host would be refused first. In the
	// max-redirect row two redirects are already behind the job, so with a limit of 2 the next is
	// refused. The https-only row also checks that user name and password stay out of the message.
	const struct {
		const char *name;
		std::function<void()> options;
		const char *referrer; // the user's URL whose job refers, or NULL for none
		std::function<void(job *)> tweak;
		const char *url;
		int flags;
		std::string info;
	} cases[] = {
	        {"unparsable", [] {}, "http://site.test/", nullptr, "ftp://site.test/f", 0,
	         "Cannot resolve URI\n"},
	        {"max-redirect",
	         [] {
		         set({{"max-redirect", "2"}});
	         },
	         "http://site.test/", [](job *j) { j->level = 1, j->redirection_level = 2; },
	         "http://site.test/b", QUEUE_REDIRECT,
	         "URL 'http://site.test/b' not followed (max redirections exceeded)\n"},
	        {"https-only",
	         [] {
		         set({{"https-only", "on"}});
	         },
	         nullptr, nullptr, "http://u:pw@site.test/b", 0,
	         "URL 'http://site.test/b' not followed (https-only requested)\n"},
	        {"other host",
	         [] {
		         set({{"recursive", "on"}});
	         },
	         "http://site.test/", nullptr, "http://other.test/x", 0,
	         "URL 'http://other.test/x' not followed (no host-spanning requested)\n"},
	        {"domains by label",
	         [] {
		         set({{"recursive", "on"}, {"domains", "site.test"}});
	         },
	         "http://a.site.test/", nullptr, "http://evilsite.test/x", 0,
	         "URL 'http://evilsite.test/x' not followed (no host-spanning requested)\n"},
	        {"exclude-domains",
	         [] {
		         set({{"recursive", "on"},
		              {"span-hosts", "on"},
		              {"exclude-domains", "ads.site.test"}});
	         },
	         "http://site.test/", nullptr, "http://ads.site.test/x", 0,
	         "URL 'http://ads.site.test/x' not followed (domain explicitly excluded)\n"},
	        {"no-parent",
	         [] {
		         set({{"recursive", "on"}, {"parent", "off"}});
	         },
	         "http://site.test/a/b/index.html", nullptr, "http://site.test/a/x", 0,
	         "URL 'http://site.test/a/x' not followed (parent ascending not allowed)\n"},
	        {"no-clobber",
	         [&] {
		         set({{"clobber", "off"}, {"directory-prefix", dir.path().c_str()}});
	         },
	         nullptr, nullptr, "http://site.test/x.html", 0,
	         "URL 'http://site.test/x.html' not followed (file already exists)\n"},
	        {"robots.txt",
	         [] {
		         set({{"recursive", "on"}});
	         },
	         "http://site.test/",
	         [](job *j) { j->host->robots = rules("User-agent: *\nDisallow: /private\n"); },
	         "http://site.test/private/x", 0,
	         "URL 'http://site.test/private/x' not followed (disallowed by robots.txt)\n"},
	        {"robots.txt, everything",
	         [] {
		         set({{"recursive", "on"}});
	         },
	         "http://site.test/", [](job *j) { j->host->robots = rules("User-agent: *\nDisallow: /\n"); },
	         "http://site.test/x", 0,
	         "URL 'http://site.test/x' not followed (disallowed by robots.txt)\n"},
	        {"accept",
	         [] {
		         set({{"recursive", "on"}, {"filter-urls", "on"}, {"accept", "*.html"}});
	         },
	         "http://site.test/", nullptr, "http://site.test/x.png", 0,
	         "URL 'http://site.test/x.png' not followed (doesn't match accept pattern)\n"},
	        {"accept-regex",
	         [] {
		         set({{"recursive", "on"},
		              {"filter-urls", "on"},
		              {"regex-type", "pcre"},
		              {"accept-regex", "\\.html$"}});
	         },
	         "http://site.test/", nullptr, "http://site.test/x.png", 0,
	         "URL 'http://site.test/x.png' not followed (doesn't match accept pattern)\n"},
	        {"reject",
	         [] {
		         set({{"recursive", "on"}, {"filter-urls", "on"}, {"reject", "*.png"}});
	         },
	         "http://site.test/", nullptr, "http://site.test/x.png", 0,
	         "URL 'http://site.test/x.png' not followed (matches reject pattern)\n"},
	        {"reject-regex",
	         [] {
		         set({{"recursive", "on"}, {"filter-urls", "on"}, {"reject-regex", "png$"}});
	         },
	         "http://site.test/", nullptr, "http://site.test/x.png", 0,
	         "URL 'http://site.test/x.png' not followed (matches reject pattern)\n"},
	        {"directories",
	         [] {
		         set({{"recursive", "on"},
		              {"filter-urls", "on"},
		              {"exclude-directories", "/a/private"}});
	         },
	         "http://site.test/", nullptr, "http://site.test/a/private/x", 0,
	         "URL 'http://site.test/a/private/x' not followed (path excluded)\n"},
	        // known already: the known-URL set's debug line only
	        {"known", [] {}, "http://site.test/", nullptr, "http://site.test/", 0, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		reset();
		c.options();
		job *ref = nullptr;
		if (c.referrer) {
			ASSERT_NE(ref = user_job(c.referrer), nullptr);
			if (c.tweak)
				c.tweak(ref);
		}
		// Capturing begins after the referring URL was queued; its own "Enqueue" line would
		// otherwise break the exact comparison below.
		log_capture log;
		queue_url_from_remote(ref, "utf-8", c.url, c.flags, nullptr);
		EXPECT_EQ(log.info(), c.info);
		// The known URL has a job from the referrer step, so searching for it would prove nothing.
		// The debug line shows that the second attempt was dropped.
		if (c.info.empty())
			EXPECT_NE(log.debug().find("(Already Seen)"), std::string::npos);
		else
			EXPECT_EQ(find(c.url), nullptr);
		// Refusing a found URL is no failure. The max-redirect row raises the job to level 1 for
		// this reason: at level 0 the same refusal would set EXIT_STATUS_REMOTE.
		EXPECT_EQ(get_exit_status(), 0);
	}
}

// What does get through, and the job it becomes.
TEST_F(found_urls, job_fields)
{
	job *ref = user_job("http://site.test/a/");
	ASSERT_NE(ref, nullptr);
	// Values that differ from a new job's, so the checks can tell what is inherited, what is
	// counted up and what starts afresh.
	ref->level = 2;
	ref->redirection_level = 1;
	ref->redirect_as_get = ref->from_user = true;
	// Jobs take over this very pointer, as moved->referer shows, so the test keeps ownership and
	// frees it after the last use.
	zelk_iri *referer = zelk_iri_parse("http://site.test/r", "utf-8");
	ref->referer = referer;
	{
		log_capture log;
		queue_url_from_remote(ref, "utf-8", "http://site.test/a/b.html", 0, nullptr);
		EXPECT_EQ(log.info(), "Enqueue http://site.test/a/b.html\n");
	}
	job *found = find("http://site.test/a/b.html");
	ASSERT_NE(found, nullptr);
	// A link lies one level below the page it was found on, 2 + 1 = 3, and that page is its parent
	// and referer. Redirect count and flags start afresh.
	EXPECT_EQ(found->level, 3);
	EXPECT_EQ(found->parent_id, ref->id);
	EXPECT_EQ(found->referer, ref->iri);
	EXPECT_EQ(found->redirection_level, 0);
	EXPECT_EQ(found->original_url, nullptr);
	EXPECT_FALSE(found->redirect_as_get || found->from_user || found->from_sitemap ||
	             found->probe_with_head || found->may_fall_back_to_http);
	// The job and its entry in the known-URL set share one IRI object, not two equal copies.
	EXPECT_EQ(found->blacklist_entry->iri, found->iri);
	EXPECT_EQ(found->host, ref->host);

	queue_url_from_remote(ref, "utf-8", "http://site.test/moved", QUEUE_REDIRECT, nullptr);
	job *moved = find("http://site.test/moved");
	ASSERT_NE(moved, nullptr);
	// A redirect takes the place of the job it came from: same level, parent, referer and flags.
	// The count grows from 1 to 2, and original_url points to the address first asked for.
	EXPECT_EQ(moved->level, 2);
	EXPECT_EQ(moved->parent_id, ref->parent_id);
	EXPECT_EQ(moved->referer, referer);
	EXPECT_EQ(moved->redirection_level, 2);
	EXPECT_EQ(moved->original_url, ref->iri);
	EXPECT_TRUE(moved->redirect_as_get && moved->from_user);
	EXPECT_FALSE(moved->from_sitemap);

	queue_url_from_remote(ref, "utf-8", "http://site.test/sitemap.xml", QUEUE_SITEMAP, nullptr);
	ASSERT_NE(find("http://site.test/sitemap.xml"), nullptr);
	EXPECT_TRUE(find("http://site.test/sitemap.xml")->from_sitemap);

	set({{"cut-url-get-vars", "on"}});
	// Without a referring job the level is 0 and there is no referer. The query is cut before
	// queueing, so the job is found as /q.
	queue_url_from_remote(nullptr, "utf-8", "http://site.test/q?x=1", 0, nullptr);
	ASSERT_NE(find("http://site.test/q"), nullptr);
	EXPECT_EQ(find("http://site.test/q")->level, 0);
	EXPECT_EQ(find("http://site.test/q")->referer, nullptr);
	zelk_iri_free(&referer);
}

// Both "soft" and "hard" rewrite http to https, but "soft" marks the job so that it may be retried
// over http. That retry passes QUEUE_NO_HTTPS_ENFORCE, without which it would be turned into https
// again.
TEST_F(found_urls, https_enforce)
{
	const struct {
		const char *mode;
		int flags;
		const char *queued;
		bool fallback;
	} cases[] = {
	        {"soft", 0, "https://site.test/s", true},
	        {"hard", 0, "https://site.test/s", false},
	        {"soft", QUEUE_NO_HTTPS_ENFORCE, "http://site.test/s", false},
	        {"none", 0, "http://site.test/s", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.mode) + (c.flags ? " for the fall-back" : ""));
		reset();
		set({{"https-enforce", c.mode}});
		queue_url_from_remote(nullptr, "utf-8", "http://site.test/s", c.flags, nullptr);
		job *j = find(c.queued);
		ASSERT_NE(j, nullptr);
		EXPECT_EQ(j->may_fall_back_to_http, c.fallback);
	}
}

// Without filter-urls a URL the patterns refuse is probed with HEAD and fetched only when its
// type calls for recursion.
TEST_F(found_urls, patterns_without_filter_urls_ask_for_a_probe)
{
	set({{"recursive", "on"}, {"accept", "*.html"}, {"exclude-directories", "/private"}});
	job *ref = user_job("http://site.test/");
	ASSERT_NE(ref, nullptr);
	for (const char *url :
	     {"http://site.test/x.png", "http://site.test/private/y.html", "http://site.test/y.html"}) {
		SCOPED_TRACE(url);
		queue_url_from_remote(ref, "utf-8", url, 0, nullptr);
		job *j = find(url);
		ASSERT_NE(j, nullptr);
		// Works out the expected refusal: x.png misses the accept pattern, private/y.html fits it
		// but lies in an excluded directory, and y.html passes both.
		bool refused = !strstr(url, "/y.html") || strstr(url, "private");
		// The refused URLs are queued all the same. The marks make the downloader look at the type
		// before it fetches the body.
		EXPECT_EQ(j->probe_with_head, refused);
		EXPECT_EQ(j->needs_type_check, refused);
	}
}

TEST_F(found_urls, one_robots_job_per_new_host)
{
	set({{"recursive", "on"}, {"span-hosts", "on"}});
	job *ref = user_job("http://site.test/");
	ASSERT_NE(ref, nullptr);
	ASSERT_NE(ref->host->robots_job, nullptr);
	EXPECT_STREQ(ref->host->robots_job->iri->uri, "http://site.test/robots.txt");

	queue_url_from_remote(ref, "utf-8", "http://other.test/a", 0, nullptr);
	job *a = find("http://other.test/a");
	ASSERT_NE(a, nullptr);
	job *robots = a->host->robots_job;
	ASSERT_NE(robots, nullptr);
	EXPECT_STREQ(robots->iri->uri, "http://other.test/robots.txt");
	EXPECT_TRUE(robots->is_robots_job);
	queue_url_from_remote(ref, "utf-8", "http://other.test/b", 0, nullptr);
	EXPECT_EQ(a->host->robots_job, robots);
	// The robots.txt job counts as well: robots.txt, a and b make 3. A second robots job for b
	// would make 4.
	EXPECT_EQ(a->host->qsize, 3);

	// rules that are loaded refuse later URLs, unless robots is off
	a->host->robots = rules("User-agent: *\nDisallow: /c\n");
	queue_url_from_remote(ref, "utf-8", "http://other.test/c", 0, nullptr);
	EXPECT_EQ(find("http://other.test/c"), nullptr);
	set({{"robots", "off"}});
	// The rule /c is a prefix and would refuse /cc too, so this URL gets through because of the
	// option, not because of its path.
	queue_url_from_remote(ref, "utf-8", "http://other.test/cc", 0, nullptr);
	EXPECT_NE(find("http://other.test/cc"), nullptr);

	reset();
	// Without recursion no robots.txt is asked for, even though the host is new.
	queue_url_from_remote(nullptr, "utf-8", "http://site.test/x", 0, nullptr);
	ASSERT_NE(find("http://site.test/x"), nullptr);
	EXPECT_EQ(find("http://site.test/x")->host->robots_job, nullptr);
}

TEST_F(found_urls, domains_admit_their_subdomains_and_the_users_hosts)
{
	set({{"recursive", "on"}, {"domains", "site.test"}});
	job *ref = user_job("http://a.site.test/");
	ASSERT_NE(ref, nullptr);
	ASSERT_NE(user_job("http://other.test/"), nullptr);
	// the user's host joins the list once
	ASSERT_NE(user_job("http://other.test/2"), nullptr);
	// One entry from the option and one for each of the two user hosts. a.site.test is added
	// although site.test already covers it; the second URL on other.test adds nothing.
	ASSERT_EQ(zelk_vector_size(config.domains), 3);
	EXPECT_STREQ(static_cast<const char *>(zelk_vector_get(config.domains, 1)), "a.site.test");
	EXPECT_STREQ(static_cast<const char *>(zelk_vector_get(config.domains, 2)), "other.test");
	for (const char *url : {"http://cdn.site.test/s.css", "http://other.test/i.png"}) {
		SCOPED_TRACE(url);
		queue_url_from_remote(ref, "utf-8", url, 0, nullptr);
		EXPECT_NE(find(url), nullptr);
	}
	// Neither below site.test nor a host the user named, so the list refuses it.
	queue_url_from_remote(ref, "utf-8", "http://third.test/i.png", 0, nullptr);
	EXPECT_EQ(find("http://third.test/i.png"), nullptr);

	reset();
	set({{"recursive", "on"}, {"span-hosts", "on"}, {"domains", "site.test"}});
	ASSERT_NE(user_job("http://other.test/"), nullptr);
	// With host spanning on, the user's host is not added, and the list stays as the option gave
	// it.
	EXPECT_EQ(zelk_vector_size(config.domains), 1);
}

TEST_F(found_urls, no_parent)
{
	set({{"recursive", "on"}, {"parent", "off"}});
	job *ref = user_job("http://site.test/a/b/index.html");
	ASSERT_NE(ref, nullptr);
	ASSERT_EQ(zelk_vector_size(parents), 1);
	// The list holds the job's own IRI, not a copy, so the dir_len checked next is the one set on
	// the job.
	EXPECT_EQ(zelk_vector_get(parents, 0), ref->iri);
	EXPECT_EQ(ref->iri->dir_len, 4u);

	queue_url_from_remote(ref, "utf-8", "http://site.test/a/b/c/x", 0, nullptr);
	EXPECT_NE(find("http://site.test/a/b/c/x"), nullptr);
	// Lies outside /a/b/ and would be refused as a link; the flag skips the parent check for this
	// call.
	queue_url_from_remote(ref, "utf-8", "http://site.test/s.css", QUEUE_NO_PARENT_CHECK, nullptr);
	EXPECT_NE(find("http://site.test/s.css"), nullptr);
	// a redirect of a start URL is a start URL too
	queue_url_from_remote(ref, "utf-8", "http://site.test/z/index.html", QUEUE_REDIRECT, nullptr);
	job *moved = find("http://site.test/z/index.html");
	ASSERT_NE(moved, nullptr);
	// The redirect target became a second start URL, which opens /z/ for the link queued next.
	EXPECT_EQ(zelk_vector_size(parents), 2);
	queue_url_from_remote(moved, "utf-8", "http://site.test/z/y", 0, nullptr);
	EXPECT_NE(find("http://site.test/z/y"), nullptr);
	// but not a redirect of a found URL
	job *y = find("http://site.test/z/y");
	// y is at level 1, so its redirect to /q/ goes through the normal parent check, is refused and
	// adds no start URL.
	queue_url_from_remote(y, "utf-8", "http://site.test/q/index.html", QUEUE_REDIRECT, nullptr);
	EXPECT_EQ(find("http://site.test/q/index.html"), nullptr);
	EXPECT_EQ(zelk_vector_size(parents), 2);
}

// A user's URL whose redirects lead nowhere fetched nothing: status 8, not success. Found URLs
// change no status.
TEST_F(found_urls, failed_redirects_of_the_users_urls)
{
	// The status changes when three things meet: a redirect, a job at level 0, and a job that is
	// not for robots.txt. The last five rows each break one of these conditions or stay within the
	// limit. With max-redirect 1, a count of 1 is used up, while 0 still allows one more.
	const struct {
		const char *name;
		int level, redirections;
		bool robots;
		const char *target;
		int flags, status;
	} cases[] = {
	        {"loop", 0, 1, false, "http://site.test/", QUEUE_REDIRECT, EXIT_STATUS_REMOTE},
	        {"chain", 0, 1, false, "http://site.test/next", QUEUE_REDIRECT, EXIT_STATUS_REMOTE},
	        {"ftp target", 0, 0, false, "ftp://site.test/f", QUEUE_REDIRECT, EXIT_STATUS_REMOTE},
	        {"file target", 0, 0, false, "file:///etc/passwd", QUEUE_REDIRECT, EXIT_STATUS_REMOTE},
	        {"within the limit", 0, 0, false, "http://site.test/next", QUEUE_REDIRECT, 0},
	        {"found URL's chain", 1, 1, false, "http://site.test/next", QUEUE_REDIRECT, 0},
	        {"found URL's ftp target", 1, 0, false, "ftp://site.test/f", QUEUE_REDIRECT, 0},
	        {"robots.txt's chain", 0, 1, true, "http://site.test/next", QUEUE_REDIRECT, 0},
	        {"ftp link", 0, 0, false, "ftp://site.test/f", 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		reset();
		set({{"max-redirect", "1"}});
		job *ref = user_job("http://site.test/");
		ASSERT_NE(ref, nullptr);
		// The fields are set by hand to stand for a job that has already been redirected, which
		// saves running real downloads.
		ref->level = c.level;
		ref->redirection_level = c.redirections;
		ref->is_robots_job = c.robots;
		queue_url_from_remote(ref, "utf-8", c.target, c.flags, nullptr);
		EXPECT_EQ(get_exit_status(), c.status);
	}
}

// strippath keeps the last part of the offered name. usepath keeps a plain relative path such as
// sub/y, but falls back to the last part when the name has a drive, backslashes or a ".."
// component; "..x" is an ordinary name and stays. The prefix "d" goes in front afterwards, so the
// result cannot climb out of it.
TEST_F(found_urls, download_names_stay_in_the_local_directory)
{
	const struct {
		const char *mode, *value, *name;
	} cases[] = {
	        {"strippath", "../x", "d/x"},
	        {"strippath", "C:\\a\\b", "d/b"},
	        {"strippath", "a/../b", "d/b"},
	        {"strippath", "sub/y", "d/y"},
	        {"strippath", "/etc/passwd", "d/passwd"},
	        {"strippath", "y.txt", "d/y.txt"},
	        {"usepath", "../x", "d/x"},
	        {"usepath", "C:\\a\\b", "d/b"},
	        {"usepath", "C:b", "d/b"},
	        {"usepath", "a/../b", "d/b"},
	        {"usepath", "a\\..\\b", "d/b"},
	        {"usepath", "sub/y", "d/sub/y"},
	        {"usepath", "\\a\\b", "d/b"},
	        {"usepath", "..x/y", "d/..x/y"},
	        // nothing left to name a file: the local name stays
	        {"strippath", "", "d/x.html"},
	        {"strippath", "a/", "d/x.html"},
	        {"strippath", ".", "d/x.html"},
	        {"usepath", "..", "d/x.html"},
	        {"usepath", "a/..", "d/x.html"},
	        {"usepath", "a/.", "d/x.html"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.mode) + " «" + c.value + "»");
		reset();
		set({{"download-attr", c.mode}, {"directory-prefix", "d"}});
		queue_url_from_remote(nullptr, "utf-8", "http://site.test/p/x.html", 0, c.value);
		job *j = find("http://site.test/p/x.html");
		ASSERT_NE(j, nullptr);
		EXPECT_STREQ(j->blacklist_entry->local_filename, c.name);
	}
	reset();
	set({{"download-attr", "strippath"}, {"directory-prefix", "d"}});
	log_capture log;
	queue_url_from_remote(nullptr, "utf-8", "http://site.test/p/x.html", 0, "../y");
	// The line shows the old name with its prefix and the new one before the prefix is added.
	EXPECT_NE(log.debug().find("Change local file name. d/x.html -> y\n"), std::string::npos);
}

// An existing file keeps its URL from being fetched; its links are followed from the level the
// refused URL had.
TEST_F(found_urls, no_clobber_parses_at_the_refused_urls_level)
{
	zelk_test::temp_dir dir;
	// Recursion stores files under a directory named after the host, so the kept page has to lie
	// there to be found.
	std::filesystem::create_directories(dir.file("site.test/a"));
	dir.write("site.test/a/x.html", "<a href=\"y.html\">");
	// A link adds one level and a redirect adds none: level 0 gives 1, while the redirected 2
	// stays 2. In "past the level" 1 + 1 = 2 exceeds the limit of 1, so the file is not parsed. A
	// limit of 0 means no limit, so 7 goes on to 8.
	const struct {
		const char *name;
		int ref_level, flags, max_level;
		int parsed_at; // the level of the job the file's links come from; -1 for no parse
	} cases[] = {
	        {"found", 0, 0, 5, 1},
	        {"redirected", 2, QUEUE_REDIRECT, 5, 2},
	        {"past the level", 1, 0, 1, -1},
	        {"unlimited", 7, 0, 0, 8},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		reset();
		set({{"recursive", "on"},
		     {"clobber", "off"},
		     {"directory-prefix", dir.path().c_str()},
		     {"level", std::to_string(c.max_level).c_str()},
		     // else a redirect takes the name of the URL asked for
		     {"trust-server-names", "on"}});
		job *ref = user_job("http://site.test/a/");
		ASSERT_NE(ref, nullptr);
		ref->level = c.ref_level;
		// Static, so that the lambda below can use it without a capture and still convert to a
		// plain function pointer. It lives on from row to row and is cleared each time.
		static std::vector<std::pair<std::string, int>> found;
		found.clear();
		harvest_set_queue([](job *j, const char *, const char *url, int, const char *) {
			found.emplace_back(url, j ? j->level : -1);
		});
		log_capture log;
		queue_url_from_remote(ref, "utf-8", "http://site.test/a/x.html", c.flags, nullptr);
		// Taken off before the assertions, since a failed ASSERT leaves the test and the hook
		// would stay in place for later ones.
		harvest_set_queue(nullptr);
		// Searching backwards from position 0 tests for a prefix. Parsing the kept file may log
		// more after this line.
		EXPECT_EQ(log.info().rfind(
		                  "URL 'http://site.test/a/x.html' not followed (file already exists)\n", 0),
		          0u);
		if (c.parsed_at >= 0) {
			ASSERT_EQ(found.size(), 1u);
			// The relative link is resolved against the URL of the kept file, not against its
			// local path.
			EXPECT_EQ(found[0].first, "http://site.test/a/y.html");
			EXPECT_EQ(found[0].second, c.parsed_at);
		} else
			EXPECT_TRUE(found.empty());
	}
}

TEST_F(found_urls, users_urls)
{
	zelk_test::temp_dir dir;
	std::filesystem::create_directories(dir.file("site.test"));
	dir.write("site.test/kept.html", "");
	set({{"recursive", "on"},
	     {"accept", "*.png"},
	     {"exclude-domains", "ads.test"},
	     {"clobber", "off"},
	     {"directory-prefix", dir.path().c_str()}});
	// Does not fit *.png, yet a URL the user gave is not dropped for that; it is queued with a
	// probe.
	job *j = user_job("http://site.test/x.html");
	ASSERT_NE(j, nullptr);
	// fetched to see whether it is a page to recurse into
	EXPECT_TRUE(j->from_user && j->probe_with_head && j->needs_type_check);
	ASSERT_NE(j->host->robots_job, nullptr);
	EXPECT_NE(user_job("http://site.test/y.png"), nullptr);
	EXPECT_FALSE(find("http://site.test/y.png")->probe_with_head);
	// robots.txt, x.html and y.png.
	EXPECT_EQ(j->host->qsize, 3);

	log_capture log;
	EXPECT_EQ(user_job("http://ads.test/"), nullptr);
	// For a user's URL this refusal goes to the debug log, unlike the info line a found URL gets.
	EXPECT_NE(log.debug().find("not requesting 'http://ads.test/'. (Exclude Domains)\n"),
	          std::string::npos);
	EXPECT_EQ(user_job("http://site.test/kept.html"), nullptr);
	// the kept page is read instead (it holds no links)
	EXPECT_NE(log.info().find("URI content encoding"), std::string::npos);
	// Neither an excluded domain nor a kept file counts as a failure of the user's URL.
	EXPECT_EQ(get_exit_status(), 0);
}

// The plugins' verdict: a rejection, a replacement URL, an acceptance and a local name.
TEST_F(found_urls, plugin_verdict)
{
	plugin_loading_enabled = true;
	plugin_db_add_search_paths(PLUGIN_TREE, 0);
	dl_error e;
	dl_error_init(&e);
	ASSERT_NE(plugin_db_load_from_name("x", &e), nullptr);
	for (const char *option : {"x.reject=bad", "x.accept=good", "x.replace=old,http://site.test/new",
	                           "x.name=named,saved.html"})
		ASSERT_EQ(plugin_db_forward_option(option, &e), 0) << option;

	// patterns refuse all of these; only filter-urls would drop the accepted
	set({{"recursive", "on"}, {"accept", "*.png"}});
	job *ref = user_job("http://site.test/");
	ASSERT_NE(ref, nullptr);
	{
		log_capture log;
		queue_url_from_remote(ref, "utf-8", "http://site.test/bad", 0, nullptr);
		EXPECT_EQ(log.info(), "URL 'http://site.test/bad' no followed (plugin verdict)\n");
		EXPECT_EQ(find("http://site.test/bad"), nullptr);
	}
	{
		log_capture log;
		queue_url_from_remote(ref, "utf-8", "http://site.test/old", 0, nullptr);
		EXPECT_NE(log.debug().find(
		                  "Plugin changed IRI. http://site.test/old -> http://site.test/new\n"),
		          std::string::npos);
		EXPECT_EQ(find("http://site.test/old"), nullptr);
		// The replacement takes the old URL's place in the queue; the old address gets no job.
		EXPECT_NE(find("http://site.test/new"), nullptr);
	}
	queue_url_from_remote(ref, "utf-8", "http://site.test/good", 0, nullptr);
	job *good = find("http://site.test/good");
	ASSERT_NE(good, nullptr);
	// The plugin's acceptance outranks the patterns: /good does not fit *.png, but it is fetched
	// without a probe.
	EXPECT_TRUE(good->plugin_accepted);
	EXPECT_FALSE(good->probe_with_head || good->needs_type_check);
	queue_url_from_remote(ref, "utf-8", "http://site.test/named", 0, nullptr);
	ASSERT_NE(find("http://site.test/named"), nullptr);
	// The plugin's name is used as given, without the host directory that recursion would add.
	EXPECT_STREQ(find("http://site.test/named")->blacklist_entry->local_filename, "saved.html");

	// the same for the user's URLs, a rejection without a word
	log_capture log;
	// The paths below end in /2 to be URLs not asked for before, while they still contain the
	// texts the plugin looks for.
	EXPECT_EQ(user_job("http://site.test/bad/2"), nullptr);
	EXPECT_EQ(log.info() + log.errors(), "");
	EXPECT_EQ(user_job("http://site.test/old/2"), nullptr);
	EXPECT_NE(find("http://site.test/new"), nullptr);
	job *accepted = user_job("http://site.test/good/2");
	ASSERT_NE(accepted, nullptr);
	EXPECT_TRUE(accepted->plugin_accepted && !accepted->probe_with_head);
	job *named = user_job("http://site.test/named/2");
	ASSERT_NE(named, nullptr);
	EXPECT_STREQ(named->blacklist_entry->local_filename, "saved.html");
	EXPECT_EQ(get_exit_status(), 0);

	dl_error_set(&e, nullptr);
	// Runs the plugin's finalizer, which frees its state and option texts.
	plugin_db_finalize(0);
}

// Threads finding the same URLs on new hosts at once: each URL is queued once, each host gets
// one robots.txt job.
TEST_F(found_urls, concurrent_finds)
{
	set({{"recursive", "on"}, {"span-hosts", "on"}});
	job *ref = user_job("http://site.test/");
	ASSERT_NE(ref, nullptr);
	// 8 hosts with 25 pages each, 200 URLs in all.
	std::vector<std::string> urls;
	for (int h = 0; h < 8; h++)
		for (int p = 0; p < 25; p++)
			urls.push_back("http://h" + std::to_string(h) + ".test/p" + std::to_string(p));
	log_capture log;
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back([&, t] {
			// The threads start at 0, 50, 100 and 150 and wrap around, so each one offers all 200
			// URLs. With 25 pages per host they begin two hosts apart, and they race both to
			// create hosts and to enter URLs the others have queued.
			for (size_t i = 0; i < urls.size(); i++)
				queue_url_from_remote(ref, "utf-8",
				                      urls[(i + (size_t)t * 50) % urls.size()].c_str(), 0,
				                      nullptr);
		});
	for (auto &t : threads)
		t.join();
	for (int h = 0; h < 8; h++) {
		SCOPED_TRACE(h);
		job *j = find(("http://h" + std::to_string(h) + ".test/p0").c_str());
		ASSERT_NE(j, nullptr);
		EXPECT_NE(j->host->robots_job, nullptr);
		// 25 pages and one robots.txt job. A URL queued twice or a second robots job would raise
		// the number.
		EXPECT_EQ(j->host->qsize, 26);
	}
	size_t enqueued = 0;
	for (size_t at = 0; (at = log.info().find("Enqueue ", at)) != std::string::npos; at++)
		enqueued++;
	// The 200 lines are for the pages alone; robots.txt jobs write none.
	EXPECT_EQ(enqueued, urls.size());
}

// A thread waiting for work without a time-out wakes for a URL found elsewhere.
TEST_F(found_urls, an_idle_downloader_wakes_for_a_found_url)
{
	// Static because the work function takes no captures, atomic because the downloader thread
	// counts while the test reads.
	static std::atomic<int> taken;
	taken = 0;
	// Replaces the real work, so the job is counted and nothing is fetched.
	downloader_set_work_function([](downloader *, job *) { taken++; });
	terminate = false;
	downloader slot{};
	zelk_thread tid = nullptr;
	ASSERT_EQ(zelk_thread_start(&tid, downloader_thread, &slot, 0), 0);
	// long enough for it to find nothing and wait
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	queue_url_from_remote(nullptr, "utf-8", "http://site.test/x", 0, nullptr);
	// Polls for up to 500 * 10 ms = 5 seconds, so a missed wake-up ends in a failed check instead
	// of a hang here.
	for (int i = 0; i < 500 && !taken; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_EQ(taken, 1);
	zelk_thread_mutex_lock(main_mutex);
	// Set under the mutex, so the change cannot fall between the thread's look at the flag and its
	// wait, where the signal would be lost and the join would block for good.
	terminate = true;
	zelk_thread_cond_signal(worker_cond);
	zelk_thread_mutex_unlock(main_mutex);
	// The thread works on slot, a local variable, and on the queue that TearDown releases, so it
	// has to end first. The work function is put back after that for the same reason.
	zelk_thread_join(&tid);
	downloader_set_work_function(nullptr);
}

} // namespace
