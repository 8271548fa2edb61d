// The cookie store: storing, replacing, public-suffix refusals and the Cookie header.
// test-labels: threads
#include "cookies.h"
#include "log_capture.h"
#include "private.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace
{

// Stores Set-Cookie texts in a cookie database under a given URL, then asks for the Cookie header
// of the same or another URL and compares the whole string. Each test builds its own db_holder, so
// no cookies pass between tests, while the clock is a process-wide hook that the fixture sets
// first and some tests move on by hand. Where the header cannot show enough, a test looks into the
// cookies vector or the captured log. The last test drives one database from eight threads at
// once.
constexpr int64_t now = 1800000000;

int64_t fixed_clock()
{
	return now;
}

using db_holder = zelk_test::cookie_db_holder;
using zelk_test::str;
const auto store = zelk_test::store_cookie;
const auto header = zelk_test::cookie_header;

class CookieDb : public ::testing::Test
{
      protected:
	// The hook outlives a test, so it is set again before each one; otherwise a clock moved to now
	// + 100 or now + 10 would carry over into the next test.
	void SetUp() override { zelk_cookie_clock = fixed_clock; }
};

TEST_F(CookieDb, HeaderOrderAndReplacement)
{
	db_holder h;
	ASSERT_TRUE(h.db);
	EXPECT_EQ(store(h.db, "http://example.com/", "b=1"), 0);
	EXPECT_EQ(store(h.db, "http://example.com/", "a=2"), 0);
	EXPECT_EQ(store(h.db, "http://example.com/", "c=3; Path=/dir"), 0);
	// This has the name of the earlier a=2 but another path, so it is a separate cookie and both
	// are sent to a URL below /dir/sub/.
	EXPECT_EQ(store(h.db, "http://example.com/", "a=4; Path=/dir/sub/"), 0);
	// the longest path first, equal lengths in the order first stored
	EXPECT_EQ(header(h.db, "http://example.com/dir/sub/x"), "a=4; c=3; b=1; a=2");

	// The vector is held in header order, a=4, c=3, b=1, a=2, so index 2 is b. Its sort_age is
	// copied out and the cookie is fetched again after the next store, because the old pointer
	// must not be read once the cookie has been replaced.
	auto first = static_cast<zelk_cookie *>(zelk_vector_get(h.db->cookies, 2));
	ASSERT_EQ(str(first->name), "b");
	uint32_t age = first->sort_age;
	zelk_cookie_clock = [] { return now + 100; };
	EXPECT_EQ(store(h.db, "http://example.com/", "b=new"), 0);
	auto replaced = static_cast<zelk_cookie *>(zelk_vector_get(h.db->cookies, 2));
	EXPECT_EQ(str(replaced->value), "new");
	// The clock stood at now + 100 for the second store, so a creation time of now proves that a
	// replacement inherits it. The inherited sort_age is what keeps b ahead of a=2 in the header.
	EXPECT_EQ(replaced->creation, now);
	EXPECT_EQ(replaced->sort_age, age);
	EXPECT_EQ(zelk_vector_size(h.db->cookies), 4);
	EXPECT_EQ(header(h.db, "http://example.com/dir/sub/x"), "a=4; c=3; b=new; a=2");
	EXPECT_EQ(header(h.db, "http://example.com/other"), "b=new; a=2");
	// Five stores gave four cookies, and the counter moved only for the new ones.
	EXPECT_EQ(h.db->age, 4u);

	// a server's deletion: Max-Age 0 replaces the cookie and it is sent no more
	zelk_cookie_clock = fixed_clock;
	EXPECT_EQ(store(h.db, "http://example.com/", "b=; Max-Age=0"), 0);
	// a=4 and c=3 are still stored, but their paths do not cover "/".
	EXPECT_EQ(header(h.db, "http://example.com/"), "a=2");
}

TEST_F(CookieDb, WhichCookiesGoWhere)
{
	db_holder h;
	store(h.db, "https://www.example.com/", "host=1");
	store(h.db, "https://www.example.com/", "dom=2; Domain=example.com");
	store(h.db, "https://www.example.com/", "sec=3; Secure");
	// The date lies before the fixed clock, so this cookie must be absent from every header below.
	store(h.db, "https://www.example.com/", "old=4; Expires=Sun, 06 Nov 1994 08:49:37 GMT");
	store(h.db, "https://www.example.com/", "soon=5; Max-Age=10");
	store(h.db, "http://example.com/", "self=6; Domain=example.com");
	store(h.db, "http://10.0.0.1/", "ip=7");
	// All these cookies have the path "/", so each header lists them in the order stored. The text
	// (NULL) stands for no header. wwwexample.com ends in the letters of example.com but has no
	// dot before them, so it gets nothing.
	struct {
		const char *url, *header;
	} cases[] = {
	        {"https://www.example.com/", "host=1; dom=2; sec=3; soon=5; self=6"},
	        {"http://www.example.com/", "host=1; dom=2; soon=5; self=6"},
	        {"http://a.www.example.com/", "dom=2; self=6"},
	        {"http://example.com/", "dom=2; self=6"},
	        {"http://wwwexample.com/", "(NULL)"},
	        {"http://other.org/", "(NULL)"},
	        {"http://10.0.0.1/", "ip=7"},
	        {"http://0.0.1/", "(NULL)"},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.url);
		EXPECT_EQ(header(h.db, t.url), t.header);
	}
	// soon=5 expires at exactly now + 10, and at that second it is already left out.
	zelk_cookie_clock = [] { return now + 10; };
	EXPECT_EQ(header(h.db, "https://www.example.com/"), "host=1; dom=2; sec=3; self=6");
	EXPECT_EQ(zelk_cookie_create_request_header(h.db, nullptr), nullptr);
	EXPECT_EQ(zelk_cookie_create_request_header(nullptr, nullptr), nullptr);
}

TEST_F(CookieDb, PublicSuffixRefusals)
{
	zelk_test::temp_dir dir;
	// With this list loaded co.uk is no longer a suffix, so Domain=co.uk is accepted in the last
	// row: a loaded list replaces the built-in one and does not add to it.
	std::string tiny = dir.write("tiny.dat", "// a fixture list\nexample\n");
	struct {
		const char *list; // "" built-in, else a file to load
		const char *url, *set_cookie;
		int rc;
		bool host_only;
	} cases[] = {
	        {"", "http://www.example.co.uk/", "a=b; Domain=co.uk", ZELK_E_INVALID_VALUE, false},
	        {"", "http://www.example.co.uk/", "a=b; Domain=example.co.uk", 0, false},
	        // host-only cookies of a suffix host stay; a Domain naming that host makes one
	        {"", "http://localhost/", "a=b", 0, true},
	        {"", "http://localhost/", "a=b; Domain=localhost", 0, true},
	        {"", "http://github.io/", "a=b; Domain=.github.io", 0, true},
	        {"", "http://x.github.io/", "a=b; Domain=github.io", ZELK_E_INVALID_VALUE, false},
	        {"/usr/share/publicsuffix/public_suffix_list.dat", "http://www.example.co.uk/",
	         "a=b; Domain=co.uk", ZELK_E_INVALID_VALUE, false},
	        {tiny.c_str(), "http://www.example/", "a=b; Domain=example", ZELK_E_INVALID_VALUE, false},
	        {tiny.c_str(), "http://www.example.co.uk/", "a=b; Domain=co.uk", 0, false},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(std::string(t.list) + " " + t.url + " " + t.set_cookie);
		// A new database for each row starts from the built-in list again, whatever the row before
		// loaded.
		db_holder h;
		if (*t.list) {
			ASSERT_EQ(zelk_cookie_db_load_psl(h.db, t.list), 0);
		}
		zelk_test::log_capture log;
		EXPECT_EQ(store(h.db, t.url, t.set_cookie), t.rc);
		if (t.rc) {
			EXPECT_NE(log.debug().find("dropped, domain '"), std::string::npos);
			// A refused cookie was not stored, so there is no element 0 to look at.
			continue;
		}
		auto c = static_cast<zelk_cookie *>(zelk_vector_get(h.db->cookies, 0));
		EXPECT_EQ(c->host_only, t.host_only);
		EXPECT_EQ(header(h.db, t.url), "a=b");
	}
}

TEST_F(CookieDb, SuffixListThatDoesNotLoadKeepsTheOldOne)
{
	db_holder h;
	zelk_test::temp_dir dir;
	{
		zelk_test::log_capture log;
		EXPECT_EQ(zelk_cookie_db_load_psl(h.db, dir.file("missing.dat").c_str()), -1);
		EXPECT_EQ(log.errors(),
		          "Failed to load public suffix file '" + dir.file("missing.dat") + "'\n");
	}
	EXPECT_EQ(store(h.db, "http://www.example.co.uk/", "a=b; Domain=co.uk"), ZELK_E_INVALID_VALUE);
	// Loading a null name succeeds and leaves no suffix list, which is why the cookie refused one
	// line earlier is now accepted.
	EXPECT_EQ(zelk_cookie_db_load_psl(h.db, nullptr), 0);
	EXPECT_EQ(store(h.db, "http://www.example.co.uk/", "a=b; Domain=co.uk"), 0);
	EXPECT_EQ(zelk_cookie_db_load_psl(nullptr, nullptr), -1);
}

TEST_F(CookieDb, RefusedAndNullCookies)
{
	db_holder h;
	zelk_test::log_capture log;
	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_DEBUG), nullptr);
	EXPECT_EQ(zelk_cookie_store_cookie(h.db, nullptr), ZELK_E_INVALID_VALUE);
	zelk_cookie *c;
	zelk_cookie_parse_setcookie("a=secret", &c);
	EXPECT_EQ(zelk_cookie_store_cookie(h.db, c), ZELK_E_INVALID_VALUE); // not normalised
	// The cookie counts as handed over even when the store refuses it, so the test parses a new
	// one for the next call and frees neither.
	zelk_cookie_parse_setcookie("a=secret", &c);
	EXPECT_EQ(zelk_cookie_store_cookie(nullptr, c), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_vector_size(h.db->cookies), 0);

	// the store vector empties into the database; a NULL database keeps it
	zelk_iri *iri = zelk_iri_parse("http://example.com/", nullptr);
	zelk_vector *v = zelk_vector_create(4, nullptr);
	zelk_vector_set_destructor(v, cookie_free);
	for (const char *s : {"a=1", "b=2; Domain=other.org", "c=3"}) {
		zelk_cookie_parse_setcookie(s, &c);
		zelk_vector_add(v, c);
	}
	// b=2 names a foreign domain, fails here and stays unnormalised. The store then drops it, yet
	// the vector still ends up empty.
	zelk_cookie_normalize_cookies(iri, v);
	zelk_cookie_store_cookies(nullptr, v);
	EXPECT_EQ(zelk_vector_size(v), 3);
	zelk_cookie_store_cookies(h.db, v);
	EXPECT_EQ(zelk_vector_size(v), 0);
	EXPECT_EQ(header(h.db, "http://example.com/"), "a=1; c=3");
	zelk_vector_free(&v);
	zelk_iri_free(&iri);
	zelk_cookie_db_free(nullptr);
	zelk_cookie_db_deinit(nullptr);
	zelk_cookie_set_keep_session_cookies(nullptr, true);
}

TEST_F(CookieDb, DebugLinesHideValues)
{
	db_holder h;
	zelk_test::log_capture log;
	store(h.db, "http://example.com/", "id=topsecret");
	// The second value contains the first, so one search for "topsecret" covers both. Storing the
	// name twice and then building a header brings out the three kinds of log line checked below.
	store(h.db, "http://example.com/", "id=topsecret2");
	header(h.db, "http://example.com/");
	EXPECT_EQ(log.debug().find("topsecret"), std::string::npos) << log.debug();
	EXPECT_NE(log.debug().find("store new cookie id=***\n"), std::string::npos);
	EXPECT_NE(log.debug().find("replace old cookie id=***\n"), std::string::npos);
	EXPECT_NE(log.debug().find("found id=***\n"), std::string::npos);
}

// Downloader threads store and ask for headers at once.
TEST_F(CookieDb, ThreadsStoreAndBuildHeaders)
{
	db_holder h;
	constexpr int threads = 8, rounds = 200;
	std::vector<std::thread> pool;
	// Each thread writes only to its own string, so no lock is needed, and the strings are checked
	// after the join.
	std::vector<std::string> bad(threads);
	for (int t = 0; t < threads; t++)
		pool.emplace_back([&, t] {
			std::string host = "http://t" + std::to_string(t) + ".example.com/";
			for (int i = 0; i < rounds; i++) {
				// In round 45 thread 3 stores n5=45 for its own host and s3=45 for example.com. No
				// other thread writes these two, so the header built next must hold both values.
				std::string own = "n" + std::to_string(i % 20) + "=" + std::to_string(i);
				std::string shared = "s" + std::to_string(t) + "=" + std::to_string(i) +
				                     "; Domain=example.com";
				if (store(h.db, host.c_str(), own.c_str()) ||
				    store(h.db, host.c_str(), shared.c_str()))
					bad[t] += "store ";
				std::string hdr = header(h.db, (host + "x").c_str());
				if (hdr.find(own) == std::string::npos ||
				    hdr.find("s" + std::to_string(t) + "=" + std::to_string(i)) ==
				            std::string::npos)
					bad[t] += "header ";
			}
		});
	for (auto &t : pool)
		t.join();
	for (int t = 0; t < threads; t++)
		EXPECT_EQ(bad[t], "") << t;
	// Each thread leaves 20 host cookies, n0 to n19, and one shared cookie, 168 in all.
	EXPECT_EQ(zelk_vector_size(h.db->cookies), threads * 21);
	std::string all = header(h.db, "http://t0.example.com/");
	for (int t = 0; t < threads; t++)
		EXPECT_NE(all.find("s" + std::to_string(t) + "=199"), std::string::npos) << all;
}

} // namespace
