// Containers on the sizes the downloader meets: a known-URL set of a large mirror in the
// string map, a sorted vector filled in order, a host queue's append and remove churn. Each
// sits beside the standard container doing the same work in the same run.
#include "private.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int url_count = 1000000;

// URLs of one site: long shared prefixes, differing near the end.
const std::vector<std::string> &urls()
{
	// Built once and then kept unchanged until exit. The maps below store bare pointers into these
	// strings, so the vector must neither move nor shrink while a map lives.
	static const std::vector<std::string> keys = [] {
		std::vector<std::string> v;
		v.reserve(url_count);
		char buf[256];
		for (int i = 0; i < url_count; i++) {
			// The zero-padded number makes each key distinct: i = 40 gives section-03 and
			// page-0000040.
			zelk_snprintf(
			        buf, sizeof(buf),
			        "https://www.example-mirror.org/pub/archive/releases/stable/section-%02d/"
			        "packages/page-%07d.html?lang=en",
			        i % 37, i);
			v.emplace_back(buf);
		}
		return v;
	}();
	return keys;
}

// Visits each bucket and each entry, so callers keep it out of the timed part. An empty map gives
// 0.
int longest_chain(const zelk_hashmap *m)
{
	int longest = 0;
	for (int i = 0; i < m->bucket_count; i++) {
		int n = 0;
		for (auto e = m->buckets[i]; e; e = e->next)
			n++;
		longest = std::max(longest, n);
	}
	return longest;
}

// Time per operation (shown as seconds with a unit prefix).
void per_op(benchmark::State &state, int ops)
{
	// The library multiplies ops by the iterations, divides by the elapsed time and then inverts
	// the result. A million operations in a 200 ms iteration thus show as 200 ns.
	state.counters["per_op"] = benchmark::Counter(ops, benchmark::Counter::kIsIterationInvariantRate |
	                                                           benchmark::Counter::kInvert);
}

// The map borrows the keys, as the std map below copies them: the map's own cost.
zelk_stringmap *filled_stringmap()
{
	zelk_stringmap *m = zelk_stringmap_create(128);
	// Keys and values both point into urls(), so the map must not free them; hence the null
	// destructors.
	zelk_stringmap_set_key_destructor(m, nullptr);
	zelk_stringmap_set_value_destructor(m, nullptr);
	for (const auto &k : urls())
		zelk_stringmap_put(m, k.c_str(), k.c_str());
	return m;
}

void BM_StringmapPut(benchmark::State &state)
{
	const auto &keys = urls();
	int chain = 0;
	for (auto _ : state) {
		// The starting size is far below the million keys, so any growing the map does falls
		// inside the measured time.
		zelk_stringmap *m = zelk_stringmap_create(128);
		zelk_stringmap_set_key_destructor(m, nullptr);
		zelk_stringmap_set_value_destructor(m, nullptr);
		for (const auto &k : keys)
			zelk_stringmap_put(m, k.c_str(), k.c_str());
		state.PauseTiming();
		chain = longest_chain(m);
		zelk_stringmap_free(&m);
		state.ResumeTiming();
	}
	per_op(state, url_count);
	state.counters["longest_chain"] = chain;
}
BENCHMARK(BM_StringmapPut)->Unit(benchmark::kMillisecond)->Iterations(3);

// As the known-URL set does it: the map owns a copy of each key.
void BM_StringmapPutOwnedKeys(benchmark::State &state)
{
	const auto &keys = urls();
	for (auto _ : state) {
		zelk_stringmap *m = zelk_stringmap_create(128);
		zelk_stringmap_set_value_destructor(m, nullptr);
		// The key destructor stays at its default here, since the map has to release these copies.
		// Making each copy is timed, just as the std map's own key copies are.
		for (const auto &k : keys)
			zelk_stringmap_put(m, zelk_strdup(k.c_str()), nullptr);
		state.PauseTiming();
		zelk_stringmap_free(&m);
		state.ResumeTiming();
	}
	per_op(state, url_count);
}
BENCHMARK(BM_StringmapPutOwnedKeys)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UnorderedMapPut(benchmark::State &state)
{
	const auto &keys = urls();
	for (auto _ : state) {
		// Held by pointer so that it can be deleted while the timer is paused; a local map would
		// be destroyed with the timer running.
		auto m = new std::unordered_map<std::string, const void *>;
		for (const auto &k : keys)
			m->emplace(k, k.c_str());
		state.PauseTiming();
		delete m;
		state.ResumeTiming();
	}
	per_op(state, url_count);
}
BENCHMARK(BM_UnorderedMapPut)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StringmapGet(benchmark::State &state)
{
	const auto &keys = urls();
	zelk_stringmap *m = filled_stringmap();
	long found = 0;
	for (auto _ : state) {
		for (const auto &k : keys) {
			void *v;
			// Adding up the results keeps the look-ups from being dropped as unused and feeds the
			// check below: three iterations must find 3,000,000 keys.
			found += zelk_stringmap_get(m, k.c_str(), &v);
		}
	}
	if (found != (long)state.iterations() * url_count)
		state.SkipWithError("a key went missing");
	per_op(state, url_count);
	state.counters["longest_chain"] = longest_chain(m);
	state.counters["buckets"] = m->bucket_count;
	zelk_stringmap_free(&m);
}
BENCHMARK(BM_StringmapGet)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UnorderedMapGet(benchmark::State &state)
{
	const auto &keys = urls();
	std::unordered_map<std::string, const void *> m;
	for (const auto &k : keys)
		m.emplace(k, k.c_str());
	long found = 0;
	for (auto _ : state)
		for (const auto &k : keys)
			found += m.find(k) != m.end();
	if (found != (long)state.iterations() * url_count)
		state.SkipWithError("a key went missing");
	per_op(state, url_count);
	size_t chain = 0;
	for (size_t b = 0; b < m.bucket_count(); b++)
		chain = std::max(chain, m.bucket_size(b));
	state.counters["longest_chain"] = (double)chain;
}
BENCHMARK(BM_UnorderedMapGet)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr int vector_count = 100000;

int compare_int(const void *a, const void *b)
{
	int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
	// Gives -1, 0 or 1 without the overflow a plain subtraction could cause: 3 against 5 is 0 - 1
	// = -1.
	return (x > y) - (x < y);
}

// Distinct even numbers from 0 to 199,998 in rising order. The vectors hold pointers to these
// elements, so the storage has to outlive them.
const std::vector<int> &numbers()
{
	static const std::vector<int> v = [] {
		std::vector<int> n(vector_count);
		for (int i = 0; i < vector_count; i++)
			n[i] = 2 * i;
		return n;
	}();
	return v;
}

// Appends in order, so the vector stays sorted, then looks every element up.
void BM_VectorAppendFind(benchmark::State &state)
{
	const auto &n = numbers();
	for (auto _ : state) {
		zelk_vector *v = zelk_vector_create(16, compare_int);
		zelk_vector_set_destructor(v, nullptr);
		for (const int &x : n)
			zelk_vector_add(v, &x);
		long found = 0;
		for (const int &x : n)
			found += zelk_vector_find(v, &x) >= 0;
		benchmark::DoNotOptimize(found);
		// Ensures the timing is that of a vector still marked as sorted, in which each of the
		// 100,000 look-ups succeeded.
		if (!v->sorted || found != vector_count)
			state.SkipWithError("the vector lost its order");
		zelk_vector_free(&v);
	}
	// One append and one look-up per number, so the figure is the mean of the two.
	per_op(state, 2 * vector_count);
}
BENCHMARK(BM_VectorAppendFind)->Unit(benchmark::kMillisecond);

void BM_StdVectorAppendBinarySearch(benchmark::State &state)
{
	const auto &n = numbers();
	// The elements are pointers, so the order has to come from the numbers they point to, not from
	// their addresses.
	auto less = [](const int *a, const int *b) { return *a < *b; };
	for (auto _ : state) {
		std::vector<const int *> v;
		v.reserve(16);
		for (const int &x : n)
			v.push_back(&x);
		long found = 0;
		for (const int &x : n)
			found += std::binary_search(v.begin(), v.end(), &x, less);
		benchmark::DoNotOptimize(found);
	}
	per_op(state, 2 * vector_count);
}
BENCHMARK(BM_StdVectorAppendBinarySearch)->Unit(benchmark::kMillisecond);

struct Job {
	void *iri;
	int id, flags;
	long long size;
};

constexpr int queue_depth = 1000, churn = 100000;

// A host queue: a steady depth, jobs taken from the head and new ones appended.
void BM_ListChurn(benchmark::State &state)
{
	for (auto _ : state) {
		zelk_list *q = nullptr;
		Job j{nullptr, 0, 0, 0};
		for (int i = 0; i < queue_depth; i++) {
			j.id = i;
			zelk_list_append(&q, &j, sizeof(j));
		}
		for (int i = 0; i < churn; i++) {
			// Ids go on from the first fill, 1000 onwards. Appending before removing takes the
			// depth from 1000 to 1001 and back, so the queue never runs empty.
			j.id = queue_depth + i;
			zelk_list_append(&q, &j, sizeof(j));
			zelk_list_remove(&q, zelk_list_getfirst(q));
		}
		benchmark::DoNotOptimize(q);
		zelk_list_free(&q);
	}
	// Counts one append with its removal as one operation. The first fill and the final free are
	// timed too but not counted, in both list benchmarks, and add about 1% more appends and
	// removals.
	per_op(state, churn);
}
BENCHMARK(BM_ListChurn)->Unit(benchmark::kMillisecond);

void BM_StdListChurn(benchmark::State &state)
{
	for (auto _ : state) {
		// Declared inside the loop so that destroying the last 1000 jobs is timed, as the free is
		// above.
		std::list<Job> q;
		Job j{nullptr, 0, 0, 0};
		for (int i = 0; i < queue_depth; i++) {
			j.id = i;
			q.push_back(j);
		}
		for (int i = 0; i < churn; i++) {
			j.id = queue_depth + i;
			q.push_back(j);
			q.pop_front();
		}
		benchmark::DoNotOptimize(q);
	}
	per_op(state, churn);
}
BENCHMARK(BM_StdListChurn)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
