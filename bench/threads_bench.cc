// What logging through an off logger, an uncontended lock and a wake-up of many waiters cost,
// each beside the same work done without the library.
#include "zelk.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <pthread.h>
#include <thread>
#include <vector>

namespace {

void debug_printf_off(benchmark::State &state)
{
	// Done before the loop, so the timed part holds just the calls that log.
	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_DEBUG), nullptr);
	const char *host = "example.com";
	int port = 443;
	for (auto _ : state) {
		benchmark::DoNotOptimize(host);
		zelk_debug_printf("connecting to %s port %d\n", host, port);
	}
}
BENCHMARK(debug_printf_off);

// What the off logger saves: formatting the same message.
void snprintf_same_message(benchmark::State &state)
{
	char buf[128];
	const char *host = "example.com";
	int port = 443;
	for (auto _ : state) {
		benchmark::DoNotOptimize(host);
		zelk_snprintf(buf, sizeof(buf), "connecting to %s port %d\n", host, port);
		// Marks the formatted text as used, so that the compiler cannot drop the work that
		// produced it.
		benchmark::DoNotOptimize(buf);
	}
}
BENCHMARK(snprintf_same_message);

void lock_unlock_handle(benchmark::State &state)
{
	zelk_thread_mutex mutex;
	zelk_thread_mutex_init(&mutex);
	for (auto _ : state) {
		zelk_thread_mutex_lock(mutex);
		zelk_thread_mutex_unlock(mutex);
	}
	zelk_thread_mutex_destroy(&mutex);
}
BENCHMARK(lock_unlock_handle);

void lock_unlock_bare_pthread(benchmark::State &state)
{
	pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
	for (auto _ : state) {
		pthread_mutex_lock(&mutex);
		pthread_mutex_unlock(&mutex);
	}
	pthread_mutex_destroy(&mutex);
}
BENCHMARK(lock_unlock_bare_pthread);

// The library's primitives and bare pthread ones behind the same names, so that one wake-up
// scene runs over both.
struct zelk_primitives {
	zelk_thread_mutex m;
	zelk_thread_cond c, done;
	zelk_primitives()
	{
		zelk_thread_mutex_init(&m);
		zelk_thread_cond_init(&c);
		zelk_thread_cond_init(&done);
	}
	~zelk_primitives()
	{
		zelk_thread_cond_destroy(&done);
		zelk_thread_cond_destroy(&c);
		zelk_thread_mutex_destroy(&m);
	}
	void lock() { zelk_thread_mutex_lock(m); }
	void unlock() { zelk_thread_mutex_unlock(m); }
	// The scene calls both waits in loops that recheck a condition under the mutex, so an early
	// return merely waits again.
	void wait() { zelk_thread_cond_wait(c, m, 0); }
	void wait_done() { zelk_thread_cond_wait(done, m, 0); }
	// Called once per round for all n waiters, so the scene relies on this waking every one: with
	// any left asleep, ran would stay below n.
	void wake_all() { zelk_thread_cond_signal(c); }
	void report_done() { zelk_thread_cond_signal(done); }
};

struct pthread_primitives {
	pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t c = PTHREAD_COND_INITIALIZER, done = PTHREAD_COND_INITIALIZER;
	~pthread_primitives()
	{
		pthread_cond_destroy(&done);
		pthread_cond_destroy(&c);
		pthread_mutex_destroy(&m);
	}
	void lock() { pthread_mutex_lock(&m); }
	void unlock() { pthread_mutex_unlock(&m); }
	void wait() { pthread_cond_wait(&c, &m); }
	void wait_done() { pthread_cond_wait(&done, &m); }
	void wake_all() { pthread_cond_broadcast(&c); }
	void report_done() { pthread_cond_broadcast(&done); }
};

// Time from one signal until every one of n waiters has woken and run under the mutex.
template <class P> void wake_all_waiters(benchmark::State &state)
{
	const int n = (int)state.range(0);
	P p;
	// A counter, not a flag, so that a waiter runs once per round: going from 0 to 1 releases
	// those that saw 0; each then records 1 and blocks until 2.
	unsigned long generation = 0;
	// These, generation and stop are shared by all the threads and touched only under the mutex
	// once the waiters start.
	int waiting = 0, ran = 0;
	bool stop = false;
	std::vector<std::thread> waiters;
	for (int i = 0; i < n; i++)
		waiters.emplace_back([&] {
			p.lock();
			unsigned long seen = generation;
			for (;;) {
				if (++waiting == n)
					p.report_done();
				while (generation == seen && !stop)
					p.wait();
				// The mutex stays held from here to the next wait, so with n = 5 the count goes 5,
				// 4, 5 for each waiter. Each therefore reports done on its way back, and the main
				// thread's loop on ran absorbs the early wake-ups.
				waiting--;
				// Tested before ran is raised, so shutting down does not count as a round.
				if (stop)
					break;
				seen = generation;
				if (++ran == n)
					p.report_done();
			}
			p.unlock();
		});

	// Held until after the loop except inside wait_done, so woken waiters can proceed only once
	// the main thread blocks there.
	p.lock();
	for (auto _ : state) {
		// Blocks at most in the first round; later the last waiter has registered again before it
		// releases the mutex.
		while (waiting < n)
			p.wait_done();
		ran = 0;
		auto start = std::chrono::steady_clock::now();
		generation++;
		p.wake_all();
		while (ran < n)
			p.wait_done();
		state.SetIterationTime(
			std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
	}
	stop = true;
	p.wake_all();
	// Must precede the joins: a waiter needs the mutex to return from its wait and see stop.
	p.unlock();
	for (auto &w : waiters)
		w.join();
}
BENCHMARK(wake_all_waiters<zelk_primitives>)->Arg(5)->Arg(50)->UseManualTime();
BENCHMARK(wake_all_waiters<pthread_primitives>)->Arg(5)->Arg(50)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
