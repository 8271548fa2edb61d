// The TLS session cache: per host the session data of an earlier connection, for resumption, and
// its file with the data in Base64.
#include "private.h"

using namespace zelk;

namespace
{

const zelk_tls_session *as_session(const void *p)
{
	return static_cast<const zelk_tls_session *>(p);
}

uint32_t hash_tls_session(const void *p)
{
	return hash_text(0, as_session(p)->host);
}

int compare_tls_session(const void *a, const void *b)
{
	return strcmp(as_session(a)->host, as_session(b)->host);
}

void free_session(void *p)
{
	zelk_tls_session_free(static_cast<zelk_tls_session *>(p));
}

void set_lifetime(zelk_tls_session *s, int64_t created, int64_t maxage)
{
	s->created = created;
	// the sum of two values in range cannot overflow
	s->maxage = created >= 0 && created <= store_time_max ? store_range(maxage, 1) : 0;
	s->expires = s->maxage ? created + s->maxage : 0;
}

// The add rules under the mutex. A file row that lands in an empty table leaves the cache
// unchanged: a file of one entry loads without calling for a save.
int add_entry(zelk_tls_session_db *db, zelk_tls_session *s, bool file_row)
{
	mutex_guard lock(db->mutex);
	if (!s->maxage) {
		if (zelk_hashmap_remove(db->entries, s)) {
			db->changed = true;
			zelk_debug_printf("removed TLS session data for %s\n", s->host);
		}
		zelk_tls_session_free(s);
		return 0;
	}
	bool was_empty = zelk_hashmap_size(db->entries) == 0;
	uint32_t hash = db->entries->hash(s);
	bool found = hashmap_lookup(db->entries, s, hash);
	if (found) {
		zelk_debug_printf("found TLS session data for %s\n", s->host);
		zelk_debug_printf("removed TLS session data for %s\n", s->host);
	}
	zelk_debug_printf("add TLS session data for %s (maxage=%lld, size=%zu)\n", s->host,
	                  (long long)s->maxage, s->data_size);
	// a put over the found entry releases it: the same as removing it first
	if ((found ? zelk_hashmap_put(db->entries, s, s) : hashmap_insert(db->entries, s, s, hash)) < 0) {
		zelk_tls_session_free(s);
		return ZELK_E_NO_MEMORY;
	}
	db->changed = !(file_row && was_empty);
	return 0;
}

struct load_context {
	zelk_tls_session_db *db;
	store_file_format format;
	int64_t now;
};

// The row's data holds the session's secrets: a broken row is named by file, line and host,
// never quoted.
void refuse(const load_context &lc, const store_file_row &r, std::string_view host, const char *why)
{
	zelk_error_printf(_("%s:%lld: Failed to parse TLS session line for '%.*s': %s\n"),
	                  lc.format.fname ? lc.format.fname : "-", (long long)r.line,
	                  (int)std::min<size_t>(host.size(), 255), host.data(), why);
}

int read_row(void *ctx, const store_file_row &r)
{
	auto lc = static_cast<load_context *>(ctx);
	std::string_view f[4];
	const char *p = r.text;
	int n = 0;
	while (n < 4 && store_field(p, r.text + r.length, f[n]))
		n++;
	if (n < 3) {
		refuse(*lc, r, f[0], _("no max-age"));
		return 0;
	}
	zelk_tls_session row{};
	set_lifetime(&row, store_range(store_number(f[1]), 0), store_range(store_number(f[2]), 0));
	if (row.expires < lc->now)
		return 0;
	if (n < 4 || f[3].empty()) {
		refuse(*lc, r, f[0], _("no session data"));
		return 0;
	}
	// garbage would go to the TLS library on every later handshake with this host
	char *b64 = const_cast<char *>(f[3].data());
	b64[f[3].size()] = 0;
	if (!zelk_base64_is_string(b64)) {
		refuse(*lc, r, f[0], _("session data is not Base64"));
		return 0;
	}

	// a row lost here would be missing from the next save: fail the load instead
	auto s = static_cast<zelk_tls_session *>(zelk_calloc(1, sizeof(zelk_tls_session)));
	if (!s)
		return ZELK_E_NO_MEMORY;
	*s = row;
	s->host = zelk_strmemdup(f[0].data(), f[0].size());
	s->data = zelk_malloc(zelk_base64_get_decoded_length(f[3].size()));
	if (!s->host || !s->data) {
		zelk_tls_session_free(s);
		return ZELK_E_NO_MEMORY;
	}
	s->data_size = zelk_base64_decode(s->data, b64, f[3].size());
	// "==" alone is Base64 of nothing, which would be written back as an empty field
	if (!s->data_size) {
		zelk_tls_session_free(s);
		refuse(*lc, r, f[0], _("no session data"));
		return 0;
	}
	return add_entry(lc->db, s, true);
}

bool write_row(store_writer &w, void *entry, void *)
{
	const zelk_tls_session *s = as_session(entry);
	size_t need = ((s->data_size + 2) / 3) * 4 + 1;
	char small[1024];
	char *b64 = small;
	unique_ptr<char> heap;
	if (need > sizeof(small)) {
		heap.reset(static_cast<char *>(zelk_malloc(need)));
		if (!heap) {
			zelk_error_printf(_("Failed to allocate %zu bytes\n"), need);
			return true;
		}
		b64 = heap.get();
	}
	zelk_base64_encode(b64, s->data, s->data_size);
	return w.text(s->host) && w.character(' ') && w.number(s->created) && w.character(' ') &&
	       w.number(s->maxage) && w.character(' ') && w.text(b64) && w.character('\n');
}

int load_callback(void *db, FILE *fp)
{
	return tls_session_db_load(db, fp);
}

int save_callback(void *db, FILE *fp)
{
	return tls_session_db_save(db, fp);
}

} // namespace

zelk_tls_session *zelk_tls_session_init(zelk_tls_session *entry)
{
	if (!entry && !(entry = static_cast<zelk_tls_session *>(zelk_malloc(sizeof(zelk_tls_session)))))
		return nullptr;
	*entry = {};
	entry->created = zelk_store_clock();
	return entry;
}

void zelk_tls_session_deinit(zelk_tls_session *entry)
{
	if (entry) {
		xfree(entry->host);
		xfree(entry->data);
	}
}

void zelk_tls_session_free(zelk_tls_session *entry)
{
	if (entry) {
		zelk_tls_session_deinit(entry);
		zelk_free(entry);
	}
}

zelk_tls_session *zelk_tls_session_new(const char *host, int64_t maxage, const void *data, size_t data_size)
{
	zelk_tls_session *s = zelk_tls_session_init(nullptr);
	if (!s)
		return nullptr;
	if ((host && !(s->host = zelk_strdup(host))) || (data_size && !(s->data = zelk_malloc(data_size)))) {
		zelk_tls_session_free(s);
		return nullptr;
	}
	if (data_size)
		memcpy(s->data, data, data_size);
	s->data_size = data_size;
	set_lifetime(s, s->created, maxage);
	return s;
}

int zelk_tls_session_get(const zelk_tls_session_db *db, const char *host, void **data, size_t *data_size)
{
	if (!db || !host)
		return 1;
	int64_t now = zelk_store_clock();
	zelk_tls_session key{};
	key.host = const_cast<char *>(host);
	void *found;
	mutex_guard lock(db->mutex);
	if (!zelk_hashmap_get(db->entries, &key, &found) || as_session(found)->expires < now)
		return 1;
	const zelk_tls_session *s = as_session(found);
	if (data) {
		void *copy = zelk_malloc(s->data_size ? s->data_size : 1);
		if (!copy)
			return 1;
		memcpy(copy, s->data, s->data_size);
		*data = copy;
	}
	if (data_size)
		*data_size = s->data_size;
	return 0;
}

zelk_tls_session_db *zelk_tls_session_db_init(zelk_tls_session_db *db)
{
	// each entry is its own key and value: released once, by the key destructor; the file name
	// is set only while a file is loaded or saved
	return store_db_init(db, nullptr, hash_tls_session, compare_tls_session, free_session, free_session);
}

void zelk_tls_session_db_deinit(zelk_tls_session_db *db)
{
	if (!db)
		return;
	if (db->mutex) {
		zelk_thread_mutex_lock(db->mutex);
		zelk_hashmap_free(&db->entries);
		zelk_thread_mutex_unlock(db->mutex);
		zelk_thread_mutex_destroy(&db->mutex);
	} else {
		zelk_hashmap_free(&db->entries);
	}
	db->load_time = {};
}

void zelk_tls_session_db_free(zelk_tls_session_db **db)
{
	if (db && *db) {
		zelk_tls_session_db_deinit(*db);
		zelk_free(*db);
		*db = nullptr;
	}
}

void zelk_tls_session_db_add(zelk_tls_session_db *db, zelk_tls_session *entry)
{
	if (!entry)
		return;
	// a connection without a server name has nothing to resume by
	if (!db || !entry->host) {
		zelk_tls_session_free(entry);
		return;
	}
	add_entry(db, entry, false);
}

int zelk_tls_session_db_changed(const zelk_tls_session_db *db)
{
	if (!db)
		return 0;
	mutex_guard lock(db->mutex);
	return db->changed;
}

int tls_session_db_load(void *ctx, FILE *fp)
{
	auto db = static_cast<zelk_tls_session_db *>(ctx);
	if (!db)
		return -1;
	load_context lc{db, {db->fname, nullptr, tls_session_max_line, db->entries}, zelk_store_clock()};
	return store_read(fp, &db->load_time, lc.format, read_row, &lc) ? -1 : 0;
}

int tls_session_db_save(void *ctx, FILE *fp)
{
	auto db = static_cast<zelk_tls_session_db *>(ctx);
	if (!db)
		return -1;
	// held while writing as well, so that a save beside adding threads writes a whole table
	mutex_guard lock(db->mutex);
	return store_write_table(fp, db->entries,
	                         "#TLSSession 1.0 file\n"
	                         "#Generated by libzelk 2.2.1. Edit at your own risk.\n"
	                         "#<hostname>  <created> <max-age> <session data>\n\n",
	                         write_row, nullptr);
}

int zelk_tls_session_db_load(zelk_tls_session_db *db, const char *fname)
{
	if (!db || !fname || !*fname)
		return 0;
	db->fname = fname;
	int rc = zelk_update_file(fname, load_callback, nullptr, db);
	db->fname = nullptr;
	if (rc) {
		zelk_error_printf(_("Failed to read TLS session data\n"));
		return -1;
	}
	zelk_debug_printf("Fetched TLS session data from '%s'\n", fname);
	return 0;
}

int zelk_tls_session_db_save(zelk_tls_session_db *db, const char *fname)
{
	if (!db || !fname || !*fname)
		return -1;
	db->fname = fname;
	int rc = zelk_update_file(fname, load_callback, save_callback, db);
	db->fname = nullptr;
	if (rc) {
		zelk_error_printf(_("Failed to write TLS session file '%s'\n"), fname);
		return -1;
	}
	int n;
	{
		mutex_guard lock(db->mutex);
		n = zelk_hashmap_size(db->entries);
		db->changed = false;
	}
	if (n)
		zelk_debug_printf("Saved %d TLS session entr%s into '%s'\n", n, n == 1 ? "y" : "ies", fname);
	else
		zelk_debug_printf("No TLS session entries to save. Table is empty.\n");
	return 0;
}
