/*
 * Compresses a whole string in one call with the library for the requested coding, and builds
 * repeatable text to feed it. encode() chooses the branch; the zlib formats share one helper and
 * the LZMA formats another. Each branch sizes its output buffer up front, compresses in one shot
 * and cuts the string to the length written. A failed compression throws std::runtime_error.
 */
#include "encoders.h"

#include <brotli/encode.h>
#include <bzlib.h>
#include <lzma.h>
#include <random>
#include <stdexcept>
#include <zlib.h>
#include <zstd.h>

namespace zelk_test {

namespace {

std::string deflate_with(const std::string &data, int window_bits)
{
	z_stream z{};
	if (deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
		throw std::runtime_error("deflateInit2");
	// A single Z_FINISH call must reach Z_STREAM_END, so the buffer has to hold the worst case
	// before deflate starts.
	std::string out(deflateBound(&z, data.size()) + 64, '\0');
	z.next_in = (Bytef *)data.data();
	z.avail_in = (uInt)data.size();
	z.next_out = (Bytef *)out.data();
	z.avail_out = (uInt)out.size();
	if (deflate(&z, Z_FINISH) != Z_STREAM_END)
		throw std::runtime_error("deflate");
	out.resize(z.total_out);
	deflateEnd(&z);
	return out;
}

std::string lzma_with(const std::string &data, bool xz)
{
	lzma_stream s = LZMA_STREAM_INIT;
	lzma_ret rc;
	if (xz)
		rc = lzma_easy_encoder(&s, 6, LZMA_CHECK_CRC64);
	else {
		lzma_options_lzma opt;
		lzma_lzma_preset(&opt, 6);
		rc = lzma_alone_encoder(&s, &opt);
	}
	if (rc != LZMA_OK)
		throw std::runtime_error("lzma encoder");
	std::string out(data.size() + data.size() / 2 + 1024, '\0');
	s.next_in = (const uint8_t *)data.data();
	s.avail_in = data.size();
	s.next_out = (uint8_t *)out.data();
	s.avail_out = out.size();
	if (lzma_code(&s, LZMA_FINISH) != LZMA_STREAM_END)
		throw std::runtime_error("lzma_code");
	out.resize(s.total_out);
	lzma_end(&s);
	return out;
}

} // namespace

std::string encode(coding c, const std::string &data)
{
	switch (c) {
	// zlib reads the container from the window bits: 15 + 16 adds a gzip wrapper, 15 a zlib one,
	// and -15 writes bare deflate data.
	case coding::gzip: return deflate_with(data, 15 + 16);
	case coding::zlib: return deflate_with(data, 15);
	case coding::raw_deflate: return deflate_with(data, -15);
	case coding::xz: return lzma_with(data, true);
	case coding::lzma_alone: return lzma_with(data, false);
	case coding::bzip2: {
		// len goes in as the capacity and comes back as the compressed size; 1000 bytes of input
		// get 1610.
		unsigned len = (unsigned)(data.size() + data.size() / 100 + 600);
		std::string out(len, '\0');
		if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char *>(data.data()), (unsigned)data.size(), 9, 0,
					     0) != BZ_OK)
			throw std::runtime_error("bzip2");
		out.resize(len);
		return out;
	}
	case coding::brotli: {
		size_t len = BrotliEncoderMaxCompressedSize(data.size()) + 16;
		std::string out(len, '\0');
		if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
					   (const uint8_t *)data.data(), &len, (uint8_t *)out.data()))
			throw std::runtime_error("brotli");
		out.resize(len);
		return out;
	}
	case coding::zstd: {
		std::string out(ZSTD_compressBound(data.size()), '\0');
		// The result is either a size or an error code in the same type, so it is checked before
		// the resize.
		size_t len = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
		if (ZSTD_isError(len))
			throw std::runtime_error("zstd");
		out.resize(len);
		return out;
	}
	}
	throw std::runtime_error("coding");
}

std::string sample_text(size_t size, unsigned seed)
{
	static const char *words[] = {"<a href=\"", "/index.html", "\">", "download", " the ", "mirror", "</a>\n",
				      "<div class=\"x\">", "zelk", "sitemap", " ", "\t", "2026-12-21", "content"};
	std::mt19937 rng(seed);
	std::string s;
	// The last round can overshoot by at most 15 characters (a 15-character word and a noise
	// letter), so the reserve covers it until the final resize.
	s.reserve(size + 32);
	while (s.size() < size) {
		s += words[rng() % (sizeof(words) / sizeof(*words))];
		if (rng() % 7 == 0)
			s += (char)('a' + rng() % 26);
	}
	s.resize(size);
	return s;
}

} // namespace zelk_test
