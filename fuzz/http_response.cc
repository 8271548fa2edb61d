// Feeds arbitrary bytes, as a server's answer, to the response reader: status and header, then
// the body by chunks, by length or until close, through the content decoder; then a second
// response on the same connection.
//
// Input: byte 0 holds the number of piece lengths that follow (bits 0-2; 0: each read gets all
// it asks for), a collector limit of 64 bytes (bit 3) and the ignore-length option (bit 4).
// Each following byte is the length less one of a read, used in turn, so that the answer is
// cut where the input says: chunks completed in a later read, CR LF and trailer ends split
// across reads, size lines longer than one read. The rest is the answer.
#include "harness.h"

#include <algorithm>
#include <cstdint>

namespace
{

struct pieces {
	const uint8_t *data;
	size_t size, pos;
	const uint8_t *cuts;
	size_t ncuts, next, left;
};

ssize_t read_piece(void *ctx, char *buf, size_t count)
{
	auto p = static_cast<pieces *>(ctx);
	if (!count)
		return p->pos < p->size ? 1 : 0;
	size_t n = std::min(count, p->size - p->pos);
	if (p->ncuts && n) {
		if (!p->left)
			p->left = (size_t)p->cuts[p->next++ % p->ncuts] + 1;
		n = std::min(n, p->left);
		p->left -= n;
	}
	memcpy(buf, p->data + p->pos, n);
	p->pos += n;
	return (ssize_t)n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::quiet_errors();
	if (size < 1 || size > (1 << 20))
		return 0;
	size_t ncuts = data[0] & 7;
	if (size < 1 + ncuts)
		return 0;
	pieces source = {data + 1 + ncuts, size - 1 - ncuts, 0, data + 1, ncuts, 0, 0};

	zelk_iri *iri = zelk_iri_parse("http://fuzz.test/file.txt", nullptr);
	zelk_http_request *reqs[2] = {zelk_http_create_request(iri, "GET"),
	                              zelk_http_create_request(iri, "GET")};
	zelk_http_connection *conn = fuzz::reading_connection(read_piece, &source);
	conn->pending_requests = zelk_vector_create(4, nullptr);
	zelk_vector_set_destructor(conn->pending_requests, nullptr);
	for (zelk_http_request *req : reqs) {
		zelk_http_request_set_int(req, ZELK_HTTP_KEEP_RESPONSE_HEADER, 1);
		zelk_http_request_set_int(req, ZELK_HTTP_IGNORE_CONTENT_LENGTH, (data[0] & 0x10) != 0);
		if (data[0] & 8)
			zelk_http_request_set_body_limit(req, 64);
		zelk_vector_add(conn->pending_requests, req);
	}

	for (int i = 0; i < 2; i++) {
		zelk_http_response *resp = zelk_http_get_response(conn);
		bool again = resp && resp->keep_alive;
		zelk_http_free_response(&resp);
		if (!again)
			break;
	}
	zelk_http_close(&conn);
	for (zelk_http_request *&req : reqs)
		zelk_http_free_request(&req);
	zelk_iri_free(&iri);
	return 0;
}
