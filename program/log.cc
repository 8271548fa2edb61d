// The program's log sinks: the console with colours and a debug time stamp, or the log file.
#include "log.h"

#include "options.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// The console lock: every console write of the sinks, so that lines stay whole and keep their
// colour. Constant-initialised, so no call creates it and none can create it twice.
std::mutex g_crit;

std::atomic<uint64_t> longest_hold_ns;

// Whether standard output and standard error are terminals: -1 not known yet. Only decides
// whether the colour calls are made at all (they check again), so a stale 1 costs nothing.
std::atomic<int> stdout_tty{-1}, stderr_tty{-1};

bool may_be_terminal(FILE *stream)
{
	int fd = fileno(stream);
	std::atomic<int> *known = fd == STDOUT_FILENO   ? &stdout_tty
	                          : fd == STDERR_FILENO ? &stderr_tty
	                                                : nullptr;
	if (!known)
		return true;
	int v = known->load(std::memory_order_relaxed);
	if (v < 0) {
		v = isatty(fd) ? 1 : 0;
		known->store(v, std::memory_order_relaxed);
	}
	return v == 1;
}

void local_time_now(struct tm *tm, int *msec)
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	localtime_r(&ts.tv_sec, tm);
	*msec = (int)(ts.tv_nsec / 1000000);
}

// Holds the console lock, timing the hold when the benchmark asks for it.
class console_lock
{
      public:
	console_lock() : timed_(log_time_console_lock.load(std::memory_order_relaxed))
	{
		g_crit.lock();
		if (timed_)
			start_ = std::chrono::steady_clock::now();
	}
	~console_lock()
	{
		uint64_t ns = 0;
		if (timed_)
			ns = (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
			             std::chrono::steady_clock::now() - start_)
			             .count();
		g_crit.unlock();
		uint64_t seen = longest_hold_ns.load(std::memory_order_relaxed);
		while (ns > seen &&
		       !longest_hold_ns.compare_exchange_weak(seen, ns, std::memory_order_relaxed))
			;
	}
	console_lock(const console_lock &) = delete;
	console_lock &operator=(const console_lock &) = delete;

      private:
	bool timed_;
	std::chrono::steady_clock::time_point start_;
};

bool write_all(int fd, const char *data, size_t n)
{
	while (n) {
		ssize_t k = write(fd, data, n);
		if (k < 0 && errno == EINTR)
			continue;
		if (k <= 0)
			return false;
		data += k;
		n -= (size_t)k;
	}
	return true;
}

// With the console lock held.
void write_stream_locked(FILE *stream, const char *data, size_t length, zelk_console_color color)
{
	bool colored = may_be_terminal(stream);
	if (colored)
		zelk_console_set_stream_fg_color(stream, color);
	fwrite(data, 1, length, stream);
	fflush(stream);
	if (colored)
		zelk_console_reset_stream_fg_color(stream);
}

void write_stream(FILE *stream, const zelk_buffer &line, zelk_console_color color)
{
	console_lock lock;
	write_stream_locked(stream, line.data, line.length, color);
}

// The lines a thread keeps while it holds its log (log_hold), each as the sink would write it.
struct held_line {
	FILE *stream; // when not to the log file, or when it cannot be opened
	bool to_file;
	size_t offset, length;
	zelk_console_color color;
};
struct held_log {
	bool holding = false;
	std::string text;
	std::vector<held_line> lines;
};
thread_local held_log held;

bool is_dash(const char *s)
{
	return s && s[0] == '-' && !s[1];
}

// One message as one line, in one write: to the log file, or to the sink's stream.
void write_out(FILE *default_stream, const char *data, size_t length, bool time_stamp,
               zelk_console_color color)
{
	if (!data || !length)
		return;

	FILE *stream = default_stream;
	int fd = -1;
	bool to_file = false;
	if (const char *log_file = config.output_file) {
		if ((to_file = !is_dash(log_file)) && !held.holding)
			fd = open(log_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
		else // a document on standard output must not get log lines inside it
			stream = is_dash(config.output_document) ? stderr : stdout;
	}

	char storage[4096];
	zelk_buffer line;
	zelk_buffer_init(&line, storage, sizeof(storage));
	if (time_stamp) {
		struct tm tm = {};
		int msec = 0;
		log_local_time(&tm, &msec);
		zelk_buffer_printf(&line, "%02d.%02d%02d%02d.%03d ", tm.tm_mday, tm.tm_hour, tm.tm_min,
		                   tm.tm_sec, msec);
	}
	log_clean_append(&line, data, length);
	if (data[length - 1] != '\n')
		zelk_buffer_memcat(&line, "\n", 1);

	if (held.holding) {
		held.lines.push_back({stream, to_file, held.text.size(), line.length, color});
		held.text.append(line.data, line.length);
		zelk_buffer_deinit(&line);
		return;
	}
	if (fd < 0)
		write_stream(stream, line, color);
	else {
		if (!write_all(fd, line.data, line.length)) {
			// the lock keeps the line out of another message's colour
			console_lock lock;
			fwrite(line.data, 1, line.length, stderr);
			fflush(stderr);
		}
		close(fd);
	}
	zelk_buffer_deinit(&line);
}

void write_debug(FILE *stream, const char *data, size_t length)
{
	write_out(stream, data, length, true, ZELK_CONSOLE_COLOR_MAGENTA);
}

void write_error(FILE *stream, const char *data, size_t length)
{
	write_out(stream, data, length, false, ZELK_CONSOLE_COLOR_RED);
}

void write_info(FILE *stream, const char *data, size_t length)
{
	if (!data || !length)
		return;
	write_out(stream, data, length, false, ZELK_CONSOLE_COLOR_WHITE);
}

// The length of the valid UTF-8 sequence at s (of at most n bytes) and its code point, or 0.
size_t utf8_sequence(const unsigned char *s, size_t n, uint32_t *cp)
{
	unsigned char b = s[0];
	size_t len;
	uint32_t c, min;
	if (b >= 0xc2 && b <= 0xdf)
		len = 2, c = b & 0x1f, min = 0x80;
	else if (b >= 0xe0 && b <= 0xef)
		len = 3, c = b & 0x0f, min = 0x800;
	else if (b >= 0xf0 && b <= 0xf4)
		len = 4, c = b & 0x07, min = 0x10000;
	else
		return 0;
	if (n < len)
		return 0;
	for (size_t i = 1; i < len; i++) {
		if ((s[i] & 0xc0) != 0x80)
			return 0;
		c = c << 6 | (s[i] & 0x3f);
	}
	if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
		return 0;
	*cp = c;
	return len;
}

bool plain_byte(unsigned char b)
{
	return (b >= 0x20 && b < 0x7f) || b == '\t' || b == '\n';
}

// The end of the run of plain bytes from i: printable ASCII (TAB and LF too), eight at a time.
size_t plain_run(const unsigned char *s, size_t i, size_t length)
{
	constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
	for (; i + 8 <= length; i += 8) {
		uint64_t w;
		memcpy(&w, s + i, 8);
		// a byte below 0x20 or above 0x7e
		if (((w - ones * 0x20) & ~w & highs) | (((w + ones * (127 - 0x7e)) | w) & highs))
			break;
	}
	while (i < length && plain_byte(s[i]))
		i++;
	return i;
}

} // namespace

void (*log_local_time)(struct tm *tm, int *msec) = local_time_now;
thread_local bool log_keep_escape;
std::atomic<bool> log_time_console_lock;

uint64_t log_take_longest_console_lock_ns()
{
	return longest_hold_ns.exchange(0);
}

void log_hold()
{
	held.holding = true;
}

void log_release()
{
	held.holding = false;
	if (held.lines.empty())
		return;
	{
		console_lock lock;
		int fd = -1;
		bool opened = false;
		for (const held_line &l : held.lines) {
			const char *data = held.text.data() + l.offset;
			if (l.to_file && !opened) {
				fd = open(config.output_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
				          0644);
				opened = true;
			}
			if (!l.to_file || fd < 0)
				write_stream_locked(l.stream, data, l.length, l.color);
			else if (!write_all(fd, data, l.length)) {
				fwrite(data, 1, l.length, stderr);
				fflush(stderr);
			}
		}
		if (fd >= 0)
			close(fd);
	}
	held.text.clear();
	held.lines.clear();
}

void log_clean_append(zelk_buffer *buf, const char *data, size_t length)
{
	auto s = reinterpret_cast<const unsigned char *>(data);
	size_t i = 0;
	while (i < length) {
		size_t run = plain_run(s, i, length);
		zelk_buffer_memcat(buf, s + i, run - i);
		if ((i = run) == length)
			break;
		uint32_t cp;
		size_t n = s[i] >= 0x80 ? utf8_sequence(s + i, length - i, &cp) : 0;
		if (n && cp > 0x9f)
			zelk_buffer_memcat(buf, s + i, n);
		else if (!n && s[i] > 0x9f)
			zelk_buffer_memcat(buf, s + i,
			                   1); // not UTF-8, but no control in any 8-bit set either
		else if (s[i] == 0x1b && log_keep_escape)
			zelk_buffer_memcat(buf, s + i, 1);
		else
			zelk_buffer_memcat(buf, "?", 1);
		i += n ? n : 1;
	}
}

void write_debug_stderr(const char *data, size_t length)
{
	write_debug(stderr, data, length);
}

void write_debug_stdout(const char *data, size_t length)
{
	write_debug(stdout, data, length);
}

void write_error_stderr(const char *data, size_t length)
{
	write_error(stderr, data, length);
}

void write_error_stdout(const char *data, size_t length)
{
	write_error(stdout, data, length);
}

void write_info_stderr(const char *data, size_t length)
{
	write_info(stderr, data, length);
}

void write_info_stdout(const char *data, size_t length)
{
	write_info(stdout, data, length);
}

void log_init()
{
	zelk_console_init();
	stdout_tty = -1;
	stderr_tty = -1;

	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_DEBUG), config.debug ? write_debug_stderr : nullptr);
	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), config.quiet ? nullptr : write_error_stderr);
	zelk_logger_func info = nullptr;
	if (config.verbose && !config.quiet)
		info = fileno(stdout) != fileno(stderr) && !is_dash(config.output_document)
		               ? write_info_stdout
		               : write_info_stderr;
	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_INFO), info);
}
