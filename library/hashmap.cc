// The chained hash map.
#include "private.h"

#include <climits>
#include <cstdlib>

using entry = zelk_hashmap_entry;

namespace
{

// The entry count at which the table grows: factor 0.75 with 16 buckets gives 12, and with 1
// bucket gives 0. The negated test also sends a NaN to 0, and the upper bound is needed because
// converting a float beyond the int range is undefined.
int threshold_for(float load_factor, int buckets)
{
	float t = load_factor * (float)buckets;
	if (!(t > 0))
		return 0;
	return t >= (float)INT_MAX ? INT_MAX : (int)t;
}

// Returns the address of the slot, not its entry, so that callers can relink the chain's head. The
// modulo needs bucket_count to be at least 1, which zelk_hashmap_create ensures.
entry **bucket_of(const zelk_hashmap *map, uint32_t hash)
{
	return &map->buckets[hash % (uint32_t)map->bucket_count];
}

// The stored hash is compared first, which spares most calls of the compare function. That
// function gets the searched key first and the stored key second.
entry *find(const zelk_hashmap *map, const void *key, uint32_t hash)
{
	for (entry *e = *bucket_of(map, hash); e; e = e->next)
		if (e->hash == hash && (e->key == key || map->compare(key, e->key) == 0))
			return e;
	return nullptr;
}

// Releases what the map owned of an entry's key and value that is not among the blocks kept
// (the new key and value of a replacement), each block once: a block serving as both key and
// value goes to the key destructor when there is one, else to the value destructor.
void release(const zelk_hashmap *map, void *key, void *value, const void *keep1, const void *keep2)
{
	auto kept = [&](const void *p) { return p == keep1 || p == keep2; };
	if (key == value) {
		if (kept(key))
			return;
		if (map->key_destructor)
			map->key_destructor(key);
		else if (map->value_destructor && value)
			map->value_destructor(value);
		return;
	}
	if (map->key_destructor && !kept(key))
		map->key_destructor(key);
	if (map->value_destructor && value && !kept(value))
		map->value_destructor(value);
}

// Moves every entry into a new zeroed array of the given size; the hash is recomputed only
// when rehash is given.
bool redistribute(zelk_hashmap *map, int buckets, zelk_hashmap_hash_fn rehash)
{
	// Allocated before anything is moved, so a failure leaves the map exactly as it was.
	auto array = static_cast<entry **>(zelk_calloc((size_t)buckets, sizeof(entry *)));
	if (!array)
		return false;
	for (int i = 0; i < map->bucket_count; i++) {
		// The next entry is read first because relinking overwrites e->next. Entries are moved and
		// not copied, so pointers to them stay valid, though their order within a chain may
		// change.
		for (entry *e = map->buckets[i], *next; e; e = next) {
			next = e->next;
			if (rehash)
				e->hash = rehash(e->key);
			entry **head = &array[e->hash % (uint32_t)buckets];
			e->next = *head;
			*head = e;
		}
	}
	zelk_free(map->buckets);
	map->buckets = array;
	// The threshold is not adjusted here; a caller that changes the bucket count must recompute it
	// afterwards.
	map->bucket_count = buckets;
	return true;
}

// Removes one entry and returns 1, or 0 when there is none. Without destroy, the key and value
// pass back to the caller, and only the map's own entry block is freed.
int unlink_entry(zelk_hashmap *map, const void *key, bool destroy)
{
	if (!map || !key)
		return 0;
	uint32_t hash = map->hash(key);
	// The link is the pointer that leads to the entry, be it the bucket slot or the previous
	// entry's next, so the head of a chain needs no special case.
	for (entry **link = bucket_of(map, hash); *link; link = &(*link)->next) {
		entry *e = *link;
		if (e->hash == hash && (e->key == key || map->compare(key, e->key) == 0)) {
			*link = e->next;
			map->count--;
			if (destroy)
				release(map, e->key, e->value, nullptr, nullptr);
			zelk_free(e);
			return 1;
		}
	}
	return 0;
}

} // namespace

zelk_hashmap *zelk_hashmap_create(int buckets, zelk_hashmap_hash_fn hash, zelk_hashmap_compare_fn compare)
{
	if (buckets < 1)
		buckets = 1;
	auto map = static_cast<zelk_hashmap *>(zelk_calloc(1, sizeof(zelk_hashmap)));
	if (!map)
		return nullptr;
	map->buckets = static_cast<entry **>(zelk_calloc((size_t)buckets, sizeof(entry *)));
	if (!map->buckets) {
		zelk_free(map);
		return nullptr;
	}
	map->hash = hash;
	map->compare = compare;
	// By default both destructors are free, so keys and values must be separately freeable heap
	// blocks unless the setters below replace them.
	map->key_destructor = free;
	map->value_destructor = free;
	map->bucket_count = buckets;
	map->resize_factor = 2.0f;
	map->load_factor = 0.75f;
	map->threshold = threshold_for(map->load_factor, buckets);
	return map;
}

// For callers that have already computed the hash; it must be the value map->hash gives for this
// key, or the entry is not found.
zelk_hashmap_entry *zelk::hashmap_lookup(const zelk_hashmap *map, const void *key, uint32_t hash)
{
	return find(map, key, hash);
}

// The bucket count that puts reach once n entries are in, or the current one when the factors
// never grow the map that far.
static int grown_buckets(const zelk_hashmap *map, int n)
{
	int buckets = map->bucket_count;
	// Repeats the growth step of hashmap_insert without moving entries. With the default factors,
	// 16 buckets and n = 100 pass the thresholds 12, 24, 48 and 96 and stop at 256 buckets, whose
	// threshold is 192.
	for (int t; n >= (t = threshold_for(map->load_factor, buckets)) && t > 0;) {
		float wanted = map->resize_factor * (float)buckets;
		// Comparing after truncation keeps the loop finite: 4 buckets with factor 1.1 want 4.4,
		// which is 4 again.
		if (!(wanted > (float)buckets && wanted < (float)INT_MAX && (int)wanted > buckets))
			break;
		buckets = (int)wanted;
	}
	return buckets;
}

// Returns false both when no growth is needed and when memory runs out; in either case the map
// stays usable as it is.
bool zelk::hashmap_reserve(zelk_hashmap *map, int n)
{
	int buckets = grown_buckets(map, n);
	if (buckets == map->bucket_count || !redistribute(map, buckets, nullptr))
		return false;
	map->threshold = threshold_for(map->load_factor, map->bucket_count);
	return true;
}

// Returns 1 when it replaced an entry, 0 when it added one and a negative code on failure.
int zelk_hashmap_put(zelk_hashmap *map, const void *key, const void *value)
{
	if (!map || !key)
		return ZELK_E_INVALID_VALUE;
	uint32_t hash = map->hash(key);
	if (entry *e = find(map, key, hash)) {
		// The new key and value are passed as blocks to keep, since the caller may put back the
		// very pointers the entry holds. The entry keeps its hash, as find only matches equal
		// hashes.
		release(map, e->key, e->value, key, value);
		e->key = const_cast<void *>(key);
		e->value = const_cast<void *>(value);
		return 1;
	}
	return zelk::hashmap_insert(map, key, value, hash);
}

// Does not look for an equal key, so the caller must have done so or the map gets a duplicate. On
// failure no destructor runs, and the key and value still belong to the caller.
int zelk::hashmap_insert(zelk_hashmap *map, const void *key, const void *value, uint32_t hash)
{
	auto e = static_cast<entry *>(zelk_malloc(sizeof(entry)));
	if (!e)
		return ZELK_E_NO_MEMORY;
	entry **head = bucket_of(map, hash);
	*e = {const_cast<void *>(key), const_cast<void *>(value), *head, hash};
	*head = e;
	map->count++;

	// With 16 buckets and the default factors, the twelfth entry doubles the table to 32 buckets
	// and the threshold becomes 24.
	if (map->count >= map->threshold) {
		float wanted = map->resize_factor * (float)map->bucket_count;
		// a factor that would not enlarge the table leaves it as it is
		if (wanted > (float)map->bucket_count && wanted < (float)INT_MAX &&
		    (int)wanted > map->bucket_count) {
			// The old array is intact after a failure, so head still points at the slot and the
			// new entry can be unlinked from its front.
			if (!redistribute(map, (int)wanted, nullptr)) {
				*head = e->next;
				zelk_free(e);
				map->count--;
				return ZELK_E_NO_MEMORY;
			}
			map->threshold = threshold_for(map->load_factor, map->bucket_count);
		}
	}
	return 0;
}

// On a miss the value is not written, so a caller can preset it and test it afterwards. A null
// value pointer asks only whether the key exists.
int zelk_hashmap_get(const zelk_hashmap *map, const void *key, void **value)
{
	if (!map || !key)
		return 0;
	entry *e = find(map, key, map->hash(key));
	if (!e)
		return 0;
	if (value)
		*value = e->value;
	return 1;
}

int zelk_hashmap_contains(const zelk_hashmap *map, const void *key)
{
	return zelk_hashmap_get(map, key, nullptr);
}

int zelk_hashmap_remove(zelk_hashmap *map, const void *key)
{
	return unlink_entry(map, key, true);
}

int zelk_hashmap_remove_nofree(zelk_hashmap *map, const void *key)
{
	return unlink_entry(map, key, false);
}

// Keeps the bucket array at its grown size; the threshold depends on that size only and stays
// right.
void zelk_hashmap_clear(zelk_hashmap *map)
{
	if (!map)
		return;
	for (int i = 0; i < map->bucket_count; i++) {
		for (entry *e = map->buckets[i], *next; e; e = next) {
			next = e->next;
			release(map, e->key, e->value, nullptr, nullptr);
			zelk_free(e);
		}
		map->buckets[i] = nullptr;
	}
	map->count = 0;
}

void zelk_hashmap_free(zelk_hashmap **map)
{
	if (!map || !*map)
		return;
	zelk_hashmap_clear(*map);
	zelk_free((*map)->buckets);
	zelk_free(*map);
	*map = nullptr;
}

int zelk_hashmap_size(const zelk_hashmap *map)
{
	return map ? map->count : 0;
}

int zelk_hashmap_browse(const zelk_hashmap *map, zelk_hashmap_browse_fn fn, void *ctx)
{
	if (!map || !fn)
		return 0;
	// Counting down the entries ends the walk without scanning the empty buckets after the last
	// one.
	int left = map->count;
	for (int i = 0; i < map->bucket_count && left > 0; i++) {
		// The next pointer is read after the callback returns, so the callback must not remove the
		// entry it is given.
		for (entry *e = map->buckets[i]; e; e = e->next, left--)
			if (int rc = fn(ctx, e->key, e->value))
				return rc;
	}
	return 0;
}

void zelk_hashmap_setcmpfunc(zelk_hashmap *map, zelk_hashmap_compare_fn compare)
{
	if (map)
		map->compare = compare;
}

int zelk_hashmap_sethashfunc(zelk_hashmap *map, zelk_hashmap_hash_fn hash)
{
	if (!map)
		return ZELK_E_INVALID_VALUE;
	// Entries are rehashed before the new function is installed; if the array cannot be allocated,
	// the map keeps its old function and layout. An empty map has nothing to move.
	if (map->count && !redistribute(map, map->bucket_count, hash))
		return ZELK_E_NO_MEMORY;
	map->hash = hash;
	return 0;
}

void zelk_hashmap_set_key_destructor(zelk_hashmap *map, zelk_hashmap_key_destructor fn)
{
	if (map)
		map->key_destructor = fn;
}

void zelk_hashmap_set_value_destructor(zelk_hashmap *map, zelk_hashmap_value_destructor fn)
{
	if (map)
		map->value_destructor = fn;
}

// Changes only the threshold. A table that is now over it grows at the next insertion, not here.
void zelk_hashmap_set_load_factor(zelk_hashmap *map, float factor)
{
	if (!map)
		return;
	map->load_factor = factor;
	map->threshold = threshold_for(factor, map->bucket_count);
}

void zelk_hashmap_set_resize_factor(zelk_hashmap *map, float factor)
{
	if (map)
		map->resize_factor = factor;
}

zelk_hashmap_iterator *zelk_hashmap_iterator_alloc(zelk_hashmap *map)
{
	// Zeroed memory is the start position: bucket 0 with no current entry. The map is borrowed and
	// must outlive the iterator.
	auto it = static_cast<zelk_hashmap_iterator *>(zelk_calloc(1, sizeof(zelk_hashmap_iterator)));
	if (it)
		it->map = map;
	return it;
}

void zelk_hashmap_iterator_free(zelk_hashmap_iterator **it)
{
	if (it)
		zelk::xfree(*it);
}

// Returns the next key, or null at the end, where the value is left unwritten. The iterator stands
// on the entry it returned last and reads that entry's next pointer on the following call, so the
// entry must not be removed in between.
void *zelk_hashmap_iterator_next(zelk_hashmap_iterator *it, void **value)
{
	if (!it || !it->map)
		return nullptr;
	const zelk_hashmap *map = it->map;
	if (it->entry) {
		if (it->entry->next) {
			it->entry = it->entry->next;
			if (value)
				*value = it->entry->value;
			return it->entry->key;
		}
		it->entry = nullptr;
		it->bucket++;
	}
	for (; it->bucket < map->bucket_count; it->bucket++) {
		if (entry *e = map->buckets[it->bucket]) {
			it->entry = e;
			if (value)
				*value = e->value;
			return e->key;
		}
	}
	return nullptr;
}
