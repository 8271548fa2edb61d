// The info, error and debug loggers and their three kinds of sink.
#include "private.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

struct zelk_logger_st {
	FILE *fp;
	const char *fname;
	zelk_logger_func func;
	void (*vprintf)(const zelk_logger *, const char *, va_list);
	void (*write)(const zelk_logger *, const char *, size_t);
};

namespace {

zelk_logger info_logger, error_logger, debug_logger;

// One message becomes one sink call: format on the stack, on the heap beyond 4095 bytes.
template <class Sink> ZELK_GCC_PRINTF(1, 0) void format_and_deliver(const char *fmt, va_list args, Sink &&sink)
{
	char storage[4096];
	zelk_buffer buf;
	zelk_buffer_init(&buf, storage, sizeof(storage));
	zelk_buffer_vprintf(&buf, fmt, args);
	sink(buf.data, buf.length);
	zelk_buffer_deinit(&buf);
}

ZELK_GCC_PRINTF(2, 0) void logger_vprintf_func(const zelk_logger *logger, const char *fmt, va_list args)
{
	int err = errno;
	format_and_deliver(fmt, args, [logger](const char *data, size_t len) { logger->func(data, len); });
	errno = err;
}

void logger_write_func(const zelk_logger *logger, const char *data, size_t len) { logger->func(data, len); }

ZELK_GCC_PRINTF(2, 0) void logger_vfprintf(FILE *fp, const char *fmt, va_list args)
{
	format_and_deliver(fmt, args, [fp](const char *data, size_t len) { fwrite(data, 1, len, fp); });
}

ZELK_GCC_PRINTF(2, 0) void logger_vprintf_file(const zelk_logger *logger, const char *fmt, va_list args)
{
	int err = errno;
	logger_vfprintf(logger->fp, fmt, args);
	errno = err;
}

void logger_write_file(const zelk_logger *logger, const char *data, size_t len)
{
	fwrite(data, 1, len, logger->fp);
}

ZELK_GCC_PRINTF(2, 0) void logger_vprintf_fname(const zelk_logger *logger, const char *fmt, va_list args)
{
	FILE *fp = fopen(logger->fname, "a");
	if (!fp)
		return;
	int err = errno;
	logger_vfprintf(fp, fmt, args);
	errno = err;
	fclose(fp);
}

void logger_write_fname(const zelk_logger *logger, const char *data, size_t len)
{
	if (FILE *fp = fopen(logger->fname, "a")) {
		fwrite(data, 1, len, fp);
		fclose(fp);
	}
}

template <class T>
void set_sink(zelk_logger *logger, T zelk_logger::*field, T value,
	      void (*vprintf)(const zelk_logger *, const char *, va_list),
	      void (*write)(const zelk_logger *, const char *, size_t))
{
	if (!logger)
		return;
	logger->*field = value;
	logger->vprintf = value ? vprintf : nullptr;
	logger->write = value ? write : nullptr;
}

} // namespace

zelk_logger *zelk_get_logger(int id)
{
	switch (id) {
	case ZELK_LOGGER_INFO: return &info_logger;
	case ZELK_LOGGER_ERROR: return &error_logger;
	case ZELK_LOGGER_DEBUG: return &debug_logger;
	default: return nullptr;
	}
}

void zelk_logger_set_func(zelk_logger *logger, zelk_logger_func fn)
{
	set_sink(logger, &zelk_logger::func, fn, logger_vprintf_func, logger_write_func);
}

void zelk_logger_set_stream(zelk_logger *logger, FILE *fp)
{
	set_sink(logger, &zelk_logger::fp, fp, logger_vprintf_file, logger_write_file);
}

void zelk_logger_set_file(zelk_logger *logger, const char *fname)
{
	set_sink(logger, &zelk_logger::fname, fname, logger_vprintf_fname, logger_write_fname);
}

zelk_logger_func zelk_logger_get_func(const zelk_logger *logger) { return logger ? logger->func : nullptr; }
FILE *zelk_logger_get_stream(const zelk_logger *logger) { return logger ? logger->fp : nullptr; }
const char *zelk_logger_get_file(const zelk_logger *logger) { return logger ? logger->fname : nullptr; }
bool zelk_logger_is_active(const zelk_logger *logger) { return logger->vprintf != nullptr; }

#define ZELK_LOGGER_FUNCTIONS(name, logger)                                                        \
	void zelk_##name##_vprintf(const char *fmt, va_list args)                                  \
	{                                                                                          \
		if (logger.vprintf)                                                                \
			logger.vprintf(&logger, fmt, args);                                        \
	}                                                                                          \
	void zelk_##name##_printf(const char *fmt, ...)                                            \
	{                                                                                          \
		if (logger.vprintf) {                                                              \
			va_list args;                                                              \
			va_start(args, fmt);                                                       \
			logger.vprintf(&logger, fmt, args);                                        \
			va_end(args);                                                              \
		}                                                                                  \
	}

ZELK_LOGGER_FUNCTIONS(info, info_logger)
ZELK_LOGGER_FUNCTIONS(error, error_logger)
ZELK_LOGGER_FUNCTIONS(debug, debug_logger)

void zelk_error_printf_exit(const char *fmt, ...)
{
	if (error_logger.vprintf) {
		va_list args;
		va_start(args, fmt);
		error_logger.vprintf(&error_logger, fmt, args);
		va_end(args);
	}
	// Other threads may hold mutexes that atexit clean-ups would destroy under them.
	fflush(nullptr);
	_exit(1);
}

void zelk_debug_write(const char *data, size_t length)
{
	if (debug_logger.write)
		debug_logger.write(&debug_logger, data, length);
}
