// Messages per second through the program's info and error sinks, from 1 and 8 threads, to
// /dev/null, to a pipe a reader drains and to a log file, each beside a plain writer: fwrite and
// fflush under a std::mutex for the streams, open, write and close per line for the file. The
// *_hold runs report the longest hold of the console lock.
#include "log.h"
#include "options.h"
#include "zelk.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{

enum destination { dev_null, pipe_drained, log_file };

// The run's destination, set up once per run and put on standard output and standard error.
struct sink_target {
	int pipe_fds[2] = {-1, -1};
	std::thread reader;
	std::string file;
} target;

std::string temp_file()
{
	const char *dir = getenv("TMPDIR");
	std::string path = std::string(dir && *dir ? dir : "/tmp") + "/zelk-log-bench-XXXXXX";
	int fd = mkstemp(path.data());
	if (fd < 0)
		abort();
	close(fd);
	return path;
}

void put_on_std_streams(int fd)
{
	fflush(stdout);
	fflush(stderr);
	dup2(fd, STDOUT_FILENO);
	dup2(fd, STDERR_FILENO);
}

void set_up(destination d)
{
	int null_fd = open("/dev/null", O_WRONLY);
	put_on_std_streams(null_fd);
	close(null_fd);
	if (d == pipe_drained) {
		if (pipe(target.pipe_fds) != 0)
			abort();
		int in = target.pipe_fds[0];
		target.reader = std::thread([in] {
			char buf[65536];
			while (read(in, buf, sizeof(buf)) > 0)
				;
		});
		put_on_std_streams(target.pipe_fds[1]);
	} else if (d == log_file) {
		target.file = temp_file();
		config.output_file = target.file.c_str();
	}
	config.verbose = true;
	config.quiet = false;
	log_init();
}

void tear_down(destination d)
{
	int null_fd = open("/dev/null", O_WRONLY);
	put_on_std_streams(null_fd);
	close(null_fd);
	if (d == pipe_drained) {
		close(target.pipe_fds[1]);
		target.reader.join();
		close(target.pipe_fds[0]);
	} else if (d == log_file) {
		config.output_file = nullptr;
		unlink(target.file.c_str());
	}
	log_time_console_lock = false;
}

template <destination d> void setup(const benchmark::State &)
{
	set_up(d);
}
template <destination d> void teardown(const benchmark::State &)
{
	tear_down(d);
}

const char *const saved_name = "www.example.com/dir/page-12345.html";

void count_messages(benchmark::State &state)
{
	state.SetItemsProcessed((int64_t)state.iterations());
}

void info_sink(benchmark::State &state)
{
	for (auto _ : state)
		zelk_info_printf("Saving '%s'\n", saved_name);
	count_messages(state);
}

void error_sink(benchmark::State &state)
{
	for (auto _ : state)
		zelk_error_printf("Failed to open '%s'\n", saved_name);
	count_messages(state);
}

std::mutex baseline_mutex;

// The same text through the same format engine, then the plainest whole-line write.
void baseline(benchmark::State &state, bool to_file, FILE *stream)
{
	char line[128];
	for (auto _ : state) {
		ssize_t n = zelk_snprintf(line, sizeof(line), "Saving '%s'\n", saved_name);
		if (to_file) {
			int fd = open(target.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
			if (write(fd, line, (size_t)n) < 0)
				state.SkipWithError("write failed");
			close(fd);
		} else {
			std::lock_guard<std::mutex> lock(baseline_mutex);
			fwrite(line, 1, (size_t)n, stream);
			fflush(stream);
		}
	}
	count_messages(state);
}

// info writes to standard output, error to standard error (unbuffered)
void stream_baseline(benchmark::State &state)
{
	baseline(state, false, stdout);
}
void stderr_baseline(benchmark::State &state)
{
	baseline(state, false, stderr);
}
void file_baseline(benchmark::State &state)
{
	baseline(state, true, nullptr);
}

void lock_hold(benchmark::State &state)
{
	if (state.thread_index() == 0) {
		log_take_longest_console_lock_ns();
		log_time_console_lock = true;
	}
	for (auto _ : state)
		zelk_info_printf("Saving '%s'\n", saved_name);
	count_messages(state);
	if (state.thread_index() == 0)
		state.counters["longest_hold_us"] = (double)log_take_longest_console_lock_ns() / 1000.0;
}

#define LOG_BENCH(fn, dest)                                                                                  \
	BENCHMARK(fn)                                                                                        \
	        ->Name(#fn "/" #dest)                                                                        \
	        ->Setup(setup<dest>)                                                                         \
	        ->Teardown(teardown<dest>)                                                                   \
	        ->Threads(1)                                                                                 \
	        ->Threads(8)                                                                                 \
	        ->UseRealTime()

LOG_BENCH(stream_baseline, dev_null);
LOG_BENCH(info_sink, dev_null);
LOG_BENCH(stderr_baseline, dev_null);
LOG_BENCH(error_sink, dev_null);
LOG_BENCH(stream_baseline, pipe_drained);
LOG_BENCH(info_sink, pipe_drained);
LOG_BENCH(stderr_baseline, pipe_drained);
LOG_BENCH(error_sink, pipe_drained);
LOG_BENCH(file_baseline, log_file);
LOG_BENCH(info_sink, log_file);
LOG_BENCH(error_sink, log_file);
LOG_BENCH(lock_hold, dev_null);
LOG_BENCH(lock_hold, pipe_drained);

} // namespace

// The report goes to the standard output the program started with: the runs put their
// destination on descriptors 1 and 2.
int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	int report_fd = dup(STDOUT_FILENO);
	std::ofstream report("/dev/fd/" + std::to_string(report_fd));
	benchmark::ConsoleReporter reporter;
	reporter.SetOutputStream(&report);
	reporter.SetErrorStream(&report);
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return 0;
}
