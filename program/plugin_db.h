// The plugin database: search paths, the plugins loaded and the calls into their hooks.
#pragma once

#include "dl.h"
#include "plugin.h"

#include <cstddef>
#include <cstdint>

// Set by start-up once the first command-line pass is over; until then the plugin options
// succeed without acting.
extern bool plugin_loading_enabled;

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
// May run in several threads at once once loading is over.
void plugin_db_forward_url(const zelk_iri *iri, url_verdict *verdict);
void plugin_db_forward_url_verdict_free(url_verdict *verdict);
// 0 when a post-processor asked to stop the program's own handling of the file, else 1. data
// is the whole body when it is in memory, recurse_iris receives clones of the URLs plugins add
// (NULL: recursion is not allowed for this file).
int plugin_db_forward_downloaded_file(const zelk_iri *iri, uint64_t size, const char *filename,
                                      const void *data, zelk_vector *recurse_iris);
void plugin_db_finalize(int exit_status);
