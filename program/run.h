// The run: state shared by every thread, the main loop, the input thread, signals and the
// shut-down. main (zelk.cc) strings these together around start-up.
#pragma once

#include "zelk.h"

#include <atomic>
#include <cstdint>

struct downloader;

// Response counts; changed only with atomic_increment_int.
struct statistics {
	std::atomic<int> ndownloads, nredirects, nnotmodified, nerrors, nchunks;
};

// Set once, by the main thread when the loop ends or by the first SIGINT; every loop ends on it.
extern std::atomic<bool> terminate;
// Downloader threads started so far; never decreases, at most max-threads. Also the progress
// bar's slot of the summary line.
extern std::atomic<int> nthreads;
// True from before the input thread starts until its input ends (cleared under main_mutex,
// with main_cond signalled), so the loop cannot miss the end.
extern std::atomic<bool> input_running;
extern downloader *downloaders;    // max-threads slots, owned
extern std::atomic<int64_t> quota; // bytes received; changed only with quota_modify_read
extern statistics stats;
extern std::atomic<int> hsts_changed, hpkp_changed;
extern zelk_hashmap *known_urls; // URL texts found in documents, under known_urls_mutex
extern zelk_thread_mutex downloader_mutex, main_mutex, known_urls_mutex, etag_mutex, savefile_mutex,
        netrc_mutex, conversion_mutex, quota_mutex;

// Holds one of them while the scope lives, or until release.
class mutex_lock
{
      public:
	explicit mutex_lock(zelk_thread_mutex m) : m_(m) { zelk_thread_mutex_lock(m_); }
	~mutex_lock() { release(); }
	void release()
	{
		if (m_)
			zelk_thread_mutex_unlock(m_);
		m_ = nullptr;
	}
	mutex_lock(const mutex_lock &) = delete;
	mutex_lock &operator=(const mutex_lock &) = delete;

      private:
	zelk_thread_mutex m_;
};
// main_cond wakes the main thread, worker_cond idle downloader threads; both are signalled
// under main_mutex.
extern zelk_thread_cond main_cond, worker_cond;

// Signal handlers, the library, the known-URL set, the host table, the mutexes, the locale,
// known_urls and the plugin search paths; program_deinit undoes the host table, the known-URL
// set's mutex and the mutexes (the set itself goes with main_release).
void program_init();
void program_deinit();

// main after a successful start-up: queues the URLs from argv[first] on and the input file,
// runs the loop until the work is done, then reports, saves and converts.
void main_run(int argc, char **argv, int first);
// The full clean-up of what main_run made (before deinit and program_deinit).
void main_release();

int64_t quota_modify_read(int64_t n);
int64_t fetch_and_add_longlong(std::atomic<int64_t> *p, int64_t n);
void atomic_increment_int(std::atomic<int> *p);

// Writes through the info logger when verbose; ctx is not used.
void print_status(const downloader *ctx, const char *fmt, ...) ZELK_GCC_PRINTF(2, 3);
// The summary line into the bar's slot nthreads, only with the bar.
void print_progress_report(int64_t start_ms);
// The summary line as of now_ms into buf (cut to size); its length.
int progress_report_line(char *buf, size_t size, int64_t start_ms, int64_t now_ms);
// Standard output is a terminal that takes escape sequences.
bool is_tty();

void *progress_report(void *arg);
void *input_thread(void *arg);
void nop(int sig);
