// CSS URL extraction: 10 MiB of real and of URL-dense style sheets against a memchr floor, the
// short style values an HTML page has per style attribute, and unterminated constructs from 1 to
// 10 MiB (time per byte must stay flat).
#include "failmalloc.h"
#include "zelk.h"

#include <benchmark/benchmark.h>

#include <glob.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace
{

const size_t corpus_size = 10 << 20;

std::string repeat_to(const std::string &piece, size_t size)
{
	std::string out;
	out.reserve(size + piece.size());
	while (out.size() < size)
		out += piece;
	out.resize(size);
	return out;
}

// The style sheets of the Python documentation, repeated to 10 MiB.
const std::string &doc_sheets()
{
	static const std::string text = [] {
		std::string all;
		glob_t g;
		if (!glob("/usr/share/doc/python3*/html/_static/*.css", 0, nullptr, &g)) {
			for (size_t i = 0; i < g.gl_pathc; i++) {
				std::ifstream f(g.gl_pathv[i], std::ios::binary);
				std::stringstream ss;
				ss << f.rdbuf();
				all += ss.str();
			}
			globfree(&g);
		}
		return all.empty() ? std::string() : repeat_to(all, corpus_size);
	}();
	return text;
}

// A sheet where nearly every rule has a URL, an @import or a comment.
const std::string &dense_sheet()
{
	static const std::string text =
	        repeat_to("@import url(\"theme/base.css\") screen;\n"
	                  "@import 'print.css' print;\n"
	                  "/* icons for the toolbar */\n"
	                  ".a{background:url(img/a.png) no-repeat 0 0}\n"
	                  ".b { background-image: url( 'img/b-2x.png' ) !important }\n"
	                  "@font-face{src:url(f.woff2) format(\"woff2\"),url(f.woff)}\n",
	                  corpus_size);
	return text;
}

void count_url(void *count, const char *, size_t, size_t)
{
	++*static_cast<size_t *>(count);
}

void scan(benchmark::State &state, const std::string &text)
{
	if (text.empty()) {
		state.SkipWithError("no style sheets found: install python3-doc");
		return;
	}
	size_t urls = 0;
	for (auto _ : state) {
		zelk_css_parse_buffer(text.data(), text.size(), count_url, nullptr, &urls);
		benchmark::DoNotOptimize(urls);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

// The floor: memchr for '(' and '@', then a look at the bytes around; nothing tokenized.
void memchr_floor(benchmark::State &state, const std::string &text)
{
	if (text.empty()) {
		state.SkipWithError("no style sheets found: install python3-doc");
		return;
	}
	const char *begin = text.data(), *end = begin + text.size();
	for (auto _ : state) {
		size_t found = 0;
		for (const char *p = begin;
		     (p = static_cast<const char *>(memchr(p, '(', (size_t)(end - p)))); p++)
			found += p - begin >= 3 && !strncasecmp(p - 3, "url", 3);
		for (const char *p = begin;
		     (p = static_cast<const char *>(memchr(p, '@', (size_t)(end - p)))); p++)
			found += end - p >= 7 && !strncasecmp(p + 1, "import", 6);
		benchmark::DoNotOptimize(found);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

BENCHMARK_CAPTURE(scan, doc_sheets, doc_sheets())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(memchr_floor, doc_sheets, doc_sheets())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan, dense_sheet, dense_sheet())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(memchr_floor, dense_sheet, dense_sheet())->Unit(benchmark::kMillisecond);

// A 60-byte style attribute value, the call the HTML scanner makes per attribute.
void style_value(benchmark::State &state)
{
	static const char value[] = "color:#333;background:url(/img/dot.png) no-repeat;margin:4px";
	static_assert(sizeof(value) - 1 == 60);
	size_t urls = 0;
	zelk_test::failing_allocator counter(0);
	for (auto _ : state) {
		zelk_css_parse_buffer(value, sizeof(value) - 1, count_url, nullptr, &urls);
		benchmark::DoNotOptimize(urls);
	}
	state.counters["calls/s"] =
	        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
	state.counters["allocs/call"] = (double)counter.allocations() / (double)state.iterations();
}
BENCHMARK(style_value);

// Unterminated constructs that run to the end of the input.
void unterminated(benchmark::State &state, const char *head)
{
	std::string text = head + std::string((size_t)state.range(0) - strlen(head), 'a');
	size_t urls = 0;
	for (auto _ : state) {
		zelk_css_parse_buffer(text.data(), text.size(), count_url, nullptr, &urls);
		benchmark::DoNotOptimize(urls);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

#define SIZES ->Arg(1 << 20)->Arg(4 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)
BENCHMARK_CAPTURE(unterminated, comment, "/*") SIZES;
BENCHMARK_CAPTURE(unterminated, string, "'") SIZES;
BENCHMARK_CAPTURE(unterminated, url, "url(") SIZES;
BENCHMARK_CAPTURE(unterminated, url_string, "url('") SIZES;
BENCHMARK_CAPTURE(unterminated, import_string, "@import '") SIZES;

// Many short constructs that each look far ahead and fail: "!" before blanks, and url( cut by a
// blank, over and over.
void repeated(benchmark::State &state, const char *piece)
{
	std::string text = repeat_to(piece, (size_t)state.range(0));
	size_t urls = 0;
	for (auto _ : state) {
		zelk_css_parse_buffer(text.data(), text.size(), count_url, nullptr, &urls);
		benchmark::DoNotOptimize(urls);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK_CAPTURE(repeated, bang_blanks, "!        ") SIZES;
BENCHMARK_CAPTURE(repeated, cut_url, "url(a b") SIZES;
BENCHMARK_CAPTURE(repeated, escapes, "url(\\) ") SIZES;

} // namespace

BENCHMARK_MAIN();
