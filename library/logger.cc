// The info, error and debug loggers and their three kinds of sink.
#include "private.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

// Every field is atomic, so a sink may be switched while other threads log: each operation
// reads its sink once, and a message goes wholly to the old sink or wholly to the new one.
struct zelk_logger_st {
	using vprintf_op = void (*)(const zelk_logger *, const char *, va_list);
	using write_op = void (*)(const zelk_logger *, const char *, size_t);
	std::atomic<FILE *> fp;
	// Holds just the pointer, so the string must stay valid and unchanged for as long as the
	// logger may use it.
	std::atomic<const char *> fname;
	std::atomic<zelk_logger_func> func;
	// Null means formatted output is off. Otherwise the operation decides which of the three
	// fields above is live; setting one kind of sink leaves the other two values in place.
	std::atomic<vprintf_op> vprintf;
	std::atomic<write_op> write;
};

namespace {

// Static storage starts zeroed, so these loggers stay silent until a sink is set, and pointers to
// them remain valid for the life of the program.
zelk_logger info_logger, error_logger, debug_logger;

// One message becomes one sink call: format on the stack, on the heap beyond 4095 bytes.
template <class Sink> ZELK_GCC_PRINTF(1, 0) void format_and_deliver(const char *fmt, va_list args, Sink &&sink)
{
	char storage[4096];
	zelk_buffer buf;
	zelk_buffer_init(&buf, storage, sizeof(storage));
	zelk_buffer_vprintf(&buf, fmt, args);
	// The text belongs to buf, which is released right after this call, so a sink that wants to
	// keep it must copy it.
	sink(buf.data, buf.length);
	zelk_buffer_deinit(&buf);
}

ZELK_GCC_PRINTF(2, 0) void logger_vprintf_func(const zelk_logger *logger, const char *fmt, va_list args)
{
	zelk_logger_func fn = logger->func.load(std::memory_order_acquire);
	// Another thread may clear the sink after the caller picked this operation. Testing and
	// calling the same local copy means the function cannot turn null in between.
	if (!fn)
		return;
	// Formatting and the callback may change errno; restoring it lets a caller log between a
	// failed call and its own look at errno.
	int err = errno;
	format_and_deliver(fmt, args, [fn](const char *data, size_t len) { fn(data, len); });
	errno = err;
}

void logger_write_func(const zelk_logger *logger, const char *data, size_t len)
{
	if (zelk_logger_func fn = logger->func.load(std::memory_order_acquire))
		fn(data, len);
}

ZELK_GCC_PRINTF(2, 0) void logger_vfprintf(FILE *fp, const char *fmt, va_list args)
{
	// A single fwrite per message stops concurrent messages from mixing within the stream, since
	// stdio locks it for each call.
	format_and_deliver(fmt, args, [fp](const char *data, size_t len) { fwrite(data, 1, len, fp); });
}

ZELK_GCC_PRINTF(2, 0) void logger_vprintf_file(const zelk_logger *logger, const char *fmt, va_list args)
{
	FILE *fp = logger->fp.load(std::memory_order_acquire);
	if (!fp)
		return;
	int err = errno;
	logger_vfprintf(fp, fmt, args);
	errno = err;
}

void logger_write_file(const zelk_logger *logger, const char *data, size_t len)
{
	// The stream is borrowed: it is neither flushed nor closed here, so the text may sit in its
	// buffer until the owner flushes it.
	if (FILE *fp = logger->fp.load(std::memory_order_acquire))
		fwrite(data, 1, len, fp);
}

ZELK_GCC_PRINTF(2, 0) void logger_vprintf_fname(const zelk_logger *logger, const char *fmt, va_list args)
{
	const char *fname = logger->fname.load(std::memory_order_acquire);
	// The file is opened afresh for each message, so one that was renamed or deleted is created
	// again by the next message. Append mode keeps earlier text, and a failed open drops the
	// message.
	FILE *fp = fname ? fopen(fname, "a") : nullptr;
	if (!fp)
		return;
	int err = errno;
	logger_vfprintf(fp, fmt, args);
	errno = err;
	fclose(fp);
}

void logger_write_fname(const zelk_logger *logger, const char *data, size_t len)
{
	const char *fname = logger->fname.load(std::memory_order_acquire);
	if (FILE *fp = fname ? fopen(fname, "a") : nullptr) {
		fwrite(data, 1, len, fp);
		// Closing also flushes, so the data has been handed to the system before the call returns.
		fclose(fp);
	}
}

// The sink is stored before the operations that read it, so a thread that sees the new
// operation also sees the new sink.
template <class T>
void set_sink(zelk_logger *logger, std::atomic<T> zelk_logger::*field, T value,
	      zelk_logger::vprintf_op vprintf, zelk_logger::write_op write)
{
	if (!logger)
		return;
	(logger->*field).store(value, std::memory_order_release);
	// A null value turns the logger off whatever kind of sink it had: passing a null stream also
	// silences a logger that was using a callback.
	logger->vprintf.store(value ? vprintf : nullptr, std::memory_order_release);
	logger->write.store(value ? write : nullptr, std::memory_order_release);
}

} // namespace

zelk_logger *zelk_get_logger(int id)
{
	switch (id) {
	case ZELK_LOGGER_INFO: return &info_logger;
	case ZELK_LOGGER_ERROR: return &error_logger;
	case ZELK_LOGGER_DEBUG: return &debug_logger;
	// The setters ignore this null and the getters answer it with null, so an unknown id needs no
	// check before those calls.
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

zelk_logger_func zelk_logger_get_func(const zelk_logger *logger)
{
	return logger ? logger->func.load() : nullptr;
}
FILE *zelk_logger_get_stream(const zelk_logger *logger) { return logger ? logger->fp.load() : nullptr; }
const char *zelk_logger_get_file(const zelk_logger *logger)
{
	return logger ? logger->fname.load() : nullptr;
}
bool zelk_logger_is_active(const zelk_logger *logger)
{
	// Relaxed order is enough because the pointer is compared and not followed. The answer may be
	// stale by the time a message is sent, and logger must not be null.
	return logger->vprintf.load(std::memory_order_relaxed) != nullptr;
}

// For the name info this defines zelk_info_vprintf and zelk_info_printf. The operation is loaded
// once, so it cannot become null between test and call, and a silent logger skips all formatting.
#define ZELK_LOGGER_FUNCTIONS(name, logger)                                                        \
	void zelk_##name##_vprintf(const char *fmt, va_list args)                                  \
	{                                                                                          \
		if (auto op = logger.vprintf.load(std::memory_order_acquire))                      \
			op(&logger, fmt, args);                                                    \
	}                                                                                          \
	void zelk_##name##_printf(const char *fmt, ...)                                            \
	{                                                                                          \
		if (auto op = logger.vprintf.load(std::memory_order_acquire)) {                    \
			va_list args;                                                              \
			va_start(args, fmt);                                                       \
			op(&logger, fmt, args);                                                    \
			va_end(args);                                                              \
		}                                                                                  \
	}

ZELK_LOGGER_FUNCTIONS(info, info_logger)
ZELK_LOGGER_FUNCTIONS(error, error_logger)
ZELK_LOGGER_FUNCTIONS(debug, debug_logger)

void zelk_error_printf_exit(const char *fmt, ...)
{
	if (auto op = error_logger.vprintf.load(std::memory_order_acquire)) {
		va_list args;
		va_start(args, fmt);
		op(&error_logger, fmt, args);
		va_end(args);
	}
	// Other threads may hold mutexes that atexit clean-ups would destroy under them.
	fflush(nullptr);
	// Runs even when the error logger is off. _exit skips the stdio flush as well as the atexit
	// handlers, so without the fflush above, buffered output would be lost, this message on a
	// stream sink included.
	_exit(1);
}

void zelk_debug_write(const char *data, size_t length)
{
	// The bytes bypass formatting, so percent signs and embedded zeros pass through unchanged and
	// no terminator is needed.
	if (auto op = debug_logger.write.load(std::memory_order_acquire))
		op(&debug_logger, data, length);
}
