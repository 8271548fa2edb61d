// Link conversion of a saved tree: 500 pages of about 24 KiB with 100 links each (40 relative
// links to saved pages, which stay, 40 absolute links to saved pages, which become relative,
// 20 links to pages never saved, which become absolute), every page rewritten, beside reading
// each page and writing it back whole through a temporary file and a rename, on one thread.
// Conversion runs on one and on five threads. Prints the ratios and the heap kept per
// remembered page.
#include "blacklist.h"
#include "convert.h"
#include "options.h"
#include "run.h"

#include "tempdir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <malloc.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int pages = 500, links = 100;

struct tree {
	zelk_test::temp_dir dir;
	std::vector<std::string> names, texts;
	double kept_per_page = 0;

	tree()
	{
		config.local_encoding = "utf-8";
		config.recursive = true;
		config.convert_links = true;
		config.directory_prefix = dir.path().c_str();
		zelk_thread_mutex_init(&conversion_mutex);
		blacklist_init();
		mkdir(dir.file("h").c_str(), 0755);
		for (int d = 0; d < 10; d++)
			mkdir(dir.file("h/d" + std::to_string(d)).c_str(), 0755);
		std::string filler(200, 'x');
		for (int i = 0; i < pages; i++) {
			std::string html = "<html><head><title>page</title></head><body>\n";
			for (int k = 0; k < links; k++) {
				int j = (i * 7 + k * 13) % pages;
				std::string target =
				        "d" + std::to_string(j % 10) + "/p" + std::to_string(j) + ".html";
				if (k < 40)
					html += "<p>" + filler + " <a href=\"../" + target + "\">l</a></p>\n";
				else if (k < 80)
					html += "<p>" + filler + " <a href=\"http://h/" + target +
					        "\">l</a></p>\n";
				else
					html += "<p>" + filler + " <img src=\"missing" + std::to_string(k) +
					        ".png\"></p>\n";
			}
			html += "</body></html>\n";
			names.push_back(dir.file("h/d" + std::to_string(i % 10) + "/p" + std::to_string(i) +
			                         ".html"));
			texts.push_back(html);
		}
		restore();
		// the run knew every saved page
		for (int i = 0; i < pages; i++) {
			std::string url =
			        "http://h/d" + std::to_string(i % 10) + "/p" + std::to_string(i) + ".html";
			blacklist_add(zelk_iri_parse(url.c_str(), "utf-8"));
		}
		size_t before = mallinfo2().uordblks;
		for (int i = 0; i < pages; i++) {
			zelk_html_parse_result *result =
			        zelk_html_get_urls_inline(texts[i].c_str(), nullptr, nullptr);
			conversion_source source =
			        conversion_offsets(result, texts[i].data(), texts[i].size());
			std::string url =
			        "http://h/d" + std::to_string(i % 10) + "/p" + std::to_string(i) + ".html";
			zelk_iri *base = zelk_iri_parse(url.c_str(), "utf-8");
			remember_for_conversion(names[i].c_str(), base, 1, "utf-8", result, source);
			zelk_iri_free(&base);
		}
		kept_per_page = (double)(mallinfo2().uordblks - before) / pages;
	}

	void restore() const
	{
		for (int i = 0; i < pages; i++) {
			FILE *fp = fopen(names[i].c_str(), "wb");
			fwrite(texts[i].data(), 1, texts[i].size(), fp);
			fclose(fp);
		}
	}
};

tree &the_tree()
{
	static tree t;
	return t;
}

// On the number of threads given.
void BM_convert_links(benchmark::State &state)
{
	tree &t = the_tree();
	config.max_threads = int(state.range(0));
	for (auto _ : state) {
		state.PauseTiming();
		t.restore();
		state.ResumeTiming();
		convert_links();
	}
	state.counters["pages/s"] = benchmark::Counter(pages, benchmark::Counter::kIsIterationInvariantRate);
	state.counters["kept bytes/page"] = t.kept_per_page;
}
BENCHMARK(BM_convert_links)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

// The same files read and written back whole, each through a temporary file and a rename.
void BM_baseline_read_rewrite(benchmark::State &state)
{
	tree &t = the_tree();
	std::vector<char> data(1 << 20);
	for (auto _ : state) {
		state.PauseTiming();
		t.restore();
		state.ResumeTiming();
		for (const std::string &name : t.names) {
			int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
			ssize_t n = read(fd, data.data(), data.size());
			close(fd);
			std::string tmp = name + "XXXXXX";
			int out = mkostemp(tmp.data(), O_CLOEXEC);
			if (n <= 0 || out < 0 || write(out, data.data(), (size_t)n) != n || close(out) ||
			    rename(tmp.c_str(), name.c_str())) {
				state.SkipWithError("rewrite failed");
				return;
			}
		}
	}
	state.counters["pages/s"] = benchmark::Counter(pages, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_baseline_read_rewrite)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration for the ratio.
class ratio_reporter : public benchmark::ConsoleReporter
{
      public:
	std::map<std::string, double> ms;
	void ReportRuns(const std::vector<Run> &runs) override
	{
		// with repetitions the median stands for the benchmark
		for (const Run &r : runs)
			if (!r.error_occurred && r.iterations &&
			    (r.run_type != Run::RT_Aggregate || r.aggregate_name == "median"))
				ms[r.run_name.function_name +
				   (r.run_name.args.empty() ? "" : "/" + r.run_name.args)] =
				        r.GetAdjustedRealTime();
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
	for (const char *threads : {"1", "5"})
		if (t["BM_baseline_read_rewrite"] > 0 && t.count(std::string("BM_convert_links/") + threads))
			printf("convert_links on %s thread(s) / read and rewrite on one: %.2f\n", threads,
			       t[std::string("BM_convert_links/") + threads] / t["BM_baseline_read_rewrite"]);
	printf("heap kept per remembered page (%d links): %.0f bytes\n", links, the_tree().kept_per_page);
	benchmark::Shutdown();
	return 0;
}
