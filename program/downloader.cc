// Downloader threads: each takes jobs, opens or reuses a connection, sends the requests and
// hands the responses to response handling.
#include "downloader.h"

#include "exit_status.h"
#include "host.h"
#include "job.h"
#include "options.h"
#include "queue.h"
#include "request.h"
#include "response.h"
#include "run.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

enum { ACTION_GET_JOB = 1, ACTION_GET_RESPONSE = 2, ACTION_ERROR = 3 };

std::atomic<downloader_work_function> work{nullptr};

thread_local downloader *current;

bool falls_back(const job *job)
{
	return job->may_fall_back_to_http;
}

void close_connection(downloader *dl)
{
	zelk_http_close(&dl->conn);
}

void sleep_unless_terminating(int64_t ms)
{
	// in slices, so that the end of the run does not wait for a long pause
	for (int64_t left = ms; left > 0 && !terminate; left -= 100)
		zelk_millisleep((int)std::min<int64_t>(left, 100));
}

int connect_mirror(downloader *dl, zelk_iri **iri)
{
	job *job = dl->job;
	part *part = dl->part;
	int n = job->metalink ? zelk_vector_size(job->metalink->mirrors) : 0;
	if (n <= 0) {
		host_final_failure(job->host);
		set_exit_status(EXIT_STATUS_NETWORK);
		return -1;
	}
	int i = (int)(((unsigned)dl->id + (unsigned)dl->mirror_skip) % (unsigned)n), rc = -1;
	// bytes that failed their check are not asked of the same mirror again first
	if (part && n > 1 && i + 1 == part->from_mirror)
		i = (i + 1) % n;
	auto done = [part] { return part && (part->flags.load() & PART_DONE); };
	// tries 0 means no limit, for the passes as for everything else
	for (int pass = 0; (!config.tries || pass < config.tries) && !done() && !terminate; pass++) {
		if (pass) {
			int64_t ms = pass * 1000LL;
			if (config.waitretry > 0)
				ms = std::min<int64_t>(ms, config.waitretry);
			sleep_unless_terminating(ms);
			if (terminate)
				break;
		}
		for (int tried = 0; tried < n && !done(); tried++) {
			auto mirror = static_cast<zelk_metalink_mirror *>(
			        zelk_vector_get(job->metalink->mirrors, i));
			i = (i + 1) % n;
			if (!mirror || !mirror->iri)
				continue;
			bool https = mirror->iri->scheme == ZELK_IRI_SCHEME_HTTPS;
			if (!https && (config.https_only || config.https_enforce == HTTPS_ENFORCE_HARD))
				continue;
			rc = try_connection(dl, mirror->iri);
			if (!rc) {
				host_add(mirror->iri);
				dl->mirror = mirror->iri;
				*iri = mirror->iri;
				return 0;
			}
			if (rc == ZELK_E_TLS_DISABLED)
				return rc;
		}
	}
	return rc;
}

// The job with its part and pause, or NULL; the caller holds main_mutex.
job *take_job(downloader *dl, host *host, int64_t *pause)
{
	part *piece = nullptr;
	job *job = host_get_job(host, pause, &piece);
	if (job) {
		dl->job = job;
		dl->part = piece;
		dl->mirror = nullptr;
		// several threads may fetch parts of one job: those keep their fetch in the slot
		if (!job->parts)
			job->downloader = dl;
	}
	return job;
}

void release_slot(downloader *dl)
{
	dl->job = nullptr;
	dl->part = nullptr;
	dl->mirror = nullptr;
}

bool quota_reached()
{
	return config.quota && config.quota <= quota.load();
}

// The retry rule of retry-on-http-error for a response to a whole job.
void apply_status_retry(downloader *dl, job *job, int status)
{
	if (config.tries) {
		if (++job->failures >= config.tries) {
			print_status(dl, "Job reached max tries.");
			job->finished = true;
			if (status >= 400)
				set_exit_status(EXIT_STATUS_NETWORK);
			return;
		}
	}
	if (check_status_code_list(config.retry_on_http_error, status)) {
		job->finished = false;
		job->retry_ts = zelk_get_timemillis() + job->failures * 1000LL;
	}
}

// A stream closed before its final header (refused above a GOAWAY's last stream, reset) brought
// no answer: no statistics, no status rule; the job fails this attempt and comes back later.
void answer_missing(downloader *dl, job *job)
{
	job->failures++;
	if (config.tries && job->failures >= config.tries) {
		print_status(dl, "Job reached max tries.");
		set_exit_status(EXIT_STATUS_NETWORK);
		return;
	}
	job->finished = false;
	job->retry_ts = zelk_get_timemillis() + job->failures * 1000LL;
}

// Everything a thread keeps between actions.
struct worker {
	downloader *dl = nullptr;
	struct host *host = nullptr; // of the open connection
	int action = ACTION_GET_JOB;
	int pending = 0; // sent and not yet answered
	int window = 1;
	bool locked = false; // holds main_mutex
	// Sent and not answered, oldest first: the connection leaves them to us when it fails.
	std::vector<zelk_http_request *> in_flight;

	void lock()
	{
		zelk_thread_mutex_lock(main_mutex);
		locked = true;
	}
	void unlock()
	{
		locked = false;
		zelk_thread_mutex_unlock(main_mutex);
	}

	// false ends the loop
	bool get_job();
	void get_response();
	void error();
	void send_failed(job *job);
	void drop_connection();
};

void worker::drop_connection()
{
	close_connection(dl);
	for (zelk_http_request *req : in_flight)
		http_discard_request(&req);
	in_flight.clear();
}

void worker::send_failed(job *job)
{
	if (job->may_fall_back_to_http)
		fallback_to_http(job);
	else
		host_increase_failure(host);
	action = ACTION_ERROR;
}

bool worker::get_job()
{
	if (dl->conn && zelk_http_connection_receive_only(dl->conn)) {
		unlock();
		action = pending > 0 ? ACTION_GET_RESPONSE : ACTION_ERROR;
		return true;
	}
	int64_t pause = 0;
	job *job = quota_reached() ? nullptr : take_job(dl, host, &pause);
	if (!job) {
		if (pending > 0) {
			unlock();
			action = ACTION_GET_RESPONSE;
		} else if (host) {
			// the host has nothing left for this connection; closing is no reason to
			// let go of the hand-out
			zelk_http_connection *conn = dl->conn;
			dl->conn = nullptr;
			host = nullptr;
			unlock();
			zelk_http_close(&conn);
			lock();
		} else if (quota_reached()) {
			return false; // the main loop ends the run at its next wake-up
		} else {
			// Queueing and every release of a job signal worker_cond under main_mutex,
			// which this thread holds from its search until the wait: no job queued in
			// between is missed. A back-off ends on its own.
			zelk_thread_cond_wait(worker_cond, main_mutex, pause > 0 ? pause : 0);
		}
		return true;
	}
	unlock();

	if (downloader_work_function fn = work.load()) {
		fn(dl, job);
		lock();
		host_remove_job(job->host, job);
		release_slot(dl);
		zelk_thread_cond_signal(main_cond);
		return true;
	}

	pending++;
	zelk_iri *iri = job->iri;
	if (pending == 1) {
		host = job->host;
		if (establish_connection(dl, &iri)) {
			send_failed(job);
			return true;
		}
		window = config.wait == 0 && !job->metalink &&
		                         zelk_http_get_protocol(dl->conn) == ZELK_PROTOCOL_HTTP_2
		                 ? std::max(config.http2_request_window, 1)
		                 : 1;
	}
	if (config.wait > 0) {
		int64_t ms = config.wait;
		if (config.random_wait)
			ms = rand() % config.wait + config.wait / 2;
		sleep_unless_terminating(ms);
		if (terminate)
			return false;
	}
	// a part's fetch goes to its mirror and leaves the shared job alone
	const zelk_iri *original = dl->part ? iri : job->original_url;
	if (!original)
		original = job->original_url = job->iri;
	if (int rc = http_send_request(iri, original, dl)) {
		if (rc == ZELK_E_OPEN_FILE) {
			// no retry reads the file: the job goes, the host is not to blame
			lock();
			host_remove_job(job->host, job);
			zelk_thread_cond_signal(main_cond);
			if (--pending == 0)
				release_slot(dl);
			return true;
		}
		send_failed(job);
		return true;
	}
	in_flight.push_back(dl->sent);
	dl->sent = nullptr;
	if (pending < window)
		lock();
	else
		action = ACTION_GET_RESPONSE;
	return true;
}

void worker::get_response()
{
	zelk_http_response *resp = http_receive_response(dl->conn);
	if (!resp) {
		host_increase_failure(host);
		action = ACTION_ERROR;
		return;
	}
	std::erase(in_flight, resp->req);
	auto job = static_cast<struct job *>(resp->req->user_data);
	bool piece = dl->part != nullptr;
	if (resp->code == 0) {
		if (piece)
			process_response_part(resp); // counts the part's failure
		else
			answer_missing(dl, job);
	} else if (!process_response_header(resp)) {
		if (job->probe_with_head)
			process_head_response(resp);
		else if (piece)
			process_response_part(resp);
		else
			process_response(resp);
	}
	// Parts are counted by response handling; counting them here as well would let several
	// threads drive one shared job to its end while others still fetch its parts.
	if (config.retry_on_http_error && resp->code && resp->code != 200 && !piece)
		apply_status_retry(dl, job, resp->code);
	host_reset_failure(host);
	zelk_http_request *req = resp->req;
	zelk_http_free_response(&resp);
	zelk_http_free_request(&req);

	if (piece) {
		// the part is given back (or done); the job is removed by the thread that ended it
		bool ended = part_ended_job();
		if (int failures = part_failures()) {
			// a failing mirror is not asked again at once: the next try goes to the next one
			int64_t pause = std::min<int64_t>(failures * 1000LL, config.waitretry);
			if (pause > 0)
				sleep_unless_terminating(pause);
			dl->mirror_skip++;
			drop_connection();
		}
		lock();
		if (ended)
			host_remove_job(job->host, job);
	} else {
		lock();
		if (job->finished)
			host_remove_job(job->host, job);
		else {
			job->in_use = false;
			// an idle thread may take it once its pause is over
			zelk_thread_cond_signal(worker_cond);
		}
	}
	zelk_thread_cond_signal(main_cond);
	if (--pending == 0)
		release_slot(dl);
	action = ACTION_GET_JOB;
}

void worker::error()
{
	drop_connection();
	lock();
	host_release_jobs(host);
	release_slot(dl);
	zelk_thread_cond_signal(main_cond);
	zelk_thread_cond_signal(worker_cond);
	host = nullptr;
	pending = 0;
	action = ACTION_GET_JOB;
}

} // namespace

downloader *downloader_current()
{
	return current;
}

void downloader_set_current(downloader *slot)
{
	current = slot;
}

void downloader_set_work_function(downloader_work_function fn)
{
	work = fn;
}

void *downloader_thread(void *slot)
{
	worker w;
	w.dl = static_cast<downloader *>(slot);
	current = w.dl;
	w.lock();
	while (!terminate) {
		zelk_debug_printf("[%d] action=%d pending=%d host=%p goaway=%s\n", w.dl->id, w.action,
		                  w.pending, (void *)w.host,
		                  !w.dl->conn                                     ? "n/a"
		                  : zelk_http_connection_receive_only(w.dl->conn) ? "true"
		                                                                  : "false");
		if (w.action == ACTION_GET_JOB) {
			if (!w.get_job())
				break;
		} else if (w.action == ACTION_GET_RESPONSE)
			w.get_response();
		else if (w.action == ACTION_ERROR)
			w.error();
		else
			zelk_error_printf_exit("Unhandled action %d\n", w.action);
	}
	if (!w.locked)
		w.lock();
	zelk_thread_cond_signal(worker_cond);
	zelk_thread_cond_signal(main_cond);
	w.unlock();
	w.drop_connection();
	current = nullptr;
	return nullptr;
}

int establish_connection(downloader *dl, zelk_iri **iri)
{
	job *job = dl->job;
	int rc = dl->part ? connect_mirror(dl, iri) : try_connection(dl, *iri);
	if (!rc)
		return 0;
	if (rc == ZELK_E_HANDSHAKE || rc == ZELK_E_CERTIFICATE || rc == ZELK_E_TLS_DISABLED) {
		close_connection(dl);
		if (!falls_back(job)) {
			host_final_failure(job->host);
			set_exit_status(EXIT_STATUS_TLS);
		}
	} else if (rc == ZELK_E_CONNECT) {
		close_connection(dl);
		if (!config.retry_connrefused && !falls_back(job)) {
			host_final_failure(job->host);
			set_exit_status(EXIT_STATUS_NETWORK);
		}
	}
	return rc;
}

int try_connection(downloader *dl, const zelk_iri *iri)
{
	if (dl->conn) {
		if (!zelk_strcmp(zelk_http_get_host(dl->conn), iri->host) &&
		    zelk_http_get_scheme(dl->conn) == (int)iri->scheme &&
		    zelk_http_get_port(dl->conn) == iri->port) {
			zelk_debug_printf("reuse connection %s\n", zelk_http_get_host(dl->conn));
			return 0;
		}
		zelk_debug_printf("close connection %s\n", zelk_http_get_host(dl->conn));
		close_connection(dl);
	}
	int rc = zelk_http_open(&dl->conn, iri);
	if (rc)
		zelk_info_printf("Failed to connect: %s\n", zelk_strerror(rc));
	else
		zelk_debug_printf("established connection %s\n", zelk_http_get_host(dl->conn));
	return rc;
}

void fallback_to_http(job *job)
{
	// an https URL upgraded from http is tried again as it was given; its safe URI starts with
	// "https://"
	if (!job->is_robots_job && job->iri && strlen(job->iri->safe_uri) > 8) {
		char *url = zelk_aprintf("http://%s", job->iri->safe_uri + 8);
		if (url)
			queue_url_from_remote(nullptr, "utf-8", url, QUEUE_NO_HTTPS_ENFORCE, nullptr);
		zelk_free(url);
	}
	host_remove_job(job->host, job);
}
