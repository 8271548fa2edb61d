// The HTTP/2 exchange: scripted frames through the prior-knowledge hook (what the client sent is
// decoded by a server session), and nghttpd and nginx over TLS.
#include "private.h"

#include "encoders.h"
#include "failmalloc.h"
#include "h2_frames.h"
#include "http_servers.h"
#include "log_capture.h"
#include "scripted_peer.h"
#include "test_pki.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>

namespace
{

namespace h2 = zelk_test::h2;
using zelk_test::log_capture;
using zelk_test::scripted_peer;

int64_t now_ms()
{
	// The steady clock never goes back, so a change of the system time cannot distort the measured
	// waits.
	return std::chrono::duration_cast<std::chrono::milliseconds>(
	               std::chrono::steady_clock::now().time_since_epoch())
	        .count();
}

// A request with a body collector and a header-callback count.
struct request {
	zelk_iri *iri = nullptr;
	zelk_http_request *req = nullptr;
	std::string body;
	int header_calls = 0;

	explicit request(const std::string &url, const char *method = "GET")
	{
		iri = zelk_iri_parse(url.c_str(), nullptr);
		// req stays NULL when the URL cannot be parsed or the request cannot be created. The test
		// with failing allocations checks for this before it uses the request.
		req = iri ? zelk_http_create_request(iri, method) : nullptr;
		if (req) {
			// The callbacks get the address of this object. It must stay where it is until the
			// connection is closed, so copying is deleted and lists of requests hold unique_ptr.
			zelk_http_request_set_body_cb(req, collect, this);
			zelk_http_request_set_header_cb(req, count_header, this);
		}
	}
	~request()
	{
		zelk_http_free_request(&req);
		zelk_iri_free(&iri);
	}
	request(const request &) = delete;
	request &operator=(const request &) = delete;
	static int collect(zelk_http_response *, void *self, const char *data, size_t length)
	{
		// Data is appended over any number of calls, so a body delivered twice shows up as a
		// doubled string.
		static_cast<request *>(self)->body.append(data, length);
		return 0;
	}
	static int count_header(zelk_http_response *, void *self)
	{
		// The count lets a test show that an interim 103 answer or trailers do not trigger the
		// callback a second time.
		static_cast<request *>(self)->header_calls++;
		return 0;
	}
};

// Calls of the server statistics callback: the codes seen, -1 for NULL.
std::vector<int> stats_seen;
void record_stats(zelk_http_connection *, zelk_http_response *resp)
{
	// NULL is recorded as -1, which no status code uses, so one vector holds both kinds of call in
	// their order.
	stats_seen.push_back(resp ? resp->code : -1);
}

std::string url_of(const scripted_peer &peer, const std::string &path = "a")
{
	return "http://127.0.0.1:" + std::to_string(peer.port()) + "/" + path;
}

class http2 : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		zelk_http2_set_prior_knowledge(true);
		zelk_tcp_set_timeout(nullptr, 3000);
		stats_seen.clear();
		zelk_server_set_stats_callback(record_stats);
	}
	void TearDown() override
	{
		zelk_http2_set_prior_knowledge(false);
		zelk_server_set_stats_callback(nullptr);
		zelk_tcp_set_timeout(nullptr, -1);
	}
};

// The client's bytes, once it has closed the connection.
h2::client_bytes sent_by_client(scripted_peer &peer)
{
	// The client must have closed its connection before this is called. Before that the received
	// bytes may be incomplete, and the decoder would see half a conversation.
	EXPECT_TRUE(peer.wait_closed());
	h2::client_bytes c = h2::decode_client(peer.received());
	EXPECT_TRUE(c.ok);
	return c;
}

// ---- submission ----

TEST_F(http2, session_settings_go_out_with_the_first_receive)
{
	scripted_peer peer;
	h2::encoder hpack;
	// The peer holds its frames back until the client preface has arrived. The encoder keeps HPACK
	// state for the connection, so header blocks must be encoded in the order in which they are
	// sent.
	peer.expect(h2::client_preface).send(h2::settings() + h2::response(hpack, 1, 204)).start();
	request r(url_of(peer));
	zelk_http_connection *conn;
	ASSERT_EQ(zelk_http_open(&conn, r.iri), 0);
	EXPECT_EQ(zelk_http_get_protocol(conn), ZELK_PROTOCOL_HTTP_2);
	ASSERT_EQ(zelk_http_send_request(conn, r.req), 0);
	// Streams opened by a client have odd numbers, so the first request is stream 1, the one the
	// script answers.
	EXPECT_EQ(r.req->stream_id, 1);
	zelk_http_response *resp = zelk_http_get_response_cb(conn);
	ASSERT_TRUE(resp);
	EXPECT_EQ(resp->code, 204);
	EXPECT_EQ(resp->major, 2);
	EXPECT_EQ(resp->req, r.req);
	// Freeing the response leaves the request alone; that one is freed by the destructor of r.
	zelk_http_free_response(&resp);
	zelk_http_close(&conn);

	// The connection is closed by now, which sent_by_client needs to see the complete stream of
	// bytes.
	h2::client_bytes c = sent_by_client(peer);
	std::vector<std::pair<uint16_t, uint32_t>> expected = {
	        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1073741824}, {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
	EXPECT_EQ(c.settings, expected);
	// SETTINGS changes the windows of streams but not that of the connection, which starts at
	// 65535 bytes. It takes a WINDOW_UPDATE of 1073741824 - 65535 = 1073676289 to lift it to the
	// same 1 GiB.
	EXPECT_EQ(c.connection_window, 1073741824u - 65535u);
}

TEST_F(http2, submission_as_the_peer_sees_it)
{
	// The expected fields are compared as an ordered list, so the pseudo-headers must come first.
	// Connection and Transfer-Encoding have no place in HTTP/2 and must vanish, names go out in
	// lower case, and Host turns into :authority with the value added here, not the address of the
	// URL. Data frames of {5, 0} mean five bytes of body and then an empty frame that ends the
	// stream.
	struct {
		const char *name, *method, *resource;
		h2::fields add; // headers added after the request's own Host
		std::string body;
		h2::fields expected;
		std::vector<size_t> data_frames;
	} cases[] = {
	        {"dropped and renamed headers",
	         "GET",
	         "a?b",
	         {{"Host", "h"},
	          {"Connection", "keep-alive"},
	          {"User-Agent", "x"},
	          {"Transfer-Encoding", "chunked"}},
	         "",
	         {{":method", "GET"},
	          {":path", "/a?b"},
	          {":scheme", "https"},
	          {":authority", "h"},
	          {"user-agent", "x"}},
	         {}},
	        {"a body gets its length",
	         "POST",
	         "p",
	         {{"Host", "h"}},
	         "hello",
	         {{":method", "POST"},
	          {":path", "/p"},
	          {":scheme", "https"},
	          {":authority", "h"},
	          {"content-length", "5"}},
	         {5, 0}},
	        {"a length of the caller's is not repeated",
	         "POST",
	         "p",
	         {{"Host", "h"}, {"Content-Length", "5"}},
	         "hello",
	         {{":method", "POST"},
	          {":path", "/p"},
	          {":scheme", "https"},
	          {":authority", "h"},
	          {"content-length", "5"}},
	         {5, 0}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		scripted_peer peer;
		h2::encoder hpack;
		// The pause gives the client time to send its body after the settings. Without it the
		// answer could complete the exchange before the DATA frames that are checked below have
		// gone out.
		peer.expect(h2::client_preface)
		        .send(h2::settings())
		        .pause(200)
		        .send(h2::response(hpack, 1, 200, {}, "ok"))
		        .start();
		request r(url_of(peer, c.resource), c.method);
		for (auto &[n, v] : c.add)
			zelk_http_add_header(r.req, n.c_str(), v.c_str());
		// The body is passed as a heap copy that the test does not free. The NULL content type
		// must not produce a header, as the expected fields show.
		if (!c.body.empty())
			zelk_http_request_set_body(r.req, nullptr, zelk_strdup(c.body.c_str()),
			                           c.body.size());
		zelk_http_connection *conn;
		ASSERT_EQ(zelk_http_open(&conn, r.iri), 0);
		ASSERT_EQ(zelk_http_send_request(conn, r.req), 0);
		zelk_http_response *resp = zelk_http_get_response_cb(conn);
		ASSERT_TRUE(resp);
		EXPECT_EQ(r.body, "ok");
		zelk_http_free_response(&resp);
		zelk_http_close(&conn);

		h2::client_bytes sent = sent_by_client(peer);
		ASSERT_EQ(sent.requests.size(), 1u);
		// The decoder stands in for a server, so these are the values a real peer would see after
		// HPACK decoding.
		EXPECT_EQ(sent.requests[0].header, c.expected);
		EXPECT_EQ(sent.requests[0].body, c.body);
		EXPECT_EQ(sent.requests[0].data_frames, c.data_frames);
		EXPECT_TRUE(sent.requests[0].ended);
	}
}

// ---- receive ----

TEST_F(http2, receive_without_a_pending_request)
{
	scripted_peer peer;
	// The script is empty: the peer accepts and stays silent. A receive that waited for data would
	// run into the time-out.
	peer.start();
	request r(url_of(peer));
	zelk_http_connection *conn;
	ASSERT_EQ(zelk_http_open(&conn, r.iri), 0);
	int64_t start = now_ms();
	EXPECT_EQ(zelk_http_get_response_cb(conn), nullptr);
	EXPECT_LT(now_ms() - start, 1500); // not the 3 s time-out
	// Nothing was asked, so a NULL result is no failure here and is not reported to the
	// statistics. With a request pending, NULL is reported, as the endings test shows.
	EXPECT_TRUE(stats_seen.empty());
	zelk_http_close(&conn);
}

// Streams submitted in order, answered in the order given; each receive hands out the next
// closed one.
TEST_F(http2, responses_come_in_closing_order)
{
	for (int streams : {2, 30}) {
		SCOPED_TRACE(streams);
		stats_seen.clear();
		// The order starts reversed: for two streams it is {1, 0}. The longer run is shuffled with
		// a fixed seed, so a failure can be repeated.
		std::vector<int> order(streams);
		for (int i = 0; i < streams; i++)
			order[i] = streams - 1 - i;
		if (streams > 2)
			std::shuffle(order.begin(), order.end(), std::mt19937(7));
		h2::encoder hpack;
		std::string answers = h2::settings();
		// Request i travels on stream 2 * i + 1, so request 0 is on stream 1 and request 29 on
		// stream 59. Encoding happens in answer order because the blocks share one HPACK table.
		for (int i : order)
			answers += h2::response(hpack, 2 * i + 1, 200, {{"content-type", "text/plain"}},
			                        "body " + std::to_string(i));
		scripted_peer peer;
		peer.expect(h2::client_preface).send(answers).start();

		// The requests are held by pointer because their callbacks keep the address of the object,
		// which growing a plain vector would change.
		std::vector<std::unique_ptr<request>> reqs;
		for (int i = 0; i < streams; i++)
			reqs.push_back(std::make_unique<request>(url_of(peer, std::to_string(i))));
		zelk_http_connection *conn;
		ASSERT_EQ(zelk_http_open(&conn, reqs[0]->iri), 0);
		for (auto &r : reqs)
			ASSERT_EQ(zelk_http_send_request(conn, r->req), 0);
		for (int i : order) {
			zelk_http_response *resp = zelk_http_get_response_cb(conn);
			ASSERT_TRUE(resp);
			// The response names its request. This is how a caller with several streams open
			// learns which one was answered.
			EXPECT_EQ(resp->req, reqs[i]->req);
			EXPECT_EQ(resp->code, 200);
			EXPECT_EQ(reqs[i]->body, "body " + std::to_string(i));
			EXPECT_EQ(reqs[i]->header_calls, 1);
			zelk_http_free_response(&resp);
		}
		EXPECT_EQ(conn->pending_http2_requests, 0);
		// With nothing pending, this receive returns NULL and adds no entry to stats_seen, which
		// must hold exactly one 200 per stream.
		EXPECT_EQ(zelk_http_get_response_cb(conn), nullptr);
		EXPECT_EQ(stats_seen, std::vector<int>(streams, 200));
		zelk_http_close(&conn);
	}
}

// ---- header blocks ----

TEST_F(http2, header_blocks)
{
	const std::string packed = zelk_test::encode(zelk_test::coding::gzip, "inner text");
	struct {
		const char *name, *resource;
		std::function<std::string(h2::encoder &)> frames; // of stream 1
		int code;
		std::string body;
		std::vector<std::string> kept, not_kept; // lines of the kept header
	} cases[] = {
	        {"gzip file kept",
	         "f.bin",
	         [&](h2::encoder &e) {
		         // The content type says that the file itself is gzip, so the body must arrive
		         // still packed. The next case has the same coding on text and must arrive
		         // unpacked, while its content-encoding line stays in the kept header.
		         return h2::response(
		                 e, 1, 200,
		                 {{"content-encoding", "gzip"}, {"content-type", "application/gzip"}},
		                 packed);
	         },
	         200,
	         packed,
	         {"content-type: application/gzip\n"},
	         {}},
	        {"gzip text decoded",
	         "t.txt",
	         [&](h2::encoder &e) {
		         return h2::response(e, 1, 200,
		                             {{"content-encoding", "gzip"}, {"content-type", "text/plain"}},
		                             packed);
	         },
	         200,
	         "inner text",
	         {":status: 200\n", "content-encoding: gzip\n"},
	         {}},
	        {"103 then 200",
	         "a",
	         [&](h2::encoder &e) {
		         // The interim answer is a header block of its own that does not end the stream.
		         // Neither its status nor its link may end up in the kept header, and the header
		         // callback must run for the 200 alone.
		         return h2::headers(1,
		                            e.block({{":status", "103"}, {"link", "</s.css>; rel=preload"}}),
		                            false) +
		                h2::response(e, 1, 200, {{"x-final", "1"}}, "body");
	         },
	         200,
	         "body",
	         {"x-final: 1\n"},
	         {"link:", "103"}},
	        {"trailers ignored",
	         "a",
	         [&](h2::encoder &e) {
		         // The second header block follows the data and ends the stream. It must neither
		         // extend the kept header nor call the callback again.
		         return h2::headers(1, e.block({{":status", "200"}, {"x-first", "1"}}), false) +
		                h2::data(1, "body", false) +
		                h2::headers(1, e.block({{"x-trailer", "t"}}), true);
	         },
	         200,
	         "body",
	         {"x-first: 1\n"},
	         {"x-trailer"}},
	        {"header in CONTINUATION frames",
	         "a",
	         [&](h2::encoder &e) {
		         // The block is cut by bytes, not by fields: 0 to 9 in HEADERS, 10 to 29 in the
		         // first CONTINUATION, the rest in the second, which marks the end. A field may be
		         // split between frames. The long value keeps the block above 30 bytes, which the
		         // last substr needs.
		         std::string block = e.block({{":status", "404"}, {"x-long", std::string(100, 'v')}});
		         return h2::headers(1, block.substr(0, 10), false, false) +
		                h2::continuation(1, block.substr(10, 20), false) +
		                h2::continuation(1, block.substr(30), true) + h2::data(1, "gone", true);
	         },
	         404,
	         "gone",
	         {"x-long: vvvv"},
	         {}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		stats_seen.clear();
		// Each case gets a fresh encoder because it also gets a fresh connection, where both HPACK
		// tables start empty.
		h2::encoder hpack;
		scripted_peer peer;
		peer.expect(h2::client_preface).send(h2::settings() + c.frames(hpack)).start();
		request r(url_of(peer, c.resource));
		// The response carries the header text only on request; the checks of kept and not_kept
		// lines depend on it.
		zelk_http_request_set_int(r.req, ZELK_HTTP_KEEP_RESPONSE_HEADER, 1);
		zelk_http_connection *conn;
		ASSERT_EQ(zelk_http_open(&conn, r.iri), 0);
		ASSERT_EQ(zelk_http_send_request(conn, r.req), 0);
		zelk_http_response *resp = zelk_http_get_response(conn);
		ASSERT_TRUE(resp);
		EXPECT_EQ(resp->code, c.code);
		EXPECT_FALSE(resp->length_inconsistent);
		EXPECT_EQ(r.body, c.body);
		EXPECT_EQ(r.header_calls, 1);
		ASSERT_TRUE(resp->header);
		std::string kept(resp->header->data, resp->header->length);
		for (auto &line : c.kept)
			EXPECT_NE(kept.find(line), std::string::npos) << line << " in " << kept;
		for (auto &line : c.not_kept)
			EXPECT_EQ(kept.find(line), std::string::npos) << line << " in " << kept;
		EXPECT_EQ(stats_seen, std::vector<int>{c.code});
		zelk_http_free_response(&resp);
		zelk_http_close(&conn);
	}
}

// ---- endings ----

constexpr int no_response = -1;

TEST_F(http2, endings)
{
	// beyond 1 MiB once decoded, from a few KiB: the field is indexed once and then referred to
	h2::fields many(400, {"x-big", std::string(3000, 'b')});
	// Code 0 and no_response are different endings. With 0 a response object comes back for the
	// request although no usable status arrived, and the connection itself may go on. With
	// no_response the receive returns NULL because the connection failed or timed out.
	struct {
		const char *name;
		std::function<void(scripted_peer &, h2::encoder &)> script; // after the preface
		const char *method;
		int code; // no_response: NULL
		bool inconsistent, receive_only;
	} cases[] = {
	        {"goaway naming the open stream",
	         [](scripted_peer &p, h2::encoder &e) {
		         // The GOAWAY names stream 1 as the last one to be served, so the open request is
		         // still answered in full. The connection merely takes no new requests, which the
		         // receive_only flag shows.
		         p.send(h2::settings() + h2::goaway(1, 0) + h2::response(e, 1, 200, {}, "all"));
	         },
	         "GET", 200, false, true},
	        {"goaway naming 0 refuses the stream",
	         [](scripted_peer &p, h2::encoder &) { p.send(h2::settings() + h2::goaway(0, 0)); }, "GET", 0,
	         false, true},
	        {"reset mid-body",
	         [](scripted_peer &p, h2::encoder &e) {
		         // The status had arrived before the reset, so it is kept, and the cut body is
		         // marked by the inconsistent length. A reset before the header leaves code 0 and
		         // no such mark.
		         p.send(h2::settings() + h2::headers(1, e.block({{":status", "200"}}), false) +
		                h2::data(1, "abc", false) + h2::rst_stream(1, 2));
	         },
	         "GET", 200, true, false},
	        {"reset before the header",
	         [](scripted_peer &p, h2::encoder &) { p.send(h2::settings() + h2::rst_stream(1, 2)); },
	         "GET", 0, false, false},
	        {"DATA beyond content-length",
	         [](scripted_peer &p, h2::encoder &e) {
		         // Six bytes follow a declared length of three. The status stays 200, and the
		         // mismatch shows in the flag.
		         p.send(h2::settings() +
		                h2::headers(1, e.block({{":status", "200"}, {"content-length", "3"}}),
		                            false) +
		                h2::data(1, "abcdef", true));
	         },
	         "GET", 200, true, false},
	        {"invalid status",
	         [](scripted_peer &p, h2::encoder &e) {
		         p.send(h2::settings() + h2::headers(1, e.block({{":status", "2x0"}}), true));
	         },
	         "GET", 0, false, false},
	        {"header block over 1 MiB",
	         [&](scripted_peer &p, h2::encoder &e) {
		         // The decoded fields come to 400 * 3000 = 1200000 bytes of values alone, above
		         // the 1048576 of 1 MiB, although few bytes travel.
		         h2::fields f = {{":status", "200"}};
		         f.insert(f.end(), many.begin(), many.end());
		         std::string block = e.block(f);
		         // Pieces of 16000 bytes stay below the default frame limit of 16384. The last
		         // argument marks the end of the header block, so HEADERS sets it only when one
		         // piece is enough. A block of 40000 bytes would give pieces at 0, 16000 and
		         // 32000, and the last sets the mark since 48000 >= 40000.
		         std::string frames =
		                 h2::headers(1, block.substr(0, 16000), false, block.size() <= 16000);
		         for (size_t pos = 16000; pos < block.size(); pos += 16000)
			         frames += h2::continuation(1, block.substr(pos, 16000),
			                                    pos + 16000 >= block.size());
		         p.send(h2::settings() + frames + h2::data(1, "x", true));
	         },
	         "GET", 0, false, false},
	        {"endless CONTINUATION",
	         [](scripted_peer &p, h2::encoder &e) {
		         // Neither HEADERS nor a CONTINUATION frame marks the end of the block, so the
		         // header is never complete and no answer may come of it.
		         std::string frames = h2::headers(1, e.block({{":status", "200"}}), false, false);
		         for (int i = 0; i < 50; i++)
			         frames +=
			                 h2::continuation(1, e.block({{"x-more", std::to_string(i)}}), false);
		         p.send(h2::settings() + frames);
	         },
	         "GET", no_response, false, false},
	        {"read error", [](scripted_peer &p, h2::encoder &) { p.send(h2::settings()).reset(); }, "GET",
	         no_response, false, false},
	        {"close before any stream",
	         [](scripted_peer &p, h2::encoder &) { p.send(h2::settings()).close(); }, "GET", no_response,
	         false, false},
	        {"silence", [](scripted_peer &p, h2::encoder &) { p.send(h2::settings()); }, "GET",
	         no_response, false, false},
	        {"server window of 0 under a POST",
	         [](scripted_peer &p, h2::encoder &) {
		         // A window of 0 forbids the client to send its five bytes of body, and the peer
		         // sends nothing further. The wait has to end by time-out instead of hanging on
		         // the unsent data.
		         p.send(h2::settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}));
	         },
	         "POST", no_response, false, false},
	        {"HEADERS on stream 0",
	         [](scripted_peer &p, h2::encoder &e) {
		         // Stream 0 belongs to the connection itself. HEADERS on it is an error of the
		         // whole connection, so the receive gives NULL and not a response with code 0.
		         p.send(h2::settings() + h2::headers(0, e.block({{":status", "200"}}), true));
	         },
	         "GET", no_response, false, false},
	        {"broken HPACK",
	         [](scripted_peer &p, h2::encoder &) {
		         // A block that cannot be decoded leaves the shared HPACK state unknown, so no
		         // later block on this connection could be read either.
		         p.send(h2::settings() + h2::headers(1, "\xff\xff\xff\xff\xff", true));
	         },
	         "GET", no_response, false, false},
	        {"PUSH_PROMISE while push is off",
	         [](scripted_peer &p, h2::encoder &e) {
		         // The client switched push off in its settings, so a promise is a protocol error
		         // even though it is well formed and uses an even stream number, as a server must.
		         p.send(h2::settings() + h2::push_promise(1, 2,
		                                                  e.block({{":method", "GET"},
		                                                           {":path", "/x"},
		                                                           {":scheme", "https"},
		                                                           {":authority", "h"}})));
	         },
	         "GET", no_response, false, false},
	        {"bad frame size",
	         [](scripted_peer &p, h2::encoder &) {
		         // A WINDOW_UPDATE carries four bytes; this one has a single byte.
		         p.send(h2::settings() + h2::frame(h2::WINDOW_UPDATE, 0, 1, "x"));
	         },
	         "GET", no_response, false, false},
	};
	// Several cases end by time-out alone. Half a second keeps them below the limit of 1500 ms
	// checked in the loop; TearDown resets the value.
	zelk_tcp_set_timeout(nullptr, 500);
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		stats_seen.clear();
		h2::encoder hpack;
		scripted_peer peer;
		peer.expect(h2::client_preface);
		// The script only queues its steps behind the expected preface. They run once the peer is
		// started.
		c.script(peer, hpack);
		peer.start();
		request r(url_of(peer), c.method);
		if (!strcmp(c.method, "POST"))
			zelk_http_request_set_body(r.req, nullptr, zelk_strdup("hello"), 5);
		zelk_http_connection *conn;
		ASSERT_EQ(zelk_http_open(&conn, r.iri), 0);
		ASSERT_EQ(zelk_http_send_request(conn, r.req), 0);
		int64_t start = now_ms();
		zelk_http_response *resp = zelk_http_get_response_cb(conn);
		EXPECT_LT(now_ms() - start, 1500);
		if (c.code == no_response) {
			EXPECT_EQ(resp, nullptr);
			EXPECT_EQ(stats_seen, std::vector<int>{-1});
		} else {
			ASSERT_TRUE(resp);
			EXPECT_EQ(resp->code, c.code);
			EXPECT_EQ((bool)resp->length_inconsistent, c.inconsistent);
			// A response with code 0 goes to the caller but reaches the statistics as NULL, hence
			// -1.
			EXPECT_EQ(stats_seen, std::vector<int>{c.code ? c.code : -1});
		}
		EXPECT_EQ(zelk_http_connection_receive_only(conn), c.receive_only ? 1 : 0);
		// In the no_response cases resp is NULL here, so the call has to accept a pointer to NULL.
		zelk_http_free_response(&resp);
		zelk_http_close(&conn);
	}
}

// Requests above a GOAWAY's last stream come back unanswered (code 0), each once.
TEST_F(http2, goaway_refuses_the_later_streams)
{
	h2::encoder hpack;
	scripted_peer peer;
	peer.expect(h2::client_preface)
	        .send(h2::settings() + h2::goaway(1, 0) + h2::response(hpack, 1, 200, {}, "a"))
	        .start();
	// The three requests become streams 1, 3 and 5. The GOAWAY names 1, so 3 and 5 are refused
	// although they were already sent, while 1 is answered after the GOAWAY.
	std::vector<std::unique_ptr<request>> reqs;
	for (int i = 0; i < 3; i++)
		reqs.push_back(std::make_unique<request>(url_of(peer)));
	zelk_http_connection *conn;
	ASSERT_EQ(zelk_http_open(&conn, reqs[0]->iri), 0);
	for (auto &r : reqs)
		ASSERT_EQ(zelk_http_send_request(conn, r->req), 0);
	std::vector<int> codes;
	for (int i = 0; i < 3; i++) {
		zelk_http_response *resp = zelk_http_get_response_cb(conn);
		ASSERT_TRUE(resp);
		codes.push_back(resp->code);
		zelk_http_free_response(&resp);
	}
	// The order in which refused and answered streams are handed out is left open, so the codes
	// are sorted before they are compared.
	std::sort(codes.begin(), codes.end());
	EXPECT_EQ(codes, (std::vector<int>{0, 0, 200}));
	EXPECT_EQ(zelk_http_connection_receive_only(conn), 1);
	zelk_http_close(&conn);
}

TEST_F(http2, traces_hide_credentials)
{
	h2::encoder hpack;
	scripted_peer peer;
	peer.expect(h2::client_preface)
	        .send(h2::settings() +
	              h2::response(hpack, 1, 200, {{"set-cookie", "sid=server-secret"}}, "x"))
	        .start();
	request r(url_of(peer));
	zelk_http_add_header(r.req, "Authorization", "Basic dXNlcjpwYXNz");
	zelk_http_add_header(r.req, "Cookie", "sid=client-secret");
	// The capture has to start before the connection opens, or the first frames would be missing
	// from the trace.
	log_capture log;
	zelk_http_connection *conn;
	ASSERT_EQ(zelk_http_open(&conn, r.iri), 0);
	ASSERT_EQ(zelk_http_send_request(conn, r.req), 0);
	zelk_http_response *resp = zelk_http_get_response_cb(conn);
	ASSERT_TRUE(resp);
	zelk_http_free_response(&resp);
	zelk_http_close(&conn);
	std::string trace = log.debug();
	EXPECT_NE(trace.find("[FRAME 1] > HEADERS\n"), std::string::npos) << trace;
	EXPECT_NE(trace.find("[FRAME 1] > authorization: ***\n"), std::string::npos) << trace;
	EXPECT_NE(trace.find("set-cookie: ***\n"), std::string::npos) << trace;
	// The whole trace is searched for the values, so a secret that leaks through some other
	// message fails too, not just one on its header line.
	for (const char *secret : {"dXNlcjpwYXNz", "client-secret", "server-secret"})
		EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
	h2::client_bytes sent = sent_by_client(peer);
	ASSERT_EQ(sent.requests.size(), 1u);
	// The hiding must touch the log and not the wire. Index 4 is the first field after the four
	// pseudo-headers.
	EXPECT_EQ(sent.requests[0].header[4],
	          (std::pair<std::string, std::string>("authorization", "Basic dXNlcjpwYXNz")));
}

// ---- failing allocations ----

TEST_F(http2, exchange_survives_every_failing_allocation)
{
	const std::string packed = zelk_test::encode(zelk_test::coding::gzip, "inner text");
	// Tracing makes its own use of memory, so the whole series is run once without it and once
	// with it.
	for (bool traced : {false, true}) {
		SCOPED_TRACE(traced);
		std::optional<log_capture> log;
		if (traced)
			log.emplace();
		long runs = zelk_test::for_each_failing_allocation([&](long fail_at) {
			h2::encoder hpack;
			scripted_peer peer;
			// sent at once: a client that failed early never sends its preface
			peer.send(h2::settings() +
			          h2::response(hpack, 1, 200,
			                       {{"content-encoding", "gzip"}, {"content-type", "text/plain"}},
			                       packed) +
			          h2::response(hpack, 3, 200, {}, "second"))
			        .close()
			        .start();
			request a(url_of(peer)), b(url_of(peer));
			zelk_http_connection *conn;
			// The check of a.req also covers the IRI, since a request exists only if its IRI was
			// parsed. A failed open leaves this run nothing to close.
			if (!a.req || !b.req || zelk_http_open(&conn, a.iri))
				return;
			// Each send may fail on its own. The sum, 0 to 2, is the number of receives to make,
			// so the loop does not wait for a request that was never submitted.
			int sent = (zelk_http_send_request(conn, a.req) == 0) +
			           (zelk_http_send_request(conn, b.req) == 0);
			for (int i = 0; i < sent; i++) {
				zelk_http_response *resp = zelk_http_get_response_cb(conn);
				// A run may end in NULL, in another code or in a response marked as inconsistent.
				// What may not happen is a seemingly whole 200 with a wrong body.
				if (resp && resp->req == a.req && resp->code == 200 &&
				    !resp->length_inconsistent) {
					EXPECT_EQ(a.body, "inner text") << fail_at;
				}
				zelk_http_free_response(&resp);
			}
			zelk_http_close(&conn);
		});
		// This guards against a hook that counts nothing: with too few runs the loop would pass
		// without having tested the exchange.
		EXPECT_GT(runs, 20);
	}
}

// Streams in every state at the close: unsent, sent, half answered, answered and not handed out.
TEST_F(http2, close_with_streams_in_flight_leaks_nothing)
{
	for (bool receive : {false, true}) {
		SCOPED_TRACE(receive);
		h2::encoder hpack;
		scripted_peer peer;
		// In the receiving round streams 1 and 3 are answered, and 5 has its header and the first
		// two bytes of a gzip body, so the close meets decoding that has begun but not finished.
		// The other 27 get no answer.
		if (receive) // else nothing is sent: the peer only accepts
			peer.expect(h2::client_preface)
			        .send(h2::settings() + h2::response(hpack, 1, 200, {}, "one") +
			              h2::response(hpack, 3, 200, {}, "two") +
			              h2::headers(
			                      5,
			                      hpack.block({{":status", "200"}, {"content-encoding", "gzip"}}),
			                      false) +
			              h2::data(5, "\x1f\x8b", false));
		peer.start();
		std::vector<std::unique_ptr<request>> reqs;
		for (int i = 0; i < 30; i++)
			reqs.push_back(std::make_unique<request>(url_of(peer)));
		zelk_http_connection *conn;
		ASSERT_EQ(zelk_http_open(&conn, reqs[0]->iri), 0);
		for (auto &r : reqs)
			ASSERT_EQ(zelk_http_send_request(conn, r->req), 0);
		if (receive) {
			// One receive hands out one response. The other complete answer stays with the
			// connection, and the close must free it.
			zelk_http_response *resp = zelk_http_get_response_cb(conn);
			ASSERT_TRUE(resp);
			zelk_http_free_response(&resp);
			// the rest of what was sent is in before the close
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		// Nothing is left to assert after the close; a leak shows when the test runs under a leak
		// checker.
		zelk_http_close(&conn);
	}
}

// ---- real servers over TLS ----

using zelk_test::test_pki;

class http2_servers : public ::testing::Test
{
      protected:
	const test_pki &pki = test_pki::get();
	void SetUp() override
	{
		// A failed ASSERT in SetUp skips the test body, but TearDown still runs, so the global
		// settings are put back.
		ASSERT_TRUE(pki.ok()) << pki.error();
		zelk_ssl_set_config_string(ZELK_SSL_CA_DIRECTORY, "");
		// The servers' certificates come from the test PKI, so its root has to be the one the
		// client checks them against.
		zelk_ssl_set_config_string(ZELK_SSL_CA_CERTIFICATE, pki.root.c_str());
		zelk_tcp_set_timeout(nullptr, 10000);
	}
	void TearDown() override
	{
		// The TLS state was built with the test root. It is dropped along with the settings so
		// that later tests in the same process do not inherit it.
		zelk_ssl_deinit();
		zelk_ssl_set_config_string(ZELK_SSL_CA_DIRECTORY, "system");
		zelk_ssl_set_config_string(ZELK_SSL_CA_CERTIFICATE, "system");
		zelk_tcp_set_timeout(nullptr, -1);
	}
};

// Fetches the URLs over one connection with up to window streams in flight; the bodies by URL
// index, and how many answers were whole 200s.
struct fetch_result {
	std::vector<std::string> bodies;
	int whole = 0;
	int header_calls = 0;
};
fetch_result fetch(const std::vector<std::string> &urls, int window, const char *method = "GET",
                   const std::string &upload = "")
{
	fetch_result out;
	std::vector<std::unique_ptr<request>> reqs;
	for (auto &u : urls)
		reqs.push_back(std::make_unique<request>(u, method));
	zelk_http_connection *conn;
	// The function returns a value, so the ASSERT macros, which need a void function, cannot be
	// used. The check of conn below takes their place and relies on a failed open leaving it NULL.
	EXPECT_EQ(zelk_http_open(&conn, reqs[0]->iri), 0);
	if (!conn)
		return out;
	EXPECT_EQ(zelk_http_get_protocol(conn), ZELK_PROTOCOL_HTTP_2);
	for (size_t i = 0; i < reqs.size() && !upload.empty(); i++)
		zelk_http_request_set_body(reqs[i]->req, "text/plain", zelk_strdup(upload.c_str()),
		                           upload.size());
	// a stream refused (code 0) is submitted again, as the program retries it
	std::vector<zelk_http_request *> todo;
	// The list can grow while it is being worked through, which is why the loop uses an index and
	// not iterators.
	for (auto &r : reqs)
		todo.push_back(r->req);
	size_t next = 0;
	int in_flight = 0;
	// With 40 URLs and a window of 30, the first round sends 30. After that each response frees
	// one place, and one more request goes out.
	while (next < todo.size() || in_flight) {
		for (; next < todo.size() && in_flight < window; next++, in_flight++)
			EXPECT_EQ(zelk_http_send_request(conn, todo[next]), 0);
		zelk_http_response *resp = zelk_http_get_response_cb(conn);
		// The connection can deliver nothing more. Whatever is still in flight then shows as too
		// few whole answers in the result.
		if (!resp)
			break;
		in_flight--;
		// The same request object goes out again on a new stream. Its body collector is still
		// empty, as a refused stream delivers no data, so the retry does not double the text.
		if (resp->code == 0)
			todo.push_back(resp->req);
		out.whole += resp->code == 200 && !resp->length_inconsistent;
		zelk_http_free_response(&resp);
	}
	zelk_http_close(&conn);
	for (auto &r : reqs) {
		out.bodies.push_back(r->body);
		out.header_calls += r->header_calls;
	}
	return out;
}

TEST_F(http2_servers, nghttpd)
{
	// A size of 0 selects the upload: the text is posted and must come back as the body. With
	// max_streams 4 against a window of 30, the client must hold back the surplus requests itself
	// until the server allows them.
	struct {
		const char *name;
		std::string trailer;
		bool echo;
		int max_streams, files, window;
		size_t size;
		const char *method;
	} cases[] = {
	        {"100 GETs at window 30", "", false, 0, 100, 30, 3000, "GET"},
	        {"fewer streams than the window", "", false, 4, 40, 30, 100, "GET"},
	        {"trailers", "x-check: 1", false, 0, 5, 5, 100000, "GET"},
	        {"64 MiB intact", "", false, 0, 1, 1, 64 << 20, "GET"},
	        {"POST echoed", "", true, 0, 3, 3, 0, "POST"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		zelk_test::nghttpd_server::options opt;
		opt.chain = pki.localhost.chain;
		opt.key = pki.localhost.key;
		opt.trailer = c.trailer;
		opt.echo_upload = c.echo;
		opt.max_concurrent_streams = c.max_streams;
		zelk_test::nghttpd_server server(opt);
		ASSERT_TRUE(server.ok()) << server.error();
		std::vector<std::string> urls, contents;
		for (int i = 0; i < c.files; i++) {
			std::string body(c.size, 0);
			// The content depends on the file number, so answers mixed up between neighbouring
			// streams are noticed: file 0 starts "ahov", file 1 "bipw". A lost or repeated piece
			// shifts the pattern unless its length is a multiple of 26.
			for (size_t k = 0; k < body.size(); k++)
				body[k] = (char)('a' + (k * 7 + i) % 26);
			server.put("f" + std::to_string(i), body);
			urls.push_back(server.url("f" + std::to_string(i)));
			contents.push_back(body);
		}
		std::string upload = c.size ? "" : "posted text";
		fetch_result got = fetch(urls, c.window, c.method, upload);
		EXPECT_EQ(got.whole, c.files);
		// One header callback per file also means that the trailers of the third case did not
		// count as a second header.
		EXPECT_EQ(got.header_calls, c.files);
		// Comparing inside EXPECT_TRUE keeps a failure from printing up to 64 MiB of text; the
		// index of the file is shown instead.
		for (int i = 0; i < c.files; i++)
			EXPECT_TRUE(got.bodies[i] == (upload.empty() ? contents[i] : upload)) << i;
	}
}

TEST_F(http2_servers, nginx)
{
	zelk_test::nginx_server::options opt;
	opt.tls_chain = pki.localhost.chain;
	opt.tls_key = pki.localhost.key;
	opt.http2 = true;
	// The limit holds for one connection. The first block makes three requests and closes, so the
	// second connection starts with its full 20.
	opt.keepalive_requests = 20;
	zelk_test::nginx_server server(opt);
	ASSERT_TRUE(server.ok()) << server.error();
	const std::string text(50000, 't');
	server.put("gz/t.txt", text);
	const std::string packed = zelk_test::encode(zelk_test::coding::gzip, "packed");
	server.put("p.gz", packed);
	std::string big(64 << 20, 0);
	// The multiplication comes before the shift, and the low byte of the result is kept: positions
	// 0 to 8 give 0, and 9 gives 279 >> 8 = 1. The pattern repeats after 65536 bytes.
	for (size_t k = 0; k < big.size(); k++)
		big[k] = (char)(k * 31 >> 8);
	server.put("big", big);

	{
		request r(server.url("gz/t.txt"));
		zelk_http_add_header(r.req, "Accept-Encoding", "gzip");
		request p(server.url("p.gz"));
		request b(server.url("big"));
		zelk_http_connection *conn;
		ASSERT_EQ(zelk_http_open(&conn, r.iri), 0);
		ASSERT_EQ(zelk_http_get_protocol(conn), ZELK_PROTOCOL_HTTP_2);
		// The small files share the connection with 64 MiB of data, so flow control and
		// interleaving are at work. The order of the three answers is not checked.
		for (request *q : {&r, &p, &b})
			ASSERT_EQ(zelk_http_send_request(conn, q->req), 0);
		for (int i = 0; i < 3; i++) {
			zelk_http_response *resp = zelk_http_get_response_cb(conn);
			ASSERT_TRUE(resp);
			EXPECT_EQ(resp->code, 200);
			EXPECT_FALSE(resp->length_inconsistent);
			zelk_http_free_response(&resp);
		}
		zelk_http_close(&conn);
		EXPECT_EQ(r.body, text);
		// The .gz file must arrive packed as stored, while gz/t.txt, asked for with gzip accepted,
		// must arrive as plain text.
		EXPECT_EQ(p.body, packed);
		EXPECT_TRUE(b.body == big);
	}

	// beyond keepalive_requests the server sends GOAWAY: what it refused comes back with code 0
	std::vector<std::string> urls(60, server.url("gz/t.txt"));
	std::vector<std::unique_ptr<request>> reqs;
	for (auto &u : urls)
		reqs.push_back(std::make_unique<request>(u));
	zelk_http_connection *conn;
	ASSERT_EQ(zelk_http_open(&conn, reqs[0]->iri), 0);
	for (auto &r : reqs)
		ASSERT_EQ(zelk_http_send_request(conn, r->req), 0);
	int answered = 0, refused = 0;
	// The loop runs until NULL, which comes once no request is pending. Unlike fetch(), it does
	// not submit refused requests again, so they can be counted.
	while (zelk_http_response *resp = zelk_http_get_response_cb(conn)) {
		if (resp->code == 200 && !resp->length_inconsistent)
			answered++;
		else if (resp->code == 0)
			refused++;
		zelk_http_free_response(&resp);
	}
	// The limit of 20 splits the 60 requests into 20 answered and 40 refused. The sum shows that
	// each request came back, and the refused ones may be tried on a new connection.
	EXPECT_EQ(answered, 20);
	EXPECT_EQ(refused, 40);
	EXPECT_EQ(zelk_http_connection_receive_only(conn), 1);
	zelk_http_close(&conn);
}

} // namespace
