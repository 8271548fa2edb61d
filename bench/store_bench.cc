// The HSTS and HPKP files, in one run: loading and saving 100,000 HSTS entries and 100,000
// two-pin sets (whole calls through zelk_update_file; a save first merges the file it replaces),
// beside an fgets loop over the same file and an fprintf loop that writes the same rows with one
// fsync. Prints the ratios at the end: load / fgets, save / (fgets + fprintf).
#include "private.h"

#include "tempdir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>

namespace
{

constexpr int entries = 100000;
constexpr int64_t created = 1799990000;
const char pin1[] = "d6qzRu9zOECb90Uez27xWltNsj0e1Md7GkYYkVoZWmM=",
           pin2[] = "E9CZ9INDbd+2eRQozYqqbQ2yXLVKB9+xcprMF+44U1g=";

void write_hsts_rows(FILE *fp)
{
	for (int i = 0; i < entries; i++)
		fprintf(fp, "h%d.example.com %hu %d %lld %lld\n", i, (unsigned short)443, i & 1,
		        (long long)created, 31536000LL);
}

void write_hpkp_rows(FILE *fp)
{
	for (int i = 0; i < entries; i++)
		fprintf(fp, "h%d.example.com %d %lld %lld\n*sha256 %s\n*sha256 %s\n", i, i & 1,
		        (long long)created, 5184000LL, pin1, pin2);
}

struct fixture {
	zelk_test::temp_dir dir;
	std::string hsts = dir.file("hsts"), hpkp = dir.file("hpkp");
	fixture()
	{
		write(hsts, write_hsts_rows);
		write(hpkp, write_hpkp_rows);
	}
	static void write(const std::string &name, void (*rows)(FILE *))
	{
		FILE *fp = fopen(name.c_str(), "w");
		rows(fp);
		fclose(fp);
	}
};

fixture &data()
{
	static fixture f;
	return f;
}

void rows_per_second(benchmark::State &state)
{
	state.counters["rows/s"] = benchmark::Counter(entries, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_hsts_load(benchmark::State &state)
{
	fixture &f = data();
	for (auto _ : state) {
		zelk_hsts_db *db = zelk_hsts_db_init(nullptr, f.hsts.c_str());
		if (zelk_hsts_db_load(db) || zelk_hashmap_size(db->entries) != entries)
			state.SkipWithError("load failed");
		state.PauseTiming();
		zelk_hsts_db_free(&db);
		state.ResumeTiming();
	}
	rows_per_second(state);
}
BENCHMARK(BM_hsts_load)->Unit(benchmark::kMillisecond);

void BM_hpkp_load(benchmark::State &state)
{
	fixture &f = data();
	for (auto _ : state) {
		zelk_hpkp_db *db = zelk_hpkp_db_init(nullptr, f.hpkp.c_str());
		if (zelk_hpkp_db_load(db) || zelk_hashmap_size(db->entries) != entries)
			state.SkipWithError("load failed");
		state.PauseTiming();
		zelk_hpkp_db_free(&db);
		state.ResumeTiming();
	}
	rows_per_second(state);
}
BENCHMARK(BM_hpkp_load)->Unit(benchmark::kMillisecond);

void fgets_loop(benchmark::State &state, const std::string &file)
{
	for (auto _ : state) {
		FILE *fp = fopen(file.c_str(), "r");
		char line[4096];
		size_t n = 0;
		while (fgets(line, sizeof(line), fp))
			n++;
		fclose(fp);
		benchmark::DoNotOptimize(n);
	}
	rows_per_second(state);
}

void BM_hsts_baseline_fgets(benchmark::State &state)
{
	fgets_loop(state, data().hsts);
}
BENCHMARK(BM_hsts_baseline_fgets)->Unit(benchmark::kMillisecond);

void BM_hpkp_baseline_fgets(benchmark::State &state)
{
	fgets_loop(state, data().hpkp);
}
BENCHMARK(BM_hpkp_baseline_fgets)->Unit(benchmark::kMillisecond);

// Each save reads the file the last one wrote (another version than the one loaded) and merges
// it, then writes the table.
void BM_hsts_save(benchmark::State &state)
{
	fixture &f = data();
	zelk_hsts_db *db = zelk_hsts_db_init(nullptr, f.hsts.c_str());
	zelk_hsts_db_load(db);
	zelk_hsts_db_set_fname(db, f.dir.file("hsts_out").c_str());
	zelk_hsts_db_save(db);
	for (auto _ : state)
		if (zelk_hsts_db_save(db))
			state.SkipWithError("save failed");
	zelk_hsts_db_free(&db);
	rows_per_second(state);
}
BENCHMARK(BM_hsts_save)->Unit(benchmark::kMillisecond);

void BM_hpkp_save(benchmark::State &state)
{
	fixture &f = data();
	zelk_hpkp_db *db = zelk_hpkp_db_init(nullptr, f.hpkp.c_str());
	zelk_hpkp_db_load(db);
	zelk_hpkp_db_set_fname(db, f.dir.file("hpkp_out").c_str());
	zelk_hpkp_db_save(db);
	for (auto _ : state)
		if (zelk_hpkp_db_save(db))
			state.SkipWithError("save failed");
	zelk_hpkp_db_free(&db);
	rows_per_second(state);
}
BENCHMARK(BM_hpkp_save)->Unit(benchmark::kMillisecond);

void fprintf_loop(benchmark::State &state, const char *name, void (*rows)(FILE *))
{
	std::string out = data().dir.file(name);
	for (auto _ : state) {
		FILE *fp = fopen(out.c_str(), "w");
		rows(fp);
		fflush(fp);
		fsync(fileno(fp));
		fclose(fp);
	}
	rows_per_second(state);
}

void BM_hsts_baseline_fprintf_fsync(benchmark::State &state)
{
	fprintf_loop(state, "hsts_baseline", write_hsts_rows);
}
BENCHMARK(BM_hsts_baseline_fprintf_fsync)->Unit(benchmark::kMillisecond);

void BM_hpkp_baseline_fprintf_fsync(benchmark::State &state)
{
	fprintf_loop(state, "hpkp_baseline", write_hpkp_rows);
}
BENCHMARK(BM_hpkp_baseline_fprintf_fsync)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration for the ratios.
class ratio_reporter : public benchmark::ConsoleReporter
{
      public:
	std::map<std::string, double> ms;
	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &r : runs)
			if (!r.error_occurred && r.iterations)
				ms[r.benchmark_name()] = r.GetAdjustedRealTime();
		ConsoleReporter::ReportRuns(runs);
	}
};

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	auto &t = reporter.ms;
	for (const char *s : {"hsts", "hpkp"}) {
		std::string p = std::string("BM_") + s;
		double fgets_ms = t[p + "_baseline_fgets"], fprintf_ms = t[p + "_baseline_fprintf_fsync"];
		if (fgets_ms > 0 && t.count(p + "_load"))
			printf("%s load / fgets: %.2f\n", s, t[p + "_load"] / fgets_ms);
		if (fgets_ms + fprintf_ms > 0 && t.count(p + "_save"))
			printf("%s save / (fgets + fprintf + fsync): %.2f\n", s,
			       t[p + "_save"] / (fgets_ms + fprintf_ms));
	}
	benchmark::Shutdown();
	return 0;
}
