/*
 * Checks the zelk_vector container through its functions and, where those do not show enough,
 * through its sorted and capacity fields. A random run repeats its operations on a std::vector and
 * compares the two after each step; tables and hand-traced examples then cover growth, range
 * errors, searches, element release and failed allocations. The integer tests store pointers into
 * one static pool and so set a null destructor first, because the default one would pass those
 * pointers to free. The ownership tests store heap copies and note releases in globals, which they
 * reset before counting.
 */
#include "failmalloc.h"
#include "private.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// One address per value, so that elements comparing equal are the same pointer.
int pool[64];

// Fills the pool during static initialisation, before any test runs, so that entry i holds the
// value i.
struct PoolInit {
	PoolInit()
	{
		for (int i = 0; i < 64; i++)
			pool[i] = i;
	}
} pool_init;

// Built from two comparisons instead of a subtraction, which could overflow for distant values.
// For 2 and 5 it gives 0 - 1 = -1.
int compare_int(const void *a, const void *b)
{
	int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
	return (x > y) - (x < y);
}

// Reads the values through the public getter, so elements must be pointers to int and not null.
std::vector<int> contents(const zelk_vector *v)
{
	std::vector<int> out;
	for (int i = 0; i < zelk_vector_size(v); i++)
		out.push_back(*static_cast<int *>(zelk_vector_get(v, i)));
	return out;
}

// Values index the pool and must lie between 0 and 63. The caller frees the vector; the pool
// elements are left alone.
zelk_vector *int_vector(std::initializer_list<int> values, int capacity = 8)
{
	zelk_vector *v = zelk_vector_create(capacity, compare_int);
	zelk_vector_set_destructor(v, nullptr);
	for (int x : values)
		zelk_vector_add(v, &pool[x]);
	return v;
}

// Random operations against std::vector: the contents match, the sorted flag never lies, and
// find agrees with the model.
TEST(Vector, AgreesWithModel)
{
	// A fixed seed makes a failing round and step repeatable.
	std::mt19937 rng(12345);
	for (int round = 0; round < 20; round++) {
		// Initial capacities of 1, 2 and 3 make the vector grow within the first few additions.
		zelk_vector *v = zelk_vector_create(1 + round % 3, compare_int);
		zelk_vector_set_destructor(v, nullptr);
		// A failed ASSERT returns from the test at once, and this still frees the vector.
		zelk::scope_exit release([&] { zelk_vector_free(&v); });
		std::vector<int> model;
		auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
		// indices slightly out of range now and then, which must fail and change nothing
		auto index = [&](int n) { return pick(n + 3) - 1; };
		for (int step = 0; step < 400; step++) {
			SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(step));
			int n = (int)model.size();
			int value = pick(20);
			// Operations 7 and 8 both mean removal and are drawn only above 30 elements, which
			// keeps the size near that mark.
			int op = pick(n > 30 ? 9 : 7);
			int rc, i = index(n), j = index(n);
			// The drawn indices run from -1 to n + 1. Index n is valid for insert alone, so that
			// case makes its own test.
			bool in_i = i >= 0 && i < n, in_j = j >= 0 && j < n;
			switch (op) {
			case 0:
				// The result is the index of the new element, which equals the old size.
				ASSERT_EQ(zelk_vector_add(v, &pool[value]), n);
				model.push_back(value);
				break;
			case 1:
				rc = zelk_vector_insert(v, &pool[value], i);
				if (i >= 0 && i <= n) {
					ASSERT_EQ(rc, i);
					model.insert(model.begin() + i, value);
				} else {
					ASSERT_EQ(rc, ZELK_E_INVALID_VALUE);
				}
				break;
			case 2: {
				// Sorted insertion into an unsorted vector sorts it first, so the model must
				// follow. The flag has to be read before the call, which changes it.
				if (!v->sorted)
					std::sort(model.begin(), model.end());
				rc = zelk_vector_insert_sorted(v, &pool[value]);
				// before one of the equal elements, when there are any
				auto range = std::equal_range(model.begin(), model.end(), value);
				ASSERT_GE(rc, range.first - model.begin());
				ASSERT_LE(rc, range.second - model.begin());
				// With {1, 2, 2, 3} and value 2 the range is 1 to 3, and only 1 and 2 are
				// accepted. For an absent value both ends coincide and fix the position exactly.
				if (range.first != range.second) {
					ASSERT_LT(rc, range.second - model.begin());
				}
				// Uses the returned position, because any slot before an equal element is allowed.
				model.insert(model.begin() + rc, value);
				break;
			}
			case 3:
				rc = zelk_vector_replace(v, &pool[value], i);
				ASSERT_EQ(rc, in_i ? i : ZELK_E_INVALID_VALUE);
				if (in_i)
					model[i] = value;
				break;
			case 4:
				rc = zelk_vector_move(v, i, j);
				ASSERT_EQ(rc, in_i && in_j ? j : ZELK_E_INVALID_VALUE);
				// The target is the index after the element has been taken out: moving 0 to 2 in
				// {a, b, c} gives {b, c, a}.
				if (in_i && in_j) {
					int x = model[i];
					model.erase(model.begin() + i);
					model.insert(model.begin() + j, x);
				}
				break;
			case 5:
				rc = zelk_vector_swap(v, i, j);
				ASSERT_EQ(rc, in_i && in_j ? j : ZELK_E_INVALID_VALUE);
				if (in_i && in_j)
					std::swap(model[i], model[j]);
				break;
			case 6:
				// Sorts in only about one of eight draws, so that unsorted states last long enough
				// to be tested.
				if (pick(8) == 0) {
					zelk_vector_sort(v);
					std::sort(model.begin(), model.end());
				}
				break;
			default:
				// With a null destructor the two removals have the same effect, so one model step
				// serves both.
				rc = pick(2) ? zelk_vector_remove(v, i) : zelk_vector_remove_nofree(v, i);
				ASSERT_EQ(rc, in_i ? i : ZELK_E_INVALID_VALUE);
				if (in_i)
					model.erase(model.begin() + i);
				break;
			}
			ASSERT_EQ(contents(v), model);
			// Checked in one direction only: a set flag promises order, but contents may be in
			// order while the flag is off.
			if (v->sorted) {
				ASSERT_TRUE(std::is_sorted(model.begin(), model.end()));
			}
			// Tries every value that pick(20) can produce. Among equal elements any index is
			// accepted, so the value found is compared and not the position.
			for (int key = 0; key < 20; key++) {
				int found = zelk_vector_find(v, &pool[key]);
				bool present = std::find(model.begin(), model.end(), key) != model.end();
				if (present) {
					ASSERT_GE(found, 0) << "key " << key;
					ASSERT_EQ(model[found], key);
				} else {
					ASSERT_EQ(found, -1) << "key " << key;
				}
				ASSERT_EQ(zelk_vector_contains(v, &pool[key]), present);
			}
		}
	}
}

TEST(Vector, SortedFlagExamples)
{
	// Adding 1 after 3 breaks the order and clears the flag.
	zelk_vector *v = int_vector({3, 1, 2});
	EXPECT_FALSE(v->sorted);
	EXPECT_EQ(zelk_vector_find(v, &pool[2]), 2); // linear scan
	// This call first sorts to {1, 2, 3} and then places 0 in front, which leaves the flag set.
	EXPECT_EQ(zelk_vector_insert_sorted(v, &pool[0]), 0);
	EXPECT_EQ(contents(v), (std::vector<int>{0, 1, 2, 3}));
	EXPECT_TRUE(v->sorted);

	// an equal key goes before the stored one
	int other_two = 2;
	// A separate object with an equal value: its address reveals which of the two equal elements
	// sits at index 2.
	EXPECT_EQ(zelk_vector_insert_sorted(v, &other_two), 2);
	EXPECT_EQ(zelk_vector_get(v, 2), &other_two);
	zelk_vector_free(&v);

	// a compare function set on an empty vector leaves it unsorted until the first element
	v = zelk_vector_create(4, nullptr);
	zelk_vector_set_destructor(v, nullptr);
	zelk_vector_setcmpfunc(v, compare_int);
	EXPECT_FALSE(v->sorted);
	zelk_vector_add(v, &pool[5]);
	EXPECT_TRUE(v->sorted);
	// in-order appends stay sorted without a sort
	for (int x : {6, 6, 9, 12})
		zelk_vector_add(v, &pool[x]);
	EXPECT_TRUE(v->sorted);
	// without a compare function there is no look-up and sorted insertion appends
	zelk_vector_setcmpfunc(v, nullptr);
	EXPECT_EQ(zelk_vector_find(v, &pool[5]), ZELK_E_INVALID_VALUE);
	// The five elements are 5, 6, 6, 9 and 12, so the 1 lands at index 5 in spite of its value.
	EXPECT_EQ(zelk_vector_insert_sorted(v, &pool[1]), 5);
	zelk_vector_free(&v);
}

TEST(Vector, Growth)
{
	// last_rc is the result of the final addition: its index, or the error. With factor 2 and nine
	// additions the capacity goes 4, 8, 16 and the last index is 8. A factor that gives no larger
	// capacity makes the addition fail and keeps the stored elements.
	struct Case {
		int capacity;
		float factor;
		int inserts;
		int expect_size, expect_capacity, last_rc;
	} cases[] = {
	        {4, 2.0f, 4, 4, 4, 3},
	        {4, 2.0f, 5, 5, 8, 4},
	        {4, 2.0f, 9, 9, 16, 8},
	        {4, 1.0f, 5, 4, 4, ZELK_E_INVALID_VALUE},
	        {4, 0.5f, 5, 4, 4, ZELK_E_INVALID_VALUE},
	        {4, 1.3f, 6, 6, 6, 5}, // 5.2 and then 6.5 truncate
	        {0, 2.0f, 1, 0, 0, ZELK_E_INVALID_VALUE},
	        {-1, 2.0f, 1, 0, 0, ZELK_E_INVALID_VALUE},
	        {1, 1.5f, 2, 1, 1, ZELK_E_INVALID_VALUE}, // 1.5 truncates to 1
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("capacity " + std::to_string(c.capacity) + " factor " +
		             std::to_string(c.factor) + " inserts " + std::to_string(c.inserts));
		zelk_vector *v = zelk_vector_create(c.capacity, nullptr);
		ASSERT_NE(v, nullptr);
		zelk_vector_set_destructor(v, nullptr);
		zelk_vector_set_resize_factor(v, c.factor);
		int rc = 0;
		// Keeps only the last result; in the rows that expect an error, the final addition is the
		// one that fails.
		for (int i = 0; i < c.inserts; i++)
			rc = zelk_vector_add(v, &pool[i]);
		EXPECT_EQ(rc, c.last_rc);
		EXPECT_EQ(zelk_vector_size(v), c.expect_size);
		EXPECT_EQ(v->capacity, c.expect_capacity);
		zelk_vector_free(&v);
	}
}

TEST(Vector, Bounds)
{
	zelk_vector *v = int_vector({1, 2, 3});
	// With three elements, index 3 still means appending, while 4 would leave a gap and is
	// refused.
	EXPECT_EQ(zelk_vector_insert(v, &pool[4], 4), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_vector_insert(v, &pool[4], -1), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_vector_insert(v, &pool[4], 3), 3);
	EXPECT_EQ(zelk_vector_remove(v, 0), 0);
	EXPECT_EQ(contents(v), (std::vector<int>{2, 3, 4}));
	// The nearest invalid indices on both sides, as one insertion and one removal bring the size
	// back to 3.
	for (int bad : {-1, 3}) {
		SCOPED_TRACE(bad);
		EXPECT_EQ(zelk_vector_get(v, bad), nullptr);
		EXPECT_EQ(zelk_vector_remove(v, bad), ZELK_E_INVALID_VALUE);
		EXPECT_EQ(zelk_vector_remove_nofree(v, bad), ZELK_E_INVALID_VALUE);
		EXPECT_EQ(zelk_vector_replace(v, &pool[9], bad), ZELK_E_INVALID_VALUE);
		EXPECT_EQ(zelk_vector_move(v, bad, 0), ZELK_E_INVALID_VALUE);
		EXPECT_EQ(zelk_vector_move(v, 0, bad), ZELK_E_INVALID_VALUE);
		EXPECT_EQ(zelk_vector_swap(v, bad, 0), ZELK_E_INVALID_VALUE);
		EXPECT_EQ(zelk_vector_swap(v, 0, bad), ZELK_E_INVALID_VALUE);
	}
	// None of the refused calls may have changed the contents.
	EXPECT_EQ(contents(v), (std::vector<int>{2, 3, 4}));
	// Moving or swapping an element with itself is valid and gives its index.
	EXPECT_EQ(zelk_vector_move(v, 1, 1), 1);
	EXPECT_EQ(zelk_vector_swap(v, 2, 2), 2);
	zelk_vector_free(&v);

	// a NULL vector
	zelk_vector *none = nullptr;
	EXPECT_EQ(zelk_vector_add(none, &pool[1]), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_vector_insert(none, &pool[1], 0), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_vector_insert_sorted(none, &pool[1]), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_vector_add_memdup(none, "x", 1), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_vector_add_printf(none, "x"), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_vector_remove(none, 0), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_vector_find(none, &pool[1]), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_vector_contains(none, &pool[1]), 0);
	EXPECT_EQ(zelk_vector_findext(none, 0, 0, nullptr), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_vector_size(none), 0);
	EXPECT_EQ(zelk_vector_get(none, 0), nullptr);
	EXPECT_EQ(zelk_vector_browse(none, nullptr, nullptr), 0);
	zelk_vector_clear(none);
	zelk_vector_clear_nofree(none);
	zelk_vector_sort(none);
	zelk_vector_free(&none);
	zelk_vector_free(nullptr);
}

TEST(Vector, FindextAndBrowse)
{
	zelk_vector *v = int_vector({4, 7, 5, 7, 9});
	// The predicate follows the convention of compare functions: 0 means a match.
	auto is_seven = [](void *e) { return *static_cast<int *>(e) == 7 ? 0 : 1; };
	// The search does not wrap around: from index 2 it finds the 7 at 3 going forward and the one
	// at 1 going backward. A start outside the vector gives -1 and is not moved to the nearest
	// end.
	struct Case {
		int start, backward, expect;
	} cases[] = {
	        {0, 0, 1}, {2, 0, 3}, {4, 0, -1}, {5, 0, -1}, {-1, 0, -1},
	        {4, 1, 3}, {2, 1, 1}, {0, 1, -1}, {5, 1, -1}, {-1, 1, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("start " + std::to_string(c.start) + " backward " + std::to_string(c.backward));
		EXPECT_EQ(zelk_vector_findext(v, c.start, c.backward, is_seven), c.expect);
	}

	struct Seen {
		std::vector<int> values;
	} seen;
	// Any result other than 0 stops the walk and becomes the result of browse, so the 42 comes
	// back and the elements after the 5 are not visited.
	auto stop_at_five = [](void *ctx, void *e) {
		int x = *static_cast<int *>(e);
		static_cast<Seen *>(ctx)->values.push_back(x);
		return x == 5 ? 42 : 0;
	};
	EXPECT_EQ(zelk_vector_browse(v, stop_at_five, &seen), 42);
	EXPECT_EQ(seen.values, (std::vector<int>{4, 7, 5}));
	// Takes out the 5, so nothing stops the second walk; it visits all elements and returns 0.
	zelk_vector_remove(v, 2);
	seen.values.clear();
	EXPECT_EQ(zelk_vector_browse(v, stop_at_five, &seen), 0);
	EXPECT_EQ(seen.values, (std::vector<int>{4, 7, 7, 9}));
	zelk_vector_free(&v);
}

// Counting destructor: records what it was given and frees it.
std::vector<void *> destroyed;
// The recorded pointers are already freed and serve only for comparing identity; they must not be
// dereferenced.
void counting_destructor(void *p)
{
	destroyed.push_back(p);
	free(p);
}

// Uses strdup, so its memory can be released with the plain free of the destructor above.
char *block(const char *s)
{
	return strdup(s);
}

TEST(Vector, Ownership)
{
	destroyed.clear();
	// Capacity 2 makes the third addition grow the vector to 4, the figure checked after the
	// clear.
	zelk_vector *v = zelk_vector_create(2, nullptr);
	zelk_vector_set_destructor(v, counting_destructor);
	char *a = block("a"), *b = block("b"), *c = block("c"), *d = block("d");
	zelk_vector_add(v, a);
	zelk_vector_add(v, b);
	zelk_vector_add(v, c);

	EXPECT_EQ(zelk_vector_replace(v, b, 1), 1); // the element itself: kept alive
	EXPECT_TRUE(destroyed.empty());
	EXPECT_EQ(zelk_vector_replace(v, d, 1), 1);
	EXPECT_EQ(destroyed, (std::vector<void *>{b}));

	EXPECT_EQ(zelk_vector_remove_nofree(v, 0), 0); // the caller takes a back
	EXPECT_EQ(destroyed.size(), 1u);
	free(a);
	// Index 0 now holds d, because a has been taken out in front of it.
	EXPECT_EQ(zelk_vector_remove(v, 0), 0);
	EXPECT_EQ(destroyed, (std::vector<void *>{b, d}));

	char *e = block("e"), *f = block("f");
	zelk_vector_add(v, e);
	zelk_vector_add(v, f);
	zelk_vector_clear(v); // in index order
	EXPECT_EQ(destroyed, (std::vector<void *>{b, d, c, e, f}));
	EXPECT_EQ(zelk_vector_size(v), 0);
	// Clearing drops the elements but keeps the allocated room.
	EXPECT_EQ(v->capacity, 4);

	char *g = block("g");
	zelk_vector_add(v, g);
	// The vector forgets g without releasing it, so adding it again does not lead to a double
	// free.
	zelk_vector_clear_nofree(v);
	EXPECT_EQ(destroyed.size(), 5u);
	zelk_vector_add(v, g);
	zelk_vector_free(&v);
	EXPECT_EQ(destroyed.back(), g);

	// NULL destructor: nothing is released
	destroyed.clear();
	v = zelk_vector_create(2, nullptr);
	zelk_vector_set_destructor(v, nullptr);
	char stack[] = "on the stack";
	zelk_vector_add(v, stack);
	// The old element is an array on the stack and the new one a literal; passing either to free
	// would be an error, so the test relies on nothing being released.
	zelk_vector_replace(v, "literal", 0);
	zelk_vector_add(v, stack);
	zelk_vector_remove(v, 0);
	zelk_vector_free(&v);
	EXPECT_TRUE(destroyed.empty());
}

// The default element destructor is the platform's free: the zelk_free hook sees only the
// vector's own blocks.
long hook_frees;
// Holds the hook that was active before, which the counting version calls to do the real work.
zelk_free_function saved_free;
void counting_free(void *p)
{
	hook_frees++;
	saved_free(p);
}

TEST(Vector, DefaultDestructorIsPlatformFree)
{
	zelk_vector *v = zelk_vector_create(4, nullptr);
	EXPECT_EQ(zelk_vector_add(v, strdup("x")), 0);
	// Three bytes take in the terminating zero, which the string comparison below needs.
	EXPECT_EQ(zelk_vector_add_memdup(v, "yz", 3), 1);
	EXPECT_EQ(zelk_vector_add_printf(v, "%s-%d", "n", 7), 2);
	EXPECT_STREQ(static_cast<char *>(zelk_vector_get(v, 1)), "yz");
	EXPECT_STREQ(static_cast<char *>(zelk_vector_get(v, 2)), "n-7");
	// Neither a null source nor a null format adds an element, and each has its own error.
	EXPECT_EQ(zelk_vector_add_memdup(v, nullptr, 3), ZELK_E_NO_MEMORY);
	EXPECT_EQ(zelk_vector_add_printf(v, nullptr), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_vector_size(v), 3);

	// The hook is replaced just around the free and restored before the check, so no other release
	// is counted.
	saved_free = zelk_free;
	zelk_free = counting_free;
	hook_frees = 0;
	zelk_vector_free(&v);
	zelk_free = saved_free;
	// The three elements bypass the hook; if they passed through it, the count would be 5.
	EXPECT_EQ(hook_frees, 2); // element array and record
}

TEST(Vector, FailedAllocations)
{
	zelk_test::for_each_failing_allocation([](long) {
		zelk_vector *v = zelk_vector_create(2, compare_int);
		// The creation itself may be what fails, and then there is nothing left to check.
		if (!v)
			return;
		zelk_vector_set_destructor(v, nullptr);
		zelk_vector_add(v, &pool[1]);
		zelk_vector_add(v, &pool[2]);
		// The first two additions fit into the capacity of 2. This one has to grow the vector, so
		// it alone may fail.
		int rc = zelk_vector_add(v, &pool[3]);
		EXPECT_TRUE(rc == 2 || rc == ZELK_E_NO_MEMORY) << rc;
		// A failed growth leaves the earlier elements and their order as they were.
		EXPECT_EQ(contents(v), rc == 2 ? (std::vector<int>{1, 2, 3}) : (std::vector<int>{1, 2}));
		EXPECT_TRUE(v->sorted);
		zelk_vector_free(&v);
	});

	// the copies of a full vector that cannot grow are released (ASan checks for leaks)
	zelk_test::for_each_failing_allocation([](long) {
		zelk_vector *v = zelk_vector_create(1, nullptr);
		if (!v)
			return;
		// Keeps the default destructor, since the stored copies belong to the vector. This first
		// copy may fail too, so the next call may or may not need to grow, and both outcomes are
		// accepted.
		zelk_vector_add_memdup(v, "first", 6);
		int r1 = zelk_vector_add_memdup(v, "second", 7);
		int r2 = zelk_vector_add_printf(v, "third %d", 3);
		EXPECT_TRUE(r1 >= 0 || r1 == ZELK_E_NO_MEMORY);
		EXPECT_TRUE(r2 >= 0 || r2 == ZELK_E_NO_MEMORY);
		// A failed copy must not end up in the vector as a null element.
		for (int i = 0; i < zelk_vector_size(v); i++)
			EXPECT_NE(zelk_vector_get(v, i), nullptr);
		zelk_vector_free(&v);
	});

	// a vector that can never grow releases the copy as well
	zelk_vector *v = zelk_vector_create(0, nullptr);
	EXPECT_EQ(zelk_vector_add_memdup(v, "x", 2), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_vector_add_printf(v, "%d", 1), ZELK_E_INVALID_VALUE);
	zelk_vector_free(&v);
}

} // namespace
