// What the fuzz targets share: a quiet error log, copies of the input that end where it ends, and
// a client connection that reads from the input.
#pragma once

#include "private.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace fuzz
{

// The error log off, once: the targets feed it malformed input by the million.
inline void quiet_errors()
{
	static bool quiet = [] {
		zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), nullptr);
		return true;
	}();
	(void)quiet;
}

// The bytes in a block of their own of exactly that size (and a NUL behind them when
// terminated), so that a read past the end is caught.
inline std::unique_ptr<char[]> exact_copy(const uint8_t *data, size_t size, bool terminated = false)
{
	std::unique_ptr<char[]> copy(new char[terminated ? size + 1 : size ? size : 1]);
	memcpy(copy.get(), data, size);
	if (terminated)
		copy[size] = 0;
	return copy;
}

// A client connection whose socket reads come from read(ctx, ...); released by zelk_http_close.
inline zelk_http_connection *reading_connection(ssize_t (*read)(void *ctx, char *buf, size_t count),
                                                void *ctx)
{
	auto conn = static_cast<zelk_http_connection *>(zelk_calloc(1, sizeof(zelk_http_connection)));
	conn->tcp = zelk_tcp_init();
	conn->tcp->read_source = read;
	conn->tcp->read_source_ctx = ctx;
	conn->buffer = zelk_buffer_alloc(102400);
	return conn;
}

} // namespace fuzz
