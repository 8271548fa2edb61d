// Plugins: the plugin database and its error slot. Loading is not built yet: the database holds
// its search paths and no plugin, so every load and every option for a plugin fails with a text
// that says so, and the hooks give no verdict.
#include "plugin.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

bool plugin_loading_enabled;

namespace
{

constexpr const char not_supported[] = "Plugins are not supported yet";

zelk_vector *search_paths;

void replace_text(dl_error *e, char *text)
{
	if (e->text && text)
		zelk_error_printf("Piling up error '%s' over error '%s'", text, e->text);
	zelk_free(e->text);
	e->text = text;
}

} // namespace

void dl_error_init(dl_error *e)
{
	e->text = nullptr;
}

const char *dl_error_get_msg(const dl_error *e)
{
	return e->text;
}

void dl_error_set(dl_error *e, const char *text)
{
	replace_text(e, text ? zelk_strdup(text) : nullptr);
}

void dl_error_set_printf(dl_error *e, const char *fmt, ...)
{
	char *text = nullptr;
	va_list args;
	va_start(args, fmt);
	if (zelk_vasprintf(&text, fmt, args) < 0)
		text = nullptr;
	va_end(args);
	replace_text(e, text);
}

void plugin_db_init() {}

void plugin_db_add_search_paths(const char *text, char separator)
{
	if (!text)
		return;
	if (!search_paths) {
		if (!(search_paths = zelk_vector_create(4, nullptr)))
			return;
		// the paths come from the library's allocator, not the platform's
		zelk_vector_set_destructor(search_paths, [](void *path) { zelk_free(path); });
	}
	for (const char *s = text; *s;) {
		const char *end = separator ? strchrnul(s, separator) : s + strlen(s);
		// there is no result to tell a failure by: a path that finds no memory is left out
		if (end > s) {
			char *path = zelk_strmemdup(s, (size_t)(end - s));
			if (path && zelk_vector_add(search_paths, path) < 0)
				zelk_free(path);
		}
		s = *end ? end + 1 : end;
	}
}

void plugin_db_clear_search_paths()
{
	zelk_vector_free(&search_paths);
}

const zelk_vector *plugin_db_search_paths()
{
	return search_paths;
}

plugin *plugin_db_load_from_path(const char *, dl_error *e)
{
	dl_error_set(e, not_supported);
	return nullptr;
}

plugin *plugin_db_load_from_name(const char *, dl_error *e)
{
	dl_error_set(e, not_supported);
	return nullptr;
}

int plugin_db_load_from_envvar()
{
	const char *list = getenv("ZELK2_PLUGINS");
	if (!list)
		return 0;
	for (const char *s = list; *s;) {
		const char *end = strchrnul(s, ';');
		if (end > s) {
			// the first plugin named fails, and loading stops there
			zelk_error_printf("Plugin '%.*s' failed to load: %s", (int)(end - s), s,
			                  not_supported);
			return -1;
		}
		s = *end ? end + 1 : end;
	}
	return 0;
}

void plugin_db_list(zelk_vector *) {}

int plugin_db_forward_option(const char *, dl_error *e)
{
	dl_error_set(e, not_supported);
	return -1;
}

void plugin_db_show_help() {}

int plugin_db_help_forwarded()
{
	return 0;
}

void plugin_db_forward_url(const zelk_iri *, url_verdict *verdict)
{
	*verdict = url_verdict{};
}

void plugin_db_forward_url_verdict_free(url_verdict *verdict)
{
	zelk_iri_free(&verdict->alt_iri);
	zelk_free(verdict->alt_local_filename);
	verdict->alt_local_filename = nullptr;
}

int plugin_db_forward_downloaded_file(const zelk_iri *, uint64_t, const char *, const void *, zelk_vector *)
{
	return 1;
}

void plugin_db_finalize(int)
{
	plugin_db_clear_search_paths();
}
