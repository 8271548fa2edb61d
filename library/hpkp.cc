// HTTP public-key pins: the pin sets of Public-Key-Pins headers, their store and its file, and
// the check of a certificate's key against them.
#include "private.h"

#include <atomic>
#include <climits>

using namespace zelk;

namespace
{

// Only the pointer is kept, so the table must stay valid for as long as it is installed.
std::atomic<const zelk_hpkp_plugin *> plugin_vtable{nullptr};

const zelk_hpkp_plugin *plugin()
{
	return plugin_vtable.load(std::memory_order_relaxed);
}

const zelk_hpkp *as_hpkp(const void *p)
{
	return static_cast<const zelk_hpkp *>(p);
}

// Covers the host alone, the one field compare_hpkp looks at; equal keys must give equal hashes.
// Both are case-sensitive.
uint32_t hash_hpkp(const void *p)
{
	return hash_text(0, as_hpkp(p)->host);
}

int compare_hpkp(const void *a, const void *b)
{
	return strcmp(as_hpkp(a)->host, as_hpkp(b)->host);
}

// Orders pins by hash type, then size, then bytes. The sizes are known to be equal when memcmp
// runs, so it never reads beyond the shorter digest.
int compare_pin(const void *a, const void *b)
{
	auto x = static_cast<const zelk_hpkp_pin *>(a), y = static_cast<const zelk_hpkp_pin *>(b);
	if (int c = strcmp(x->hash_type, y->hash_type))
		return c;
	if (x->pinsize != y->pinsize)
		return x->pinsize < y->pinsize ? -1 : 1;
	return memcmp(x->pin, y->pin, x->pinsize);
}

// The texts and the digest live in the pin's own block.
void hpkp_pin_free(void *pin)
{
	zelk_free(pin);
}

void free_set(void *hpkp)
{
	zelk_hpkp_free(static_cast<zelk_hpkp *>(hpkp));
}

void debug_update(const zelk_hpkp *h)
{
	zelk_debug_printf("update HPKP %s (maxage=%lld, includeSubDomains=%d)\n", h->host,
	                  (long long)h->maxage, h->include_subdomains ? 1 : 0);
}

// The add rules; a set read from a file replaces (or removes) the host's set only when it was
// created later, so another process writing an old copy back cannot undo this run's pins.
int add_set(zelk_hpkp_db *db, zelk_hpkp *h, bool from_file, uint32_t hash)
{
	mutex_guard lock(db->mutex);
	zelk_hashmap_entry *e = hashmap_lookup(db->entries, h, hash);
	auto old = e ? static_cast<zelk_hpkp *>(e->value) : nullptr;
	// An equal creation time does not count as newer, so rereading rows this process wrote itself
	// changes nothing.
	if (from_file && old && old->created >= h->created) {
		zelk_hpkp_free(h);
		return 0;
	}
	// A zero lifetime or an empty pin list is a request to remove the host. The incoming set
	// serves as the search key and is freed only after the removal and its message.
	if (!h->maxage || !zelk_vector_size(h->pins)) {
		if (zelk_hashmap_remove(db->entries, h))
			zelk_debug_printf("removed HPKP %s\n", h->host);
		zelk_hpkp_free(h);
		return 0;
	}
	if (old) {
		// The old set is updated in place because it is both key and value of the map entry; its
		// host stays the same, and so does its hash.
		old->created = h->created;
		old->maxage = h->maxage;
		old->expires = h->expires;
		old->include_subdomains = h->include_subdomains;
		zelk_vector_free(&old->pins);
		old->pins = h->pins;
		// The pin list has moved to the old set. Without this line, freeing h would free the pins
		// just handed over.
		h->pins = nullptr;
		debug_update(old);
		zelk_hpkp_free(h);
		return 0;
	}
	if (hashmap_insert(db->entries, h, h, hash) < 0) {
		zelk_hpkp_free(h);
		return ZELK_E_NO_MEMORY;
	}
	return 0;
}

// ---- reading the file ----

// Fields separated by any run of white space, in a row whose NUL lies at end.
bool next_token(const char *&p, const char *end, std::string_view &token)
{
	while (ascii_isspace((unsigned char)*p))
		p++;
	if (!*p)
		return false;
	const char *start = p;
	p = store_field_end(p, end);
	token = {start, (size_t)(p - start)};
	return true;
}

// A whole token of optional sign and decimal digits, saturated; false for anything else.
bool signed_number(std::string_view s, int64_t *n)
{
	bool negative = false;
	if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
		negative = s[0] == '-';
		s.remove_prefix(1);
	}
	if (s.empty())
		return false;
	for (char c : s)
		if (!ascii_isdigit((unsigned char)c))
			return false;
	int64_t v = store_number(s);
	*n = negative ? (v == INT64_MAX ? INT64_MIN : -v) : v;
	return true;
}

// Carries the state from row to row. A host row opens a set, the pin rows after it fill the set,
// and the next host row or the end of the load passes it on through flush.
struct load_context {
	zelk_hpkp_db *db;
	store_file_format format;
	int64_t now;
	zelk_hpkp *current = nullptr; // the set whose pin rows follow
	uint32_t current_hash = 0;
	bool skipping = false; // the pin rows follow a set that the table has newer

	// Frees a set that was still being filled when the load stopped early.
	~load_context() { zelk_hpkp_free(current); }
	// a set lost here would be missing from the next save: the load fails instead
	int flush()
	{
		zelk_hpkp *h = current;
		// Cleared before add_set takes ownership, so that the destructor cannot free the set a
		// second time.
		current = nullptr;
		return h ? add_set(db, h, true, current_hash) : 0;
	}
};

bool table_is_newer(zelk_hpkp_db *db, const char *host, int64_t created, uint32_t *hash)
{
	// A stack key that only borrows the host text; it is used for the lookup and never freed.
	zelk_hpkp key{};
	key.host = const_cast<char *>(host);
	*hash = hash_hpkp(&key);
	// The lock ends with this function, so another thread may add the host afterwards. add_set
	// therefore repeats the comparison under its own lock.
	mutex_guard lock(db->mutex);
	zelk_hashmap_entry *e = hashmap_lookup(db->entries, &key, *hash);
	return e && as_hpkp(e->value)->created >= created;
}

// A malformed pin row is reported and skipped with 0, and the load goes on. Only a pin that could
// not be added stops the load.
int read_pin_row(load_context &lc, const store_file_row &r)
{
	if (!lc.current) {
		if (!lc.skipping)
			zelk_debug_printf("HPKP: skipping PIN entry: '%s'\n", r.text);
		return 0;
	}
	// Starts after the "*" that marks a pin row.
	const char *p = r.text + 1, *end = r.text + r.length;
	std::string_view hash_type, b64;
	// longer fields than the file ever holds make the row unparsable rather than cut
	if (!next_token(p, end, hash_type) || !next_token(p, end, b64) || hash_type.size() > 31 ||
	    b64.size() > 255) {
		zelk_error_printf(_("HPKP: could not parse pin line '%s'\n"), r.text);
		return 0;
	}
	// The fields are views into the row without a terminator, so they are copied to get C strings.
	// The limits of 31 and 255 checked above leave room for the NUL.
	char type[32], pin[256];
	memcpy(type, hash_type.data(), hash_type.size());
	type[hash_type.size()] = 0;
	memcpy(pin, b64.data(), b64.size());
	pin[b64.size()] = 0;
	return zelk_hpkp_pin_add(lc.current, type, pin) < 0 ? ZELK_E_NO_MEMORY : 0;
}

int read_host_row(load_context &lc, const store_file_row &r)
{
	// The previous set is complete once another host row appears. It is stored even if this row
	// then turns out to be unusable, in which case the pins that follow find no current set and
	// are skipped.
	if (int rc = lc.flush())
		return rc;
	lc.skipping = false;
	const char *p = r.text, *end = r.text + r.length;
	std::string_view host, fields[3];
	int64_t flag, created, maxage;
	if (!next_token(p, end, host) || host.size() > 255 || !next_token(p, end, fields[0]) ||
	    !next_token(p, end, fields[1]) || !next_token(p, end, fields[2]) ||
	    !signed_number(fields[0], &flag) || !signed_number(fields[1], &created) ||
	    !signed_number(fields[2], &maxage)) {
		zelk_error_printf(_("HPKP: could not parse host line '%s'\n"), r.text);
		return 0;
	}
	// Values out of range are turned into lifetime 0, which the next test drops, and the sum there
	// is computed only from values in range.
	if (created < 0 || created > store_time_max || maxage < 0 || maxage > store_time_max)
		maxage = 0;
	// With created 1000 and max-age 500 the set is still read at time 1500 and dropped from 1501
	// on.
	if (!maxage || created + maxage < lc.now) {
		zelk_debug_printf("HPKP: entry '%.*s' is expired\n", (int)host.size(), host.data());
		return 0;
	}
	// a set that would not replace the table's is not built: a save's merge of our own file
	// costs no allocations
	r.text[host.size()] = 0;
	uint32_t hash;
	// Also returns the host's hash, which flush later hands to add_set so that it is not computed
	// again.
	if (table_is_newer(lc.db, r.text, created, &hash)) {
		lc.skipping = true;
		return 0;
	}
	zelk_hpkp *h = zelk_hpkp_new();
	if (!h || !(h->host = zelk_strmemdup(host.data(), host.size()))) {
		zelk_hpkp_free(h);
		return ZELK_E_NO_MEMORY;
	}
	h->include_subdomains = flag != 0;
	// Replaces the current time that zelk_hpkp_new filled in; add_set decides by the file's
	// creation time.
	h->created = created;
	h->maxage = maxage;
	h->expires = created + maxage;
	lc.current = h;
	lc.current_hash = hash;
	return 0;
}

int read_row(void *ctx, const store_file_row &r)
{
	auto lc = static_cast<load_context *>(ctx);
	return *r.text == '*' ? read_pin_row(*lc, r) : read_host_row(*lc, r);
}

// ---- writing the file ----

bool write_set(store_writer &w, void *entry, void *ctx)
{
	const zelk_hpkp *h = as_hpkp(entry);
	int64_t now = *static_cast<const int64_t *>(ctx);
	int n = zelk_vector_size(h->pins);
	if (!n) {
		zelk_debug_printf("HPKP: drop '%s', no PIN entries\n", h->host);
		return true;
	}
	if (h->expires < now) {
		zelk_debug_printf("HPKP: drop '%s', expired\n", h->host);
		return true;
	}
	if (!(w.text(h->host) && w.text(h->include_subdomains ? " 1 " : " 0 ") && w.number(h->created) &&
	      w.character(' ') && w.number(h->maxage) && w.character('\n')))
		return false;
	for (int i = 0; i < n; i++) {
		// The base64 text is written as it was received; the decoded digest is not encoded again.
		auto pin = static_cast<const zelk_hpkp_pin *>(zelk_vector_get(h->pins, i));
		if (!(w.character('*') && w.text(pin->hash_type) && w.character(' ') &&
		      w.text(pin->pin_b64) && w.character('\n')))
			return false;
	}
	return true;
}

int load_callback(void *db, FILE *fp)
{
	return hpkp_db_load(db, fp);
}

int save_callback(void *db, FILE *fp)
{
	return hpkp_db_save(db, fp);
}

} // namespace

// A null table brings back the built-in store. A table may also leave single functions null, and
// the built-in one then serves for just those.
void zelk_hpkp_set_plugin(const zelk_hpkp_plugin *table)
{
	plugin_vtable.store(table, std::memory_order_relaxed);
}

// ---- pin sets ----

zelk_hpkp *zelk_hpkp_new(void)
{
	// Zeroing gives a set without host, pins or lifetime. Added to a store in that state, it would
	// be dropped for want of a host.
	auto h = static_cast<zelk_hpkp *>(zelk_calloc(1, sizeof(zelk_hpkp)));
	if (h)
		h->created = zelk_store_clock();
	return h;
}

void zelk_hpkp_free(zelk_hpkp *hpkp)
{
	if (hpkp) {
		zelk_free(hpkp->host);
		zelk_vector_free(&hpkp->pins);
		zelk_free(hpkp);
	}
}

// The copy is made before the old host is freed, so a failure keeps the old one, and the argument
// may even be the set's own host text. A null host clears it.
int zelk_hpkp_set_host(zelk_hpkp *hpkp, const char *host)
{
	if (!hpkp)
		return ZELK_E_INVALID_VALUE;
	char *copy = nullptr;
	if (host && !(copy = zelk_strdup(host)))
		return ZELK_E_NO_MEMORY;
	zelk_free(hpkp->host);
	hpkp->host = copy;
	return 0;
}

void zelk_hpkp_set_include_subdomains(zelk_hpkp *hpkp, bool include_subdomains)
{
	if (hpkp)
		hpkp->include_subdomains = include_subdomains;
}

// A lifetime out of range, zero included, becomes 0, which makes a later zelk_hpkp_db_add remove
// the host. The expiry counts from now, not from the set's creation time.
void zelk_hpkp_set_maxage(zelk_hpkp *hpkp, int64_t maxage)
{
	if (!hpkp)
		return;
	int64_t now = zelk_store_clock();
	if (maxage > 0 && maxage <= store_time_max && now >= 0 && now <= store_time_max) {
		hpkp->maxage = maxage;
		hpkp->expires = now + maxage;
	} else {
		hpkp->maxage = hpkp->expires = 0;
	}
}

// Returns the pin's index in the list or a negative code. The strings are copied, so the caller
// keeps its own.
int zelk_hpkp_pin_add(zelk_hpkp *hpkp, const char *hash_type, const char *pin_b64)
{
	if (!hpkp || !hash_type || !pin_b64)
		return ZELK_E_INVALID_VALUE;
	size_t tlen = strlen(hash_type), blen = strlen(pin_b64), dlen = zelk_base64_get_decoded_length(blen);
	// One block holds the struct, both texts and the digest, so a single free releases a pin. For
	// "sha256" and a 44-character text, 7 and 45 bytes follow the struct, and then the room for
	// the decoded bytes.
	auto pin =
	        static_cast<zelk_hpkp_pin *>(zelk_malloc(sizeof(zelk_hpkp_pin) + tlen + 1 + blen + 1 + dlen));
	if (!pin)
		return ZELK_E_NO_MEMORY;
	pin->hash_type = reinterpret_cast<char *>(pin + 1);
	pin->pin_b64 = pin->hash_type + tlen + 1;
	pin->pin = pin->pin_b64 + blen + 1;
	// hash names are case-insensitive: "PIN-SHA256" must still match "sha256"
	for (size_t i = 0; i <= tlen; i++)
		pin->hash_type[i] = (char)ascii_tolower((unsigned char)hash_type[i]);
	memcpy(pin->pin_b64, pin_b64, blen + 1);
	// Takes the size the decoder reports; dlen only served to reserve room.
	pin->pinsize = zelk_base64_decode(pin->pin, pin_b64, blen);

	if (!hpkp->pins) {
		if (!(hpkp->pins = zelk_vector_create(5, compare_pin))) {
			hpkp_pin_free(pin);
			return ZELK_E_NO_MEMORY;
		}
		zelk_vector_set_destructor(hpkp->pins, hpkp_pin_free);
	}
	// The list owns the pin only once it has been added; after a failure it must be freed here.
	int index = zelk_vector_add(hpkp->pins, pin);
	if (index < 0)
		hpkp_pin_free(pin);
	return index;
}

const char *zelk_hpkp_get_host(const zelk_hpkp *hpkp)
{
	return hpkp ? hpkp->host : nullptr;
}

int64_t zelk_hpkp_get_maxage(const zelk_hpkp *hpkp)
{
	return hpkp ? hpkp->maxage : 0;
}

bool zelk_hpkp_get_include_subdomains(const zelk_hpkp *hpkp)
{
	return hpkp && hpkp->include_subdomains;
}

int zelk_hpkp_get_n_pins(const zelk_hpkp *hpkp)
{
	return hpkp ? zelk_vector_size(hpkp->pins) : 0;
}

// The arrays have no size argument and need room for zelk_hpkp_get_n_pins entries. The texts
// filled in belong to the set and end with it.
int zelk_hpkp_get_pins_b64(const zelk_hpkp *hpkp, const char **hash_types, const char **b64s)
{
	int n = zelk_hpkp_get_n_pins(hpkp);
	for (int i = 0; i < n; i++) {
		auto pin = static_cast<const zelk_hpkp_pin *>(zelk_vector_get(hpkp->pins, i));
		hash_types[i] = pin->hash_type;
		b64s[i] = pin->pin_b64;
	}
	return n;
}

int zelk_hpkp_get_pins(const zelk_hpkp *hpkp, const char **hash_types, size_t *sizes, const void **digests)
{
	int n = zelk_hpkp_get_n_pins(hpkp);
	for (int i = 0; i < n; i++) {
		auto pin = static_cast<const zelk_hpkp_pin *>(zelk_vector_get(hpkp->pins, i));
		hash_types[i] = pin->hash_type;
		sizes[i] = pin->pinsize;
		digests[i] = pin->pin;
	}
	return n;
}

// ---- the store ----

zelk_hpkp_db *zelk_hpkp_db_init(zelk_hpkp_db *db, const char *fname)
{
	// The table pointer is read once into p, so the test and the call use the same table even if
	// another thread installs a different one in between. The other store functions follow the
	// same pattern.
	if (auto p = plugin(); p && p->init)
		return p->init(db, fname);
	// each set is its own key and value: released once, by the key destructor
	return store_db_init(db, fname, hash_hpkp, compare_hpkp, free_set, nullptr);
}

int zelk_hpkp_db_set_fname(zelk_hpkp_db *db, const char *fname)
{
	if (!db)
		return ZELK_E_INVALID_VALUE;
	return store_set_fname(&db->fname, fname);
}

void zelk_hpkp_db_deinit(zelk_hpkp_db *db)
{
	if (auto p = plugin(); p && p->deinit)
		return p->deinit(db);
	store_db_deinit(db);
}

void zelk_hpkp_db_free(zelk_hpkp_db **db)
{
	if (auto p = plugin(); p && p->free)
		return p->free(db);
	store_db_free(db);
}

// Takes the set over and nulls the caller's pointer, whether the set is stored or not.
void zelk_hpkp_db_add(zelk_hpkp_db *db, zelk_hpkp **hpkp)
{
	if (!hpkp)
		return;
	if (auto p = plugin(); p && p->add) {
		p->add(db, hpkp);
		*hpkp = nullptr;
		return;
	}
	zelk_hpkp *h = *hpkp;
	*hpkp = nullptr;
	if (!h)
		return;
	// The caller's pointer is already cleared, so a set that cannot be stored has to be freed
	// here.
	if (!db || !h->host) {
		zelk_hpkp_free(h);
		return;
	}
	add_set(db, h, false, hash_hpkp(h));
}

// Returns 1 when a pin matches the key, 0 when no pins apply to the host, -2 when pins apply but
// none matches, and -1 when the digest cannot be computed.
int zelk_hpkp_db_check_pubkey(zelk_hpkp_db *db, const char *host, const void *pubkey, size_t pubkeysize)
{
	if (auto p = plugin(); p && p->check_pubkey)
		return p->check_pubkey(db, host, pubkey, pubkeysize);
	size_t len = zelk_hash_get_len(ZELK_DIGEST_SHA256);
	unsigned char digest[32];
	if (len > sizeof(digest)) {
		zelk_error_printf(_("%s: Unexpected hash len %zu > %zu\n"), "zelk_hpkp_db_check_pubkey", len,
		                  sizeof(digest));
		return -1;
	}
	if (!db || !host)
		return 0;

	// held through the comparison: an add of the same host frees the pins we look at
	mutex_guard lock(db->mutex);
	zelk_hpkp key{};
	void *found = nullptr;
	bool parent = false;
	// Tries the host and then each parent: "a.example.com", "example.com", "com". The first set
	// found ends the search, and parent records that it belongs to a shorter name.
	for (const char *name = host; name; name = strchr(name, '.'), parent = true) {
		while (*name == '.')
			name++;
		key.host = const_cast<char *>(name);
		if (zelk_hashmap_get(db->entries, &key, &found))
			break;
	}
	auto set = as_hpkp(found);
	// The nearest set decides: if it belongs to a parent and does not include subdomains, no pins
	// apply and higher parents are not consulted.
	if (!set || (parent && !set->include_subdomains))
		return 0;
	// Computed only after a set was found, so hosts without pins cost no digest.
	if (zelk_hash_fast(ZELK_DIGEST_SHA256, pubkey, pubkeysize, digest))
		return -1;
	for (int i = 0; i < zelk_vector_size(set->pins); i++) {
		auto pin = static_cast<const zelk_hpkp_pin *>(zelk_vector_get(set->pins, i));
		// The plain comparison works because zelk_hpkp_pin_add stores type names in lower case.
		// Pins of other hash types are passed over, and the size test keeps memcmp within the pin.
		if (pin->pinsize == len && !strcmp(pin->hash_type, "sha256") &&
		    !memcmp(pin->pin, digest, len))
			return 1;
	}
	return -2;
}

int hpkp_db_load(void *ctx, FILE *fp)
{
	auto db = static_cast<zelk_hpkp_db *>(ctx);
	if (!db)
		return -1;
	load_context lc{db, {db->fname, nullptr, store_max_line, db->entries}, zelk_store_clock()};
	// The last set has no host row after it, so it is flushed here. If reading failed, flush is
	// skipped and the context's destructor frees the set.
	if (store_read(fp, &db->load_time, lc.format, read_row, &lc) || lc.flush()) {
		db->load_time = {};
		return -1;
	}
	return 0;
}

int hpkp_db_save(void *ctx, FILE *fp)
{
	auto db = static_cast<zelk_hpkp_db *>(ctx);
	if (!db)
		return -1;
	int64_t now = zelk_store_clock();
	// held while writing as well, so that a save beside adding threads writes a whole table
	mutex_guard lock(db->mutex);
	// The time goes to write_set as its context, so one clock reading decides the expiry of all
	// sets in this save.
	return store_write_table(fp, db->entries,
	                         "# HPKP 1.0 file\n"
	                         "#Generated by libzelk 2.2.1. Edit at your own risk.\n"
	                         "#<hostname> <incl. subdomains> <created> <max-age>\n\n",
	                         write_set, &now);
}

int zelk_hpkp_db_load(zelk_hpkp_db *db)
{
	if (auto p = plugin(); p && p->load)
		return p->load(db);
	// Having no file configured is not an error for a load: it succeeds without doing anything.
	// zelk_hpkp_db_save returns -1 in the same case.
	if (!db || !db->fname || !*db->fname)
		return 0;
	if (zelk_update_file(db->fname, load_callback, nullptr, db)) {
		zelk_error_printf(_("Failed to read HPKP data\n"));
		return -1;
	}
	zelk_debug_printf("Fetched HPKP data from '%s'\n", db->fname);
	return 0;
}

int zelk_hpkp_db_save(zelk_hpkp_db *db)
{
	if (auto p = plugin(); p && p->save)
		return p->save(db);
	if (!db || !db->fname || !*db->fname)
		return -1;
	// Both callbacks are given, so the file's current rows are merged into the table before it is
	// written and newer sets of other processes survive.
	if (zelk_update_file(db->fname, load_callback, save_callback, db)) {
		zelk_error_printf(_("Failed to write HPKP file '%s'\n"), db->fname);
		return -1;
	}
	store_debug_saved("HPKP", store_db_size(db), db->fname);
	return 0;
}
