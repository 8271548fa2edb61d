// Module loading: open a module, look up a symbol, close it; find and list plugin modules in
// directories. Failures leave their text in an error slot.
#pragma once

#include "zelk.h"

// An error slot: the text of the last error, NULL when there is none. The caller owns it.
struct dl_error {
	char *text;
};

void dl_error_init(dl_error *e);
const char *dl_error_get_msg(const dl_error *e);
// Replaces the text by a copy of text (NULL clears); replacing one logs both.
void dl_error_set(dl_error *e, const char *text);
void dl_error_set_printf(dl_error *e, const char *fmt, ...) ZELK_GCC_PRINTF(2, 3);

struct dl_file;

int dl_supported();
// A name without '/' is taken from the current directory, never from the loader's path. NULL
// with the loader's text in e.
dl_file *dl_file_open(const char *name, dl_error *e);
// NULL with the loader's text in e.
void *dl_file_lookup(dl_file *dm, const char *symbol, dl_error *e);
void dl_file_close(dl_file *dm);

// The plugin name of a module file (zelk_free it). Without a matching pattern: the last path
// component, or NULL when strict.
char *dl_get_name_from_path(const char *path, int strict);
// The path of the first regular file for plugin name in dirs (texts), or NULL (zelk_free it).
char *dl_search(const char *name, const zelk_vector *dirs);
// Appends the names of the plugin files in dirs to names, as zelk_malloc'ed texts.
void dl_list(const zelk_vector *dirs, zelk_vector *names);
