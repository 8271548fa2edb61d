#include "failmalloc.h"
#include "hashmap_stats.h"
#include "private.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace
{

// Counting destructors: record what each was given, then free it.
std::vector<void *> keys_freed, values_freed;
void free_key(void *p)
{
	keys_freed.push_back(p);
	free(p);
}
void free_value(void *p)
{
	values_freed.push_back(p);
	free(p);
}

using ptrs = std::vector<void *>;

uint32_t constant_hash(const void *)
{
	return 7;
}

zelk_stringmap *counting_map(int buckets = 8)
{
	keys_freed.clear();
	values_freed.clear();
	zelk_stringmap *m = zelk_stringmap_create(buckets);
	zelk_stringmap_set_key_destructor(m, free_key);
	zelk_stringmap_set_value_destructor(m, free_value);
	return m;
}

TEST(Hashmap, Growth)
{
	struct Case {
		int buckets;
		int puts;
		int expect_buckets, expect_threshold;
	} cases[] = {
	        {16, 11, 16, 12}, {16, 12, 32, 24}, {1, 1, 2, 1},       {1, 2, 4, 3},
	        {0, 1, 2, 1},     {-5, 2, 4, 3},    {8, 100, 256, 192},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("buckets " + std::to_string(c.buckets) + " puts " + std::to_string(c.puts));
		zelk_stringmap *m = zelk_stringmap_create(c.buckets);
		ASSERT_NE(m, nullptr);
		for (int i = 0; i < c.puts; i++)
			ASSERT_EQ(zelk_stringmap_put(m, zelk_aprintf("key%d", i), nullptr), 0);
		EXPECT_EQ(m->bucket_count, c.expect_buckets);
		EXPECT_EQ(m->threshold, c.expect_threshold);
		EXPECT_EQ(zelk_stringmap_size(m), c.puts);
		for (int i = 0; i < c.puts; i++)
			EXPECT_TRUE(zelk_stringmap_contains(m, ("key" + std::to_string(i)).c_str()));
		zelk_stringmap_free(&m);
	}

	// factors that would not enlarge the table leave it as it is
	for (float factor : {1.0f, 0.5f, 0.0f}) {
		zelk_stringmap *m = zelk_stringmap_create(4);
		zelk_stringmap_set_resize_factor(m, factor);
		for (int i = 0; i < 10; i++)
			ASSERT_EQ(zelk_stringmap_put(m, zelk_aprintf("k%d", i), nullptr), 0);
		EXPECT_EQ(m->bucket_count, 4);
		EXPECT_EQ(zelk_stringmap_size(m), 10);
		zelk_stringmap_free(&m);
	}

	// a new load factor takes effect on the current bucket count
	zelk_stringmap *m = zelk_stringmap_create(16);
	zelk_stringmap_set_load_factor(m, 2.0f);
	EXPECT_EQ(m->threshold, 32);
	zelk_stringmap_free(&m);
}

// A reserve makes at once the table that n puts would grow, so the puts then move nothing; it
// is only a hint, and leaves the map as it was when it cannot grow it.
TEST(Hashmap, ReserveMakesTheTablePutsWouldGrow)
{
	const struct {
		int buckets, n;
		float resize_factor;
		bool grows;
	} cases[] = {
	        {16, 11, 2.0f, false}, {16, 12, 2.0f, true},    {16, 100000, 2.0f, true},
	        {3, 1000, 1.5f, true}, {16, 1000, 1.0f, false}, {16, 1000, 0.0f, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("buckets " + std::to_string(c.buckets) + " n " + std::to_string(c.n));
		zelk_stringmap *grown = zelk_stringmap_create(c.buckets),
		               *reserved = zelk_stringmap_create(c.buckets);
		zelk_stringmap_set_resize_factor(grown, c.resize_factor);
		zelk_stringmap_set_resize_factor(reserved, c.resize_factor);
		EXPECT_EQ(zelk::hashmap_reserve(reserved, c.n), c.grows);
		int buckets = reserved->bucket_count;
		for (int i = 0; i < c.n; i++) {
			ASSERT_EQ(zelk_stringmap_put(grown, zelk_aprintf("k%d", i), nullptr), 0);
			ASSERT_EQ(zelk_stringmap_put(reserved, zelk_aprintf("k%d", i), nullptr), 0);
		}
		EXPECT_EQ(reserved->bucket_count, buckets);
		EXPECT_EQ(reserved->bucket_count, grown->bucket_count);
		EXPECT_EQ(reserved->threshold, grown->threshold);
		EXPECT_TRUE(zelk_stringmap_contains(reserved, ("k" + std::to_string(c.n - 1)).c_str()));
		zelk_stringmap_free(&grown);
		zelk_stringmap_free(&reserved);
	}

	zelk_stringmap *m = zelk_stringmap_create(16);
	for (int i = 0; i < 5; i++)
		zelk_stringmap_put(m, zelk_aprintf("k%d", i), nullptr);
	{
		zelk_test::failing_allocator fa(1);
		EXPECT_FALSE(zelk::hashmap_reserve(m, 1000));
		EXPECT_TRUE(fa.failed());
	}
	EXPECT_EQ(m->bucket_count, 16);
	EXPECT_EQ(m->threshold, 12);
	for (int i = 0; i < 5; i++)
		EXPECT_TRUE(zelk_stringmap_contains(m, ("k" + std::to_string(i)).c_str()));
	zelk_stringmap_free(&m);
}

// What put, remove, clear and free release, and with which destructor.
TEST(Hashmap, Ownership)
{
	char *k1 = strdup("key"), *v1 = strdup("v1");
	zelk_stringmap *m = counting_map();
	EXPECT_EQ(zelk_stringmap_put(m, k1, v1), 0);
	EXPECT_TRUE(keys_freed.empty() && values_freed.empty());

	// an equal key under another pointer: the old key and value go
	char *k2 = strdup("key"), *v2 = strdup("v2");
	EXPECT_EQ(zelk_stringmap_put(m, k2, v2), 1);
	EXPECT_EQ(keys_freed, (ptrs{k1}));
	EXPECT_EQ(values_freed, (ptrs{v1}));
	EXPECT_EQ(zelk_stringmap_size(m), 1);

	// the stored key itself with a new value: only the old value goes
	char *v3 = strdup("v3");
	EXPECT_EQ(zelk_stringmap_put(m, k2, v3), 1);
	EXPECT_EQ(keys_freed, (ptrs{k1}));
	EXPECT_EQ(values_freed, (ptrs{v1, v2}));
	// the same pair again releases nothing
	EXPECT_EQ(zelk_stringmap_put(m, k2, v3), 1);
	EXPECT_EQ(values_freed.size(), 2u);
	void *value = nullptr;
	EXPECT_EQ(zelk_stringmap_get(m, "key", &value), 1);
	EXPECT_EQ(value, v3);

	// remove_nofree hands both back
	EXPECT_EQ(zelk_stringmap_remove_nofree(m, "key"), 1);
	EXPECT_EQ(keys_freed.size(), 1u);
	EXPECT_EQ(values_freed.size(), 2u);
	EXPECT_EQ(zelk_stringmap_remove_nofree(m, "key"), 0);

	// remove releases both
	EXPECT_EQ(zelk_stringmap_put(m, k2, v3), 0);
	EXPECT_EQ(zelk_stringmap_remove(m, "key"), 1);
	EXPECT_EQ(keys_freed, (ptrs{k1, k2}));
	EXPECT_EQ(values_freed, (ptrs{v1, v2, v3}));
	EXPECT_EQ(zelk_stringmap_remove(m, "key"), 0);

	// NULL values reach no destructor
	char *k4 = strdup("k4");
	EXPECT_EQ(zelk_stringmap_put(m, k4, nullptr), 0);
	EXPECT_EQ(zelk_stringmap_remove(m, "k4"), 1);
	EXPECT_EQ(keys_freed.back(), k4);
	EXPECT_EQ(values_freed.size(), 3u);

	// clear and free release every key and value once
	char *a = strdup("a"), *va = strdup("va"), *b = strdup("b"), *vb = strdup("vb");
	zelk_stringmap_put(m, a, va);
	zelk_stringmap_put(m, b, vb);
	keys_freed.clear();
	values_freed.clear();
	zelk_stringmap_clear(m);
	EXPECT_EQ(zelk_stringmap_size(m), 0);
	std::sort(keys_freed.begin(), keys_freed.end());
	std::sort(values_freed.begin(), values_freed.end());
	EXPECT_EQ(keys_freed, (ptrs{std::min<void *>(a, b), std::max<void *>(a, b)}));
	EXPECT_EQ(values_freed, (ptrs{std::min<void *>(va, vb), std::max<void *>(va, vb)}));
	zelk_stringmap_put(m, a = strdup("a"), va = strdup("va"));
	zelk_stringmap_free(&m);
	EXPECT_EQ(m, nullptr);
	EXPECT_EQ(keys_freed.back(), a);
	EXPECT_EQ(values_freed.back(), va);
}

// A block serving as both key and value is released once: by the key destructor when there
// is one, else by the value destructor, whichever way the entry goes.
TEST(Hashmap, KeyEqualToValue)
{
	enum How { REMOVE, CLEAR, FREE, REPLACE_EQUAL_KEY, REPLACE_VALUE };
	const char *names[] = {"remove", "clear", "free", "replace with an equal key", "replace the value"};
	for (int how = REMOVE; how <= REPLACE_VALUE; how++) {
		for (int key_destructor = 0; key_destructor < 2; key_destructor++) {
			SCOPED_TRACE(std::string(names[how]) +
			             (key_destructor ? ", key destructor" : ", no key destructor"));
			zelk_stringmap *m = counting_map();
			if (!key_destructor)
				zelk_stringmap_set_key_destructor(m, nullptr);
			char *both = strdup("both");
			ASSERT_EQ(zelk_stringmap_put(m, both, both), 0);
			char *k = nullptr, *v = nullptr;
			switch (how) {
			case REMOVE: EXPECT_EQ(zelk_stringmap_remove(m, "both"), 1); break;
			case CLEAR: zelk_stringmap_clear(m); break;
			case FREE: zelk_stringmap_free(&m); break;
			case REPLACE_EQUAL_KEY:
				EXPECT_EQ(zelk_stringmap_put(m, k = strdup("both"), v = strdup("v")), 1);
				break;
			case REPLACE_VALUE: EXPECT_EQ(zelk_stringmap_put(m, both, v = strdup("v")), 1); break;
			}
			if (how == REPLACE_VALUE) {
				// the block stays as the key
				EXPECT_TRUE(keys_freed.empty());
				EXPECT_TRUE(values_freed.empty());
				zelk_stringmap_free(&m);
				if (!key_destructor)
					free(both);
				EXPECT_EQ(values_freed, (ptrs{v}));
				continue;
			}
			EXPECT_EQ(keys_freed, key_destructor ? ptrs{both} : ptrs{});
			EXPECT_EQ(values_freed, key_destructor ? ptrs{} : ptrs{both});
			if (k && !key_destructor) {
				// the new key has no destructor to release it
				zelk_stringmap_remove_nofree(m, "both");
				free(k);
				free(v);
			}
			zelk_stringmap_free(&m);
		}
	}

	// new key and value that are one block replace a stored pair
	zelk_stringmap *m = counting_map();
	char *k = strdup("x"), *v = strdup("vx"), *both = strdup("x");
	zelk_stringmap_put(m, k, v);
	EXPECT_EQ(zelk_stringmap_put(m, both, both), 1);
	EXPECT_EQ(keys_freed, (ptrs{k}));
	EXPECT_EQ(values_freed, (ptrs{v}));
	zelk_stringmap_free(&m);
	EXPECT_EQ(keys_freed, (ptrs{k, both}));
	EXPECT_EQ(values_freed, (ptrs{v}));

	// without any destructor nothing is released
	m = counting_map();
	zelk_stringmap_set_key_destructor(m, nullptr);
	zelk_stringmap_set_value_destructor(m, nullptr);
	char key[] = "stack", val[] = "value";
	zelk_stringmap_put(m, key, val);
	zelk_stringmap_put(m, "stack", "literal");
	zelk_stringmap_remove(m, key);
	zelk_stringmap_put(m, key, key);
	zelk_stringmap_free(&m);
	EXPECT_TRUE(keys_freed.empty() && values_freed.empty());
}

TEST(Hashmap, ValueDestructorOnly)
{
	zelk_stringmap *m = counting_map();
	zelk_stringmap_set_value_destructor(m, nullptr);
	char *k = strdup("k"), v[] = "not on the heap";
	zelk_stringmap_put(m, k, v);
	EXPECT_EQ(zelk_stringmap_remove(m, "k"), 1);
	EXPECT_EQ(keys_freed, (ptrs{k}));
	EXPECT_TRUE(values_freed.empty());
	zelk_stringmap_free(&m);
}

TEST(Hashmap, NullArguments)
{
	zelk_hashmap *none = nullptr;
	EXPECT_EQ(zelk_hashmap_put(none, "k", "v"), ZELK_E_INVALID_VALUE);
	zelk_stringmap *m = counting_map();
	EXPECT_EQ(zelk_stringmap_put(m, nullptr, "v"), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_stringmap_size(m), 0);
	void *value = &value;
	EXPECT_EQ(zelk_hashmap_get(none, "k", &value), 0);
	EXPECT_EQ(zelk_stringmap_get(m, nullptr, &value), 0);
	EXPECT_EQ(value, &value);
	EXPECT_EQ(zelk_hashmap_contains(none, "k"), 0);
	EXPECT_EQ(zelk_hashmap_remove(none, "k"), 0);
	EXPECT_EQ(zelk_stringmap_remove(m, nullptr), 0);
	EXPECT_EQ(zelk_hashmap_remove_nofree(none, "k"), 0);
	EXPECT_EQ(zelk_hashmap_size(none), 0);
	EXPECT_EQ(zelk_hashmap_browse(none, nullptr, nullptr), 0);
	EXPECT_EQ(zelk_stringmap_browse(m, nullptr, nullptr), 0);
	EXPECT_EQ(zelk_hashmap_sethashfunc(none, constant_hash), ZELK_E_INVALID_VALUE);
	zelk_hashmap_clear(none);
	zelk_hashmap_free(&none);
	zelk_hashmap_free(nullptr);
	zelk_hashmap_iterator_free(nullptr);
	EXPECT_EQ(zelk_hashmap_iterator_next(nullptr, nullptr), nullptr);
	zelk_stringmap_free(&m);
}

// Every key in one chain: look-up, removal from the middle and growth still work.
TEST(Hashmap, ConstantHash)
{
	zelk_stringmap *m = zelk_stringmap_create(4);
	EXPECT_EQ(zelk_stringmap_sethashfunc(m, constant_hash), 0); // empty: takes the function only
	for (int i = 0; i < 50; i++)
		ASSERT_EQ(zelk_stringmap_put(m, zelk_aprintf("%d", i), zelk_aprintf("v%d", i)), 0);
	EXPECT_EQ(zelk_test::longest_chain(m), 50);
	EXPECT_GT(m->bucket_count, 4);
	for (int i = 0; i < 50; i += 7)
		EXPECT_EQ(zelk_stringmap_remove(m, std::to_string(i).c_str()), 1);
	for (int i = 0; i < 50; i++) {
		void *value = nullptr;
		bool gone = i % 7 == 0;
		ASSERT_EQ(zelk_stringmap_get(m, std::to_string(i).c_str(), &value), !gone) << i;
		if (!gone) {
			EXPECT_STREQ(static_cast<char *>(value), ("v" + std::to_string(i)).c_str());
		}
	}

	// back to a real hash: every entry is rehashed and still found
	zelk_stringmap *fresh = zelk_stringmap_create(1);
	zelk_hashmap_hash_fn string_hash = fresh->hash;
	zelk_stringmap_free(&fresh);
	EXPECT_EQ(zelk_stringmap_sethashfunc(m, string_hash), 0);
	EXPECT_LT(zelk_test::longest_chain(m), 10);
	for (int i = 1; i < 50; i++)
		EXPECT_EQ(zelk_stringmap_contains(m, std::to_string(i).c_str()), i % 7 != 0) << i;

	// a rehash that cannot get its bucket array changes nothing
	{
		zelk_test::failing_allocator fa(1);
		EXPECT_EQ(zelk_stringmap_sethashfunc(m, constant_hash), ZELK_E_NO_MEMORY);
	}
	EXPECT_EQ(m->hash, string_hash);
	EXPECT_EQ(zelk_stringmap_size(m), 42);
	for (int i = 1; i < 50; i++)
		EXPECT_EQ(zelk_stringmap_contains(m, std::to_string(i).c_str()), i % 7 != 0) << i;
	zelk_stringmap_free(&m);
}

// Every allocation of a put that grows the map fails in turn: the map stays as it was with
// every entry findable, and the caller keeps key and value (ASan reports any leak).
TEST(Hashmap, FailedGrowth)
{
	for (bool one_chain : {false, true}) {
		SCOPED_TRACE(one_chain ? "constant hash" : "string hash");
		long runs = 0;
		for (long fail_at = 1;; fail_at++) {
			runs++;
			zelk_stringmap *m = zelk_stringmap_create(16);
			if (one_chain)
				zelk_stringmap_sethashfunc(m, constant_hash);
			for (int i = 0; i < 11; i++)
				zelk_stringmap_put(m, zelk_strdup(std::to_string(i).c_str()), nullptr);
			char *key = strdup("new"), *value = strdup("value");
			int rc;
			bool failed;
			{
				zelk_test::failing_allocator fa(fail_at);
				rc = zelk_stringmap_put(m, key, value);
				failed = fa.failed();
			}
			if (rc < 0) {
				EXPECT_EQ(rc, ZELK_E_NO_MEMORY);
				EXPECT_EQ(zelk_stringmap_size(m), 11);
				EXPECT_EQ(m->bucket_count, 16);
				EXPECT_FALSE(zelk_stringmap_contains(m, "new"));
				free(key);
				free(value);
			} else {
				EXPECT_EQ(rc, 0);
				EXPECT_EQ(m->bucket_count, 32);
				EXPECT_TRUE(zelk_stringmap_contains(m, "new"));
			}
			for (int i = 0; i < 11; i++)
				EXPECT_TRUE(zelk_stringmap_contains(m, std::to_string(i).c_str())) << i;
			zelk_stringmap_free(&m);
			if (!failed)
				break;
		}
		EXPECT_EQ(runs, 3); // the entry, the bucket array, then success
	}

	zelk_test::for_each_failing_allocation([](long) {
		zelk_stringmap *m = zelk_stringmap_create_nocase(8);
		if (!m)
			return;
		zelk_stringmap_iterator *it = zelk_stringmap_iterator_alloc(m);
		zelk_stringmap_iterator_free(&it);
		EXPECT_EQ(it, nullptr);
		zelk_stringmap_free(&m);
	});
}

TEST(Hashmap, IterationVisitsEachEntryOnce)
{
	for (int n : {0, 1, 5, 1000}) {
		SCOPED_TRACE(n);
		zelk_stringmap *m = zelk_stringmap_create(8);
		zelk_stringmap_set_value_destructor(m, nullptr);
		for (int i = 0; i < n; i++)
			zelk_stringmap_put(m, zelk_aprintf("url-%d", i),
			                   reinterpret_cast<void *>((intptr_t)i));

		std::map<std::string, int> seen;
		zelk_stringmap_iterator *it = zelk_stringmap_iterator_alloc(m);
		void *value;
		while (const char *key = zelk_stringmap_iterator_next(it, &value)) {
			EXPECT_EQ("url-" + std::to_string((intptr_t)value), key);
			seen[key]++;
		}
		EXPECT_EQ(zelk_stringmap_iterator_next(it, &value), nullptr); // stays over
		EXPECT_EQ(zelk_stringmap_iterator_next(it, nullptr), nullptr);
		zelk_stringmap_iterator_free(&it);
		EXPECT_EQ((int)seen.size(), n);
		for (const auto &[key, count] : seen)
			EXPECT_EQ(count, 1) << key;

		struct Walk {
			int visits = 0, stop_at = -1;
		} walk;
		auto visit = [](void *ctx, const char *, void *value) {
			auto w = static_cast<Walk *>(ctx);
			w->visits++;
			return (intptr_t)value == w->stop_at ? 99 : 0;
		};
		EXPECT_EQ(zelk_stringmap_browse(m, visit, &walk), 0);
		EXPECT_EQ(walk.visits, n);
		if (n) {
			walk = {0, n / 2};
			EXPECT_EQ(zelk_stringmap_browse(m, visit, &walk), 99);
			EXPECT_LE(walk.visits, n);
		}
		zelk_stringmap_free(&m);
	}
}

TEST(Stringmap, CaseAndHash)
{
	zelk_stringmap *exact = zelk_stringmap_create(16), *nocase = zelk_stringmap_create_nocase(16);
	for (auto m : {exact, nocase}) {
		zelk_stringmap_set_value_destructor(m, nullptr);
		zelk_stringmap_put(m, zelk_strdup("Content-Type"), "text/html");
	}
	struct Case {
		const char *key;
		bool exact, nocase;
	} cases[] = {
	        {"Content-Type", true, true},  {"content-type", false, true},   {"CONTENT-TYPE", false, true},
	        {"Content-Typ", false, false}, {"Content-Type ", false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.key);
		void *value = nullptr;
		EXPECT_EQ(zelk_stringmap_get(exact, c.key, &value), c.exact);
		EXPECT_EQ(zelk_stringmap_get(nocase, c.key, &value), c.nocase);
		if (c.nocase) {
			EXPECT_STREQ(static_cast<char *>(value), "text/html");
		}
	}
	// a differently cased key replaces the entry of the no-case map
	EXPECT_EQ(zelk_stringmap_put(nocase, zelk_strdup("CONTENT-type"), "x"), 1);
	EXPECT_EQ(zelk_stringmap_size(nocase), 1);

	// the bucket of a key follows h = h * 101 + byte
	uint32_t h = 0;
	for (unsigned char c : std::string("ab\xff"))
		h = h * 101 + c;
	EXPECT_EQ(exact->hash("ab\xff"), h);
	EXPECT_EQ(nocase->hash("AB\xff"), h);
	EXPECT_EQ(exact->hash(""), 0u);
	zelk_stringmap_free(&exact);
	zelk_stringmap_free(&nocase);
}

} // namespace
