// Cookie records: Set-Cookie parsing, normalisation, the domain and path match, Set-Cookie text.
#include "failmalloc.h"
#include "log_capture.h"
#include "private.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace
{

// Checks single cookie records without a database. A Set-Cookie text is parsed into a record that
// keeps the attributes as sent; normalisation against the request's IRI then settles domain, path
// and expiry, or refuses the cookie; and a normalised record can be written out as text again. The
// domain and path matching functions are tested directly with plain strings. Tables hold most
// cases, and the fixed clock makes every time derived from Max-Age exact.
constexpr int64_t now = 1800000000; // 2027-01-15

int64_t fixed_clock()
{
	return now;
}

// Turns null into a visible text, so that a missing field and an empty one compare as different.
// ParseTable needs this: "Domain=" leaves the domain null while "Path=" stores an empty path. It
// also keeps null away from the std::string constructor, which does not allow it.
std::string str(const char *s)
{
	return s ? s : "(NULL)";
}

// Frees the cookie on every way out of a scope, including the early return of a failed ASSERT. The
// pointer starts as null so that the destructor has a defined value even if nothing was parsed.
struct cookie_holder {
	zelk_cookie *c = nullptr;
	~cookie_holder() { zelk_cookie_free(&c); }
};

struct iri_holder {
	zelk_iri *iri;
	explicit iri_holder(const char *url) : iri(zelk_iri_parse(url, nullptr)) {}
	~iri_holder() { zelk_iri_free(&iri); }
};

class Cookie : public ::testing::Test
{
      protected:
	void SetUp() override { zelk_cookie_clock = fixed_clock; }
};

// Flag letters: d domain_dot, s secure_only, h http_only.
std::string parse_flags(const zelk_cookie *c)
{
	// The letters are added in the fixed order d, s, h, so a row can expect "sh" whatever the
	// order of the attributes in its text.
	std::string f;
	if (c->domain_dot)
		f += 'd';
	if (c->secure_only)
		f += 's';
	if (c->http_only)
		f += 'h';
	return f;
}

TEST_F(Cookie, ParseTable)
{
	struct {
		const char *in;
		// Leading dots are cut from the domain and remembered in the d flag, while its case is
		// left for normalisation. The last Domain wins together with its flag: ".x.org" followed
		// by "y.org" leaves y.org without d.
		const char *name, *value, *domain, *path;
		// In both fields 0 means not given or not readable, and 1 means expired long ago. That is
		// why the epoch is stored as 1 and why Max-Age 0 and -5 both give 1. A readable Max-Age is
		// added to the clock, so 60 becomes 1800000060, and a number too large for the type is
		// held at INT64_MAX.
		int64_t expires, maxage;
		const char *flags;
	} cases[] = {
	        {"a=b", "a", "b", nullptr, nullptr, 0, 0, ""},
	        {"  a b  =  c d  ; Path=/x  ", "a b", "c d", nullptr, "/x", 0, 0, ""},
	        {"a=", "a", "", nullptr, nullptr, 0, 0, ""},
	        {"a=b\x01tail; Path=/p", "a", "b", nullptr, "/p", 0, 0, ""},
	        {"a=b; Domain=..EXAMPLE.Com ", "a", "b", "EXAMPLE.Com", nullptr, 0, 0, "d"},
	        {"a=b; Domain=.x.org; Domain=y.org", "a", "b", "y.org", nullptr, 0, 0, ""},
	        {"a=b; Domain=; Path=", "a", "b", nullptr, "", 0, 0, ""},
	        {"a=b; secure; HttpOnly", "a", "b", nullptr, nullptr, 0, 0, "sh"},
	        {"a=b; SECURE=1; httponly=no", "a", "b", nullptr, nullptr, 0, 0, "sh"},
	        {"a=b; ;; foo; bar=1; =x; Path=/p", "a", "b", nullptr, "/p", 0, 0, ""},
	        {"a=b; Expires=Sun, 06 Nov 1994 08:49:37 GMT", "a", "b", nullptr, nullptr, 784111777, 0, ""},
	        {"a=b; Expires=garbage", "a", "b", nullptr, nullptr, 0, 0, ""},
	        // the epoch, a server's usual deletion, is a date long past and not "no Expires"
	        {"a=b; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "a", "b", nullptr, nullptr, 1, 0, ""},
	        {"a=b; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Expires=garbage", "a", "b", nullptr, nullptr,
	         784111777, 0, ""},
	        // Max-Age 0 or less expires at once; it is kept apart from Expires until normalisation
	        {"a=b; Max-Age=0; Expires=Sun, 06 Nov 1994 08:49:37 GMT", "a", "b", nullptr, nullptr,
	         784111777, 1, ""},
	        {"a=b; Max-Age=0", "a", "b", nullptr, nullptr, 0, 1, ""},
	        {"a=b; Max-Age=-5", "a", "b", nullptr, nullptr, 0, 1, ""},
	        {"a=b; Max-Age=60", "a", "b", nullptr, nullptr, 0, now + 60, ""},
	        {"a=b; Max-Age=1099511627776", "a", "b", nullptr, nullptr, 0, now + (int64_t(1) << 40), ""},
	        {"a=b; Max-Age=99999999999999999999999", "a", "b", nullptr, nullptr, 0, INT64_MAX, ""},
	        {"a=b; Max-Age=x", "a", "b", nullptr, nullptr, 0, 0, ""},
	        {"a=b; Max-Age=-", "a", "b", nullptr, nullptr, 0, 0, ""},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.in);
		zelk_test::log_capture log;
		cookie_holder h;
		zelk_cookie_parse_setcookie(t.in, &h.c);
		ASSERT_TRUE(h.c);
		EXPECT_EQ(str(h.c->name), t.name);
		EXPECT_EQ(str(h.c->value), t.value);
		EXPECT_EQ(str(h.c->domain), str(t.domain));
		EXPECT_EQ(str(h.c->path), str(t.path));
		EXPECT_EQ(h.c->expires, t.expires);
		EXPECT_EQ(h.c->maxage, t.maxage);
		EXPECT_EQ(parse_flags(h.c), t.flags);
		EXPECT_EQ(h.c->creation, now);
		EXPECT_FALSE(h.c->normalized);
	}
}

TEST_F(Cookie, ParseRefusesValuesWithoutNameOrAssignment)
{
	// In "a; b=c" the first semicolon ends the name and value pair, so the later equals sign does
	// not count. A control byte ends the text as well, which leaves "\x01=b" with nothing to
	// parse.
	for (const char *in : {"a", "=b", "  = b", "a; b=c", "", "\x01=b"}) {
		SCOPED_TRACE(in);
		zelk_test::log_capture log;
		// The pointer starts with a value that is not null, so the check below proves that the
		// parser itself wrote null.
		zelk_cookie *c = reinterpret_cast<zelk_cookie *>(1);
		zelk_cookie_parse_setcookie(in, &c);
		EXPECT_EQ(c, nullptr);
		EXPECT_EQ(log.errors(), "Cookie without name or assignment ignored\n");
	}
	zelk_cookie_parse_setcookie("a=b", nullptr); // freed at once
	zelk_cookie *c;
	// The return value points to where parsing stopped, here the end of the text.
	EXPECT_STREQ(zelk_http_parse_setcookie("a=b; Path=/", &c), "");
	EXPECT_EQ(str(c->path), "/");
	zelk_cookie_free(&c);
	EXPECT_EQ(c, nullptr);
}

TEST_F(Cookie, NormaliseTable)
{
	struct {
		const char *url, *set_cookie;
		int rc;
		// For refused cookies these columns show how far normalisation came. A prefix without a
		// secure origin is refused before the domain is filled in, so the domain is null. A domain
		// mismatch, or a __Host- cookie without Path=/, stops before the default path is set, so
		// the path is null.
		const char *domain, *path;
		bool host_only, domain_is_host;
		const char *debug; // a line the debug log must hold
	} cases[] = {
	        {"http://www.example.com/dir/sub/page.html", "a=b", 0, "www.example.com", "/dir/sub", true,
	         false, ""},
	        {"http://www.example.com/dir/", "a=b", 0, "www.example.com", "/dir", true, false, ""},
	        {"http://example.com/page.html", "a=b; Path=rel", 0, "example.com", "/", true, false, ""},
	        {"http://example.com", "a=b; Path=", 0, "example.com", "/", true, false, ""},
	        {"http://example.com/x/y", "a=b; Path=/p/", 0, "example.com", "/p/", true, false, ""},
	        {"http://www.example.com/", "a=b; Domain=..EXAMPLE.com", 0, "example.com", "/", false, false,
	         ""},
	        // a Domain naming the host itself makes a domain cookie
	        {"http://example.com/", "a=b; Domain=.Example.COM", 0, "example.com", "/", false, true, ""},
	        {"http://example.com/", "a=b; Domain=.", 0, "example.com", "/", true, false, ""},
	        {"http://www.example.com/", "a=b; Domain=other.com", -1, "other.com", nullptr, false, false,
	         "Domain mismatch: other.com www.example.com\n"},
	        {"http://example.com/", "a=b; Domain=ample.com", -1, "ample.com", nullptr, false, false,
	         "Domain mismatch: ample.com example.com\n"},
	        {"http://example.com/", "a=b; Domain=www.example.com", -1, "www.example.com", nullptr, false,
	         false, "Domain mismatch"},
	        // an address reaches only itself
	        {"http://10.0.0.1/", "a=b; Domain=0.0.1", -1, "0.0.1", nullptr, false, false,
	         "Domain mismatch: 0.0.1 10.0.0.1"},
	        {"http://10.0.0.1/", "a=b; Domain=10.0.0.1", 0, "10.0.0.1", "/", false, true, ""},
	        {"https://example.com/", "__Host-a=b; Secure; Path=/", 0, "example.com", "/", true, false,
	         ""},
	        {"https://www.example.com/", "__Host-a=b; Secure; Path=/; Domain=example.com", -1,
	         "example.com", "/", false, false,
	         "Cookie prefix requires hostonly flag: __Host-a www.example.com\n"},
	        {"https://example.com/", "__Host-a=b; Secure; Domain=example.com; Path=/", -1, "example.com",
	         "/", false, true, "Cookie prefix requires hostonly flag"},
	        {"https://example.com/x/y", "__Host-a=b; Secure", -1, "example.com", nullptr, true, false,
	         "Cookie prefix requires path \"/\": __Host-a example.com\n"},
	        {"http://example.com/", "__Host-a=b; Secure; Path=/", -1, nullptr, "/", false, false,
	         "Cookie prefix requires secure origin: __Host-a example.com\n"},
	        {"https://example.com/", "__Secure-a=b", -1, nullptr, nullptr, false, false,
	         "Cookie prefix requires secure origin: __Secure-a example.com\n"},
	        {"https://example.com/x/y", "__Secure-a=b; Secure", 0, "example.com", "/x", true, false, ""},
	        {"https://example.com/", "__secure-a=b", 0, "example.com", "/", true, false, ""},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(std::string(t.url) + " " + t.set_cookie);
		iri_holder iri(t.url);
		cookie_holder h;
		zelk_cookie_parse_setcookie(t.set_cookie, &h.c);
		ASSERT_TRUE(h.c && iri.iri);
		// Capture starts after parsing, so the debug text holds the messages of normalisation
		// only.
		zelk_test::log_capture log;
		EXPECT_EQ(zelk_cookie_normalize(iri.iri, h.c), t.rc);
		EXPECT_EQ(h.c->normalized, t.rc == 0);
		EXPECT_EQ(str(h.c->domain), str(t.domain));
		EXPECT_EQ(str(h.c->path), str(t.path));
		// Normalisation of a refused cookie may stop early, so the two flag columns are compared
		// only for accepted ones.
		if (t.rc == 0) {
			EXPECT_EQ(h.c->host_only, t.host_only);
			EXPECT_EQ(h.c->domain_is_host, t.domain_is_host);
		}
		// An empty debug column is found in any text, so it checks nothing.
		EXPECT_NE(log.debug().find(t.debug), std::string::npos) << log.debug();
	}
}

TEST_F(Cookie, NormaliseLetsMaxAgeWinAndMarksPersistence)
{
	// Max-Age wins whichever attribute comes first: Max-Age=0 before an Expires in 2100 still
	// gives 1. Any expiry other than 0 makes the cookie persistent, even one already past.
	struct {
		const char *set_cookie;
		int64_t expires;
		bool persistent;
	} cases[] = {
	        {"a=b", 0, false},
	        {"a=b; Expires=Sun, 06 Nov 1994 08:49:37 GMT", 784111777, true},
	        {"a=b; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Max-Age=60", now + 60, true},
	        {"a=b; Max-Age=0; Expires=Fri, 01 Jan 2100 00:00:00 GMT", 1, true},
	        {"a=b; Max-Age=-1", 1, true},
	        {"a=b; Expires=Thu, 01 Jan 1970 00:00:00 GMT", 1, true},
	};
	iri_holder iri("http://example.com/");
	for (const auto &t : cases) {
		SCOPED_TRACE(t.set_cookie);
		cookie_holder h;
		zelk_cookie_parse_setcookie(t.set_cookie, &h.c);
		ASSERT_EQ(cookie_normalize_cookie(iri.iri, h.c), 0);
		EXPECT_EQ(h.c->expires, t.expires);
		EXPECT_EQ(h.c->persistent, t.persistent);
	}

	// without an IRI: only expiry and the domain's case
	cookie_holder h;
	zelk_cookie_parse_setcookie("a=b; Domain=WWW.X.ORG; Max-Age=5", &h.c);
	EXPECT_EQ(cookie_normalize_cookie(nullptr, h.c), 0);
	EXPECT_EQ(str(h.c->domain), "www.x.org");
	EXPECT_EQ(h.c->expires, now + 5);
	// There is no request path to take a default from, so the path stays null, and the cookie
	// counts as normalised all the same.
	EXPECT_EQ(h.c->path, nullptr);
	EXPECT_TRUE(h.c->normalized);
	EXPECT_EQ(cookie_normalize_cookie(iri.iri, nullptr), -1);

	zelk_vector *v = zelk_vector_create(4, nullptr);
	zelk_vector_set_destructor(v, cookie_free);
	for (const char *s : {"a=1", "b=2; Domain=other.org"}) {
		zelk_cookie *c;
		zelk_cookie_parse_setcookie(s, &c);
		zelk_vector_add(v, c);
	}
	// The result is the number of cookies in the vector, not of those accepted: the second one is
	// refused and still counted.
	EXPECT_EQ(zelk_cookie_normalize_cookies(iri.iri, v), 2);
	EXPECT_TRUE(static_cast<zelk_cookie *>(zelk_vector_get(v, 0))->normalized);
	EXPECT_FALSE(static_cast<zelk_cookie *>(zelk_vector_get(v, 1))->normalized);
	zelk_vector_free(&v);
}

// RFC 6265 5.1.3
TEST_F(Cookie, DomainMatchTable)
{
	struct {
		const char *domain, *host;
		bool match;
	} cases[] = {
	        {"example.com", "example.com", true},
	        {"example.com", "www.example.com", true},
	        {"example.com", "a.b.example.com", true},
	        {"example.com", "wwwexample.com", false},
	        {"example.com", "com", false},
	        {"www.example.com", "example.com", false},
	        {"0.0.1", "10.0.0.1", false},
	        {"10.0.0.1", "10.0.0.1", true},
	        {"0.0.1", "::ffff:10.0.0.1", false},
	        {"::1", "::1", true},
	        {nullptr, "x", false},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(str(t.domain) + " " + t.host);
		EXPECT_EQ(cookie_domain_match(t.domain, t.host), t.match);
	}
}

// RFC 6265 5.1.4; request paths as the IRI holds them, without their leading '/'
TEST_F(Cookie, PathMatchTable)
{
	// A prefix counts only if it ends at a slash, so /foo covers foo and foo/x but not foobar/x. A
	// cookie path that ends in a slash asks for that slash in the request too, so /foo/ does not
	// cover foo. A null request path reads as "/".
	struct {
		const char *cookie_path, *request_path;
		bool match;
	} cases[] = {
	        {"/", "", true},
	        {"/", nullptr, true},
	        {"/", "x/y.html", true},
	        {"/foo", "foo", true},
	        {"/foo", "foo/x", true},
	        {"/foo", "foobar/x", false},
	        {"/foo/", "foo/bar.html", true},
	        {"/foo/", "foo", false},
	        {"/foo", nullptr, false},
	        {"/foo/bar", "foo", false},
	        {"/dir/sub", "dir/sub/x.html", true},
	        {"/dir/sub", "dir/subway/x.html", false},
	        {"dir/sub", "dir/sub/x.html", true}, // a path without '/' reads as with it
	        {"/foo", "/foo/x", true},
	        {"/Foo", "foo", false},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(std::string(t.cookie_path) + " " + str(t.request_path));
		EXPECT_EQ(cookie_path_match(t.cookie_path, t.request_path), t.match);
	}
}

TEST_F(Cookie, ToSetCookieText)
{
	// The fixed clock is 08:00:00 GMT on that day, so Max-Age=60 is written as an Expires of
	// 08:01:00. The Max-Age attribute itself does not come back.
	struct {
		const char *url, *set_cookie, *text;
	} cases[] = {
	        {"http://example.com/d/p", "a=b", "a=b; path=/d; domain=example.com"},
	        {"http://www.example.com/", "a=b; Domain=.example.com; Max-Age=60; Secure; HttpOnly",
	         "a=b; expires=Fri, 15 Jan 2027 08:01:00 GMT; path=/; domain=.example.com; HttpOnly; Secure"},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.set_cookie);
		iri_holder iri(t.url);
		cookie_holder h;
		zelk_cookie_parse_setcookie(t.set_cookie, &h.c);
		ASSERT_EQ(zelk_cookie_normalize(iri.iri, h.c), 0);
		// The text is allocated for the caller, who has to free it.
		char *text = zelk_cookie_to_setcookie(h.c);
		EXPECT_EQ(str(text), t.text);
		zelk_free(text);
	}
	char *text = zelk_cookie_to_setcookie(nullptr);
	// The lower-case text comes from the library, which returns a string even for a null cookie.
	// The helper's own (NULL) would mean that no string came back.
	EXPECT_EQ(str(text), "(null)");
	zelk_free(text);
}

TEST_F(Cookie, MemoryFailuresLeaveNoLeak)
{
	iri_holder iri("https://www.example.com/dir/page");
	zelk_test::log_capture log;
	zelk_test::for_each_failing_allocation([&](long) {
		zelk_cookie *c;
		zelk_cookie_parse_setcookie(
		        "id=v; Domain=.example.com; Path=/x; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Secure",
		        &c);
		// A failed parse leaves c null, so there is nothing to check or free in this round.
		if (!c)
			return;
		EXPECT_EQ(str(c->name), "id");
		zelk_cookie *d;
		// This cookie has no Path, so normalising it has to derive /dir from the request. If that
		// fails the path is not looked at, since a refused cookie may be half filled in.
		zelk_cookie_parse_setcookie("n=v", &d);
		if (d && zelk_cookie_normalize(iri.iri, d) == 0) {
			EXPECT_EQ(str(d->path), "/dir");
		}
		zelk_free(zelk_cookie_to_setcookie(c));
		zelk_cookie_free(&c);
		// This runs whether or not the second parse gave a cookie.
		zelk_cookie_free(&d);
	});
}

} // namespace
