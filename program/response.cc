// Handling a response once its body is in: the output file's end, exit statuses, retries,
// redirects, HEAD probes, pieces, Metalink descriptions and the hand-off to the scanners.
#include "response.h"

#include "bar.h"
#include "blacklist.h"
#include "downloader.h"
#include "exit_status.h"
#include "harvest.h"
#include "host.h"
#include "job.h"
#include "options.h"
#include "plugin_db.h"
#include "queue.h"
#include "request.h"
#include "run.h"
#include "save.h"
#include "stats.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace
{

// ETags already seen by a HEAD probe: a document served again under another URL is not scanned
// twice. Guarded by etag_mutex.
zelk_stringmap *etags;

thread_local bool ended_job;
thread_local int released_part_failures; // of the part given back by the last part response

// The regular file the last response received on this thread wrote, so that a body-length
// retry removes that file and never an older one of the same name.
struct written_file {
	const zelk_http_response *resp;
	dev_t dev;
	ino_t ino;
};
thread_local written_file last_written;

void free_key(void *key)
{
	zelk_free(key);
}

job *job_of(const zelk_http_response *resp)
{
	return resp->req ? static_cast<job *>(resp->req->user_data) : nullptr;
}

// The part the calling thread fetches, NULL for any other fetch.
part *current_part()
{
	downloader *dl = downloader_current();
	return dl ? dl->part : nullptr;
}

// A piece job's IRI is the mirror its slot connected to, not the shared record's.
const zelk_iri *iri_of(const job *job)
{
	downloader *dl = downloader_current();
	if (dl && dl->part && dl->mirror)
		return dl->mirror;
	return job->iri;
}

const char *safe_uri(const zelk_iri *iri)
{
	return iri && iri->safe_uri ? iri->safe_uri : "";
}

const char *local_filename(const job *job)
{
	// the entry may be renamed by another thread saving the same URL
	return job->blacklist_entry ? __atomic_load_n(&job->blacklist_entry->local_filename, __ATOMIC_ACQUIRE)
	                            : nullptr;
}

int slot_id()
{
	downloader *dl = downloader_current();
	return dl ? dl->id : 0;
}

bool bar_on()
{
	return config.progress == PROGRESS_TYPE_BAR;
}

bool is_type(const char *type, const char *name)
{
	return type && !zelk_strcasecmp_ascii(type, name);
}

bool is_metalink_type(const char *type)
{
	return is_type(type, "application/metalink4+xml") || is_type(type, "application/metalink+xml");
}

bool is_null_device(const char *name)
{
	return !zelk_strcasecmp_ascii(name, "NUL") || !strcmp(name, "/dev/null");
}

void signal_workers()
{
	mutex_lock lock(main_mutex);
	zelk_thread_cond_signal(worker_cond);
	// the main loop (when one runs) may start threads for new parts
	if (main_cond)
		zelk_thread_cond_signal(main_cond);
}

// URLs from headers are written in UTF-8.
void queue_remote(const job *job, const char *url, int flags)
{
	queue_url_from_remote(const_cast<struct job *>(job), "utf-8", url, flags, nullptr);
}

// The local copy stands for the download (not modified, or fully retrieved already): its links
// are followed as if it had been fetched. With content-disposition the server's name for it is
// looked for.
void scan_local_copy(const zelk_http_response *resp, job *job, const zelk_iri *iri)
{
	char *named = nullptr;
	if (config.content_disposition && resp->content_filename) {
		zelk_buffer buf;
		char storage[256];
		zelk_buffer_init(&buf, storage, sizeof storage);
		zelk_buffer_printf(&buf, "%s://%s/%s", zelk_iri_scheme_get_name(iri->scheme), iri->host,
		                   resp->content_filename);
		if (zelk_iri *local = zelk_iri_parse(buf.data, "utf-8")) {
			named = get_local_filename(local);
			zelk_iri_free(&local);
		}
		zelk_buffer_deinit(&buf);
	}
	const char *file = named ? named : local_filename(job);
	if (file)
		parse_localfile(job, file, resp->content_type_encoding, resp->content_type, iri);
	zelk_free(named);
}
bool scan_applies(const job *job)
{
	return config.recursive &&
	       (config.level == 0 || job->level < config.level + (config.page_requisites ? 1 : 0));
}

void queue_redirect(const zelk_http_response *resp, const job *job)
{
	char storage[1024];
	zelk_buffer buf;
	zelk_buffer_init(&buf, storage, sizeof storage);
	int flags = 0;
	if (const char *url = redirect_target(resp, job, &buf, &flags); url && *url)
		queue_remote(job, url, flags);
	zelk_buffer_deinit(&buf);
}

void finish_file(zelk_http_response *resp, download_context *ctx)
{
	int fd = ctx->outfd;
	struct stat st;
	if (!fstat(fd, &st) && S_ISREG(st.st_mode))
		last_written = {resp, st.st_dev, st.st_ino};
	bool regular = last_written.resp == resp;

	if (resp->last_modified) {
		if (config.xattr && !terminate)
			write_xattr_last_modified(resp->last_modified, fd);
		if (config.use_server_timestamps)
			set_file_mtime(fd, resp->last_modified -
			                           (terminate || resp->length_inconsistent ? 1 : 0));
	}
	// Any failure here may have lost data the run reports as saved.
	if (config.fsync_policy && regular && fsync(fd)) {
		zelk_error_printf("Failed to fsync errno=%d\n", errno);
		set_exit_status(EXIT_STATUS_IO);
	}
	if (close(fd) && regular) {
		zelk_error_printf("Failed to close errno=%d\n", errno);
		set_exit_status(EXIT_STATUS_IO);
	}
	ctx->outfd = -1;
}

// Removes the file the response wrote, when name is still that file.
bool remove_written(const zelk_http_response *resp, const char *name)
{
	struct stat st;
	// the output document holds what the run saved before; a retry appends to it
	if (config.output_document && !strcmp(name ? name : "", config.output_document))
		return false;
	if (!name || last_written.resp != resp || stat(name, &st) || st.st_dev != last_written.dev ||
	    st.st_ino != last_written.ino)
		return false;
	zelk_debug_printf("Removing %s\n", name);
	unlink(name);
	return true;
}

// The index of the mirror among the job's, -1 when it is none of them.
int mirror_index(const job *job, const zelk_iri *mirror)
{
	const zelk_vector *mirrors = job->metalink ? job->metalink->mirrors : nullptr;
	for (int i = 0, n = mirror ? zelk_vector_size(mirrors) : 0; i < n; i++)
		if (static_cast<const zelk_metalink_mirror *>(zelk_vector_get(mirrors, i))->iri == mirror)
			return i;
	return -1;
}

// Validates the job's file against its description. The parts listed go into a list of their own:
// once they join the job other threads fetch them, so that waits until the job's fate is decided.
class validation
{
      public:
	explicit validation(job *j) : job_(j)
	{
		struct job scratch = *j;
		scratch.parts = nullptr;
		rc_ = job_validate_file(&scratch);
		listed_ = scratch.parts;
	}
	~validation() { zelk_vector_free(&listed_); }
	validation(const validation &) = delete;
	validation &operator=(const validation &) = delete;

	int rc() const { return rc_; }
	// The listed parts join the job (under the host lock, as hand-out walks them) and idle
	// threads are woken for them.
	void publish()
	{
		if (listed_)
			host_add_parts(job_, listed_);
		listed_ = nullptr;
		signal_workers();
	}

	// Each part listed again is first asked of another mirror than the one its bytes came from.
	void pass_over_mirrors()
	{
		for (int i = 0, n = zelk_vector_size(listed_); i < n; i++) {
			auto again = static_cast<part *>(zelk_vector_get(listed_, i));
			for (int j = zelk_vector_size(job_->parts) - 1; j >= 0; j--) {
				auto before = static_cast<const part *>(zelk_vector_get(job_->parts, j));
				if (before->id == again->id) {
					again->from_mirror = before->from_mirror;
					break;
				}
			}
		}
	}

      private:
	job *job_;
	zelk_vector *listed_ = nullptr;
	int rc_;
};

// The job stays while its parts are fetched; -1 or a complete file end it.
void take_validation(job *job, validation &v)
{
	if (v.rc() < 0)
		set_exit_status(EXIT_STATUS_NETWORK);
	job->finished = v.rc() != 0;
	if (v.rc() == 0)
		v.publish();
}

// A description of the file in chunk-size pieces, fetched from the job's own URL.
zelk_metalink *chunk_description(const job *job, const char *name, int64_t size)
{
	auto m = static_cast<zelk_metalink *>(zelk_calloc(1, sizeof(zelk_metalink)));
	if (!m)
		return nullptr;
	m->size = size;
	int64_t n = (size + config.chunk_size - 1) / config.chunk_size;
	auto mirror = static_cast<zelk_metalink_mirror *>(zelk_calloc(1, sizeof(zelk_metalink_mirror)));
	bool ok = (m->name = zelk_strdup(name)) && mirror && (mirror->iri = zelk_iri_clone(job->iri)) &&
	          (m->mirrors = zelk_vector_create(1, nullptr)) && zelk_vector_add(m->mirrors, mirror) >= 0;
	if (ok) {
		mirror->priority = 0;
		strcpy(mirror->location, "-");
		mirror = nullptr;
		ok = n <= 0x7fffffff && (m->pieces = zelk_vector_create((int)n, nullptr));
	}
	for (int64_t i = 0; ok && i < n; i++) {
		zelk_metalink_piece piece{};
		piece.position = i * config.chunk_size;
		piece.length = config.chunk_size;
		ok = zelk_vector_add_memdup(m->pieces, &piece, sizeof piece) >= 0;
	}
	if (mirror) {
		zelk_iri_free(&mirror->iri);
		zelk_free(mirror);
	}
	if (!ok)
		zelk_metalink_free(&m);
	return m;
}

// The name a server's description gives its file, as a Content-Disposition name: the last
// component in the job's directory rules. NULL when it is missing, empty or a dot file.
char *server_file_name(const char *name, const zelk_iri *iri)
{
	if (!name)
		return nullptr;
	for (const char *p = name; *p; p++)
		if (*p == '/' || *p == '\\')
			name = p + 1;
	if (!*name || *name == '.')
		return nullptr;
	zelk_buffer esc;
	zelk_buffer_init(&esc, nullptr, 128);
	zelk_iri_escape_path(name, &esc);
	const char *host = iri->host ? iri->host : "";
	bool v6 = strchr(host, ':') != nullptr;
	char *url = zelk_aprintf("%s://%s%s%s/%s", zelk_iri_scheme_get_name(iri->scheme), v6 ? "[" : "", host,
	                         v6 ? "]" : "", esc.data);
	zelk_buffer_deinit(&esc);
	zelk_iri *named = zelk_iri_parse(url, "utf-8");
	zelk_free(url);
	char *local = named ? get_local_filename(named) : nullptr;
	zelk_iri_free(&named);
	return local;
}

// Takes a description a server sent: its file name, or the output document.
zelk_metalink *parse_description(const zelk_buffer *body, const zelk_iri *iri)
{
	zelk_metalink *m = zelk_metalink_parse(body->data);
	if (!m)
		return nullptr;
	char *name =
	        config.output_document ? zelk_strdup(config.output_document) : server_file_name(m->name, iri);
	zelk_free(m->name);
	m->name = name;
	return m;
}

// Step 3 of process_response for a job that has a description. fresh: it came with this response.
void use_description(job *job, bool fresh)
{
	zelk_metalink *m = job->metalink;
	// a description that cannot be used fails the job like one whose pieces cannot be fetched
	if (m->size <= 0) {
		zelk_error_printf("File length %llu - remove job\n", (unsigned long long)m->size);
		set_exit_status(EXIT_STATUS_NETWORK);
		return;
	}
	if (!m->mirrors || zelk_vector_size(m->mirrors) == 0) {
		zelk_error_printf("No download mirrors found - remove job\n");
		set_exit_status(EXIT_STATUS_NETWORK);
		return;
	}
	if (!m->name || !*m->name) {
		zelk_error_printf("Metalink file name is invalid, missing or empty - remove job\n");
		set_exit_status(EXIT_STATUS_NETWORK);
		return;
	}
	// Repairing a file the user did not ask to continue would patch whatever the server names.
	struct stat st;
	if (fresh && !config.continue_download && !stat(m->name, &st)) {
		zelk_error_printf("File '%s' already there; not retrieving.\n", m->name);
		return;
	}
	zelk_metalink_sort_mirrors(m);
	validation v(job);
	if (v.rc() == 0 && config.tries && ++job->failures > config.tries) {
		zelk_error_printf("Metalink validation failed: max tries reached - remove job\n");
		return;
	}
	take_validation(job, v);
}

void parse_robots(zelk_http_response *resp, job *job, bool *done)
{
	zelk_robots *robots = nullptr;
	if (zelk_robots_parse(&robots, resp->body->data, "zelk2"))
		return;
	host *host = job->host;
	{
		// queueing reads the rules under downloader_mutex
		mutex_lock lock(downloader_mutex);
		if (host && !host->robots) {
			// queueing reads it without the lock, too
			__atomic_store_n(&host->robots, robots, __ATOMIC_RELEASE);
			robots = nullptr;
		}
	}
	const zelk_robots *rules = robots ? robots : host ? host->robots : nullptr;
	if (!config.page_requisites) {
		*done = true;
		if (config.follow_sitemaps)
			for (int i = 0, n = zelk_robots_get_sitemap_count(rules); i < n; i++) {
				const char *url = zelk_robots_get_sitemap(rules, i);
				zelk_debug_printf("adding sitemap '%s'\n", url);
				queue_remote(job, url, QUEUE_SITEMAP);
			}
	}
	zelk_robots_free(&robots);
}

void scan_body(const zelk_http_response *resp, job *job, const zelk_iri *iri)
{
	const char *type = resp->content_type;
	const char *data = resp->body->data;
	size_t length = resp->body->length;
	const char *encoding =
	        resp->content_type_encoding ? resp->content_type_encoding : config.remote_encoding;
	if (is_type(type, "text/html") || is_type(type, "application/xhtml+xml"))
		html_parse(job, job->level, local_filename(job), data, length, encoding, iri);
	else if (is_type(type, "text/css"))
		css_parse(job, data, length, encoding, iri);
	else if (is_type(type, "application/atom+xml"))
		atom_parse(job, data, "utf-8", iri);
	else if (is_type(type, "application/rss+xml"))
		rss_parse(job, data, "utf-8", iri);
	else if (job->from_sitemap && is_type(type, "application/xml"))
		sitemap_parse_xml(job, data, "utf-8", iri);
	else if (job->from_sitemap && is_type(type, "application/x-gzip"))
		sitemap_parse_xml_gz(job, resp->body, "utf-8", iri);
	else if (job->from_sitemap && is_type(type, "text/plain"))
		sitemap_parse_text(job, data, "utf-8", iri);
}

// Control bytes of the reason would reach the terminal as they are.
void printable_reason(const zelk_http_response *resp, char (&out)[sizeof resp->reason])
{
	size_t i = 0;
	for (; i < sizeof out - 1 && resp->reason[i]; i++) {
		unsigned char c = (unsigned char)resp->reason[i];
		out[i] = c < 0x20 || c == 0x7f ? '?' : (char)c;
	}
	out[i] = 0;
}

// Steps 2 of process_response_header: 1 when the job's handling is decided.
int body_length_retry(const zelk_http_response *resp, job *job)
{
	print_status(downloader_current(), "Unexpected body length %zu.", (size_t)resp->content_length);
	if (config.tries == 0)
		return 1;
	if (++job->failures >= config.tries)
		return 1;
	if (!remove_written(resp, job->saved_filename))
		remove_written(resp, local_filename(job));
	job->finished = false;
	job->retry_ts = zelk_get_timemillis() + job->failures * 1000LL;
	return 1;
}

void store_policies(zelk_http_response *resp, const zelk_iri *iri)
{
	if (config.cookie_db && resp->cookies) {
		zelk_cookie_normalize_cookies(iri, resp->cookies);
		zelk_cookie_store_cookies(config.cookie_db, resp->cookies);
	}
	// Without a checked certificate and name anyone on the path could plant a policy or pins.
	if (iri->scheme != ZELK_IRI_SCHEME_HTTPS || iri->host_is_ip ||
	    config.check_certificate != CHECK_CERTIFICATE_ON || !config.check_hostname)
		return;
	if (config.hsts && config.hsts_db && resp->hsts) {
		zelk_hsts_db_add(config.hsts_db, iri->host, iri->port, resp->hsts_maxage,
		                 resp->hsts_include_subdomains);
		hsts_changed = 1;
	}
	if (config.hpkp && config.hpkp_db && resp->hpkp) {
		zelk_hpkp_set_host(resp->hpkp, iri->host);
		zelk_hpkp_db_add(config.hpkp_db, &resp->hpkp);
		hpkp_changed = 1;
	}
}

} // namespace

zelk_http_response *http_receive_response(zelk_http_connection *conn)
{
	if (!conn)
		return nullptr;
	last_written = {};
	zelk_http_response *resp = zelk_http_get_response_cb(conn);
	if (!resp)
		return nullptr;

	download_context *ctx = nullptr;
	if (resp->req)
		ctx = static_cast<download_context *>(
		        resp->req->body_user_data ? resp->req->body_user_data : resp->req->header_user_data);
	if (ctx) {
		if (ctx->body) {
			zelk_buffer_free(&resp->body);
			resp->body = ctx->body;
			ctx->body = nullptr;
		}
		if (ctx->outfd >= 0)
			finish_file(resp, ctx);
		if (bar_on())
			bar_slot_deregister(ctx->progress_slot);
	}
	if (resp->length_inconsistent)
		set_exit_status(EXIT_STATUS_PROTOCOL);
	if (ctx) {
		resp->req->body_user_data = resp->req->header_user_data = nullptr;
		zelk_free(ctx);
	}
	return resp;
}

void add_statistics(zelk_http_response *resp)
{
	int code = resp->code;
	// a part or a continued file arrives as 206: a download, not an error
	if (code == 200 || code == 206 || (code == 416 && resp->cur_downloaded == 0))
		atomic_increment_int(current_part() ? &stats.nchunks : &stats.ndownloads);
	else if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308)
		atomic_increment_int(&stats.nredirects);
	else if (code == 304)
		atomic_increment_int(&stats.nnotmodified);
	else
		atomic_increment_int(&stats.nerrors);
	if (config.stats_site)
		stats_site_add(resp, nullptr);
}

const char *redirect_target(const zelk_http_response *resp, const job *job, zelk_buffer *buf, int *flags)
{
	*flags = QUEUE_REDIRECT;
	const char *ref = resp->location;
	const zelk_http_link *best = nullptr;
	for (int i = 0, n = zelk_vector_size(resp->links); i < n && config.metalink; i++) {
		auto link = static_cast<const zelk_http_link *>(zelk_vector_get(resp->links, i));
		if (link->rel == ZELK_HTTP_LINK_REL_DESCRIBEDBY && is_metalink_type(link->type) &&
		    link->uri) {
			best = link;
			*flags = 0;
			break;
		}
	}
	for (int i = 0, n = best ? 0 : zelk_vector_size(resp->links); i < n; i++) {
		auto link = static_cast<const zelk_http_link *>(zelk_vector_get(resp->links, i));
		if (link->rel == ZELK_HTTP_LINK_REL_DUPLICATE && link->uri &&
		    (!best || link->pri < best->pri))
			best = link;
	}
	if (best)
		ref = best->uri;
	if (!ref)
		return nullptr;
	return zelk_iri_relative_to_abs(job->iri, ref, SIZE_MAX, buf);
}

bool part_ended_job()
{
	return ended_job;
}

int part_failures()
{
	return released_part_failures;
}

int process_response_header(zelk_http_response *resp)
{
	job *job = job_of(resp);
	const zelk_iri *iri = iri_of(job);
	part *piece = current_part();
	int code = resp->code;

	char reason[sizeof resp->reason];
	printable_reason(resp, reason);
	print_status(downloader_current(),
	             code < 400 || code > 599 ? "HTTP response %d %s [%s]\n"
	                                      : "HTTP ERROR response %d %s [%s]\n",
	             code, reason, safe_uri(iri));

	// A part's failures are the part's own: they are counted when it is processed.
	if (resp->length_inconsistent && code == 200 && !piece)
		return body_length_retry(resp, job);

	if ((code >= 400 && code < 500 && code != 416 &&
	     (job->probe_with_head || (code == 404 && !job->is_robots_job) || code == 403)) ||
	    code >= 500)
		set_exit_status(EXIT_STATUS_REMOTE);

	zelk_debug_printf("keep_alive=%d\n", resp->keep_alive);
	if (!resp->keep_alive)
		if (downloader *dl = downloader_current())
			zelk_http_close(&dl->conn);

	add_statistics(resp);
	store_policies(resp, iri);

	if (code == 401 && !piece) {
		if (++job->auth_failures > 1 || !zelk_vector_size(resp->challenges)) {
			set_exit_status(EXIT_STATUS_AUTH);
			return 1;
		}
		if (job->owns_challenges)
			zelk_http_free_challenges(&job->challenges);
		job->challenges = resp->challenges;
		resp->challenges = nullptr;
		job->owns_challenges = true;
		job->finished = false;
		return 1;
	}
	if (code == 407 && !piece) {
		if (job->proxy_challenges || !zelk_vector_size(resp->challenges)) {
			set_exit_status(EXIT_STATUS_AUTH);
			return 1;
		}
		job->proxy_challenges = resp->challenges;
		resp->challenges = nullptr;
		job->finished = false;
		return 1;
	}

	if (code == 416 && resp->cur_downloaded == 0)
		zelk_info_printf("The file is already fully retrieved; nothing to do.\n");

	if ((code >= 200 && code <= 299) || code == 304 || code >= 400)
		return 0;

	if (!resp->location)
		return 0;
	if (!zelk_strcasecmp_ascii(resp->req->method, "POST") && (code == 301 || code == 302 || code == 303))
		job->redirect_as_get = true;
	// The body step chooses among Link elements; a probe or a part never reaches it.
	if (zelk_vector_size(resp->links) && !job->probe_with_head && !piece)
		return 0;
	queue_redirect(resp, job);
	return 0;
}

void process_head_response(zelk_http_response *resp)
{
	job *job = job_of(resp);
	const zelk_iri *iri = job->iri;
	const char *fname = local_filename(job);
	int64_t fsize = fname ? get_file_size(fname) : -1;

	job->probe_with_head = false;

	if (config.timestamping && !config.if_modified_since && resp->code == 200 &&
	    fsize == resp->content_length && resp->last_modified <= get_file_lmtime(fname)) {
		zelk_info_printf("File '%s' not modified on server. Omitting download", fname);
		if (scan_applies(job))
			parse_localfile(job, fname, resp->content_type_encoding, resp->content_type, iri);
		return;
	}

	if (config.spider || (config.recursive && (config.filter_mime_type || job->needs_type_check))) {
		const char *type = resp->content_type;
		if (resp->code != 200 || !type)
			return;
		bool scannable = is_type(type, "text/html") || is_type(type, "text/css") ||
		                 is_type(type, "application/xhtml+xml") ||
		                 is_type(type, "application/atom+xml") ||
		                 is_type(type, "application/rss+xml") ||
		                 (job->from_sitemap &&
		                  (is_type(type, "application/xml") || is_type(type, "application/x-gzip") ||
		                   is_type(type, "text/plain")));
		if (!scannable &&
		    !(config.filter_mime_type && check_mime_list(config.filter_mime_type, type)))
			return;
		if (resp->etag) {
			bool known;
			{
				mutex_lock lock(etag_mutex);
				if (!etags) {
					etags = zelk_stringmap_create(128);
					zelk_stringmap_set_key_destructor(etags, free_key);
					zelk_stringmap_set_value_destructor(etags, nullptr);
				}
				known = zelk_stringmap_contains(etags, resp->etag);
				if (!known && zelk_stringmap_put(etags, resp->etag, nullptr) >= 0)
					resp->etag = nullptr;
			}
			if (known) {
				zelk_info_printf("Not scanning '%s' (known ETag)\n", safe_uri(iri));
				return;
			}
		}
		if (config.spider && !config.recursive)
			return;
		job->finished = false;
		return;
	}

	if (config.chunk_size) {
		// Pieces need a file to land in, and the size of the whole entity.
		const char *name = config.output_document ? config.output_document : fname;
		bool real_file =
		        name && (!config.output_document ||
		                 (strcmp(name, "-") && !is_null_device(name) && !config.delete_after));
		if (resp->code == 200 && real_file && resp->content_length > config.chunk_size) {
			zelk_metalink_free(&job->metalink);
			if (!(job->metalink = chunk_description(job, name, resp->content_length)))
				return;
			validation v(job);
			take_validation(job, v);
		} else
			job->finished = false;
	}

	if (config.filter_mime_type) {
		job->finished = !check_mime_list(config.filter_mime_type,
		                                 resp->content_type ? resp->content_type
		                                                    : "application/octet-stream");
	} else if (config.timestamping && !config.if_modified_since && config.chunk_size == 0) {
		job->finished = false;
		if (fsize >= 0 && fsize != resp->content_length)
			zelk_info_printf("The sizes do not match (local %lld, remote %zu) -- retrieving",
			                 (long long)fsize, (size_t)resp->content_length);
	}
}

void process_response_part(zelk_http_response *resp)
{
	ended_job = false;
	released_part_failures = 0;
	job *job = job_of(resp);
	part *piece = current_part();
	downloader *dl = downloader_current();
	quota_modify_read(resp->cur_downloaded);
	if (!piece)
		return;

	int id = piece->id;
	int64_t length = piece->length;
	int64_t got = piece->received;
	// Only a 206 of exactly the part's length holds the part's bytes.
	bool ok = false;
	if (resp->code == 206 && got == length) {
		print_status(dl, "part %d downloaded\n", id);
		ok = true;
	} else if (resp->code == 200 || resp->code == 206)
		print_status(dl, "part %d download error '%lld bytes of %lld expected'\n", id, (long long)got,
		             (long long)length);
	else
		print_status(dl, "part %d download error %d\n", id, resp->code);

	uint8_t mark = PART_DONE;
	if (ok)
		piece->from_mirror = mirror_index(job, dl ? dl->mirror : nullptr) + 1;
	else {
		print_status(dl, "part %d failed\n", id);
		if (!config.tries || ++piece->failures < config.tries) {
			// read before another thread may take the part
			released_part_failures = piece->failures;
			host_release_part(piece);
			return;
		}
		mark |= PART_FAILED;
	}

	// Marking and the test share one section: exactly one thread sees the last part done.
	bool all_done = true, failed = false;
	{
		mutex_lock lock(downloader_mutex);
		piece->flags.fetch_or(mark);
		for (int i = 0, n = zelk_vector_size(job->parts); i < n; i++) {
			uint8_t flags = static_cast<part *>(zelk_vector_get(job->parts, i))->flags.load();
			all_done &= (flags & PART_DONE) != 0;
			failed |= (flags & PART_FAILED) != 0;
		}
	}
	// From here on the part may be gone: the parts listed next replace it.
	if (!all_done)
		return;

	zelk_metalink *m = job->metalink;
	const char *name = m && m->name ? m->name : local_filename(job);
	bool finished = true;
	if (failed) {
		zelk_error_printf("Failed to download '%s': a part failed %d times - remove job\n",
		                  name ? name : "", config.tries);
		set_exit_status(EXIT_STATUS_NETWORK);
	} else {
		if (bar_on())
			bar_print(slot_id(), "Checksumming...");
		else
			print_status(dl, "%s checking...\n", name ? name : "");
		validation v(job);
		if (int rc = v.rc(); rc == 1) {
			if (bar_on())
				bar_print(slot_id(), "Checksum OK");
			else
				zelk_debug_printf("checksum ok\n");
		} else if (rc < 0)
			set_exit_status(EXIT_STATUS_NETWORK);
		else {
			if (bar_on())
				bar_print(slot_id(), "Checksum FAILED");
			else
				zelk_debug_printf("checksum failed\n");
			if (config.tries && ++job->failures > config.tries) {
				zelk_error_printf(
				        "Metalink validation failed: max tries reached - remove job\n");
				set_exit_status(EXIT_STATUS_NETWORK);
			} else {
				finished = false;
				v.pass_over_mirrors();
				v.publish();
			}
		}
	}
	if (finished) {
		mutex_lock lock(main_mutex);
		job->finished = true;
		ended_job = true;
	}
}

void process_response(zelk_http_response *resp)
{
	job *job = job_of(resp);
	const zelk_iri *iri = job->iri;
	int code = resp->code;

	quota_modify_read(resp->cur_downloaded);

	if (resp->location) {
		if (zelk_vector_size(resp->links))
			queue_redirect(resp, job);
		return;
	}

	if (config.metalink && resp->content_type) {
		bool fresh = false;
		if (is_metalink_type(resp->content_type) && resp->body && resp->body->length) {
			if (zelk_metalink *m = parse_description(resp->body, iri)) {
				zelk_metalink_free(&job->metalink);
				job->metalink = m;
				fresh = true;
			}
		}
		if (job->metalink) {
			use_description(job, fresh);
			return;
		}
	}

	bool go_on = false;
	bool scan = scan_applies(job);
	if (code == 200 || code == 206 || code == 416 || (code == 304 && config.timestamping)) {
		const char *fname = config.spider || (config.recursive && config.output_document)
		                            ? nullptr
		                            : local_filename(job);
		int64_t size = (code == 304 || code == 416 || code == 206) && fname ? get_file_size(fname)
		                                                                    : resp->content_length;
		const void *data = nullptr;
		if ((code == 200 || code == 206) && resp->body && (int64_t)resp->body->length == size)
			data = resp->body->data;
		zelk_vector *found = scan ? zelk_vector_create(16, nullptr) : nullptr;
		go_on = plugin_db_forward_downloaded_file(iri, size < 0 ? 0 : (uint64_t)size, fname, data,
		                                          found) != 0;
		for (int i = 0, n = zelk_vector_size(found); i < n; i++) {
			auto url = static_cast<zelk_iri *>(zelk_vector_get(found, i));
			queue_remote(job, url->uri, 0);
			zelk_iri_free(&url);
		}
		if (found) {
			zelk_vector_set_destructor(found, nullptr);
			zelk_vector_free(&found);
		}
	}

	if (job->is_robots_job && resp->body && resp->body->length) {
		bool done = false;
		parse_robots(resp, job, &done);
		if (done)
			return;
	}

	if ((code == 200 || code == 206) && go_on && scan && resp->content_type && resp->body)
		scan_body(resp, job, iri);

	if (((code == 304 && config.timestamping) || code == 416) && go_on && scan)
		scan_local_copy(resp, job, iri);
}
