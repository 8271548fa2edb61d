// HTTP/1.1 exchange: proxy lists and their rotation, opening connections (directly, through a
// plain proxy or a CONNECT tunnel), writing requests and reading responses.
//
// One I/O buffer per connection serves every request and response. Body bytes go to the decoder
// straight from it, and body reads always fill it from its start; it grows (by 1024 bytes) only
// while a header or a chunk-size line does not fit.
#include "private.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

using namespace zelk;

namespace
{

constexpr size_t io_buffer_size = 102400;
constexpr size_t grow_step = 1024;
// Limits against hostile peers.
constexpr size_t max_header_size = 1024 * 1024;
constexpr size_t max_chunk_line = 4096;

zelk_vector *http_proxies, *https_proxies, *no_proxies;
// unsigned: the rotation wraps around without overflow; the first choice takes index 0
unsigned next_http_proxy = UINT_MAX, next_https_proxy = UINT_MAX;
zelk_thread_mutex proxy_mutex;
std::atomic<bool> initialized;
pthread_mutex_t init_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> abort_indicator;
std::atomic<zelk_server_stats_callback> server_stats_callback;

void http_exit()
{
	pthread_mutex_lock(&init_lock);
	if (initialized.load()) {
		zelk_thread_mutex_destroy(&proxy_mutex);
		initialized = false;
	}
	pthread_mutex_unlock(&init_lock);
}

// The one-time set-up, also run on first use, so that the rotation never locks a missing mutex.
bool ensure_init()
{
	if (initialized.load())
		return true;
	static bool exit_registered;
	pthread_mutex_lock(&init_lock);
	if (!initialized.load() && zelk_thread_mutex_init(&proxy_mutex) == 0) {
		initialized = true;
		if (!exit_registered) {
			exit_registered = true;
			atexit(http_exit);
		}
	}
	bool ok = initialized.load();
	pthread_mutex_unlock(&init_lock);
	return ok;
}

void free_iri_elem(void *elem)
{
	auto iri = static_cast<zelk_iri *>(elem);
	zelk_iri_free(&iri);
}

void free_text_elem(void *elem)
{
	zelk_free(elem);
}

// Calls fn(item, length) for each comma-separated item.
template <class F> void for_each_item(const char *list, F fn)
{
	for (const char *s = list;; s++) {
		const char *end = strchrnul(s, ',');
		fn(s, (size_t)(end - s));
		if (!*end)
			break;
		s = end;
	}
}

int set_proxies(zelk_vector **proxies, const char *list, const char *encoding)
{
	zelk_vector_free(proxies);
	if (!list)
		return 0;
	for_each_item(list, [&](const char *item, size_t len) {
		if (len < 1 || len > 255)
			return;
		char scratch[256];
		memcpy(scratch, item, len);
		scratch[len] = 0;
		zelk_iri *iri = zelk_iri_parse(scratch, encoding);
		if (!iri)
			return;
		if (!*proxies) {
			*proxies = zelk_vector_create(8, nullptr);
			if (*proxies)
				zelk_vector_set_destructor(*proxies, free_iri_elem);
		}
		if (!*proxies || zelk_vector_add(*proxies, iri) < 0)
			zelk_iri_free(&iri);
	});
	return zelk_vector_size(*proxies);
}

// Whether the first bits bits of a and b agree.
bool prefix_matches(const unsigned char *a, const unsigned char *b, int bits)
{
	int bytes = bits / 8;
	if (memcmp(a, b, (size_t)bytes))
		return false;
	int rest = bits % 8;
	if (!rest)
		return true;
	unsigned mask = (0xFF00u >> rest) & 0xFF;
	return (a[bytes] & mask) == (b[bytes] & mask);
}

// Host against an «address/bits» pattern of the family af (max_bits 32 or 128).
bool range_matches(const char *pattern, const unsigned char *host_addr, int af, int max_bits)
{
	const char *slash = strchr(pattern, '/');
	if (!slash || slash - pattern >= 64)
		return false;
	char text[64];
	memcpy(text, pattern, (size_t)(slash - pattern));
	text[slash - pattern] = 0;
	unsigned char addr[16];
	if (inet_pton(af, text, addr) != 1)
		return false;
	int bits = atoi(slash + 1);
	if (bits < 0 || bits > max_bits)
		return false;
	return prefix_matches(addr, host_addr, bits);
}

bool is_aborted(const zelk_http_connection *conn)
{
	return conn->aborted.load() || abort_indicator.load();
}

// The TCP layer's abort check: ends waits that have begun.
bool tcp_abort_check(const void *conn)
{
	return is_aborted(static_cast<const zelk_http_connection *>(conn));
}

zelk_http_response *get_response(zelk_http_connection *conn);

// ---- debug traces ----

bool debug_active()
{
	return zelk_logger_is_active(zelk_get_logger(ZELK_LOGGER_DEBUG));
}

bool is_secret_header(std::string_view name)
{
	return http_is_secret_header(name.data(), name.size());
}

} // namespace

bool http_is_secret_header(const char *name, size_t length)
{
	std::string_view n(name, length);
	for (std::string_view secret : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"})
		if (n.size() == secret.size() && !zelk_strncasecmp_ascii(n.data(), secret.data(), n.size()))
			return true;
	return false;
}

namespace
{

// Appends the header lines of text[0, len) to out with the values of secret headers as "***";
// the bytes after the first empty line are copied unchanged.
void append_masked(zelk_buffer *out, const char *text, size_t len)
{
	const char *s = text, *end = text + len;
	while (s < end) {
		const char *eol = static_cast<const char *>(memchr(s, '\n', (size_t)(end - s)));
		const char *next = eol ? eol + 1 : end;
		const char *line_end = eol && eol > s && eol[-1] == '\r' ? eol - 1 : (eol ? eol : end);
		if (line_end == s) { // empty line: the body follows
			zelk_buffer_memcat(out, s, (size_t)(end - s));
			return;
		}
		const char *colon = static_cast<const char *>(memchr(s, ':', (size_t)(line_end - s)));
		if (colon && is_secret_header(std::string_view(s, (size_t)(colon - s)))) {
			zelk_buffer_memcat(out, s, (size_t)(colon - s));
			zelk_buffer_strcat(out, ": ***");
			zelk_buffer_memcat(out, line_end, (size_t)(next - line_end));
		} else
			zelk_buffer_memcat(out, s, (size_t)(next - s));
		s = next;
	}
}

// Debug trace "# <what> <count> bytes:", then the header lines of text[0, len) masked, then
// tail. Without memory for the copy there is no trace.
void trace_masked(const char *what, size_t count, const char *text, size_t len, const char *tail)
{
	zelk_buffer trace;
	if (zelk_buffer_init(&trace, nullptr, len + 64) < 0)
		return;
	auto release = scope_exit([&] { zelk_buffer_deinit(&trace); });
	append_masked(&trace, text, len);
	if (!trace.alloc_failed)
		zelk_debug_printf("# %s %zu bytes:\n%.*s%s", what, count, (int)trace.length, trace.data,
		                  tail);
}

// ---- CONNECT ----

int establish_proxy_connect(zelk_tcp *tcp, const char *host, uint16_t port)
{
	char storage[1024];
	zelk_buffer buf;
	zelk_buffer_init(&buf, storage, sizeof(storage));
	auto release = scope_exit([&] { zelk_buffer_deinit(&buf); });

	if (zelk_ip_is_family(host, ZELK_NET_FAMILY_IPV6))
		zelk_buffer_printf(&buf, "CONNECT [%s]:%hu HTTP/1.1\r\nHost: [%s]:%hu\r\n\r\n", host, port,
		                   host, port);
	else
		zelk_buffer_printf(&buf, "CONNECT %s:%hu HTTP/1.1\r\nHost: %s:%hu\r\n\r\n", host, port, host,
		                   port);
	if (buf.alloc_failed)
		return ZELK_E_NO_MEMORY;
	if (zelk_tcp_write(tcp, buf.data, buf.length) != (ssize_t)buf.length)
		return ZELK_E_CONNECT;

	// the proxy's whole reply header must come in this one read
	ssize_t n = zelk_tcp_read(tcp, storage, sizeof(storage) - 1);
	if (n < 0)
		return ZELK_E_CONNECT;
	storage[n] = 0;
	while (n > 0 && ascii_isspace((unsigned char)storage[n - 1]))
		storage[--n] = 0;

	if (!zelk_strncasecmp_ascii(storage, "HTTP/1.1 200", 12) ||
	    !zelk_strncasecmp_ascii(storage, "HTTP/1.0 200", 12)) {
		zelk_debug_printf("Proxy connection established: %s\n", storage);
		return 0;
	}
	zelk_error_printf(_("Proxy connection failed with: %s\n"), storage);
	return ZELK_E_CONNECT;
}

// Takes the next proxy of the list in turn.
const zelk_iri *next_proxy(zelk_vector *proxies, unsigned *counter)
{
	if (!ensure_init())
		return nullptr;
	zelk_thread_mutex_lock(proxy_mutex);
	unsigned index = ++*counter;
	const zelk_iri *proxy = static_cast<const zelk_iri *>(
	        zelk_vector_get(proxies, (int)(index % (unsigned)zelk_vector_size(proxies))));
	zelk_thread_mutex_unlock(proxy_mutex);
	return proxy;
}

void report_certificate_error(zelk_http_connection *conn, int rc)
{
	zelk_server_stats_callback cb = server_stats_callback.load();
	if (rc == ZELK_E_CERTIFICATE && cb)
		cb(conn, nullptr);
}

// ---- response reading ----

// "scheme://host/resource" of the request, for messages.
struct request_url {
	char storage[512];
	zelk_buffer buf;
	explicit request_url(const zelk_http_request *req)
	{
		zelk_buffer_init(&buf, storage, sizeof(storage));
		const char *scheme = zelk_iri_scheme_get_name(req->scheme);
		zelk_buffer_printf(&buf, "%s://%s/%s", scheme ? scheme : "", req->esc_host.data,
		                   req->esc_resource.data);
	}
	~request_url() { zelk_buffer_deinit(&buf); }
	request_url(const request_url &) = delete;
	request_url &operator=(const request_url &) = delete;
	const char *c_str() const { return buf.data; }
};

bool grow(zelk_buffer *buf)
{
	if (buf->capacity - buf->length >= grow_step)
		return true;
	return zelk_buffer_ensure_capacity(buf, buf->capacity + grow_step) == 0;
}

void mark_inconsistent(zelk_http_response *resp)
{
	resp->length_inconsistent = 1;
	resp->keep_alive = false;
}

// The body state shared by the three body modes.
struct body_reader {
	zelk_http_connection *conn;
	zelk_http_response *resp;
	zelk_decompressor *decoder;
	zelk_buffer *buf;

	void feed(const char *data, size_t n)
	{
		if (n)
			zelk_decompress(decoder, data, n);
	}
	// One read into the whole buffer from its start; NUL-terminated.
	ssize_t read_all()
	{
		ssize_t n = zelk_tcp_read(conn->tcp, buf->data, buf->capacity);
		buf->length = n > 0 ? (size_t)n : 0;
		buf->data[buf->length] = 0;
		return n;
	}
	// One read behind the bytes buffered.
	ssize_t read_more()
	{
		ssize_t n = zelk_tcp_read(conn->tcp, buf->data + buf->length, buf->capacity - buf->length);
		if (n > 0) {
			buf->length += (size_t)n;
			buf->data[buf->length] = 0;
		}
		return n;
	}

	char *header_end(zelk_http_request *req);
	void by_length();
	void until_close();
	void chunked();
	const char *size_line(size_t &p, const char *url);
	void last_chunk(size_t data);
	bool finish_chunk(size_t data, uint64_t size, const char *url);
	bool trailer(size_t from);
};

// The end of the header block ("\r\n\r\n"): searches what is buffered, then reads more. NULL
// when the stream ends first, or the header grows too large or memory runs out (logged).
char *body_reader::header_end(zelk_http_request *req)
{
	size_t searched = 0; // bytes searched already: a terminator may begin in their last 3
	for (;;) {
		if (buf->length > 3) {
			size_t from = searched > 4 ? searched - 3 : 0;
			if (void *end = memmem(buf->data + from, buf->length - from, "\r\n\r\n", 4))
				return static_cast<char *>(end);
			if (buf->length >= max_header_size) {
				zelk_error_printf(_("Response header larger than %zu bytes\n"),
				                  max_header_size);
				return nullptr;
			}
			if (!grow(buf)) {
				zelk_error_printf(_("Failed to allocate %zu bytes\n"),
				                  buf->capacity + grow_step);
				return nullptr;
			}
		}
		searched = buf->length;
		if (read_more() <= 0)
			return nullptr;
		req->first_response_start = zelk_get_timemillis();
	}
}

void body_reader::by_length()
{
	request_url url(resp->req);
	uint64_t expected = (uint64_t)resp->content_length, received = buf->length;
	feed(buf->data, buf->length);
	ssize_t n = 0;
	while (received < expected && !is_aborted(conn)) {
		if ((n = read_all()) <= 0)
			break;
		received += (uint64_t)n;
		resp->cur_downloaded += n;
		feed(buf->data, (size_t)n);
	}
	if (n < 0)
		zelk_error_printf(_("Failed to read %zd bytes (%d) (%s)\n"), n, errno, url.c_str());
	if (received < expected) {
		mark_inconsistent(resp);
		zelk_error_printf(_("Just got %zu of %zu bytes (%s)\n"), (size_t)received, (size_t)expected,
		                  url.c_str());
	} else if (received > expected) {
		mark_inconsistent(resp);
		zelk_error_printf(_("Body too large: %zu instead of %zu bytes (%s)\n"), (size_t)received,
		                  (size_t)expected, url.c_str());
	}
	resp->content_length = (int64_t)received;
}

void body_reader::until_close()
{
	uint64_t received = buf->length;
	feed(buf->data, buf->length);
	ssize_t n = 0;
	bool aborted = false;
	for (;;) {
		if (is_aborted(conn)) {
			aborted = true;
			break;
		}
		if ((n = read_all()) <= 0)
			break;
		received += (uint64_t)n;
		resp->cur_downloaded += n;
		feed(buf->data, (size_t)n);
	}
	// only an orderly close ends such a body; an error, a time-out or an abort cut it
	if (aborted || n < 0 || !zelk_tcp_stream_ended(conn->tcp)) {
		request_url url(resp->req);
		zelk_error_printf(_("Body cut after %zu bytes: the connection did not close in order (%s)\n"),
		                  (size_t)received, url.c_str());
		resp->length_inconsistent = 1;
	}
	resp->keep_alive = false;
	resp->content_length = (int64_t)received;
}

// Reads until "\r\n\r\n" shows in the bytes from offset from on, keeping the last three bytes
// of each read so a terminator split across reads is found. False when the stream ended first.
bool body_reader::trailer(size_t from)
{
	zelk_debug_printf("reading trailer\n");
	for (;;) {
		if (memmem(buf->data + from, buf->length - from, "\r\n\r\n", 4)) {
			zelk_debug_printf("end of trailer\n");
			return true;
		}
		size_t keep = std::min<size_t>(3, buf->length - from);
		memmove(buf->data, buf->data + buf->length - keep, keep);
		buf->length = keep;
		from = 0;
		if (is_aborted(conn) || read_more() <= 0)
			return false;
	}
}

// Reads until the size line at p has its CR LF buffered; its CR, or NULL when the body ends
// first. Unparsed bytes move to the buffer start before a read, so p may become 0.
const char *body_reader::size_line(size_t &p, const char *url)
{
	for (;;) {
		auto cr = static_cast<const char *>(memchr(buf->data + p, '\r', buf->length - p));
		if (cr && cr + 1 < buf->data + buf->length && cr[1] == '\n')
			return cr;
		if (buf->length - p > max_chunk_line) {
			zelk_error_printf(_("Chunk size line longer than %zu bytes (%s)\n"), max_chunk_line,
			                  url);
			return nullptr;
		}
		if (is_aborted(conn))
			return nullptr;
		if (p) {
			memmove(buf->data, buf->data + p, buf->length - p);
			buf->length -= p;
			buf->data[buf->length] = 0;
			p = 0;
		}
		if (!grow(buf)) {
			zelk_error_printf(_("Failed to allocate %zu bytes (%s)\n"), buf->capacity + grow_step,
			                  url);
			return nullptr;
		}
		if (read_more() <= 0)
			return nullptr;
	}
}

// The size of the chunk whose size line runs from line to cr: hexadecimal digits, after blanks
// and a sign, up to the line's end, a blank or an extension's ';'. Anything else (a "0x" prefix
// too) and a size beyond 64 bits are refused (logged).
bool chunk_size(const char *line, const char *cr, long long *size, const char *url)
{
	const char *s = line;
	while (s < cr && ascii_isspace((unsigned char)*s))
		s++;
	bool negative = s < cr && *s == '-';
	if (s < cr && (*s == '+' || *s == '-'))
		s++;
	const char *digits = s;
	uint64_t value = 0;
	bool in_range = true;
	for (; s < cr && ascii_isxdigit((unsigned char)*s); s++) {
		unsigned d = (unsigned)hex_value((unsigned char)*s);
		if (value > ((uint64_t)INT64_MAX - d) / 16)
			in_range = false;
		value = value * 16 + d;
	}
	if (s == digits || !in_range || (s < cr && *s != ';' && *s != ' ' && *s != '\t')) {
		zelk_error_printf(_("Failed to convert chunk size '%.31s' (%s)\n"), line, url);
		return false;
	}
	*size = negative ? -(long long)value : (long long)value;
	return true;
}

// The last chunk's size line ends at data: the body ends with CR LF or after a trailer.
void body_reader::last_chunk(size_t data)
{
	if (buf->length - data >= 2 && buf->data[data] == '\r' && buf->data[data + 1] == '\n')
		return;
	// the size line's own CR LF belongs to the terminator when the trailer is empty
	if (!trailer(data - 2))
		resp->keep_alive = false;
}

// A chunk of size bytes whose data start at data but that is not wholly buffered: feeds what
// is there, then reads the rest of the data and the CR LF after it. On success the bytes behind
// that CR LF are at the buffer start; false when the body ends first or the CR LF is wrong.
bool body_reader::finish_chunk(size_t data, uint64_t size, const char *url)
{
	// all buffered bytes are data, unless the data are complete and only their CR LF is cut
	size_t have = std::min<uint64_t>(buf->length - data, size);
	feed(buf->data + data, have);
	resp->cur_downloaded += (int64_t)have;
	// what is still to come: the missing data bytes plus the 2 bytes of the CR LF, less the
	// part of the CR LF (only ever its CR) that is already buffered
	uint64_t remaining = (uint64_t)data + size + 2 - buf->length;
	zelk_debug_printf("need at least %zu more bytes\n", (size_t)remaining);
	for (;;) {
		if (is_aborted(conn))
			return false;
		ssize_t n = read_all();
		if (n <= 0)
			return false;
		if ((uint64_t)n < remaining) {
			remaining -= (uint64_t)n;
			// 2 or more still to come: the CR LF is all ahead, every byte read is data;
			// 1 to come: only the LF is missing, so the last byte read was the CR
			size_t fed = remaining >= 2 ? (size_t)n : (size_t)n - 1;
			feed(buf->data, fed);
			resp->cur_downloaded += (int64_t)fed;
			continue;
		}
		// this read holds the rest: r - 2 data bytes, then CR LF (or just the LF when r is 1)
		size_t r = (size_t)remaining;
		if (r != 1 && (buf->data[r - 2] != '\r' || buf->data[r - 1] != '\n')) {
			zelk_error_printf(_("Expected end-of-chunk not found (%s)\n"), url);
			return false;
		}
		zelk_debug_printf("chunk completed\n");
		if (r > 2) {
			feed(buf->data, r - 2);
			resp->cur_downloaded += (int64_t)(r - 2);
		}
		memmove(buf->data, buf->data + r, (size_t)n - r);
		buf->length = (size_t)n - r;
		buf->data[buf->length] = 0;
		return true;
	}
}

void body_reader::chunked()
{
	request_url url(resp->req);
	size_t p = 0;
	bool complete = false;

	for (;;) {
		const char *cr = size_line(p, url.c_str());
		long long size;
		if (!cr || !chunk_size(buf->data + p, cr, &size, url.c_str()))
			break;
		size_t data = (size_t)(cr + 2 - buf->data);
		if (size == 0) {
			complete = true;
			last_chunk(data);
			break;
		}
		if ((unsigned long long)size > 9223372036854775805ULL) {
			zelk_error_printf(_("Chunk size overflow: %llX (%s)\n"), (unsigned long long)size,
			                  url.c_str());
			break;
		}
		// the next size line follows the data and their CR LF
		uint64_t next = (uint64_t)data + (uint64_t)size + 2;
		if (next <= buf->length) {
			resp->cur_downloaded += size;
			feed(buf->data + data, (size_t)size);
			p = (size_t)next;
			continue;
		}
		if (!finish_chunk(data, (uint64_t)size, url.c_str()))
			break;
		p = 0;
	}

	if (!complete) {
		// retried by the caller rather than saved as whole
		mark_inconsistent(resp);
		zelk_error_printf(_("Chunked body ended before its last chunk (%s)\n"), url.c_str());
	}
}

bool is_method(const zelk_http_request *req, const char *method)
{
	return !zelk_strcasecmp_ascii(req->method, method);
}

zelk_http_response *get_response(zelk_http_connection *conn)
{
	zelk_http_request *req = static_cast<zelk_http_request *>(zelk_vector_get(conn->pending_requests, 0));
	zelk_debug_printf("### req %p pending requests = %d\n", (void *)req,
	                  zelk_vector_size(conn->pending_requests));
	if (!req)
		return nullptr;
	zelk_vector_remove_nofree(conn->pending_requests, 0);

	zelk_buffer *buf = conn->buffer;
	zelk_http_response *resp = nullptr;
	zelk_decompressor *decoder = nullptr;
	auto finish = scope_exit([&] {
		if (resp) {
			resp->response_end = zelk_get_timemillis();
			// a peer that has ended the stream takes no further request
			if (resp->keep_alive && zelk_tcp_stream_ended(conn->tcp))
				resp->keep_alive = false;
		}
		zelk_decompress_close(decoder);
	});

	// header phase; bytes left from an earlier response are not carried over
	body_reader body{conn, nullptr, nullptr, buf};
	buf->length = 0;
	buf->data[0] = 0;
	for (;;) {
		char *end = body.header_end(req);
		if (!end)
			return nullptr;
		*end = 0;
		size_t header_len = (size_t)(end - buf->data);
		if (debug_active())
			trace_masked("got header", header_len, buf->data, strnlen(buf->data, header_len),
			             "\n\n");
		zelk_buffer *header = nullptr;
		if (req->response_keepheader) {
			if ((header = zelk_buffer_alloc(header_len + 2))) {
				zelk_buffer_memcpy(header, buf->data, header_len);
				zelk_buffer_memcat(header, "\r\n", 2);
			}
		}
		if (!(resp = zelk_http_parse_response_header(buf->data))) {
			zelk_buffer_free(&header);
			return nullptr;
		}
		// framing in doubt (lengths that differ): the body runs until close
		if (resp->length_inconsistent)
			resp->keep_alive = false;

		// the body (or the next header) starts behind the terminator
		size_t rest = buf->length - header_len - 4;
		memmove(buf->data, end + 4, rest);
		buf->length = rest;
		buf->data[rest] = 0;

		if (resp->code >= 100 && resp->code <= 199) {
			zelk_buffer_free(&header);
			zelk_http_free_response(&resp);
			continue;
		}
		resp->header = header;
		break;
	}

	resp->req = req;
	if (zelk_server_stats_callback cb = server_stats_callback.load())
		cb(conn, resp);
	if (req->header_callback)
		req->header_callback(resp, req->header_user_data);

	if (is_method(req, "HEAD"))
		return resp;
	http_fix_broken_server_encoding(resp);

	if (resp->code == 416) // an unread body must not be taken for the next response
		resp->keep_alive = false;
	if (resp->code == 204 || resp->code == 304 || resp->code == 416 ||
	    (resp->transfer_encoding != ZELK_TRANSFER_ENCODING_CHUNKED && resp->content_length_valid &&
	     resp->content_length == 0))
		return resp;

	decoder = zelk_decompress_open(resp->content_encoding, http_get_body_cb, resp);
	if (!decoder) {
		mark_inconsistent(resp);
		return resp;
	}
	zelk_decompress_set_error_handler(decoder, http_decompress_error_handler_cb);
	body.resp = resp;
	body.decoder = decoder;

	if (resp->transfer_encoding == ZELK_TRANSFER_ENCODING_CHUNKED) {
		zelk_debug_printf("method 1 %zu %zu:\n", buf->length, buf->capacity);
		// the chunk loop counts the data bytes itself
		body.chunked();
	} else if (resp->content_length_valid && !req->response_ignorelength) {
		zelk_debug_printf("method 2\n");
		resp->cur_downloaded = (int64_t)buf->length;
		body.by_length();
	} else {
		zelk_debug_printf("method 3\n");
		resp->cur_downloaded = (int64_t)buf->length;
		body.until_close();
	}
	return resp;
}

} // namespace

// ---- module ----

int zelk_http_init(void)
{
	ensure_init();
	return 0;
}

void zelk_http_exit(void)
{
	http_exit();
}

void zelk_server_set_stats_callback(zelk_server_stats_callback fn)
{
	server_stats_callback = fn;
}

// ---- proxies ----

int zelk_http_set_http_proxy(const char *list, const char *encoding)
{
	return set_proxies(&http_proxies, list, encoding);
}

int zelk_http_set_https_proxy(const char *list, const char *encoding)
{
	return set_proxies(&https_proxies, list, encoding);
}

int zelk_http_set_no_proxy(const char *list, const char *encoding)
{
	zelk_vector_free(&no_proxies);
	if (!list)
		return -1;
	if (!(no_proxies = zelk_vector_create(8, nullptr)))
		return ZELK_E_NO_MEMORY;
	zelk_vector_set_destructor(no_proxies, free_text_elem);

	for_each_item(list, [&](const char *item, size_t len) {
		if (len < 1 || len > 255)
			return;
		while (len && ascii_isspace((unsigned char)*item))
			item++, len--;
		if (!len)
			return;
		char text[256];
		memcpy(text, item, len);
		text[len] = 0;
		zelk_strtolower(text);

		char *utf8 = zelk_str_needs_encoding(text) ? zelk_str_to_utf8(text, encoding) : nullptr;
		const char *name = utf8 ? utf8 : text;
		const char *ascii = zelk_str_to_ascii(name);
		char *copy = ascii != name ? const_cast<char *>(ascii) : zelk_strdup(name);
		zelk_free(utf8);
		if (copy && zelk_vector_add(no_proxies, copy) < 0)
			zelk_free(copy);
	});
	return 0;
}

const zelk_vector *zelk_http_get_no_proxy(void)
{
	return no_proxies;
}

int zelk_http_match_no_proxy(const zelk_vector *patterns, const char *host)
{
	if (!host || zelk_vector_size(patterns) <= 0)
		return 0;

	unsigned char addr4[4], addr6[16];
	bool is_v4 = inet_pton(AF_INET, host, addr4) == 1;
	bool is_v6 = !is_v4 && inet_pton(AF_INET6, host, addr6) == 1;
	size_t host_len = strlen(host);

	for (int i = 0; i < zelk_vector_size(patterns); i++) {
		const char *pattern = static_cast<const char *>(zelk_vector_get(patterns, i));
		if (!strcmp(pattern, host))
			return 1;
		if (is_v4 && range_matches(pattern, addr4, AF_INET, 32))
			return 1;
		if (is_v6 && range_matches(pattern, addr6, AF_INET6, 128))
			return 1;
		size_t len = strlen(pattern);
		if (*pattern == '.' && host_len >= len && !memcmp(host + host_len - len, pattern, len))
			return 1;
	}
	return 0;
}

// ---- connections ----

int zelk_http_open(zelk_http_connection **out, const zelk_iri *iri)
{
	if (!out)
		return ZELK_E_INVALID_VALUE;
	if (!iri) {
		*out = nullptr;
		return ZELK_E_INVALID_VALUE;
	}
	auto conn = static_cast<zelk_http_connection *>(zelk_calloc(1, sizeof(zelk_http_connection)));
	if (!(*out = conn))
		return ZELK_E_NO_MEMORY;

	// the statistics callback may see the connection before it is connected
	conn->host = zelk_strdup(iri->host);
	conn->port = iri->port;
	conn->scheme = iri->scheme;
	conn->tcp = zelk_tcp_init();
	if (!conn->host || !conn->tcp) {
		zelk_http_close(out);
		return ZELK_E_NO_MEMORY;
	}
	// an abort also ends the connect, and every read and write already waiting
	conn->tcp->abort_check = tcp_abort_check;
	conn->tcp->abort_ctx = conn;

	const char *host = iri->host;
	uint16_t port = iri->port;
	bool tls = iri->scheme == ZELK_IRI_SCHEME_HTTPS, tunnel = false;

	if (!zelk_http_match_no_proxy(no_proxies, iri->host)) {
		const zelk_iri *proxy = nullptr;
		bool from_list = false;
		if (iri->scheme == ZELK_IRI_SCHEME_HTTP && http_proxies) {
			from_list = true;
			if ((proxy = next_proxy(http_proxies, &next_http_proxy))) {
				conn->proxied = 1;
				conn->proxy = proxy;
			}
		} else if (iri->scheme == ZELK_IRI_SCHEME_HTTPS && https_proxies) {
			from_list = true;
			if ((proxy = next_proxy(https_proxies, &next_https_proxy)))
				tunnel = true;
		}
		if (from_list && !proxy) {
			zelk_http_close(out);
			return -1;
		}
		if (proxy) {
			host = proxy->host;
			port = proxy->port;
			tls = proxy->scheme == ZELK_IRI_SCHEME_HTTPS;
			if (tunnel && tls && iri->scheme == ZELK_IRI_SCHEME_HTTPS) {
				// the target's TLS would have to run inside the proxy's TLS session
				zelk_error_printf(_("Cannot reach %s through the TLS proxy %s: TLS inside a "
				                    "TLS tunnel is not supported\n"),
				                  iri->host, proxy->host);
				zelk_http_close(out);
				return ZELK_E_UNSUPPORTED;
			}
		}
	}

	if (tls) {
		zelk_tcp_set_ssl(conn->tcp, true);
		zelk_tcp_set_ssl_hostname(conn->tcp, host);
	}

	int rc = zelk_tcp_connect(conn->tcp, host, port);
	if (rc) {
		report_certificate_error(conn, rc);
		zelk_http_close(out);
		return rc;
	}

	if (tunnel) {
		if ((rc = establish_proxy_connect(conn->tcp, iri->host, iri->port))) {
			zelk_http_close(out);
			return rc;
		}
		if (iri->scheme == ZELK_IRI_SCHEME_HTTPS) {
			zelk_tcp_set_ssl(conn->tcp, true);
			zelk_tcp_set_ssl_hostname(conn->tcp, iri->host);
			if ((rc = zelk_tcp_tls_start(conn->tcp))) {
				report_certificate_error(conn, rc);
				zelk_http_close(out);
				return rc;
			}
		}
	}

	if (!(conn->buffer = zelk_buffer_alloc(io_buffer_size))) {
		zelk_http_close(out);
		return ZELK_E_NO_MEMORY;
	}
	conn->protocol = (uint8_t)zelk_tcp_get_protocol(conn->tcp);
	if (!tls && !conn->proxied && iri->scheme == ZELK_IRI_SCHEME_HTTP && zelk_http2_prior_knowledge())
		conn->protocol = ZELK_PROTOCOL_HTTP_2;
	if (conn->protocol == ZELK_PROTOCOL_HTTP_2) {
		if ((rc = zelk_http2_open(conn)) < 0) {
			zelk_http_close(out);
			return rc;
		}
		return 0;
	}
	if (!(conn->pending_requests = zelk_vector_create(16, nullptr))) {
		zelk_http_close(out);
		return ZELK_E_NO_MEMORY;
	}
	zelk_vector_set_destructor(conn->pending_requests, nullptr);
	return 0;
}

void zelk_http_close(zelk_http_connection **conn)
{
	if (!conn || !*conn)
		return;
	zelk_http_connection *c = *conn;
	zelk_debug_printf("closing connection\n");
	zelk_http2_close(conn);
	zelk_tcp_deinit(&c->tcp);
	xfree(c->host);
	zelk_buffer_free(&c->buffer);
	zelk_vector_clear_nofree(c->pending_requests);
	zelk_vector_free(&c->pending_requests);
	zelk_free(c);
	*conn = nullptr;
}

ssize_t zelk_http_request_to_buffer(zelk_http_request *req, zelk_buffer *buf, int proxied, int port)
{
	zelk_buffer_strcpy(buf, req->method);
	zelk_buffer_memcat(buf, " ", 1);
	if (proxied) {
		const char *scheme = zelk_iri_scheme_get_name(req->scheme);
		zelk_buffer_strcat(buf, scheme ? scheme : "");
		zelk_buffer_strcat(buf, "://");
		zelk_buffer_bufcat(buf, &req->esc_host);
		zelk_buffer_printf_append(buf, ":%d", port);
	}
	zelk_buffer_memcat(buf, "/", 1);
	zelk_buffer_bufcat(buf, &req->esc_resource);
	zelk_buffer_strcat(buf, " HTTP/1.1\r\n");

	bool has_length = false;
	for (int i = 0; i < zelk_vector_size(req->headers); i++) {
		auto param = static_cast<const zelk_http_header_param *>(zelk_vector_get(req->headers, i));
		zelk_buffer_strcat(buf, param->name);
		zelk_buffer_memcat(buf, ": ", 2);
		zelk_buffer_strcat(buf, param->value);
		if (buf->length == 0 || buf->data[buf->length - 1] != '\n')
			zelk_buffer_memcat(buf, "\r\n", 2);
		if (!zelk_strcasecmp_ascii(param->name, "Content-Length"))
			has_length = true;
	}
	bool has_body = req->body && req->body_length;
	if (has_body && !has_length)
		zelk_buffer_printf_append(buf, "Content-Length: %zu\r\n", req->body_length);
	zelk_buffer_memcat(buf, "\r\n", 2);
	if (has_body)
		zelk_buffer_memcat(buf, req->body, req->body_length);
	if (buf->alloc_failed)
		return -1;
	return (ssize_t)buf->length;
}

int zelk_http_send_request(zelk_http_connection *conn, zelk_http_request *req)
{
	if (conn->protocol == ZELK_PROTOCOL_HTTP_2)
		return zelk_http2_send_request(conn, req);
	ssize_t len = zelk_http_request_to_buffer(req, conn->buffer, conn->proxied, conn->port);
	if (len < 0) {
		zelk_error_printf(_("Failed to create request buffer\n"));
		return -1;
	}
	req->request_start = zelk_get_timemillis();
	if (zelk_tcp_write(conn->tcp, conn->buffer->data, (size_t)len) != len)
		return -1;
	if (zelk_vector_add(conn->pending_requests, req) < 0)
		return -1;

	if (debug_active()) {
		size_t shown = (size_t)len;
		if (req->debug_skip_body && req->body && req->body_length)
			shown -= req->body_length;
		trace_masked("sent", (size_t)len, conn->buffer->data, shown,
		             shown != (size_t)len ? "<body skipped>" : "");
	}
	return 0;
}

zelk_http_response *zelk_http_get_response_cb(zelk_http_connection *conn)
{
	if (conn->protocol == ZELK_PROTOCOL_HTTP_2)
		return zelk_http2_get_response_cb(conn, server_stats_callback.load());
	return get_response(conn);
}

zelk_http_response *zelk_http_get_response(zelk_http_connection *conn)
{
	zelk_http_response *resp = zelk_http_get_response_cb(conn);
	// a body cut or dropped says nothing about the length the server sent
	if (resp && resp->req && resp->body && !resp->length_inconsistent && is_method(resp->req, "GET"))
		resp->content_length = (int64_t)resp->body->length;
	return resp;
}

void zelk_http_abort_connection(zelk_http_connection *conn)
{
	if (conn)
		conn->aborted = true;
	else
		abort_indicator = true;
}

int http_connection_is_aborted(const zelk_http_connection *conn)
{
	return is_aborted(conn) ? 1 : 0;
}

// ---- decoder glue ----

int http_get_body_cb(void *response, const char *data, size_t length)
{
	auto resp = static_cast<zelk_http_response *>(response);
	zelk_http_request *req = resp->req;
	if (req && req->body_callback)
		req->body_callback(resp, req->body_user_data, data, length);
	return 0;
}

void http_decompress_error_handler_cb(zelk_decompressor *decoder, int)
{
	auto resp = static_cast<zelk_http_response *>(zelk_decompress_get_context(decoder));
	if (!resp)
		return;
	// a body that does not decode is no complete file
	mark_inconsistent(resp);
	if (resp->req)
		zelk_error_printf(_("Decompress failed [host: %s - resource: %s]\n"),
		                  resp->req->esc_host.data, resp->req->esc_resource.data);
}

void http_set_next_proxy_index(unsigned index)
{
	if (!ensure_init())
		return;
	zelk_thread_mutex_lock(proxy_mutex);
	next_http_proxy = next_https_proxy = index - 1;
	zelk_thread_mutex_unlock(proxy_mutex);
}

void http_fix_broken_server_encoding(zelk_http_response *resp)
{
	if (resp->content_encoding != ZELK_CONTENT_ENCODING_GZIP)
		return;
	bool gzip_type =
	        resp->content_type && (!zelk_strcasecmp_ascii(resp->content_type, "application/x-gzip") ||
	                               !zelk_strcasecmp_ascii(resp->content_type, "application/gzip") ||
	                               !zelk_strcasecmp_ascii(resp->content_type, "application/gunzip"));
	bool gzip_name = false;
	if (resp->req) {
		// the extension of the path: a query is no part of the file's name
		std::string_view path(resp->req->esc_resource.data, resp->req->esc_resource.length);
		path = path.substr(0, path.find('?'));
		size_t dot = path.rfind('.');
		std::string_view ext = dot == path.npos ? std::string_view() : path.substr(dot);
		auto is = [ext](std::string_view name) {
			return ext.size() == name.size() &&
			       !zelk_strncasecmp_ascii(ext.data(), name.data(), name.size());
		};
		gzip_name = is(".gz") || is(".tgz");
	}
	if (gzip_type || gzip_name) {
		zelk_debug_printf("Broken server configuration gzip workaround triggered\n");
		resp->content_encoding = ZELK_CONTENT_ENCODING_IDENTITY;
	}
}
