// The program's log sinks as a terminal, a pipe and a log file see them: each case runs in a child.
#include "log.h"
#include "options.h"

#include "failmalloc.h"
#include "tempdir.h"
#include "terminal.h"

#include <gtest/gtest.h>

#include <string>

using zelk_test::run_on_terminal;
using zelk_test::temp_dir;
using zelk_test::terminal_options;

namespace
{

// 13:45:02.019 on the 7th.
void fixed_time(struct tm *tm, int *msec)
{
	// Sets just the fields that appear in the stamp. Installed through log_local_time, it makes
	// the debug lines predictable.
	tm->tm_mday = 7;
	tm->tm_hour = 13;
	tm->tm_min = 45;
	tm->tm_sec = 2;
	*msec = 19;
}

terminal_options terminal(int cols, bool stderr_to_pipe)
{
	terminal_options o;
	o.cols = cols;
	o.stderr_to_pipe = stderr_to_pipe;
	return o;
}

// One message to each logger: debug "d", error "e", info "i".
std::string log_three()
{
	// The order matters where several loggers share one stream, since the expected text then lists
	// d, e and i in this sequence. The returned string is the child's report, which is not needed
	// here.
	zelk_debug_printf("d\n");
	zelk_error_printf("e\n");
	zelk_info_printf("i\n");
	return "";
}

// Terminal colour sequences: bright magenta, red and white as foreground, and 39 for the default
// foreground. They are macros so that they join with neighbouring string literals in the tables.
#define MAGENTA "\x1b[95m"
#define RED "\x1b[91m"
#define WHITE "\x1b[97m"
#define RESET "\x1b[39m"
// Day, then hours, minutes and seconds, then milliseconds, as fixed_time sets them. Only debug
// lines carry it.
#define STAMP "07.134502.019 "

// Colour is expected only where a line reaches a terminal. Quiet drops errors and info but not
// debug, while switching verbose off drops only info. A document of "-" reserves standard output,
// so info moves to standard error, and so does everything else when the log file is "-" as well. A
// named log file takes all three messages and leaves both streams empty.
TEST(LogSinks, RouteByConfiguration)
{
	enum log_file { none, file, dash };
	const struct {
		const char *name;
		bool debug, quiet, verbose;
		const char *document;
		log_file log;
		int cols;            // 0: standard output is a pipe
		bool stderr_to_pipe; // else standard error shares standard output
		const char *out, *err, *file;
	} cases[] = {
	        {"defaults", false, false, true, nullptr, none, 80, true, WHITE "i\n" RESET, "e\n", ""},
	        {"debug, one terminal", true, false, true, nullptr, none, 80, false,
	         MAGENTA STAMP "d\n" RESET RED "e\n" RESET WHITE "i\n" RESET, "", ""},
	        {"debug to a pipe", true, false, true, nullptr, none, 0, false, STAMP "d\ne\ni\n", "", ""},
	        {"quiet keeps debug", true, true, true, nullptr, none, 80, true, "", STAMP "d\n", ""},
	        {"verbose off", false, false, false, nullptr, none, 80, true, "", "e\n", ""},
	        {"-O - sends info to stderr", false, false, true, "-", none, 80, true, "", "e\ni\n", ""},
	        {"-O - on one terminal", false, false, true, "-", none, 80, false,
	         RED "e\n" RESET WHITE "i\n" RESET, "", ""},
	        {"log file", true, false, true, nullptr, file, 80, false, "", "", STAMP "d\ne\ni\n"},
	        {"log file with -O -", false, false, true, "-", file, 80, true, "", "", "e\ni\n"},
	        {"output-file -", true, false, true, nullptr, dash, 80, true,
	         MAGENTA STAMP "d\n" RESET RED "e\n" RESET WHITE "i\n" RESET, "", ""},
	        {"output-file - with -O -", true, false, true, "-", dash, 80, true, "", STAMP "d\ne\ni\n",
	         ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		temp_dir dir;
		std::string path = dir.file("zelk.log");
		auto run = run_on_terminal(terminal(c.cols, c.stderr_to_pipe), [&] {
			// Assigned in the child, like the configuration, so nothing carries over to the next
			// row.
			log_local_time = fixed_time;
			config.debug = c.debug;
			config.quiet = c.quiet;
			config.verbose = c.verbose;
			config.output_document = c.document;
			config.output_file = c.log == file ? path.c_str() : c.log == dash ? "-" : nullptr;
			// Has to follow the assignments, because the sinks are chosen from the configuration
			// as it stands at this call.
			log_init();
			return log_three();
		});
		ASSERT_TRUE(run.ok()) << run.status;
		EXPECT_EQ(run.output, c.out);
		EXPECT_EQ(run.errors, c.err);
		// The file is read only in rows that name one; the others compare two empty strings.
		EXPECT_EQ(c.log == file ? temp_dir::read(path) : "", c.file);
	}
}

TEST(LogSinks, EveryMessageBecomesOneCleanLine)
{
	const struct {
		const char *name;
		// Std::string keeps the length, which the NUL row needs. In the row for C0, DEL and C1,
		// the pair c2 9b is a single control character and yields one '?', while a lone 9b yields
		// its own. Literals are split after \x1b where digits follow, because a hex escape would
		// otherwise swallow them.
		std::string message, line;
	} cases[] = {
	        {"line end added", "x", "x\n"},
	        {"line end kept", "x\n", "x\n"},
	        {"a blank line", "\n", "\n"},
	        {"inner line end", "a\nb", "a\nb\n"},
	        {"C0, DEL and C1 as '?'", "\x1b[2J\r\a\x7f\xc2\x9b[0m\x9b|\x01\n", "?[2J????[0m?|?\n"},
	        {"TAB and text kept", "\tcaf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n",
	         "\tcaf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n"},
	        {"stray bytes above C1 kept", "\xe9t\xe9\xff\n", "\xe9t\xe9\xff\n"},
	        {"an overlong C1 stays harmless", "\xe0\x82\x9b\n", "\xe0??\n"},
	        {"a cut sequence", "x\xc2", "x\xc2\n"},
	        {"NUL inside", std::string("a\0b", 3), "a?b\n"},
	        {"controls past whole words",
	         "0123456789abcdef\x1b"
	         "0123456789\x7f\x85zz",
	         "0123456789abcdef?0123456789??zz\n"},
	};
	temp_dir dir;
	std::string path = dir.file("zelk.log");
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		for (bool to_file : {false, true}) {
			auto run = run_on_terminal(terminal(80, true), [&] {
				config.output_file = to_file ? path.c_str() : nullptr;
				log_init();
				// the sink itself: the NUL case cannot pass through a format
				zelk_logger_get_func(zelk_get_logger(ZELK_LOGGER_ERROR))(c.message.data(),
				                                                         c.message.size());
				return "";
			});
			ASSERT_TRUE(run.ok()) << run.status;
			EXPECT_EQ(to_file ? temp_dir::read(path) : run.errors, c.line);
			// Removes the log so that the next read can hold only its own message. In the rounds
			// without a file there is nothing to remove, and the result is ignored.
			unlink(path.c_str());
		}
	}
	// nothing at all for an empty message
	auto run = run_on_terminal(terminal(80, false), [] {
		// Standard error shares the terminal here, so the single check of run.output covers all
		// three calls.
		log_init();
		write_error_stderr("", 0);
		// A null pointer counts as empty even with a length above zero.
		write_info_stdout(nullptr, 3);
		write_debug_stdout("x", 0);
		return "";
	});
	ASSERT_TRUE(run.ok());
	EXPECT_EQ(run.output, "");
}

TEST(LogSinks, TheUninstalledVariantsWriteTheirOwnStream)
{
	auto run = run_on_terminal(terminal(0, true), [] {
		// Log_init is left out on purpose of the routing: the functions are called directly, and
		// each must pick its stream by itself. Both streams are pipes, so no colour appears.
		log_local_time = fixed_time;
		write_debug_stdout("d", 1);
		write_error_stdout("e", 1);
		log_write_error_stdout("f", 1);
		write_info_stderr("i", 1);
		return "";
	});
	ASSERT_TRUE(run.ok());
	EXPECT_EQ(run.output, STAMP "d\ne\nf\n");
	EXPECT_EQ(run.errors, "i\n");
}

TEST(LogSinks, AFailingLogFileLosesNoMessage)
{
	// The two rows fail at different moments. A missing directory prevents opening the file, so
	// each message goes to its usual stream. /dev/full can be opened but refuses every write, so
	// the lines end up on standard error.
	const struct {
		const char *name;
		const char *log; // a path below the test's directory unless absolute
		const char *out, *err;
	} cases[] = {
	        // the sink's own stream, with its colour
	        {"missing directory", "missing/zelk.log", WHITE "i\n" RESET, "e\n"},
	        // the line goes to standard error, uncoloured
	        {"full device", "/dev/full", "", "e\ni\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		temp_dir dir;
		std::string path = c.log[0] == '/' ? c.log : dir.file(c.log);
		auto run = run_on_terminal(terminal(80, true), [&] {
			config.output_file = path.c_str();
			log_init();
			zelk_error_printf("e\n");
			zelk_info_printf("i\n");
			return "";
		});
		ASSERT_TRUE(run.ok()) << run.status;
		EXPECT_EQ(run.output, c.out);
		EXPECT_EQ(run.errors, c.err);
	}
}

TEST(LogSinks, RepeatedInitOnlyInstallsSinks)
{
	auto run = run_on_terminal(terminal(0, true), [] {
		// The first call may allocate, so it happens before counting starts.
		log_init();
		long later;
		{
			zelk_test::failing_allocator counting(0);
			// Switching quiet on and off again makes both calls change the installed sinks. The
			// error message after the block proves that the last call put its sink back.
			config.quiet = true;
			log_init();
			config.quiet = false;
			log_init();
			later = counting.allocations();
		}
		zelk_error_printf("e\n");
		// The count exists only in the child, so it travels back to the test as the report.
		return std::to_string(later);
	});
	ASSERT_TRUE(run.ok()) << run.status; // and, under ASan, nothing leaked
	EXPECT_EQ(run.report, "0");
	EXPECT_EQ(run.errors, "e\n");
}

} // namespace
