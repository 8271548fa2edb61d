// The OCSP answer cache: verdicts per certificate fingerprint and hosts known good, for a limited
// time, and their two files.
#include "private.h"

#include <atomic>

using namespace zelk;

namespace
{

// A null pointer here means the built-in code runs. Public functions that consult the table test
// their own slot too, so a table with only some slots filled overrides those calls and leaves the
// rest built in.
std::atomic<const zelk_ocsp_plugin *> plugin_vtable{nullptr};

const zelk_ocsp_plugin *plugin()
{
	return plugin_vtable.load(std::memory_order_relaxed);
}

const zelk_ocsp *as_ocsp(const void *p)
{
	return static_cast<const zelk_ocsp *>(p);
}

// Hashing and comparing look at the key alone. A bare entry on the stack with just its key set can
// therefore find a stored one, which lookup and read_row depend on.
uint32_t hash_ocsp(const void *p)
{
	return hash_text(0, as_ocsp(p)->key);
}

int compare_ocsp(const void *a, const void *b)
{
	return strcmp(as_ocsp(a)->key, as_ocsp(b)->key);
}

// The key lives in the entry's own block.
void free_ocsp(void *p)
{
	zelk_free(p);
}

// The struct and its key text share one allocation, so one free releases both. The key need not be
// terminated: "abc" takes sizeof(zelk_ocsp) + 4 bytes, the last for the NUL added here.
zelk_ocsp *make_entry(std::string_view key)
{
	auto o = static_cast<zelk_ocsp *>(zelk_malloc(sizeof(zelk_ocsp) + key.size() + 1));
	if (!o)
		return nullptr;
	*o = {};
	o->key = reinterpret_cast<char *>(o + 1);
	memcpy(o->key, key.data(), key.size());
	o->key[key.size()] = 0;
	return o;
}

// An answer recorded in the same second as the stored one does not replace it.
void update(zelk_ocsp *old, const zelk_ocsp *o, bool hosts)
{
	// With a stored mtime of 100, an answer from 100 is ignored and one from 101 replaces all
	// three values, even if it expires sooner. The key stays untouched, so the entry keeps its
	// place in the map. Callers hold the database mutex.
	if (old->mtime >= o->mtime)
		return;
	old->mtime = o->mtime;
	old->maxage = o->maxage;
	old->valid = o->valid;
	if (hosts)
		zelk_debug_printf("update OCSP host %s (maxage=%lld)\n", old->key, (long long)old->maxage);
	else
		zelk_debug_printf("update OCSP cert %s (maxage=%lld,valid=%d)\n", old->key,
		                  (long long)old->maxage, old->valid ? 1 : 0);
}

void debug_add(const zelk_ocsp *o, bool hosts)
{
	if (hosts)
		zelk_debug_printf("add OCSP host %s (maxage=%lld)\n", o->key, (long long)o->maxage);
	else
		zelk_debug_printf("add OCSP cert %s (maxage=%lld,valid=%d)\n", o->key, (long long)o->maxage,
		                  o->valid ? 1 : 0);
}

// The merge rules, for both maps; takes the entry.
int merge(zelk_ocsp_db *db, zelk_ocsp *o, bool hosts)
{
	mutex_guard lock(db->mutex);
	zelk_hashmap *map = hosts ? db->hostnames : db->fingerprints;
	// A maxage of 0 is a request to remove the key, whatever the mtimes say. The entry passed in
	// then serves only as the search key, and is freed after the message that still prints its
	// text.
	if (!o->maxage) {
		if (zelk_hashmap_remove(map, o))
			zelk_debug_printf(hosts ? "removed OCSP host %s\n" : "removed OCSP cert %s\n",
			                  o->key);
		free_ocsp(o);
		return 0;
	}
	void *found;
	if (zelk_hashmap_get(map, o, &found)) {
		// The stored entry takes over the values, so the new one is no longer needed whether or
		// not it was the fresher.
		update(static_cast<zelk_ocsp *>(found), o, hosts);
		free_ocsp(o);
		return 0;
	}
	debug_add(o, hosts);
	// a row lost here would be missing from the next save: the load fails instead
	if (zelk_hashmap_put(map, o, o) < 0) {
		free_ocsp(o);
		return ZELK_E_NO_MEMORY;
	}
	return 0;
}

struct load_context {
	zelk_ocsp_db *db;
	bool hosts;
	// The clock is read once per file, so that all rows of a load are judged against the same
	// moment.
	int64_t now;
};

int read_row(void *ctx, const store_file_row &r)
{
	auto lc = static_cast<load_context *>(ctx);
	std::string_view f[4];
	const char *p = r.text;
	int n = 0;
	while (n < 4 && store_field(p, r.text + r.length, f[n]))
		n++;
	// Key and expiry are required, the other two fields optional. A bad or expired row returns 0,
	// which skips it and lets the load go on; a nonzero return is kept for running out of memory.
	if (n < 2) {
		zelk_error_printf(_("Failed to parse OCSP line: '%s'\n"), r.text);
		return 0;
	}
	// the row as a key on the stack, its text in the line: only a new key is copied
	zelk_ocsp row{};
	row.maxage = store_number(f[1]);
	// maxage is a point in time, not a duration. At clock 2000 a row with 2000 is still taken and
	// one with 1999 is skipped, the same boundary that lookup applies.
	if (row.maxage < lc->now)
		return 0;
	// A row without an mtime counts as recorded now, so it wins over an entry stored in an earlier
	// second.
	row.mtime = n > 2 ? store_number(f[2]) : zelk_store_clock();
	// host entries carry no verdict, and their file has no such field to write it back to
	row.valid = !lc->hosts && n > 3 && store_number(f[3]) != 0;
	// Hash and compare need a terminated string, so the byte after the first field is overwritten
	// in the line buffer. The index counts from r.text, which relies on the first field starting
	// there.
	r.text[f[0].size()] = 0;
	row.key = r.text;

	// Hashed once, before the lock is taken, and used for both the search and the insert.
	uint32_t hash = hash_ocsp(&row);
	zelk_hashmap *map = lc->hosts ? lc->db->hostnames : lc->db->fingerprints;
	// Held from the search to the insert, so that no other thread can add the same key in between.
	// Locking per row lets other threads query the cache during a long load.
	mutex_guard lock(lc->db->mutex);
	if (zelk_hashmap_entry *e = hashmap_lookup(map, &row, hash)) {
		update(static_cast<zelk_ocsp *>(e->value), &row, lc->hosts);
		return 0;
	}
	zelk_ocsp *o = make_entry(f[0]);
	if (!o)
		return ZELK_E_NO_MEMORY;
	o->maxage = row.maxage;
	o->mtime = row.mtime;
	o->valid = row.valid;
	debug_add(o, lc->hosts);
	// a row lost here would be missing from the next save: the load fails instead
	if (hashmap_insert(map, o, o, hash) < 0) {
		free_ocsp(o);
		return ZELK_E_NO_MEMORY;
	}
	return 0;
}

int read_file(zelk_ocsp_db *db, FILE *fp, bool hosts, const char *fname)
{
	load_context lc{db, hosts, zelk_store_clock()};
	// no version check: both files are read whole every time
	store_file_format format{fname, nullptr, store_max_line, hosts ? db->hostnames : db->fingerprints};
	return read_store_file(fp, format, read_row, &lc) ? -1 : 0;
}

// The order of the fields must match what read_row expects: key, maxage, mtime. A valid
// fingerprint "ab" comes out as "ab 2000 1500 1", while a host row ends after the mtime.
bool write_times(store_writer &w, const zelk_ocsp *o)
{
	return w.text(o->key) && w.character(' ') && w.number(o->maxage) && w.character(' ') &&
	       w.number(o->mtime);
}

bool write_host(store_writer &w, void *entry, void *)
{
	return write_times(w, as_ocsp(entry)) && w.character('\n');
}

bool write_fingerprint(store_writer &w, void *entry, void *)
{
	return write_times(w, as_ocsp(entry)) && w.text(as_ocsp(entry)->valid ? " 1\n" : " 0\n");
}

void deinit(zelk_ocsp_db *db)
{
	if (!db)
		return;
	xfree(db->fname);
	if (db->mutex) {
		// Locking waits for a thread still working in the maps, but does not cover one that
		// arrives later, so all use of the database must have ended. The unlock is explicit
		// because it has to come before the mutex is destroyed.
		zelk_thread_mutex_lock(db->mutex);
		zelk_hashmap_free(&db->fingerprints);
		zelk_hashmap_free(&db->hostnames);
		zelk_thread_mutex_unlock(db->mutex);
		zelk_thread_mutex_destroy(&db->mutex);
	} else {
		zelk_hashmap_free(&db->fingerprints);
		zelk_hashmap_free(&db->hostnames);
	}
}

zelk_hashmap *make_map()
{
	zelk_hashmap *map = zelk_hashmap_create(16, hash_ocsp, compare_ocsp);
	if (map) {
		zelk_hashmap_set_key_destructor(map, free_ocsp);
		zelk_hashmap_set_value_destructor(map, free_ocsp);
	}
	return map;
}

void add(zelk_ocsp_db *db, const char *key, int64_t maxage, bool valid, bool hosts)
{
	if (!db || !key)
		return;
	// The public add calls return nothing, so when memory runs out the answer is dropped and the
	// cache keeps what it had.
	if (zelk_ocsp *o = new_ocsp(key, maxage, valid))
		merge(db, o, hosts);
}

bool lookup(const zelk_ocsp_db *db, const char *key, bool hosts, bool *valid)
{
	if (!db || !key)
		return false;
	zelk_ocsp probe{};
	// The cast only satisfies the field's type: hash_ocsp and compare_ocsp just read the key.
	probe.key = const_cast<char *>(key);
	int64_t now = zelk_store_clock();
	void *found;
	mutex_guard lock(db->mutex);
	// an expired entry counts as absent but stays until the next load drops it
	if (!zelk_hashmap_get(hosts ? db->hostnames : db->fingerprints, &probe, &found) ||
	    as_ocsp(found)->maxage < now)
		return false;
	// Copied out under the lock, since another thread may change or remove the entry once it is
	// released.
	if (valid)
		*valid = as_ocsp(found)->valid;
	return true;
}

// The host file's name: the fingerprint file's with "_hosts" appended.
struct host_file_name {
	// Null when the allocation failed; load and save check for that before using it.
	unique_ptr<char> name;
	explicit host_file_name(const char *fname) : name(zelk_aprintf("%s_hosts", fname)) {}
};

int load_hosts_callback(void *db, FILE *fp)
{
	return ocsp_db_load_hosts(db, fp);
}
int save_hosts_callback(void *db, FILE *fp)
{
	return ocsp_db_save_hosts(db, fp);
}
int load_fingerprints_callback(void *db, FILE *fp)
{
	return ocsp_db_load_fingerprints(db, fp);
}
int save_fingerprints_callback(void *db, FILE *fp)
{
	return ocsp_db_save_fingerprints(db, fp);
}

} // namespace

// Only the pointer is kept, so the table must stay alive for as long as it is installed.
void zelk_ocsp_set_plugin(const zelk_ocsp_plugin *table)
{
	plugin_vtable.store(table, std::memory_order_relaxed);
}

// The key must not be null. maxage is the absolute expiry time, and stamping mtime with the
// current clock lets this entry replace one recorded in an earlier second.
zelk_ocsp *new_ocsp(const char *key, int64_t maxage, bool valid)
{
	zelk_ocsp *o = make_entry(key);
	if (o) {
		o->maxage = maxage;
		o->mtime = zelk_store_clock();
		o->valid = valid;
	}
	return o;
}

zelk_ocsp_db *zelk_ocsp_db_init(zelk_ocsp_db *db, const char *fname)
{
	if (auto p = plugin(); p && p->init)
		return p->init(db, fname);
	unique_ptr<char> name;
	if (fname && !(name.reset(zelk_strdup(fname)), name))
		return nullptr;
	zelk_hashmap *fingerprints = make_map(), *hostnames = make_map();
	// Frees the maps on every early return. The lambda captures the two pointers by reference, so
	// setting them to null after the hand-over to db leaves it nothing to free.
	scope_exit release([&] {
		zelk_hashmap_free(&fingerprints);
		zelk_hashmap_free(&hostnames);
	});
	if (!fingerprints || !hostnames)
		return nullptr;
	// Remembered before db is reassigned, so that a failed mutex init frees only a struct
	// allocated here. A caller's struct is overwritten without releasing its contents, so one
	// already in use needs a deinit first.
	bool allocated = !db;
	if (allocated && !(db = static_cast<zelk_ocsp_db *>(zelk_calloc(1, sizeof(zelk_ocsp_db)))))
		return nullptr;
	*db = {};
	if (zelk_thread_mutex_init(&db->mutex)) {
		if (allocated)
			zelk_free(db);
		return nullptr;
	}
	db->fingerprints = fingerprints;
	db->hostnames = hostnames;
	fingerprints = hostnames = nullptr;
	db->fname = name.release();
	return db;
}

int zelk_ocsp_db_set_fname(zelk_ocsp_db *db, const char *fname)
{
	if (!db)
		return ZELK_E_INVALID_VALUE;
	char *name = nullptr;
	// The copy is made before the old name is freed: on failure the old name stays, and passing
	// db->fname itself works. A null name clears it, after which the built-in load and save return
	// -1.
	if (fname && !(name = zelk_strdup(fname)))
		return ZELK_E_NO_MEMORY;
	zelk_free(db->fname);
	db->fname = name;
	return 0;
}

void zelk_ocsp_db_deinit(zelk_ocsp_db *db)
{
	if (auto p = plugin(); p && p->deinit)
		return p->deinit(db);
	deinit(db);
}

void zelk_ocsp_db_free(zelk_ocsp_db **db)
{
	if (auto p = plugin(); p && p->free)
		return p->free(db);
	if (db && *db) {
		// Releases the contents, then the struct itself. A struct the caller supplied to init
		// should get zelk_ocsp_db_deinit instead.
		deinit(*db);
		zelk_free(*db);
		*db = nullptr;
	}
}

int zelk_ocsp_fingerprint_in_cache(const zelk_ocsp_db *db, const char *fingerprint, int *revoked)
{
	if (auto p = plugin(); p && p->fingerprint_in_cache)
		return p->fingerprint_in_cache(db, fingerprint, revoked);
	bool valid = false;
	// A return of 0 means no current answer, and *revoked is then left as it was; it is meaningful
	// only after a return of 1.
	if (!lookup(db, fingerprint, false, &valid))
		return 0;
	if (revoked)
		*revoked = !valid;
	return 1;
}

int zelk_ocsp_hostname_is_valid(const zelk_ocsp_db *db, const char *hostname)
{
	if (auto p = plugin(); p && p->hostname_is_valid)
		return p->hostname_is_valid(db, hostname);
	// An unexpired entry is the whole answer. Hosts are stored with valid set to false, so that
	// flag must not be consulted here.
	return lookup(db, hostname, true, nullptr);
}

void zelk_ocsp_db_add_fingerprint(zelk_ocsp_db *db, const char *fingerprint, int64_t maxage, bool valid)
{
	if (auto p = plugin(); p && p->add_fingerprint)
		return p->add_fingerprint(db, fingerprint, maxage, valid);
	add(db, fingerprint, maxage, valid, false);
}

void zelk_ocsp_db_add_host(zelk_ocsp_db *db, const char *hostname, int64_t maxage)
{
	if (auto p = plugin(); p && p->add_host)
		return p->add_host(db, hostname, maxage);
	add(db, hostname, maxage, false, true);
}

int ocsp_db_load_hosts(void *ctx, FILE *fp)
{
	auto db = static_cast<zelk_ocsp_db *>(ctx);
	if (!db)
		return -1;
	// The rows come from fp, so a database without a file name can still be loaded; the name then
	// becomes "-_hosts".
	host_file_name hosts(db->fname ? db->fname : "-");
	return read_file(db, fp, true, hosts.name.get());
}

int ocsp_db_load_fingerprints(void *ctx, FILE *fp)
{
	auto db = static_cast<zelk_ocsp_db *>(ctx);
	if (!db)
		return -1;
	return read_file(db, fp, false, db->fname);
}

int ocsp_db_save_hosts(void *ctx, FILE *fp)
{
	auto db = static_cast<zelk_ocsp_db *>(ctx);
	if (!db)
		return -1;
	// held while writing as well, so that a save beside adding threads writes a whole table
	mutex_guard lock(db->mutex);
	return store_write_table(fp, db->hostnames,
	                         "#OCSP 1.0 host file\n"
	                         "#Generated by libzelk 2.2.1. Edit at your own risk.\n"
	                         "<hostname> <time_t maxage> <time_t mtime>\n\n",
	                         write_host, nullptr);
}

int ocsp_db_save_fingerprints(void *ctx, FILE *fp)
{
	auto db = static_cast<zelk_ocsp_db *>(ctx);
	if (!db)
		return -1;
	mutex_guard lock(db->mutex);
	return store_write_table(fp, db->fingerprints,
	                         "#OCSP 1.0 fingerprint file\n"
	                         "#Generated by Zelk 2.2.1. Edit at your own risk.\n"
	                         "<sha256 fingerprint of cert> <time_t maxage> <time_t mtime> <valid>\n\n",
	                         write_fingerprint, nullptr);
}

int zelk_ocsp_db_load(zelk_ocsp_db *db)
{
	if (auto p = plugin(); p && p->load)
		return p->load(db);
	if (!db || !db->fname || !*db->fname)
		return -1;
	host_file_name hosts(db->fname);
	if (!hosts.name)
		return -1;
	// A failure here does not stop the fingerprints from being read. It is kept in rc and returned
	// at the end, so 0 means that both files succeeded.
	int rc = zelk_update_file(hosts.name.get(), load_hosts_callback, nullptr, db);
	if (rc)
		zelk_error_printf(_("Failed to read OCSP hosts\n"));
	else
		zelk_debug_printf("Fetched OCSP hosts from '%s'\n", hosts.name.get());
	if (zelk_update_file(db->fname, load_fingerprints_callback, nullptr, db)) {
		zelk_error_printf(_("Failed to read OCSP fingerprints\n"));
		return -1;
	}
	zelk_debug_printf("Fetched OCSP fingerprints from '%s'\n", db->fname);
	return rc;
}

int zelk_ocsp_db_save(zelk_ocsp_db *db)
{
	if (auto p = plugin(); p && p->save)
		return p->save(db);
	if (!db || !db->fname || !*db->fname)
		return -1;
	host_file_name hosts(db->fname);
	if (!hosts.name)
		return -1;
	// The load callback goes along with the save one. Whatever it reads passes through read_row,
	// so a row from the file replaces an entry in memory only if its mtime is newer.
	int rc = zelk_update_file(hosts.name.get(), load_hosts_callback, save_hosts_callback, db);
	if (rc)
		zelk_error_printf(_("Failed to write to OCSP hosts to '%s'\n"), hosts.name.get());
	else
		zelk_debug_printf("Saved OCSP hosts to '%s'\n", hosts.name.get());
	if (zelk_update_file(db->fname, load_fingerprints_callback, save_fingerprints_callback, db)) {
		zelk_error_printf(_("Failed to write to OCSP fingerprints to '%s'\n"), db->fname);
		return -1;
	}
	zelk_debug_printf("Saved OCSP fingerprints to '%s'\n", db->fname);
	return rc;
}
