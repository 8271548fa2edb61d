// Cookie records: Set-Cookie parsing, normalisation against the request, matching, formatting.
#include "private.h"

#include <climits>
#include <ctime>

using namespace zelk;

namespace
{

int64_t wall_clock()
{
	return (int64_t)time(nullptr);
}

// Tab counts as a control byte here, so it ends a name or value although skip_space would skip it.
bool is_ctl(unsigned char c)
{
	return c < 0x20 || c == 0x7F;
}

const char *skip_space(const char *s)
{
	while (ascii_isspace((unsigned char)*s))
		s++;
	return s;
}

// End of a value: the first control byte, DEL or ';'.
const char *value_end(const char *s)
{
	while (*s && *s != ';' && !is_ctl((unsigned char)*s))
		s++;
	return s;
}

const char *trim_end(const char *begin, const char *end)
{
	while (end > begin && ascii_isspace((unsigned char)end[-1]))
		end--;
	return end;
}

bool attr_is(const char *name, size_t len, const char *want)
{
	return strlen(want) == len && !zelk_strncasecmp_ascii(name, want, len);
}

int64_t add_saturated(int64_t a, int64_t b)
{
	return a > INT64_MAX - b ? INT64_MAX : a + b;
}

// Max-Age: an optional '-' and digits. Zero or less expires at once (1 stands for "long ago",
// as 0 means "no Max-Age"); a number too large for the clock saturates; no digits is ignored.
void parse_max_age(zelk_cookie *cookie, const char *v)
{
	bool negative = *v == '-';
	if (negative)
		v++;
	if (!ascii_isdigit((unsigned char)*v))
		return;
	// The bound leaves room for one more digit, so n * 10 + 9 cannot overflow. Once n is INT64_MAX
	// it is above the bound and stays there. The stored result is a point in time, not a span:
	// "60" gives the clock's time plus 60.
	int64_t n = 0;
	for (; ascii_isdigit((unsigned char)*v); v++)
		n = n > (INT64_MAX - 9) / 10 ? INT64_MAX : n * 10 + (*v - '0');
	cookie->maxage = negative || n == 0 ? 1 : add_saturated(zelk_cookie_clock(), n);
}

// Copies before freeing, so when memory runs out the field keeps its earlier text. A repeated
// attribute replaces the one before it.
void replace_text(char *&field, const char *begin, const char *end)
{
	if (char *copy = zelk_strmemdup(begin, (size_t)(end - begin))) {
		zelk_free(field);
		field = copy;
	}
}

// Handles an attribute written with '='. The value runs from v to v_end and is not NUL-terminated
// there, so the parsers that need a string get a copy.
void set_attribute(zelk_cookie *cookie, const char *name, size_t name_len, const char *v, const char *v_end)
{
	if (attr_is(name, name_len, "expires")) {
		char local[128];
		size_t n = (size_t)(v_end - v);
		auto date = static_cast<char *>(zelk_strmemcpy_a(local, sizeof(local), v, n));
		if (!date)
			return;
		// an unparsable date is ignored; the epoch, a server's usual deletion, becomes 1
		// ("long ago") as 0 means "no Expires"
		int64_t t;
		if (http_parse_full_date_checked(date, &t))
			cookie->expires = t ? t : 1;
		if (date != local)
			zelk_free(date);
	} else if (attr_is(name, name_len, "max-age")) {
		char local[32];
		zelk_strmemcpy(local, sizeof(local), v, (size_t)(v_end - v));
		parse_max_age(cookie, local);
	} else if (attr_is(name, name_len, "domain")) {
		if (v == v_end)
			return;
		// The dot is remembered for writing the cookie file, but the stored domain has none:
		// ".example.com" becomes "example.com", the form cookie_domain_match compares. A value of
		// dots alone leaves an empty domain, which normalisation treats like a missing one.
		cookie->domain_dot = *v == '.';
		while (v < v_end && *v == '.')
			v++;
		replace_text(cookie->domain, v, trim_end(v, v_end));
	} else if (attr_is(name, name_len, "path")) {
		replace_text(cookie->path, v, trim_end(v, v_end));
	} else if (attr_is(name, name_len, "secure")) {
		// The flag counts whatever value follows the '='.
		cookie->secure_only = 1;
	} else if (attr_is(name, name_len, "httponly")) {
		cookie->http_only = 1;
	} else {
		zelk_debug_printf("Unsupported cookie-av '%.*s'\n", (int)name_len, name);
	}
}

bool starts_with(const char *s, const char *prefix)
{
	return s && !strncmp(s, prefix, strlen(prefix));
}

// "/" + path up to its last '/', "/" when the path has no '/': the RFC 6265 default path.
char *default_path(const char *iri_path)
{
	// For "a/b/c" the last '/' is at index 3, which gives "/a/b".
	const char *last = iri_path ? strrchr(iri_path, '/') : nullptr;
	if (!last)
		return zelk_strdup("/");
	return zelk_aprintf("/%.*s", (int)(last - iri_path), iri_path);
}

} // namespace

// The clock behind creation times, Max-Age and every expiry test of the store. As it is a pointer,
// a program can put its own time in its place.
int64_t (*zelk_cookie_clock)(void) = wall_clock;

// A record passed in is overwritten without freeing its strings, so one that was in use needs
// zelk_cookie_deinit first.
zelk_cookie *zelk_cookie_init(zelk_cookie *cookie)
{
	if (!cookie) {
		cookie = static_cast<zelk_cookie *>(zelk_calloc(1, sizeof(zelk_cookie)));
		if (!cookie)
			return nullptr;
	} else {
		*cookie = {};
	}
	cookie->last_access = cookie->creation = zelk_cookie_clock();
	return cookie;
}

void zelk_cookie_deinit(zelk_cookie *cookie)
{
	if (!cookie)
		return;
	xfree(cookie->name);
	xfree(cookie->value);
	xfree(cookie->domain);
	xfree(cookie->path);
}

// Takes void * so that it can serve as the destructor of the store's vector.
void cookie_free(void *cookie)
{
	if (cookie) {
		zelk_cookie_deinit(static_cast<zelk_cookie *>(cookie));
		zelk_free(cookie);
	}
}

void zelk_cookie_free(zelk_cookie **cookie)
{
	if (cookie) {
		cookie_free(*cookie);
		*cookie = nullptr;
	}
}

// Parses one Set-Cookie value and returns where reading stopped. On success *out owns a new cookie
// that still has to be normalised before the store takes it; on failure *out stays null.
const char *zelk_cookie_parse_setcookie(const char *s, zelk_cookie **out)
{
	if (out)
		*out = nullptr;
	if (!s)
		return s;
	unique_ptr<zelk_cookie> holder{zelk_cookie_init(nullptr)};
	zelk_cookie *cookie = holder.get();
	if (!cookie)
		return s;
	// Declared after holder and so run before it: the strings are freed while the record still
	// exists.
	scope_exit deinit([cookie] { zelk_cookie_deinit(cookie); });

	const char *p = skip_space(s);
	const char *name = p;
	while (*p && *p != '=' && *p != ';' && !is_ctl((unsigned char)*p))
		p++;
	const char *name_end = trim_end(name, p);
	// Blanks may stand before the '=', even a tab, which ended the loop above as a control byte.
	p = skip_space(p);
	if (name == name_end || *p != '=') {
		zelk_error_printf(_("Cookie without name or assignment ignored\n"));
		return p;
	}
	p = skip_space(p + 1);
	const char *value = p;
	p = value_end(p);
	cookie->name = zelk_strmemdup(name, (size_t)(name_end - name));
	cookie->value = zelk_strmemdup(value, (size_t)(trim_end(value, p) - value));
	if (!cookie->name || !cookie->value)
		return p;

	// Each round goes to the next ';' and reads one attribute. Whatever follows a value cut short
	// by a control byte is skipped here, so later attributes still count.
	for (;;) {
		while (*p && *p != ';')
			p++;
		if (!*p)
			break;
		p = skip_space(p + 1);
		if (!*p)
			break;
		const char *attr = p;
		while (zelk_http_istoken(*p))
			p++;
		size_t attr_len = (size_t)(p - attr);
		// An empty attribute, as in "a=b;;Secure", leaves p on the second ';', from which the next
		// round goes on to Secure.
		if (!attr_len)
			continue;
		while (*p && *p != '=' && *p != ';')
			p++;
		if (*p == '=') {
			const char *v = skip_space(p + 1);
			p = value_end(v);
			set_attribute(cookie, attr, attr_len, v, p);
		} else if (attr_is(attr, attr_len, "secure")) {
			cookie->secure_only = 1;
		} else if (attr_is(attr, attr_len, "httponly")) {
			cookie->http_only = 1;
		} else {
			zelk_debug_printf("Unsupported cookie-av '%.*s'\n", (int)attr_len, attr);
		}
	}

	// The cookie is complete, so its strings must survive. Without out they are freed by hand and
	// holder frees the record.
	deinit.dismiss();
	if (out)
		*out = holder.release();
	else
		zelk_cookie_deinit(cookie);
	return p;
}

const char *zelk_http_parse_setcookie(const char *s, zelk_cookie **cookie)
{
	return zelk_cookie_parse_setcookie(s, cookie);
}

// Compares case-sensitively, so both names must be in lower case; normalisation sees to the
// cookie's domain.
bool cookie_domain_match(const char *domain, const char *host)
{
	zelk_debug_printf("domain_match(%s,%s)", domain, host);
	if (!domain || !host)
		return false;
	if (!strcmp(domain, host))
		return true;
	size_t dl = strlen(domain), hl = strlen(host);
	if (hl <= dl || host[hl - dl - 1] != '.' || strcmp(host + hl - dl, domain))
		return false;
	// an address names one host: 10.0.0.1 must not reach all of *.0.0.1
	return !zelk_ip_is_family(host, ZELK_NET_FAMILY_IPV4) &&
	       !zelk_ip_is_family(host, ZELK_NET_FAMILY_IPV6);
}

bool cookie_path_match(const char *cookie_path, const char *request_path)
{
	// both compared as "/" + path: a path given without its '/' reads as with it
	const char *cp = cookie_path ? cookie_path : "";
	const char *rp = request_path ? request_path : "";
	if (*cp == '/')
		cp++;
	if (*rp == '/')
		rp++;
	zelk_debug_printf("path_match(/%s,/%s)\n", cp, rp);
	size_t n = strlen(cp);
	if (strncmp(cp, rp, n))
		return false;
	// The prefix must end at a segment border: "/foo" matches "/foo" and "/foo/bar" but not
	// "/foobar". The root path, empty by now, matches every request.
	return !rp[n] || n == 0 || cp[n - 1] == '/' || rp[n] == '/';
}

// Fits a parsed cookie to the request that brought it, returning 0 or -1. The normalized flag is
// cleared first and set only on success, and zelk_cookie_store_cookie drops cookies without it.
int cookie_normalize_cookie(const zelk_iri *iri, zelk_cookie *cookie)
{
	if (!cookie)
		return -1;
	cookie->normalized = 0;
	// Max-Age beats Expires in whichever order they came. It is already absolute, so a deletion's
	// 1 becomes an expiry long past, not a session cookie.
	if (cookie->maxage)
		cookie->expires = cookie->maxage;
	cookie->persistent = cookie->expires != 0;
	if (cookie->domain)
		zelk_strtolower(cookie->domain);
	// Without a request, as for rows of the cookie file, there is no host to check against, and
	// domain and path stay as given.
	if (!iri) {
		cookie->normalized = 1;
		return 0;
	}
	const char *host = iri->host ? iri->host : "";

	bool host_prefix = starts_with(cookie->name, "__Host-");
	if ((host_prefix || starts_with(cookie->name, "__Secure-")) &&
	    (!cookie->secure_only || iri->scheme != ZELK_IRI_SCHEME_HTTPS)) {
		zelk_debug_printf("Cookie prefix requires secure origin: %s %s\n", cookie->name, host);
		return -1;
	}

	cookie->domain_is_host = 0;
	// No usable Domain: the cookie belongs to the request host alone.
	if (!cookie->domain || !*cookie->domain) {
		char *copy = zelk_strdup(host);
		if (!copy)
			return -1;
		zelk_free(cookie->domain);
		cookie->domain = copy;
		cookie->host_only = 1;
	} else if (cookie_domain_match(cookie->domain, host)) {
		// a Domain naming the host itself still makes a domain cookie
		cookie->host_only = 0;
		// passes_psl needs this to tell a public suffix host setting a cookie for itself from
		// another host setting one for the whole suffix.
		cookie->domain_is_host = !strcmp(cookie->domain, host);
	} else {
		zelk_debug_printf("Domain mismatch: %s %s\n", cookie->domain, host);
		return -1;
	}

	// Has to come after the domain step, which decides host_only, and before the default path is
	// filled in, so that the path is judged as the server sent it.
	if (host_prefix) {
		if (!cookie->host_only) {
			zelk_debug_printf("Cookie prefix requires hostonly flag: %s %s\n", cookie->name,
			                  host);
			return -1;
		}
		if (zelk_strcmp(cookie->path, "/")) {
			zelk_debug_printf("Cookie prefix requires path \"/\": %s %s\n", cookie->name, host);
			return -1;
		}
	}

	// A path that does not begin with '/' is replaced as if it had not been sent.
	if (!cookie->path || *cookie->path != '/') {
		char *path = default_path(iri->path);
		if (!path)
			return -1;
		zelk_free(cookie->path);
		cookie->path = path;
	}
	cookie->normalized = 1;
	return 0;
}

int zelk_cookie_normalize(const zelk_iri *iri, zelk_cookie *cookie)
{
	return cookie_normalize_cookie(iri, cookie);
}

// Returns the number of cookies in the list, not of those accepted. A refused one stays in the
// list with normalized at 0, and the store drops it later.
int zelk_cookie_normalize_cookies(const zelk_iri *iri, const zelk_vector *cookies)
{
	int n = zelk_vector_size(cookies);
	for (int i = 0; i < n; i++)
		cookie_normalize_cookie(iri, static_cast<zelk_cookie *>(zelk_vector_get(cookies, i)));
	return n;
}

// The result is a new string even for a null cookie, so the caller can free it in every case. A
// leading dot marks a domain cookie: "domain=.example.com" against "domain=example.com" for a
// host-only one.
char *zelk_cookie_to_setcookie(const zelk_cookie *cookie)
{
	if (!cookie)
		return zelk_strdup("(null)");
	char date[32] = "";
	if (cookie->expires)
		zelk_http_print_date(cookie->expires, date, sizeof(date));
	return zelk_aprintf("%s=%s%s%s%s%s; domain=%s%s%s%s", cookie->name, cookie->value,
	                    *date ? "; expires=" : "", date, cookie->path ? "; path=" : "",
	                    cookie->path ? cookie->path : "", cookie->host_only ? "" : ".", cookie->domain,
	                    cookie->http_only ? "; HttpOnly" : "", cookie->secure_only ? "; Secure" : "");
}
