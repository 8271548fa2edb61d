// Document scanners of the downloader's own files, in one run on the same bytes:
// - a robots.txt of 5,000 rules with zelk_robots_parse, beside a floor that only splits the lines
//   and matches the field names, and beside Python's urllib.robotparser parsing the same lines
//   (timed inside the interpreter, so its start-up is left out).
#include "tempdir.h"
#include "zelk.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

constexpr int robots_rules = 5000;

// Ten groups of 500 rules, alternating between '*', the client and others, with the comments,
// Allow lines and sitemaps such files carry.
const std::string &robots_text()
{
	static const std::string text = [] {
		static const char *const agents[] = {"*", "zelk2", "Googlebot", "Bingbot", "*"};
		std::string t = "# robots.txt\nSitemap: https://www.example.com/sitemap.xml\n\n";
		for (int g = 0; g < 10; g++) {
			t += "User-agent: ";
			t += agents[g % 5];
			t += "\n";
			for (int i = 0; i < robots_rules / 10; i++) {
				int n = g * (robots_rules / 10) + i;
				if (i % 50 == 0)
					t += "# section " + std::to_string(n) + "\nAllow: /public/" +
					     std::to_string(n) + "/\n";
				t += "Disallow: /archive/" + std::to_string(n % 97) + "/item-" +
				     std::to_string(n) + ".html\n";
			}
			t += "Crawl-delay: 5\n\n";
		}
		return t;
	}();
	return text;
}

void set_rules(benchmark::State &state, const std::string &text)
{
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
	state.counters["rules"] =
	        benchmark::Counter((double)state.iterations() * robots_rules, benchmark::Counter::kIsRate);
}

void BM_robots_parse(benchmark::State &state)
{
	const std::string &text = robots_text();
	for (auto _ : state) {
		zelk_robots *r;
		if (zelk_robots_parse(&r, text.c_str(), "zelk2")) {
			state.SkipWithError("parse failed");
			return;
		}
		benchmark::DoNotOptimize(r);
		zelk_robots_free(&r);
	}
	set_rules(state, text);
}
BENCHMARK(BM_robots_parse)->Unit(benchmark::kMicrosecond);

bool field_is(const char *line, const char *name, size_t len)
{
	while (*line == ' ' || *line == '\t')
		line++;
	return !strncasecmp(line, name, len) && line[len] == ':';
}

// Splits the lines and matches the three field names, storing nothing.
void BM_robots_floor_split_and_match(benchmark::State &state)
{
	const std::string &text = robots_text();
	for (auto _ : state) {
		size_t fields = 0;
		for (const char *line = text.c_str(); line;) {
			fields += field_is(line, "User-agent", 10) || field_is(line, "Disallow", 8) ||
			          field_is(line, "Sitemap", 7);
			if ((line = strchr(line, '\n')))
				line++;
		}
		benchmark::DoNotOptimize(fields);
	}
	set_rules(state, text);
}
BENCHMARK(BM_robots_floor_split_and_match)->Unit(benchmark::kMicrosecond);

// Each iteration starts python3, which parses the file a number of times and prints the seconds
// one parse took.
void BM_robots_python_robotparser(benchmark::State &state)
{
	zelk_test::temp_dir dir;
	std::string file = dir.write("robots.txt", robots_text());
	std::string cmd = "python3 -c '\n"
	                  "import sys, time, urllib.robotparser\n"
	                  "lines = open(sys.argv[1], encoding=\"utf-8\").read().splitlines()\n"
	                  "t = time.perf_counter()\n"
	                  "for _ in range(20):\n"
	                  "    urllib.robotparser.RobotFileParser().parse(lines)\n"
	                  "print((time.perf_counter() - t) / 20)\n' " +
	                  file;
	for (auto _ : state) {
		FILE *p = popen(cmd.c_str(), "r");
		double seconds = 0;
		bool ok = p && fscanf(p, "%lf", &seconds) == 1;
		if (p)
			ok = pclose(p) == 0 && ok;
		if (!ok || seconds <= 0) {
			state.SkipWithError("python3 with urllib.robotparser did not run");
			return;
		}
		state.SetIterationTime(seconds);
	}
	set_rules(state, robots_text());
}
BENCHMARK(BM_robots_python_robotparser)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
