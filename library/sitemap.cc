// The sitemap scanner: the loc values of sitemaps and sitemap indexes, as spans into the
// document; and the helpers the feed scanners share.
#include "private.h"

using namespace zelk;

namespace
{

void free_span(void *span)
{
	zelk_free(span);
}

struct sitemap_context {
	zelk_vector *urls = nullptr, *sitemap_urls = nullptr;
};

void sitemap_get_url(void *user, int flags, const char *dir, const char *, const char *value, size_t length,
                     size_t)
{
	if (!(flags & ZELK_XML_EVENT_CONTENT) || !value || !length)
		return;
	auto ctx = static_cast<sitemap_context *>(user);
	if (!zelk_strcasecmp_ascii(dir, "/urlset/url/loc"))
		add_trimmed_span(&ctx->urls, value, length);
	else if (!zelk_strcasecmp_ascii(dir, "/sitemapindex/sitemap/loc"))
		add_trimmed_span(&ctx->sitemap_urls, value, length);
}

} // namespace

namespace zelk
{

void add_trimmed_span(zelk_vector **spans, const char *value, size_t length)
{
	while (length && ascii_isspace((unsigned char)*value))
		value++, length--;
	while (length && ascii_isspace((unsigned char)value[length - 1]))
		length--;
	auto span = static_cast<zelk_text_span *>(zelk_malloc(sizeof(zelk_text_span)));
	if (!span)
		return;
	*span = {value, length};
	// made at the first span, so a result without spans stays NULL
	if (!*spans) {
		if (!(*spans = zelk_vector_create(32, nullptr))) {
			zelk_free(span);
			return;
		}
		zelk_vector_set_destructor(*spans, free_span);
	}
	if (zelk_vector_add(*spans, span) < 0)
		zelk_free(span);
}

bool is_namespace_attribute(const char *attr)
{
	return !zelk_strcasecmp_ascii(attr, "xmlns") || !zelk_strncasecmp_ascii(attr, "xmlns:", 6);
}

const char *element_name(const char *dir)
{
	const char *slash = strrchr(dir, '/');
	return slash ? slash + 1 : dir;
}

} // namespace zelk

void zelk_sitemap_get_urls_inline(const char *sitemap, zelk_vector **urls, zelk_vector **sitemap_urls)
{
	if (urls)
		*urls = nullptr;
	if (sitemap_urls)
		*sitemap_urls = nullptr;
	if (!sitemap || !urls || !sitemap_urls)
		return;
	sitemap_context ctx;
	zelk_xml_parse_buffer(sitemap, sitemap_get_url, &ctx, 0);
	*urls = ctx.urls;
	*sitemap_urls = ctx.sitemap_urls;
}
