// Content decoding throughput into a null sink, beside each library's own bare loop.
// Prints MB/s of decoded output (bytes_per_second) for input pieces of 1 KiB and 100 KiB.
#include "zelk.h"

#include "encoders.h"

#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <map>
#include <string>

using zelk_test::coding;

namespace {

const std::string &plain()
{
	// Built on the first call and kept until exit. Its size is the byte count that the benchmarks
	// report per iteration.
	static const std::string text = zelk_test::sample_text(8 << 20);
	return text;
}

const std::string &encoded(coding c)
{
	// The callers fetch their body before the timing loop, so encoding costs no measured time and
	// happens once per coding. Adding an entry to a std::map leaves references to the others
	// valid, so a returned body stays usable.
	static std::map<coding, std::string> cache;
	auto it = cache.find(c);
	if (it == cache.end())
		it = cache.emplace(c, zelk_test::encode(c, plain())).first;
	return it->second;
}

// The bare loops call this sink as well, so both sides pay the same small cost per output chunk.
// Returning 0 tells the decompressor to go on.
int null_sink(void *, const char *, size_t len)
{
	benchmark::DoNotOptimize(len);
	return 0;
}

void library_decoder(benchmark::State &state, int encoding, coding c)
{
	const std::string &body = encoded(c);
	const size_t piece = (size_t)state.range(0);
	// Opening and closing the decoder is timed with the decoding, here and in the bare loops, so
	// set-up costs count on both sides.
	for (auto _ : state) {
		zelk_decompressor *d = zelk_decompress_open(encoding, null_sink, nullptr);
		// The last piece may be shorter: a body of 2500 bytes in pieces of 1024 goes in as 1024,
		// 1024 and 452.
		for (size_t pos = 0; pos < body.size(); pos += piece)
			zelk_decompress(d, body.data() + pos, std::min(piece, body.size() - pos));
		zelk_decompress_close(d);
	}
	// The rate counts decoded bytes, not compressed ones, so codings with different compression
	// ratios stay comparable.
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)plain().size());
}

// The bare loops: the same 10240-byte output area, the same pieces, no driver around them.
void bare_zlib(benchmark::State &state)
{
	const std::string &body = encoded(coding::gzip);
	const size_t piece = (size_t)state.range(0);
	unsigned char out[10240];
	for (auto _ : state) {
		z_stream z{};
		// 47 is 15 + 32: the largest window, plus zlib's automatic detection of a gzip or zlib
		// header.
		inflateInit2(&z, 47);
		for (size_t pos = 0; pos < body.size(); pos += piece) {
			z.next_in = (Bytef *)body.data() + pos;
			z.avail_in = (uInt)std::min(piece, body.size() - pos);
			// A full output area means more output may be waiting, so the same input piece is
			// continued. If a piece decodes to 25000 bytes, the rounds give 10240, 10240 and 4520,
			// and the last leaves room and ends the loop.
			do {
				z.next_out = out;
				z.avail_out = sizeof(out);
				inflate(&z, Z_SYNC_FLUSH);
				null_sink(nullptr, (const char *)out, sizeof(out) - z.avail_out);
			} while (z.avail_out == 0);
		}
		inflateEnd(&z);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)plain().size());
}

void bare_lzma(benchmark::State &state)
{
	const std::string &body = encoded(coding::xz);
	const size_t piece = (size_t)state.range(0);
	unsigned char out[10240];
	for (auto _ : state) {
		lzma_stream s = LZMA_STREAM_INIT;
		// UINT64_MAX switches the memory limit off, so a large dictionary cannot stop the decoder.
		if (lzma_auto_decoder(&s, UINT64_MAX, 0) != LZMA_OK)
			state.SkipWithError("lzma init");
		for (size_t pos = 0; pos < body.size(); pos += piece) {
			s.next_in = (const uint8_t *)body.data() + pos;
			s.avail_in = std::min(piece, body.size() - pos);
			do {
				s.next_out = out;
				s.avail_out = sizeof(out);
				// LZMA_OK is 0 and LZMA_STREAM_END is 1, so this accepts both and treats the
				// higher codes as errors.
				if (lzma_code(&s, LZMA_RUN) > LZMA_STREAM_END)
					state.SkipWithError("lzma");
				null_sink(nullptr, (const char *)out, sizeof(out) - s.avail_out);
			} while (s.avail_out == 0);
		}
		lzma_end(&s);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)plain().size());
}

void bare_bzip2(benchmark::State &state)
{
	const std::string &body = encoded(coding::bzip2);
	const size_t piece = (size_t)state.range(0);
	char out[10240];
	for (auto _ : state) {
		bz_stream s{};
		// The zeroed stream selects the default allocator. The last 0 selects the faster algorithm
		// rather than the one that saves memory.
		BZ2_bzDecompressInit(&s, 0, 0);
		for (size_t pos = 0; pos < body.size(); pos += piece) {
			s.next_in = const_cast<char *>(body.data()) + pos;
			s.avail_in = (unsigned)std::min(piece, body.size() - pos);
			do {
				s.next_out = out;
				s.avail_out = sizeof(out);
				BZ2_bzDecompress(&s);
				null_sink(nullptr, out, sizeof(out) - s.avail_out);
			} while (s.avail_out == 0);
		}
		BZ2_bzDecompressEnd(&s);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)plain().size());
}

void bare_brotli(benchmark::State &state)
{
	const std::string &body = encoded(coding::brotli);
	const size_t piece = (size_t)state.range(0);
	uint8_t out[10240];
	for (auto _ : state) {
		BrotliDecoderState *s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
		for (size_t pos = 0; pos < body.size(); pos += piece) {
			size_t avail_in = std::min(piece, body.size() - pos);
			const uint8_t *next_in = (const uint8_t *)body.data() + pos;
			BrotliDecoderResult rc;
			// Brotli says itself whether output is pending, so the result code drives this loop
			// instead of a full output area. avail_in and next_in carry over between rounds, while
			// the output pointers start afresh.
			do {
				size_t avail_out = sizeof(out);
				uint8_t *next_out = out;
				rc = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
				null_sink(nullptr, (const char *)out, sizeof(out) - avail_out);
			} while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
		}
		BrotliDecoderDestroyInstance(s);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)plain().size());
}

void bare_zstd(benchmark::State &state)
{
	const std::string &body = encoded(coding::zstd);
	const size_t piece = (size_t)state.range(0);
	unsigned char out[10240];
	for (auto _ : state) {
		ZSTD_DStream *s = ZSTD_createDStream();
		ZSTD_initDStream(s);
		for (size_t pos = 0; pos < body.size(); pos += piece) {
			ZSTD_inBuffer in = {body.data() + pos, std::min(piece, body.size() - pos), 0};
			bool full = false;
			// The decoder can take in the whole piece and still hold decoded data. The loop
			// therefore also goes on after the input is used up, as long as the last round filled
			// the output area.
			while (in.pos < in.size || full) {
				ZSTD_outBuffer o = {out, sizeof(out), 0};
				ZSTD_decompressStream(s, &o, &in);
				null_sink(nullptr, (const char *)out, o.pos);
				full = o.pos == sizeof(out);
			}
		}
		ZSTD_freeDStream(s);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)plain().size());
}

// The macro starts with an arrow because it continues the registration before it. The two
// arguments reach the functions as state.range(0).
#define PIECES ->Arg(1024)->Arg(100 * 1024)->Unit(benchmark::kMillisecond)

BENCHMARK_CAPTURE(library_decoder, gzip, ZELK_CONTENT_ENCODING_GZIP, coding::gzip) PIECES;
BENCHMARK(bare_zlib) PIECES;
BENCHMARK_CAPTURE(library_decoder, xz, ZELK_CONTENT_ENCODING_LZMA, coding::xz) PIECES;
BENCHMARK(bare_lzma) PIECES;
BENCHMARK_CAPTURE(library_decoder, bzip2, ZELK_CONTENT_ENCODING_BZIP2, coding::bzip2) PIECES;
BENCHMARK(bare_bzip2) PIECES;
BENCHMARK_CAPTURE(library_decoder, br, ZELK_CONTENT_ENCODING_BROTLI, coding::brotli) PIECES;
BENCHMARK(bare_brotli) PIECES;
BENCHMARK_CAPTURE(library_decoder, zstd, ZELK_CONTENT_ENCODING_ZSTD, coding::zstd) PIECES;
BENCHMARK(bare_zstd) PIECES;

} // namespace

BENCHMARK_MAIN();
