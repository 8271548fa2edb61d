// Feeds arbitrary bytes, as a server's answer, to the response reader: status and header, then
// the body by chunks, by length or until close, through the content decoder.
#include "private.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool quiet = [] {
		zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), nullptr);
		return true;
	}();
	(void)quiet;
	// the whole answer must fit in the socket's buffer, written before reading starts
	if (size > 60000)
		return 0;

	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds))
		return 0;
	for (size_t off = 0; off < size;) {
		ssize_t n = write(fds[1], data + off, size - off);
		if (n <= 0)
			break;
		off += (size_t)n;
	}
	close(fds[1]);

	zelk_iri *iri = zelk_iri_parse("http://fuzz.test/file.txt", nullptr);
	zelk_http_request *req = zelk_http_create_request(iri, "GET");
	zelk_http_request_set_int(req, ZELK_HTTP_KEEP_RESPONSE_HEADER, 1);
	auto conn = static_cast<zelk_http_connection *>(zelk_calloc(1, sizeof(zelk_http_connection)));
	conn->tcp = zelk_tcp_init();
	conn->tcp->sockfd = fds[0];
	conn->buffer = zelk_buffer_alloc(102400);
	conn->pending_requests = zelk_vector_create(4, nullptr);
	zelk_vector_set_destructor(conn->pending_requests, nullptr);
	zelk_vector_add(conn->pending_requests, req);

	zelk_http_response *resp = zelk_http_get_response(conn);
	zelk_http_free_response(&resp);
	zelk_http_close(&conn);
	zelk_http_free_request(&req);
	zelk_iri_free(&iri);
	return 0;
}
