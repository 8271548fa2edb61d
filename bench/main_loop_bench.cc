// Empty jobs through the main loop, the downloader threads and the host queues, beside the same
// number of threads emptying a plain queue under one mutex and condition variable.
#include "downloader.h"
#include "host.h"
#include "options.h"
#include "queue.h"
#include "run.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int jobs = 100000;
constexpr int hosts = 10;

void empty_work(downloader *, job *) {}

void BM_main_loop(benchmark::State &state)
{
	int workers = (int)state.range(0);
	program_init();
	downloader_set_work_function(empty_work);
	char name[] = "zelk2";
	char *argv[] = {name, nullptr};
	for (auto _ : state) {
		state.PauseTiming();
		// These globals outlive a pass, so they are set again, off the clock, before the jobs are
		// queued.
		terminate = false;
		nthreads = 0;
		config.max_threads = workers;
		config.progress = PROGRESS_TYPE_NONE;
		for (int i = 0; i < jobs; i++) {
			std::string url =
			        "http://h" + std::to_string(i % hosts) + ".example/" + std::to_string(i);
			queue_url_from_local(url.c_str(), nullptr, nullptr, 0);
		}
		state.ResumeTiming();
		// The argument array holds just a program name, so the work comes from the queue filled
		// above.
		main_run(1, argv, 1);
		state.PauseTiming();
		main_release();
		state.ResumeTiming();
	}
	downloader_set_work_function(nullptr);
	program_deinit();
	state.counters["jobs/s"] =
	        benchmark::Counter(double(jobs) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_mutex_queue(benchmark::State &state)
{
	int workers = (int)state.range(0);
	for (auto _ : state) {
		state.PauseTiming();
		std::mutex mutex;
		std::condition_variable cond;
		std::deque<int> queue;
		for (int i = 0; i < jobs; i++)
			queue.push_back(i);
		state.ResumeTiming();
		// Starting and joining the threads is inside the timed part.
		std::vector<std::thread> threads;
		for (int t = 0; t < workers; t++)
			threads.emplace_back([&] {
				// The lock is held for the empty test and the pop together, so no two threads take
				// the same job; it is dropped just around the job itself.
				std::unique_lock<std::mutex> lock(mutex);
				while (!queue.empty()) {
					int job = queue.front();
					queue.pop_front();
					lock.unlock();
					benchmark::DoNotOptimize(job);
					lock.lock();
					cond.notify_all(); // as a finished job wakes the main thread
				}
			});
		for (auto &t : threads)
			t.join();
	}
	state.counters["jobs/s"] =
	        benchmark::Counter(double(jobs) * state.iterations(), benchmark::Counter::kIsRate);
}

// The argument is the number of threads. Real time is used because the work is done on threads
// other than the one running the benchmark.
BENCHMARK(BM_main_loop)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_mutex_queue)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
