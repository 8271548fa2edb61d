// URLs from saved documents, back to queueing.
#include "harvest.h"

#include "blacklist.h"
#include "convert.h"
#include "exit_status.h"
#include "host.h"
#include "job.h"
#include "options.h"
#include "queue.h"
#include "run.h"
#include "save.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <sys/xattr.h>
#include <unistd.h>

namespace
{

// Turns saved or received documents (HTML, CSS, sitemaps, Atom, RSS) into URLs and hands them to
// queue_fn. parse_localfile picks the parser by type or file extension; HTML, CSS and feed links
// go through normalize_uri, while sitemap URLs are taken as written and may be held to the
// sitemap's location. known_urls, guarded by its mutex, filters repeats for HTML, feeds and XML
// sitemaps. A parse started while another runs on the same thread is put off until that one ends.
// A Metalink description takes its own way: it becomes one job, given straight to a host.
harvest_queue_fn queue_fn = queue_url_from_remote;

// For text that the zelk library allocated, which must go back through zelk_free and not delete.
struct zelk_deleter {
	void operator()(void *p) const { zelk_free(p); }
};
using owned_text = std::unique_ptr<char, zelk_deleter>;

// One buffer per document for the URLs it yields, on the stack until a URL is longer.
class url_buffer
{
      public:
	url_buffer() { zelk_buffer_init(&buf, area_, sizeof area_); }
	~url_buffer() { zelk_buffer_deinit(&buf); }
	// buf may point into this object's own area_, so a copy would keep using the storage of the
	// original.
	url_buffer(const url_buffer &) = delete;
	url_buffer &operator=(const url_buffer &) = delete;
	zelk_buffer buf;

      private:
	char area_[1024];
};

// A document read whole from disk, NUL-terminated.
struct file_text {
	explicit file_text(const char *name) : data(zelk_read_file(name, &length)) {}
	owned_text data;
	size_t length = 0;
};

// true when url was not in known_urls yet. Out of memory the URL counts as new: the known-URL
// set of queueing still refuses a repeat.
bool first_sighting(const char *url)
{
	char *key = zelk_strdup(url);
	if (!key)
		return true;
	int rc;
	{
		mutex_lock held(known_urls_mutex);
		// Looking up and inserting are one call under the lock, so of two threads that meet the
		// same URL only one sees it as new. The key is freed here only when the put fails.
		rc = zelk_hashmap_put(known_urls, key, nullptr);
	}
	if (rc < 0) {
		zelk_free(key);
		return true;
	}
	return rc == 0;
}

int span_len(const zelk_text_span &s)
{
	// The result is a "%.*s" precision, which is an int. A larger length could turn negative, and
	// printf then ignores the precision and reads on to a NUL that the span need not have.
	return (int)std::min(s.len, (size_t)INT32_MAX);
}

bool is_ascii_space(char c)
{
	// Spelled out because isspace depends on the locale and is undefined for negative char values.
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The location prefix of a sitemap: its URL up to and including the last '/'; length 0 for
// none (no base).
size_t location_prefix(const zelk_iri *base)
{
	if (!base)
		return 0;
	const char *slash = strrchr(base->uri, '/');
	return slash ? (size_t)(slash - base->uri) + 1 : strlen(base->uri);
}

bool in_location(const zelk_iri *base, size_t prefix_len, const char *url, size_t len)
{
	return !base || (len > prefix_len && !zelk_strncasecmp_ascii(url, base->uri, prefix_len));
}

const char *base_uri(const zelk_iri *base)
{
	return base ? base->uri : "(null)";
}

// The parse under way on this thread, and what its links found on disk meanwhile.
struct pending_parse {
	struct job job;
	bool has_job;
	owned_text name, encoding, type;
	zelk_iri *base;
};
// Non-zero while parse_localfile is at work on this thread, the postponed documents included.
// Being per thread, it and the list need no lock.
thread_local int parsing;
// Created by the first defer and deleted once parse_localfile has drained it; NULL in between.
thread_local std::deque<pending_parse> *pending;

void dispatch(job *job, const char *name, const char *encoding, const char *type, const zelk_iri *base);

// Copies what the later parse needs, since the caller's strings, base and job may be gone by then.
// Pointers in the job copy that are not cleared, such as iri, are still shared and must stay valid
// until the list is drained. If a copy fails, the document is dropped and its links are not found.
void defer(job *job, const char *name, const char *encoding, const char *type, const zelk_iri *base)
{
	pending_parse p{};
	if ((p.has_job = job)) {
		// a copy that owns nothing: only the fields queueing reads from a referring job matter
		p.job = *job;
		p.job.metalink = nullptr;
		p.job.challenges = p.job.proxy_challenges = p.job.parts = nullptr;
		p.job.owns_challenges = false;
		p.job.part = nullptr;
		p.job.downloader = nullptr;
		p.job.saved_filename = nullptr;
	}
	p.name.reset(zelk_strdup(name));
	p.encoding.reset(zelk_strdup(encoding));
	p.type.reset(zelk_strdup(type));
	p.base = zelk_iri_clone(base);
	// An absent encoding, type or base is a valid NULL; only a NULL copy of something present
	// means failure.
	if (!p.name || (encoding && !p.encoding) || (type && !p.type) || (base && !p.base)) {
		zelk_iri_free(&p.base);
		return;
	}
	if (!pending)
		pending = new std::deque<pending_parse>;
	pending->push_back(std::move(p));
}

bool is_type(const char *type, const char *name)
{
	// The whole string must agree, so a type with parameters, such as "text/html; charset=utf-8",
	// is not recognised.
	return !zelk_strcasecmp_ascii(type, name);
}

// Chooses the parser for one file. A type or encoding the caller did not give is looked for in the
// file's extended attributes. Without a type the extension decides; a file that cannot be opened
// is passed over.
void dispatch(job *job, const char *name, const char *encoding, const char *type, const zelk_iri *base)
{
	int level = job ? job->level : 0;
	int fd = open(name, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return;
	// At function scope because type and encoding may point into them until the parser returns.
	char type_area[64], charset_area[32];
	if (!type && read_xattr_metadata("user.mime_type", type_area, sizeof type_area, fd) > 0)
		type = type_area;
	if (!encoding && read_xattr_metadata("user.charset", charset_area, sizeof charset_area, fd) > 0)
		encoding = charset_area;
	close(fd);

	// Sitemaps and feeds fall back to UTF-8. HTML and CSS get the encoding as it is, perhaps NULL,
	// so that the document's own declaration can still count.
	const char *feed_encoding = encoding ? encoding : "utf-8";
	if (type) {
		if (is_type(type, "text/html") || is_type(type, "application/xhtml+xml"))
			html_parse_localfile(job, level, name, encoding, base);
		else if (is_type(type, "text/css"))
			css_parse_localfile(job, name, encoding, base);
		else if (is_type(type, "text/xml") || is_type(type, "application/xml"))
			sitemap_parse_xml_localfile(job, name, feed_encoding, base);
		else if (is_type(type, "application/atom+xml"))
			atom_parse_localfile(job, name, feed_encoding, base);
		else if (is_type(type, "application/rss+xml"))
			rss_parse_localfile(job, name, feed_encoding, base);
		// A known type is final: one without a parser here is not tried again by extension.
		return;
	}
	// The last '.' may belong to a directory: "a.b/file" yields ".b/file", which equals none of
	// the extensions.
	const char *ext = strrchr(name, '.');
	if (!ext)
		return;
	if (is_type(ext, ".html") || is_type(ext, ".htm"))
		html_parse_localfile(job, level, name, encoding, base);
	else if (is_type(ext, ".css"))
		css_parse_localfile(job, name, encoding, base);
	else if (is_type(ext, ".rss"))
		rss_parse_localfile(job, name, feed_encoding, base);
}

// What the CSS scanner's callbacks need, passed through their void pointer. uri_buf starts out on
// area, so the context must not be copied or moved.
struct css_context {
	struct job *job;
	const zelk_iri *base;
	const char *encoding;
	zelk_buffer uri_buf;
	// Set when encoding is a copy made by css_parse_encoding, which css_run then has to free.
	bool encoding_allocated;
	char area[1024];
};

// The frame shared by the memory and file variants: it sets up the context, lets scan run the
// parser over src, and cleans up. The encoding can be freed only after the scan, because
// css_parse_uri reads it for each URL.
void css_run(job *job, const char *encoding, const zelk_iri *base,
             void (*scan)(const void *src, css_context *ctx), const void *src)
{
	if (encoding)
		zelk_info_printf("URI content encoding = '%s'\n", encoding);
	css_context ctx{};
	ctx.job = job;
	ctx.base = base;
	ctx.encoding = encoding;
	zelk_buffer_init(&ctx.uri_buf, ctx.area, sizeof ctx.area);
	scan(src, &ctx);
	zelk_buffer_deinit(&ctx.uri_buf);
	if (ctx.encoding_allocated)
		zelk_free(const_cast<char *>(ctx.encoding));
}

// Carries pointer and length through the single src argument, as a lambda converted to a plain
// function pointer can capture nothing.
struct css_text {
	const char *data;
	size_t length;
};

// A page's BOM, or the encoding it came with, and the reason shown for it.
struct page_encoding {
	const char *name;
	const char *reason;
	// The bytes of the BOM, which html_parse steps over before scanning.
	size_t skip;
};

// The order is the user's setting, then a BOM, then the encoding passed in. With none of them the
// name stays NULL, and html_parse turns to the document's declaration and at last to CP1252.
page_encoding choose_encoding(const char *data, size_t length, const char *encoding)
{
	auto b = reinterpret_cast<const unsigned char *>(data);
	// Compared by address, not by text: a caller must pass config.remote_encoding itself for it to
	// outrank a BOM.
	if (encoding && encoding == config.remote_encoding)
		return {encoding, "set by user", 0};
	if (length >= 2 && b[0] == 0xFE && b[1] == 0xFF)
		return {"UTF-16BE", "set by BOM", 2};
	if (length >= 2 && b[0] == 0xFF && b[1] == 0xFE)
		return {"UTF-16LE", "set by BOM", 2};
	if (length >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
		return {"UTF-8", "set by BOM", 3};
	if (encoding)
		return {encoding, "set by server response", 0};
	return {nullptr, nullptr, 0};
}

bool is_tag(const zelk_html_url *u, const char *tag)
{
	return !zelk_strcasecmp_ascii(u->tag, tag);
}

// At the last level of page requisites only what the page itself uses is followed.
bool past_last_level(const zelk_html_url *u, int level)
{
	// html_parse asks only while level is below config.level, so this takes effect at config.level
	// - 1. With a limit of 3, a page at level 2 loses its "a" links but keeps an image's src and a
	// link element marked link_inline. A limit of 0 never cuts.
	return !zelk_strcasecmp_ascii(u->attr, "href") && config.level && level >= config.level - 1 &&
	       (is_tag(u, "a") || is_tag(u, "area") || !u->link_inline || is_tag(u, "embed"));
}

// Queues the URLs of an XML sitemap. They are not resolved or converted, so they are passed on
// with the document's encoding, unlike those from normalize_uri, which are UTF-8.
void queue_spans(job *job, const zelk_vector *spans, const char *encoding, const zelk_iri *base,
                 size_t prefix_len, bool location_rule, int flags)
{
	url_buffer ub;
	for (int i = 0, n = zelk_vector_size(spans); i < n; i++) {
		auto span = static_cast<const zelk_text_span *>(zelk_vector_get(spans, i));
		// the protocol writes '&' as "&amp;": decoded before anything looks at the URL
		zelk_buffer_memcpy(&ub.buf, span->p, span->len);
		if (ub.buf.alloc_failed)
			continue;
		zelk_xml_decode_entities_inline(ub.buf.data);
		// Decoding works in place and leaves the length alone: "a&amp;b" has 7 bytes before and 3
		// after. The location test needs the new one.
		ub.buf.length = strlen(ub.buf.data);
		if (location_rule && !in_location(base, prefix_len, ub.buf.data, ub.buf.length)) {
			zelk_info_printf("URL '%.*s' not followed (not matching sitemap location)\n",
			                 span_len(*span), span->p);
			continue;
		}
		if (!first_sighting(ub.buf.data)) {
			zelk_info_printf("URL '%.*s' not followed (already known)\n", span_len(*span),
			                 span->p);
			continue;
		}
		queue_fn(job, encoding, ub.buf.data, flags, nullptr);
	}
}

} // namespace

void harvest_set_queue(harvest_queue_fn fn)
{
	// queue_fn is read without a lock, so it has to be set before other threads parse.
	queue_fn = fn ? fn : queue_url_from_remote;
}

// Writes the absolute UTF-8 URL of a link to buf and returns 0. It returns 1 for a relative link
// without a base, -1 for an empty link or a mere fragment, -2 when copying or conversion fails,
// and -3 when the link cannot be resolved. Only after 0 may the caller queue buf.
int normalize_uri(const zelk_iri *base, const zelk_text_span *span, const char *encoding, zelk_buffer *buf)
{
	if (!span->len || *span->p == '#')
		return -1;
	char area[1024];
	owned_text heap;
	auto copy = static_cast<char *>(zelk_strmemcpy_a(area, sizeof area, span->p, span->len));
	if (!copy)
		return -2;
	// A short link is copied into area; only a copy made elsewhere is on the heap and has to be
	// freed.
	if (copy != area)
		heap.reset(copy);
	zelk_xml_decode_entities_inline(copy);

	// Converted before the escapes are decoded: a "%C3%A9" in a CP1252 page means UTF-8 bytes.
	char *utf8 = nullptr;
	if (zelk_memiconv(encoding, copy, strlen(copy), "utf-8", &utf8, nullptr)) {
		zelk_info_printf("URL '%.*s' not followed (conversion failed)\n", span_len(*span), span->p);
		return -2;
	}
	owned_text converted(utf8);
	zelk_iri_unescape_url_inline(utf8);

	const char *abs = zelk_iri_relative_to_abs(base, utf8, SIZE_MAX, buf);
	// Without a base, a result outside buf means that no absolute URL was written. This stands
	// before the NULL test, so a missing base is reported as 1 and not as -3.
	if (!base && abs != buf->data) {
		// relative (or rooted) without a base: the callers report the missing base
		zelk_buffer_strcpy(buf, utf8);
		return 1;
	}
	if (!abs) {
		zelk_error_printf("Cannot resolve relative URI %.*s\n", span_len(*span), span->p);
		return -3;
	}
	return 0;
}

// Scans a page for links, queues the wanted ones and may keep the scan result for link conversion.
// data must be NUL-terminated, since the scanner gets no length. The spans of the result point
// into the scanned text, so that text has to stay until the links are queued.
void html_parse(job *job, int level, const char *name, const char *data, size_t length, const char *encoding,
                const zelk_iri *base)
{
	// Links are not converted in a file that is to be deleted after the run.
	bool convert_links = config.convert_links && !config.delete_after;
	bool convert_names = config.convert_file_only && !config.delete_after;
	bool requisites = config.recursive && config.page_requisites && config.level && level < config.level;

	page_encoding enc = choose_encoding(data, length, encoding);
	const char *text = data + enc.skip;
	owned_text converted;
	// The scanner looks for ASCII markup byte by byte, which UTF-16 text does not offer, so such a
	// page is converted first.
	if (enc.name && !zelk_strncasecmp_ascii(enc.name, "UTF-16", 6)) {
		char *out = nullptr;
		// An odd last byte is half a code unit and is cut off: 101 bytes are converted as 100, so
		// that a truncated page can still be scanned.
		if (zelk_memiconv(enc.name, text, (length - enc.skip) & ~(size_t)1, "UTF-8", &out, nullptr)) {
			zelk_info_printf(
			        "Failed to convert non-ASCII encoding '%s' (%s) to UTF-8, skip parsing\n",
			        enc.name, enc.reason);
			return;
		}
		zelk_info_printf("Convert non-ASCII encoding '%s' (%s) to UTF-8\n", enc.name, enc.reason);
		converted.reset(out);
		text = out;
		// the spans point into the converted text, not into the file
		if (convert_links) {
			zelk_info_printf("Link conversion disabled for '%s'\n", name);
			convert_links = false;
		} else if (convert_names) {
			zelk_info_printf("Filename conversion disabled for '%s'\n", name);
			convert_names = false;
		}
	}

	zelk_html_parse_result *res = zelk_html_get_urls_inline(text, config.follow_tags, config.ignore_tags);
	if (!res)
		return;
	// The page itself asks that its links not be followed. Returning here also means it is not
	// remembered for conversion.
	if (config.robots && !res->follow) {
		zelk_html_free_urls_inline(&res);
		return;
	}
	if (!enc.name) {
		if (res->encoding)
			enc = {res->encoding, "set by document", 0};
		else
			enc = {"CP1252", "default, encoding not specified", 0};
	}
	zelk_info_printf("URI content encoding = '%s' (%s)\n", enc.name, enc.reason);
	// Converted text is UTF-8 whatever the page was sent as or declares, so its links must not be
	// converted again.
	const char *url_encoding = converted ? "utf-8" : enc.name;

	url_buffer ub;
	zelk_iri *page_base = nullptr;
	if (res->base.p) {
		// The page's BASE may itself be relative and is resolved against the address the page came
		// with. If that fails, the old base stays in force.
		int rc = normalize_uri(base, &res->base, url_encoding, &ub.buf);
		if (rc == 1)
			zelk_info_printf("BASE '%.*s' not usable (missing absolute base URI)\n",
			                 span_len(res->base), res->base.p);
		else if (rc < -1)
			zelk_error_printf("Cannot resolve BASE URI %.*s\n", span_len(res->base), res->base.p);
		else if (rc == 0 && (page_base = zelk_iri_parse(ub.buf.data, "utf-8")))
			base = page_base;
	}

	for (int i = 0, n = zelk_vector_size(res->uris); i < n; i++) {
		auto u = static_cast<const zelk_html_url *>(zelk_vector_get(res->uris, i));
		// Form targets expect a submission and are not documents to fetch.
		if (!zelk_strcasecmp_ascii(u->attr, "action") ||
		    !zelk_strcasecmp_ascii(u->attr, "formaction")) {
			zelk_info_printf("URL '%.*s' not followed (action/formaction attribute)\n",
			                 span_len(u->url), u->url.p);
			continue;
		}
		if (requisites && past_last_level(u, level)) {
			zelk_info_printf("URL '%.*s' not followed (page requisites + level)\n",
			                 span_len(u->url), u->url.p);
			continue;
		}
		int rc = normalize_uri(base, &u->url, url_encoding, &ub.buf);
		if (rc == 1)
			zelk_info_printf("URL '%.*s' not followed (missing base URI)\n", span_len(u->url),
			                 u->url.p);
		// first_sighting records the URL, so it may run only once buf holds an absolute one. As it
		// sees the resolved form, "x" and "./x" in one directory can count as the same link.
		if (rc || !first_sighting(ub.buf.data))
			continue;
		// The span has no NUL of its own, hence the copy. It is freed at the end of this turn and
		// ub is reused in the next, so queue_fn has to copy what it keeps.
		owned_text download;
		if (config.download_attr && u->download.p)
			download.reset(zelk_strmemdup(u->download.p, u->download.len));
		// What a page needs to be shown may lie outside the start directory, so page requisites
		// skip the no-parent rule.
		queue_fn(job, "utf-8", ub.buf.data, requisites ? QUEUE_NO_PARENT_CHECK : 0, download.get());
	}

	// link conversion rewrites the page after the run, finding its links by their offsets in
	// the file as received; a page without a local name is not remembered
	if ((convert_links || convert_names) && name) {
		conversion_source source = conversion_offsets(res, data, length);
		// res goes along with this call; it is freed here only when the page is not remembered.
		remember_for_conversion(name, base, 1, enc.name, res, source);
	} else
		zelk_html_free_urls_inline(&res);
	// Freed last, because base may point to it.
	zelk_iri_free(&page_base);
}

void html_parse_localfile(job *job, int level, const char *name, const char *encoding, const zelk_iri *base)
{
	file_text f(name);
	if (f.data)
		html_parse(job, level, name, f.data.get(), f.length, encoding, base);
}

// Called when a stylesheet names its charset. The first name that differs from the current
// encoding replaces it, even one the server sent, for the URLs still to come; later ones are
// ignored.
void css_parse_encoding(void *context, const char *name, size_t length)
{
	auto ctx = static_cast<css_context *>(context);
	if (ctx->encoding_allocated ||
	    (ctx->encoding && !zelk_strncasecmp_ascii(ctx->encoding, name, length)))
		return;
	char *copy = zelk_strmemdup(name, length);
	if (!copy)
		return;
	ctx->encoding = copy;
	ctx->encoding_allocated = true;
	zelk_info_printf("URI content encoding = '%s'\n", copy);
}

// Called for each URL the scanner finds. Repeats are not filtered here but left to queueing, and
// the no-parent rule is waived because a stylesheet's URLs are needed to show the page.
void css_parse_uri(void *context, const char *url, size_t length, size_t)
{
	auto ctx = static_cast<css_context *>(context);
	zelk_text_span span{url, length};
	int rc = normalize_uri(ctx->base, &span, ctx->encoding, &ctx->uri_buf);
	if (rc == 1)
		zelk_info_printf("URL '%.*s' not followed (missing base URI)\n", span_len(span), url);
	else if (rc == 0)
		queue_fn(ctx->job, "utf-8", ctx->uri_buf.data, QUEUE_NO_PARENT_CHECK, nullptr);
}

void css_parse(job *job, const char *data, size_t length, const char *encoding, const zelk_iri *base)
{
	css_text src{data, length};
	css_run(
	        job, encoding, base,
	        [](const void *s, css_context *ctx) {
		        auto t = static_cast<const css_text *>(s);
		        zelk_css_parse_buffer(t->data, t->length, css_parse_uri, css_parse_encoding, ctx);
	        },
	        &src);
}

void css_parse_localfile(job *job, const char *name, const char *encoding, const zelk_iri *base)
{
	css_run(
	        job, encoding, base,
	        [](const void *s, css_context *ctx) {
		        zelk_css_parse_file(static_cast<const char *>(s), css_parse_uri, css_parse_encoding,
		                            ctx);
	        },
	        name);
}

// Page URLs must lie under the sitemap's own directory; nested sitemaps are exempt and carry
// QUEUE_SITEMAP, which tells queueing what they are. The spans point into data, which must stay
// unchanged until both lists are queued.
void sitemap_parse_xml(job *job, const char *data, const char *encoding, const zelk_iri *base)
{
	zelk_vector *urls = nullptr, *sitemaps = nullptr;
	zelk_sitemap_get_urls_inline(data, &urls, &sitemaps);
	size_t prefix_len = location_prefix(base);

	zelk_info_printf("found %d url(s) (base=%s)\n", zelk_vector_size(urls), base_uri(base));
	queue_spans(job, urls, encoding, base, prefix_len, true, 0);
	zelk_info_printf("found %d sitemap url(s) (base=%s)\n", zelk_vector_size(sitemaps), base_uri(base));
	queue_spans(job, sitemaps, encoding, base, prefix_len, false, QUEUE_SITEMAP);

	zelk_vector_free(&urls);
	zelk_vector_free(&sitemaps);
}

// Receives each unpacked chunk and stores no more than the limit allows: with 3 bytes of room, a
// chunk of 10 leaves 3 and sets cut. It still returns 0; the loop in sitemap_parse_xml_gz watches
// cut and stops feeding.
int get_unzipped(void *context, const char *data, size_t length)
{
	auto u = static_cast<unzipped *>(context);
	// The min keeps the subtraction from wrapping should the buffer ever hold more than the limit.
	size_t room = max_unzipped_sitemap - std::min(u->buf->length, max_unzipped_sitemap);
	if (length > room) {
		length = room;
		u->cut = true;
	}
	zelk_buffer_memcat(u->buf, data, length);
	return 0;
}

void sitemap_parse_xml_gz(job *job, const zelk_buffer *body, const char *encoding, const zelk_iri *base)
{
	const char *url = job && job->iri ? job->iri->safe_uri : "";
	// ten times the body, as sitemaps pack, but never beyond what may be unpacked
	size_t initial = body->length > max_unzipped_sitemap / 10 ? max_unzipped_sitemap : body->length * 10;
	zelk_buffer *out = zelk_buffer_alloc(initial);
	if (!out)
		return;
	unzipped u{out, false};
	zelk_decompressor *dc = zelk_decompress_open(ZELK_CONTENT_ENCODING_GZIP, get_unzipped, &u);
	if (!dc) {
		zelk_error_printf("Can't scan '%s' because no libz support enabled at compile time\n", url);
		zelk_buffer_free(&out);
		return;
	}
	// in small steps, so that a bomb stops being unpacked soon after the limit
	constexpr size_t step = 4096;
	// A body of 10000 bytes is fed as 4096, 4096 and 1808.
	for (size_t pos = 0; pos < body->length && !u.cut; pos += step)
		zelk_decompress(dc, body->data + pos, std::min(step, body->length - pos));
	zelk_decompress_close(dc);
	if (u.cut)
		zelk_error_printf("Sitemap '%s' unpacks to more than %d MiB: the rest is not scanned\n", url,
		                  (int)(max_unzipped_sitemap >> 20));
	// After a cut, the part already unpacked is still scanned for URLs.
	sitemap_parse_xml(job, out->data, encoding, base);
	zelk_buffer_free(&out);
}

void sitemap_parse_xml_localfile(job *job, const char *name, const char *encoding, const zelk_iri *base)
{
	file_text f(name);
	if (f.data)
		sitemap_parse_xml(job, f.data.get(), encoding, base);
}

// Reads one URL per line. Trimming both ends also removes the '\r' of CRLF files, and blank lines
// are skipped. URLs are taken as they stand, without entity decoding, and repeats are left to
// queueing.
void sitemap_parse_text(job *job, const char *data, const char *encoding, const zelk_iri *base)
{
	size_t prefix_len = location_prefix(base);
	url_buffer ub;
	for (const char *line = data; *line;) {
		const char *eol = strchr(line, '\n');
		const char *end = eol ? eol : line + strlen(line);
		// Fixed before end is trimmed. On a last line without '\n' it points to the terminating
		// NUL, which ends the loop.
		const char *next = eol ? eol + 1 : end;
		while (line < end && is_ascii_space(*line))
			line++;
		while (end > line && is_ascii_space(end[-1]))
			end--;
		size_t len = (size_t)(end - line);
		if (len && !in_location(base, prefix_len, line, len)) {
			zelk_info_printf("URL '%.*s' not followed (not matching sitemap location)\n",
			                 (int)len, line);
		} else if (len) {
			zelk_buffer_memcpy(&ub.buf, line, len);
			if (!ub.buf.alloc_failed)
				queue_fn(job, encoding, ub.buf.data, 0, nullptr);
		}
		line = next;
	}
}

// Queues the links of a feed. Unlike sitemap URLs they may be relative, so they are resolved first
// and repeats are judged by the absolute form; no location rule applies.
void add_urls(job *job, const zelk_vector *urls, const char *encoding, const zelk_iri *base)
{
	zelk_info_printf("found %d url(s) (base=%s)\n", zelk_vector_size(urls), base_uri(base));
	url_buffer ub;
	for (int i = 0, n = zelk_vector_size(urls); i < n; i++) {
		auto span = static_cast<const zelk_text_span *>(zelk_vector_get(urls, i));
		int rc = normalize_uri(base, span, encoding, &ub.buf);
		if (rc == 1)
			zelk_info_printf("URL '%.*s' not followed (missing base URI)\n", span_len(*span),
			                 span->p);
		if (rc)
			continue;
		if (!first_sighting(ub.buf.data))
			zelk_info_printf("URL '%.*s' not followed (already known)\n", (int)ub.buf.length,
			                 ub.buf.data);
		else
			queue_fn(job, "utf-8", ub.buf.data, 0, nullptr);
	}
}

void atom_parse(job *job, const char *data, const char *encoding, const zelk_iri *base)
{
	zelk_vector *urls = nullptr;
	zelk_atom_get_urls_inline(data, &urls);
	add_urls(job, urls, encoding, base);
	zelk_vector_free(&urls);
}

void rss_parse(job *job, const char *data, const char *encoding, const zelk_iri *base)
{
	zelk_vector *urls = nullptr;
	zelk_rss_get_urls_inline(data, &urls);
	add_urls(job, urls, encoding, base);
	zelk_vector_free(&urls);
}

void atom_parse_localfile(job *job, const char *name, const char *encoding, const zelk_iri *base)
{
	file_text f(name);
	if (f.data)
		atom_parse(job, f.data.get(), encoding, base);
}

void rss_parse_localfile(job *job, const char *name, const char *encoding, const zelk_iri *base)
{
	file_text f(name);
	if (f.data)
		rss_parse(job, f.data.get(), encoding, base);
}

// Parses a file and then whatever its links led to on disk. Queueing a link may call back into
// this function; such a nested call only adds to the list, so a long chain of linked files does
// not deepen the stack.
void parse_localfile(job *job, const char *name, const char *encoding, const char *type, const zelk_iri *base)
{
	if (!name)
		return;
	if (parsing) {
		defer(job, name, encoding, type, base);
		return;
	}
	parsing++;
	dispatch(job, name, encoding, type, base);
	while (pending && !pending->empty()) {
		// Moved out and popped before the dispatch, which may append further documents to the same
		// list. parsing is still set, so they are picked up by this loop.
		pending_parse p = std::move(pending->front());
		pending->pop_front();
		dispatch(p.has_job ? &p.job : nullptr, p.name.get(), p.encoding.get(), p.type.get(), p.base);
		zelk_iri_free(&p.base);
	}
	delete pending;
	pending = nullptr;
	parsing--;
}

// Scans a file already on disk for links as if it had just been fetched, using a makeshift job
// with only the entry, IRI, level and referrer filled in. It lives on this stack, which is why
// defer copies the job.
void parse_existing_file(const job *referrer, blacklist_entry *entry, const char *encoding, int level)
{
	// Another thread may set the name meanwhile; the acquire load makes its characters visible
	// along with a pointer published by a release store.
	const char *name = entry ? __atomic_load_n(&entry->local_filename, __ATOMIC_ACQUIRE) : nullptr;
	if (!name)
		return;
	job j;
	memset(&j, 0, sizeof j);
	j.blacklist_entry = entry;
	j.iri = entry->iri;
	j.level = level;
	if (referrer) {
		j.parent_id = referrer->id;
		j.referer = referrer->iri;
	}
	parse_localfile(&j, name, encoding, nullptr, entry->iri);
}

namespace
{

// The local name of a described file, as for a Content-Disposition name: its last component
// on the mirror's host. NULL when that is empty or hidden.
char *described_file_name(const zelk_metalink *m, const zelk_iri *mirror)
{
	const char *last = m->name;
	// Both separators count, so "../../x" and "..\x" each give "x". A name ending in a separator
	// leaves nothing, and ".." is refused by its leading dot.
	for (const char *p = m->name; *p; p++)
		if (*p == '/' || *p == '\\')
			last = p + 1;
	if (!*last || *last == '.')
		return nullptr;
	url_buffer ub;
	zelk_iri_get_connection_part(mirror, &ub.buf);
	zelk_buffer_memcat(&ub.buf, "/", 1);
	// Escaped so that a '?' or '#' in the name stays part of the path when the URL is parsed.
	zelk_iri_escape(last, &ub.buf);
	zelk_iri *iri = zelk_iri_parse(ub.buf.data, "utf-8");
	if (!iri)
		return nullptr;
	char *name = get_local_filename_real(iri);
	zelk_iri_free(&iri);
	return name;
}

} // namespace

// Turns a Metalink file into a download job: it checks the description, settles the local name,
// finds or adds the entry of the first mirror, and queues the job unless the file on disk already
// validates.
void metalink_parse_localfile(const char *name)
{
	// pieces are written at their offsets, which standard output cannot take
	if (config.output_document && !strcmp(config.output_document, "-")) {
		zelk_error_printf("Cannot write a Metalink download to standard output\n");
		set_exit_status(EXIT_STATUS_IO);
		return;
	}
	zelk_metalink *m;
	{
		file_text f(name);
		if (!f.data || !(m = zelk_metalink_parse(f.data.get())))
			return;
	}
	// a description that cannot be used fails the run like a download that fails
	if (m->size <= 0) {
		zelk_error_printf("Invalid file length %llu\n", (unsigned long long)m->size);
		set_exit_status(EXIT_STATUS_NETWORK);
		zelk_metalink_free(&m);
		return;
	}
	if (!zelk_vector_size(m->mirrors)) {
		zelk_error_printf("No download mirrors found\n");
		set_exit_status(EXIT_STATUS_NETWORK);
		zelk_metalink_free(&m);
		return;
	}
	// Sorted before the first mirror is taken, as that one provides the entry and the host of the
	// job. mirror points into m and must not be used once m is freed.
	zelk_metalink_sort_mirrors(m);
	auto mirror = static_cast<const zelk_metalink_mirror *>(zelk_vector_get(m->mirrors, 0));
	owned_text local(m->name && *m->name ? described_file_name(m, mirror->iri) : nullptr);
	if (!local) {
		zelk_error_printf("Metalink file name is missing or empty\n");
		set_exit_status(EXIT_STATUS_NETWORK);
		zelk_metalink_free(&m);
		return;
	}
	// the job validates and writes the file its entry names
	zelk_free(m->name);
	m->name = zelk_strdup(config.output_document ? config.output_document : local.get());

	blacklist_entry *entry = nullptr;
	{
		// Held over both the add and the lookup, so that the entry cannot change hands between
		// them.
		mutex_lock held(downloader_mutex);
		if (zelk_iri *iri = zelk_iri_clone(mirror->iri)) {
			// an entry without a name saves nothing (spider, output-document)
			if ((entry = blacklist_add(iri)) && entry->local_filename)
				blacklist_set_filename(entry, local.get());
			else
				zelk_iri_free(&iri);
		}
		if (!entry)
			entry = blacklist_get(mirror->iri);
	}
	if (!entry || !m->name) {
		zelk_metalink_free(&m);
		return;
	}
	job j;
	job_init(&j, entry, false);
	// From here on the exits release the job with job_free instead of freeing m.
	j.metalink = m;
	// Checked before downloader_mutex is taken again, so reading a large file does not hold up the
	// other threads.
	if (job_validate_file(&j)) {
		job_free(&j);
		return;
	}
	mutex_lock held(downloader_mutex);
	host *host = host_add(mirror->iri);
	// host_add yields nothing for a host that is already listed, so it is looked up before this
	// counts as a failure.
	if (!host && !(host = host_get(mirror->iri))) {
		zelk_error_printf("Failed to get '%s' from hosts\n", mirror->iri->host);
		job_free(&j);
		return;
	}
	// The job is freed here only when the host did not take it.
	if (!host_add_job(host, &j))
		job_free(&j);
}
