// Saving response bodies: names, modes, directories, pieces, failures, the rate limit and the
// saved file's attributes, driven in-process with responses built from header text.
// test-labels: threads
#include "save.h"

#include "blacklist.h"
#include "downloader.h"
#include "exit_status.h"
#include "job.h"
#include "options.h"
#include "run.h"

#include "log_capture.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

using zelk_test::log_capture;
using zelk_test::temp_dir;

// Finds the option by its long name and runs its own parser on the text, so a test gets the value
// in the form the parser stores. A failed assertion leaves only this function; a caller that must
// stop wraps the call in ASSERT_NO_FATAL_FAILURE.
void set(const char *name, const std::string &value)
{
	for (const option &opt : options)
		if (!strcmp(opt.long_name, name)) {
			ASSERT_EQ(opt.parser(&opt, value.c_str(), 0), 0) << name << "=" << value;
			return;
		}
	FAIL() << "no option " << name;
}

// Searches from the start again after each replacement, so dir must not itself contain the marker
// or the loop would not end.
std::string replaced(std::string text, const std::string &dir)
{
	for (size_t at; (at = text.find("<P>")) != std::string::npos;)
		text.replace(at, 3, dir);
	return text;
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target does
// not.
bool exists(const std::string &path)
{
	struct stat st;
	return !lstat(path.c_str(), &st);
}

// Stands for a missing file or attribute in expectations. It is compared as text, so no test file
// may hold this exact content.
const char absent[] = "<absent>";

std::string content(const std::string &path)
{
	return exists(path) ? temp_dir::read(path) : absent;
}

// One request and its response: a job on a known-URL entry, the request (whose user data is
// the job), a response parsed from header text and the request's download context.
class exchange
{
      public:
	// The header is taken by value because the parser gets a writable pointer to its characters.
	exchange(const std::string &url, std::string header)
	{
		zelk_iri *iri = zelk_iri_parse(url.c_str(), "utf-8");
		EXPECT_NE(iri, nullptr) << url;
		// Null here means the URL is already known. The entry is then looked up and the new IRI,
		// which the set did not take, is freed. When the add succeeds the IRI belongs to the entry
		// and must not be freed here.
		blacklist_entry *entry = blacklist_add(iri);
		if (!entry) {
			entry = blacklist_get(iri);
			zelk_iri_free(&iri);
		}
		job_init(&job, entry, false);
		req = zelk_http_create_request(job.iri, "GET");
		req->user_data = &job;
		resp = zelk_http_parse_response_header(header.data());
		EXPECT_NE(resp, nullptr) << header;
		resp->req = req;
		// The values are positional and must follow the order of the fields in download_context.
		// 10485760 is the limit on body bytes kept in memory (10 MiB), and -1 says that no output
		// file is open yet.
		ctx = {&job, zelk_buffer_alloc(102400), 10485760, 0, -1, 0, 0, 0};
	}
	// Closes the output file if it is still open, so tests that read the file afterwards put the
	// exchange in a block of its own. The job goes last because the request's user data and the
	// context point to it.
	~exchange()
	{
		if (ctx.outfd >= 0)
			close(ctx.outfd);
		zelk_buffer_free(&ctx.body);
		zelk_http_free_response(&resp);
		zelk_http_free_request(&req);
		job_free(&job);
	}
	// A copy would hold pointers into the first object's job and free the same request and
	// response twice.
	exchange(const exchange &) = delete;
	exchange &operator=(const exchange &) = delete;

	// Has to come before body() when a file is expected, since this is the step that opens it and
	// leaves the descriptor in ctx.outfd.
	int header() { return get_header(resp, &ctx); }
	int body(const std::string &chunk) { return get_body(resp, &ctx, chunk.data(), chunk.size()); }
	// Built from pointer and length, so NUL bytes in a body are kept.
	std::string kept() const { return std::string(ctx.body->data, ctx.body->length); }

	::job job;
	zelk_http_request *req;
	zelk_http_response *resp;
	download_context ctx;
};

class save_test : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(fresh_config(dir_.path()));
		// The mutex is global to the process. The first test that finds it missing creates it, and
		// it stays for the tests after it.
		if (!savefile_mutex) {
			ASSERT_EQ(zelk_thread_mutex_init(&savefile_mutex), 0);
		}
		set_exit_status(0);
	}
	void TearDown() override
	{
		blacklist_free();
		blacklist_exit();
		config_release();
		set_exit_status(0);
	}
	std::string path(const std::string &name) const { return dir_.file(name); }
	// The defaults, saving below dir without a bar, and an empty known-URL set.
	static void fresh_config(const std::string &dir)
	{
		// Starting again from the defaults keeps an option set by one case out of the next, so
		// tests with a table of cases call this for each of them.
		config_release();
		ASSERT_EQ(config_copy_defaults(), 0);
		config.progress = PROGRESS_TYPE_NONE;
		set("local-encoding", "utf-8");
		set("directory-prefix", dir);
		// Several cases fetch the same URL, and an entry left from an earlier case would carry
		// over into the next.
		blacklist_free();
		ASSERT_EQ(blacklist_init(), 0);
	}

	temp_dir dir_;
};

// One response saved under given options. The directory is filled from before, the body "new" is
// received, and the files are then compared with after.
struct naming_case {
	const char *name;
	std::vector<std::pair<const char *, const char *>> options; // <P>: the directory
	std::vector<std::pair<const char *, const char *>> before;  // files below the directory
	// Null stands for a name of 300 characters, which the test builds itself.
	const char *path;                                           // of http://example.com/
	const char *header;
	std::vector<std::pair<const char *, const char *>> after; // content, or absent
	const char *message;                                      // in errors or info; <P> as above
	int status;
};

const naming_case naming_cases[] = {
        {"an existing name gets a number",
         {},
         {{"doc.txt", "old"}},
         "doc.txt",
         "HTTP/1.1 200 OK",
         {{"doc.txt", "old"}, {"doc.txt.1", "new"}},
         "Saving '<P>/doc.txt.1'\n",
         0},
        {"keep-extension numbers before the extension",
         {{"keep-extension", "on"}},
         {{"doc.txt", "old"}},
         "doc.txt",
         "HTTP/1.1 200 OK",
         {{"doc.txt", "old"}, {"doc_1.txt", "new"}, {"doc.txt.1", absent}},
         "",
         0},
        {"backups rotate",
         {{"backups", "2"}},
         {{"doc.txt", "old"}, {"doc.txt.1", "older"}},
         "doc.txt",
         "HTTP/1.1 200 OK",
         {{"doc.txt", "new"}, {"doc.txt.1", "old"}, {"doc.txt.2", "older"}},
         "",
         0},
        {"clobber off leaves the file",
         {{"clobber", "off"}},
         {{"doc.txt", "old"}},
         "doc.txt",
         "HTTP/1.1 200 OK",
         {{"doc.txt", "old"}, {"doc.txt.1", absent}},
         "File '<P>/doc.txt' already there; not retrieving.\n",
         0},
        {"timestamping overwrites",
         {{"timestamping", "on"}},
         {{"doc.txt", "old"}},
         "doc.txt",
         "HTTP/1.1 200 OK",
         {{"doc.txt", "new"}, {"doc.txt.1", absent}},
         "",
         0},
        {"a recursive tree is overwritten in place",
         {{"recursive", "on"}},
         {{"example.com/doc.txt", "old"}},
         "doc.txt",
         "HTTP/1.1 200 OK",
         {{"example.com/doc.txt", "new"}, {"example.com/doc.txt.1", absent}},
         "",
         0},
        {"a file blocking a directory moves aside",
         {{"force-directories", "on"}},
         {{"example.com/a", "file"}},
         "a/b.html",
         "HTTP/1.1 200 OK",
         {{"example.com/a.1", "file"}, {"example.com/a/b.html", "new"}},
         "",
         0},
        {"to the next free number",
         {{"force-directories", "on"}},
         {{"example.com/a", "file"}, {"example.com/a.1", "one"}},
         "a/b.html",
         "HTTP/1.1 200 OK",
         {{"example.com/a.1", "one"}, {"example.com/a.2", "file"}, {"example.com/a/b.html", "new"}},
         "",
         0},
        {"adjust-extension keeps .HTM",
         {{"adjust-extension", "on"}},
         {},
         "page.HTM",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html",
         {{"page.HTM", "new"}, {"page.HTM.html", absent}},
         "",
         0},
        {"adjust-extension adds .rss",
         {{"adjust-extension", "on"}},
         {},
         "feed",
         "HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml",
         {{"feed.rss", "new"}, {"feed", absent}},
         "",
         0},
        {"filter-mime-type refuses text/css",
         {{"filter-mime-type", "text/*,!text/css"}},
         {},
         "s.css",
         "HTTP/1.1 200 OK\r\nContent-Type: text/css",
         {{"s.css", absent}},
         "",
         0},
        {"filter-mime-type takes text/html",
         {{"filter-mime-type", "text/*,!text/css"}},
         {},
         "p.html",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html",
         {{"p.html", "new"}},
         "",
         0},
        {"accept refuses another name",
         {{"accept", "*.html"}},
         {},
         "s.css",
         "HTTP/1.1 200 OK\r\nContent-Type: text/css",
         {{"s.css", absent}},
         "",
         0},
        {"reject-regex refuses a match",
         {{"reject-regex", "[0-9][.]bin$"}},
         {},
         "f1.bin",
         "HTTP/1.1 200 OK",
         {{"f1.bin", absent}},
         "",
         0},
        {"filter-urls leaves the name filter to queueing",
         {{"accept", "*.html"}, {"filter-urls", "on"}},
         {},
         "s.css",
         "HTTP/1.1 200 OK\r\nContent-Type: text/css",
         {{"s.css", "new"}},
         "",
         0},
        {"save-content-on saves a 404",
         {{"save-content-on", "404"}},
         {},
         "gone",
         "HTTP/1.1 404 Not Found",
         {{"gone", "new"}},
         "",
         0},
        {"save-content-on no longer saves a 200",
         {{"save-content-on", "404"}},
         {},
         "here",
         "HTTP/1.1 200 OK",
         {{"here", absent}},
         "",
         0},
        {"an error page is not saved", {}, {}, "gone", "HTTP/1.1 404 Not Found", {{"gone", absent}}, "", 0},
        {"content-on-error saves it",
         {{"content-on-error", "on"}},
         {},
         "gone",
         "HTTP/1.1 404 Not Found",
         {{"gone", "new"}},
         "",
         0},
        {"output-document /dev/null",
         {{"output-document", "/dev/null"}},
         {},
         "x",
         "HTTP/1.1 200 OK",
         {{"x", absent}},
         "",
         0},
        {"output-document appends",
         {{"output-document", "<P>/out"}},
         {{"out", "old"}},
         "x",
         "HTTP/1.1 200 OK",
         {{"out", "oldnew"}, {"x", absent}},
         "Saving '<P>/out'\n",
         0},
        {"a Content-Disposition name",
         {{"content-disposition", "on"}},
         {},
         "x.cgi",
         "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"cd.txt\"",
         {{"cd.txt", "new"}, {"x.cgi", absent}},
         "",
         0},
        {"output-document wins over Content-Disposition",
         {{"content-disposition", "on"}, {"output-document", "<P>/out"}},
         {},
         "x.cgi",
         "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"cd.txt\"",
         {{"out", "new"}, {"cd.txt", absent}},
         "",
         0},
        {"control bytes of a name are shown as '?'",
         {{"restrict-file-names", "nocontrol"}},
         {},
         "a%01b%1B[2J",
         "HTTP/1.1 200 OK",
         {{"a\001b\033[2J", "new"}},
         "Saving '<P>/a?b?[2J'\n",
         0},
        {"hyperlink shows the absolute path",
         {{"hyperlink", "on"}},
         {},
         "h.txt",
         "HTTP/1.1 200 OK",
         {{"h.txt", "new"}},
         "Saving '\033]8;;file://<P>/h.txt\033\\<P>/h.txt\033]8;;\033\\'\n",
         0},
        {"a component over 255 bytes", {}, {}, nullptr, "HTTP/1.1 200 OK", {}, "Failed to open '<P>/", 3},
};

TEST_F(save_test, names_modes_and_filters)
{
	for (const naming_case &c : naming_cases) {
		SCOPED_TRACE(c.name);
		// A directory for each case, so files saved by one case cannot push the next to another
		// number.
		temp_dir dir;
		ASSERT_NO_FATAL_FAILURE(fresh_config(dir.path()));
		for (auto &[name, value] : c.options)
			set(name, replaced(value, dir.path()));
		for (auto &[name, text] : c.before) {
			std::string p = dir.file(name);
			// Cuts at the last slash. For "example.com/a" the parent example.com has to exist
			// before the file can be written.
			std::string parent = p.substr(0, p.rfind('/'));
			mkdir_path(parent.c_str(), false);
			dir.write(name, text);
		}
		set_exit_status(0);
		// Longer than the 255 bytes that common file systems allow for one component, so the open
		// fails and the run records status 3.
		std::string long_name(300, 'n');
		std::string url = "http://example.com/" + std::string(c.path ? c.path : long_name);
		log_capture log;
		{
			exchange x(url, c.header);
			x.header();
			x.body("new");
			EXPECT_EQ(x.kept(), "new") << "the body is kept for parsing, saved or not";
		}
		for (auto &[name, text] : c.after)
			EXPECT_EQ(content(dir.file(name)), text) << name;
		EXPECT_NE((log.errors() + log.info()).find(replaced(c.message, dir.path())),
		          std::string::npos)
		        << log.errors() << log.info();
		EXPECT_EQ(get_exit_status(), c.status);
	}
}

// Calls prepare_file directly, because the descriptor and the reported name are what matter here
// and get_header would hide them.
TEST_F(save_test, dash_is_standard_output_and_a_name_ending_in_slash_no_file)
{
	set("output-document", "-");
	exchange x("http://example.com/x", "HTTP/1.1 200 OK");
	char *saved = nullptr;
	int fd = prepare_file(x.resp, config.output_document, O_TRUNC, x.job.iri, nullptr, false, nullptr, 0,
	                      &saved, nullptr);
	ASSERT_GE(fd, 0);
	EXPECT_NE(fd, STDOUT_FILENO) << "closing it must leave standard output open";
	struct stat a, b;
	ASSERT_EQ(fstat(fd, &a), 0);
	ASSERT_EQ(fstat(STDOUT_FILENO, &b), 0);
	// The same inode under a different number shows a duplicate of standard output and not a new
	// file.
	EXPECT_EQ(a.st_ino, b.st_ino);
	close(fd);
	// Standard output has no file name to report, so the pointer keeps its null.
	EXPECT_EQ(saved, nullptr);

	log_capture log;
	std::string dir_name = path("sub/");
	// A name ending in a slash yields no file and records a debug line, and the directory is not
	// created either.
	EXPECT_EQ(prepare_file(x.resp, dir_name.c_str(), O_TRUNC, x.job.iri, nullptr, false, nullptr, 0,
	                       &saved, nullptr),
	          PREPARE_FILE_NONE);
	EXPECT_NE(log.debug().find("not saved '" + dir_name + "' (file is a directory)"), std::string::npos);
	EXPECT_FALSE(exists(dir_name));
}

struct dotdot_case {
	const char *path; // below the directory
	bool given;       // the directory and this path's first component are the user's
	int result;
	const char *created; // a directory expected afterwards, or ""
};

TEST_F(save_test, only_an_exact_dotdot_component_is_refused_and_the_run_goes_on)
{
	// The order matters. The refused cases come first and expect that h does not exist, while
	// "h/..x/y.html" creates it.
	const dotdot_case cases[] = {
	        {"h/../y/f.html", false, -1, ""},  {"../f.html", false, -1, ""},
	        {"h/..", false, -1, ""},           {"h/..x/y.html", false, 0, "h/..x"},
	        {"a..b/f.html", false, 0, "a..b"}, {"..x/f.html", false, 0, "..x"},
	        {"u/../v/f.html", true, 0, "v"}, // a directory prefix "<P>/u/.." is the user's
	};
	for (const dotdot_case &c : cases) {
		SCOPED_TRACE(c.path);
		set_exit_status(0);
		log_capture log;
		std::string p = path(c.path);
		// The number of leading bytes taken as given by the user and left out of the ".." check.
		// It covers the directory and its slash, plus the five bytes of "u/../" in the last case,
		// so that checking starts at "v/f.html".
		size_t given = dir_.path().size() + 1 + (c.given ? strlen("u/../") : 0);
		// The system resolves "u/.." only if u exists.
		if (c.given)
			mkdir(path("u").c_str(), 0755);
		EXPECT_EQ(mkdir_path(p.c_str(), true, given), c.result);
		if (c.result < 0) {
			EXPECT_EQ(log.errors(), "Unexpected relative path: '" + p + "'\n");
			EXPECT_EQ(get_exit_status(), EXIT_STATUS_IO);
			// For "h/../y/f.html" the first component is harmless alone. Its absence shows that
			// the refusal comes before anything is created.
			EXPECT_FALSE(exists(path("h"))) << "nothing is made for a refused path";
		} else {
			EXPECT_EQ(log.errors(), "");
			EXPECT_EQ(get_exit_status(), 0);
			EXPECT_TRUE(exists(path(c.created)));
		}
	}

	// through prepare_file: that file is refused, the next is saved
	set_exit_status(0);
	log_capture log;
	exchange x("http://example.com/ok.txt", "HTTP/1.1 200 OK");
	// Resolves to a file beside the test directory, one level above it.
	std::string bad = path("h/../../escape.txt");
	EXPECT_EQ(prepare_file(x.resp, bad.c_str(), O_TRUNC, x.job.iri, nullptr, false, nullptr, 0, nullptr,
	                       nullptr),
	          PREPARE_FILE_NONE);
	EXPECT_FALSE(exists(dir_.path() + "/../escape.txt"));
	EXPECT_EQ(get_exit_status(), EXIT_STATUS_IO);
	// The same exchange then saves under its normal name, so a refused path does not end the
	// saving of others.
	x.header();
	x.body("fine");
	EXPECT_EQ(content(path("ok.txt")), "fine");
}

// open_unique writes the numbered name it chose into the caller's area, and leaves the area empty
// when the plain name could be opened. With f and f.1 taken the result is f.2.
TEST_F(save_test, open_unique_numbers_within_its_area)
{
	dir_.write("f", "");
	dir_.write("f.1", "");
	mkdir(path("d").c_str(), 0755);
	struct {
		const char *name;
		size_t extra; // area bytes beyond the name's length
		int flags;
		bool multiple;
		const char *opened; // "" for the name itself, NULL for a failure
		int err;
	} cases[] = {
	        {"f", 17, O_EXCL, true, "f.2", 0},
	        {"f", 2, O_EXCL, true, nullptr, ENAMETOOLONG}, // "f.1" and its NUL need 3
	        {"f", 17, O_EXCL, false, nullptr, EEXIST},
	        {"d", 17, O_TRUNC, false, "d.1", 0}, // a directory: numbered even without multiple
	        {"new", 17, O_EXCL, true, "", 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.name) + " +" + std::to_string(c.extra));
		std::string name = path(c.name);
		size_t size = name.size() + c.extra;
		// Zeroed, because text already in the area would be taken as the name to open.
		std::vector<char> area(size, 0);
		int fd = open_unique(name.c_str(), O_WRONLY | O_CREAT | c.flags, 0644, c.multiple,
		                     area.data(), size);
		if (!c.opened) {
			EXPECT_EQ(fd, -1);
			EXPECT_EQ(errno, c.err);
			continue;
		}
		ASSERT_GE(fd, 0);
		close(fd);
		EXPECT_EQ(std::string(area.data()), *c.opened ? path(c.opened) : "");
		// Removes the numbered file so that the next case finds the same directory again.
		if (*c.opened)
			unlink(area.data());
	}
	// a name already in the area is opened as it is
	std::string chosen = path("chosen");
	// Just the name and its NUL, with no room for a number. Since f exists and O_EXCL is set,
	// success means the name in the area was used.
	std::vector<char> area(chosen.begin(), chosen.end());
	area.push_back(0);
	int fd = open_unique(path("f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644, true, area.data(),
	                     area.size());
	ASSERT_GE(fd, 0);
	close(fd);
	EXPECT_TRUE(exists(chosen));
}

// A clock per thread that only moves when asked or slept on.
thread_local int64_t fake_now = 1000000;
// Milliseconds added to each sleep beyond what was asked. A negative value wakes the caller early.
thread_local int fake_oversleep;
// The lengths asked for, without the oversleep. Being per thread, the lists of concurrent threads
// do not mix and need no lock.
thread_local std::vector<int> fake_sleeps;

// Sleeping records the request and moves the time forward without waiting, so the results are
// exact and do not depend on the machine's load.
const rate_limit_clock fake_clock = {[] { return fake_now; },
                                     [](int ms) {
	                                     fake_sleeps.push_back(ms);
	                                     fake_now += ms + fake_oversleep;
                                     }};

class rate_limit : public save_test
{
      protected:
	void SetUp() override
	{
		save_test::SetUp();
		set_rate_limit_clock(&fake_clock);
		// The limit is divided by nthreads, so the tests set it to a known number and TearDown
		// puts the old one back.
		saved_threads_ = nthreads;
	}
	void TearDown() override
	{
		// Takes the fake clock out before the base class tears down, so that later tests run on
		// the real one.
		set_rate_limit_clock(nullptr);
		nthreads = saved_threads_;
		save_test::TearDown();
	}
	int saved_threads_;
};

// At 1000 bytes a second and one thread, one byte costs one millisecond, so bytes and milliseconds
// can be compared directly. The context carries the debt from one step to the next, and so the
// order of the steps matters.
TEST_F(rate_limit, debt_is_slept_off_and_oversleeping_is_credit)
{
	set("limit-rate", "1000");
	nthreads = 1;
	// One chunk, the time that passes before it, and the sleeps and debt expected after it. In the
	// first step 500 bytes ask for 500 ms but 600 pass, leaving -100. The next 50 bytes bring that
	// to -50, which is cut to 0.
	struct step {
		int64_t advance; // ms passing before the chunk
		size_t bytes;
		int oversleep; // ms slept beyond the ask
		std::vector<int> sleeps;
		int64_t debt;
	} steps[] = {
	        {0, 500, 100, {500}, -100}, // 100 ms too long: 100 bytes of credit
	        {0, 50, 0, {}, 0},          // spent from the credit; none is kept below 0
	        {200, 100, 0, {}, 0},       // 200 ms bought 200 bytes
	        {0, 300, -50, {300}, 50},   // woken 50 ms early: 50 bytes still owed
	        {1000, 10, 0, {}, 0},
	};
	download_context ctx{};
	// Without a starting time the whole value of the clock would count as time already waited.
	ctx.limit_prev_time = fake_now;
	for (size_t i = 0; i < std::size(steps); i++) {
		SCOPED_TRACE(i);
		fake_now += steps[i].advance;
		fake_oversleep = steps[i].oversleep;
		fake_sleeps.clear();
		limit_transfer_rate(&ctx, steps[i].bytes);
		EXPECT_EQ(fake_sleeps, steps[i].sleeps);
		EXPECT_EQ(ctx.limit_debt, steps[i].debt);
		// The time of the last check must be moved past the sleep, or the extra 100 ms would count
		// twice, once as credit and once as elapsed time.
		if (ctx.limit_debt < 0) { // the credit stands for the next check
			EXPECT_EQ(ctx.limit_prev_time, fake_now);
		}
	}
}

// At 1048576 bytes a second a chunk of 1024 bytes is worth about 0.98 ms. If each chunk were
// rounded down to whole milliseconds by itself, no sleep would follow and the limit would have no
// effect.
TEST_F(rate_limit, chunks_below_a_millisecond_of_budget_are_limited_too)
{
	set("limit-rate", "1m");
	nthreads = 1;
	download_context ctx{};
	ctx.limit_prev_time = fake_now;
	fake_oversleep = 0;
	fake_sleeps.clear();
	for (int i = 0; i < 1024; i++) // 1 MiB in 1 KiB chunks, each under a millisecond's worth
		limit_transfer_rate(&ctx, 1024);
	int slept = 0;
	for (int ms : fake_sleeps)
		slept += ms;
	// The chunks add up to one second. One millisecond of slack allows for a remainder still owed
	// at the end.
	EXPECT_GE(slept, 999);
	EXPECT_LE(slept, 1000);
}

// 4000 bytes a second shared by four threads leaves 1000 for each, so a chunk of 500 bytes costs
// 500 ms.
TEST_F(rate_limit, four_threads_get_a_quarter_each)
{
	set("limit-rate", "4000");
	nthreads = 4;
	std::vector<std::vector<int>> slept(4);
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back([&slept, t] {
			// Each thread has its own context and its own fake clock, so the sleeps of one do not
			// pay for the bytes of another.
			download_context ctx{};
			ctx.limit_prev_time = fake_now;
			for (int i = 0; i < 3; i++)
				limit_transfer_rate(&ctx, 500);
			// Copied out because the thread's list ends with the thread. Each thread writes its
			// own element of a vector that was sized beforehand, so no lock is needed.
			slept[t] = fake_sleeps;
		});
	for (auto &t : threads)
		t.join();
	for (int t = 0; t < 4; t++)
		EXPECT_EQ(slept[t], (std::vector<int>{500, 500, 500})) << "thread " << t;
}

// One time below the cap, one exactly at it and one above it. Only the last is changed, to the
// largest signed 32-bit value.
TEST_F(save_test, set_file_mtime_caps_at_2147483647)
{
	for (int64_t t : {int64_t(1000000000), int64_t(2147483647), int64_t(4102444800)}) {
		SCOPED_TRACE(t);
		std::string f = dir_.write("t", "x");
		int fd = open(f.c_str(), O_WRONLY);
		ASSERT_GE(fd, 0);
		set_file_mtime(fd, t);
		close(fd);
		EXPECT_EQ(get_file_mtime(f.c_str()), std::min<int64_t>(t, 2147483647));
		// No last-modified attribute was written, so this falls back to the file's own time.
		EXPECT_EQ(get_file_lmtime(f.c_str()), std::min<int64_t>(t, 2147483647));
	}
	// A missing file gives time 0 but size -1, which keeps it apart from an empty file.
	EXPECT_EQ(get_file_mtime(path("missing").c_str()), 0);
	EXPECT_EQ(get_file_size(path("missing").c_str()), -1);
}

// Support depends on the file system, so it is found out by setting an attribute on a probe file,
// which is removed again either way.
bool takes_user_xattrs(const std::string &dir)
{
	std::string f = dir + "/probe";
	int fd = open(f.c_str(), O_WRONLY | O_CREAT, 0644);
	bool ok = fd >= 0 && !fsetxattr(fd, "user.probe", "1", 1, 0);
	if (fd >= 0)
		close(fd);
	unlink(f.c_str());
	return ok;
}

// The value comes without a NUL, so the string is built from the returned length. An error,
// including a value over 256 bytes, reads as absent.
std::string attribute(const std::string &file, const char *name)
{
	char value[256];
	ssize_t n = getxattr(file.c_str(), name, value, sizeof(value));
	return n < 0 ? absent : std::string(value, (size_t)n);
}

TEST_F(save_test, xattr_round_trip)
{
	if (!takes_user_xattrs(dir_.path()))
		GTEST_SKIP() << dir_.path() << " takes no user extended attributes";
	std::string f = dir_.write("m", "x");
	int fd = open(f.c_str(), O_WRONLY);
	ASSERT_GE(fd, 0);
	zelk_iri *origin = zelk_iri_parse("http://example.com:8080/a b/c?q=1", "utf-8");
	zelk_iri *referrer = zelk_iri_parse("https://ref.example/page.html", "utf-8");
	EXPECT_EQ(set_file_metadata(origin, referrer, "text/html", "utf-8", 1234567890, fd), 0);
	char value[32];
	// The result is the length without the terminating NUL, which is added in the area. Five
	// characters therefore do not fit an area of 4.
	EXPECT_EQ(read_xattr_metadata("user.charset", value, sizeof(value), fd), 5);
	EXPECT_STREQ(value, "utf-8");
	EXPECT_EQ(read_xattr_metadata("user.charset", value, 4, fd), -1) << "too small an area";
	EXPECT_EQ(read_xattr_metadata("user.none", value, sizeof(value), fd), -1);
	close(fd);
	EXPECT_EQ(attribute(f, "user.mime_type"), "text/html");
	// The port and the query are kept, and the space is written in its escaped form.
	EXPECT_EQ(attribute(f, "user.xdg.origin.url"), "http://example.com:8080/a%20b/c?q=1");
	// Only scheme and host of the referrer are stored. The page it names is left out.
	EXPECT_EQ(attribute(f, "user.xdg.referrer.url"), "https://ref.example");
	EXPECT_EQ(attribute(f, "user.last_modified"), "1234567890");
	EXPECT_EQ(get_file_lmtime(f.c_str()), 1234567890) << "the attribute wins over the mtime";
	EXPECT_EQ(set_file_metadata(nullptr, referrer, "text/html", "utf-8", 1, fd), -1);
	zelk_iri_free(&origin);
	zelk_iri_free(&referrer);

	// saving writes them on the file it opened, and never on one it left alone
	set("xattr", "on");
	set("clobber", "off");
	dir_.write("kept.html", "old");
	{
		exchange x("http://example.com/kept.html", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
		                                           "Last-Modified: Sat, 01 Jan 2000 00:00:10 GMT");
		x.header();
	}
	// With clobber off the existing file was not opened for saving, so there was no descriptor to
	// put attributes on.
	EXPECT_EQ(attribute(path("kept.html"), "user.xdg.origin.url"), absent);
	{
		exchange x("http://example.com/new.html",
		           "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=iso-8859-1\r\n"
		           "Last-Modified: Sat, 01 Jan 2000 00:00:10 GMT");
		x.header();
		x.body("new");
	}
	EXPECT_EQ(attribute(path("new.html"), "user.xdg.origin.url"), "http://example.com/new.html");
	EXPECT_EQ(attribute(path("new.html"), "user.charset"), "iso-8859-1");
	// The header's time is 946684810, ten seconds into the year 2000, and 946684809 is stored.
	EXPECT_EQ(attribute(path("new.html"), "user.last_modified"), "946684809")
	        << "a second early until the response's end writes the exact time";
}

struct piece_case {
	const char *name;
	const char *header;
	const char *body;
	const char *file; // the whole file afterwards
	int64_t counted;  // the body bytes counted for the length check (none kept in memory)
};

// The piece covers bytes 4 to 7 of a file of twelve. A 206 writes from byte 4 and at most to byte
// 7. A 200 holds the whole file from its start, so none of it may be written at the piece's
// position.
TEST_F(save_test, a_piece_takes_only_its_part_of_a_206)
{
	const piece_case cases[] = {
	        {"200 ignoring Range", "HTTP/1.1 200 OK", "XXXXXXXXXXXX", "AAAAAAAAAAAA", 12},
	        {"short 206", "HTTP/1.1 206 Partial Content", "BB", "AAAABBAAAAAA", 2},
	        {"exact 206", "HTTP/1.1 206 Partial Content", "CCCC", "AAAACCCCAAAA", 4},
	        {"long 206", "HTTP/1.1 206 Partial Content", "DDDDDDDD", "AAAADDDDAAAA", 8},
	};
	std::string file = path("pieces/file.bin");
	for (const piece_case &c : cases) {
		SCOPED_TRACE(c.name);
		mkdir(path("pieces").c_str(), 0755);
		dir_.write("pieces/file.bin", "AAAAAAAAAAAA");
		part piece{};
		piece.position = 4;
		piece.length = 4;
		piece.id = 2;
		// The count for the new response must start from 0, otherwise a short answer could look
		// long enough.
		piece.received = 99; // left from an earlier try of the part
		downloader slot{};
		slot.part = &piece;
		// Sets the slot whose part the saving code works on. The slot is a local variable, so the
		// setting is cleared before it goes out of scope.
		downloader_set_current(&slot);
		{
			exchange x("http://example.com/file.bin", c.header);
			// Allocated with the library's own functions, because the job holds both from here on
			// and they are left to job_free. The name is the file that the pieces share.
			x.job.metalink = static_cast<zelk_metalink *>(zelk_calloc(1, sizeof(zelk_metalink)));
			x.job.metalink->name = zelk_strdup(file.c_str());
			// A limit of 0 keeps the body out of memory, so the piece exists only in the file.
			x.ctx.max_memory = 0;
			EXPECT_EQ(x.header(), 0);
			// in two chunks, so the cut falls inside the second
			std::string body = c.body;
			// For the long 206 the first chunk fills bytes 4 to 6. Of the five bytes in the second
			// only one still fits, yet all eight are counted, so the excess shows in the length
			// check.
			x.body(body.substr(0, 3));
			if (body.size() > 3)
				x.body(body.substr(3));
			EXPECT_EQ(x.kept(), "");
			EXPECT_EQ(piece.received, c.counted);
		}
		downloader_set_current(nullptr);
		EXPECT_EQ(content(file), c.file);
		EXPECT_EQ(get_exit_status(), 0);
	}

	// a link planted under the described name is refused
	std::string target = dir_.write("target", "precious");
	// The earlier cases left a regular file under this name, which has to go before the link can
	// be made.
	unlink(file.c_str());
	ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
	part piece{};
	piece.length = 4;
	downloader slot{};
	slot.part = &piece;
	downloader_set_current(&slot);
	{
		log_capture log;
		exchange x("http://example.com/file.bin", "HTTP/1.1 206 Partial Content");
		x.job.metalink = static_cast<zelk_metalink *>(zelk_calloc(1, sizeof(zelk_metalink)));
		x.job.metalink->name = zelk_strdup(file.c_str());
		x.ctx.max_memory = 0;
		// Opening fails on the link itself with error 40, ELOOP on Linux. The body that follows
		// then has no descriptor to be written to.
		EXPECT_EQ(x.header(), -1);
		x.body("EVIL");
		EXPECT_EQ(log.errors(), "Failed to open '" + file + "' (40)\n");
	}
	downloader_set_current(nullptr);
	EXPECT_EQ(content(target), "precious");
	EXPECT_EQ(get_exit_status(), EXIT_STATUS_IO);
}

// The cases differ in how the file would be opened: overwriting, time-stamping, appending to a
// partial file and leaving an existing one alone. In each the name comes from the URL, so a link
// under it is refused and its target stays unchanged.
TEST_F(save_test, names_from_urls_are_not_opened_through_links)
{
	std::string target = dir_.write("target", "precious");
	struct {
		const char *name;
		const char *option;
		const char *value;
		const char *header;
	} cases[] = {
	        {"overwrite", "recursive", "on", "HTTP/1.1 200 OK"},
	        {"time-stamping", "timestamping", "on", "HTTP/1.1 200 OK"},
	        {"append to a 206", "continue", "on", "HTTP/1.1 206 Partial Content"},
	        {"clobber off", "clobber", "off", "HTTP/1.1 200 OK"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_NO_FATAL_FAILURE(fresh_config(dir_.path()));
		set(c.option, c.value);
		// A recursive run saves below a directory named after the host, so the link has to be
		// placed there in that case.
		std::string link_dir = std::string(config.recursive ? "example.com/" : "");
		mkdir(path("example.com").c_str(), 0755);
		std::string link = path(link_dir + "f.txt");
		// The cases reuse the name f.txt, and symlink fails if the name already exists.
		unlink(link.c_str());
		ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
		set_exit_status(0);
		log_capture log;
		{
			exchange x("http://example.com/f.txt", c.header);
			x.header();
			x.body("evil");
			EXPECT_EQ(x.ctx.outfd, -1);
			EXPECT_EQ(x.kept(), "evil") << "nothing read through the link either";
		}
		EXPECT_EQ(content(target), "precious");
		EXPECT_EQ(get_exit_status(), EXIT_STATUS_IO) << log.errors();
		EXPECT_NE(log.errors().find("Failed to open '" + link + "' (40)\n"), std::string::npos)
		        << log.errors();
	}

	// a name the user gives is opened as given
	ASSERT_NO_FATAL_FAILURE(fresh_config(dir_.path()));
	set("output-document", path("user-link"));
	// The name comes from the user's option, so the link is followed and the body is appended to
	// its target.
	ASSERT_EQ(symlink(target.c_str(), path("user-link").c_str()), 0);
	{
		exchange x("http://example.com/g.txt", "HTTP/1.1 200 OK");
		x.header();
		x.body("+mine");
	}
	EXPECT_EQ(content(target), "precious+mine");
}

// On Linux /dev/full can be opened but refuses writes with error 28, ENOSPC, so the failure comes
// with the first chunk and not with the header.
TEST_F(save_test, a_full_disk_is_reported_once_and_the_file_closed)
{
	set("output-document", "/dev/full");
	log_capture log;
	exchange x("http://example.com/x", "HTTP/1.1 200 OK");
	x.header();
	ASSERT_GE(x.ctx.outfd, 0);
	EXPECT_EQ(x.body("one"), -1);
	// The descriptor is closed and set to -1 after the failure. This makes the next chunk skip
	// writing and return 0, and so there is just one message.
	EXPECT_EQ(x.ctx.outfd, -1);
	EXPECT_EQ(x.body("two"), 0) << "later chunks are not written anywhere";
	EXPECT_EQ(log.errors(), "Failed to write file /dev/full (-1, errno=28)\n");
	EXPECT_EQ(get_exit_status(), EXIT_STATUS_IO);
	EXPECT_EQ(x.kept(), "onetwo") << "still received for parsing";
}

// The limit is 10 MiB and the chunks are 1 MiB. Nine are kept; the tenth would bring the body
// exactly to the limit and is left out, as are the two after it. The file still receives all
// twelve.
TEST_F(save_test, a_body_over_10_mib_is_kept_in_memory_up_to_the_chunk_before_the_limit)
{
	exchange x("http://example.com/big", "HTTP/1.1 200 OK");
	x.header();
	std::string chunk(1 << 20, 'z');
	for (int i = 0; i < 12; i++)
		x.body(chunk);
	EXPECT_EQ(x.ctx.received, 12 << 20);
	EXPECT_EQ(x.ctx.body->length, size_t(9) << 20);
	// Read while the exchange still has the file open, so the chunks must have reached it without
	// waiting for the close.
	EXPECT_EQ(get_file_size(path("big").c_str()), 12 << 20);
}

// 403 matches the wildcard. 404 matches it too but is taken out again by the exclusion after it.
// 503 is listed by itself and 200 matches nothing.
TEST_F(save_test, status_code_lists)
{
	set("save-content-on", "4*,!404,503");
	const zelk_vector *list = config.save_content_on;
	EXPECT_TRUE(check_status_code_list(list, 403));
	EXPECT_FALSE(check_status_code_list(list, 404));
	EXPECT_TRUE(check_status_code_list(list, 503));
	EXPECT_FALSE(check_status_code_list(list, 200));
	// The same kind of check with the code given as text.
	EXPECT_TRUE(check_statuscode_list(list, "418"));
}

} // namespace
