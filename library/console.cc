// Console colours as ANSI SGR sequences and the terminal's size.
#include "private.h"

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The console keeps no lock: the program colours its lines under its own console lock, and
// these flags only need to be seen whole by the atexit handler.
std::atomic<bool> initialised;
std::atomic<bool> active;
// Set while a colour may be left on standard output (bit 0) or standard error (bit 1).
std::atomic<unsigned> coloured;

// Bright foreground colours, so that the background stays as the user has it.
constexpr const char *sgr[] = {"\033[39m", "\033[97m", "\033[94m", "\033[92m", "\033[91m", "\033[95m"};

unsigned stream_bit(int fd)
{
	return fd == STDOUT_FILENO ? 1 : fd == STDERR_FILENO ? 2 : 0;
}

void reset_color()
{
	fflush(stdout);
	if (!active.exchange(false))
		return;
	unsigned left = coloured.exchange(0);
	if ((left & 1) && isatty(STDOUT_FILENO)) {
		fputs(sgr[0], stdout);
		fflush(stdout);
	}
	if ((left & 2) && isatty(STDERR_FILENO)) {
		fputs(sgr[0], stderr);
		fflush(stderr);
	}
}

} // namespace

int zelk_console_init(void)
{
	if (initialised.exchange(true))
		return 0;
	active = true;
	atexit(reset_color);
	return 0;
}

int zelk_console_deinit(void)
{
	reset_color();
	return 0;
}

void zelk_console_set_stream_fg_color(FILE *stream, zelk_console_color color)
{
	if (!stream || !active || (unsigned)color >= std::size(sgr))
		return;
	int fd = fileno(stream);
	if (fd < 0 || !isatty(fd))
		return;
	// through the stream, so the code keeps its place among the text written before it
	fputs(sgr[color], stream);
	fflush(stream);
	if (unsigned bit = stream_bit(fd)) {
		if (color == ZELK_CONSOLE_COLOR_RESET)
			coloured.fetch_and(~bit);
		else
			coloured.fetch_or(bit);
	}
}

void zelk_console_reset_stream_fg_color(FILE *stream)
{
	zelk_console_set_stream_fg_color(stream, ZELK_CONSOLE_COLOR_RESET);
}

void zelk_console_set_fg_color(zelk_console_color color)
{
	zelk_console_set_stream_fg_color(stdout, color);
}

void zelk_console_reset_fg_color(void)
{
	zelk_console_set_fg_color(ZELK_CONSOLE_COLOR_RESET);
}

int zelk_get_screen_size(int *width, int *height)
{
	struct winsize ws;
	if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == -1)
		return -1;
	if (width)
		*width = ws.ws_col;
	if (height)
		*height = ws.ws_row;
	return 0;
}
