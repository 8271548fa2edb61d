// Site statistics: 8 threads recording 100,000 responses each through stats_site_add beside
// pushing the same records into a std::vector under one std::mutex; and printing 10^6 rows in
// each format to /dev/null beside fprintf of the same fields to the same stream.
#include "job.h"
#include "options.h"
#include "stats.h"
#include "zelk.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

// One iteration of an adding benchmark makes 8 * 100,000 = 800,000 records. Each thread goes
// through its 64 responses 1,562 times and then uses the first 32 once more.
constexpr int threads = 8, per_thread = 100000, urls = 64, print_rows = 1000000;

// The responses one thread records, cycling through a few URLs.
struct responses {
	// The elements point into the sibling arrays, from resp to req to jobs to iri, so an object
	// must never be copied or moved: the copy would refer to the old arrays and free the same IRIs
	// again.
	zelk_iri *iri[urls];
	job jobs[urls];
	zelk_http_request req[urls];
	zelk_http_response resp[urls];

	explicit responses(int t)
	{
		for (int i = 0; i < urls; i++) {
			// The thread number in the path gives each thread its own URLs.
			std::string url = "http://example.test/dir/" + std::to_string(t) + "/page" +
			                  std::to_string(i) + ".html";
			iri[i] = zelk_iri_parse(url.c_str(), nullptr);
			jobs[i] = job{};
			jobs[i].iri = iri[i];
			jobs[i].id = i + 1;
			jobs[i].parent_id = i;
			req[i] = zelk_http_request{};
			snprintf(req[i].method, sizeof req[i].method, "GET");
			req[i].user_data = &jobs[i];
			// The times are in milliseconds: the first response comes 40 after the start and the
			// end 100 after it, which the printed rows show as response and transfer time.
			req[i].request_start = 1700000000000;
			req[i].first_response_start = 1700000000040;
			resp[i] = zelk_http_response{};
			resp[i].req = &req[i];
			resp[i].code = 200;
			resp[i].cur_downloaded = 12345 + i;
			resp[i].response_end = 1700000000100;
			resp[i].last_modified = 1700000000;
			// Points to a string literal, and accordingly the destructor frees nothing but the
			// IRIs.
			resp[i].content_type = "text/html";
		}
	}
	~responses()
	{
		for (auto &i : iri)
			zelk_iri_free(&i);
	}
};

// The baseline's record: the same fields, the texts as std::string copies.
struct plain_record {
	std::string url, content_type;
	int64_t size, size_decompressed, request_start, response_end, response_time, id, parent_id;
	int status, verification;
	int8_t encoding, method;
	bool redirect;
	int64_t last_modified;
};

plain_record make_plain(const zelk_http_response &r)
{
	const job *j = static_cast<const job *>(r.req->user_data);
	// The values are positional and must follow the field order of plain_record. A null content
	// type becomes an empty text, since a std::string cannot be built from a null pointer.
	return plain_record{j->iri->safe_uri,
	                    r.content_type ? r.content_type : "",
	                    r.cur_downloaded,
	                    0,
	                    r.req->request_start,
	                    r.response_end,
	                    r.req->first_response_start - r.req->request_start,
	                    j->id,
	                    j->parent_id,
	                    r.code,
	                    0,
	                    r.content_encoding,
	                    1,
	                    j->redirection_level != 0,
	                    r.last_modified};
}

// One object per thread, on the heap so that its inner pointers stay valid while the vector grows.
// Threads share no input; what they contend for is the store being measured.
std::vector<responses *> make_inputs()
{
	std::vector<responses *> in;
	for (int t = 0; t < threads; t++)
		in.push_back(new responses(t));
	return in;
}

void free_inputs(std::vector<responses *> &in)
{
	for (auto *r : in)
		delete r;
	in.clear();
}

void BM_site_add(benchmark::State &state)
{
	std::vector<responses *> in = make_inputs();
	FILE *null_out = fopen("/dev/null", "w");
	for (auto _ : state) {
		state.PauseTiming();
		// Every iteration starts with newly initialized statistics. Setup and teardown are
		// untimed, but starting and joining the threads is timed, here and in the mutex baseline
		// alike.
		site_stats_init(null_out);
		state.ResumeTiming();
		std::vector<std::thread> pool;
		for (int t = 0; t < threads; t++)
			pool.emplace_back([r = in[t]] {
				for (int i = 0; i < per_thread; i++)
					stats_site_add(&r->resp[i % urls], nullptr);
			});
		for (auto &th : pool)
			th.join();
		state.PauseTiming();
		site_stats_exit();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * threads * per_thread);
	fclose(null_out);
	free_inputs(in);
}

void BM_vector_under_mutex(benchmark::State &state)
{
	std::vector<responses *> in = make_inputs();
	for (auto _ : state) {
		std::mutex mutex;
		std::vector<plain_record> records;
		// Reserves hardly anything, so the vector's repeated growth is part of the measured cost.
		records.reserve(8);
		std::vector<std::thread> pool;
		for (int t = 0; t < threads; t++)
			pool.emplace_back([r = in[t], &mutex, &records] {
				for (int i = 0; i < per_thread; i++) {
					// The strings are copied before the lock is taken. Under the lock there is
					// just the push_back, with a reallocation now and then.
					plain_record rec = make_plain(r->resp[i % urls]);
					std::lock_guard<std::mutex> lock(mutex);
					records.push_back(std::move(rec));
				}
			});
		for (auto &th : pool)
			th.join();
		state.PauseTiming();
		// Destroys the records and their strings while the timer is paused.
		records = {};
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * threads * per_thread);
	free_inputs(in);
}

// The table of print_rows entries both printers read, made once.
struct print_table {
	// Must be declared before args, whose initializer reads it.
	FILE *out = fopen("/dev/null", "w");
	std::vector<plain_record> plain;
	stats_args args{nullptr, out, STATS_FORMAT_HUMAN};

	print_table()
	{
		responses r(0);
		site_stats_init(out);
		for (int i = 0; i < print_rows; i++) {
			stats_site_add(&r.resp[i % urls], nullptr);
			// Both tables get the same responses in the same order. The plain records own copies
			// of the texts, as r is gone when the constructor ends.
			plain.push_back(make_plain(r.resp[i % urls]));
		}
		// config keeps a pointer into this object, so it must stay alive at the same address.
		// table() therefore allocates it once and never deletes it.
		config.stats_site = &args;
	}
};

print_table &table()
{
	static print_table *t = new print_table;
	return *t;
}

void BM_site_print(benchmark::State &state)
{
	print_table &t = table();
	// site_stats_print takes no argument; the format reaches it through config.stats_site, which
	// points to these args.
	t.args.format = static_cast<int>(state.range(0));
	for (auto _ : state)
		site_stats_print();
	state.SetItemsProcessed(state.iterations() * print_rows);
}

void BM_fprintf_rows(benchmark::State &state)
{
	print_table &t = table();
	bool csv = state.range(0) == STATS_FORMAT_CSV;
	for (auto _ : state) {
		if (csv)
			fprintf(t.out, "ID,ParentID,URL,Status,Link,Method,Size,SizeDecompressed,"
			               "TransferTime,ResponseTime,"
			               "Encoding,Verification,Last-Modified,Content-Type\n");
		else
			fprintf(t.out, "\nSite Statistics:\n  %6s %5s %6s %s\n", "Status", "ms", "Size",
			        "URL");
		for (const plain_record &e : t.plain) {
			// For the generated responses this is always 100, so the first row in the human format
			// shows 200, 100, 12345 and the URL.
			long long transfer = e.response_end - e.request_start;
			if (csv)
				fprintf(t.out, "%llu,%llu,%s,%d,%d,%d,%lld,%lld,%lld,%lld,%d,%d,%lld,%s\n",
				        (unsigned long long)e.id, (unsigned long long)e.parent_id,
				        e.url.c_str(), e.status, e.redirect ? 0 : 1, e.method,
				        (long long)e.size, (long long)e.size_decompressed, transfer,
				        (long long)e.response_time, e.encoding, e.verification,
				        (long long)e.last_modified, e.content_type.c_str());
			else
				fprintf(t.out, "  %6d %5lld %6lld %s\n", e.status, transfer,
				        (long long)e.size, e.url.c_str());
		}
	}
	state.SetItemsProcessed(state.iterations() * print_rows);
}

} // namespace

// Registered ahead of the printing benchmarks, because it initializes and ends the same site
// statistics that table() fills just once and that must then stay. Wall-clock time is used since
// the work happens in other threads while this one waits in join.
BENCHMARK(BM_site_add)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vector_under_mutex)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_site_print)
        ->Arg(STATS_FORMAT_HUMAN)
        ->Arg(STATS_FORMAT_CSV)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fprintf_rows)
        ->Arg(STATS_FORMAT_HUMAN)
        ->Arg(STATS_FORMAT_CSV)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
