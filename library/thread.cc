// Mutexes, condition variables and threads over POSIX threads.
#include "private.h"

#include <cerrno>
#include <limits>
#include <pthread.h>
#include <time.h>

// Wraps POSIX mutexes, condition variables and threads in heap-allocated handles. An init or start
// call allocates the handle, and the matching destroy or join frees it and clears the caller's
// pointer. A waiter holds the mutex, waits on the condition and is woken by a signal or by a
// deadline on the monotonic clock.
struct zelk_thread_mutex_st {
	pthread_mutex_t mutex;
};

struct zelk_thread_cond_st {
	pthread_cond_t cond;
};

struct zelk_thread_st {
	pthread_t tid;
};

int zelk_thread_mutex_init(zelk_thread_mutex *mutex)
{
	auto m = static_cast<zelk_thread_mutex>(zelk_malloc(sizeof(zelk_thread_mutex_st)));
	*mutex = m;
	if (!m)
		return ZELK_E_NO_MEMORY;
	pthread_mutex_init(&m->mutex, nullptr);
	return 0;
}

int zelk_thread_mutex_destroy(zelk_thread_mutex *mutex)
{
	// The handle is freed whatever this returns, so no thread may still hold or use the mutex.
	int rc = pthread_mutex_destroy(&(*mutex)->mutex);
	zelk_free(*mutex);
	*mutex = nullptr;
	return rc;
}

void zelk_thread_mutex_lock(zelk_thread_mutex mutex) { pthread_mutex_lock(&mutex->mutex); }
void zelk_thread_mutex_unlock(zelk_thread_mutex mutex) { pthread_mutex_unlock(&mutex->mutex); }

int zelk_thread_cond_init(zelk_thread_cond *cond)
{
	auto c = static_cast<zelk_thread_cond>(zelk_malloc(sizeof(zelk_thread_cond_st)));
	*cond = c;
	if (!c)
		return ZELK_E_NO_MEMORY;
	// time-outs run on the monotonic clock, so clock steps neither stretch nor cut them
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	// The timed wait reads this same clock for its deadline; changing only one of them would
	// compare unrelated times.
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	int rc = pthread_cond_init(&c->cond, &attr);
	pthread_condattr_destroy(&attr);
	if (rc) {
		zelk_free(c);
		*cond = nullptr;
	}
	return rc;
}

int zelk_thread_cond_destroy(zelk_thread_cond *cond)
{
	int rc = pthread_cond_destroy(&(*cond)->cond);
	zelk_free(*cond);
	*cond = nullptr;
	return rc;
}

// Broadcasts, so all waiters wake and each must check its condition again under the mutex.
int zelk_thread_cond_signal(zelk_thread_cond cond) { return pthread_cond_broadcast(&cond->cond); }

// The caller must hold the mutex, which is released during the wait and held again on return. Zero
// or negative ms waits without a limit; a passed deadline returns ETIMEDOUT. Wakeups can be
// spurious, so call it in a loop.
int zelk_thread_cond_wait(zelk_thread_cond cond, zelk_thread_mutex mutex, int64_t ms)
{
	if (ms <= 0)
		return pthread_cond_wait(&cond->cond, &mutex->mutex);
	// the deadline keeps the clock's nanoseconds, so the wait never ends before ms have passed,
	// and saturates rather than wrapping into the past for huge ms
	struct timespec abstime;
	clock_gettime(CLOCK_MONOTONIC, &abstime);
	abstime.tv_nsec += (long)(ms % 1000) * 1000000;
	// Carries excess nanoseconds into seconds: 1500 ms from 10.7 s gives 1.2e9 ns, so 1 + 1
	// seconds are added and 0.2 s remain, a deadline of 12.2 s.
	time_t sec = (time_t)(ms / 1000) + abstime.tv_nsec / 1000000000;
	abstime.tv_nsec %= 1000000000;
	if (sec > std::numeric_limits<time_t>::max() - abstime.tv_sec)
		abstime.tv_sec = std::numeric_limits<time_t>::max();
	else
		abstime.tv_sec += sec;
	return pthread_cond_timedwait(&cond->cond, &mutex->mutex, &abstime);
}

// The new thread may run before *thread is set, so start_routine must not depend on it. On failure
// *thread stays NULL.
int zelk_thread_start(zelk_thread *thread, void *(*start_routine)(void *), void *arg, int flags)
{
	(void)flags;
	auto t = static_cast<zelk_thread>(zelk_malloc(sizeof(zelk_thread_st)));
	*thread = nullptr;
	if (!t)
		return ZELK_E_NO_MEMORY;
	int rc = pthread_create(&t->tid, nullptr, start_routine, arg);
	if (rc) {
		zelk_free(t);
		return rc;
	}
	*thread = t;
	return 0;
}

int zelk_thread_join(zelk_thread *thread)
{
	if (!thread || !*thread) {
		errno = ESRCH;
		return -1;
	}
	// Blocks until the thread ends; its return value is dropped.
	int rc = pthread_join((*thread)->tid, nullptr);
	zelk_free(*thread);
	*thread = nullptr;
	return rc;
}

zelk_thread_id zelk_thread_self(void) { return (zelk_thread_id)pthread_self(); }

// Reports success without touching the thread, which runs on until its routine returns.
int zelk_thread_cancel(zelk_thread) { return 0; }
int zelk_thread_kill(zelk_thread, int) { return 0; }
bool zelk_thread_support(void) { return true; }
