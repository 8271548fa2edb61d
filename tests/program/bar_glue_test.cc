// The progress bar's glue and the sinks under threads: each case runs in a child on a terminal.
// test-labels: threads
#include "bar.h"
#include "log.h"
#include "options.h"

#include "tempdir.h"
#include "terminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using zelk_test::run_on_terminal;
using zelk_test::temp_dir;
using zelk_test::terminal_options;

namespace
{

// With stderr_to_pipe the child's standard error is collected in run.errors, apart from the
// terminal's output in run.output.
terminal_options terminal(int cols, bool stderr_to_pipe)
{
	terminal_options o;
	o.cols = cols;
	o.stderr_to_pipe = stderr_to_pipe;
	return o;
}

// Counts matches that do not overlap. The searched text must not be empty, or the position would
// never advance.
size_t count(const std::string &s, const std::string &what)
{
	size_t n = 0;
	for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + what.size()))
		n++;
	return n;
}

long ms_since(std::chrono::steady_clock::time_point start)
{
	return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
	                                                                   start)
	        .count();
}

// Keeps a last line that has no newline, but adds no empty one after a final newline: "a\nb" gives
// two lines, "a\n" gives one.
std::vector<std::string> lines_of(const std::string &s)
{
	std::vector<std::string> lines;
	for (size_t pos = 0, end; pos < s.size(); pos = end + 1) {
		end = s.find('\n', pos);
		if (end == std::string::npos)
			end = s.size();
		lines.push_back(s.substr(pos, end - pos));
	}
	return lines;
}

// The slot line of "file.txt" at 500 of 1000 bytes, up to the bar's end, on 80 columns.
const std::string slot_line = "\x1b"
                              "7\x1b[1A\x1b[1Gfile.txt" +
                              std::string(12, ' ') + "  50% [" + std::string(14, '=') + ">" +
                              std::string(15, ' ') + "]";

TEST(ProgressBar, LinesAboveTheBarsAndTheRedraw)
{
	// The lambda's return value comes back as run.report, so whatever the parent has to check is
	// put into that string.
	auto run = run_on_terminal(terminal(80, true), [] {
		log_init();
		if (bar_init() != 1)
			return std::string("no bar");
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		bar_slot_begin(0, "file.txt", 1, 1000);
		// 500 of 1000 bytes fill half of the 30 cells between the brackets: 14 '=' and the '>'
		// make 15, and 15 blanks follow.
		bar_set_downloaded(0, 500);
		// The escape character in the message must reach the terminal as '?', otherwise the
		// message could clear the screen.
		zelk_error_printf("boom \x1b[2J\n");
		zelk_info_printf("info\n");
		// Long enough for at least one of the once-a-second redraws.
		std::this_thread::sleep_for(std::chrono::milliseconds(1300));
		// Stopping the bar is timed, as it should not have to wait out long sleeps of the drawing
		// thread.
		auto start = std::chrono::steady_clock::now();
		bar_deinit();
		long stop_ms = ms_since(start);
		zelk_info_printf("after\n");
		zelk_error_printf("late\n");
		return std::to_string(stop_ms);
	});
	ASSERT_TRUE(run.ok()) << run.status; // a line reaching the freed bar would fail under ASan
	EXPECT_LT(std::stol(run.report), 1500) << "bar_deinit took " << run.report << " ms";
	const std::string error_line = "\x1b"
	                               "7\x1b[1S\x1b[2A\x1b[1G\x1b[0J\x1b[31mboom ?[2J\n\x1b[m\x1b"
	                               "8";
	const std::string info_line = "\x1b"
	                              "7\x1b[1S\x1b[2A\x1b[1G\x1b[0Jinfo\n\x1b"
	                              "8";
	// A search backwards from position 0 can match only there, so this asks whether the output
	// starts with a newline.
	EXPECT_EQ(run.output.rfind("\n", 0), 0u) << "room for the slot";
	// Searching for both texts joined requires the slot to be drawn again directly after the line,
	// with nothing in between.
	size_t at = run.output.find(error_line + slot_line);
	ASSERT_NE(at, std::string::npos) << run.output;
	size_t info_at = run.output.find(info_line + slot_line, at);
	ASSERT_NE(info_at, std::string::npos);
	// the once-a-second redraw draws the slot again though nothing changed
	EXPECT_GE(count(run.output.substr(info_at + info_line.size()), slot_line), 2u);
	// after bar_deinit the console sinks write again
	EXPECT_NE(run.output.find("\x1b[97mafter\n\x1b[39m"), std::string::npos);
	// While the bar was up, "boom" went to the terminal and not to standard error.
	EXPECT_EQ(run.errors, "late\n");
}

TEST(ProgressBar, ALogFileKeepsTheLines)
{
	temp_dir dir;
	std::string path = dir.file("zelk.log");
	auto run = run_on_terminal(terminal(80, true), [&] {
		config.output_file = path.c_str();
		log_init();
		int ran = bar_init();
		zelk_error_printf("boom\n");
		zelk_info_printf("info\n");
		bar_deinit();
		return std::to_string(ran);
	});
	ASSERT_TRUE(run.ok()) << run.status;
	EXPECT_EQ(run.report, "1");
	// The file gets the bare text, without the colours and cursor movements used on the terminal.
	EXPECT_EQ(temp_dir::read(path), "boom\ninfo\n");
	EXPECT_EQ(run.output.find("boom"), std::string::npos);
	EXPECT_EQ(run.errors, "");
}

TEST(ProgressBar, ANarrowTerminalTurnsProgressOff)
{
	auto run = run_on_terminal(terminal(40, true), [] {
		log_init();
		int ran = bar_init();
		zelk_info_printf("info\n");
		// Called although bar_init returned 0; the child must still end normally.
		bar_deinit();
		return std::to_string(ran) + " " + std::to_string((int)config.progress);
	});
	ASSERT_TRUE(run.ok()) << run.status;
	// The first 0 is the result of bar_init, the second shows that the option itself was switched
	// off.
	EXPECT_EQ(run.report, "0 0");
	EXPECT_EQ(run.errors, "Cannot create progress bar thread. Disabling progress bar.\n");
	EXPECT_EQ(run.output, "\x1b[97minfo\n\x1b[39m");
}

TEST(LogThreads, EveryLineWholeAndOnce)
{
	// Makes 80,000 lines. The padding differs by thread in letter and length, from 20 'a' for
	// thread 0 to 90 'h' for thread 7, so a mixture of two lines matches no expected one.
	constexpr int threads = 8, lines = 10000;
	std::vector<std::string> expected;
	for (int t = 0; t < threads; t++)
		for (int i = 0; i < lines; i++)
			expected.push_back("thread " + std::to_string(t) + " line " + std::to_string(i) +
			                   " " + std::string(20 + t * 10, (char)('a' + t)));
	std::sort(expected.begin(), expected.end());

	for (bool to_file : {false, true}) {
		SCOPED_TRACE(to_file ? "log file" : "pipe");
		temp_dir dir;
		std::string path = dir.file("zelk.log");
		auto run = run_on_terminal(terminal(0, true), [&] {
			config.output_file = to_file ? path.c_str() : nullptr;
			log_init();
			std::vector<std::thread> workers;
			for (int t = 0; t < threads; t++)
				workers.emplace_back([t] {
					std::string pad(20 + t * 10, (char)('a' + t));
					for (int i = 0; i < lines; i++)
						zelk_info_printf("thread %d line %d %s\n", t, i, pad.c_str());
				});
			for (auto &w : workers)
				w.join();
			return "";
		});
		ASSERT_TRUE(run.ok()) << run.status;
		std::vector<std::string> got = lines_of(to_file ? temp_dir::read(path) : run.output);
		// The order between threads is not fixed, so both lists are sorted. Equality then means
		// that no line is missing, doubled or torn.
		std::sort(got.begin(), got.end());
		// A plain truth check, so that a failure prints a count and not two lists of 80,000 lines.
		EXPECT_TRUE(got == expected) << got.size() << " lines";
	}
}

// A thread logs on while the sinks switch to the bar and back: each message reaches one of them,
// whole, and none is lost.
TEST(LogThreads, SwitchingToTheBarAndBackLosesNothing)
{
	auto run = run_on_terminal(terminal(80, true), [] {
		log_init();
		std::atomic<bool> stop{false};
		std::atomic<int> sent{0};
		std::thread logger([&] {
			for (int i = 0; !stop; i++) {
				zelk_error_printf("n %d\n", i);
				// Set after the call has returned, so sent counts only messages that were fully
				// handed over.
				sent = i + 1;
			}
		});
		auto wait_for = [&](int n) {
			while (sent < n)
				std::this_thread::yield();
		};
		wait_for(50);
		int ran = bar_init();
		// Read after bar_init has returned, so the next 50 messages are counted while the bar is
		// in place.
		int at_init = sent;
		wait_for(at_init + 50);
		bar_deinit();
		wait_for(sent + 50);
		stop = true;
		// The logger may finish one more message after stop is set; only after the join is sent
		// final.
		logger.join();
		return std::to_string(ran) + " " + std::to_string(sent.load());
	});
	ASSERT_TRUE(run.ok()) << run.status;
	int ran = 0, sent = 0;
	ASSERT_EQ(sscanf(run.report.c_str(), "%d %d", &ran, &sent), 2);
	EXPECT_EQ(ran, 1);

	// One counter for each message number; at() throws for a number that was never counted as
	// sent.
	std::vector<int> seen(sent, 0);
	int on_bar = 0;
	static const std::regex console_line("n (\\d+)");
	for (const auto &l : lines_of(run.errors)) {
		std::smatch m;
		ASSERT_TRUE(std::regex_match(l, m, console_line)) << l;
		seen.at(std::stoi(m[1]))++;
	}
	// Messages printed above the bar are recognized by their red colour codes, which the lines on
	// the piped standard error do not have.
	static const std::regex bar_line("\x1b\\[31mn (\\d+)\n\x1b\\[m");
	for (auto it = std::sregex_iterator(run.output.begin(), run.output.end(), bar_line);
	     it != std::sregex_iterator(); ++it, on_bar++)
		seen.at(std::stoi((*it)[1]))++;
	EXPECT_GT(on_bar, 0);
	// Each counter must be exactly 1: a 0 is a lost message, a 2 one that reached both sinks.
	EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), sent);
}

} // namespace
