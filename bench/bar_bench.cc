// The progress bar's hot paths: byte counts fed by every body chunk of every downloader thread,
// and the write calls a log line costs while the bar is shown.
#include "private.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

constexpr int max_threads = 32;
zelk_bar *bar;

// Points standard output at /dev/null while it lives: the bar's output is counted, not shown.
class quiet_stdout {
public:
	quiet_stdout()
	{
		fflush(stdout);
		saved_ = dup(STDOUT_FILENO);
		int null = open("/dev/null", O_WRONLY);
		dup2(null, STDOUT_FILENO);
		close(null);
	}
	~quiet_stdout()
	{
		fflush(stdout);
		dup2(saved_, STDOUT_FILENO);
		close(saved_);
	}

private:
	int saved_;
};

// Write system calls of this process so far.
long write_calls()
{
	std::ifstream io("/proc/self/io");
	std::string key;
	long value;
	while (io >> key >> value)
		if (key == "syscw:")
			return value;
	return -1;
}

void BM_slot_downloaded(benchmark::State &state)
{
	int slot = state.thread_index();
	for (auto _ : state)
		zelk_bar_slot_downloaded(bar, slot, 16384);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_slot_downloaded)->Threads(5)->Threads(32)->UseRealTime();

// Baseline: the same update with one lock per bar around it.
zelk_thread_mutex baseline_mutex;
struct alignas(64) counter {
	uint64_t bytes;
	bool redraw;
} counters[max_threads];

void BM_locked_add(benchmark::State &state)
{
	counter &c = counters[state.thread_index()];
	for (auto _ : state) {
		zelk_thread_mutex_lock(baseline_mutex);
		c.bytes += 16384;
		c.redraw = true;
		zelk_thread_mutex_unlock(baseline_mutex);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_locked_add)->Threads(5)->Threads(32)->UseRealTime();

// A log line above five busy slots: the line and every slot redrawn.
void BM_write_line(benchmark::State &state)
{
	static const char line[] = "Saving 'index.html'\n";
	zelk_bar *b;
	{
		quiet_stdout quiet;
		b = zelk_bar_init(nullptr, 5);
		for (int i = 0; i < 5; i++)
			zelk_bar_slot_begin(b, i, "some-file-name.tar.gz", 1, 1 << 30);
	}
	long lines = 0, writes = 0;
	for (auto _ : state) {
		quiet_stdout quiet;
		long before = write_calls();
		for (int i = 0; i < 5; i++)
			zelk_bar_slot_downloaded(b, i, 16384);
		zelk_bar_write_line(b, line, sizeof(line) - 1);
		writes += write_calls() - before;
		lines++;
	}
	state.counters["writes/line"] = (double)writes / (double)lines;
	quiet_stdout quiet;
	zelk_bar_free(&b);
}
BENCHMARK(BM_write_line);

// Baseline: the same pieces through stdio with a flush after each drawing call.
void BM_write_line_flush_per_draw(benchmark::State &state)
{
	std::string slot_line = "\0337\033[5A\033[1Gsome-file-name.tar.g   0% [>                    ]   "
	                        "1.50M    --.-KB/s\0338";
	long lines = 0, writes = 0;
	for (auto _ : state) {
		quiet_stdout quiet;
		long before = write_calls();
		zelk_printf("\0337\033[1S\033[6A\033[1G\033[0J%s\0338", "Saving 'index.html'\n");
		fflush(stdout);
		for (int i = 0; i < 5; i++) {
			fputs(slot_line.c_str(), stdout);
			fflush(stdout);
		}
		writes += write_calls() - before;
		lines++;
	}
	state.counters["writes/line"] = (double)writes / (double)lines;
}
BENCHMARK(BM_write_line_flush_per_draw);

} // namespace

int main(int argc, char **argv)
{
	{
		quiet_stdout quiet;
		bar = zelk_bar_init(nullptr, max_threads);
	}
	zelk_thread_mutex_init(&baseline_mutex);
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	zelk_thread_mutex_destroy(&baseline_mutex);
	quiet_stdout quiet;
	zelk_bar_free(&bar);
	return 0;
}
