/*
 * Swaps the library's allocation hooks for wrappers that count calls and fail the chosen one, then
 * puts the saved hooks back on destruction. The counters are shared by the whole process, so
 * constructing a second failing_allocator resets those of the first.
 */
#include "failmalloc.h"

#include "zelk.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace zelk_test {

namespace {

std::atomic<long> counter, target;
std::atomic<bool> sticky_mode, hit;

bool should_fail()
{
	long n = ++counter;
	long t = target.load();
	// With fail_at 3 the third call fails and the fourth succeeds, unless sticky.
	if (t > 0 && (n == t || (sticky_mode && n > t))) {
		hit = true;
		errno = ENOMEM;
		return true;
	}
	return false;
}

void *counting_malloc(size_t n) { return should_fail() ? nullptr : malloc(n); }
void *counting_calloc(size_t m, size_t n) { return should_fail() ? nullptr : calloc(m, n); }
// realloc to size 0 may free the block and return NULL, which would look like a failure.
void *counting_realloc(void *p, size_t n) { return should_fail() ? nullptr : realloc(p, n ? n : 1); }

} // namespace

failing_allocator::failing_allocator(long fail_at, bool sticky)
{
	saved_[0] = (void *)zelk_malloc_fn;
	saved_[1] = (void *)zelk_calloc_fn;
	saved_[2] = (void *)zelk_realloc_fn;
	counter = 0;
	target = fail_at;
	sticky_mode = sticky;
	hit = false;
	zelk_malloc_fn = counting_malloc;
	zelk_calloc_fn = counting_calloc;
	zelk_realloc_fn = counting_realloc;
}

failing_allocator::~failing_allocator()
{
	zelk_malloc_fn = (zelk_malloc_function)saved_[0];
	zelk_calloc_fn = (zelk_calloc_function)saved_[1];
	zelk_realloc_fn = (zelk_realloc_function)saved_[2];
}

long failing_allocator::allocations() const { return counter; }
bool failing_allocator::failed() const { return hit; }

long for_each_failing_allocation(const std::function<void(long fail_at)> &op)
{
	// An op with two allocations runs three times, and 2 is returned.
	for (long k = 1;; k++) {
		failing_allocator fa(k);
		op(k);
		if (!fa.failed())
			return fa.allocations();
	}
}

} // namespace zelk_test
