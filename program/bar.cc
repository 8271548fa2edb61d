// The run's one progress bar: its redraw thread, the log lines above it and the slot calls.
#include "bar.h"

#include "log.h"
#include "options.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <libintl.h>
#include <shared_mutex>
#include <unistd.h>

namespace
{

// Written by bar_init and bar_deinit in the main thread; read by every thread that logs or
// feeds a slot. bar_guard keeps a bar writer's bar alive until its line is out.
std::atomic<zelk_bar *> bar;
std::shared_mutex bar_guard;
zelk_thread progress_thread;
std::atomic<bool> terminate_thread;
// The red of error lines is written only to a terminal.
bool bar_on_terminal;

void *bar_update_thread(void *)
{
	int elapsed = 0;
	while (!terminate_thread.load()) {
		zelk_bar_update(bar.load());
		zelk_millisleep(1000);
		elapsed += 1000;
		if (elapsed >= 1000) {
			// a full redraw once a second, at the width the terminal has now
			int width = 0;
			if (zelk_get_screen_size(&width, nullptr) == 0 && width != 0)
				zelk_bar_screen_resized();
			elapsed = 0;
		}
	}
	return nullptr;
}

// A line above the bars, cleaned like every console line; once the bar is gone, the logger's
// console sink takes it.
void bar_write(int id, const char *data, size_t length, const char *prefix, const char *suffix)
{
	if (!data || !length)
		return;
	std::shared_lock<std::shared_mutex> hold(bar_guard);
	zelk_bar *b = bar.load();
	if (!b) {
		zelk_logger_func sink = zelk_logger_get_func(zelk_get_logger(id));
		if (sink && sink != (id == ZELK_LOGGER_ERROR ? error_write : info_write))
			sink(data, length);
		return;
	}
	char storage[4096];
	zelk_buffer line;
	zelk_buffer_init(&line, storage, sizeof(storage));
	log_clean_append(&line, data, length);
	zelk_bar_write_line_ext(b, line.data, line.length, prefix, suffix);
	zelk_buffer_deinit(&line);
}

} // namespace

void error_write(const char *data, size_t length)
{
	bar_write(ZELK_LOGGER_ERROR, data, length, bar_on_terminal ? "\033[31m" : "",
	          bar_on_terminal ? "\033[m" : "");
}

void info_write(const char *data, size_t length)
{
	bar_write(ZELK_LOGGER_INFO, data, length, "", "");
}

int bar_init()
{
	if (bar.load())
		return 1;
	zelk_bar *b = zelk_thread_support() ? zelk_bar_init(nullptr, 1) : nullptr;
	if (b) {
		zelk_bar_set_speed_type((zelk_report_speed)config.report_speed);
		bar_on_terminal = isatty(STDOUT_FILENO);
		bar = b;
		terminate_thread = false;
		if (zelk_thread_start(&progress_thread, bar_update_thread, nullptr, 0) == 0) {
			// a log file keeps the lines, also while the bar runs
			if (!config.output_file || !*config.output_file || !strcmp(config.output_file, "-")) {
				zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), error_write);
				zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_INFO), info_write);
			}
			return 1;
		}
		bar = nullptr;
		zelk_bar_free(&b);
	}
	zelk_error_printf("%s", gettext("Cannot create progress bar thread. Disabling progress bar.\n"));
	config.progress = PROGRESS_TYPE_NONE;
	return 0;
}

void bar_deinit()
{
	if (!bar.load())
		return;
	// messages of the final clean-up go to the console, not to a bar about to be freed
	if (zelk_logger_get_func(zelk_get_logger(ZELK_LOGGER_ERROR)) == error_write ||
	    zelk_logger_get_func(zelk_get_logger(ZELK_LOGGER_INFO)) == info_write)
		log_init();
	terminate_thread = true;
	zelk_thread_join(&progress_thread);
	zelk_bar *b;
	{
		std::unique_lock<std::shared_mutex> hold(bar_guard);
		b = bar.exchange(nullptr);
	}
	zelk_bar_free(&b);
}

void bar_print(int slot, const char *text)
{
	zelk_bar_print(bar.load(), slot, text);
}

void bar_vprintf(int slot, const char *fmt, va_list args)
{
	zelk_bar_vprintf(bar.load(), slot, fmt, args);
}

void bar_printf(int slot, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	bar_vprintf(slot, fmt, args);
	va_end(args);
}

void bar_slot_begin(int slot, const char *name, int new_file, uint64_t size)
{
	zelk_bar_slot_begin(bar.load(), slot, name, new_file, size);
}

void bar_set_downloaded(int slot, size_t n)
{
	zelk_bar_slot_downloaded(bar.load(), slot, n);
}

void bar_slot_deregister(int slot)
{
	zelk_bar_slot_deregister(bar.load(), slot);
}

void bar_update_slots(int n)
{
	zelk_bar_set_slots(bar.load(), n);
}
