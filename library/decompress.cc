// Streaming decoders of the HTTP content codings.
//
// Decoded bytes go to the sink straight from a 10240-byte area on the stack; nothing is
// allocated per piece. Bodies made of several gzip members (or xz or bzip2 streams) decode as a
// whole: after the end of one stream the next is decoded when it starts with that format's
// magic bytes, and anything else after the end is ignored.
#include "private.h"

#include <brotli/decode.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <string_view>

using namespace zelk;

namespace {

constexpr size_t output_size = 10240;

// What the decoder waits for between pieces.
enum class phase : uint8_t {
	opening, // the first bytes of the body are held until the coding can be told apart
	running,
	between, // a stream ended: bytes are held until they show whether another one starts
	trailing // the data ended: the rest of the body is ignored
};

} // namespace

struct zelk_decompressor_st {
	z_stream z_strm;
	lzma_stream lzma_strm;
	bz_stream bz_strm;
	BrotliDecoderState *brotli_strm;
	ZSTD_DStream *zstd_strm;
	zelk_decompress_sink sink;
	zelk_decompress_error_handler error_handler;
	int (*decompress_op)(zelk_decompressor *, const char *, size_t);
	void (*exit_op)(zelk_decompressor *);
	void *context;
	int encoding;
	bool inflate_started;

	phase state;
	unsigned char held[8];
	size_t held_len;
	// set by a codec step when its stream ended; consumed tells how much of the input it used
	bool stream_ended;
	size_t consumed;
	// how the current codec starts again for the next stream; nullptr: no concatenation
	int (*restart)(zelk_decompressor *);
	std::string_view magic;
};

namespace {

inline void deliver(zelk_decompressor *d, const unsigned char *data, size_t len)
{
	if (d->sink && len)
		d->sink(d->context, (const char *)data, len);
}

// ---- zlib (gzip, deflate) ----

int zlib_init(zelk_decompressor *d, int window_bits) { return inflateInit2(&d->z_strm, window_bits); }

int zlib_step(zelk_decompressor *d, const unsigned char *in, size_t n)
{
	unsigned char out[output_size];
	d->z_strm.next_in = const_cast<unsigned char *>(in);
	d->z_strm.avail_in = (uInt)n;
	for (;;) {
		d->z_strm.next_out = out;
		d->z_strm.avail_out = output_size;
		int rc = inflate(&d->z_strm, Z_SYNC_FLUSH);
		if (rc == Z_DATA_ERROR && !d->inflate_started) {
			// no zlib or gzip header: the body is raw deflate data
			inflateEnd(&d->z_strm);
			d->z_strm = {};
			if (zlib_init(d, -15) != Z_OK) {
				zelk_error_printf(_("Failed to re-init deflate/gzip decompression\n"));
				return -1;
			}
			d->inflate_started = true;
			d->restart = nullptr; // raw data has no members to follow
			d->z_strm.next_in = const_cast<unsigned char *>(in);
			d->z_strm.avail_in = (uInt)n;
			continue;
		}
		d->inflate_started = true;
		size_t produced = output_size - d->z_strm.avail_out;
		if (rc == Z_OK || rc == Z_STREAM_END)
			deliver(d, out, produced);
		if (rc == Z_STREAM_END) {
			d->stream_ended = true;
			d->consumed = n - d->z_strm.avail_in;
			return 0;
		}
		if (rc == Z_OK && d->z_strm.avail_out == 0)
			continue;
		if (rc == Z_OK || rc == Z_BUF_ERROR) {
			d->consumed = n;
			return 0;
		}
		zelk_error_printf(_("Failed to uncompress gzip stream (%d)\n"), rc);
		return -1;
	}
}

int zlib_restart(zelk_decompressor *d) { return inflateReset(&d->z_strm) == Z_OK ? 0 : -1; }

void zlib_exit(zelk_decompressor *d)
{
	int rc = inflateEnd(&d->z_strm);
	if (rc != Z_OK)
		zelk_error_printf(_("Failed to close gzip stream (%d)\n"), rc);
}

// ---- liblzma (xz, lzma) ----

// A stream may declare a dictionary of up to 4 GiB, which the decoder would allocate: cap what
// one body may take. Anything xz -9 makes needs 65 MiB.
constexpr int lzma_memory_limit_mib = 256;

int lzma_init(zelk_decompressor *d)
{
	return lzma_auto_decoder(&d->lzma_strm, (uint64_t)lzma_memory_limit_mib << 20, 0) == LZMA_OK ? 0 : -1;
}

int lzma_step(zelk_decompressor *d, const unsigned char *in, size_t n)
{
	unsigned char out[output_size];
	d->lzma_strm.next_in = in;
	d->lzma_strm.avail_in = n;
	for (;;) {
		d->lzma_strm.next_out = out;
		d->lzma_strm.avail_out = output_size;
		lzma_ret rc = lzma_code(&d->lzma_strm, LZMA_RUN);
		if (rc == LZMA_MEMLIMIT_ERROR) {
			zelk_error_printf(_("Failed to uncompress LZMA stream: it needs more than %d MiB of memory\n"),
					  lzma_memory_limit_mib);
			return -1;
		}
		if (rc != LZMA_OK && rc != LZMA_STREAM_END) {
			zelk_error_printf(_("Failed to uncompress LZMA stream (%d)\n"), (int)rc);
			return -1;
		}
		deliver(d, out, output_size - d->lzma_strm.avail_out);
		if (rc == LZMA_STREAM_END) {
			d->stream_ended = true;
			d->consumed = n - d->lzma_strm.avail_in;
			return 0;
		}
		if (d->lzma_strm.avail_out) {
			d->consumed = n;
			return 0;
		}
	}
}

int lzma_restart(zelk_decompressor *d) { return lzma_init(d); }
void lzma_exit(zelk_decompressor *d) { lzma_end(&d->lzma_strm); }

// ---- libbz2 ----

int bzip2_init(zelk_decompressor *d) { return BZ2_bzDecompressInit(&d->bz_strm, 0, 0) == BZ_OK ? 0 : -1; }

int bzip2_step(zelk_decompressor *d, const unsigned char *in, size_t n)
{
	char out[output_size];
	d->bz_strm.next_in = (char *)const_cast<unsigned char *>(in);
	d->bz_strm.avail_in = (unsigned)n;
	for (;;) {
		d->bz_strm.next_out = out;
		d->bz_strm.avail_out = output_size;
		int rc = BZ2_bzDecompress(&d->bz_strm);
		if (rc != BZ_OK && rc != BZ_STREAM_END) {
			zelk_error_printf(_("Failed to uncompress bzip2 stream (%d)\n"), rc);
			return -1;
		}
		deliver(d, (const unsigned char *)out, output_size - d->bz_strm.avail_out);
		if (rc == BZ_STREAM_END) {
			d->stream_ended = true;
			d->consumed = n - d->bz_strm.avail_in;
			return 0;
		}
		if (d->bz_strm.avail_out) {
			d->consumed = n;
			return 0;
		}
	}
}

int bzip2_restart(zelk_decompressor *d)
{
	BZ2_bzDecompressEnd(&d->bz_strm);
	d->bz_strm = {};
	return bzip2_init(d);
}

void bzip2_exit(zelk_decompressor *d) { BZ2_bzDecompressEnd(&d->bz_strm); }

// ---- Brotli ----

int brotli_step(zelk_decompressor *d, const unsigned char *in, size_t n)
{
	unsigned char out[output_size];
	size_t avail_in = n;
	const uint8_t *next_in = in;
	for (;;) {
		size_t avail_out = output_size;
		uint8_t *next_out = out;
		BrotliDecoderResult rc =
			BrotliDecoderDecompressStream(d->brotli_strm, &avail_in, &next_in, &avail_out, &next_out, nullptr);
		deliver(d, out, output_size - avail_out);
		if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
			continue;
		if (rc == BROTLI_DECODER_RESULT_SUCCESS || rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
			d->consumed = n;
			return 0;
		}
		zelk_error_printf(_("Failed to uncompress Brotli stream (%u): %s\n"), (unsigned)rc,
				  BrotliDecoderErrorString(BrotliDecoderGetErrorCode(d->brotli_strm)));
		return -1;
	}
}

void brotli_exit(zelk_decompressor *d) { BrotliDecoderDestroyInstance(d->brotli_strm); }

// ---- zstd ----

int zstd_step(zelk_decompressor *d, const unsigned char *in, size_t n)
{
	unsigned char out[output_size];
	ZSTD_inBuffer input = {in, n, 0};
	bool full = false;
	while (input.pos < input.size || full) {
		ZSTD_outBuffer output = {out, output_size, 0};
		size_t rc = ZSTD_decompressStream(d->zstd_strm, &output, &input);
		if (ZSTD_isError(rc)) {
			zelk_error_printf(_("Failed to uncompress Zstandard stream: %s\n"), ZSTD_getErrorName(rc));
			return -1;
		}
		deliver(d, out, output.pos);
		full = output.pos == output_size;
	}
	d->consumed = n;
	return 0;
}

void zstd_exit(zelk_decompressor *d) { ZSTD_freeDStream(d->zstd_strm); }

// ---- identity ----

int pass_through(zelk_decompressor *d, const char *data, size_t length)
{
	if (d->sink)
		d->sink(d->context, data, length);
	return 0;
}

// ---- the driver shared by the library codecs ----

template <int (*Step)(zelk_decompressor *, const unsigned char *, size_t)>
int run_step(zelk_decompressor *d, const unsigned char *in, size_t n)
{
	d->stream_ended = false;
	d->consumed = 0;
	return Step(d, in, n);
}

// Feeds bytes through the decoder's phases: held bytes are fed as a piece of their own once
// the phase is decided, and a stream end passes on to the next stream or the ignored trailer.
template <int (*Step)(zelk_decompressor *, const unsigned char *, size_t)>
int feed(zelk_decompressor *d, const unsigned char *in, size_t n)
{
	while (n) {
		size_t want = 0;
		switch (d->state) {
		case phase::trailing:
			return 0;
		case phase::running:
			if (run_step<Step>(d, in, n) < 0)
				return -1;
			if (!d->stream_ended)
				return 0;
			d->state = d->restart ? phase::between : phase::trailing;
			in += d->consumed;
			n -= d->consumed;
			continue;
		case phase::opening:
			want = 2; // zlib tells a header from raw deflate data by the first two bytes
			break;
		case phase::between:
			want = d->magic.size();
			break;
		}

		size_t take = std::min(n, want - d->held_len);
		memcpy(d->held + d->held_len, in, take);
		d->held_len += take;
		in += take;
		n -= take;
		if (d->state == phase::between && memcmp(d->held, d->magic.data(), d->held_len)) {
			d->state = phase::trailing;
			return 0;
		}
		if (d->held_len < want)
			return 0;
		if (d->state == phase::between && d->restart(d) < 0) {
			d->state = phase::trailing;
			return -1;
		}
		d->state = phase::running;
		unsigned char held[sizeof(d->held)];
		memcpy(held, d->held, want);
		d->held_len = 0;
		if (feed<Step>(d, held, want) < 0)
			return -1;
	}
	return 0;
}

template <int (*Step)(zelk_decompressor *, const unsigned char *, size_t)>
int drive(zelk_decompressor *d, const char *data, size_t length)
{
	if (!length) {
		if (d->sink)
			d->sink(d->context, data, 0);
		return 0;
	}
	return feed<Step>(d, reinterpret_cast<const unsigned char *>(data), length);
}

constexpr std::array<const char *, 9> encoding_names = {"identity", "gzip", "deflate", "xz", "lzma",
							"bzip2", "br", "zstd", "lzip"};

} // namespace

zelk_decompressor *zelk_decompress_open(int encoding, zelk_decompress_sink sink, void *context)
{
	auto d = static_cast<zelk_decompressor *>(zelk_calloc(1, sizeof(zelk_decompressor)));
	if (!d)
		return nullptr;
	bool ok = true;
	switch (encoding) {
	case ZELK_CONTENT_ENCODING_GZIP:
	case ZELK_CONTENT_ENCODING_DEFLATE: {
		bool gzip = encoding == ZELK_CONTENT_ENCODING_GZIP;
		// 15 + 32: zlib and gzip headers are recognised automatically
		if (zlib_init(d, gzip ? 15 + 32 : 15) != Z_OK) {
			zelk_error_printf(gzip ? _("Failed to init gzip decompression\n")
					       : _("Failed to init deflate decompression\n"));
			ok = false;
			break;
		}
		d->decompress_op = drive<zlib_step>;
		d->exit_op = zlib_exit;
		d->state = phase::opening;
		if (gzip) {
			d->restart = zlib_restart;
			d->magic = std::string_view("\x1f\x8b", 2);
		}
		break;
	}
	case ZELK_CONTENT_ENCODING_XZ:
	case ZELK_CONTENT_ENCODING_LZMA:
		if (lzma_init(d) < 0) {
			zelk_error_printf(_("Failed to init LZMA decompression\n"));
			ok = false;
			break;
		}
		d->decompress_op = drive<lzma_step>;
		d->exit_op = lzma_exit;
		d->state = phase::running;
		d->restart = lzma_restart;
		d->magic = std::string_view("\xfd" "7zXZ\0", 6);
		break;
	case ZELK_CONTENT_ENCODING_BZIP2:
		if (bzip2_init(d) < 0) {
			zelk_error_printf(_("Failed to init bzip2 decompression\n"));
			ok = false;
			break;
		}
		d->decompress_op = drive<bzip2_step>;
		d->exit_op = bzip2_exit;
		d->state = phase::running;
		d->restart = bzip2_restart;
		d->magic = "BZh";
		break;
	case ZELK_CONTENT_ENCODING_BROTLI:
		if (!(d->brotli_strm = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr))) {
			zelk_error_printf(_("Failed to init Brotli decompression\n"));
			ok = false;
			break;
		}
		d->decompress_op = drive<brotli_step>;
		d->exit_op = brotli_exit;
		d->state = phase::running;
		break;
	case ZELK_CONTENT_ENCODING_ZSTD: {
		if (!(d->zstd_strm = ZSTD_createDStream())) {
			zelk_error_printf(_("Failed to create Zstandard decompression\n"));
			ok = false;
			break;
		}
		size_t rc = ZSTD_initDStream(d->zstd_strm);
		if (ZSTD_isError(rc)) {
			zelk_error_printf(_("Failed to init Zstandard decompression: %s\n"), ZSTD_getErrorName(rc));
			ZSTD_freeDStream(d->zstd_strm);
			ok = false;
			break;
		}
		d->decompress_op = drive<zstd_step>;
		d->exit_op = zstd_exit;
		d->state = phase::running;
		break;
	}
	default:
		if (encoding != ZELK_CONTENT_ENCODING_IDENTITY)
			zelk_debug_printf("Falling back to Content-Encoding 'identity'\n");
		d->decompress_op = pass_through;
		break;
	}
	if (!ok) {
		zelk_free(d);
		return nullptr;
	}
	d->encoding = encoding;
	d->sink = sink;
	d->context = context;
	return d;
}

int zelk_decompress(zelk_decompressor *decoder, const char *data, size_t length)
{
	if (!decoder)
		return 0;
	int rc = decoder->decompress_op(decoder, data, length);
	if (rc && decoder->error_handler)
		decoder->error_handler(decoder, rc);
	return 0;
}

void zelk_decompress_close(zelk_decompressor *decoder)
{
	if (!decoder)
		return;
	if (decoder->exit_op)
		decoder->exit_op(decoder);
	zelk_free(decoder);
}

void zelk_decompress_set_error_handler(zelk_decompressor *decoder, zelk_decompress_error_handler handler)
{
	if (decoder)
		decoder->error_handler = handler;
}

void *zelk_decompress_get_context(zelk_decompressor *decoder) { return decoder ? decoder->context : nullptr; }

int zelk_content_encoding_by_name(const char *name)
{
	if (!name)
		return -1;
	for (size_t i = 0; i < encoding_names.size(); i++)
		if (!strcmp(name, encoding_names[i]))
			return (int)i;
	return strcmp(name, "none") ? -1 : ZELK_CONTENT_ENCODING_IDENTITY;
}

const char *zelk_content_encoding_to_name(int encoding)
{
	return encoding >= 0 && encoding < (int)encoding_names.size() ? encoding_names[encoding] : nullptr;
}
