// The RSS scanner: URL-bearing attributes of any element and the text of the link-like
// elements, as spans into the document.
#include "private.h"

using namespace zelk;

namespace
{

void rss_get_url(void *user, int flags, const char *dir, const char *attr, const char *value, size_t length,
                 size_t)
{
	if (!value || !length)
		return;
	auto urls = static_cast<zelk_vector **>(user);
	if (flags & ZELK_XML_EVENT_ATTRIBUTE) {
		if (!zelk_strcasecmp_ascii(attr, "url") || !zelk_strcasecmp_ascii(attr, "href") ||
		    !zelk_strcasecmp_ascii(attr, "src") || !zelk_strcasecmp_ascii(attr, "domain") ||
		    is_namespace_attribute(attr))
			add_trimmed_span(urls, value, length);
	} else if (flags & ZELK_XML_EVENT_CONTENT) {
		const char *name = element_name(dir);
		if (!zelk_strcasecmp_ascii(name, "guid") || !zelk_strcasecmp_ascii(name, "link") ||
		    !zelk_strcasecmp_ascii(name, "comments") || !zelk_strcasecmp_ascii(name, "docs"))
			add_trimmed_span(urls, value, length);
	}
}

} // namespace

void zelk_rss_get_urls_inline(const char *rss, zelk_vector **urls)
{
	if (!urls)
		return;
	*urls = nullptr;
	if (rss)
		zelk_xml_parse_buffer(rss, rss_get_url, urls, 0);
}
