// The ordered vector of pointers with its sorted flag.
#include "private.h"

#include <climits>
#include <cstdlib>

namespace {

// Keeps pointers in a growable array, together with a flag that tells whether they stand in
// compare order. Additions meet in insert_at, which grows the array and updates the flag, and
// removals meet in remove_at. The flag decides whether a lookup can use binary search or must
// scan. The vector releases elements through its destructor, except in the calls named nofree.
// Calls that store or remove return the element's index, or a negative error.
bool valid_index(const zelk_vector *v, int index)
{
	return index >= 0 && index < v->count;
}

int grow(zelk_vector *v)
{
	float wanted = v->resize_factor * (float)v->capacity;
	// also refuses NaN and sizes an int cannot hold
	if (!(wanted > (float)v->capacity) || wanted >= (float)INT_MAX)
		return ZELK_E_INVALID_VALUE;
	int capacity = (int)wanted;
	// Truncation can undo the growth: capacity 3 with factor 1.2 wants 3.6, which becomes 3 again.
	if (capacity <= v->capacity)
		return ZELK_E_INVALID_VALUE;
	// The result goes to a local first, so a failed realloc leaves the old array in place and the
	// vector usable.
	auto entries = static_cast<void **>(zelk_realloc(v->entries, (size_t)capacity * sizeof(void *)));
	if (!entries)
		return ZELK_E_NO_MEMORY;
	v->entries = entries;
	v->capacity = capacity;
	return 0;
}

// Keeps the sorted flag true to the contents after elem was stored at index, with at most two
// compare calls.
void update_sorted(zelk_vector *v, int index)
{
	if (!v->compare)
		return;
	// A lone element is in order by definition, so this sets the flag again without a compare.
	if (v->count == 1) {
		v->sorted = 1;
		return;
	}
	// One store cannot prove that the rest is in order, so a cleared flag stays cleared here.
	if (!v->sorted)
		return;
	const void *elem = v->entries[index];
	if (index == 0) {
		if (v->compare(elem, v->entries[1]) > 0)
			v->sorted = 0;
	} else if (index == v->count - 1) {
		// Equal neighbours count as sorted; only a strictly smaller element at the end clears the
		// flag.
		if (v->compare(elem, v->entries[index - 1]) < 0)
			v->sorted = 0;
	} else if (v->compare(elem, v->entries[index - 1]) < 0 ||
	           v->compare(elem, v->entries[index + 1]) > 0) {
		v->sorted = 0;
	}
}

int insert_at(zelk_vector *v, const void *elem, int index)
{
	// An index equal to count is allowed and appends.
	if (index < 0 || index > v->count)
		return ZELK_E_INVALID_VALUE;
	if (v->count == v->capacity) {
		int rc = grow(v);
		if (rc < 0)
			return rc;
	}
	memmove(v->entries + index + 1, v->entries + index, (size_t)(v->count - index) * sizeof(void *));
	v->entries[index] = const_cast<void *>(elem);
	// Must precede update_sorted, which uses the new count to recognize the last position.
	v->count++;
	update_sorted(v, index);
	return index;
}

// Appends an element the vector made itself; releases it when it cannot be stored.
int add_owned(zelk_vector *v, void *elem)
{
	int rc = insert_at(v, elem, v->count);
	if (rc < 0)
		zelk_free(elem);
	return rc;
}

int remove_at(zelk_vector *v, int index, bool destroy)
{
	if (!v || !valid_index(v, index))
		return ZELK_E_INVALID_VALUE;
	if (destroy && v->destructor)
		v->destructor(v->entries[index]);
	// Closes the gap: removing index 1 of 5 moves three pointers. The remaining order is
	// unchanged, so the sorted flag stays valid.
	memmove(v->entries + index, v->entries + index + 1, (size_t)(v->count - index - 1) * sizeof(void *));
	v->entries[--v->count] = nullptr;
	return index;
}

// qsort_r passes pointers to the array slots, while the vector's compare takes the elements
// themselves, hence the extra dereference. The context is the address of the compare pointer.
int compare_adapter(const void *a, const void *b, void *ctx)
{
	auto compare = *static_cast<zelk_vector_compare_fn *>(ctx);
	return compare(*static_cast<void *const *>(a), *static_cast<void *const *>(b));
}

// Binary search over a sorted vector: the index of an equal element (found), else the position
// where key belongs.
int search(const zelk_vector *v, const void *key, bool *found)
{
	// Elements below lo sort before key and those above hi sort after it. In 10, 20, 30 the key 25
	// moves lo to 2, then hi to 1, and position 2 is returned.
	int lo = 0, hi = v->count - 1;
	while (lo <= hi) {
		int mid = (lo + hi) / 2;
		int r = v->compare(key, v->entries[mid]);
		if (r == 0) {
			*found = true;
			return mid;
		}
		if (r > 0)
			lo = mid + 1;
		else
			hi = mid - 1;
	}
	*found = false;
	return lo;
}

} // namespace

zelk_vector *zelk_vector_create(int capacity, zelk_vector_compare_fn compare)
{
	if (capacity < 0)
		capacity = 0;
	auto v = static_cast<zelk_vector *>(zelk_calloc(1, sizeof(zelk_vector)));
	if (!v)
		return nullptr;
	if (capacity) {
		v->entries = static_cast<void **>(zelk_malloc((size_t)capacity * sizeof(void *)));
		if (!v->entries) {
			zelk_free(v);
			return nullptr;
		}
	}
	v->capacity = capacity;
	v->compare = compare;
	// By default elements are released with free, so they must come from malloc unless another
	// destructor, or NULL for none, is set.
	v->destructor = free;
	v->resize_factor = 2.0f;
	return v;
}

void zelk_vector_set_resize_factor(zelk_vector *v, float factor)
{
	if (v)
		v->resize_factor = factor;
}

void zelk_vector_setcmpfunc(zelk_vector *v, zelk_vector_compare_fn compare)
{
	if (!v)
		return;
	v->compare = compare;
	// The order under the new compare is unknown, except for a single element; the next sorted
	// insert or an explicit sort sets the flag again.
	v->sorted = v->count == 1;
}

void zelk_vector_set_destructor(zelk_vector *v, zelk_vector_destructor destructor)
{
	if (v)
		v->destructor = destructor;
}

int zelk_vector_insert(zelk_vector *v, const void *elem, int index)
{
	return v ? insert_at(v, elem, index) : ZELK_E_INVALID_VALUE;
}

int zelk_vector_add(zelk_vector *v, const void *elem)
{
	return v ? insert_at(v, elem, v->count) : ZELK_E_INVALID_VALUE;
}

// Stores a private copy of the n bytes; if it cannot be stored, add_owned releases it, so the
// caller has nothing to clean up.
int zelk_vector_add_memdup(zelk_vector *v, const void *src, size_t n)
{
	if (!v)
		return ZELK_E_INVALID_VALUE;
	void *copy = zelk_memdup(src, n);
	if (!copy)
		return ZELK_E_NO_MEMORY;
	return add_owned(v, copy);
}

int zelk_vector_add_vprintf(zelk_vector *v, const char *fmt, va_list args)
{
	if (!v || !fmt)
		return ZELK_E_INVALID_VALUE;
	char *s = zelk_vaprintf(fmt, args);
	if (!s)
		return ZELK_E_NO_MEMORY;
	return add_owned(v, s);
}

int zelk_vector_add_printf(zelk_vector *v, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int rc = zelk_vector_add_vprintf(v, fmt, args);
	va_end(args);
	return rc;
}

int zelk_vector_insert_sorted(zelk_vector *v, const void *elem)
{
	if (!v)
		return ZELK_E_INVALID_VALUE;
	if (!v->compare)
		return insert_at(v, elem, v->count);
	// This can reorder the whole vector, so indexes the caller kept from before may no longer fit.
	if (!v->sorted)
		zelk_vector_sort(v);
	bool found;
	// Whether an equal element was found does not matter: duplicates are kept, and the new one
	// goes in at the position of the equal element found.
	return insert_at(v, elem, search(v, elem, &found));
}

int zelk_vector_replace(zelk_vector *v, const void *elem, int index)
{
	if (!v || !valid_index(v, index))
		return ZELK_E_INVALID_VALUE;
	// the caller may hand back the very element stored there: it must stay alive
	if (v->entries[index] != elem && v->destructor)
		v->destructor(v->entries[index]);
	v->entries[index] = const_cast<void *>(elem);
	// The new element may not fit between its neighbours, so the flag is checked again.
	update_sorted(v, index);
	return index;
}

int zelk_vector_remove(zelk_vector *v, int index)
{
	return remove_at(v, index, true);
}

int zelk_vector_remove_nofree(zelk_vector *v, int index)
{
	return remove_at(v, index, false);
}

int zelk_vector_move(zelk_vector *v, int from, int to)
{
	if (!v || !valid_index(v, from) || !valid_index(v, to))
		return ZELK_E_INVALID_VALUE;
	if (from == to)
		return to;
	void *elem = v->entries[from];
	// In a sorted vector, equal elements at both ends mean that everything between is equal too,
	// so the move keeps the order. Any difference clears the flag.
	if (v->compare && v->compare(elem, v->entries[to]))
		v->sorted = 0;
	// Shifts the elements between the two positions by one to fill the old slot: moving index 1 to
	// 3 shifts indexes 2 and 3 down.
	if (from < to)
		memmove(v->entries + from, v->entries + from + 1, (size_t)(to - from) * sizeof(void *));
	else
		memmove(v->entries + to + 1, v->entries + to, (size_t)(from - to) * sizeof(void *));
	v->entries[to] = elem;
	return to;
}

int zelk_vector_swap(zelk_vector *v, int a, int b)
{
	if (!v || !valid_index(v, a) || !valid_index(v, b))
		return ZELK_E_INVALID_VALUE;
	if (a == b)
		return b;
	std::swap(v->entries[a], v->entries[b]);
	// Swapping two elements that differ breaks a sorted order; swapping equal ones does not.
	if (v->compare && v->compare(v->entries[a], v->entries[b]))
		v->sorted = 0;
	return b;
}

// Releases the elements but keeps the array and its capacity for reuse.
void zelk_vector_clear(zelk_vector *v)
{
	if (!v)
		return;
	for (int i = 0; i < v->count; i++) {
		if (v->destructor)
			v->destructor(v->entries[i]);
		v->entries[i] = nullptr;
	}
	v->count = 0;
}

// Drops the pointers without the destructor, so the elements remain the caller's to release.
void zelk_vector_clear_nofree(zelk_vector *v)
{
	if (!v)
		return;
	for (int i = 0; i < v->count; i++)
		v->entries[i] = nullptr;
	v->count = 0;
}

void zelk_vector_free(zelk_vector **v)
{
	if (!v || !*v)
		return;
	// Must run before the frees below, as it needs both the array and the destructor.
	zelk_vector_clear(*v);
	zelk_free((*v)->entries);
	zelk_free(*v);
	*v = nullptr;
}

int zelk_vector_size(const zelk_vector *v)
{
	return v ? v->count : 0;
}

void *zelk_vector_get(const zelk_vector *v, int index)
{
	return v && valid_index(v, index) ? v->entries[index] : nullptr;
}

// Stops at the first nonzero callback result and returns it; 0 means that the callback saw every
// element.
int zelk_vector_browse(const zelk_vector *v, zelk_vector_browse_fn fn, void *ctx)
{
	if (!v || !fn)
		return 0;
	for (int i = 0; i < v->count; i++)
		if (int rc = fn(ctx, v->entries[i]))
			return rc;
	return 0;
}

void zelk_vector_sort(zelk_vector *v)
{
	if (!v || !v->compare)
		return;
	// Elements that compare equal may end up in any order among themselves.
	if (v->count > 1)
		qsort_r(v->entries, (size_t)v->count, sizeof(void *), compare_adapter, &v->compare);
	v->sorted = 1;
}

// Returns -1 when nothing matches and ZELK_E_INVALID_VALUE without a vector or a compare.
int zelk_vector_find(const zelk_vector *v, const void *key)
{
	if (!v || !v->compare)
		return ZELK_E_INVALID_VALUE;
	if (v->count == 1)
		return v->compare(key, v->entries[0]) == 0 ? 0 : -1;
	if (v->sorted) {
		bool found;
		// Among duplicates this returns whichever one the search hits, while the scan below
		// returns the first.
		int index = search(v, key, &found);
		return found ? index : -1;
	}
	for (int i = 0; i < v->count; i++)
		if (v->compare(key, v->entries[i]) == 0)
			return i;
	return -1;
}

int zelk_vector_contains(const zelk_vector *v, const void *key)
{
	return zelk_vector_find(v, key) >= 0;
}

// fn returns 0 for a match, as a compare would. The element at start is tested too, in either
// direction.
int zelk_vector_findext(const zelk_vector *v, int start, int backward, zelk_vector_find_fn fn)
{
	if (!v)
		return ZELK_E_INVALID_VALUE;
	if (!fn)
		return -1;
	if (backward) {
		// A start past the end finds nothing rather than being moved to the last element.
		if (start < v->count)
			for (int i = start; i >= 0; i--)
				if (fn(v->entries[i]) == 0)
					return i;
	} else if (start >= 0) {
		for (int i = start; i < v->count; i++)
			if (fn(v->entries[i]) == 0)
				return i;
	}
	return -1;
}
