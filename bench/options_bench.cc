// Option value parsing: the list builder on a long list with escapes against a plain split into
// std::vector<std::string>, and the number reader against strtod on the same numbers.
#include "options.h"

#include "failmalloc.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace
{

// 1024 items of 20 to 30 bytes, every fourth with an escaped ','; long enough that each
// std::string of the baseline is a heap block as well.
const std::string &list_value()
{
	static const std::string value = [] {
		std::string v;
		for (int i = 0; i < 1024; i++) {
			char item[64];
			snprintf(item, sizeof(item),
			         i % 4 ? "suffix-pattern-%06d.html" : "part-%06d\\,of\\,a-name", i);
			v += (i ? "," : "") + std::string(item);
		}
		return v;
	}();
	return value;
}

void BM_StringlistExpand(benchmark::State &state)
{
	zelk_vector *list = nullptr;
	option row = {"accept", &list, parse_stringlist, 1, 0, SECTION_DOWNLOAD, {}};
	const char *value = list_value().c_str();
	for (auto _ : state) {
		parse_stringlist_expand(&row, value, 0, 1024);
		benchmark::DoNotOptimize(list);
		zelk_vector_free(&list);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)list_value().size());
	{
		zelk_test::failing_allocator counter(0);
		parse_stringlist_expand(&row, value, 0, 1024);
		state.counters["allocs/item"] = (double)counter.allocations() / zelk_vector_size(list);
	}
	zelk_vector_free(&list);
}

void BM_BaselineSplit(benchmark::State &state)
{
	const std::string &value = list_value();
	for (auto _ : state) {
		std::vector<std::string> items;
		size_t start = 0;
		for (;;) {
			size_t end = value.find(',', start);
			if (end == std::string::npos) {
				items.emplace_back(value, start);
				break;
			}
			items.emplace_back(value, start, end - start);
			start = end + 1;
		}
		benchmark::DoNotOptimize(items.data());
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)value.size());
}

// 10^5 numbers as option values give them: integers, fractions, some with a unit after.
const std::vector<std::string> &numbers()
{
	static const std::vector<std::string> texts = [] {
		std::mt19937 rng(1);
		const char units[] = {0, 0, 'k', 'm', 's', 'h'};
		std::vector<std::string> v;
		for (int i = 0; i < 100000; i++) {
			char text[64];
			unsigned whole = rng() % 100000;
			int n = i % 3 ? snprintf(text, sizeof(text), "%u.%u", whole, (unsigned)(rng() % 1000))
			              : snprintf(text, sizeof(text), "%u", whole);
			if (char unit = units[rng() % sizeof(units)])
				text[n] = unit, text[n + 1] = 0;
			v.push_back(text);
		}
		return v;
	}();
	return texts;
}

void BM_DoubleModifier(benchmark::State &state)
{
	const auto &texts = numbers();
	for (auto _ : state) {
		double sum = 0;
		for (const std::string &t : texts) {
			double value;
			char unit;
			if (parse_double_modifier(t.c_str(), &value, &unit))
				sum += value;
		}
		benchmark::DoNotOptimize(sum);
	}
	state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)texts.size());
}

void BM_BaselineStrtod(benchmark::State &state)
{
	const auto &texts = numbers();
	for (auto _ : state) {
		double sum = 0;
		for (const std::string &t : texts) {
			char *end;
			sum += strtod(t.c_str(), &end);
			benchmark::DoNotOptimize(end);
		}
		benchmark::DoNotOptimize(sum);
	}
	state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)texts.size());
}

} // namespace

BENCHMARK(BM_StringlistExpand);
BENCHMARK(BM_BaselineSplit);
BENCHMARK(BM_DoubleModifier);
BENCHMARK(BM_BaselineStrtod);

BENCHMARK_MAIN();
