// The cookie store, in one run: 10,000 cookies over 1,000 domains asked for the headers of
// 100,000 URLs,
// - on 1 and 8 threads, beside a floor: a bare scan of every cookie's domain suffix and path
//   prefix, with no lock and no allocation;
// - libcurl with the same cookies fetching the URLs through a loopback nginx proxy that answers
//   204 on one connection: without cookies (0), with the jar as CURLOPT_COOKIEFILE (1), and with
//   the jar's rows handed over once through CURLOPT_COOKIELIST (2); the difference to 0 is its
//   cookie engine's cost per request;
// - loading and saving 100,000 cookies, sorted and shuffled, beside an fgets loop and an fprintf
//   loop with one fsync over the same file.
#include "private.h"

#include "http_servers.h"
#include "tempdir.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr int domains = 1000, cookies_per_domain = 10, url_count = 100000;

struct fixture {
	zelk_test::temp_dir dir;
	zelk_cookie_db *db = nullptr;
	std::vector<zelk_iri *> iris;
	std::vector<std::string> urls;
	std::string jar;                      // the 10,000 cookies as a cookie file
	std::string big_sorted, big_shuffled; // 100,000 cookies

	fixture()
	{
		db = zelk_cookie_db_init(nullptr);
		std::mt19937 rng(42);
		const char *paths[] = {"/", "/a", "/a/b", "/c/"};
		for (int d = 0; d < domains; d++) {
			std::string site = "site" + std::to_string(d) + ".com";
			for (int k = 0; k < cookies_per_domain; k++) {
				std::string url = "http://" + std::string(k < 5 ? "www." : "") + site + "/x";
				std::string sc = "c" + std::to_string(k) + "=value" + std::to_string(d) +
				                 "; Max-Age=100000; Path=" + paths[k % 4];
				if (k >= 5 && k < 8)
					sc += "; Domain=" + site;
				store(url.c_str(), sc.c_str());
			}
		}
		const char *hosts[] = {"www.", "", "x.y."};
		const char *url_paths[] = {"/", "/a/x", "/a/b/c", "/z", "/c/d"};
		for (int i = 0; i < url_count; i++) {
			std::string url = std::string("http://") + hosts[rng() % 3] + "site" +
			                  std::to_string(rng() % domains) + ".com" + url_paths[rng() % 5];
			urls.push_back(url);
			iris.push_back(zelk_iri_parse(url.c_str(), nullptr));
		}
		jar = dir.file("jar.txt");
		zelk_cookie_db_save(db, jar.c_str());

		zelk_cookie_db *big = zelk_cookie_db_init(nullptr);
		for (int i = 0; i < 100000; i++) {
			std::string sc = "n" + std::to_string(i % 10) + "=" + std::string(20, 'v') +
			                 "; Max-Age=100000";
			std::string url = "http://h" + std::to_string(i / 10) + ".example.com/p/q";
			zelk_iri *iri = zelk_iri_parse(url.c_str(), nullptr);
			zelk_cookie *c;
			zelk_cookie_parse_setcookie(sc.c_str(), &c);
			zelk_cookie_normalize(iri, c);
			zelk_cookie_store_cookie(big, c);
			zelk_iri_free(&iri);
		}
		big_sorted = dir.file("big_sorted.txt");
		zelk_cookie_db_save(big, big_sorted.c_str());
		zelk_cookie_db_free(&big);
		std::string text = zelk_test::temp_dir::read(big_sorted);
		std::vector<std::string> lines;
		size_t body = text.find("\n\n") + 2;
		for (size_t pos = body; pos < text.size();) {
			size_t nl = text.find('\n', pos);
			lines.push_back(text.substr(pos, nl - pos + 1));
			pos = nl + 1;
		}
		std::shuffle(lines.begin(), lines.end(), rng);
		std::string shuffled = text.substr(0, body);
		for (auto &l : lines)
			shuffled += l;
		big_shuffled = dir.write("big_shuffled.txt", shuffled);
	}
	void store(const char *url, const char *set_cookie)
	{
		zelk_iri *iri = zelk_iri_parse(url, nullptr);
		zelk_cookie *c;
		zelk_cookie_parse_setcookie(set_cookie, &c);
		zelk_cookie_normalize(iri, c);
		zelk_cookie_store_cookie(db, c);
		zelk_iri_free(&iri);
	}
};

fixture &data()
{
	static fixture f;
	return f;
}

void BM_header(benchmark::State &state)
{
	fixture &f = data();
	size_t i = (size_t)state.thread_index() * 7919, found = 0;
	for (auto _ : state) {
		char *h = zelk_cookie_create_request_header(f.db, f.iris[i++ % f.iris.size()]);
		found += h != nullptr;
		zelk_free(h);
	}
	benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_header)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kNanosecond);

// The floor: every cookie's domain and path tested by suffix and prefix, nothing else.
void BM_header_floor_bare_scan(benchmark::State &state)
{
	fixture &f = data();
	struct entry {
		std::string domain, path;
	};
	std::vector<entry> table;
	for (int i = 0; i < zelk_vector_size(f.db->cookies); i++) {
		auto c = static_cast<zelk_cookie *>(zelk_vector_get(f.db->cookies, i));
		table.push_back({c->domain, c->path});
	}
	size_t i = 0, found = 0;
	for (auto _ : state) {
		const zelk_iri *iri = f.iris[i++ % f.iris.size()];
		std::string_view host = iri->host, path = iri->path ? iri->path : "";
		for (const entry &e : table)
			if (host.ends_with(e.domain) && path.starts_with(std::string_view(e.path).substr(1)))
				found++;
	}
	benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_header_floor_bare_scan)->Unit(benchmark::kNanosecond);

// libcurl through a proxy that answers every request itself; the argument says how it gets the jar.
void BM_libcurl_request(benchmark::State &state)
{
	fixture &f = data();
	zelk_test::nginx_server::options opt;
	opt.keepalive_requests = 1000000;
	static zelk_test::nginx_server proxy(opt, "location / { return 204; }");
	if (!proxy.ok()) {
		state.SkipWithError(proxy.error().c_str());
		return;
	}
	CURL *curl = curl_easy_init();
	std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
	curl_easy_setopt(curl, CURLOPT_PROXY, proxy_url.c_str());
	curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
	if (state.range(0) == 1) {
		curl_easy_setopt(curl, CURLOPT_COOKIEFILE, f.jar.c_str());
	} else if (state.range(0) == 2) {
		// the same rows handed over once, as libcurl reads a jar file again at every transfer
		curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
		std::string text = zelk_test::temp_dir::read(f.jar);
		for (size_t pos = 0; pos < text.size();) {
			size_t nl = text.find('\n', pos);
			std::string line = text.substr(pos, nl - pos);
			pos = nl + 1;
			if (!line.empty() && line[0] != '#')
				curl_easy_setopt(curl, CURLOPT_COOKIELIST, line.c_str());
		}
	}
	size_t i = 0;
	for (auto _ : state) {
		curl_easy_setopt(curl, CURLOPT_URL, f.urls[i++ % f.urls.size()].c_str());
		if (curl_easy_perform(curl) != CURLE_OK) {
			state.SkipWithError("curl_easy_perform failed");
			break;
		}
	}
	curl_easy_cleanup(curl);
}
BENCHMARK(BM_libcurl_request)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->MinTime(2);

// ---- the file ----

void BM_load(benchmark::State &state)
{
	fixture &f = data();
	const std::string &file = state.range(0) ? f.big_shuffled : f.big_sorted;
	for (auto _ : state) {
		zelk_cookie_db *db = zelk_cookie_db_init(nullptr);
		if (zelk_cookie_db_load(db, file.c_str()) || zelk_vector_size(db->cookies) != 100000)
			state.SkipWithError("load failed");
		state.PauseTiming();
		zelk_cookie_db_free(&db);
		state.ResumeTiming();
	}
	state.SetLabel(state.range(0) ? "shuffled" : "sorted");
}
BENCHMARK(BM_load)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_load_baseline_fgets(benchmark::State &state)
{
	fixture &f = data();
	for (auto _ : state) {
		FILE *fp = fopen(f.big_sorted.c_str(), "r");
		char line[4096];
		size_t n = 0;
		while (fgets(line, sizeof(line), fp))
			n++;
		fclose(fp);
		benchmark::DoNotOptimize(n);
	}
}
BENCHMARK(BM_load_baseline_fgets)->Unit(benchmark::kMillisecond);

void BM_save(benchmark::State &state)
{
	fixture &f = data();
	zelk_cookie_db *db = zelk_cookie_db_init(nullptr);
	zelk_cookie_db_load(db, (state.range(0) ? f.big_shuffled : f.big_sorted).c_str());
	std::string out = f.dir.file("out.txt");
	for (auto _ : state) {
		state.PauseTiming();
		unlink(out.c_str());
		state.ResumeTiming();
		if (zelk_cookie_db_save(db, out.c_str()))
			state.SkipWithError("save failed");
	}
	zelk_cookie_db_free(&db);
	state.SetLabel(state.range(0) ? "loaded shuffled" : "loaded sorted");
}
BENCHMARK(BM_save)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_save_baseline_fprintf_fsync(benchmark::State &state)
{
	fixture &f = data();
	std::string out = f.dir.file("out_baseline.txt");
	std::string value(20, 'v');
	for (auto _ : state) {
		FILE *fp = fopen(out.c_str(), "w");
		for (int i = 0; i < 100000; i++)
			fprintf(fp, "%sh%d.example.com\t%s\t%s\t%s\t%lld\tn%d\t%s\n", "", i / 10, "FALSE",
			        "/p", "FALSE", 1800000000LL, i % 10, value.c_str());
		fflush(fp);
		fsync(fileno(fp));
		fclose(fp);
	}
}
BENCHMARK(BM_save_baseline_fprintf_fsync)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	curl_global_init(CURL_GLOBAL_DEFAULT);
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	curl_global_cleanup();
	return 0;
}
