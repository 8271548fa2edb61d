// Response handling on responses built in-process: exit statuses, retries, redirect targets,
// HEAD probes, chunked downloads, parts, Metalink descriptions and robots.txt.
#include "response.h"

#include "blacklist.h"
#include "downloader.h"
#include "exit_status.h"
#include "host.h"
#include "job.h"
#include "options.h"
#include "run.h"
#include "save.h"

#include "log_capture.h"
#include "scripted_peer.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using zelk_test::log_capture;
using zelk_test::temp_dir;

constexpr int64_t MiB = 1024 * 1024;

// Looks up the option by long name and runs its parser. A null value goes through unchanged, which
// lets a table row state that an option has no value.
void set(const char *name, const char *value)
{
	for (const option &opt : options)
		if (!strcmp(opt.long_name, name)) {
			ASSERT_EQ(opt.parser(&opt, value, 0), 0) << name << "=" << (value ? value : "");
			return;
		}
	FAIL() << "no option " << name;
}

// The mutexes are globals that stay initialised from one test to the next, so only a handle that
// is still null is set up.
void init_mutex(zelk_thread_mutex *m)
{
	if (!*m) {
		ASSERT_EQ(zelk_thread_mutex_init(m), 0);
	}
}

// Builds jobs and responses in memory and hands them to the processing functions. The fixture owns
// what make_job() and response() return, so a test can leave at any assertion without freeing
// anything.
class response_test : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(config_copy_defaults(), 0);
		config.progress = PROGRESS_TYPE_NONE;
		config.verbose = true;
		set("directory-prefix", dir_.path().c_str());
		for (zelk_thread_mutex *m : {&downloader_mutex, &main_mutex, &etag_mutex})
			init_mutex(m);
		if (!worker_cond) {
			ASSERT_EQ(zelk_thread_cond_init(&worker_cond), 0);
		}
		host_init();
		ASSERT_EQ(blacklist_init(), 0);
		// The exit status is global, so it is reset before and after each test, and again for each
		// row where a table checks it.
		set_exit_status(EXIT_STATUS_SUCCESS);
		// Processing finds the part being fetched through the calling thread's current downloader,
		// so each test starts with an empty slot made current.
		slot_ = downloader{};
		downloader_set_current(&slot_);
	}
	void TearDown() override
	{
		downloader_set_current(nullptr);
		// Responses go first, because their requests point to jobs, and jobs in turn point to the
		// entries freed last.
		for (auto &r : responses_) {
			// The request is freed on its own, so its pointer is taken out before the response
			// goes.
			zelk_http_request *req = r->req;
			zelk_http_free_response(&r);
			zelk_http_free_request(&req);
		}
		for (job *j : jobs_) {
			job_free(j);
			delete j;
		}
		hosts_free();
		host_exit();
		blacklist_free();
		blacklist_exit();
		// make_job() creates these entries with new and does not put them into the known-URL set,
		// so blacklist_free() above does not cover them.
		for (blacklist_entry *e : entries_) {
			zelk_iri_free(&e->iri);
			zelk_free(e->local_filename);
			delete e;
		}
		config_release();
		set_exit_status(EXIT_STATUS_SUCCESS);
	}

	// Whether queueing took the URL (it entered the known-URL set).
	static bool queued(const char *url)
	{
		// The parsed URL serves only as the key for the lookup and is freed again. A URL that
		// fails to parse counts as not queued.
		zelk_iri *iri = zelk_iri_parse(url, "utf-8");
		bool known = iri && blacklist_get(iri);
		zelk_iri_free(&iri);
		return known;
	}
	// Empties the known-URL set between table rows. Without it, a URL queued by an earlier row
	// would make queued() true for a later one.
	static void reset_known()
	{
		blacklist_free();
		blacklist_exit();
		ASSERT_EQ(blacklist_init(), 0);
	}
	// A job as hand-out leaves it: in use and finished. name: its local file name, or none.
	job *make_job(const char *url = "http://example.com/dir/f.bin", const char *name = nullptr)
	{
		// The name is duplicated because TearDown releases it with zelk_free.
		auto e =
		        new blacklist_entry{zelk_iri_parse(url, "utf-8"), name ? zelk_strdup(name) : nullptr};
		entries_.push_back(e);
		job *j = new job{};
		job_init(j, e, false);
		// Finished starts as true, so a test can tell when processing clears it to have the job
		// fetched again.
		j->in_use = j->finished = true;
		jobs_.push_back(j);
		return j;
	}
	// header: the status line and header lines, each ending in "\r\n".
	zelk_http_response *response(job *j, std::string header, const std::string &body = "",
	                             const char *method = "GET")
	{
		// The parser is given a writable buffer, which is why header is taken by value: each call
		// works on its own copy.
		zelk_http_response *r = zelk_http_parse_response_header(header.data());
		EXPECT_NE(r, nullptr) << header;
		if (!r)
			return nullptr;
		r->req = zelk_http_create_request(j->iri, method);
		// This links the response back to its job, the only connection between the two here.
		r->req->user_data = j;
		// An empty body leaves r->body as the header parser left it, so helpers such as
		// answer_part() test it before use.
		if (!body.empty()) {
			r->body = zelk_buffer_alloc(body.size());
			zelk_buffer_memcpy(r->body, body.data(), body.size());
			// Nothing is received over a network, so the byte count is filled in by hand to agree
			// with the body.
			r->cur_downloaded = (int64_t)body.size();
		}
		responses_.push_back(r);
		return r;
	}
	std::string file(const char *name) const { return dir_.file(name); }

	temp_dir dir_;
	downloader slot_{};
	std::vector<zelk_http_response *> responses_;
	std::vector<job *> jobs_;
	std::vector<blacklist_entry *> entries_;
};

TEST_F(response_test, status_to_exit_status)
{
	// An error status counts as exit status 8, with exceptions: a missing robots.txt is normal,
	// 410 counts only for a HEAD, and 416 to a HEAD does not count. Without a challenge there is
	// nothing to answer, so 401 and 407 end with 6.
	struct row {
		const char *name;
		int code;
		bool head, robots;
		const char *extra;
		int expect_status, expect_result;
	} rows[] = {
	        {"200", 200, false, false, "", 0, 0},
	        {"403", 403, false, false, "", 8, 0},
	        {"404", 404, false, false, "", 8, 0},
	        {"404 robots.txt", 404, false, true, "", 0, 0},
	        {"410 GET", 410, false, false, "", 0, 0},
	        {"410 HEAD", 410, true, false, "", 8, 0},
	        {"416 HEAD", 416, true, false, "", 0, 0},
	        {"500", 500, false, false, "", 8, 0},
	        {"503", 503, false, false, "", 8, 0},
	        {"401 without challenge", 401, false, false, "", 6, 1},
	        {"407 without challenge", 407, false, false, "", 6, 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		set_exit_status(EXIT_STATUS_SUCCESS);
		job *j = make_job(r.robots ? "http://example.com/robots.txt" : "http://example.com/f");
		j->is_robots_job = r.robots;
		j->probe_with_head = r.head;
		std::string header = "HTTP/1.1 " + std::to_string(r.code) + " X\r\n" + r.extra;
		// Only the 401 and 407 rows expect the result 1. A 404 or 500 shows in the exit status but
		// still returns 0.
		EXPECT_EQ(process_response_header(response(j, header, "", r.head ? "HEAD" : "GET")),
		          r.expect_result);
		EXPECT_EQ(get_exit_status(), r.expect_status);
	}
}

TEST_F(response_test, authentication_is_retried_once)
{
	struct row {
		int code;
		const char *header;
	} rows[] = {{401, "WWW-Authenticate: Basic realm=\"x\"\r\n"},
	            {407, "Proxy-Authenticate: Basic realm=\"x\"\r\n"}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.code);
		set_exit_status(EXIT_STATUS_SUCCESS);
		job *j = make_job();
		std::string header = "HTTP/1.1 " + std::to_string(r.code) + " Unauthorized\r\n" + r.header;
		EXPECT_EQ(process_response_header(response(j, header)), 1);
		// The first answer stores the challenge and reopens the job, so that the next request can
		// carry credentials. That is not yet an error, so the exit status stays 0.
		EXPECT_FALSE(j->finished);
		// The two codes fill separate lists, since one challenge comes from the server and the
		// other from the proxy.
		ASSERT_EQ(zelk_vector_size(r.code == 401 ? j->challenges : j->proxy_challenges), 1);
		EXPECT_EQ(get_exit_status(), 0);

		// Marked finished again, as on the next hand-out. The job already has its challenge now,
		// so the second refusal must leave the flag alone and set the authentication status.
		j->finished = true;
		EXPECT_EQ(process_response_header(response(j, header)), 1);
		EXPECT_TRUE(j->finished);
		EXPECT_EQ(get_exit_status(), EXIT_STATUS_AUTH);
	}
}

TEST_F(response_test, status_line_shows_control_bytes_as_question_marks)
{
	log_capture log;
	job *j = make_job();
	zelk_http_response *r = response(j, "HTTP/1.1 200 OK\r\n");
	// The reason is overwritten after parsing, so the control bytes reach the log code whatever
	// the parser does with them. Escape and delete each become one question mark, while the
	// printable "[2JK" between them stays.
	strcpy(r->reason, "O\x1b[2JK\x7f");
	process_response_header(r);
	EXPECT_NE(log.info().find("HTTP response 200 O?[2JK? [http://example.com/dir/f.bin]\n"),
	          std::string::npos)
	        << log.info();
}

TEST_F(response_test, redirect_targets)
{
	// A Metalink description comes first if Metalink is on, then the duplicate with the lowest
	// pri, then Location. m1 and m3 tie at pri 1, and m1 wins as the earlier one. The relative
	// f.meta4 resolves against /dir/, and a describedby link of type text/html does not qualify.
	struct row {
		const char *name;
		int code;
		const char *links;
		bool metalink;
		const char *expect;
	} rows[] = {
	        {"301 alone", 301, "", true, "http://example.com/new"},
	        {"duplicates", 302,
	         "Link: <http://m2.example/f>; rel=duplicate; pri=2\r\n"
	         "Link: <http://m1.example/f>; rel=duplicate; pri=1\r\n"
	         "Link: <http://m3.example/f>; rel=duplicate; pri=1\r\n",
	         true, "http://m1.example/f"},
	        {"describedby, metalink on", 302,
	         "Link: <http://m2.example/f>; rel=duplicate; pri=2\r\n"
	         "Link: <f.meta4>; rel=describedby; type=\"application/metalink4+xml\"\r\n",
	         true, "http://example.com/dir/f.meta4"},
	        {"describedby, metalink off", 302,
	         "Link: <http://m2.example/f>; rel=duplicate; pri=2\r\n"
	         "Link: <f.meta4>; rel=describedby; type=\"application/metalink4+xml\"\r\n",
	         false, "http://m2.example/f"},
	        {"none qualifying", 307, "Link: <f.html>; rel=describedby; type=\"text/html\"\r\n", true,
	         "http://example.com/new"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		config.metalink = r.metalink;
		set_exit_status(EXIT_STATUS_SUCCESS);
		// A capture for each row ties the check for an empty error log to that row.
		log_capture log;
		job *j = make_job();
		std::string header =
		        "HTTP/1.1 " + std::to_string(r.code) + " Moved\r\nLocation: /new\r\n" + r.links;
		zelk_http_response *resp = response(j, header);
		EXPECT_EQ(process_response_header(resp), 0);
		// With Link elements the body step chooses; the header step queued nothing then.
		EXPECT_EQ(queued(r.expect), *r.links == 0);
		process_response(resp);
		EXPECT_TRUE(queued(r.expect));
		EXPECT_EQ(log.errors(), "");
		EXPECT_EQ(get_exit_status(), EXIT_STATUS_SUCCESS);
		// The request was a GET already, so there is no method to change for the follow-up.
		EXPECT_FALSE(j->redirect_as_get);
		// The set is emptied so that the probe below has to queue the target itself.
		reset_known();

		// A probe never reaches the body step: the header step chooses the same target.
		job *probe = make_job();
		probe->probe_with_head = true;
		EXPECT_EQ(process_response_header(response(probe, header, "", "HEAD")), 0);
		EXPECT_TRUE(queued(r.expect));
		reset_known();
	}
}

TEST_F(response_test, post_answered_by_303_is_followed_with_get)
{
	// 303 and 301 turn a POST into a GET, and the method is matched without regard to case. 307
	// keeps the method, and a GET has nothing to change.
	struct row {
		const char *method;
		int code;
		bool expect;
	} rows[] = {{"POST", 303, true}, {"post", 301, true}, {"POST", 307, false}, {"GET", 303, false}};
	for (const row &r : rows) {
		SCOPED_TRACE(std::string(r.method) + " " + std::to_string(r.code));
		log_capture log;
		job *j = make_job();
		process_response_header(
		        response(j, "HTTP/1.1 " + std::to_string(r.code) + " See\r\nLocation: /done\r\n", "",
		                 r.method));
		EXPECT_EQ(j->redirect_as_get, r.expect);
	}
}

// A server on loopback sends the response; the header callback opens the output file as saving
// does, so that receiving finishes a real file.
class receive_test : public response_test
{
      protected:
	static int on_header(zelk_http_response *, void *p)
	{
		// The callback is static and its context has no link to the test, so the test is reached
		// through current. With no name to open, outfd stays -1 and on_body() writes no file.
		auto ctx = static_cast<download_context *>(p);
		receive_test *t = current;
		if (t->open_name_.empty())
			return 0;
		ctx->outfd = open(t->open_name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		// A job can receive more than once, as in the retry tests, so the name from the earlier
		// round is freed before it is replaced.
		zelk_free(ctx->job->saved_filename);
		ctx->job->saved_filename = zelk_strdup(t->open_name_.c_str());
		return 0;
	}
	static int on_body(zelk_http_response *, void *p, const char *data, size_t length)
	{
		auto ctx = static_cast<download_context *>(p);
		if (ctx->outfd >= 0) {
			EXPECT_EQ(write(ctx->outfd, data, length), (ssize_t)length);
		}
		// The data is collected in memory whether or not a file is open, which gives the row
		// without a file a body to check as well.
		zelk_buffer_memcat(ctx->body, data, length);
		return 0;
	}
	// Receives one response to a GET of the job's URL from a peer sending wire.
	zelk_http_response *receive(job *j, const std::string &wire)
	{
		zelk_test::scripted_peer peer;
		// The peer waits for the blank line that ends the request, sends wire and closes. The
		// close is what cuts a body short: with a Content-Length of 100 and 40 bytes sent, the
		// connection ends at 40.
		peer.expect("\r\n\r\n").send(wire).close().start();
		std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/f";
		zelk_iri *iri = zelk_iri_parse(url.c_str(), nullptr);
		zelk_http_connection *conn = nullptr;
		EXPECT_EQ(zelk_http_open(&conn, iri), 0);
		zelk_http_request *req = zelk_http_create_request(iri, "GET");
		auto ctx = static_cast<download_context *>(zelk_calloc(1, sizeof(download_context)));
		ctx->job = j;
		ctx->body = zelk_buffer_alloc(102400);
		ctx->max_memory = 10 * MiB;
		// The zeroed context would name descriptor 0, which is a valid one, so "no file" has to be
		// set explicitly.
		ctx->outfd = -1;
		req->user_data = j;
		zelk_http_request_set_header_cb(req, on_header, ctx);
		zelk_http_request_set_body_cb(req, on_body, ctx);
		// The callbacks use this pointer while the response arrives, so it is set before the
		// request is sent.
		current = this;
		EXPECT_EQ(zelk_http_send_request(conn, req), 0);
		zelk_http_response *resp = http_receive_response(conn);
		EXPECT_NE(resp, nullptr);
		zelk_http_close(&conn);
		zelk_iri_free(&iri);
		// TearDown frees a request through its response. When none came, the request has no other
		// owner and is freed here.
		if (resp)
			responses_.push_back(resp);
		else
			zelk_http_free_request(&req);
		return resp;
	}
	static receive_test *current;
	std::string open_name_;
};
receive_test *receive_test::current;

TEST_F(receive_test, cut_body_is_retried_removing_only_its_own_file)
{
	set("tries", "3");
	// After a cut body the partial file is removed before the retry, but only the file this
	// response wrote: f.1 goes while the older f keeps its content. The output document stays,
	// because removing it would lose the documents already in it.
	struct row {
		const char *name;
		const char *old_file; // exists before, named by the job's known-URL entry
		const char *opened;   // the file the response writes, or none
		bool removed;
	} rows[] = {
	        {"fresh file", nullptr, "f", true},
	        {"numbered beside an older file", "f", "f.1", true},
	        {"older file, nothing written", "f", nullptr, false},
	        // the user's one output document holds every document of the run
	        {"output document", nullptr, "f", false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::string doc = file("f");
		// The setting borrows the characters of doc, so it is cleared at the end of the row,
		// before doc goes out of scope.
		config.output_document = std::string(r.name) == "output document" ? doc.c_str() : nullptr;
		set_exit_status(EXIT_STATUS_SUCCESS);
		std::string old = file("f");
		// Files left by the row before would falsify the checks for what exists.
		unlink(old.c_str());
		unlink(file("f.1").c_str());
		if (r.old_file)
			dir_.write(r.old_file, "older content");
		open_name_ = r.opened ? file(r.opened) : "";
		// The job's entry names f in all rows, even where the response writes f.1, so removal has
		// to go by the saved name.
		job *j = make_job("http://example.com/f", old.c_str());
		zelk_http_response *resp =
		        receive(j, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'x'));
		ASSERT_NE(resp, nullptr);
		EXPECT_TRUE(resp->length_inconsistent);
		EXPECT_EQ(get_exit_status(), EXIT_STATUS_PROTOCOL);
		EXPECT_EQ(resp->body->length, 40u);

		// Read before the processing, this is a lower bound: the first failure puts the retry at
		// least 1000 milliseconds after it.
		int64_t before = zelk_get_timemillis();
		EXPECT_EQ(process_response_header(resp), 1);
		EXPECT_FALSE(j->finished);
		EXPECT_EQ(j->failures, 1);
		EXPECT_GE(j->retry_ts, before + 1000);
		struct stat st;
		if (r.opened) {
			// A failing stat means that the file is gone.
			EXPECT_EQ(stat(file(r.opened).c_str(), &st) != 0, r.removed);
		}
		if (r.old_file) {
			EXPECT_EQ(zelk_test::temp_dir::read(file(r.old_file)), "older content");
		}
		config.output_document = nullptr;
	}
}

TEST_F(receive_test, cut_body_ends_after_tries)
{
	set("tries", "2");
	open_name_ = file("f");
	job *j = make_job("http://example.com/f", open_name_.c_str());
	// Three bytes of the promised ten arrive, so each of the two rounds counts as one failure.
	std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
	EXPECT_EQ(process_response_header(receive(j, wire)), 1);
	EXPECT_FALSE(j->finished);
	// Marked finished as a new hand-out would do. The second failure reaches the limit of two
	// tries and leaves the flag set.
	j->finished = true;
	EXPECT_EQ(process_response_header(receive(j, wire)), 1);
	EXPECT_TRUE(j->finished);
	EXPECT_EQ(j->failures, 2);
}

TEST_F(receive_test, server_time_goes_on_the_file)
{
	set("use-server-timestamps", "on");
	// Both dates are 784111777 seconds after the epoch. The complete file, three bytes of three,
	// gets exactly that time. The cut one, three of nine, gets one second less, so it stays older
	// than the server's copy.
	struct row {
		const char *wire;
		int64_t expect;
	} rows[] = {
	        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 "
	         "GMT\r\n\r\nabc",
	         784111777},
	        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 "
	         "GMT\r\n\r\nabc",
	         784111776},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.wire);
		// Both rows use the same file, which on_header() empties when it opens it.
		open_name_ = file("t");
		job *j = make_job("http://example.com/t", open_name_.c_str());
		ASSERT_NE(receive(j, r.wire), nullptr);
		struct stat st;
		ASSERT_EQ(stat(open_name_.c_str(), &st), 0);
		EXPECT_EQ(st.st_mtime, r.expect);
	}
}

TEST_F(response_test, head_probe_type_check)
{
	// A job left unfinished is fetched again with GET. A spider needs that only when it is
	// recursive and the type can hold links, here HTML and CSS in any case. Otherwise the probe
	// has answered the question.
	struct row {
		const char *name;
		bool spider, recursive;
		const char *type;
		bool expect_finished;
	} rows[] = {
	        {"spider, image", true, false, "image/png", true},
	        {"spider, html, not recursive", true, false, "text/html", true},
	        {"recursive spider, html", true, true, "text/html", false},
	        {"recursive spider, css", true, true, "TEXT/CSS", false},
	        {"recursive spider, image", true, true, "image/png", true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		config.spider = r.spider;
		config.recursive = r.recursive;
		job *j = make_job();
		j->probe_with_head = true;
		zelk_http_response *resp = response(
		        j, std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + r.type + "\r\n", "", "HEAD");
		process_head_response(resp);
		// The probe flag is cleared in all rows, so a job that goes on does so with a normal
		// request instead of another HEAD.
		EXPECT_FALSE(j->probe_with_head);
		EXPECT_EQ(j->finished, r.expect_finished);
	}
}

TEST_F(response_test, head_probe_known_etag_is_not_scanned)
{
	config.spider = config.recursive = true;
	log_capture log;
	const char *header = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nETag: \"probe-etag-1\"\r\n";
	// A recursive spider would scan both pages. They share an ETag, so the second counts as known
	// content despite its different URL and ends with the probe.
	job *first = make_job("http://example.com/a.html");
	process_head_response(response(first, header, "", "HEAD"));
	EXPECT_FALSE(first->finished);
	job *second = make_job("http://example.com/b.html");
	process_head_response(response(second, header, "", "HEAD"));
	EXPECT_TRUE(second->finished);
	// Comparing the whole log also shows that the first page gave no such message.
	EXPECT_EQ(log.info(), "Not scanning 'http://example.com/b.html' (known ETag)\n");
}

TEST_F(response_test, head_probe_with_timestamping)
{
	config.timestamping = true;
	// With the conditional request off, the HEAD probe has to compare size and time itself.
	config.if_modified_since = false;
	// The local file has 10 bytes and was written just now, so the 1994 date is older than it and
	// the 2100 date newer. A different size leads to a download even when the server's date is
	// older.
	std::string name = dir_.write("local", std::string(10, 'x'));
	struct row {
		const char *name;
		const char *length, *last_modified;
		bool expect_finished;
		const char *expect_info;
	} rows[] = {
	        {"not modified", "10", "Sun, 06 Nov 1994 08:49:37 GMT", true,
	         "File '%s' not modified on server. Omitting download"},
	        {"sizes differ", "20", "Sun, 06 Nov 1994 08:49:37 GMT", false,
	         "The sizes do not match (local 10, remote 20) -- retrieving"},
	        {"newer on the server", "10", "Fri, 01 Jan 2100 00:00:00 GMT", false, ""},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		log_capture log;
		job *j = make_job("http://example.com/local", name.c_str());
		j->probe_with_head = true;
		process_head_response(response(j,
		                               std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + r.length +
		                                       "\r\nLast-Modified: " + r.last_modified + "\r\n",
		                               "", "HEAD"));
		EXPECT_EQ(j->finished, r.expect_finished);
		std::string expect = r.expect_info;
		// The path lies in a temporary directory and is known only at run time, so the placeholder
		// is filled in here.
		if (size_t at = expect.find("%s"); at != std::string::npos)
			expect.replace(at, 2, name);
		EXPECT_EQ(log.info(), expect);
	}
}

// Hands the response to a part's processing on the calling thread, as the downloader does.
void answer_part(zelk_http_response *resp, downloader *slot, part *p)
{
	// Callers pass the slot that SetUp made current, so processing finds this part through the
	// thread. It is cleared afterwards, because the part belongs to the job.
	slot->part = p;
	// what get_body counts as the body arrives
	p->received = resp->body ? (int64_t)resp->body->length : 0;
	process_response_header(resp);
	process_response_part(resp);
	slot->part = nullptr;
}

TEST_F(response_test, chunk_size_makes_parts_fetched_one_after_the_other)
{
	set("chunk-size", "1M");
	std::string name = file("big.iso");
	job *j = make_job("http://example.com/big.iso", name.c_str());
	ASSERT_NE(j->host = host_add(j->iri), nullptr);
	j->probe_with_head = true;
	// Two and a half chunks, 2621440 bytes, so the last part has to be shorter: 1048576, 1048576
	// and 524288.
	int64_t size = 5 * MiB / 2;
	process_head_response(response(
	        j, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n", "", "HEAD"));
	EXPECT_FALSE(j->finished);
	// The probe builds a description from Content-Length and the local name, and the parts are cut
	// from it.
	ASSERT_NE(j->metalink, nullptr);
	EXPECT_EQ(j->metalink->size, size);
	EXPECT_STREQ(j->metalink->name, name.c_str());
	ASSERT_EQ(zelk_vector_size(j->parts), 3);
	int64_t expect_length[] = {MiB, MiB, MiB / 2};
	for (int i = 0; i < 3; i++) {
		auto p = static_cast<part *>(zelk_vector_get(j->parts, i));
		EXPECT_EQ(p->position, i * MiB);
		EXPECT_EQ(p->length, expect_length[i]);
	}

	// Saving writes each piece into the file; here the test does.
	dir_.write("big.iso", std::string((size_t)size, 'z'));
	log_capture log;
	// The counter is global and keeps what earlier tests added, so only the difference of three is
	// checked.
	int chunks = stats.nchunks.load();
	for (int i = 0; i < 3; i++) {
		auto p = static_cast<part *>(zelk_vector_get(j->parts, i));
		// Marks the part as handed out, the state in which an answer for it arrives.
		p->flags = PART_IN_USE;
		zelk_http_response *resp =
		        response(j, "HTTP/1.1 206 Partial Content\r\n", std::string((size_t)p->length, 'z'));
		answer_part(resp, &slot_, p);
		// Only the third part ends the job. The first two must not, or the file would be checked
		// while pieces are still to come.
		EXPECT_EQ(part_ended_job(), i == 2);
	}
	EXPECT_TRUE(j->finished);
	EXPECT_NE(log.info().find(name + " checking...\n"), std::string::npos) << log.info();
	EXPECT_EQ(get_exit_status(), 0);
	EXPECT_EQ(stats.nchunks.load() - chunks, 3);
}

TEST_F(response_test, chunk_size_without_a_real_file_is_one_get)
{
	set("chunk-size", "1M");
	// Parts are written at their offsets, which needs a real file and a successful probe. The 3
	// MiB announced would otherwise make three parts of 1 MiB, but here there is no description
	// and the job goes on as a single GET.
	struct row {
		const char *name;
		int code;
		const char *output_document;
	} rows[] = {{"404", 404, nullptr}, {"standard output", 200, "-"}, {"null device", 200, "/dev/null"}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		set("output-document", r.output_document);
		job *j = make_job("http://example.com/big.iso", file("big.iso").c_str());
		j->probe_with_head = true;
		process_head_response(response(j,
		                               "HTTP/1.1 " + std::to_string(r.code) +
		                                       " X\r\nContent-Length: " + std::to_string(3 * MiB) +
		                                       "\r\n",
		                               "", "HEAD"));
		EXPECT_EQ(j->metalink, nullptr);
		EXPECT_FALSE(j->finished);
	}
}

TEST_F(response_test, failing_part_answers_end_after_tries)
{
	set("tries", "3");
	// A part accepts only a 206 of its exact length. A 200 fails even with the right 100 bytes, a
	// 206 with 99 is too short, and a redirect is not followed for a part.
	struct row {
		const char *name;
		const char *header;
		std::string body;
	} rows[] = {
	        {"404", "HTTP/1.1 404 Not Found\r\n", ""},
	        {"200 of the part's length", "HTTP/1.1 200 OK\r\n", std::string(100, 'a')},
	        {"206 too short", "HTTP/1.1 206 Partial\r\n", std::string(99, 'a')},
	        {"redirect", "HTTP/1.1 302 Found\r\nLocation: http://elsewhere.example/f\r\n", ""},
	        // the challenge is the mirror's: the part fails instead of the job waiting for credentials
	        {"401", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n", ""},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		set_exit_status(EXIT_STATUS_SUCCESS);
		job *j = make_job("http://example.com/f", file("f").c_str());
		// The description has a single piece that covers the whole 100-byte file, so the failures
		// of one part decide the job.
		zelk_metalink_piece piece{};
		piece.length = 100;
		j->metalink = static_cast<zelk_metalink *>(zelk_calloc(1, sizeof(zelk_metalink)));
		j->metalink->name = zelk_strdup(file("f").c_str());
		j->metalink->size = 100;
		j->metalink->pieces = zelk_vector_create(1, nullptr);
		zelk_vector_add_memdup(j->metalink->pieces, &piece, sizeof piece);
		ASSERT_EQ(job_create_parts(j), 0);
		// A job with parts stays open until its last part ends, so the flag has to start as false
		// for the check below.
		j->finished = false;
		auto p = static_cast<part *>(zelk_vector_get(j->parts, 0));
		log_capture log;
		for (int attempt = 1; attempt <= 3; attempt++) {
			SCOPED_TRACE(attempt);
			p->flags = PART_IN_USE;
			answer_part(response(j, r.header, r.body), &slot_, p);
			EXPECT_EQ(p->failures, attempt);
			// After the first two failures the flags are 0 and the part can be handed out again.
			// The third sets done and failed and keeps it in use, so it is not taken once more.
			EXPECT_EQ(p->flags.load(), attempt < 3 ? 0 : PART_IN_USE | PART_DONE | PART_FAILED);
			EXPECT_EQ(j->finished, attempt == 3);
			EXPECT_EQ(part_ended_job(), attempt == 3);
		}
		// The rows fail for different reasons and end with different statuses, so only a range
		// above 0 is checked.
		EXPECT_LE(get_exit_status(), EXIT_STATUS_NETWORK);
		EXPECT_NE(get_exit_status(), 0);
		// The first two failures are retried without this message, so it appears exactly once.
		EXPECT_EQ(log.count_errors("a part failed 3 times - remove job\n"), 1) << log.errors();
	}
}

// Builds a description of one file. An empty size leaves the size element out rather than writing
// an empty one, and mirror set to false leaves out the download URL.
std::string metalink_doc(const char *name, const char *size = "1000", bool mirror = true)
{
	std::string doc = "<?xml version=\"1.0\"?><metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">"
	                  "<file name=\"" +
	                  std::string(name) + "\">";
	if (*size)
		doc += std::string("<size>") + size + "</size>";
	if (mirror)
		doc += "<url priority=\"1\">http://mirror.example/file</url>";
	return doc + "</file></metalink>";
}

TEST_F(response_test, server_metalink_names)
{
	config.metalink = true;
	// Both names must be taken before the loop: there.iso as a file and d.iso as a directory.
	dir_.write("there.iso", "old");
	ASSERT_EQ(mkdir(file("d.iso").c_str(), 0755), 0);
	// Only the last component of the server's name is used, placed below the directory prefix:
	// ".ssh/authorized_keys" becomes "authorized_keys". A last part that is empty or starts with a
	// dot is refused, and an existing file is accepted only with continue.
	struct row {
		const char *name;
		std::string doc;
		bool cont;
		const char *expect_error;        // "" for none
		const char *expect_name;         // below the directory prefix
		const char *named = "there.iso"; // the file the error names
	} rows[] = {
	        {"dot file", metalink_doc(".bashrc"), false,
	         "Metalink file name is invalid, missing or empty - remove job\n", nullptr},
	        {"only the last component", metalink_doc(".ssh/authorized_keys"), false, "",
	         "authorized_keys"},
	        {"path", metalink_doc("a/b.iso"), false, "", "b.iso"},
	        {"empty last component", metalink_doc("a/"), false,
	         "Metalink file name is invalid, missing or empty - remove job\n", nullptr},
	        {"empty: the parser takes no file", metalink_doc(""), false, "File length 0 - remove job\n",
	         nullptr},
	        {"existing file", metalink_doc("there.iso"), false,
	         "File '%s' already there; not retrieving.\n", nullptr},
	        {"existing file with continue", metalink_doc("there.iso"), true, "", "there.iso"},
	        {"a directory in the way", metalink_doc("d.iso", "100000"), true,
	         "Failed to validate '%s': it does not match its description\n", nullptr, "d.iso"},
	        {"no size", metalink_doc("s.iso", ""), false, "File length 0 - remove job\n", nullptr},
	        {"no mirrors", metalink_doc("m.iso", "1000", false), false,
	         "No download mirrors found - remove job\n", nullptr},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		config.continue_download = r.cont;
		log_capture log;
		job *j = make_job("http://example.com/f.meta4");
		process_response(
		        response(j, "HTTP/1.1 200 OK\r\nContent-Type: application/metalink4+xml\r\n", r.doc));
		std::string expect = r.expect_error;
		// The message shows the full path, which depends on the temporary directory. Rows that do
		// not set named use there.iso.
		if (size_t at = expect.find("%s"); at != std::string::npos)
			expect.replace(at, 2, file(r.named));
		EXPECT_EQ(log.errors(), expect);
		// A null expected name marks a refused description: the job ends there. An accepted one
		// leaves it open, with parts to fetch.
		EXPECT_EQ(j->finished, r.expect_name == nullptr);
		if (r.expect_name) {
			ASSERT_NE(j->metalink, nullptr);
			EXPECT_EQ(std::string(j->metalink->name), file(r.expect_name));
			EXPECT_GT(zelk_vector_size(j->parts), 0);
		}
	}
}

TEST_F(response_test, robots_txt_sitemaps)
{
	config.follow_sitemaps = true;
	const char *body = "User-agent: *\nDisallow: /private\nSitemap: http://example.com/s1.xml\n"
	                   "Sitemap: http://example.com/s2.xml\n";
	for (bool requisites : {false, true}) {
		SCOPED_TRACE(requisites);
		// The first pass queues both sitemaps, which would still be known in the second.
		reset_known();
		config.page_requisites = requisites;
		set_exit_status(EXIT_STATUS_SUCCESS);
		log_capture log;
		// Hosts stay until TearDown, so each pass uses its own and starts without robots rules
		// from the other.
		job *j = make_job(requisites ? "http://b.example/robots.txt" : "http://a.example/robots.txt");
		j->is_robots_job = true;
		ASSERT_NE(j->host = host_add(j->iri), nullptr);
		process_response(response(j, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", body));
		ASSERT_NE(j->host->robots, nullptr);
		// The one Disallow line counts as a path; the Sitemap lines do not.
		EXPECT_EQ(zelk_robots_get_path_count(j->host->robots), 1);
		EXPECT_EQ(log.errors(), "");
		EXPECT_EQ(get_exit_status(), 0);
		// with page requisites the sitemaps are not followed
		EXPECT_EQ(queued("http://example.com/s1.xml"), !requisites);
		EXPECT_EQ(queued("http://example.com/s2.xml"), !requisites);
		if (!requisites) {
			EXPECT_NE(log.debug().find("adding sitemap 'http://example.com/s2.xml'\n"),
			          std::string::npos);
		}
	}
}

TEST_F(response_test, hsts_counts_only_over_checked_certificates)
{
	// The header counts only for https, with the certificate and the host name both checked, and
	// only for a named host, not an IP address.
	struct row {
		const char *name, *url;
		int check_certificate;
		bool expect, check_hostname = true;
	} rows[] = {
	        {"https, checked", "https://secure.example/", CHECK_CERTIFICATE_ON, true},
	        {"https, not checked", "https://unchecked.example/", CHECK_CERTIFICATE_OFF, false},
	        {"https, quiet", "https://quiet.example/", CHECK_CERTIFICATE_QUIET, false},
	        {"https, name not checked", "https://anyname.example/", CHECK_CERTIFICATE_ON, false, false},
	        {"http", "http://plain.example/", CHECK_CERTIFICATE_ON, false},
	        {"IP address", "https://127.0.0.1/", CHECK_CERTIFICATE_ON, false},
	};
	config.hsts = true;
	// The database is kept over all rows, so each row needs its own host; an entry from an earlier
	// row would otherwise match.
	config.hsts_db = zelk_hsts_db_init(nullptr, nullptr);
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		config.check_certificate = r.check_certificate;
		config.check_hostname = r.check_hostname;
		// The flag is global and would stay set after the first row.
		hsts_changed = 0;
		job *j = make_job(r.url);
		process_response_header(
		        response(j, "HTTP/1.1 200 OK\r\nStrict-Transport-Security: max-age=1000\r\n"));
		// The flag is compared as a number, so it has to be exactly 1 for an accepted header and 0
		// otherwise.
		EXPECT_EQ(hsts_changed.load(), r.expect);
		// The lookup uses the https port for all rows, so the plain http row shows that nothing
		// was stored for its name.
		EXPECT_EQ(zelk_hsts_host_match(config.hsts_db, j->iri->host, 443), r.expect);
	}
	config.check_hostname = true;
	zelk_hsts_db_free(&config.hsts_db);
}

TEST_F(response_test, statistics)
{
	struct row {
		int code;
		// Each row points to the counter it expects to change. 416 counts as a download like 200
		// and 206, while 304 has a counter of its own.
		std::atomic<int> *counter;
	} rows[] = {{200, &stats.ndownloads}, {206, &stats.ndownloads}, {416, &stats.ndownloads},
	            {301, &stats.nredirects}, {308, &stats.nredirects}, {304, &stats.nnotmodified},
	            {404, &stats.nerrors}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.code);
		// The counters are global and not reset between tests, so the value is read first and only
		// the step of one is checked.
		int before = r.counter->load();
		add_statistics(response(make_job(), "HTTP/1.1 " + std::to_string(r.code) + " X\r\n"));
		EXPECT_EQ(r.counter->load(), before + 1);
	}
}

} // namespace
