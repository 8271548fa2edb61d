// Parsed URIs: the one-allocation record, percent-decoding, path normalisation and parsing.
#include "private.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <string_view>

using namespace zelk;

namespace
{

struct scheme_row {
	uint16_t port;
	char name[6];
};

scheme_row schemes[] = {{80, "http"}, {443, "https"}};
constexpr int scheme_count = sizeof(schemes) / sizeof(schemes[0]);

enum : unsigned char { gen_delim = 1, sub_delim = 2, unreserved = 4 };

constexpr auto iri_ctype = [] {
	std::array<unsigned char, 256> t{};
	for (unsigned char c : std::string_view(":/?#[]@"))
		t[c] |= gen_delim;
	for (unsigned char c : std::string_view("!$&'()*+,;="))
		t[c] |= sub_delim;
	for (int c = 0; c < 256; c++)
		if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
		    c == '.' || c == '_' || c == '~')
			t[c] |= unreserved;
	return t;
}();

inline bool has_class(unsigned char c, unsigned char bits)
{
	return iri_ctype[c] & bits;
}

inline bool is_scheme_char(unsigned char c)
{
	return ascii_isalnum(c) || c == '+' || c == '-' || c == '.';
}

// Length of a leading scheme name followed by ':', or 0.
size_t scheme_length(const char *s, size_t n)
{
	if (!n || !ascii_isalpha((unsigned char)*s))
		return 0;
	size_t i = 1;
	while (i < n && is_scheme_char((unsigned char)s[i]))
		i++;
	return i < n && s[i] == ':' ? i : 0;
}

// A byte that a harvested link may carry decoded without changing what it addresses.
inline bool url_decodable(unsigned char c)
{
	return !has_class(c, gen_delim | sub_delim) && c != '%' && c >= 0x20 && c != 0x7F;
}

// Reads "xHH;" or "DDD;" after a '#'; the value of a complete reference, else 0. Digits stop
// once the value is past the Unicode range, so it cannot overflow.
unsigned char_reference(const char *s, const char **end)
{
	unsigned value = 0;
	const unsigned char *p = (const unsigned char *)s;
	if (*p == 'x') {
		for (p++; ascii_isxdigit(*p) && value <= 0x10FFFF; p++)
			value = value * 16 + hex_value(*p);
	} else {
		for (; ascii_isdigit(*p) && value <= 0x10FFFF; p++)
			value = value * 10 + (*p - '0');
	}
	if (*p != ';')
		return 0;
	*end = (const char *)p + 1;
	return value;
}

// Decodes in place; returns the new length (a decoded %00 stays inside it). decoded tells
// whether a %XX escape was written.
size_t unescape(char *text, bool url_mode, bool *decoded)
{
	// most parts hold nothing to decode: skip to the first byte that matters
	size_t plain = strcspn(text, "%#\r\n");
	unsigned char *r = (unsigned char *)text + plain, *w = r;
	bool any = false;
	while (*r) {
		unsigned char c = *r;
		if (c == '%' && ascii_isxdigit(r[1]) && ascii_isxdigit(r[2])) {
			unsigned char v = (unsigned char)(hex_value(r[1]) << 4 | hex_value(r[2]));
			if (!url_mode || url_decodable(v)) {
				*w++ = v;
				any = true;
			} else {
				w[0] = r[0], w[1] = r[1], w[2] = r[2];
				w += 3;
			}
			r += 3;
		} else if (c == '#') {
			const char *end;
			unsigned v = char_reference((const char *)r + 1, &end);
			if (v >= 1 && v <= 127 && (!url_mode || url_decodable((unsigned char)v))) {
				*w++ = (unsigned char)v;
				r = (unsigned char *)end;
			} else
				*w++ = *r++;
		} else if (c == '\r' || c == '\n') {
			r++;
		} else
			*w++ = *r++;
	}
	*w = 0;
	if (decoded)
		*decoded = any;
	return (size_t)(w - (unsigned char *)text);
}

// Writes the URI text into buf with the password of its user info left out, for messages.
// The authority is split after decoding, so escaped ':' and '@' count as well.
void without_password(zelk_buffer *buf, const char *text)
{
	size_t n = strlen(text), i = scheme_length(text, n);
	if (i)
		i++;
	while (text[i] == '/')
		i++;
	size_t colon = SIZE_MAX;
	while (text[i] && text[i] != '/' && text[i] != '?' && text[i] != '#') {
		unsigned char c = (unsigned char)text[i];
		size_t step = 1;
		if (c == '%' && ascii_isxdigit(text[i + 1]) && ascii_isxdigit(text[i + 2])) {
			c = (unsigned char)(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
			step = 3;
		}
		if (c == '@') {
			if (colon != SIZE_MAX) {
				zelk_buffer_memcat(buf, text, colon);
				zelk_buffer_strcat(buf, text + i);
				return;
			}
			break;
		}
		if (c == ':' && colon == SIZE_MAX)
			colon = i;
		i += step;
	}
	zelk_buffer_memcat(buf, text, n);
}

// A URI as messages show it.
class display_uri
{
      public:
	explicit display_uri(const char *text)
	{
		zelk_buffer_init(&buf_, storage_, sizeof(storage_));
		without_password(&buf_, text);
	}
	~display_uri() { zelk_buffer_deinit(&buf_); }
	display_uri(const display_uri &) = delete;
	display_uri &operator=(const display_uri &) = delete;
	const char *c_str() const { return buf_.data; }

      private:
	char storage_[512];
	zelk_buffer buf_;
};

bool bad_host_byte(unsigned char c)
{
	return c < 0x21 || c == 0x7F || c == '/' || c == '\\';
}

char *first_copy(zelk_iri *iri)
{
	return reinterpret_cast<char *>(iri + 1);
}

char *create_safe_uri(const zelk_iri *iri)
{
	zelk_buffer buf;
	if (zelk_buffer_init(&buf, nullptr, strlen(iri->uri)))
		return nullptr;
	zelk_buffer_strcat(&buf, schemes[iri->scheme].name);
	zelk_buffer_memcat(&buf, "://", 3);
	zelk_buffer_strcat(&buf, iri->host);
	if (iri->path) {
		zelk_buffer_memcat(&buf, "/", 1);
		zelk_buffer_strcat(&buf, iri->path);
	}
	if (iri->query) {
		zelk_buffer_memcat(&buf, "?", 1);
		zelk_buffer_strcat(&buf, iri->query);
	}
	if (iri->fragment) {
		zelk_buffer_memcat(&buf, "#", 1);
		zelk_buffer_strcat(&buf, iri->fragment);
	}
	if (buf.alloc_failed) {
		zelk_buffer_deinit(&buf);
		return nullptr;
	}
	return buf.data;
}

// Replaces a part holding non-ASCII bytes by its UTF-8 form; on failure the part stays.
void to_utf8(const char *&part, const char *encoding, bool owned, unsigned &owned_bit)
{
	if (!part || !zelk_str_needs_encoding(part))
		return;
	if (char *utf8 = zelk_str_to_utf8(part, encoding)) {
		if (owned)
			zelk_free((void *)part);
		part = utf8;
		owned_bit = 1;
	}
}

struct iri_deleter {
	void operator()(zelk_iri *iri) const noexcept { zelk_iri_free(&iri); }
};
using iri_holder = std::unique_ptr<zelk_iri, iri_deleter>;

// Removes dot segments and empty segments in place and drops leading '/'; returns the new
// length. A reference not yet parsed keeps its query and fragment as they are.
size_t normalize_path(char *path, bool stop_at_query)
{
	bool debug = zelk_logger_is_active(zelk_get_logger(ZELK_LOGGER_DEBUG));
	if (debug)
		zelk_debug_printf("path %s ->\n", path);

	auto at_end = [stop_at_query](char c) { return !c || (stop_at_query && (c == '?' || c == '#')); };
	char *r = path, *w = path;

	for (;;) {
		if (*r == '/')
			r++;
		else if (r[0] == '.' && r[1] == '/')
			r += 2;
		else if (r[0] == '.' && r[1] == '.' && r[2] == '/')
			r += 3;
		else if (r[0] == '.' && at_end(r[1]))
			r += 1;
		else if (r[0] == '.' && r[1] == '.' && at_end(r[2]))
			r += 2;
		else
			break;
	}

	auto cut_back = [path, &w] {
		while (w > path && *--w != '/')
			;
	};
	while (!at_end(*r)) {
		if (*r != '/') {
			*w++ = *r++;
			continue;
		}
		if (r[1] == '.' && r[2] == '.' && r[3] == '/') {
			cut_back();
			r += 3;
		} else if (r[1] == '.' && r[2] == '.' && at_end(r[3])) {
			cut_back();
			if (w > path)
				*w++ = '/';
			r += 3;
		} else if (r[1] == '.' && r[2] == '/') {
			r += 2;
		} else if (r[1] == '.' && at_end(r[2])) {
			if (w > path)
				*w++ = '/';
			r += 2;
		} else if (w == path || r[1] == '/') {
			r++;
		} else
			*w++ = *r++;
	}
	while (*r)
		*w++ = *r++;
	*w = 0;

	if (debug)
		zelk_debug_printf("     %s\n", path);
	return (size_t)(w - path);
}

} // namespace

const char *zelk_iri_scheme_get_name(int scheme)
{
	return scheme >= 0 && scheme < scheme_count ? schemes[scheme].name : nullptr;
}

bool zelk_iri_supported(const zelk_iri *iri)
{
	return iri && (unsigned)iri->scheme < (unsigned)scheme_count;
}

int zelk_iri_set_defaultport(int scheme, uint16_t port)
{
	if (scheme < 0 || scheme >= scheme_count)
		return -1;
	schemes[scheme].port = port;
	return 0;
}

bool zelk_iri_isgendelim(int c)
{
	return has_class((unsigned char)c, gen_delim);
}
bool zelk_iri_issubdelim(int c)
{
	return has_class((unsigned char)c, sub_delim);
}
bool zelk_iri_isreserved(int c)
{
	return has_class((unsigned char)c, gen_delim | sub_delim);
}
bool zelk_iri_isunreserved(int c)
{
	return has_class((unsigned char)c, unreserved);
}

char *zelk_iri_unescape_inline(char *text)
{
	bool decoded = false;
	if (text)
		unescape(text, false, &decoded);
	return decoded ? text : nullptr;
}

char *zelk_iri_unescape_url_inline(char *text)
{
	bool decoded = false;
	if (text)
		unescape(text, true, &decoded);
	return decoded ? text : nullptr;
}

bool zelk_ip_is_family(const char *text, int family)
{
	if (!text)
		return false;
	unsigned char addr[sizeof(struct in6_addr)];
	switch (family) {
	case ZELK_NET_FAMILY_IPV4: return inet_pton(AF_INET, text, addr) == 1;
	case ZELK_NET_FAMILY_IPV6: return inet_pton(AF_INET6, text, addr) == 1;
	default: return false;
	}
}

void zelk_iri_free_content(zelk_iri *iri)
{
	if (!iri)
		return;
	if (iri->userinfo)
		xfree(iri->safe_uri);
	else
		iri->safe_uri = nullptr;
	if (iri->host_owned)
		xfree(iri->host);
	if (iri->path_owned)
		xfree(iri->path);
	if (iri->query_owned)
		xfree(iri->query);
	if (iri->fragment_owned)
		xfree(iri->fragment);
}

void zelk_iri_free(zelk_iri **iri)
{
	if (iri && *iri) {
		zelk_iri_free_content(*iri);
		zelk_free(*iri);
		*iri = nullptr;
	}
}

zelk_iri *zelk_iri_parse(const char *text, const char *encoding)
{
	if (!text)
		return nullptr;
	while (ascii_isspace((unsigned char)*text))
		text++;
	if (!*text)
		return nullptr;

	size_t len = strlen(text);
	size_t slen = scheme_length(text, len);
	if (slen && ascii_isdigit((unsigned char)text[slen + 1]))
		slen = 0; // "host:8080/x" is a host and a port
	size_t text_size = slen ? len + 1 : len + 9;
	if (len > (SIZE_MAX - sizeof(zelk_iri)) / 2 - 9)
		return nullptr;

	iri_holder holder(static_cast<zelk_iri *>(zelk_calloc(1, sizeof(zelk_iri) + 2 * text_size)));
	zelk_iri *iri = holder.get();
	if (!iri)
		return nullptr;
	iri->text_size = text_size;
	char *uri = first_copy(iri), *second = uri + text_size, *p;
	iri->uri = uri;

	if (slen) {
		memcpy(uri, text, len + 1);
		memcpy(second, text, len + 1);
		second[slen] = 0;
		unescape(second, false, nullptr);
		zelk_strtolower(second);
		int s = 0;
		while (s < scheme_count && strcmp(second, schemes[s].name))
			s++;
		if (s == scheme_count) {
			zelk_debug_printf("Unsupported scheme in '%s'\n", display_uri(text).c_str());
			return nullptr;
		}
		iri->scheme = (zelk_iri_scheme)s;
		p = second + slen + 1;
	} else {
		memcpy(uri, "http://", 7);
		memcpy(uri + 7, text, len + 1);
		memcpy(second, uri, len + 8);
		second[4] = 0;
		iri->scheme = ZELK_IRI_SCHEME_HTTP;
		p = second + 5;
	}
	iri->port = schemes[iri->scheme].port;

	while (*p == '/')
		p++;
	char *authority = p;
	p += strcspn(p, "/?#");
	char delim = *p;
	if (delim)
		*p++ = 0;
	size_t authority_len = unescape(authority, false, nullptr);

	if (delim == '/') {
		char *path = p;
		p += strcspn(p, "?#");
		delim = *p;
		if (delim)
			*p++ = 0;
		unescape(path, false, nullptr);
		// Decoded, so '?' and '#' here are data: every dot segment must go.
		normalize_path(path, false);
		iri->path = path;
	}
	if (delim == '?') {
		iri->query = p;
		char *end = p + strcspn(p, "#");
		while ((p = static_cast<char *>(memchr(p, '+', (size_t)(end - p)))))
			*p++ = ' ';
		p = end;
		delim = *p;
		if (delim)
			*p++ = 0;
	}
	if (delim == '#') {
		unescape(p, false, nullptr);
		iri->fragment = p;
	}

	if (!authority_len) {
		zelk_error_printf(_("Missing host/domain in URI '%s'\n"), display_uri(iri->uri).c_str());
		return nullptr;
	}
	char *end = authority + authority_len, *host = authority;
	if (char *at = static_cast<char *>(memchr(authority, '@', authority_len))) {
		*at = 0;
		iri->userinfo = authority;
		if (char *colon = strchr(authority, ':')) {
			*colon = 0;
			iri->password = colon + 1;
		}
		host = at + 1;
	}
	char *host_end, *after;
	if (*host == '[') {
		host++;
		char *bracket = static_cast<char *>(memrchr(host, ']', (size_t)(end - host)));
		host_end = bracket ? bracket : end;
		after = bracket ? bracket + 1 : end;
	} else {
		char *colon = static_cast<char *>(memchr(host, ':', (size_t)(end - host)));
		host_end = after = colon ? colon : end;
	}
	if (after < end && *after == ':' && ascii_isdigit((unsigned char)after[1])) {
		unsigned port = 0;
		for (const char *d = after + 1; ascii_isdigit((unsigned char)*d); d++)
			port = port > 65535 ? port : port * 10 + (unsigned)(*d - '0');
		if (port == 0 || port > 65535) {
			zelk_error_printf(_("Port number must be in the range 1..65535\n"));
			return nullptr;
		}
		iri->port = (uint16_t)port;
		iri->has_port = 1;
	}
	for (const char *c = host; c < host_end; c++) {
		if (bad_host_byte((unsigned char)*c)) {
			zelk_error_printf(_("Invalid host in URI '%s'\n"), display_uri(iri->uri).c_str());
			return nullptr;
		}
	}
	*host_end = 0;
	zelk_strtolower(host);
	iri->host = host;

	unsigned owned = 0;
	to_utf8(iri->host, encoding, false, owned);
	iri->host_owned = owned;
	const char *ascii = zelk_str_to_ascii(iri->host);
	if (ascii != iri->host) {
		if (iri->host_owned)
			zelk_free((void *)iri->host);
		iri->host = ascii;
		iri->host_owned = 1;
	}
	for (const char *c = iri->host; *c; c++) {
		if (bad_host_byte((unsigned char)*c)) {
			zelk_error_printf(_("Invalid host in URI '%s'\n"), display_uri(iri->uri).c_str());
			return nullptr;
		}
	}
	iri->host_is_ip = zelk_ip_is_family(iri->host, ZELK_NET_FAMILY_IPV4) ||
	                  zelk_ip_is_family(iri->host, ZELK_NET_FAMILY_IPV6);

	owned = 0;
	to_utf8(iri->path, encoding, false, owned);
	iri->path_owned = owned;
	owned = 0;
	to_utf8(iri->query, encoding, false, owned);
	iri->query_owned = owned;
	owned = 0;
	to_utf8(iri->fragment, encoding, false, owned);
	iri->fragment_owned = owned;

	if (iri->userinfo) {
		if (!(iri->safe_uri = create_safe_uri(iri)))
			return nullptr;
	} else
		iri->safe_uri = iri->uri;
	return holder.release();
}

zelk_iri *zelk_iri_clone(const zelk_iri *iri)
{
	if (!iri || !iri->uri)
		return nullptr;
	size_t size = sizeof(zelk_iri) + 2 * iri->text_size;
	auto copy = static_cast<zelk_iri *>(zelk_malloc(size));
	if (!copy)
		return nullptr;
	memcpy(copy, iri, size);

	// Parts inside the source's block move with it; owned ones are duplicated below.
	const char *from = reinterpret_cast<const char *>(iri);
	char *to = reinterpret_cast<char *>(copy);
	auto move = [&](const char *&part) {
		if (part)
			part = to + (part - from);
	};
	copy->uri = first_copy(copy);
	copy->safe_uri = nullptr;
	move(copy->userinfo);
	move(copy->password);
	const char **parts[] = {&copy->host, &copy->path, &copy->query, &copy->fragment};
	bool owned[] = {iri->host_owned != 0, iri->path_owned != 0, iri->query_owned != 0,
	                iri->fragment_owned != 0};
	for (int i = 0; i < 4; i++) {
		if (owned[i])
			*parts[i] = nullptr;
		else
			move(*parts[i]);
	}

	bool failed = false;
	const char *sources[] = {iri->host, iri->path, iri->query, iri->fragment};
	for (int i = 0; i < 4; i++)
		if (owned[i] && sources[i] && !(*parts[i] = zelk_strdup(sources[i])))
			failed = true;
	if (iri->userinfo) {
		if (iri->safe_uri && !(copy->safe_uri = zelk_strdup(iri->safe_uri)))
			failed = true;
	} else
		copy->safe_uri = copy->uri;
	if (failed)
		zelk_iri_free(&copy);
	return copy;
}
