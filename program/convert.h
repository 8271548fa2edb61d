// Link conversion after the run: the saved HTML pages rewritten so that they can be browsed from
// the local tree.
#pragma once

#include "zelk.h"

#include <cstddef>
#include <cstdint>

// What a page's URL offsets were taken from: the document's first bytes, so that conversion
// rewrites the file only while it still holds them.
struct conversion_source {
	size_t length;
	uint64_t hash;
};

// Where one URL's text lies in the page. A page is parsed up to a bounded size, so 32 bits
// hold both.
struct conversion_link {
	uint32_t offset; // bytes from the file's start
	uint32_t length;
};

// One remembered page.
struct conversion {
	char *filename;         // owned; also the key in conversions
	char *encoding;         // owned; may be NULL
	zelk_iri *base;         // may be NULL; an owned clone unless base_known
	conversion_link *links; // owned, in document order; NULL when there is none
	uint32_t nlinks;
	bool links_outside; // a URL lay beyond what 32 bits hold: the page is not converted
	bool base_known;    // base is the known-URL set's own IRI, which outlives every record
	int content_type;   // 1: HTML
	conversion_source source;
};

// The remembered pages by file name (case-sensitive, as the file system is), created on first
// use; the values are freed with free_conversion. Guarded by conversion_mutex (run.h) while the
// downloader threads run; main frees it after convert_links.
extern zelk_stringmap *conversions;

// Turns every URL span of result from a pointer into doc into the byte offset from doc's start
// (doc: the document as received, before any byte-order mark, length bytes), clears the
// download and base spans, which would dangle, and describes doc for the later check.
conversion_source conversion_offsets(zelk_html_parse_result *result, const char *doc, size_t length);

// Records the page with the positions of result's URLs and frees result. encoding is copied;
// base too, unless the known-URL set holds an IRI of the same text, which the record then shares.
void remember_for_conversion(const char *filename, const zelk_iri *base, int content_type,
                             const char *encoding, zelk_html_parse_result *result, conversion_source source);

// Rewrites every remembered page whose links change, on up to max-threads threads; failures are
// reported and skipped. Each page's log lines are written together.
void convert_links();

// buf holds the link's absolute form. When target names an existing writable file, buf becomes
// the path from the record's page to it, escaped, and the result is true; otherwise buf is
// left as it is.
bool convert_link_whole(const char *target, const conversion *record, zelk_text_span url, zelk_buffer *buf);
// When target names an existing writable file, buf becomes the URL's directory part (its text
// up to the last '/' before any '?' or '#') and the target's last name component, escaped, and
// the result is true; otherwise buf becomes the URL's own text.
bool convert_link_file_only(const char *target, zelk_text_span url, zelk_buffer *buf);

void free_conversion(conversion *record);
