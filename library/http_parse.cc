// HTTP response header parsing: the status line, header lines and the value grammars.
#include "private.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

using namespace zelk;

namespace {

// Builds the lookup table at compile time. Readers must index it with an unsigned char, because a
// plain char above 127 can be negative and would reach outside the 256 entries.
constexpr std::array<bool, 256> make_separators()
{
	std::array<bool, 256> t{};
	for (unsigned char c : std::string_view("\t \"(),/:;<=>?@[\\]{}"))
		t[c] = true;
	return t;
}
constexpr std::array<bool, 256> separators = make_separators();

constexpr const char *month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
				       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char *weekday_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr int days_per_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Counts for a year without a leap day: March is 31 + 28 = 59. The date code adds the leap day
// itself once the month is past February.
constexpr int days_before_month[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline const char *skip_blanks(const char *s)
{
	while (is_blank(*s))
		s++;
	return s;
}
// Accepts printable ASCII that is no separator. NUL fails the first test, so scanning loops built
// on this stop at the end of the string without a separate check.
inline bool token_char(char c)
{
	auto u = (unsigned char)c;
	return u > 32 && u < 127 && !separators[u];
}

// Scratch copy of a header value: on the stack when it is short.
class value_copy {
public:
	value_copy(const char *s, size_t n)
	{
		// The strict comparison leaves room for the NUL: 255 bytes still fit on the stack, 256 go
		// to the heap. If that allocation fails, get() returns null, which the user has to check.
		p_ = n < sizeof(local_) ? local_ : static_cast<char *>(zelk_malloc(n + 1));
		if (p_) {
			memcpy(p_, s, n);
			p_[n] = 0;
		}
	}
	~value_copy()
	{
		if (p_ != local_)
			zelk_free(p_);
	}
	// A copied object would hold a pointer into the other object's local_, or free the same heap
	// block twice.
	value_copy(const value_copy &) = delete;
	value_copy &operator=(const value_copy &) = delete;
	const char *get() const { return p_; }

private:
	char local_[256];
	char *p_;
};

bool name_is(const char *name, size_t len, std::string_view want)
{
	// The name need not be NUL-terminated, so the lengths are compared first. That also keeps a
	// mere prefix such as "content" from matching "content-type".
	return len == want.size() && !zelk_strncasecmp_ascii(name, want.data(), len);
}

int compare_param(const void *a, const void *b)
{
	return zelk_strcasecmp_ascii(static_cast<const zelk_http_header_param *>(a)->name,
				     static_cast<const zelk_http_header_param *>(b)->name);
}

// Keeps only what follows the last '/' or '\': a server names a file, never a directory
// around it. "", "." and ".." are no file name at all.
char *base_name_or_null(char *name)
{
	// Takes over name, and either frees it or returns the same pointer. "a/b\c.txt" becomes
	// "c.txt", while "dir/" leaves nothing after the slash and gives null.
	if (!name)
		return nullptr;
	const char *base = name;
	for (const char *p = name; *p; p++)
		if (*p == '/' || *p == '\\')
			base = p + 1;
	if (!*base || !strcmp(base, ".") || !strcmp(base, "..")) {
		zelk_free(name);
		return nullptr;
	}
	// The text is moved to the front rather than returned from the middle, so that the result is
	// still the start of the allocation and can be freed. The two ranges may overlap, hence
	// memmove.
	if (base != name)
		memmove(name, base, strlen(base) + 1);
	return name;
}

// A vector calls its destructor as void (*)(void *): a call through a pointer cast from another
// function type is undefined, so each element type gets a destructor of that very type.
template <class T, void (*destructor)(T *)> void destroy_as(void *p)
{
	destructor(static_cast<T *>(p));
}

// Creates the vector on first use and appends a zeroed element, which the caller then fills in
// place. The vector owns the element from then on, so the caller must not free it. Null means out
// of memory, though an empty vector may already have been left in *v.
template <class T, void (*destructor)(T *)> T *append_new(zelk_vector **v, int capacity)
{
	if (!*v) {
		if (!(*v = zelk_vector_create(capacity, nullptr)))
			return nullptr;
		zelk_vector_set_destructor(*v, destroy_as<T, destructor>);
	}
	auto elem = static_cast<T *>(zelk_calloc(1, sizeof(T)));
	if (elem && zelk_vector_add(*v, elem) < 0) {
		zelk_free(elem);
		return nullptr;
	}
	return elem;
}

// A decimal 64-bit Content-Length: a negative, empty or out-of-range value is no length.
bool parse_content_length(const char *s, int64_t *out)
{
	s = skip_blanks(s);
	while (ascii_isspace((unsigned char)*s))
		s++;
	if (*s == '-')
		return false;
	if (*s == '+')
		s++;
	// At least one digit is required here, but the scan below simply stops at the first character
	// that is not one. That lets set_content_length pass the rest of a list: "12, 12" reads as 12.
	if (!ascii_isdigit((unsigned char)*s))
		return false;
	int64_t v = 0;
	for (; ascii_isdigit((unsigned char)*s); s++) {
		int d = *s - '0';
		// Tests before multiplying, as signed overflow is undefined. With v = 922337203685477580 a
		// last digit of 7 gives exactly INT64_MAX and passes; for 8 the limit drops to
		// 922337203685477579 and the value is refused.
		if (v > (INT64_MAX - d) / 10)
			return false;
		v = v * 10 + d;
	}
	*out = v;
	return true;
}

// Content-Length lines and the items of a list in one line must agree: differing lengths
// leave the length unknown and the response inconsistent (RFC 9112 6.3), whatever follows. An
// item that is no length is ignored.
void set_content_length(zelk_http_response *resp, const char *value)
{
	// After the first round item stands on a comma, which the body steps over before the next
	// search. The continue statements below still run that search, so a bad item does not end the
	// list.
	for (const char *item = value; item; item = strchr(item, ',')) {
		if (*item == ',')
			item++;
		int64_t len;
		if (resp->length_inconsistent || !parse_content_length(item, &len))
			continue;
		if (resp->content_length_valid && resp->content_length != len) {
			// length_inconsistent is never cleared here, so after "5, 6" a later "5" cannot make
			// the length valid again.
			resp->content_length_valid = 0;
			resp->content_length = 0;
			resp->length_inconsistent = 1;
			continue;
		}
		resp->content_length = len;
		resp->content_length_valid = 1;
	}
}

} // namespace

int zelk_http_isseparator(char c) { return separators[(unsigned char)c]; }
int zelk_http_istoken(char c) { return token_char(c); }

const char *zelk_http_parse_token(const char *s, const char **token)
{
	const char *p = s;
	while (token_char(*p))
		p++;
	*token = zelk_strmemdup(s, (size_t)(p - s));
	return p;
}

// The copy has the outer quotes removed but keeps its backslashes. Without an opening quote
// nothing is consumed and *text is null; without a closing one the text runs to the end of the
// string.
const char *zelk_http_parse_quoted_string(const char *s, const char **text)
{
	if (*s != '"') {
		*text = nullptr;
		return s;
	}
	const char *start = ++s;
	while (*s && *s != '"') {
		// An escaped character is skipped together with its backslash, so \" does not end the
		// string. The test of s[1] keeps a backslash at the very end from carrying the scan past
		// the NUL.
		if (*s == '\\' && s[1])
			s += 2;
		else
			s++;
	}
	*text = zelk_strmemdup(start, (size_t)(s - start));
	return *s == '"' ? s + 1 : s;
}

// A null name means that nothing was left, and a null value that no '=' followed the name, which
// is how callers recognise flags. Both texts are allocated and belong to the caller. On a
// non-empty string the result lies at least one character further on, so loops that run until the
// NUL do end.
const char *zelk_http_parse_param(const char *s, const char **name, const char **value)
{
	*name = *value = nullptr;
	s = skip_blanks(s);
	if (*s == ';')
		s = skip_blanks(s + 1);
	if (!*s)
		return s;
	s = zelk_http_parse_token(s, name);
	s = skip_blanks(s);
	if (!*s)
		return s;
	// The character is consumed even when it is not '='. After a flag this is normally the ';'
	// that leads to the next parameter.
	if (*s++ != '=')
		return s;
	s = skip_blanks(s);
	return *s == '"' ? zelk_http_parse_quoted_string(s, value) : zelk_http_parse_token(s, value);
}

// Allocates nothing: *name points into s and is bounded only by *name_length. Text between the
// name and the colon is skipped, and without a colon the result is the end of the string, an empty
// value.
const char *zelk_parse_name_fixed(const char *s, const char **name, size_t *name_length)
{
	s = skip_blanks(s);
	*name = s;
	while (token_char(*s))
		s++;
	*name_length = (size_t)(s - *name);
	while (*s && *s != ':')
		s++;
	return *s == ':' ? s + 1 : s;
}

const char *zelk_http_parse_name(const char *s, const char **name)
{
	s = skip_blanks(s);
	s = zelk_http_parse_token(s, name);
	while (*s && *s != ':')
		s++;
	return *s == ':' ? s + 1 : s;
}

int zelk_http_add_param(zelk_vector **params, zelk_http_header_param *param)
{
	if (!*params && !(*params = zelk_vector_create(4, compare_param)))
		return ZELK_E_NO_MEMORY;
	// Only the struct is duplicated. The name and value pointers in it are shared with the
	// vector's element, so they must outlive it.
	return zelk_vector_add_memdup(*params, param, sizeof(*param));
}

const char *zelk_http_parse_content_type(const char *s, const char **type, const char **charset)
{
	s = skip_blanks(s);
	const char *p = s;
	// '/' is a separator and would end a token, so it is let through here to take "text/html" as
	// one piece.
	while (token_char(*p) || *p == '/')
		p++;
	if (type)
		*type = zelk_strmemdup(s, (size_t)(p - s));
	s = p;
	if (charset) {
		*charset = nullptr;
		while (*s) {
			const char *name, *value;
			s = zelk_http_parse_param(s, &name, &value);
			bool found = name && !zelk_strcasecmp_ascii(name, "charset");
			zelk_free((void *)name);
			// The value passes to the caller, so the loop is left before the free below. Later
			// charset parameters are not looked at.
			if (found) {
				*charset = value;
				break;
			}
			zelk_free((void *)value);
		}
	}
	return s;
}

const char *zelk_http_parse_content_disposition(const char *s, const char **filename)
{
	if (!filename)
		return s;
	*filename = nullptr;
	while (*s && !*filename) {
		const char *name, *value;
		s = zelk_http_parse_param(s, &name, &value);
		if (name && value && !zelk_strcasecmp_ascii(name, "filename")) {
			char *v = const_cast<char *>(value);
			// Unescaping comes first because the escapes can produce both non-ASCII bytes and
			// slashes. "a%2Fb.txt" has to become "a/b.txt" before base_name_or_null can cut it
			// down to "b.txt".
			zelk_percent_unescape(v);
			// Bytes that are not valid UTF-8 are read as ISO-8859-1. If the conversion fails, the
			// unconverted text is kept.
			if (!zelk_str_is_valid_utf8(v)) {
				char *utf8 = zelk_str_to_utf8(v, "iso-8859-1");
				if (utf8) {
					zelk_free(v);
					v = utf8;
				}
			}
			*filename = base_name_or_null(v);
			// base_name_or_null has taken over this memory, so the pointer is dropped here.
			value = nullptr;
			zelk_free((void *)name);
			break;
		}
		if (name && value && !zelk_strcasecmp_ascii(name, "filename*")) {
			// charset'language'name
			const char *q1 = strchr(value, '\''), *q2 = q1 ? strchr(q1 + 1, '\'') : nullptr;
			// In UTF-8''na%C3%AFve.txt the first quote ends the charset and the second the empty
			// language, so the name starts at q2 + 1. With a quote missing or no name after them,
			// the parameter is passed over and the search goes on.
			if (q2 && q2[1]) {
				char *charset = zelk_strmemdup(value, (size_t)(q1 - value));
				char *encoded = zelk_strdup(q2 + 1);
				if (charset && encoded) {
					zelk_percent_unescape(encoded);
					char *decoded = nullptr;
					if (zelk_str_needs_encoding(encoded))
						decoded = zelk_str_to_utf8(encoded, charset);
					else
						decoded = zelk_strdup(encoded);
					*filename = base_name_or_null(decoded);
				}
				zelk_free(charset);
				zelk_free(encoded);
				zelk_free((void *)name);
				zelk_free((void *)value);
				break;
			}
		}
		zelk_free((void *)name);
		zelk_free((void *)value);
	}
	return s;
}

// Returns null only for a '<' without its '>', before anything has been allocated. Text that does
// not start with '<' leaves the link zeroed and returns where it stopped.
const char *zelk_http_parse_link(const char *s, zelk_http_link *link)
{
	*link = {};
	s = skip_blanks(s);
	if (*s != '<')
		return s;
	const char *end = strchr(s + 1, '>');
	if (!end)
		return nullptr;
	link->uri = zelk_strmemdup(s + 1, (size_t)(end - s - 1));
	s = skip_blanks(end + 1);
	while (*s == ';') {
		const char *name, *value;
		s = zelk_http_parse_param(s, &name, &value);
		if (name && value) {
			if (!zelk_strcasecmp_ascii(name, "rel")) {
				if (!zelk_strcasecmp_ascii(value, "describedby"))
					link->rel = ZELK_HTTP_LINK_REL_DESCRIBEDBY;
				else if (!zelk_strcasecmp_ascii(value, "duplicate"))
					link->rel = ZELK_HTTP_LINK_REL_DUPLICATE;
			} else if (!zelk_strcasecmp_ascii(name, "pri")) {
				link->pri = atoi(value);
			} else if (!zelk_strcasecmp_ascii(name, "type") && !link->type) {
				link->type = value;
				// Ownership has moved to link->type; clearing value keeps the free below from
				// releasing it. The first type wins, and a later one is freed as usual.
				value = nullptr;
			}
		}
		zelk_free((void *)name);
		zelk_free((void *)value);
		s = skip_blanks(s);
	}
	while (*s && !is_blank(*s))
		s++;
	return s;
}

const char *zelk_http_parse_digest(const char *s, zelk_http_digest *digest)
{
	*digest = {};
	s = skip_blanks(s);
	s = zelk_http_parse_token(s, &digest->algorithm);
	s = skip_blanks(s);
	if (*s == '=') {
		s = skip_blanks(s + 1);
		if (*s == '"')
			s = zelk_http_parse_quoted_string(s, &digest->encoded_digest);
		else {
			// Base64 text may hold '/' and '=', both separators, so parsing a token would cut
			// "ab/c=" down to "ab". This scan stops only at a blank, ',' or ';'.
			const char *p = s;
			while (*p && !is_blank(*p) && *p != ',' && *p != ';')
				p++;
			digest->encoded_digest = zelk_strmemdup(s, (size_t)(p - s));
			s = p;
		}
	}
	while (*s && !is_blank(*s))
		s++;
	return s;
}

namespace {

// Has the exact type of a map destructor, for the same reason as destroy_as.
void release_text(void *text) { zelk_free(text); }

} // namespace

// Reads one challenge and returns where the next one may start. A scheme without a space directly
// after it is dropped. params stays null until a parameter with a value turns up, so users of the
// struct must allow for that.
const char *zelk_http_parse_challenge(const char *s, zelk_http_challenge *challenge)
{
	*challenge = {};
	s = skip_blanks(s);
	s = zelk_http_parse_token(s, &challenge->auth_scheme);
	if (*s != ' ') {
		xfree(challenge->auth_scheme);
		return s;
	}
	s++;
	for (;;) {
		// Whether a name is a parameter or a new scheme shows only after it has been read. In
		// 'Digest realm="x", Basic realm="y"' the word Basic has no '=' after it, so mark is
		// returned and the next call reads Basic again as its scheme.
		const char *mark = s, *name, *value;
		s = zelk_http_parse_param(s, &name, &value);
		if (name) {
			if (*name && !value) {
				// the scheme of the next challenge
				zelk_free((void *)name);
				return mark;
			}
			if (!value) {
				zelk_free((void *)name);
			} else {
				// Names are looked up without regard to case, as servers vary in spelling. Once
				// the put succeeds the map owns both texts; if it fails they are freed here.
				if (!challenge->params &&
				    (challenge->params = zelk_stringmap_create_nocase(8))) {
					// the texts come from the allocation hooks, not the platform's malloc
					zelk_stringmap_set_key_destructor(challenge->params, release_text);
					zelk_stringmap_set_value_destructor(challenge->params, release_text);
				}
				if (!challenge->params || zelk_stringmap_put(challenge->params, name, value) < 0) {
					zelk_free((void *)name);
					zelk_free((void *)value);
				}
			}
		}
		s = skip_blanks(s);
		if (*s != ',')
			return s;
		if (!*++s)
			return s;
	}
}

const char *zelk_http_parse_challenges(const char *s, zelk_vector *challenges)
{
	while (*s) {
		zelk_http_challenge challenge;
		const char *next = zelk_http_parse_challenge(s, &challenge);
		if (challenge.auth_scheme) {
			// The vector gets a copy of the struct, and with it the scheme and the map. They are
			// released here only when adding fails; otherwise they would be freed twice.
			if (zelk_vector_add_memdup(challenges, &challenge, sizeof(challenge)) < 0) {
				xfree(challenge.auth_scheme);
				zelk_stringmap_free(&challenge.params);
			}
		} else
			zelk_stringmap_free(&challenge.params);
		// always move on, even where no challenge starts (a stray comma, say)
		s = next > s ? next : s + 1;
	}
	return s;
}

const char *zelk_http_parse_location(const char *s, const char **location)
{
	s = skip_blanks(s);
	const char *end = s;
	while (*end && *end != '\r' && *end != '\n')
		end++;
	const char *p = end;
	// Only trailing blanks are trimmed; those inside the location stay.
	while (p > s && is_blank(p[-1]))
		p--;
	*location = zelk_strmemdup(s, (size_t)(p - s));
	return end;
}

const char *zelk_http_parse_etag(const char *s, const char **etag)
{
	s = skip_blanks(s);
	const char *p = s;
	// Quotes and a W/ prefix remain part of the stored tag.
	while (*p && !is_blank(*p))
		p++;
	*etag = zelk_strmemdup(s, (size_t)(p - s));
	return p;
}

const char *zelk_http_parse_transfer_encoding(const char *s, int *transfer_encoding)
{
	s = skip_blanks(s);
	*transfer_encoding = zelk_strcasecmp_ascii(s, "identity") ? ZELK_TRANSFER_ENCODING_CHUNKED
								   : ZELK_TRANSFER_ENCODING_IDENTITY;
	return s + strlen(s);
}

const char *zelk_http_parse_content_encoding(const char *s, char *content_encoding)
{
	static const struct {
		const char *name;
		int value;
	} codings[] = {{"gzip", 1}, {"x-gzip", 1}, {"deflate", 2}, {"bzip2", 5}, {"xz", 4},
		       {"lzma", 4}, {"x-lzma", 4}, {"br", 6},      {"zstd", 7},  {"lzip", 8}};
	s = skip_blanks(s);
	*content_encoding = 0;
	for (const auto &c : codings)
		if (!zelk_strcasecmp_ascii(s, c.name)) {
			*content_encoding = (char)c.value;
			break;
		}
	return s + strlen(s);
}

const char *zelk_http_parse_connection(const char *s, bool *keep_alive)
{
	*keep_alive = false;
	while (*s) {
		const char *end = strchrnul(s, ',');
		const char *item = skip_blanks(s);
		// The length test keeps the comparison inside this item, as 10 is the length of
		// "keep-alive". Blanks after the word do not matter.
		if (item < end && (size_t)(end - item) >= 10 && !zelk_strncasecmp_ascii(item, "keep-alive", 10))
			*keep_alive = true;
		s = *end ? end + 1 : end;
	}
	return s;
}

const char *zelk_http_parse_strict_transport_security(const char *s, int64_t *maxage, bool *include_subdomains)
{
	*maxage = 0;
	*include_subdomains = false;
	while (*s) {
		const char *name, *value;
		s = zelk_http_parse_param(s, &name, &value);
		if (name) {
			if (value && !zelk_strcasecmp_ascii(name, "max-age"))
				*maxage = strtoll(value, nullptr, 10);
			else if (!value && !zelk_strcasecmp_ascii(name, "includeSubDomains"))
				*include_subdomains = true;
		}
		zelk_free((void *)name);
		zelk_free((void *)value);
	}
	return s;
}

const char *zelk_http_parse_public_key_pins(const char *s, zelk_hpkp *hpkp)
{
	zelk_hpkp_set_include_subdomains(hpkp, false);
	while (*s) {
		const char *name, *value;
		s = zelk_http_parse_param(s, &name, &value);
		if (name) {
			if (value && !zelk_strcasecmp_ascii(name, "max-age"))
				zelk_hpkp_set_maxage(hpkp, strtoll(value, nullptr, 10));
			else if (value && !zelk_strncasecmp_ascii(name, "pin-", 4))
				zelk_hpkp_pin_add(hpkp, name + 4, value);
			else if (!value && !zelk_strcasecmp_ascii(name, "includeSubDomains"))
				zelk_hpkp_set_include_subdomains(hpkp, true);
		}
		zelk_free((void *)name);
		zelk_free((void *)value);
	}
	return s;
}

namespace {

// The form nearly every server sends, "Sun, 06 Nov 1994 08:49:37", read without sscanf.
// Anything else goes through the general patterns.
bool fast_rfc1123(const char *s, int *day, char *mname, int *year, int *hour, int *min, int *sec)
{
	auto d2 = [](const char *p) { return ascii_isdigit((unsigned char)p[0]) && ascii_isdigit((unsigned char)p[1]); };
	while (ascii_isspace((unsigned char)*s))
		s++;
	// The tests run from left to right and stop at the first failure, so a short string fails at
	// its NUL before a later byte is read. The offsets follow the fixed layout: day 5, month 8,
	// year 12, hour 17, minute 20, second 23. The digit test at 25 refuses a longer seconds field.
	if (!ascii_isalpha((unsigned char)s[0]) || !ascii_isalpha((unsigned char)s[1]) ||
	    !ascii_isalpha((unsigned char)s[2]) || s[3] != ',' || s[4] != ' ' || !d2(s + 5) || s[7] != ' ' ||
	    !ascii_isalpha((unsigned char)s[8]) || !ascii_isalpha((unsigned char)s[9]) ||
	    !ascii_isalpha((unsigned char)s[10]) || s[11] != ' ' || !d2(s + 12) || !d2(s + 14) || s[16] != ' ' ||
	    !d2(s + 17) || s[19] != ':' || !d2(s + 20) || s[22] != ':' || !d2(s + 23) || ascii_isdigit((unsigned char)s[25]))
		return false;
	auto v2 = [](const char *p) { return (p[0] - '0') * 10 + (p[1] - '0'); };
	*day = v2(s + 5);
	memcpy(mname, s + 8, 3);
	mname[3] = 0;
	*year = v2(s + 12) * 100 + v2(s + 14);
	*hour = v2(s + 17);
	*min = v2(s + 20);
	*sec = v2(s + 23);
	return true;
}

} // namespace

int64_t zelk_http_parse_full_date(const char *s)
{
	int day = 0, year = 0, hour = 0, min = 0, sec = 0;
	char mname[4] = "";
	// Each pattern is tried only when those before it failed, and counts only with all six fields,
	// so values left by a partial match are overwritten. The later ones take "Sunday, 06-Nov-94
	// 08:49:37", "Sun Nov  6 08:49:37 1994" and forms without a weekday. %3s fills mname exactly,
	// with its NUL.
	if (!fast_rfc1123(s, &day, mname, &year, &hour, &min, &sec) &&
	    sscanf(s, " %*[a-zA-Z], %2d %3s %4d %2d:%2d:%2d", &day, mname, &year, &hour, &min, &sec) != 6 &&
	    sscanf(s, " %*[a-zA-Z], %2d-%3s-%4d %2d:%2d:%2d", &day, mname, &year, &hour, &min, &sec) != 6 &&
	    sscanf(s, " %*[a-zA-Z] %3s %2d %2d:%2d:%2d %4d", mname, &day, &hour, &min, &sec, &year) != 6 &&
	    sscanf(s, " %d %3s %4d %2d:%2d:%2d", &day, mname, &year, &hour, &min, &sec) != 6 &&
	    sscanf(s, " %*s %3s %2d %4d %2d:%2d:%2d", mname, &day, &year, &hour, &min, &sec) != 6) {
		zelk_error_printf(_("Failed to parse date '%s'\n"), s);
		return 0;
	}
	int mon = 0;
	for (int i = 0; i < 12; i++)
		if (!zelk_strcasecmp_ascii(mname, month_names[i])) {
			mon = i + 1;
			break;
		}
	// Two-digit years turn at 70: 69 becomes 2069 and 94 becomes 1994. What is still before 1970
	// is then raised to 1970, so the result is never negative.
	if (year >= 0 && year <= 69)
		year += 2000;
	else if (year >= 70 && year <= 99)
		year += 1900;
	if (year < 1970)
		year = 1970;
	bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
	// The month is checked first because it indexes the table; an unknown month name left it at 0.
	// A second of 60 is allowed for leap seconds and runs into the next minute.
	if (mon < 1 || mon > 12 || day < 1 || day > days_per_month[mon - 1] + (mon == 2 && leap) || hour < 0 ||
	    hour > 23 || min < 0 || min > 60 || sec < 0 || sec > 60) {
		zelk_error_printf(_("Failed to parse date '%s'\n"), s);
		return 0;
	}
	// leap years from 1970 up to year - 1
	auto leaps_before = [](int y) { return y / 4 - y / 100 + y / 400; };
	// For 06 Nov 1994: 24 * 365 = 8760, plus 483 - 477 = 6 leap days, plus 304 before November,
	// plus 6 - 1, makes 9075 days. With 08:49:37 the result is 784111777. The current year's own
	// leap day counts only from March on.
	int64_t days = (int64_t)(year - 1970) * 365 + (leaps_before(year - 1) - leaps_before(1969)) +
		       days_before_month[mon - 1] + (mon > 2 && leap) + day - 1;
	return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

char *zelk_http_print_date(int64_t t, char *buf, size_t size)
{
	if (!size)
		return buf;
	// Later times are all printed as 19 Jan 2038 03:14:07, the last second that a 32-bit time_t
	// can hold.
	if (t > INT_MAX)
		t = INT_MAX;
	time_t tt = (time_t)t;
	struct tm tm;
	if (!gmtime_r(&tt, &tm)) {
		*buf = 0;
		return buf;
	}
	zelk_snprintf(buf, size, "%s, %02d %s %d %02d:%02d:%02d GMT", weekday_names[tm.tm_wday], tm.tm_mday,
		      month_names[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
	return buf;
}

// Stores one header in resp. Returns 0 when the name is handled, even if its value was of no use,
// -1 when it is not, and an error code for bad arguments or lack of memory. Single values differ
// on repeats: Content-Type, ETag and Location keep the first, Last-Modified takes the latest.
int zelk_http_parse_header_line(zelk_http_response *resp, const char *name, size_t name_length, const char *value,
				size_t value_length)
{
	if (!name || !value)
		return ZELK_E_INVALID_VALUE;
	// The value parsers stop at a NUL, while this value is bounded only by its length, hence the
	// terminated copy. The stored texts are allocated separately, as the copy is gone on return.
	value_copy copy(value, value_length);
	const char *v = copy.get();
	if (!v)
		return ZELK_E_NO_MEMORY;

	// HTTP/2 carries the status as this pseudo-header. It has to be handled before Location and
	// Link, which are judged by resp->code.
	if (name_length == 7 && !memcmp(name, ":status", 7)) {
		if (value_length != 3)
			return -1;
		resp->code = (int16_t)((v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0'));
		return 0;
	}

	switch (ascii_tolower((unsigned char)*name)) {
	case 'c':
		if (name_is(name, name_length, "content-encoding")) {
			char enc;
			zelk_http_parse_content_encoding(v, &enc);
			resp->content_encoding = (int8_t)enc;
		} else if (name_is(name, name_length, "content-type")) {
			if (!resp->content_type && !resp->content_type_encoding)
				zelk_http_parse_content_type(v, &resp->content_type, &resp->content_type_encoding);
		} else if (name_is(name, name_length, "content-length")) {
			set_content_length(resp, v);
		} else if (name_is(name, name_length, "content-disposition")) {
			if (!resp->content_filename)
				zelk_http_parse_content_disposition(v, &resp->content_filename);
		} else if (name_is(name, name_length, "connection")) {
			zelk_http_parse_connection(v, &resp->keep_alive);
		} else if (name_is(name, name_length, "content-security-policy")) {
			resp->csp = 1;
		} else
			return -1;
		return 0;
	case 'd':
		if (!name_is(name, name_length, "digest"))
			return -1;
		if (auto d = append_new<zelk_http_digest, zelk_http_free_digest>(&resp->digests, 4))
			zelk_http_parse_digest(v, d);
		return 0;
	case 'e':
		if (!name_is(name, name_length, "etag"))
			return -1;
		if (!resp->etag)
			zelk_http_parse_etag(v, &resp->etag);
		return 0;
	case 'i':
		if (!name_is(name, name_length, "icy-metaint"))
			return -1;
		resp->icy_metaint = atoi(v);
		return 0;
	case 'l':
		if (name_is(name, name_length, "last-modified")) {
			resp->last_modified = zelk_http_parse_full_date(v);
			return 0;
		}
		if (name_is(name, name_length, "location")) {
			// A location counts only for a redirect, so the status must already be known when this
			// header arrives.
			if (resp->code < 300 || resp->code > 399)
				return -1;
			if (!resp->location)
				zelk_http_parse_location(v, &resp->location);
			return 0;
		}
		if (name_is(name, name_length, "link")) {
			if (resp->code < 300 || resp->code > 399)
				return -1;
			if (auto l = append_new<zelk_http_link, zelk_http_free_link>(&resp->links, 8)) {
				if (!zelk_http_parse_link(v, l))
					*l = {};
			}
			return 0;
		}
		return -1;
	case 'p':
		if (name_is(name, name_length, "public-key-pins")) {
			if (!resp->hpkp) {
				if (!(resp->hpkp = zelk_hpkp_new()))
					return ZELK_E_NO_MEMORY;
				zelk_http_parse_public_key_pins(v, resp->hpkp);
				zelk_debug_printf("new host pubkey pinnings added to hpkp db\n");
			}
			return 0;
		}
		if (!name_is(name, name_length, "proxy-authenticate"))
			return -1;
		goto challenge;
	case 's':
		if (name_is(name, name_length, "set-cookie")) {
			zelk_cookie *cookie;
			zelk_http_parse_setcookie(v, &cookie);
			if (!cookie)
				return 0;
			if (!resp->cookies && (resp->cookies = zelk_vector_create(4, nullptr)))
				zelk_vector_set_destructor(resp->cookies, cookie_free);
			// The vector owns the cookie once it has been added and releases it through
			// cookie_free.
			if (zelk_vector_add(resp->cookies, cookie) < 0) {
				cookie_free(cookie);
				return ZELK_E_NO_MEMORY;
			}
			return 0;
		}
		if (!name_is(name, name_length, "strict-transport-security"))
			return -1;
		resp->hsts = 1;
		zelk_http_parse_strict_transport_security(v, &resp->hsts_maxage, &resp->hsts_include_subdomains);
		return 0;
	case 't':
		if (!name_is(name, name_length, "transfer-encoding"))
			return -1;
		zelk_http_parse_transfer_encoding(v, &resp->transfer_encoding);
		return 0;
	case 'w':
		if (!name_is(name, name_length, "www-authenticate"))
			return -1;
		goto challenge;
	case 'x':
		if (!name_is(name, name_length, "x-archive-orig-last-modified"))
			return -1;
		resp->last_modified = zelk_http_parse_full_date(v);
		return 0;
	default:
		return -1;
	}

challenge:
	if (auto c = append_new<zelk_http_challenge, zelk_http_free_challenge>(&resp->challenges, 2)) {
		zelk_http_parse_challenge(v, c);
		return 0;
	}
	return ZELK_E_NO_MEMORY;
}

namespace {

// "HTTP/1.1 200 OK" in its usual shape, read without sscanf; other shapes take the general
// pattern, which this matches exactly where it applies.
bool fast_status_line(const char *s, zelk_http_response *resp)
{
	auto d = [](char c) { return ascii_isdigit((unsigned char)c); };
	// never past the NUL of a short text: strncmp stops there, and each byte after it is read
	// only when the bytes before it matched
	if (strncmp(s, "HTTP/", 5) || !d(s[5]) || s[6] != '.' || !d(s[7]) || s[8] != ' ' || !d(s[9]) || !d(s[10]) ||
	    !d(s[11]) || (s[12] != ' ' && s[12] != '\r' && s[12] != '\n' && s[12]))
		return false;
	resp->major = (int16_t)(s[5] - '0');
	resp->minor = (int16_t)(s[7] - '0');
	resp->code = (int16_t)((s[9] - '0') * 100 + (s[10] - '0') * 10 + (s[11] - '0'));
	// the reason: after the blanks, up to 31 bytes before the line end, as %31[^\r\n] takes them
	const char *r = s + 12;
	while (ascii_isspace((unsigned char)*r))
		r++;
	size_t n = 0;
	// Stops one byte short of the array for the NUL; a longer reason is cut.
	while (n < sizeof(resp->reason) - 1 && r[n] && r[n] != '\r' && r[n] != '\n')
		n++;
	memcpy(resp->reason, r, n);
	resp->reason[n] = 0;
	return true;
}

} // namespace

// Works in place: folded lines are joined and line ends overwritten in text, so the caller must
// pass writable memory and not expect it unchanged. Returns null when no status line is found or
// memory runs out.
zelk_http_response *zelk_http_parse_response_header(char *text)
{
	auto resp = static_cast<zelk_http_response *>(zelk_calloc(1, sizeof(zelk_http_response)));
	if (!resp)
		return nullptr;

	char *eol;
	// The fast reader writes to resp only after its whole check has passed, so the general pattern
	// starts from a zeroed struct. Three fields are enough there, since the reason may be missing.
	if (fast_status_line(text, resp) ||
	    sscanf(text, " HTTP/%3hd.%3hd %3hd %31[^\r\n] ", &resp->major, &resp->minor, &resp->code, resp->reason) >=
		    3) {
		// The search for the line end skips the first ten bytes, or stops at the NUL of a shorter
		// text.
		eol = strchr(text + (strnlen(text, 10) == 10 ? 10 : strlen(text)), '\n');
	} else if (sscanf(text, " ICY %3hd %31[^\r\n] ", &resp->code, resp->reason) >= 1) {
		eol = strchr(text + (strnlen(text, 4) == 4 ? 4 : strlen(text)), '\n');
	} else {
		zelk_error_printf(_("HTTP response header not found\n"));
		zelk_free(resp);
		return nullptr;
	}
	if (!eol)
		return resp;

	// Connections persist by default from HTTP/1.1 on. This has to come before the header loop,
	// where a Connection line may replace it. An ICY answer has version 0.0 and gets false.
	resp->keep_alive = (resp->major == 1 && resp->minor >= 1) || resp->major >= 2;

	// An empty line ends the header, so a body that follows it is left alone.
	for (char *line = eol + 1; *line && *line != '\r' && *line != '\n';) {
		char *lf = strchr(line, '\n');
		// obsolete folding: a line that starts with a blank continues the one before
		while (lf && is_blank(lf[1])) {
			*lf = ' ';
			// The CR is blanked as well, so "A: b\r\n c" becomes one line with three blanks before
			// the c. The search then goes on from this point, so several continuation lines are
			// joined in turn.
			if (lf > line && lf[-1] == '\r')
				lf[-1] = ' ';
			lf = strchr(lf + 1, '\n');
		}
		// Ending the line here, before its CR if there is one, keeps the name parser from running
		// into the next header. lf still marks where that one starts.
		char *end = lf ? (lf > line && lf[-1] == '\r' ? lf - 1 : lf) : line + strlen(line);
		*end = 0;

		const char *name;
		size_t name_length;
		const char *value = zelk_parse_name_fixed(line, &name, &name_length);
		// The result is not used, so an unknown or refused header does not stop the ones after it.
		// A line without a colon arrives with an empty value.
		zelk_http_parse_header_line(resp, name, name_length, value, (size_t)(end - value));

		if (!lf)
			break;
		line = lf + 1;
	}
	return resp;
}
