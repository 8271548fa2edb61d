// URLs from saved documents (HTML, CSS, sitemaps, feeds), back to queueing; Metalink files on
// disk as download jobs.
#pragma once

#include "zelk.h"

struct job;
struct blacklist_entry;

// The data arguments end in a NUL at data[length] (a body buffer, or what zelk_read_file gave),
// since the scanners read up to it.

// Dispatches a file on disk by its MIME type (NULL: the "user.mime_type" attribute, else the
// name's extension) at the job's level (0 without a job). While another parse runs on this
// thread (a link of it met an existing file), the file is only put on a work list that the
// outermost call drains, so a long chain of existing files does not deepen the stack.
void parse_localfile(job *job, const char *name, const char *encoding, const char *type,
                     const zelk_iri *base);
// No-clobber: the existing file of a URL refused because it exists (the entry's), parsed as if
// it had been fetched by a job at that URL's level, with it as base and the referring job (or
// none) as referrer; so a walk over existing files ends where level says.
void parse_existing_file(const job *referrer, blacklist_entry *entry, const char *encoding, int level);

void html_parse(job *job, int level, const char *name, const char *data, size_t length, const char *encoding,
                const zelk_iri *base);
void html_parse_localfile(job *job, int level, const char *name, const char *encoding, const zelk_iri *base);
void css_parse(job *job, const char *data, size_t length, const char *encoding, const zelk_iri *base);
void css_parse_localfile(job *job, const char *name, const char *encoding, const zelk_iri *base);
// The CSS scanner's callbacks; ctx is the parser's css_context.
void css_parse_uri(void *ctx, const char *url, size_t length, size_t offset);
void css_parse_encoding(void *ctx, const char *name, size_t length);
void sitemap_parse_xml(job *job, const char *data, const char *encoding, const zelk_iri *base);
// Unpacks at most max_unzipped_sitemap bytes; the rest is dropped with an error naming the
// job's URL and the prefix is scanned.
void sitemap_parse_xml_gz(job *job, const zelk_buffer *body, const char *encoding, const zelk_iri *base);
void sitemap_parse_xml_localfile(job *job, const char *name, const char *encoding, const zelk_iri *base);
void sitemap_parse_text(job *job, const char *data, const char *encoding, const zelk_iri *base);
void atom_parse(job *job, const char *data, const char *encoding, const zelk_iri *base);
void atom_parse_localfile(job *job, const char *name, const char *encoding, const zelk_iri *base);
void rss_parse(job *job, const char *data, const char *encoding, const zelk_iri *base);
void rss_parse_localfile(job *job, const char *name, const char *encoding, const zelk_iri *base);
// The feeds' common tail: each span of urls normalised, passed through known_urls and queued.
void add_urls(job *job, const zelk_vector *urls, const char *encoding, const zelk_iri *base);

// The URL of span, written in encoding, as absolute UTF-8 text in buf: entities decoded, then
// converted to UTF-8, then percent-escapes decoded, then resolved against base. 0 with the URL
// in buf; 1 for a relative URL without a base (its text in buf); -1 empty or fragment-only
// (nothing logged); -2 charset conversion failed; -3 unresolvable (both logged).
int normalize_uri(const zelk_iri *base, const zelk_text_span *span, const char *encoding, zelk_buffer *buf);

// Queues the download that a Metalink file on disk describes.
void metalink_parse_localfile(const char *name);

// The protocol's limit of an unpacked sitemap.
constexpr size_t max_unzipped_sitemap = 50 * 1024 * 1024;
// The gzip decoder's sink: appends to buf up to max_unzipped_sitemap, then marks it cut.
struct unzipped {
	zelk_buffer *buf;
	bool cut;
};
int get_unzipped(void *unzipped, const char *data, size_t length);

// Tests set what found URLs are handed to (queue_url_from_remote's arguments); NULL restores
// queue_url_from_remote.
using harvest_queue_fn = void (*)(job *job, const char *encoding, const char *url, int flags,
                                  const char *download_name);
void harvest_set_queue(harvest_queue_fn fn);
