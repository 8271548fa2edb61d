// Request building from a job and the configuration, the credential choice and pattern lists.
#include "request.h"

#include "blacklist.h"
#include "downloader.h"
#include "host.h"
#include "options.h"
#include "queue.h"
#include "run.h"

#include "cookies.h"
#include "log_capture.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace
{

using headers = std::vector<std::pair<std::string, std::string>>;

// Runs the option's own parser by long name, so a test changes config the way an option does. A
// null value is passed on as null and only the failure text replaces it with "". ASSERT_EQ and
// FAIL leave just this function, so the calling test goes on after a failure here.
void set(const char *name, const char *value)
{
	for (const option &opt : options)
		if (!strcmp(opt.long_name, name)) {
			ASSERT_EQ(opt.parser(&opt, value, 0), 0) << name << "=" << (value ? value : "");
			return;
		}
	FAIL() << "no option " << name;
}

// Gives each test default settings and one job for iri_. A test changes config or job_, then
// build() makes the request and returns its headers for comparison.
class request_test : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(config_copy_defaults(), 0);
		// The mutex is a global that TearDown leaves in place, so only the first test to run has
		// to initialise it.
		if (!netrc_mutex) {
			ASSERT_EQ(zelk_thread_mutex_init(&netrc_mutex), 0);
		}
		iri_ = zelk_iri_parse("http://example.com/dir/f.bin", "utf-8");
		ASSERT_NE(iri_, nullptr);
		// The job is set up without a known-URL entry, so its URL is put in by hand. It is the
		// same object as iri_, which TearDown frees through iri_.
		job_init(&job_, nullptr, false);
		job_.iri = iri_;
	}
	void TearDown() override
	{
		// Tests that fill the netrc database leave the freeing to this line.
		zelk_netrc_db_free(&config.netrc_db);
		config_release();
		zelk_iri_free(&iri_);
		zelk_iri_free(&referer_);
		job_free(&job_);
	}
	// The headers after "Host", in sending order, and the method.
	headers build(std::string *method = nullptr)
	{
		zelk_http_request *req = http_create_request(iri_, &job_);
		EXPECT_NE(req, nullptr);
		headers out;
		if (!req)
			return out;
		if (method)
			*method = req->method;
		// Host is skipped so that positions count from the first header after it: h[0] in the
		// tests is Accept-Encoding.
		for (int i = 0; i < zelk_vector_size(req->headers); i++) {
			auto h = static_cast<zelk_http_header_param *>(zelk_vector_get(req->headers, i));
			if (strcmp(h->name, "Host"))
				out.emplace_back(h->name, h->value);
		}
		zelk_http_free_request(&req);
		return out;
	}
	// Joins the values of all headers with this name by "|", so a repeated header shows as
	// "s=1|a=b" and an absent one as "". The comparison respects case, which lets a test tell
	// "accept" from "Accept".
	static std::string value(const headers &h, const char *name)
	{
		std::string v;
		for (auto &[n, val] : h)
			if (n == name)
				v += (v.empty() ? "" : "|") + val;
		return v;
	}
	zelk_iri *iri_ = nullptr, *referer_ = nullptr;
	job job_{};
	zelk_test::temp_dir dir_;
};

TEST_F(request_test, method_precedence)
{
	// The rows go up in precedence: post data makes a POST, a HEAD probe beats it, the method
	// option beats the probe, and a redirect followed as GET beats them all.
	struct row {
		const char *method, *post_data;
		bool head, redirect_as_get;
		const char *expect;
	} rows[] = {
	        {nullptr, nullptr, false, false, "GET"}, {nullptr, "a=1", false, false, "POST"},
	        {nullptr, "a=1", true, false, "HEAD"},   {"PUT", "a=1", true, false, "PUT"},
	        {"PUT", "a=1", true, true, "GET"}, // the follow-up of a 302
	};
	for (const row &r : rows) {
		set("method", r.method);
		set("post-data", r.post_data);
		job_.probe_with_head = r.head;
		job_.redirect_as_get = r.redirect_as_get;
		// The flag converts to level 1 for the follow-up row and to 0 for the others.
		job_.redirection_level = r.redirect_as_get;
		std::string method;
		headers h = build(&method);
		EXPECT_EQ(method, r.expect) << r.expect;
		// The expected type depends on the post data alone, so the HEAD, PUT and redirected GET
		// rows expect it too.
		EXPECT_EQ(value(h, "Content-Type"), r.post_data ? "application/x-www-form-urlencoded" : "");
	}
}

TEST_F(request_test, range_and_if_modified_since)
{
	std::string file = dir_.path() + "/partial";
	std::ofstream(file) << std::string(1000, 'x');
	// The entry borrows iri_ and the characters of file, both of which outlive the loop. The cast
	// is needed because the field is a plain char pointer.
	blacklist_entry entry{iri_, const_cast<char *>(file.c_str())};
	part piece{};
	// A range's end is inclusive, so this part asks for 1048576 up to 1048576 + 1048576 - 1 =
	// 2097151.
	piece.position = 1048576;
	piece.length = 1048576;
	struct row {
		bool use_file, cont, part, timestamping;
		const char *start_pos, *range;
		bool ims;
	} rows[] = {
	        {true, true, false, false, nullptr, "bytes=1000-", false},
	        {false, true, false, false, nullptr, "", false},
	        {true, false, false, false, "500", "bytes=500-", false},
	        {true, false, true, false, nullptr, "bytes=1048576-2097151", false},
	        // A part never resumes: a second Range would land wrong bytes at its offset.
	        {true, true, true, true, nullptr, "bytes=1048576-2097151", false},
	        {true, false, false, true, nullptr, "", true},
	};
	// the part is the fetching thread's, in its slot
	downloader slot{};
	downloader_set_current(&slot);
	// Each row sets every input again, so nothing carries over from the row before.
	for (const row &r : rows) {
		SCOPED_TRACE(r.range);
		job_.blacklist_entry = r.use_file ? &entry : nullptr;
		slot.part = r.part ? &piece : nullptr;
		config.continue_download = r.cont;
		config.start_pos = r.start_pos ? atoll(r.start_pos) : 0;
		config.timestamping = r.timestamping;
		// This stays on for all rows. Two rows turn timestamping on, but the one that also fetches
		// a part expects no If-Modified-Since.
		config.if_modified_since = true;
		headers h = build();
		EXPECT_EQ(value(h, "Range"), r.range);
		// Saving reads the start back from the request.
		zelk_http_request *req = http_create_request(iri_, &job_);
		ASSERT_NE(req, nullptr);
		// The start is -1 so that a callback which finds nothing cannot pass for a range starting
		// at 0.
		int64_t start = -1;
		EXPECT_EQ(zelk_vector_browse(req->headers, get_requested_range, &start), *r.range != 0);
		if (*r.range) {
			// Skips the six characters of "bytes=", and atoll stops at the dash: "bytes=500-"
			// gives 500.
			EXPECT_EQ(start, atoll(r.range + 6));
		}
		zelk_http_free_request(&req);
		std::string ims = value(h, "If-Modified-Since");
		EXPECT_EQ(!ims.empty(), r.ims) << ims;
		if (r.ims) {
			// The exact date is the modification time of the file written above, so only the zone
			// that ends an HTTP date is checked.
			EXPECT_NE(ims.find("GMT"), std::string::npos) << ims;
		}
	}
	// Both pointers lead to locals of this test, so they are cleared before the locals go and
	// TearDown handles job_.
	job_.blacklist_entry = nullptr;
	downloader_set_current(nullptr);
}

TEST_F(request_test, accept_encoding)
{
	EXPECT_EQ(value(build(), "Accept-Encoding"), "gzip, deflate, bzip2, xz, lzma, br, zstd");
	set("compression", "br,gzip");
	EXPECT_EQ(value(build(), "Accept-Encoding"), "br, gzip");
	// set() passes 0 as the parser's last argument, but switching the option off needs 1 and no
	// value, so the lookup is written out here. Afterwards the header is absent altogether.
	for (const option &opt : options)
		if (!strcmp(opt.long_name, "compression")) {
			ASSERT_EQ(opt.parser(&opt, nullptr, 1), 0);
		}
	EXPECT_EQ(value(build(), "Accept-Encoding"), "");
}

TEST_F(request_test, identification_and_referer)
{
	set("user-agent", "agent/1");
	// The referer is expected unchanged, with IPv6 brackets, port and query, even where the port
	// is the scheme's default as in h.example:80. Going from http to https keeps it.
	struct row {
		const char *referer, *target, *expect;
	} rows[] = {
	        {"http://[::1]:8080/a/b?q=1", "http://example.com/", "http://[::1]:8080/a/b?q=1"},
	        {"https://[::1]/a", "https://example.com/", "https://[::1]/a"},
	        {"http://h.example:80/p", "http://example.com/", "http://h.example:80/p"},
	        {"https://secure.example/p", "https://example.com/", "https://secure.example/p"},
	        {"https://secure.example/p", "http://example.com/", ""}, // never from https to http
	        {"http://plain.example/p", "https://example.com/", "http://plain.example/p"},
	};
	for (const row &r : rows) {
		// The URLs are replaced in the fixture's members, so TearDown frees the last pair even if
		// an assertion ends the test early.
		zelk_iri_free(&referer_);
		zelk_iri_free(&iri_);
		referer_ = zelk_iri_parse(r.referer, "utf-8");
		iri_ = zelk_iri_parse(r.target, "utf-8");
		ASSERT_TRUE(referer_ && iri_);
		job_.referer = referer_;
		headers h = build();
		EXPECT_EQ(value(h, "Referer"), r.expect) << r.referer << " -> " << r.target;
		EXPECT_EQ(value(h, "User-Agent"), "agent/1");
	}
	// The job only borrows the referer, so the pointer is dropped before TearDown frees the URL
	// and then the job.
	job_.referer = nullptr;
}

TEST_F(request_test, user_headers_replace_in_place_and_cookie_appends)
{
	set("header", "accept: text/plain");
	set("header", "Cookie: a=b");
	set("header", "X-New: 1");
	headers h = build();
	// The indexes below, h.size() - 2 among them, need at least three headers.
	ASSERT_GE(h.size(), 3u);
	EXPECT_EQ(h[0].first, "Accept-Encoding");
	// The user's accept takes over the second place, where the generated Accept would stand, and
	// keeps the user's spelling.
	EXPECT_EQ(h[1], (std::pair<std::string, std::string>{"accept", "text/plain"}));
	EXPECT_EQ(value(h, "Accept"), "");
	// Cookie has no generated header to replace here, so it is appended like X-New, in the order
	// the options were given.
	EXPECT_EQ(h[h.size() - 2], (std::pair<std::string, std::string>{"Cookie", "a=b"}));
	EXPECT_EQ(h.back(), (std::pair<std::string, std::string>{"X-New", "1"}));
}

TEST_F(request_test, cookies_of_the_store_go_with_requests_while_cookies_are_on)
{
	config.cookie_db = zelk_cookie_db_init(nullptr);
	// The path /dir covers the request for /dir/f.bin, so this cookie is sent; the one stored for
	// other.com must stay out.
	ASSERT_EQ(zelk_test::store_cookie(config.cookie_db, "http://example.com/", "n=v; Path=/dir"), 0);
	ASSERT_EQ(zelk_test::store_cookie(config.cookie_db, "http://other.com/", "o=w"), 0);
	EXPECT_EQ(value(build(), "Cookie"), "n=v");
	// The store still holds the cookie, so an empty result shows that the setting alone keeps it
	// back.
	config.cookies = false;
	EXPECT_EQ(value(build(), "Cookie"), "");
	zelk_cookie_db_free(&config.cookie_db);
}

TEST_F(request_test, unreadable_body_file_gives_no_request)
{
	zelk_test::log_capture log;
	std::string missing = dir_.path() + "/missing";
	set("body-file", missing.c_str());
	// Calls the function directly because build() reports a null request as a failure. The error
	// has to name the file.
	EXPECT_EQ(http_create_request(iri_, &job_), nullptr);
	EXPECT_NE(log.errors().find(missing), std::string::npos) << log.errors();
}

TEST_F(request_test, credential_choice)
{
	zelk_vector *challenges = zelk_vector_create(4, nullptr);
	// With this destructor the vector owns its challenges, and freeing it at the end frees them.
	zelk_vector_set_destructor(challenges, (zelk_vector_destructor)zelk_http_free_challenge);
	// Digest comes second in the header, so choosing it shows that the order of the challenges
	// does not decide.
	ASSERT_NE(
	        zelk_http_parse_challenges("Basic realm=\"a\", Digest realm=\"b\", nonce=\"n\"", challenges),
	        nullptr);
	// The test puts its own database into config and names a netrc file that should not exist, so
	// that the entries come from here alone.
	config.netrc_db = zelk_netrc_db_init(nullptr);
	zelk_netrc_db_add(config.netrc_db, zelk_netrc_new("other.example", "nu", "np"));
	set("http-user", "u");
	set("http-password", "p");
	set("http-proxy-user", "pu");
	set("http-proxy-password", "pp");
	set("netrc-file", "/nonexistent");
	struct row {
		const char *host;
		bool user_host, proxied;
		const char *user, *password;
	} rows[] = {
	        {"example.com", true, false, "u", "p"},
	        {"other.example", false, false, "nu", "np"},       // a redirect's host: its own entry
	        {"third.example", false, false, nullptr, nullptr}, // nothing (no header)
	        {"other.example", false, true, "pu", "pp"},        // a proxy never gets netrc
	};
	for (const row &r : rows) {
		credential_choice c =
		        choose_credentials(challenges, r.host, r.user_host, r.proxied ? "pu" : "u",
		                           r.proxied ? "pp" : "p", r.proxied);
		SCOPED_TRACE(r.host);
		// With no credentials there is no challenge to answer, and the user and password are not
		// looked at.
		if (!r.user) {
			EXPECT_EQ(c.challenge, nullptr);
			continue;
		}
		ASSERT_NE(c.challenge, nullptr);
		EXPECT_STREQ(c.challenge->auth_scheme, "Digest");
		EXPECT_STREQ(c.user, r.user);
		EXPECT_STREQ(c.password, r.password);
	}
	// The default entry serves hosts without one of their own. It is added after the loop because
	// it would otherwise give third.example credentials in the row that expects none.
	zelk_netrc_db_add(config.netrc_db, zelk_netrc_new("default", "du", "dp"));
	EXPECT_STREQ(choose_credentials(challenges, "third.example", false, "u", "p", false).user, "du");
	zelk_vector *none = zelk_vector_create(1, nullptr);
	zelk_vector_set_destructor(none, (zelk_vector_destructor)zelk_http_free_challenge);
	// A scheme that cannot be answered gives no choice, even for a user host with a name and
	// password at hand.
	zelk_http_parse_challenges("Negotiate abc", none);
	EXPECT_EQ(choose_credentials(none, "example.com", true, "u", "p", false).challenge, nullptr);
	zelk_vector_free(&none);
	zelk_vector_free(&challenges);
}

TEST(check_mime_list, last_match_wins)
{
	zelk_vector *list = zelk_vector_create(4, nullptr);
	for (const char *p : {"text/*", "!text/css", "4*", "!404", "IMAGE/PNG"})
		zelk_vector_add_memdup(list, p, strlen(p) + 1);
	struct row {
		const char *text;
		bool expect;
	} rows[] = {
	        {"text/html", true}, {"TEXT/HTML", true},         {"text/css", false},
	        {"image/png", true}, {"application/json", false},
	};
	for (const row &r : rows)
		EXPECT_EQ(check_mime_list(list, r.text), r.expect) << r.text;
	// 403 matches "4*", 404 is taken out again by "!404", and 503 matches nothing, which counts as
	// no.
	EXPECT_TRUE(check_status_code_list(list, 403));
	EXPECT_FALSE(check_status_code_list(list, 404));
	EXPECT_FALSE(check_status_code_list(list, 503));
	EXPECT_FALSE(check_mime_list(nullptr, "text/html"));
	zelk_vector_free(&list);
}

} // namespace

namespace
{

// A request's header value, "" when absent.
std::string header_of(zelk_http_request *req, const char *name)
{
	// Stops at the first match, unlike value() in the fixture, which joins repeated headers.
	for (int i = 0; i < zelk_vector_size(req->headers); i++) {
		auto h = static_cast<zelk_http_header_param *>(zelk_vector_get(req->headers, i));
		if (!strcmp(h->name, name))
			return h->value;
	}
	return "";
}

// The configured user goes only to the hosts of the user's URLs, which queueing records; others
// get their netrc entry or nothing, and a proxy its own credentials.
TEST_F(request_test, authorization_goes_to_user_hosts_only)
{
	// The fixture does not set up these globals, which queueing a URL needs, so the test does it
	// and undoes it at the end.
	ASSERT_EQ(blacklist_init(), 0);
	host_init();
	ASSERT_EQ(zelk_thread_mutex_init(&downloader_mutex), 0);
	// This records user.example as one of the user's hosts and has to come before the loop, whose
	// first row depends on it.
	queue_url_from_local("http://user.example/a", nullptr, nullptr, 0);

	zelk_vector *challenges = zelk_vector_create(2, nullptr);
	zelk_vector_set_destructor(challenges, (zelk_vector_destructor)zelk_http_free_challenge);
	ASSERT_NE(zelk_http_parse_challenges("Basic realm=\"r\"", challenges), nullptr);
	set("netrc-file", "/nonexistent");
	config.netrc_db = zelk_netrc_db_init(nullptr);
	struct row {
		const char *url, *name;
		int proxied;
		const char *value;
	} rows[] = {
	        {"http://user.example/b", "Authorization", 0, "Basic dTpw"},            // u:p
	        {"http://other.example/b", "Authorization", 0, ""},                     // no entry: nothing
	        {"http://netrc.example/b", "Authorization", 0, "Basic bnU6bnA="},       // nu:np
	        {"http://other.example/b", "Proxy-Authorization", 1, "Basic cHU6cHA="}, // pu:pp
	};
	zelk_netrc_db_add(config.netrc_db, zelk_netrc_new("netrc.example", "nu", "np"));
	for (const row &r : rows) {
		SCOPED_TRACE(r.url);
		zelk_iri *iri = zelk_iri_parse(r.url, "utf-8");
		// The request is made without the job, so add_authorize_header is the only source of the
		// header looked up below.
		zelk_http_request *req = zelk_http_create_request(iri, "GET");
		ASSERT_NE(req, nullptr);
		add_authorize_header(req, challenges, r.proxied ? "pu" : "u", r.proxied ? "pp" : "p",
		                     r.proxied);
		EXPECT_EQ(header_of(req, r.name), r.value);
		zelk_http_free_request(&req);
		zelk_iri_free(&iri);
	}
	zelk_vector_free(&challenges);
	hosts_free();
	// The recorded hosts are global and would otherwise still count as the user's in later tests.
	user_hosts_clear();
	blacklist_free();
	blacklist_exit();
	host_exit();
	zelk_thread_mutex_destroy(&downloader_mutex);
}

// A stored cookie becomes the generated Cookie header; the user's own follows it.
TEST_F(request_test, generated_cookie_header)
{
	config.cookies = true;
	config.cookie_db = zelk_cookie_db_init(nullptr);
	ASSERT_NE(config.cookie_db, nullptr);
	zelk_cookie *cookie = nullptr;
	zelk_cookie_parse_setcookie("s=1; Path=/", &cookie);
	ASSERT_NE(cookie, nullptr);
	// The Set-Cookie text names no domain, so the cookie is completed from iri_ before it is
	// stored.
	ASSERT_EQ(zelk_cookie_normalize(iri_, cookie), 0);
	ASSERT_EQ(zelk_cookie_store_cookie(config.cookie_db, cookie), 0);
	set("header", "Cookie: a=b");
	headers h = build();
	// The "|" shows two separate Cookie headers, the generated one first, rather than one merged
	// value.
	EXPECT_EQ(value(h, "Cookie"), "s=1|a=b");
	zelk_cookie_db_free(&config.cookie_db);
}

} // namespace
