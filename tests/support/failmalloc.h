// Allocation hooks that fail on cue, so tests can run the memory-failure paths for real.
#pragma once

#include <functional>

namespace zelk_test {

// While one of these lives, the library's hooks count allocations (malloc, calloc and realloc)
// and the fail_at-th one from construction on (1 is the next) returns NULL with ENOMEM;
// with sticky set every later one fails too. fail_at 0 only counts.
class failing_allocator {
public:
	explicit failing_allocator(long fail_at, bool sticky = false);
	~failing_allocator();
	failing_allocator(const failing_allocator &) = delete;
	failing_allocator &operator=(const failing_allocator &) = delete;

	long allocations() const; // allocation calls seen so far, failed ones included
	bool failed() const;      // whether the armed failure has happened

private:
	void *saved_[4];
};

// Runs op once per allocation it makes, failing the first, then the second, and so on, until
// a run completes without meeting a failure. op gets the failing index; returns that run's
// allocation count. Every run must leave no leak behind (ASan checks) and op checks its own
// invariants.
long for_each_failing_allocation(const std::function<void(long fail_at)> &op);

} // namespace zelk_test
