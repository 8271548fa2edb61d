// Encoders for every content coding, for tests and benchmarks that need encoded bodies.
#pragma once

#include <string>

namespace zelk_test {

enum class coding { gzip, zlib, raw_deflate, xz, lzma_alone, bzip2, brotli, zstd };

std::string encode(coding c, const std::string &data);

// Text that compresses moderately, like a web page: repeated words with some noise.
std::string sample_text(size_t size, unsigned seed = 1);

} // namespace zelk_test
