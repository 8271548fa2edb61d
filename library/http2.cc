// HTTP/2 exchange through nghttp2: the client session of a connection, requests as streams, and
// the receive loop that drives the session until some stream has closed.
//
// Every stream carries a context from submission to close; the contexts of open streams also sit
// on a list of the connection, so a close with streams in flight frees them. The session's heap
// memory goes through the library's allocation hooks.
#include "private.h"

#include <nghttp2/nghttp2.h>

#include <cerrno>
#include <string_view>

using namespace zelk;

namespace
{

// This is 2^30, below the 2^31-1 that HTTP/2 allows for a window. zelk_http2_open uses it both for
// each new stream and for the connection as a whole.
constexpr int32_t receive_window = 1073741824;
// as the HTTP/1.1 exchange refuses such a header
constexpr size_t max_header_block = 1024 * 1024;

// One submitted stream; zero-filled.
struct http2_stream_context {
	// Set at submission, so the close callback and unlink can reach the list head and the result
	// vector from the context alone.
	zelk_http_connection *conn;
	// Owned by the context while the stream is open. On close it moves to the connection's
	// received_http2_responses.
	zelk_http_response *resp;
	// Null until the final header block has been handled, and also afterwards if opening it
	// failed; body data is then counted but not decoded.
	zelk_decompressor *decoder;
	http2_stream_context *prev, *next; // the connection's open streams
	size_t body_sent;                  // the body provider's position
	size_t header_bytes;               // of the response's header blocks
	bool informational;                // the block being received is a 1xx
	bool have_final;                   // the final header block is in
	bool ended;                        // the peer ended the stream
};

// Indexed by the frame type of the wire format, DATA being 0 and CONTINUATION 9, so the order of
// the entries matters. Extension types lie beyond the end and need the bounds check in
// trace_frame.
constexpr const char *frame_names[] = {"DATA",          "HEADERS",      "PRIORITY", "RST_STREAM",
                                       "SETTINGS",      "PUSH_PROMISE", "PING",     "GOAWAY",
                                       "WINDOW_UPDATE", "CONTINUATION"};

// One flag for the whole process; atomic, so that one thread may set it while another reads it.
std::atomic<bool> prior_knowledge;

bool debug_active()
{
	return zelk_logger_is_active(zelk_get_logger(ZELK_LOGGER_DEBUG));
}

nghttp2_session *session_of(const zelk_http_connection *conn)
{
	return static_cast<nghttp2_session *>(conn->http2_session);
}

// Returns a reference to the connection's own field seen as a typed pointer, so an assignment to
// the result moves the list head.
http2_stream_context *&streams_of(zelk_http_connection *conn)
{
	return reinterpret_cast<http2_stream_context *&>(conn->http2_streams);
}

// Null for a stream that has no context, or whose context on_stream_close_callback has already
// detached; callers have to test for it.
http2_stream_context *context_of(nghttp2_session *session, int32_t stream_id)
{
	return static_cast<http2_stream_context *>(nghttp2_session_get_stream_user_data(session, stream_id));
}

// The context must be on the list: one without prev is taken for the head, so calling this for a
// context that was not linked would overwrite the head and lose the open streams.
void unlink(http2_stream_context *ctx)
{
	if (ctx->prev)
		ctx->prev->next = ctx->next;
	else
		streams_of(ctx->conn) = ctx->next;
	if (ctx->next)
		ctx->next->prev = ctx->prev;
	ctx->prev = ctx->next = nullptr;
}

// nghttp2's memory through the hooks.
void *mem_malloc(size_t size, void *)
{
	return zelk_malloc(size);
}
void mem_free(void *p, void *)
{
	zelk_free(p);
}
void *mem_calloc(size_t n, size_t size, void *)
{
	return zelk_calloc(n, size);
}
void *mem_realloc(void *p, size_t size, void *)
{
	return zelk_realloc(p, size);
}
// The session keeps using these hooks until it is deleted, hence static storage. The first member
// is the user pointer handed to each hook, which they ignore.
nghttp2_mem hook_mem = {nullptr, mem_malloc, mem_free, mem_calloc, mem_realloc};

void trace_frame(const nghttp2_frame *frame, char dir)
{
	// DATA frames are left out, as a large body would flood the trace.
	if (frame->hd.type == NGHTTP2_DATA)
		return;
	if (frame->hd.type < std::size(frame_names))
		zelk_debug_printf("[FRAME %d] %c %s\n", frame->hd.stream_id, dir,
		                  frame_names[frame->hd.type]);
	else
		zelk_debug_printf("[FRAME %d] %c Unknown type %d\n", frame->hd.stream_id, dir,
		                  frame->hd.type);
}

// One header field for the trace, the values of credentials as "***"; stream_id -1: no prefix.
void trace_field(int32_t stream_id, const uint8_t *name, size_t namelen, const uint8_t *value,
                 size_t valuelen)
{
	auto n = reinterpret_cast<const char *>(name);
	bool secret = http_is_secret_header(n, namelen);
	const char *v = secret ? "***" : reinterpret_cast<const char *>(value);
	// The length goes with the replaced text: 3 for "***", so neither the value nor its real
	// length shows in the log.
	int vlen = secret ? 3 : (int)valuelen;
	if (stream_id >= 0)
		zelk_debug_printf("[FRAME %d] > %.*s: %.*s\n", stream_id, (int)namelen, n, vlen, v);
	else
		zelk_debug_printf("%.*s: %.*s\n", (int)namelen, n, vlen, v);
}

// May write less than length; nghttp2 then calls again with the rest. A return of 0 from the write
// becomes WOULDBLOCK, which keeps the unsent bytes queued in the session for a later
// nghttp2_session_send, while a negative one makes that send fail.
ssize_t send_callback(nghttp2_session *, const uint8_t *data, size_t length, int, void *user_data)
{
	auto conn = static_cast<zelk_http_connection *>(user_data);
	ssize_t n = zelk_tcp_write(conn->tcp, reinterpret_cast<const char *>(data), length);
	if (n > 0)
		return n;
	return n == 0 ? NGHTTP2_ERR_WOULDBLOCK : NGHTTP2_ERR_CALLBACK_FAILURE;
}

int on_frame_send_callback(nghttp2_session *, const nghttp2_frame *frame, void *)
{
	// Checked once up front, so that without debug logging the header fields are not walked for
	// nothing.
	if (!debug_active())
		return 0;
	trace_frame(frame, '>');
	if (frame->hd.type == NGHTTP2_HEADERS)
		for (size_t i = 0; i < frame->headers.nvlen; i++) {
			const nghttp2_nv &nv = frame->headers.nva[i];
			trace_field(frame->hd.stream_id, nv.name, nv.namelen, nv.value, nv.valuelen);
		}
	return 0;
}

// nghttp2 calls this once a frame is complete, for HEADERS after on_header_callback has seen all
// fields of the block. That makes it the place to act on a finished header block, and it runs
// before the first body chunk is delivered.
int on_frame_recv_callback(nghttp2_session *session, const nghttp2_frame *frame, void *user_data)
{
	if (debug_active())
		trace_frame(frame, '<');
	auto conn = static_cast<zelk_http_connection *>(user_data);

	if (frame->hd.type == NGHTTP2_GOAWAY) {
		// also one naming 0 or a stream closed already: no new stream is welcome
		conn->goaway = 1;
		return 0;
	}
	if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)
		return 0;
	http2_stream_context *ctx = context_of(session, frame->hd.stream_id);
	if (!ctx || !ctx->resp)
		return 0;
	// Recorded before the header handling below returns early, so an end carried by trailers or by
	// a DATA frame counts too. on_stream_close_callback relies on it to tell a complete response
	// from a cut one.
	if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)
		ctx->ended = true;
	if (frame->hd.type != NGHTTP2_HEADERS || ctx->have_final)
		return 0; // trailers are not looked at
	if (ctx->informational) {
		// Cleared so that the next block starts afresh: with a 103 followed by a 200, the 103 ends
		// here and the 200 goes on to the code below.
		ctx->informational = false;
		return 0;
	}

	// the one final header block: callback, gzip workaround, decoder, once
	zelk_http_response *resp = ctx->resp;
	// From here on, on_header_callback drops further fields, so trailers can't alter the parsed
	// response.
	ctx->have_final = true;
	if (resp->req->header_callback)
		resp->req->header_callback(resp, resp->req->header_user_data);
	// May correct the content encoding, so it has to come before the decoder is opened with that
	// encoding.
	http_fix_broken_server_encoding(resp);
	if (!ctx->decoder) {
		ctx->decoder = zelk_decompress_open(resp->content_encoding, http_get_body_cb, resp);
		if (ctx->decoder)
			zelk_decompress_set_error_handler(ctx->decoder, http_decompress_error_handler_cb);
		else
			resp->length_inconsistent = 1;
	}
	return 0;
}

// The end of a context's life: the response moves to the connection's result vector, where
// zelk_http2_get_response_cb finds it, and the context is freed. Streams closed by a reset pass
// through here as well, marked as incomplete.
int on_stream_close_callback(nghttp2_session *session, int32_t stream_id, uint32_t error_code, void *)
{
	zelk_debug_printf("closing stream %d\n", stream_id);
	http2_stream_context *ctx = context_of(session, stream_id);
	if (!ctx)
		return 0;
	zelk_http_connection *conn = ctx->conn;
	zelk_http_response *resp = ctx->resp;
	resp->response_end = zelk_get_timemillis();
	if (!ctx->ended) {
		// reset before the peer's end: no complete answer
		zelk_debug_printf("stream %d closed before its end (error %u)\n", stream_id, error_code);
		// With a final header block the status stays and the body is flagged as inconsistent.
		// Without one the code becomes 0, which zelk_http2_get_response_cb reports to the
		// statistics callback as no response.
		if (ctx->have_final)
			resp->length_inconsistent = 1;
		else
			resp->code = 0;
	}
	// The decoder was opened with resp as its callback argument, so it is closed while resp still
	// belongs to this context.
	zelk_decompress_close(ctx->decoder);
	ctx->decoder = nullptr;
	// Detached before the free, so that a later lookup through context_of yields null rather than
	// a dangling pointer.
	nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
	unlink(ctx);
	zelk_free(ctx);
	if (zelk_vector_add(conn->received_http2_responses, resp) < 0) {
		// nowhere to keep it: handed out as a failed attempt
		zelk_http_free_response(&resp);
		// A fatal error for the session: the nghttp2 call in progress fails, and the receive loop
		// ends through its mem_recv check.
		return NGHTTP2_ERR_CALLBACK_FAILURE;
	}
	return 0;
}

int on_data_chunk_recv_callback(nghttp2_session *session, uint8_t, int32_t stream_id, const uint8_t *data,
                                size_t length, void *)
{
	http2_stream_context *ctx = context_of(session, stream_id);
	if (!ctx)
		return 0;
	ctx->resp->req->first_response_start = zelk_get_timemillis();
	// Counts bytes as received, before decompression, whether or not there is a decoder.
	ctx->resp->cur_downloaded += (int64_t)length;
	if (ctx->decoder)
		zelk_decompress(ctx->decoder, reinterpret_cast<const char *>(data), length);
	return 0;
}

int on_header_callback(nghttp2_session *session, const nghttp2_frame *frame, const uint8_t *name,
                       size_t namelen, const uint8_t *value, size_t valuelen, uint8_t, void *)
{
	http2_stream_context *ctx = context_of(session, frame->hd.stream_id);
	// Only response header fields pass: those of trailers, or of a stream without context, are
	// ignored without failing the session.
	if (!ctx || !ctx->resp || frame->hd.type != NGHTTP2_HEADERS || ctx->have_final)
		return 0;
	if (frame->headers.cat != NGHTTP2_HCAT_RESPONSE && frame->headers.cat != NGHTTP2_HCAT_HEADERS)
		return 0;
	zelk_http_response *resp = ctx->resp;
	zelk_http_request *req = resp->req;

	// 32 per field, as HPACK counts a field's size
	ctx->header_bytes += namelen + valuelen + 32;
	if (ctx->header_bytes > max_header_block) {
		zelk_error_printf(_("Response header larger than %zu bytes\n"), max_header_block);
		// The header block is then incomplete, so ended and have_final stay false and the close
		// callback delivers the response with code 0.
		return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE; // resets the stream
	}
	auto n = reinterpret_cast<const char *>(name);
	auto v = reinterpret_cast<const char *>(value);
	// HTTP/2 puts pseudo-header fields ahead of the regular ones, so informational is settled
	// before any other field of the block arrives. "103" sets it and the rest of the block is
	// skipped; "200" clears it.
	if (namelen == 7 && !memcmp(n, ":status", 7)) {
		// nghttp2 has checked the three digits; a 1xx block is skipped as on HTTP/1.1
		ctx->informational = valuelen == 3 && v[0] == '1';
		if (ctx->informational)
			return 0;
	} else if (ctx->informational)
		return 0;

	// Allocated on the first field that is kept, after the 1xx check, so interim responses leave
	// no trace in the saved header.
	if ((req->response_keepheader || req->header_callback) && !resp->header)
		resp->header = zelk_buffer_alloc(1024);
	if (debug_active())
		trace_field(-1, name, namelen, value, valuelen);
	if (resp->header)
		zelk_buffer_printf_append(resp->header, "%.*s: %.*s\n", (int)namelen, n, (int)valuelen, v);
	// Name and value are passed with their lengths, the status included, which arrives here as the
	// field ":status".
	zelk_http_parse_header_line(resp, n, namelen, v, valuelen);
	return 0;
}

// Called by nghttp2 whenever it can send body data. The position is kept in the stream's context,
// not in the request. With a body of 20000 bytes and a length of 16384 per call, it returns 16384,
// then 3616, then 0 with the EOF flag, which ends the stream.
ssize_t data_prd_read_callback(nghttp2_session *session, int32_t stream_id, uint8_t *buf, size_t length,
                               uint32_t *data_flags, nghttp2_data_source *source, void *)
{
	http2_stream_context *ctx = context_of(session, stream_id);
	if (!ctx)
		return NGHTTP2_ERR_CALLBACK_FAILURE;
	auto req = static_cast<const zelk_http_request *>(source->ptr);
	// body_sent does not pass body_length, so the subtraction can't wrap around.
	size_t n = std::min(length, req->body_length - ctx->body_sent);
	memcpy(buf, req->body + ctx->body_sent, n);
	ctx->body_sent += n;
	if (!n)
		*data_flags |= NGHTTP2_DATA_FLAG_EOF;
	return (ssize_t)n;
}

bool name_is(const char *name, const char *what)
{
	return !zelk_strcasecmp_ascii(name, what);
}

// For streams that did not reach their close callback. The context must be unlinked first, since
// its links are gone afterwards.
void free_context(http2_stream_context *ctx)
{
	zelk_decompress_close(ctx->decoder);
	zelk_http_free_response(&ctx->resp);
	zelk_free(ctx);
}

} // namespace

void zelk_http2_set_prior_knowledge(bool on)
{
	prior_knowledge = on;
}

bool zelk_http2_prior_knowledge(void)
{
	return prior_knowledge.load();
}

// Prepares the session but sends nothing itself: the settings are queued and leave with the first
// nghttp2_session_send. Once the session is stored in conn, a failure leaves it there, and
// zelk_http2_close releases it.
int zelk_http2_open(zelk_http_connection *conn)
{
	nghttp2_session_callbacks *callbacks;
	if (nghttp2_session_callbacks_new(&callbacks)) {
		zelk_error_printf(_("Failed to create HTTP2 callbacks\n"));
		return ZELK_E_INVALID_VALUE;
	}
	nghttp2_session_callbacks_set_send_callback(callbacks, send_callback);
	nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send_callback);
	nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv_callback);
	nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close_callback);
	nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv_callback);
	nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header_callback);

	nghttp2_session *session;
	// conn becomes the user_data of the callbacks, so it must outlive the session.
	int rc = nghttp2_session_client_new3(&session, callbacks, conn, nullptr, &hook_mem);
	// The session holds its own copy of the callback table, so this one can go whether or not the
	// creation succeeded.
	nghttp2_session_callbacks_del(callbacks);
	if (rc) {
		zelk_error_printf(_("Failed to create HTTP2 client session (%d)\n"), rc);
		return ZELK_E_INVALID_VALUE;
	}
	conn->http2_session = session;

	const nghttp2_settings_entry settings[] = {
	        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, (uint32_t)receive_window},
	        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
	};
	if ((rc = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings)))) {
		zelk_error_printf(_("Failed to submit HTTP2 client settings (%d)\n"), rc);
		return ZELK_E_INVALID_VALUE;
	}
	// Stream 0 stands for the connection. The initial window setting covers streams only; without
	// this call the connection window would stay at the protocol's default of 65535 bytes and
	// throttle all streams together.
	if ((rc = nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, receive_window))) {
		zelk_debug_printf("Failed to set HTTP2 connection level window size (%d)\n", rc);
		return rc;
	}
	if (!(conn->received_http2_responses = zelk_vector_create(16, nullptr)))
		return ZELK_E_NO_MEMORY;
	// The vector does not own its entries: they pass to the caller of zelk_http2_get_response_cb,
	// or zelk_http2_close frees them one by one.
	zelk_vector_set_destructor(conn->received_http2_responses, nullptr);
	return 0;
}

// Works on a partly opened connection too, as the session is tested before use. Responses that
// were received but not fetched are freed here, so their pointers must not be in use elsewhere.
void zelk_http2_close(zelk_http_connection **conn)
{
	if (!conn || !*conn)
		return;
	zelk_http_connection *c = *conn;
	if (nghttp2_session *session = session_of(c)) {
		if (int rc = nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR))
			zelk_error_printf(_("Failed to terminate HTTP2 session (%d)\n"), rc);
		nghttp2_session_del(session);
		c->http2_session = nullptr;
	}
	// the streams still open own their responses; the requests stay their owners'
	while (http2_stream_context *ctx = streams_of(c)) {
		// Moves the list head on, which is what makes the loop end.
		unlink(ctx);
		free_context(ctx);
	}
	for (int i = 0; i < zelk_vector_size(c->received_http2_responses); i++) {
		auto resp =
		        static_cast<zelk_http_response *>(zelk_vector_get(c->received_http2_responses, i));
		zelk_http_free_response(&resp);
	}
	// The slots still hold the pointers freed above, so they are dropped without another free
	// before the vector itself goes.
	zelk_vector_clear_nofree(c->received_http2_responses);
	zelk_vector_free(&c->received_http2_responses);
}

// Builds the header list, submits it and links a new context; the bytes go out when
// zelk_http2_get_response_cb runs the session. Returns 0, or -1 with nothing linked and nothing
// pending. The request and its body are not copied, so they must stay valid until the stream has
// closed.
int zelk_http2_send_request(zelk_http_connection *conn, zelk_http_request *req)
{
	nghttp2_session *session = session_of(conn);
	if (!session || !req)
		return -1;
	int nheaders = zelk_vector_size(req->headers);
	// Four slots for the pseudo-header fields, with one more in the allocation for a generated
	// content-length. Two request headers give 7 entries: 0 to 3 for the pseudo fields, 4 and 5
	// for the headers, 6 for the length.
	int nvs_count = nheaders + 4;
	unique_ptr<nghttp2_nv> nvs(
	        static_cast<nghttp2_nv *>(zelk_calloc((size_t)nvs_count + 1, sizeof(nghttp2_nv))));
	if (!nvs) {
		zelk_error_printf(_("Failed to allocate nvs[%d]\n"), nvs_count);
		return -1;
	}
	// Room for the leading slash and the terminator: a resource "a/b" of length 3 takes 5 bytes as
	// "/a/b". The copy below brings the terminator along, which the strlen in set depends on.
	size_t resource_size = req->esc_resource.length + 2;
	unique_ptr<char> path(static_cast<char *>(zelk_malloc(resource_size)));
	if (!path) {
		zelk_error_printf(_("Failed to allocate resource[%zu]\n"), resource_size);
		return -1;
	}
	path.get()[0] = '/';
	memcpy(path.get() + 1, req->esc_resource.data, req->esc_resource.length + 1);

	// field names go out in lower case, as HTTP/2 requires: one block for all of them
	size_t names_size = 0;
	for (int i = 0; i < nheaders; i++)
		names_size += strlen(
		        static_cast<const zelk_http_header_param *>(zelk_vector_get(req->headers, i))->name);
	unique_ptr<char> names(static_cast<char *>(zelk_malloc(names_size + 1)));
	if (!names) {
		zelk_error_printf(_("Failed to allocate nvs[%d]\n"), nvs_count);
		return -1;
	}

	nghttp2_nv *nv = nvs.get();
	// Values must be terminated, names need not be: the lower-case names lie back to back in one
	// block and are told apart by length. Without a no-copy flag nghttp2 duplicates both at
	// submission, so the local buffers may be released on return.
	auto set = [](nghttp2_nv &e, const char *name, size_t namelen, const char *value) {
		e.name = reinterpret_cast<uint8_t *>(const_cast<char *>(name));
		e.namelen = namelen;
		e.value = reinterpret_cast<uint8_t *>(const_cast<char *>(value));
		e.valuelen = strlen(value);
		e.flags = NGHTTP2_NV_FLAG_NONE;
	};
	set(nv[0], ":method", 7, req->method);
	set(nv[1], ":path", 5, path.get());
	set(nv[2], ":scheme", 7, "https");
	bool have_authority = false, have_length = false;
	// Regular fields start behind the pseudo-header fields, which HTTP/2 requires to come first.
	int count = 4;
	char *lower = names.get();
	for (int i = 0; i < nheaders; i++) {
		auto param = static_cast<const zelk_http_header_param *>(zelk_vector_get(req->headers, i));
		// These describe an HTTP/1.1 connection and its framing; HTTP/2 forbids both, and a peer
		// may treat the request as malformed.
		if (name_is(param->name, "Connection") || name_is(param->name, "Transfer-Encoding"))
			continue;
		// Becomes :authority in its reserved slot instead of a regular field, wherever it stands
		// among the headers. If there are several, the last one wins.
		if (name_is(param->name, "Host")) {
			set(nv[3], ":authority", 10, param->value);
			have_authority = true;
			continue;
		}
		if (name_is(param->name, "Content-Length"))
			have_length = true;
		size_t len = strlen(param->name);
		for (size_t k = 0; k < len; k++)
			lower[k] = (char)ascii_tolower((unsigned char)param->name[k]);
		set(nv[count++], lower, len, param->value);
		lower += len;
	}
	char length_text[24];
	// A length supplied by the caller was already copied in the loop and is not sent twice. A
	// request without a body gets none.
	if (req->body_length && !have_length) {
		zelk_snprintf(length_text, sizeof(length_text), "%zu", req->body_length);
		set(nv[count++], "content-length", 14, length_text);
	}
	if (!have_authority) { // no hole in the entries
		// Closes the gap at slot 3. With two regular fields count is 6: entries 4 and 5 move to 3
		// and 4, and count becomes 5.
		memmove(&nv[3], &nv[4], (size_t)(count - 4) * sizeof(nghttp2_nv));
		count--;
	}

	// Zero-filling matters: it gives null links and decoder, a body position of 0 and all flags
	// false.
	auto ctx = static_cast<http2_stream_context *>(zelk_calloc(1, sizeof(http2_stream_context)));
	if (!ctx)
		return -1;
	auto resp = static_cast<zelk_http_response *>(zelk_calloc(1, sizeof(zelk_http_response)));
	if (!resp) {
		zelk_free(ctx);
		return -1;
	}
	resp->req = req;
	resp->major = 2;
	resp->keep_alive = true;
	ctx->conn = conn;
	ctx->resp = resp;
	req->request_start = zelk_get_timemillis();

	nghttp2_data_provider provider{};
	if (req->body_length) {
		zelk_debug_printf("body length: %zu %zu\n", req->body_length,
		                  req->body_length - ctx->body_sent);
		provider.source.ptr = req;
		provider.read_callback = data_prd_read_callback;
	}
	// On success nghttp2 returns the new stream's id and keeps ctx as the stream's user data,
	// which is what context_of looks up. Without a provider the request ends with its HEADERS
	// frame.
	req->stream_id = nghttp2_submit_request(session, nullptr, nv, (size_t)count,
	                                        req->body_length ? &provider : nullptr, ctx);
	if (req->stream_id < 0) {
		zelk_error_printf(_("Failed to submit HTTP2 request\n"));
		// The context is not on the list yet, so both objects are freed directly, without unlink.
		zelk_http_free_response(&resp);
		zelk_free(ctx);
		return -1;
	}
	// Linked in at the head, only after the submission succeeded, so the list holds no context
	// without a stream.
	ctx->next = streams_of(conn);
	if (ctx->next)
		ctx->next->prev = ctx;
	streams_of(conn) = ctx;
	conn->pending_http2_requests++;
	zelk_debug_printf("HTTP2 stream id %d\n", req->stream_id);
	return 0;
}

// Waits for one response and hands it to the caller, who then owns it. Responses come in the order
// their streams closed, which need not be the order of the requests; resp->req tells which one is
// answered.
zelk_http_response *zelk_http2_get_response_cb(zelk_http_connection *conn,
                                               zelk_server_stats_callback stats_callback)
{
	zelk_debug_printf("  ##  pending_requests = %d\n", conn->pending_http2_requests);
	if (conn->pending_http2_requests < 1)
		return nullptr;
	// Counted down before waiting, so a call that ends without a response also uses up one pending
	// request.
	conn->pending_http2_requests--;

	nghttp2_session *session = session_of(conn);
	zelk_buffer *buf = conn->buffer;
	while (zelk_vector_size(conn->received_http2_responses) == 0 && !http_connection_is_aborted(conn)) {
		// one call sends all it can; what would block waits for the next pass
		if (nghttp2_session_want_write(session))
			nghttp2_session_send(session);
		// a session that has ended (after a GOAWAY, or an error it sent) takes no more frames
		if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session))
			break;
		ssize_t n = zelk_tcp_read(conn->tcp, buf->data, buf->capacity);
		if (n < 1) {
			// a close, a read error or the read time-out: nothing more will come in time
			zelk_debug_printf("failed to receive: %d (nbytes=%ld)\n", errno, (long)n);
			break;
		}
		// One read may hold frames of several streams and close more than one. The surplus
		// responses stay in the vector, and later calls return them without reading.
		ssize_t used = nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t *>(buf->data),
		                                        (size_t)n);
		if (used < 0) {
			zelk_debug_printf("mem_recv failed: %d %s\n", (int)used, nghttp2_strerror((int)used));
			// the GOAWAY that says why goes out now
			nghttp2_session_send(session);
			break;
		}
	}

	// Looked up after every way out of the loop, so a response that was completed before an error
	// is still delivered.
	auto resp = static_cast<zelk_http_response *>(zelk_vector_get(conn->received_http2_responses, 0));
	if (stats_callback)
		stats_callback(conn, resp && resp->code ? resp : nullptr);
	if (resp) {
		zelk_debug_printf("  ##  response status %d\n", resp->code);
		// Takes the entry out without freeing it, as the response now belongs to the caller and
		// zelk_http2_close must not find it again.
		zelk_vector_remove_nofree(conn->received_http2_responses, 0);
	}
	return resp;
}
