// Building the HTTP request for a job.
#include "request.h"

#include "bar.h"
#include "blacklist.h"
#include "downloader.h"
#include "exit_status.h"
#include "options.h"
#include "queue.h"
#include "run.h"
#include "save.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{

// Names the file whose size and time decide how to resume. The output document wins, since all
// downloads go there when it is set. Otherwise it is the blacklist entry's name, loaded atomically
// because another thread saving the same URL may rename it. NULL means there is no file to resume
// from.
const char *local_file(const job *job)
{
	if (config.output_document)
		return config.output_document;
	if (!job->blacklist_entry)
		return nullptr;
	return __atomic_load_n(&job->blacklist_entry->local_filename, __ATOMIC_ACQUIRE);
}

// The part the calling thread fetches; several threads may fetch parts of one job.
const part *current_part()
{
	const downloader *slot = downloader_current();
	return slot ? slot->part : nullptr;
}

// A part carries its own Range; a second one from resuming would land wrong bytes at the
// part's offset, and a conditional request makes no sense for a piece.
int add_resume_headers(zelk_http_request *req, const job *job)
{
	if (current_part() || !(config.continue_download || config.start_pos ||
	                        (config.timestamping && config.if_modified_since)))
		return 0;
	const char *fname = local_file(job);
	// With a resume option on, an old copy of robots.txt is deleted first, so that neither its
	// size nor its time shapes this request. An output document is spared, as it may hold other
	// downloads.
	if (job->is_robots_job && !config.output_document && fname)
		unlink(fname);
	int rc = 0;
	if (config.continue_download && fname) {
		// The size is also the offset of the first missing byte: a local file of 1000 bytes asks
		// for "bytes=1000-". A negative size means there is no file to continue, and no header is
		// added.
		int64_t size = get_file_size(fname);
		if (size >= 0)
			rc = zelk_http_add_header_printf(req, "Range", "bytes=%lld-", (long long)size);
	}
	if (!rc && config.start_pos)
		rc = zelk_http_add_header_printf(req, "Range", "bytes=%lld-", (long long)config.start_pos);
	if (!rc && config.timestamping && config.if_modified_since && fname) {
		// A time of 0 counts as unknown and leaves the request unconditional. The 32 bytes hold an
		// HTTP date, which takes 29 characters and its terminator.
		if (int64_t t = get_file_lmtime(fname)) {
			char date[32];
			rc = zelk_http_add_header(req, "If-Modified-Since",
			                          zelk_http_print_date(t, date, sizeof(date)));
		}
	}
	return rc;
}

// Sends the configured methods in their given order, or the built-in list when none is configured
// or none has a name. With no_compression set and no methods asked for, the buffer stays empty and
// no header goes out.
int add_accept_encoding(zelk_http_request *req)
{
	char storage[128];
	zelk_buffer buf;
	zelk_buffer_init(&buf, storage, sizeof(storage));
	if (config.compression) {
		for (int i = 0; i < config.compression_methods_count; i++) {
			const char *name = zelk_content_encoding_to_name(config.compression_methods[i]);
			if (!name)
				continue;
			if (buf.length)
				zelk_buffer_strcat(&buf, ", ");
			zelk_buffer_strcat(&buf, name);
		}
	}
	if (!buf.length && (config.compression || !config.no_compression)) {
		static const char *const pieces[] = {"gzip, deflate", "bzip2", "xz, lzma", "br", "zstd"};
		for (const char *piece : pieces) {
			if (buf.length)
				zelk_buffer_strcat(&buf, ", ");
			zelk_buffer_strcat(&buf, piece);
		}
	}
	// The appends above are not checked one by one; a failed allocation stays recorded in the
	// buffer, so one test here covers them all.
	int rc = buf.alloc_failed ? ZELK_E_NO_MEMORY : 0;
	if (!rc && buf.length)
		rc = zelk_http_add_header(req, "Accept-Encoding", buf.data);
	zelk_buffer_deinit(&buf);
	return rc;
}

int add_referer(zelk_http_request *req, const zelk_iri *iri, const job *job)
{
	// A configured referer is sent as it stands, before the https check below, which applies only
	// to the referring page's address.
	if (config.referer)
		return zelk_http_add_header(req, "Referer", config.referer);
	const zelk_iri *ref = job->referer;
	if (!ref)
		return 0;
	// An https page's address must not leak into a request in the clear.
	if (ref->scheme == ZELK_IRI_SCHEME_HTTPS && iri->scheme != ZELK_IRI_SCHEME_HTTPS)
		return 0;
	// The address is rebuilt from its parts rather than copied, which leaves out any user name and
	// password the referring URL carried.
	char storage[256];
	zelk_buffer buf;
	zelk_buffer_init(&buf, storage, sizeof(storage));
	zelk_buffer_strcpy(&buf, zelk_iri_scheme_get_name(ref->scheme));
	zelk_buffer_strcat(&buf, "://");
	// The host is held without brackets, but in a URL an IPv6 address needs them, or its colons
	// would run into the port's.
	bool ipv6 = zelk_ip_is_family(ref->host, 2);
	if (ipv6)
		zelk_buffer_strcat(&buf, "[");
	zelk_buffer_strcat(&buf, ref->host);
	if (ipv6)
		zelk_buffer_strcat(&buf, "]");
	if (ref->has_port) {
		// Eight bytes are enough: a colon, at most five digits (65535) and the terminator.
		char port[8];
		snprintf(port, sizeof(port), ":%hu", ref->port);
		zelk_buffer_strcat(&buf, port);
	}
	zelk_buffer_strcat(&buf, "/");
	zelk_iri_get_escaped_resource(ref, &buf);
	int rc = buf.alloc_failed ? ZELK_E_NO_MEMORY : zelk_http_add_header(req, "Referer", buf.data);
	zelk_buffer_deinit(&buf);
	return rc;
}

// Set when the last request of this thread failed for its body file.
thread_local bool body_unreadable;

// 1 when a body was attached or none is configured, 0 when a body file could not be read.
int attach_body(zelk_http_request *req)
{
	// The first source set wins: post_data, post_file, body_data, then body_file. Text is
	// preferred to a file within each pair.
	const char *data = config.post_data, *file = nullptr;
	if (!data) {
		file = config.post_file;
		if (!file)
			data = config.body_data;
		if (!file && !data)
			file = config.body_file;
	}
	char *body;
	size_t length = 0;
	if (data) {
		length = strlen(data);
		// The copy takes the terminator along, but length does not count it. Either branch yields
		// a buffer that is handed to the request and not freed here.
		body = static_cast<char *>(zelk_malloc(length + 1));
		if (body)
			memcpy(body, data, length + 1);
	} else if (file) {
		body = zelk_read_file(file, &length);
		if (!body) {
			// retrying cannot help: the job is dropped with a local error
			zelk_error_printf("Failed to read body file '%s'\n", file);
			set_exit_status(EXIT_STATUS_IO);
			// Tells http_send_request why creation failed, since the NULL it gets from
			// http_create_request looks the same for each cause.
			body_unreadable = true;
			return 0;
		}
	} else
		return 1;
	// Only a failed copy gets here without a body. body_unreadable stays false, so the caller
	// reports a plain -1 and not a file error.
	if (!body)
		return 0;
	zelk_http_request_set_body(req, "application/x-www-form-urlencoded", body, length);
	return 1;
}

// Runs after the program's own headers are in place, so a user's header takes over the value of
// one with the same name instead of being sent twice. This also holds among the user's headers: of
// two with one name, the later value is sent.
int add_user_headers(zelk_http_request *req)
{
	for (int i = 0; i < zelk_vector_size(config.header); i++) {
		auto pair = static_cast<const zelk_http_header_param *>(zelk_vector_get(config.header, i));
		bool replaced = false;
		// The comparison gives 0 for equal names, so this block is skipped for Cookie. A user's
		// Cookie header is added beside the one built from the cookie store.
		if (zelk_strcasecmp_ascii(pair->name, "Cookie")) {
			for (int j = 0; j < zelk_vector_size(req->headers); j++) {
				auto h = static_cast<zelk_http_header_param *>(
				        zelk_vector_get(req->headers, j));
				if (zelk_strcasecmp_ascii(h->name, pair->name))
					continue;
				// Both copies are made before the old strings are freed, so that running out of
				// memory leaves the header whole for the caller, which frees the request.
				char *name = zelk_strdup(pair->name), *value = zelk_strdup(pair->value);
				if (!name || !value) {
					zelk_free(name);
					zelk_free(value);
					return ZELK_E_NO_MEMORY;
				}
				zelk_free(const_cast<char *>(h->name));
				zelk_free(const_cast<char *>(h->value));
				h->name = name;
				h->value = value;
				replaced = true;
			}
		}
		if (!replaced)
			if (int rc = zelk_http_add_header(req, pair->name, pair->value))
				return rc;
	}
	return 0;
}

// The order of the tests is the precedence: a redirected POST turned into GET, the configured
// method, a HEAD probe, POST for post data, then GET. body_data and body_file do not change the
// method.
const char *method_for(const job *job)
{
	// process_response_header sets the flag on the job whose POST was answered with 301, 302 or
	// 303. The level test keeps a job that is not itself the result of a redirect on its own
	// method.
	if (job->redirect_as_get && job->redirection_level > 0)
		return "GET";
	if (config.method)
		return config.method;
	if (job->probe_with_head)
		return "HEAD";
	if (config.post_data || config.post_file)
		return "POST";
	return "GET";
}

} // namespace

// Each step runs only while rc is 0, so the first failure skips the rest and the half-built
// request is freed at the end. The user's headers must stay last, because they replace what
// earlier steps added.
zelk_http_request *http_create_request(const zelk_iri *iri, job *job)
{
	zelk_http_request *req = zelk_http_create_request(iri, method_for(job));
	if (!req)
		return nullptr;
	int rc = add_resume_headers(req, job);
	if (!rc)
		rc = add_accept_encoding(req);
	if (!rc)
		rc = zelk_http_add_header(
		        req, "Accept",
		        config.recursive || config.page_requisites
		                ? "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
		                : "*/*");
	if (!rc && config.user_agent)
		rc = zelk_http_add_header(req, "User-Agent", config.user_agent);
	if (!rc && config.http_keep_alive)
		rc = zelk_http_add_header(req, "Connection", "keep-alive");
	if (!rc && !config.cache) {
		rc = zelk_http_add_header(req, "Cache-Control", "no-cache");
		if (!rc)
			rc = zelk_http_add_header(req, "Pragma", "no-cache");
	}
	if (!rc)
		rc = add_referer(req, iri, job);
	// These lists were kept by process_response_header from a 401 (challenges) or a 407
	// (proxy_challenges), so this is the repeated request that answers them.
	if (!rc && job->challenges)
		add_authorize_header(req, job->challenges, config.http_user, config.http_password, 0);
	else if (!rc && job->proxy_challenges)
		add_authorize_header(req, job->proxy_challenges, config.http_proxy_user,
		                     config.http_proxy_password, 1);
	// Both ends of a Range are inclusive, hence the -1: a part at position 1000 with length 500
	// asks for "bytes=1000-1499". add_resume_headers adds nothing for a part, so the two never
	// compete.
	if (const part *piece = current_part(); !rc && piece)
		rc = zelk_http_add_header_printf(req, "Range", "bytes=%llu-%llu",
		                                 (unsigned long long)piece->position,
		                                 (unsigned long long)(piece->position + piece->length - 1));
	if (!rc && config.cookies && config.cookie_db) {
		if (char *cookie = zelk_cookie_create_request_header(config.cookie_db, iri)) {
			rc = zelk_http_add_header(req, "Cookie", cookie);
			zelk_free(cookie);
		}
	}
	if (!rc && !attach_body(req))
		rc = -1;
	if (!rc)
		rc = add_user_headers(req);
	if (rc) {
		zelk_http_free_request(&req);
		return nullptr;
	}
	return req;
}

namespace
{

// The order matters: a probe is logged as a check even with the progress bar on, and a part prints
// its own line rather than using the bar.
void log_attempt(const downloader *slot, const job *job, const zelk_iri *iri)
{
	if (job->probe_with_head)
		print_status(slot, "[%d] Checking '%s' ...\n", slot->id, iri->safe_uri);
	else if (const part *piece = slot->part)
		print_status(slot, "downloading part %d/%d (%lld-%lld) %s from %s\n", piece->id,
		             zelk_vector_size(job->parts), (long long)piece->position,
		             (long long)(piece->position + piece->length - 1),
		             job->metalink && job->metalink->name ? job->metalink->name : "", iri->host);
	else if (config.progress == PROGRESS_TYPE_BAR)
		bar_print(slot->id, iri->safe_uri);
	else
		print_status(slot, "[%d] Downloading '%s' ...\n", slot->id, iri->safe_uri);
}

} // namespace

// Until sending succeeds, the request and its context belong to this function, and each failure
// frees them. Afterwards slot->sent holds the request and the context hangs on its callbacks;
// http_receive_response or http_discard_request frees it.
int http_send_request(const zelk_iri *iri, const zelk_iri *original_url, downloader *slot)
{
	job *job = slot->job;
	if (!slot->conn)
		return -1;
	log_attempt(slot, job, iri);
	// The flag outlives a request on this thread. Left set from an earlier job, it would turn any
	// later creation failure into ZELK_E_OPEN_FILE and drop a job that could be retried.
	body_unreadable = false;
	zelk_http_request *req = http_create_request(iri, job);
	if (!req)
		return body_unreadable ? ZELK_E_OPEN_FILE : -1;
	// made before sending: a request that is pending must have its context
	auto ctx = static_cast<download_context *>(zelk_calloc(1, sizeof(download_context)));
	if (ctx)
		ctx->body = zelk_buffer_alloc(102400);
	if (!ctx || !ctx->body) {
		zelk_free(ctx);
		zelk_http_free_request(&req);
		return -1;
	}
	ctx->job = job;
	ctx->max_memory = slot->part ? 0 : 10485760;
	// Means no output file is open. The 0 left by zelk_calloc would be a valid descriptor, and the
	// code that ends a request closes any that is not negative.
	ctx->outfd = -1;
	ctx->progress_slot = slot->id;
	ctx->limit_prev_time = zelk_get_timemillis();
	// The response handlers find their job through this pointer, by way of the response's request.
	zelk_http_request_set_ptr(req, ZELK_HTTP_USER_DATA, job);
	// Both callbacks share one context, so it must be freed once only; http_receive_response
	// clears both pointers before it does so.
	zelk_http_request_set_header_cb(req, get_header, ctx);
	zelk_http_request_set_body_cb(req, get_body, ctx);
	zelk_http_request_set_int(
	        req, ZELK_HTTP_KEEP_RESPONSE_HEADER,
	        config.save_headers || config.server_response ||
	                (config.progress == PROGRESS_TYPE_BAR && (config.spider || config.chunk_size)));
	zelk_http_request_set_int(req, ZELK_HTTP_IGNORE_CONTENT_LENGTH, config.ignore_length);
	if (int rc = zelk_http_send_request(slot->conn, req)) {
		zelk_buffer_free(&ctx->body);
		zelk_free(ctx);
		zelk_http_free_request(&req);
		return rc;
	}
	slot->sent = req;
	// a part's fetch keeps its mirror to itself
	if (!slot->part)
		job->original_url = const_cast<zelk_iri *>(original_url);
	return 0;
}

void http_discard_request(zelk_http_request **req)
{
	if (!*req)
		return;
	// The context is reachable only through the request, so it must go first. An open file is just
	// closed, without the timestamp and sync steps finish_file does for an answered request.
	if (auto ctx = static_cast<download_context *>((*req)->body_user_data)) {
		zelk_buffer_free(&ctx->body);
		if (ctx->outfd >= 0)
			close(ctx->outfd);
		zelk_free(ctx);
	}
	zelk_http_free_request(req);
}

void add_authorize_header(zelk_http_request *req, const zelk_vector *challenges, const char *user,
                          const char *password, int proxied)
{
	const char *host = req->esc_host.data ? req->esc_host.data : "";
	// Without a configured proxy user, the proxy's own URL may name one; it goes to that proxy
	// alone, on the connection through it.
	char *url_user = nullptr, *url_password = nullptr;
	if (proxied && !user)
		if (const downloader *slot = downloader_current(); slot && slot->conn)
			if (const zelk_iri *proxy = zelk_http_get_proxy(slot->conn);
			    proxy && proxy->userinfo) {
				// Unescaping works in place, so it is done on copies; the proxy's IRI belongs to
				// the connection and is used again.
				url_user = zelk_strdup(proxy->userinfo);
				zelk_percent_unescape(url_user);
				if (proxy->password) {
					url_password = zelk_strdup(proxy->password);
					zelk_percent_unescape(url_password);
				}
				// User and password are replaced together, so a configured password is never
				// paired with a user name from the URL.
				user = url_user;
				password = url_password;
			}
	credential_choice c =
	        choose_credentials(challenges, host, !proxied && is_user_host(host), user, password, proxied);
	if (c.challenge)
		zelk_http_add_credentials(req, c.challenge, c.user, c.password, proxied);
	// The choice may point into these copies, so they can be freed only after the credentials were
	// added.
	zelk_free(url_user);
	zelk_free(url_password);
}

// The number starts after the six characters of "bytes=" and ends at the dash: "bytes=500-999"
// stores 500. The name must match in case too.
int get_requested_range(void *start, void *header)
{
	auto h = static_cast<const zelk_http_header_param *>(header);
	if (strcmp(h->name, "Range"))
		return 0;
	// A value shorter than «bytes=» has no number; never read past its end.
	*static_cast<int64_t *>(start) = strlen(h->value) >= 6 ? strtoll(h->value + 6, nullptr, 10) : 0;
	return 1;
}

credential_choice choose_credentials(const zelk_vector *challenges, const char *host, bool user_host,
                                     const char *user, const char *password, bool proxied)
{
	credential_choice choice{};
	// Digest ends the search at once, while Basic is only remembered, and only the first. Basic
	// followed by Digest picks Digest; two Basic ones pick the first; other schemes alone leave
	// challenge NULL.
	for (int i = 0; i < zelk_vector_size(challenges); i++) {
		auto c = static_cast<const zelk_http_challenge *>(zelk_vector_get(challenges, i));
		if (!zelk_strcasecmp_ascii(c->auth_scheme, "digest")) {
			choice.challenge = c;
			break;
		}
		if (!choice.challenge && !zelk_strcasecmp_ascii(c->auth_scheme, "basic"))
			choice.challenge = c;
	}
	if (!choice.challenge)
		return choice;
	// The netrc entry is the origin's: never handed to a proxy.
	if (proxied) {
		choice.user = user;
		choice.password = password;
		return choice;
	}
	if (user_host && user) {
		choice.user = user;
		choice.password = password;
		return choice;
	}
	if (config.netrc_file) {
		zelk_thread_mutex_lock(netrc_mutex);
		// The database is stored before the file is loaded, so a failed load is not tried again
		// for each challenge. A file that does not exist is not reported.
		if (!config.netrc_db && (config.netrc_db = zelk_netrc_db_init(nullptr))) {
			int rc = zelk_netrc_db_load(config.netrc_db, config.netrc_file);
			if (rc < 0 && errno != ENOENT)
				zelk_error_printf("Failed to open .netrc file '%s' (%d): %s\n",
				                  config.netrc_file, errno, zelk_strerror(rc));
		}
		zelk_thread_mutex_unlock(netrc_mutex);
		const zelk_netrc *entry = zelk_netrc_get(config.netrc_db, host);
		if (!entry)
			entry = zelk_netrc_get(config.netrc_db, "default");
		if (entry) {
			// Login and password are borrowed from the netrc database, so it must outlive the use
			// of the choice.
			choice.user = entry->login;
			choice.password = entry->password;
			return choice;
		}
	}
	// Hosts the user did not name get nothing of the configured password.
	if (!user_host)
		choice.challenge = nullptr;
	else
		choice.password = password;
	return choice;
}
