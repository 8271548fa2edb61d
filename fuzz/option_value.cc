// libFuzzer target: one option value through its row's parser. The first byte picks the row among
// those whose parser is built, the second the invert flag (bit 0), a NULL value (bit 1) and
// whether plugin loading is enabled (bit 2), the rest is the value. The record is released and reset after
// each input, so leaks show.
#include "options.h"
#include "plugin_db.h"

#include <string>
#include <vector>

namespace
{

const std::vector<const option *> &rows()
{
	static const std::vector<const option *> built = [] {
		// the families in the order they were built, so that a seed keeps its row
		const std::vector<option_parser> families[] = {
		        {parse_integer, parse_uint16, parse_numbytes, parse_timeout, parse_string,
		         parse_filename, parse_stringlist, parse_included_directories,
		         parse_excluded_directories, parse_taglist, parse_header},
		        {parse_bool,           parse_check_certificate,
		         parse_mirror,         parse_local_db,
		         parse_proxy,          parse_n_option,
		         parse_cert_type,      parse_regex_type,
		         parse_prefer_family,  parse_report_speed_type,
		         parse_https_enforce,  parse_progress_type,
		         parse_restrict_names, parse_download_attr,
		         parse_compression,    parse_stats,
		         parse_plugin,         parse_plugin_local,
		         parse_plugin_dirs,    parse_plugin_option},
		};
		std::vector<const option *> v;
		for (const auto &parsers : families)
			for (const option &o : options)
				for (option_parser p : parsers)
					if (o.parser == p)
						v.push_back(&o);
		return v;
	}();
	return built;
}

// The list builder splits on its own fast path; the items must be those that strchrnul_esc and
// strmemdup_esc give.
void check_split(const zelk_vector *list, const char *val)
{
	std::vector<std::string> expected;
	for (const char *s = val; *s;) {
		const char *end = strchrnul_esc(s, ',');
		if (end > s && expected.size() < 1024) {
			char *item = strmemdup_esc(s, (size_t)(end - s));
			expected.push_back(item);
			zelk_free(item);
		}
		s = *end ? end + 1 : end;
	}
	if ((int)expected.size() != zelk_vector_size(list))
		__builtin_trap();
	for (size_t i = 0; i < expected.size(); i++)
		if (expected[i] != static_cast<const char *>(zelk_vector_get(list, (int)i)))
			__builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), nullptr);
	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_DEBUG), nullptr);
	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_INFO), nullptr);
	config_copy_defaults();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	const option *o = rows()[data[0] % rows().size()];
	std::string value(reinterpret_cast<const char *>(data + 2), size - 2);
	const char *val = data[1] & 2 ? nullptr : value.c_str();
	plugin_loading_enabled = data[1] & 4;
	// twice: a list accumulates and a replaced text is freed
	o->parser(o, val, data[1] & 1);
	if (o->parser == parse_stringlist && val)
		check_split(*static_cast<zelk_vector **>(o->target), val);
	o->parser(o, val, data[1] & 1);
	config_release();
	config_copy_defaults();
	plugin_db_clear_search_paths();
	return 0;
}
