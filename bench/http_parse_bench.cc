// Response header parsing: a typical 15-line header, and a large folded header (linear time).
#include "zelk.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

const char typical[] = "HTTP/1.1 200 OK\r\n"
		       "Date: Mon, 21 Dec 2026 17:01:24 GMT\r\n"
		       "Server: nginx\r\n"
		       "Content-Type: text/html; charset=utf-8\r\n"
		       "Content-Length: 48213\r\n"
		       "Connection: keep-alive\r\n"
		       "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
		       "ETag: \"5f3c-1a2b3c4d\"\r\n"
		       "Accept-Ranges: bytes\r\n"
		       "Cache-Control: max-age=3600\r\n"
		       "Vary: Accept-Encoding\r\n"
		       "Content-Encoding: gzip\r\n"
		       "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
		       "X-Frame-Options: DENY\r\n"
		       "Content-Security-Policy: default-src 'self'\r\n";

void typical_header(benchmark::State &state)
{
	std::string text;
	for (auto _ : state) {
		text.assign(typical, sizeof(typical) - 1);
		zelk_http_response *r = zelk_http_parse_response_header(text.data());
		benchmark::DoNotOptimize(r);
		zelk_http_free_response(&r);
	}
}
BENCHMARK(typical_header);

// The floor: copying the block and finding its lines and name ends, nothing parsed or stored.
void split_lines_only(benchmark::State &state)
{
	std::string text;
	for (auto _ : state) {
		text.assign(typical, sizeof(typical) - 1);
		size_t names = 0;
		for (const char *p = text.data(), *end = p + text.size(); p < end;) {
			const char *lf = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
			if (!lf)
				break;
			names += memchr(p, ':', (size_t)(lf - p)) != nullptr;
			p = lf + 1;
		}
		benchmark::DoNotOptimize(names);
	}
}
BENCHMARK(split_lines_only);

// One header line folded into many continuation lines; time per byte must not grow with size.
void folded_header(benchmark::State &state)
{
	std::string block = "HTTP/1.1 200 OK\r\nX-Long: start";
	while (block.size() < (size_t)state.range(0))
		block += "\r\n continued text of the folded line";
	block += "\r\nETag: \"x\"\r\n";
	std::string text;
	for (auto _ : state) {
		text = block;
		zelk_http_response *r = zelk_http_parse_response_header(text.data());
		benchmark::DoNotOptimize(r);
		zelk_http_free_response(&r);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)block.size());
}
BENCHMARK(folded_header)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
