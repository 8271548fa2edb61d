/* What a zelk2 plugin includes. Plain C.
 *
 * A plugin is a shared module that exports zelk_plugin_initializer. The program calls it once at
 * start-up with the plugin's record; through the table at plugin->vtable the plugin registers its
 * hooks and acts on the records its hooks are given. The plugin links no copy of libzelk: the
 * zelk_ functions it calls (zelk_iri_parse for a replacement URL, zelk_iri_free) are the
 * program's own, running under the program's allocation hooks.
 *
 * Hooks run on several threads at once (URL filters in every thread that queues URLs,
 * post-processors in the downloader threads) with no lock of ours: a plugin guards its own
 * state. */
#ifndef ZELK2_PLUGIN_H
#define ZELK2_PLUGIN_H

#include "zelk.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct plugin_api plugin_api;

/* One loaded plugin. Only these leading fields are the plugin's; the program keeps more after
 * them. */
typedef struct plugin {
	void *plugin_data;        /* for the plugin's own use, NULL at load */
	const plugin_api *vtable; /* the API table */
} plugin;

/* What a URL filter works on. */
typedef struct url_action {
	const plugin_api *vtable;
} url_action;

/* What a post-processor works on. */
typedef struct downloaded_file {
	const plugin_api *vtable;
} downloaded_file;

/* 0 on success; anything else unloads the plugin again. */
typedef int plugin_initializer_fn(plugin *p);
typedef void (*plugin_finalizer_fn)(plugin *p, int exit_status);
/* value is NULL when the option had none; negative to reject the option. "help" asks the
 * plugin to print its help to standard output. */
typedef int (*plugin_argp_fn)(plugin *p, const char *option, const char *value);
typedef void (*plugin_url_filter_fn)(plugin *p, const zelk_iri *iri, url_action *action);
/* 0 stops the program's further handling of the file (and later post-processors). */
typedef int (*plugin_post_processor_fn)(plugin *p, downloaded_file *file);

enum { URL_FLAG_REJECT = 1, URL_FLAG_ACCEPT = 2 };

/* The API table, in slot order. */
struct plugin_api {
	const char *(*get_name)(const plugin *p);
	void (*register_finalizer)(plugin *p, plugin_finalizer_fn fn);
	void (*register_argp)(plugin *p, plugin_argp_fn fn);
	void (*action_reject)(url_action *action);
	void (*action_accept)(url_action *action);
	/* Replaces the replacement URL by a clone of iri. */
	void (*action_set_alt_url)(url_action *action, const zelk_iri *iri);
	/* Replaces the local file name by a copy of name. */
	void (*action_set_local_filename)(url_action *action, const char *name);
	void (*register_url_filter)(plugin *p, plugin_url_filter_fn fn);
	const zelk_iri *(*file_get_source_url)(const downloaded_file *file);
	/* NULL when the file has no local name. */
	const char *(*file_get_local_filename)(const downloaded_file *file);
	uint64_t (*file_get_size)(const downloaded_file *file);
	/* 0 with *data and *size set (the contents are read from the local file on first need and
	 * stay valid while the hook runs), or -1 when reading them failed. */
	int (*file_get_contents)(downloaded_file *file, const void **data, size_t *size);
	/* The local file opened for binary reading, NULL without a name; the caller closes it. */
	FILE *(*file_open_stream)(const downloaded_file *file);
	/* Whether URLs may be added for recursion. */
	bool (*file_get_recurse)(const downloaded_file *file);
	/* Queues a clone of iri for recursion, when recursion is allowed. */
	void (*file_add_recurse_url)(downloaded_file *file, const zelk_iri *iri);
	void (*register_post_processor)(plugin *p, plugin_post_processor_fn fn);
};

/* The one entry point a plugin exports. */
#if defined(__GNUC__)
__attribute__((visibility("default")))
#endif
plugin_initializer_fn zelk_plugin_initializer;

#ifdef __cplusplus
}
#endif

#endif /* ZELK2_PLUGIN_H */
