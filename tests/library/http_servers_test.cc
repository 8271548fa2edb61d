// The HTTP/1.1 exchange against real servers on loopback: nginx, and tinyproxy in front of it.
#include "private.h"

#include "encoders.h"
#include "http_servers.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

using zelk_test::nginx_server;
using zelk_test::tinyproxy_server;

// Holds what one exchange left behind, copied out of the response before it is freed. When no
// response came, code stays 0 and encoding -1, so a check for a status fails without a look at
// got.
struct fetched {
	bool got = false;
	int code = 0;
	std::string body;
	int encoding = -1;
	bool chunked = false, keep_alive = false, inconsistent = false;
};

// Appends because the body may arrive in several pieces, and takes the length as given, so zero
// bytes in the data survive.
int collect(zelk_http_response *, void *out, const char *data, size_t length)
{
	static_cast<std::string *>(out)->append(data, length);
	return 0;
}

// One request on the connection (opened for the URL when *conn is NULL).
fetched fetch(zelk_http_connection **conn, const std::string &url,
              const std::vector<std::pair<const char *, const char *>> &headers = {})
{
	fetched f;
	zelk_iri *iri = zelk_iri_parse(url.c_str(), nullptr);
	EXPECT_TRUE(iri) << url;
	if (!iri)
		return f;
	zelk_http_request *req = zelk_http_create_request(iri, "GET");
	for (auto &h : headers)
		zelk_http_add_header(req, h.first, h.second);
	zelk_http_request_set_body_cb(req, collect, &f.body);
	// An open connection is used again without comparing its host with the URL, so a caller must
	// close it before turning to another server. If opening fails nothing is sent and f keeps its
	// defaults.
	if (*conn || zelk_http_open(conn, iri) == 0) {
		EXPECT_EQ(zelk_http_send_request(*conn, req), 0);
		if (zelk_http_response *resp = zelk_http_get_response(*conn)) {
			f.got = true;
			f.code = resp->code;
			f.encoding = resp->content_encoding;
			f.chunked = resp->transfer_encoding == ZELK_TRANSFER_ENCODING_CHUNKED;
			f.keep_alive = resp->keep_alive;
			f.inconsistent = resp->length_inconsistent;
			zelk_http_free_response(&resp);
		}
	}
	// Only the request and the IRI are released here. The connection stays with the caller, who
	// passes it to the next fetch or closes it.
	zelk_http_free_request(&req);
	zelk_iri_free(&iri);
	return f;
}

class http_servers : public ::testing::Test
{
      protected:
	void SetUp() override { zelk_tcp_set_timeout(nullptr, 10000); }
	void TearDown() override
	{
		// gtest runs this after a failed ASSERT too, so a proxy set halfway through a test can't
		// leak into the next one.
		zelk_http_set_http_proxy(nullptr, nullptr);
		zelk_http_set_https_proxy(nullptr, nullptr);
		zelk_tcp_set_timeout(nullptr, -1);
	}
};

TEST_F(http_servers, nginx_by_length_gzip_chunked_and_ranges)
{
	nginx_server nginx;
	ASSERT_TRUE(nginx.ok()) << nginx.error();
	const std::string text = zelk_test::sample_text(300000);
	nginx.put("plain.txt", text);
	nginx.put("gz/page.txt", text);

	zelk_http_connection *conn = nullptr;
	fetched plain = fetch(&conn, nginx.url("plain.txt"));
	EXPECT_EQ(plain.code, 200);
	EXPECT_FALSE(plain.chunked);
	// Compared with == inside EXPECT_TRUE so that a mismatch prints the size and not 300000 bytes
	// of text.
	EXPECT_TRUE(plain.body == text) << plain.body.size();
	EXPECT_TRUE(plain.keep_alive);

	// nginx compresses on the fly and so sends the body in chunks
	fetched packed = fetch(&conn, nginx.url("gz/page.txt"), {{"Accept-Encoding", "gzip"}});
	EXPECT_EQ(packed.code, 200);
	EXPECT_EQ(packed.encoding, ZELK_CONTENT_ENCODING_GZIP);
	EXPECT_TRUE(packed.chunked);
	EXPECT_FALSE(packed.inconsistent);
	EXPECT_TRUE(packed.body == text) << packed.body.size();

	fetched part = fetch(&conn, nginx.url("plain.txt"), {{"Range", "bytes=2-5"}});
	EXPECT_EQ(part.code, 206);
	// Both ends of a byte range are inclusive: 2-5 is 5 - 2 + 1 = 4 bytes, hence substr(2, 4).
	EXPECT_EQ(part.body, text.substr(2, 4));
	EXPECT_TRUE(part.keep_alive);

	// after a 416 the connection is not used again, whatever body came with it
	fetched beyond = fetch(&conn, nginx.url("plain.txt"), {{"Range", "bytes=900000-"}});
	EXPECT_EQ(beyond.code, 416);
	EXPECT_EQ(beyond.body, "");
	EXPECT_FALSE(beyond.keep_alive);
	zelk_http_close(&conn);

	fetched missing = fetch(&conn, nginx.url("none.txt"));
	EXPECT_EQ(missing.code, 404);
	zelk_http_close(&conn);
}

TEST_F(http_servers, nginx_keeps_one_connection_for_many_requests)
{
	nginx_server nginx;
	ASSERT_TRUE(nginx.ok()) << nginx.error();
	// File n holds n * 1000 + 1 copies of its own letter, e.g. f3.txt is 3001 times 'd'. Bytes
	// left over from the previous answer would show as a wrong letter or length.
	for (int i = 0; i < 10; i++)
		nginx.put("f" + std::to_string(i) + ".txt", std::string(i * 1000 + 1, char('a' + i)));

	zelk_http_connection *conn = nullptr;
	int local_port = 0;
	for (int i = 0; i < 300; i++) {
		int n = i % 10;
		fetched f = fetch(&conn, nginx.url("f" + std::to_string(n) + ".txt"));
		// Has to be an ASSERT: if opening failed, conn would be NULL and the port checks below
		// would dereference it.
		ASSERT_EQ(f.code, 200) << i;
		ASSERT_EQ(f.body, std::string(n * 1000 + 1, char('a' + n))) << i;
		ASSERT_TRUE(f.keep_alive) << i;
		// The local port stands for the TCP connection. The first round records it, and a silent
		// reconnect would show as a different port later on.
		if (i == 0)
			local_port = zelk_tcp_get_local_port(conn->tcp);
		ASSERT_EQ(zelk_tcp_get_local_port(conn->tcp), local_port) << i;
	}
	zelk_http_close(&conn);
}

TEST_F(http_servers, tinyproxy_plain_proxy_tunnel_and_authentication)
{
	nginx_server nginx;
	tinyproxy_server proxy, guarded("user", "secret");
	ASSERT_TRUE(nginx.ok()) << nginx.error();
	ASSERT_TRUE(proxy.ok()) << proxy.error();
	ASSERT_TRUE(guarded.ok()) << guarded.error();
	nginx.put("via.txt", "through the proxy");

	// plain proxying: the request carries the absolute URI
	ASSERT_EQ(zelk_http_set_http_proxy(proxy.url().c_str(), nullptr), 1);
	zelk_http_connection *conn = nullptr;
	fetched via = fetch(&conn, nginx.url("via.txt"));
	zelk_http_close(&conn);
	EXPECT_EQ(via.code, 200);
	EXPECT_EQ(via.body, "through the proxy");
	// The body would be the same without a proxy, so the proxy's own log has to show that the
	// request passed through it, with the absolute URI.
	EXPECT_NE(proxy.log().find("GET " + nginx.url("via.txt") + " HTTP/1.1"), std::string::npos)
	        << proxy.log();

	// the tunnel stands, then the plain server's answer to the client's hello fails the handshake
	std::string https_target = "https://127.0.0.1:" + std::to_string(nginx.port()) + "/";
	zelk_iri *iri = zelk_iri_parse(https_target.c_str(), nullptr);
	{
		ASSERT_EQ(zelk_http_set_https_proxy(proxy.url().c_str(), nullptr), 1);
		zelk_test::log_capture log;
		int rc = zelk_http_open(&conn, iri);
		// Either code will do, because the debug line checked next is what shows that the tunnel
		// itself came up.
		EXPECT_TRUE(rc == ZELK_E_HANDSHAKE || rc == ZELK_E_CONNECT) << rc;
		EXPECT_NE(
		        log.debug().find("Proxy connection established: HTTP/1.0 200 Connection established"),
		        std::string::npos)
		        << log.debug();
	}
	{
		ASSERT_EQ(zelk_http_set_https_proxy(guarded.url().c_str(), nullptr), 1);
		zelk_test::log_capture log;
		// Here just one code is right: the proxy refuses the CONNECT, so no handshake is ever
		// started.
		EXPECT_EQ(zelk_http_open(&conn, iri), ZELK_E_CONNECT);
		EXPECT_NE(log.errors().find(
		                  "Proxy connection failed with: HTTP/1.0 407 Proxy Authentication Required"),
		          std::string::npos)
		        << log.errors();
	}
	zelk_iri_free(&iri);

	// a plain request through the guarded proxy gets the 407 as its response
	ASSERT_EQ(zelk_http_set_http_proxy(guarded.url().c_str(), nullptr), 1);
	// For an http URL the open succeeds and the proxy's refusal is an ordinary response with a
	// status, unlike the tunnel above, where the open itself fails.
	fetched refused = fetch(&conn, nginx.url("via.txt"));
	zelk_http_close(&conn);
	EXPECT_EQ(refused.code, 407);
}

} // namespace
