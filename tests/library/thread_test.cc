// test-labels: threads
#include "failmalloc.h"
#include "zelk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

// Declared by hand because the usual headers do not offer it; the replacement atexit below needs
// it to do the actual registration.
extern "C" int __cxa_atexit(void (*fn)(void *), void *arg, void *dso);

namespace {
// Held by the atexit replacement while it appends and by the last test while it reads the list.
std::mutex registered_mutex;
std::vector<void (*)()> registered; // every function handed to atexit in this process
} // namespace

// Sees the library's atexit calls: the library is linked statically into this program.
extern "C" int atexit(void (*fn)()) noexcept
{
	{
		// The inner block releases the lock before the handler is passed on, so the lock covers
		// the list alone.
		std::lock_guard<std::mutex> lock(registered_mutex);
		registered.push_back(fn);
	}
	// Passes the handler on, so that it still runs when the process ends.
	return __cxa_atexit(reinterpret_cast<void (*)(void *)>(fn), nullptr, nullptr);
}

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using zelk_test::failing_allocator;

// A flag guarded by a library mutex and condition variable, with counts of the threads that
// wait for it and that went through.
struct gate {
	zelk_thread_mutex mutex = nullptr;
	zelk_thread_cond cond = nullptr;
	// The condition the waiters test; it is written and read under the mutex.
	bool open = false;
	int waiting = 0, passed = 0, timeouts = 0;
	// Set before any thread starts and not changed afterwards, so the threads see one fixed value.
	int64_t wait_ms = 0;

	gate()
	{
		EXPECT_EQ(zelk_thread_mutex_init(&mutex), 0);
		EXPECT_EQ(zelk_thread_cond_init(&cond), 0);
	}
	~gate()
	{
		// Threads that use the gate must have been joined by now. Both destroy calls also reset
		// the handle to null, which the next checks rely on.
		EXPECT_EQ(zelk_thread_cond_destroy(&cond), 0);
		EXPECT_EQ(zelk_thread_mutex_destroy(&mutex), 0);
		EXPECT_EQ(cond, nullptr);
		EXPECT_EQ(mutex, nullptr);
	}

	// Raises waiting while holding the mutex, and the wait gives the mutex up only once the thread
	// is waiting. Whoever sees the count under the mutex therefore knows that a signal will reach
	// this thread.
	static void *pass(void *arg)
	{
		auto g = static_cast<gate *>(arg);
		zelk_thread_mutex_lock(g->mutex);
		g->waiting++;
		// The flag is tested again after every return, so neither a time-out nor a stray wake-up
		// lets the thread through early.
		while (!g->open)
			if (zelk_thread_cond_wait(g->cond, g->mutex, g->wait_ms) == ETIMEDOUT)
				g->timeouts++;
		g->passed++;
		zelk_thread_mutex_unlock(g->mutex);
		return nullptr;
	}

	// Polls until pred holds under the mutex; false after a bound no healthy run reaches.
	template <class Pred> bool await(Pred pred)
	{
		auto until = steady_clock::now() + std::chrono::seconds(20);
		zelk_thread_mutex_lock(mutex);
		// The mutex is given up during the sleep, since the threads need it to change what pred
		// examines.
		while (!pred() && steady_clock::now() < until) {
			zelk_thread_mutex_unlock(mutex);
			std::this_thread::sleep_for(milliseconds(1));
			zelk_thread_mutex_lock(mutex);
		}
		// Evaluated once more under the mutex, so a condition met just at the deadline still
		// counts.
		bool ok = pred();
		zelk_thread_mutex_unlock(mutex);
		return ok;
	}

	// Flag and signal change under one lock. A waiter is thus either before its test of the flag
	// or already waiting, and cannot miss the signal in between.
	void open_with_one_signal()
	{
		zelk_thread_mutex_lock(mutex);
		open = true;
		EXPECT_EQ(zelk_thread_cond_signal(cond), 0);
		zelk_thread_mutex_unlock(mutex);
	}
};

TEST(ThreadTest, TimedWaitTimesOutAfterAtLeastItsTime)
{
	gate g;
	// The wait needs the mutex held: it is released while waiting and held again on return, so one
	// lock serves all rounds.
	zelk_thread_mutex_lock(g.mutex);
	for (int64_t ms : {1, 2, 7, 30, 100}) {
		SCOPED_TRACE(ms);
		for (int i = 0; i < 3; i++) {
			auto start = steady_clock::now();
			int rc = zelk_thread_cond_wait(g.cond, g.mutex, ms);
			auto elapsed = steady_clock::now() - start;
			EXPECT_EQ(rc, ETIMEDOUT);
			// Compares at the full resolution of the clock, so a 1 ms wait that ends after 0.9 ms
			// fails.
			EXPECT_GE(elapsed, milliseconds(ms));
			EXPECT_LT(elapsed, milliseconds(ms + 5000));
		}
	}
	zelk_thread_mutex_unlock(g.mutex);
}

TEST(ThreadTest, WaitsWithoutTimeOutEndOnlyOnASignal)
{
	// Zero and negative values mean no limit. INT64_MAX checks that working out a deadline does
	// not overflow into one already past.
	for (int64_t ms : {int64_t(0), int64_t(-1), int64_t(-100000), INT64_MAX}) {
		SCOPED_TRACE(ms);
		gate g;
		g.wait_ms = ms;
		zelk_thread thread = nullptr;
		ASSERT_EQ(zelk_thread_start(&thread, gate::pass, &g, 0), 0);
		ASSERT_NE(thread, nullptr);
		ASSERT_TRUE(g.await([&] { return g.waiting == 1; }));
		// Gives a wait that wrongly ended early the time to be noticed; the thread must still not
		// have passed.
		std::this_thread::sleep_for(milliseconds(50));
		zelk_thread_mutex_lock(g.mutex);
		EXPECT_EQ(g.passed, 0);
		zelk_thread_mutex_unlock(g.mutex);
		g.open_with_one_signal();
		// After the join the counters can be read without the mutex.
		EXPECT_EQ(zelk_thread_join(&thread), 0);
		EXPECT_EQ(g.passed, 1);
		EXPECT_EQ(g.timeouts, 0);
	}
}

TEST(ThreadTest, OneSignalWakesEveryWaiter)
{
	for (int64_t ms : {int64_t(0), int64_t(60000)}) {
		SCOPED_TRACE(ms);
		constexpr int waiters = 5;
		gate g;
		g.wait_ms = ms;
		zelk_thread threads[waiters] = {};
		for (auto &t : threads)
			ASSERT_EQ(zelk_thread_start(&t, gate::pass, &g, 0), 0);
		// All five must be waiting first; a thread that arrived later would find the gate open and
		// pass without being woken.
		ASSERT_TRUE(g.await([&] { return g.waiting == waiters; }));
		g.open_with_one_signal();
		// Checked before the second signal, which would hide waiters that the first one had
		// missed.
		EXPECT_TRUE(g.await([&] { return g.passed == waiters; })) << g.passed << " woken";
		g.open_with_one_signal(); // releases any left behind, so the joins end
		for (auto &t : threads)
			EXPECT_EQ(zelk_thread_join(&t), 0);
	}
}

TEST(ThreadTest, JoinEndsOnceAndFailedStartsLeaveNothingToJoin)
{
	std::atomic<bool> ran{false};
	zelk_thread thread = nullptr;
	auto set_flag = [](void *arg) -> void * {
		*static_cast<std::atomic<bool> *>(arg) = true;
		return nullptr;
	};
	ASSERT_EQ(zelk_thread_start(&thread, set_flag, &ran, 0), 0);
	EXPECT_EQ(zelk_thread_join(&thread), 0);
	EXPECT_EQ(thread, nullptr);
	EXPECT_TRUE(ran);

	// Cleared so that ESRCH can come from the next call only.
	errno = 0;
	// The successful join set the handle to null, and that is how a second join recognises that
	// there is nothing to wait for.
	EXPECT_EQ(zelk_thread_join(&thread), -1);
	EXPECT_EQ(errno, ESRCH);
	EXPECT_EQ(thread, nullptr);
	errno = 0;
	EXPECT_EQ(zelk_thread_join(nullptr), -1);
	EXPECT_EQ(errno, ESRCH);

	ran = false;
	thread = reinterpret_cast<zelk_thread>(&ran); // stale value from an earlier use
	{
		// The failure is confined to this block. The failed start must replace the stale handle
		// with null, or the later join would use it.
		failing_allocator fail(1);
		EXPECT_EQ(zelk_thread_start(&thread, set_flag, &ran, 0), ZELK_E_NO_MEMORY);
	}
	EXPECT_EQ(thread, nullptr);
	errno = 0;
	EXPECT_EQ(zelk_thread_join(&thread), -1);
	EXPECT_EQ(errno, ESRCH);
	EXPECT_FALSE(ran);
}

TEST(ThreadTest, HandlesAreNullWhenMemoryRunsOut)
{
	failing_allocator fail(1, true);
	// The handles start with a value that is not null, so the checks prove that a failed init
	// writes null itself.
	zelk_thread_mutex mutex = reinterpret_cast<zelk_thread_mutex>(&fail);
	zelk_thread_cond cond = reinterpret_cast<zelk_thread_cond>(&fail);
	EXPECT_EQ(zelk_thread_mutex_init(&mutex), ZELK_E_NO_MEMORY);
	EXPECT_EQ(mutex, nullptr);
	EXPECT_EQ(zelk_thread_cond_init(&cond), ZELK_E_NO_MEMORY);
	EXPECT_EQ(cond, nullptr);
}

TEST(ThreadTest, AMutexGuardsACounterAcrossThreads)
{
	constexpr int threads = 8, rounds = 20000;
	struct shared {
		// Guards counter; 8 threads of 20000 rounds must end at 160000, and unguarded increments
		// could get lost.
		zelk_thread_mutex mutex;
		long counter = 0;
	} s;
	ASSERT_EQ(zelk_thread_mutex_init(&s.mutex), 0);
	struct worker {
		shared *s;
		zelk_thread_id id, id_again;
		static void *run(void *arg)
		{
			auto w = static_cast<worker *>(arg);
			// Read at the start and again at the end, to show that the identifier stays the same
			// during the thread's life.
			w->id = zelk_thread_self();
			for (int r = 0; r < rounds; r++) {
				zelk_thread_mutex_lock(w->s->mutex);
				w->s->counter++;
				zelk_thread_mutex_unlock(w->s->mutex);
			}
			w->id_again = zelk_thread_self();
			return nullptr;
		}
	} workers[threads];
	zelk_thread handles[threads];
	for (int i = 0; i < threads; i++) {
		// Filled in before the thread starts. The array stays in place until the joins, so the
		// pointer passed to the thread remains valid.
		workers[i] = {&s, 0, 0};
		ASSERT_EQ(zelk_thread_start(&handles[i], worker::run, &workers[i], 0), 0);
	}
	for (auto &h : handles)
		EXPECT_EQ(zelk_thread_join(&h), 0);
	EXPECT_EQ(s.counter, long(threads) * rounds);
	EXPECT_EQ(zelk_thread_mutex_destroy(&s.mutex), 0);

	// every thread has its own identifier, never 0 and never the main thread's
	std::set<zelk_thread_id> ids{zelk_thread_self()};
	for (const auto &w : workers) {
		EXPECT_NE(w.id, 0u);
		EXPECT_EQ(w.id, w.id_again);
		ids.insert(w.id);
	}
	// A set drops duplicates, so 9 entries mean that the 8 workers and the main thread all differ.
	EXPECT_EQ(ids.size(), size_t(threads) + 1);
	EXPECT_NE(zelk_thread_self(), 0u);
}

class RandomTest : public ::testing::Test {
protected:
	// A non-negative result is enough here, while the exact result 0 is tested further down.
	void SetUp() override { ASSERT_GE(zelk_random_init(), 0); }
	// Static, so worker threads can draw without touching the fixture.
	static std::vector<int> draw(size_t n)
	{
		std::vector<int> v(n);
		for (int &x : v)
			x = zelk_random();
		return v;
	}
};

TEST_F(RandomTest, ASeedFixesTheSequence)
{
	zelk_srandom(42);
	std::vector<int> a = draw(100);
	zelk_srandom(43);
	std::vector<int> b = draw(100);
	zelk_srandom(42);
	EXPECT_EQ(draw(100), a);
	EXPECT_NE(a, b);
}

TEST_F(RandomTest, ValuesCoverTheNonNegativeRange)
{
	std::vector<int> v = draw(20000);
	auto [lo, hi] = std::minmax_element(v.begin(), v.end());
	EXPECT_GE(*lo, 0);
	// With even spread over 2^31 values, about 156 of the 20000 draws fall in the lowest 2^24, and
	// as many in the highest, so missing either band is practically impossible.
	EXPECT_LT(*lo, 1 << 24);
	EXPECT_GT(*hi, INT32_MAX - (1 << 24));
	// Fewer than one repeated value is expected, so requiring over 19800 distinct ones leaves a
	// wide margin.
	EXPECT_GT(std::set<int>(v.begin(), v.end()).size(), v.size() * 99 / 100);
}

TEST_F(RandomTest, ConcurrentCallsShareOneSequence)
{
	constexpr int threads = 8, per_thread = 5000;
	zelk_srandom(7);
	std::vector<int> expected = draw(threads * per_thread);
	std::sort(expected.begin(), expected.end());

	zelk_srandom(7);
	// Sized in advance, so each worker's reference stays valid and no two workers write to the
	// same vector.
	std::vector<std::vector<int>> got(threads);
	std::vector<std::thread> workers;
	for (auto &g : got)
		workers.emplace_back([&g] { g = draw(per_thread); });
	for (auto &w : workers)
		w.join();
	std::vector<int> all;
	for (const auto &g : got)
		all.insert(all.end(), g.begin(), g.end());
	// The threads interleave in any order, so only the sorted values can be compared. A number
	// handed out twice or skipped would still make them differ.
	std::sort(all.begin(), all.end());
	EXPECT_TRUE(all == expected);
}

TEST_F(RandomTest, InitCreatesOneMutexAndRegistersOneExitHandler)
{
	// Undoes the init from SetUp, so that the first init below has to allocate again.
	zelk_random_exit();
	{
		failing_allocator counter(0);
		EXPECT_EQ(zelk_random_init(), 0);
		EXPECT_EQ(zelk_random_init(), 0);
		// Two inits but one allocation: the second call finds the mutex in place.
		EXPECT_EQ(counter.allocations(), 1);
	}
	// the seed and state outlive exit and re-init
	zelk_srandom(5);
	std::vector<int> before = draw(3);
	for (int i = 0; i < 3; i++) {
		zelk_random_exit();
		// A second exit in a row must do no harm.
		zelk_random_exit();
		failing_allocator counter(0);
		EXPECT_EQ(zelk_random_init(), 0);
		EXPECT_EQ(counter.allocations(), 1);
	}
	std::vector<int> after = draw(3);
	zelk_srandom(5);
	// The six values in one go must equal three drawn before the restarts plus three after, which
	// shows that re-init does not reseed.
	std::vector<int> sequence = draw(6);
	EXPECT_EQ(before, std::vector<int>(sequence.begin(), sequence.begin() + 3));
	EXPECT_EQ(after, std::vector<int>(sequence.begin() + 3, sequence.end()));

	std::lock_guard<std::mutex> lock(registered_mutex);
	EXPECT_FALSE(registered.empty());
	std::vector<void (*)()> distinct = registered;
	// Sorting brings equal handlers together, as unique requires; the sizes then match only if no
	// handler was registered again by the repeated inits.
	std::sort(distinct.begin(), distinct.end());
	distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
	EXPECT_EQ(distinct.size(), registered.size()) << "a handler was registered twice";
}

} // namespace
