// Feeds arbitrary bytes, as a server's side of an HTTP/2 connection, to a client session with
// three submitted requests (a GET, a GET that keeps its header, a POST with a body), through the
// real callbacks and receive loop, until every request was answered or the session gave up.
//
// Input: byte 0 holds the length less one of each read (0: each read gets all it asks for; bit 7
// also switches the debug traces on). The rest is what the server sends. What the client writes
// goes into a socket pair that is drained on every read.
#include "harness.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace
{

struct source {
	const uint8_t *data;
	size_t size, pos, piece;
	int drain_fd;
};

ssize_t read_piece(void *ctx, char *buf, size_t count)
{
	auto s = static_cast<source *>(ctx);
	char sink[4096];
	while (recv(s->drain_fd, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
	}
	if (!count)
		return s->pos < s->size ? 1 : 0;
	size_t n = std::min(count, s->size - s->pos);
	if (s->piece)
		n = std::min(n, s->piece);
	memcpy(buf, s->data + s->pos, n);
	s->pos += n;
	return (ssize_t)n;
}

void discard(const char *, size_t) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::quiet_errors();
	if (size < 1 || size > (1 << 20))
		return 0;
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds))
		return 0;
	fcntl(fds[0], F_SETFL, O_NONBLOCK);
	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_DEBUG), (data[0] & 0x80) ? discard : nullptr);
	source src = {data + 1, size - 1, 0, (size_t)(data[0] & 0x7f), fds[1]};

	zelk_iri *iri = zelk_iri_parse("https://fuzz.test/file.txt", nullptr);
	zelk_http_request *reqs[3] = {zelk_http_create_request(iri, "GET"),
	                              zelk_http_create_request(iri, "GET"),
	                              zelk_http_create_request(iri, "POST")};
	zelk_http_request_set_int(reqs[1], ZELK_HTTP_KEEP_RESPONSE_HEADER, 1);
	zelk_http_request_set_header_cb(
	        reqs[1], [](zelk_http_response *, void *) { return 0; }, nullptr);
	zelk_http_request_set_body(reqs[2], "text/plain", zelk_strdup("posted"), 6);

	zelk_http_connection *conn = fuzz::reading_connection(read_piece, &src);
	conn->tcp->sockfd = fds[0];
	zelk_tcp_set_timeout(conn->tcp, 0); // a full socket pair is a write that would block
	conn->protocol = ZELK_PROTOCOL_HTTP_2;
	if (zelk_http2_open(conn) == 0) {
		int sent = 0;
		for (zelk_http_request *req : reqs)
			sent += zelk_http_send_request(conn, req) == 0;
		for (int i = 0; i < sent; i++) {
			zelk_http_response *resp = zelk_http_get_response(conn);
			if (!resp)
				break;
			zelk_http_free_response(&resp);
		}
	}
	zelk_http_close(&conn); // closes fds[0]
	close(fds[1]);
	for (zelk_http_request *&req : reqs)
		zelk_http_free_request(&req);
	zelk_iri_free(&iri);
	return 0;
}
