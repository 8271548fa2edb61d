// The run-wide state, the main loop, the input thread, signals and the shut-down.
#include "run.h"

#include "background.h"
#include "bar.h"
#include "blacklist.h"
#include "convert.h"
#include "downloader.h"
#include "exit_status.h"
#include "harvest.h"
#include "host.h"
#include "job.h"
#include "options.h"
#include "plugin_db.h"
#include "queue.h"
#include "stats.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <libintl.h>
#include <poll.h>
#include <unistd.h>

// Drives one run from start-up to shut-down. program_init sets up signals, locks and tables,
// main_run queues the start URLs and starts the threads, main_release joins and frees, and
// program_deinit destroys the locks last. In between, main_loop starts downloader threads as the
// queue grows and sleeps on main_cond, while the input thread feeds piped lines into the queue.
// The threads share the atomics below, with terminate as the common stop flag that SIGINT,
// main_loop and main_release set.
std::atomic<bool> terminate;
std::atomic<int> nthreads;
std::atomic<bool> input_running;
downloader *downloaders;
// The running byte count, not the limit: main_loop compares it with config.quota.
std::atomic<int64_t> quota;
statistics stats;
// Non-zero makes save_and_report write the matching database; at zero the file is left as it is.
std::atomic<int> hsts_changed, hpkp_changed;
zelk_hashmap *known_urls;

zelk_thread_mutex downloader_mutex, main_mutex, known_urls_mutex, etag_mutex, savefile_mutex, netrc_mutex,
        conversion_mutex, quota_mutex;
// main_cond wakes main_loop, to start threads or to end; worker_cond wakes a downloader that
// already runs.
zelk_thread_cond main_cond, worker_cond;

namespace
{

zelk_thread input_tid, progress_thread;
bool bar_shown;
// Set only together with bar_shown; without the bar print_progress_report returns before using it.
int64_t start_ms;

uint32_t hash_url(const void *key)
{
	uint32_t h = 0;
	// Bytes are taken unsigned, so those above 127 add a positive value; overflow wraps. "ab"
	// gives 97 * 101 + 98 = 9895.
	for (auto p = static_cast<const unsigned char *>(key); *p; p++)
		h = h * 101 + *p;
	return h;
}

int compare_url(const void *a, const void *b)
{
	return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// main_loop holds main_mutex from its checks until it waits, so a signal sent under the same mutex
// cannot fall between the two and get lost.
void signal_under_main_mutex(zelk_thread_cond cond)
{
	zelk_thread_mutex_lock(main_mutex);
	zelk_thread_cond_signal(cond);
	zelk_thread_mutex_unlock(main_mutex);
}

// Lines typed on a terminal or read from an input file: trimmed, blank and '#' lines skipped.
// false when the input could not be read to its end.
bool queue_lines(int fd)
{
	char *buf = nullptr;
	size_t size = 0;
	int64_t n;
	for (;;) {
		// A negative result means either end of input or a failure. With errno cleared before each
		// read, a non-zero value afterwards means failure.
		errno = 0;
		if ((n = zelk_fdgetline(&buf, &size, fd)) < 0)
			break;
		char *line = buf;
		while (isspace((unsigned char)*line))
			line++;
		if (*line == '#' || !*line)
			continue;
		char *end = line + strlen(line);
		while (end > line && isspace((unsigned char)end[-1]))
			*--end = 0;
		queue_url_from_local(line, config.base_iri, config.input_encoding, 0);
	}
	// Taken before zelk_free, which might change errno.
	bool complete = errno == 0;
	zelk_free(buf);
	return complete;
}

// The first force option set decides the parser, in the order below, and the others are ignored.
// Without one the input is plain lines, where "-" stands for standard input.
void read_input_file()
{
	const char *name = config.input_file;
	if (config.force_html)
		return html_parse_localfile(nullptr, 0, name, config.input_encoding, config.base_iri);
	if (config.force_css)
		return css_parse_localfile(nullptr, name, config.input_encoding, config.base_iri);
	if (config.force_sitemap)
		return sitemap_parse_xml_localfile(nullptr, name, "utf-8", config.base_iri);
	if (config.force_atom)
		return atom_parse_localfile(nullptr, name, "utf-8", config.base_iri);
	if (config.force_rss)
		return rss_parse_localfile(nullptr, name, "utf-8", config.base_iri);
	if (config.force_metalink)
		return metalink_parse_localfile(name);
	if (!strcmp(name, "-")) {
		if (isatty(0) && !queue_lines(0))
			set_exit_status(EXIT_STATUS_IO);
		return; // a pipe is read by the input thread, once detached
	}
	int fd = open(name, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		zelk_error_printf("Failed to open input file %s\n", name);
		set_exit_status(EXIT_STATUS_IO);
		return;
	}
	// URLs queued before a read failure stay queued; the failure shows only in the message and the
	// exit status.
	if (!queue_lines(fd)) {
		zelk_error_printf("Failed to read input file %s\n", name);
		set_exit_status(EXIT_STATUS_IO);
	}
	close(fd);
}

// Must mirror the order of choices in read_input_file: with a force option the parser gets the
// name "-" itself, so the input thread must not read standard input as well.
bool input_is_piped()
{
	return config.input_file && !strcmp(config.input_file, "-") && !isatty(0) && !config.force_html &&
	       !config.force_css && !config.force_sitemap && !config.force_atom && !config.force_rss &&
	       !config.force_metalink;
}

// force_progress overrides both reasons to drop the bar, so quiet together with force_progress
// still shows it.
void decide_progress()
{
	if ((config.quiet || !config.verbose || config.debug) && !config.force_progress)
		config.progress = PROGRESS_TYPE_NONE;
	if (config.progress == PROGRESS_TYPE_BAR && !is_tty() && !config.force_progress)
		config.progress = PROGRESS_TYPE_NONE;
	if (config.progress == PROGRESS_TYPE_BAR && bar_init()) {
		bar_shown = true;
		start_ms = zelk_get_timemillis();
		// A failed start is not fatal: main_loop wakes at least once a second anyway and redraws
		// the bar on each pass.
		if (int rc = zelk_thread_start(&progress_thread, progress_report, nullptr, 0))
			zelk_error_printf("Failed to start progress report thread, error %d\n", rc);
	}
}

// The loop, with main_mutex held except while waiting.
void main_loop()
{
	zelk_thread_mutex_lock(main_mutex);
	while (!terminate) {
		// An empty queue ends the run only once the input thread is done, as it may still add
		// URLs.
		if (queue_empty() && !input_running)
			break;
		// a job in parts is fetched by several threads at once, one part each
		while (nthreads < config.max_threads && nthreads < queue_size() + queue_parts()) {
			// With max_threads 5, queue_size() 2 and queue_parts() 2, this goes on until four
			// threads exist. nthreads is never lowered, so it is also the index of the next free
			// slot.
			int n = nthreads;
			downloaders[n].id = n;
			// Thread n makes n + 1 threads, and the summary line is drawn at index nthreads, below
			// theirs: one slot more.
			if (bar_shown)
				bar_update_slots(n + 2);
			if (int rc = zelk_thread_start(&downloaders[n].tid, downloader_thread,
			                               &downloaders[n], 0))
				zelk_error_printf("Failed to start downloader, error %d\n", rc);
			nthreads = n + 1;
		}
		print_progress_report(start_ms);
		// A configured quota of 0 means no limit.
		if (config.quota && config.quota <= quota.load()) {
			zelk_info_printf("Quota of %lld bytes reached - stopping.\n",
			                 (long long)config.quota);
			break;
		}
		// bounded, so that a SIGINT (which only sets terminate) is seen without a signal
		zelk_thread_cond_wait(main_cond, main_mutex, 1000);
		zelk_debug_printf("%s: wake up\n", "main");
	}
	zelk_debug_printf("%s: done\n", "main");
	// Set before the signal, so that a woken worker finds it true. The mutex is released before
	// the joins, which could otherwise wait forever for a thread that needs it.
	terminate = true;
	zelk_thread_cond_signal(worker_cond);
	zelk_thread_mutex_unlock(main_mutex);
	for (int i = 0, n = nthreads; i < n; i++)
		if (int rc = zelk_thread_join(&downloaders[i].tid))
			zelk_error_printf("Failed to wait for downloader #%d (%d %d)\n", i, rc, errno);
}

// Runs after main_loop has joined the downloaders, so the counters and databases are read once
// their work is over.
void save_and_report()
{
	print_progress_report(start_ms);
	int64_t bytes = quota.load();
	// With the bar shown, its last line already carries these counts.
	if (!bar_shown && bytes && (config.recursive || config.page_requisites || config.input_file)) {
		char human[16];
		zelk_info_printf("Downloaded: %d files, %s bytes, %d redirects, %d errors\n",
		                 stats.ndownloads.load(),
		                 zelk_human_readable(human, sizeof(human), (uint64_t)bytes),
		                 stats.nredirects.load(), stats.nerrors.load());
	}
	if (config.save_cookies && *config.save_cookies)
		zelk_cookie_db_save(config.cookie_db, config.save_cookies);
	if (config.hsts && config.hsts_file && *config.hsts_file && hsts_changed)
		zelk_hsts_db_save(config.hsts_db);
	if (config.hpkp && config.hpkp_file && *config.hpkp_file && hpkp_changed)
		zelk_hpkp_db_save(config.hpkp_db);
	if (config.tls_resume && config.tls_session_file && *config.tls_session_file &&
	    zelk_tls_session_db_changed(config.tls_session_db))
		zelk_tls_session_db_save(config.tls_session_db, config.tls_session_file);
	if (config.ocsp && config.ocsp_file && *config.ocsp_file)
		zelk_ocsp_db_save(config.ocsp_db);

	// Only a file this run truncated at start-up is this run's to remove.
	if (config.delete_after && config.output_document && strcmp(config.output_document, "-") &&
	    !config.continue_download && config.clobber)
		unlink(config.output_document);
	if (config.debug)
		blacklist_print();

	// The downloads are kept, but nothing is converted, and the early return also skips the site
	// statistics.
	if (config.convert_links && config.convert_file_only) {
		zelk_error_printf("--convert-links and --convert-file-only cannot be used together, error\n");
		set_exit_status(EXIT_STATUS_PARSE_INIT);
		zelk_stringmap_free(&conversions);
		return;
	}
	if ((config.convert_links || config.convert_file_only) && !config.delete_after)
		convert_links();
	zelk_stringmap_free(&conversions);
	if (config.stats_site)
		site_stats_print();
}

} // namespace

// The handler for SIGTERM and SIGINT. The first SIGINT asks for an orderly stop; exchange returns
// the old value, so a second one exits at once. main_loop sets terminate too, hence even a first
// SIGINT during the final saving exits at once.
void nop(int sig)
{
	if (sig == SIGTERM)
		_exit(EXIT_STATUS_FATAL);
	if (sig == SIGINT) {
		if (terminate.exchange(true))
			_exit(EXIT_STATUS_FATAL);
		zelk_http_abort_connection(nullptr);
	}
}

void program_init()
{
	struct sigaction sa = {};
	sa.sa_handler = nop;
	sigemptyset(&sa.sa_mask);
	// Interrupted reads and the like resume by themselves. poll is not restarted, which is why
	// input_thread checks for EINTR.
	sa.sa_flags = SA_RESTART;
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGINT, &sa, nullptr);

	zelk_global_init(0);
	// out of memory there is no set, and queueing then refuses every URL
	blacklist_init();
	host_init();
	for (zelk_thread_mutex *m : {&downloader_mutex, &main_mutex, &known_urls_mutex, &etag_mutex,
	                             &savefile_mutex, &netrc_mutex, &conversion_mutex, &quota_mutex})
		zelk_thread_mutex_init(m);
	zelk_thread_cond_init(&main_cond);
	zelk_thread_cond_init(&worker_cond);

	setlocale(LC_ALL, "");
	bindtextdomain("zelk", ZELK2_LOCALE_DIR);
	textdomain("zelk");

	known_urls = zelk_hashmap_create(128, hash_url, compare_url);
	// the keys are made with the library's hooks
	zelk_hashmap_set_key_destructor(known_urls, [](void *key) { zelk_free(key); });
	plugin_db_init();
	plugin_db_add_search_paths(ZELK2_PLUGIN_DIR, 0);
}

// Call after main_release: the threads joined there still use these mutexes and conditions.
void program_deinit()
{
	host_exit();
	blacklist_exit();
	for (zelk_thread_mutex *m : {&downloader_mutex, &main_mutex, &known_urls_mutex, &etag_mutex,
	                             &savefile_mutex, &netrc_mutex, &conversion_mutex, &quota_mutex})
		zelk_thread_mutex_destroy(m);
	zelk_thread_cond_destroy(&main_cond);
	zelk_thread_cond_destroy(&worker_cond);
}

void main_run(int argc, char **argv, int first)
{
	set_exit_status(EXIT_STATUS_SUCCESS);
	for (int i = first; i < argc; i++)
		queue_url_from_local(argv[i], config.base_iri, config.local_encoding, 0);
	bool piped = input_is_piped();
	if (config.input_file)
		read_input_file();

	// With piped input an empty queue is normal here, since the input thread has not started yet.
	if (queue_size() == 0 && !piped) {
		zelk_error_printf("Nothing to do - goodbye\n");
		return;
	}
	if (config.background)
		fork_to_background();
	// after detaching: a child would not have the thread
	if (piped) {
		// Set before the start: main_loop must not see an empty queue with no input running, and a
		// quick thread's own reset to false must not be overwritten.
		input_running = true;
		if (int rc = zelk_thread_start(&input_tid, input_thread, nullptr, 0)) {
			zelk_error_printf("Failed to start downloader, error %d\n", rc);
			input_running = false;
		}
	}
	decide_progress();

	// One zeroed slot for each permitted thread; main_loop indexes it with n below max_threads.
	downloaders = static_cast<downloader *>(zelk_calloc((size_t)config.max_threads, sizeof(downloader)));
	if (!downloaders)
		return;
	main_loop();
	save_and_report();
}

// Also covers the early returns of main_run, where main_loop never set terminate. The joins come
// before the frees, and the one for the progress thread can take about a second because of its
// sleep.
void main_release()
{
	terminate = true;
	// the input thread looks at terminate between reads
	if (input_tid)
		zelk_thread_join(&input_tid);
	if (progress_thread)
		if (int rc = zelk_thread_join(&progress_thread))
			zelk_error_printf("Failed to wait for progress thread (%d %d)\n", rc, errno);
	blacklist_free();
	hosts_free();
	user_hosts_clear();
	zelk_free(downloaders);
	downloaders = nullptr;
	if (bar_shown)
		bar_deinit();
	bar_shown = false;
	zelk_vector_free(&parents); // borrows the known-URL entries' IRIs: frees none of them
	zelk_hashmap_free(&known_urls);
}

// Returns the value before the addition: adding 50 to 100 returns 100.
int64_t fetch_and_add_longlong(std::atomic<int64_t> *p, int64_t n)
{
	return p->fetch_add(n);
}

int64_t quota_modify_read(int64_t n)
{
	return fetch_and_add_longlong(&quota, n);
}

void atomic_increment_int(std::atomic<int> *p)
{
	p->fetch_add(1);
}

// Text beyond 1023 characters is cut. It is passed on through "%s", so a percent sign in it is not
// read as a format again.
void print_status(const downloader *ctx, const char *fmt, ...)
{
	(void)ctx;
	if (!config.verbose)
		return;
	char buf[1024];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	zelk_info_printf("%s", buf);
}

// Returns snprintf's result, the length the full line needs, which can exceed size when the line
// was cut.
int progress_report_line(char *buf, size_t size, int64_t start, int64_t now)
{
	int64_t elapsed = now - start;
	// Keeps the division below from dividing by zero when called within the first millisecond.
	if (!elapsed)
		elapsed = 1;
	bool bytes_unit = config.report_speed == 0;
	int64_t counter = quota.load();
	// Milliseconds to seconds, and for bits also times 8: 5000 bytes in 2000 ms give 2500 B/s or
	// 20000 b/s.
	int64_t speed = counter * (bytes_unit ? 1000 : 8000) / elapsed;
	char human_counter[16], human_speed[16];
	zelk_human_readable(human_counter, sizeof(human_counter), (uint64_t)counter);
	zelk_human_readable(human_speed, sizeof(human_speed), (uint64_t)speed);
	char unit = bytes_unit ? 'B' : 'b';
	int n;
	if (config.spider)
		n = snprintf(buf, size, "Headers: %d (%d redirects & %d errors) Bytes: %s [%s%c/s] Todo: %d",
		             stats.ndownloads + stats.nredirects + stats.nnotmodified + stats.nerrors,
		             stats.nredirects.load(), stats.nerrors.load(), human_counter, human_speed, unit,
		             queue_size());
	else
		n = snprintf(buf, size, "Files: %d  Bytes: %s [%s%c/s] Redirects: %d  Todo: %d  Errors: %d",
		             stats.ndownloads.load(), human_counter, human_speed, unit,
		             stats.nredirects.load(), queue_size(), stats.nerrors.load());
	return n;
}

void print_progress_report(int64_t start)
{
	if (config.progress != PROGRESS_TYPE_BAR || !bar_shown)
		return;
	char line[256];
	progress_report_line(line, sizeof(line), start, zelk_get_timemillis());
	bar_print(nthreads, line);
}

bool is_tty()
{
	const char *term = getenv("TERM");
	return isatty(1) == 1 && term && *term && strcmp(term, "dumb");
}

// Draws nothing itself: it wakes main_loop every second, which then prints the report.
void *progress_report(void *)
{
	while (!terminate) {
		usleep(1000 * 1000);
		signal_under_main_mutex(main_cond);
	}
	return nullptr;
}

void *input_thread(void *)
{
	// Lines are read here rather than with a blocking read, so that the shut-down can end the
	// thread: it looks at terminate at least every 200 ms.
	char *buf = nullptr;
	// used counts the bytes of an unfinished line kept at the start of buf between reads.
	size_t used = 0, size = 0;
	bool eof = false;
	while (!terminate && !eof) {
		pollfd p = {0, POLLIN, 0};
		int rc = poll(&p, 1, 200);
		if (rc < 0 && errno != EINTR)
			break;
		if (rc <= 0)
			continue;
		// Keeps room for 4096 more bytes plus one spare. With size 8192, used 4095 still fits,
		// while used 4096 doubles the buffer to 16384.
		if (used + 4096 + 1 > size) {
			size_t grown = size ? size * 2 : 8192;
			auto next = static_cast<char *>(zelk_realloc(buf, grown));
			if (!next)
				break;
			buf = next;
			size = grown;
		}
		// The byte held back is for the line end added when the input stops in mid-line.
		ssize_t n = read(0, buf + used, size - used - 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			eof = true;
			if (!used)
				break;
			buf[used++] = '\n'; // the last line without its line end
		} else
			used += (size_t)n;
		char *start = buf, *end = buf + used;
		for (char *nl;
		     !terminate && (nl = static_cast<char *>(memchr(start, '\n', (size_t)(end - start))));
		     start = nl + 1) {
			*nl = 0;
			queue_url_from_local(start, config.base_iri, config.local_encoding, QUEUE_KNOWN_OK);
			// Wakes main_loop when it may start another thread for the new URL, otherwise a
			// running downloader.
			signal_under_main_mutex(nthreads < config.max_threads && nthreads < queue_size()
			                                ? main_cond
			                                : worker_cond);
		}
		// Moves the unfinished rest to the front: after "a\nbc" has been read, "bc" stays with
		// used 2. The regions may overlap, hence memmove.
		used = (size_t)(end - start);
		memmove(buf, start, used);
	}
	zelk_free(buf);
	zelk_debug_printf("input closed\n");
	// Cleared and signalled under the mutex, so main_loop notices the end of input without waiting
	// out its second.
	zelk_thread_mutex_lock(main_mutex);
	input_running = false;
	zelk_thread_cond_signal(main_cond);
	zelk_thread_mutex_unlock(main_mutex);
	return nullptr;
}
