// test-labels: threads
#include "failmalloc.h"
#include "tempdir.h"
#include "zelk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using zelk_test::failing_allocator;
using zelk_test::temp_dir;

// Doubles as the list of indexes into captured that the fixture and the tests loop over.
constexpr int ids[] = {ZELK_LOGGER_INFO, ZELK_LOGGER_ERROR, ZELK_LOGGER_DEBUG};

// What each logger's callback sink received, one entry per call.
std::mutex captured_mutex;
// Indexed by logger id. Valid ids are 1 to 3, so slot 0 stays unused.
std::vector<std::string> captured[4];

// The sink signature has no context argument, so the id is a template parameter. Each
// instantiation is a separate function, which also lets tests compare it with what
// zelk_logger_get_func returns.
template <int id> void capture(const char *text, size_t length)
{
	std::lock_guard<std::mutex> lock(captured_mutex);
	// Built from the length and not from a terminator, so NUL bytes in a message are kept.
	captured[id].emplace_back(text, length);
}

// A console sink may well change errno while it writes.
void capture_and_clobber_errno(const char *text, size_t length)
{
	capture<ZELK_LOGGER_ERROR>(text, length);
	// Set after the capture, so EBADF is the last value the callback leaves behind.
	errno = EBADF;
}

// Returns everything in the stream from its start. Reading on to end of file leaves the position
// there, so messages logged to the same stream afterwards are added at the end and a test can call
// this more than once.
std::string read_stream(FILE *fp)
{
	fflush(fp);
	rewind(fp);
	std::string s;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
		s.append(buf, n);
	return s;
}

// Packs its variable arguments into the va_list that the vprintf-style functions expect. Parameter
// 2 is the format and the checked values begin at parameter 3.
ZELK_GCC_PRINTF(2, 3) void via_va_list(void (*fn)(const char *, va_list), const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	fn(fmt, args);
	va_end(args);
}

// The loggers are process-wide: every test starts with all three off and leaves them so.
class LoggerTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Checks instead of resetting, so a sink left on by earlier code shows up here and does
		// not leak into this test's results.
		for (int id : ids)
			ASSERT_FALSE(zelk_logger_is_active(zelk_get_logger(id))) << id;
		clear_captured();
	}
	void TearDown() override
	{
		for (int id : ids) {
			zelk_logger *logger = zelk_get_logger(id);
			// One null sink would already switch the logger off. Clearing all three also drops the
			// stream and file name pointers it still keeps, which may refer to objects that ended
			// with the test.
			zelk_logger_set_func(logger, nullptr);
			zelk_logger_set_stream(logger, nullptr);
			zelk_logger_set_file(logger, nullptr);
		}
		clear_captured();
	}
	// Takes no lock, so call it only while no thread is logging.
	static void clear_captured()
	{
		for (auto &c : captured)
			c.clear();
	}
};

TEST_F(LoggerTest, IdsSelectTheThreeLoggers)
{
	const struct {
		int id;
		bool exists;
	} cases[] = {{-1, false}, {0, false}, {1, true}, {2, true}, {3, true}, {4, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.id);
		EXPECT_EQ(zelk_get_logger(c.id) != nullptr, c.exists);
	}
	EXPECT_NE(zelk_get_logger(ZELK_LOGGER_INFO), zelk_get_logger(ZELK_LOGGER_ERROR));
	EXPECT_NE(zelk_get_logger(ZELK_LOGGER_ERROR), zelk_get_logger(ZELK_LOGGER_DEBUG));
	EXPECT_NE(zelk_get_logger(ZELK_LOGGER_INFO), zelk_get_logger(ZELK_LOGGER_DEBUG));
}

TEST_F(LoggerTest, EachMessageFunctionReachesItsOwnLogger)
{
	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_INFO), capture<ZELK_LOGGER_INFO>);
	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), capture<ZELK_LOGGER_ERROR>);
	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_DEBUG), capture<ZELK_LOGGER_DEBUG>);
	// The lambdas capture nothing and so convert to plain function pointers. In the last row the
	// explicit length 5 counts %, s, NUL, % and d; without it the expected text would stop at the
	// NUL.
	const struct {
		const char *name;
		int id;
		std::string expected;
		void (*send)();
	} cases[] = {
		{"info_printf", ZELK_LOGGER_INFO, "i 1\n", [] { zelk_info_printf("i %d\n", 1); }},
		{"info_vprintf", ZELK_LOGGER_INFO, "iv 2\n", [] { via_va_list(zelk_info_vprintf, "iv %d\n", 2); }},
		{"error_printf", ZELK_LOGGER_ERROR, "e x\n", [] { zelk_error_printf("e %s\n", "x"); }},
		{"error_vprintf", ZELK_LOGGER_ERROR, "ev 3\n", [] { via_va_list(zelk_error_vprintf, "ev %d\n", 3); }},
		{"debug_printf", ZELK_LOGGER_DEBUG, "d 4\n", [] { zelk_debug_printf("d %u\n", 4u); }},
		{"debug_vprintf", ZELK_LOGGER_DEBUG, "dv 5\n", [] { via_va_list(zelk_debug_vprintf, "dv %d\n", 5); }},
		// raw bytes bypass the format engine, NUL bytes included
		{"debug_write", ZELK_LOGGER_DEBUG, std::string("%s\0%d", 5), [] { zelk_debug_write("%s\0%d", 5); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Emptied for each case, so the loop below proves both that the right logger got one
		// message and that the other two got none.
		clear_captured();
		c.send();
		for (int id : ids)
			EXPECT_EQ(captured[id], id == c.id ? std::vector<std::string>{c.expected}
							   : std::vector<std::string>{})
				<< id;
	}
}

TEST_F(LoggerTest, TheSinkSetLastWins)
{
	zelk_logger *info = zelk_get_logger(ZELK_LOGGER_INFO);
	temp_dir dir;
	std::string fname = dir.file("info.log");
	FILE *fp = tmpfile();
	ASSERT_NE(fp, nullptr);

	// The three sinks are set one after another without switching off in between, each followed by
	// one message that must land only there.
	zelk_logger_set_stream(info, fp);
	EXPECT_TRUE(zelk_logger_is_active(info));
	zelk_info_printf("to stream %d\n", 1);
	zelk_logger_set_func(info, capture<ZELK_LOGGER_INFO>);
	zelk_info_printf("to callback %d\n", 2);
	zelk_logger_set_file(info, fname.c_str());
	zelk_info_printf("to file %d\n", 3);
	// Goes to the debug logger, which is off, so it must not appear in any of info's sinks.
	zelk_debug_write("not info\n", 9);

	// every sink field keeps its value, only the last one set is used
	EXPECT_EQ(zelk_logger_get_stream(info), fp);
	EXPECT_EQ(zelk_logger_get_func(info), capture<ZELK_LOGGER_INFO>);
	EXPECT_EQ(zelk_logger_get_file(info), fname.c_str()) << "the caller's pointer, not a copy";
	EXPECT_EQ(read_stream(fp), "to stream 1\n");
	EXPECT_EQ(captured[ZELK_LOGGER_INFO], std::vector<std::string>{"to callback 2\n"});
	EXPECT_EQ(temp_dir::read(fname), "to file 3\n");

	// a NULL sink switches the logger off whatever kind was active
	zelk_logger_set_stream(info, nullptr);
	EXPECT_FALSE(zelk_logger_is_active(info));
	// Only the stream field was cleared. The callback and file name are still stored, yet neither
	// takes over as the sink.
	EXPECT_EQ(zelk_logger_get_func(info), capture<ZELK_LOGGER_INFO>);
	EXPECT_EQ(zelk_logger_get_file(info), fname.c_str());
	zelk_info_printf("dropped\n");
	EXPECT_EQ(read_stream(fp), "to stream 1\n");
	EXPECT_EQ(captured[ZELK_LOGGER_INFO].size(), 1u);
	EXPECT_EQ(temp_dir::read(fname), "to file 3\n");

	zelk_logger_set_func(info, capture<ZELK_LOGGER_INFO>);
	EXPECT_TRUE(zelk_logger_is_active(info));
	zelk_logger_set_file(info, nullptr);
	EXPECT_FALSE(zelk_logger_is_active(info));
	// The stream field was set to null above, so the logger no longer refers to fp when it is
	// closed.
	fclose(fp);

	// a NULL logger is ignored
	zelk_logger_set_func(nullptr, capture<ZELK_LOGGER_INFO>);
	zelk_logger_set_stream(nullptr, stderr);
	zelk_logger_set_file(nullptr, "x");
	EXPECT_EQ(zelk_logger_get_func(nullptr), nullptr);
	EXPECT_EQ(zelk_logger_get_stream(nullptr), nullptr);
	EXPECT_EQ(zelk_logger_get_file(nullptr), nullptr);
}

TEST_F(LoggerTest, AnOffLoggerFormatsNothing)
{
	std::string big(10000, 'x');
	// Used here only to count allocations, not to make one fail.
	failing_allocator counter(0);
	// Formatted, this would be 20002 characters, far more than the lengths that the next test
	// expects to fit on the stack.
	zelk_debug_printf("%s %s\n", big.c_str(), big.c_str());
	zelk_info_printf("%s\n", big.c_str());
	zelk_debug_write(big.data(), big.size());
	EXPECT_EQ(counter.allocations(), 0);
}

TEST_F(LoggerTest, OneSinkCallPerMessageOfAnyLength)
{
	// Lengths include the newline. 4095 characters and the terminating NUL take 4096 bytes, the
	// longest case that must avoid the heap; 4096 characters would need 4097 bytes.
	const struct {
		size_t length;
		bool on_stack;
	} cases[] = {{1, true}, {4095, true}, {4096, false}, {5000, false}, {100000, false}};
	temp_dir dir;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.length);
		std::string text(c.length - 1, 'a');
		// Puts a varying letter at every 97th position, so a lost, repeated or shifted chunk
		// changes the text. Offset 0 gets b, and offset 97 gets g because 97 % 23 is 5.
		for (size_t i = 0; i < text.size(); i += 97)
			text[i] = (char)('b' + i % 23);
		text += '\n';

		clear_captured();
		zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), capture<ZELK_LOGGER_ERROR>);
		{
			failing_allocator counter(0);
			zelk_error_printf("%s", text.c_str());
			// Nothing is claimed about the count for longer messages.
			if (c.on_stack) {
				EXPECT_EQ(counter.allocations(), 0);
			}
		}
		ASSERT_EQ(captured[ZELK_LOGGER_ERROR].size(), 1u);
		EXPECT_EQ(captured[ZELK_LOGGER_ERROR][0].size(), c.length);
		// Comparing inside EXPECT_TRUE keeps a failure from printing up to 100000 characters.
		EXPECT_TRUE(captured[ZELK_LOGGER_ERROR][0] == text);

		FILE *fp = tmpfile();
		ASSERT_NE(fp, nullptr);
		zelk_logger_set_stream(zelk_get_logger(ZELK_LOGGER_ERROR), fp);
		zelk_error_printf("%s", text.c_str());
		EXPECT_TRUE(read_stream(fp) == text);
		// The logger has to let go of the stream before it is closed.
		zelk_logger_set_stream(zelk_get_logger(ZELK_LOGGER_ERROR), nullptr);
		fclose(fp);

		std::string fname = dir.file("long.log");
		// File sinks append, so the text of the previous length has to go first. On the first pass
		// there is no file yet and the failed unlink does not matter.
		unlink(fname.c_str());
		zelk_logger_set_file(zelk_get_logger(ZELK_LOGGER_ERROR), fname.c_str());
		zelk_error_printf("%s", text.c_str());
		EXPECT_TRUE(temp_dir::read(fname) == text);
		zelk_logger_set_file(zelk_get_logger(ZELK_LOGGER_ERROR), nullptr);
	}
}

TEST_F(LoggerTest, ALongMessageIsDeliveredEvenWhenTheHeapRunsOut)
{
	std::string text(5000, 'z');
	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), capture<ZELK_LOGGER_ERROR>);
	{
		// The message is 5005 characters, too long for the stack case, so the logger has to ask
		// for heap memory and is refused.
		failing_allocator fail(1, true);
		zelk_error_printf("head %s", text.c_str());
		// Proves that an allocation was really attempted and refused; otherwise the checks below
		// would say nothing about running out of memory.
		EXPECT_TRUE(fail.failed());
	}
	ASSERT_EQ(captured[ZELK_LOGGER_ERROR].size(), 1u);
	const std::string &got = captured[ZELK_LOGGER_ERROR][0];
	EXPECT_LE(got.size(), 4095u);
	// The message may be cut short, but what arrives must be an unbroken beginning of the full
	// text. Where exactly it is cut is left open up to 4095 characters.
	EXPECT_EQ(got, ("head " + text).substr(0, got.size()));
}

TEST_F(LoggerTest, MessagesKeepErrno)
{
	temp_dir dir;
	std::string fname = dir.file("errno.log");
	FILE *read_only = fopen("/dev/null", "r"); // every write to it fails and sets errno
	ASSERT_NE(read_only, nullptr);
	zelk_logger *error = zelk_get_logger(ZELK_LOGGER_ERROR);
	const struct {
		const char *name;
		// All rows share one signature and each uses only the argument its sink needs.
		void (*install)(zelk_logger *, FILE *, const char *);
	} cases[] = {
		{"callback",
		 [](zelk_logger *l, FILE *, const char *) { zelk_logger_set_func(l, capture_and_clobber_errno); }},
		{"failing stream", [](zelk_logger *l, FILE *fp, const char *) { zelk_logger_set_stream(l, fp); }},
		{"file name", [](zelk_logger *l, FILE *, const char *name) { zelk_logger_set_file(l, name); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		c.install(error, read_only, fname.c_str());
		// Zero is included because a logger that restored only non-zero values would leave the
		// sink's error behind.
		for (int err : {ENOENT, EAGAIN, 0}) {
			errno = err;
			zelk_error_printf("failed: %d %s\n", err, std::string(5000, 'e').c_str());
			EXPECT_EQ(errno, err);
		}
	}
	// The file name sink was installed last, so the stream is no longer the one in use.
	fclose(read_only);
	EXPECT_EQ(captured[ZELK_LOGGER_ERROR].size(), 3u);
	std::string logged = temp_dir::read(fname);
	// Each message ends in its only newline, so three lines mean one per errno value.
	EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 3);
}

TEST_F(LoggerTest, FileSinksAppend)
{
	temp_dir dir;
	zelk_logger *debug = zelk_get_logger(ZELK_LOGGER_DEBUG);
	// The length is explicit because of the embedded NUL: 4 for the old line, 6 for the formatted
	// one and 8 for the raw bytes make 18.
	const std::string expected = std::string("old\none 1\ntwo\0raw\n", 18);

	std::string fname = dir.write("debug.log", "old\n");
	zelk_logger_set_file(debug, fname.c_str());
	zelk_debug_printf("one %d\n", 1);
	zelk_debug_write("two\0raw\n", 8);
	EXPECT_EQ(temp_dir::read(fname), expected);

	FILE *fp = tmpfile();
	ASSERT_NE(fp, nullptr);
	// Leaves the stream position after the old text, so the logger has to write from there and not
	// from the start.
	fputs("old\n", fp);
	zelk_logger_set_stream(debug, fp);
	zelk_debug_printf("one %d\n", 1);
	zelk_debug_write("two\0raw\n", 8);
	EXPECT_EQ(read_stream(fp), expected);
	zelk_logger_set_stream(debug, nullptr);
	fclose(fp);

	// a file that cannot be opened drops the message and leaves the logger on
	std::string unreachable = dir.file("missing/debug.log");
	zelk_logger_set_file(debug, unreachable.c_str());
	zelk_debug_printf("lost %d\n", 2);
	zelk_debug_write("lost\n", 5);
	EXPECT_TRUE(zelk_logger_is_active(debug));
	// The logger must not create the missing directory in order to deliver the message.
	EXPECT_NE(access(dir.file("missing").c_str(), F_OK), 0);
}

TEST_F(LoggerTest, ConcurrentMessagesStayWhole)
{
	constexpr int threads = 8, messages = 200;
	std::vector<std::string> expected;
	// Each thread has its own letter and padding length, from 100 a's for thread 0 to 450 h's for
	// thread 7, so a line mixed from two threads matches none of the 1600 expected ones.
	for (int t = 0; t < threads; t++)
		for (int m = 0; m < messages; m++)
			expected.push_back("thread " + std::to_string(t) + " message " + std::to_string(m) + " " +
					   std::string(100 + t * 50, (char)('a' + t)) + "\n");
	// Threads finish in no fixed order, so both sides are sorted. A lost, doubled or torn message
	// still makes the lists differ.
	std::sort(expected.begin(), expected.end());

	temp_dir dir;
	std::string fname = dir.file("threads.log");
	FILE *fp = tmpfile();
	ASSERT_NE(fp, nullptr);
	zelk_logger *info = zelk_get_logger(ZELK_LOGGER_INFO);
	enum kind { callback, stream, file_name };
	for (kind k : {callback, stream, file_name}) {
		SCOPED_TRACE(k);
		if (k == callback)
			zelk_logger_set_func(info, capture<ZELK_LOGGER_INFO>);
		else if (k == stream)
			zelk_logger_set_stream(info, fp);
		else
			zelk_logger_set_file(info, fname.c_str());

		// A start gate: each worker counts itself in and spins until all eight are there, so that
		// their messages overlap instead of running one thread after another.
		std::atomic<int> ready{0};
		std::vector<std::thread> workers;
		for (int t = 0; t < threads; t++)
			workers.emplace_back([t, &ready] {
				std::string pad(100 + t * 50, (char)('a' + t));
				ready++;
				while (ready < threads)
					std::this_thread::yield();
				for (int m = 0; m < messages; m++)
					zelk_info_printf("thread %d message %d %s\n", t, m, pad.c_str());
			});
		for (auto &w : workers)
			w.join();

		std::vector<std::string> got;
		if (k == callback) {
			// Read without the mutex, which is fine only because every worker has been joined.
			got = captured[ZELK_LOGGER_INFO];
		} else {
			std::string all = k == stream ? read_stream(fp) : temp_dir::read(fname);
			// Splits after each newline and keeps it. If the last line has none, end is moved to
			// the final character, so the fragment is still recorded and the loop stops: "ab\ncd"
			// gives "ab\n" and "cd".
			for (size_t pos = 0, end; pos < all.size(); pos = end + 1) {
				end = all.find('\n', pos);
				if (end == std::string::npos)
					end = all.size() - 1;
				got.push_back(all.substr(pos, end - pos + 1));
			}
		}
		std::sort(got.begin(), got.end());
		EXPECT_TRUE(got == expected) << got.size() << " messages";
	}
	zelk_logger_set_file(info, nullptr);
	fclose(fp);
}

// Sinks switched while threads log: every message reaches the sink that was set, or none when the
// logger was off at that moment, and arrives whole.
TEST_F(LoggerTest, SwitchingSinksWhileOthersLog)
{
	constexpr int threads = 4;
	const std::string text = "switch " + std::string(200, 's') + "\n";
	FILE *fp = tmpfile();
	ASSERT_NE(fp, nullptr);
	zelk_logger *info = zelk_get_logger(ZELK_LOGGER_INFO);
	zelk_logger_set_func(info, capture<ZELK_LOGGER_INFO>);
	std::atomic<bool> stop{false};
	// Counts calls, including those made while the logger was off.
	std::atomic<int> sent{0};
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; t++)
		workers.emplace_back([&] {
			while (!stop) {
				zelk_info_printf("%s", text.c_str());
				sent++;
			}
		});
	for (int round = 0; round < 2000; round++) {
		// Each of the four states comes up 500 times. The ERROR capture is used only as a second
		// slot, so that the two callbacks can be told apart; the logger is still info.
		switch (round % 4) {
		case 0: zelk_logger_set_stream(info, fp); break;
		case 1: zelk_logger_set_func(info, capture<ZELK_LOGGER_ERROR>); break;
		case 2: zelk_logger_set_func(info, nullptr); break;
		default: zelk_logger_set_func(info, capture<ZELK_LOGGER_INFO>); break;
		}
		if (round % 64 == 0)
			std::this_thread::yield();
	}
	stop = true;
	for (auto &w : workers)
		w.join();
	zelk_logger_set_func(info, nullptr);

	std::string streamed = read_stream(fp);
	fclose(fp);
	size_t whole = streamed.size() / text.size();
	// whole is rounded down, so a torn message shows as a difference. With 208 characters per
	// message, 500 bytes would give two copies, 416 characters, and fail to match.
	EXPECT_EQ(streamed, [&] {
		std::string s;
		for (size_t i = 0; i < whole; i++)
			s += text;
		return s;
	}());
	for (int id : {ZELK_LOGGER_INFO, ZELK_LOGGER_ERROR})
		for (const auto &m : captured[id])
			ASSERT_EQ(m, text);
	// Not an equality, because messages sent while the sink was null are counted in sent but reach
	// nobody.
	EXPECT_LE(whole + captured[ZELK_LOGGER_INFO].size() + captured[ZELK_LOGGER_ERROR].size(),
	          (size_t)sent.load());
}

// The child of each death test: threads that hold library locks and log, an atexit handler
// that would change the status if it ran, then the fatal message.
[[noreturn]] void exit_fatally(const char *log_path, int threads)
{
	// If the fatal call ran exit handlers, the status would be 3 and not the expected 1.
	atexit([] { _exit(3); });
	if (log_path) // fully buffered: only a flush gets the text out before the process ends
		zelk_logger_set_stream(zelk_get_logger(ZELK_LOGGER_ERROR), fopen(log_path, "w"));
	zelk_logger_set_stream(zelk_get_logger(ZELK_LOGGER_INFO), fopen("/dev/null", "w"));
	zelk_random_init();
	zelk_thread_mutex mutex;
	zelk_thread_mutex_init(&mutex);
	// The detached threads hold a reference to this local. It stays valid because the function
	// never returns.
	std::atomic<int> running{0};
	for (int t = 0; t < threads; t++)
		std::thread([&running, mutex] {
			running++;
			for (;;) {
				zelk_thread_mutex_lock(mutex);
				zelk_info_printf("busy %d\n", zelk_random());
				zelk_thread_mutex_unlock(mutex);
			}
		}).detach();
	// Waits until every thread is in its loop, so the process has to end while they contend for
	// the mutex and the info logger.
	while (running < threads)
		std::this_thread::yield();
	zelk_error_printf_exit("fatal: %s %d\n", "code", 7);
}

TEST_F(LoggerTest, ExitEndsTheProcessWithStatusOne)
{
	temp_dir dir;
	const struct {
		const char *name;
		bool logged;
		int threads;
	} cases[] = {{"logger off", false, 0}, {"logger on", true, 0},
		     {"logger off, threads running", false, 4}, {"logger on, threads running", true, 4}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string path = dir.file(std::string(c.name) + ".log");
		// The fatal call runs in a child process, so the sinks and threads set up there never
		// touch this one.
		EXPECT_EXIT(exit_fatally(c.logged ? path.c_str() : nullptr, c.threads), ::testing::ExitedWithCode(1),
			    "");
		if (c.logged) {
			// The stream was never closed by the child, so finding the text here shows that it was
			// flushed before the process ended.
			EXPECT_EQ(temp_dir::read(path), "fatal: code 7\n");
		}
	}
}

} // namespace
