// The known-URL set and the local file names.
#include "blacklist.h"

#include "options.h"

#include "zelk.h"

#include <atomic>
#include <cstring>
#include <glob.h>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>

namespace
{

// A name blacklist_set_filename replaced: another thread may still be reading it.
struct retired_name {
	retired_name *next;
	char *name;
};

// Guards the map, every entry's local_filename and the retired names. Taken inside
// downloader_mutex; nothing is locked while it is held. Look-ups share it: link conversion
// looks up every link on several threads at once. known_ready: between blacklist_init and
// blacklist_exit.
std::shared_mutex known_mutex;
// Tested before the mutex is taken, so calls outside the set's lifetime return without locking. It
// says nothing about the map itself: blacklist_init raises it before the map exists, so look-ups
// and additions test the pointer again under the lock.
std::atomic<bool> known_ready;
zelk_hashmap *blacklist;
retired_name *retired;

using known_lock = std::lock_guard<std::shared_mutex>;
using known_read_lock = std::shared_lock<std::shared_mutex>;

// Covers exactly what zelk_iri_compare looks at, apart from the fragment and the user info.
uint32_t hash_iri(const void *key)
{
	auto iri = static_cast<const zelk_iri *>(key);
	uint32_t h = (uint32_t)iri->port * 101u + (uint32_t)iri->scheme;
	// A missing part adds nothing and no separator marks where a part ends, so host "ab" with path
	// "c" hashes like host "a" with path "bc"; compare_iri tells such keys apart.
	for (const char *part : {iri->host, iri->path, iri->query})
		if (part)
			for (auto p = reinterpret_cast<const unsigned char *>(part); *p; p++)
				h = h * 101u + *p;
	return h;
}

int compare_iri(const void *key1, const void *key2)
{
	return zelk_iri_compare(static_cast<const zelk_iri *>(key1), static_cast<const zelk_iri *>(key2));
}

void free_value(void *value)
{
	auto entry = static_cast<blacklist_entry *>(value);
	zelk_free(entry->local_filename);
	zelk_iri_free(&entry->iri);
	zelk_free(entry);
}

int blacklist_print_entry(void *, const void *, void *value)
{
	zelk_debug_printf("blacklist %s\n", static_cast<blacklist_entry *>(value)->iri->safe_uri);
	return 0;
}

bool saves_file()
{
	// delete_after wins even when continue_download is set, whereas spider with continue_download
	// still gets a name.
	if (config.delete_after)
		return false;
	return !((config.spider || config.output_document) && !config.continue_download);
}

// The path with its first cut_dirs directories dropped; the file name itself always stays.
void append_cut_path(zelk_buffer *buf, const zelk_iri *iri, int cut_dirs)
{
	char storage[256];
	zelk_buffer path;
	zelk_buffer_init(&path, storage, sizeof(storage));
	zelk_iri_get_path(iri, &path, config.local_encoding);

	// Each round skips the slash the last one stopped at; otherwise strchr would find that slash
	// again and drop nothing. For "a/b/c.html", one cut leaves "b/c.html" and two leave "c.html";
	// a third runs out of slashes, and the last slash found below gives "c.html" again.
	const char *p = path.data;
	for (int i = 0; i < cut_dirs && p; i++) {
		if (*p == '/')
			p++;
		p = strchr(p, '/');
	}
	if (!p && !(p = strrchr(path.data, '/')))
		p = path.data;
	// With no prefix or host before it, a slash left here would make the local name an absolute
	// path.
	while (*p == '/')
		p++;
	zelk_buffer_strcat(buf, p);
	// The path may be incomplete when its own buffer could not grow, so the failure is passed on
	// for get_local_filename_real to return NULL.
	if (path.alloc_failed)
		buf->alloc_failed = 1;
	zelk_buffer_deinit(&path);
}

// Restricts the whole name in place; false when memory runs out.
bool restrict_buffer(zelk_buffer *buf, int mode)
{
	char stack_area[1024];
	char *area = stack_area;
	// A byte can grow to three, as "%3A" does: 341 bytes need 341 * 3 + 1 = 1024 and just fit the
	// stack area, while 342 go to the heap.
	if (buf->length > (sizeof(stack_area) - 1) / 3 &&
	    !(area = static_cast<char *>(zelk_malloc(buf->length * 3 + 1))))
		return false;
	// An unchanged name comes back as the same pointer and needs no copy. If the copy fails, that
	// shows in buf->alloc_failed, not in the return value, so the caller has to test both.
	const char *restricted = zelk_restrict_file_name(buf->data, area, mode);
	if (restricted != buf->data)
		zelk_buffer_strcpy(buf, restricted);
	if (area != stack_area)
		zelk_free(area);
	return true;
}

} // namespace

int blacklist_init()
{
	known_ready = true;
	known_lock lock(known_mutex);
	if (!blacklist) {
		if (!(blacklist = zelk_hashmap_create(128, hash_iri, compare_iri)))
			return ZELK_E_NO_MEMORY;
		// The key is the entry's own iri, which free_value frees; a key destructor would free it a
		// second time.
		zelk_hashmap_set_key_destructor(blacklist, nullptr);
		zelk_hashmap_set_value_destructor(blacklist, free_value);
	}
	return 0;
}

void blacklist_exit()
{
	known_ready = false;
}

namespace
{

// A new entry for iri, which the set must not hold; called with the lock held, so concurrent
// offers of one URL make one entry and one name.
blacklist_entry *add_entry(zelk_iri *iri)
{
	// When nothing is to be saved, the entry is still made with a NULL name, so the URL counts as
	// known.
	char *name = nullptr;
	if (saves_file() && !(name = get_local_filename_real(iri)))
		return nullptr;
	auto entry = static_cast<blacklist_entry *>(zelk_malloc(sizeof(blacklist_entry)));
	if (entry) {
		entry->iri = iri;
		entry->local_filename = name;
		if (zelk_hashmap_put(blacklist, iri, entry) == 0)
			return entry;
	}
	// Reached when either the entry or its place in the map could not be had; iri is left alone
	// because the caller still owns it.
	zelk_free(entry);
	zelk_free(name);
	return nullptr;
}

} // namespace

blacklist_entry *blacklist_add(zelk_iri *iri)
{
	if (!iri || !known_ready)
		return nullptr;
	{
		known_lock lock(known_mutex);
		if (!blacklist)
			return nullptr;
		if (!zelk_hashmap_contains(blacklist, iri))
			return add_entry(iri);
	}
	// The inner block has ended, so the lock is no longer held while this is written.
	zelk_debug_printf("not requesting '%s'. (Already Seen)\n", iri->safe_uri);
	return nullptr;
}

blacklist_entry *blacklist_get_or_add(zelk_iri *iri)
{
	// A known URL is answered under the shared lock alone; the exclusive lock is taken only after
	// a miss.
	if (blacklist_entry *entry = blacklist_get(iri))
		return entry;
	if (!iri || !known_ready)
		return nullptr;
	// another thread may have added it since
	known_lock lock(known_mutex);
	void *entry = nullptr;
	if (!blacklist)
		return nullptr;
	if (zelk_hashmap_get(blacklist, iri, &entry))
		return static_cast<blacklist_entry *>(entry);
	return add_entry(iri);
}

blacklist_entry *blacklist_get(const zelk_iri *iri)
{
	if (!iri || !known_ready)
		return nullptr;
	known_read_lock lock(known_mutex);
	void *entry = nullptr;
	if (!blacklist || !zelk_hashmap_get(blacklist, iri, &entry))
		return nullptr;
	return static_cast<blacklist_entry *>(entry);
}

void blacklist_set_filename(blacklist_entry *entry, const char *name)
{
	if (!entry)
		return;
	const char *old;
	{
		known_lock lock(known_mutex);
		old = entry->local_filename;
		// An equal name keeps its pointer as well as its text, which matters to link conversion,
		// whose cache of file checks is keyed by that pointer.
		if (!zelk_strcmp(old, name))
			return;
		// Both allocations come before any change, so a failure leaves the entry and the retired
		// list as they were.
		char *copy = nullptr;
		auto node = static_cast<retired_name *>(zelk_malloc(sizeof(retired_name)));
		if (!node || (name && !(copy = zelk_strdup(name)))) {
			zelk_free(node);
			return;
		}
		// the old text stays readable: a job in flight may share this entry
		node->name = entry->local_filename;
		node->next = retired;
		retired = node;
		// Pairs with the acquire load in link conversion: a reader that sees the new pointer also
		// sees the finished text behind it.
		__atomic_store_n(&entry->local_filename, copy, __ATOMIC_RELEASE);
	}
	zelk_debug_printf("blacklist set filename: %s -> %s\n", old, name);
}

void blacklist_print()
{
	if (!known_ready)
		return;
	known_lock lock(known_mutex);
	zelk_hashmap_browse(blacklist, blacklist_print_entry, nullptr);
}

void blacklist_free()
{
	// Must run before blacklist_exit, which clears the flag and turns this call into a no-op.
	if (!known_ready)
		return;
	known_lock lock(known_mutex);
	// Frees the current names through free_value; the list below holds only replaced ones, so no
	// name is freed twice.
	zelk_hashmap_free(&blacklist);
	while (retired_name *node = retired) {
		retired = node->next;
		zelk_free(node->name);
		zelk_free(node);
	}
}

char *get_local_filename(const zelk_iri *iri)
{
	return saves_file() ? get_local_filename_real(iri) : nullptr;
}

char *get_local_filename_real(const zelk_iri *iri)
{
	zelk_buffer buf;
	// No stack area is given because buf.data itself is returned and the caller frees it; only the
	// failure path deinitialises the buffer.
	zelk_buffer_init(&buf, nullptr, 256);

	// The later tests win: force_directories beats a disabled directories option, which beats
	// recursive.
	bool directories = config.recursive;
	if (!config.directories)
		directories = false;
	if (config.force_directories)
		directories = true;

	if (config.directory_prefix && *config.directory_prefix) {
		zelk_buffer_strcat(&buf, config.directory_prefix);
		zelk_buffer_memcat(&buf, "/", 1);
	}

	// With prefix "out", host directories on, protocol directories off and cut_dirs 1, the path
	// "a/b.html" on example.com becomes "out/example.com/b.html".
	if (directories) {
		if (config.protocol_directories && zelk_iri_supported(iri)) {
			zelk_buffer_strcat(&buf, zelk_iri_scheme_get_name(iri->scheme));
			zelk_buffer_memcat(&buf, "/", 1);
		}
		if (config.host_directories && iri->host && *iri->host) {
			zelk_buffer_strcat(&buf, iri->host);
			zelk_buffer_memcat(&buf, "/", 1);
		}
		if (config.cut_dirs)
			append_cut_path(&buf, iri, config.cut_dirs);
		else
			zelk_iri_get_path(iri, &buf, config.local_encoding);
		if (!config.cut_file_get_vars)
			zelk_iri_get_query_as_filename(iri, &buf, config.local_encoding);
	} else {
		zelk_iri_get_basename(iri, &buf, config.local_encoding,
		                      config.cut_file_get_vars ? 0 : ZELK_IRI_WITH_QUERY);
	}

	// The restriction covers the prefix and host too, and it runs before alloc_failed is tested
	// because its copy back may set that flag.
	if ((config.restrict_file_names && !restrict_buffer(&buf, config.restrict_file_names)) ||
	    buf.alloc_failed) {
		zelk_buffer_deinit(&buf);
		return nullptr;
	}

	zelk_debug_printf("local filename = '%s'\n", buf.data);
	return buf.data;
}

const char *zelk_restrict_file_name(const char *name, char *out, int mode)
{
	if (!name || !out || !mode)
		return name;

	static constexpr char hex[] = "0123456789ABCDEF";
	bool changed = false;
	char *d = out;
	for (const char *s = name; *s; s++) {
		// Signed on purpose of the tests below: bytes from 0x80 up are negative, so "c <= 31"
		// catches them in the Windows and ASCII modes, while the control test starts at 1 and
		// leaves them out.
		auto c = (signed char)*s;
		// Case is changed before escaping, so the hex digits stay upper case: "A:" in lower-case
		// Windows mode gives "a%3A".
		if ((mode & RESTRICT_NAMES_LOWERCASE) && c >= 'A' && c <= 'Z') {
			c = (signed char)(c + 'a' - 'A');
			changed = true;
		} else if ((mode & RESTRICT_NAMES_UPPERCASE) && c >= 'a' && c <= 'z') {
			c = (signed char)(c - 'a' + 'A');
			changed = true;
		}

		bool control = c >= 1 && c <= 31;
		// '/' is in none of these sets, so the directories survive. Control bytes and 127 are
		// escaped in every mode without the NOCONTROL bit, even one that only changes case.
		bool escape = ((mode & RESTRICT_NAMES_UNIX) && control) ||
		              ((mode & RESTRICT_NAMES_WINDOWS) && (c <= 31 || strchr("\\<>:\"|?*", c))) ||
		              (!(mode & RESTRICT_NAMES_NOCONTROL) && (control || c == 127)) ||
		              ((mode & RESTRICT_NAMES_ASCII) && c <= 31);
		if (escape) {
			// The shift needs the unsigned value, since a negative one would index before the
			// table; 0xC3 gives "%C3".
			auto u = (unsigned char)c;
			*d++ = '%';
			*d++ = hex[u >> 4];
			*d++ = hex[u & 15];
			changed = true;
		} else {
			*d++ = (char)c;
		}
	}
	// out has no terminator at this point, so callers must use the returned pointer and not read
	// out directly.
	if (!changed)
		return name;
	*d = 0;
	return out;
}

char *shell_expand(const char *name)
{
	if (!name)
		return nullptr;
	if (*name == '~') {
		// Without a slash this points at the terminator, so the whole name is the part to expand;
		// for "~bob/x" it is the first 4 characters.
		const char *slash = strchrnul(name, '/');
		if (char *expanded = zelk_strnglob(name, (size_t)(slash - name),
		                                   GLOB_TILDE | GLOB_ONLYDIR | GLOB_NOCHECK))
			return expanded;
	}
	return zelk_strdup(name);
}
