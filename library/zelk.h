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
 * capacity size (127 for 0). 0, or ZELK_E_NO_MEMORY (then the buffer is empty with capacity 0
 * and alloc_failed set, and stays usable: it grows on the next append). */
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

/* An ordered array of pointers with an optional compare function and a sorted flag that
 * turns look-ups into binary searches while the contents are in order. */
typedef struct zelk_vector_st zelk_vector;
/* a is the new element or the key, b an element of the vector. */
typedef int (*zelk_vector_compare_fn)(const void *a, const void *b);
typedef void (*zelk_vector_destructor)(void *elem);
typedef int (*zelk_vector_browse_fn)(void *ctx, void *elem);
/* 0 means "this one". */
typedef int (*zelk_vector_find_fn)(void *elem);

/* Indices and results are int; a NULL vector gives ZELK_E_INVALID_VALUE unless said otherwise.
 * Insertions return the index used, ZELK_E_INVALID_VALUE for a bad index or a vector that
 * cannot grow (capacity 0, resize factor 1.0 or less), ZELK_E_NO_MEMORY when growth fails;
 * a failed call leaves the vector as it was. */

/* The element destructor starts as the platform's free (not the zelk_free hook); NULL when
 * memory runs out. */
zelk_vector *zelk_vector_create(int capacity, zelk_vector_compare_fn compare) ZELK_GCC_MALLOC;
void zelk_vector_set_resize_factor(zelk_vector *v, float factor);
void zelk_vector_setcmpfunc(zelk_vector *v, zelk_vector_compare_fn compare);
/* NULL: the vector never frees its elements. */
void zelk_vector_set_destructor(zelk_vector *v, zelk_vector_destructor destructor);
/* Inserts before the element at index; index == size appends. */
int zelk_vector_insert(zelk_vector *v, const void *elem, int index);
int zelk_vector_add(zelk_vector *v, const void *elem);
/* Appends a heap copy of n bytes; ZELK_E_NO_MEMORY when the copy fails (also for a NULL src). */
int zelk_vector_add_memdup(zelk_vector *v, const void *src, size_t n);
/* Appends a new heap string; ZELK_E_INVALID_VALUE for a NULL fmt. */
int zelk_vector_add_printf(zelk_vector *v, const char *fmt, ...) ZELK_GCC_PRINTF(2, 3);
int zelk_vector_add_vprintf(zelk_vector *v, const char *fmt, va_list args) ZELK_GCC_PRINTF(2, 0);
/* Sorts first when unsorted, then inserts at the compare position (before an equal element);
 * appends without a compare function. */
int zelk_vector_insert_sorted(zelk_vector *v, const void *elem);
/* Destroys the old element (unless it is elem itself) and stores elem at index. */
int zelk_vector_replace(zelk_vector *v, const void *elem, int index);
/* Both return index; the later elements move down. */
int zelk_vector_remove(zelk_vector *v, int index);
int zelk_vector_remove_nofree(zelk_vector *v, int index);
/* Both return the second index. */
int zelk_vector_move(zelk_vector *v, int from, int to);
int zelk_vector_swap(zelk_vector *v, int a, int b);
/* Keep the capacity; clear calls the destructor on each element in index order. */
void zelk_vector_clear(zelk_vector *v);
void zelk_vector_clear_nofree(zelk_vector *v);
void zelk_vector_free(zelk_vector **v);
/* 0 for NULL. */
int zelk_vector_size(const zelk_vector *v);
/* NULL outside 0..size-1. */
void *zelk_vector_get(const zelk_vector *v, int index);
/* Stops at and returns the first non-zero result; 0 otherwise or for a NULL vector. */
int zelk_vector_browse(const zelk_vector *v, zelk_vector_browse_fn fn, void *ctx);
/* Does nothing without a compare function. */
void zelk_vector_sort(zelk_vector *v);
/* The index of an element equal to key, -1 when none is, ZELK_E_INVALID_VALUE without a vector
 * or a compare function. */
int zelk_vector_find(const zelk_vector *v, const void *key);
/* 1 or 0. */
int zelk_vector_contains(const zelk_vector *v, const void *key);
/* The first index from start (forwards, or backwards when backward is non-zero) for which fn
 * returns 0; -1 when there is none or start is out of range. */
int zelk_vector_findext(const zelk_vector *v, int start, int backward, zelk_vector_find_fn fn);

/* A circular doubly linked list of copied data blocks: a list is a pointer to its head, NULL
 * when empty. Elements are addressed by the pointer to their copy, valid until removed. */
typedef struct zelk_list_st zelk_list;
typedef int (*zelk_list_browse_fn)(void *ctx, void *elem);

/* Each copies n bytes into a new node and returns the copy, NULL when memory runs out (the
 * list is then unchanged). append puts it at the end, prepend makes it the head. */
void *zelk_list_append(zelk_list **list, const void *data, size_t n);
void *zelk_list_prepend(zelk_list **list, const void *data, size_t n);
/* Unlinks and frees the node of elem; the next node becomes the head when elem was the head. */
void zelk_list_remove(zelk_list **list, void *elem);
void *zelk_list_getfirst(const zelk_list *list);
void *zelk_list_getlast(const zelk_list *list);
/* The ring wraps: the last element's next is the first. NULL for a NULL elem. */
void *zelk_list_getnext(const void *elem);
/* Calls fn from the head to the node that was last when the walk began and stops at the first
 * non-zero result, which it returns; 0 when all returned 0, -1 for an empty list. fn may
 * remove the element it is given, and no other. */
int zelk_list_browse(const zelk_list *list, zelk_list_browse_fn fn, void *ctx);
void zelk_list_free(zelk_list **list);

/* ---- Hash map and string map ---- */

/* A chained hash map; each entry keeps its key's hash, so growing never hashes again. */
typedef struct zelk_hashmap_st zelk_hashmap;
typedef struct zelk_hashmap_iterator_st zelk_hashmap_iterator;
typedef uint32_t (*zelk_hashmap_hash_fn)(const void *key);
/* 0 means equal. */
typedef int (*zelk_hashmap_compare_fn)(const void *key1, const void *key2);
typedef void (*zelk_hashmap_key_destructor)(void *key);
typedef void (*zelk_hashmap_value_destructor)(void *value);
typedef int (*zelk_hashmap_browse_fn)(void *ctx, const void *key, void *value);

/* Ownership: on success put hands key and value to the map, whose destructors (initially the
 * platform's free, not the zelk_free hook; NULL means never) release them on removal,
 * replacement, clear and free. A block that is both key and value is released once: by the
 * key destructor when one is set, else by the value destructor. NULL values are never passed
 * to a destructor. */

/* buckets below 1 count as 1. NULL when memory runs out. */
zelk_hashmap *zelk_hashmap_create(int buckets, zelk_hashmap_hash_fn hash, zelk_hashmap_compare_fn compare)
	ZELK_GCC_MALLOC;
/* 0 when a new entry was added, 1 when an equal key was replaced (the stored key and value are
 * released unless they are among the new ones), ZELK_E_NO_MEMORY when the entry or a growth
 * could not be allocated, ZELK_E_INVALID_VALUE for a NULL map or key; on failure the map is
 * unchanged and the caller keeps key and value. */
int zelk_hashmap_put(zelk_hashmap *map, const void *key, const void *value);
/* 1 and the value stored in *value (when value is not NULL) for a present key, else 0. */
int zelk_hashmap_get(const zelk_hashmap *map, const void *key, void **value);
int zelk_hashmap_contains(const zelk_hashmap *map, const void *key);
/* 1 when an entry was removed, else 0. _nofree hands key and value back to the caller. */
int zelk_hashmap_remove(zelk_hashmap *map, const void *key);
int zelk_hashmap_remove_nofree(zelk_hashmap *map, const void *key);
/* Keeps the bucket count. */
void zelk_hashmap_clear(zelk_hashmap *map);
void zelk_hashmap_free(zelk_hashmap **map);
int zelk_hashmap_size(const zelk_hashmap *map);
/* Stops at and returns the first non-zero result; 0 otherwise or for a NULL map or fn. fn must
 * not change the map. */
int zelk_hashmap_browse(const zelk_hashmap *map, zelk_hashmap_browse_fn fn, void *ctx);
void zelk_hashmap_setcmpfunc(zelk_hashmap *map, zelk_hashmap_compare_fn compare);
/* Rehashes every entry with the new function. 0, ZELK_E_INVALID_VALUE for a NULL map,
 * ZELK_E_NO_MEMORY (nothing changed). */
int zelk_hashmap_sethashfunc(zelk_hashmap *map, zelk_hashmap_hash_fn hash);
void zelk_hashmap_set_key_destructor(zelk_hashmap *map, zelk_hashmap_key_destructor fn);
void zelk_hashmap_set_value_destructor(zelk_hashmap *map, zelk_hashmap_value_destructor fn);
/* Growth starts once the entries reach load factor x buckets (0.75); it multiplies the bucket
 * count by the resize factor (2.0). Neither value is checked. */
void zelk_hashmap_set_load_factor(zelk_hashmap *map, float factor);
void zelk_hashmap_set_resize_factor(zelk_hashmap *map, float factor);
/* A walk over every entry once, in no meaningful order; the map must not change meanwhile.
 * NULL when memory runs out. */
zelk_hashmap_iterator *zelk_hashmap_iterator_alloc(zelk_hashmap *map) ZELK_GCC_MALLOC;
void zelk_hashmap_iterator_free(zelk_hashmap_iterator **it);
/* The next key (its value in *value when value is not NULL), NULL once the walk is over. */
void *zelk_hashmap_iterator_next(zelk_hashmap_iterator *it, void **value);

/* The hash map with NUL-terminated string keys; everything else is the hash map's. */
typedef zelk_hashmap zelk_stringmap;
typedef zelk_hashmap_iterator zelk_stringmap_iterator;
typedef zelk_hashmap_hash_fn zelk_stringmap_hash_fn;
typedef zelk_hashmap_compare_fn zelk_stringmap_compare_fn;
typedef zelk_hashmap_key_destructor zelk_stringmap_key_destructor;
typedef zelk_hashmap_value_destructor zelk_stringmap_value_destructor;
typedef int (*zelk_stringmap_browse_fn)(void *ctx, const char *key, void *value);

/* Case-sensitive keys (zelk_strcmp), or keys compared with zelk_strcasecmp. */
zelk_stringmap *zelk_stringmap_create(int buckets) ZELK_GCC_MALLOC;
zelk_stringmap *zelk_stringmap_create_nocase(int buckets) ZELK_GCC_MALLOC;
int zelk_stringmap_put(zelk_stringmap *map, const char *key, const void *value);
int zelk_stringmap_get(const zelk_stringmap *map, const char *key, void **value);
int zelk_stringmap_contains(const zelk_stringmap *map, const char *key);
int zelk_stringmap_remove(zelk_stringmap *map, const char *key);
int zelk_stringmap_remove_nofree(zelk_stringmap *map, const char *key);
void zelk_stringmap_clear(zelk_stringmap *map);
void zelk_stringmap_free(zelk_stringmap **map);
int zelk_stringmap_size(const zelk_stringmap *map);
int zelk_stringmap_browse(const zelk_stringmap *map, zelk_stringmap_browse_fn fn, void *ctx);
void zelk_stringmap_setcmpfunc(zelk_stringmap *map, zelk_stringmap_compare_fn compare);
int zelk_stringmap_sethashfunc(zelk_stringmap *map, zelk_stringmap_hash_fn hash);
void zelk_stringmap_set_key_destructor(zelk_stringmap *map, zelk_stringmap_key_destructor fn);
void zelk_stringmap_set_value_destructor(zelk_stringmap *map, zelk_stringmap_value_destructor fn);
void zelk_stringmap_set_load_factor(zelk_stringmap *map, float factor);
void zelk_stringmap_set_resize_factor(zelk_stringmap *map, float factor);
zelk_stringmap_iterator *zelk_stringmap_iterator_alloc(zelk_stringmap *map) ZELK_GCC_MALLOC;
void zelk_stringmap_iterator_free(zelk_stringmap_iterator **it);
char *zelk_stringmap_iterator_next(zelk_stringmap_iterator *it, void **value);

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

/* Readiness bits: the mode of zelk_ready_2_transfer and its result. */
enum { ZELK_IO_READABLE = 1, ZELK_IO_WRITABLE = 2 };

/* Load or save step of zelk_update_file: 0 for success, anything else fails the update. */
typedef int (*zelk_update_callback)(void *context, FILE *fp);

/* The next line of a stream or descriptor, in *buf (NUL-terminated; '\r' and NUL bytes are
 * kept). Start with *buf NULL and *bufsize 0; the buffer (free it with zelk_free) also holds
 * the read-ahead, so keep it unchanged for one source. Returns the line's length, -1 at the end
 * of input, -2 when memory runs out, -3 for a NULL address. A -1 leaves errno 0 at a clean end
 * and the read's errno after a read error (zelk_getline also leaves the stream's error flag
 * set); a line cut short by the error stays in the buffer and a later call resumes it. A
 * non-blocking descriptor without data ends the call like the end of input (errno EAGAIN). */
int64_t zelk_getline(char **buf, size_t *bufsize, FILE *fp);
int64_t zelk_fdgetline(char **buf, size_t *bufsize, int fd);

/* Waits up to timeout ms (-1 without limit, 0 not at all) until fd is ready for mode (the bits
 * above). -1 on a poll error, 0 on time-out, else the ready bits, which are 0 when the
 * descriptor reports only an error or hang-up. */
int zelk_ready_2_transfer(int fd, int timeout, int mode);
/* 1 when ready, else 0. */
int zelk_ready_2_read(int fd, int timeout);
int zelk_ready_2_write(int fd, int timeout);

/* The whole file ("-" for standard input) in a heap block with a NUL after the data; *size,
 * when size is not NULL, gets the data length. A regular file is read up to the size it had
 * when opened, anything else to its end. NULL for a NULL name, when the file cannot be opened
 * or read, or when memory runs out. */
char *zelk_read_file(const char *fname, size_t *size) ZELK_GCC_MALLOC;

/* 0, ZELK_E_INVALID_VALUE for a NULL path, ZELK_E_OPEN_FILE when it cannot be opened,
 * ZELK_E_IO when truncation fails. */
int zelk_truncate(const char *path, off_t length);

/* Rewrites fname under an exclusive lock shared by every process of the user: load reads the
 * current file (skipped when it is missing), save writes the new one into a temporary file
 * beside it, which is synced and renamed over fname. Either callback may be NULL. The lock file
 * is "<dir>/<base name>_<euid>_lck", dir from TMPDIR, TMP, TEMP or TEMPDIR (the first that is
 * set; empty means the current directory), else /tmp. Returns 0; ZELK_E_GENERAL when a
 * callback fails; ZELK_E_NO_MEMORY; ZELK_E_OPEN_FILE when the lock, the file or the temporary
 * file cannot be opened (or the lock file is not a regular file of the user); ZELK_E_IO when
 * locking, writing or renaming fails (after a failed rename the temporary file is kept and
 * named in the error log). */
int zelk_update_file(const char *fname, zelk_update_callback load, zelk_update_callback save, void *context);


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

/* The library's digest numbers; any other value, negative ones included, is invalid. */
typedef enum {
	ZELK_DIGEST_UNKNOWN = 0,
	ZELK_DIGEST_MD5 = 1,
	ZELK_DIGEST_SHA1 = 2,
	ZELK_DIGEST_RMD160 = 3,
	ZELK_DIGEST_MD2 = 4,
	ZELK_DIGEST_SHA256 = 5,
	ZELK_DIGEST_SHA384 = 6,
	ZELK_DIGEST_SHA512 = 7,
	ZELK_DIGEST_SHA224 = 8
} zelk_digest_algorithm;

/* A running digest, made by zelk_hash_init and released by zelk_hash_deinit. */
typedef struct zelk_hash_context_st *zelk_hash_context;

/* The number for a name such as "sha-256" or "SHA256" (ASCII case ignored); ZELK_DIGEST_UNKNOWN,
 * with an error message, for an unknown or NULL name. */
zelk_digest_algorithm zelk_hash_get_algorithm(const char *name);
/* The digest length in bytes; 0 for an invalid number, ZELK_DIGEST_UNKNOWN, or a digest the
 * crypto library does not provide. */
size_t zelk_hash_get_len(zelk_digest_algorithm type);
/* Hashes n bytes into digest (room for zelk_hash_get_len bytes). 0; ZELK_E_INVALID_VALUE for
 * an invalid number, ZELK_E_UNSUPPORTED for ZELK_DIGEST_UNKNOWN, ZELK_E_GENERAL when the
 * digest is not provided or hashing fails. */
int zelk_hash_fast(zelk_digest_algorithm type, const void *data, size_t n, void *digest);
/* The same results as zelk_hash_fast, and ZELK_E_NO_MEMORY; on failure *ctx is NULL. */
int zelk_hash_init(zelk_hash_context *ctx, zelk_digest_algorithm type);
/* 0, ZELK_E_GENERAL when hashing fails, ZELK_E_INVALID_VALUE for a NULL context. */
int zelk_hash(zelk_hash_context ctx, const void *data, size_t n);
/* Writes the digest (when digest is not NULL), releases the context and sets *ctx to NULL.
 * 0, or ZELK_E_INVALID_VALUE when there is no context. */
int zelk_hash_deinit(zelk_hash_context *ctx, void *digest);

/* The lowercase hex digest of bytes offset .. offset+length-1 of the open file fd, read without
 * moving its position; length 0 stands for the file's size. hex is cut to hex_size-1 characters
 * and empty on failure. 0; ZELK_E_GENERAL for an unknown name or a digest failure;
 * ZELK_E_INVALID_VALUE when the range reaches beyond the file; ZELK_E_IO when fd is -1, fstat
 * or a read fails. */
int zelk_hash_file_fd(const char *hash_name, int fd, char *hex, size_t hex_size, off_t offset, off_t length);
/* As zelk_hash_file_fd on the named file; ZELK_E_OPEN_FILE when it cannot be opened. */
int zelk_hash_file_offset(const char *hash_name, const char *file_name, char *hex, size_t hex_size,
			  off_t offset, off_t length);
int zelk_hash_file(const char *hash_name, const char *file_name, char *hex, size_t hex_size);
/* The lowercase hex digest of a formatted text; hex is empty on any failure. */
void zelk_hash_printf_hex(zelk_digest_algorithm type, char *hex, size_t hex_size, const char *fmt, ...)
	ZELK_GCC_PRINTF(4, 5);

/* Write the standard or URL-safe encoding of n bytes with "=" padding and a NUL into dst
 * (zelk_base64_get_encoded_length(n) bytes); return the text length, 4 * ceil(n / 3). */
size_t zelk_base64_encode(char *dst, const void *src, size_t n);
size_t zelk_base64_urlencode(char *dst, const void *src, size_t n);
/* Buffer sizes, NUL included, for encoding and decoding n bytes or characters. */
size_t zelk_base64_get_encoded_length(size_t n);
size_t zelk_base64_get_decoded_length(size_t n);
/* New heap texts in the standard alphabet; NULL when formatting or memory fails. */
char *zelk_base64_encode_alloc(const void *src, size_t n) ZELK_GCC_MALLOC;
char *zelk_base64_encode_printf_alloc(const char *fmt, ...) ZELK_GCC_PRINTF(1, 2) ZELK_GCC_MALLOC;
char *zelk_base64_encode_vprintf_alloc(const char *fmt, va_list args) ZELK_GCC_PRINTF(1, 0) ZELK_GCC_MALLOC;
/* Decodes n characters of either alphabet into dst (zelk_base64_get_decoded_length(n) bytes)
 * and NUL-terminates. Trailing padding, line ends and blanks are dropped; other characters
 * that are no Base64 count as 0, since the decoder does not validate. Returns the bytes
 * decoded. */
size_t zelk_base64_decode(void *dst, const char *src, size_t n);
/* The same into a new heap block; NULL when memory runs out. out_len may be NULL. */
char *zelk_base64_decode_alloc(const char *src, size_t n, size_t *out_len) ZELK_GCC_MALLOC;
/* 1 when s is Base64 characters followed by at most "==" at its very end, else 0 (also for
 * NULL). */
int zelk_base64_is_string(const char *s);

/* ---- Console colours and progress bar ---- */

/* Text colours of log lines; 1 to 5 are bright foreground colours. */
typedef enum {
	ZELK_CONSOLE_COLOR_RESET = 0,
	ZELK_CONSOLE_COLOR_WHITE = 1,
	ZELK_CONSOLE_COLOR_BLUE = 2,
	ZELK_CONSOLE_COLOR_GREEN = 3,
	ZELK_CONSOLE_COLOR_RED = 4,
	ZELK_CONSOLE_COLOR_MAGENTA = 5
} zelk_console_color;

/* Acts on the first call only; registers the restore of the colours at exit. 0. */
int zelk_console_init(void);
/* Flushes standard output and resets a colour left set on standard output or standard error;
 * colours stay off afterwards. 0. */
int zelk_console_deinit(void);
/* Colours write ANSI SGR sequences, and only to a terminal: to a file or a pipe, before
 * zelk_console_init and after zelk_console_deinit they write nothing. Values outside the
 * table change nothing. These two act on standard output. */
void zelk_console_set_fg_color(zelk_console_color color);
void zelk_console_reset_fg_color(void);
/* The same for the stream being written (Linux has a colour state per terminal, not one per
 * console), so that an error line on standard error is coloured on the terminal it goes to
 * and its codes never land in a redirected standard output. The stream is flushed. */
void zelk_console_set_stream_fg_color(FILE *stream, zelk_console_color color);
void zelk_console_reset_stream_fg_color(FILE *stream);
/* 0 with the terminal's columns and rows (TIOCGWINSZ on standard output; either pointer may
 * be NULL), -1 when standard output is not a terminal. */
int zelk_get_screen_size(int *width, int *height);

typedef enum { ZELK_REPORT_SPEED_BYTES = 0, ZELK_REPORT_SPEED_BITS = 1 } zelk_report_speed;

typedef struct zelk_bar_slot_st zelk_bar_slot;

/* Segment k of the slot table holds 2^k slots, so that slots never move when the bar grows
 * and byte counts can be fed without the bar's lock. */
#define ZELK_BAR_SLOT_SEGMENTS 31

/* A multi-slot progress bar on the lines above the cursor of standard output. The fields are
 * the library's; callers only provide the storage. */
typedef struct {
	zelk_bar_slot *slots[ZELK_BAR_SLOT_SEGMENTS];
	char *rows;   /* one block: per slot a row of width characters and a NUL */
	char *fill;   /* width '=' characters, kept at the largest width seen */
	int nslots;
	int width;    /* columns of the bar graphic */
	zelk_thread_mutex mutex;
} zelk_bar;

/* Fills bar (zeroed first) or a new record when bar is NULL. NULL when nslots <= 0, when the
 * terminal is 50 columns or narrower, or when memory runs out. */
zelk_bar *zelk_bar_init(zelk_bar *bar, int nslots);
/* Grows the bar to n slots, making room with one line end per new slot, and redraws; a
 * smaller or equal n, or a failed growth, changes nothing. */
void zelk_bar_set_slots(zelk_bar *bar, int n);
/* Starts a slot over with a copy of name (NULL draws as an empty name) and file_size (0 when
 * unknown). new_file is not used. Invalid slots are ignored, here and below. */
void zelk_bar_slot_begin(zelk_bar *bar, int slot, const char *name, int new_file, uint64_t file_size);
/* Adds n bytes to the slot; takes no lock, any thread may call it. */
void zelk_bar_slot_downloaded(zelk_bar *bar, int slot, size_t n);
/* Marks the slot complete and draws it. */
void zelk_bar_slot_deregister(zelk_bar *bar, int slot);
/* Draws the slots that changed, or all of them after a resize. */
void zelk_bar_update(zelk_bar *bar);
/* Draws text into the slot's bar field, cut or padded to the bar's width in display columns.
 * Control characters in names and in these texts are drawn as '?'. */
void zelk_bar_print(zelk_bar *bar, int slot, const char *text);
void zelk_bar_printf(zelk_bar *bar, int slot, const char *fmt, ...) ZELK_GCC_PRINTF(3, 4);
void zelk_bar_vprintf(zelk_bar *bar, int slot, const char *fmt, va_list args) ZELK_GCC_PRINTF(3, 0);
/* Writes n bytes of data (with their own line end) as a line above the bars, unchanged, and
 * redraws the bars; prefix and suffix (NULL for none) go before and after it. */
void zelk_bar_write_line(zelk_bar *bar, const char *data, size_t n);
void zelk_bar_write_line_ext(zelk_bar *bar, const char *data, size_t n, const char *prefix, const char *suffix);
/* Process-wide: the next redraw of every bar takes the new width and draws all slots. */
void zelk_bar_screen_resized(void);
/* Process-wide: ZELK_REPORT_SPEED_BITS switches speeds to bits per second; other values keep
 * the unit. */
void zelk_bar_set_speed_type(zelk_report_speed type);
void zelk_bar_deinit(zelk_bar *bar);
void zelk_bar_free(zelk_bar **bar);

/* ---- Name resolution and DNS cache ---- */

/* Address families as callers give them. */
typedef enum {
	ZELK_NET_FAMILY_ANY = 0,
	ZELK_NET_FAMILY_IPV4 = 1,
	ZELK_NET_FAMILY_IPV6 = 2
} zelk_net_family;

struct addrinfo;

/* A resolver: serialises its look-ups while it has a cache. */
typedef struct zelk_dns_st zelk_dns;
/* The shared table of resolved address lists; entries are never replaced or dropped. */
typedef struct zelk_dns_cache_st zelk_dns_cache;

/* What the statistics callback gets for each real look-up; valid during the call only. */
typedef struct {
	const char *hostname; /* as asked, may be NULL */
	const char *ip;       /* first address of the result, "???" when unprintable, NULL on failure */
	uint16_t port;
	int64_t duration_ms; /* all tries and the pauses between them */
} zelk_dns_stats_data;

typedef void (*zelk_dns_stats_callback)(zelk_dns *dns, zelk_dns_stats_data *stats, void *ctx);

/* Also sets up the module (the default resolver's mutex); with a NULL out pointer it does only
 * that. 0, ZELK_E_NO_MEMORY, or ZELK_E_INVALID_VALUE when the mutex cannot be made. */
int zelk_dns_init(zelk_dns **dns);
/* Leaves the cache alone. Given NULL in place of the address, ends the module instead. */
void zelk_dns_free(zelk_dns **dns);
/* A NULL resolver below means the module's default one. */
void zelk_dns_set_timeout(zelk_dns *dns, int timeout);
/* The cache is borrowed; NULL detaches. */
void zelk_dns_set_cache(zelk_dns *dns, zelk_dns_cache *cache);
zelk_dns_cache *zelk_dns_get_cache(zelk_dns *dns);
void zelk_dns_set_stats_callback(zelk_dns *dns, zelk_dns_stats_callback fn, void *ctx);
/* family (AF_UNSPEC for any) restricts the look-up; preferred (AF_UNSPEC for none) moves that
 * family first when family is AF_UNSPEC. Port 0 gives no service. Each address comes twice: all
 * stream entries, then all datagram entries. The list belongs to the cache when the resolver has
 * one; release it with zelk_dns_freeaddrinfo in any case. NULL on failure. */
struct addrinfo *zelk_dns_resolve(zelk_dns *dns, const char *host, uint16_t port, int family, int preferred);
/* Frees the list unless the resolver's cache owns it; clears the pointer. */
void zelk_dns_freeaddrinfo(zelk_dns *dns, struct addrinfo **list);
/* Stores the address text ip as the answer for (host, port); an entry already there wins.
 * 0; ZELK_E_INVALID_VALUE without a resolver, cache or host, or when ip is no address text;
 * ZELK_E_GENERAL when the conversion fails; ZELK_E_NO_MEMORY. */
int zelk_dns_cache_ip(zelk_dns *dns, const char *ip, const char *host, uint16_t port);

/* 0, ZELK_E_NO_MEMORY, or ZELK_E_INVALID_VALUE when the mutex cannot be made. */
int zelk_dns_cache_init(zelk_dns_cache **cache);
/* Frees every entry: lists handed out earlier become invalid. */
void zelk_dns_cache_free(zelk_dns_cache **cache);
/* The cached list itself (shared, not copied), or NULL. */
struct addrinfo *zelk_dns_cache_get(zelk_dns_cache *cache, const char *host, uint16_t port);
/* Takes the list; when (host, port) is cached already, the given list is freed and *list set to
 * the cached one. 0, ZELK_E_INVALID_VALUE for a NULL argument, ZELK_E_NO_MEMORY (the caller
 * keeps the list). */
int zelk_dns_cache_add(zelk_dns_cache *cache, const char *host, uint16_t port, struct addrinfo **list);

/* ---- TCP connections ---- */

/* One client connection with an optional TLS session. */
typedef struct zelk_tcp_st zelk_tcp;

typedef enum { ZELK_PROTOCOL_HTTP_1_1 = 0, ZELK_PROTOCOL_HTTP_2 = 1 } zelk_protocol;

/* The setters and getters below take NULL for the defaults that new connections copy. */
void zelk_tcp_set_dns(zelk_tcp *tcp, zelk_dns *dns);
/* Not supported: the value is ignored and the getter answers 0. */
void zelk_tcp_set_tcp_fastopen(zelk_tcp *tcp, bool on);
bool zelk_tcp_get_tcp_fastopen(zelk_tcp *tcp);
void zelk_tcp_set_tls_false_start(zelk_tcp *tcp, bool on);
bool zelk_tcp_get_tls_false_start(zelk_tcp *tcp);
void zelk_tcp_set_protocol(zelk_tcp *tcp, int protocol);
int zelk_tcp_get_protocol(zelk_tcp *tcp);
/* zelk_net_family values. */
void zelk_tcp_set_family(zelk_tcp *tcp, int family);
int zelk_tcp_get_family(zelk_tcp *tcp);
void zelk_tcp_set_preferred_family(zelk_tcp *tcp, int family);
int zelk_tcp_get_preferred_family(zelk_tcp *tcp);
/* Milliseconds; 0 or less waits without limit. Bounds each address's connect and each wait of
 * the TLS handshake (without it, the read time-out bounds those waits). */
void zelk_tcp_set_connect_timeout(zelk_tcp *tcp, int timeout);
/* Milliseconds each read or write waits for readiness; -1 without limit, 0 does not wait. */
void zelk_tcp_set_timeout(zelk_tcp *tcp, int timeout);
int zelk_tcp_get_timeout(zelk_tcp *tcp);
/* "host", "host:port", "[ipv6]" or "[ipv6]:port", resolved at once; NULL clears. A port part
 * that does not start with a digit leaves the bind address cleared. */
void zelk_tcp_set_bind_address(zelk_tcp *tcp, const char *bind_address);
/* The name is borrowed. Connecting with one set ends the process: not supported. */
void zelk_tcp_set_bind_interface(zelk_tcp *tcp, const char *bind_interface);
void zelk_tcp_set_ssl(zelk_tcp *tcp, bool on);
bool zelk_tcp_get_ssl(zelk_tcp *tcp);
/* Stores a copy. */
void zelk_tcp_set_ssl_hostname(zelk_tcp *tcp, const char *hostname);
const char *zelk_tcp_get_ssl_hostname(zelk_tcp *tcp);
/* The connected peer's numeric address; NULL for a NULL connection. */
const char *zelk_tcp_get_ip(zelk_tcp *tcp);
/* 0 for a NULL connection or when unknown. */
int zelk_tcp_get_local_port(zelk_tcp *tcp);
/* The connection's pin check, a zelk_hpkp_result; 0 (HPKP_NO) for NULL and without TLS. */
int zelk_tcp_get_hpkp(zelk_tcp *tcp);
/* zelk_ready_2_transfer on the socket with the connection's time-out; -1 for NULL. */
int zelk_tcp_ready_2_transfer(zelk_tcp *tcp, int flags);

/* A closed connection with the current defaults; NULL when memory runs out. */
zelk_tcp *zelk_tcp_init(void);
/* Given NULL in place of the address, frees the defaults' TLS server name. */
void zelk_tcp_deinit(zelk_tcp **tcp);
/* Tries the addresses in order until one connects (and completes TLS when asked for).
 * 0; ZELK_E_INVALID_VALUE for NULL; ZELK_E_CONNECT when the name did not resolve, the last
 * address failed or timed out, or an abort of the HTTP connection ended the walk;
 * ZELK_E_GENERAL when no socket could be made or binding failed; a TLS error
 * (ZELK_E_CERTIFICATE ends the walk at once). */
int zelk_tcp_connect(zelk_tcp *tcp, const char *host, uint16_t port);
/* TLS on the connected socket (after a proxy tunnel): zelk_ssl_open's result. */
int zelk_tcp_tls_start(zelk_tcp *tcp);
void zelk_tcp_tls_stop(zelk_tcp *tcp);
/* Closes socket and TLS session; the record may connect again. */
void zelk_tcp_close(zelk_tcp *tcp);
/* Bytes read; 0 on time-out or end of stream (and for NULL, and once an HTTP connection on it
 * is aborted); -1 on error. */
ssize_t zelk_tcp_read(zelk_tcp *tcp, char *buf, size_t count);
/* Writes until every byte is sent: count; when the time-out ends first, the bytes sent so far
 * (0 when none); -1 on error, also for NULL. Never raises SIGPIPE. */
ssize_t zelk_tcp_write(zelk_tcp *tcp, const char *buf, size_t count);
/* The write's result for the formatted text. */
ssize_t zelk_tcp_vprintf(zelk_tcp *tcp, const char *fmt, va_list args) ZELK_GCC_PRINTF(2, 0);
ssize_t zelk_tcp_printf(zelk_tcp *tcp, const char *fmt, ...) ZELK_GCC_PRINTF(2, 3);

/* Start and stop the platform's socket layer where it needs that; 0 or -1. */
int zelk_net_init(void);
int zelk_net_deinit(void);

/* ---- HTTP request and response records ---- */

/* Records of modules that the response refers to. */
typedef struct zelk_cookie_st zelk_cookie;
typedef struct zelk_hpkp_st zelk_hpkp;

/* A header name/value pair; the record owns both texts. */
typedef struct {
	const char *name;
	const char *value;
} zelk_http_header_param;

enum { ZELK_HTTP_LINK_REL_NONE = 0, ZELK_HTTP_LINK_REL_DESCRIBEDBY = 1, ZELK_HTTP_LINK_REL_DUPLICATE = 2 };

/* One element of a Link header. */
typedef struct {
	const char *uri;
	const char *type;
	int pri;
	int rel;
} zelk_http_link;

/* One element of a Digest header. */
typedef struct {
	const char *algorithm;
	const char *encoded_digest;
} zelk_http_digest;

/* An authentication challenge; params maps parameter names (no case) to values, NULL when none. */
typedef struct {
	const char *auth_scheme;
	zelk_stringmap *params;
} zelk_http_challenge;

typedef enum { ZELK_TRANSFER_ENCODING_IDENTITY = 0, ZELK_TRANSFER_ENCODING_CHUNKED = 1 } zelk_transfer_encoding;

/* Request option keys. */
typedef enum {
	ZELK_HTTP_KEEP_RESPONSE_HEADER = 2009,
	ZELK_HTTP_USER_DATA = 2019,
	ZELK_HTTP_IGNORE_CONTENT_LENGTH = 2020
} zelk_http_request_key;

typedef struct zelk_http_request_st zelk_http_request;
typedef struct zelk_http_response_st zelk_http_response;
typedef struct zelk_http_connection_st zelk_http_connection;

/* Called once the response header is parsed; the result is ignored. */
typedef int (*zelk_http_header_callback)(zelk_http_response *resp, void *user_data);
/* Receives the decoded body piece by piece; the result is ignored. */
typedef int (*zelk_http_body_callback)(zelk_http_response *resp, void *user_data, const char *data, size_t length);

struct zelk_http_request_st {
	zelk_vector *headers; /* of zelk_http_header_param, in sending order; owns them */
	const char *body;     /* owned */
	zelk_http_header_callback header_callback;
	zelk_http_body_callback body_callback;
	void *user_data;
	void *header_user_data;
	void *body_user_data;
	zelk_buffer esc_resource; /* escaped path and query, without the leading '/' */
	zelk_buffer esc_host;     /* escaped host, an IPv6 address in brackets */
	size_t body_length;
	int32_t stream_id;
	zelk_iri_scheme scheme;
	char resource_storage[256];
	char host_storage[64];
	char method[8];
	unsigned int response_keepheader : 1, response_ignorelength : 1, debug_skip_body : 1;
	int64_t request_start;        /* ms since the epoch */
	int64_t first_response_start; /* ms since the epoch */
};

struct zelk_http_response_st {
	zelk_http_request *req; /* not owned */
	zelk_vector *links;      /* of zelk_http_link (3xx only) */
	zelk_vector *digests;    /* of zelk_http_digest */
	zelk_vector *cookies;    /* of zelk_cookie */
	zelk_vector *challenges; /* of zelk_http_challenge */
	zelk_hpkp *hpkp;
	const char *content_type;
	const char *content_type_encoding;
	const char *content_filename;
	const char *location;
	const char *etag;
	zelk_buffer *header;
	zelk_buffer *body;
	int64_t response_end;
	int64_t content_length;
	int64_t cur_downloaded;
	int64_t reported_downloaded;
	int64_t last_modified;
	int64_t hsts_maxage;
	char reason[32];
	int32_t icy_metaint;
	int16_t major;
	int16_t minor;
	int16_t code;
	int transfer_encoding; /* zelk_transfer_encoding */
	int8_t content_encoding; /* zelk_content_encoding */
	bool hsts_include_subdomains;
	bool keep_alive;
	unsigned int content_length_valid : 1, length_inconsistent : 1, hsts : 1, csp : 1;
};

/* A request for the IRI with a "Host" header (carrying ":port" for a port that is not the
 * scheme's default). NULL when memory runs out, or for a method longer than 7 characters or
 * holding CR or LF (logged). */
zelk_http_request *zelk_http_create_request(const zelk_iri *iri, const char *method);
zelk_http_request *zelk_http_request_set_header_cb(zelk_http_request *req, zelk_http_header_callback cb,
						   void *user_data);
zelk_http_request *zelk_http_request_set_body_cb(zelk_http_request *req, zelk_http_body_callback cb, void *user_data);
void zelk_http_request_set_int(zelk_http_request *req, int key, int value);
/* 0 or 1; -1 for an unknown key. */
int zelk_http_request_get_int(zelk_http_request *req, int key);
void zelk_http_request_set_ptr(zelk_http_request *req, int key, void *value);
void *zelk_http_request_get_ptr(zelk_http_request *req, int key);
/* Takes ownership of body; adds "Content-Type" first when mimetype is given. */
zelk_http_request *zelk_http_request_set_body(zelk_http_request *req, const char *mimetype, char *body, size_t length);
/* 0; ZELK_E_NO_MEMORY, or ZELK_E_INVALID_VALUE for a name or value holding CR, LF or NUL.
 * On failure the header list is as it was. */
int zelk_http_add_header(zelk_http_request *req, const char *name, const char *value);
int zelk_http_add_header_printf(zelk_http_request *req, const char *name, const char *fmt, ...) ZELK_GCC_PRINTF(3, 4);
int zelk_http_add_header_vprintf(zelk_http_request *req, const char *name, const char *fmt, va_list args)
	ZELK_GCC_PRINTF(3, 0);
int zelk_http_add_header_param(zelk_http_request *req, const zelk_http_header_param *param);

void zelk_http_free_request(zelk_http_request **req);
/* Leaves the request alive. */
void zelk_http_free_response(zelk_http_response **resp);
/* Element destructors: take the element itself. */
void zelk_http_free_param(zelk_http_header_param *param);
void zelk_http_free_link(zelk_http_link *link);
void zelk_http_free_digest(zelk_http_digest *digest);
void zelk_http_free_challenge(zelk_http_challenge *challenge);
void zelk_http_free_links(zelk_vector **links);
void zelk_http_free_digests(zelk_vector **digests);
void zelk_http_free_challenges(zelk_vector **challenges);
void zelk_http_free_cookies(zelk_vector **cookies);
void zelk_http_free_hpkp_entries(zelk_hpkp **hpkp);

/* Connection accessors; conn must not be NULL. */
const char *zelk_http_get_host(const zelk_http_connection *conn);
uint16_t zelk_http_get_port(const zelk_http_connection *conn);
int zelk_http_get_scheme(const zelk_http_connection *conn);
int zelk_http_get_protocol(const zelk_http_connection *conn);
/* The TCP connection under it; NULL while there is none. */
zelk_tcp *zelk_http_get_tcp(const zelk_http_connection *conn);
/* The plain proxy the connection goes through, borrowed from the proxy list (valid until the
 * list is replaced); NULL for a direct connection or a tunnel. */
const zelk_iri *zelk_http_get_proxy(const zelk_http_connection *conn);
/* 1 when the peer sent GOAWAY: no new request may be sent. */
int zelk_http_connection_receive_only(const zelk_http_connection *conn);

/* ---- HTTP response header parsing ---- */

/* A response from a header block (without the blank line), which is modified in place; NULL
 * when there is no status line or memory runs out. */
zelk_http_response *zelk_http_parse_response_header(char *text);
/* 0 recognised, -1 not recognised, ZELK_E_NO_MEMORY, ZELK_E_INVALID_VALUE for NULL. Name and
 * value need not be NUL-terminated. */
int zelk_http_parse_header_line(zelk_http_response *resp, const char *name, size_t name_length, const char *value,
				size_t value_length);

int zelk_http_isseparator(char c);
int zelk_http_istoken(char c);
/* The parsers return the position after what they read; texts handed out are new heap strings. */
const char *zelk_http_parse_token(const char *s, const char **token);
const char *zelk_http_parse_quoted_string(const char *s, const char **text);
const char *zelk_http_parse_param(const char *s, const char **name, const char **value);
const char *zelk_http_parse_name(const char *s, const char **name);
const char *zelk_parse_name_fixed(const char *s, const char **name, size_t *name_length);
/* Appends a copy of the record (sharing its texts) to the vector, created on first use. */
int zelk_http_add_param(zelk_vector **params, zelk_http_header_param *param);

const char *zelk_http_parse_content_type(const char *s, const char **type, const char **charset);
/* The file name keeps only what follows its last '/' or '\'; "", "." and ".." are no name. */
const char *zelk_http_parse_content_disposition(const char *s, const char **filename);
/* NULL when '<' has no matching '>'. */
const char *zelk_http_parse_link(const char *s, zelk_http_link *link);
const char *zelk_http_parse_digest(const char *s, zelk_http_digest *digest);
const char *zelk_http_parse_challenge(const char *s, zelk_http_challenge *challenge);
const char *zelk_http_parse_challenges(const char *s, zelk_vector *challenges);
const char *zelk_http_parse_location(const char *s, const char **location);
const char *zelk_http_parse_etag(const char *s, const char **etag);
const char *zelk_http_parse_transfer_encoding(const char *s, int *transfer_encoding);
const char *zelk_http_parse_content_encoding(const char *s, char *content_encoding);
const char *zelk_http_parse_connection(const char *s, bool *keep_alive);
const char *zelk_http_parse_strict_transport_security(const char *s, int64_t *maxage, bool *include_subdomains);
/* Fills the set from a Public-Key-Pins value: max-age, includeSubDomains and one pin per
 * "pin-<hash>" parameter. */
const char *zelk_http_parse_public_key_pins(const char *s, zelk_hpkp *hpkp);
/* Seconds since the epoch, 0 when the text is no date (logged). */
int64_t zelk_http_parse_full_date(const char *s);
/* "Sun, 06 Nov 1994 08:49:37 GMT", cut to size-1 characters; returns buf. */
char *zelk_http_print_date(int64_t t, char *buf, size_t size);

/* ---- HTTP/1.1 connections, proxies and message exchange ---- */

/* Sees each connection's response once its header is read; resp is NULL after a certificate
 * error at connect. */
typedef void (*zelk_server_stats_callback)(zelk_http_connection *conn, zelk_http_response *resp);

/* Always 0; only the first call does anything. The module also sets itself up on first use. */
int zelk_http_init(void);
void zelk_http_exit(void);
/* NULL removes the callback. */
void zelk_server_set_stats_callback(zelk_server_stats_callback fn);

/* Comma-separated proxy URLs in the given charset, replacing the previous list; returns the
 * number of usable proxies (0 leaves no list, also for NULL). Only while no connection opens. */
int zelk_http_set_http_proxy(const char *list, const char *encoding);
int zelk_http_set_https_proxy(const char *list, const char *encoding);
/* Comma-separated hosts, ".suffix" patterns and address/bits ranges; 0, or -1 for NULL (which
 * clears the list). */
int zelk_http_set_no_proxy(const char *list, const char *encoding);
const zelk_vector *zelk_http_get_no_proxy(void);
/* 1 when host is to be reached without a proxy. */
int zelk_http_match_no_proxy(const zelk_vector *patterns, const char *host);

/* 0 with *conn set; ZELK_E_INVALID_VALUE for a NULL conn, ZELK_E_NO_MEMORY, -1 when no proxy
 * could be taken, or the connect or tunnel error; *conn is then NULL. */
int zelk_http_open(zelk_http_connection **conn, const zelk_iri *iri);
/* Accepts NULL and a pointer to NULL; leaves the pending requests to their owners. */
void zelk_http_close(zelk_http_connection **conn);
/* 0, or -1 when the request was not written whole (it is then not pending). */
int zelk_http_send_request(zelk_http_connection *conn, zelk_http_request *req);
/* Replaces buf's contents with the request as sent; proxied asks for an absolute URI with port.
 * Returns the length. */
ssize_t zelk_http_request_to_buffer(zelk_http_request *req, zelk_buffer *buf, int proxied, int port);
/* The response to the oldest pending request, its body already handed to the body callback;
 * NULL when no header could be read. A cut or overlong body sets length_inconsistent. */
zelk_http_response *zelk_http_get_response_cb(zelk_http_connection *conn);
/* The same; for GET with a collected body and length_inconsistent clear, content_length is the
 * body's length. */
zelk_http_response *zelk_http_get_response(zelk_http_connection *conn);
/* Stops body reading on conn, or on every connection for NULL; nothing undoes it. Safe from
 * another thread or a signal handler. It also ends a connect, read or write already waiting on
 * the connection within about 50 ms: those waits run in 50 ms slices that look at both flags in
 * between (no descriptor to wake, so a signal handler only sets a flag). An aborted header read
 * gives no response, an aborted body a response marked length_inconsistent. The name look-up
 * before a connect is not cut short. */
void zelk_http_abort_connection(zelk_http_connection *conn);

/* ---- HTTP/2 exchange ---- */

/* Sets up the HTTP/2 client session of a connection on which "h2" was chosen; nothing is written
 * yet. 0; ZELK_E_INVALID_VALUE when the session cannot be created or its settings not
 * submitted, ZELK_E_NO_MEMORY, or the negative nghttp2 result of raising the connection's
 * receive window. The caller then closes the connection. */
int zelk_http2_open(zelk_http_connection *conn);
/* Ends the session at once (nothing more is sent) and frees the responses not handed out and
 * those of streams still open; the requests stay their owners'. Called by zelk_http_close;
 * accepts NULL and a pointer to NULL. */
void zelk_http2_close(zelk_http_connection **conn);
/* Submits the request as a new stream; it goes out with the next receive. 0, or -1 when it could
 * not be submitted (it is then not pending). */
int zelk_http2_send_request(zelk_http_connection *conn, zelk_http_request *req);
/* Drives the session until some stream has closed and returns its response (in closing order:
 * resp->req names the request it answers), its body already handed to the body callback. NULL
 * when nothing is pending, or when the peer closes, a read fails or times out, the session ends
 * or the connection is aborted first. A stream reset after its final header gives a response
 * marked length_inconsistent, one reset before it a response of code 0 (no answer). When
 * stats_callback is given it sees the response, or NULL when there is none or it has code 0. */
zelk_http_response *zelk_http2_get_response_cb(zelk_http_connection *conn, zelk_server_stats_callback stats_callback);

/* ---- Content decoding ---- */

/* HTTP content codings. */
typedef enum {
	ZELK_CONTENT_ENCODING_IDENTITY = 0,
	ZELK_CONTENT_ENCODING_GZIP = 1,
	ZELK_CONTENT_ENCODING_DEFLATE = 2,
	ZELK_CONTENT_ENCODING_XZ = 3,
	ZELK_CONTENT_ENCODING_LZMA = 4,
	ZELK_CONTENT_ENCODING_BZIP2 = 5,
	ZELK_CONTENT_ENCODING_BROTLI = 6,
	ZELK_CONTENT_ENCODING_ZSTD = 7,
	ZELK_CONTENT_ENCODING_LZIP = 8
} zelk_content_encoding;

/* A streaming decoder of one content coding. */
typedef struct zelk_decompressor_st zelk_decompressor;
/* Receives decoded bytes, in pieces of at most 10240 bytes; the result is ignored. */
typedef int (*zelk_decompress_sink)(void *context, const char *data, size_t length);
typedef void (*zelk_decompress_error_handler)(zelk_decompressor *decoder, int code);

/* A decoder for the coding; identity, lzip and unknown values pass the bytes through.
 * NULL when memory runs out or the coding's library cannot be set up (logged). */
zelk_decompressor *zelk_decompress_open(int encoding, zelk_decompress_sink sink, void *context);
/* Decodes the next piece of the body; always 0. A failure is logged and handed to the error
 * handler. Several gzip members, xz streams or bzip2 streams in a row are all decoded; other
 * bytes after the end of the data are ignored. */
int zelk_decompress(zelk_decompressor *decoder, const char *data, size_t length);
void zelk_decompress_close(zelk_decompressor *decoder);
void zelk_decompress_set_error_handler(zelk_decompressor *decoder, zelk_decompress_error_handler handler);
void *zelk_decompress_get_context(zelk_decompressor *decoder);
/* 0 to 8 for the exact coding names ("none" is identity), -1 otherwise. */
int zelk_content_encoding_by_name(const char *name);
/* NULL outside 0 to 8. */
const char *zelk_content_encoding_to_name(int encoding);

/* ---- TLS sessions and settings ---- */

/* The file formats of certificates and keys. */
typedef enum { ZELK_SSL_FORMAT_PEM = 0, ZELK_SSL_FORMAT_DER = 1 } zelk_ssl_format;

/* Keys of the process-wide TLS settings (12 is not a key). */
typedef enum {
	ZELK_SSL_SECURE_PROTOCOL = 1,
	ZELK_SSL_CA_DIRECTORY = 2,
	ZELK_SSL_CA_CERTIFICATE = 3,
	ZELK_SSL_CERTIFICATE = 4,
	ZELK_SSL_PRIVATE_KEY = 5,
	ZELK_SSL_CA_CERTIFICATE_TYPE = 6,
	ZELK_SSL_CERTIFICATE_TYPE = 7,
	ZELK_SSL_PRIVATE_KEY_TYPE = 8,
	ZELK_SSL_CHECK_CERTIFICATE = 9,
	ZELK_SSL_CHECK_HOSTNAME = 10,
	ZELK_SSL_PRINT_INFO = 11,
	ZELK_SSL_CRL_FILE = 13,
	ZELK_SSL_OCSP_STAPLING = 14,
	ZELK_SSL_OCSP_SERVER = 15,
	ZELK_SSL_OCSP = 16,
	ZELK_SSL_OCSP_CACHE = 17,
	ZELK_SSL_ALPN = 18,
	ZELK_SSL_SESSION_CACHE = 19,
	ZELK_SSL_HPKP_CACHE = 20,
	ZELK_SSL_OCSP_NONCE = 21,
	ZELK_SSL_OCSP_DATE = 22,
	ZELK_SSL_PRINT_CERT_ERRORS = 23,
	ZELK_SSL_FLAG_24 = 24
} zelk_ssl_config_key;

/* Protocol versions as the statistics report them; -1 unknown. */
typedef enum {
	ZELK_TLS_VERSION_SSL3 = 1,
	ZELK_TLS_VERSION_TLS1_0 = 2,
	ZELK_TLS_VERSION_TLS1_1 = 3,
	ZELK_TLS_VERSION_TLS1_2 = 4,
	ZELK_TLS_VERSION_TLS1_3 = 5
} zelk_tls_version;

/* One handshake, failed ones included (version -1, cert_chain_size 0). Valid during the
 * callback only. */
typedef struct {
	const char *hostname;
	const char *alpn_protocol; /* NULL when the server accepted none */
	int64_t duration_ms;
	int version;
	int cert_chain_size;
	uint8_t http_protocol; /* zelk_protocol */
	uint8_t false_start;
	uint8_t tfo;
	uint8_t resumed;
} zelk_tls_stats_data;
typedef void (*zelk_tls_stats_callback)(zelk_tls_stats_data *stats, void *ctx);

/* The OCSP outcome of one verified host. */
typedef struct {
	const char *hostname;
	int nvalid;
	int nrevoked;
	int nignored;
	int stapling;
} zelk_ocsp_stats_data;
typedef void (*zelk_ocsp_stats_callback)(zelk_ocsp_stats_data *stats, void *ctx);

/* Settings are made before the first connection and fixed by the first set-up; texts and
 * objects are borrowed (the caller keeps them alive). An unknown key is reported and changes
 * nothing. Strings: keys 1 to 5, 13, 15, 18 ("h2,http/1.1" by default; NULL offers no ALPN). */
void zelk_ssl_set_config_string(int key, const char *value);
/* Objects: keys 17, 19, 20. */
void zelk_ssl_set_config_object(int key, void *value);
/* Formats (keys 6 to 8, zelk_ssl_format) keep the low byte; switches are on when the low byte
 * is not 0, key 21 when the value is not 0. */
void zelk_ssl_set_config_int(int key, int value);
/* One-time set-up of trust store, CRL, client key and priorities; later calls do nothing. */
void zelk_ssl_init(void);
/* Undoes zelk_ssl_init, so the next use sets up again with the settings then current; the
 * library-wide deinit calls it. */
void zelk_ssl_deinit(void);
/* Runs the handshake on the connection's socket. 0 or a negative zelk_error_code:
 * ZELK_E_INVALID_VALUE for NULL, ZELK_E_NO_MEMORY, ZELK_E_TIMEOUT (each wait is bounded by the
 * connect time-out, or without one by the read time-out), ZELK_E_CONNECT (also when the ALPN
 * setting lacks "http/1.1" and the server chose none, or an abort ended a wait),
 * ZELK_E_HANDSHAKE, ZELK_E_CERTIFICATE. */
int zelk_ssl_open(zelk_tcp *tcp);
/* Sends close-notify (while the socket takes it within a short wait), frees the session and
 * clears the pointer. NULL or a NULL session is ignored. */
void zelk_ssl_close(void **session);
/* Bytes; 0 on time-out and after the peer's close-notify; -1 on error (also a TCP close
 * without close-notify). */
ssize_t zelk_ssl_read_timeout(void *session, char *buf, size_t count, int timeout);
/* Bytes; 0 on time-out or when the record could not be sent yet; -1 on error. */
ssize_t zelk_ssl_write_timeout(void *session, const char *buf, size_t count, int timeout);
/* NULL switches the callback off. Callbacks may run in several threads at once. */
void zelk_ssl_set_stats_callback_tls(zelk_tls_stats_callback fn, void *ctx);
void zelk_ssl_set_stats_callback_ocsp(zelk_ocsp_stats_callback fn, void *ctx);
/* The default CA directory, kept for the process. */
const char *zelk_ssl_default_cert_dir(void);
/* The default CA bundle when it is a regular file now, else NULL. */
const char *zelk_ssl_default_ca_bundle_path(void);


/* ---- HTTP authentication ---- */

/* Answers one Basic or Digest challenge by appending "Authorization" (or, with proxied set,
 * "Proxy-Authorization") to the request. Digest takes MD5, SHA-256 and their "-sess" forms and
 * qop "auth" or "auth-int" (the body hashed into HA2); an unsupported qop or algorithm is
 * logged and adds nothing. Nothing is added for a NULL challenge, another scheme, a Digest
 * challenge without realm or nonce, or when memory runs out. NULL user name or password count
 * as "". */
void zelk_http_add_credentials(zelk_http_request *req, const zelk_http_challenge *challenge, const char *username,
			       const char *password, int proxied);

/* ---- Cookie store and cookie file ---- */

typedef struct zelk_cookie_db_st zelk_cookie_db;

/* One cookie; the record owns its four texts (hook heap blocks). */
struct zelk_cookie_st {
	char *name;
	char *value;
	char *domain; /* lower case without a leading '.' once normalised; never NULL after
		       * normalisation against a request */
	char *path;   /* never NULL after normalisation against a request */
	int64_t expires;     /* seconds since the epoch; 0: a session cookie */
	int64_t maxage;      /* absolute expiry from Max-Age (1 for Max-Age 0 or less); 0: none */
	int64_t last_access; /* the creation time; nothing updates it */
	int64_t creation;
	uint32_t sort_age; /* insertion number given by the store */
	unsigned int domain_dot : 1, normalized : 1, persistent : 1, host_only : 1, secure_only : 1,
		http_only : 1,
		/* set by normalisation: the Domain attribute named the request host itself, so a
		 * public-suffix host keeps the cookie as a host-only one */
		domain_is_host : 1,
		/* read from a cookie file, not received: a later row of a file may replace it */
		from_file : 1;
};

/* Clears the record, or allocates a zero-filled one for NULL (NULL when memory runs out), and
 * sets creation and last_access to now. */
zelk_cookie *zelk_cookie_init(zelk_cookie *cookie);
/* Frees the texts; the record stays. */
void zelk_cookie_deinit(zelk_cookie *cookie);
void zelk_cookie_free(zelk_cookie **cookie);
/* The same for a record given directly: the destructor of cookie vectors. */
void cookie_free(void *cookie);

/* Parses a Set-Cookie value into a new cookie stored through cookie (freed when cookie is
 * NULL); *cookie is NULL for a value without a name or '=' (logged). Returns the position where
 * parsing stopped. */
const char *zelk_cookie_parse_setcookie(const char *s, zelk_cookie **cookie);
/* The same, as the header parser names it. */
const char *zelk_http_parse_setcookie(const char *s, zelk_cookie **cookie);
/* Checks and completes a received cookie against the request that it answered (domain, host-only
 * flag, default path, name prefixes); without an IRI (a cookie file's row) only expiry and
 * domain case. 0 and the normalized flag set, or -1 (logged to debug). */
int cookie_normalize_cookie(const zelk_iri *iri, zelk_cookie *cookie);
int zelk_cookie_normalize(const zelk_iri *iri, zelk_cookie *cookie);
/* Normalises each cookie of the vector; returns the vector's size. A cookie that failed stays
 * without the normalized flag and the store drops it. */
int zelk_cookie_normalize_cookies(const zelk_iri *iri, const zelk_vector *cookies);
/* Whether a cookie of domain goes to host: the same text, or host ends with "." and domain
 * and is not an IP address. */
bool cookie_domain_match(const char *domain, const char *host);
/* Whether cookie_path covers request_path; both are read with a leading '/', given or not
 * (NULL request path: "/"). */
bool cookie_path_match(const char *cookie_path, const char *request_path);
/* The cookie in Set-Cookie form; "(null)" for NULL. NULL when memory runs out. */
char *zelk_cookie_to_setcookie(const zelk_cookie *cookie);

struct psl_ctx_st;

/* The cookies of a run. */
struct zelk_cookie_db_st {
	zelk_vector *cookies;   /* of zelk_cookie in domain, name, path order; owns them */
	struct psl_ctx_st *psl; /* public-suffix list; NULL: no suffix test */
	zelk_thread_mutex mutex; /* guards cookies and age */
	uint32_t age;           /* counter of newly stored cookies */
	unsigned int keep_session_cookies : 1;
};

/* Clears the record or allocates one (NULL when memory runs out), with the newest public-suffix
 * list that the platform has. */
zelk_cookie_db *zelk_cookie_db_init(zelk_cookie_db *db);
void zelk_cookie_db_deinit(zelk_cookie_db *db);
void zelk_cookie_db_free(zelk_cookie_db **db);
/* Replaces the public-suffix list with the file's; NULL drops the list. 0; -1 for a NULL
 * database, or for a file that does not load (logged; the old list stays). */
int zelk_cookie_db_load_psl(zelk_cookie_db *db, const char *fname);
void zelk_cookie_set_keep_session_cookies(zelk_cookie_db *db, bool keep);
/* -1 when a list is loaded and the cookie is a domain cookie (not host-only) of a public
 * suffix, else 0. */
int zelk_cookie_check_psl(const zelk_cookie_db *db, const zelk_cookie *cookie);
/* Takes the cookie in every case. 0 stored, ZELK_E_INVALID_VALUE when refused (and freed): NULL,
 * not normalised, or a domain cookie of a public suffix (which becomes host-only instead when
 * its Domain named the host itself). A cookie with the same domain, name and path replaces the
 * stored one and keeps its creation time and place. */
int zelk_cookie_store_cookie(zelk_cookie_db *db, zelk_cookie *cookie);
/* Stores each cookie of the vector and empties it; a NULL db leaves the vector as it is. */
void zelk_cookie_store_cookies(zelk_cookie_db *db, zelk_vector *cookies);
/* The value of the Cookie header for a request of iri: the cookies that match, longest path
 * first, then the earliest stored. NULL when none matches, for NULL arguments or when memory
 * runs out. */
char *zelk_cookie_create_request_header(zelk_cookie_db *db, const zelk_iri *iri);
/* Merges the cookie file into the store under the file's lock. A file row never replaces a
 * cookie received in this run. 0 (also for a missing file, or a NULL db or empty name); -1 when
 * the file could not be read whole (logged). */
int zelk_cookie_db_load(zelk_cookie_db *db, const char *fname);
/* Merges the file's current rows (as load does), then writes every cookie that has not expired
 * (session cookies only with keep_session_cookies) into the file, mode 0600. 0; -1 for NULL
 * arguments or when the file could not be read or written (logged; the old file stays). */
int zelk_cookie_db_save(zelk_cookie_db *db, const char *fname);
/* The callbacks of zelk_update_file that load and save use; context is the zelk_cookie_db. */
int cookie_db_load(void *db, FILE *fp);
int cookie_db_save(void *db, FILE *fp);

/* ---- HSTS store ---- */

typedef struct zelk_hsts_db_st zelk_hsts_db;

/* Replacement operations of the HSTS store: while a table is set, every operation below that
 * has a slot calls it with its own arguments and returns its result; a NULL slot leaves that
 * operation to the store. */
typedef struct {
	int (*host_match)(const zelk_hsts_db *db, const char *host, uint16_t port);
	zelk_hsts_db *(*init)(zelk_hsts_db *db, const char *fname);
	void (*deinit)(zelk_hsts_db *db);
	void (*free)(zelk_hsts_db **db);
	void (*add)(zelk_hsts_db *db, const char *host, uint16_t port, int64_t maxage, bool include_subdomains);
	int (*load)(zelk_hsts_db *db);
	int (*save)(zelk_hsts_db *db);
} zelk_hsts_plugin;

/* Process-wide; NULL switches forwarding off. Set it before other threads use a store. */
void zelk_hsts_set_plugin(const zelk_hsts_plugin *table);

/* Clears the record or allocates one, with a copy of fname (may be NULL). NULL when memory
 * runs out (nothing is left allocated). */
zelk_hsts_db *zelk_hsts_db_init(zelk_hsts_db *db, const char *fname);
/* Replaces the file name with a copy (NULL: none). 0, or ZELK_E_NO_MEMORY (the old name stays),
 * ZELK_E_INVALID_VALUE for a NULL database. */
int zelk_hsts_db_set_fname(zelk_hsts_db *db, const char *fname);
/* Frees the name and every entry. NULL is accepted. */
void zelk_hsts_db_deinit(zelk_hsts_db *db);
void zelk_hsts_db_free(zelk_hsts_db **db);
/* Stores the rule for host and port (0 means 443), created now: maxage 0 (or outside
 * 1 .. 0x3ffffffffffffffe) removes it; an entry of the same host and port takes the new values
 * when it is older or differs in maxage or include_subdomains. Nothing for a NULL database or
 * host, or when memory runs out. */
void zelk_hsts_db_add(zelk_hsts_db *db, const char *host, uint16_t port, int64_t maxage, bool include_subdomains);
/* 1 when an unexpired rule covers host and port (80 is looked up as 443): the host's own, or a
 * parent domain's with include_subdomains; else 0, also for a NULL database or host. */
int zelk_hsts_host_match(const zelk_hsts_db *db, const char *host, uint16_t port);
/* Merges the file into the store under the file's lock; a file row replaces an entry only when
 * it was created later. An unchanged file (same device, inode, size and modification time to
 * the nanosecond as at the last load) is not read again. 0, also for a missing file or a NULL
 * or empty file name; -1 for a NULL database or when the file could not be read whole
 * (logged). */
int zelk_hsts_db_load(zelk_hsts_db *db);
/* Merges the file's current rows (as load does), then writes every entry into a new file that
 * replaces it (an empty file for an empty store). 0; -1 for a NULL database or file name or
 * when the file could not be read or written (logged; the old file stays). */
int zelk_hsts_db_save(zelk_hsts_db *db);
/* The callbacks of zelk_update_file that load and save use; context is the zelk_hsts_db. */
int hsts_db_load(void *db, FILE *fp);
int hsts_db_save(void *db, FILE *fp);

/* ---- HPKP pins and store ---- */

typedef struct zelk_hpkp_db_st zelk_hpkp_db;

/* Outcome of a connection's pin check. */
typedef enum { HPKP_NO = 0, HPKP_MATCH = 1, HPKP_NOMATCH = 2, HPKP_ERROR = 3 } zelk_hpkp_result;

/* Replacement operations of the HPKP store: while a table is set, every database operation
 * below that has a slot calls it with its own arguments and returns its result (after add the
 * caller's pointer is cleared all the same); a NULL slot leaves that operation to the store. */
typedef struct {
	zelk_hpkp_db *(*init)(zelk_hpkp_db *db, const char *fname);
	void (*deinit)(zelk_hpkp_db *db);
	void (*free)(zelk_hpkp_db **db);
	int (*check_pubkey)(zelk_hpkp_db *db, const char *host, const void *pubkey, size_t pubkeysize);
	void (*add)(zelk_hpkp_db *db, zelk_hpkp **hpkp);
	int (*load)(zelk_hpkp_db *db);
	int (*save)(zelk_hpkp_db *db);
} zelk_hpkp_plugin;

/* Process-wide; NULL switches forwarding off. Set it before other threads use a store. */
void zelk_hpkp_set_plugin(const zelk_hpkp_plugin *table);

/* A host's pin set. A new one is empty and created now; NULL when memory runs out. */
zelk_hpkp *zelk_hpkp_new(void) ZELK_GCC_MALLOC;
/* Frees the set with its host and pins; the destructor of the store's table. NULL is
 * accepted. */
void zelk_hpkp_free(zelk_hpkp *hpkp);
/* Replaces the host with a copy. 0, ZELK_E_NO_MEMORY (the old host stays),
 * ZELK_E_INVALID_VALUE for a NULL set. */
int zelk_hpkp_set_host(zelk_hpkp *hpkp, const char *host);
void zelk_hpkp_set_include_subdomains(zelk_hpkp *hpkp, bool include_subdomains);
/* Expires now + maxage for maxage in 1 .. 0x3ffffffffffffffe (and a clock in 0 ..
 * 0x3ffffffffffffffe); otherwise maxage and expiry become 0. */
void zelk_hpkp_set_maxage(zelk_hpkp *hpkp, int64_t maxage);
/* Appends a pin: hash_type (lower-cased, as the names are case-insensitive) and the Base64
 * digest, kept as given and decoded unchecked. The pin's index, or ZELK_E_NO_MEMORY,
 * ZELK_E_INVALID_VALUE for a NULL argument. */
int zelk_hpkp_pin_add(zelk_hpkp *hpkp, const char *hash_type, const char *pin_b64);
/* NULL, 0 and false for a NULL set. */
const char *zelk_hpkp_get_host(const zelk_hpkp *hpkp);
int64_t zelk_hpkp_get_maxage(const zelk_hpkp *hpkp);
bool zelk_hpkp_get_include_subdomains(const zelk_hpkp *hpkp);
int zelk_hpkp_get_n_pins(const zelk_hpkp *hpkp);
/* Fill one slot per pin (zelk_hpkp_get_n_pins slots each) with borrowed pointers into the set
 * and return the number of pins. */
int zelk_hpkp_get_pins_b64(const zelk_hpkp *hpkp, const char **hash_types, const char **b64s);
int zelk_hpkp_get_pins(const zelk_hpkp *hpkp, const char **hash_types, size_t *sizes, const void **digests);

/* Clears the record or allocates one, with a copy of fname (may be NULL). NULL when memory
 * runs out (nothing is left allocated). */
zelk_hpkp_db *zelk_hpkp_db_init(zelk_hpkp_db *db, const char *fname);
/* As zelk_hsts_db_set_fname. */
int zelk_hpkp_db_set_fname(zelk_hpkp_db *db, const char *fname);
void zelk_hpkp_db_deinit(zelk_hpkp_db *db);
void zelk_hpkp_db_free(zelk_hpkp_db **db);
/* Takes the set and clears *hpkp in every case. A set with maxage 0 or without pins removes
 * the host's set; otherwise it replaces the host's set (pins, times and flag) or is added. */
void zelk_hpkp_db_add(zelk_hpkp_db *db, zelk_hpkp **hpkp);
/* The pin check of one certificate's DER public key against the set of host or of the nearest
 * parent domain that has one (whose set counts only with include_subdomains): 1 a "sha256" pin
 * matches, 0 no pins apply (also for a NULL database or host), -2 pins apply and none
 * matches, -1 the digest could not be computed. Expiry is not looked at. */
int zelk_hpkp_db_check_pubkey(zelk_hpkp_db *db, const char *host, const void *pubkey, size_t pubkeysize);
/* As zelk_hsts_db_load (a file set replaces a set only when it was created later), but 0 also
 * for a NULL database. */
int zelk_hpkp_db_load(zelk_hpkp_db *db);
/* As zelk_hsts_db_save; sets without pins and expired sets are left out of the file. */
int zelk_hpkp_db_save(zelk_hpkp_db *db);
/* The callbacks of zelk_update_file that load and save use; context is the zelk_hpkp_db. */
int hpkp_db_load(void *db, FILE *fp);
int hpkp_db_save(void *db, FILE *fp);

/* ---- OCSP answer cache ---- */

typedef struct zelk_ocsp_db_st zelk_ocsp_db;

/* Replacement operations of the OCSP cache: while a table is set, every operation below that
 * has a slot calls it with its own arguments and returns its result; a NULL slot leaves that
 * operation to the cache. */
typedef struct {
	zelk_ocsp_db *(*init)(zelk_ocsp_db *db, const char *fname);
	void (*deinit)(zelk_ocsp_db *db);
	void (*free)(zelk_ocsp_db **db);
	bool (*fingerprint_in_cache)(const zelk_ocsp_db *db, const char *fingerprint, int *revoked);
	bool (*hostname_is_valid)(const zelk_ocsp_db *db, const char *hostname);
	void (*add_fingerprint)(zelk_ocsp_db *db, const char *fingerprint, int64_t maxage, bool valid);
	void (*add_host)(zelk_ocsp_db *db, const char *hostname, int64_t maxage);
	int (*load)(zelk_ocsp_db *db);
	int (*save)(zelk_ocsp_db *db);
} zelk_ocsp_plugin;

/* Process-wide; NULL switches forwarding off. Set it before other threads use a cache. */
void zelk_ocsp_set_plugin(const zelk_ocsp_plugin *table);

/* Clears the record or allocates one, with a copy of fname (the fingerprint file; the host file
 * is fname with "_hosts" appended; may be NULL). NULL when memory runs out (nothing is left
 * allocated). */
zelk_ocsp_db *zelk_ocsp_db_init(zelk_ocsp_db *db, const char *fname);
/* As zelk_hsts_db_set_fname. */
int zelk_ocsp_db_set_fname(zelk_ocsp_db *db, const char *fname);
/* Frees the name and every entry. NULL is accepted. */
void zelk_ocsp_db_deinit(zelk_ocsp_db *db);
void zelk_ocsp_db_free(zelk_ocsp_db **db);
/* 1 when an answer for the certificate (lower-case hex SHA-256 fingerprint) has not expired;
 * then *revoked, when given, is 1 for a revoked and 0 for a good certificate. Else 0, also for
 * a NULL database or fingerprint. */
int zelk_ocsp_fingerprint_in_cache(const zelk_ocsp_db *db, const char *fingerprint, int *revoked);
/* 1 when the host is recorded, unexpired, as having a chain of good certificates, else 0 (also
 * for a NULL database or host). */
int zelk_ocsp_hostname_is_valid(const zelk_ocsp_db *db, const char *hostname);
/* Record an answer recorded now that expires at maxage (seconds since the epoch): 0 removes the
 * key's entry; a stored entry takes the new values only when it was recorded in an earlier
 * second. Nothing for a NULL database or key, or when memory runs out. */
void zelk_ocsp_db_add_fingerprint(zelk_ocsp_db *db, const char *fingerprint, int64_t maxage, bool valid);
void zelk_ocsp_db_add_host(zelk_ocsp_db *db, const char *hostname, int64_t maxage);
/* Merges the host file, then the fingerprint file, into the cache under each file's lock; both
 * files are read whole every time. -1 for a NULL database or a NULL or empty name, or when the
 * fingerprint file could not be read (logged); otherwise the result of the host file: 0 (also
 * for missing files) or the negative code of zelk_update_file (logged). */
int zelk_ocsp_db_load(zelk_ocsp_db *db);
/* Merges each file's current rows (as load does), then writes every entry of its map into a new
 * file that replaces it (an empty file for an empty map). Results as for load. */
int zelk_ocsp_db_save(zelk_ocsp_db *db);
/* The callbacks of zelk_update_file for the host file and the fingerprint file; context is the
 * zelk_ocsp_db. */
int ocsp_db_load_hosts(void *db, FILE *fp);
int ocsp_db_save_hosts(void *db, FILE *fp);
int ocsp_db_load_fingerprints(void *db, FILE *fp);
int ocsp_db_save_fingerprints(void *db, FILE *fp);

/* ---- TLS session cache ---- */

typedef struct zelk_tls_session_db_st zelk_tls_session_db;

/* One host's TLS session data. */
typedef struct {
	char *host;      /* the TLS server name */
	int64_t expires; /* created + maxage; 0 when maxage is 0 */
	int64_t created;
	int64_t maxage; /* 0: none (adding such an entry removes the host's entry) */
	size_t data_size;
	void *data; /* as the TLS library exported it; holds the session's secrets */
} zelk_tls_session;

/* Clears the record or allocates one (NULL when memory runs out) and sets created to now. */
zelk_tls_session *zelk_tls_session_init(zelk_tls_session *entry);
/* Frees host and data; the record stays. NULL is accepted. */
void zelk_tls_session_deinit(zelk_tls_session *entry);
/* Also frees the record: the destructor of the cache's table. NULL is accepted. */
void zelk_tls_session_free(zelk_tls_session *entry);
/* A new entry created now with copies of host and data; maxage (and expires) count only in
 * 1 .. 0x3ffffffffffffffe, else they are 0. NULL when memory runs out. */
zelk_tls_session *zelk_tls_session_new(const char *host, int64_t maxage, const void *data, size_t data_size)
	ZELK_GCC_MALLOC;
/* 0 when the host has unexpired data: *data (when given) receives a new heap copy to free with
 * zelk_free, *data_size (when given) its length. 1 otherwise, also for a NULL database or host,
 * or when the copy cannot be allocated. */
int zelk_tls_session_get(const zelk_tls_session_db *db, const char *host, void **data, size_t *data_size);
/* Clears the record or allocates one. NULL when memory runs out (nothing is left allocated). */
zelk_tls_session_db *zelk_tls_session_db_init(zelk_tls_session_db *db);
/* Frees every entry. NULL is accepted. */
void zelk_tls_session_db_deinit(zelk_tls_session_db *db);
void zelk_tls_session_db_free(zelk_tls_session_db **db);
/* Takes the entry in every case. With a maxage it replaces the host's entry (no age
 * comparison) and marks the cache changed; with maxage 0 it removes the host's entry (changed
 * when there was one). An entry without a host, or a NULL database, is freed unstored. */
void zelk_tls_session_db_add(zelk_tls_session_db *db, zelk_tls_session *entry);
/* 1 after an add or removal not yet saved, else 0 (also for NULL). */
int zelk_tls_session_db_changed(const zelk_tls_session_db *db);
/* Merges the file into the cache under the file's lock; a row replaces the host's entry. An
 * unchanged file (same device, inode, size and modification time to the nanosecond as at the
 * last load) is not read again. Loading one row into an empty cache leaves it
 * unchanged. 0, also for a missing file or a NULL database or NULL or empty name; -1 when the
 * file could not be read whole (logged). */
int zelk_tls_session_db_load(zelk_tls_session_db *db, const char *fname);
/* Merges the file's current rows (as load does), then writes every entry into a new file of
 * mode 0600 that replaces it (an empty file for an empty cache), and clears changed. 0; -1 for
 * a NULL database or a NULL or empty name, or when the file could not be read or written
 * (logged; the old file stays and changed is kept). */
int zelk_tls_session_db_save(zelk_tls_session_db *db, const char *fname);
/* The callbacks of zelk_update_file that load and save use; context is the
 * zelk_tls_session_db. */
int tls_session_db_load(void *db, FILE *fp);
int tls_session_db_save(void *db, FILE *fp);

/* ---- netrc credentials ---- */

/* One machine (or the "default") of a netrc file; the record owns its texts (hook heap blocks). */
typedef struct {
	char *host;     /* "default" for the default entry */
	char *login;    /* NULL when none was given */
	char *password; /* NULL when none was given; backslash escapes undone */
	uint16_t port;  /* 0 when none was given */
	unsigned int force : 1;
} zelk_netrc;

/* The entries of one netrc file keyed by host; each entry is its own key and value. */
typedef struct zelk_netrc_db_st zelk_netrc_db;
struct zelk_netrc_db_st {
	zelk_hashmap *entries;
};

/* Clears the record, or allocates a zero-filled one for NULL (NULL when memory runs out). */
zelk_netrc *zelk_netrc_init(zelk_netrc *netrc);
/* Frees the texts; the record stays. */
void zelk_netrc_deinit(zelk_netrc *netrc);
/* Frees texts and record; NULL accepted. Takes the record itself: the map's destructor. */
void zelk_netrc_free(zelk_netrc *netrc);
/* A new entry with copies of the texts, port 0 and force clear; NULL when memory runs out. */
zelk_netrc *zelk_netrc_new(const char *host, const char *login, const char *password) ZELK_GCC_MALLOC;

/* Clears the record, or allocates one for NULL, with an empty map; NULL when memory runs out. */
zelk_netrc_db *zelk_netrc_db_init(zelk_netrc_db *db);
/* Frees the map with every entry; the record stays. */
void zelk_netrc_db_deinit(zelk_netrc_db *db);
void zelk_netrc_db_free(zelk_netrc_db **db);
/* Takes ownership of netrc and stores it, replacing an entry for the same host. Without a
 * database, without a host or when memory runs out, the entry is freed. */
void zelk_netrc_db_add(zelk_netrc_db *db, zelk_netrc *netrc);
/* The entry stored for exactly that host (borrowed), or NULL (also for a NULL database). */
zelk_netrc *zelk_netrc_get(const zelk_netrc_db *db, const char *host);
/* Merges the entries of a netrc file into the database. Returns the number of entries the
 * database holds afterwards; ZELK_E_INVALID_VALUE for a NULL database or a NULL or empty name;
 * ZELK_E_OPEN_FILE when the file cannot be opened or a read fails (the entries read before a
 * read error stay); ZELK_E_NO_MEMORY (the entries stored before stay). Malformed content never
 * fails. */
int zelk_netrc_db_load(zelk_netrc_db *db, const char *fname);

/* ---- Library-wide settings ---- */

/* Keys of zelk_global_init, each followed by one value, as C callers pass it: "int" values are
 * read as int, all others as a pointer of the type named. "On" means not 0. */
typedef enum {
	ZELK_GLOBAL_DEBUG_STREAM = 1000,         /* FILE *: the debug logger writes to it */
	ZELK_GLOBAL_DEBUG_FUNC = 1001,           /* zelk_logger_func */
	ZELK_GLOBAL_DEBUG_FILE = 1002,           /* const char *: appended to, kept by reference */
	ZELK_GLOBAL_ERROR_STREAM = 1003,         /* FILE * */
	ZELK_GLOBAL_ERROR_FUNC = 1004,           /* zelk_logger_func */
	ZELK_GLOBAL_ERROR_FILE = 1005,           /* const char * */
	ZELK_GLOBAL_INFO_STREAM = 1006,          /* FILE * */
	ZELK_GLOBAL_INFO_FUNC = 1007,            /* zelk_logger_func */
	ZELK_GLOBAL_INFO_FILE = 1008,            /* const char * */
	ZELK_GLOBAL_DNS_CACHING = 1009,          /* int: on gives the default resolver a cache */
	ZELK_GLOBAL_COOKIE_SUFFIXES = 1010,      /* const char *: public-suffix file; turns cookies on */
	ZELK_GLOBAL_COOKIES_ENABLED = 1011,      /* int */
	ZELK_GLOBAL_COOKIE_FILE = 1012,          /* const char *: kept by reference; turns cookies on */
	ZELK_GLOBAL_COOKIE_DB = 1013,            /* read back only: the store made at init */
	ZELK_GLOBAL_KEEP_SESSION_COOKIES = 1014, /* int */
	ZELK_GLOBAL_BIND_ADDRESS = 1015,         /* const char *: "host", "host:port", "[ipv6]:port" */
	ZELK_GLOBAL_NET_FAMILY = 1016,           /* int: zelk_net_family */
	ZELK_GLOBAL_PREFERRED_FAMILY = 1017,     /* int: zelk_net_family */
	ZELK_GLOBAL_TCP_FASTOPEN = 1018,         /* int: accepted, no effect */
	ZELK_GLOBAL_BIND_INTERFACE = 1019        /* const char *: kept by reference */
} zelk_global_setting;

/* Sets up the library (console, random generator, HTTP module, sockets) and applies the
 * key/value list, which ends with key 0. Only the first call acts; later ones are counted for
 * zelk_global_deinit. An unknown key (ZELK_GLOBAL_COOKIE_DB included) is logged and ends the
 * walk: the keys before it stay applied and the sockets are not started. With cookies on and
 * a cookie file, a cookie store is made (read back with COOKIE_DB): it keeps session cookies
 * as KEEP_SESSION_COOKIES says, takes the COOKIE_SUFFIXES list when one is named, then loads
 * the file. Failing to start the sockets ends the process. */
void zelk_global_init(int key, ...);
/* Undoes zelk_global_init once it has been called as often as init; the last call saves the
 * cookie store into its file and frees it. */
void zelk_global_deinit(void);
/* The getters log an unknown key and answer 0 or NULL. */
/* COOKIES_ENABLED and KEEP_SESSION_COOKIES (0 or 1), NET_FAMILY and PREFERRED_FAMILY. */
int zelk_global_get_int(int key);
/* The loggers' streams and file names, COOKIE_FILE and COOKIE_DB. */
void *zelk_global_get_ptr(int key);
/* The loggers' callbacks. */
zelk_logger_func zelk_global_get_func(int key);

/* ---- Text spans of the document scanners ---- */

/* A pointer and a byte length, no terminator needed. In a scanner's result it points into the
 * caller's document, which must outlive the result. */
typedef struct {
	const char *p;
	size_t len;
} zelk_text_span;

/* ---- XML and HTML tokenizer ---- */

/* Event flags of the tokenizer's callback. An HTML script or style body comes as CONTENT|END. */
typedef enum {
	ZELK_XML_EVENT_BEGIN = 1, /* or-ed into the first event after a start tag's name */
	ZELK_XML_EVENT_CLOSE = 2, /* a start tag ended by '>' */
	ZELK_XML_EVENT_END = 4,   /* "/>" or an end tag */
	ZELK_XML_EVENT_ATTRIBUTE = 8,
	ZELK_XML_EVENT_CONTENT = 16,
	ZELK_XML_EVENT_COMMENT = 32,
	ZELK_XML_EVENT_PROCESSING = 128,
	ZELK_XML_EVENT_SPECIAL = 256 /* "<!" declarations */
} zelk_xml_event;

/* Hints: HTML mode (flat tag names, raw script and style bodies). Other bits are ignored. */
enum { ZELK_XML_MODE_HTML = 2 };

/* dir: the element path in XML mode ("/feed/entry"), the tag name in HTML mode (empty for
 * character data), NULL for comments, processing instructions and declarations. dir and attr
 * are the scanner's NUL-terminated copies, valid during the call; names and paths are cut to
 * 255 characters (HTML end tag names are whole). value points into the text, without
 * terminator, at offset pos; NULL, 0, 0 for events without a value (also for an attribute
 * with an empty value). */
typedef void (*zelk_xml_callback)(void *user_data, int flags, const char *dir, const char *attr, const char *value,
				  size_t length, size_t pos);

/* Scans the NUL-terminated text once; callback may be NULL. 0; ZELK_E_XML_PARSE when the text
 * ends (or a '/' is not followed by '>') where a tag name, an attribute value or the token
 * after an end tag's name is needed: at the outermost level in XML mode (inside an element the
 * scan goes on at the enclosing level), anywhere in HTML mode; ZELK_E_NO_MEMORY when the
 * nesting record cannot grow; ZELK_E_INVALID_VALUE for a NULL text. Other malformed input
 * just ends the scan with 0. */
int zelk_xml_parse_buffer(const char *text, zelk_xml_callback callback, void *user_data, int hints);
int zelk_html_parse_buffer(const char *text, zelk_xml_callback callback, void *user_data, int hints);
/* The whole file ("-" for standard input) read as zelk_read_file does and scanned when it is
 * not empty; failures are logged and nothing is scanned. */
void zelk_xml_parse_file(const char *fname, zelk_xml_callback callback, void *user_data, int hints);
void zelk_html_parse_file(const char *fname, zelk_xml_callback callback, void *user_data, int hints);

/* Decodes in place "&#N;" and "&#xH;" for 1 to 255 (one byte; a space becomes '+', the ';' is
 * optional) and &amp; &gt; &lt; &quot; &apos;; anything else stays as written. Returns text
 * when something was decoded, else NULL. */
char *zelk_xml_decode_entities_inline(char *text);

/* ---- HTML URL extraction ---- */

/* An element name with one of its attributes, or with NULL for the element as a whole. */
typedef struct {
	const char *name;
	const char *attribute;
} zelk_html_tag_filter;

/* One URL of a page. The spans point into the page. */
typedef struct {
	zelk_text_span url;
	zelk_text_span download; /* the a or area element's download name; p NULL when none */
	char attr[16];           /* attribute name ("style" in style attributes, empty in style
	                          * elements), cut to 15 characters */
	char tag[16];            /* element name, cut to 15 characters */
	bool link_inline;        /* a link whose rel names something the page itself uses */
} zelk_html_url;

typedef struct {
	zelk_vector *uris;   /* of zelk_html_url, in document order; NULL when there is none */
	char *encoding;      /* the charset the page declares, or NULL */
	zelk_text_span base; /* the last BASE href; p NULL when none */
	bool follow;         /* false when a robots meta element says nofollow or none */
} zelk_html_parse_result;

/* Every URL of the NUL-terminated page (which must outlive the result) that the downloader may
 * follow or link conversion may rewrite: the URL attributes, those that follow_tags names
 * ({element, NULL} for all of an element's attributes) minus those that ignore_tags names,
 * srcset candidates, and the URLs in style attributes and style elements. URL spans start in
 * increasing order and never overlap. Either vector may be NULL; their compare function
 * matches zelk_html_tag_filter keys. A NULL page gives an empty result. NULL only when memory
 * runs out for the record; a URL that memory runs out for is left out. */
zelk_html_parse_result *zelk_html_get_urls_inline(const char *page, const zelk_vector *follow_tags,
						 const zelk_vector *ignore_tags);
/* Accepts NULL and a pointer to NULL. */
void zelk_html_free_urls_inline(zelk_html_parse_result **result);

/* ---- CSS tokenizer and URL extraction ---- */

/* A URL of a style sheet: url(...) or the string after @import. The text is not terminated and
 * points into the caller's input; offset is the position of its first byte there. */
typedef void (*zelk_css_uri_callback)(void *user_data, const char *url, size_t length, size_t offset);
/* The name from @charset, not terminated, valid during the call. */
typedef void (*zelk_css_encoding_callback)(void *user_data, const char *encoding, size_t length);

/* Scans exactly length bytes of text, which need not be terminated; any bytes are accepted and
 * nothing is allocated. Either callback may be NULL. */
void zelk_css_parse_buffer(const char *text, size_t length, zelk_css_uri_callback uri_callback,
			   zelk_css_encoding_callback encoding_callback, void *user_data);
/* Reads the whole file ("-" for standard input) and scans it. A file that cannot be opened or
 * read is logged and nothing is scanned. */
void zelk_css_parse_file(const char *fname, zelk_css_uri_callback uri_callback,
			 zelk_css_encoding_callback encoding_callback, void *user_data);

/* ---- Sitemap, RSS and Atom scanners ---- */

/* Each scans a NUL-terminated XML document once and sets its out-parameters to vectors of
 * zelk_text_span records pointing into the document (trimmed of white space, not decoded),
 * NULL when nothing was found; a NULL document gives NULL. A span that cannot be allocated is
 * dropped; a malformed document gives what came before the fault. The vectors free their
 * spans with zelk_free. */
/* The loc values of /urlset/url/loc into *urls and of /sitemapindex/sitemap/loc into
 * *sitemap_urls; paths compared ASCII case-insensitively. */
void zelk_sitemap_get_urls_inline(const char *sitemap, zelk_vector **urls, zelk_vector **sitemap_urls);
/* The url, href, src, domain, xmlns and xmlns:* attributes of any element, and the text of
 * guid, link, comments and docs elements at any depth. */
void zelk_rss_get_urls_inline(const char *rss, zelk_vector **urls);
/* The href, uri, src, scheme, xmlns and xmlns:* attributes of any element, and the text of
 * icon, id and logo elements at any depth. */
void zelk_atom_get_urls_inline(const char *atom, zelk_vector **urls);

/* ---- robots.txt parser ---- */

/* The rules of one robots.txt for one client. */
typedef struct {
	zelk_vector *paths;    /* Disallow values: zelk_text_span, each over its own NUL-terminated
	                        * heap copy (span and copy are separate blocks); NULL for none */
	zelk_vector *sitemaps; /* Sitemap URLs as heap strings; NULL for none */
} zelk_robots;

/* Releases both vectors with their elements (whatever destructors they carry) and the record,
 * and sets *robots to NULL. NULL and a pointer to NULL do nothing. */
void zelk_robots_free(zelk_robots **robots);
/* Reads a NUL-terminated robots.txt for one client name ("zelk2/2.2.1" matches a group for
 * "zelk2"; NULL or "" applies only the '*' groups). Knows User-agent, Disallow and Sitemap;
 * every stored Disallow path begins with '/' (one is put in front where missing). Returns 0
 * with a new record in *robots, ZELK_E_INVALID_VALUE for a NULL or empty text or a NULL
 * robots, ZELK_E_NO_MEMORY when memory runs out; *robots is NULL after a failure. */
int zelk_robots_parse(zelk_robots **robots, const char *text, const char *client);
/* 0 for a NULL record. */
int zelk_robots_get_path_count(const zelk_robots *robots);
int zelk_robots_get_sitemap_count(const zelk_robots *robots);
/* NULL for a NULL record or an index out of range. */
const zelk_text_span *zelk_robots_get_path(const zelk_robots *robots, int index);
const char *zelk_robots_get_sitemap(const zelk_robots *robots, int index);

/* ---- Metalink parser ---- */

/* A digest of a Metalink file or piece. */
typedef struct {
	char type[16];      /* the digest name as written, such as "sha-256" */
	char hash_hex[129]; /* hex digits, either case: at most 128, so SHA-512 fits */
} zelk_metalink_hash;

typedef struct {
	zelk_metalink_hash hash;
	int64_t position; /* byte offset of the piece */
	int64_t length;
} zelk_metalink_piece;

typedef struct {
	zelk_iri *iri; /* owned */
	int priority;  /* 1 to 999999, smaller preferred */
	char location[8];
} zelk_metalink_mirror;

/* One file's description. Each vector holds heap records of its type, or is NULL. */
typedef struct {
	char *name;           /* sanitised file name, NULL when none was accepted */
	zelk_vector *mirrors; /* zelk_metalink_mirror */
	zelk_vector *hashes;  /* zelk_metalink_hash: whole-file digests */
	zelk_vector *pieces;  /* zelk_metalink_piece */
	int64_t size;         /* 0 when not given */
} zelk_metalink;

/* Releases the name, the three vectors with their elements (mirrors with their IRIs, whatever
 * destructors the vectors carry) and the record, and sets *metalink to NULL. NULL and a
 * pointer to NULL do nothing. */
void zelk_metalink_free(zelk_metalink **metalink);
/* Reads a Metalink description (version 3, 4 or a mixture) into a new record: the first file
 * element whose name is accepted gives the name, size, digests, pieces and mirrors; the others
 * are ignored. NULL for a NULL text, when the record cannot be allocated, or when the XML scan
 * fails (then "Error in parsing XML" goes to the error logger). A document cut inside the root
 * element gives what was read. */
zelk_metalink *zelk_metalink_parse(const char *text);
/* Sorts the mirrors by ascending priority; equal priorities in no set order. NULL does
 * nothing. */
void zelk_metalink_sort_mirrors(zelk_metalink *metalink);

#ifdef __cplusplus
}
#endif

#endif /* ZELK_H */
