// Option value parsing: the list builder on a long list with escapes against a plain split into
// std::vector<std::string>, the number reader against strtod on the same numbers, and every word
// of the switch and enumeration parsers through its parser against a strcasecmp look-up in the
// same word tables.
#include "options.h"

#include "failmalloc.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <strings.h>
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

// The words each family accepts, the row that parses them, and the table a plain look-up searches.
// A list value is looked up item by item.
struct word_family {
	const char *name;
	std::vector<std::pair<const char *, std::vector<const char *>>> rows; // row, values
	std::vector<const char *> table;
	bool list;
};

const std::vector<word_family> &word_families()
{
	static const std::vector<word_family> families = {
	        {"booleans",
	         {{"recursive", {"1", "y", "yes", "on", "", "0", "n", "no", "off", "YES", "Off"}},
	          {"check-certificate", {"on", "off", "quiet"}}},
	         {"1", "y", "yes", "on", "", "0", "n", "no", "off", "quiet"},
	         false},
	        {"enumerations",
	         {{"certificate-type", {"PEM", "DER", "ASN1", "der"}},
	          {"regex-type", {"posix", "pcre"}},
	          {"prefer-family", {"none", "ipv4", "ipv6", "IPv6"}},
	          {"report-speed", {"bytes", "bits"}},
	          {"https-enforce", {"hard", "soft", "none"}},
	          {"download-attr", {"strippath", "usepath"}}},
	         {"PEM", "DER", "ASN1", "posix", "pcre", "none", "ipv4", "ipv6", "bytes", "bits", "hard",
	          "soft", "none", "strippath", "usepath"},
	         false},
	        {"restrict-names",
	         {{"restrict-file-names",
	           {"none", "unix", "windows", "nocontrol", "ascii", "uppercase", "lowercase",
	            "unix,lowercase", "windows,uppercase,nocontrol,ascii", "w,up"}}},
	         {"none", "unix", "windows", "nocontrol", "ascii", "uppercase", "lowercase"},
	         true},
	        {"progress",
	         {{"progress", {"none", "bar", "BAR", "bar:force", "bar:noscroll:force"}}},
	         {"none", "bar", "bar:force", "bar:noscroll:force", "dot"},
	         false},
	        {"compression",
	         {{"compression",
	           {"identity", "gzip", "deflate", "xz", "lzma", "bzip2", "br", "zstd", "none", "gzip,br",
	            "gzip,deflate,bzip2,xz,lzma,br,zstd"}}},
	         {"identity", "gzip", "deflate", "xz", "lzma", "bzip2", "br", "zstd", "none"},
	         true},
	};
	return families;
}

const option *row_of(const char *name)
{
	for (const option &o : options)
		if (!strcmp(o.long_name, name))
			return &o;
	abort();
}

void quiet_loggers()
{
	for (int id : {ZELK_LOGGER_INFO, ZELK_LOGGER_ERROR, ZELK_LOGGER_DEBUG})
		zelk_logger_set_func(zelk_get_logger(id), nullptr);
}

void BM_WordParsers(benchmark::State &state)
{
	const word_family &family = word_families()[(size_t)state.range(0)];
	state.SetLabel(family.name);
	quiet_loggers();
	std::vector<std::pair<const option *, const char *>> inputs;
	for (const auto &[name, values] : family.rows)
		for (const char *v : values)
			inputs.emplace_back(row_of(name), v);
	for (auto _ : state)
		for (const auto &[o, v] : inputs)
			benchmark::DoNotOptimize(o->parser(o, v, 0));
	state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)inputs.size());
	{
		zelk_test::failing_allocator counter(0);
		for (const auto &[o, v] : inputs)
			o->parser(o, v, 0);
		state.counters["allocs/value"] = (double)counter.allocations() / (double)inputs.size();
	}
	config_release();
}

// The item [s, s + n) in the table, compared as the C library does.
int lookup(const std::vector<const char *> &table, const char *s, size_t n)
{
	for (size_t i = 0; i < table.size(); i++)
		if (!strncasecmp(s, table[i], n) && !table[i][n])
			return (int)i;
	return -1;
}

void BM_BaselineWordLookup(benchmark::State &state)
{
	const word_family &family = word_families()[(size_t)state.range(0)];
	state.SetLabel(family.name);
	std::vector<const char *> inputs;
	for (const auto &row : family.rows)
		inputs.insert(inputs.end(), row.second.begin(), row.second.end());
	for (auto _ : state) {
		int sum = 0;
		for (const char *v : inputs) {
			if (!family.list) {
				sum += lookup(family.table, v, strlen(v));
				continue;
			}
			for (const char *s = v;;) {
				const char *end = strchrnul(s, ',');
				sum += lookup(family.table, s, (size_t)(end - s));
				if (!*end)
					break;
				s = end + 1;
			}
		}
		benchmark::DoNotOptimize(sum);
	}
	state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)inputs.size());
}

} // namespace

BENCHMARK(BM_StringlistExpand);
BENCHMARK(BM_BaselineSplit);
BENCHMARK(BM_DoubleModifier);
BENCHMARK(BM_BaselineStrtod);
BENCHMARK(BM_WordParsers)->DenseRange(0, 4);
BENCHMARK(BM_BaselineWordLookup)->DenseRange(0, 4);

BENCHMARK_MAIN();
