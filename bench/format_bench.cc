// The printf engine against glibc's snprintf on the texts the downloader formats most: request
// lines, header lines and log lines. Also counts heap allocations per message into caller storage.
#include "zelk.h"

#include "failmalloc.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Counts the library's allocations for the whole run.
zelk_test::failing_allocator *counter;
// The count runs on from the start of main, so callers take a difference. It needs counter to be
// set, which main does before it runs a benchmark.
long allocations() { return counter->allocations(); }

// Called through a pointer, so that the compiler cannot fold constant formats into copies.
int (*volatile libc_snprintf)(char *, size_t, const char *, ...) = snprintf;

// Arguments the compiler cannot see through.
const char *volatile path = "/software/zelk2/releases/zelk2-2.2.1.tar.gz?mirror=auto";
// The pointer itself is volatile, not the characters, so it is loaded again for each message.
const char *volatile header_name = "User-Agent";
const char *volatile header_value = "zelk2/2.2.1";
// These 12 characters exactly fill the %-12s of the padded log line, so no blanks are added there.
const char *volatile reason = "Not Modified";
const char *volatile url = "https://downloads.example.org/software/zelk2/index.html";
// Too large for 32 bits, so it takes the long long path of the formatters. Its 13 digits also
// exceed the width in %10lld, which must widen the field and not cut the number.
volatile long long content_length = 1234567890123LL;
volatile int status = 304;
// In the padded log line these come out as "09:05:07 [  3]", which exercises zero padding and
// blank padding.
volatile int hour = 9, minute = 5, second = 7, thread_id = 3;

// The value of before must be read after the runner's set-up and before its loop, so that the
// difference covers the messages alone. kAvgIterations divides it by the number of iterations, so
// one allocation per message shows as 1.
void count_allocations(benchmark::State &state, long before)
{
	state.counters["allocs/msg"] =
		benchmark::Counter((double)(allocations() - before), benchmark::Counter::kAvgIterations);
}

// Three runners per message: glibc, zelk_snprintf and zelk_buffer_printf into caller storage.
#define MESSAGE(label, ...)                                                                                    \
	message                                                                                                \
	{                                                                                                      \
		label,                                                                                         \
			[](benchmark::State &state) {                                                          \
				char out[4096];                                                                \
				for (auto _ : state) {                                                         \
					int n = libc_snprintf(out, sizeof(out), __VA_ARGS__);                  \
					benchmark::DoNotOptimize(n);                                           \
					benchmark::ClobberMemory();                                            \
				}                                                                              \
			},                                                                                     \
			[](benchmark::State &state) {                                                          \
				char out[4096];                                                                \
				long before = allocations();                                              \
				for (auto _ : state) {                                                         \
					ssize_t n = zelk_snprintf(out, sizeof(out), __VA_ARGS__);              \
					benchmark::DoNotOptimize(n);                                           \
					benchmark::ClobberMemory();                                            \
				}                                                                              \
				count_allocations(state, before);                                              \
			},                                                                                     \
			[](benchmark::State &state) {                                                          \
				char storage[4096];                                                            \
				zelk_buffer buf;                                                               \
				zelk_buffer_init(&buf, storage, sizeof(storage));                              \
				long before = allocations();                                              \
				for (auto _ : state) {                                                         \
					size_t n = zelk_buffer_printf(&buf, __VA_ARGS__);                      \
					benchmark::DoNotOptimize(n);                                           \
					benchmark::ClobberMemory();                                            \
				}                                                                              \
				count_allocations(state, before);                                              \
				zelk_buffer_deinit(&buf);                                                      \
			},                                                                                     \
	}

// The runners are plain function pointers, which a lambda converts to only if it captures nothing.
// That is why the message arguments are variables at namespace scope.
struct message {
	const char *label;
	void (*libc)(benchmark::State &);
	void (*snprintf)(benchmark::State &);
	void (*buffer)(benchmark::State &);
};

// clang-format off
const message messages[] = {
	MESSAGE("request-line", "GET %s HTTP/1.1\r\n", path),
	MESSAGE("header", "%s: %s\r\n", header_name, header_value),
	MESSAGE("content-length", "Content-Length: %lld\r\n", content_length),
	MESSAGE("log-line", "HTTP response %d %s [%s]\n", status, reason, url),
	MESSAGE("log-line-padded", "%02d:%02d:%02d [%3d] %-12s %10lld\n", hour, minute, second, thread_id, reason,
		content_length),
};
// clang-format on

// Keeps the real time of every run, to print the ratios against glibc at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
	// Colour codes are used only on a terminal, so output sent to a file or pipe stays plain text.
	ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

	void ReportRuns(const std::vector<Run> &runs) override
	{
		// Aggregates such as mean and median are left out, since only single runs count here. When
		// a benchmark is repeated, a later run overwrites the earlier one, so the ratios use the
		// last.
		for (const auto &run : runs)
			if (run.run_type == Run::RT_Iteration)
				times_[run.benchmark_name()] = run.GetAdjustedRealTime();
		// The base class still prints the normal table, so the override only adds the bookkeeping.
		ConsoleReporter::ReportRuns(runs);
	}

	// Call it after the benchmarks have run, because it reads the times that ReportRuns stored.
	// The names built here must match those that main registers, or the lookup finds nothing.
	void print_ratios() const
	{
		printf("\n%-18s %12s %12s %8s %12s %8s\n", "message", "glibc ns", "snprintf ns", "ratio",
		       "buffer ns", "ratio");
		for (const auto &m : messages) {
			std::string base = std::string("format/") + m.label;
			double libc = time(base + "/glibc"), snp = time(base + "/zelk_snprintf"),
			       buf = time(base + "/zelk_buffer_printf");
			// A missing glibc time is 0, for example when a filter left that run out. The row is
			// then skipped, which also avoids a division by zero. With 100 ns for glibc and 50 ns
			// for zelk_snprintf the ratio is 0.50x, so values below 1 are faster than glibc.
			if (libc > 0)
				printf("%-18s %12.1f %12.1f %7.2fx %12.1f %7.2fx\n", m.label, libc, snp, snp / libc, buf,
				       buf / libc);
		}
	}

private:
	// Gives 0 for a benchmark that did not run, which print_ratios relies on.
	double time(const std::string &name) const
	{
		auto it = times_.find(name);
		return it == times_.end() ? 0 : it->second;
	}
	std::map<std::string, double> times_;
};

// Messages of every size below 4 KiB into 4 KiB of caller storage: the heap is never needed.
void check_small_messages()
{
	std::string text(4000, 'x');
	char storage[4096], out[4096];
	zelk_buffer buf;
	zelk_buffer_init(&buf, storage, sizeof(storage));
	long before = allocations();
	long messages = 0;
	// n takes the values 0, 7, 14 up to 3997, which makes 572 rounds and 1716 messages.
	for (size_t n = 0; n < text.size(); n += 7, messages += 3) {
		// The longest message here has 4015 characters: 3997 of text, 4 and 10 digits, two bars
		// and the line end. It fits in 4096 with its terminator, so raising the text size needs
		// this sum checked again.
		zelk_buffer_printf(&buf, "%.*s|%d|%lld\r\n", (int)n, text.c_str(), (int)n, (long long)n * 1000003);
		zelk_snprintf(out, sizeof(out), "%s: %.*s\r\n", "X-Header", (int)n, text.c_str());
		// The width cycles through 0 to 79. Widths below 5 do not cut "field", so a message always
		// has at least that word.
		zelk_buffer_printf(&buf, "%-*s%5zu%p", (int)n % 80, "field", n, (void *)&n);
	}
	// The buffer is released before the count is printed, so the total covers its whole life after
	// initialization.
	zelk_buffer_deinit(&buf);
	printf("heap allocations for %ld messages under 4 KiB into caller storage: %ld\n", messages,
	       allocations() - before);
}

} // namespace

int main(int argc, char **argv)
{
	// The counter lives in main's frame, so the global pointer is valid while the benchmarks and
	// the final check run.
	zelk_test::failing_allocator counting(0);
	counter = &counting;

	// Registration has to come before the run. The label and suffix form the key under which the
	// reporter later finds the time.
	for (const auto &m : messages) {
		std::string base = std::string("format/") + m.label;
		benchmark::RegisterBenchmark((base + "/glibc").c_str(), m.libc);
		benchmark::RegisterBenchmark((base + "/zelk_snprintf").c_str(), m.snprintf);
		benchmark::RegisterBenchmark((base + "/zelk_buffer_printf").c_str(), m.buffer);
	}

	// short runs by default: the machine is shared
	std::vector<char *> args(argv, argv + argc);
	// The first 20 characters are the whole option name, so the test matches whatever value
	// follows. A value given by the user is kept, and otherwise 0.2 is appended.
	bool has_min_time = false;
	for (int i = 1; i < argc; i++)
		has_min_time |= !strncmp(argv[i], "--benchmark_min_time", 20);
	// Initialize takes pointers to non-const characters, so this is a writable array and not a
	// string literal.
	static char min_time[] = "--benchmark_min_time=0.2";
	if (!has_min_time)
		args.push_back(min_time);
	// Counted again because an argument may have been added. Initialize takes out the options it
	// knows and lowers n, so the next check sees only what is left over.
	int n = (int)args.size();
	benchmark::Initialize(&n, args.data());
	if (benchmark::ReportUnrecognizedArguments(n, args.data()))
		return 1;

	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	// The ratios need the finished runs, and so come after RunSpecifiedBenchmarks.
	reporter.print_ratios();
	check_small_messages();
	benchmark::Shutdown();
	return 0;
}
