// Plugins: the plugin database and its error slot. Until plugins can be loaded, the database
// behaves as one with no plugin loaded, and every attempt to load one or to reach one fails.
#pragma once

#include "zelk.h"

#include <cstddef>
#include <cstdint>

// Set by start-up once the first command-line pass is over; until then the plugin options
// succeed without acting.
extern bool plugin_loading_enabled;

// An error slot: the text of the last error, NULL when there is none. The caller owns it.
struct dl_error {
	char *text;
};

void dl_error_init(dl_error *e);
const char *dl_error_get_msg(const dl_error *e);
// Replaces the text by a copy of text (NULL clears); replacing one logs both.
void dl_error_set(dl_error *e, const char *text);
void dl_error_set_printf(dl_error *e, const char *fmt, ...) ZELK_GCC_PRINTF(2, 3);

// One loaded plugin.
struct plugin;

enum { URL_FLAG_REJECT = 1, URL_FLAG_ACCEPT = 2 };

// What the URL filters decided; the caller owns the URL and the name.
struct url_verdict {
	zelk_iri *alt_iri;
	char *alt_local_filename;
	int flags; // URL_FLAG_*
};

void plugin_db_init();
// Appends the non-empty pieces of text between the separators (0: the whole text is one path).
void plugin_db_add_search_paths(const char *text, char separator);
void plugin_db_clear_search_paths();
// The search paths in order (owned texts), or NULL while there are none.
const zelk_vector *plugin_db_search_paths();
// NULL with the error set.
plugin *plugin_db_load_from_path(const char *path, dl_error *e);
plugin *plugin_db_load_from_name(const char *name, dl_error *e);
// Loads the plugins ZELK2_PLUGINS names (';'-separated, names or paths): 0, or -1 after the
// first failure, which is logged.
int plugin_db_load_from_envvar();
// Appends the names of the plugins found in the search paths.
void plugin_db_list(zelk_vector *names);
// Hands «NAME.OPTION[=VALUE]» to the plugin named: 0, or -1 with the error set.
int plugin_db_forward_option(const char *option, dl_error *e);
void plugin_db_show_help();
// Whether a plugin's help was printed or a "help" option forwarded.
int plugin_db_help_forwarded();
void plugin_db_forward_url(const zelk_iri *iri, url_verdict *verdict);
void plugin_db_forward_url_verdict_free(url_verdict *verdict);
// 0 when a post-processor asked to stop the program's own handling of the file, else 1.
int plugin_db_forward_downloaded_file(const zelk_iri *iri, uint64_t size, const char *filename,
                                      const void *data, zelk_vector *recurse_iris);
void plugin_db_finalize(int exit_status);
