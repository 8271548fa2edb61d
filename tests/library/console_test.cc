// Colour codes reach terminals only, and only the terminal being written.
#include "private.h"

#include "terminal.h"

#include <cstdlib>
#include <gtest/gtest.h>

using zelk_test::run_on_terminal;
using zelk_test::terminal_options;

namespace {

// Runs small console programs with standard output on a terminal or a pipe and compares the exact
// bytes they write. This helper builds the settings for a run: a column count of 0 makes standard
// output a pipe, and standard error can be sent to a pipe of its own. The table test checks where
// colour codes appear and when they are reset, and the last test passes the screen size back as a
// report string.
terminal_options options(int cols, bool stderr_to_pipe = false)
{
	terminal_options o;
	o.cols = cols;
	o.stderr_to_pipe = stderr_to_pipe;
	return o;
}

TEST(Console, ColoursGoOnlyToTheTerminal)
{
	const struct {
		const char *name;
		int cols; // 0: standard output is a pipe
		void (*body)();
		const char *out, *err; // err: standard error, always a pipe
	} cases[] = {
	        {"each colour", 80,
	         [] {
		         zelk_console_init();
		         // Relies on the colours being consecutive values; the expected text lists their
		         // codes in this order.
		         for (int c = ZELK_CONSOLE_COLOR_WHITE; c <= ZELK_CONSOLE_COLOR_MAGENTA; c++) {
			         zelk_console_set_fg_color((zelk_console_color)c);
			         fputs("x", stdout);
		         }
		         zelk_console_reset_fg_color();
	         },
	         "\x1b[97mx\x1b[94mx\x1b[92mx\x1b[91mx\x1b[95mx\x1b[39m", ""},
	        {"pipe", 0,
	         [] {
		         zelk_console_init();
		         zelk_console_set_fg_color(ZELK_CONSOLE_COLOR_RED);
		         fputs("x", stdout);
		         zelk_console_reset_fg_color();
	         },
	         "x", ""},
	        {"before init", 80, [] { zelk_console_set_fg_color(ZELK_CONSOLE_COLOR_RED); }, "", ""},
	        {"outside the table", 80,
	         [] {
		         zelk_console_init();
		         // Values on either side of the table must be ignored without output.
		         zelk_console_set_fg_color((zelk_console_color)6);
		         zelk_console_set_fg_color((zelk_console_color)-1);
	         },
	         "", ""},
	        {"the stream written", 80,
	         [] {
		         zelk_console_init();
		         // Standard error is a pipe while standard output is a terminal, so the decision
		         // has to be made per stream: "e" arrives bare and "o" coloured.
		         zelk_console_set_stream_fg_color(stderr, ZELK_CONSOLE_COLOR_RED);
		         fputs("e", stderr);
		         zelk_console_reset_stream_fg_color(stderr);
		         zelk_console_set_stream_fg_color(stdout, ZELK_CONSOLE_COLOR_GREEN);
		         fputs("o", stdout);
		         zelk_console_reset_stream_fg_color(stdout);
	         },
	         "\x1b[92mo\x1b[39m", "e"},
	        {"deinit resets once", 80,
	         [] {
		         zelk_console_init();
		         zelk_console_set_fg_color(ZELK_CONSOLE_COLOR_MAGENTA);
		         fputs("x", stdout);
		         zelk_console_deinit();
		         // The second deinit must not write another reset, and a colour set after it is
		         // ignored, as before init.
		         zelk_console_deinit();
		         zelk_console_set_fg_color(ZELK_CONSOLE_COLOR_RED);
	         },
	         "\x1b[95mx\x1b[39m", ""},
	        {"deinit after a reset", 80,
	         [] {
		         zelk_console_init();
		         zelk_console_set_fg_color(ZELK_CONSOLE_COLOR_BLUE);
		         zelk_console_reset_fg_color();
		         // The colour is already reset, so deinit adds no second code.
		         zelk_console_deinit();
	         },
	         "\x1b[94m\x1b[39m", ""},
	        {"exit resets", 80,
	         [] {
		         zelk_console_init();
		         zelk_console_set_fg_color(ZELK_CONSOLE_COLOR_WHITE);
		         fputs("x", stdout);
		         // Leaves without a reset or deinit, yet the reset code is still expected in the
		         // output.
		         exit(0);
	         },
	         "\x1b[97mx\x1b[39m", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto run = run_on_terminal(options(c.cols, true), [&c] {
			c.body();
			return std::string();
		});
		ASSERT_TRUE(run.ok());
		EXPECT_EQ(run.output, c.out);
		EXPECT_EQ(run.errors, c.err);
	}
}

TEST(Console, ScreenSize)
{
	const struct {
		int cols, rows;
		const char *size;
	} cases[] = {{100, 30, "0 100 30"}, {0, 0, "-1"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		terminal_options o = options(c.cols);
		o.rows = c.rows;
		auto run = run_on_terminal(o, [] {
			int w = -1, h = -1;
			int rc = zelk_get_screen_size(&w, &h);
			// Null pointers must be accepted too. If only that call failed, the report would be
			// "0", which matches neither expected string.
			if (rc < 0 || zelk_get_screen_size(nullptr, nullptr) < 0)
				return std::to_string(rc);
			return "0 " + std::to_string(w) + " " + std::to_string(h);
		});
		ASSERT_TRUE(run.ok());
		EXPECT_EQ(run.report, c.size);
	}
}

} // namespace
