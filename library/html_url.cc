// HTML URL extraction: the URLs of a page as spans into it, with its BASE, charset and robots
// verdict, in one pass of the HTML tokenizer.
#include "private.h"

#include <array>
#include <string_view>

using namespace zelk;

namespace
{

enum class element : uint8_t { other, meta, link, a_or_area, base };

struct html_context {
	zelk_html_parse_result *result;
	const zelk_vector *follow_tags, *ignore_tags;
	const char *page;
	zelk_text_span download; // pending for the current a or area element
	int uri_index;           // of the URL stored for the current element, -1 for none
	element tag;             // of the element whose attributes come in
	bool robots_seen, content_type_seen, link_inline;
	// where the CSS text being scanned lies, and what its URLs are recorded as
	size_t css_offset;
	const char *css_attr, *css_tag;
};

// word is lower case. Most names differ in their first byte, so this stays inline and short.
bool equals(const char *s, std::string_view word)
{
	for (char c : word)
		if ((char)ascii_tolower((unsigned char)*s++) != c)
			return false;
	return !*s;
}

// The keywords below also match their non-empty beginnings («r» for robots, «style» for
// stylesheet).
bool begins(const char *s, size_t n, std::string_view word)
{
	return n && n <= word.size() && !zelk_strncasecmp_ascii(s, word.data(), n);
}

constexpr std::array<bool, 256> make_first_letters()
{
	std::array<bool, 256> t{};
	for (unsigned char c : std::string_view("abcdfhilmpsu"))
		t[c] = true;
	return t;
}
constexpr std::array<bool, 256> first_letters = make_first_letters();

// By first letter; each list is short.
constexpr std::string_view url_attributes[26][4] = {
        /* a */ {"action", "archive"},
        /* b */ {"background"},
        /* c */ {"cite", "classid", "code", "codebase"},
        /* d */ {"data"},
        {},
        /* f */ {"formaction"},
        {},
        /* h */ {"href"},
        /* i */ {"icon"},
        {},
        {},
        /* l */ {"longdesc", "lowsrc"},
        /* m */ {"manifest"},
        {},
        {},
        /* p */ {"poster", "profile"},
        {},
        {},
        /* s */ {"src", "srcset"},
        {},
        /* u */ {"usemap"},
};

bool is_url_attribute(const char *attr)
{
	unsigned char first = (unsigned char)attr[0] | 0x20;
	if (!first_letters[first] || !attr[1] || !attr[2])
		return false;
	for (std::string_view name : url_attributes[first - 'a'])
		if (!name.empty() && equals(attr, name))
			return true;
	return false;
}

bool listed(const zelk_vector *tags, const char *element, const char *attr)
{
	if (!tags)
		return false;
	zelk_html_tag_filter key{element, nullptr};
	if (zelk_vector_find(tags, &key) >= 0)
		return true;
	key.attribute = attr;
	return zelk_vector_find(tags, &key) >= 0;
}

void free_url(void *url)
{
	zelk_free(url);
}

// The index of the new URL, -1 when memory ran out for it.
int store(html_context *ctx, const char *p, size_t len, zelk_text_span download, const char *attr,
          const char *tag, bool link_inline)
{
	zelk_html_parse_result *res = ctx->result;
	if (!res->uris) {
		if (!(res->uris = zelk_vector_create(32, nullptr)))
			return -1;
		zelk_vector_set_destructor(res->uris, free_url);
	}
	auto url = static_cast<zelk_html_url *>(zelk_malloc(sizeof(zelk_html_url)));
	if (!url)
		return -1;
	url->url = {p, len};
	url->download = download;
	zelk_strscpy(url->attr, attr, sizeof(url->attr));
	zelk_strscpy(url->tag, tag, sizeof(url->tag));
	url->link_inline = link_inline;
	int index = zelk_vector_add(res->uris, url);
	if (index < 0)
		zelk_free(url);
	return index;
}

zelk_html_url *stored(html_context *ctx)
{
	return ctx->uri_index < 0
	               ? nullptr
	               : static_cast<zelk_html_url *>(zelk_vector_get(ctx->result->uris, ctx->uri_index));
}

void css_url(void *data, const char *, size_t len, size_t pos)
{
	auto ctx = static_cast<html_context *>(data);
	// offsets count from the start of the CSS text, which lies in the page
	store(ctx, ctx->page + ctx->css_offset + pos, len, {nullptr, 0}, ctx->css_attr, ctx->css_tag, true);
}

void scan_css(html_context *ctx, const char *css, size_t len, const char *attr, const char *tag)
{
	ctx->css_offset = (size_t)(css - ctx->page);
	ctx->css_attr = attr;
	ctx->css_tag = tag;
	zelk_css_parse_buffer(css, len, css_url, nullptr, ctx);
}

bool blank(char c)
{
	return ascii_isspace((unsigned char)c);
}

void trim(const char **p, size_t *len)
{
	const char *s = *p, *e = s + *len;
	while (s < e && blank(*s))
		s++;
	while (e > s && blank(e[-1]))
		e--;
	*p = s;
	*len = (size_t)(e - s);
}

// Robots tokens: each runs to a blank or comma; a separator is blanks with at most one comma,
// so an empty token («a,,b») ends the list. Later tokens win.
void robots_content(html_context *ctx, const char *p, size_t len)
{
	const char *e = p + len;
	for (;;) {
		while (p < e && blank(*p))
			p++;
		if (p < e && *p == ',')
			p++;
		while (p < e && blank(*p))
			p++;
		const char *t = p;
		while (p < e && !blank(*p) && *p != ',')
			p++;
		size_t n = (size_t)(p - t);
		if (!n)
			return;
		if (begins(t, n, "all") || begins(t, n, "follow"))
			ctx->result->follow = true;
		else if (begins(t, n, "nofollow") || begins(t, n, "none"))
			ctx->result->follow = false;
	}
}

// Meta attributes are read in the order they stand: name or http-equiv before content.
void meta(html_context *ctx, const char *attr, const char *value, size_t len)
{
	zelk_html_parse_result *res = ctx->result;
	if (!ctx->robots_seen && equals(attr, "name") && begins(value, len, "robots")) {
		ctx->robots_seen = true;
	} else if (ctx->robots_seen && equals(attr, "content")) {
		robots_content(ctx, value, len);
	} else if (!res->encoding) {
		if (equals(attr, "http-equiv") && begins(value, len, "Content-Type")) {
			ctx->content_type_seen = true;
		} else if (ctx->content_type_seen && equals(attr, "content")) {
			char local[256];
			auto copy = static_cast<char *>(zelk_strmemcpy_a(local, sizeof(local), value, len));
			if (!copy)
				return;
			const char *charset = nullptr;
			zelk_http_parse_content_type(copy, nullptr, &charset);
			res->encoding = const_cast<char *>(charset);
			if (copy != local)
				zelk_free(copy);
		} else if (equals(attr, "charset")) {
			res->encoding = zelk_strmemdup(value, len);
		}
	}
}

void link_rel(html_context *ctx, const char *p, size_t len)
{
	static constexpr std::string_view inline_kinds[] = {"icon",       "manifest", "modulepreload",
	                                                    "stylesheet", "prefetch", "preload"};
	ctx->link_inline = false;
	for (const char *e = p + len; p < e && !ctx->link_inline;) {
		while (p < e && blank(*p))
			p++;
		const char *t = p;
		while (p < e && !blank(*p))
			p++;
		for (auto kind : inline_kinds)
			if (begins(t, (size_t)(p - t), kind))
				ctx->link_inline = true;
	}
	if (zelk_html_url *url = stored(ctx))
		url->link_inline = ctx->link_inline;
}

// Candidates are separated by commas; a data: URL may hold commas of its own.
void srcset(html_context *ctx, const char *p, size_t len, const char *attr, const char *tag)
{
	const char *e = p + len;
	while (p < e) {
		while (p < e && blank(*p))
			p++;
		const char *url = p;
		while (p < e && !blank(*p) && *p != ',')
			p++;
		if (p < e && *p == ',' && p - url >= 5 && begins(url, 5, "data:")) {
			p++;
			while (p < e && !blank(*p) && *p != ',')
				p++;
		}
		if (p > url)
			store(ctx, url, (size_t)(p - url), {nullptr, 0}, attr, tag, ctx->link_inline);
		while (p < e && *p != ',')
			p++;
		if (p < e)
			p++;
	}
}

void attribute(html_context *ctx, const char *dir, const char *attr, const char *value, size_t len);

void html_get_url(void *data, int flags, const char *dir, const char *attr, const char *value, size_t len,
                  size_t)
{
	auto ctx = static_cast<html_context *>(data);

	if (flags & ZELK_XML_EVENT_BEGIN) {
		ctx->download = {nullptr, 0};
		ctx->uri_index = -1;
		ctx->link_inline = false;
		ctx->tag = element::other;
		switch (*dir | 0x20) {
		case 'm':
			if (equals(dir, "meta")) {
				ctx->tag = element::meta;
				ctx->robots_seen = ctx->content_type_seen = false;
			}
			break;
		case 'l':
			if (equals(dir, "link"))
				ctx->tag = element::link;
			break;
		case 'a':
			if (equals(dir, "a") || equals(dir, "area"))
				ctx->tag = element::a_or_area;
			break;
		case 'b':
			if (equals(dir, "base"))
				ctx->tag = element::base;
			break;
		}
	}

	if (flags & ZELK_XML_EVENT_CONTENT) {
		// character data has an empty dir, a style element's body "style"
		if (len && *dir && equals(dir, "style"))
			scan_css(ctx, value, len, "", "style");
		return;
	}
	if ((flags & ZELK_XML_EVENT_ATTRIBUTE) && value)
		attribute(ctx, dir, attr, value, len);
}

// Kept out of line: the other events stay cheap.
__attribute__((noinline)) void attribute(html_context *ctx, const char *dir, const char *attr,
                                         const char *value, size_t len)
{
	if (ctx->tag == element::meta) {
		meta(ctx, attr, value, len);
		return;
	}
	if (listed(ctx->ignore_tags, dir, attr))
		return;
	// Only as CSS, even when the follow list names it too: the whole value as one more URL
	// would overlap the URLs inside it, and link conversion rewrites spans in order.
	bool s_attr = (*attr | 0x20) == 's';
	if (s_attr && equals(attr, "style")) {
		scan_css(ctx, value, len, "style", dir);
		return;
	}
	if (ctx->tag == element::link && equals(attr, "rel")) {
		link_rel(ctx, value, len);
	} else if (ctx->tag == element::a_or_area && equals(attr, "download")) {
		const char *p = value;
		size_t n = len;
		trim(&p, &n);
		if (n) {
			ctx->download = {p, n};
			if (zelk_html_url *url = stored(ctx))
				url->download = ctx->download;
		}
	}

	if (!is_url_attribute(attr) && !listed(ctx->follow_tags, dir, attr))
		return;
	trim(&value, &len);
	if (ctx->tag == element::base) {
		ctx->result->base = {value, len};
		return;
	}
	if (s_attr && equals(attr, "srcset")) {
		srcset(ctx, value, len, attr, dir);
		return;
	}
	int index = store(ctx, value, len, ctx->download, attr, dir, ctx->link_inline);
	if (index >= 0)
		ctx->uri_index = index;
}

} // namespace

zelk_html_parse_result *zelk_html_get_urls_inline(const char *page, const zelk_vector *follow_tags,
                                                  const zelk_vector *ignore_tags)
{
	auto res = static_cast<zelk_html_parse_result *>(zelk_calloc(1, sizeof(zelk_html_parse_result)));
	if (!res)
		return nullptr;
	res->follow = true;
	if (!page)
		return res;
	html_context ctx{};
	ctx.result = res;
	ctx.follow_tags = follow_tags;
	ctx.ignore_tags = ignore_tags;
	ctx.page = page;
	ctx.uri_index = -1;
	// a malformed page keeps what was found before the scan gave up
	zelk_html_parse_buffer(page, html_get_url, &ctx, 0);
	return res;
}

void zelk_html_free_urls_inline(zelk_html_parse_result **result)
{
	if (!result || !*result)
		return;
	zelk_free((*result)->encoding);
	zelk_vector_free(&(*result)->uris);
	zelk_free(*result);
	*result = nullptr;
}
