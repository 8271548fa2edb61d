// The DNS preload of a 100,000-line hosts file against a plain getline loop that makes the same
// two numeric look-ups per line. After the first pass every mapping is in the cache already, so
// each pass measures reading, splitting and the look-ups, which the cache then drops.
#include "exit_status.h"
#include "init.h"
#include "zelk.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <unistd.h>

namespace
{

constexpr int line_count = 100000;

struct hosts_file {
	std::string dir, path;
	hosts_file()
	{
		const char *tmp = getenv("TMPDIR");
		dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelk-preload-bench-XXXXXX";
		if (!mkdtemp(dir.data()))
			abort();
		path = dir + "/hosts";
		FILE *fp = fopen(path.c_str(), "w");
		for (int i = 0; i < line_count; i++) {
			if (i % 10 == 9)
				fprintf(fp, "2001:db8::%x\thost%d.example.com\n", i, i);
			else
				fprintf(fp, "10.%d.%d.%d host%d.example.com alias%d\n", i >> 16,
				        (i >> 8) & 255, i & 255, i, i);
		}
		fclose(fp);
	}
	~hosts_file()
	{
		unlink(path.c_str());
		rmdir(dir.c_str());
	}
};

const hosts_file &hosts()
{
	static hosts_file file;
	return file;
}

void BM_preload_dns_cache(benchmark::State &state)
{
	for (auto _ : state)
		benchmark::DoNotOptimize(preload_dns_cache(hosts().path.c_str()));
	state.counters["lines/s"] = benchmark::Counter((double)line_count * (double)state.iterations(),
	                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_preload_dns_cache)->Unit(benchmark::kMillisecond);

void BM_getline_getaddrinfo(benchmark::State &state)
{
	for (auto _ : state) {
		FILE *fp = fopen(hosts().path.c_str(), "r");
		char *line = nullptr;
		size_t size = 0;
		while (getline(&line, &size, fp) > 0) {
			char ip[64], host[256];
			if (sscanf(line, "%63s %255s", ip, host) != 2)
				continue;
			struct addrinfo hints = {};
			hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
			for (const char *port : {"80", "443"}) {
				struct addrinfo *ai = nullptr;
				if (getaddrinfo(ip, port, &hints, &ai) == 0)
					freeaddrinfo(ai);
			}
		}
		free(line);
		fclose(fp);
	}
	state.counters["lines/s"] = benchmark::Counter((double)line_count * (double)state.iterations(),
	                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_getline_getaddrinfo)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	// start-up makes the program's resolver and cache; keep it away from the user's files
	const hosts_file &file = hosts();
	setenv("HOME", file.dir.c_str(), 1);
	unsetenv("LOCALAPPDATA");
	setenv("ZELK2RC", "/dev/null", 1);
	setenv("SYSTEM_ZELK2RC", "/dev/null", 1);
	zelk_global_init(0);
	set_exit_status(EXIT_STATUS_PARSE_INIT);
	char name[] = "zelk2";
	char *args[] = {name, nullptr};
	if (init(1, args) < 0)
		return 1;
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	deinit();
	return 0;
}
