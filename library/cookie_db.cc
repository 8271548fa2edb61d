// The cookie store: accepted cookies of a run, the Cookie request header and the cookie file.
#include "private.h"

#include <algorithm>
#include <climits>
#include <libpsl.h>

using namespace zelk;

namespace
{

// Cookies come from header blocks under 1 MiB: a longer row is no cookie of ours.
constexpr size_t max_row = 2 * 1024 * 1024;

const zelk_cookie *as_cookie(const void *p)
{
	return static_cast<const zelk_cookie *>(p);
}

// Domain, name and path together identify a cookie; two that compare equal replace each other. The
// domain comes first so that all cookies of one domain lie side by side, which the header lookup
// depends on.
int compare_cookie(const void *a, const void *b)
{
	const zelk_cookie *x = as_cookie(a), *y = as_cookie(b);
	if (int c = zelk_strcmp(x->domain, y->domain))
		return c;
	if (int c = zelk_strcmp(x->name, y->name))
		return c;
	return zelk_strcmp(x->path, y->path);
}

// The order of the Cookie header: the longer path first, then the earlier stored.
int compare_cookie2(const void *a, const void *b)
{
	const zelk_cookie *x = as_cookie(a), *y = as_cookie(b);
	size_t lx = x->path ? strlen(x->path) : 0, ly = y->path ? strlen(y->path) : 0;
	if (lx != ly)
		return lx > ly ? -1 : 1;
	// sort_age is unique within the table, so the order does not depend on how the vector sorts
	// equals.
	return x->sort_age < y->sort_age ? -1 : x->sort_age > y->sort_age;
}

// The first index whose cookie does not sort before key (by compare_cookie, or by domain only).
int lower_bound(const zelk_vector *v, const void *key, int (*cmp)(const void *, const void *))
{
	// Needs a vector sorted in the order cmp uses, and returns count when all entries sort before
	// key. With entries a, b, d and key c, b moves lo to 2, d moves hi to 2, and the result is 2,
	// the place to insert.
	int lo = 0, hi = v->count;
	while (lo < hi) {
		int mid = lo + (hi - lo) / 2;
		if (cmp(v->entries[mid], key) < 0)
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo;
}

// The two arguments differ in type: lower_bound passes the table entry first and the key, here a
// plain domain string, second.
int compare_domain(const void *cookie, const void *domain)
{
	return zelk_strcmp(as_cookie(cookie)->domain, static_cast<const char *>(domain));
}

// Without a loaded list no domain counts as a public suffix.
bool is_public_suffix(const zelk_cookie_db *db, const char *domain)
{
	return db->psl && domain && psl_is_public_suffix(db->psl, domain);
}

// A public suffix takes no domain cookies; the suffix host itself keeps a host-only one.
bool passes_psl(const zelk_cookie_db *db, zelk_cookie *cookie)
{
	if (!zelk_cookie_check_psl(db, cookie))
		return true;
	// Rows of the cookie file never have this flag, as they are normalised without a request, so a
	// domain cookie for a suffix is dropped there.
	if (!cookie->domain_is_host)
		return false;
	cookie->host_only = 1;
	return true;
}

// ---- reading the cookie file ----

struct load_job {
	zelk_cookie_db *db;
	store_file_format format;
	// The job owns the first count cookies and frees them when it goes, unless merge_rows has
	// taken them over.
	zelk_cookie **rows = nullptr; // in file order until merged
	int count = 0, capacity = 0;
	// Read once per load, so that all rows are judged by the same time.
	int64_t now = 0;

	~load_job()
	{
		for (int i = 0; i < count; i++)
			cookie_free(rows[i]);
		zelk_free(rows);
	}
	// On false the cookie still belongs to the caller.
	bool add(zelk_cookie *c)
	{
		if (count == capacity) {
			int grown = capacity ? capacity * 2 : 64;
			auto p = static_cast<zelk_cookie **>(
			        zelk_realloc(rows, (size_t)grown * sizeof(*rows)));
			if (!p)
				return false;
			rows = p;
			capacity = grown;
		}
		rows[count++] = c;
		return true;
	}
};

// One tab-separated field, up to the next tab or the row's end (its NUL); last takes the rest.
char *next_field(char *&p, char *end, bool last = false)
{
	// Cuts the row in place. When the row is used up, p stays at its closing NUL and further
	// fields come out as empty strings, so a short row needs no null checks.
	char *field = p;
	if (last) {
		p = end;
		return field;
	}
	auto tab = static_cast<char *>(memchr(p, '\t', (size_t)(end - p)));
	if (tab) {
		*tab = 0;
		p = tab + 1;
	} else {
		p = end;
	}
	return field;
}

// Text without leading digits gives 0, which stands for a session cookie; a number too large
// saturates.
int64_t parse_expiry(const char *s)
{
	int64_t n = 0;
	for (; ascii_isdigit((unsigned char)*s); s++)
		n = n > (INT64_MAX - 9) / 10 ? INT64_MAX : n * 10 + (*s - '0');
	return n;
}

bool has_control(const char *s, bool tabs_ok)
{
	for (; *s; s++) {
		auto c = (unsigned char)*s;
		if ((c < 0x20 && !(tabs_ok && c == '\t')) || c == 0x7F)
			return true;
	}
	return false;
}

// Only the first four characters are compared, ignoring case; whatever else the field holds reads
// as false.
bool true_field(const char *s)
{
	return !zelk_strncasecmp_ascii(s, "TRUE", 4);
}

// Turns one row into a cookie of the job. A row that is expired, malformed or refused returns 0 so
// that the load goes on; only lack of memory is an error.
int read_row(void *ctx, const store_file_row &r)
{
	auto job = static_cast<load_job *>(ctx);
	char *p = r.text;
	// the value is a secret: a message quotes the row only up to the tab before it
	int quoted = (int)r.length, tabs = 0;
	// Six tabs separate domain, subdomains, path, secure, expiry and name from the value, so the
	// sixth ends the part that may be shown.
	for (int i = 0; i < (int)r.length; i++)
		if (p[i] == '\t' && ++tabs == 6) {
			quoted = i;
			break;
		}
	// This prefix begins with '#' but marks a cookie, not a comment; the domain starts right after
	// its 10 characters.
	bool http_only = !strncmp(p, "#HttpOnly_", 10);
	if (http_only)
		p += 10;
	char *end = r.text + r.length;

	char *domain = next_field(p, end);
	char *subdomains = next_field(p, end);
	char *path = next_field(p, end);
	char *secure = next_field(p, end);
	char *expiry = next_field(p, end);
	char *name = next_field(p, end);
	char *value = next_field(p, end, true);

	int64_t expires = parse_expiry(expiry);
	// A row with an expiry must lie in the future; one with 0 is a session cookie, kept only if
	// the store was told so.
	if (expires ? expires <= job->now : !job->db->keep_session_cookies)
		return 0;
	bool dot = *domain == '.';
	if (dot)
		domain++;
	if (!*domain) {
		store_file_refuse(job->format, r.line, _("cookie without domain, skipped"));
		return 0;
	}
	if (!*name) {
		// next_field has put NULs in place of the tabs, and the message would end at the first of
		// them, so they are turned back.
		for (int i = 0; i < quoted; i++)
			if (!r.text[i])
				r.text[i] = '\t';
		zelk_error_printf(_("Incomplete cookie entry: %.*s\n"), quoted, r.text);
		return 0;
	}
	// The value is the last field and may hold tabs; other control characters would upset the row
	// format or a request header.
	if (has_control(name, false) || has_control(value, true)) {
		store_file_refuse(job->format, r.line,
		                  _("control character in cookie name or value, skipped"));
		return 0;
	}

	unique_ptr<zelk_cookie> c{zelk_cookie_init(nullptr)};
	if (!c)
		return ZELK_E_NO_MEMORY;
	scope_exit deinit([&] { zelk_cookie_deinit(c.get()); });
	c->domain_dot = dot;
	c->http_only = http_only;
	// The file's second column says whether subdomains are included, the opposite of host_only.
	c->host_only = !true_field(subdomains);
	c->secure_only = true_field(secure);
	c->expires = expires;
	// Lets merge_rows replace this cookie by a newer row, which it does not do to one received in
	// this run.
	c->from_file = 1;
	c->domain = zelk_strdup(domain);
	c->path = zelk_strdup(*path ? path : "/");
	c->name = zelk_strdup(name);
	c->value = zelk_strdup(value);
	if (!c->domain || !c->path || !c->name || !c->value)
		return ZELK_E_NO_MEMORY;
	// With no request this only lower-cases the domain, sets persistent and marks the cookie
	// normalised; it cannot fail here.
	cookie_normalize_cookie(nullptr, c.get());
	if (!passes_psl(job->db, c.get()))
		return 0;
	// file order, until the merge gives out the store's numbers
	c->sort_age = (uint32_t)job->count;
	if (!job->add(c.get()))
		return ZELK_E_NO_MEMORY;
	// The job owns the cookie now, so both guards must let go; before add succeeded they had to
	// stay.
	deinit.dismiss();
	c.release();
	return 0;
}

// The first 8 bytes of a text as a number that orders as strcmp does.
uint64_t prefix_key(const char *s)
{
	// The first byte ends up highest, so "ab" gives 0x6162000000000000 and sorts before "b". Bytes
	// are taken as unsigned, as strcmp takes them, or those from 0x80 up would sort first.
	uint64_t k = 0;
	int i = 0;
	for (; i < 8 && s && s[i]; i++)
		k = k << 8 | (unsigned char)s[i];
	return k << (8 * (8 - i));
}

// Sorts through an array of domain prefixes beside the pointers, so that most comparisons touch
// no cookie; false when the array cannot be had.
template <class Before> bool sort_by_prefix(zelk_cookie **rows, int n, Before before)
{
	struct keyed {
		uint64_t key;
		zelk_cookie *c;
	};
	unique_ptr<keyed> keys{static_cast<keyed *>(zelk_malloc((size_t)n * sizeof(keyed)))};
	if (!keys)
		return false;
	for (int i = 0; i < n; i++)
		keys.get()[i] = {prefix_key(rows[i]->domain), rows[i]};
	std::sort(keys.get(), keys.get() + n, [&](const keyed &a, const keyed &b) {
		// Equal keys mean only that the first eight bytes agree, so the full comparison decides
		// those. It starts with the domain too, which keeps both orders consistent.
		return a.key != b.key ? a.key < b.key : before(a.c, b.c);
	});
	for (int i = 0; i < n; i++)
		rows[i] = keys.get()[i].c;
	return true;
}

// Merges the rows into the table in one pass, so a large file costs n log n, not n^2. A later
// row of the same cookie wins; a row never replaces a cookie received in this run.
int merge_rows(load_job &job)
{
	zelk_cookie **rows = job.rows;
	int n = job.count;
	// Equal cookies are put in file order, so the last of a group is the latest row.
	auto before = [](const zelk_cookie *a, const zelk_cookie *b) {
		int c = compare_cookie(a, b);
		return c ? c < 0 : a->sort_age < b->sort_age;
	};
	// the files we write are in table order already
	if (!std::is_sorted(rows, rows + n, before) && !sort_by_prefix(rows, n, before))
		std::sort(rows, rows + n, before);
	int m = 0;
	// Reduces each group of equal cookies to its last row, which takes the first row's number:
	// with rows 0 and 4 the same cookie, row 4 stays but counts as position 0, just as replacing
	// it in the table would do.
	for (int i = 0; i < n;) {
		int j = i + 1;
		while (j < n && !compare_cookie(rows[i], rows[j]))
			j++;
		zelk_cookie *winner = rows[j - 1];
		winner->sort_age = rows[i]->sort_age;
		for (int k = i; k < j - 1; k++)
			cookie_free(rows[k]);
		rows[m++] = winner;
		i = j;
	}
	// Slots past m hold freed or moved pointers, so the count must shrink before any return lets
	// the job's destructor run.
	job.count = m;

	zelk_cookie_db *db = job.db;
	// Taken only now, so other threads can use the store while the file is read and sorted.
	mutex_guard lock(db->mutex);
	zelk_vector *v = db->cookies;
	if (!v->sorted)
		zelk_vector_sort(v);
	int k = v->count, capacity = std::max(k + m, 32);
	unique_ptr<void *> merged{static_cast<void **>(zelk_malloc((size_t)capacity * sizeof(void *)))};
	// Asks for at least one element, as malloc(0) may return null and would look like a lack of
	// memory.
	unique_ptr<zelk_cookie *> fresh{
	        static_cast<zelk_cookie **>(zelk_malloc((size_t)(m ? m : 1) * sizeof(void *)))};
	// Nothing in the table has changed yet, so on failure it stays whole and the job frees the
	// rows.
	if (!merged || !fresh)
		return ZELK_E_NO_MEMORY;

	void **out = merged.get();
	int total = 0, nfresh = 0, a = 0, b = 0;
	// Walks two sorted lists side by side. A negative c takes the table's cookie, a positive one
	// the row, and 0 means both name the same cookie; a list that has run out always yields to the
	// other.
	while (a < k || b < m) {
		auto old = a < k ? static_cast<zelk_cookie *>(v->entries[a]) : nullptr;
		zelk_cookie *row = b < m ? rows[b] : nullptr;
		int c = !old ? 1 : !row ? -1 : compare_cookie(old, row);
		if (c < 0) {
			out[total++] = old;
			a++;
			continue;
		}
		zelk_debug_printf("got cookie %s=***\n", row->name);
		b++;
		if (c > 0) {
			out[total++] = row;
			fresh.get()[nfresh++] = row;
		} else if (old->from_file) {
			zelk_debug_printf("replace old cookie %s=***\n", row->name);
			// The replacement keeps the old creation time and number, so its place in the Cookie
			// header does not change.
			row->creation = old->creation;
			row->sort_age = old->sort_age;
			cookie_free(old);
			out[total++] = row;
			a++;
		} else {
			cookie_free(row);
			out[total++] = old;
			a++;
		}
	}
	job.count = 0; // every row now belongs to the table or is freed

	// new cookies are numbered in file order, as storing them one by one would
	auto by_age = [](const zelk_cookie *x, const zelk_cookie *y) { return x->sort_age < y->sort_age; };
	// a file in table order gives them in file order already
	if (!std::is_sorted(fresh.get(), fresh.get() + nfresh, by_age))
		std::sort(fresh.get(), fresh.get() + nfresh, by_age);
	for (int i = 0; i < nfresh; i++) {
		zelk_debug_printf("store new cookie %s=***\n", fresh.get()[i]->name);
		fresh.get()[i]->sort_age = ++db->age;
	}
	// Frees only the pointer array: its cookies have either moved to the merged one or been freed
	// above. The fields are set together because the vector's own functions are bypassed here.
	zelk_free(v->entries);
	v->entries = merged.release();
	v->capacity = capacity;
	v->count = total;
	v->sorted = 1;
	return 0;
}

// Collects all rows before the table is touched, so a read that fails halfway leaves the store as
// it was.
int load_stream(zelk_cookie_db *db, FILE *fp, const char *fname)
{
	if (!db)
		return -1;
	load_job job{db, {fname, "#HttpOnly_", max_row, nullptr}};
	job.now = zelk_cookie_clock();
	if (read_store_file(fp, job.format, read_row, &job))
		return -1; // a file read in part must not be mistaken for the whole
	return merge_rows(job) ? -1 : 0;
}

// ---- writing the cookie file ----

int save_stream(zelk_cookie_db *db, FILE *fp)
{
	if (!db)
		return -1;
	mutex_guard lock(db->mutex);
	const zelk_vector *v = db->cookies;
	// An empty table writes nothing, not even the heading.
	if (!v->count)
		return 0;
	int64_t now = zelk_cookie_clock();
	// Rows gather on the stack and are written out when fewer than about 4096 bytes remain. A
	// longer row makes the buffer move to the heap, which is why it still needs its deinit.
	char storage[65536];
	zelk_buffer buf;
	zelk_buffer_init(&buf, storage, sizeof(storage));
	scope_exit release([&] { zelk_buffer_deinit(&buf); });
	zelk_buffer_strcpy(&buf,
	                   "# HTTP Cookie File\n#Generated by libzelk 2.2.1. Edit at your own risk.\n\n");

	for (int i = 0; i < v->count; i++) {
		auto c = as_cookie(v->entries[i]);
		// The same rule read_row applies, so what is written here is not dropped at the next load
		// merely for its kind.
		if (c->persistent ? c->expires <= now : !db->keep_session_cookies)
			continue;
		// The columns must stay in the order read_row takes them, with the value last because it
		// may contain tabs.
		zelk_buffer_printf_append(
		        &buf, "%s%s%s\t%s\t%s\t%s\t%lld\t%s\t%s\n", c->http_only ? "#HttpOnly_" : "",
		        c->domain_dot ? "." : "", c->domain, c->host_only ? "FALSE" : "TRUE", c->path,
		        c->secure_only ? "TRUE" : "FALSE", (long long)c->expires, c->name, c->value);
		// Checked before writing, so a row cut short by lack of memory never reaches the file.
		if (buf.alloc_failed)
			return -1;
		if (buf.length >= sizeof(storage) - 4096 || i == v->count - 1) {
			fwrite(buf.data, 1, buf.length, fp);
			zelk_buffer_reset(&buf);
			if (ferror(fp))
				return -1;
		}
	}
	// Needed when the last cookie was skipped: the loop's own final write is then never reached.
	if (buf.length)
		fwrite(buf.data, 1, buf.length, fp);
	return ferror(fp) ? -1 : 0;
}

struct file_context {
	zelk_cookie_db *db;
	const char *fname;
};

int load_callback(void *ctx, FILE *fp)
{
	auto fc = static_cast<file_context *>(ctx);
	return load_stream(fc->db, fp, fc->fname);
}

int save_callback(void *ctx, FILE *fp)
{
	return save_stream(static_cast<file_context *>(ctx)->db, fp);
}

} // namespace

zelk_cookie_db *zelk_cookie_db_init(zelk_cookie_db *db)
{
	// Remembers who supplied the record, since a failure may free only one allocated here.
	bool allocated = !db;
	if (allocated) {
		db = static_cast<zelk_cookie_db *>(zelk_calloc(1, sizeof(zelk_cookie_db)));
		if (!db)
			return nullptr;
	} else {
		*db = {};
	}
	db->cookies = zelk_vector_create(32, compare_cookie);
	if (!db->cookies || zelk_thread_mutex_init(&db->mutex)) {
		zelk_vector_free(&db->cookies);
		if (allocated)
			zelk_free(db);
		return nullptr;
	}
	// From here on the vector owns its cookies and frees them with their strings.
	zelk_vector_set_destructor(db->cookies, cookie_free);
	db->psl = psl_latest(nullptr);
	return db;
}

void zelk_cookie_db_deinit(zelk_cookie_db *db)
{
	if (!db)
		return;
	psl_free(db->psl);
	db->psl = nullptr;
	if (db->mutex) {
		// Waits for a call that still holds the lock; no new one may start, as the mutex is
		// destroyed next.
		zelk_thread_mutex_lock(db->mutex);
		zelk_vector_free(&db->cookies);
		zelk_thread_mutex_unlock(db->mutex);
		zelk_thread_mutex_destroy(&db->mutex);
	} else {
		zelk_vector_free(&db->cookies);
	}
}

void zelk_cookie_db_free(zelk_cookie_db **db)
{
	if (db && *db) {
		zelk_cookie_db_deinit(*db);
		zelk_free(*db);
		*db = nullptr;
	}
}

// Replaces the public suffix list. A null name removes it, and domain cookies are then accepted
// for any suffix; a file that fails to load leaves the present list in force.
int zelk_cookie_db_load_psl(zelk_cookie_db *db, const char *fname)
{
	if (!db)
		return -1;
	if (!fname) {
		psl_free(db->psl);
		db->psl = nullptr;
		return 0;
	}
	psl_ctx_t *psl = psl_load_file(fname);
	if (!psl) {
		// a mistyped file name must not let cookies for whole registries in
		zelk_error_printf(_("Failed to load public suffix file '%s'\n"), fname);
		return -1;
	}
	psl_free(db->psl);
	db->psl = psl;
	return 0;
}

void zelk_cookie_set_keep_session_cookies(zelk_cookie_db *db, bool keep)
{
	if (db)
		db->keep_session_cookies = keep;
}

// Returns -1 only for a domain cookie on a public suffix. Host-only cookies pass, as they reach no
// other host.
int zelk_cookie_check_psl(const zelk_cookie_db *db, const zelk_cookie *cookie)
{
	if (!db || !cookie || cookie->host_only)
		return 0;
	return is_public_suffix(db, cookie->domain) ? -1 : 0;
}

// Takes the cookie over in every case: it ends up in the table or is freed, so the caller must not
// use it after a failure either.
int zelk_cookie_store_cookie(zelk_cookie_db *db, zelk_cookie *cookie)
{
	if (!cookie)
		return ZELK_E_INVALID_VALUE;
	if (!db) {
		cookie_free(cookie);
		return ZELK_E_INVALID_VALUE;
	}
	zelk_debug_printf("got cookie %s=***\n", cookie->name);
	if (!cookie->normalized) {
		zelk_debug_printf("cookie '%s' dropped, it wasn't normalized\n", cookie->name);
		cookie_free(cookie);
		return ZELK_E_INVALID_VALUE;
	}
	if (!passes_psl(db, cookie)) {
		zelk_debug_printf("cookie '%s' dropped, domain '%s' is a public suffix\n", cookie->name,
		                  cookie->domain);
		cookie_free(cookie);
		return ZELK_E_INVALID_VALUE;
	}

	mutex_guard lock(db->mutex);
	zelk_vector *v = db->cookies;
	if (!v->sorted)
		zelk_vector_sort(v);
	int pos = lower_bound(v, cookie, compare_cookie);
	// An expired cookie is stored like any other. That is how a server deletes one: the expired
	// version takes the old one's place, and the request header then skips it.
	if (pos < v->count && !compare_cookie(v->entries[pos], cookie)) {
		auto old = static_cast<zelk_cookie *>(v->entries[pos]);
		zelk_debug_printf("replace old cookie %s=***\n", cookie->name);
		cookie->creation = old->creation;
		cookie->sort_age = old->sort_age;
		zelk_vector_replace(v, cookie, pos);
		return 0;
	}
	zelk_debug_printf("store new cookie %s=***\n", cookie->name);
	// The counter itself advances only after the insertion has succeeded, so a failure uses up no
	// number.
	cookie->sort_age = db->age + 1;
	if (zelk_vector_insert(v, cookie, pos) < 0) {
		cookie_free(cookie);
		return ZELK_E_NO_MEMORY;
	}
	db->age++;
	return 0;
}

void zelk_cookie_store_cookies(zelk_cookie_db *db, zelk_vector *cookies)
{
	if (!db)
		return;
	int n = zelk_vector_size(cookies);
	for (int i = 0; i < n; i++)
		zelk_cookie_store_cookie(db, static_cast<zelk_cookie *>(zelk_vector_get(cookies, i)));
	// Each cookie now belongs to the store or is freed, so the list must forget its pointers
	// without freeing them.
	zelk_vector_clear_nofree(cookies);
}

// Returns a new "a=1; b=2" string for the caller to free, or null when no cookie matches or memory
// runs out.
char *zelk_cookie_create_request_header(zelk_cookie_db *db, const zelk_iri *iri)
{
	if (!db || !iri || !iri->host)
		return nullptr;
	int64_t now = zelk_cookie_clock();
	const char *host = iri->host;
	zelk_debug_printf("cookie_create_request_header for host=%s path=%s\n", host, iri->path);

	// Held until the string is built, because found only borrows cookies that another thread could
	// otherwise replace.
	mutex_guard lock(db->mutex);
	zelk_vector *v = db->cookies;
	if (!v->sorted)
		zelk_vector_sort(v);
	zelk_vector *found = nullptr;
	scope_exit release([&] {
		zelk_vector_clear_nofree(found);
		zelk_vector_free(&found);
	});

	// Only cookies of the host and of its parent domains can match: look those up in the
	// domain-sorted table instead of testing every cookie. An address has no parents.
	for (const char *d = host; d && *d;) {
		for (int i = lower_bound(v, d, compare_domain); i < v->count; i++) {
			auto c = static_cast<zelk_cookie *>(v->entries[i]);
			// The table is sorted by domain, so the first different one ends the run.
			if (zelk_strcmp(c->domain, d))
				break;
			// Compares pointers, not text: d equals host only in the first round, before any label
			// has been cut off, and host-only cookies count only there.
			if (c->host_only && d != host) {
				zelk_debug_printf("cookie host match failed (%s,%s)\n", c->domain, host);
				continue;
			}
			if (c->expires && c->expires <= now) {
				zelk_debug_printf("cookie expired (%lld <= %lld)\n", (long long)c->expires,
				                  (long long)now);
				continue;
			}
			if (c->secure_only && iri->scheme != ZELK_IRI_SCHEME_HTTPS) {
				zelk_debug_printf("cookie ignored, not secure\n");
				continue;
			}
			if (!cookie_path_match(c->path, iri->path)) {
				zelk_debug_printf("cookie path doesn't match (%s, %s)\n", c->path, iri->path);
				continue;
			}
			zelk_debug_printf("found %s=***\n", c->name);
			if (!found) {
				if (!(found = zelk_vector_create(16, compare_cookie2)))
					return nullptr;
				zelk_vector_set_destructor(found, nullptr);
			}
			if (zelk_vector_add(found, c) < 0)
				return nullptr;
		}
		if (iri->host_is_ip)
			break;
		d = strchr(d, '.');
		if (d)
			d++;
	}
	if (!found)
		return nullptr;

	zelk_vector_sort(found);
	zelk_buffer buf;
	// Passing no storage makes the data a heap block from the start, so it can be handed to the
	// caller below without a copy.
	if (zelk_buffer_init(&buf, nullptr, 128))
		return nullptr;
	for (int i = 0; i < found->count; i++) {
		auto c = as_cookie(found->entries[i]);
		zelk_buffer_printf_append(&buf, i ? "; %s=%s" : "%s=%s", c->name, c->value);
	}
	// The flag stays set once an append has failed, so one check after the loop covers all of
	// them.
	if (buf.alloc_failed) {
		zelk_buffer_deinit(&buf);
		return nullptr;
	}
	return buf.data;
}

int cookie_db_load(void *db, FILE *fp)
{
	return load_stream(static_cast<zelk_cookie_db *>(db), fp, nullptr);
}

int cookie_db_save(void *db, FILE *fp)
{
	return save_stream(static_cast<zelk_cookie_db *>(db), fp);
}

int zelk_cookie_db_load(zelk_cookie_db *db, const char *fname)
{
	if (!db || !fname || !*fname)
		return 0;
	file_context fc{db, fname};
	// No save callback is passed: the file is only read.
	if (zelk_update_file(fname, load_callback, nullptr, &fc)) {
		zelk_error_printf(_("Failed to read cookies\n"));
		return -1;
	}
	zelk_debug_printf("Fetched cookies from '%s'\n", fname);
	return 0;
}

int zelk_cookie_db_save(zelk_cookie_db *db, const char *fname)
{
	if (!db || !fname || !*fname)
		return -1;
	file_context fc{db, fname};
	// Passing the load callback too lets rows already in the file be merged, so cookies another
	// program put there can be kept, while those received in this run win over them.
	if (zelk_update_file(fname, load_callback, save_callback, &fc)) {
		zelk_error_printf(_("Failed to write cookie file '%s'\n"), fname);
		return -1;
	}
	int n = zelk_vector_size(db->cookies);
	if (n)
		zelk_debug_printf("Saved %d cookie%s into '%s'\n", n, n == 1 ? "" : "s", fname);
	else
		zelk_debug_printf("No cookies to save. Table is empty.\n");
	return 0;
}
