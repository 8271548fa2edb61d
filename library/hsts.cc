// The HSTS store: which hosts and ports asked to be reached over https only, and its file.
#include "private.h"

#include <atomic>

using namespace zelk;

namespace
{

std::atomic<const zelk_hsts_plugin *> plugin_vtable{nullptr};

const zelk_hsts_plugin *plugin()
{
	return plugin_vtable.load(std::memory_order_relaxed);
}

const zelk_hsts *as_hsts(const void *p)
{
	return static_cast<const zelk_hsts *>(p);
}

// Mixes in the port because compare_hsts tells entries apart by host and port: one host on 443 and
// on 8443 makes two entries.
uint32_t hash_hsts(const void *p)
{
	const zelk_hsts *h = as_hsts(p);
	return hash_text(h->port, h->host);
}

int compare_hsts(const void *a, const void *b)
{
	const zelk_hsts *x = as_hsts(a), *y = as_hsts(b);
	if (int c = strcmp(x->host, y->host))
		return c;
	return x->port < y->port ? -1 : x->port > y->port;
}

// The host text lives in the entry's own block.
void free_hsts(void *p)
{
	zelk_free(p);
}

// Brackets an IPv6 address in messages, as in "[::1]:443", so that its colons are not confused
// with the one before the port.
const char *ip6_open(const zelk_hsts *h)
{
	return zelk_ip_is_family(h->host, ZELK_NET_FAMILY_IPV6) ? "[" : "";
}
const char *ip6_close(const zelk_hsts *h)
{
	return *ip6_open(h) ? "]" : "";
}

// The entry and its host text share one block. The host is given with its length and needs no
// terminator, and port 0 is stored as 443.
zelk_hsts *make_entry(std::string_view host, uint16_t port)
{
	auto h = static_cast<zelk_hsts *>(zelk_malloc(sizeof(zelk_hsts) + host.size() + 1));
	if (!h)
		return nullptr;
	*h = {};
	h->host = reinterpret_cast<char *>(h + 1);
	memcpy(h->host, host.data(), host.size());
	h->host[host.size()] = 0;
	h->port = port ? port : 443;
	return h;
}

// Sets the three times together. Created 1000 with max-age 500 expires at 1500; a creation time
// out of range gives lifetime and expiry 0, which hsts_db_add_entry treats as removal and read_row
// as expired.
void set_lifetime(zelk_hsts *h, int64_t created, int64_t maxage)
{
	h->created = created;
	// the sum of two values in range cannot overflow
	h->maxage = created >= 0 && created <= store_time_max ? store_range(maxage, 1) : 0;
	h->expires = h->maxage ? created + h->maxage : 0;
}

void debug_update(const zelk_hsts *h)
{
	zelk_debug_printf("update HSTS %s%s%s:%hu (maxage=%lld, includeSubDomains=%d)\n", ip6_open(h),
	                  h->host, ip6_close(h), h->port, (long long)h->maxage,
	                  h->include_subdomains ? 1 : 0);
}

// Leaves host and port alone: the target is a key in the map, and changing either would invalidate
// its hash.
void copy_lifetime(zelk_hsts *to, const zelk_hsts *from)
{
	to->created = from->created;
	to->expires = from->expires;
	to->maxage = from->maxage;
	to->include_subdomains = from->include_subdomains;
}

// A file row replaces an entry only when it was created later: another process that just wrote
// an old copy back must not undo what this run received. The row is a stack entry whose host
// points into the line; only a new host is copied.
// Called under the mutex, with the row's hash.
int merge_file_row(zelk_hsts_db *db, const zelk_hsts &row, size_t host_length, uint32_t hash)
{
	if (zelk_hashmap_entry *e = hashmap_lookup(db->entries, &row, hash)) {
		auto old = static_cast<zelk_hsts *>(e->value);
		// Strictly later, so a row with the same creation time leaves the entry as it is.
		if (old->created < row.created) {
			copy_lifetime(old, &row);
			debug_update(old);
		}
		return 0;
	}
	zelk_hsts *h = make_entry({row.host, host_length}, row.port);
	if (!h)
		return ZELK_E_NO_MEMORY;
	copy_lifetime(h, &row);
	// a row lost here would be missing from the next save: fail the load instead
	if (hashmap_insert(db->entries, h, h, hash) < 0) {
		free_hsts(h);
		return ZELK_E_NO_MEMORY;
	}
	return 0;
}

struct load_context {
	zelk_hsts_db *db;
	store_file_format format;
	int64_t now;
};

int read_row(void *ctx, const store_file_row &r)
{
	auto lc = static_cast<load_context *>(ctx);
	std::string_view f[5];
	const char *p = r.text;
	int n = 0;
	// Stops after five fields; anything further on the line is ignored.
	while (n < 5 && store_field(p, r.text + r.length, f[n]))
		n++;
	int64_t port = n == 5 ? store_number(f[1]) : 0;
	if (n < 5 || port > 65535) {
		zelk_error_printf(_("Failed to parse HSTS line: '%s'\n"), r.text);
		// Returns 0 so that one bad line does not end the load.
		return 0;
	}
	zelk_hsts row{};
	// the host is the row's first field: it ends where the line may be cut
	r.text[f[0].size()] = 0;
	row.host = r.text;
	row.port = port ? (uint16_t)port : 443;
	row.include_subdomains = store_number(f[2]) != 0;
	// The number fields are still readable after the cut above, which only ended the host text.
	set_lifetime(&row, store_range(store_number(f[3]), 0), store_number(f[4]));
	// Also drops rows without a lifetime, as their expiry is 0.
	if (row.expires < lc->now)
		return 0;
	uint32_t hash = hash_hsts(&row);
	// Locked for one row at a time and only after parsing and hashing, so other threads can use
	// the store during a long load.
	mutex_guard lock(lc->db->mutex);
	return merge_file_row(lc->db, row, f[0].size(), hash);
}

// Uses the field order read_row expects. Expired entries are written too and are dropped when the
// file is next read.
bool write_row(store_writer &w, void *entry, void *)
{
	const zelk_hsts *h = as_hsts(entry);
	return w.text(h->host) && w.character(' ') && w.number(h->port) &&
	       w.text(h->include_subdomains ? " 1 " : " 0 ") && w.number(h->created) && w.character(' ') &&
	       w.number(h->maxage) && w.character('\n');
}

int load_callback(void *db, FILE *fp)
{
	return hsts_db_load(db, fp);
}

int save_callback(void *db, FILE *fp)
{
	return hsts_db_save(db, fp);
}

} // namespace

void zelk_hsts_set_plugin(const zelk_hsts_plugin *table)
{
	plugin_vtable.store(table, std::memory_order_relaxed);
}

zelk_hsts *new_hsts(const char *host, uint16_t port, int64_t maxage, bool include_subdomains)
{
	zelk_hsts *h = make_entry(host, port);
	if (!h)
		return nullptr;
	h->include_subdomains = include_subdomains;
	set_lifetime(h, zelk_store_clock(), maxage);
	return h;
}

// Takes ownership of the entry on every path: it is stored, or freed after its values were used.
void hsts_db_add_entry(zelk_hsts_db *db, zelk_hsts *h)
{
	mutex_guard lock(db->mutex);
	if (!h->maxage) {
		// The entry is only the search key here and a different block from the stored one, so it
		// can still be printed after the removal.
		if (zelk_hashmap_remove(db->entries, h))
			zelk_debug_printf("removed HSTS %s%s%s:%hu\n", ip6_open(h), h->host, ip6_close(h),
			                  h->port);
		free_hsts(h);
		return;
	}
	void *found;
	if (zelk_hashmap_get(db->entries, h, &found)) {
		auto old = static_cast<zelk_hsts *>(found);
		// A repeat that brings nothing new causes neither an update nor a message.
		if (old->created < h->created || old->maxage != h->maxage ||
		    old->include_subdomains != h->include_subdomains) {
			copy_lifetime(old, h);
			debug_update(old);
		}
		free_hsts(h);
		return;
	}
	// The same block goes in as key and value. If the map could not take it, it is still ours to
	// free.
	if (zelk_hashmap_put(db->entries, h, h) < 0)
		free_hsts(h);
}

zelk_hsts_db *zelk_hsts_db_init(zelk_hsts_db *db, const char *fname)
{
	if (auto p = plugin(); p && p->init)
		return p->init(db, fname);
	// Both destructors are the same function, yet each entry is freed once: when key and value are
	// one block, the map calls only the key destructor.
	return store_db_init(db, fname, hash_hsts, compare_hsts, free_hsts, free_hsts);
}

int zelk_hsts_db_set_fname(zelk_hsts_db *db, const char *fname)
{
	if (!db)
		return ZELK_E_INVALID_VALUE;
	return store_set_fname(&db->fname, fname);
}

void zelk_hsts_db_deinit(zelk_hsts_db *db)
{
	if (auto p = plugin(); p && p->deinit)
		return p->deinit(db);
	store_db_deinit(db);
}

void zelk_hsts_db_free(zelk_hsts_db **db)
{
	if (auto p = plugin(); p && p->free)
		return p->free(db);
	store_db_free(db);
}

void zelk_hsts_db_add(zelk_hsts_db *db, const char *host, uint16_t port, int64_t maxage,
                      bool include_subdomains)
{
	if (auto p = plugin(); p && p->add)
		return p->add(db, host, port, maxage, include_subdomains);
	if (!db || !host)
		return;
	if (zelk_hsts *h = new_hsts(host, port, maxage, include_subdomains))
		hsts_db_add_entry(db, h);
}

// Returns 1 when an unexpired entry covers the host on this port, be it the host's own or one of a
// parent that includes subdomains, otherwise 0.
int zelk_hsts_host_match(const zelk_hsts_db *db, const char *host, uint16_t port)
{
	if (auto p = plugin(); p && p->host_match)
		return p->host_match(db, host, port);
	if (!db || !host)
		return 0;
	int64_t now = zelk_store_clock();
	zelk_hsts key{};
	key.host = const_cast<char *>(host);
	// A plain http request on port 80 is matched against the https entry on 443. Other ports are
	// looked up unchanged, so 8080 needs an entry for 8080.
	key.port = port == 80 ? 443 : port;
	void *found;
	mutex_guard lock(db->mutex);
	if (zelk_hashmap_get(db->entries, &key, &found) && as_hsts(found)->expires >= now)
		return 1;
	// an expired entry of the host itself does not end the search among its parents
	for (const char *dot = strchr(host, '.'); dot; dot = strchr(dot + 1, '.')) {
		key.host = const_cast<char *>(dot + 1);
		if (zelk_hashmap_get(db->entries, &key, &found) && as_hsts(found)->include_subdomains &&
		    as_hsts(found)->expires >= now)
			return 1;
	}
	return 0;
}

int hsts_db_load(void *ctx, FILE *fp)
{
	auto db = static_cast<zelk_hsts_db *>(ctx);
	if (!db)
		return -1;
	load_context lc{db, {db->fname, nullptr, store_max_line, db->entries}, zelk_store_clock()};
	// Each row is merged as soon as it is read, so nothing is left to store at the end, and rows
	// merged before a failure stay in the table.
	return store_read(fp, &db->load_time, lc.format, read_row, &lc) ? -1 : 0;
}

int hsts_db_save(void *ctx, FILE *fp)
{
	auto db = static_cast<zelk_hsts_db *>(ctx);
	if (!db)
		return -1;
	// held while writing as well, so that a save beside adding threads writes a whole table
	mutex_guard lock(db->mutex);
	return store_write_table(fp, db->entries,
	                         "#HSTS 1.0 file\n"
	                         "#Generated by libzelk 2.2.1. Edit at your own risk.\n"
	                         "# <hostname> <port> <incl. subdomains> <created> <max-age>\n",
	                         write_row, nullptr);
}

int zelk_hsts_db_load(zelk_hsts_db *db)
{
	if (auto p = plugin(); p && p->load)
		return p->load(db);
	// A null store is an error here, while a store without a file name counts as loaded.
	if (!db)
		return -1;
	if (!db->fname || !*db->fname)
		return 0;
	if (zelk_update_file(db->fname, load_callback, nullptr, db)) {
		zelk_error_printf(_("Failed to read HSTS data\n"));
		return -1;
	}
	zelk_debug_printf("Fetched HSTS data from '%s'\n", db->fname);
	return 0;
}

int zelk_hsts_db_save(zelk_hsts_db *db)
{
	if (auto p = plugin(); p && p->save)
		return p->save(db);
	if (!db || !db->fname || !*db->fname)
		return -1;
	// The file is merged into the table first and then rewritten from it, so entries another
	// process added are kept. The mutex is not taken here because read_row and hsts_db_save each
	// take it themselves.
	if (zelk_update_file(db->fname, load_callback, save_callback, db)) {
		zelk_error_printf(_("Failed to write HSTS file '%s'\n"), db->fname);
		return -1;
	}
	store_debug_saved("HSTS", store_db_size(db), db->fname);
	return 0;
}
