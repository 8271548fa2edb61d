// Answers to Basic and Digest authentication challenges.
#include "private.h"

using namespace zelk;

namespace
{

void random_cnonce(char *cnonce, size_t size)
{
	zelk_snprintf(cnonce, size, "%08x", (unsigned)zelk_random());
}

// Room for the longest hex digest of the two algorithms, SHA-256.
constexpr size_t hex_size = 65;

const char *param(const zelk_http_challenge *challenge, const char *name)
{
	void *value = nullptr;
	if (challenge->params && zelk_stringmap_get(challenge->params, name, &value))
		return static_cast<const char *>(value);
	return nullptr;
}

// The header parser keeps a quoted value's backslash escapes as written; the digest is of the
// plain text. A token holds no backslash, so undoing escapes leaves it as it is.
char *unescaped(const char *s)
{
	char *text = zelk_strdup(s);
	if (text) {
		char *out = text;
		for (const char *p = text; *p; p++) {
			if (*p == '\\' && p[1])
				p++;
			*out++ = *p;
		}
		*out = 0;
	}
	return text;
}

bool is(const char *s, const char *name)
{
	return !zelk_strcasecmp_ascii(s, name);
}

void add_basic(zelk_http_request *req, const char *header, const char *username, const char *password)
{
	// both texts on the stack unless the credentials are long
	char text_storage[256], value_storage[384];
	zelk_buffer text, value;
	zelk_buffer_init(&text, text_storage, sizeof(text_storage));
	zelk_buffer_init(&value, value_storage, sizeof(value_storage));
	scope_exit release([&] {
		zelk_buffer_deinit(&text);
		zelk_buffer_deinit(&value);
	});
	zelk_buffer_printf(&text, "%s:%s", username, password);
	size_t encoded = zelk_base64_get_encoded_length(text.length);
	zelk_buffer_strcpy(&value, "Basic ");
	if (text.alloc_failed || zelk_buffer_ensure_capacity(&value, value.length + encoded))
		return;
	value.length += zelk_base64_encode(value.data + value.length, text.data, text.length);
	zelk_http_add_header(req, header, value.data);
}

// A field's quoted-string: quotes and backslashes escaped, so that any value parses. prefix
// ends with the opening quote.
void append_quoted(zelk_buffer *buf, const char *prefix, const char *value)
{
	zelk_buffer_strcat(buf, prefix);
	for (const char *special; *(special = value + strcspn(value, "\\\"")); value = special + 1) {
		zelk_buffer_memcat(buf, value, special - value);
		char escaped[2] = {'\\', *special};
		zelk_buffer_memcat(buf, escaped, 2);
	}
	zelk_buffer_strcat(buf, value);
	zelk_buffer_memcat(buf, "\"", 1);
}

// The hex digest of the request body (empty when there is none), for qop "auth-int".
bool hash_body(zelk_digest_algorithm algorithm, const zelk_http_request *req, char *hex)
{
	unsigned char digest[32];
	if (zelk_hash_fast(algorithm, req->body ? req->body : "", req->body ? req->body_length : 0, digest))
		return false;
	zelk_memtohex(digest, zelk_hash_get_len(algorithm), hex, hex_size);
	return true;
}

void add_digest(zelk_http_request *req, const zelk_http_challenge *challenge, const char *header,
                const char *username, const char *password)
{
	const char *realm = param(challenge, "realm"), *opaque = param(challenge, "opaque"),
	           *nonce = param(challenge, "nonce"), *qop = param(challenge, "qop"),
	           *algorithm_name = param(challenge, "algorithm");

	// One qop text goes into both the hash and the header, whatever case the server wrote.
	const char *qop_text = nullptr;
	if (qop) {
		if (is(qop, "auth"))
			qop_text = "auth";
		else if (is(qop, "auth-int"))
			qop_text = "auth-int";
		else {
			zelk_error_printf(_("Unsupported quality of protection '%s'.\n"), qop);
			return;
		}
	}

	zelk_digest_algorithm algorithm = ZELK_DIGEST_MD5;
	bool sess = false;
	if (algorithm_name) {
		if (is(algorithm_name, "MD5"))
			;
		else if (is(algorithm_name, "MD5-sess"))
			sess = true;
		else if (is(algorithm_name, "SHA-256"))
			algorithm = ZELK_DIGEST_SHA256;
		else if (is(algorithm_name, "SHA-256-sess")) {
			algorithm = ZELK_DIGEST_SHA256;
			sess = true;
		} else {
			zelk_error_printf(_("Unsupported algorithm '%s'.\n"), algorithm_name);
			return;
		}
	}

	if (!realm || !nonce)
		return;
	unique_ptr<char> plain_realm(unescaped(realm)), plain_nonce(unescaped(nonce));
	unique_ptr<char> plain_opaque(opaque ? unescaped(opaque) : nullptr);
	if (!plain_realm || !plain_nonce || (opaque && !plain_opaque))
		return;
	realm = plain_realm.get();
	nonce = plain_nonce.get();
	opaque = plain_opaque.get();

	char cnonce[64] = "";
	auto make_cnonce = [&cnonce] {
		if (!*cnonce)
			zelk_http_auth_cnonce(cnonce, sizeof(cnonce));
	};

	const char *resource = req->esc_resource.data ? req->esc_resource.data : "";
	char ha1[hex_size], ha2[hex_size], response[hex_size];
	// an empty digest means hashing ran out of memory: no answer is better than a wrong one, so
	// each is checked before it feeds the next
	zelk_hash_printf_hex(algorithm, ha1, sizeof(ha1), "%s:%s:%s", username, realm, password);
	if (!*ha1)
		return;
	if (sess) {
		make_cnonce();
		char sess_ha1[hex_size];
		zelk_hash_printf_hex(algorithm, sess_ha1, sizeof(sess_ha1), "%s:%s:%s", ha1, nonce, cnonce);
		memcpy(ha1, sess_ha1, sizeof(ha1));
	}

	if (qop_text && !strcmp(qop_text, "auth-int")) {
		char body_hex[hex_size];
		if (!hash_body(algorithm, req, body_hex))
			return;
		zelk_hash_printf_hex(algorithm, ha2, sizeof(ha2), "%s:/%s:%s", req->method, resource,
		                     body_hex);
	} else
		zelk_hash_printf_hex(algorithm, ha2, sizeof(ha2), "%s:/%s", req->method, resource);

	if (qop_text) {
		make_cnonce();
		zelk_hash_printf_hex(algorithm, response, sizeof(response), "%s:%s:00000001:%s:%s:%s", ha1,
		                     nonce, cnonce, qop_text, ha2);
	} else
		zelk_hash_printf_hex(algorithm, response, sizeof(response), "%s:%s:%s", ha1, nonce, ha2);

	if (!*ha1 || !*ha2 || !*response)
		return;

	char storage[512];
	zelk_buffer value;
	zelk_buffer_init(&value, storage, sizeof(storage));
	scope_exit release([&value] { zelk_buffer_deinit(&value); });

	append_quoted(&value, "Digest username=\"", username);
	append_quoted(&value, ", realm=\"", realm);
	append_quoted(&value, ", nonce=\"", nonce);
	append_quoted(&value, ", uri=\"/", resource);
	append_quoted(&value, ", response=\"", response);
	if (qop_text) {
		zelk_buffer_printf_append(&value, ", qop=%s, nc=00000001", qop_text);
		append_quoted(&value, ", cnonce=\"", cnonce);
	}
	if (opaque)
		append_quoted(&value, ", opaque=\"", opaque);
	if (algorithm_name)
		zelk_buffer_printf_append(&value, ", algorithm=%s", algorithm_name);
	if (value.alloc_failed)
		return;
	zelk_http_add_header(req, header, value.data);
}

} // namespace

void (*zelk_http_auth_cnonce)(char *cnonce, size_t size) = random_cnonce;

void zelk_http_add_credentials(zelk_http_request *req, const zelk_http_challenge *challenge,
                               const char *username, const char *password, int proxied)
{
	if (!req || !challenge || !challenge->auth_scheme)
		return;
	if (!username)
		username = "";
	if (!password)
		password = "";
	const char *header = proxied ? "Proxy-Authorization" : "Authorization";
	if (is(challenge->auth_scheme, "basic"))
		add_basic(req, header, username, password);
	else if (is(challenge->auth_scheme, "digest"))
		add_digest(req, challenge, header, username, password);
}
