// test-labels: threads
#include "private.h"

#include "encoders.h"
#include "failmalloc.h"
#include "log_capture.h"
#include "scripted_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <optional>
#include <thread>

namespace
{

using zelk_test::log_capture;
using zelk_test::scripted_peer;

std::string url_of(const scripted_peer &peer, const std::string &path = "a")
{
	return "http://127.0.0.1:" + std::to_string(peer.port()) + "/" + path;
}

// A parsed IRI and a request made from it; the request collects its body.
struct request {
	zelk_iri *iri = nullptr;
	zelk_http_request *req = nullptr;
	std::string body;

	// If the URL can't be parsed, req stays NULL, which tests check before use. The object must
	// stay where it was built: the callback keeps this, and the destructor frees both pointers.
	request(const std::string &url, const char *method = "GET")
	{
		iri = zelk_iri_parse(url.c_str(), nullptr);
		req = iri ? zelk_http_create_request(iri, method) : nullptr;
		if (req)
			zelk_http_request_set_body_cb(req, collect, this);
	}
	~request()
	{
		// The request goes before the IRI it was made from.
		zelk_http_free_request(&req);
		zelk_iri_free(&iri);
	}
	// Static because the library takes a plain function pointer; the object comes back through the
	// self argument set in the constructor.
	static int collect(zelk_http_response *, void *self, const char *data, size_t length)
	{
		static_cast<request *>(self)->body.append(data, length);
		return 0;
	}
};

// Every test sets the module's process-wide state it relies on and leaves it clean.
class http : public ::testing::Test
{
      protected:
	void SetUp() override { zelk_tcp_set_timeout(nullptr, 3000); }
	// Runs after a failed ASSERT as well. A new test that changes other process-wide state, such
	// as the proxy index, has to put it back itself.
	void TearDown() override
	{
		zelk_http_set_http_proxy(nullptr, nullptr);
		zelk_http_set_https_proxy(nullptr, nullptr);
		zelk_http_set_no_proxy(nullptr, nullptr);
		zelk_server_set_stats_callback(nullptr);
		zelk_tcp_set_timeout(nullptr, -1);
	}
};

std::string serialise(zelk_http_request *req, int proxied, int port)
{
	zelk_buffer *buf = zelk_buffer_alloc(64);
	// Filled beforehand so that the exact comparisons in the tests also show that
	// zelk_http_request_to_buffer replaces the contents and doesn't append to them.
	zelk_buffer_strcpy(buf, "old contents");
	ssize_t n = zelk_http_request_to_buffer(req, buf, proxied, port);
	std::string out(buf->data, buf->length);
	EXPECT_EQ(n, (ssize_t)out.size());
	zelk_buffer_free(&buf);
	return out;
}

TEST_F(http, request_line_direct_and_through_a_proxy)
{
	request r("http://h/a");
	ASSERT_TRUE(r.req);
	EXPECT_EQ(serialise(r.req, 0, 80), "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
	// Through a proxy the request line names the port even when it is the default 80, while the
	// Host header still leaves it out. With 8080 below, both carry it, and the IPv6 brackets stay
	// in both.
	EXPECT_EQ(serialise(r.req, 1, 80), "GET http://h:80/a HTTP/1.1\r\nHost: h\r\n\r\n");

	request v6("http://[::1]:8080/x?q=1");
	ASSERT_TRUE(v6.req);
	EXPECT_EQ(serialise(v6.req, 1, 8080),
	          "GET http://[::1]:8080/x?q=1 HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n");
}

TEST_F(http, content_length_is_added_only_for_a_body_without_one)
{
	struct {
		const char *header; // extra header, or nullptr
		const char *body;
		const char *expected;
	} cases[] = {
	        {nullptr, "hello", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"},
	        {"content-length", "hello", "POST /a HTTP/1.1\r\nHost: h\r\ncontent-length: 5\r\n\r\nhello"},
	        {nullptr, "", "POST /a HTTP/1.1\r\nHost: h\r\n\r\n"},
	};
	// A length header set by the caller is kept with its own spelling and not added a second time,
	// so the lookup has to ignore case.
	for (auto &c : cases) {
		request r("http://h/a", "POST");
		ASSERT_TRUE(r.req);
		if (c.header)
			zelk_http_add_header(r.req, c.header, "5");
		// The body is handed over as a zelk_strdup copy that the test doesn't free. With nullptr
		// as the type, no Content-Type line appears in the expected text.
		zelk_http_request_set_body(r.req, nullptr, zelk_strdup(c.body), strlen(c.body));
		EXPECT_EQ(serialise(r.req, 0, 80), c.expected) << c.body;
	}
}

TEST_F(http, no_proxy_matching)
{
	ASSERT_EQ(zelk_http_set_no_proxy(".inner, 10.0.0.0/8,  localhost,192.168.1.0/25,fd00::/8,::1/128,"
	                                 "10.0.0.0/33,Upper.Example,.B\xc3\xbc"
	                                 "cher.test",
	                                 "UTF-8"),
	          0);
	const zelk_vector *list = zelk_http_get_no_proxy();
	struct {
		const char *host;
		int direct;
	} cases[] = {
	        {"a.inner", 1},    {"inner", 0},         {"x.a.inner", 1},
	        {"10.1.2.3", 1},   {"11.1.2.3", 0},      {"localhost", 1},
	        {"LOCALHOST", 0},  {"192.168.1.127", 1}, {"192.168.1.128", 0},
	        {"fd12::1", 1},    {"fe80::1", 0},       {"::1", 1},
	        {"::2", 0},        {"upper.example", 1}, {"www.xn--bcher-kva.test", 1},
	        {"other.test", 0}, {nullptr, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(zelk_http_match_no_proxy(list, c.host), c.direct) << (c.host ? c.host : "(null)");

	EXPECT_EQ(zelk_http_match_no_proxy(nullptr, "localhost"), 0);
	EXPECT_EQ(zelk_http_set_no_proxy("", nullptr), 0);
	EXPECT_EQ(zelk_vector_size(zelk_http_get_no_proxy()), 0);
	// NULL drops the list and returns -1, which is not a failure here: TearDown resets the module
	// with the same call.
	EXPECT_EQ(zelk_http_set_no_proxy(nullptr, nullptr), -1);
	EXPECT_EQ(zelk_http_get_no_proxy(), nullptr);
}

TEST_F(http, proxy_lists_keep_the_usable_items)
{
	// This item is 7 + 250 + 1 = 258 characters long. It is dropped without spoiling the one after
	// it, so the call further down counts 1.
	std::string long_item = "http://" + std::string(250, 'a') + "/";
	struct {
		const char *list;
		// The return value counts the items that were kept. In the second list only p1:3128
		// remains, which needs no scheme, while the empty items and the ftp URL are skipped.
		int usable;
	} cases[] = {
	        {"http://p1:3128,http://p2:3128", 2},
	        {"p1:3128,,ftp://x/,", 1},
	        {",", 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(zelk_http_set_http_proxy(c.list, nullptr), c.usable) << c.list;
	EXPECT_EQ(zelk_http_set_https_proxy((long_item + ",http://ok").c_str(), nullptr), 1);
	EXPECT_EQ(zelk_http_set_https_proxy(nullptr, nullptr), 0);
}

TEST_F(http, proxies_rotate_and_other_schemes_go_direct)
{
	scripted_peer p1, p2, target;
	// Each close() in the script serves one connection. Three opens over two proxies go p1, p2,
	// p1, so p1 needs two and p2 one. This counts on the rotation starting at p1.
	p1.close().close().start();
	p2.close().start();
	target.close().start();
	std::string list = "http://127.0.0.1:" + std::to_string(p1.port()) +
	                   ",http://127.0.0.1:" + std::to_string(p2.port());
	ASSERT_EQ(zelk_http_set_http_proxy(list.c_str(), nullptr), 2);

	// Names under .invalid never resolve, so an open that succeeds can only have gone to a proxy.
	zelk_iri *http_iri = zelk_iri_parse("http://example.invalid/a", nullptr);
	for (int i = 0; i < 3; i++) {
		zelk_http_connection *conn;
		ASSERT_EQ(zelk_http_open(&conn, http_iri), 0);
		EXPECT_TRUE(conn->proxied);
		// The connection reports the target's host, not that of the proxy it is connected to.
		EXPECT_STREQ(zelk_http_get_host(conn), "example.invalid");
		zelk_http_close(&conn);
	}
	zelk_iri_free(&http_iri);
	EXPECT_TRUE(p1.wait());
	EXPECT_TRUE(p2.wait());
	EXPECT_EQ(p1.connections(), 2);
	EXPECT_EQ(p2.connections(), 1);

	// https with only HTTP proxies: straight to the target, whose close ends the handshake
	zelk_iri *https_iri =
	        zelk_iri_parse(("https://127.0.0.1:" + std::to_string(target.port()) + "/").c_str(), nullptr);
	// Starts as a junk pointer so that the check below proves that a failed open writes NULL and
	// doesn't just leave the variable alone.
	zelk_http_connection *conn = reinterpret_cast<zelk_http_connection *>(1);
	int rc = zelk_http_open(&conn, https_iri);
	EXPECT_TRUE(rc == ZELK_E_CONNECT || rc == ZELK_E_HANDSHAKE) << rc;
	EXPECT_EQ(conn, nullptr);
	EXPECT_TRUE(target.wait());
	EXPECT_EQ(target.connections(), 1);
	zelk_iri_free(&https_iri);

	EXPECT_EQ(zelk_http_open(nullptr, nullptr), ZELK_E_INVALID_VALUE);
}

TEST_F(http, proxy_rotation_wraps_without_overflow)
{
	scripted_peer p1, p2;
	p1.close().close().start();
	p2.close().close().start();
	std::string list = "http://127.0.0.1:" + std::to_string(p1.port()) +
	                   ",http://127.0.0.1:" + std::to_string(p2.port());
	ASSERT_EQ(zelk_http_set_http_proxy(list.c_str(), nullptr), 2);
	zelk_iri *iri = zelk_iri_parse("http://example.invalid/a", nullptr);
	// past the largest int, and past the largest unsigned back to the first proxy
	for (unsigned start : {(unsigned)INT_MAX, UINT_MAX}) {
		SCOPED_TRACE(start);
		// With two proxies the index modulo 2 picks one. INT_MAX is odd and gives p2, and the next
		// value, 2147483648, gives p1, where a signed index would have gone negative. UINT_MAX is
		// odd too and gives p2, then wraps to 0 and gives p1.
		http_set_next_proxy_index(start);
		for (const scripted_peer *expected : {&p2, &p1}) {
			zelk_http_connection *conn;
			ASSERT_EQ(zelk_http_open(&conn, iri), 0);
			// The remote port of the TCP connection is what tells the two proxies apart.
			EXPECT_EQ(conn->tcp->remote_port, expected->port());
			zelk_http_close(&conn);
		}
	}
	// TearDown doesn't touch the index, so it is put back here for tests that expect the rotation
	// to start at the first proxy.
	http_set_next_proxy_index(0);
	zelk_iri_free(&iri);
	EXPECT_TRUE(p1.wait());
	EXPECT_TRUE(p2.wait());
}

TEST_F(http, plain_proxy_gets_absolute_uris_unless_the_host_is_exempt)
{
	scripted_peer proxy, direct;
	const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
	proxy.expect("\r\n\r\n").send(reply).start();
	direct.expect("\r\n\r\n").send(reply).start();
	ASSERT_EQ(zelk_http_set_http_proxy(("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(),
	                                   nullptr),
	          1);
	ASSERT_EQ(zelk_http_set_no_proxy("127.0.0.1", nullptr), 0);

	request via("http://h.invalid/a");
	request exempt(url_of(direct, "b"));
	for (request *r : {&via, &exempt}) {
		zelk_http_connection *conn;
		ASSERT_EQ(zelk_http_open(&conn, r->iri), 0);
		ASSERT_EQ(zelk_http_send_request(conn, r->req), 0);
		zelk_http_response *resp = zelk_http_get_response(conn);
		ASSERT_TRUE(resp);
		EXPECT_EQ(r->body, "ok");
		zelk_http_free_response(&resp);
		zelk_http_close(&conn);
	}
	EXPECT_EQ(proxy.received(), "GET http://h.invalid:80/a HTTP/1.1\r\nHost: h.invalid\r\n\r\n");
	// "GET /b HTTP/1.1\r\n" is 17 characters. Only the request line is compared, since the Host
	// line after it contains the peer's port.
	EXPECT_EQ(direct.received().substr(0, 17), "GET /b HTTP/1.1\r\n");
}

TEST_F(http, connect_tunnel)
{
	struct {
		const char *target;
		// The first reply has a lower-case protocol name, version 1.0 and blanks at the end of the
		// line, and must still count as a success.
		const char *reply;
		const char *sent;
		int rc;
	} cases[] = {
	        // the tunnel stands; the handshake on it meets the proxy's close
	        {"https://h/", "http/1.0 200 Connection established  \r\n\r\n",
	         "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", ZELK_E_HANDSHAKE},
	        {"https://[::1]:8443/", "HTTP/1.1 200 OK\r\n\r\n",
	         "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n", ZELK_E_HANDSHAKE},
	        {"https://h/", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
	         "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", ZELK_E_CONNECT},
	};
	for (auto &c : cases) {
		scripted_peer proxy;
		// The close straight after the reply is what ends the handshake in the cases where the
		// tunnel is granted.
		proxy.expect("\r\n\r\n").send(c.reply).close().start();
		ASSERT_EQ(zelk_http_set_https_proxy(
		                  ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), nullptr),
		          1);
		log_capture log;
		zelk_iri *iri = zelk_iri_parse(c.target, nullptr);
		// Left uninitialised because zelk_http_open has to set it even when it fails, which is
		// checked below.
		zelk_http_connection *conn;
		int rc = zelk_http_open(&conn, iri);
		if (c.rc == ZELK_E_HANDSHAKE) // a close, not a reset: either
			EXPECT_TRUE(rc == ZELK_E_HANDSHAKE || rc == ZELK_E_CONNECT) << c.target << " " << rc;
		else
			EXPECT_EQ(rc, c.rc) << c.target << " " << c.reply;
		EXPECT_EQ(conn, nullptr);
		// Waits for the script to finish before received() is looked at.
		EXPECT_TRUE(proxy.wait());
		// the client's hello may follow the request
		EXPECT_EQ(proxy.received().substr(0, strlen(c.sent)), c.sent);
		if (c.rc == ZELK_E_CONNECT) {
			EXPECT_NE(log.errors().find("Proxy connection failed with: HTTP/1.1 407 Proxy "
			                            "Authentication Required\n"),
			          std::string::npos);
		}
		zelk_iri_free(&iri);
	}
}

TEST_F(http, tls_target_through_a_tls_proxy_is_refused)
{
	scripted_peer proxy;
	proxy.start();
	// The list accepts an https proxy and counts it as usable. The refusal comes later, when an
	// https target is opened through it.
	ASSERT_EQ(zelk_http_set_https_proxy(("https://127.0.0.1:" + std::to_string(proxy.port())).c_str(),
	                                    nullptr),
	          1);
	log_capture log;
	zelk_iri *iri = zelk_iri_parse("https://h/", nullptr);
	zelk_http_connection *conn;
	EXPECT_EQ(zelk_http_open(&conn, iri), ZELK_E_UNSUPPORTED);
	// No connection reached the proxy, so the combination is refused before any network traffic.
	EXPECT_EQ(proxy.connections(), 0);
	EXPECT_NE(log.errors().find("TLS inside a TLS tunnel"), std::string::npos);
	zelk_iri_free(&iri);
}

// One exchange against a peer that plays script (after reading the request).
struct outcome {
	bool got = false;
	int code = 0;
	std::string body;
	// The value after the body was read, which can differ from what the server announced.
	int64_t content_length = 0;
	int64_t downloaded = 0;
	bool inconsistent = false, keep_alive = false;
	std::string errors;
};

// Plays one request against a fresh peer and copies the result out before freeing everything. The
// peer first waits for the end of the request header, then does what script added. prepare can
// change the request before it is sent. If the open fails, the returned outcome has got set to
// false.
outcome run_exchange(const std::function<void(scripted_peer &)> &script, const char *method = "GET",
                     const std::string &path = "a", std::function<void(zelk_http_request *)> prepare = {})
{
	outcome o;
	scripted_peer peer;
	peer.expect("\r\n\r\n");
	script(peer);
	peer.start();
	request r(url_of(peer, path), method);
	if (prepare)
		prepare(r.req);
	// Created after the setup, so errors holds messages from the open onwards.
	log_capture log;
	zelk_http_connection *conn = nullptr;
	EXPECT_EQ(zelk_http_open(&conn, r.iri), 0);
	if (!conn)
		return o;
	EXPECT_EQ(zelk_http_send_request(conn, r.req), 0);
	zelk_http_response *resp = zelk_http_get_response_cb(conn);
	if (resp) {
		o.got = true;
		o.code = resp->code;
		o.content_length = resp->content_length;
		o.downloaded = resp->cur_downloaded;
		o.inconsistent = resp->length_inconsistent;
		o.keep_alive = resp->keep_alive;
		// The response points back to the request that caused it, so the request has to outlive
		// it; r does, as it is destroyed on return.
		EXPECT_EQ(resp->req, r.req);
	}
	o.body = r.body;
	o.errors = log.errors();
	// Also reached with resp still NULL, when no response came.
	zelk_http_free_response(&resp);
	zelk_http_close(&conn);
	return o;
}

// The lambda copies bytes, so a temporary string may be passed. With close set to false the peer
// keeps the connection open, and the client must find the end of the body by itself instead of
// being helped by the close.
std::function<void(scripted_peer &)> sends(const std::string &bytes, bool close = true)
{
	return [=](scripted_peer &p) {
		p.send(bytes);
		if (close)
			p.close();
	};
}

// The cuts are offsets into the whole of bytes, header included, and each starts a new piece.
std::function<void(scripted_peer &)> sends_split(const std::string &bytes, std::vector<size_t> cuts,
                                                 bool close = true)
{
	return [=](scripted_peer &p) {
		p.send_split(bytes, cuts, 50); // long enough for each piece to come in a read of its own
		if (close)
			p.close();
	};
}

const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST_F(http, bodies_by_status_method_and_length)
{
	const std::string ok = "HTTP/1.1 200 OK\r\n";
	// The cuts fall on awkward places. The 100 answer is 25 bytes long, so a cut at 26 delivers
	// its end together with the first byte of the 200 answer. In "by length, exact" the header has
	// 39 bytes, so 40 brings one body byte along with it. In "until close" the body starts at 19,
	// and 25 parts "first," from "second".
	struct {
		const char *name;
		std::function<void(scripted_peer &)> script;
		const char *method;
		int code;
		std::string body;
		// Expected after the read, not as sent: a short body turns 10 into 5, a long one turns 5
		// into 15, and a body until close gets its own size, 12. Where the status or HEAD rules
		// out a body, the announced 5 stays.
		int64_t content_length;
		// Set when the body received is not what the header promised, including two valid lengths
		// that contradict each other. An unparsable second length doesn't count as a
		// contradiction.
		bool inconsistent;
	} cases[] = {
	        {"100 then 200 in one read",
	         sends("HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nhi"), "GET", 200,
	         "hi", 2, false},
	        {"100 then 200 split",
	         sends_split("HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nhi",
	                     {10, 26, 30}),
	         "GET", 200, "hi", 2, false},
	        {"204 with a length",
	         sends("HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", false), "GET", 204, "", 5,
	         false},
	        {"304 with a length", sends("HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", false),
	         "GET", 304, "", 5, false},
	        {"HEAD with a length", sends(ok + "Content-Length: 5\r\n\r\n", false), "HEAD", 200, "", 5,
	         false},
	        {"length 0", sends(ok + "Content-Length: 0\r\n\r\n", false), "GET", 200, "", 0, false},
	        {"by length, exact",
	         sends_split(ok + "Content-Length: 10\r\n\r\n0123456789", {40, 43}, false), "GET", 200,
	         "0123456789", 10, false},
	        {"by length, short", sends(ok + "Content-Length: 10\r\n\r\n01234"), "GET", 200, "01234", 5,
	         true},
	        {"by length, long", sends(ok + "Content-Length: 5\r\n\r\n0123456789ABCDE"), "GET", 200,
	         "0123456789ABCDE", 15, true},
	        {"until close", sends_split(ok + "\r\nfirst,second", {25}), "GET", 200, "first,second", 12,
	         false},
	        {"416 with a body",
	         sends("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 4\r\n\r\nnope", false), "GET",
	         416, "", 4, false},
	        // lengths that differ leave the length unknown: the body runs until close
	        {"two lengths that differ",
	         sends(ok + "Content-Length: 5\r\nContent-Length: 7\r\n\r\nhelloXY"), "GET", 200, "helloXY",
	         7, true},
	        {"a list of lengths that differ", sends(ok + "Content-Length: 7, 5\r\n\r\nhello"), "GET", 200,
	         "hello", 5, true},
	        {"the same length twice",
	         sends(ok + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", false), "GET", 200,
	         "hello", 5, false},
	        {"an invalid later length is ignored",
	         sends(ok + "Content-Length: 5\r\nContent-Length: x\r\n\r\nhello", false), "GET", 200,
	         "hello", 5, false},
	};
	for (auto &c : cases) {
		outcome o = run_exchange(c.script, c.method);
		EXPECT_TRUE(o.got) << c.name;
		EXPECT_EQ(o.code, c.code) << c.name;
		EXPECT_EQ(o.body, c.body) << c.name;
		EXPECT_EQ(o.content_length, c.content_length) << c.name;
		EXPECT_EQ(o.inconsistent, c.inconsistent) << c.name;
		// In these cases the end of the answer is unknown, or was the close itself, so the
		// connection can't carry another request. The strcmp ties this check to the name of the
		// case: after a rename it would no longer run.
		if (c.inconsistent || c.code == 416 || !strcmp(c.name, "until close")) {
			EXPECT_FALSE(o.keep_alive) << c.name;
		}
	}
	// The ten bytes are counted against the announced five, and the URL in the message has no port
	// although the request had one.
	EXPECT_NE(run_exchange(sends(ok + "Content-Length: 5\r\n\r\n0123456789"))
	                  .errors.find("Body too large: 10 instead of 5 bytes (http://127.0.0.1/a)\n"),
	          std::string::npos);
	EXPECT_NE(run_exchange(sends(ok + "Content-Length: 10\r\n\r\n01234"))
	                  .errors.find("Just got 5 of 10 bytes"),
	          std::string::npos);
}

TEST_F(http, until_close_cut_by_a_time_out_is_inconsistent)
{
	// Replaces the fixture's 3 s, since this test has to sit through the time-out.
	zelk_tcp_set_timeout(nullptr, 300);
	// The peer stays open. Without a length only a close marks the end of the body, so silence
	// until the time-out means the body may be incomplete, and it is marked so.
	outcome o = run_exchange(sends("HTTP/1.1 200 OK\r\n\r\npart", false));
	EXPECT_EQ(o.body, "part");
	EXPECT_TRUE(o.inconsistent);
	EXPECT_NE(o.errors.find("Body cut after 4 bytes"), std::string::npos);
	EXPECT_FALSE(o.keep_alive);
}

TEST_F(http, no_header_gives_no_response)
{
	// Needed for the second exchange below, where the peer neither finishes the header nor closes,
	// so that only the time-out ends the wait.
	zelk_tcp_set_timeout(nullptr, 300);
	EXPECT_FALSE(run_exchange(sends("HTTP/1.1 200 OK\r\nContent-Le")).got);
	EXPECT_FALSE(run_exchange(sends("HTTP/1.1 200 OK\r\n", false)).got);
	// Has a proper blank line at its end but no status line, so finding the end of the header is
	// not enough.
	EXPECT_FALSE(run_exchange(sends("garbage\r\n\r\n")).got);

	// a header that never ends is refused at 1 MiB instead of filling memory
	std::string huge = "HTTP/1.1 200 OK\r\n";
	// Grows to at least 1126400 bytes, past the limit of 1048576, and has no blank line at the
	// end. Each round adds 1012 bytes.
	while (huge.size() < 1100 * 1024)
		huge += "X-Filler: " + std::string(1000, 'x') + "\r\n";
	outcome o = run_exchange(sends(huge));
	EXPECT_FALSE(o.got);
	EXPECT_NE(o.errors.find("Response header larger than"), std::string::npos);
}

TEST_F(http, chunked_split_at_every_byte)
{
	const std::string body = "5\r\nhello\r\n0\r\n\r\n";
	const std::string all = chunked_head + body;
	// Starts three bytes before the end of the header and stops before the last byte of the reply.
	// The body has 15 bytes, so this makes 18 exchanges, with the cut falling once inside each
	// CRLF pair from the header's last one on.
	for (size_t cut = chunked_head.size() - 3; cut < all.size(); cut++) {
		outcome o = run_exchange(sends_split(all, {cut}, false));
		EXPECT_EQ(o.body, "hello") << "cut at " << cut;
		EXPECT_FALSE(o.inconsistent) << "cut at " << cut;
		// True only if the reader also consumed the CRLF after the last chunk; otherwise those
		// bytes would be taken for the start of the next answer.
		EXPECT_TRUE(o.keep_alive) << "cut at " << cut;
		// Counts the decoded body, not the size lines and line ends around it.
		EXPECT_EQ(o.downloaded, 5) << "cut at " << cut;
	}
}

TEST_F(http, chunked_bodies)
{
	struct {
		const char *name;
		std::string body;
		// Offsets from the start of the body. In "trailer end split" 25 is right after the trailer
		// line and 26 falls between the final CR and LF; 13 and 14 are the same two places without
		// a trailer. In "chunk over many reads" 14 parts the CR and LF that end the chunk.
		std::vector<size_t> cuts;
		// The body handed to the callback before the reader gave up, so it can be partial. The two
		// "bad chunk end" cases send the same bytes: in one read all of "hello" is delivered, but
		// with a cut at 6 the first piece holds only "hel" and the failed check ends the body
		// there.
		std::string delivered;
		bool inconsistent;
		// The size 7ffffffffffffffe still fits a signed 64-bit number but leaves no room for the
		// two bytes that end a chunk, so it is an overflow. 8000000000000000 doesn't fit at all
		// and fails in the conversion.
		const char *error; // expected in the error log, or ""
	} cases[] = {
	        {"extension", "5;name=value\r\nhello\r\n3\r\n, w\r\n0\r\n\r\n", {}, "hello, w", false, ""},
	        {"trailer", "5\r\nhello\r\n0\r\nX-Check: 1\r\n\r\n", {}, "hello", false, ""},
	        {"trailer end split", "5\r\nhello\r\n0\r\nX-Check: 1\r\n\r\n", {25, 26}, "hello", false, ""},
	        {"empty trailer split", "5\r\nhello\r\n0\r\n\r\n", {13, 14}, "hello", false, ""},
	        {"chunk over many reads",
	         "a\r\n0123456789\r\n0\r\n\r\n",
	         {5, 8, 12, 14},
	         "0123456789",
	         false,
	         ""},
	        {"bad chunk end in the buffer", "5\r\nhelloXY0\r\n\r\n", {}, "hello", false, ""},
	        {"bad chunk end in a later read",
	         "5\r\nhelloXY0\r\n\r\n",
	         {6},
	         "hel",
	         true,
	         "Expected end-of-chunk not found (http://127.0.0.1/a)\n"},
	        {"overflow",
	         "7ffffffffffffffe\r\nabc",
	         {},
	         "",
	         true,
	         "Chunk size overflow: 7FFFFFFFFFFFFFFE"},
	        {"negative", "-1\r\nabc", {}, "", true, "Chunk size overflow: FFFFFFFFFFFFFFFF"},
	        {"out of range",
	         "8000000000000000\r\nabc",
	         {},
	         "",
	         true,
	         "Failed to convert chunk size '8000000000000000"},
	        {"no digits", "xyz\r\nabc\r\n0\r\n\r\n", {}, "", true, "Failed to convert chunk size 'xyz"},
	        {"hex prefix",
	         "0x5\r\nhello\r\n0\r\n\r\n",
	         {},
	         "",
	         true,
	         "Failed to convert chunk size '0x5"},
	        {"digits then junk",
	         "5z\r\nhello\r\n0\r\n\r\n",
	         {},
	         "",
	         true,
	         "Failed to convert chunk size '5z"},
	        {"no last chunk",
	         "5\r\nhello\r\n",
	         {},
	         "hello",
	         true,
	         "Chunked body ended before its last chunk"},
	        {"cut in a chunk",
	         "a\r\nhello",
	         {},
	         "hello",
	         true,
	         "Chunked body ended before its last chunk"},
	        {"overlong size line",
	         std::string(5000, ' '),
	         {},
	         "",
	         true,
	         "Chunk size line longer than 4096 bytes"},
	};
	for (auto &c : cases) {
		// a cut is counted from the start of the body
		std::vector<size_t> cuts;
		for (size_t cut : c.cuts)
			cuts.push_back(chunked_head.size() + cut);
		outcome o = run_exchange(sends_split(chunked_head + c.body, cuts));
		EXPECT_EQ(o.body, c.delivered) << c.name;
		EXPECT_EQ(o.inconsistent, c.inconsistent) << c.name;
		// Checked in this direction only, as the peer closes after its script in each of these
		// cases.
		if (c.inconsistent) {
			EXPECT_FALSE(o.keep_alive) << c.name;
		}
		if (*c.error) {
			EXPECT_NE(o.errors.find(c.error), std::string::npos) << c.name << ": " << o.errors;
		}
	}
}

TEST_F(http, gzip_files_are_kept_and_bad_codings_are_inconsistent)
{
	const std::string packed = zelk_test::encode(zelk_test::coding::gzip, "inner text");
	// The reply is always labelled as gzip-encoded and differs only in its content type. What
	// decides between unpacking and keeping the bytes is therefore the path in the URL or that
	// type.
	auto reply = [&](const std::string &type) {
		return sends("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Type: " + type +
		             "\r\nContent-Length: " + std::to_string(packed.size()) + "\r\n\r\n" + packed);
	};
	EXPECT_EQ(run_exchange(reply("text/plain"), "GET", "doc.txt").body, "inner text");
	// A file that is itself a gzip archive is handed over packed, as unpacking it would no longer
	// match its name. The extension and the media type are compared without regard to case.
	EXPECT_EQ(run_exchange(reply("text/plain"), "GET", "pack.tar.gz").body, packed);
	EXPECT_EQ(run_exchange(reply("text/plain"), "GET", "pack.TGZ").body, packed);
	EXPECT_EQ(run_exchange(reply("Application/X-Gzip"), "GET", "pack").body, packed);
	// only the path's extension counts, never the query's
	EXPECT_EQ(run_exchange(reply("text/plain"), "GET", "pack.tar.gz?sig=abc").body, packed);
	EXPECT_EQ(run_exchange(reply("text/plain"), "GET", "doc?name=x.gz").body, "inner text");

	// The body has exactly the announced 20 bytes, so the mark checked below can only come from
	// the failed decompression.
	outcome bad =
	        run_exchange(sends("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n"
	                           "this is not gzip...."));
	EXPECT_TRUE(bad.inconsistent);
	EXPECT_NE(bad.errors.find("Decompress failed [host: 127.0.0.1 - resource: a]"), std::string::npos);
}

TEST_F(http, keep_alive_reuses_the_connection)
{
	scripted_peer peer;
	peer.expect("GET /one").send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none");
	// The first answer ends by length and this one by its last chunk. Both steps wait on the same
	// connection, so the reader must stop exactly at the end of the first body.
	peer.expect("GET /two").send(chunked_head + "3\r\ntwo\r\n0\r\n\r\n");
	peer.start();
	request one(url_of(peer, "one")), two(url_of(peer, "two"));
	zelk_http_connection *conn;
	ASSERT_EQ(zelk_http_open(&conn, one.iri), 0);
	for (request *r : {&one, &two}) {
		ASSERT_EQ(zelk_http_send_request(conn, r->req), 0);
		zelk_http_response *resp = zelk_http_get_response(conn);
		ASSERT_TRUE(resp);
		EXPECT_TRUE(resp->keep_alive);
		zelk_http_free_response(&resp);
	}
	EXPECT_EQ(one.body, "one");
	EXPECT_EQ(two.body, "two");
	EXPECT_EQ(zelk_http_get_response(conn), nullptr); // nothing pending
	zelk_http_close(&conn);
	// Closing twice is intended: the second call gets the pointer that the first one cleared and
	// must accept it.
	zelk_http_close(&conn);
	EXPECT_EQ(peer.connections(), 1);
}

TEST_F(http, collected_body_sets_the_length_of_a_get)
{
	scripted_peer peer;
	peer.expect("\r\n\r\n").send("HTTP/1.1 200 OK\r\n\r\nuntil close").close().start();
	zelk_iri *iri = zelk_iri_parse(url_of(peer).c_str(), nullptr);
	// No body callback is set, so the body is collected in resp->body. The method is passed in
	// lower case.
	zelk_http_request *req = zelk_http_create_request(iri, "get");
	zelk_http_request_set_int(req, ZELK_HTTP_KEEP_RESPONSE_HEADER, 1);
	zelk_http_connection *conn;
	ASSERT_EQ(zelk_http_open(&conn, iri), 0);
	ASSERT_EQ(zelk_http_send_request(conn, req), 0);
	zelk_http_response *resp = zelk_http_get_response(conn);
	ASSERT_TRUE(resp && resp->body && resp->header);
	EXPECT_EQ(std::string(resp->body->data, resp->body->length), "until close");
	// The server sent no length, so this is the size of the collected body: "until close" has 11
	// characters.
	EXPECT_EQ(resp->content_length, 11);
	// The kept header ends after its last line, without the blank line that separates it from the
	// body.
	EXPECT_STREQ(resp->header->data, "HTTP/1.1 200 OK\r\n");
	zelk_http_free_response(&resp);
	zelk_http_close(&conn);
	zelk_http_free_request(&req);
	zelk_iri_free(&iri);
}

// Globals because the stats callback below is a plain function without user data, so its lambda
// can't capture anything.
zelk_http_connection *seen_conn;
std::string seen_host;
int seen_code;

TEST_F(http, stats_callback_sees_filled_connection)
{
	zelk_server_set_stats_callback([](zelk_http_connection *conn, zelk_http_response *resp) {
		seen_conn = conn;
		seen_host = zelk_http_get_host(conn) + std::string(":") +
		            std::to_string(zelk_http_get_port(conn));
		// A callback without a response is recorded as -1, which can't be mistaken for a status.
		seen_code = resp ? resp->code : -1;
	});
	outcome o = run_exchange(sends("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
	EXPECT_EQ(o.code, 404);
	// The connection was closed inside run_exchange, so the pointer may be compared here but no
	// longer dereferenced. The host was copied during the callback for that reason.
	EXPECT_NE(seen_conn, nullptr);
	// The first 10 characters are the address and the colon; the peer's port follows.
	EXPECT_EQ(seen_host.substr(0, 10), "127.0.0.1:");
	EXPECT_EQ(seen_code, 404);
}

TEST_F(http, traces_hide_credentials_but_the_wire_keeps_them)
{
	scripted_peer peer;
	peer.expect("\r\n\r\n")
	        .send("HTTP/1.1 200 OK\r\nSet-Cookie: sid=server-secret\r\nContent-Length: 0\r\n\r\n")
	        .start();
	request r(url_of(peer));
	zelk_http_add_header(r.req, "Authorization", "Basic dXNlcjpwYXNz");
	// Written in lower case so that masking has to match header names without regard to case.
	zelk_http_add_header(r.req, "cookie", "sid=client-secret");
	zelk_http_add_header(r.req, "Accept", "*/*");
	zelk_http_request_set_int(r.req, ZELK_HTTP_KEEP_RESPONSE_HEADER, 1);
	log_capture log;
	zelk_http_connection *conn;
	ASSERT_EQ(zelk_http_open(&conn, r.iri), 0);
	ASSERT_EQ(zelk_http_send_request(conn, r.req), 0);
	zelk_http_response *resp = zelk_http_get_response(conn);
	ASSERT_TRUE(resp && resp->header);
	// The header kept for the caller is not masked; only the trace is.
	EXPECT_NE(strstr(resp->header->data, "Set-Cookie: sid=server-secret\r\n"), nullptr);
	zelk_http_free_response(&resp);
	zelk_http_close(&conn);

	std::string trace = log.debug();
	// Names keep the caller's spelling and order, just the value is replaced, and a header such as
	// Accept stays readable.
	EXPECT_NE(trace.find("Authorization: ***\r\ncookie: ***\r\nAccept: */*\r\n"), std::string::npos)
	        << trace;
	EXPECT_NE(trace.find("Set-Cookie: ***"), std::string::npos);
	// Searches the whole debug log, so a secret printed at any other point of the exchange is
	// found as well.
	for (const char *secret : {"dXNlcjpwYXNz", "client-secret", "server-secret"})
		EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
	EXPECT_NE(peer.received().find("Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos);
	EXPECT_NE(peer.received().find("cookie: sid=client-secret\r\n"), std::string::npos);
}

TEST_F(http, exchange_survives_every_failing_allocation)
{
	const std::string packed = zelk_test::encode(zelk_test::coding::gzip, "inner text");
	char size_line[16];
	// Chunk sizes are hexadecimal, hence %zx.
	snprintf(size_line, sizeof(size_line), "%zx\r\n", packed.size());
	// Combines an interim answer, chunks and compression, so that allocations on all these paths
	// get their turn to fail.
	const std::string reply = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
	                          "Transfer-Encoding: chunked\r\n\r\n" +
	                          std::string(size_line) + packed + "\r\n0\r\n\r\n";
	// with debug traces too, which need memory of their own
	for (bool traced : {false, true}) {
		SCOPED_TRACE(traced);
		// Holds a capture only in the second pass. It is created before the loop over the
		// failures, outside the body that is run again and again.
		std::optional<log_capture> log;
		if (traced)
			log.emplace();
		long runs = zelk_test::for_each_failing_allocation([&](long fail_at) {
			scripted_peer peer;
			peer.send(reply).close().start(); // does not wait for a request that may never come
			request r(url_of(peer));
			zelk_http_connection *conn;
			// Returning is enough here: r frees what it got, and a failed open leaves no
			// connection to close.
			if (!r.req || zelk_http_open(&conn, r.iri))
				return;
			zelk_http_response *resp = nullptr;
			if (zelk_http_send_request(conn, r.req) == 0)
				resp = zelk_http_get_response(conn);
			// A failure may lose the response or mark it as inconsistent, but an unmarked response
			// must have the whole body.
			if (resp && !resp->length_inconsistent) {
				EXPECT_EQ(r.body, "inner text") << fail_at;
			}
			zelk_http_free_response(&resp);
			zelk_http_close(&conn);
		});
		// Guards against a loop that ends at once and so proves nothing.
		EXPECT_GT(runs, 5);
	}
}

// A body that trickles in far longer than any test waits.
void trickle(scripted_peer &peer)
{
	peer.expect("\r\n\r\n").send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
	// Sends 200 * 10 = 2000 of the promised 100000 bytes over 200 * 25 ms = 5 s. The short gaps
	// keep the read from timing out, so in the tests only the abort can stop it early.
	for (int i = 0; i < 200; i++)
		peer.send("0123456789").pause(25);
}

TEST_F(http, abort_from_another_thread_stops_the_body)
{
	scripted_peer peer;
	trickle(peer);
	peer.start();
	request r(url_of(peer));
	zelk_http_connection *conn;
	ASSERT_EQ(zelk_http_open(&conn, r.iri), 0);
	ASSERT_EQ(zelk_http_send_request(conn, r.req), 0);
	// The thread uses the raw connection pointer, so the connection may be closed only after the
	// join.
	std::thread stopper([conn] {
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		zelk_http_abort_connection(conn);
	});
	auto start = std::chrono::steady_clock::now();
	zelk_http_response *resp = zelk_http_get_response_cb(conn);
	auto took = std::chrono::steady_clock::now() - start;
	// Joined before the first ASSERT, because a return with the thread still joinable would
	// terminate the process.
	stopper.join();
	ASSERT_TRUE(resp);
	EXPECT_TRUE(resp->length_inconsistent);
	EXPECT_GT(r.body.size(), 0u);
	// After 200 ms about eight pieces of 10 bytes have arrived, so some data must be there but far
	// less than 1000 bytes.
	EXPECT_LT(r.body.size(), 1000u);
	EXPECT_LT(took, std::chrono::seconds(2));
	EXPECT_TRUE(http_connection_is_aborted(conn));
	zelk_http_free_response(&resp);
	zelk_http_close(&conn);
}

// 0 when a body read stops after zelk_http_abort_connection(NULL) from another thread.
int abort_all_in_child()
{
	scripted_peer peer;
	trickle(peer);
	peer.start();
	request r(url_of(peer));
	zelk_http_connection *conn;
	// The exit code 2 tells a failed setup apart from 1, a read that was not stopped.
	if (zelk_http_open(&conn, r.iri) || zelk_http_send_request(conn, r.req))
		return 2;
	std::thread stopper([] {
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		zelk_http_abort_connection(nullptr);
	});
	zelk_http_response *resp = zelk_http_get_response_cb(conn);
	stopper.join();
	bool stopped =
	        resp && resp->length_inconsistent && r.body.size() < 1000 && http_connection_is_aborted(conn);
	zelk_http_free_response(&resp);
	zelk_http_close(&conn);
	return stopped ? 0 : 1;
}

TEST_F(http, abort_of_all_connections)
{
	// the flag is process-wide and never cleared: run it in a child
	EXPECT_EXIT(exit(abort_all_in_child()), ::testing::ExitedWithCode(0), "");
}

// The default collector with a body of 300000 bytes, failing each allocation in turn: a piece
// that cannot be kept drops the body and marks the response, and content_length stays as the
// server said.
TEST_F(http, collected_body_is_whole_or_marked)
{
	const std::string payload = [] {
		std::string p(300000, 0);
		// The letters repeat every 26 bytes, so a piece that is lost or out of place makes the
		// comparison fail.
		for (size_t i = 0; i < p.size(); i++)
			p[i] = (char)('a' + i % 26);
		return p;
	}();
	const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + payload;
	int dropped = 0;
	zelk_test::for_each_failing_allocation([&](long fail_at) {
		scripted_peer peer;
		// the connection stays open: a close before the request has come would turn into a
		// reset when it comes, and the reset throws away body bytes not read yet
		peer.send(reply).start();
		zelk_iri *iri = zelk_iri_parse(url_of(peer).c_str(), nullptr);
		zelk_http_request *req = iri ? zelk_http_create_request(iri, "GET") : nullptr;
		zelk_http_connection *conn = nullptr;
		zelk_http_response *resp = nullptr;
		if (req && zelk_http_open(&conn, iri) == 0 && zelk_http_send_request(conn, req) == 0)
			resp = zelk_http_get_response(conn);
		if (resp) {
			EXPECT_EQ(resp->content_length, 300000) << fail_at;
			// There are only two allowed results: marked and without any body, or unmarked and
			// complete. A partial body must never be handed out.
			if (resp->length_inconsistent) {
				EXPECT_EQ(resp->body, nullptr) << fail_at;
				dropped++;
			} else {
				ASSERT_NE(resp->body, nullptr) << fail_at;
				EXPECT_TRUE(std::string(resp->body->data, resp->body->length) == payload)
				        << fail_at;
			}
		}
		zelk_http_free_response(&resp);
		zelk_http_close(&conn);
		zelk_http_free_request(&req);
		zelk_iri_free(&iri);
	});
	// Without at least one drop no failure would have hit the collector, and the checks above
	// would have tested nothing.
	EXPECT_GT(dropped, 0) << "no failure met the collector";
}

TEST_F(http, collector_limit_cuts_the_body)
{
	const std::string big(100000, 'x');
	struct {
		// 0 means no limit: the last case keeps all 100000 bytes.
		size_t limit;
		std::string body;
		size_t kept;
		// A body of exactly 65536 bytes fits and isn't marked; only data beyond the limit sets
		// this.
		bool inconsistent;
	} cases[] = {
	        {65536, big, 65536, true},
	        {65536, std::string(65536, 'y'), 65536, false},
	        {0, big, 100000, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.limit);
		scripted_peer peer;
		peer.expect("\r\n\r\n")
		        .send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.body.size()) +
		              "\r\n\r\n" + c.body)
		        .start();
		zelk_iri *iri = zelk_iri_parse(url_of(peer).c_str(), nullptr);
		zelk_http_request *req = zelk_http_create_request(iri, "GET");
		zelk_http_request_set_body_limit(req, c.limit);
		log_capture log;
		zelk_http_connection *conn;
		ASSERT_EQ(zelk_http_open(&conn, iri), 0);
		ASSERT_EQ(zelk_http_send_request(conn, req), 0);
		zelk_http_response *resp = zelk_http_get_response(conn);
		ASSERT_TRUE(resp && resp->body);
		EXPECT_EQ(resp->body->length, c.kept);
		EXPECT_TRUE(std::string(resp->body->data, resp->body->length) == c.body.substr(0, c.kept));
		EXPECT_EQ(resp->length_inconsistent, c.inconsistent);
		// Stays at what the server announced even when the body was cut, so a caller can see how
		// much there was.
		EXPECT_EQ(resp->content_length, (int64_t)c.body.size());
		// Counts the messages: 34464 bytes lie past the limit and may come in many pieces, but the
		// cut is reported once.
		EXPECT_EQ(log.count_errors(
		                  "Body longer than 65536 bytes, cut there [host: 127.0.0.1 - resource: "
		                  "a]\n"),
		          c.inconsistent ? 1 : 0)
		        << log.errors();
		zelk_http_free_response(&resp);
		zelk_http_close(&conn);
		zelk_http_free_request(&req);
		zelk_iri_free(&iri);
	}
}

using steady = std::chrono::steady_clock;

int64_t ms_between(steady::time_point from, steady::time_point to)
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Sets the abort 200 ms from now in a thread of its own and keeps the moment.
struct aborter {
	// Declared before thread, as members are initialised in that order: the thread writes here and
	// must not start before it exists.
	steady::time_point when;
	std::thread thread;
	// The thread keeps this, so the object must not move, and join() has to be called before it is
	// destroyed, or std::thread ends the process.
	explicit aborter(zelk_http_connection *conn)
	    : thread([this, conn] {
		      std::this_thread::sleep_for(std::chrono::milliseconds(200));
		      when = steady::now();
		      zelk_http_abort_connection(conn);
	      })
	{
	}
	// ms from the abort to now
	int64_t join()
	{
		// Taken before the join so that waiting for the thread isn't counted. when is read only
		// after the join, which makes the thread's write visible here. The result is negative if
		// the aborted call returned before the abort.
		auto now = steady::now();
		thread.join();
		return ms_between(when, now);
	}
};

TEST_F(http, abort_ends_a_waiting_read)
{
	// Longer than the fixture's 3 s, so that a read ended by the abort can't be confused with one
	// ended by the time-out.
	zelk_tcp_set_timeout(nullptr, 5000);
	const std::string ok = "HTTP/1.1 200 OK\r\n";
	struct {
		const char *name;
		std::string sent; // then the peer stalls
		// An abort within the header gives no response at all. In the trailer the last chunk has
		// already completed the body, so it is not inconsistent, though the connection still can't
		// be used again.
		bool response, inconsistent;
	} cases[] = {
	        {"header", ok + "Content-Le", false, false},
	        {"body by length", ok + "Content-Length: 10\r\n\r\nabc", true, true},
	        {"chunk data", chunked_head + "a\r\nabc", true, true},
	        {"chunk size line", chunked_head + "5\r\nhello\r\n", true, true},
	        {"trailer", chunked_head + "5\r\nhello\r\n0\r\nX-Check: 1\r\n", true, false},
	        {"body until close", ok + "\r\nabc", true, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		scripted_peer peer;
		peer.expect("\r\n\r\n").send(c.sent).start();
		request r(url_of(peer));
		log_capture log;
		zelk_http_connection *conn;
		ASSERT_EQ(zelk_http_open(&conn, r.iri), 0);
		ASSERT_EQ(zelk_http_send_request(conn, r.req), 0);
		// Started after the last ASSERT that could leave the loop, so it is always joined.
		aborter stop(conn);
		zelk_http_response *resp = zelk_http_get_response_cb(conn);
		EXPECT_LT(stop.join(), 1000); // far below the 5 s time-out
		EXPECT_EQ(resp != nullptr, c.response);
		if (resp) {
			EXPECT_EQ(resp->length_inconsistent, c.inconsistent);
			EXPECT_FALSE(resp->keep_alive);
		}
		zelk_http_free_response(&resp);
		zelk_http_close(&conn);
	}
}

TEST_F(http, abort_ends_a_waiting_write)
{
	zelk_tcp_set_timeout(nullptr, 5000);
	zelk_test::silent_listener peer;
	request r("http://127.0.0.1:" + std::to_string(peer.port()) + "/a", "POST");
	const size_t size = 16 << 20; // far more than the socket buffers take
	// Allocated with zelk_malloc and handed to the request, so the test doesn't free it.
	char *body = static_cast<char *>(zelk_malloc(size));
	ASSERT_TRUE(body);
	memset(body, 'x', size);
	zelk_http_request_set_body(r.req, nullptr, body, size);
	zelk_http_connection *conn;
	ASSERT_EQ(zelk_http_open(&conn, r.iri), 0);
	aborter stop(conn);
	// The peer doesn't take the whole body, so the call waits in the middle of the write until the
	// abort makes it fail.
	EXPECT_EQ(zelk_http_send_request(conn, r.req), -1);
	EXPECT_LT(stop.join(), 1000); // far below the 5 s time-out
	zelk_http_close(&conn);
}

// 0 when zelk_http_abort_connection(NULL) from another thread ends a connect that waits.
int abort_connect_in_child()
{
	// TearDown doesn't reset the connect time-out. That does no harm here, since this runs in a
	// child process that exits afterwards.
	zelk_tcp_set_connect_timeout(nullptr, 5000);
	zelk_test::full_listener host;
	zelk_iri *iri =
	        zelk_iri_parse(("http://127.0.0.1:" + std::to_string(host.port()) + "/").c_str(), nullptr);
	// Given nullptr because there is no connection to name yet: the open that creates it is the
	// call being interrupted.
	aborter stop(nullptr);
	zelk_http_connection *conn;
	int rc = zelk_http_open(&conn, iri);
	int64_t late = stop.join();
	zelk_iri_free(&iri);
	// Allows 250 ms after the abort, far below the 5 s connect time-out, and also requires that
	// the failed open left conn NULL.
	return rc == ZELK_E_CONNECT && !conn && late < 250 ? 0 : 1;
}

TEST_F(http, abort_of_all_connections_ends_a_waiting_connect)
{
	// Runs in a child like the test of abort_all_in_child, since an abort of all connections stays
	// in force for the rest of the process.
	EXPECT_EXIT(exit(abort_connect_in_child()), ::testing::ExitedWithCode(0), "");
}

} // namespace
