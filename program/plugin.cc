// The plugin database: the search paths, the plugins in load order with an index by name, the
// API table the plugins call through, and the calls into their hooks.
#include "plugin_db.h"

#include <libintl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool plugin_loading_enabled;

namespace
{

// The program's side of a plugin; the public leading fields come first, so the plugin's pointer
// is this record's.
struct plugin_record {
	plugin pub;
	const char *name; // stored after the record, in the same allocation
	dl_file *module;
	plugin_finalizer_fn finalizer;
	plugin_argp_fn argp;
	plugin_url_filter_fn url_filter;
	plugin_post_processor_fn post_processor;
};

// The verdict one URL collects while the filters run. It starts empty and is shared by each filter
// called, so a later plugin sees and may replace what an earlier one set.
struct action_record {
	url_action pub;
	// Owned, like local_filename. Both stay null until a plugin sets them, and both pass to the
	// verdict when filtering ends.
	zelk_iri *alt_iri;
	char *local_filename;
	int flags;
};

struct file_record {
	downloaded_file pub;
	// The source IRI, the file name and data belong to the caller of
	// plugin_db_forward_downloaded_file and are only borrowed for that call.
	const zelk_iri *iri;
	const char *filename;
	uint64_t size;
	// The body in memory, or null when only the file holds it; after the first read from disk it
	// points at read_buffer.
	const void *data;
	char *read_buffer; // owned: filled by file_get_contents
	size_t read_size;
	// Null when the download is not to be searched for further URLs, which is also the answer
	// impl_file_get_recurse gives.
	zelk_vector *recurse_iris;
};

// The cast holds only because pub is the first member, so both structs share one address. It must
// be given a pointer that points into a record made here, not a bare public struct. The overloads
// below rest on the same rule.
plugin_record *record(plugin *p)
{
	return reinterpret_cast<plugin_record *>(p);
}
const plugin_record *record(const plugin *p)
{
	return reinterpret_cast<const plugin_record *>(p);
}
action_record *record(url_action *a)
{
	return reinterpret_cast<action_record *>(a);
}
file_record *record(downloaded_file *f)
{
	return reinterpret_cast<file_record *>(f);
}
const file_record *record(const downloaded_file *f)
{
	return reinterpret_cast<const file_record *>(f);
}

const char *impl_get_name(const plugin *p)
{
	return record(p)->name;
}

void impl_register_finalizer(plugin *p, plugin_finalizer_fn fn)
{
	record(p)->finalizer = fn;
}

void impl_register_argp(plugin *p, plugin_argp_fn fn)
{
	record(p)->argp = fn;
}

// Reject and accept are bits of one flag word; either one ends the filter loop in
// plugin_db_forward_url as soon as the current filter returns.
void impl_action_reject(url_action *a)
{
	record(a)->flags |= URL_FLAG_REJECT;
}

void impl_action_accept(url_action *a)
{
	record(a)->flags |= URL_FLAG_ACCEPT;
}

void impl_action_set_alt_url(url_action *a, const zelk_iri *iri)
{
	action_record *r = record(a);
	zelk_iri_free(&r->alt_iri);
	r->alt_iri = zelk_iri_clone(iri);
}

void impl_action_set_local_filename(url_action *a, const char *name)
{
	action_record *r = record(a);
	zelk_free(r->local_filename);
	r->local_filename = zelk_strdup(name);
}

void impl_register_url_filter(plugin *p, plugin_url_filter_fn fn)
{
	record(p)->url_filter = fn;
}

const zelk_iri *impl_file_get_source_url(const downloaded_file *f)
{
	return record(f)->iri;
}

const char *impl_file_get_local_filename(const downloaded_file *f)
{
	return record(f)->filename;
}

uint64_t impl_file_get_size(const downloaded_file *f)
{
	return record(f)->size;
}

// Returns -1 only when the file had to be read and could not be. The data stays owned by the
// record and is valid until the post-processing call ends, so a plugin that needs it longer must
// copy it.
int impl_file_get_contents(downloaded_file *f, const void **data, size_t *size)
{
	file_record *r = record(f);
	// The size reported is the smaller of the given size and what was read: a given size of 1000
	// with 600 bytes on disk yields 600, and with 1500 on disk yields 1000.
	size_t held = (size_t)r->size;
	if (!r->data && r->filename) {
		if (!r->read_buffer && !(r->read_buffer = zelk_read_file(r->filename, &r->read_size)))
			return -1;
		// Remembering the buffer as the data makes later calls, including those of other plugins
		// for the same download, skip the disk.
		r->data = r->read_buffer;
	}
	// a file shorter on disk than the size given must not be read past its end
	if (r->read_buffer)
		held = std::min(held, r->read_size);
	// neither a body in memory nor a file to read: a size with nothing behind it would send
	// the plugin reading through a null pointer
	if (!r->data)
		held = 0;
	*data = r->data;
	*size = held;
	return 0;
}

// Opens a new stream on each call and keeps no hold on it, so closing it falls to the plugin. Null
// when there is no file name or fopen fails.
FILE *impl_file_open_stream(const downloaded_file *f)
{
	const char *name = record(f)->filename;
	return name ? fopen(name, "rb") : nullptr;
}

bool impl_file_get_recurse(const downloaded_file *f)
{
	return record(f)->recurse_iris != nullptr;
}

void impl_file_add_recurse_url(downloaded_file *f, const zelk_iri *iri)
{
	file_record *r = record(f);
	if (!r->recurse_iris)
		return;
	// The list gets its own clone, so the plugin's IRI is left untouched. If the list cannot take
	// the clone, it is freed here, because nobody else would hold it.
	zelk_iri *copy = zelk_iri_clone(iri);
	if (copy && zelk_vector_add(r->recurse_iris, copy) < 0)
		zelk_iri_free(&copy);
}

void impl_register_post_processor(plugin *p, plugin_post_processor_fn fn)
{
	record(p)->post_processor = fn;
}

// The entries are matched by position, so their order must follow the members of plugin_api; a new
// function has to be added at the same place in both.
const plugin_api api = {
        impl_get_name,
        impl_register_finalizer,
        impl_register_argp,
        impl_action_reject,
        impl_action_accept,
        impl_action_set_alt_url,
        impl_action_set_local_filename,
        impl_register_url_filter,
        impl_file_get_source_url,
        impl_file_get_local_filename,
        impl_file_get_size,
        impl_file_get_contents,
        impl_file_open_stream,
        impl_file_get_recurse,
        impl_file_add_recurse_url,
        impl_register_post_processor,
};

// Process-wide; changed only on the main thread before the downloader threads start and after
// they end, read without a lock in between.
struct {
	// True only while both the list and the index exist. The search paths are separate: they can
	// be set before this and are created on their own first use.
	bool initialized;
	zelk_vector *search_paths;
	zelk_vector *plugin_list;          // plugin_record, in load order
	zelk_stringmap *plugin_name_index; // name -> plugin_record, owns nothing
	// Set once help was asked for, by plugin_db_show_help or by an option named "help".
	bool plugin_help_forwarded;
} db;

// Destructor of plugin_list, and the clean-up for a load that fails midway. Closing the module may
// unmap the plugin's code, so no hook of the record may be called afterwards. The name goes with
// the record, being in the same allocation.
void plugin_free(void *p)
{
	auto *r = static_cast<plugin_record *>(p);
	dl_file_close(r->module);
	zelk_free(r);
}

plugin_record *find(const char *name)
{
	void *p = nullptr;
	if (!db.plugin_name_index || !zelk_stringmap_get(db.plugin_name_index, name, &p))
		return nullptr;
	return static_cast<plugin_record *>(p);
}

// The common end of both ways to load: opens the module, builds the record, runs the initializer
// and only then lists the plugin. On failure it returns null with the reason in e. The name is
// copied, so callers may free theirs at once.
plugin *load_plugin(const char *name, const char *file, dl_error *e)
{
	plugin_db_init();
	// without the list there is nowhere to keep the plugin once its initializer has run
	if (!db.initialized) {
		dl_error_set(e, zelk_strerror(ZELK_E_NO_MEMORY));
		return nullptr;
	}
	dl_file *module = dl_file_open(file, e);
	if (!module)
		return nullptr;
	size_t len = strlen(name);
	// Zeroed memory matters: a hook the initializer does not register stays null, and the callers
	// test for that. The extra len + 1 bytes hold the name with its NUL, so "abc" needs 4.
	auto *r = static_cast<plugin_record *>(zelk_calloc(1, sizeof(plugin_record) + len + 1));
	if (!r) {
		dl_file_close(module);
		dl_error_set(e, zelk_strerror(ZELK_E_NO_MEMORY));
		return nullptr;
	}
	char *stored = reinterpret_cast<char *>(r + 1);
	memcpy(stored, name, len + 1);
	r->name = stored;
	r->module = module;
	// Must be set before the initializer runs, since the plugin registers its hooks through this
	// table.
	r->pub.vtable = &api;
	auto *init = reinterpret_cast<plugin_initializer_fn *>(
	        dl_file_lookup(module, "zelk_plugin_initializer", e));
	if (!init) {
		plugin_free(r);
		return nullptr;
	}
	// Any nonzero result means the plugin refused to start.
	if (init(&r->pub)) {
		dl_error_set(e, "Plugin failed to initialize");
		plugin_free(r);
		return nullptr;
	}
	if (zelk_vector_add(db.plugin_list, r) < 0) {
		dl_error_set(e, zelk_strerror(ZELK_E_NO_MEMORY));
		plugin_free(r);
		return nullptr;
	}
	// a later plugin of the same name takes the index entry over
	zelk_stringmap_put(db.plugin_name_index, r->name, r);
	return &r->pub;
}

} // namespace

// Safe to repeat: it does nothing once set up, and after a failed attempt the next call tries
// again. load_plugin calls it, so the database comes into being with the first plugin at the
// latest.
void plugin_db_init()
{
	if (db.initialized)
		return;
	db.plugin_list = zelk_vector_create(4, nullptr);
	db.plugin_name_index = zelk_stringmap_create(16);
	if (!db.plugin_list || !db.plugin_name_index) {
		zelk_vector_free(&db.plugin_list);
		zelk_stringmap_free(&db.plugin_name_index);
		return;
	}
	// Set only once both containers exist. The list owns the records; the index gets null
	// destructors because its keys and values are those same records and would otherwise be freed
	// twice.
	zelk_vector_set_destructor(db.plugin_list, plugin_free);
	zelk_stringmap_set_key_destructor(db.plugin_name_index, nullptr);
	zelk_stringmap_set_value_destructor(db.plugin_name_index, nullptr);
	db.initialized = true;
}

// Appends to the paths already there. Empty pieces are skipped, so "a::b" with ':' gives "a" and
// "b"; a separator of 0 takes the whole text as one path.
void plugin_db_add_search_paths(const char *text, char separator)
{
	if (!text)
		return;
	if (!db.search_paths) {
		if (!(db.search_paths = zelk_vector_create(4, nullptr)))
			return;
		// the paths come from the library's allocator, not the platform's
		zelk_vector_set_destructor(db.search_paths, [](void *path) { zelk_free(path); });
	}
	for (const char *s = text; *s;) {
		const char *end = separator ? strchrnul(s, separator) : s + strlen(s);
		// there is no result to tell a failure by: a path that finds no memory is left out
		if (end > s) {
			char *path = zelk_strmemdup(s, (size_t)(end - s));
			if (path && zelk_vector_add(db.search_paths, path) < 0)
				zelk_free(path);
		}
		s = *end ? end + 1 : end;
	}
}

void plugin_db_clear_search_paths()
{
	zelk_vector_free(&db.search_paths);
}

const zelk_vector *plugin_db_search_paths()
{
	return db.search_paths;
}

// The name derived from the path is what the plugin is later addressed by in
// plugin_db_forward_option.
plugin *plugin_db_load_from_path(const char *path, dl_error *e)
{
	if (!path) {
		dl_error_set(e, zelk_strerror(ZELK_E_INVALID_VALUE));
		return nullptr;
	}
	char *name = dl_get_name_from_path(path, 0);
	if (!name) {
		dl_error_set(e, zelk_strerror(ZELK_E_NO_MEMORY));
		return nullptr;
	}
	plugin *p = load_plugin(name, path, e);
	zelk_free(name);
	return p;
}

plugin *plugin_db_load_from_name(const char *name, dl_error *e)
{
	if (!name) {
		dl_error_set(e, zelk_strerror(ZELK_E_INVALID_VALUE));
		return nullptr;
	}
	char *path = dl_search(name, db.search_paths);
	if (!path) {
		dl_error_set_printf(e, "Plugin '%s' not found in any of the plugin search paths.", name);
		return nullptr;
	}
	plugin *p = load_plugin(name, path, e);
	zelk_free(path);
	return p;
}

// Loads the items between semicolons in order and stops at the first failure with -1, leaving the
// plugins loaded before it in place. An unset or empty variable gives 0.
int plugin_db_load_from_envvar()
{
	const char *list = getenv("ZELK2_PLUGINS");
	if (!list)
		return 0;
	for (const char *s = list; *s;) {
		const char *end = strchrnul(s, ';');
		if (end > s) {
			char *item = zelk_strmemdup(s, (size_t)(end - s));
			if (!item) {
				zelk_error_printf("%s\n", zelk_strerror(ZELK_E_NO_MEMORY));
				return -1;
			}
			dl_error e;
			dl_error_init(&e);
			// A slash or backslash marks the item as a path; anything else is a name looked up in
			// the search paths, which therefore have to be added before this call.
			plugin *p = strpbrk(item, "/\\") ? plugin_db_load_from_path(item, &e)
			                                 : plugin_db_load_from_name(item, &e);
			if (!p)
				zelk_error_printf("Plugin '%s' failed to load: %s", item,
				                  dl_error_get_msg(&e));
			// The error is cleared only here, after its message has been printed.
			dl_error_set(&e, nullptr);
			zelk_free(item);
			if (!p)
				return -1;
		}
		s = *end ? end + 1 : end;
	}
	return 0;
}

void plugin_db_list(zelk_vector *names)
{
	dl_list(db.search_paths, names);
}

// Takes "name.option" or "name.option=value" and hands it to the plugin's argp hook. Returns 0
// when the hook accepts it, else -1 with the reason in e.
int plugin_db_forward_option(const char *text, dl_error *e)
{
	if (!text) {
		dl_error_set(e, zelk_strerror(ZELK_E_INVALID_VALUE));
		return -1;
	}
	const char *dot = strchr(text, '.');
	if (!dot) {
		dl_error_set_printf(e, "'%s': '.' is missing (separates plugin name and option)", text);
		return -1;
	}
	if (dot == text) {
		dl_error_set_printf(e, "'%s': Plugin name is missing.", text);
		return -1;
	}
	// one copy, cut into name, option and value
	char *copy = zelk_strdup(text);
	if (!copy) {
		dl_error_set(e, zelk_strerror(ZELK_E_NO_MEMORY));
		return -1;
	}
	// The first '.' ends the name and the first '=' after it ends the option: "foo.bar=x=y" gives
	// "foo", "bar" and "x=y". Without '=' the value is null, while "foo.bar=" gives an empty one.
	char *name = copy, *option = copy + (dot - text) + 1, *value = strchr(option, '=');
	option[-1] = 0;
	if (value)
		*value++ = 0;
	int ret = -1;
	plugin_record *r;
	if (!*option)
		dl_error_set_printf(e, "'%s': An option is required (after '.', and before '=' if present)",
		                    text);
	else if (!strcmp(option, "help") && value)
		dl_error_set(e, "'help' option does not accept arguments\n");
	else {
		// Recorded before the plugin is looked up, so the flag is set even if the name turns out
		// not to be loaded.
		if (!strcmp(option, "help"))
			db.plugin_help_forwarded = true;
		if (!(r = find(name)))
			dl_error_set_printf(e, "Plugin '%s' is not loaded.", name);
		else if (!r->argp)
			dl_error_set_printf(e, "Plugin '%s' does not accept options.", r->name);
		else if (r->argp(&r->pub, option, value) < 0)
			dl_error_set_printf(e, "Plugin '%s' did not accept option '%s'", r->name, dot);
		else
			ret = 0;
	}
	zelk_free(copy);
	return ret;
}

// Asks each plugin that takes options for its help by passing it the option "help" without a
// value, the same call a forwarded "name.help" makes.
void plugin_db_show_help()
{
	for (int i = 0; i < zelk_vector_size(db.plugin_list); i++) {
		auto *r = static_cast<plugin_record *>(zelk_vector_get(db.plugin_list, i));
		if (!r->argp)
			continue;
		printf(gettext("Options for %s:\n"), r->name);
		r->argp(&r->pub, "help", nullptr);
		printf("\n");
	}
	fflush(stdout);
	db.plugin_help_forwarded = true;
}

int plugin_db_help_forwarded()
{
	return db.plugin_help_forwarded;
}

// Runs the filters in load order until one accepts or rejects. Each is given the replacement IRI
// if an earlier one set it, so rewrites chain: A turning x into y means B is asked about y. The
// verdict then owns the replacement IRI and file name, to be released with
// plugin_db_forward_url_verdict_free.
void plugin_db_forward_url(const zelk_iri *iri, url_verdict *verdict)
{
	action_record action{{&api}, nullptr, nullptr, 0};
	int n = zelk_vector_size(db.plugin_list);
	for (int i = 0; i < n; i++) {
		auto *r = static_cast<plugin_record *>(zelk_vector_get(db.plugin_list, i));
		if (!r->url_filter)
			continue;
		r->url_filter(&r->pub, action.alt_iri ? action.alt_iri : iri, &action.pub);
		if (action.flags & (URL_FLAG_REJECT | URL_FLAG_ACCEPT))
			break;
	}
	*verdict = {action.alt_iri, action.local_filename, action.flags};
}

void plugin_db_forward_url_verdict_free(url_verdict *verdict)
{
	zelk_iri_free(&verdict->alt_iri);
	zelk_free(verdict->alt_local_filename);
	verdict->alt_local_filename = nullptr;
}

// Offers the download to the post-processors in load order. The first to return 0 claims it and
// ends the loop, giving 0; if none does, the result is 1.
int plugin_db_forward_downloaded_file(const zelk_iri *iri, uint64_t size, const char *filename,
                                      const void *data, zelk_vector *recurse_iris)
{
	file_record file{{&api}, iri, filename, size, data, nullptr, 0, recurse_iris};
	int ret = 1;
	int n = zelk_vector_size(db.plugin_list);
	for (int i = 0; i < n; i++) {
		auto *r = static_cast<plugin_record *>(zelk_vector_get(db.plugin_list, i));
		if (r->post_processor && r->post_processor(&r->pub, &file.pub) == 0) {
			ret = 0;
			break;
		}
	}
	// Freed only after the loop, since every plugin called shares this buffer; it is null if no
	// file was read.
	zelk_free(file.read_buffer);
	return ret;
}

// Every finalizer runs before any module is closed, because freeing the list unloads the code they
// live in. Clearing initialized lets plugin_db_init build a new database afterwards.
void plugin_db_finalize(int exit_status)
{
	if (db.initialized) {
		for (int i = 0; i < zelk_vector_size(db.plugin_list); i++) {
			auto *r = static_cast<plugin_record *>(zelk_vector_get(db.plugin_list, i));
			if (r->finalizer)
				r->finalizer(&r->pub, exit_status);
		}
		zelk_vector_free(&db.plugin_list);
		zelk_stringmap_free(&db.plugin_name_index);
		db.initialized = false;
	}
	// Outside the condition because paths may have been added without any plugin being loaded.
	plugin_db_clear_search_paths();
}
