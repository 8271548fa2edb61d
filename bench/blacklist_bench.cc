// Entering 10^5 distinct URLs into the known-URL set from eight threads, beside their texts
// entered into one std::unordered_set under one std::mutex. The set also names each file.
#include "blacklist.h"
#include "options.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace
{

constexpr int threads = 8;
constexpr int urls = 100000;
using clock_type = std::chrono::steady_clock;

std::string url_text(int i)
{
	return "http://h" + std::to_string(i % 50) + ".example/dir" + std::to_string(i % 997) + "/page" +
	       std::to_string(i) + ".html?id=" + std::to_string(i);
}

// Runs work(t) on each thread and returns the wall time of the whole.
template <typename F> double on_threads(F work)
{
	auto start = clock_type::now();
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++)
		pool.emplace_back(work, t);
	for (std::thread &t : pool)
		t.join();
	return std::chrono::duration<double>(clock_type::now() - start).count();
}

void known_url_set(benchmark::State &state)
{
	config.local_encoding = "utf-8";
	config.recursive = state.range(0) != 0;
	double ns = 0;
	for (auto _ : state) {
		blacklist_init();
		std::vector<zelk_iri *> iris(urls);
		for (int i = 0; i < urls; i++)
			iris[i] = zelk_iri_parse(url_text(i).c_str(), nullptr);
		double elapsed = on_threads([&iris](int t) {
			for (int i = t; i < urls; i += threads)
				if (!blacklist_add(iris[i]))
					zelk_iri_free(&iris[i]);
		});
		state.SetIterationTime(elapsed);
		ns += elapsed * 1e9;
		blacklist_free();
	}
	blacklist_exit();
	state.counters["ns_per_url"] = ns / ((double)state.iterations() * urls);
}
// 0: a plain file name, 1: host and directories as well
BENCHMARK(known_url_set)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void unordered_set_baseline(benchmark::State &state)
{
	std::vector<std::string> texts(urls);
	for (int i = 0; i < urls; i++)
		texts[i] = url_text(i);
	double ns = 0;
	for (auto _ : state) {
		std::unordered_set<std::string> set;
		std::mutex mutex;
		double elapsed = on_threads([&](int t) {
			for (int i = t; i < urls; i += threads) {
				std::lock_guard<std::mutex> lock(mutex);
				set.insert(texts[i]);
			}
		});
		state.SetIterationTime(elapsed);
		ns += elapsed * 1e9;
	}
	state.counters["ns_per_url"] = ns / ((double)state.iterations() * urls);
}
BENCHMARK(unordered_set_baseline)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
