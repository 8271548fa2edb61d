/*
 * libzelk: the library under zelk2.
 *
 * Conventions: functions return 0 or a non-negative value on success and a negative
 * zelk_error_code on failure; look-ups return the object or NULL. Functions named _free
 * take the address of the owner's pointer and set it to NULL.
 *
 * Declarations are grouped by module; each group starts with a one-line heading.
 */
#ifndef ZELK_H
#define ZELK_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define ZELK_GCC_PRINTF(a, b) __attribute__((format(printf, a, b)))
#define ZELK_GCC_NORETURN __attribute__((noreturn))
#define ZELK_GCC_NONNULL(a) __attribute__((nonnull a))
#define ZELK_GCC_MALLOC __attribute__((malloc))
#define ZELK_GCC_UNUSED __attribute__((unused))
#else
#define ZELK_GCC_PRINTF(a, b)
#define ZELK_GCC_NORETURN
#define ZELK_GCC_NONNULL(a)
#define ZELK_GCC_MALLOC
#define ZELK_GCC_UNUSED
#endif

/* ---- Memory hooks, string utilities and error texts ---- */

/* Error codes: 0 success, negative failure. */
typedef enum {
	ZELK_E_SUCCESS = 0,
	ZELK_E_GENERAL = -1,
	ZELK_E_NO_MEMORY = -2,
	ZELK_E_INVALID_VALUE = -3,
	ZELK_E_TIMEOUT = -4,
	ZELK_E_CONNECT = -5,
	ZELK_E_HANDSHAKE = -6,
	ZELK_E_CERTIFICATE = -7,
	ZELK_E_TLS_DISABLED = -8,
	ZELK_E_XML_PARSE = -9,
	ZELK_E_OPEN_FILE = -10,
	ZELK_E_IO = -11,
	ZELK_E_UNSUPPORTED = -12
} zelk_error_code;

/* The text of an error code (translated); "Unknown error" for values outside the table.
 * The caller must not free or change it. */
const char *zelk_strerror(int code);

/* Allocation hooks: every allocation of the library goes through these, read at each call.
 * The default realloc serves a request for 0 bytes as 1 byte (it never frees). zelk_free keeps errno. */
typedef void *(*zelk_malloc_function)(size_t size);
typedef void *(*zelk_calloc_function)(size_t nmemb, size_t size);
typedef void *(*zelk_realloc_function)(void *ptr, size_t size);
typedef void (*zelk_free_function)(void *ptr);
extern zelk_malloc_function zelk_malloc_fn;
extern zelk_calloc_function zelk_calloc_fn;
extern zelk_realloc_function zelk_realloc_fn;
extern zelk_free_function zelk_free;

static inline void *zelk_malloc(size_t size) { return zelk_malloc_fn(size); }
static inline void *zelk_calloc(size_t nmemb, size_t size) { return zelk_calloc_fn(nmemb, size); }
static inline void *zelk_realloc(void *ptr, size_t size) { return zelk_realloc_fn(ptr, size); }

/* Duplication: new heap blocks, NULL for a NULL source or when memory runs out. */
void *zelk_memdup(const void *src, size_t n) ZELK_GCC_MALLOC;
char *zelk_strdup(const char *s) ZELK_GCC_MALLOC;
/* n bytes plus a NUL. */
char *zelk_strmemdup(const void *src, size_t n) ZELK_GCC_MALLOC;

/* Copies at most dstsize-1 of the n bytes and NUL-terminates; returns the bytes copied.
 * Source and destination may overlap. */
size_t zelk_strmemcpy(char *dst, size_t dstsize, const void *src, size_t n);
/* Copies n bytes plus a NUL into dst when n < dstsize, else into a new heap block.
 * Returns the buffer used (free it when it differs from dst), NULL when memory runs out. */
void *zelk_strmemcpy_a(char *dst, size_t dstsize, const void *src, size_t n);
/* Returns strlen(src): a result >= size means the copy was cut. */
size_t zelk_strlcpy(char *dst, const char *src, size_t size);
/* Always NUL-terminates; returns the characters copied, -1 for a NULL dst or size 0. */
ssize_t zelk_strscpy(char *dst, const char *src, size_t size);

/* NULL-safe compares: NULL equals NULL and sorts before anything else. */
int zelk_strcmp(const char *a, const char *b);
int zelk_strncmp(const char *a, const char *b, size_t n);
/* Case folding of the current locale. */
int zelk_strcasecmp(const char *a, const char *b);
int zelk_strncasecmp(const char *a, const char *b, size_t n);
/* ASCII-only case folding, independent of the locale. */
int zelk_strcasecmp_ascii(const char *a, const char *b);
int zelk_strncasecmp_ascii(const char *a, const char *b, size_t n);
/* 1 when s ends with tail, else 0. Neither may be NULL. */
int zelk_match_tail(const char *s, const char *tail);
int zelk_match_tail_nocase(const char *s, const char *tail);

/* Lowercases A-Z in place; returns s. */
char *zelk_strtolower(char *s);
/* Lowercase hex digits of src into dst, cut to size-1 characters, always NUL-terminated. */
void zelk_memtohex(const unsigned char *src, size_t n, char *dst, size_t size);
/* Decodes %XX escapes in place; returns 1 when one was decoded, else 0. */
int zelk_percent_unescape(char *s);
/* Expands the first n characters of s as a glob pattern (glob flags) and appends the rest of s.
 * NULL when nothing matches or memory runs out. */
char *zelk_strnglob(const char *s, size_t n, int flags) ZELK_GCC_MALLOC;
/* A byte count for people ("1023 ", "1.50K", "1000K"); returns buf. */
char *zelk_human_readable(char *buf, size_t size, uint64_t n);

/* Milliseconds since the epoch, on the wall clock. */
int64_t zelk_get_timemillis(void);
/* Sleeps ms milliseconds; ms <= 0 returns at once. */
void zelk_millisleep(int ms);

/* ---- Growable buffer and formatted output ---- */

/* Always NUL-terminated at data[length]. May start on caller storage and moves to the heap
 * when it must grow. */
typedef struct {
	char *data;
	size_t length;   /* bytes in use, without the NUL */
	size_t capacity; /* bytes usable for content, without the NUL */
	unsigned int owns_data : 1, owns_record : 1, alloc_failed : 1;
} zelk_buffer;

/* Caller storage when storage is given and size > 0 (capacity size-1), else a heap block of
 * capacity size (127 for 0). 0, or ZELK_E_NO_MEMORY (then data is NULL). */
int zelk_buffer_init(zelk_buffer *buf, char *storage, size_t size);
/* A heap record with heap storage; NULL when memory runs out. */
zelk_buffer *zelk_buffer_alloc(size_t size) ZELK_GCC_MALLOC;
void zelk_buffer_deinit(zelk_buffer *buf);
void zelk_buffer_free(zelk_buffer **buf);
/* Frees the heap block only; afterwards the buffer may only be initialised or released. */
void zelk_buffer_free_data(zelk_buffer *buf);

/* Each returns the new length. A NULL src to memcat appends n zero bytes. */
size_t zelk_buffer_memcat(zelk_buffer *buf, const void *src, size_t n);
size_t zelk_buffer_memcpy(zelk_buffer *buf, const void *src, size_t n);
size_t zelk_buffer_strcat(zelk_buffer *buf, const char *s);
size_t zelk_buffer_strcpy(zelk_buffer *buf, const char *s);
size_t zelk_buffer_bufcat(zelk_buffer *buf, const zelk_buffer *src);
size_t zelk_buffer_bufcpy(zelk_buffer *buf, const zelk_buffer *src);
size_t zelk_buffer_memset_append(zelk_buffer *buf, char c, size_t n);
size_t zelk_buffer_memset(zelk_buffer *buf, char c, size_t n);
void zelk_buffer_reset(zelk_buffer *buf);
/* 0, or ZELK_E_NO_MEMORY. */
int zelk_buffer_ensure_capacity(zelk_buffer *buf, size_t capacity);
/* Trims white space at both ends in place; returns data. */
char *zelk_buffer_trim(zelk_buffer *buf);

/* The library's printf engine: integer, character, string and pointer conversions, no
 * floating point. Each returns the buffer's new total length. */
size_t zelk_buffer_printf_append(zelk_buffer *buf, const char *fmt, ...) ZELK_GCC_PRINTF(2, 3);
size_t zelk_buffer_vprintf_append(zelk_buffer *buf, const char *fmt, va_list args) ZELK_GCC_PRINTF(2, 0);
size_t zelk_buffer_printf(zelk_buffer *buf, const char *fmt, ...) ZELK_GCC_PRINTF(2, 3);
size_t zelk_buffer_vprintf(zelk_buffer *buf, const char *fmt, va_list args) ZELK_GCC_PRINTF(2, 0);

/* Front-ends. -1 (or NULL) when memory runs out. */
ssize_t zelk_vasprintf(char **out, const char *fmt, va_list args) ZELK_GCC_PRINTF(2, 0);
ssize_t zelk_asprintf(char **out, const char *fmt, ...) ZELK_GCC_PRINTF(2, 3);
char *zelk_vaprintf(const char *fmt, va_list args) ZELK_GCC_PRINTF(1, 0);
char *zelk_aprintf(const char *fmt, ...) ZELK_GCC_PRINTF(1, 2);
/* The count that one fwrite of the whole text reports; 0 for empty output. */
ssize_t zelk_vfprintf(FILE *fp, const char *fmt, va_list args) ZELK_GCC_PRINTF(2, 0);
ssize_t zelk_fprintf(FILE *fp, const char *fmt, ...) ZELK_GCC_PRINTF(2, 3);
ssize_t zelk_printf(const char *fmt, ...) ZELK_GCC_PRINTF(1, 2);
/* The full length of the text, even when it was cut to size-1 bytes; a NULL dst measures. */
ssize_t zelk_vsnprintf(char *dst, size_t size, const char *fmt, va_list args) ZELK_GCC_PRINTF(3, 0);
ssize_t zelk_snprintf(char *dst, size_t size, const char *fmt, ...) ZELK_GCC_PRINTF(3, 4);

/* ---- Vector and list ---- */

/* ---- Hash map and string map ---- */

/* ---- Loggers ---- */

/* One of the three process-wide loggers. */
typedef struct zelk_logger_st zelk_logger;
/* A callback sink: the text of one message and its length. */
typedef void (*zelk_logger_func)(const char *text, size_t length);

typedef enum { ZELK_LOGGER_INFO = 1, ZELK_LOGGER_ERROR = 2, ZELK_LOGGER_DEBUG = 3 } zelk_logger_id;

/* NULL for an id outside the three. */
zelk_logger *zelk_get_logger(int id);
/* Each sets its sink and makes it the active one; a NULL value switches the logger off. */
void zelk_logger_set_func(zelk_logger *logger, zelk_logger_func fn);
void zelk_logger_set_stream(zelk_logger *logger, FILE *fp);
/* The name is not copied: the caller keeps it alive. */
void zelk_logger_set_file(zelk_logger *logger, const char *fname);
zelk_logger_func zelk_logger_get_func(const zelk_logger *logger);
FILE *zelk_logger_get_stream(const zelk_logger *logger);
const char *zelk_logger_get_file(const zelk_logger *logger);
bool zelk_logger_is_active(const zelk_logger *logger);

void zelk_info_printf(const char *fmt, ...) ZELK_GCC_PRINTF(1, 2);
void zelk_info_vprintf(const char *fmt, va_list args) ZELK_GCC_PRINTF(1, 0);
void zelk_error_printf(const char *fmt, ...) ZELK_GCC_PRINTF(1, 2);
void zelk_error_vprintf(const char *fmt, va_list args) ZELK_GCC_PRINTF(1, 0);
/* Logs, flushes the standard streams and ends the process with status 1 at once, without
 * running atexit handlers (other threads may still hold the library's locks). */
void zelk_error_printf_exit(const char *fmt, ...) ZELK_GCC_PRINTF(1, 2) ZELK_GCC_NORETURN;
void zelk_debug_printf(const char *fmt, ...) ZELK_GCC_PRINTF(1, 2);
void zelk_debug_vprintf(const char *fmt, va_list args) ZELK_GCC_PRINTF(1, 0);
/* Raw bytes to the debug logger, not passed through the format engine. */
void zelk_debug_write(const char *data, size_t length);

/* ---- Threads and random numbers ---- */

typedef struct zelk_thread_st *zelk_thread;
typedef struct zelk_thread_mutex_st *zelk_thread_mutex;
typedef struct zelk_thread_cond_st *zelk_thread_cond;
/* Identifies a thread; never 0, so 0 can mean "no thread". */
typedef uint64_t zelk_thread_id;

/* 0, or ZELK_E_NO_MEMORY (the handle is then NULL). */
int zelk_thread_mutex_init(zelk_thread_mutex *mutex);
/* The platform's result; the handle is set to NULL. */
int zelk_thread_mutex_destroy(zelk_thread_mutex *mutex);
void zelk_thread_mutex_lock(zelk_thread_mutex mutex);
void zelk_thread_mutex_unlock(zelk_thread_mutex mutex);

int zelk_thread_cond_init(zelk_thread_cond *cond);
int zelk_thread_cond_destroy(zelk_thread_cond *cond);
/* Wakes every waiter. */
int zelk_thread_cond_signal(zelk_thread_cond cond);
/* Waits with mutex held; ms <= 0 waits without limit, otherwise at most ms milliseconds on the
 * monotonic clock. 0 when woken (perhaps spuriously), ETIMEDOUT after the time-out. */
int zelk_thread_cond_wait(zelk_thread_cond cond, zelk_thread_mutex mutex, int64_t ms);

/* 0, the platform's error code, or ZELK_E_NO_MEMORY; the handle is NULL unless the thread runs.
 * flags is reserved. */
int zelk_thread_start(zelk_thread *thread, void *(*start_routine)(void *), void *arg, int flags);
/* Waits for the thread, frees the handle and sets it to NULL. -1 with errno ESRCH for a NULL
 * address or handle. */
int zelk_thread_join(zelk_thread *thread);
zelk_thread_id zelk_thread_self(void);
/* Do nothing; 0. */
int zelk_thread_cancel(zelk_thread thread);
int zelk_thread_kill(zelk_thread thread, int sig);
bool zelk_thread_support(void);

/* Creates the generator's mutex once; atexit's result, 0 on later calls. */
int zelk_random_init(void);
void zelk_random_exit(void);
/* 0 to 2^31-1; not a cryptographic source. Needs zelk_random_init. */
int zelk_random(void);
void zelk_srandom(unsigned int seed);

/* ---- IRI ---- */

typedef enum { ZELK_IRI_SCHEME_HTTP = 0, ZELK_IRI_SCHEME_HTTPS = 1 } zelk_iri_scheme;

/* A parsed URI in one allocation: the record, then two copies of the text, each text_size
 * bytes. uri is the first copy, kept whole; the parts are NUL-cut slices of the second copy
 * unless their _owned bit says they were replaced by a converted heap text. */
typedef struct {
	const char *uri;      /* the input (leading white space dropped, "http://" put in front
			       * when it had no scheme), with its case, escapes, user info and port */
	const char *safe_uri; /* uri without user info: uri itself, or a separate text */
	const char *userinfo; /* NULL when the authority had no '@' */
	const char *password; /* after the first ':' of userinfo, or NULL */
	const char *host;     /* lower case, IDNA ASCII form (UTF-8 when that failed); IPv6 without
			       * brackets */
	const char *path;     /* decoded and normalised, without its leading '/'; NULL for none */
	const char *query;    /* not decoded, each '+' turned into a space; NULL for none */
	const char *fragment; /* decoded; NULL for none */
	size_t dir_len;       /* left to the caller: never set or read by the library */
	size_t text_size;
	uint16_t port;        /* the scheme's default port unless the URI gave one */
	zelk_iri_scheme scheme;
	unsigned int has_port : 1, host_owned : 1, path_owned : 1, query_owned : 1, fragment_owned : 1,
		host_is_ip : 1;
} zelk_iri;

/* NULL for NULL or blank text, an unsupported scheme, a port outside 1..65535, a missing or
 * invalid host, or no memory. encoding is the text's charset (NULL: ISO-8859-1); parts with
 * non-ASCII bytes are converted to UTF-8 and the host to its IDNA form. */
zelk_iri *zelk_iri_parse(const char *text, const char *encoding);
/* A deep copy; NULL for NULL, a record without uri, or no memory. */
zelk_iri *zelk_iri_clone(const zelk_iri *iri);
void zelk_iri_free(zelk_iri **iri);
/* Frees only the separate heap parts and clears their pointers; the flags stay. */
void zelk_iri_free_content(zelk_iri *iri);

/* NULL for a value outside the table. */
const char *zelk_iri_scheme_get_name(int scheme);
bool zelk_iri_supported(const zelk_iri *iri);
/* 0, or -1 for an unknown scheme. Only during start-up: parsing reads the table unlocked. */
int zelk_iri_set_defaultport(int scheme, uint16_t port);

/* Character classes of the byte c & 0xFF. */
bool zelk_iri_isgendelim(int c);
bool zelk_iri_issubdelim(int c);
bool zelk_iri_isreserved(int c);
bool zelk_iri_isunreserved(int c);

/* Decode %XX escapes, "#xHH;" and "#DDD;" (values 1..127) in place and drop CR and LF.
 * The _url variant leaves escapes of reserved bytes, '%' and control bytes as they are.
 * Each returns text when at least one %XX escape was decoded, else NULL. */
char *zelk_iri_unescape_inline(char *text);
char *zelk_iri_unescape_url_inline(char *text);

/* Whether text is an address of the zelk_net_family (IPv4 or IPv6 only). */
bool zelk_ip_is_family(const char *text, int family);

/* Resolution, escaping and file-name forms. Text results are appended to the caller's buffer
 * (zelk_iri_relative_to_abs replaces its contents) and the buffer's data is returned. */

/* Flag of zelk_iri_get_basename: append the query as a file-name part. */
#define ZELK_IRI_WITH_QUERY 1

/* The absolute form of the reference's first len bytes (SIZE_MAX: up to its NUL) against base.
 * A reference with a scheme or a ':' in its first segment is absolute: copied into buf, or
 * returned itself without one. buf may also be NULL without a base (a relative reference
 * ending at len is then returned itself). NULL for a rooted reference without a base, a base
 * without buf, or no memory. */
const char *zelk_iri_relative_to_abs(const zelk_iri *base, const char *ref, size_t len, zelk_buffer *buf);
/* Resolves ref against base (may be NULL) and parses the result. */
zelk_iri *zelk_iri_parse_base(const zelk_iri *base, const char *ref, const char *encoding);
/* "scheme://host[:port]", an IPv6 host in brackets, the port only when the URI gave one. */
const char *zelk_iri_get_connection_part(const zelk_iri *iri, zelk_buffer *buf);
/* Percent-encode what the form does not keep: escape keeps unreserved bytes; escape_path also
 * sub-delims, '/', ':' and '@'; escape_query unreserved, '=' and '&', with a space as "+". */
const char *zelk_iri_escape(const char *text, zelk_buffer *buf);
const char *zelk_iri_escape_path(const char *text, zelk_buffer *buf);
const char *zelk_iri_escape_query(const char *text, zelk_buffer *buf);
const char *zelk_iri_get_escaped_host(const zelk_iri *iri, zelk_buffer *buf);
/* The request target without its leading '/': escaped path, then '?' and the query with
 * spaces as "+" and control bytes percent-encoded. */
const char *zelk_iri_get_escaped_resource(const zelk_iri *iri, zelk_buffer *buf);
/* File-name forms in the given charset (NULL: ISO-8859-1; the UTF-8 text when conversion
 * fails). get_path appends '/' unless buf is empty or ends with one, then the path; both it and
 * get_basename (the last path segment) end with the default page when the result is empty or
 * ends with '/'. The query form is "?query" with each '/' as "%2F". */
const char *zelk_iri_get_path(const zelk_iri *iri, zelk_buffer *buf, const char *encoding);
const char *zelk_iri_get_query_as_filename(const zelk_iri *iri, zelk_buffer *buf, const char *encoding);
const char *zelk_iri_get_basename(const zelk_iri *iri, zelk_buffer *buf, const char *encoding, int flags);
/* Orders by path, query (byte-wise, NULL first), scheme, port, then host; NULL first. */
int zelk_iri_compare(const zelk_iri *a, const zelk_iri *b);
/* Changes the scheme, the port when it was the old scheme's default, the scheme name at the
 * start of uri (when written in lower case) and safe_uri; returns the previous scheme. An
 * unknown scheme changes nothing. */
zelk_iri_scheme zelk_iri_set_scheme(zelk_iri *iri, zelk_iri_scheme scheme);
/* The page name for paths ending in '/' (initially "index.html"); NULL for none. The text is
 * not copied: the caller keeps it alive. Only during start-up. */
void zelk_iri_set_defaultpage(const char *page);

/* ---- I/O helpers and the locked file update ---- */

/* ---- Charset conversion and IDNA ---- */

/* The local character set name (nl_langinfo(CODESET), "ASCII" when empty), as a heap copy. */
char *zelk_local_charset_encoding(void) ZELK_GCC_MALLOC;
/* Converts n bytes of src from one charset to another (a NULL name means "iso-8859-1"); names
 * equal ignoring ASCII case copy without converting. out (NUL-terminated heap text) and out_len
 * may be NULL. 0 success, -1 unknown charset or a conversion error (out NULL, length 0),
 * -2 no memory, -3 NULL src. */
int zelk_memiconv(const char *src_encoding, const char *src, size_t n, const char *dst_encoding, char **out,
		  size_t *out_len);
/* Heap text, or NULL for a NULL text or any failure of zelk_memiconv. */
char *zelk_striconv(const char *text, const char *src_encoding, const char *dst_encoding) ZELK_GCC_MALLOC;
char *zelk_str_to_utf8(const char *text, const char *encoding) ZELK_GCC_MALLOC;
char *zelk_utf8_to_str(const char *text, const char *encoding) ZELK_GCC_MALLOC;
/* True when a byte of 0x80 or above occurs; false for NULL. */
bool zelk_str_needs_encoding(const char *s);
/* True when s follows the UTF-8 byte patterns (overlong forms and surrogates are not checked);
 * false for NULL, true for "". */
bool zelk_str_is_valid_utf8(const char *s);
/* The IDNA ASCII form of a host name: a new heap text, or host itself when it is ASCII already
 * or cannot be converted. Compare the pointers to tell. */
const char *zelk_str_to_ascii(const char *host);

/* ---- Digests, file hashing and Base64 ---- */

/* ---- Console colours and progress bar ---- */

/* ---- Name resolution and DNS cache ---- */

/* Address families as callers give them. */
typedef enum {
	ZELK_NET_FAMILY_ANY = 0,
	ZELK_NET_FAMILY_IPV4 = 1,
	ZELK_NET_FAMILY_IPV6 = 2
} zelk_net_family;

/* ---- TCP connections ---- */

/* ---- HTTP request and response records ---- */

/* ---- HTTP response header parsing ---- */

/* ---- HTTP/1.1 connections, proxies and message exchange ---- */

/* ---- Content decoding ---- */

#ifdef __cplusplus
}
#endif

#endif /* ZELK_H */
