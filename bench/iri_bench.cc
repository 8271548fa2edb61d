// IRI parsing, resolution and escaping: every link a crawl finds is resolved and parsed once,
// every request escapes its path. Baselines in the same run: a strdup and free of the same text
// (the floor of a one-allocation parse), the bare IDNA conversion, plain concatenation of the
// resolved parts into the same storage, and memcpy of the paths being escaped.
#include "zelk.h"

#include "failmalloc.h"

#include <benchmark/benchmark.h>
#include <idn2.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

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

	zelk_test::failing_allocator counter(0);
	for (const char *url : urls) {
		zelk_iri *iri = zelk_iri_parse(url, encoding);
		zelk_iri_free(&iri);
	}
	state.counters["allocs/parse"] = (double)counter.allocations() / N;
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

const char *const links[] = {
        "../css/site.min.css?v=3",
        "/images/logo.png",
        "chapter-2.html",
        "?page=2",
        "#comments",
        "//cdn.example.net/js/app.js",
        "https://other.example.org/",
        "./a/b/../c/d.html",
};

void BM_Resolve(benchmark::State &state)
{
	zelk_iri *base =
	        zelk_iri_parse("https://www.example.com/articles/2024/05/article.html?id=7", nullptr);
	char storage[4096];
	zelk_buffer buf;
	zelk_buffer_init(&buf, storage, sizeof(storage));
	long n = 0;
	for (auto _ : state) {
		for (const char *link : links)
			benchmark::DoNotOptimize(zelk_iri_relative_to_abs(base, link, SIZE_MAX, &buf));
		n += std::size(links);
	}
	state.counters["resolutions/s"] = benchmark::Counter((double)n, benchmark::Counter::kIsRate);
	{
		zelk_test::failing_allocator counter(0);
		for (const char *link : links)
			zelk_iri_relative_to_abs(base, link, SIZE_MAX, &buf);
		state.counters["allocs/resolution"] = (double)counter.allocations() / std::size(links);
	}
	zelk_buffer_deinit(&buf);
	zelk_iri_free(&base);
}

// The same output texts put together without normalisation or checks.
void BM_BaselineConcatenate(benchmark::State &state)
{
	char storage[4096];
	zelk_buffer buf;
	zelk_buffer_init(&buf, storage, sizeof(storage));
	long n = 0;
	for (auto _ : state) {
		for (const char *link : links) {
			zelk_buffer_strcpy(&buf, "https://www.example.com/");
			zelk_buffer_strcat(&buf, "articles/2024/05/");
			zelk_buffer_strcat(&buf, link);
			benchmark::DoNotOptimize(buf.data);
		}
		n += std::size(links);
	}
	state.counters["concatenations/s"] = benchmark::Counter((double)n, benchmark::Counter::kIsRate);
	zelk_buffer_deinit(&buf);
}

std::string sample_path(size_t size)
{
	std::string path;
	for (int i = 0; path.size() < size; i++)
		path += i % 5 ? "segment-" + std::to_string(i) + "/"
		              : "caf\xc3\xa9 " + std::to_string(i) + "/";
	path.resize(size);
	return path;
}

void BM_EscapePath(benchmark::State &state)
{
	std::string path = sample_path((size_t)state.range(0));
	static char storage[16384];
	zelk_buffer buf;
	zelk_buffer_init(&buf, storage, sizeof(storage));
	for (auto _ : state) {
		zelk_buffer_reset(&buf);
		benchmark::DoNotOptimize(zelk_iri_escape_path(path.c_str(), &buf));
	}
	state.SetBytesProcessed((int64_t)(state.iterations() * path.size()));
	zelk_buffer_deinit(&buf);
}

void BM_BaselineMemcpyPath(benchmark::State &state)
{
	std::string path = sample_path((size_t)state.range(0));
	static char storage[16384];
	for (auto _ : state) {
		memcpy(storage, path.data(), path.size());
		benchmark::DoNotOptimize(storage);
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed((int64_t)(state.iterations() * path.size()));
}

} // namespace

BENCHMARK(BM_ParseAscii);
BENCHMARK(BM_BaselineStrdupFree);
BENCHMARK(BM_ParseInternationalHost);
BENCHMARK(BM_BaselineIdnaOnly);
BENCHMARK(BM_Resolve);
BENCHMARK(BM_BaselineConcatenate);
BENCHMARK(BM_EscapePath)->Arg(1024)->Arg(4096);
BENCHMARK(BM_BaselineMemcpyPath)->Arg(1024)->Arg(4096);

BENCHMARK_MAIN();
