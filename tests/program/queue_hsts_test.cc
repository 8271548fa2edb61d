// The HSTS upgrade of queueing: an http URL whose host and port have a rule becomes https.
#include "blacklist.h"
#include "options.h"
#include "private.h"
#include "queue.h"
#include "run.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Gives each test a fresh HSTS database in config.hsts_db, where the queueing code looks its rules
// up. The rules differ in port and in subdomain cover, and the expected results below rest on
// those differences. TearDown frees the database while config still points at it, then releases
// the options.
class queue_hsts : public testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(config_copy_defaults(), 0);
		config.hsts_db = zelk_hsts_db_init(nullptr, nullptr);
		ASSERT_NE(config.hsts_db, nullptr);
		zelk_hsts_db_add(config.hsts_db, "h.test", 443, 3600, true);
		zelk_hsts_db_add(config.hsts_db, "plain.test", 443, 3600, false);
		zelk_hsts_db_add(config.hsts_db, "alt.test", 8080, 3600, false);
		zelk_hsts_db_add(config.hsts_db, "127.0.0.1", 443, 3600, false);
		zelk_hsts_db_add(config.hsts_db, "::1", 443, 3600, false);
	}
	void TearDown() override
	{
		zelk_hsts_db_free(&config.hsts_db);
		config_release();
	}
};

TEST_F(queue_hsts, rules_upgrade_http)
{
	const struct {
		const char *url;
		bool hsts;
		const char *uri; // afterwards
		// An implied port 80 turns into 443, while a port written in the URL stays: alt.test:8080
		// keeps 8080 under https.
		int port;
		const char *info;
	} cases[] = {
	        {"http://h.test/a", true, "https://h.test/a", 443, "HSTS in effect for h.test:80\n"},
	        {"http://www.h.test/", true, "https://www.h.test/", 443,
	         "HSTS in effect for www.h.test:80\n"},
	        {"http://h.test:443/", true, "https://h.test:443/", 443, "HSTS in effect for h.test:443\n"},
	        // a rule for another port, or a parent's rule without subdomains, does not count
	        {"http://h.test:8080/", true, "http://h.test:8080/", 8080, ""},
	        {"http://www.plain.test/", true, "http://www.plain.test/", 80, ""},
	        {"http://alt.test/", true, "http://alt.test/", 80, ""},
	        {"http://alt.test:8080/x", true, "https://alt.test:8080/x", 8080,
	         "HSTS in effect for alt.test:8080\n"},
	        {"http://other.test/", true, "http://other.test/", 80, ""},
	        {"http://127.0.0.1/", true, "https://127.0.0.1/", 443, "HSTS in effect for 127.0.0.1:80\n"},
	        {"http://[::1]/", true, "https://[::1]/", 443, "HSTS in effect for [::1]:80\n"},
	        {"http://h.test/a", false, "http://h.test/a", 80, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.url) + (c.hsts ? "" : " without hsts"));
		config.hsts = c.hsts;
		zelk_iri *iri = zelk_iri_parse(c.url, "utf-8");
		ASSERT_NE(iri, nullptr);
		zelk_test::log_capture log;
		test_modify_hsts(iri);
		EXPECT_STREQ(iri->uri, c.uri);
		EXPECT_STREQ(iri->safe_uri, c.uri);
		EXPECT_EQ(iri->port, c.port);
		// The info text doubles as the mark of an upgrade, so an empty one means the scheme must
		// still be http.
		EXPECT_EQ(iri->scheme, *c.info ? ZELK_IRI_SCHEME_HTTPS : ZELK_IRI_SCHEME_HTTP);
		EXPECT_EQ(log.info(), c.info);
		zelk_iri_free(&iri);
	}
}

TEST_F(queue_hsts, users_http_url_is_queued_as_https)
{
	// The fixture sets up options and rules only; queueing a URL also needs the program state,
	// released again at the end of this test.
	program_init();
	config.hsts = true;
	{
		zelk_test::log_capture log;
		queue_url_from_local("http://h.test/a", nullptr, "utf-8", 0);
		EXPECT_EQ(log.info(), "HSTS in effect for h.test:80\n");
	}
	zelk_iri *https = zelk_iri_parse("https://h.test/a", "utf-8");
	zelk_iri *http = zelk_iri_parse("http://h.test/a", "utf-8");
	// The known-URL set must hold the URL as upgraded. Were the http form entered, a later https
	// link to the same page would count as new.
	EXPECT_NE(blacklist_get(https), nullptr);
	EXPECT_EQ(blacklist_get(http), nullptr);
	zelk_iri_free(&https);
	zelk_iri_free(&http);
	main_release();
	program_deinit();
}

} // namespace
