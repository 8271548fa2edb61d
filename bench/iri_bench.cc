// IRI parsing: every link a crawl finds is parsed once. Baselines in the same run: a strdup and
// free of the same text (the floor of a one-allocation parse) and the bare IDNA conversion.
#include <zelk.h>

#include <benchmark/benchmark.h>
#include <idn2.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace
{

std::atomic<long> allocations;
void *counting_malloc(size_t n)
{
	allocations.fetch_add(1, std::memory_order_relaxed);
	return malloc(n);
}
void *counting_calloc(size_t m, size_t n)
{
	allocations.fetch_add(1, std::memory_order_relaxed);
	return calloc(m, n);
}
void *counting_realloc(void *p, size_t n)
{
	allocations.fetch_add(1, std::memory_order_relaxed);
	return realloc(p, n ? n : 1);
}

// Counts the library's heap allocations while it lives.
struct allocation_counter {
	zelk_malloc_function m = zelk_malloc_fn;
	zelk_calloc_function c = zelk_calloc_fn;
	zelk_realloc_function r = zelk_realloc_fn;
	allocation_counter()
	{
		allocations = 0;
		zelk_malloc_fn = counting_malloc;
		zelk_calloc_fn = counting_calloc;
		zelk_realloc_fn = counting_realloc;
	}
	~allocation_counter()
	{
		zelk_malloc_fn = m;
		zelk_calloc_fn = c;
		zelk_realloc_fn = r;
	}
};

const char *const ascii_urls[] = {
        "http://www.example.com/",
        "https://www.example.org/articles/2024/05/some-long-article-title.html?utm_source=feed&id=12345",
        "http://cdn.example.net/static/css/site.min.css?v=3.2.1",
        "https://example.com:8443/api/v1/items/42/../43?sort=name+asc#details",
        "http://192.168.1.10/index.php?page=2&lang=en",
        "https://images.example.com/photos/large/IMG_20240101_123456.jpg",
};

const char *const international_urls[] = {
        "http://b\xc3\xbc"
        "cher.example/katalog/seite-1.html",
        "https://m\xc3\xbcnchen.example.de/stadtplan?bezirk=altstadt",
        "http://\xe4\xbe\x8b\xe3\x81\x88.example/path/to/page",
        "https://caf\xc3\xa9.example.fr/menu#boissons",
};

template <size_t N>
void parse_urls(benchmark::State &state, const char *const (&urls)[N], const char *encoding)
{
	size_t bytes = 0;
	long parsed = 0;
	for (auto _ : state) {
		for (const char *url : urls) {
			zelk_iri *iri = zelk_iri_parse(url, encoding);
			benchmark::DoNotOptimize(iri);
			zelk_iri_free(&iri);
			bytes += strlen(url);
		}
		parsed += N;
	}
	state.SetBytesProcessed((int64_t)bytes);
	state.counters["parses/s"] = benchmark::Counter((double)parsed, benchmark::Counter::kIsRate);

	allocation_counter counter;
	for (const char *url : urls) {
		zelk_iri *iri = zelk_iri_parse(url, encoding);
		zelk_iri_free(&iri);
	}
	state.counters["allocs/parse"] = (double)allocations / N;
}

void BM_ParseAscii(benchmark::State &state)
{
	parse_urls(state, ascii_urls, nullptr);
}
void BM_ParseInternationalHost(benchmark::State &state)
{
	parse_urls(state, international_urls, "utf-8");
}

void BM_BaselineStrdupFree(benchmark::State &state)
{
	long n = 0;
	for (auto _ : state) {
		for (const char *url : ascii_urls) {
			char *copy = strdup(url);
			benchmark::DoNotOptimize(copy);
			free(copy);
		}
		n += std::size(ascii_urls);
	}
	state.counters["copies/s"] = benchmark::Counter((double)n, benchmark::Counter::kIsRate);
}

void BM_BaselineIdnaOnly(benchmark::State &state)
{
	const char *const hosts[] = {"b\xc3\xbc"
	                             "cher.example",
	                             "m\xc3\xbcnchen.example.de", "\xe4\xbe\x8b\xe3\x81\x88.example",
	                             "caf\xc3\xa9.example.fr"};
	long n = 0;
	for (auto _ : state) {
		for (const char *host : hosts) {
			char *out = nullptr;
			idn2_lookup_u8((const uint8_t *)host, (uint8_t **)&out,
			               IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
			benchmark::DoNotOptimize(out);
			idn2_free(out);
		}
		n += std::size(hosts);
	}
	state.counters["lookups/s"] = benchmark::Counter((double)n, benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_ParseAscii);
BENCHMARK(BM_BaselineStrdupFree);
BENCHMARK(BM_ParseInternationalHost);
BENCHMARK(BM_BaselineIdnaOnly);

BENCHMARK_MAIN();
