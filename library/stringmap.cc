// The hash map with string keys: its own hash and compare functions, and the hash map's
// operations under string-typed names.
#include "private.h"

#include <cctype>

namespace {

// Runs a hash map over NUL-terminated string keys. The two create functions pair a hash with the
// compare that agrees with it, exact or case-blind, and the other calls forward to the generic
// map. Only browsing needs an adapter, since its callback takes a typed key. Both hashes read the
// key at once, so a key must not be NULL even though the compares accept one.
uint32_t hash_string(const void *key)
{
	uint32_t h = 0;
	// Reading bytes as unsigned gives the same hash whether char is signed or not. "ab" yields 97
	// * 101 + 98 = 9895; longer keys wrap modulo 2^32.
	for (auto p = static_cast<const unsigned char *>(key); *p; p++)
		h = h * 101 + *p;
	return h;
}

// Folds as zelk_strcasecmp does, so that keys equal to it hash alike.
uint32_t hash_string_nocase(const void *key)
{
	uint32_t h = 0;
	// tolower needs a value in unsigned char range and follows the C locale, so the locale must
	// not change while keys are stored. "Ab" and "aB" both give 9895.
	for (auto p = static_cast<const unsigned char *>(key); *p; p++)
		h = h * 101 + (unsigned char)tolower(*p);
	return h;
}

int compare_string(const void *a, const void *b)
{
	return zelk_strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

int compare_string_nocase(const void *a, const void *b)
{
	return zelk_strcasecmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// Carries the typed callback and its own context through the single context pointer of the generic
// browse.
struct browse_context {
	zelk_stringmap_browse_fn fn;
	void *ctx;
};

// Restores the key's type and hands the callback's result back unchanged.
int browse_adapter(void *ctx, const void *key, void *value)
{
	auto bc = static_cast<browse_context *>(ctx);
	return bc->fn(bc->ctx, static_cast<const char *>(key), value);
}

} // namespace

zelk_stringmap *zelk_stringmap_create(int buckets)
{
	return zelk_hashmap_create(buckets, hash_string, compare_string);
}

zelk_stringmap *zelk_stringmap_create_nocase(int buckets)
{
	return zelk_hashmap_create(buckets, hash_string_nocase, compare_string_nocase);
}

int zelk_stringmap_put(zelk_stringmap *map, const char *key, const void *value)
{
	return zelk_hashmap_put(map, key, value);
}

int zelk_stringmap_get(const zelk_stringmap *map, const char *key, void **value)
{
	return zelk_hashmap_get(map, key, value);
}

int zelk_stringmap_contains(const zelk_stringmap *map, const char *key)
{
	return zelk_hashmap_contains(map, key);
}

int zelk_stringmap_remove(zelk_stringmap *map, const char *key)
{
	return zelk_hashmap_remove(map, key);
}

int zelk_stringmap_remove_nofree(zelk_stringmap *map, const char *key)
{
	return zelk_hashmap_remove_nofree(map, key);
}

void zelk_stringmap_clear(zelk_stringmap *map)
{
	zelk_hashmap_clear(map);
}

void zelk_stringmap_free(zelk_stringmap **map)
{
	zelk_hashmap_free(map);
}

int zelk_stringmap_size(const zelk_stringmap *map)
{
	return zelk_hashmap_size(map);
}

int zelk_stringmap_browse(const zelk_stringmap *map, zelk_stringmap_browse_fn fn, void *ctx)
{
	if (!fn)
		return 0;
	// Lives in this stack frame, so the adapter may use it only until the browse returns.
	browse_context bc{fn, ctx};
	return zelk_hashmap_browse(map, browse_adapter, &bc);
}

// Replaces the compare but not the hash: keys the new compare calls equal must still hash alike. A
// case-blind compare over hash_string would not do, as "A" hashes to 65 and "a" to 97.
void zelk_stringmap_setcmpfunc(zelk_stringmap *map, zelk_stringmap_compare_fn compare)
{
	zelk_hashmap_setcmpfunc(map, compare);
}

int zelk_stringmap_sethashfunc(zelk_stringmap *map, zelk_stringmap_hash_fn hash)
{
	return zelk_hashmap_sethashfunc(map, hash);
}

void zelk_stringmap_set_key_destructor(zelk_stringmap *map, zelk_stringmap_key_destructor fn)
{
	zelk_hashmap_set_key_destructor(map, fn);
}

void zelk_stringmap_set_value_destructor(zelk_stringmap *map, zelk_stringmap_value_destructor fn)
{
	zelk_hashmap_set_value_destructor(map, fn);
}

void zelk_stringmap_set_load_factor(zelk_stringmap *map, float factor)
{
	zelk_hashmap_set_load_factor(map, factor);
}

void zelk_stringmap_set_resize_factor(zelk_stringmap *map, float factor)
{
	zelk_hashmap_set_resize_factor(map, factor);
}

zelk_stringmap_iterator *zelk_stringmap_iterator_alloc(zelk_stringmap *map)
{
	return zelk_hashmap_iterator_alloc(map);
}

void zelk_stringmap_iterator_free(zelk_stringmap_iterator **it)
{
	zelk_hashmap_iterator_free(it);
}

char *zelk_stringmap_iterator_next(zelk_stringmap_iterator *it, void **value)
{
	return static_cast<char *>(zelk_hashmap_iterator_next(it, value));
}
