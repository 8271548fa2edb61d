// Saving bodies: get_body writing 1 GiB in 16 KiB chunks into a file in tmpfs beside a bare
// write(2) loop of the same chunks; the heap allocations of saving one small response (and its
// time beside a bare open, write and close); and limit-rate held over a few seconds (--long:
// 10 s).
#include "blacklist.h"
#include "job.h"
#include "options.h"
#include "run.h"
#include "save.h"

#include "failmalloc.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// One GiB is 65,536 whole chunks of 16 KiB, so the loops that step by chunk_size write exactly the
// bytes they report. A chunk size that does not divide the total would write more than is
// reported.
constexpr size_t chunk_size = 16 << 10;
constexpr size_t total = size_t(1) << 30;
constexpr int small_files = 10000;
// Not constant, because main raises it to 10 for --long before the benchmarks run.
int limit_seconds = 3;

const char *shm_dir()
{
	// mkdtemp fills in the X characters in place at the first call, and later calls return the
	// same directory. The benchmarks must unlink what they put there, since main removes it with
	// rmdir, which needs it empty.
	static std::string dir = [] {
		std::string d = "/dev/shm/zelk-saving-bench-XXXXXX";
		if (!mkdtemp(d.data()))
			abort();
		return d;
	}();
	return dir.c_str();
}

const std::string &chunk()
{
	static std::string c(chunk_size, 'x');
	return c;
}

zelk_http_response *response_200()
{
	char text[] = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream";
	return zelk_http_parse_response_header(text);
}

void bare_write_1gib(benchmark::State &state)
{
	std::string file = std::string(shm_dir()) + "/bare";
	for (auto _ : state) {
		// O_TRUNC empties the file left by the previous iteration, so each pass grows it again
		// from nothing.
		int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		for (size_t n = 0; n < total; n += chunk_size)
			if (write(fd, chunk().data(), chunk_size) != (ssize_t)chunk_size)
				abort();
		close(fd);
	}
	unlink(file.c_str());
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)total);
}
BENCHMARK(bare_write_1gib)->Unit(benchmark::kMillisecond)->Iterations(5);

// As the sender makes it: the 10 MiB memory copy included.
void get_body_1gib(benchmark::State &state)
{
	std::string file = std::string(shm_dir()) + "/get_body";
	zelk_http_response *resp = response_200();
	job job;
	job_init(&job, nullptr, false);
	for (auto _ : state) {
		// The initializer is positional and depends on the field order of download_context. Buffer
		// and context are new in each iteration, so each pass pays for the memory copy again. The
		// -1 is replaced by the real descriptor on the next line.
		download_context ctx{&job, zelk_buffer_alloc(102400), 10485760, 0, -1, 0, 0, 0};
		ctx.outfd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		for (size_t n = 0; n < total; n += chunk_size)
			get_body(resp, &ctx, chunk().data(), chunk_size);
		close(ctx.outfd);
		zelk_buffer_free(&ctx.body);
	}
	unlink(file.c_str());
	job_free(&job);
	zelk_http_free_response(&resp);
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)total);
}
BENCHMARK(get_body_1gib)->Unit(benchmark::kMillisecond)->Iterations(5);

void bare_small_files(benchmark::State &state)
{
	std::string dir = std::string(shm_dir()) + "/bare-small";
	mkdir(dir.c_str(), 0755);
	for (auto _ : state) {
		for (int i = 0; i < small_files; i++) {
			std::string name = dir + "/f" + std::to_string(i) + ".html";
			// O_EXCL makes the open fail if the name exists, and the write to descriptor -1 would
			// then abort. The untimed unlink loop below must therefore clear all names before the
			// next iteration.
			int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
			if (write(fd, chunk().data(), 512) != 512)
				abort();
			close(fd);
		}
		state.PauseTiming();
		for (int i = 0; i < small_files; i++)
			unlink((dir + "/f" + std::to_string(i) + ".html").c_str());
		state.ResumeTiming();
	}
	state.counters["files/s"] =
	        benchmark::Counter((double)state.iterations() * small_files, benchmark::Counter::kIsRate);
}
BENCHMARK(bare_small_files)->Unit(benchmark::kMillisecond)->Iterations(3);

// get_header (name rules, directories, the open, "Saving" line) and one get_body per file;
// the known-URL entries, requests and responses are made outside the count.
void saved_small_files(benchmark::State &state)
{
	std::string dir = std::string(shm_dir()) + "/small";
	config_copy_defaults();
	config.progress = PROGRESS_TYPE_NONE;
	config.verbose = false;
	// The prefix left by config_copy_defaults is freed before it is replaced, so the defaults have
	// to be copied first.
	zelk_free(const_cast<char *>(config.directory_prefix));
	config.directory_prefix = zelk_strdup(dir.c_str());
	zelk_thread_mutex_init(&savefile_mutex);
	long allocations = 0;
	for (auto _ : state) {
		state.PauseTiming();
		// Every iteration adds the same 10,000 URLs, so the table is set up and torn down inside
		// the loop.
		blacklist_init();
		// The vectors get their full size at once and never grow: requests and contexts keep
		// pointers to elements of jobs, which a reallocation would leave dangling.
		std::vector<job> jobs(small_files);
		std::vector<zelk_http_request *> reqs(small_files);
		std::vector<zelk_http_response *> resps(small_files);
		for (int i = 0; i < small_files; i++) {
			std::string url = "http://example.com/f" + std::to_string(i) + ".html";
			job_init(&jobs[i], blacklist_add(zelk_iri_parse(url.c_str(), "utf-8")), false);
			reqs[i] = zelk_http_create_request(jobs[i].iri, "GET");
			// This and the req link below form the path from a response through its request to its
			// job.
			reqs[i]->user_data = &jobs[i];
			resps[i] = response_200();
			resps[i]->req = reqs[i];
		}
		std::vector<download_context> ctxs(small_files);
		for (int i = 0; i < small_files; i++)
			ctxs[i] = {&jobs[i], zelk_buffer_alloc(102400), 10485760, 0, -1, 0, 0, 0};
		state.ResumeTiming();
		{
			// Used here for its count. The inner braces end its life before the cleanup, and
			// allocations() is read inside them, so neither setup nor cleanup is counted.
			zelk_test::failing_allocator counter(0);
			for (int i = 0; i < small_files; i++) {
				get_header(resps[i], &ctxs[i]);
				get_body(resps[i], &ctxs[i], chunk().data(), 512);
				close(ctxs[i].outfd);
			}
			allocations += counter.allocations();
		}
		state.PauseTiming();
		for (int i = 0; i < small_files; i++) {
			// The name belongs to the job, so the file is removed before job_free.
			unlink(jobs[i].saved_filename);
			zelk_buffer_free(&ctxs[i].body);
			zelk_http_free_response(&resps[i]);
			zelk_http_free_request(&reqs[i]);
			job_free(&jobs[i]);
		}
		blacklist_free();
		blacklist_exit();
		state.ResumeTiming();
	}
	zelk_thread_mutex_destroy(&savefile_mutex);
	config_release();
	state.counters["files/s"] =
	        benchmark::Counter((double)state.iterations() * small_files, benchmark::Counter::kIsRate);
	// Three iterations make 30,000 files, so 90,000 counted allocations would print as 3.
	state.counters["allocs/file"] = (double)allocations / ((double)state.iterations() * small_files);
}
BENCHMARK(saved_small_files)->Unit(benchmark::kMillisecond)->Iterations(3);

// 1 MiB/s (limit-rate=1m) against the wall clock; nothing is written, only the limiter works.
void limit_rate_1m(benchmark::State &state)
{
	zelk_http_response *resp = response_200();
	job job;
	job_init(&job, nullptr, false);
	config.limit_rate = 1 << 20;
	config.progress = PROGRESS_TYPE_NONE;
	double rate = 0;
	for (auto _ : state) {
		download_context ctx{&job, nullptr, 10485760, 0, -1, 0, 0, 0};
		auto start = std::chrono::steady_clock::now();
		ctx.limit_prev_time = zelk_get_timemillis();
		double elapsed = 0;
		size_t sent = 0;
		// The clock is read after each chunk, so the loop overruns the limit by at most one
		// get_body call. The rate uses the time really elapsed, so the overrun does not distort
		// it.
		while (elapsed < limit_seconds) {
			get_body(resp, &ctx, chunk().data(), chunk_size);
			sent += chunk_size;
			elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
			                  .count();
		}
		rate = (double)sent / elapsed;
		state.SetIterationTime(elapsed);
	}
	// config is shared by the whole process, so the limit is taken off again for whatever runs
	// next.
	config.limit_rate = 0;
	job_free(&job);
	zelk_http_free_response(&resp);
	state.counters["bytes/s"] = rate;
	// For example, 1,038,090 bytes/s against 1,048,576 gives 99.0.
	state.counters["of_limit_%"] = 100.0 * rate / (1 << 20);
}
BENCHMARK(limit_rate_1m)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
	for (int i = 1; i < argc; i++)
		if (!strcmp(argv[i], "--long")) {
			limit_seconds = 10;
			// Takes the option out before the benchmark library sees the arguments. The count
			// includes the null pointer that ends argv: with argc 3 and i 1, two pointers move,
			// argv[2] and the null.
			memmove(argv + i, argv + i + 1, sizeof(char *) * (size_t)(argc - i));
			argc--;
			break;
		}
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	// rmdir removes just empty directories, so the children go before their parent. For a
	// benchmark that was filtered out the call fails, which does no harm.
	rmdir((std::string(shm_dir()) + "/small").c_str());
	rmdir((std::string(shm_dir()) + "/bare-small").c_str());
	rmdir(shm_dir());
	return 0;
}
