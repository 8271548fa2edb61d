// HTTP request and response records, their options, headers and release.
#include "private.h"

#include <cstddef>

using namespace zelk;

// The program reads these records directly: their layout is part of the interface.
static_assert(offsetof(zelk_http_request, headers) < offsetof(zelk_http_request, body));
// The order checks fix only which field of a pair comes first, not its exact offset. A field added
// between the two still passes, so a build without errors does not prove that the layout is
// unchanged.
static_assert(offsetof(zelk_http_request, body_user_data) < offsetof(zelk_http_request, esc_resource));
static_assert(offsetof(zelk_http_request, esc_host) < offsetof(zelk_http_request, body_length));
static_assert(offsetof(zelk_http_request, scheme) < offsetof(zelk_http_request, resource_storage));
static_assert(offsetof(zelk_http_request, method) < offsetof(zelk_http_request, request_start));
static_assert(sizeof(zelk_http_request::resource_storage) == 256);
static_assert(sizeof(zelk_http_request::host_storage) == 64);
// Seven characters and the NUL; zelk_http_create_request derives its length check from this size.
static_assert(sizeof(zelk_http_request::method) == 8);

static_assert(offsetof(zelk_http_response, req) == 0);
static_assert(offsetof(zelk_http_response, challenges) < offsetof(zelk_http_response, hpkp));
static_assert(offsetof(zelk_http_response, etag) < offsetof(zelk_http_response, header));
static_assert(offsetof(zelk_http_response, response_end) < offsetof(zelk_http_response, content_length));
static_assert(offsetof(zelk_http_response, hsts_maxage) < offsetof(zelk_http_response, reason));
static_assert(offsetof(zelk_http_response, icy_metaint) < offsetof(zelk_http_response, major));
static_assert(offsetof(zelk_http_response, code) < offsetof(zelk_http_response, transfer_encoding));
static_assert(offsetof(zelk_http_response, content_encoding) < offsetof(zelk_http_response, keep_alive));
static_assert(sizeof(zelk_http_response::reason) == 32);
static_assert(sizeof(zelk_http_response::content_length) == 8);
static_assert(sizeof(zelk_http_response::code) == 2);

static_assert(offsetof(zelk_http_link, uri) == 0);
static_assert(offsetof(zelk_http_link, pri) < offsetof(zelk_http_link, rel));
static_assert(offsetof(zelk_http_challenge, auth_scheme) < offsetof(zelk_http_challenge, params));

namespace {

// A header name or value must not be able to add a line to the request.
bool is_clean(const char *s, size_t n) { return !memchr(s, '\r', n) && !memchr(s, '\n', n) && !memchr(s, 0, n); }

// Releases the two texts but not the record that holds them, which zelk_http_free_param frees
// afterwards.
void free_param_texts(zelk_http_header_param *param)
{
	xfree(param->name);
	xfree(param->value);
}

void key_error(const char *function, int key)
{
	zelk_error_printf(_("%s: Unknown key %d (or value must not be an integer)\n"), function, key);
}

// Appends a pair taking over name and value; frees both on failure.
int add_pair(zelk_http_request *req, char *name, char *value)
{
	auto param = static_cast<zelk_http_header_param *>(zelk_malloc(sizeof(zelk_http_header_param)));
	// name or value is null when the caller's zelk_strdup failed. Testing them here lets callers
	// pass both results on unchecked, and whichever of the three did get allocated is released.
	if (!param || !name || !value) {
		zelk_free(param);
		zelk_free(name);
		zelk_free(value);
		return ZELK_E_NO_MEMORY;
	}
	param->name = name;
	param->value = value;
	// Both fields are set before this call, so that on failure zelk_http_free_param can release
	// the record and its texts together.
	if (zelk_vector_add(req->headers, param) < 0) {
		zelk_http_free_param(param);
		return ZELK_E_NO_MEMORY;
	}
	return 0;
}

} // namespace

// The collector's user data is its size limit (0: none), so that it needs no state of its own.
// A piece that cannot be kept drops the whole body: what is left is no body rather than one
// with a hole, and the response is marked inconsistent.
int zelk_http_collect_body(zelk_http_response *resp, void *user_data, const char *data, size_t length)
{
	size_t limit = (size_t)(uintptr_t)user_data;
	if (!resp->body) {
		// dropped, or inconsistent before it began: a later piece must not start a new body
		if (resp->length_inconsistent)
			return 0;
		// A small limit is also the starting capacity: 5000 allocates 5000 bytes, while 0 or
		// anything from 102400 up starts with 102400.
		if (!(resp->body = zelk_buffer_alloc(limit && limit < 102400 ? limit : 102400))) {
			resp->length_inconsistent = 1;
			return 0;
		}
	}
	// With limit 100 and 80 bytes held, a piece of 50 exceeds the 20 left: 20 bytes are kept, the
	// response is marked and the message is printed. A next piece of 10 exceeds the 0 left, is cut
	// to nothing and prints no second message.
	if (limit && length > limit - resp->body->length) {
		// Has to be worked out before the flag is set below, otherwise the first cut would look
		// like a repeated one and go unreported.
		bool already_cut = resp->body->length == limit && resp->length_inconsistent;
		length = limit - resp->body->length;
		if (!already_cut) {
			resp->length_inconsistent = 1;
			if (resp->req)
				zelk_error_printf(_("Body longer than %zu bytes, cut there [host: %s - "
				                    "resource: %s]\n"),
				                  limit, resp->req->esc_host.data,
				                  resp->req->esc_resource.data);
		}
	}
	zelk_buffer_memcat(resp->body, data, length);
	if (resp->body->alloc_failed) {
		zelk_buffer_free(&resp->body);
		resp->length_inconsistent = 1;
	}
	// Returns 0 on every path, even for a cut or dropped body: callers must look at
	// length_inconsistent to learn of the loss.
	return 0;
}

// Reinstalls the built-in collector, so a callback set earlier with zelk_http_request_set_body_cb
// is replaced along with its user data.
void zelk_http_request_set_body_limit(zelk_http_request *req, size_t limit)
{
	req->body_callback = zelk_http_collect_body;
	// The number itself travels in the pointer; it is never dereferenced and there is nothing to
	// free.
	req->body_user_data = (void *)(uintptr_t)limit;
}

zelk_http_request *zelk_http_create_request(const zelk_iri *iri, const char *method)
{
	size_t method_len = strlen(method);
	// "OPTIONS" with its 7 characters just fits, "PROPFIND" with 8 is refused. Line breaks are
	// refused because the method becomes part of the request text.
	if (method_len > sizeof(((zelk_http_request *)nullptr)->method) - 1 || !is_clean(method, method_len)) {
		zelk_error_printf(_("Invalid HTTP request method '%s'\n"), method);
		return nullptr;
	}

	// Zeroed memory matters: the options start switched off, and the null body_user_data means no
	// size limit for the default collector.
	auto req = static_cast<zelk_http_request *>(zelk_calloc(1, sizeof(zelk_http_request)));
	if (!req)
		return nullptr;
	// Both buffers start in arrays inside the record itself, so a request must not be copied or
	// moved as plain bytes.
	zelk_buffer_init(&req->esc_resource, req->resource_storage, sizeof(req->resource_storage));
	zelk_buffer_init(&req->esc_host, req->host_storage, sizeof(req->host_storage));
	req->scheme = (zelk_iri_scheme)iri->scheme;
	memcpy(req->method, method, method_len + 1);

	// For the path "a b" and the query "x=1" this gives "a%20b?x=1". There is no leading '/', as
	// the parser drops it from the path.
	zelk_iri_get_escaped_resource(iri, &req->esc_resource);
	// The parsed host has lost its brackets. They are put back so that a port can follow, as in
	// "[::1]:8080"; the escaping branch would turn each ':' into "%3A".
	if (zelk_ip_is_family(iri->host, ZELK_NET_FAMILY_IPV6))
		zelk_buffer_printf_append(&req->esc_host, "[%s]", iri->host);
	else
		zelk_iri_get_escaped_host(iri, &req->esc_host);

	req->headers = zelk_vector_create(8, nullptr);
	// a lambda of the vector's own destructor type: a call through a cast pointer is undefined
	zelk_vector_set_destructor(req->headers,
				   [](void *p) { zelk_http_free_param(static_cast<zelk_http_header_param *>(p)); });

	// servers on other ports build their redirects from the Host header (RFC 9110 7.2)
	int rc;
	if (iri->port != zelk_iri_scheme_default_port(iri->scheme))
		rc = zelk_http_add_header_printf(req, "Host", "%s:%hu", req->esc_host.data, iri->port);
	else
		rc = zelk_http_add_header(req, "Host", req->esc_host.data);
	// One check serves all the steps above, since the buffers only note a failed growth in
	// alloc_failed. The release function copes with a partly built request.
	if (!req->headers || rc < 0 || req->esc_resource.alloc_failed || req->esc_host.alloc_failed) {
		zelk_http_free_request(&req);
		return nullptr;
	}
	req->body_callback = zelk_http_collect_body;
	return req;
}

zelk_http_request *zelk_http_request_set_header_cb(zelk_http_request *req, zelk_http_header_callback cb,
						   void *user_data)
{
	req->header_callback = cb;
	req->header_user_data = user_data;
	return req;
}

// The callback takes the place of the default collector, so resp->body is no longer filled by it.
// A limit set before is lost too, because it lives in the same body_user_data field.
zelk_http_request *zelk_http_request_set_body_cb(zelk_http_request *req, zelk_http_body_callback cb, void *user_data)
{
	req->body_callback = cb;
	req->body_user_data = user_data;
	return req;
}

void zelk_http_request_set_int(zelk_http_request *req, int key, int value)
{
	switch (key) {
	// Any non-zero value counts as on, so setting 5 stores the same as setting 1.
	case ZELK_HTTP_KEEP_RESPONSE_HEADER: req->response_keepheader = value != 0; break;
	case ZELK_HTTP_IGNORE_CONTENT_LENGTH: req->response_ignorelength = value != 0; break;
	default: key_error("zelk_http_request_set_int", key); break;
	}
}

int zelk_http_request_get_int(zelk_http_request *req, int key)
{
	switch (key) {
	case ZELK_HTTP_KEEP_RESPONSE_HEADER: return req->response_keepheader;
	case ZELK_HTTP_IGNORE_CONTENT_LENGTH: return req->response_ignorelength;
	default: key_error("zelk_http_request_get_int", key); return -1;
	}
}

// The request only keeps the pointer: zelk_http_free_request does not release it, so its owner
// must.
void zelk_http_request_set_ptr(zelk_http_request *req, int key, void *value)
{
	if (key == ZELK_HTTP_USER_DATA)
		req->user_data = value;
	else
		key_error("zelk_http_request_set_ptr", key);
}

void *zelk_http_request_get_ptr(zelk_http_request *req, int key)
{
	if (key == ZELK_HTTP_USER_DATA)
		return req->user_data;
	// Null is also the answer when no user data was set; only the logged error tells an unknown
	// key apart.
	key_error("zelk_http_request_get_ptr", key);
	return nullptr;
}

// Takes over body without copying it: zelk_http_free_request frees it, so it must come from the
// library's allocator and not be a literal or a local array. A null mimetype adds no Content-Type
// header.
zelk_http_request *zelk_http_request_set_body(zelk_http_request *req, const char *mimetype, char *body, size_t length)
{
	if (mimetype)
		zelk_http_add_header(req, "Content-Type", mimetype);
	req->body = body;
	req->body_length = length;
	return req;
}

// Appends without looking for the same name, so adding a header twice keeps both. The texts are
// copied and stay the caller's.
int zelk_http_add_header(zelk_http_request *req, const char *name, const char *value)
{
	if (!name || !value || !is_clean(name, strlen(name)) || !is_clean(value, strlen(value)))
		return ZELK_E_INVALID_VALUE;
	return add_pair(req, zelk_strdup(name), zelk_strdup(value));
}

int zelk_http_add_header_vprintf(zelk_http_request *req, const char *name, const char *fmt, va_list args)
{
	if (!name || !is_clean(name, strlen(name)))
		return ZELK_E_INVALID_VALUE;
	char *value = nullptr;
	ssize_t len = zelk_vasprintf(&value, fmt, args);
	if (len < 0)
		return ZELK_E_NO_MEMORY;
	// The value is checked after formatting, since the arguments can bring in a line break that
	// fmt does not show. Using len instead of strlen also finds a NUL written by "%c".
	if (!is_clean(value, (size_t)len)) {
		zelk_free(value);
		return ZELK_E_INVALID_VALUE;
	}
	// value is handed over, not copied; add_pair frees it if the name's copy or the append fails.
	return add_pair(req, zelk_strdup(name), value);
}

int zelk_http_add_header_printf(zelk_http_request *req, const char *name, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int rc = zelk_http_add_header_vprintf(req, name, fmt, args);
	va_end(args);
	return rc;
}

int zelk_http_add_header_param(zelk_http_request *req, const zelk_http_header_param *param)
{
	return zelk_http_add_header(req, param->name, param->value);
}

void zelk_http_free_param(zelk_http_header_param *param)
{
	if (param) {
		free_param_texts(param);
		zelk_free(param);
	}
}

void zelk_http_free_link(zelk_http_link *link)
{
	if (link) {
		xfree(link->uri);
		xfree(link->type);
		zelk_free(link);
	}
}

void zelk_http_free_digest(zelk_http_digest *digest)
{
	if (digest) {
		xfree(digest->algorithm);
		xfree(digest->encoded_digest);
		zelk_free(digest);
	}
}

void zelk_http_free_challenge(zelk_http_challenge *challenge)
{
	if (challenge) {
		xfree(challenge->auth_scheme);
		zelk_stringmap_free(&challenge->params);
		zelk_free(challenge);
	}
}

// These four release the elements through whatever destructor was set on the vector, so the code
// that creates a vector decides how its entries are freed.
void zelk_http_free_links(zelk_vector **links) { zelk_vector_free(links); }
void zelk_http_free_digests(zelk_vector **digests) { zelk_vector_free(digests); }
void zelk_http_free_challenges(zelk_vector **challenges) { zelk_vector_free(challenges); }
void zelk_http_free_cookies(zelk_vector **cookies) { zelk_vector_free(cookies); }

void zelk_http_free_hpkp_entries(zelk_hpkp **hpkp)
{
	if (hpkp) {
		zelk_hpkp_free(*hpkp);
		*hpkp = nullptr;
	}
}

// Accepts null and clears the caller's pointer, so a second call with the same variable does
// nothing.
void zelk_http_free_request(zelk_http_request **req)
{
	if (!req || !*req)
		return;
	zelk_http_request *r = *req;
	// The buffers go before the record, because their initial storage lies inside it.
	zelk_buffer_deinit(&r->esc_resource);
	zelk_buffer_deinit(&r->esc_host);
	zelk_vector_free(&r->headers);
	xfree(r->body);
	zelk_free(r);
	*req = nullptr;
}

// The request that resp->req points to is left alone and has to be freed separately.
void zelk_http_free_response(zelk_http_response **resp)
{
	if (!resp || !*resp)
		return;
	zelk_http_response *r = *resp;
	zelk_http_free_links(&r->links);
	zelk_http_free_digests(&r->digests);
	zelk_http_free_challenges(&r->challenges);
	zelk_http_free_cookies(&r->cookies);
	zelk_http_free_hpkp_entries(&r->hpkp);
	xfree(r->content_type);
	xfree(r->content_type_encoding);
	xfree(r->content_filename);
	xfree(r->location);
	xfree(r->etag);
	zelk_buffer_free(&r->header);
	zelk_buffer_free(&r->body);
	zelk_free(r);
	*resp = nullptr;
}

// The pointers returned by these getters still belong to the connection and must not be freed or
// used after it is gone. conn must not be null.
const char *zelk_http_get_host(const zelk_http_connection *conn) { return conn->host; }
uint16_t zelk_http_get_port(const zelk_http_connection *conn) { return conn->port; }
int zelk_http_get_scheme(const zelk_http_connection *conn) { return conn->scheme; }
int zelk_http_get_protocol(const zelk_http_connection *conn) { return conn->protocol; }
zelk_tcp *zelk_http_get_tcp(const zelk_http_connection *conn) { return conn->tcp; }
const zelk_iri *zelk_http_get_proxy(const zelk_http_connection *conn) { return conn->proxy; }
int zelk_http_connection_receive_only(const zelk_http_connection *conn) { return conn->goaway ? 1 : 0; }
