// Mirroring a 5,000-page generated site (5,003 files) from nginx on loopback: zelk2 -r -l inf at
// one and five threads beside httrack with five connections, each a whole process. Wall time is
// the benchmark's time; peak RSS (wait4) and the files saved are counters. After the runs a
// summary gives the medians, the 1-to-5 speed-up and the ratios to httrack.
#include "http_servers.h"
#include "site_gen.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

namespace
{

using zelk_test::nginx_server;

constexpr int site_pages = 5000;

// Starts the server and fills it on the first call, before any run is timed. If it did not start,
// no site is generated and measure() reports the error. The object is on the heap and main deletes
// it last, so nothing may call this afterwards.
nginx_server &site_server()
{
	static nginx_server *nginx = [] {
		nginx_server::options nopt;
		// nginx closes a connection after this many requests; the number is far above the 5,003
		// files, so no run loses a connection to the limit.
		nopt.keepalive_requests = 1000000;
		auto *n = new nginx_server(nopt);
		if (n->ok()) {
			zelk_test::site_options opt;
			opt.pages = site_pages;
			opt.dirs = 50;
			// The pages are generated for the server's own address, so the port must be known
			// first.
			zelk_test::generated_site site(opt, "http://127.0.0.1:" + std::to_string(n->port()));
			for (auto &f : site.files())
				n->put(f.path, f.content);
		}
		return n;
	}();
	return *nginx;
}

// The status stays -1 when the process could not be forked or waited for, which measure() takes as
// a failure.
struct outcome {
	double seconds = 0;
	long peak_rss_kib = 0;
	double cpu_seconds = 0; // user and system time of the run's process
	long files = 0;
	int status = -1;
};

// Runs one command in dir and measures it from just before the fork until it has been reaped, so
// process start and exit are part of the time.
outcome run(const std::vector<std::string> &argv, const std::string &dir)
{
	outcome o;
	std::vector<char *> args;
	// The pointers borrow from argv, and those in env from home and rc; these strings must live
	// until execve. The null at the end closes the array, as execve requires.
	for (auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	std::string home = "HOME=" + dir, rc = "SYSTEM_ZELK2RC=" + dir + "/system-zelk2rc";
	// The child gets this environment alone. HOME is the run's own directory and the system
	// configuration is an empty file, so the settings of the user running the benchmark stay out.
	char *env[] = {const_cast<char *>("PATH=/usr/bin:/bin"), const_cast<char *>(home.c_str()),
	               const_cast<char *>(rc.c_str()), const_cast<char *>("LC_ALL=C.UTF-8"), nullptr};
	zelk_test::servers_detail::write_file(dir + "/system-zelk2rc", "");
	auto start = std::chrono::steady_clock::now();
	pid_t pid = fork();
	if (pid == 0) {
		// A failed chdir and a failed execve both end in 127. _exit is used so that the child does
		// not flush stdio buffers or run exit handlers copied from the benchmark.
		if (chdir(dir.c_str()) != 0)
			_exit(127);
		int null = open("/dev/null", O_RDWR);
		dup2(null, 0);
		dup2(null, 1);
		dup2(null, 2);
		execve(args[0], args.data(), env);
		_exit(127);
	}
	int status = 0;
	rusage ru{};
	// wait4 gives the usage of this one child, whereas RUSAGE_CHILDREN would give the largest RSS
	// of all children so far.
	if (pid > 0 && wait4(pid, &status, 0, &ru) == pid) {
		// A signal is reported as a shell does it: signal 9 gives 137.
		o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		o.peak_rss_kib = ru.ru_maxrss;
		o.cpu_seconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
		                double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
	}
	o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	return o;
}

// Regular files below dir, leaving out what a tool keeps for itself.
long count_files(const std::string &dir)
{
	long n = 0;
	for (auto &e : std::filesystem::recursive_directory_iterator(dir))
		n += e.is_regular_file();
	return n;
}

// Keyed by the name given to measure(), such as "zelk2 5"; main looks the runs up by the same
// text, so the two must agree.
std::map<std::string, std::vector<outcome>> &results()
{
	static std::map<std::string, std::vector<outcome>> r;
	return r;
}

// Runs the command once per iteration, each in a new scratch directory. command returns the
// arguments and the directory in which the tool saves the site; the files there are counted before
// the scratch directory goes out of scope.
template <class Command> void measure(benchmark::State &state, const std::string &name, Command command)
{
	nginx_server &nginx = site_server();
	if (!nginx.ok()) {
		state.SkipWithError(nginx.error().c_str());
		return;
	}
	for (auto _ : state) {
		zelk_test::scratch_dir dir;
		auto [argv, saved_below] = command(nginx, dir.path());
		outcome o = run(argv, dir.path());
		o.files = std::filesystem::exists(saved_below) ? count_files(saved_below) : 0;
		// Statuses 0 and 8 count as a finished run. With another one, such as 127 or -1, the
		// benchmark stops and the run does not reach results().
		if (o.status != 0 && o.status != 8) {
			state.SkipWithError(("exit status " + std::to_string(o.status)).c_str());
			return;
		}
		// The benchmarks are registered with UseManualTime, so this is the time they report.
		state.SetIterationTime(o.seconds);
		state.counters["peak_rss_kib"] = double(o.peak_rss_kib);
		state.counters["files"] = double(o.files);
		state.counters["cpu_s"] = o.cpu_seconds;
		results()[name].push_back(o);
	}
}

// zelk2 mirroring the site with threads and the extra options given ("{dir}" in one stands for
// the run's directory), named for the results.
void mirror(benchmark::State &state, const std::string &name, std::vector<std::string> extra)
{
	int threads = int(state.range(0));
	measure(state, name + std::to_string(threads),
	        [threads, extra](nginx_server &n, const std::string &d) {
		        std::vector<std::string> argv = {ZELK2_BINARY,
		                                         "-q",
		                                         "-r",
		                                         "-l",
		                                         "inf",
		                                         "-nH",
		                                         "--max-threads=" + std::to_string(threads)};
		        // e is a copy, so the placeholder stays in extra for the next run. With d =
		        // /tmp/x, csv:{dir}/site.csv becomes csv:/tmp/x/site.csv; just the first
		        // placeholder in an option is replaced.
		        for (std::string e : extra) {
			        if (size_t at = e.find("{dir}"); at != std::string::npos)
				        e.replace(at, 5, d);
			        argv.push_back(e);
		        }
		        // The site goes to out, so statistics files and the configuration file, which are
		        // in d itself, are not counted.
		        for (const std::string &e : {std::string("-P"), d + "/out", n.url("index.html")})
			        argv.push_back(e);
		        return std::make_pair(argv, d + "/out");
	        });
}

void zelk2(benchmark::State &state)
{
	mirror(state, "zelk2 ", {});
}

// The same mirror with the site and server statistics written as csv, to show what they cost.
void zelk2_stats(benchmark::State &state)
{
	mirror(state, "zelk2 stats ",
	       {"--stats-site=csv:{dir}/site.csv", "--stats-server=csv:{dir}/server.csv"});
}

// The same mirror with its links converted at the end.
void zelk2_convert(benchmark::State &state)
{
	mirror(state, "zelk2 convert ", {"-k"});
}

void httrack(benchmark::State &state)
{
	std::string binary = zelk_test::servers_detail::find_binary("httrack");
	if (binary.empty()) {
		// Without the binary no outcome is stored; main then prints zeros for it and leaves out
		// the comparison line.
		state.SkipWithError("httrack not found: install httrack (scripts/install-deps)");
		return;
	}
	measure(state, "httrack", [binary](nginx_server &n, const std::string &d) {
		std::vector<std::string> argv = {
		        binary, n.url("index.html"),         "-O",           d + "/out",
		        "-q",   "--disable-security-limits", "--max-rate=0", "-%c0",
		        "-c5"};
		// it saves below a directory named after host and port, beside its own cache and index
		return std::make_pair(argv, d + "/out/127.0.0.1_" + std::to_string(n.port()));
	});
}

// One iteration is one whole process; the three repetitions give main three outcomes per name.
BENCHMARK(zelk2)->Arg(1)->Arg(5)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(
        benchmark::kMillisecond);
BENCHMARK(zelk2_stats)->Arg(5)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(zelk2_convert)
        ->Arg(5)
        ->Iterations(1)
        ->Repetitions(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
BENCHMARK(httrack)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Takes the median of each figure by itself, so the result may combine values from different runs.
// With three runs it is index 1 of the sorted values; with four it would be index 2, the upper of
// the middle two. No runs give an outcome of zeros.
outcome median(std::vector<outcome> v)
{
	outcome m;
	if (v.empty())
		return m;
	auto mid = [&v](auto field) {
		std::vector<double> x;
		for (auto &o : v)
			x.push_back(double(o.*field));
		std::sort(x.begin(), x.end());
		return x[x.size() / 2];
	};
	m.seconds = mid(&outcome::seconds);
	m.peak_rss_kib = long(mid(&outcome::peak_rss_kib));
	m.files = long(mid(&outcome::files));
	m.cpu_seconds = mid(&outcome::cpu_seconds);
	return m;
}

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	auto &r = results();
	// Looking up a name that has no runs adds an empty entry, and its median is all zeros. The
	// checks on seconds below keep such medians from being divided by.
	outcome one = median(r["zelk2 1"]), five = median(r["zelk2 5"]), ht = median(r["httrack"]);
	outcome stats = median(r["zelk2 stats 5"]), convert = median(r["zelk2 convert 5"]);
	printf("\nmedians of three, %d-page site:\n", site_pages);
	for (auto &[name, o] : {std::pair{"zelk2 1 thread ", one},
	                        {"zelk2 5 threads", five},
	                        {"zelk2 5 + stats", stats},
	                        {"zelk2 5 + -k   ", convert},
	                        {"httrack -c5   ", ht}})
		printf("  %s  %8.3f s  cpu %7.3f s  peak RSS %7ld KiB  %ld files\n", name, o.seconds,
		       o.cpu_seconds, o.peak_rss_kib, o.files);
	if (five.seconds > 0 && ht.seconds > 0)
		printf("  speed-up 1 to 5 threads %.2fx; 5 threads / httrack: time %.2f, peak RSS %.2f\n",
		       one.seconds / five.seconds, five.seconds / ht.seconds,
		       double(five.peak_rss_kib) / double(ht.peak_rss_kib ? ht.peak_rss_kib : 1));
	if (five.seconds > 0 && stats.seconds > 0)
		printf("  site and server statistics at 5 threads: time %.2fx, cpu %.2fx, peak RSS %.2fx\n",
		       stats.seconds / five.seconds,
		       stats.cpu_seconds / (five.cpu_seconds ? five.cpu_seconds : 1),
		       double(stats.peak_rss_kib) / double(five.peak_rss_kib ? five.peak_rss_kib : 1));
	if (five.seconds > 0 && convert.seconds > 0)
		printf("  link conversion at 5 threads: time %.2fx, peak RSS %.2fx; time / httrack %.2f\n",
		       convert.seconds / five.seconds,
		       double(convert.peak_rss_kib) / double(five.peak_rss_kib ? five.peak_rss_kib : 1),
		       ht.seconds > 0 ? convert.seconds / ht.seconds : 0.0);
	delete &site_server();
	return 0;
}
