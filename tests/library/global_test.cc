// The library-wide settings entry. Only the first init acts, so every case runs in a child.
// test-labels: threads
#include "private.h"

#include "cookies.h"
#include "log_capture.h"
#include "scripted_peer.h"
#include "scripted_resolver.h"
#include "tempdir.h"
#include "terminal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace
{

using zelk_test::run_on_terminal;
using zelk_test::terminal_options;

// Options with no columns, for the cases that need no terminal.
terminal_options pipes()
{
	terminal_options o;
	o.cols = 0;
	return o;
}

// What the child saw that it should not have, one line each; empty when all was as expected.
struct findings {
	std::string text;
	// Collects text and does not assert, because a failed EXPECT in the child would not count in
	// the parent's test result. The text goes back as the child's report.
	void check(bool ok, const std::string &what)
	{
		if (!ok)
			text += what + "\n";
	}
};

// Globals, since the log callback has no context argument. Each case runs in a child of its own,
// so they start out empty there and need no reset.
std::string callback_text;
int callback_calls;
void on_message(const char *text, size_t length)
{
	callback_text.append(text, length);
	callback_calls++;
}

std::string read_stream(FILE *fp)
{
	// A stream that was written to must be flushed or repositioned before it is read. The rewind
	// also brings back the text from the start.
	fflush(fp);
	rewind(fp);
	std::string s;
	char buf[256];
	for (size_t n; (n = fread(buf, 1, sizeof(buf), fp)) > 0;)
		s.append(buf, n);
	return s;
}

// The text is passed as an argument to "%s", so a percent sign in it would not be taken for a
// format.
void log_to(int id, const char *text)
{
	switch (id) {
	case ZELK_LOGGER_DEBUG: zelk_debug_printf("%s", text); break;
	case ZELK_LOGGER_ERROR: zelk_error_printf("%s", text); break;
	default: zelk_info_printf("%s", text); break;
	}
}

TEST(Global, PlainInitSetsUpModules)
{
	// a terminal, so that the console's colours show whether it was set up
	auto run = run_on_terminal(terminal_options{}, [] {
		findings f;
		fputs("A", stdout);
		// Before the init this call must write nothing, so B follows A directly in the expected
		// output.
		zelk_console_set_fg_color(ZELK_CONSOLE_COLOR_RED);
		fputs("B", stdout);
		// The arguments are pairs of key and value, ended by a 0 in place of a key. This list is
		// therefore empty.
		zelk_global_init(0);
		zelk_console_set_fg_color(ZELK_CONSOLE_COLOR_RED);
		fflush(stdout);
		zelk_random(); // locks the generator's mutex: a crash when it was not made
		f.check(zelk_global_get_ptr(ZELK_GLOBAL_COOKIE_DB) == nullptr, "a cookie store");
		f.check(zelk_global_get_int(ZELK_GLOBAL_COOKIES_ENABLED) == 0, "cookies on");
		f.check(zelk_global_get_int(ZELK_GLOBAL_NET_FAMILY) == ZELK_NET_FAMILY_ANY, "a family");
		f.check(zelk_dns_get_cache(nullptr) == nullptr, "a DNS cache");
		zelk_global_deinit(); // puts the colour back
		return f.text;
	});
	EXPECT_TRUE(run.ok()) << run.status;
	EXPECT_EQ(run.report, "");
	// After AB comes the red set by the second colour call, then the default colour restored by
	// the deinit. A third sequence, between A and B, would mean that the console worked before it
	// was set up.
	EXPECT_EQ(run.output, "AB\033[91m\033[39m");
}

TEST(Global, InitsAreCountedAndDeinitReleases)
{
	auto run = run_on_terminal(pipes(), [] {
		findings f;
		zelk_test::scripted_resolver names;
		names.answer("after.test", {"127.0.0.1"});

		zelk_global_init(ZELK_GLOBAL_DNS_CACHING, 1, 0);
		zelk_dns_cache *cache = zelk_dns_get_cache(nullptr);
		// Adds a second user but does not apply its settings again, so the cache must stay the
		// same object.
		zelk_global_init(ZELK_GLOBAL_DNS_CACHING, 1, 0);
		f.check(cache && zelk_dns_get_cache(nullptr) == cache, "one cache for both inits");
		zelk_global_deinit();
		f.check(zelk_dns_get_cache(nullptr) == cache, "the first deinit released the cache");
		// Matches the second init: the count goes 2, 1, 0, and only the step to 0 releases
		// anything.
		zelk_global_deinit();
		f.check(zelk_dns_get_cache(nullptr) == nullptr, "the default resolver kept the freed cache");

		// a full deinit allows a new set-up, which must resolve without the old cache
		zelk_global_init(0);
		struct addrinfo *list = zelk_dns_resolve(nullptr, "after.test", 80, AF_UNSPEC, AF_UNSPEC);
		f.check(list != nullptr, "no answer after the re-init");
		// One look-up makes two calls, one for each socket type, so the answer came from the
		// platform.
		f.check(names.calls("after.test") == 2, "not a platform look-up");
		zelk_dns_freeaddrinfo(nullptr, &list);
		zelk_global_deinit();
		zelk_global_deinit(); // one too many: changes nothing

		// The report travels back when the function returns, but this child ends through exit().
		// The findings therefore go to stdout, and the exit status tells the parent that something
		// failed.
		if (!f.text.empty()) {
			fputs(f.text.c_str(), stdout);
			fflush(stdout);
			// Skips the atexit clean-ups and the flush of stdio, hence the explicit flush before
			// it.
			_exit(1);
		}
		// the atexit clean-ups run after the full deinit
		exit(0);
		// Not reached, but it gives the lambda the string result that the other children have.
		return std::string();
	});
	EXPECT_TRUE(run.ok()) << run.status << "\n" << run.output;
}

// One init with its list and the checks after it, in a child of its own.
struct key_case {
	std::string name;
	// Runs in the child and makes that process's first init itself. It leaves one init open for
	// the caller to close.
	std::function<void(findings &)> body;
};

TEST(Global, Keys)
{
	zelk_test::temp_dir dir;

	// One row for each logger: the id that log_to() takes, then the keys of its three kinds of
	// sink.
	static constexpr struct {
		int id, stream, func, file;
	} loggers[] = {
	        {ZELK_LOGGER_DEBUG, ZELK_GLOBAL_DEBUG_STREAM, ZELK_GLOBAL_DEBUG_FUNC, ZELK_GLOBAL_DEBUG_FILE},
	        {ZELK_LOGGER_ERROR, ZELK_GLOBAL_ERROR_STREAM, ZELK_GLOBAL_ERROR_FUNC, ZELK_GLOBAL_ERROR_FILE},
	        {ZELK_LOGGER_INFO, ZELK_GLOBAL_INFO_STREAM, ZELK_GLOBAL_INFO_FUNC, ZELK_GLOBAL_INFO_FILE},
	};

	std::vector<key_case> cases;
	for (const auto &l : loggers) {
		std::string id = std::to_string(l.id);
		// The file starts with a line of its own, so that appending can be told from overwriting.
		std::string file = dir.write("log" + id, "old\n");
		// The row is captured by value, since the lambda runs long after this loop has ended.
		cases.push_back({"stream " + id, [l](findings &f) {
			                 FILE *fp = tmpfile();
			                 zelk_global_init(l.stream, fp, 0);
			                 log_to(l.id, "one\n");
			                 f.check(read_stream(fp) == "one\n", "stream not written");
			                 f.check(zelk_global_get_ptr(l.stream) == fp, "stream getter");
			                 fclose(fp);
		                 }});
		cases.push_back({"callback " + id, [l](findings &f) {
			                 zelk_global_init(l.func, on_message, 0);
			                 log_to(l.id, "one\n");
			                 log_to(l.id, "two\n");
			                 f.check(callback_calls == 2 && callback_text == "one\ntwo\n",
			                         "callback got " + callback_text);
			                 f.check(zelk_global_get_func(l.func) == on_message,
			                         "callback getter");
		                 }});
		// The name is copied into the lambda, because the string of this pass is gone by the time
		// the case runs. The copy also keeps the characters in place for the library, whose getter
		// returns the very pointer it was given.
		cases.push_back({"file " + id, [l, file](findings &f) {
			                 zelk_global_init(l.file, file.c_str(), 0);
			                 log_to(l.id, "one\n");
			                 log_to(l.id, "two\n");
			                 f.check(zelk_test::temp_dir::read(file) == "old\none\ntwo\n",
			                         "file not appended");
			                 f.check(zelk_global_get_ptr(l.file) == file.c_str(), "file getter");
		                 }});
		cases.push_back({"last sink wins " + id, [l](findings &f) {
			                 FILE *fp = tmpfile();
			                 // Both keys set a sink for the same logger. They are applied in the
			                 // order of the list, so the callback replaces the stream and the
			                 // stream must stay empty.
			                 zelk_global_init(l.stream, fp, l.func, on_message, 0);
			                 log_to(l.id, "one\n");
			                 f.check(callback_text == "one\n", "callback got " + callback_text);
			                 f.check(read_stream(fp).empty(), "stream written");
			                 f.check(zelk_global_get_func(l.func) == on_message,
			                         "callback getter");
			                 fclose(fp);
		                 }});
	}

	cases.push_back({"DNS caching", [](findings &f) {
		                 zelk_test::scripted_resolver names;
		                 names.answer("twice.test", {"127.0.0.1"});
		                 zelk_global_init(ZELK_GLOBAL_DNS_CACHING, 1, 0);
		                 struct addrinfo *a =
		                         zelk_dns_resolve(nullptr, "twice.test", 80, AF_UNSPEC, AF_UNSPEC);
		                 struct addrinfo *b =
		                         zelk_dns_resolve(nullptr, "twice.test", 80, AF_UNSPEC, AF_UNSPEC);
		                 f.check(a && a == b, "not the cached list");
		                 // Two resolves but only one look-up, with a call for each socket type.
		                 f.check(names.calls("twice.test") == 2,
		                         std::to_string(names.calls()) + " calls");
		                 // With the cache on, these calls only clear the two pointers. The list
		                 // they share stays with the cache, so it is not freed twice.
		                 zelk_dns_freeaddrinfo(nullptr, &a);
		                 zelk_dns_freeaddrinfo(nullptr, &b);
	                 }});

	cases.push_back({"IPv6 only", [](findings &f) {
		                 // Both peers listen, so a failed IPv4 connect comes from the family
		                 // setting and not from a missing server.
		                 zelk_test::scripted_peer v4("127.0.0.1"), v6("::1");
		                 v4.start();
		                 v6.start();
		                 zelk_global_init(ZELK_GLOBAL_NET_FAMILY, ZELK_NET_FAMILY_IPV6, 0);
		                 f.check(zelk_global_get_int(ZELK_GLOBAL_NET_FAMILY) == ZELK_NET_FAMILY_IPV6,
		                         "family getter");
		                 zelk_tcp *tcp = zelk_tcp_init();
		                 zelk_tcp_set_timeout(tcp, 5000);
		                 f.check(zelk_tcp_connect(tcp, "127.0.0.1", v4.port()) == ZELK_E_CONNECT,
		                         "reached IPv4");
		                 f.check(zelk_tcp_connect(tcp, "::1", v6.port()) == 0, "missed IPv6");
		                 zelk_tcp_deinit(&tcp);
		                 // The peer's own count is checked as well, since a connect could report
		                 // an error after it had reached the peer.
		                 f.check(v4.connections() == 0, "the IPv4 peer was reached");
	                 }});

	cases.push_back({"family keys", [](findings &f) {
		                 // Each key takes the next argument as its value, whatever its type: here
		                 // two integers, then a string. Port 0 leaves the choice of the local port
		                 // to the system.
		                 zelk_global_init(ZELK_GLOBAL_PREFERRED_FAMILY, ZELK_NET_FAMILY_IPV6,
		                                  ZELK_GLOBAL_TCP_FASTOPEN, 1, ZELK_GLOBAL_BIND_ADDRESS,
		                                  "127.0.0.1:0", 0);
		                 f.check(zelk_global_get_int(ZELK_GLOBAL_PREFERRED_FAMILY) ==
		                                 ZELK_NET_FAMILY_IPV6,
		                         "preferred family getter");
		                 zelk_tcp *tcp = zelk_tcp_init();
		                 // The setting shows in the private field of a newly made handle.
		                 f.check(tcp->bind_addrinfo != nullptr, "no bind address");
		                 zelk_tcp_deinit(&tcp);
	                 }});

	cases.push_back(
	        {"cookie keys", [](findings &f) {
		         zelk_test::log_capture log;
		         // The file key alone would switch cookies on. The later 0 for
		         // ZELK_GLOBAL_COOKIES_ENABLED wins, so no store is made, while the file name can
		         // still be read back.
		         zelk_global_init(ZELK_GLOBAL_COOKIE_FILE, "cookies.txt", ZELK_GLOBAL_COOKIES_ENABLED,
		                          0, ZELK_GLOBAL_KEEP_SESSION_COOKIES, 1, 0);
		         f.check(zelk_global_get_int(ZELK_GLOBAL_COOKIES_ENABLED) == 0, "cookies on");
		         f.check(zelk_global_get_int(ZELK_GLOBAL_KEEP_SESSION_COOKIES) == 1,
		                 "session cookies");
		         f.check(!zelk_strcmp((const char *)zelk_global_get_ptr(ZELK_GLOBAL_COOKIE_FILE),
		                              "cookies.txt"),
		                 "cookie file getter");
		         f.check(zelk_global_get_ptr(ZELK_GLOBAL_COOKIE_DB) == nullptr, "a cookie store");
		         f.check(log.errors().empty(), "logged " + log.errors());
		         // Brings the count back to zero, without which the next init in this child would
		         // not apply its keys.
		         zelk_global_deinit();

		         // a suffix file alone turns cookies on, but without a file there is no store
		         zelk_global_init(ZELK_GLOBAL_COOKIE_SUFFIXES, "suffixes.dat", 0);
		         f.check(zelk_global_get_int(ZELK_GLOBAL_COOKIES_ENABLED) == 1, "cookies off");
		         f.check(zelk_global_get_ptr(ZELK_GLOBAL_COOKIE_DB) == nullptr, "a cookie store");
		         f.check(log.errors().empty(), "logged " + log.errors());
		         zelk_global_deinit();

		         // the borrowed file name does not outlive the deinit
		         zelk_global_init(0);
		         f.check(zelk_global_get_ptr(ZELK_GLOBAL_COOKIE_FILE) == nullptr,
		                 "stale cookie file");
		         // The suffix key of the init before had switched cookies on, and that must be
		         // gone as well.
		         f.check(zelk_global_get_int(ZELK_GLOBAL_COOKIES_ENABLED) == 0, "cookies still on");
	         }});

	cases.push_back(
	        {"unknown key in init", [](findings &f) {
		         zelk_test::log_capture log;
		         // The cookie store can be read through the getter but not set, so init does not
		         // know its key. Init stops there: the type of the value is unknown, and the rest
		         // of a variable argument list cannot be read past it. The family before the key
		         // is applied, the preferred family after it is not.
		         zelk_global_init(ZELK_GLOBAL_NET_FAMILY, ZELK_NET_FAMILY_IPV6,
		                          ZELK_GLOBAL_COOKIE_FILE, "cookies.txt", ZELK_GLOBAL_COOKIE_DB,
		                          (void *)&log, ZELK_GLOBAL_PREFERRED_FAMILY, ZELK_NET_FAMILY_IPV4,
		                          0);
		         f.check(log.errors() == "zelk_global_init: Unknown option 1013",
		                 "logged " + log.errors());
		         f.check(zelk_global_get_int(ZELK_GLOBAL_NET_FAMILY) == ZELK_NET_FAMILY_IPV6,
		                 "the key before was not applied");
		         f.check(zelk_global_get_int(ZELK_GLOBAL_PREFERRED_FAMILY) == ZELK_NET_FAMILY_ANY,
		                 "the key after was applied");
		         // The cookie file came before the unknown key, yet no store may be made from a
		         // list that failed.
		         f.check(zelk_global_get_ptr(ZELK_GLOBAL_COOKIE_DB) == nullptr, "a cookie store");
	         }});

	cases.push_back({"unknown keys in getters", [](findings &f) {
		                 zelk_test::log_capture log;
		                 zelk_global_init(0);
		                 // Each getter is asked for a key that exists but holds another kind of
		                 // value: a stream, a callback and a switch. It must answer 0 or null and
		                 // log the number of the key.
		                 f.check(zelk_global_get_int(ZELK_GLOBAL_DEBUG_STREAM) == 0, "get_int");
		                 f.check(zelk_global_get_ptr(ZELK_GLOBAL_DEBUG_FUNC) == nullptr, "get_ptr");
		                 f.check(zelk_global_get_func(ZELK_GLOBAL_DNS_CACHING) == nullptr,
		                         "get_func");
		                 // The messages end without a newline, so three of them run together into
		                 // one string. This checks their order too.
		                 f.check(log.errors() == "zelk_global_get_int: Unknown option 1000"
		                                         "zelk_global_get_ptr: Unknown option 1001"
		                                         "zelk_global_get_func: Unknown option 1009",
		                         "logged " + log.errors());
	                 }});

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto run = run_on_terminal(pipes(), [&c] {
			findings f;
			c.body(f);
			// Closes the init that the body left open, so each case also runs the clean-up with
			// its own settings in place.
			zelk_global_deinit();
			return f.text;
		});
		EXPECT_TRUE(run.ok()) << run.status << "\n" << run.output;
		EXPECT_EQ(run.report, "");
	}
}

// The cookie store the settings make: its suffix list, session cookies, and the save of the
// last deinit.
TEST(Global, CookieStore)
{
	zelk_test::temp_dir dir;
	// About 28 hours ahead, so the first two rows cannot expire while the test runs.
	std::string future = std::to_string(time(nullptr) + 100000);
	// co.uk is a suffix of the built-in list, example.org one of the fixture's only
	const std::string rows = ".co.uk\tTRUE\t/\tFALSE\t" + future + "\tuk\t1\n" +
	                         ".example.org\tTRUE\t/\tFALSE\t" + future + "\torg\t2\n" +
	                         "sess.org\tFALSE\t/\tFALSE\t0\ts\t3\n";
	// With this list example.org becomes a suffix and co.uk is none any more, the reverse of the
	// built-in list.
	std::string tiny = dir.write("tiny.dat", "// a fixture list\nexample.org\n");
	// A path only; nothing is written there, so loading it has to fail.
	std::string missing = dir.file("missing.dat");

	// the Cookie headers for the three rows' hosts, in one line
	auto headers = [](zelk_cookie_db *db) {
		// The places are fixed, so the line shows which rows were accepted: "uk=1 (NULL) (NULL)"
		// means the first row alone.
		return zelk_test::cookie_header(db, "http://www.example.co.uk/") + " " +
		       zelk_test::cookie_header(db, "http://www.example.org/") + " " +
		       zelk_test::cookie_header(db, "http://sess.org/");
	};

	struct store_case {
		const char *name;
		// Gets the path as an argument because the file is written anew for each case.
		std::function<void(const std::string &file)> init;
		// A cookie for a whole public suffix is refused. With the built-in list this drops .co.uk
		// and keeps .example.org. The third row has expiry 0, a session cookie, and is dropped
		// unless such cookies are kept. Together that gives "(NULL) org=2 (NULL)".
		std::string headers, errors;
	};
	const store_case cases[] = {
	        {"built-in list",
	         [](const std::string &file) { zelk_global_init(ZELK_GLOBAL_COOKIE_FILE, file.c_str(), 0); },
	         "(NULL) org=2 (NULL)", ""},
	        // the list is taken before the file is read, whatever the keys' order
	        {"suffix file",
	         [&](const std::string &file) {
		         zelk_global_init(ZELK_GLOBAL_COOKIE_FILE, file.c_str(), ZELK_GLOBAL_COOKIE_SUFFIXES,
		                          tiny.c_str(), 0);
	         },
	         "uk=1 (NULL) (NULL)", ""},
	        {"suffix file that does not load keeps the built-in list",
	         [&](const std::string &file) {
		         zelk_global_init(ZELK_GLOBAL_COOKIE_SUFFIXES, missing.c_str(),
		                          ZELK_GLOBAL_COOKIE_FILE, file.c_str(), 0);
	         },
	         "(NULL) org=2 (NULL)", "Failed to load public suffix file '" + missing + "'\n"},
	        {"session cookies kept",
	         [](const std::string &file) {
		         zelk_global_init(ZELK_GLOBAL_KEEP_SESSION_COOKIES, 1, ZELK_GLOBAL_COOKIE_FILE,
		                          file.c_str(), 0);
	         },
	         "(NULL) org=2 s=3", ""},
	        {"cookies switched off again",
	         [](const std::string &file) {
		         // The first 0 is the value of the key before it; the second ends the list.
		         zelk_global_init(ZELK_GLOBAL_COOKIE_FILE, file.c_str(), ZELK_GLOBAL_COOKIES_ENABLED,
		                          0, 0);
	         },
	         "no store", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Written again for each case, because the last deinit of a case may have saved its store
		// over the file.
		std::string file = dir.write("cookies.txt", rows);
		auto run = run_on_terminal(pipes(), [&] {
			findings f;
			// Set up before the init, so that messages from loading the suffix list and the cookie
			// file are caught.
			zelk_test::log_capture log;
			c.init(file);
			auto db = static_cast<zelk_cookie_db *>(zelk_global_get_ptr(ZELK_GLOBAL_COOKIE_DB));
			std::string got = db ? headers(db) : "no store";
			f.check(got == c.headers, "headers " + got);
			f.check(log.errors() == c.errors, "logged " + log.errors());
			// The only init of this child is closed here, so the store must be gone in the check
			// that follows.
			zelk_global_deinit();
			f.check(zelk_global_get_ptr(ZELK_GLOBAL_COOKIE_DB) == nullptr,
			        "the store outlived the deinit");
			return f.text;
		});
		EXPECT_TRUE(run.ok()) << run.status << "\n" << run.output;
		EXPECT_EQ(run.report, "");
	}

	// a cookie stored during the run reaches the file at the last deinit only
	std::string file = dir.write("cookies.txt", rows);
	auto run = run_on_terminal(pipes(), [&] {
		findings f;
		// Session cookies are kept, so the row with expiry 0 has to survive the save, and so does
		// the cookie n=4 below, which has no expiry either.
		zelk_global_init(ZELK_GLOBAL_COOKIE_FILE, file.c_str(), ZELK_GLOBAL_KEEP_SESSION_COOKIES, 1,
		                 0);
		// A second user without keys. The store of the first init stays, and it now takes two
		// deinits to save and release it.
		zelk_global_init(0);
		auto db = static_cast<zelk_cookie_db *>(zelk_global_get_ptr(ZELK_GLOBAL_COOKIE_DB));
		f.check(zelk_test::store_cookie(db, "http://new.org/", "n=4") == 0, "not stored");
		zelk_global_deinit();
		// One user is left, so the file must still match the original rows byte for byte.
		f.check(zelk_test::temp_dir::read(file) == rows, "saved by the first deinit");
		zelk_global_deinit();
		std::string saved = zelk_test::temp_dir::read(file);
		// The rows are searched for one by one, so their order and any other lines in the file do
		// not matter.
		for (const char *row : {"\torg\t2\n", "sess.org\tFALSE\t/\tFALSE\t0\ts\t3\n",
		                        "new.org\tFALSE\t/\tFALSE\t0\tn\t4\n"})
			f.check(saved.find(row) != std::string::npos,
			        std::string("no row ") + row + " in " + saved);
		// The .co.uk row was refused on loading. Since the save writes what the store holds, the
		// row disappears from the file.
		f.check(saved.find("\tuk\t") == std::string::npos, "the refused row was saved");
		return f.text;
	});
	EXPECT_TRUE(run.ok()) << run.status << "\n" << run.output;
	EXPECT_EQ(run.report, "");
}

TEST(Global, ConcurrentFirstCallsSetUpOnce)
{
	auto run = run_on_terminal(pipes(), [] {
		findings f;
		zelk_test::scripted_resolver names;
		names.answer("bind.test", {"127.0.0.1"});
		names.set_delay(50); // the set-up is slow, so the second call comes while it runs

		// whichever call returns, the set-up is complete by then
		std::atomic<int> ready{0};
		auto first_call = [&ready] {
			// The bind address is a name, so the set-up includes a look-up that takes the scripted
			// delay. The thread that comes second has to wait for it and must not return early.
			zelk_global_init(ZELK_GLOBAL_BIND_ADDRESS, "bind.test", 0);
			zelk_tcp *tcp = zelk_tcp_init();
			// Adds 1 when the new handle has the bind address. Both threads add to it, hence the
			// atomic.
			ready += tcp->bind_addrinfo != nullptr;
			zelk_tcp_deinit(&tcp);
		};
		std::thread a(first_call), b(first_call);
		a.join();
		b.join();
		f.check(ready == 2, "a call returned before the set-up was done");
		// A single look-up makes two calls, so 4 would mean that both threads ran the set-up.
		f.check(names.calls("bind.test") == 2, std::to_string(names.calls("bind.test")) + " calls");

		// two calls counted: the first deinit keeps the bind address, the second releases it
		zelk_global_deinit();
		// A new handle is made for each check, since the global setting shows in handles made
		// after it changed.
		zelk_tcp *tcp = zelk_tcp_init();
		f.check(tcp->bind_addrinfo != nullptr, "released by the first deinit");
		zelk_tcp_deinit(&tcp);
		zelk_global_deinit();
		tcp = zelk_tcp_init();
		f.check(tcp->bind_addrinfo == nullptr, "kept by the second deinit");
		zelk_tcp_deinit(&tcp);
		return f.text;
	});
	EXPECT_TRUE(run.ok()) << run.status << "\n" << run.output;
	EXPECT_EQ(run.report, "");
}

} // namespace
