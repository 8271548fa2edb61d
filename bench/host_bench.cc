// Hand-out of queued jobs to eight threads, beside one std::deque under one std::mutex, and the
// validation of a complete file by its piece digests, beside one digest of the whole file.
#include "host.h"
#include "job.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Shared by hand_out and deque_baseline, so that both sides have the same contention.
constexpr int threads = 8;
using clock_type = std::chrono::steady_clock;

// Queues jobs over hosts, the first paused_percent of each queue paused for an hour.
int fill_hosts(int jobs, int hosts, int paused_percent)
{
	// The division drops a remainder, so callers must use the returned count and not jobs. With
	// 100000 jobs, 1000 hosts and 10 percent paused, a host gets 100 jobs, 10 of them paused, and
	// the result is 90000.
	int per_host = jobs / hosts, free_jobs = 0;
	for (int h = 0; h < hosts; h++) {
		std::string url = "http://h" + std::to_string(h) + ".example/";
		zelk_iri *iri = zelk_iri_parse(url.c_str(), nullptr);
		host *host = host_add(iri);
		zelk_iri_free(&iri);
		for (int i = 0; i < per_host; i++) {
			job j;
			job_init(&j, nullptr, false);
			// An hour in milliseconds is far longer than a round should take, so these jobs stay
			// paused throughout. They are added ahead of the free ones.
			if (i < per_host * paused_percent / 100)
				j.retry_ts = zelk_get_timemillis() + 3600 * 1000;
			else
				free_jobs++;
			host_add_job(host, &j);
		}
	}
	return free_jobs;
}

// Each thread works like a downloader: it stays with the host of its last job until that has
// none left, then searches all hosts.
void hand_out(benchmark::State &state, int hosts, int paused_percent)
{
	host_init();
	int jobs = (int)state.range(0);
	double ns = 0, handouts = 0;
	for (auto _ : state) {
		// Filling happens before the clock starts and is not part of the reported time.
		int target = fill_hosts(jobs, hosts, paused_percent);
		std::atomic<int> taken{0};
		auto start = clock_type::now();
		std::vector<std::thread> pool;
		for (int t = 0; t < threads; t++)
			pool.emplace_back([&] {
				// Null stands for no preferred host, which makes the next request a search over
				// all hosts.
				host *mine = nullptr;
				// Paused jobs stay queued, so an empty queue cannot be the end condition. The
				// threads stop when the free jobs are used up. Relaxed order is enough because the
				// counter guards no other data.
				while (taken.load(std::memory_order_relaxed) < target) {
					int64_t pause;
					part *part;
					job *j = host_get_job(mine, &pause, &part);
					// Nothing came back, so the thread forgets its host and asks again. Near the
					// end it may spin here until another thread has counted the last job.
					if (!j) {
						mine = nullptr;
						continue;
					}
					// The host is read before the job is removed, and j is not used after that.
					mine = j->host;
					host_remove_job(mine, j);
					// Counting after the removal means that reaching the target proves every free
					// job was removed.
					taken.fetch_add(1, std::memory_order_relaxed);
				}
			});
		for (std::thread &t : pool)
			t.join();
		double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
		// UseManualTime takes its time from this call. The span includes starting and joining the
		// threads, as it does in the baseline.
		state.SetIterationTime(elapsed);
		ns += elapsed * 1e9;
		handouts += target;
		// Clears the jobs still paused before the next round fills the hosts again, outside the
		// measured span.
		hosts_free();
	}
	host_exit();
	// This is elapsed time per job over all threads together, not the time one thread spends. 10
	// ms for 100000 jobs gives 100 ns.
	state.counters["ns_per_handout"] = ns / handouts;
}

void hosts_one_host(benchmark::State &state)
{
	hand_out(state, 1, 0);
}
BENCHMARK(hosts_one_host)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

void hosts_1000_hosts(benchmark::State &state)
{
	hand_out(state, 1000, 0);
}
BENCHMARK(hosts_1000_hosts)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

void hosts_one_host_10pc_paused(benchmark::State &state)
{
	hand_out(state, 1, 10);
}
// With 1000 jobs, 100 are paused and 900 are handed out. Each size runs for a single round.
BENCHMARK(hosts_one_host_10pc_paused)
        ->Arg(1000)
        ->Arg(10000)
        ->Arg(100000)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

void hosts_1000_hosts_10pc_paused(benchmark::State &state)
{
	hand_out(state, 1000, 10);
}
BENCHMARK(hosts_1000_hosts_10pc_paused)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The baseline: the same job records in one std::deque under one std::mutex.
void deque_baseline(benchmark::State &state)
{
	int jobs = (int)state.range(0);
	double ns = 0, handouts = 0;
	for (auto _ : state) {
		std::deque<job> queue;
		std::mutex mutex;
		for (int i = 0; i < jobs; i++) {
			job j;
			job_init(&j, nullptr, false);
			queue.push_back(j);
		}
		auto start = clock_type::now();
		std::vector<std::thread> pool;
		for (int t = 0; t < threads; t++)
			pool.emplace_back([&] {
				// No job is paused here, so an empty queue is a sufficient end condition.
				for (;;) {
					job j;
					{
						// The inner block releases the lock before the job is used, so the lock
						// covers only the test, the copy and the removal.
						std::lock_guard<std::mutex> lock(mutex);
						if (queue.empty())
							return;
						// The copy must come first, since pop_front destroys the element.
						j = queue.front();
						queue.pop_front();
					}
					benchmark::DoNotOptimize(j);
				}
			});
		for (std::thread &t : pool)
			t.join();
		double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
		state.SetIterationTime(elapsed);
		ns += elapsed * 1e9;
		handouts += jobs;
	}
	state.counters["ns_per_handout"] = ns / handouts;
}
BENCHMARK(deque_baseline)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

// A complete 256 MiB file with 1 MiB SHA-256 pieces and no whole-file digest.
constexpr int64_t MiB = 1024 * 1024, file_size = 256 * MiB;

// Owns both the temporary file and the metalink that describes it. The destructor releases the
// two.
struct big_file {
	std::string name;
	zelk_metalink *metalink = nullptr;

	big_file()
	{
		const char *dir = getenv("TMPDIR");
		name = std::string(dir && *dir ? dir : "/tmp") + "/zelk-host-bench-XXXXXX";
		// mkstemp writes the real suffix into name, so the path may be copied into the metalink
		// only after this call.
		int fd = mkstemp(name.data());
		std::vector<char> block(MiB);
		for (int64_t at = 0; at < file_size; at += MiB) {
			// One byte per 4096 is set and the rest stays zero. The first byte equals the piece
			// number, from 0 to 255, so no two pieces have the same content or digest.
			for (size_t i = 0; i < block.size(); i += 4096)
				block[i] = (char)(at / MiB + i / 4096);
			if (write(fd, block.data(), block.size()) != (ssize_t)block.size())
				abort();
		}
		metalink = static_cast<zelk_metalink *>(zelk_calloc(1, sizeof(zelk_metalink)));
		metalink->name = zelk_strdup(name.c_str());
		metalink->size = file_size;
		metalink->pieces = zelk_vector_create(256, nullptr);
		for (int64_t at = 0; at < file_size; at += MiB) {
			zelk_metalink_piece piece{};
			zelk_strlcpy(piece.hash.type, "sha-256", sizeof piece.hash.type);
			// The descriptor from mkstemp is open for reading too, so the piece just written is
			// hashed from the file at its own offset.
			zelk_hash_file_fd("sha-256", fd, piece.hash.hash_hex, sizeof piece.hash.hash_hex, at,
			                  MiB);
			piece.position = at;
			piece.length = MiB;
			zelk_vector_add_memdup(metalink->pieces, &piece, sizeof piece);
		}
		close(fd);
	}
	~big_file()
	{
		zelk_metalink_free(&metalink);
		unlink(name.c_str());
	}
};

big_file &the_file()
{
	// Created on first use and shared by both validation benchmarks, which fetch it before their
	// timing loops.
	static big_file file;
	return file;
}

void validate_256mib_by_pieces(benchmark::State &state)
{
	job j;
	job_init(&j, nullptr, false);
	j.metalink = the_file().metalink;
	for (auto _ : state)
		if (job_validate_file(&j) != 1)
			state.SkipWithError("not accepted");
	// The metalink belongs to the_file(), whose destructor frees it. Clearing the pointer keeps
	// job_free from reaching it.
	j.metalink = nullptr;
	job_free(&j);
	state.SetBytesProcessed(state.iterations() * file_size);
}
BENCHMARK(validate_256mib_by_pieces)->Unit(benchmark::kMillisecond);

// The baseline: one digest of the whole file.
void hash_file_fd_256mib(benchmark::State &state)
{
	int fd = open(the_file().name.c_str(), O_RDONLY);
	// A SHA-256 digest needs 64 hex digits and a terminator, so this leaves room to spare.
	char hex[129];
	for (auto _ : state)
		if (zelk_hash_file_fd("sha-256", fd, hex, sizeof hex, 0, 0))
			state.SkipWithError("hashing failed");
	close(fd);
	state.SetBytesProcessed(state.iterations() * file_size);
}
BENCHMARK(hash_file_fd_256mib)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
