// The store files, in one run: loading and saving 100,000 HSTS entries, 100,000 two-pin sets,
// 100,000 OCSP fingerprints with 100,000 OCSP hosts (two files), and 100,000 TLS sessions of 300
// bytes with 10,000 of 2,000 (both Base64 buffers), each through whole calls of zelk_update_file
// (a save first merges the file it replaces), beside an fgets loop over the same files and an
// fprintf loop that writes the same rows with one fsync per file. Then TLS handshakes to nginx
// on loopback, full beside resumed from the session cache. Prints the ratios at the end: load /
// fgets, save / (fgets + fprintf), full / resumed handshake.
#include "private.h"

#include "http_servers.h"
#include "tempdir.h"
#include "test_pki.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>

namespace
{

constexpr int entries = 100000;
// A fixed time instead of the current one, so the files are the same in each run.
constexpr int64_t created = 1799990000;
const char pin1[] = "d6qzRu9zOECb90Uez27xWltNsj0e1Md7GkYYkVoZWmM=",
           pin2[] = "E9CZ9INDbd+2eRQozYqqbQ2yXLVKB9+xcprMF+44U1g=";

// The flag alternates with the row number: the second row is "h1.example.com 443 1 1799990000
// 31536000".
void write_hsts_rows(FILE *fp)
{
	for (int i = 0; i < entries; i++)
		fprintf(fp, "h%d.example.com %hu %d %lld %lld\n", i, (unsigned short)443, i & 1,
		        (long long)created, 31536000LL);
}

// One entry takes three lines, a host line and two pins. The rates still count entries, in the
// fgets baseline too, so they can be compared.
void write_hpkp_rows(FILE *fp)
{
	for (int i = 0; i < entries; i++)
		fprintf(fp, "h%d.example.com %d %lld %lld\n*sha256 %s\n*sha256 %s\n", i, i & 1,
		        (long long)created, 5184000LL, pin1, pin2);
}

void write_ocsp_rows(FILE *fp)
{
	// Printing the row number as 64 hex digits gives fingerprints of full length that are all
	// distinct; row 255 ends in ff. The first time in each row is 2799993600, far beyond the
	// creation time.
	for (int i = 0; i < entries; i++)
		fprintf(fp, "%064x %lld %lld %d\n", i, (long long)created + 3600 + 1000000000,
		        (long long)created, i & 1);
}

void write_ocsp_host_rows(FILE *fp)
{
	for (int i = 0; i < entries; i++)
		fprintf(fp, "h%d.example.com %lld %lld\n", i, (long long)created + 3600 + 1000000000,
		        (long long)created);
}

// Base64 of 300 and of 2,000 bytes of one pattern.
const std::string &session_b64(size_t n)
{
	static std::string b300, b2000;
	// Any size other than 300 lands in b2000 and, once that is filled, gets its old content back.
	// Callers must therefore pass 300 or 2000. The results are 400 and 2,668 characters long.
	std::string &b = n == 300 ? b300 : b2000;
	if (b.empty()) {
		std::string raw(n, 0);
		for (size_t i = 0; i < n; i++)
			raw[i] = (char)(i * 31 + 7);
		char *t = zelk_base64_encode_alloc(raw.data(), n);
		b = t;
		zelk_free(t);
	}
	return b;
}

constexpr int large_sessions = 10000;

void write_session_rows(FILE *fp)
{
	const std::string &small = session_b64(300), &large = session_b64(2000);
	// The host number runs on through the large rows, so all 110,000 names differ, which the size
	// check in BM_session_load relies on.
	for (int i = 0; i < entries + large_sessions; i++)
		fprintf(fp, "h%d.example.com %lld %lld %s\n", i, (long long)created, 1000000000LL,
		        i < entries ? small.c_str() : large.c_str());
}

struct fixture {
	// Declared first because the initializers of the names below call it, and therefore also
	// destroyed last.
	zelk_test::temp_dir dir;
	// The hosts file must carry this suffix: BM_ocsp_load passes just the first name, yet expects
	// the host names to be loaded as well.
	std::string hsts = dir.file("hsts"), hpkp = dir.file("hpkp"), ocsp = dir.file("ocsp"),
	            ocsp_hosts = ocsp + "_hosts", session = dir.file("session");
	fixture()
	{
		write(hsts, write_hsts_rows);
		write(hpkp, write_hpkp_rows);
		write(ocsp, write_ocsp_rows);
		write(ocsp_hosts, write_ocsp_host_rows);
		write(session, write_session_rows);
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
	// Writes all the files at the first call, even when a filter picks a single benchmark. Callers
	// fetch it before their timed loop.
	static fixture f;
	return f;
}

void rows_per_second(benchmark::State &state, int rows = entries)
{
	// rows is the number for one iteration; the flag makes the library multiply it by the
	// iterations and divide by the time.
	state.counters["rows/s"] = benchmark::Counter(rows, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_hsts_load(benchmark::State &state)
{
	fixture &f = data();
	for (auto _ : state) {
		zelk_hsts_db *db = zelk_hsts_db_init(nullptr, f.hsts.c_str());
		// All hosts in the file are distinct, so a smaller table means that rows were rejected,
		// and the run is reported as an error rather than as a fast load.
		if (zelk_hsts_db_load(db) || zelk_hashmap_size(db->entries) != entries)
			state.SkipWithError("load failed");
		// Freeing the table is left out, so the time covers creating the database and filling it.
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

void BM_ocsp_load(benchmark::State &state)
{
	fixture &f = data();
	for (auto _ : state) {
		zelk_ocsp_db *db = zelk_ocsp_db_init(nullptr, f.ocsp.c_str());
		// One load call reads both files and fills two tables, hence two size checks and a rate
		// over twice the entries.
		if (zelk_ocsp_db_load(db) || zelk_hashmap_size(db->fingerprints) != entries ||
		    zelk_hashmap_size(db->hostnames) != entries)
			state.SkipWithError("load failed");
		state.PauseTiming();
		zelk_ocsp_db_free(&db);
		state.ResumeTiming();
	}
	rows_per_second(state, 2 * entries);
}
BENCHMARK(BM_ocsp_load)->Unit(benchmark::kMillisecond);

void BM_session_load(benchmark::State &state)
{
	fixture &f = data();
	for (auto _ : state) {
		// Unlike the other stores, this one gets its file name with each load and save call, not
		// when it is created.
		zelk_tls_session_db *db = zelk_tls_session_db_init(nullptr);
		if (zelk_tls_session_db_load(db, f.session.c_str()) ||
		    zelk_hashmap_size(db->entries) != entries + large_sessions)
			state.SkipWithError("load failed");
		state.PauseTiming();
		zelk_tls_session_db_free(&db);
		state.ResumeTiming();
	}
	rows_per_second(state, entries + large_sessions);
}
BENCHMARK(BM_session_load)->Unit(benchmark::kMillisecond);

void fgets_loop(benchmark::State &state, const std::string &file, const std::string &second = "",
                int rows = entries)
{
	for (auto _ : state) {
		size_t n = 0;
		// An empty second name means that there is one file only, and it is skipped.
		for (const std::string *name : {&file, &second}) {
			if (name->empty())
				continue;
			FILE *fp = fopen(name->c_str(), "r");
			// Must hold the longest row, so that one fgets call reads one row. The large sessions
			// come to about 2,700 bytes.
			char line[4096];
			while (fgets(line, sizeof(line), fp))
				n++;
			fclose(fp);
		}
		benchmark::DoNotOptimize(n);
	}
	rows_per_second(state, rows);
}

void BM_ocsp_baseline_fgets(benchmark::State &state)
{
	fgets_loop(state, data().ocsp, data().ocsp_hosts, 2 * entries);
}
BENCHMARK(BM_ocsp_baseline_fgets)->Unit(benchmark::kMillisecond);

void BM_session_baseline_fgets(benchmark::State &state)
{
	fgets_loop(state, data().session, "", entries + large_sessions);
}
BENCHMARK(BM_session_baseline_fgets)->Unit(benchmark::kMillisecond);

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
	// Redirects the saves to another file, so that the input in the fixture stays as written for
	// the other benchmarks.
	zelk_hsts_db_set_fname(db, f.dir.file("hsts_out").c_str());
	// An untimed save creates the output file, so the first timed save already finds one to merge,
	// like all later ones.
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

void BM_ocsp_save(benchmark::State &state)
{
	fixture &f = data();
	zelk_ocsp_db *db = zelk_ocsp_db_init(nullptr, f.ocsp.c_str());
	zelk_ocsp_db_load(db);
	// One name stands for both files here too, so the fixture's host file is spared along with the
	// fingerprints.
	zelk_ocsp_db_set_fname(db, f.dir.file("ocsp_out").c_str());
	zelk_ocsp_db_save(db);
	for (auto _ : state)
		if (zelk_ocsp_db_save(db))
			state.SkipWithError("save failed");
	zelk_ocsp_db_free(&db);
	rows_per_second(state, 2 * entries);
}
BENCHMARK(BM_ocsp_save)->Unit(benchmark::kMillisecond);

void BM_session_save(benchmark::State &state)
{
	fixture &f = data();
	zelk_tls_session_db *db = zelk_tls_session_db_init(nullptr);
	zelk_tls_session_db_load(db, f.session.c_str());
	std::string out = f.dir.file("session_out");
	// The untimed first save again, here with the output name given directly in the call.
	zelk_tls_session_db_save(db, out.c_str());
	for (auto _ : state)
		if (zelk_tls_session_db_save(db, out.c_str()))
			state.SkipWithError("save failed");
	zelk_tls_session_db_free(&db);
	rows_per_second(state, entries + large_sessions);
}
BENCHMARK(BM_session_save)->Unit(benchmark::kMillisecond);

void fprintf_loop(benchmark::State &state, const char *name, void (*rows)(FILE *),
                  void (*more)(FILE *) = nullptr, int count = entries)
{
	std::string out = data().dir.file(name);
	for (auto _ : state) {
		// With two writers, both use the same name in turn, and the second truncates what the
		// first wrote. The cost is still that of two files, each with its own fsync.
		for (auto write : {rows, more}) {
			if (!write)
				continue;
			FILE *fp = fopen(out.c_str(), "w");
			write(fp);
			// fsync knows nothing of the stdio buffer, so the buffered rows have to be handed to
			// the kernel first.
			fflush(fp);
			fsync(fileno(fp));
			fclose(fp);
		}
	}
	rows_per_second(state, count);
}

void BM_ocsp_baseline_fprintf_fsync(benchmark::State &state)
{
	fprintf_loop(state, "ocsp_baseline", write_ocsp_rows, write_ocsp_host_rows, 2 * entries);
}
BENCHMARK(BM_ocsp_baseline_fprintf_fsync)->Unit(benchmark::kMillisecond);

void BM_session_baseline_fprintf_fsync(benchmark::State &state)
{
	fprintf_loop(state, "session_baseline", write_session_rows, nullptr, entries + large_sessions);
}
BENCHMARK(BM_session_baseline_fprintf_fsync)->Unit(benchmark::kMillisecond);

// ---- handshakes ----

struct tls_target {
	// Declared before nginx, whose initializer takes the certificate chain and key from it.
	const zelk_test::test_pki &pki = zelk_test::test_pki::get();
	zelk_test::nginx_server nginx{
	        zelk_test::nginx_server::options{1000, pki.localhost.chain, pki.localhost.key},
	        "ssl_session_cache shared:zelk:1m;"};
	tls_target()
	{
		zelk_ssl_set_config_string(ZELK_SSL_CA_DIRECTORY, "");
		// The server's certificate comes from the test PKI, so its root has to be configured as
		// CA. These settings are global rather than per connection, so they are made once, when
		// the target is first used.
		zelk_ssl_set_config_string(ZELK_SSL_CA_CERTIFICATE, pki.root.c_str());
		zelk_ssl_set_config_string(ZELK_SSL_ALPN, "http/1.1");
	}
};

tls_target &target()
{
	static tls_target t;
	return t;
}

// Reset before each timed loop, because the library may call a benchmark function several times
// while it looks for a suitable iteration count.
int resumed_count;
void count_resumed(zelk_tls_stats_data *s, void *)
{
	resumed_count += s->resumed;
}

// One connection: handshake, and with read set one request answered (so a TLS 1.3 ticket
// comes in).
bool handshake(uint16_t port, bool read)
{
	zelk_tcp *tcp = zelk_tcp_init();
	zelk_tcp_set_ssl(tcp, true);
	// The connection goes to the numeric address, so the name that the certificate is issued for
	// has to be given separately.
	zelk_tcp_set_ssl_hostname(tcp, "localhost");
	zelk_tcp_set_connect_timeout(tcp, 5000);
	zelk_tcp_set_timeout(tcp, 5000);
	bool ok = zelk_tcp_connect(tcp, "127.0.0.1", port) == 0;
	if (ok && read) {
		const char req[] = "GET /missing HTTP/1.1\r\nHost: localhost\r\n\r\n";
		char buf[4096];
		// The size without the terminating null is what must go out. Any answer at all will do, so
		// one successful read is enough and the status is not looked at.
		ok = zelk_tcp_write(tcp, req, sizeof(req) - 1) == (ssize_t)sizeof(req) - 1 &&
		     zelk_tcp_read(tcp, buf, sizeof(buf)) > 0;
	}
	// Reached on success and failure alike. Closing the connection is thus part of each measured
	// handshake.
	zelk_tcp_deinit(&tcp);
	return ok;
}

void handshakes(benchmark::State &state, bool resume)
{
	tls_target &t = target();
	if (!t.pki.ok() || !t.nginx.ok()) {
		state.SkipWithError("no nginx or PKI");
		return;
	}
	zelk_tls_session_db *cache = zelk_tls_session_db_init(nullptr);
	// A null cache in the full case leaves nothing to resume from.
	zelk_ssl_set_config_object(ZELK_SSL_SESSION_CACHE, resume ? cache : nullptr);
	// Puts a session into the cache before timing starts. The callback is installed afterwards, so
	// this full handshake is not reported to it.
	if (resume && !handshake(t.nginx.port(), true))
		state.SkipWithError("first handshake failed");
	resumed_count = 0;
	zelk_ssl_set_stats_callback_tls(count_resumed, nullptr);
	for (auto _ : state)
		if (!handshake(t.nginx.port(), false))
			state.SkipWithError("handshake failed");
	zelk_ssl_set_stats_callback_tls(nullptr, nullptr);
	// Shows whether the run measured what its name says: 0 for full handshakes, the iteration
	// count if each one was resumed.
	state.counters["resumed"] = resumed_count;
	state.counters["handshakes/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
	// The global configuration still refers to the cache, so it is detached before the cache is
	// freed.
	zelk_ssl_set_config_object(ZELK_SSL_SESSION_CACHE, nullptr);
	zelk_tls_session_db_free(&cache);
}

void BM_handshake_full(benchmark::State &state)
{
	handshakes(state, false);
}
BENCHMARK(BM_handshake_full)->Unit(benchmark::kMicrosecond);

void BM_handshake_resumed(benchmark::State &state)
{
	handshakes(state, true);
}
BENCHMARK(BM_handshake_resumed)->Unit(benchmark::kMicrosecond);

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
	// The key is the full benchmark name. Options such as Iterations or UseRealTime add a suffix
	// to it, and main would then no longer find the entry. A later run of the same name replaces
	// the earlier value.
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
	for (const char *s : {"hsts", "hpkp", "ocsp", "session"}) {
		std::string p = std::string("BM_") + s;
		// A benchmark that was filtered out or failed has no entry, and the lookup then yields 0.
		// The conditions below skip its ratio, which also avoids dividing by zero.
		double fgets_ms = t[p + "_baseline_fgets"], fprintf_ms = t[p + "_baseline_fprintf_fsync"];
		if (fgets_ms > 0 && t.count(p + "_load"))
			printf("%s load / fgets: %.2f\n", s, t[p + "_load"] / fgets_ms);
		// A save reads the old file and writes a new one, so it is set against the sum of both
		// loops: 60 ms beside 10 + 20 ms prints 2.00.
		if (fgets_ms + fprintf_ms > 0 && t.count(p + "_save"))
			printf("%s save / (fgets + fprintf + fsync): %.2f\n", s,
			       t[p + "_save"] / (fgets_ms + fprintf_ms));
	}
	// Here the slower case is divided by the faster one, so the number tells how many times longer
	// a full handshake takes.
	if (t["BM_handshake_resumed"] > 0 && t.count("BM_handshake_full"))
		printf("handshake full / resumed: %.2f\n",
		       t["BM_handshake_full"] / t["BM_handshake_resumed"]);
	benchmark::Shutdown();
	return 0;
}
