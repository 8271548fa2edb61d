// A document of each kind through its harvester into a recording queue: every URL handed on is
// a terminated text with an encoding and known flags, and an HTML page or feed hands on no URL
// twice. The first byte picks the harvester and the settings, the rest is the document.
#include "harness.h"

#include "harvest.h"
#include "options.h"
#include "queue.h"
#include "run.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace
{

std::set<std::string> seen;
bool once_each;

void check(bool ok)
{
	if (!ok)
		abort();
}

void record(job *, const char *encoding, const char *url, int flags, const char *download)
{
	check(url && encoding);
	check(!(flags & ~(QUEUE_NO_PARENT_CHECK | QUEUE_SITEMAP)));
	std::string u(url);
	if (download)
		(void)strlen(download);
	check(seen.insert(u).second || !once_each);
}

void quiet(const char *, size_t) {}

zelk_iri *base;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready = [] {
		config_copy_defaults();
		program_init();
		harvest_set_queue(record);
		for (int id : {ZELK_LOGGER_INFO, ZELK_LOGGER_ERROR, ZELK_LOGGER_DEBUG})
			zelk_logger_set_func(zelk_get_logger(id), quiet);
		base = zelk_iri_parse("http://h.test/dir/sitemap.xml", "utf-8");
		return true;
	}();
	(void)ready;
	if (!size)
		return 0;
	unsigned pick = data[0];
	auto doc = fuzz::exact_copy(data + 1, size - 1, true);
	const char *text = doc.get();
	size_t len = size - 1;

	config.recursive = config.page_requisites = pick & 0x10;
	config.level = (pick >> 5) & 3;
	config.download_attr = (pick & 0x80) ? DOWNLOAD_ATTR_STRIPPATH : DOWNLOAD_ATTR_OFF;
	const zelk_iri *b = (pick & 0x08) ? nullptr : base;
	zelk_hashmap_clear(known_urls);
	seen.clear();
	once_each = false;

	switch (pick & 7) {
	case 0:
		once_each = true;
		html_parse(nullptr, config.level ? config.level - 1 : 0, "p.html", text, len, nullptr, b);
		break;
	case 1:
		once_each = true;
		html_parse(nullptr, 0, "p.html", text, len, "UTF-16LE", b);
		break;
	case 2: css_parse(nullptr, text, len, (pick & 0x20) ? "utf-8" : nullptr, b); break;
	case 3:
		once_each = true;
		sitemap_parse_xml(nullptr, text, "utf-8", b);
		break;
	case 4: sitemap_parse_text(nullptr, text, "utf-8", b); break;
	case 5:
		once_each = true;
		atom_parse(nullptr, text, "utf-8", b);
		break;
	case 6:
		once_each = true;
		rss_parse(nullptr, text, "utf-8", b);
		break;
	case 7: {
		zelk_buffer body;
		zelk_buffer_init(&body, nullptr, len);
		zelk_buffer_memcpy(&body, text, len);
		sitemap_parse_xml_gz(nullptr, &body, "utf-8", b);
		zelk_buffer_deinit(&body);
		break;
	}
	}
	return 0;
}
