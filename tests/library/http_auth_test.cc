/*
 * Tests of how the library answers HTTP Basic and Digest challenges, from the exact header text to
 * exchanges with real servers. A challenge string goes through the library's parser, the
 * credentials are added to a request, and the header that results is compared with a known value
 * or parsed back. The cnonce hook is a process-wide function pointer that the base fixture
 * replaces for each test, which makes Digest answers repeatable. The later tests send a request,
 * take the challenge out of the 401 or 407 response, and answer it with a second request on a new
 * connection.
 */
#include "private.h"

#include "digest_server.h"
#include "failmalloc.h"
#include "http_servers.h"
#include "log_capture.h"
#include "scripted_peer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{

using zelk_test::log_capture;

// The cnonce the next answers use; empty lets the library draw its own.
std::string fixed_cnonce;

// Installed as the library's cnonce hook. It copies whatever fixed_cnonce holds, an empty string
// included, so the tests that want a drawn cnonce also put the saved hook back.
void test_cnonce(char *cnonce, size_t size)
{
	zelk_strlcpy(cnonce, fixed_cnonce.c_str(), size);
}

// A challenge parsed from a WWW-Authenticate value by the library's own parser.
struct challenge {
	zelk_http_challenge *c;
	// The struct starts zeroed and the parser's result is not checked: malformed challenges are
	// meant to reach zelk_http_add_credentials too.
	explicit challenge(const std::string &value)
	    : c(static_cast<zelk_http_challenge *>(zelk_calloc(1, sizeof(zelk_http_challenge))))
	{
		zelk_http_parse_challenge(value.c_str(), c);
	}
	~challenge() { zelk_http_free_challenge(c); }
	// The destructor frees a raw pointer, so a copy would free the same challenge twice.
	challenge(const challenge &) = delete;
	challenge &operator=(const challenge &) = delete;
};

// Owns an IRI and the request built from it. It is made without credentials, so a test can add
// them and then inspect the headers or send the request.
struct request {
	zelk_iri *iri = nullptr;
	zelk_http_request *req = nullptr;
	request(const std::string &url, const char *method = "GET")
	{
		iri = zelk_iri_parse(url.c_str(), nullptr);
		// A URL that does not parse leaves req null; answer() checks for that before it touches
		// the request.
		req = iri ? zelk_http_create_request(iri, method) : nullptr;
	}
	~request()
	{
		// Released in the reverse of the order they were made, the request before the IRI it was
		// created from.
		zelk_http_free_request(&req);
		zelk_iri_free(&iri);
	}
	request(const request &) = delete;
	request &operator=(const request &) = delete;

	// The value of the named header, "" when absent; the headers must hold only Host besides.
	std::string header(const char *name) const
	{
		std::string value;
		int n = zelk_vector_size(req->headers);
		// The loop does not stop at a match, so the last of several headers with the same name
		// wins. The name is compared with its case.
		for (int i = 0; i < n; i++) {
			auto p = static_cast<zelk_http_header_param *>(zelk_vector_get(req->headers, i));
			if (!strcmp(p->name, name))
				value = p->value;
		}
		return value;
	}
	// Host counts as one, so 1 means that no answer was added.
	int header_count() const { return zelk_vector_size(req->headers); }
};

// Swaps the library's cnonce source for test_cnonce around each test and offers answer(), which
// runs one challenge through parsing and answering without any network.
class http_auth : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		zelk_random_init();
		saved_ = zelk_http_auth_cnonce;
		zelk_http_auth_cnonce = test_cnonce;
		// The cnonce of the RFC 2617 example. The expected texts and digests below that contain it
		// depend on this value.
		fixed_cnonce = "0a4f113b";
	}
	void TearDown() override { zelk_http_auth_cnonce = saved_; }

	// The answer to a challenge value for a request, as a header value ("" when none was added).
	static std::string answer(const std::string &value, const char *user, const char *password,
	                          const std::string &url = "http://h/dir/index.html",
	                          const char *method = "GET", const char *body = nullptr, int proxied = 0)
	{
		request r(url, method);
		// A marker distinct from "", so that a bad URL cannot pass for a challenge left
		// unanswered.
		if (!r.req)
			return "<no request>";
		// The body has to be in place before the credentials are added, because auth-int takes the
		// body into the digest. It is handed over as a heap copy that is not freed here.
		if (body)
			zelk_http_request_set_body(r.req, nullptr, zelk_strdup(body), strlen(body));
		challenge c(value);
		zelk_http_add_credentials(r.req, c.c, user, password, proxied);
		return r.header(proxied ? "Proxy-Authorization" : "Authorization");
	}

	// The response field of a Digest answer.
	static std::string response_of(const std::string &header)
	{
		auto at = header.find("response=\"");
		// 10 is the length of response=" with its quote, so the text starts at at + 10 and runs up
		// to the next quote. For response="6629" that is 4 characters.
		return at == std::string::npos ? ""
		                               : header.substr(at + 10, header.find('"', at + 10) - at - 10);
	}

	// The hook found by SetUp. TearDown puts it back, and tests that want the library's own cnonce
	// reinstall it early.
	void (*saved_)(char *, size_t);
};

TEST_F(http_auth, basic_answers)
{
	// Each value is the Base64 of user:password, with a null taken as empty: "user" with no
	// password encodes "user:", and two nulls encode ":" alone, which is Og==. The bytes after 123
	// are a UTF-8 pound sign and go in unchanged.
	const struct {
		const char *user, *password, *value;
	} cases[] = {
	        {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
	        {"test", "123\xc2\xa3", "Basic dGVzdDoxMjPCow=="},
	        {"user", nullptr, "Basic dXNlcjo="},
	        {nullptr, nullptr, "Basic Og=="},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		EXPECT_EQ(answer("Basic realm=\"x\"", c.user, c.password), c.value);
		// The scheme matches in any case and the realm may come unquoted; the answer still spells
		// it Basic.
		EXPECT_EQ(answer("bAsIc realm=x", c.user, c.password), c.value);
	}
}

// Published vectors, and the -sess and auth-int ones worked out with an independent MD5/SHA-256.
TEST_F(http_auth, digest_vectors)
{
	// Kept without qop or algorithm, so that each row can put its own in front.
	const std::string rfc2617 =
	        "realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"";
	const std::string rfc7616 = "realm=\"http-auth@example.org\", qop=\"auth\", "
	                            "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
	                            "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
	const char *cnonce7616 = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
	// The passwords differ on purpose in case and spacing ("Circle Of Life", "CircleOfLife",
	// "Circle of Life"). Each belongs to its expected digest, and making them uniform would break
	// the rows.
	const struct {
		const char *name;
		std::string challenge;
		const char *password, *cnonce, *method, *body, *response;
	} cases[] = {
	        {"RFC 2617", "Digest qop=\"auth\", " + rfc2617, "Circle Of Life", "0a4f113b", "GET", nullptr,
	         "6629fae49393a05397450978507c4ef1"},
	        {"RFC 2069, no qop", "Digest " + rfc2617, "CircleOfLife", "0a4f113b", "GET", nullptr,
	         "1949323746fe6a43ef61f9606e7febea"},
	        {"MD5-sess", "Digest qop=auth, algorithm=MD5-sess, " + rfc2617, "Circle Of Life", "0a4f113b",
	         "GET", nullptr, "8e3825c57e897f5a0dec6c2d4e5059d0"},
	        {"MD5-sess, no qop", "Digest algorithm=MD5-sess, " + rfc2617, "Circle Of Life", "0a4f113b",
	         "GET", nullptr, "4726bc10c33fa6cb357eb27807b1cce8"},
	        {"auth-int, no body", "Digest qop=auth-int, " + rfc2617, "Circle Of Life", "0a4f113b", "GET",
	         nullptr, "5e6610ecf9ba3017a4870ad48e3ad30b"},
	        {"auth-int, a body", "Digest qop=auth-int, " + rfc2617, "Circle Of Life", "0a4f113b", "POST",
	         "hello=world", "fa9e05fdda0f18ca8fa3f636420a366e"},
	        {"RFC 7616 MD5", "Digest algorithm=MD5, " + rfc7616, "Circle of Life", cnonce7616, "GET",
	         nullptr, "8ca523f5e9506fed4657c9700eebdbec"},
	        {"RFC 7616 SHA-256", "Digest algorithm=SHA-256, " + rfc7616, "Circle of Life", cnonce7616,
	         "GET", nullptr, "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
	        {"RFC 7616 inputs, SHA-256-sess", "Digest algorithm=SHA-256-sess, " + rfc7616,
	         "Circle of Life", cnonce7616, "GET", nullptr,
	         "2fd51b3a77ad75bad6afad6003e818d767133c46d9e2749e7f5232ae1ea3efd7"},
	        {"RFC 7616 inputs, MD5-sess", "Digest algorithm=MD5-sess, " + rfc7616, "Circle of Life",
	         cnonce7616, "GET", nullptr, "e783283f46242139c486a698fec7211d"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Must be set before answer(), which reaches the hook while it adds the credentials. The
		// RFC 7616 rows need their own longer cnonce.
		fixed_cnonce = c.cnonce;
		EXPECT_EQ(response_of(answer(c.challenge, "Mufasa", c.password, "http://h/dir/index.html",
		                             c.method, c.body)),
		          c.response);
	}
}

TEST_F(http_auth, digest_header_form)
{
	const std::string rn = "realm=\"r\", nonce=\"n\"";
	// The part that is the same for every row. The uri carries the query along with the path.
	const std::string head =
	        "Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/p?q=1\", response=\"";
	const struct {
		std::string challenge;
		const char *user;
		// Begins with the quote that closes response. Without a qop in the challenge, the answer
		// has no qop, nc or cnonce either.
		std::string tail; // after the response digest
	} cases[] = {
	        {"Digest " + rn, "u", "\""},
	        {"Digest qop=auth, " + rn, "u", "\", qop=auth, nc=00000001, cnonce=\"0a4f113b\""},
	        // the challenge's qop is written as one canonical text, not as the server cased it
	        {"Digest qop=AUTH, " + rn, "u", "\", qop=auth, nc=00000001, cnonce=\"0a4f113b\""},
	        {"Digest qop=Auth-Int, " + rn, "u", "\", qop=auth-int, nc=00000001, cnonce=\"0a4f113b\""},
	        {"Digest qop=auth, opaque=\"o p\", algorithm=MD5-sess, " + rn, "u",
	         "\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", opaque=\"o p\", algorithm=MD5-sess"},
	        {"Digest opaque=o, algorithm=sha-256, " + rn, "u", "\", opaque=\"o\", algorithm=sha-256"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.challenge);
		std::string got = answer(c.challenge, c.user, "pw", "http://h/p?q=1");
		// Fatal on a mismatch, as the substr for the tail below would throw if the answer were
		// shorter than the head.
		ASSERT_EQ(got.substr(0, head.size()), head);
		std::string digest = response_of(got);
		// The search is case-sensitive and works because the one SHA-256 row is written in lower
		// case. A row with "SHA-256" would wrongly be held to 32 digits.
		bool sha = c.challenge.find("sha-256") != std::string::npos;
		// Two hex digits a byte: 32 bytes of SHA-256 give 64 digits, 16 bytes of MD5 give 32.
		EXPECT_EQ(digest.size(), sha ? 64u : 32u);
		EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
		EXPECT_EQ(got.substr(head.size() + digest.size()), c.tail);
	}
}

// The same qop text goes into the hash as into the header: «AUTH» answers as «auth» would.
TEST_F(http_auth, qop_case_does_not_change_the_digest)
{
	const std::string rn = ", realm=\"r\", nonce=\"n\"";
	// Whole headers are compared, so both the qop text and the digest must agree. This needs the
	// fixed cnonce, since two drawn ones would differ.
	EXPECT_EQ(answer("Digest qop=AUTH" + rn, "u", "p"), answer("Digest qop=auth" + rn, "u", "p"));
	EXPECT_EQ(answer("Digest qop=AUTH-INT" + rn, "u", "p"), answer("Digest qop=auth-int" + rn, "u", "p"));
}

// A quoted value as the header parser leaves it, with its escapes undone.
std::string plain(const char *s)
{
	std::string out;
	for (; *s; s++)
		out += *s == '\\' && s[1] ? *++s : *s;
	return out;
}

// Quoted values escape '"' and '\'; the digest is of the plain values. The header parses back
// to what went in.
TEST_F(http_auth, quoted_values_are_escaped)
{
	const char *user = "a\"b\\c";
	std::string got = answer("Digest realm=\"r\\\"x\\\\\", nonce=\"n\\\"\", opaque=\"o\\\"\", qop=auth",
	                         user, "pw");
	EXPECT_NE(got.find("username=\"a\\\"b\\\\c\", realm=\"r\\\"x\\\\\", nonce=\"n\\\"\""),
	          std::string::npos)
	        << got;
	// Reading the answer with the library's own parser shows that no quote inside a value ended it
	// early.
	challenge back(got);
	ASSERT_STREQ(back.c->auth_scheme, "Digest");
	void *v;
	const struct {
		const char *name, *value;
	} fields[] = {{"username", user}, {"realm", "r\"x\\"}, {"nonce", "n\""}, {"opaque", "o\""}};
	for (const auto &f : fields) {
		ASSERT_TRUE(zelk_stringmap_get(back.c->params, f.name, &v)) << f.name;
		EXPECT_EQ(plain(static_cast<const char *>(v)), f.value) << f.name;
	}
	// HA1 over the plain texts
	char ha1[33], ha2[33], expect[33];
	// The same digest worked out by hand from unescaped text. Hashing the escaped realm or nonce
	// would give another value.
	zelk_hash_printf_hex(ZELK_DIGEST_MD5, ha1, sizeof(ha1), "%s:%s:%s", user, "r\"x\\", "pw");
	zelk_hash_printf_hex(ZELK_DIGEST_MD5, ha2, sizeof(ha2), "GET:/dir/index.html");
	zelk_hash_printf_hex(ZELK_DIGEST_MD5, expect, sizeof(expect), "%s:n\":00000001:0a4f113b:auth:%s", ha1,
	                     ha2);
	EXPECT_EQ(response_of(got), expect);
}

TEST_F(http_auth, challenges_answered_with_nothing)
{
	// The error column is the exact log text; "" means the challenge is passed over silently. The
	// qop is taken as one value, so even a list of two supported ones, "auth,auth-int", is
	// refused.
	const struct {
		std::string challenge;
		const char *error;
	} cases[] = {
	        {"Digest qop=\"auth,auth-int\", realm=r, nonce=n",
	         "Unsupported quality of protection 'auth,auth-int'.\n"},
	        {"Digest qop=auth-conf, realm=r, nonce=n",
	         "Unsupported quality of protection 'auth-conf'.\n"},
	        {"Digest algorithm=SHA-512-256, realm=r, nonce=n", "Unsupported algorithm 'SHA-512-256'.\n"},
	        // the qop is looked at first
	        {"Digest algorithm=X, qop=y, realm=r, nonce=n", "Unsupported quality of protection 'y'.\n"},
	        {"Digest nonce=n, qop=auth", ""},
	        {"Digest realm=r", ""},
	        {"Digest", ""},
	        {"Negotiate abc", ""},
	        {"Bearer realm=r", ""},
	        {"", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.challenge);
		// A new capture for each row, in place before the call that may log.
		log_capture log;
		request r("http://h/");
		challenge ch(c.challenge);
		zelk_http_add_credentials(r.req, ch.c, "u", "p", 0);
		EXPECT_EQ(r.header_count(), 1); // Host only
		EXPECT_EQ(log.errors(), c.error);
	}
	request r("http://h/");
	// A null challenge or a null request is accepted and adds nothing.
	zelk_http_add_credentials(r.req, nullptr, "u", "p", 0);
	zelk_http_add_credentials(nullptr, nullptr, "u", "p", 0);
	EXPECT_EQ(r.header_count(), 1);
}

TEST_F(http_auth, proxied_answers_go_in_proxy_authorization)
{
	// The flag picks the header name for both schemes. The answer must be in that header and not
	// in the other, or credentials for the proxy would go to the origin server.
	for (const char *c : {"Basic realm=x", "Digest realm=r, nonce=n"}) {
		SCOPED_TRACE(c);
		request r("http://h/");
		challenge ch(c);
		zelk_http_add_credentials(r.req, ch.c, "u", "p", 1);
		EXPECT_NE(r.header("Proxy-Authorization"), "");
		EXPECT_EQ(r.header("Authorization"), "");
	}
}

// The library's own cnonce: 8 lowercase hex digits, and the same one in HA1 and the response.
TEST_F(http_auth, drawn_cnonce)
{
	fixed_cnonce.clear();
	// SetUp has already installed the test hook, so the library's own generator has to be put back
	// before the answer is made.
	zelk_http_auth_cnonce = saved_;
	// MD5-sess uses the cnonce twice, once in HA1 and once in the response, so a separate draw for
	// each would show up below.
	std::string got = answer("Digest qop=auth, algorithm=MD5-sess, realm=r, nonce=n", "u", "p");
	auto at = got.find("cnonce=\"");
	ASSERT_NE(at, std::string::npos) << got;
	// 8 is the length of cnonce=" with its quote.
	std::string cnonce = got.substr(at + 8, got.find('"', at + 8) - at - 8);
	EXPECT_EQ(cnonce.size(), 8u);
	EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos) << cnonce;
	// Replays the drawn value through the test hook. The whole header comes out the same only if
	// the first answer used that one cnonce everywhere.
	zelk_http_auth_cnonce = test_cnonce;
	fixed_cnonce = cnonce;
	EXPECT_EQ(answer("Digest qop=auth, algorithm=MD5-sess, realm=r, nonce=n", "u", "p"), got);
}

// Hostile challenges give a well-formed header or none, never a crash.
TEST_F(http_auth, hostile_challenges)
{
	const std::string huge(200000, 'N');
	// answered tells whether a header must come back; its digest is not compared, only its form.
	const struct {
		const char *name;
		std::string challenge;
		bool answered;
	} cases[] = {
	        {"huge nonce", "Digest realm=r, nonce=\"" + huge + "\", qop=auth", true},
	        {"huge realm", "Digest realm=\"" + huge + "\", nonce=n", true},
	        {"backslashes at the end", "Digest realm=\"\\\\\\\\\", nonce=\"\\\\\"", true},
	        {"unterminated quote", "Digest realm=\"r, nonce=n", false},
	        {"empty values", "Digest realm=\"\", nonce=\"\", opaque=\"\"", true},
	        {"no scheme", "realm=r, nonce=n", false},
	        {"repeated parameters", "Digest realm=a, realm=b, nonce=n, nonce=m", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		log_capture log;
		std::string got = answer(c.challenge, "u", "p");
		// Only the first 200 characters are printed, since an answer can repeat a value of 200000.
		EXPECT_EQ(!got.empty(), c.answered) << got.substr(0, 200);
		// A line break inside the value would end the header early on the wire and start another
		// one.
		EXPECT_EQ(got.find_first_of("\r\n"), std::string::npos);
		if (!got.empty()) {
			challenge back(got);
			EXPECT_STREQ(back.c->auth_scheme, "Digest");
			EXPECT_TRUE(zelk_stringmap_contains(back.c->params, "response"));
		}
	}
}

// Where an allocation fails, the answer is either whole or missing.
TEST_F(http_auth, failing_allocations)
{
	const std::string big(2000, 'x'); // past the stack buffers
	for (const std::string &c :
	     {std::string("Digest qop=auth-int, algorithm=SHA-256-sess, opaque=o, realm=r, "
	                  "nonce=\"") +
	              big + "\"",
	      std::string("Basic realm=r")}) {
		for (const std::string &user : {std::string("u"), big}) {
			SCOPED_TRACE(c.substr(0, 40) + " " + user.substr(0, 10));
			// The reference answer, made while no allocation fails. It uses the same URL as r and
			// the fixed cnonce, so a complete answer from any later run must equal it.
			const std::string good = answer(c, user.c_str(), "p");
			ASSERT_NE(good, "");
			// Built once outside the callback, so that the failures strike while credentials are
			// added and not during this setup.
			request r("http://h/dir/index.html");
			challenge ch(c);
			log_capture log;
			long runs = zelk_test::for_each_failing_allocation([&](long) {
				// Drops all but the Host header at index 0. Otherwise an answer left by the run
				// before could be taken for this one's.
				while (r.header_count() > 1)
					zelk_vector_remove(r.req->headers, 1);
				zelk_http_add_credentials(r.req, ch.c, user.c_str(), "p", 0);
				std::string got = r.header("Authorization");
				// No header is an accepted outcome of a failed allocation; a header that differs
				// from the reference is not.
				if (!got.empty()) {
					EXPECT_EQ(got, good);
				}
			});
			EXPECT_GE(runs, 2);
		}
	}
}

// One exchange on a new connection: the status, and the challenges of the response.
struct exchange {
	// Stays 0 when connecting, sending or reading the response fails, so a check for 200 or 401
	// fails then as well.
	int code = 0;
	zelk_vector *challenges = nullptr;
	std::string body;

	exchange(request &r)
	{
		zelk_http_connection *conn = nullptr;
		// Either call returns nonzero on failure, and nothing is sent if the connection did not
		// open.
		if (zelk_http_open(&conn, r.iri) || zelk_http_send_request(conn, r.req)) {
			zelk_http_close(&conn);
			return;
		}
		if (zelk_http_response *resp = zelk_http_get_response(conn)) {
			code = resp->code;
			// Swapping takes the challenges out and leaves null in the response, so freeing the
			// response does not free them. The destructor does that instead.
			std::swap(challenges, resp->challenges);
			if (resp->body)
				body.assign(resp->body->data, resp->body->length);
			zelk_http_free_response(&resp);
		}
		zelk_http_close(&conn);
	}
	~exchange() { zelk_http_free_challenges(&challenges); }
	exchange(const exchange &) = delete;
	exchange &operator=(const exchange &) = delete;

	// The first Digest challenge, else the first Basic one, as the program chooses.
	const zelk_http_challenge *preferred() const
	{
		// Returns at the first Digest and only remembers the first Basic, so Basic then Digest
		// yields Digest. The result is null if neither is offered, and it belongs to this
		// exchange, which must outlive its use.
		const zelk_http_challenge *basic = nullptr;
		for (int i = 0; i < zelk_vector_size(challenges); i++) {
			auto c = static_cast<const zelk_http_challenge *>(zelk_vector_get(challenges, i));
			if (!zelk_strcasecmp_ascii(c->auth_scheme, "digest"))
				return c;
			if (!basic && !zelk_strcasecmp_ascii(c->auth_scheme, "basic"))
				basic = c;
		}
		return basic;
	}
};

// Adds the network settings that the tests against live peers need. The timeout keeps a peer that
// never replies from hanging the run.
class http_auth_servers : public http_auth
{
      protected:
	void SetUp() override
	{
		http_auth::SetUp();
		zelk_tcp_set_timeout(nullptr, 5000);
	}
	void TearDown() override
	{
		// The proxy and the timeout are set for the whole library, not for one connection. Left in
		// place, the proxy of one test would catch the requests of the next.
		zelk_http_set_http_proxy(nullptr, nullptr);
		zelk_tcp_set_timeout(nullptr, -1);
		http_auth::TearDown();
	}
};

// The header bytes on the wire, from a challenge the scripted peer sends.
TEST_F(http_auth_servers, answer_on_the_wire)
{
	// The script covers two connections, one for each exchange, and waits for the blank line that
	// ends the request headers before it replies. Basic is listed first, so the client has to pass
	// over it to choose Digest.
	zelk_test::scripted_peer peer;
	peer.expect("\r\n\r\n")
	        .send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"b\"\r\n"
	              "WWW-Authenticate: Digest realm=\"testrealm@host.com\", qop=\"auth\", "
	              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
	              "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n"
	              "Content-Length: 0\r\n\r\n")
	        .close()
	        .expect("\r\n\r\n")
	        .send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
	        .close()
	        .start();
	std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/dir/index.html";
	request first(url);
	exchange challenged(first);
	ASSERT_EQ(challenged.code, 401);
	ASSERT_EQ(zelk_vector_size(challenged.challenges), 2);

	// The same URL as before, since its path goes into the digest. The port does not, so the
	// published response value holds on whatever port the peer got.
	request second(url);
	zelk_http_add_credentials(second.req, challenged.preferred(), "Mufasa", "Circle Of Life", 0);
	exchange answered(second);
	EXPECT_EQ(answered.code, 200);
	// The script must have run to its end before the received bytes are looked at.
	ASSERT_TRUE(peer.wait());
	// The line breaks at both ends make this match the complete header line, with nothing before
	// or after it.
	const std::string line =
	        "\r\nAuthorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
	        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
	        "response=\"6629fae49393a05397450978507c4ef1\", qop=auth, nc=00000001, "
	        "cnonce=\"0a4f113b\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n";
	EXPECT_NE(peer.received().find(line), std::string::npos) << peer.received();
}

std::string apr1(const std::string &password)
{
	// Stays empty if the command cannot be run, which the caller notices by the missing $apr1$
	// prefix. The password goes inside single quotes in a shell command, so it must not contain
	// one.
	std::string out;
	if (FILE *p = popen(("openssl passwd -apr1 '" + password + "'").c_str(), "r")) {
		char buf[256];
		while (fgets(buf, sizeof(buf), p))
			out += buf;
		pclose(p);
	}
	// The hash is written into a line of the users file, where a trailing line break would not
	// belong.
	while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
		out.pop_back();
	return out;
}

TEST_F(http_auth_servers, nginx_basic)
{
	// Declared before nginx and therefore destroyed after it, so the users file stays for as long
	// as the server may read it.
	zelk_test::scratch_dir dir;
	std::string hash = apr1("open sesame");
	ASSERT_EQ(hash.substr(0, 6), "$apr1$") << "openssl passwd failed";
	std::string users = dir.path() + "/users";
	ASSERT_TRUE(zelk_test::servers_detail::write_file(users, "Aladdin:" + hash + "\n"));
	zelk_test::nginx_server nginx({}, "location /private/ { auth_basic \"zone\"; auth_basic_user_file " +
	                                          users + "; }");
	ASSERT_TRUE(nginx.ok()) << nginx.error();
	nginx.put("private/f.txt", "secret");

	request first(nginx.url("private/f.txt"));
	exchange challenged(first);
	ASSERT_EQ(challenged.code, 401);
	ASSERT_NE(challenged.preferred(), nullptr);
	EXPECT_STREQ(challenged.preferred()->auth_scheme, "Basic");

	// The null password is sent as an empty one and turned away like a wrong one.
	const struct {
		const char *password;
		int code;
	} cases[] = {{"open sesame", 200}, {"wrong", 401}, {nullptr, 401}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.password ? c.password : "(null)");
		request r(nginx.url("private/f.txt"));
		// One Basic challenge serves every row, as it carries no nonce that could be used up.
		zelk_http_add_credentials(r.req, challenged.preferred(), "Aladdin", c.password, 0);
		exchange e(r);
		EXPECT_EQ(e.code, c.code);
		if (c.code == 200) {
			EXPECT_EQ(e.body, "secret");
		}
	}
}

TEST_F(http_auth_servers, tinyproxy_basic_for_407)
{
	zelk_test::nginx_server nginx;
	ASSERT_TRUE(nginx.ok()) << nginx.error();
	nginx.put("pub.txt", "public");
	zelk_test::tinyproxy_server proxy("proxyuser", "proxypass");
	ASSERT_TRUE(proxy.ok()) << proxy.error();
	// From here on requests go through the proxy, until TearDown clears the setting.
	ASSERT_EQ(zelk_http_set_http_proxy(proxy.url().c_str(), nullptr), 1);

	request first(nginx.url("pub.txt"));
	exchange challenged(first);
	ASSERT_EQ(challenged.code, 407);
	ASSERT_NE(challenged.preferred(), nullptr);

	// The second row has the right password but puts it in Authorization, which does not answer
	// the proxy, so the 407 comes again.
	const struct {
		const char *password;
		int proxied;
		int code;
		// tinyproxy turns wrong proxy credentials away with 401
	} cases[] = {{"proxypass", 1, 200}, {"proxypass", 0, 407}, {"wrong", 1, 401}};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.password) + (c.proxied ? " proxied" : ""));
		request r(nginx.url("pub.txt"));
		zelk_http_add_credentials(r.req, challenged.preferred(), "proxyuser", c.password, c.proxied);
		exchange e(r);
		EXPECT_EQ(e.code, c.code) << proxy.log();
		if (c.code == 200) {
			EXPECT_EQ(e.body, "public");
		}
	}
}

// Digest against a server that checks the answer on its own; with Basic offered as well, the
// Digest challenge is the one answered.
TEST_F(http_auth_servers, libmicrohttpd_digest)
{
	// Uses cnonces the library draws itself, as the server computes the digest independently and
	// no expected value is written here.
	fixed_cnonce.clear();
	zelk_http_auth_cnonce = saved_;
	// The wrong password differs from the right one only in case.
	const struct {
		const char *name;
		bool sha256, offer_basic;
		const char *password;
		int code;
	} cases[] = {
	        {"MD5", false, false, "Circle Of Life", 200},
	        {"SHA-256", true, false, "Circle Of Life", 200},
	        {"Basic and Digest offered", false, true, "Circle Of Life", 200},
	        {"wrong password", true, false, "circle of life", 401},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		zelk_test::digest_server::options opt;
		opt.user = "Mufasa";
		opt.password = "Circle Of Life";
		opt.sha256 = c.sha256;
		opt.offer_basic = c.offer_basic;
		// A new server for each row, so the list of authorizations checked below holds only this
		// row's requests.
		zelk_test::digest_server server(opt);
		ASSERT_TRUE(server.ok()) << server.error();

		request first(server.url("dir/index.html?a=b"));
		exchange challenged(first);
		ASSERT_EQ(challenged.code, 401);
		ASSERT_EQ(zelk_vector_size(challenged.challenges), c.offer_basic ? 2 : 1);
		const zelk_http_challenge *chosen = challenged.preferred();
		ASSERT_TRUE(chosen);
		EXPECT_STREQ(chosen->auth_scheme, "Digest");

		// The path and query must match the first request, because the uri with its ?a=b is part
		// of what the server verifies.
		request second(server.url("dir/index.html?a=b"));
		zelk_http_add_credentials(second.req, chosen, "Mufasa", c.password, 0);
		exchange answered(second);
		EXPECT_EQ(answered.code, c.code);
		if (c.code == 200) {
			EXPECT_EQ(answered.body, zelk_test::digest_server::body);
		}
		auto seen = server.authorizations();
		// One entry for each request, the unauthenticated first one included, so the answer is
		// seen[1]. The check is fatal because that index is read next.
		ASSERT_EQ(seen.size(), 2u);
		EXPECT_EQ(seen[1].substr(0, 7), "Digest ");
		// the algorithm as the server named it
		EXPECT_NE(seen[1].find(c.sha256 ? ", algorithm=sha-256" : ", algorithm=md5"),
		          std::string::npos)
		        << seen[1];
	}
}

} // namespace
