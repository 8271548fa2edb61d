// The program's log sinks: the console with colours and a debug time stamp, or the log file.
#pragma once

#include "zelk.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

// The sinks, one per logger kind and console stream. Each writes one whole line per message
// (a line end is added when missing) to the log file of output-file, or else to its stream under
// the console lock, coloured on a terminal. Control characters from the message (C0 but TAB and
// LF, DEL, C1) are written as '?'.
void write_debug_stderr(const char *data, size_t length);
void write_debug_stdout(const char *data, size_t length);
void write_error_stderr(const char *data, size_t length);
void write_error_stdout(const char *data, size_t length);
void write_info_stderr(const char *data, size_t length);
void write_info_stdout(const char *data, size_t length);
inline constexpr zelk_logger_func log_write_error_stdout = write_error_stdout;

// Installs the console sinks the configuration asks for: debug with debug, error unless quiet,
// info when verbose and not quiet (on standard error when the document goes to standard output).
// May be called again whenever those settings change.
void log_init();

// While the calling thread holds its log, the sinks keep its lines; log_release writes them in
// their order, one after another with nothing between them, and ends the hold.
void log_hold();
void log_release();

// A message's text with the control characters that could steer a terminal written as '?', as
// the sinks write it; appended to buf.
void log_clean_append(zelk_buffer *buf, const char *data, size_t length);

// Set on a thread while it logs a message that carries escape sequences of its own (the
// hyperlink form of "Saving"): the sinks then let ESC through. Whoever sets it has cleaned every
// outside text the message holds.
extern thread_local bool log_keep_escape;

// The local time of the debug prefix with its milliseconds; tests set their own clock.
extern void (*log_local_time)(struct tm *tm, int *msec);

// While set, the sinks record how long they hold the console lock (for the benchmark).
extern std::atomic<bool> log_time_console_lock;
// The longest hold recorded, in nanoseconds; resets the record.
uint64_t log_take_longest_console_lock_ns();
