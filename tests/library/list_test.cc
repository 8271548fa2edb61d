/*
 * Tests a ring-shaped list that stores its own copies of caller data, using small Job records as
 * the payload. Lists are built with jobs() or with direct append and prepend calls, then flattened
 * by ids() so that order can be compared as a plain vector. The caller's zelk_list pointer is the
 * list's whole handle and null means empty, so calls that change a list take the pointer's
 * address. The later tests change the list from inside a browse callback and make allocations
 * fail, checking that the surviving order is intact.
 */
#include "failmalloc.h"
#include "zelk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Job {
	int id;
	bool done;
};

// Starting from null is what makes an empty list; the first append fills the pointer in. The
// caller must release the result with zelk_list_free.
zelk_list *jobs(std::initializer_list<int> ids)
{
	zelk_list *list = nullptr;
	for (int id : ids) {
		Job j{id, false};
		zelk_list_append(&list, &j, sizeof(j));
	}
	return list;
}

// The ids from the head, following next links once round the ring.
std::vector<int> ids(const zelk_list *list)
{
	std::vector<int> out;
	// Null for an empty list, in which case the loop never runs and the result is an empty vector.
	auto first = static_cast<Job *>(zelk_list_getfirst(list));
	for (auto j = first; j;) {
		out.push_back(j->id);
		j = static_cast<Job *>(zelk_list_getnext(j));
		// No null marks the end: the last element's next is the head again, so without this check
		// the walk would never finish.
		if (j == first)
			break;
	}
	return out;
}

TEST(List, AppendPrependAndRing)
{
	zelk_list *list = nullptr;
	EXPECT_EQ(zelk_list_getfirst(list), nullptr);
	EXPECT_EQ(zelk_list_getlast(list), nullptr);
	EXPECT_EQ(zelk_list_getnext(nullptr), nullptr);

	Job j{1, false};
	auto copy = static_cast<Job *>(zelk_list_append(&list, &j, sizeof(j)));
	ASSERT_NE(copy, nullptr);
	EXPECT_NE(copy, &j);
	j.id = 99; // the list keeps its own copy
	EXPECT_EQ(copy->id, 1);
	EXPECT_EQ(zelk_list_getnext(copy), copy);
	EXPECT_EQ(zelk_list_getlast(list), copy);
	// The returned pointer is the payload itself, so it has to be aligned for data stricter than
	// Job's int.
	EXPECT_EQ((uintptr_t)copy % alignof(std::max_align_t), 0u);

	for (int id : {2, 3}) {
		j.id = id;
		zelk_list_append(&list, &j, sizeof(j));
	}
	EXPECT_EQ(ids(list), (std::vector<int>{1, 2, 3}));
	EXPECT_EQ(static_cast<Job *>(zelk_list_getlast(list))->id, 3);
	EXPECT_EQ(zelk_list_getnext(zelk_list_getlast(list)), zelk_list_getfirst(list)); // wraps

	// prepend makes the copy the head, whatever the list holds
	zelk_list *other = nullptr;
	for (int id : {10, 20, 30}) {
		SCOPED_TRACE(id);
		j.id = id;
		void *p = zelk_list_prepend(&other, &j, sizeof(j));
		EXPECT_EQ(zelk_list_getfirst(other), p);
		// 10 went in first, so it stays last while the head changes: 10, then 20 10, then 30 20
		// 10.
		EXPECT_EQ(static_cast<Job *>(zelk_list_getlast(other))->id, 10);
	}
	EXPECT_EQ(ids(other), (std::vector<int>{30, 20, 10}));
	j.id = 0;
	zelk_list_prepend(&list, &j, sizeof(j));
	EXPECT_EQ(ids(list), (std::vector<int>{0, 1, 2, 3}));

	// zero-length data still makes an element
	zelk_list *empty_data = nullptr;
	EXPECT_NE(zelk_list_append(&empty_data, nullptr, 0), nullptr);
	zelk_list_free(&empty_data);
	EXPECT_EQ(empty_data, nullptr);

	zelk_list_free(&list);
	zelk_list_free(&other);
	EXPECT_EQ(list, nullptr);
	zelk_list_free(&list);
	zelk_list_free(nullptr);
}

TEST(List, Remove)
{
	struct Case {
		const char *name;
		int remove_id;
		std::vector<int> left;
	} cases[] = {
	        {"head", 1, {2, 3}},
	        {"middle", 2, {1, 3}},
	        {"last", 3, {1, 2}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		zelk_list *list = jobs({1, 2, 3});
		void *victim = zelk_list_getfirst(list);
		// The wanted id must be in the list, since the ring would otherwise be circled forever.
		while (static_cast<Job *>(victim)->id != c.remove_id)
			victim = zelk_list_getnext(victim);
		zelk_list_remove(&list, victim);
		EXPECT_EQ(ids(list), c.left);
		EXPECT_EQ(static_cast<Job *>(zelk_list_getlast(list))->id, c.left.back());
		zelk_list_free(&list);
	}

	zelk_list *list = jobs({7});
	// Removing the only element has to reset the caller's pointer to null, not leave it at the old
	// head.
	zelk_list_remove(&list, zelk_list_getfirst(list));
	EXPECT_EQ(list, nullptr);
	zelk_list_remove(&list, nullptr); // an empty list is left alone
	EXPECT_EQ(list, nullptr);
}

TEST(List, Browse)
{
	zelk_list *list = nullptr;
	auto count = [](void *ctx, void *) {
		++*static_cast<int *>(ctx);
		return 0;
	};
	int visits = 0;
	// -1 sets an empty list apart from a completed walk, which returns 0.
	EXPECT_EQ(zelk_list_browse(list, count, &visits), -1);
	EXPECT_EQ(visits, 0);

	list = jobs({1, 2, 3, 4});
	EXPECT_EQ(zelk_list_browse(list, count, &visits), 0);
	EXPECT_EQ(visits, 4);

	auto stop_at_three = [](void *ctx, void *elem) {
		auto j = static_cast<Job *>(elem);
		static_cast<std::vector<int> *>(ctx)->push_back(j->id);
		return j->id == 3 ? 7 : 0;
	};
	std::vector<int> seen;
	// A non-zero callback result ends the walk and becomes the return value, so element 4 is never
	// visited.
	EXPECT_EQ(zelk_list_browse(list, stop_at_three, &seen), 7);
	EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
	zelk_list_free(&list);
}

// The job queues walk their list and drop finished jobs from inside the callback; what they
// add meanwhile waits for the next walk.
TEST(List, RemoveWhileWalking)
{
	struct Queue {
		zelk_list *list;
		std::vector<int> visited;
		bool (*drop)(int id);
		int add_id;
	};
	auto walker = [](void *ctx, void *elem) {
		auto q = static_cast<Queue *>(ctx);
		auto j = static_cast<Job *>(elem);
		q->visited.push_back(j->id);
		// Decided before the list is touched, because the element must not be read once it has
		// been removed.
		bool drop = q->drop(j->id);
		// Zero adds nothing. From 100, the five visits append 100 to 104, each before the current
		// element is removed, so the list never runs empty in mid-walk.
		if (q->add_id) {
			Job n{q->add_id++, false};
			zelk_list_append(&q->list, &n, sizeof(n));
		}
		if (drop)
			zelk_list_remove(&q->list, elem);
		return 0;
	};
	struct Case {
		const char *name;
		bool (*drop)(int id);
		int add_id;
		std::vector<int> left;
	} cases[] = {
	        {"none", [](int) { return false; }, 0, {1, 2, 3, 4, 5}},
	        {"all", [](int) { return true; }, 0, {}},
	        {"head only", [](int id) { return id == 1; }, 0, {2, 3, 4, 5}},
	        {"last only", [](int id) { return id == 5; }, 0, {1, 2, 3, 4}},
	        {"odd", [](int id) { return id % 2 == 1; }, 0, {2, 4}},
	        {"all while adding", [](int id) { return id < 100; }, 100, {100, 101, 102, 103, 104}},
	        {"even while adding",
	         [](int id) { return id % 2 == 0; },
	         100,
	         {1, 3, 5, 100, 101, 102, 103, 104}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Queue q{jobs({1, 2, 3, 4, 5}), {}, c.drop, c.add_id};
		EXPECT_EQ(zelk_list_browse(q.list, walker, &q), 0);
		// The visits are the five original elements in every case, whatever was dropped or
		// appended on the way.
		EXPECT_EQ(q.visited, (std::vector<int>{1, 2, 3, 4, 5}));
		EXPECT_EQ(ids(q.list), c.left);
		zelk_list_free(&q.list);
	}

	// a single element removed from inside the walk
	Queue q{jobs({9}), {}, [](int) { return true; }, 0};
	EXPECT_EQ(zelk_list_browse(q.list, walker, &q), 0);
	EXPECT_EQ(q.list, nullptr);
}

TEST(List, FailedAllocation)
{
	zelk_list *list = jobs({1, 2});
	Job j{3, false};
	{
		// Both calls in this block must fail, and the list must come through with its links
		// unchanged.
		zelk_test::failing_allocator fa(1, true);
		EXPECT_EQ(zelk_list_append(&list, &j, sizeof(j)), nullptr);
		EXPECT_EQ(zelk_list_prepend(&list, &j, sizeof(j)), nullptr);
	}
	EXPECT_EQ(ids(list), (std::vector<int>{1, 2}));
	zelk_list *empty = nullptr;
	{
		zelk_test::failing_allocator fa(1);
		EXPECT_EQ(zelk_list_append(&empty, &j, sizeof(j)), nullptr);
	}
	EXPECT_EQ(empty, nullptr);
	// Adding any bookkeeping of more than 8 bytes to this size would wrap round to a tiny block,
	// so the request has to be refused outright.
	EXPECT_EQ(zelk_list_append(&list, &j, SIZE_MAX - 8), nullptr);
	EXPECT_EQ(ids(list), (std::vector<int>{1, 2}));
	zelk_list_free(&list);
}

} // namespace
