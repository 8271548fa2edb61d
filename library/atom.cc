// The Atom scanner: URL-bearing attributes of any element and the text of the icon, id and logo
// elements, as spans into the document.
#include "private.h"

using namespace zelk;

namespace
{

void atom_get_url(void *user, int flags, const char *dir, const char *attr, const char *value, size_t length,
                  size_t)
{
	if (!value || !length)
		return;
	auto urls = static_cast<zelk_vector **>(user);
	if (flags & ZELK_XML_EVENT_ATTRIBUTE) {
		if (!zelk_strcasecmp_ascii(attr, "href") || !zelk_strcasecmp_ascii(attr, "uri") ||
		    !zelk_strcasecmp_ascii(attr, "src") || !zelk_strcasecmp_ascii(attr, "scheme") ||
		    is_namespace_attribute(attr))
			add_trimmed_span(urls, value, length);
	} else if (flags & ZELK_XML_EVENT_CONTENT) {
		const char *name = element_name(dir);
		if (!zelk_strcasecmp_ascii(name, "icon") || !zelk_strcasecmp_ascii(name, "id") ||
		    !zelk_strcasecmp_ascii(name, "logo"))
			add_trimmed_span(urls, value, length);
	}
}

} // namespace

void zelk_atom_get_urls_inline(const char *atom, zelk_vector **urls)
{
	if (!urls)
		return;
	*urls = nullptr;
	if (atom)
		zelk_xml_parse_buffer(atom, atom_get_url, urls, 0);
}
