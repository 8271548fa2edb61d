// The run's one progress bar: its redraw thread, the log lines above it and the slot calls.
#pragma once

#include "zelk.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Starts the bar with one slot and its redraw thread and, unless output-file names a log file,
// sends info and error messages above the bars. 1 when the bar runs; else 0, with progress set
// to none after the failure message.
int bar_init();
// Puts the console sinks back, stops the redraw thread and frees the bar; nothing without a bar.
void bar_deinit();

// The bar's log sinks, which bar_init installs for error (in red) and info: each message as a line
// above the bars, cleaned as the console sinks clean it.
void error_write(const char *data, size_t length);
void info_write(const char *data, size_t length);

// The slot calls, for use only while the bar runs.
void bar_print(int slot, const char *text);
void bar_printf(int slot, const char *fmt, ...) ZELK_GCC_PRINTF(2, 3);
void bar_vprintf(int slot, const char *fmt, va_list args) ZELK_GCC_PRINTF(2, 0);
void bar_slot_begin(int slot, const char *name, int new_file, uint64_t size);
void bar_set_downloaded(int slot, size_t n);
void bar_slot_deregister(int slot);
void bar_update_slots(int n);
