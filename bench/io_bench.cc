// The line reader against glibc's getline over a URL list, and the cost of a readiness wait
// before a read against a bare poll.
#include "zelk.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace
{

// 20 MB keeps a run short on a shared machine; the rate does not depend on the size once the
// file is in the page cache.
constexpr size_t list_size = 20 << 20;

struct url_list {
	std::string path;
	url_list()
	{
		const char *dir = getenv("TMPDIR");
		path = std::string(dir && *dir ? dir : "/tmp") + "/zelk-io-bench-XXXXXX";
		int fd = mkstemp(path.data());
		if (fd < 0)
			abort();
		FILE *fp = fdopen(fd, "w");
		size_t written = 0;
		for (unsigned i = 0; written < list_size; i++) {
			int n = fprintf(fp, "https://host%u.example.com/dir%u/page-%u.html?id=%u&ref=list\n",
			                i % 997, i % 31, i, i * 7);
			written += (size_t)n;
		}
		fclose(fp);
	}
	~url_list() { unlink(path.c_str()); }
};

const url_list &urls()
{
	static url_list list;
	return list;
}

template <class ReadAll> void run_lines(benchmark::State &state, ReadAll &&read_all)
{
	const std::string &path = urls().path;
	int64_t lines = 0;
	for (auto _ : state) {
		FILE *fp = fopen(path.c_str(), "r");
		lines += read_all(fp);
		fclose(fp);
	}
	state.counters["lines/s"] = benchmark::Counter((double)lines, benchmark::Counter::kIsRate);
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)list_size);
}

void BM_getline_glibc(benchmark::State &state)
{
	run_lines(state, [](FILE *fp) {
		char *buf = nullptr;
		size_t size = 0;
		int64_t n = 0;
		while (getline(&buf, &size, fp) >= 0)
			n++;
		free(buf);
		return n;
	});
}
BENCHMARK(BM_getline_glibc)->Unit(benchmark::kMillisecond);

void BM_getline_zelk_stream(benchmark::State &state)
{
	run_lines(state, [](FILE *fp) {
		char *buf = nullptr;
		size_t size = 0;
		int64_t n = 0;
		while (zelk_getline(&buf, &size, fp) >= 0)
			n++;
		zelk_free(buf);
		return n;
	});
}
BENCHMARK(BM_getline_zelk_stream)->Unit(benchmark::kMillisecond);

void BM_getline_zelk_descriptor(benchmark::State &state)
{
	run_lines(state, [](FILE *fp) {
		char *buf = nullptr;
		size_t size = 0;
		int64_t n = 0;
		while (zelk_fdgetline(&buf, &size, fileno(fp)) >= 0)
			n++;
		zelk_free(buf);
		return n;
	});
}
BENCHMARK(BM_getline_zelk_descriptor)->Unit(benchmark::kMillisecond);

// One byte through a pipe per iteration: write, wait for it, read it.
template <class Wait> void run_ready(benchmark::State &state, Wait &&wait)
{
	int fds[2];
	if (pipe(fds))
		abort();
	char c = 'x';
	for (auto _ : state) {
		if (write(fds[1], &c, 1) != 1 || !wait(fds[0], (int)state.range(0)) ||
		    read(fds[0], &c, 1) != 1)
			abort();
	}
	close(fds[0]);
	close(fds[1]);
}

void BM_ready_bare_poll(benchmark::State &state)
{
	run_ready(state, [](int fd, int timeout) {
		struct pollfd pfd = {fd, POLLIN, 0};
		return poll(&pfd, 1, timeout) == 1 && (pfd.revents & POLLIN);
	});
}
BENCHMARK(BM_ready_bare_poll)->Arg(0)->Arg(1000);

void BM_ready_zelk_ready_2_read(benchmark::State &state)
{
	run_ready(state, [](int fd, int timeout) { return zelk_ready_2_read(fd, timeout) == 1; });
}
BENCHMARK(BM_ready_zelk_ready_2_read)->Arg(0)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
