// Parsed URIs: the one-allocation record, percent-decoding, path normalisation and parsing.
#include "private.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <string_view>

using namespace zelk;

namespace {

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

constexpr bool has_class(unsigned char c, unsigned char bits)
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
class display_uri {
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

// The UTF-8 form of a part holding non-ASCII bytes, or NULL to keep the part as it is.
char *to_utf8(const char *part, const char *encoding)
{
	return part && zelk_str_needs_encoding(part) ? zelk_str_to_utf8(part, encoding) : nullptr;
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

uint16_t zelk_iri_scheme_default_port(int scheme)
{
	return scheme >= 0 && scheme < scheme_count ? schemes[scheme].port : 0;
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

namespace {

// The stages of zelk_iri_parse. Each works on the second text copy, cutting it in place; a
// stage that fails has logged why.

// Fills both text copies and sets the scheme and its default port; returns where the rest of
// the URI starts in the second copy, or nullptr for an unsupported scheme. slen is the length
// of the scheme name, 0 when the text has none.
char *parse_scheme(zelk_iri *iri, const char *text, size_t len, size_t slen)
{
	char *uri = first_copy(iri), *second = uri + iri->text_size, *rest;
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
		rest = second + slen + 1;
	} else {
		memcpy(uri, "http://", 7);
		memcpy(uri + 7, text, len + 1);
		memcpy(second, uri, len + 8);
		second[4] = 0;
		iri->scheme = ZELK_IRI_SCHEME_HTTP;
		rest = second + 5;
	}
	iri->port = schemes[iri->scheme].port;
	return rest;
}

// Cuts the rest of the URI into the authority (returned decoded, with its length), the path,
// the query and the fragment.
char *split_parts(zelk_iri *iri, char *p, size_t *authority_len)
{
	while (*p == '/')
		p++;
	char *authority = p;
	p += strcspn(p, "/?#");
	char delim = *p;
	if (delim)
		*p++ = 0;
	*authority_len = unescape(authority, false, nullptr);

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
	return authority;
}

// Splits a non-empty authority into user info, host and port; [*host, *host_end) is the host,
// not yet cut. False for a port out of range.
bool split_authority(zelk_iri *iri, char *authority, size_t len, char **host, char **host_end)
{
	char *end = authority + len, *after;
	*host = authority;
	if (char *at = static_cast<char *>(memchr(authority, '@', len))) {
		*at = 0;
		iri->userinfo = authority;
		if (char *colon = strchr(authority, ':')) {
			*colon = 0;
			iri->password = colon + 1;
		}
		*host = at + 1;
	}
	if (**host == '[') {
		++*host;
		char *bracket = static_cast<char *>(memrchr(*host, ']', (size_t)(end - *host)));
		*host_end = bracket ? bracket : end;
		after = bracket ? bracket + 1 : end;
	} else {
		char *colon = static_cast<char *>(memchr(*host, ':', (size_t)(end - *host)));
		*host_end = after = colon ? colon : end;
	}
	if (after < end && *after == ':' && ascii_isdigit((unsigned char)after[1])) {
		unsigned port = 0;
		for (const char *d = after + 1; ascii_isdigit((unsigned char)*d); d++)
			port = port > 65535 ? port : port * 10 + (unsigned)(*d - '0');
		if (port == 0 || port > 65535) {
			zelk_error_printf(_("Port number must be in the range 1..65535\n"));
			return false;
		}
		iri->port = (uint16_t)port;
		iri->has_port = 1;
	}
	return true;
}

bool has_bad_host_byte(const char *host, const char *end)
{
	return std::any_of(host, end, [](char c) { return bad_host_byte((unsigned char)c); });
}

// Sets the host in its lower-case IDNA form. Its bytes are checked before and after the
// conversions, since a decoded NUL would end the text early. False for an invalid host.
bool set_host(zelk_iri *iri, char *host, char *host_end, const char *encoding)
{
	if (has_bad_host_byte(host, host_end)) {
		zelk_error_printf(_("Invalid host in URI '%s'\n"), display_uri(iri->uri).c_str());
		return false;
	}
	*host_end = 0;
	zelk_strtolower(host);
	iri->host = host;

	if (char *utf8 = to_utf8(iri->host, encoding)) {
		iri->host = utf8;
		iri->host_owned = 1;
	}
	const char *ascii = zelk_str_to_ascii(iri->host);
	if (ascii != iri->host) {
		if (iri->host_owned)
			zelk_free((void *)iri->host);
		iri->host = ascii;
		iri->host_owned = 1;
	}
	if (has_bad_host_byte(iri->host, iri->host + strlen(iri->host))) {
		zelk_error_printf(_("Invalid host in URI '%s'\n"), display_uri(iri->uri).c_str());
		return false;
	}
	iri->host_is_ip = zelk_ip_is_family(iri->host, ZELK_NET_FAMILY_IPV4) ||
	                  zelk_ip_is_family(iri->host, ZELK_NET_FAMILY_IPV6);
	return true;
}

// Path, query and fragment holding non-ASCII bytes, converted to UTF-8 where that works.
void convert_parts(zelk_iri *iri, const char *encoding)
{
	auto convert = [encoding](const char *&part) {
		char *utf8 = to_utf8(part, encoding);
		if (utf8)
			part = utf8;
		return utf8 != nullptr;
	};
	if (convert(iri->path))
		iri->path_owned = 1;
	if (convert(iri->query))
		iri->query_owned = 1;
	if (convert(iri->fragment))
		iri->fragment_owned = 1;
}

} // namespace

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

	char *rest = parse_scheme(iri, text, len, slen);
	if (!rest)
		return nullptr;
	size_t authority_len;
	char *authority = split_parts(iri, rest, &authority_len);
	if (!authority_len) {
		zelk_error_printf(_("Missing host/domain in URI '%s'\n"), display_uri(iri->uri).c_str());
		return nullptr;
	}
	char *host, *host_end;
	if (!split_authority(iri, authority, authority_len, &host, &host_end) ||
	    !set_host(iri, host, host_end, encoding))
		return nullptr;
	convert_parts(iri, encoding);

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

// ---- Resolution, escaping and file-name forms ----

namespace {

const char *default_page = "index.html";
size_t default_page_length = 10;

using keep_table = std::array<bool, 256>;

template <class F> constexpr keep_table make_keep(F keep)
{
	keep_table t{};
	for (int c = 0; c < 256; c++)
		t[c] = keep((unsigned char)c);
	return t;
}

constexpr keep_table keep_plain = make_keep([](unsigned char c) { return has_class(c, unreserved); });
constexpr keep_table keep_path = make_keep([](unsigned char c) {
	return has_class(c, unreserved | sub_delim) || c == '/' || c == ':' || c == '@';
});
constexpr keep_table keep_query =
        make_keep([](unsigned char c) { return has_class(c, unreserved) || c == '=' || c == '&'; });
// the query goes on the wire as it was given, but never with a line break in it
constexpr keep_table keep_wire_query = make_keep([](unsigned char c) { return c >= 0x21 && c != 0x7F; });
// a decoded base directory written back into a reference
constexpr keep_table keep_in_reference =
        make_keep([](unsigned char c) { return c != '?' && c != '#' && c != '%'; });
constexpr keep_table keep_in_filename = make_keep([](unsigned char c) { return c != '/'; });

// Appends n bytes of text, kept bytes as they are and the others as "%XX" (a space as "+" when
// space_plus is set), copying kept runs straight into the buffer; it grows only when an escape
// needs room.
void escape(zelk_buffer *buf, const char *text, size_t n, const keep_table &keep, bool space_plus)
{
	static constexpr char hex[] = "0123456789ABCDEF";
	size_t start = buf->length;
	if (!zelk_buffer_reserve_append(buf, n))
		return;
	const unsigned char *p = (const unsigned char *)text, *end = p + n;
	char *w = buf->data + start;
	for (; p < end; p++) {
		if (keep[*p]) {
			const unsigned char *run = p;
			while (++p < end && keep[*p])
				;
			memcpy(w, run, (size_t)(p - run));
			w += p - run;
			if (p == end)
				break;
		}
		unsigned char c = *p;
		if (space_plus && c == ' ') {
			*w++ = '+';
			continue;
		}
		size_t used = (size_t)(w - buf->data), need = 3 + (size_t)(end - p - 1);
		if (buf->capacity - used < need) {
			buf->length = used;
			if (!zelk_buffer_reserve_append(buf, need)) {
				// the buffer keeps what it had before the call
				buf->length = start;
				buf->data[start] = 0;
				return;
			}
			w = buf->data + used;
		}
		w[0] = '%', w[1] = hex[c >> 4], w[2] = hex[c & 15];
		w += 3;
	}
	*w = 0;
	buf->length = (size_t)(w - buf->data);
}

void escape(zelk_buffer *buf, const char *text, const keep_table &keep, bool space_plus = false)
{
	if (text)
		escape(buf, text, strlen(text), keep, space_plus);
}

bool is_ipv6(const char *host)
{
	return strchr(host, ':') && zelk_ip_is_family(host, ZELK_NET_FAMILY_IPV6);
}

void connection_part(const zelk_iri *iri, zelk_buffer *buf)
{
	const char *name = schemes[iri->scheme].name;
	if (is_ipv6(iri->host))
		zelk_buffer_printf_append(buf, "%s://[%s]", name, iri->host);
	else
		zelk_buffer_printf_append(buf, "%s://%s", name, iri->host);
	if (iri->has_port)
		zelk_buffer_printf_append(buf, ":%hu", iri->port);
}

// Whether the reference has a scheme or a ':' in its first segment: neither can start a
// relative reference.
bool is_absolute(const char *ref, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		switch (ref[i]) {
		case ':': return true;
		case '/':
		case '?':
		case '#': return false;
		}
	}
	return false;
}

const char *resolve(const zelk_iri *base, const char *ref, size_t len, zelk_buffer *buf)
{
	if (len && *ref == '/') {
		if (!base || !buf)
			return nullptr;
		char area[4096];
		unique_ptr<char> heap;
		char *copy = area;
		if (len >= sizeof(area)) {
			heap.reset(static_cast<char *>(zelk_malloc(len + 1)));
			if (!(copy = heap.get()))
				return nullptr;
		}
		memcpy(copy, ref, len);
		copy[len] = 0;
		if (len > 1 && ref[1] == '/') {
			char *p = copy + 2 + strcspn(copy + 2, "/?#");
			if (*p == '/')
				normalize_path(p + 1, true);
			zelk_buffer_strcpy(buf, schemes[base->scheme].name);
			zelk_buffer_memcat(buf, ":", 1);
		} else {
			normalize_path(copy, true);
			zelk_buffer_reset(buf);
			connection_part(base, buf);
			zelk_buffer_memcat(buf, "/", 1);
		}
		zelk_buffer_strcat(buf, copy);
		return buf->data;
	}

	if (is_absolute(ref, len)) {
		if (!buf)
			return ref;
		zelk_buffer_memcpy(buf, ref, len);
		return buf->data;
	}

	if (!base)
		return ref[len] ? nullptr : ref;
	if (!buf)
		return nullptr;
	zelk_buffer_reset(buf);
	connection_part(base, buf);
	zelk_buffer_memcat(buf, "/", 1);
	size_t mark = buf->length;
	// an empty reference, a query or a fragment refers to the base document itself
	bool same_document = !len || *ref == '?' || *ref == '#';
	if (const char *path = base->path) {
		const char *slash = strrchr(path, '/');
		size_t n = same_document ? strlen(path) : slash ? (size_t)(slash + 1 - path) : 0;
		escape(buf, path, n, keep_in_reference, false);
	}
	if ((!len || *ref == '#') && base->query) {
		zelk_buffer_memcat(buf, "?", 1);
		size_t start = buf->length;
		zelk_buffer_strcat(buf, base->query);
		for (char *p = buf->data + start; (p = strchr(p, ' '));)
			*p = '+';
	}
	zelk_buffer_memcat(buf, ref, len);
	if (buf->alloc_failed)
		return buf->data;
	buf->length = mark + normalize_path(buf->data + mark, true);
	return buf->data;
}

// Converts UTF-8 text to the file-name charset for the life of the object; the text itself when
// no conversion is needed or it fails.
class local_text {
public:
	local_text(const char *text, const char *encoding) : text_(text)
	{
		if (text && (!encoding || zelk_strcasecmp_ascii(encoding, "utf-8")) &&
		    zelk_str_needs_encoding(text))
			if ((heap_ = zelk_utf8_to_str(text, encoding)))
				text_ = heap_;
	}
	~local_text() { xfree(heap_); }
	local_text(const local_text &) = delete;
	local_text &operator=(const local_text &) = delete;
	const char *get() const { return text_; }

private:
	const char *text_;
	char *heap_ = nullptr;
};

bool empty_or_directory(const zelk_buffer *buf)
{
	return !buf->length || buf->data[buf->length - 1] == '/';
}

void append_default_page(zelk_buffer *buf)
{
	if (default_page && empty_or_directory(buf))
		zelk_buffer_memcat(buf, default_page, default_page_length);
}

} // namespace

const char *zelk_iri_relative_to_abs(const zelk_iri *base, const char *ref, size_t len, zelk_buffer *buf)
{
	if (!ref)
		return nullptr;
	if (len == SIZE_MAX)
		len = strlen(ref);
	if (!buf)
		return resolve(base, ref, len, buf);
	// a text cut short by a failed growth must not pass for the whole URL
	unsigned failed_before = buf->alloc_failed;
	buf->alloc_failed = 0;
	const char *result = resolve(base, ref, len, buf);
	bool failed = buf->alloc_failed;
	buf->alloc_failed |= failed_before;
	return failed ? nullptr : result;
}

zelk_iri *zelk_iri_parse_base(const zelk_iri *base, const char *ref, const char *encoding)
{
	if (!base)
		return zelk_iri_parse(zelk_iri_relative_to_abs(nullptr, ref, SIZE_MAX, nullptr), encoding);
	char storage[256];
	zelk_buffer buf;
	zelk_buffer_init(&buf, storage, sizeof(storage));
	zelk_iri *iri = zelk_iri_parse(zelk_iri_relative_to_abs(base, ref, SIZE_MAX, &buf), encoding);
	zelk_buffer_deinit(&buf);
	return iri;
}

const char *zelk_iri_get_connection_part(const zelk_iri *iri, zelk_buffer *buf)
{
	if (iri)
		connection_part(iri, buf);
	return buf->data;
}

const char *zelk_iri_escape(const char *text, zelk_buffer *buf)
{
	escape(buf, text, keep_plain);
	return buf->data;
}

const char *zelk_iri_escape_path(const char *text, zelk_buffer *buf)
{
	escape(buf, text, keep_path);
	return buf->data;
}

const char *zelk_iri_escape_query(const char *text, zelk_buffer *buf)
{
	escape(buf, text, keep_query, true);
	return buf->data;
}

const char *zelk_iri_get_escaped_host(const zelk_iri *iri, zelk_buffer *buf)
{
	escape(buf, iri->host, keep_plain);
	return buf->data;
}

const char *zelk_iri_get_escaped_resource(const zelk_iri *iri, zelk_buffer *buf)
{
	escape(buf, iri->path, keep_path);
	if (iri->query) {
		zelk_buffer_memcat(buf, "?", 1);
		escape(buf, iri->query, keep_wire_query, true);
	}
	return buf->data;
}

const char *zelk_iri_get_path(const zelk_iri *iri, zelk_buffer *buf, const char *encoding)
{
	if (!empty_or_directory(buf))
		zelk_buffer_memcat(buf, "/", 1);
	if (iri->path)
		zelk_buffer_strcat(buf, local_text(iri->path, encoding).get());
	append_default_page(buf);
	return buf->data;
}

const char *zelk_iri_get_query_as_filename(const zelk_iri *iri, zelk_buffer *buf, const char *encoding)
{
	if (iri->query) {
		zelk_buffer_memcat(buf, "?", 1);
		escape(buf, local_text(iri->query, encoding).get(), keep_in_filename);
	}
	return buf->data;
}

const char *zelk_iri_get_basename(const zelk_iri *iri, zelk_buffer *buf, const char *encoding, int flags)
{
	if (const char *path = iri->path) {
		const char *slash = strrchr(path, '/');
		zelk_buffer_strcat(buf, local_text(slash ? slash + 1 : path, encoding).get());
	}
	append_default_page(buf);
	if (flags & ZELK_IRI_WITH_QUERY)
		zelk_iri_get_query_as_filename(iri, buf, encoding);
	return buf->data;
}

int zelk_iri_compare(const zelk_iri *a, const zelk_iri *b)
{
	if (!a || !b)
		return a ? 1 : b ? -1 : 0;
	// byte-wise: paths and queries that differ in case name different resources
	if (int d = zelk_strcmp(a->path, b->path))
		return d;
	if (int d = zelk_strcmp(a->query, b->query))
		return d;
	if (a->scheme != b->scheme)
		return a->scheme < b->scheme ? -1 : 1;
	if (a->port != b->port)
		return (int)a->port - (int)b->port;
	return zelk_strcmp(a->host, b->host);
}

zelk_iri_scheme zelk_iri_set_scheme(zelk_iri *iri, zelk_iri_scheme scheme)
{
	zelk_iri_scheme old = iri->scheme;
	if ((unsigned)scheme >= (unsigned)scheme_count || scheme == old ||
	    (unsigned)old >= (unsigned)scheme_count)
		return old;
	iri->scheme = scheme;
	if (iri->port == schemes[old].port)
		iri->port = schemes[scheme].port;

	// The first text copy may grow into the first byte of the second, which held the scheme
	// name during parsing and is no longer referenced.
	const char *from = schemes[old].name, *to = schemes[scheme].name;
	size_t from_len = strlen(from), to_len = strlen(to);
	char *uri = first_copy(iri);
	if (iri->uri == uri && !strncmp(uri, from, from_len) && uri[from_len] == ':') {
		size_t rest = strlen(uri + from_len);
		if (to_len + rest <= iri->text_size) {
			memmove(uri + to_len, uri + from_len, rest + 1);
			memcpy(uri, to, to_len);
		}
	}

	if (iri->userinfo) {
		// keep the old display form rather than none when memory runs out
		if (char *safe = create_safe_uri(iri)) {
			xfree(iri->safe_uri);
			iri->safe_uri = safe;
		}
	} else
		iri->safe_uri = iri->uri;
	return old;
}

void zelk_iri_set_defaultpage(const char *page)
{
	default_page = page;
	default_page_length = page ? strlen(page) : 0;
}
