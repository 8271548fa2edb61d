// The sitemap, RSS and Atom scanners over one document: every span lies inside it, is trimmed of
// white space, and a vector exists only with spans in it.
#include "private.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace zelk;

namespace
{

void check(bool ok)
{
	if (!ok)
		abort();
}

void check_spans(zelk_vector **v, const char *doc, size_t doc_len)
{
	check(!*v || zelk_vector_size(*v) > 0);
	for (int i = 0; i < zelk_vector_size(*v); i++) {
		auto span = static_cast<const zelk_text_span *>(zelk_vector_get(*v, i));
		check(span && span->p >= doc && span->p + span->len <= doc + doc_len);
		if (span->len)
			check(!ascii_isspace((unsigned char)span->p[0]) &&
			      !ascii_isspace((unsigned char)span->p[span->len - 1]));
	}
	zelk_vector_free(v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	const char *doc = text.c_str();
	size_t len = strlen(doc);
	zelk_vector *urls, *sitemaps;
	zelk_sitemap_get_urls_inline(doc, &urls, &sitemaps);
	check_spans(&urls, doc, len);
	check_spans(&sitemaps, doc, len);
	zelk_rss_get_urls_inline(doc, &urls);
	check_spans(&urls, doc, len);
	zelk_atom_get_urls_inline(doc, &urls);
	check_spans(&urls, doc, len);
	return 0;
}
