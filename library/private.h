/*
 * Declarations shared between library modules but not part of the public API.
 */
#ifndef ZELK_PRIVATE_H
#define ZELK_PRIVATE_H

#include "zelk.h"

#include <libintl.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#define ZELK_TEXT_DOMAIN "zelk"
#define _(s) dgettext(ZELK_TEXT_DOMAIN, s)
/* Marks a text for the message catalogue without translating it here. */
#define N_(s) s

namespace zelk {

/* Ownership of a block from the allocation hooks. */
struct hook_deleter {
	void operator()(void *p) const noexcept { zelk_free(p); }
};
template <class T> using unique_ptr = std::unique_ptr<T, hook_deleter>;

/* Runs a callable when the scope ends, unless dismissed. */
template <class F> class scope_exit {
public:
	explicit scope_exit(F f) : f_(std::move(f)) {}
	scope_exit(const scope_exit &) = delete;
	scope_exit &operator=(const scope_exit &) = delete;
	~scope_exit()
	{
		if (active_)
			f_();
	}
	void dismiss() { active_ = false; }

private:
	F f_;
	bool active_ = true;
};

/* Releases a hook-allocated pointer and clears it. */
template <class T> inline void xfree(T *&p)
{
	if (p) {
		zelk_free((void *)p);
		p = nullptr;
	}
}

constexpr bool ascii_isspace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool ascii_isdigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool ascii_isxdigit(unsigned char c)
{
	return ascii_isdigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
constexpr bool ascii_isalpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool ascii_isalnum(unsigned char c) { return ascii_isalpha(c) || ascii_isdigit(c); }
constexpr unsigned char ascii_tolower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c | 0x20 : c; }
constexpr int hex_value(unsigned char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

} // namespace zelk

/* ---- Growable buffer and formatted output ---- */

/* Makes room for n more bytes by the buffer's growth rule; false (alloc_failed set) when it
 * cannot. */
bool zelk_buffer_reserve_append(zelk_buffer *buf, size_t n);
/* Writes the NUL behind the contents. A buffer of capacity 0 holds its NUL already, and may
 * point to the storage shared by all buffers whose first allocation failed: it is left alone. */
inline void zelk_buffer_terminate(zelk_buffer *buf)
{
	if (buf->capacity)
		buf->data[buf->length] = 0;
}

/* ---- Vector and list ---- */

struct zelk_vector_st {
	zelk_vector_compare_fn compare;
	zelk_vector_destructor destructor;
	void **entries;
	int capacity;
	int count;
	unsigned int sorted : 1;
	float resize_factor;
};

/* ---- Hash map and string map ---- */

struct zelk_hashmap_entry {
	void *key;
	void *value;
	zelk_hashmap_entry *next;
	uint32_t hash;
};

struct zelk_hashmap_st {
	zelk_hashmap_hash_fn hash;
	zelk_hashmap_compare_fn compare;
	zelk_hashmap_key_destructor key_destructor;
	zelk_hashmap_value_destructor value_destructor;
	zelk_hashmap_entry **buckets;
	int bucket_count;
	int count;
	int threshold;
	float resize_factor;
	float load_factor;
};

struct zelk_hashmap_iterator_st {
	zelk_hashmap *map;
	zelk_hashmap_entry *entry;
	int bucket;
};

namespace zelk {

/* The entry of key, whose hash the caller took with map->hash; NULL when absent. */
zelk_hashmap_entry *hashmap_lookup(const zelk_hashmap *map, const void *key, uint32_t hash);
/* Adds a key the caller knows to be absent, with its hash: zelk_hashmap_put without the search.
 * 0, ZELK_E_NO_MEMORY (nothing taken over). */
int hashmap_insert(zelk_hashmap *map, const void *key, const void *value, uint32_t hash);
/* Grows the bucket array the way puts would until n entries fit below the threshold, at once,
 * so that a large load does not move every entry many times. A hint: false when memory ran out
 * or the factors do not grow the map, which then grows as it would anyway. */
bool hashmap_reserve(zelk_hashmap *map, int n);
/* h, then h = h * 101 + each byte of s (as unsigned), four bytes at a time: the multiplications
 * of the four bytes do not wait for one another. */
inline uint32_t hash_text(uint32_t h, const char *s)
{
	auto p = reinterpret_cast<const unsigned char *>(s);
	size_t n = strlen(s);
	for (; n >= 4; n -= 4, p += 4)
		h = h * (101u * 101 * 101 * 101) + p[0] * (101u * 101 * 101) + p[1] * (101u * 101) +
		    p[2] * 101u + p[3];
	for (; n; n--)
		h = h * 101 + *p++;
	return h;
}

} // namespace zelk

/* ---- Loggers ---- */

/* ---- Threads and random numbers ---- */

/* ---- IRI ---- */

/* The scheme's default port as the table holds it now; 0 for an unknown scheme. */
uint16_t zelk_iri_scheme_default_port(int scheme);

/* ---- I/O helpers and the locked file update ---- */

/* Test hooks for the readiness waits: replace poll and the monotonic millisecond tick; NULL
 * restores the platform's. */
typedef int (*zelk_io_poll_function)(struct pollfd *fds, nfds_t nfds, int timeout);
typedef int64_t (*zelk_io_tick_function)(void);
void zelk_io_set_hooks(zelk_io_poll_function poll_fn, zelk_io_tick_function tick_fn);


/* ---- Charset conversion and IDNA ---- */

/* ---- Digests, file hashing and Base64 ---- */

/* ---- Console colours and progress bar ---- */

/* The clock of the bar's speeds: milliseconds on the monotonic clock. Tests replace it before
 * any bar draws. */
extern int64_t (*zelk_bar_clock)(void);

/* ---- Name resolution and DNS cache ---- */

struct addrinfo;

/* The platform look-up that resolvers call; tests hand in scripted answers through it. */
typedef int (*zelk_dns_getaddrinfo_fn)(const char *node, const char *service, const struct addrinfo *hints,
				       struct addrinfo **res);
/* NULL restores getaddrinfo. Lists handed back are released with freeaddrinfo. */
void zelk_dns_set_getaddrinfo(zelk_dns_getaddrinfo_fn fn);

/* ---- TCP connections ---- */

/* The TLS layer reads and sets these fields. */
struct zelk_tcp_st {
	void *ssl_session;
	struct addrinfo *addrinfo;
	struct addrinfo *bind_addrinfo;
	char *host;
	char *ssl_hostname;
	char *ip;
	const char *bind_interface;
	zelk_dns *dns;
	int sockfd;
	int connect_timeout;
	int timeout;
	int family;           /* platform value: AF_UNSPEC, AF_INET, AF_INET6 */
	int preferred_family; /* likewise */
	int protocol;
	int hpkp;
	uint16_t remote_port;
	bool ssl : 1, tls_false_start : 1, tcp_fastopen : 1;
	/* bind_addrinfo was set on this connection, not copied from the defaults */
	bool own_bind_addrinfo : 1;
	/* When set, every wait of a read, write or connect runs in slices of
	 * zelk_tcp_abort_slice_ms and ends (as a time-out would) once this answers true; so an
	 * abort from another thread or a signal handler stops a wait that has begun. The TLS
	 * layer's handshake waits look at it too. */
	bool (*abort_check)(const void *ctx);
	const void *abort_ctx;
	/* Fuzzing: when set, reads take their bytes from here in place of the socket, like recv
	 * (0 at the end); asked with count 0, it answers 0 once it is at its end. */
	ssize_t (*read_source)(void *ctx, char *buf, size_t count);
	void *read_source_ctx;
};

constexpr int zelk_tcp_abort_slice_ms = 50;

/* 1 when the peer ended the stream in order: over plain TCP a FIN with nothing left to read,
 * over TLS what zelk_ssl_stream_ended says; 0 otherwise (also for a time-out, an abort, a
 * reset and NULL). Tells the end of a body read until close from a cut. */
int zelk_tcp_stream_ended(zelk_tcp *tcp);

/* ---- HTTP request and response records ---- */

struct zelk_tcp_st;

struct zelk_http_connection_st {
	struct zelk_tcp_st *tcp;
	const char *host;
	zelk_buffer *buffer;
	void *http2_session;
	void *http2_streams;                   /* HTTP/2: contexts of the open streams, for the close */
	zelk_vector *pending_requests;         /* HTTP/1.1: written, not yet answered; not owned */
	zelk_vector *received_http2_responses; /* HTTP/2: closed streams not yet handed out */
	int pending_http2_requests;
	zelk_iri_scheme scheme;
	uint16_t port;
	uint8_t protocol;
	/* set from other threads and signal handlers: not a bit-field sharing its byte */
	std::atomic<bool> aborted;
	unsigned int proxied : 1, goaway : 1;
	const zelk_iri *proxy; /* the plain proxy in use, borrowed from the proxy list */
};

/* The default body callback: collects the body in the response's body buffer. When a piece
 * cannot be stored the body is dropped (body NULL) and the response marked length_inconsistent;
 * a response already marked so before its first piece collects nothing. */
int zelk_http_collect_body(zelk_http_response *resp, void *user_data, const char *data, size_t length);
/* Collects the body with the default callback, cut after limit bytes (0: no limit); a cut body
 * marks the response length_inconsistent, with a message. */
void zelk_http_request_set_body_limit(zelk_http_request *req, size_t limit);

/* ---- HTTP response header parsing ---- */

/* zelk_http_parse_full_date that tells a parsed epoch (true, *t 0) from a failure (false, *t 0). */
bool http_parse_full_date_checked(const char *s, int64_t *t);

/* ---- HTTP/1.1 connections, proxies and message exchange ---- */

/* Also for the HTTP/2 exchange. */
int http_connection_is_aborted(const zelk_http_connection *conn);
/* Decoder sink: hands decoded bytes to the request's body callback. */
int http_get_body_cb(void *response, const char *data, size_t length);
void http_decompress_error_handler_cb(zelk_decompressor *decoder, int code);
/* Leaves gzip files served with a gzip coding undecoded. */
void http_fix_broken_server_encoding(zelk_http_response *resp);
/* For tests: the index into its list that the next proxy choice of either scheme takes. */
void http_set_next_proxy_index(unsigned index);
/* Authorization, Proxy-Authorization, Cookie and Set-Cookie (no case): values traced as "***". */
bool http_is_secret_header(const char *name, size_t length);

/* ---- HTTP/2 exchange ---- */

/* Test hook: while on, zelk_http_open speaks HTTP/2 on plain http connections without a proxy
 * (prior knowledge), so scripted frames need no TLS. */
void zelk_http2_set_prior_knowledge(bool on);
bool zelk_http2_prior_knowledge(void);

/* ---- Content decoding ---- */

/* ---- TLS sessions and settings ---- */

/* 1 only after the peer's close_notify was received on the session, else 0. */
int zelk_ssl_stream_ended(void *session);

/* Test seam of the default CA paths: stand-ins for access and getenv (NULL restores the
 * platform's). Both paths are computed again at once. */
typedef int (*zelk_ssl_access_function)(const char *path, int mode);
typedef const char *(*zelk_ssl_getenv_function)(const char *name);
void zelk_ssl_set_path_hooks(zelk_ssl_access_function access_fn, zelk_ssl_getenv_function getenv_fn);

/* Test seam of the OCSP answer check: the clock it reads (NULL restores time()). */
typedef time_t (*zelk_ssl_time_function)(void);
void zelk_ssl_set_ocsp_time_hook(zelk_ssl_time_function fn);
/* The OCSP answer check on PEM certificates: 1 good, 0 revoked, -1 unusable (also when a
 * certificate does not parse). nonce may be NULL. */
int zelk_ssl_check_ocsp_response(const char *cert_pem, const char *issuer_pem, const void *answer,
                                 size_t answer_size, const void *nonce, size_t nonce_size);
/* The DER OCSP request for a PEM certificate, appended to out: 0, or -1. nonce may be NULL. */
int zelk_ssl_generate_ocsp_request(const char *cert_pem, const char *issuer_pem, const void *nonce,
                                   size_t nonce_size, zelk_buffer *out);
/* The certificate check of an open session run again as its handshake ran it: 0 accepted,
 * -1 refused (as the verification callback answers). For timing it beside GnuTLS's own. */
int zelk_ssl_verify_session(void *session);

/* ---- HTTP authentication ---- */

/* Writes the Digest client nonce, cut to size-1 characters: "%08x" of zelk_random unless a
 * test puts a known text in its place. */
extern void (*zelk_http_auth_cnonce)(char *cnonce, size_t size);

/* ---- Cookie store and cookie file ---- */

/* The cookies' wall clock in seconds since the epoch; tests replace it before use. */
extern int64_t (*zelk_cookie_clock)(void);

namespace zelk {

/* One row of a store file, handed to the store's row reader. */
struct store_file_row {
	char *text;    /* NUL-terminated, leading white space and trailing CR/LF dropped; modifiable */
	size_t length;
	int64_t line;  /* 1 for the file's first line */
};

/* How a store file is read. */
struct store_file_format {
	const char *fname;       /* for messages; NULL reads as "-" */
	const char *keep_prefix; /* comment lines that begin with it are rows; NULL for none */
	size_t max_line;         /* longer lines are refused */
	zelk_hashmap *presize;   /* when given, grown once to the rows the file's size suggests */
};

/* Reads a store file line by line: empty lines and '#' comments skipped, lines over max_line
 * bytes and rows holding a NUL refused with an error naming file and line. row() gets every
 * other row; a non-zero result ends the read with that result. 0 at the end of the stream, -1
 * when it could not be read to its end (a read error is no end), ZELK_E_NO_MEMORY. */
int read_store_file(FILE *fp, const store_file_format &format, int (*row)(void *ctx, const store_file_row &r),
		    void *ctx);
/* The error line of a refused row: "<file>:<line>: <why>". */
void store_file_refuse(const store_file_format &format, int64_t line, const char *why);

} // namespace zelk

/* ---- HSTS store ---- */

/* The wall clock of the HSTS and HPKP stores (and the caches built like them), in seconds
 * since the epoch; tests replace it before use. */
extern int64_t (*zelk_store_clock)(void);

namespace zelk {

/* Holds a mutex while the scope lives. */
class mutex_guard
{
      public:
	explicit mutex_guard(zelk_thread_mutex m) : m_(m) { zelk_thread_mutex_lock(m_); }
	~mutex_guard() { zelk_thread_mutex_unlock(m_); }
	mutex_guard(const mutex_guard &) = delete;
	mutex_guard &operator=(const mutex_guard &) = delete;

      private:
	zelk_thread_mutex m_;
};

/* One version of a store file as the last load saw it. Every save renames a new file into place
 * and an edit in place changes the size or the time in nanoseconds, so any change shows; whole
 * seconds alone would hide a save made within the second of our load. All zero: never read. */
struct store_stamp {
	uint64_t dev, ino;
	int64_t size, mtime_sec, mtime_nsec;
	bool operator==(const store_stamp &) const = default;
};

/* Times and lifetimes above this read as 0, so that the sum of two stays in range. */
constexpr int64_t store_time_max = 0x3ffffffffffffffe;
/* v when it lies in lo .. store_time_max, else 0. */
constexpr int64_t store_range(int64_t v, int64_t lo) { return v >= lo && v <= store_time_max ? v : 0; }

/* Lines longer than this are far beyond any row a store writes. */
constexpr size_t store_max_line = 64 * 1024;

/* The leading decimal digits of s, saturated at INT64_MAX; 0 without digits. */
int64_t store_number(std::string_view s);
/* The next field of a row whose fields are separated by exactly one white-space character:
 * two in a row make an empty field. Moves p behind the field and its separator; false once the
 * row has no more fields. end is where the row's NUL lies. */
bool store_field(const char *&p, const char *end, std::string_view &field);
/* The first white-space character or NUL from p on, in a text whose NUL lies at end. */
const char *store_field_end(const char *p, const char *end);

/* The read of a load callback: when the stream is the version that *stamp holds, nothing is
 * read and 0 returned (the table has that file already); otherwise *stamp takes the stream's
 * version and the rows are read as read_store_file reads them. When the read fails *stamp is
 * cleared, so the next load reads the file again. 0, -1, ZELK_E_NO_MEMORY, or row()'s result. */
int store_read(FILE *fp, store_stamp *stamp, const store_file_format &format,
	       int (*row)(void *ctx, const store_file_row &r), void *ctx);

/* Rows of a save callback, collected and written in large pieces. */
class store_writer
{
      public:
	explicit store_writer(FILE *fp);
	~store_writer();
	store_writer(const store_writer &) = delete;
	store_writer &operator=(const store_writer &) = delete;

	/* false once writing or memory failed */
	bool printf(const char *fmt, ...) ZELK_GCC_PRINTF(2, 3);
	/* The same without the format: n bytes of s, a text, one character, a number as "%lld". */
	bool text(const char *s, size_t n);
	bool text(const char *s) { return text(s, strlen(s)); }
	bool character(char c) { return text(&c, 1); }
	bool number(int64_t n);
	/* Writes what is left; false when anything failed or the stream's error flag is set. */
	bool finish();

      private:
	bool flush();
	bool fill_checked();
	FILE *fp_;
	zelk_buffer buf_;
	bool failed_ = false;
	char storage_[32768];
};

/* The save callback's body: nothing at all for an empty table; otherwise the header, then
 * row() for each entry in the map's order (row() may write nothing for an entry). 0, or -1
 * when row() or the writing failed. */
int store_write_table(FILE *fp, const zelk_hashmap *entries, const char *header,
		      bool (*row)(store_writer &w, void *entry, void *ctx), void *ctx);

/* Replaces *fname by a copy of name (NULL for none). 0, ZELK_E_NO_MEMORY. */
int store_set_fname(char **fname, const char *name);

/* The debug line after a save of what ("HSTS", "HPKP") holding n entries into fname. */
void store_debug_saved(const char *what, int n, const char *fname);

/* The table helpers below serve any store Db with the members fname, entries, mutex and
 * load_time. */

/* The store's init: db, or a new Db when NULL, with an empty map of the given order and
 * destructors. NULL, with nothing left allocated, when memory runs out. */
template <class Db>
Db *store_db_init(Db *db, const char *fname, zelk_hashmap_hash_fn hash, zelk_hashmap_compare_fn compare,
		  zelk_hashmap_key_destructor key_free, zelk_hashmap_value_destructor value_free)
{
	unique_ptr<char> name;
	if (fname && !(name.reset(zelk_strdup(fname)), name))
		return nullptr;
	zelk_hashmap *map = zelk_hashmap_create(16, hash, compare);
	if (!map)
		return nullptr;
	bool allocated = !db;
	if (allocated && !(db = static_cast<Db *>(zelk_calloc(1, sizeof(Db))))) {
		zelk_hashmap_free(&map);
		return nullptr;
	}
	*db = {};
	zelk_hashmap_set_key_destructor(map, key_free);
	zelk_hashmap_set_value_destructor(map, value_free);
	if (zelk_thread_mutex_init(&db->mutex)) {
		zelk_hashmap_free(&map);
		if (allocated)
			zelk_free(db);
		return nullptr;
	}
	db->entries = map;
	db->fname = name.release();
	return db;
}

/* Releases what store_db_init made, but not db itself; NULL is ignored. */
template <class Db> void store_db_deinit(Db *db)
{
	if (!db)
		return;
	xfree(db->fname);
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

/* store_db_deinit, then frees *db and clears it; NULL and *db NULL are ignored. */
template <class Db> void store_db_free(Db **db)
{
	if (db && *db) {
		store_db_deinit(*db);
		zelk_free(*db);
		*db = nullptr;
	}
}

/* The number of entries, counted under the table's lock. */
template <class Db> int store_db_size(Db *db)
{
	mutex_guard lock(db->mutex);
	return zelk_hashmap_size(db->entries);
}

} // namespace zelk

/* One HSTS entry: the rule for a host and port. */
typedef struct zelk_hsts_st {
	char *host;      /* in the same block as the entry */
	int64_t expires; /* created + maxage; 0 when maxage is 0 */
	int64_t created;
	int64_t maxage;
	uint16_t port; /* 0 is stored as 443 */
	bool include_subdomains : 1;
} zelk_hsts;

struct zelk_hsts_db_st {
	char *fname;
	zelk_hashmap *entries; /* each entry its own key and value */
	zelk_thread_mutex mutex; /* guards entries */
	zelk::store_stamp load_time;
};

/* A new entry created now; port 0 becomes 443; maxage out of range counts as 0. NULL when
 * memory runs out. */
zelk_hsts *new_hsts(const char *host, uint16_t port, int64_t maxage, bool include_subdomains);
/* Merges an entry received in this run by the add rules, taking it in every case. */
void hsts_db_add_entry(zelk_hsts_db *db, zelk_hsts *hsts);

/* ---- HPKP pins and store ---- */

typedef struct zelk_hpkp_pin_st {
	char *pin_b64;   /* the Base64 digest as received */
	void *pin;       /* the decoded digest */
	char *hash_type; /* lower case, e.g. "sha256" */
	size_t pinsize;
} zelk_hpkp_pin;

struct zelk_hpkp_st {
	char *host;
	int64_t expires;
	int64_t created;
	int64_t maxage;
	zelk_vector *pins; /* of zelk_hpkp_pin; NULL before the first pin */
	bool include_subdomains : 1;
};

struct zelk_hpkp_db_st {
	char *fname;
	zelk_hashmap *entries; /* one set per host, each its own key and value */
	zelk_thread_mutex mutex; /* guards entries */
	zelk::store_stamp load_time;
};

/* ---- OCSP answer cache ---- */

/* One cached answer, for a certificate or a host. */
typedef struct zelk_ocsp_st {
	char *key;      /* fingerprint or host name, in the same block as the entry */
	int64_t maxage; /* absolute expiry, seconds since the epoch; 0 means remove */
	int64_t mtime;  /* when the answer was recorded */
	bool valid : 1; /* certificates: not revoked; hosts leave it clear */
} zelk_ocsp;

struct zelk_ocsp_db_st {
	char *fname;                /* the fingerprint file; the host file has "_hosts" appended */
	zelk_hashmap *fingerprints; /* each entry its own key and value */
	zelk_hashmap *hostnames;    /* likewise */
	zelk_thread_mutex mutex;    /* guards both maps */
};

/* A new entry recorded now, with a copy of key. NULL when memory runs out. */
zelk_ocsp *new_ocsp(const char *key, int64_t maxage, bool valid);

/* ---- TLS session cache ---- */

struct zelk_tls_session_db_st {
	zelk_hashmap *entries;   /* one entry per host, each its own key and value */
	zelk_thread_mutex mutex; /* guards entries and changed */
	zelk::store_stamp load_time;
	bool changed : 1;
	/* the file being loaded or saved, for the messages of its rows; NULL otherwise */
	const char *fname;
};

/* Longer rows than this are refused: session data takes a few KiB. */
constexpr size_t tls_session_max_line = 1024 * 1024;

/* ---- CSS tokenizer and URL extraction ---- */

/* The token values of the CSS scanner; any other byte is returned as its own value. */
enum css_token {
	CSS_S = 1,
	CSS_CDO,
	CSS_CDC,
	CSS_INCLUDES,
	CSS_DASHMATCH,
	CSS_STRING,
	CSS_BAD_STRING,
	CSS_IDENT,
	CSS_HASH,
	CSS_IMPORT_SYM,
	CSS_PAGE_SYM,
	CSS_MEDIA_SYM,
	CSS_CHARSET_SYM,
	CSS_IMPORTANT_SYM,
	CSS_EMS,
	CSS_EXS,
	CSS_LENGTH,
	CSS_ANGLE,
	CSS_TIME,
	CSS_FREQ,
	CSS_DIMENSION,
	CSS_PERCENTAGE,
	CSS_NUMBER,
	CSS_URI,
	CSS_BAD_URI,
	CSS_FUNCTION,
	CSS_COMMENT,
};

/* The token at the start of text[0, length): returns its value and sets *token_length. At the
 * end *token_length is 0: for empty input, and for an unterminated comment, which is dropped. A
 * NUL byte is a token of value 0 and length 1. */
int zelk_css_next_token(const char *text, size_t length, size_t *token_length);

/* ---- Sitemap, RSS and Atom scanners ---- */

namespace zelk {

/* Trims the value of ASCII white space and appends its span to *spans, which is made with
 * capacity 32 at the first span; the value is dropped when memory runs out. */
void add_trimmed_span(zelk_vector **spans, const char *value, size_t length);
/* "xmlns" and "xmlns:*", ASCII case-insensitively. */
bool is_namespace_attribute(const char *attr);
/* The last segment of an element path. */
const char *element_name(const char *dir);

} // namespace zelk

#endif /* ZELK_PRIVATE_H */
