// Saving response bodies: the output file, its name and directories, the rate limit and the
// file's metadata.
#include "save.h"

#include "bar.h"
#include "blacklist.h"
#include "downloader.h"
#include "exit_status.h"
#include "filter.h"
#include "harvest.h"
#include "job.h"
#include "log.h"
#include "options.h"
#include "request.h"
#include "run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifndef O_BINARY
// Where the platform lacks O_BINARY it becomes 0, which adds no bit when or'ed into the open
// flags.
#define O_BINARY 0
#endif

namespace
{

int64_t real_now()
{
	return zelk_get_timemillis();
}

void real_sleep(int ms)
{
	zelk_millisleep(ms);
}

// Both pointers are atomic because set_rate_limit_clock may swap them while another thread is
// inside limit_transfer_rate, which loads the pointer afresh for each call it makes.
std::atomic<int64_t (*)()> clock_now{real_now};
std::atomic<void (*)(int)> clock_sleep{real_sleep};

// A heap text released on every way out.
struct heap_text {
	char *p = nullptr;
	heap_text() = default;
	explicit heap_text(char *text) : p(text) {}
	~heap_text() { zelk_free(p); }
	// A copy would hold the same pointer and free the block a second time.
	heap_text(const heap_text &) = delete;
	heap_text &operator=(const heap_text &) = delete;
	char *release()
	{
		char *t = p;
		p = nullptr;
		return t;
	}
};

// A writable copy of a text: on the stack when it fits, else on the heap.
class scratch
{
      public:
	// Up to 1024 bytes fit in storage_; a larger size goes to the heap. When that allocation fails
	// get() returns null, so callers test it before writing. Otherwise the text starts empty,
	// which prepare_file needs: open_unique takes a non-empty area as a name already chosen.
	explicit scratch(size_t size) : p_(size <= sizeof(storage_) ? storage_ : nullptr)
	{
		if (!p_)
			p_ = heap_ = static_cast<char *>(zelk_malloc(size));
		if (p_)
			*p_ = 0;
	}
	~scratch() { zelk_free(heap_); }
	// p_ may point into this object's own storage_, so a copied p_ would refer to the other
	// object's memory.
	scratch(const scratch &) = delete;
	scratch &operator=(const scratch &) = delete;
	char *get() { return p_; }

      private:
	char storage_[1024];
	char *heap_ = nullptr;
	char *p_;
};

const char *local_filename_of(const job *job)
{
	if (!job || !job->blacklist_entry)
		return nullptr;
	// The pointer is borrowed from the blacklist entry and must not be freed here. The acquire
	// load lets a thread that sees a name published with a release store also see its characters.
	return __atomic_load_n(&job->blacklist_entry->local_filename, __ATOMIC_ACQUIRE);
}

// The part this thread fetches: the slot's, or the job's when no slot runs the code.
part *current_part(const job *job)
{
	if (const downloader *slot = downloader_current())
		return slot->part;
	return job ? job->part : nullptr;
}

bool is_metalink_type(const char *type)
{
	return config.metalink && type &&
	       (!zelk_strcasecmp_ascii(type, "application/metalink4+xml") ||
	        !zelk_strcasecmp_ascii(type, "application/metalink+xml"));
}

// Loops because write may take fewer bytes than asked. An interrupted call is repeated; a
// descriptor that would block is waited for up to 1000 ms per round, unless the program is
// terminating. On false, part of the data may already be in the file, and errno tells write_failed
// the cause. A length of 0 succeeds without a call.
bool write_all(int fd, const char *data, size_t length)
{
	while (length) {
		ssize_t n = write(fd, data, length);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if ((errno == EAGAIN || errno == EWOULDBLOCK) && !terminate &&
			    zelk_ready_2_write(fd, 1000))
				continue;
			return false;
		}
		data += n;
		length -= (size_t)n;
	}
	return true;
}

// The name as a terminal may be shown it: control bytes become '?'.
void append_shown(zelk_buffer *buf, const char *name)
{
	for (const char *s = name; *s; s++) {
		auto c = (unsigned char)*s;
		zelk_buffer_memcat(buf, c < 32 || c == 127 ? "?" : s, 1);
	}
}

void report_saving(const char *name)
{
	char storage[512];
	zelk_buffer shown;
	zelk_buffer_init(&shown, storage, sizeof(storage));
	append_shown(&shown, name);
	if (config.hyperlink) {
		// the sinks let this message's ESC bytes through, so every part of it is cleaned here
		char *abs = realpath(name, nullptr); // the platform's block, freed with free
		char host_storage[256], path_storage[512];
		zelk_buffer host, path;
		zelk_buffer_init(&host, host_storage, sizeof(host_storage));
		zelk_buffer_init(&path, path_storage, sizeof(path_storage));
		append_shown(&host, config.hostname ? config.hostname : "");
		append_shown(&path, abs ? abs : name);
		free(abs);
		// The flag is raised around this single message and dropped at once, so that ESC bytes in
		// later messages do not pass as well.
		log_keep_escape = true;
		zelk_info_printf("Saving '\033]8;;file://%s%s\033\\%s\033]8;;\033\\'\n", host.data, path.data,
		                 shown.data);
		log_keep_escape = false;
		zelk_buffer_deinit(&path);
		zelk_buffer_deinit(&host);
	} else
		zelk_info_printf("Saving '%s'\n", shown.data);
	zelk_buffer_deinit(&shown);
}

// The name with adjust-extension's suffix; NULL when nothing is appended.
char *adjusted_name(const char *name, const char *type)
{
	// The suffix depends on the content type, not on the URL: "a.php" sent as text/html becomes
	// "a.php.html", while "a.HTM" stays, since both HTML endings count and case is ignored. The
	// caller owns the returned text.
	if (!config.adjust_extension || !type)
		return nullptr;
	const char *ext = nullptr;
	if (!zelk_strcasecmp_ascii(type, "text/html") ||
	    !zelk_strcasecmp_ascii(type, "application/xhtml+xml")) {
		if (!zelk_match_tail_nocase(name, ".html") && !zelk_match_tail_nocase(name, ".htm"))
			ext = ".html";
	} else if (!zelk_strcasecmp_ascii(type, "text/css"))
		ext = ".css";
	else if (!zelk_strcasecmp_ascii(type, "application/atom+xml"))
		ext = ".atom";
	else if (!zelk_strcasecmp_ascii(type, "application/rss+xml"))
		ext = ".rss";
	if (!ext || zelk_match_tail_nocase(name, ext))
		return nullptr;
	return zelk_aprintf("%s%s", name, ext);
}

void rotate_backups(const char *name)
{
	// Goes from the highest number down so that no rename overwrites a backup still to be moved.
	// With backups = 2, "f.1" becomes "f.2" first, then "f" becomes "f.1"; the old "f.2" is
	// replaced. A missing source (ENOENT) is normal while fewer backups exist.
	for (int i = config.backups; i > 0; i--) {
		char *from = i == 1 ? zelk_strdup(name) : zelk_aprintf("%s.%d", name, i - 1);
		heap_text from_text(from), to(zelk_aprintf("%s.%d", name, i));
		if (!from || !to.p)
			continue;
		if (rename(from, to.p) && errno != ENOENT)
			zelk_error_printf("Failed to rename %s to %s (errno=%d)\n", from, to.p, errno);
	}
}

// Step 13: the existing file's first bytes into the buffer.
void load_partial_content(const char *name, int flags, bool multiple, char *unique, size_t size,
                          zelk_buffer *partial, int64_t limit)
{
	// No existing file means nothing to load; the buffer is left untouched and no error is raised.
	int64_t fsize = get_file_size(name);
	if (fsize < 0)
		return;
	int fd = open_unique(name, O_RDONLY | O_BINARY | flags, 0, multiple, unique, size);
	if (fd < 0) {
		zelk_error_printf("Failed to load partial content from '%s' (errno=%d)\n", name, errno);
		set_exit_status(EXIT_STATUS_IO);
		return;
	}
	auto want = (size_t)(fsize < limit ? fsize : limit);
	zelk_buffer_reset(partial);
	bool ok = !zelk_buffer_ensure_capacity(partial, want);
	size_t got = 0;
	// read may return less than asked, so it repeats until the wanted bytes are in. End of file or
	// an error stops it early; the bytes got so far stay in the buffer, and the shortfall is
	// reported below.
	while (ok && got < want) {
		ssize_t n = read(fd, partial->data + got, want - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		got += (size_t)n;
	}
	if (ok) {
		partial->length = got;
		partial->data[got] = 0;
	}
	if (!ok || got < want) {
		zelk_error_printf("Failed to load partial content from '%s' (errno=%d)\n", name, errno);
		set_exit_status(EXIT_STATUS_IO);
	}
	close(fd);
}

// Steps 1 to 8; PREPARE_FILE_NONE or _SKIP to stop, 0 to go on. Sets *mode for the output
// document.
int check_saving(zelk_http_response *resp, const char *fname, int *mode)
{
	if (!fname)
		return PREPARE_FILE_NONE;
	if (config.spider) {
		zelk_debug_printf("not saved '%s' (spider mode enabled)\n", fname);
		return PREPARE_FILE_NONE;
	}
	if (config.filter_mime_type &&
	    !check_mime_list(config.filter_mime_type,
	                     resp->content_type ? resp->content_type : "application/octet-stream"))
		return PREPARE_FILE_SKIP;
	size_t flen = strlen(fname);
	if (flen && fname[flen - 1] == '/') {
		zelk_debug_printf("not saved '%s' (file is a directory)\n", fname);
		return PREPARE_FILE_NONE;
	}
	// Saved headers count towards the quota, so their length is added here; without save-headers
	// the call adds 0 and merely reads the counter. A configured quota of 0 means no limit.
	int64_t header_len = config.save_headers && resp->header ? (int64_t)resp->header->length : 0;
	int64_t before = quota_modify_read(header_len);
	if (config.quota && before >= config.quota) {
		zelk_debug_printf("not saved '%s' (quota of %lld reached)\n", fname, (long long)config.quota);
		return PREPARE_FILE_NONE;
	}
	// Compares pointers, not texts: get_header passes config.output_document itself, so a
	// server-given name that happens to read the same is not taken for the user's.
	if (fname == config.output_document) {
		if (config.delete_after) {
			zelk_debug_printf("not saved '%s' (--delete-after)\n", fname);
			return PREPARE_FILE_SKIP;
		}
		// These names discard the data anyway, so the file is not opened.
		if (!zelk_strcasecmp_ascii(fname, "NUL") || !strcmp(fname, "/dev/null"))
			return PREPARE_FILE_SKIP;
		*mode = O_APPEND;
	}
	// The accept, reject and directory filters of file names come with recursive
	// queueing; start-up refuses their options until then.
	return 0;
}

// Standard output for "-": a descriptor of its own, so closing it leaves standard output open.
int open_stdout(zelk_http_response *resp)
{
	if (config.save_headers && resp->header) {
		ssize_t n = write(STDOUT_FILENO, resp->header->data, resp->header->length);
		if (n != (ssize_t)resp->header->length) {
			zelk_error_printf("Failed to write to STDOUT (%td, errno=%d)\n", (ptrdiff_t)n, errno);
			set_exit_status(EXIT_STATUS_IO);
		}
	}
	// The caller closes the returned descriptor like one of an ordinary file. The number is a new
	// one, but it refers to the same open output as STDOUT_FILENO.
	return dup(STDOUT_FILENO);
}

// Step 10: the open mode and whether numbered names may be tried.
int choose_mode(int asked, int mode, bool *multiple)
{
	*multiple = false;
	// "asked" is what the answer calls for (O_APPEND for a 206, else O_TRUNC); "mode" may since
	// have become O_APPEND for the output document. With timestamping a full answer therefore
	// truncates even the output document, while a resumed one appends.
	if (config.timestamping)
		return asked == O_TRUNC ? O_TRUNC : mode;
	// Without clobbering, a full answer may only create a file: O_EXCL makes the open fail with
	// EEXIST if the name is taken. A resumed answer still appends.
	if (!config.clobber)
		return asked == O_TRUNC ? O_EXCL : mode;
	// A recursive run with directories maps a URL to a fixed place, so the file there is reused
	// instead of gaining numbered siblings.
	if (config.recursive && config.directories)
		return mode;
	if (mode == O_APPEND)
		return mode;
	*multiple = true;
	// O_EXCL together with *multiple makes open_unique move on to the next number when a name
	// exists: with "index.html" present, the download goes to "index.html.1".
	return O_EXCL;
}

void report_open_failure(const char *name, int err, bool nofollow)
{
	// An exclusive open of a link fails with EEXIST, which would read as a file already there.
	// lstat looks at the link itself, not its target, so the case can be told apart and reported
	// as ELOOP.
	struct stat st;
	// a link planted under a name from a URL is refused, not taken for the file
	if (nofollow && !lstat(name, &st) && S_ISLNK(st.st_mode))
		err = ELOOP;
	if (err == EEXIST && is_file(name))
		zelk_error_printf("File '%s' already there; not retrieving.\n", name);
	else if (err == EISDIR || is_directory(name))
		zelk_info_printf("Directory / file name clash - not saving '%s'\n", name);
	else {
		zelk_error_printf("Failed to open '%s' (%d)\n", name, err);
		set_exit_status(EXIT_STATUS_IO);
	}
}

// The first bytes of path that the user gave: the output document or the directory prefix.
size_t given_length(const char *name)
{
	if (name == config.output_document)
		return strlen(name);
	// The slash test keeps a prefix from matching half a component: with prefix "down", "down/a"
	// gives 5 but "downloads/a" gives 0. mkdir_path checks for ".." only beyond this length, so a
	// user may choose a prefix such as "../out".
	const char *prefix = config.directory_prefix;
	size_t n = prefix ? strlen(prefix) : 0;
	if (n && !strncmp(name, prefix, n) && name[n] == '/')
		return n + 1;
	return 0;
}

// Step 2.2: a piece goes into the described file at its position. Only a 206 answer carries
// the part's bytes; anything else leaves the file alone.
int open_piece(zelk_http_response *resp, download_context *ctx, const part *piece, const char *name)
{
	if (!name || resp->code != 206)
		return 0;
	// the description's name is the server's unless output-document replaced it
	bool user_named = config.output_document && !strcmp(name, config.output_document);
	int fd;
	{
		// The lock covers making the directories and opening the file, the steps that change the
		// shared tree. The seek needs no lock, as the descriptor belongs to this thread alone.
		mutex_lock held(savefile_mutex);
		if (mkdir_path(name, true, user_named ? strlen(name) : given_length(name)) < 0)
			return -1;
		// There is no O_TRUNC, because other pieces of the same file may already be written. Each
		// open has its own file offset, so threads filling different positions do not move one
		// another's.
		fd = open(name, O_WRONLY | O_CREAT | O_BINARY | O_CLOEXEC | (user_named ? 0 : O_NOFOLLOW),
		          0644);
	}
	if (fd < 0) {
		zelk_error_printf("Failed to open '%s' (%d)\n", name, errno);
		set_exit_status(EXIT_STATUS_IO);
		return -1;
	}
	if (lseek(fd, (off_t)piece->position, SEEK_SET) < 0) {
		close(fd);
		set_exit_status(EXIT_STATUS_IO);
		return -1;
	}
	ctx->outfd = fd;
	return 0;
}

void begin_bar_slot(zelk_http_response *resp, download_context *ctx, const char *bar_name)
{
	const job *job = ctx->job;
	// get_header leaves the name null when the file name comes from the blacklist entry. It calls
	// this after prepare_file, so a numbered name stored there meanwhile is the one shown, without
	// its directories.
	if (!bar_name) {
		bar_name = local_filename_of(job);
		if (const char *slash = bar_name ? strrchr(bar_name, '/') : nullptr)
			bar_name = slash + 1;
	}
	if (!bar_name)
		bar_name = "";
	int new_file = resp->code == 200 || resp->code == 206;
	zelk_http_request *req = resp->req;
	// A HEAD answer brings no body, so the header's length serves both as the total and as the
	// amount received, and the slot shows as complete.
	if (req && !zelk_strcasecmp_ascii(req->method, "HEAD") && resp->header) {
		bar_slot_begin(ctx->progress_slot, bar_name, new_file, resp->header->length);
		bar_set_downloaded(ctx->progress_slot, resp->header->length);
	} else if (config.continue_download && resp->code == 206) {
		int64_t start = 0;
		if (req)
			zelk_vector_browse(req->headers, get_requested_range, &start);
		bar_slot_begin(ctx->progress_slot, bar_name, new_file,
		               (uint64_t)(resp->content_length + start));
		bar_set_downloaded(ctx->progress_slot, (size_t)start);
	} else
		bar_slot_begin(ctx->progress_slot, bar_name, new_file, (uint64_t)resp->content_length);
}

// A failed write: said once, and the file closed so no later chunk lands at a wrong offset.
void write_failed(download_context *ctx, ssize_t result)
{
	// Taken first, since the logging calls below may change errno.
	int err = errno;
	if (!terminate) {
		const char *name = ctx->job ? ctx->job->saved_filename : nullptr;
		if (!name)
			name = local_filename_of(ctx->job);
		zelk_error_printf("Failed to write file %s (%zd, errno=%d)\n", name ? name : "", result, err);
	}
	set_exit_status(EXIT_STATUS_IO);
	close(ctx->outfd);
	// get_body writes only while outfd is at least 0, so -1 turns later chunks away from the
	// closed descriptor.
	ctx->outfd = -1;
}

} // namespace

// Chooses where the body goes before any of it arrives and leaves the descriptor in ctx->outfd for
// get_body. The cases are tried in order: nothing to save (a HEAD probe or a metalink
// description), a piece of a described file, then a whole file named by the server, the URL or the
// user. A result of -1 reports that saving cannot go on.
int get_header(zelk_http_response *resp, void *context)
{
	auto ctx = static_cast<download_context *>(context);
	job *job = ctx->job;
	const char *local = local_filename_of(job);
	const char *fname = nullptr, *bar_name = nullptr;
	// Owns the name built from the server's file name. fname and bar_name point into it, so it
	// must live until the function returns.
	heap_text disposition_name;
	int rc = 0;
	part *piece = current_part(job);
	if (piece)
		piece->received = 0; // a part given back and fetched again counts afresh

	bool no_file = job->probe_with_head || is_metalink_type(resp->content_type);
	if (!no_file && piece) {
		bar_name = job->metalink ? job->metalink->name : nullptr;
		rc = open_piece(resp, ctx, piece, bar_name);
		if (config.progress == PROGRESS_TYPE_BAR)
			begin_bar_slot(resp, ctx, bar_name);
		return rc;
	}

	if (no_file) {
		bar_name = local;
	} else if (config.content_disposition && resp->content_filename && !config.output_document) {
		// the name a server gives goes through the same directory and restriction rules
		char storage[256];
		zelk_buffer url;
		zelk_buffer_init(&url, storage, sizeof(storage));
		bool ipv6 = strchr(job->iri->host, ':');
		zelk_buffer_printf(&url, ipv6 ? "%s://[%s]/" : "%s://%s/",
		                   zelk_iri_scheme_get_name(job->iri->scheme), job->iri->host);
		// Escaping keeps characters such as "?" or "#" in the server's name from ending the path
		// when the built URL is parsed. If building or parsing fails, fname stays null and no file
		// is opened.
		zelk_iri_escape_path(resp->content_filename, &url);
		zelk_iri *iri = url.alloc_failed ? nullptr : zelk_iri_parse(url.data, "utf-8");
		zelk_buffer_deinit(&url);
		if (iri) {
			disposition_name.p = get_local_filename(iri);
			zelk_iri_free(&iri);
		}
		fname = bar_name = disposition_name.p;
	} else if (!config.output_document) {
		fname = local;
	} else {
		fname = bar_name = config.output_document;
	}

	if (fname) {
		bool save;
		// An explicit status list replaces the default rule altogether: 200 and 206 are then saved
		// only if the list matches them, and content_on_error has no say.
		if (config.save_content_on)
			save = check_status_code_list(config.save_content_on, (uint16_t)resp->code);
		else
			save = resp->code == 200 || resp->code == 206 || config.content_on_error;
		if (save) {
			// The old name goes first, as the job may have been fetched before and prepare_file
			// can return without setting a new one.
			zelk_free(job->saved_filename);
			job->saved_filename = nullptr;
			bool partial = resp->code == 206;
			// For a 206 the file is appended to, and ctx->body is first filled with the bytes
			// already on disk; get_body adds the new ones, so the buffer can hold the document
			// from its start.
			ctx->outfd = prepare_file(resp, fname, partial ? O_APPEND : O_TRUNC, job->iri,
			                          job->original_url, job->plugin_accepted,
			                          partial ? ctx->body : nullptr, ctx->max_memory,
			                          &job->saved_filename, job->iri->path);
			// PREPARE_FILE_NONE becomes an error result, whereas PREPARE_FILE_SKIP leaves rc at 0.
			if (ctx->outfd == PREPARE_FILE_NONE)
				rc = -1;
		}
	}

	if (config.progress == PROGRESS_TYPE_BAR)
		begin_bar_slot(resp, ctx, bar_name);
	return rc;
}

int get_body(zelk_http_response *resp, void *context, const char *data, size_t length)
{
	auto ctx = static_cast<download_context *>(context);
	if (!ctx->received && config.server_response && resp->header)
		zelk_info_printf("# got header %zu bytes:\n%s\n", resp->header->length, resp->header->data);
	// The count before this chunk is the chunk's offset within the part, needed below to cut it at
	// the part's end.
	int64_t before = ctx->received;
	ctx->received += (int64_t)length;

	// a piece never spills past its part, however much the server sends
	part *piece = current_part(ctx->job);
	int rc = 0;
	if (ctx->outfd >= 0) {
		// With a part of 1000 bytes, 900 received before and a chunk of 300, only 100 are written;
		// once 1000 are in, n is 0 and the following part's region stays untouched.
		size_t n = length;
		if (piece)
			n = before >= piece->length
			            ? 0
			            : (size_t)std::min<int64_t>((int64_t)length, piece->length - before);
		if (n && !write_all(ctx->outfd, data, n)) {
			write_failed(ctx, -1);
			rc = -1;
		}
	}

	if (piece)
		piece->received += (int64_t)length;
	else if (ctx->body && (!ctx->max_memory || ctx->received < ctx->max_memory))
		zelk_buffer_memcat(ctx->body, data, length);

	if (config.progress == PROGRESS_TYPE_BAR) {
		// The bar is handed the growth since the last report, not the running total;
		// reported_downloaded remembers where that report stood.
		bar_set_downloaded(ctx->progress_slot,
		                   (size_t)(resp->cur_downloaded - resp->reported_downloaded));
		resp->reported_downloaded = resp->cur_downloaded;
	}
	if (config.limit_rate)
		limit_transfer_rate(ctx, length);
	return rc;
}

void set_rate_limit_clock(const rate_limit_clock *clock)
{
	// A null clock, or a null member in it, selects the real function, so passing null restores
	// both.
	clock_now = clock && clock->now_ms ? clock->now_ms : real_now;
	clock_sleep = clock && clock->sleep_ms ? clock->sleep_ms : real_sleep;
}

// Keeps a debt of bytes received faster than allowed and sleeps until it is paid. With a limit of
// 100000 and 4 threads the share is 25000 bytes a second: a first chunk of 5000 sleeps 200 ms. If
// that took 210 ms, 5250 are paid and the debt is -250, so an immediate second chunk of 5000
// sleeps 190 ms.
void limit_transfer_rate(download_context *ctx, size_t length)
{
	int64_t rate = config.limit_rate;
	int threads = nthreads.load();
	if (threads > 1)
		rate /= threads;
	// A small limit split over many threads could round down to 0, and the rate is a divisor
	// below.
	if (rate < 1)
		rate = 1;

	ctx->limit_debt += (int64_t)length;
	int64_t now = clock_now.load()();
	// A zero time marks the first chunk, which has no earlier moment to measure from.
	if (ctx->limit_prev_time) {
		auto elapsed = (int32_t)(now - ctx->limit_prev_time);
		ctx->limit_debt -= ((int64_t)elapsed * rate) / 1000;
	}
	// Idle time beyond the debt is dropped here; kept as credit, a long pause would allow an
	// unlimited burst afterwards.
	if (ctx->limit_debt <= 0) {
		ctx->limit_debt = 0;
		ctx->limit_prev_time = now;
		return;
	}
	auto sleep = (int32_t)((ctx->limit_debt * 1000) / rate);
	clock_sleep.load()(sleep);
	int64_t after = clock_now.load()();
	ctx->limit_prev_time = after;
	// What the sleep paid off: oversleeping becomes credit, undersleeping stays debt, and the
	// part of the debt below one millisecond stays too (dropping it each time would let a
	// stream of chunks smaller than rate/1000 bytes through unlimited).
	ctx->limit_debt -= ((int64_t)(int32_t)(after - now) * rate) / 1000;
}

// Decides whether, under which name and how to open the file, then opens it and records the name.
// It returns the descriptor, or a negative value when there is none. If saved is given, the caller
// owns the text put there; early returns leave *saved unchanged.
int prepare_file(zelk_http_response *resp, const char *fname, int mode, const zelk_iri *iri,
                 const zelk_iri *original_url, bool ignore_patterns, zelk_buffer *partial,
                 int64_t partial_limit, char **saved, const char *path)
{
	int asked = mode;
	if (int stop = check_saving(resp, fname, &mode))
		return stop;
	bool user_named = fname == config.output_document;
	if (user_named && !strcmp(fname, "-"))
		return open_stdout(resp);

	// The filters and the open below use the extended name, so an accept pattern like "*.html" can
	// match a page whose URL lacks that ending.
	heap_text extended(adjusted_name(fname, resp->content_type));
	const char *name = extended.p ? extended.p : fname;
	// with filter-urls (or a plugin's acceptance) the URL passed these rules already
	if (!ignore_patterns && !config.filter_urls) {
		if ((zelk_vector_size(config.accept) && !in_pattern_list(config.accept, name)) ||
		    (config.accept_regex && !regex_match(name, config.accept_regex))) {
			zelk_debug_printf("not saved '%s' (doesn't match accept pattern)\n", name);
			return PREPARE_FILE_SKIP;
		}
		if ((zelk_vector_size(config.reject) && in_pattern_list(config.reject, name)) ||
		    (config.reject_regex && regex_match(name, config.reject_regex))) {
			zelk_debug_printf("not saved '%s' (matches reject pattern)\n", name);
			return PREPARE_FILE_SKIP;
		}
		// Directory filters look at the path the caller passed, which for get_header is the URL's
		// path, not the local file name.
		if (zelk_vector_size(config.directory_filters) &&
		    in_directory_pattern_list(config.directory_filters, path)) {
			zelk_debug_printf("not saved '%s' (directory excluded)\n", path);
			return PREPARE_FILE_SKIP;
		}
	}
	// Measured on fname because given_length recognises the output document by its pointer, which
	// the extended copy would not share. The suffix is added at the end, so the length holds for
	// both.
	size_t given = given_length(fname);
	// a name from a URL or a server is never opened through a link planted under it
	int nofollow = user_named ? 0 : O_NOFOLLOW;

	int fd = -1;
	char *saved_name = nullptr;
	{
		// Held from the rotation to the end of the open, so that two threads cannot rotate, move
		// or number the same names at once.
		mutex_lock held(savefile_mutex);
		bool multiple;
		mode = choose_mode(asked, mode, &multiple);
		if (multiple && config.backups > 0)
			rotate_backups(name);
		if (mkdir_path(name, true, given) < 0)
			return PREPARE_FILE_NONE;

		// Room for the longest name tried: ".html" adds 5 characters, a number such as ".99998"
		// adds 6 and the end byte 1, so 12 of the 17 extra bytes are used at most.
		size_t area_size = strlen(fname) + 17;
		scratch area(area_size);
		if (!area.get())
			return PREPARE_FILE_NONE;
		// Must come before the open for writing, while the file still holds only the earlier
		// bytes.
		if (partial && resp->code == 206)
			load_partial_content(name, nofollow, multiple, area.get(), area_size, partial,
			                     partial_limit);
		// Removing the name first makes the open create a new file, so other hard links to the old
		// one keep their content.
		if (config.unlink && mode == O_TRUNC && unlink(name) && errno != ENOENT) {
			zelk_error_printf("Failed to unlink '%s' (errno=%d)\n", name, errno);
			set_exit_status(EXIT_STATUS_IO);
			return PREPARE_FILE_NONE;
		}
		fd = open_unique(name, mode | O_WRONLY | O_CREAT | O_BINARY | O_CLOEXEC | nofollow, 0644,
		                 multiple, area.get(), area_size);
		// Saved at once, because zelk_strdup and the reporting may change errno.
		int err = errno;
		// An empty area means the plain name was used; otherwise it holds the numbered one.
		saved_name = zelk_strdup(*area.get() ? area.get() : name);
		if (saved)
			*saved = saved_name;
		if (fd >= 0) {
			report_saving(saved_name ? saved_name : name);
			if (config.save_headers && resp->header) {
				// The extra newline sets the saved header apart from the body that get_body writes
				// after it.
				zelk_buffer_memcat(resp->header, "\n", 1);
				ssize_t n = write(fd, resp->header->data, resp->header->length);
				if (n != (ssize_t)resp->header->length) {
					zelk_error_printf("Failed to write file %s (%zd, errno=%d)\n",
					                  saved_name ? saved_name : name, n, errno);
					set_exit_status(EXIT_STATUS_IO);
				}
			}
			// only the file just opened gets attributes, never one left alone
			if (config.xattr)
				set_file_metadata(iri, original_url, resp->content_type,
				                  resp->content_type_encoding,
				                  resp->last_modified ? resp->last_modified - 1 : 0, fd);
		} else {
			report_open_failure(saved_name ? saved_name : name, err, nofollow);
			// the existing file stands for the download: its links are followed
			if (err == EEXIST && config.page_requisites && !config.clobber && resp->req)
				if (auto job = static_cast<::job *>(resp->req->user_data);
				    job && job->blacklist_entry)
					if (const char *kept = __atomic_load_n(
					            &job->blacklist_entry->local_filename, __ATOMIC_ACQUIRE))
						parse_localfile(job, kept, config.remote_encoding,
						                resp->content_type, job->iri);
		}
	}

	if (saved_name && resp->req)
		if (auto job = static_cast<::job *>(resp->req->user_data))
			blacklist_set_filename(job->blacklist_entry, saved_name);
	if (!saved)
		zelk_free(saved_name);
	return fd;
}

// Tries fname, then numbered names, leaving the one used in unique; unique stays empty when fname
// itself opened. A directory in the way always leads to numbering, an existing file only with
// multiple. "pic.png" gives "pic.png.1", or "pic_1.png" with keep-extension. Other errors end the
// search at once.
int open_unique(const char *fname, int flags, int mode, bool multiple, char *unique, size_t size)
{
	if (unique && size && *unique)
		return wa_open(unique, flags, mode);
	int fd = wa_open(fname, flags, mode);
	if (fd >= 0)
		return fd;
	const char *dot = config.keep_extension ? strrchr(fname, '.') : nullptr;
	int err = errno;
	for (int i = 1; i < 99999 && (err == EISDIR || (err == EEXIST && multiple)); i++) {
		ssize_t n;
		if (config.keep_extension)
			n = dot ? zelk_snprintf(unique, size, "%.*s_%d%s", (int)(dot - fname), fname, i, dot)
			        : zelk_snprintf(unique, size, "%s_%d", fname, i);
		else
			n = zelk_snprintf(unique, size, "%s.%d", fname, i);
		if (!unique || n < 0 || (size_t)n >= size) {
			// A cut-off name must not remain, since the caller would take it for the name in use.
			if (unique && size)
				*unique = 0;
			errno = ENAMETOOLONG;
			return -1;
		}
		fd = wa_open(unique, flags, mode);
		if (fd >= 0)
			return fd;
		err = errno;
	}
	// Restores the error of the last open, which prepare_file and report_open_failure use to tell
	// an existing file from a real failure.
	errno = err;
	return fd;
}

int wa_open(const char *fname, int flags, int mode)
{
	int fd = open(fname, flags, mode);
	// Some opens of a directory fail with EACCES; mapping that to EISDIR lets open_unique go on to
	// a numbered name, while a plain permission failure still stops it.
	if (fd < 0 && errno == EACCES && is_directory(fname))
		errno = EISDIR;
	return fd;
}

namespace
{

// Moves a regular file out of a directory's way to the first free "name.N".
bool move_aside(const char *dir)
{
	size_t len = strlen(dir);
	scratch other(len + 8);
	if (!other.get())
		return false;
	for (int i = 1; i < 1000; i++) {
		zelk_snprintf(other.get(), len + 8, "%s.%d", dir, i);
		struct stat st;
		// lstat also finds a link whose target is missing, so such a name counts as taken and is
		// not replaced by the rename.
		if (lstat(other.get(), &st) && errno == ENOENT && !rename(dir, other.get()))
			return true;
	}
	return false;
}

// false: stop the walk.
bool make_dir(const char *dir)
{
	if (!mkdir(dir, 0755)) {
		zelk_debug_printf("created dir %s\n", dir);
		return true;
	}
	int err = errno;
	if (err != EEXIST)
		zelk_debug_printf("mkdir(%s)=%d errno=%d\n", dir, -1, err);
	else if (is_file(dir)) {
		if (!move_aside(dir)) {
			zelk_error_printf("Failed to rename '%s' (errno=%d)\n", dir, errno);
			return true;
		}
		if (!mkdir(dir, 0755))
			return true;
		err = errno;
	} else
		return true;
	zelk_error_printf("Failed to make directory '%s' (errno=%d)\n", dir, err);
	return false;
}

} // namespace

// Makes the parent directories of path, and path itself unless all_but_last. It returns -1 only
// for a ".." component beyond the first "given" bytes. A directory that cannot be made still gives
// 0: the caller's open then fails and reports it.
int mkdir_path(const char *path, bool all_but_last, size_t given)
{
	size_t len = strlen(path);
	if (given > len)
		given = len;
	// only an exact ".." climbs out of the download directory
	for (const char *c = path + given; *c;) {
		const char *end = strchrnul(c, '/');
		// Whole components are compared, so names such as "..." or "..a" pass.
		if (end - c == 2 && c[0] == '.' && c[1] == '.') {
			zelk_error_printf("Unexpected relative path: '%s'\n", path);
			set_exit_status(EXIT_STATUS_IO);
			return -1;
		}
		c = *end ? end + 1 : end;
	}
	scratch copy(len + 1);
	char *p = copy.get();
	if (!p)
		return 0;
	memcpy(p, path, len + 1);
	// Cuts the copy at each slash in turn: "a/b/c" makes "a", then "a/b". Starting at p + 1 skips
	// a leading slash, which would otherwise give an empty name.
	for (char *s = p + 1; (s = strchr(s, '/')); s++) {
		*s = 0;
		bool go_on = make_dir(p);
		*s = '/';
		if (!go_on)
			return 0;
	}
	if (!all_but_last && mkdir(p, 0755) && errno != EEXIST)
		zelk_debug_printf("mkdir(%s)=%d errno=%d\n", p, -1, errno);
	return 0;
}

int64_t get_file_size(const char *fname)
{
	struct stat st;
	return fname && !stat(fname, &st) ? (int64_t)st.st_size : -1;
}

int64_t get_file_mtime(const char *fname)
{
	struct stat st;
	return fname && !stat(fname, &st) ? (int64_t)st.st_mtime : 0;
}

int64_t get_file_lmtime(const char *fname)
{
	if (!fname)
		return 0;
	int64_t t = 0;
	int fd = open(fname, O_RDONLY | O_BINARY | O_CLOEXEC);
	if (fd >= 0) {
		char value[32];
		// The stored server time is preferred over the file's own. A stored 0, written when the
		// server gave no date, counts as absent, and the modification time is used.
		if (read_xattr_metadata("user.last_modified", value, sizeof(value), fd) > 0)
			t = strtoll(value, nullptr, 10);
		close(fd);
	}
	return t ? t : get_file_mtime(fname);
}

void set_file_mtime(int fd, int64_t t)
{
	if (isatty(fd))
		return;
	// The access time becomes the current time and the modification time t, with values above
	// 2147483647 cut to that.
	struct timespec times[2] = {};
	times[0].tv_nsec = UTIME_NOW;
	times[1].tv_sec = (time_t)(t > 2147483647 ? 2147483647 : t);
	if (futimens(fd, times))
		zelk_error_printf("Failed to set file date (%d)\n", errno);
}

bool is_file(const char *fname)
{
	struct stat st;
	return fname && !stat(fname, &st) && S_ISREG(st.st_mode);
}

bool is_directory(const char *fname)
{
	struct stat st;
	return fname && !stat(fname, &st) && S_ISDIR(st.st_mode);
}

bool check_mime_list(const zelk_vector *list, const char *text)
{
	bool result = false;
	for (int i = 0; i < zelk_vector_size(list); i++) {
		auto pattern = static_cast<const char *>(zelk_vector_get(list, i));
		bool negated = *pattern == '!';
		if (negated)
			pattern++;
		zelk_debug_printf("mime check %s - %s", pattern, text);
		bool match = (strpbrk(pattern, "*?[]") && !fnmatch(pattern, text, FNM_CASEFOLD)) ||
		             !zelk_strcasecmp_ascii(pattern, text);
		if (match)
			result = !negated;
	}
	zelk_debug_printf("mime check %d", result);
	return result;
}

bool check_statuscode_list(const zelk_vector *list, const char *code)
{
	return check_mime_list(list, code);
}

bool check_status_code_list(const zelk_vector *list, uint16_t code)
{
	char text[8];
	// As text the code can use the same patterns as MIME types: "4*" matches 404, and "!404" after
	// it takes that one out again. The longest value, 65535, fits in 8 bytes.
	zelk_snprintf(text, sizeof(text), "%hu", code);
	return check_statuscode_list(list, text);
}

int set_file_metadata(const zelk_iri *origin, const zelk_iri *referrer, const char *mime_type,
                      const char *charset, int64_t modified, int fd)
{
	if (!origin || fd < 0)
		return -1;
	// Cleared so that a leftover ENOTSUP is not mistaken for this call's. A file system without
	// attributes ends the work here; a missing type merely gives EINVAL and the other attributes
	// are still tried.
	errno = 0;
	if (write_xattr_metadata("user.mime_type", mime_type, fd) < 0 && errno == ENOTSUP)
		return -1;
	write_xattr_metadata("user.charset", charset, fd);

	char storage[1024];
	zelk_buffer buf;
	zelk_buffer_init(&buf, storage, sizeof(storage));
	zelk_iri_get_connection_part(origin, &buf);
	zelk_buffer_memcat(&buf, "/", 1);
	zelk_iri_get_escaped_resource(origin, &buf);
	if (!buf.alloc_failed)
		write_xattr_metadata("user.xdg.origin.url", buf.data, fd);
	if (referrer) {
		zelk_buffer_reset(&buf);
		// Just the connection part of the referrer is stored; its path and query are left out.
		zelk_iri_get_connection_part(referrer, &buf);
		if (!buf.alloc_failed)
			write_xattr_metadata("user.xdg.referrer.url", buf.data, fd);
	}
	zelk_buffer_deinit(&buf);
	write_xattr_last_modified(modified, fd);
	return 0;
}

int write_xattr_metadata(const char *name, const char *value, int fd)
{
	if (!name || !value || fd < 0) {
		errno = EINVAL;
		return -1;
	}
	// The value is stored without its end byte, which read_xattr_metadata adds back; flags of 0
	// create the attribute or replace it.
	return fsetxattr(fd, name, value, strlen(value), 0) ? -1 : 0;
}

int read_xattr_metadata(const char *name, char *value, size_t size, int fd)
{
	if (!name || !value || !size || fd < 0) {
		errno = EINVAL;
		return -1;
	}
	// One byte is kept back for the terminator. A value that does not fit is an error, not a
	// shortened text.
	ssize_t n = fgetxattr(fd, name, value, size - 1);
	if (n < 0) {
		*value = 0;
		return -1;
	}
	value[n] = 0;
	return (int)n;
}

int write_xattr_last_modified(int64_t modified, int fd)
{
	// The longest 64-bit value has 20 characters with its sign, so 24 bytes hold it and the end
	// byte.
	char text[24];
	zelk_snprintf(text, sizeof(text), "%lld", (long long)modified);
	return write_xattr_metadata("user.last_modified", text, fd);
}
