// The progress bar as a terminal sees it: each case runs in a child on a pseudo-terminal.
// test-labels: threads
#include "private.h"

#include "failmalloc.h"
#include "terminal.h"

#include <atomic>
#include <clocale>
#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

using zelk_test::run_on_terminal;
using zelk_test::terminal_options;

namespace {

// One slot line taken apart by draws(). The texts keep their padding, so a test can check field
// widths as well as values; up is how many rows above the cursor the line stands, 1 for the lowest
// slot.
struct drawn {
	int up;
	std::string name, percent, row, size, speed;
	char unit;
};

// Every slot line in the output, in order.
std::vector<drawn> draws(const std::string &out)
{
	// Matches save cursor, move up, go to column 1, then the name, percentage, bar, size and
	// speed, and restore cursor. Texts from zelk_bar_print have no percentage and so do not match.
	// The literals are split because a 7 or 8 right after \x1b would be read as a further hex
	// digit.
	static const std::regex line(
	        "\x1b"
	        "7\x1b\\[(\\d+)A\x1b\\[1G([^\x1b]*?) ([ \\d]{3})% \\[([^\\]]*)\\] (.{8}) "
	        "(.{8})(.)/s\x1b"
	        "8");
	std::vector<drawn> result;
	for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
	     ++it) {
		const auto &m = *it;
		result.push_back({std::stoi(m[1]), m[2], m[3], m[4], m[5], m[6], m[7].str()[0]});
	}
	return result;
}

// Counts matches that do not overlap, so "aa" occurs once in "aaa". what must not be empty, or the
// search would never advance.
size_t count(const std::string &s, const std::string &what)
{
	size_t n = 0;
	for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + what.size()))
		n++;
	return n;
}

terminal_options cols(int n)
{
	terminal_options o;
	o.cols = n;
	return o;
}

// Resizes the child's own terminal. The bar is told separately, through zelk_bar_screen_resized.
void set_columns(int n)
{
	struct winsize ws = {};
	ws.ws_col = (unsigned short)n;
	ws.ws_row = 24;
	ioctl(STDOUT_FILENO, TIOCSWINSZ, &ws);
}

std::string blanks(size_t n)
{
	return std::string(n, ' ');
}

TEST(Bar, WidthFollowsTheTerminal)
{
	// The fields around the bar take 49 columns and one more stays free, so 80 columns leave 80 -
	// 50 = 30 and 51 leave 1. At 50 nothing is left and init fails, while a reported width of 0
	// still gives a bar of 21.
	const struct {
		int cols;
		const char *width; // "NULL" when the bar cannot be made
	} cases[] = {{80, "30"}, {51, "1"}, {50, "NULL"}, {49, "NULL"}, {0, "21"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.cols);
		// The lambda runs in the child, and the text it returns comes back as run.report for the
		// checks here.
		auto run = run_on_terminal(cols(c.cols), [] {
			zelk_bar *bar = zelk_bar_init(nullptr, 1);
			if (!bar)
				return std::string("NULL");
			zelk_bar_slot_begin(bar, 0, "f", 1, 100);
			zelk_bar_slot_downloaded(bar, 0, 50);
			zelk_bar_update(bar);
			std::string width = std::to_string(bar->width);
			zelk_bar_free(&bar);
			return width;
		});
		ASSERT_TRUE(run.ok());
		EXPECT_EQ(run.report, c.width);
		// The width field alone could be right while the drawing is not, so the drawn row is
		// measured too.
		if (strcmp(c.width, "NULL") != 0) {
			auto d = draws(run.output);
			ASSERT_EQ(d.size(), 1u);
			EXPECT_EQ(std::to_string(d[0].row.size()), c.width);
		}
	}
}

// Shrinking below the smallest size keeps one column and every draw inside its rows; growing
// re-makes the fill string.
TEST(Bar, ResizeKeepsDrawsInsideTheRows)
{
	auto run = run_on_terminal(cols(80), [] {
		zelk_bar *bar = zelk_bar_init(nullptr, 2);
		// One finished slot and one of unknown size, so that both kinds of row are drawn at every
		// width.
		zelk_bar_slot_begin(bar, 0, "known", 1, 100);
		zelk_bar_slot_downloaded(bar, 0, 100);
		zelk_bar_slot_begin(bar, 1, "unknown", 1, 0);
		zelk_bar_update(bar);
		std::string widths;
		for (int c : {49, 10, 0, 200}) {
			set_columns(c);
			zelk_bar_screen_resized();
			zelk_bar_update(bar);
			zelk_bar_print(bar, 1, "a text wider than any bar of a small terminal");
			widths += std::to_string(bar->width) + " ";
		}
		zelk_bar_free(&bar);
		return widths;
	});
	ASSERT_TRUE(run.ok());
	EXPECT_EQ(run.report, "1 1 21 150 ");
	auto d = draws(run.output);
	// Two slots drawn once at the start and once after each of the four resizes. Indexes 2 to 5
	// belong to 49 and 10 columns, 6 and 7 to 0, and 8 and 9 to 200; the even ones are slot 0.
	ASSERT_EQ(d.size(), 10u);
	for (int i = 2; i < 6; i++)
		EXPECT_EQ(d[i].row, i % 2 ? " " : ">") << i; // both slots redrawn at width 1
	EXPECT_EQ(d[6].row, std::string(20, '=') + ">");
	EXPECT_EQ(d[8].row, std::string(149, '=') + ">");
	EXPECT_EQ(d[9].row.size(), 150u);
	// The bar field starts at column 27, after 20 for the name, a space, 3 for the percentage, "%"
	// and a space. At width 1 a single letter of the text remains.
	EXPECT_NE(run.output.find("\x1b[27G[a]\x1b"
	                          "8"),
	          std::string::npos);
}

TEST(Bar, RowsShowTheShareDone)
{
	// The arrow head is the last filled column: half of 30 is 15, drawn as 14 "=" and ">". Nothing
	// done still shows the head, and bytes beyond the size stop at 100. On deregistration an
	// unknown size counts as complete, but a known one keeps its true share: 100 of 500 fills 6
	// columns.
	const struct {
		uint64_t size, bytes;
		bool complete;
		const char *percent;
		std::string row;
	} cases[] = {
	        {1000, 500, false, " 50", std::string(14, '=') + ">" + blanks(15)},
	        {1000, 1000, false, "100", std::string(29, '=') + ">"},
	        {1000, 0, false, "  0", ">" + blanks(29)},
	        {1000, 1, false, "  0", ">" + blanks(29)},
	        {1000, 5000, false, "100", std::string(29, '=') + ">"},
	        {0, 700, true, "100", std::string(29, '=') + ">"},
	        {500, 100, true, " 20", std::string(5, '=') + ">" + blanks(24)},
	};
	auto run = run_on_terminal(cols(80), [&cases] {
		zelk_bar *bar = zelk_bar_init(nullptr, 1);
		for (const auto &c : cases) {
			zelk_bar_slot_begin(bar, 0, "f", 1, c.size);
			zelk_bar_slot_downloaded(bar, 0, c.bytes);
			// Deregistering draws the slot by itself, so each case yields exactly one draw and
			// d[i] belongs to cases[i].
			if (c.complete)
				zelk_bar_slot_deregister(bar, 0);
			else
				zelk_bar_update(bar);
		}
		zelk_bar_free(&bar);
		return std::string();
	});
	ASSERT_TRUE(run.ok());
	auto d = draws(run.output);
	ASSERT_EQ(d.size(), std::size(cases));
	for (size_t i = 0; i < d.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(d[i].percent, cases[i].percent);
		EXPECT_EQ(d[i].row, cases[i].row);
		EXPECT_EQ(d[i].up, 1);
	}
}

TEST(Bar, UnknownSizeBouncesAMarker)
{
	auto run = run_on_terminal(cols(80), [] {
		zelk_bar *bar = zelk_bar_init(nullptr, 1);
		zelk_bar_slot_begin(bar, 0, "f", 1, 0);
		for (int tick = 0; tick < 56; tick++) {
			zelk_bar_slot_downloaded(bar, 0, 10);
			zelk_bar_update(bar);
		}
		zelk_bar_update(bar); // nothing changed: nothing drawn
		zelk_bar_free(&bar);
		return std::string();
	});
	ASSERT_TRUE(run.ok());
	auto d = draws(run.output);
	// One draw for each tick and none for the extra update.
	ASSERT_EQ(d.size(), 56u);
	// The marker is 3 wide, so in 30 columns it starts at 0 to 27. Ticks 0 to 27 move it right,
	// and from 28 on it stands at 55 - tick, down to column 2 at tick 53. The cycle of 2 * 27 = 54
	// ticks then starts again at column 0.
	const struct {
		int tick, column;
	} cases[] = {{0, 0}, {1, 1}, {27, 27}, {28, 27}, {29, 26}, {53, 2}, {54, 0}, {55, 1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.tick);
		EXPECT_EQ(d[c.tick].row, blanks(c.column) + "<=>" + blanks(27 - c.column));
		EXPECT_EQ(d[c.tick].percent, "  0");
	}
}

// Replaces the bar's clock so that the speeds depend on the steps of the test and not on the
// machine.
int64_t fake_now;
int64_t fake_clock()
{
	return fake_now;
}

TEST(Bar, SpeedIsAnAverageOverTheRing)
{
	for (bool bits : {false, true}) {
		SCOPED_TRACE(bits);
		auto run = run_on_terminal(cols(80), [bits] {
			zelk_bar_clock = fake_clock;
			if (bits)
				zelk_bar_set_speed_type(ZELK_REPORT_SPEED_BITS);
			zelk_bar *bar = zelk_bar_init(nullptr, 1);
			zelk_bar_slot_begin(bar, 0, "f", 1, 0);
			zelk_bar_update(bar); // no bytes yet: no speed
			// Advances the clock before reporting the bytes, so n bytes are measured against the
			// ms just passed. Each call draws once, even with no bytes.
			auto step = [bar](int64_t ms, size_t n) {
				fake_now += ms;
				zelk_bar_slot_downloaded(bar, 0, n);
				zelk_bar_update(bar);
			};
			step(5000, 1000);
			step(1000, 100000);
			step(0, 0); // no new bytes: the text stays
			for (int i = 0; i < 30; i++)
				step(100, 1000); // the ring is full: the last 23 intervals count
			zelk_bar_slot_begin(bar, 0, "g", 1, 0);
			zelk_bar_update(bar); // a reused slot keeps its text until new bytes come
			step(0, 1000);
			step(0, 1000); // no time passed: taken as one millisecond
			zelk_bar_free(&bar);
			return std::string();
		});
		ASSERT_TRUE(run.ok());
		auto d = draws(run.output);
		// The first update, three steps, thirty steps, the reused slot's update and two last
		// steps: 1 + 3 + 30 + 1 + 2.
		ASSERT_EQ(d.size(), 37u);
		// A first sample has no interval yet and shows dashes. Then 100000 bytes in 1000 ms are
		// 100000 / 1024 = 97.65K, cut and not rounded. Once the ring holds just the small steps,
		// 1000 bytes per 100 ms give 9.76K. The final 1000 bytes in one assumed millisecond give
		// 976.56K, or 7.62M in bits.
		const char *bytes[] = {"        ", "   --.-K", "  97.65K", "  97.65K",
		                       "   9.76K", "   9.76K", "   --.-K", " 976.56K"};
		const char *bits_[] = {"        ", "   --.-K", " 781.25K", " 781.25K",
		                       "  78.12K", "  78.12K", "   --.-K", "   7.62M"};
		const char **expect = bits ? bits_ : bytes;
		const int at[] = {0, 1, 2, 3, 33, 34, 35, 36};
		for (size_t i = 0; i < std::size(at); i++) {
			SCOPED_TRACE(at[i]);
			EXPECT_EQ(d[at[i]].speed, expect[i]);
			EXPECT_EQ(d[at[i]].unit, bits ? 'b' : 'B');
		}
	}
}

TEST(Bar, NamesFitTwentyColumns)
{
	const std::string cjk = "\xe4\xb8\xad"; // one character of two columns
	// The field is 20 columns, not bytes or characters. Ten wide characters fill it, and one that
	// would need columns 20 and 21 gives way to a blank. A combining accent takes no column: it
	// stays after 19 letters and goes with the cut after 20. Bytes the locale cannot decode and
	// control characters such as ESC become "?", so a file name cannot send commands to the
	// terminal.
	const struct {
		const char *locale;
		const char *name; // nullptr for no name
		std::string field;
	} cases[] = {
	        {"C", "abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrst"},
	        {"C", "abc", "abc" + blanks(17)},
	        {"C", nullptr, blanks(20)},
	        {"C", "\xe4\xb8\xad.txt", "???.txt" + blanks(13)},
	        {"C.UTF-8",
	         "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad"
	         "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad",
	         cjk + cjk + cjk + cjk + cjk + cjk + cjk + cjk + cjk + cjk},
	        {"C.UTF-8", "abcdefghijklmnopqrs\xe4\xb8\xad", "abcdefghijklmnopqrs "},
	        {"C.UTF-8", "caf\xc3\xa9", "caf\xc3\xa9" + blanks(16)},
	        {"C.UTF-8", "abcdefghijklmnopqrst\xcc\x81", "abcdefghijklmnopqrst"},
	        {"C.UTF-8", "abcdefghijklmnopqre\xcc\x81", "abcdefghijklmnopqre\xcc\x81 "},
	        {"C.UTF-8",
	         "a\xff"
	         "b",
	         "a?b" + blanks(17)},
	        {"C.UTF-8", "ab\xe4\xb8", "ab??" + blanks(16)},
	        {"C.UTF-8",
	         "a\x1b]8;;x\x07"
	         "b",
	         "a?]8;;x?b" + blanks(11)},
	        {"C.UTF-8",
	         "\xc2\x9b"
	         "2J\x7f",
	         "?2J?" + blanks(16)},
	        {"C.UTF-8", "a\tb", "a\tb" + blanks(17)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name ? c.name : "(null)");
		auto run = run_on_terminal(cols(80), [&c] {
			// Set in the child before the bar is made, so the test process keeps its own locale. A
			// missing locale is reported by name instead of showing up as a wrong field.
			if (!setlocale(LC_CTYPE, c.locale))
				return std::string("no locale");
			zelk_bar *bar = zelk_bar_init(nullptr, 1);
			zelk_bar_slot_begin(bar, 0, c.name, 1, 0);
			zelk_bar_update(bar);
			zelk_bar_free(&bar);
			return std::string();
		});
		ASSERT_TRUE(run.ok());
		ASSERT_EQ(run.report, "");
		auto d = draws(run.output);
		ASSERT_EQ(d.size(), 1u) << run.output;
		EXPECT_EQ(d[0].name, c.field);
	}
}

const std::string save = "\x1b"
                         "7",
                  restore = "\x1b"
                            "8";

// The line of a slot named "a" with 0 of 100 bytes, as a 30-column bar draws it.
std::string empty_a_line(int up)
{
	// The size and speed fields are 8 columns each; the speed is blank because no bytes have come
	// yet.
	return save + "\x1b[" + std::to_string(up) + "A\x1b[1G" + "a" + blanks(19) + "   0% [>" + blanks(29) +
	       "] " + "      0 " + " " + blanks(8) + "B/s" + restore;
}

TEST(Bar, GoldenOutput)
{
	auto run = run_on_terminal(cols(80), [] {
		// A bar needs at least one slot, so init must return NULL here.
		if (zelk_bar_init(nullptr, 0))
			return std::string("a bar without slots");
		zelk_bar record, *bar = zelk_bar_init(&record, 1); // the caller's storage
		// The printed bars divide the output into phases, which shows which call wrote what.
		printf("|");
		zelk_bar_slot_begin(bar, 0, "a", 1, 100);
		zelk_bar_set_slots(bar, 3);
		zelk_bar_set_slots(bar, 2); // smaller: nothing
		printf("|");
		// With three slots, slot 1 is 2 rows above the cursor and slot 2 is 1 row above it.
		zelk_bar_print(bar, 1, "Saving x");
		// The ESC in a slot text turns into "?", and the cut comes after that: "42?[2J" takes 6
		// columns, which leaves 24 for the rest.
		zelk_bar_printf(bar, 2, "%d%s", 42, "\x1b[2Jmore text than thirty columns hold");
		printf("|");
		zelk_bar_write_line_ext(bar, "hello\n", 6, "\x1b[31m", "\x1b[m");
		printf("|");
		const char link[] = "\x1b]8;;http://x/\x1b\\x\x1b]8;;\x1b\\\n";
		// Unlike slot texts, a log line goes out unchanged, so the escape sequences of the link
		// must survive. The length leaves out the literal's NUL.
		zelk_bar_write_line(bar, link, sizeof(link) - 1);
		// The record is on the stack, so the bar is taken down with deinit and not with
		// zelk_bar_free.
		zelk_bar_deinit(bar);
		return std::string();
	});
	ASSERT_TRUE(run.ok());
	EXPECT_EQ(run.report, "");
	// For a log line the screen scrolls up by one and the cursor climbs 4 rows, the three slots
	// and the new line, then clears downwards before writing. Slot 0 is the one slot that was
	// begun, so its line alone is drawn again.
	const std::string expected =
	        // init: room for one line
	        "\n|"
	        // two more lines, then only the changed slot
	        "\n\n" +
	        empty_a_line(3) + "|" +
	        // texts in the bar field, cut to 30 columns
	        save + "\x1b[2A\x1b[1G\x1b[27G[Saving x" + blanks(22) + "]" + restore + save +
	        "\x1b[1A\x1b[1G\x1b[27G[42?[2Jmore text than thirty co]" + restore + "|" +
	        // a line above the bars, which are all drawn again
	        save + "\x1b[1S\x1b[4A\x1b[1G\x1b[0J\x1b[31mhello\n\x1b[m" + restore + empty_a_line(3) + "|" +
	        save + "\x1b[1S\x1b[4A\x1b[1G\x1b[0J\x1b]8;;http://x/\x1b\\x\x1b]8;;\x1b\\\n" + restore +
	        empty_a_line(3);
	EXPECT_EQ(run.output, expected);
}

// Every allocation of init, growth and resize may fail: the bar stays whole and usable.
TEST(Bar, AllocationFailuresLeaveTheBarWhole)
{
	auto run = run_on_terminal(cols(80), [] {
		std::string bad;
		zelk_test::for_each_failing_allocation([&bad](long) {
			zelk_bar *bar = zelk_bar_init(nullptr, 2);
			if (!bar)
				return;
			zelk_bar_slot_begin(bar, 0, "name", 1, 10);
			zelk_bar_set_slots(bar, 9);
			// Growth happens completely or not at all: the old 2 slots or the new 9, never a
			// number between.
			if (bar->nslots != 2 && bar->nslots != 9)
				bad += "count ";
			set_columns(200);
			zelk_bar_screen_resized();
			zelk_bar_update(bar);
			// 30 is the old width, kept when the resize fails, and 150 is 200 - 50.
			if (bar->width != 30 && bar->width != 150)
				bad += "width ";
			zelk_bar_slot_downloaded(bar, 1, 5);
			zelk_bar_printf(bar, 1, "%s", "text");
			zelk_bar_write_line(bar, "x\n", 2);
			zelk_bar_free(&bar);
			// The next round must start at 80 columns again, or its bar would begin at 150.
			set_columns(80);
		});
		return bad;
	});
	ASSERT_TRUE(run.ok());
	EXPECT_EQ(run.report, "");
}

// Downloader threads feed their slots while the bar grows, redraws and writes log lines: the
// output stays a well-formed sequence of whole draws and whole lines.
TEST(Bar, ThreadsFeedWhileTheBarDraws)
{
	// Each thread sends 3000 * 100 = 300000 bytes and writes a log line every 3000 / 20 = 150
	// chunks.
	constexpr int threads = 6, chunks = 3000, lines = 20;
	auto run = run_on_terminal(cols(100), [] {
		zelk_bar *bar = zelk_bar_init(nullptr, 1);
		std::atomic<bool> done{false};
		std::thread redraw([&] {
			while (!done) {
				zelk_bar_update(bar);
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
		});
		std::vector<std::thread> workers;
		for (int t = 0; t < threads; t++) {
			// The slot must exist before its worker begins it. The growth runs while earlier
			// workers are already feeding theirs, which is part of the test.
			zelk_bar_set_slots(bar, t + 1);
			workers.emplace_back([bar, t] {
				std::string name = "file" + std::to_string(t);
				zelk_bar_slot_begin(bar, t, name.c_str(), 1, (uint64_t)chunks * 100);
				for (int i = 0; i < chunks; i++) {
					zelk_bar_slot_downloaded(bar, t, 100);
					if (i % (chunks / lines) == 0) {
						std::string line = "thread " + std::to_string(t) + " line " +
						                   std::to_string(i) + "\n";
						zelk_bar_write_line(bar, line.data(), line.size());
					}
				}
				zelk_bar_slot_deregister(bar, t);
			});
		}
		for (auto &w : workers)
			w.join();
		// The workers end first, then the redraw thread, so no thread still uses the bar when it
		// is freed.
		done = true;
		redraw.join();
		zelk_bar_free(&bar);
		return std::string();
	});
	ASSERT_TRUE(run.ok());
	// A draw broken off or mixed with another could leave a save without its restore.
	EXPECT_EQ(count(run.output, save), count(run.output, restore));
	for (int t = 0; t < threads; t++)
		for (int i = 0; i < chunks; i += chunks / lines)
			EXPECT_EQ(count(run.output,
			                "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n"),
			          1u);
	// each slot's last draw is its deregistration, with all its bytes
	auto d = draws(run.output);
	for (int t = 0; t < threads; t++) {
		std::string name = "file" + std::to_string(t) + blanks(15);
		// Draws are in output order, so the last match is the slot's final state: 300000 / 1024 is
		// 292.96K.
		const drawn *last = nullptr;
		for (const auto &x : d)
			if (x.name == name)
				last = &x;
		ASSERT_NE(last, nullptr) << t;
		EXPECT_EQ(last->percent, "100");
		EXPECT_EQ(last->size, " 292.96K");
	}
}

} // namespace
