// robots.txt for "zelk2" and for no client: every path begins with '/' and is terminated at its
// length, and the counts match the getters.
#include "zelk.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

void check(bool ok)
{
	if (!ok)
		abort();
}

void parse(const char *text, const char *client)
{
	zelk_robots *r;
	int rc = zelk_robots_parse(&r, text, client);
	check(*text ? rc == 0 && r : rc == ZELK_E_INVALID_VALUE && !r);
	int paths = zelk_robots_get_path_count(r), sitemaps = zelk_robots_get_sitemap_count(r);
	check(r ? paths == zelk_vector_size(r->paths) && sitemaps == zelk_vector_size(r->sitemaps)
	        : !paths && !sitemaps);
	for (int i = 0; i < paths; i++) {
		const zelk_text_span *span = zelk_robots_get_path(r, i);
		check(span && span->len && span->p[0] == '/' && strlen(span->p) == span->len);
	}
	for (int i = 0; i < sitemaps; i++) {
		const char *url = zelk_robots_get_sitemap(r, i);
		check(url && *url);
	}
	check(!zelk_robots_get_path(r, paths) && !zelk_robots_get_sitemap(r, sitemaps));
	zelk_robots_free(&r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	parse(text.c_str(), "zelk2");
	parse(text.c_str(), nullptr);
	return 0;
}
