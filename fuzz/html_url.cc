// Feeds arbitrary pages to the URL extraction and checks the spans: inside the page, starting
// in increasing order, never overlapping. The first byte picks small follow and ignore lists.
#include "harness.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

// Sorts by name, then by attribute, both without regard to ASCII case. A filter without an
// attribute comes before those of the same name that have one: {"img", nullptr} before {"img",
// "src"}.
int compare_filter(const void *a, const void *b)
{
	auto x = static_cast<const zelk_html_tag_filter *>(a),
	     y = static_cast<const zelk_html_tag_filter *>(b);
	int n = zelk_strcasecmp_ascii(x->name, y->name);
	// Two null attributes are equal pointers and end here; the next test takes a single null, so
	// the last compare gets two real strings.
	if (n || x->attribute == y->attribute)
		return n;
	if (!x->attribute || !y->attribute)
		return x->attribute ? 1 : -1;
	return zelk_strcasecmp_ascii(x->attribute, y->attribute);
}

zelk_html_tag_filter filters[] = {{"img", nullptr}, {"a", "alt"},   {"div", "style"},
                                  {"img", "src"},   {"a", nullptr}, {"link", "rel"}};

// Takes bits first to first + 2 as a choice among three filters, and returns null when none is
// set. Byte 0x0A has bits 1 and 3: follow gets {"a", "alt"}, ignore gets {"img", "src"}.
zelk_vector *pick(unsigned bits, size_t first)
{
	zelk_vector *v = nullptr;
	for (size_t i = first; i < first + 3; i++) {
		if (!(bits & (1u << i)))
			continue;
		if (!v) {
			v = zelk_vector_create(4, compare_filter);
			// The elements point into the static table, so the vector must not free them.
			zelk_vector_set_destructor(v, nullptr);
		}
		zelk_vector_insert_sorted(v, &filters[i]);
	}
	return v;
}

void quiet(const char *, size_t) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!size)
		return 0;
	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), quiet);
	std::unique_ptr<char[]> page = fuzz::exact_copy(data + 1, size - 1, true);
	const char *start = page.get(), *end = start + strlen(start);

	zelk_vector *follow = pick(data[0], 0), *ignore = pick(data[0], 3);
	zelk_html_parse_result *res = zelk_html_get_urls_inline(start, follow, ignore);
	if (!res)
		abort();
	auto inside = [&](zelk_text_span s) {
		// The first two tests keep end - s.p from going negative before the cast.
		return s.p >= start && s.p <= end && s.len <= (size_t)(end - s.p);
	};
	const char *next_free = start, *prev = nullptr;
	for (int i = 0; i < zelk_vector_size(res->uris); i++) {
		auto u = static_cast<const zelk_html_url *>(zelk_vector_get(res->uris, i));
		// After an empty URL next_free is still its own start, so only the compare with prev
		// catches a second URL at that place.
		if (!inside(u->url) || u->url.p < next_free || u->url.p == prev)
			abort();
		if (u->download.p && !inside(u->download))
			abort();
		if (strlen(u->attr) > 15 || strlen(u->tag) > 15)
			abort();
		prev = u->url.p;
		next_free = u->url.p + u->url.len;
	}
	if (res->base.p && !inside(res->base))
		abort();
	if (res->encoding)
		(void)strlen(res->encoding);
	zelk_html_free_urls_inline(&res);
	zelk_vector_free(&follow);
	zelk_vector_free(&ignore);
	return 0;
}
