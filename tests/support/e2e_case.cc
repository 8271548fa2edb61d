/*
 * Plays an end-to-end case written as text: parse turns it into a parsed_case, and play_once
 * starts the servers it names, runs the program in a fresh directory and lists where the outcome
 * departs from the expectations. Server addresses are known only once the servers run, so they go
 * into a map of {name} variables that substitute fills into arguments, files, answers and expected
 * texts. spawn does the process work: pipes, signals, time-outs and reaping. run_case repeats the
 * play until one differs; an empty list means the case passed.
 */
#include "e2e_case.h"

#include "csv_reader.h"
#include "digest_server.h"
#include "http_servers.h"
#include "resource_server.h"
#include "scripted_peer.h"
#include "site_gen.h"
#include "tempdir.h"
#include "test_pki.h"
#include "zelk.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace zelk_test
{

namespace
{

// Counted from the start of each spawn, so a case with a second run can take twice this. A
// background child shares the limit of the program that announced it.
constexpr int hard_timeout_ms = 20000;

// A mode or mtime of -1 leaves what the file system gave the new file.
struct placed_file {
	std::string name, content;
	int mode = -1;
	long long mtime = -1;
};

// Waits either for a time or for a text: after_ms below 0 means that after_text has to show up in
// standard output or error.
struct signal_cue {
	int sig;
	long after_ms = -1;
	std::string after_text;
	// counted from the signal before, not from the start
	bool later = false;
};

// With neither flag set the value must be equal byte for byte; absent wants no such header, and
// any_value is content with its presence.
struct header_cond {
	std::string name, value;
	bool absent = false, any_value = false;
};

// text keeps the line as written in the case, for the message when no request fits.
struct expected_request {
	std::string text, method, target;
	std::vector<header_cond> headers;
};

// kind says which of the other fields count; content_is, the default, compares the whole file with
// content.
struct expected_file {
	std::string name, content;
	enum { content_is, size_sha, absent, contains, lines, mtime } kind = content_is;
	size_t size = 0; // size_sha's size, lines' count, mtime's seconds
	std::string sha256;
};

// A csv output read back: one row's fields ("*" any text, "#" any integer), some row's, or the
// row count.
struct expected_csv {
	std::string file; // "-": standard output
	bool count = false, any_row = false;
	size_t row = 0, row_max = 0; // "rows A-B": from row to row_max
	std::vector<std::string> fields;
	std::string text;
};

// A text looked for in one stream. absent turns the test round, and once also refuses a second
// occurrence.
struct stream_cond {
	bool err, absent;
	std::string text;
	bool once = false;
};

// Everything a case file can say, with defaults for what it leaves out. In the expectations -1
// stands for "not checked", because 0 is a value a case may well expect, such as a status or a
// number of connections.
struct parsed_case {
	std::string error;
	std::vector<resource> resources;
	std::string address = "127.0.0.1";
	uint16_t port = 0;    // 0: a free one
	bool preload = false; // {preload}: a dns-cache-preload file naming the test hosts
	std::vector<placed_file> files, nginx_files;
	bool nginx = false, tinyproxy = false;
	std::string proxy_user, proxy_password; // tinyproxy's BasicAuth, none when empty
	bool digest = false;
	digest_server::options digest_opt;
	// nginx over TLS: its files, certificate, added headers, stapled answer, OCSP responder
	bool nginx_tls = false;
	std::vector<placed_file> nginx_tls_files;
	std::string tls_cert = "localhost", stapling, ocsp;
	std::vector<std::string> tls_headers;
	// TLS servers with the test PKI: nginx with HTTP/2, nginx without it, nghttpd
	std::vector<placed_file> h2_files, h1_tls_files, nghttpd_files;
	bool h2 = false, h1_tls = false, nghttpd = false;
	int h2_keepalive_requests = -1;
	std::vector<std::string> args, env;
	bool again = false; // a second run in the same directory, with these arguments
	std::vector<std::string> again_args;
	// Looked at only when there is a second run; status then belongs to that second one.
	int first_status = -1;
	std::vector<stream_cond> nginx_log;
	enum { closed, text, hold } stdin_kind = closed;
	std::string stdin_text;
	std::vector<signal_cue> signals;
	long within_ms = -1, at_least_ms = -1;
	int connections = -1, connections_most = -1;
	std::vector<long> gaps; // least ms between consecutive requests
	int repeat = 1;
	int terminal_cols = 0; // > 0: standard output is a pseudo-terminal that wide
	bool threads = false, background = false;
	int status = -1, child_status = -1;
	bool out_is_given = false;
	std::string out_is;
	std::vector<expected_request> requests;
	bool requests_at_least = false, ordered = false, only_files = false;
	std::vector<expected_file> expect_files;
	std::vector<stream_cond> streams;
	std::vector<expected_csv> csvs;
	// [site]: a generated site on nginx; site-tree: its walk is what the run must fetch and save
	bool site = false, site_tree = false;
	site_options site_opt;
	generated_site::walk_options walk;
};

// The words of site-tree: start=PATH level=N np include=P exclude=P reject=SUFFIX
// accept-regex=RE probe no-robots (the Disallow does not hold)
bool parse_walk(const std::string &v, parsed_case &c)
{
	auto &w = c.walk;
	// Set before the words are read, so that no-robots can clear it.
	w.obey_robots = true;
	std::stringstream in(v);
	for (std::string word; in >> word;) {
		// Only the first '=' splits, so a regular expression may hold more of them. It cannot hold
		// a blank, which would end the word. A word without '=' gets an empty value.
		auto eq = word.find('=');
		std::string name = word.substr(0, eq),
		            value = eq == std::string::npos ? "" : word.substr(eq + 1);
		if (name == "start")
			w.start = value;
		else if (name == "level")
			w.level = std::stoi(value);
		else if (name == "np")
			w.no_parent = true;
		else if (name == "include")
			w.include.push_back(value);
		else if (name == "exclude")
			w.exclude.push_back(value);
		else if (name == "reject")
			w.reject_suffix.push_back(value);
		else if (name == "accept-regex")
			w.accept_regex = value;
		else if (name == "probe")
			w.probe_refused = true;
		else if (name == "no-robots")
			w.obey_robots = false;
		else
			return false;
	}
	return true;
}

// \n \r \t \\ \xHH in values
std::string unescape(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] != '\\' || i + 1 == s.size()) {
			out += s[i];
			continue;
		}
		char c = s[++i];
		if (c == 'n')
			out += '\n';
		else if (c == 'r')
			out += '\r';
		else if (c == 't')
			out += '\t';
		else if (c == 'x' && i + 2 < s.size() + 0 && isxdigit((unsigned char)s[i + 1]) &&
		         isxdigit((unsigned char)s[i + 2])) {
			// For \x41 the index is on the x: the two digits behind it give 0x41, 'A', and the
			// index moves to the last digit, from where the loop steps on. With fewer than two hex
			// digits the x is kept as a plain letter.
			out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
			i += 2;
		} else
			out += c;
	}
	return out;
}

std::string trimmed(const std::string &s)
{
	// Both ends are indexes of characters to keep, hence the + 1. A text of blanks alone has no
	// such index and gives "".
	size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
	return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Words split at blanks; double quotes keep blanks; escapes apply inside the words.
std::vector<std::string> split_words(const std::string &s)
{
	std::vector<std::string> words;
	std::string w;
	bool in_word = false, quoted = false;
	for (size_t i = 0; i < s.size(); i++) {
		char c = s[i];
		if (c == '"') {
			quoted = !quoted;
			// The quote itself starts the word, so "" gives an empty argument instead of none.
			in_word = true;
		} else if (!quoted && (c == ' ' || c == '\t')) {
			if (in_word)
				words.push_back(unescape(w));
			w.clear();
			in_word = false;
		} else {
			if (c == '\\' && i + 1 < s.size())
				w += s[i++];
			w += s[i];
			in_word = true;
		}
	}
	// The last word has no blank behind it. An unclosed quote lands here too, with the rest of the
	// line in its word.
	if (in_word)
		words.push_back(unescape(w));
	return words;
}

// Any other word counts as no and raises no error.
bool yes(const std::string &v)
{
	return v == "yes" || v == "true" || v == "1";
}

// Splits at '|': the first part holds method and target, each later one a header condition. "GET
// /a | Host: x | !Cookie | Accept" asks for Host equal to x, no Cookie, and an Accept of any
// value. The line is split before escapes are resolved, so a '|' in a value has to be written
// \x7c.
void parse_request(const std::string &v, expected_request &r)
{
	r.text = v;
	std::stringstream in(v);
	std::string part;
	bool first = true;
	while (std::getline(in, part, '|')) {
		part = trimmed(part);
		if (first) {
			auto words = split_words(part);
			r.method = words.size() > 0 ? words[0] : "";
			r.target = words.size() > 1 ? words[1] : "";
			first = false;
			continue;
		}
		header_cond h;
		if (!part.empty() && part[0] == '!') {
			h.absent = true;
			h.name = trimmed(part.substr(1));
		} else if (auto colon = part.find(':'); colon != std::string::npos) {
			h.name = trimmed(part.substr(0, colon));
			h.value = unescape(trimmed(part.substr(colon + 1)));
		} else {
			h.name = part;
			h.any_value = true;
		}
		r.headers.push_back(h);
	}
}

bool parse_file_expectation(const std::string &v, expected_file &f, std::string &error)
{
	// Looked for before the keywords, so a line with " = " in it is read as name and whole
	// content. The blanks are part of the mark; an '=' without them is not taken for it.
	auto eq = v.find(" = ");
	if (eq != std::string::npos) {
		f.name = trimmed(v.substr(0, eq));
		f.content = unescape(v.substr(eq + 3));
		return true;
	}
	auto words = split_words(v);
	if (words.size() >= 3 && words[1] == "contains") {
		f.name = words[0];
		f.kind = expected_file::contains;
		// Taken from the raw line, not from the words, so that blanks and quotes in the text
		// survive. The 9 skips the keyword's eight letters and one blank.
		f.content = unescape(v.substr(v.find("contains") + 9));
		return true;
	}
	if (words.size() == 3 && words[1] == "lines") {
		f.name = words[0];
		f.kind = expected_file::lines;
		// A word that is no number throws, which parse reports as a bad value.
		f.size = std::stoull(words[2]);
		return true;
	}
	if (words.size() == 3 && words[1] == "mtime") {
		f.name = words[0];
		f.kind = expected_file::mtime;
		f.size = std::stoull(words[2]);
		return true;
	}
	if (words.size() == 2 && words[1] == "absent") {
		f.name = words[0];
		f.kind = expected_file::absent;
		return true;
	}
	if (words.size() == 5 && words[1] == "size" && words[3] == "sha256") {
		f.name = words[0];
		f.kind = expected_file::size_sha;
		f.size = std::stoull(words[2]);
		f.sha256 = words[4];
		return true;
	}
	error = "bad file expectation: " + v;
	return false;
}

// "FILE row N = F1,F2,..." (the fields written as csv), "FILE has = F1,...", "FILE rows N" or
// "FILE rows A-B"
bool parse_csv_expectation(const std::string &v, expected_csv &e, std::string &error)
{
	e.text = v;
	auto eq = v.find(" = ");
	// Only the part before " = " is split into words; without the mark eq is npos and that is the
	// whole line.
	auto words = split_words(v.substr(0, eq));
	if (words.size() == 3 && words[1] == "rows" && eq == std::string::npos) {
		e.file = words[0];
		e.count = true;
		// "rows 2-4" gives row 2 and row_max 4, and "rows 3" gives 3 for both, so the check is one
		// range test either way.
		auto dash = words[2].find('-');
		e.row = std::stoull(words[2].substr(0, dash));
		e.row_max = dash == std::string::npos ? e.row : std::stoull(words[2].substr(dash + 1));
		return true;
	}
	bool any = words.size() == 2 && words[1] == "has";
	if (((words.size() == 3 && words[1] == "row") || any) && eq != std::string::npos) {
		e.file = words[0];
		e.any_row = any;
		e.row = any ? 0 : std::stoull(words[2]);
		// Read by the same csv reader as the program's output, so quoted fields with commas work
		// alike on both sides. The newline ends the record, and a text that makes several records
		// is refused.
		csv_rows fields = read_csv(unescape(v.substr(eq + 3)) + "\n");
		if (fields.size() == 1) {
			e.fields = fields[0];
			return true;
		}
	}
	error = "bad csv expectation: " + v;
	return false;
}

// Reads "INT after 500", "TERM later 200" or "INT after-line TEXT". The last form leaves after_ms
// at -1, which is what makes spawn wait for the text.
bool parse_signal(const std::string &v, signal_cue &s, std::string &error)
{
	auto words = split_words(v);
	if (words.size() < 3 || (words[0] != "INT" && words[0] != "TERM")) {
		error = "bad signal: " + v;
		return false;
	}
	s.sig = words[0] == "INT" ? SIGINT : SIGTERM;
	if (words[1] == "after" || words[1] == "later") {
		s.after_ms = std::stol(words[2]);
		s.later = words[1] == "later";
		return true;
	}
	if (words[1] == "after-line") {
		// The 10 is the length of the keyword; the text is cut from the raw line so that its inner
		// blanks stay.
		size_t at = v.find("after-line") + 10;
		s.after_text = unescape(trimmed(v.substr(at)));
		return true;
	}
	error = "bad signal: " + v;
	return false;
}

// Goes line by line with the current section as its state. The first bad line ends the parse with
// error set, and then the rest of the result is incomplete, so callers have to look at error
// first.
parsed_case parse(const std::string &text)
{
	parsed_case c;
	std::string section, arg;
	std::stringstream in(text);
	int lineno = 0;
	// answer and file point at the newest element of some vector. Adding to a vector can move its
	// elements, so each section that adds one sets its pointer again right afterwards.
	resource_answer *answer = nullptr;
	placed_file *file = nullptr;
	for (std::string line; std::getline(in, line);) {
		lineno++;
		// A '#' starts a comment only in the first column; elsewhere it belongs to the value.
		if (line.empty() || line[0] == '#' || trimmed(line).empty())
			continue;
		auto fail = [&](const std::string &why) {
			c.error = "line " + std::to_string(lineno) + ": " + why;
		};
		if (line[0] == '[') {
			auto close = line.find(']');
			if (close == std::string::npos) {
				fail("unclosed section");
				return c;
			}
			std::string head = line.substr(1, close - 1);
			auto sp = head.find(' ');
			section = head.substr(0, sp);
			arg = sp == std::string::npos ? "" : trimmed(head.substr(sp + 1));
			// Sections with the same method and target make one resource with several answers: two
			// of "[resource GET /a]" give one entry holding two. A lone word is the target, and
			// the method is then GET.
			if (section == "resource") {
				auto words = split_words(arg);
				std::string method = words.size() == 2 ? words[0] : "GET";
				std::string target = words.empty() ? "" : words.back();
				resource *r = nullptr;
				for (auto &known : c.resources)
					if (known.method == method && known.target == target)
						r = &known;
				if (!r) {
					c.resources.push_back({method, target, {}});
					r = &c.resources.back();
				}
				r->answers.emplace_back();
				answer = &r->answers.back();
			} else if (section == "file") {
				c.files.push_back({arg, "", -1, -1});
				file = &c.files.back();
			} else if (section == "nginx") {
				c.nginx = true;
				c.nginx_files.push_back({arg, "", -1, -1});
				file = &c.nginx_files.back();
			} else if (section == "nginx-tls") {
				c.nginx_tls = true;
				c.nginx_tls_files.push_back({arg, "", -1, -1});
				file = &c.nginx_tls_files.back();
			} else if (section == "tls")
				c.nginx_tls = true;
			else if (section == "h2" || section == "h1-tls" || section == "nghttpd") {
				bool &on = section == "h2"       ? c.h2
				           : section == "h1-tls" ? c.h1_tls
				                                 : c.nghttpd;
				auto &files = section == "h2"       ? c.h2_files
				              : section == "h1-tls" ? c.h1_tls_files
				                                    : c.nghttpd_files;
				// The server is started even if its files are empty, since the section alone sets
				// the flag.
				on = true;
				files.push_back({arg, "", -1, -1});
				file = &files.back();
			} else if (section == "tinyproxy")
				c.tinyproxy = true;
			else if (section == "digest")
				c.digest = true;
			else if (section == "site")
				c.site = c.nginx = true;
			else if (section != "run" && section != "expect" && section != "server") {
				fail("unknown section [" + section + "]");
				return c;
			}
			continue;
		}
		// Splits at the first colon, so values such as URLs and headers can hold more.
		auto colon = line.find(':');
		if (colon == std::string::npos) {
			fail("no key: " + line);
			return c;
		}
		std::string key = trimmed(line.substr(0, colon));
		std::string v = line.substr(colon + 1);
		// Takes off one blank and no more, so further leading blanks are part of the value.
		if (!v.empty() && v[0] == ' ')
			v.erase(0, 1);
		bool known = true;
		// The standard number conversions throw on text they cannot read; the handler below turns
		// that into an error with the line number.
		try {
			if (section == "resource") {
				// seed makes the body again at the length it has, so it must come after size. With
				// the two the other way round, seed would work on an empty body and size would
				// then fill it with seed 0.
				if (key == "status")
					answer->status_line = "HTTP/1.1 " + v;
				else if (key == "status-line")
					answer->status_line = unescape(v);
				else if (key == "header")
					answer->headers.push_back(unescape(v));
				else if (key == "body")
					answer->body = unescape(v);
				else if (key == "size")
					answer->body = seeded_body(std::stoull(v), 0);
				else if (key == "seed")
					answer->body =
					        seeded_body(answer->body.size(), uint32_t(std::stoul(v)));
				else if (key == "framing") {
					if (v == "length")
						answer->send_as = resource_answer::framing::length;
					else if (v == "chunked")
						answer->send_as = resource_answer::framing::chunked;
					else if (v == "close")
						answer->send_as = resource_answer::framing::close;
					else
						known = false;
				} else if (key == "chunk-size")
					answer->chunk_size = std::stoull(v);
				else if (key == "ranges")
					answer->ranges = yes(v);
				else if (key == "last-modified")
					answer->last_modified = v;
				else if (key == "delay")
					answer->delay_ms = std::stoi(v);
				else if (key == "stall-after")
					answer->stall_after = std::stol(v);
				else if (key == "close-after")
					answer->close_after = std::stol(v);
				else if (key == "close-in-header")
					answer->close_in_header = std::stol(v);
				else if (key == "reset-after")
					answer->reset_after = std::stol(v);
				else
					known = false;
			} else if (section == "server") {
				if (key == "address")
					c.address = v;
				else if (key == "port")
					c.port = uint16_t(std::stoi(v));
				else if (key == "preload")
					c.preload = yes(v);
				else
					known = false;
			} else if (section == "tinyproxy") {
				if (key == "user")
					c.proxy_user = v;
				else if (key == "password")
					c.proxy_password = v;
				else
					known = false;
			} else if (section == "digest") {
				if (key == "user")
					c.digest_opt.user = v;
				else if (key == "password")
					c.digest_opt.password = v;
				else if (key == "sha256")
					c.digest_opt.sha256 = yes(v);
				else if (key == "offer-basic")
					c.digest_opt.offer_basic = yes(v);
				else
					known = false;
			} else if (section == "tls") {
				// The allowed words are part of the conditions, so a misspelt one falls through to
				// the unknown value error instead of running with the default.
				if (key == "cert" && (v == "localhost" || v == "self-signed" ||
				                      v == "expired" || v == "wrong-name"))
					c.tls_cert = v;
				else if (key == "header")
					c.tls_headers.push_back(unescape(v));
				else if (key == "stapling" && (v == "good" || v == "revoked"))
					c.stapling = v;
				else if (key == "ocsp" && (v == "good" || v == "revoked"))
					c.ocsp = v;
				else
					known = false;
			} else if (section == "file" || section == "nginx" || section == "nginx-tls" ||
			           section == "h2" || section == "h1-tls" || section == "nghttpd") {
				// As for a resource, seed needs size before it. mode is read as octal, and it and
				// mtime hold only for [file], since the servers' files are handed over as name and
				// content. keepalive-requests sets the whole h2 server, not the file of its
				// section.
				if (key == "content")
					file->content = unescape(v);
				else if (key == "size")
					file->content = seeded_body(std::stoull(v), 0);
				else if (key == "seed")
					file->content =
					        seeded_body(file->content.size(), uint32_t(std::stoul(v)));
				else if (key == "mode" && section == "file")
					file->mode = int(std::stoul(v, nullptr, 8));
				else if (key == "mtime" && section == "file")
					file->mtime = std::stoll(v);
				else if (key == "keepalive-requests" && section == "h2")
					c.h2_keepalive_requests = std::stoi(v);
				else
					known = false;
			} else if (section == "site") {
				// A disallow also switches robots on, as the rule needs a robots.txt to stand in.
				// A later "robots: no" would switch it off again.
				auto &o = c.site_opt;
				if (key == "pages")
					o.pages = std::stoi(v);
				else if (key == "dirs")
					o.dirs = std::stoi(v);
				else if (key == "links")
					o.links = std::stoi(v);
				else if (key == "fanout")
					o.fanout = std::stoi(v);
				else if (key == "seed")
					o.seed = uint32_t(std::stoul(v));
				else if (key == "disallow")
					o.robots = true, o.disallow = v;
				else if (key == "robots" || key == "sitemap" || key == "feed" ||
				         key == "external" || key == "query")
					(key == "robots"     ? o.robots
					 : key == "sitemap"  ? o.sitemap
					 : key == "feed"     ? o.feed
					 : key == "external" ? o.external
					                     : o.query) = yes(v);
				else
					known = false;
			} else if (section == "run") {
				// Several args lines add up, which lets a case spread a long command over lines.
				if (key == "args")
					for (auto &w : split_words(v))
						c.args.push_back(w);
				else if (key == "env")
					c.env.push_back(unescape(v));
				else if (key == "again") {
					// Kept apart from the arguments, so that a second run without any can be asked
					// for.
					c.again = true;
					for (auto &w : split_words(v))
						c.again_args.push_back(w);
				} else if (key == "stdin") {
					if (v == "hold")
						c.stdin_kind = parsed_case::hold;
					else if (v == "closed")
						c.stdin_kind = parsed_case::closed;
					else {
						c.stdin_kind = parsed_case::text;
						c.stdin_text = unescape(v);
					}
				} else if (key == "signal") {
					signal_cue s;
					// parse_signal has written the error itself, so it goes out without a line
					// number.
					if (!parse_signal(v, s, c.error))
						return c;
					c.signals.push_back(s);
				} else if (key == "within")
					c.within_ms = std::stol(v);
				else if (key == "repeat")
					c.repeat = std::stoi(v);
				else if (key == "threads")
					c.threads = yes(v);
				else if (key == "background")
					c.background = yes(v);
				else if (key == "terminal")
					c.terminal_cols = std::stoi(v);
				else
					known = false;
			} else if (section == "expect") {
				if (key == "status")
					c.status = std::stoi(v);
				else if (key == "first-status")
					c.first_status = std::stoi(v);
				else if (key == "csv") {
					c.csvs.emplace_back();
					if (!parse_csv_expectation(v, c.csvs.back(), c.error))
						return c;
				} else if (key == "nginx-log") {
					// A leading '!' asks for the text to be missing. A text that really starts
					// with one is written \!, which unescape turns back.
					bool absent = !v.empty() && v[0] == '!';
					c.nginx_log.push_back(
					        {false, absent, unescape(absent ? v.substr(1) : v)});
				} else if (key == "child-status")
					c.child_status = std::stoi(v);
				else if (key == "out-is") {
					// Several lines are joined without a separator, so each newline has to be
					// written out. The flag tells an expected empty output from no expectation.
					c.out_is_given = true;
					c.out_is += unescape(v);
				} else if (key == "request") {
					c.requests.emplace_back();
					parse_request(v, c.requests.back());
				} else if (key == "requests") {
					if (v == "at-least")
						c.requests_at_least = true;
					else
						known = false;
				} else if (key == "ordered")
					c.ordered = yes(v);
				else if (key == "took-at-least")
					c.at_least_ms = std::stol(v);
				else if (key == "connections") {
					// "2-4" accepts two to four connections; a single number sets both bounds.
					size_t dash = v.find('-');
					c.connections = std::stoi(v.substr(0, dash));
					c.connections_most = dash == std::string::npos
					                             ? c.connections
					                             : std::stoi(v.substr(dash + 1));
				} else if (key == "gaps") {
					std::stringstream in(v);
					for (long g; in >> g;)
						c.gaps.push_back(g);
				} else if (key == "only-files")
					c.only_files = yes(v);
				else if (key == "file") {
					c.expect_files.emplace_back();
					if (!parse_file_expectation(v, c.expect_files.back(), c.error))
						return c;
				} else if (key == "out" || key == "err") {
					bool absent = !v.empty() && v[0] == '!';
					c.streams.push_back(
					        {key == "err", absent, unescape(absent ? v.substr(1) : v)});
				} else if (key == "out-once" || key == "err-once") {
					c.streams.push_back({key == "err-once", false, unescape(v), true});
				} else if (key == "site-tree") {
					// The section must be read as a walk completely: a single unknown word makes
					// the line an error.
					c.site_tree = true;
					known = parse_walk(v, c);
				} else
					known = false;
			} else
				known = false;
		} catch (const std::exception &) {
			fail("bad value for " + key + ": " + v);
			return c;
		}
		if (!known) {
			fail("unknown key or value in [" + section + "]: " + key + ": " + v);
			return c;
		}
	}
	return c;
}

// Replaces until the name is gone, so a value must not contain its own name or this would not end.
// Names are taken in the map's order, and a value may hold a name that comes later in it.
std::string substitute(std::string s, const std::map<std::string, std::string> &vars)
{
	for (auto &[name, value] : vars)
		for (size_t at; (at = s.find(name)) != std::string::npos;)
			s.replace(at, name.size(), value);
	return s;
}

std::string sha256_hex(const std::string &data)
{
	unsigned char d[32];
	zelk_hash_fast(ZELK_DIGEST_SHA256, data.data(), data.size(), d);
	static const char hex[] = "0123456789abcdef";
	std::string out;
	// Each byte gives its high half first: 0xaf becomes "af".
	for (unsigned char b : d)
		out += {hex[b >> 4], hex[b & 15]};
	return out;
}

// For messages only. The text is cut before it is escaped, so max counts bytes of the input and
// the result can be longer; "..." shows that something was cut.
std::string printable(const std::string &s, size_t max = 200)
{
	std::string out;
	for (unsigned char c : s.substr(0, max)) {
		if (c == '\n')
			out += "\\n";
		else if (c < 32 || c >= 127) {
			char buf[8];
			snprintf(buf, sizeof(buf), "\\x%02x", c);
			out += buf;
		} else
			out += char(c);
	}
	return s.size() > max ? out + "..." : out;
}

// status stays -1 when the program was not started or ran out of time. A program ended by a signal
// gets 128 plus its number, as in a shell, so SIGINT gives 130.
struct run_result {
	int status = -1;
	long elapsed_ms = 0;
	bool timed_out = false;
	std::string out, err;
	pid_t child = -1; // the background child the program announced
	int child_status = -1;
};

constexpr char background_line[] = "Continuing in background, pid ";

pid_t announced_child(const std::string &out)
{
	size_t at = out.find(background_line);
	if (at == std::string::npos)
		return -1;
	// sizeof counts the closing zero byte, hence the - 1.
	const char *digits = out.c_str() + at + sizeof(background_line) - 1;
	char *end;
	long pid = strtol(digits, &end, 10);
	// The full stop proves that the number has arrived whole: while "pid 12" is all that was read
	// of "pid 1234." the answer is -1 and the caller asks again. Numbers of 1 and less are refused
	// because the result is passed to kill.
	return end != digits && *end == '.' && pid > 1 ? pid_t(pid) : -1;
}

// Starts the program and then runs one loop that drains its output, sends the due signals, reaps
// it and its background child and enforces the time limit. The work is shared out in short rounds,
// so that no step can block the others. Failures before the program runs come back as text in err
// with status -1.
run_result spawn(const parsed_case &c, const std::string &binary, const std::string &dir,
                 const std::vector<std::string> &args, const std::vector<std::string> &env)
{
	run_result r;
	int in[2], out[2], err[2];
	// Closed on exec, so the program keeps just the copies made as 0, 1 and 2. If it inherited the
	// write end of its own standard input, it would not see that input end.
	if (pipe2(in, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
		r.err = "pipe failed";
		return r;
	}
	if (c.terminal_cols > 0) {
		// raw, so the output arrives as written (no \r added before \n)
		termios raw{};
		cfmakeraw(&raw);
		winsize ws{};
		ws.ws_col = (unsigned short)c.terminal_cols;
		ws.ws_row = 24;
		if (openpty(&out[0], &out[1], nullptr, &raw, &ws) != 0) {
			r.err = "openpty failed";
			return r;
		}
		// openpty takes no flag for this, so both ends are marked by hand to match the pipes.
		fcntl(out[0], F_SETFD, FD_CLOEXEC);
		fcntl(out[1], F_SETFD, FD_CLOEXEC);
	} else if (pipe2(out, O_CLOEXEC)) {
		r.err = "pipe failed";
		return r;
	}
	// Built before the fork: other threads may run in this process, and a child forked from such a
	// process should not allocate memory before exec. The pointers lead into binary, args and env,
	// which outlive the call.
	std::vector<char *> argv, envp;
	argv.push_back(const_cast<char *>(binary.c_str()));
	for (auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	for (auto &e : env)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);

	// A background child outlives the program: as the subreaper this process inherits it, so it
	// can wait for it, take its status and kill it at the time-out.
	if (c.background)
		prctl(PR_SET_CHILD_SUBREAPER, 1);
	auto start = std::chrono::steady_clock::now();
	pid_t pid = fork();
	if (pid == 0) {
		// The program leads a group of its own, so that killpg reaches its descendants and spares
		// the test.
		setpgid(0, 0);
		// Ignored signals and the signal mask pass through exec, so whatever the test process has
		// set is undone for the program.
		signal(SIGPIPE, SIG_DFL);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		dup2(in[0], 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		// _exit leaves out the handlers and buffers copied from the test process. The codes are
		// the shell's: 127 in a result means that the program could not be executed.
		if (chdir(dir.c_str()) != 0)
			_exit(126);
		execve(argv[0], argv.data(), envp.data());
		_exit(127);
	}
	// Done on both sides of the fork, because either may run first and the group has to exist
	// before anything signals it.
	if (pid > 0)
		setpgid(pid, pid);
	// The parent must drop the program's ends; with a write end still open here, reading the
	// output would not reach its end.
	close(in[0]);
	close(out[1]);
	close(err[1]);
	if (c.stdin_kind == parsed_case::text)
		(void)!write(in[1], c.stdin_text.data(), c.stdin_text.size());
	// Closing tells the program that its input is over. With hold the end stays open until the
	// program is gone, so it sees neither data nor an end.
	if (c.stdin_kind != parsed_case::hold) {
		close(in[1]);
		in[1] = -1;
	}
	if (pid < 0) {
		r.err = "fork failed";
		return r;
	}

	size_t next_signal = 0;
	long last_signal_at = 0;
	// child_reaped starts as true because there is no child to wait for until one is announced;
	// then it turns false.
	bool reaped = false, child_reaped = true;
	int fds[2] = {out[0], err[0]};
	std::string *sinks[2] = {&r.out, &r.err};
	auto elapsed = [&] {
		return long(std::chrono::duration_cast<std::chrono::milliseconds>(
		                    std::chrono::steady_clock::now() - start)
		                    .count());
	};
	long reaped_at = 0;
	for (;;) {
		pollfd p[2];
		int n = 0;
		for (int fd : fds)
			if (fd >= 0)
				p[n++] = {fd, POLLIN, 0};
		// The normal way out: both outputs read to their end and the processes reaped. Leaving at
		// the program's exit alone could lose output still in the pipes.
		if (n == 0 && reaped && child_reaped)
			break;
		// The wait is at most 10 ms, so signals and time limits are served even while the program
		// is silent.
		if (n)
			poll(p, nfds_t(n), 10);
		else
			usleep(10000);
		for (int i = 0; i < 2; i++) {
			if (fds[i] < 0)
				continue;
			pollfd q = {fds[i], POLLIN, 0};
			// Asks again for this one descriptor without waiting, so the read below cannot block
			// on a quiet stream while the other has data.
			if (poll(&q, 1, 0) <= 0)
				continue;
			char buf[4096];
			ssize_t got = read(fds[i], buf, sizeof(buf));
			if (got > 0)
				sinks[i]->append(buf, size_t(got));
			else if (got == 0 || errno != EINTR) {
				// An error counts as the end as well: on Linux a pseudo-terminal gives EIO, not 0,
				// once its other side is closed. An interrupted read is tried again in the next
				// round.
				close(fds[i]);
				fds[i] = -1;
			}
		}
		if (!reaped) {
			int st;
			if (waitpid(pid, &st, WNOHANG) == pid) {
				reaped = true;
				reaped_at = elapsed();
				r.elapsed_ms = reaped_at;
				r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
				if (in[1] >= 0) {
					close(in[1]);
					in[1] = -1;
				}
			}
		}
		long now = elapsed();
		// Searched only after the program has ended, and in each round until found, since the line
		// may still be on its way through the pipe.
		if (reaped && c.background && r.child < 0 && (r.child = announced_child(r.out)) > 0)
			child_reaped = false;
		if (!child_reaped) {
			int st;
			// Works because this process was made the subreaper above; otherwise the orphan would
			// go to another parent and could not be waited for.
			if (waitpid(r.child, &st, WNOHANG) == r.child) {
				child_reaped = true;
				reaped_at = now;
				r.child_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
			} else if (now >= hard_timeout_ms) {
				// The limit still runs from the program's start, so a late child does not get a
				// fresh one. SIGKILL cannot be ignored, which is why the wait that follows may
				// block.
				r.timed_out = true;
				kill(r.child, SIGKILL);
				waitpid(r.child, &st, 0);
				child_reaped = true;
				reaped_at = now;
			}
		}
		// a descendant still holding the pipes is not waited for long
		if (reaped && child_reaped && now - reaped_at > 200)
			break;
		if (!reaped && next_signal < c.signals.size()) {
			const signal_cue &s = c.signals[next_signal];
			// One cue is served per round and strictly in order. With "INT after 500" sent at 503
			// ms, a following "TERM later 200" is due at 703 ms. A text cue searches all output so
			// far, so text that came before the cue's turn counts too.
			bool due = s.after_ms >= 0 ? now >= s.after_ms + (s.later ? last_signal_at : 0)
			                           : (r.out.find(s.after_text) != std::string::npos ||
			                              r.err.find(s.after_text) != std::string::npos);
			if (due) {
				kill(pid, s.sig);
				last_signal_at = now;
				next_signal++;
			}
		}
		if (!reaped && now >= hard_timeout_ms) {
			r.timed_out = true;
			// Kills the whole group, so that helpers of the program do not keep running. The
			// status is set to -1 below, which keeps a time-out apart from any real exit code.
			killpg(pid, SIGKILL);
			int st;
			waitpid(pid, &st, 0);
			reaped = true;
			reaped_at = now;
			r.elapsed_ms = now;
			r.status = -1;
		}
	}
	// nothing of the run outlives it
	killpg(pid, SIGKILL);
	if (r.child > 0)
		killpg(r.child, SIGKILL); // the child leads a session and group of its own
	if (c.background)
		prctl(PR_SET_CHILD_SUBREAPER, 0);
	// Still open only when the loop left early because a descendant held the other ends.
	for (int fd : fds)
		if (fd >= 0)
			close(fd);
	if (in[1] >= 0)
		close(in[1]);
	return r;
}

std::string describe(const recorded_request &r)
{
	std::string s = r.method + " " + r.target;
	for (auto &h : r.headers)
		s += " | " + h.first + ": " + h.second;
	return s;
}

// Empty when the request meets the expectation, else why not.
std::string mismatch(const expected_request &e, const recorded_request &r)
{
	// check_requests compares with this exact phrase to tell a different request from a near miss,
	// so the two have to change together.
	if (e.method != r.method || !target_matches(e.target, r))
		return "method or target";
	for (auto &h : e.headers) {
		const std::string *v = r.header(h.name);
		if (h.absent && v)
			return "header " + h.name + " present (" + *v + "), expected absent";
		if (!h.absent && !v)
			return "header " + h.name + " missing";
		if (!h.absent && !h.any_value && *v != h.value)
			return "header " + h.name + ": expected '" + h.value + "', got '" + *v + "'";
	}
	return "";
}

void check_requests(const parsed_case &c, const std::vector<recorded_request> &got,
                    std::vector<std::string> &diffs)
{
	// Each expectation takes the first unused request that meets it, and the choice is not
	// revised. A loose expectation can thus use up a request that a stricter one further down
	// needs, so the stricter belongs first.
	std::vector<bool> used(got.size());
	size_t from = 0;
	for (auto &e : c.requests) {
		bool matched = false;
		std::string nearest;
		// With ordered, the search starts behind the last match. For requests A, B, C and the
		// expectations A, C, the second search starts at B and finds C; the extra B then shows in
		// the count alone.
		for (size_t i = c.ordered ? from : 0; i < got.size(); i++) {
			if (used[i])
				continue;
			std::string why = mismatch(e, got[i]);
			if (why.empty()) {
				used[i] = matched = true;
				from = i + 1;
				break;
			}
			// Remembers the first request with the right method and target but a wrong header, as
			// that says more than "missing".
			if (nearest.empty() && why != "method or target")
				nearest = why;
		}
		if (!matched)
			diffs.push_back("request missing: " + e.text +
			                (nearest.empty() ? "" : " (" + nearest + ")"));
	}
	// Catches requests that nobody expected, which the loop above does not look for. All of them
	// are listed, since the surplus one cannot be singled out.
	if (!c.requests_at_least && got.size() != c.requests.size()) {
		std::string list;
		for (auto &r : got)
			list += "\n  " + describe(r);
		diffs.push_back("requests: expected " + std::to_string(c.requests.size()) + ", got " +
		                std::to_string(got.size()) + list);
	}
}

void check_files(const parsed_case &c, const std::string &dir, const std::map<std::string, std::string> &vars,
                 std::vector<std::string> &diffs)
{
	// Names that only-files accepts: what the case placed itself and each file it expects to be
	// there.
	std::set<std::string> allowed;
	for (auto &f : c.files)
		allowed.insert(f.name);
	if (c.preload)
		allowed.insert("dns-preload");
	for (auto &f : c.expect_files) {
		std::string path = dir + "/" + f.name;
		struct stat st;
		// lstat looks at the link itself, so a symbolic link counts as present even if its target
		// does not exist.
		bool present = lstat(path.c_str(), &st) == 0;
		if (f.kind == expected_file::absent) {
			if (present)
				diffs.push_back("file " + f.name + ": present, expected absent");
			continue;
		}
		allowed.insert(f.name);
		if (!present) {
			diffs.push_back("file " + f.name + ": missing");
			continue;
		}
		if (f.kind == expected_file::mtime) {
			if (uint64_t(st.st_mtime) != f.size)
				diffs.push_back("file " + f.name + ": mtime " + std::to_string(st.st_mtime) +
				                ", expected " + std::to_string(f.size));
			continue;
		}
		std::string data = temp_dir::read(path);
		if (f.kind == expected_file::contains) {
			std::string want = substitute(f.content, vars);
			if (data.find(want) == std::string::npos)
				diffs.push_back("file " + f.name + ": lacks '" + printable(want) +
				                "' (holds '" + printable(data) + "')");
			continue;
		}
		if (f.kind == expected_file::lines) {
			// Counts newlines, so a last line without one is not counted: "a\nb" has one line.
			size_t n = size_t(std::count(data.begin(), data.end(), '\n'));
			if (n != f.size)
				diffs.push_back("file " + f.name + ": " + std::to_string(n) +
				                " lines, expected " + std::to_string(f.size));
			continue;
		}
		if (f.kind == expected_file::size_sha) {
			if (data.size() != f.size)
				diffs.push_back("file " + f.name + ": size " + std::to_string(data.size()) +
				                ", expected " + std::to_string(f.size));
			else if (sha256_hex(data) != f.sha256)
				diffs.push_back("file " + f.name + ": sha256 " + sha256_hex(data) +
				                ", expected " + f.sha256);
			continue;
		}
		std::string want = substitute(f.content, vars);
		if (data == want)
			continue;
		size_t at = 0;
		// Stops at the first unequal byte or at the end of the shorter text, so a file that was
		// cut off reports its own size as the place. The substr calls below accept that position
		// and give "".
		while (at < data.size() && at < want.size() && data[at] == want[at])
			at++;
		diffs.push_back("file " + f.name + ": first difference at byte " + std::to_string(at) +
		                " (expected '" + printable(want.substr(at), 40) + "', got '" +
		                printable(data.substr(at), 40) + "')");
	}
	if (!c.only_files)
		return;
	std::error_code ec;
	for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
	     it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
		if (ec)
			break;
		if (it->is_directory())
			continue;
		// Made relative to the run's directory, to compare with names as the case writes them,
		// such as "sub/a.html".
		std::string rel = std::filesystem::relative(it->path(), dir).string();
		if (!allowed.count(rel))
			diffs.push_back("file " + rel + ": not expected (only-files)");
	}
}

void check_streams(const parsed_case &c, const run_result &r, const std::map<std::string, std::string> &vars,
                   std::vector<std::string> &diffs)
{
	for (auto &s : c.streams) {
		const std::string &text = s.err ? r.err : r.out;
		std::string want = substitute(s.text, vars);
		size_t at = text.find(want);
		bool holds = at != std::string::npos;
		// The second search starts one byte further on, so overlapping occurrences count as two.
		if (s.once && holds && text.find(want, at + 1) != std::string::npos)
			diffs.push_back(std::string(s.err ? "err" : "out") +
			                " holds more than once: " + printable(want));
		// Equal values are the failure either way: found though unwanted, or not found though
		// wanted.
		if (holds == s.absent)
			diffs.push_back(std::string(s.err ? "err" : "out") +
			                (s.absent ? " holds unwanted: " : " lacks: ") + printable(want));
	}
	// Checked for each case without being asked for, so a run that meets its expectations still
	// fails if a sanitizer spoke up.
	for (const char *report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
	                           "WARNING: ThreadSanitizer", "runtime error:"})
		if (r.err.find(report) != std::string::npos)
			diffs.push_back(std::string("sanitizer report in err: ") + report);
}

bool field_matches(const std::string &want, const std::string &got)
{
	if (want == "*")
		return true;
	if (want == "#") {
		// i becomes 1 behind a minus sign, so "-12" passes while "-" and an empty field fail for
		// want of a digit.
		size_t i = !got.empty() && got[0] == '-';
		return i < got.size() && got.find_first_not_of("0123456789", i) == std::string::npos;
	}
	return want == got;
}

std::string joined(const std::vector<std::string> &fields)
{
	std::string s;
	for (auto &f : fields)
		s += (s.empty() ? "" : "|") + f;
	return s;
}

// Every row must have as many fields as the first (the header where there is one).
void check_csvs(const parsed_case &c, const std::string &dir, const run_result &r,
                const std::map<std::string, std::string> &vars, std::vector<std::string> &diffs)
{
	// Each file is read once however many expectations name it, and so its uneven rows are
	// reported once.
	std::map<std::string, csv_rows> read;
	for (auto &e : c.csvs) {
		if (!read.count(e.file)) {
			std::string text = e.file == "-" ? r.out : temp_dir::read(dir + "/" + e.file);
			csv_rows rows = read_csv(text);
			for (size_t i = 1; i < rows.size(); i++)
				if (rows[i].size() != rows[0].size())
					diffs.push_back("csv " + e.file + " row " + std::to_string(i) + ": " +
					                std::to_string(rows[i].size()) +
					                " fields, row 0 has " +
					                std::to_string(rows[0].size()) + ": " +
					                printable(joined(rows[i])));
			read[e.file] = std::move(rows);
		}
		const csv_rows &rows = read[e.file];
		if (e.count) {
			if (rows.size() < e.row || rows.size() > e.row_max)
				diffs.push_back("csv " + e.file + ": " + std::to_string(rows.size()) +
				                " rows, expected " + std::to_string(e.row) +
				                (e.row_max != e.row ? "-" + std::to_string(e.row_max) : ""));
			continue;
		}
		// The field counts must agree as well. holds is tested before each index, so a row longer
		// than the expectation is not compared past its end.
		auto same = [&](const std::vector<std::string> &got) {
			bool holds = got.size() == e.fields.size();
			for (size_t i = 0; holds && i < got.size(); i++)
				holds = field_matches(substitute(e.fields[i], vars), got[i]);
			return holds;
		};
		if (e.any_row) {
			// Also true for a file without rows, so an empty output is reported as well.
			if (std::none_of(rows.begin(), rows.end(), same))
				diffs.push_back("csv " + e.text + ": no such row");
		} else if (e.row >= rows.size())
			diffs.push_back("csv " + e.file + ": no row " + std::to_string(e.row));
		else if (!same(rows[e.row]))
			diffs.push_back("csv " + e.text + ": got " + printable(joined(rows[e.row])));
	}
}

// The run fetched each URL of the walk once with GET (HEAD for the probed ones), nothing else,
// and saved exactly the walk's files with the site's bytes.
void check_site_tree(const parsed_case &c, const generated_site &site, const std::string &log,
                     const std::string &dir, std::vector<std::string> &diffs)
{
	auto w = site.walk(c.walk);
	std::map<std::string, int> want;
	for (auto &u : w.fetched)
		want["GET " + u]++;
	for (auto &u : w.probed)
		want["HEAD " + u]++;
	// a recursive run asks a new host for robots.txt, with or without robots
	want["GET /robots.txt"]++;
	std::map<std::string, int> got;
	std::stringstream in(log);
	// Relies on the log format that play_once chooses for a site: method, URI and status, split at
	// blanks. The status is read just to get to the next line.
	for (std::string method, uri, status; in >> method >> uri >> status;)
		got[method + " " + uri]++;
	std::vector<std::string> wrong;
	// want[r] adds a 0 for a request that the walk does not have, which then differs from its
	// count. Those added zeros are why the next loop asks for n.
	for (auto &[r, n] : got)
		if (want[r] != n)
			wrong.push_back(r + " " + std::to_string(n) + " times, expected " +
			                std::to_string(want[r]));
	for (auto &[r, n] : want)
		if (n && !got.count(r))
			wrong.push_back(r + " never requested");
	// Shows eight at most, as one wrong step in a walk can shift hundreds of requests; the number
	// left out follows.
	for (size_t i = 0; i < wrong.size() && i < 8; i++)
		diffs.push_back("site request: " + wrong[i]);
	if (wrong.size() > 8)
		diffs.push_back("site requests: " + std::to_string(wrong.size() - 8) + " more differences");

	std::map<std::string, std::string> content;
	for (auto &f : site.files())
		content[f.path] = f.content;
	std::set<std::string> placed, seen;
	for (auto &f : c.files)
		placed.insert(f.name);
	std::set<std::string> expected = w.saved;
	// robots.txt is fetched outside the walk, so it is added here, and only if the site has one to
	// save.
	if (content.count("robots.txt"))
		expected.insert("robots.txt");
	std::vector<std::string> bad;
	std::error_code ec;
	for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
	     it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
		if (ec || it->is_directory())
			continue;
		std::string rel = std::filesystem::relative(it->path(), dir).string();
		if (placed.count(rel))
			continue;
		seen.insert(rel);
		// A page saved with its query has %3F in its name where the URL has '?'. The part before
		// it is the site's path: "p.html%3Fq=1" is compared with the content of "p.html". Without
		// the mark the whole name is used.
		if (!expected.count(rel))
			bad.push_back("file " + rel + ": not in the site's walk");
		else if (temp_dir::read(it->path().string()) != content[rel.substr(0, rel.find("%3F"))])
			bad.push_back("file " + rel + ": differs from the site's");
	}
	for (auto &e : expected)
		if (!seen.count(e))
			bad.push_back("file " + e + ": missing");
	for (size_t i = 0; i < bad.size() && i < 8; i++)
		diffs.push_back("site tree: " + bad[i]);
	if (bad.size() > 8)
		diffs.push_back("site tree: " + std::to_string(bad.size() - 8) + " more differences");
}

// Does one complete play and returns the differences. A server that does not start ends it at once
// with one message, and r then stays as it was passed in. The servers are locals, so they live
// until the checks have read their logs and stop on return.
std::vector<std::string> play_once(const parsed_case &c, const std::string &binary,
                                   const std::map<std::string, std::string> &given, run_result &r)
{
	std::vector<std::string> diffs;
	// Declared before the servers, so it is destroyed after them.
	temp_dir dir;
	std::unique_ptr<nginx_server> nginx;
	std::unique_ptr<tinyproxy_server> proxy;
	std::unique_ptr<digest_server> digest;
	std::unique_ptr<nginx_server> h2, h1_tls;
	std::unique_ptr<nghttpd_server> nghttpd;
	resource_server server(c.resources, c.address, c.port);
	if (!server.ok())
		return {"resource server did not start" +
		        (c.port ? " on " + c.address + ":" + std::to_string(c.port) +
		                          " (a port below 1024 needs root)"
		                : std::string())};
	refusing_port refused(c.address);
	// A colon in the address means IPv6, which a URL has to put in brackets.
	std::string host = c.address.find(':') != std::string::npos ? "[" + c.address + "]" : c.address;
	// Starts from the caller's variables; a server's own entry replaces one of the same name.
	std::map<std::string, std::string> vars = given;
	vars["{base}"] = server.base();
	vars["{port}"] = std::to_string(server.port());
	vars["{dir}"] = dir.path();
	if (c.preload) {
		std::string hosts;
		for (const char *h : {"site.test", "cdn.site.test", "evilsite.test", "other.test"})
			hosts += c.address + " " + h + "\n";
		dir.write("dns-preload", hosts);
		vars["{preload}"] = dir.file("dns-preload");
	}
	vars["{refused}"] = "http://" + host + ":" + std::to_string(refused.port());
	std::unique_ptr<generated_site> site;
	if (c.nginx) {
		nginx_server::options opt;
		// check_site_tree splits the log into these three fields, so the format and that reader
		// belong together.
		if (c.site)
			opt.access_log_format = nginx_server::options::method_uri_status;
		nginx = std::make_unique<nginx_server>(opt);
		if (!nginx->ok())
			return {"nginx: " + nginx->error()};
		for (auto &f : c.nginx_files)
			nginx->put(f.name, f.content);
		vars["{nginx}"] = "http://127.0.0.1:" + std::to_string(nginx->port());
		if (c.site) {
			// Made only now because the site is given the server's URL, and the port is known only
			// once nginx runs.
			site = std::make_unique<generated_site>(c.site_opt, vars["{nginx}"]);
			for (auto &f : site->files())
				nginx->put(f.path, f.content);
		}
	}
	// Holds the stapled answer that nginx is configured to use, so it is declared before the
	// server and outlives it.
	scratch_dir tls_files;
	std::unique_ptr<nginx_server> nginx_tls;
	std::unique_ptr<ocsp_responder> responder;
	if (c.nginx_tls) {
		const test_pki &pki = test_pki::get();
		if (!pki.ok())
			return {"test PKI: " + pki.error()};
		const test_pki::leaf &leaf = c.tls_cert == "self-signed"  ? pki.self_signed
		                             : c.tls_cert == "expired"    ? pki.expired
		                             : c.tls_cert == "wrong-name" ? pki.wrong_name
		                                                          : pki.localhost;
		vars["{ca}"] = pki.root;
		// Set before the headers below are substituted, so that they can name the certificate's
		// pin.
		vars["{pin}"] = pki.pin(leaf.cert);
		if (vars["{pin}"].empty())
			return {"no pin for " + leaf.cert};
		std::string directives;
		for (auto &h : c.tls_headers) {
			auto colon = h.find(':');
			std::string value = substitute(trimmed(h.substr(colon + 1)), vars);
			directives +=
			        "add_header " + trimmed(h.substr(0, colon)) + " '" + value + "' always; ";
		}
		if (!c.stapling.empty()) {
			// Needed only to write the answer file, so it goes away with this block. The responder
			// for ocsp is kept in an outer variable, because it has to answer while the program
			// runs.
			ocsp_responder answers(pki, leaf.cert, c.stapling == "revoked");
			std::string der = tls_files.path() + "/staple.der";
			if (!answers.answer_file(der))
				return {"no stapled OCSP answer: " + answers.error()};
			directives += "ssl_stapling on; ssl_stapling_file " + der + "; ";
		}
		if (!c.ocsp.empty()) {
			responder = std::make_unique<ocsp_responder>(pki, leaf.cert, c.ocsp == "revoked");
			if (!responder->serve())
				return {"OCSP responder: " + responder->error()};
			vars["{ocsp}"] = responder->url();
		}
		nginx_server::options opt;
		opt.tls_chain = leaf.chain;
		opt.tls_key = leaf.key;
		// The last field shows whether the TLS session was resumed, which the nginx-log
		// expectations can ask about.
		opt.access_log_format = "$request $ssl_session_reused";
		nginx_tls = std::make_unique<nginx_server>(opt, directives);
		if (!nginx_tls->ok())
			return {"nginx over TLS: " + nginx_tls->error()};
		for (auto &f : c.nginx_tls_files)
			nginx_tls->put(f.name, f.content);
		vars["{nginx-tls}"] = "https://localhost:" + std::to_string(nginx_tls->port());
		vars["{nginx-tls-port}"] = std::to_string(nginx_tls->port());
	}
	if (c.h2 || c.h1_tls || c.nghttpd) {
		const test_pki &pki = test_pki::get();
		if (!pki.ok())
			return {"test PKI: " + pki.error()};
		vars["{h2-ca}"] = pki.root;
		nginx_server::options opt;
		opt.tls_chain = pki.localhost.chain;
		opt.tls_key = pki.localhost.key;
		for (bool http2 : {true, false}) {
			if (!(http2 ? c.h2 : c.h1_tls))
				continue;
			opt.http2 = http2;
			if (http2 && c.h2_keepalive_requests > 0)
				opt.keepalive_requests = c.h2_keepalive_requests;
			auto &s = http2 ? h2 : h1_tls;
			s = std::make_unique<nginx_server>(opt);
			if (!s->ok())
				return {"nginx over TLS: " + s->error()};
			for (auto &f : http2 ? c.h2_files : c.h1_tls_files)
				s->put(f.name, f.content);
			vars[http2 ? "{h2}" : "{h1-tls}"] = "https://localhost:" + std::to_string(s->port());
		}
		if (c.nghttpd) {
			nghttpd_server::options nopt;
			nopt.chain = pki.localhost.chain;
			nopt.key = pki.localhost.key;
			nghttpd = std::make_unique<nghttpd_server>(nopt);
			if (!nghttpd->ok())
				return {"nghttpd: " + nghttpd->error()};
			for (auto &f : c.nghttpd_files)
				nghttpd->put(f.name, f.content);
			vars["{nghttpd}"] = "https://localhost:" + std::to_string(nghttpd->port());
		}
	}
	if (c.tinyproxy) {
		proxy = std::make_unique<tinyproxy_server>(c.proxy_user, c.proxy_password);
		if (!proxy->ok())
			return {"tinyproxy: " + proxy->error()};
		vars["{proxy}"] = proxy->url();
		vars["{proxy-address}"] = "127.0.0.1:" + std::to_string(proxy->port());
	}
	if (c.digest) {
		digest = std::make_unique<digest_server>(c.digest_opt);
		if (!digest->ok())
			return {"digest server: " + digest->error()};
		vars["{digest}"] = "http://127.0.0.1:" + std::to_string(digest->port());
	}
	if (c.address == "127.0.0.1")
		vars["{other}"] = "http://localhost:" + server.base().substr(server.base().rfind(':') + 1);
	// descriptions served by a case name the servers' URLs
	server.rewrite([&](resource_answer &a) {
		// Done after all servers have started, as an answer may name any of their URLs, and before
		// the program sends its first request.
		a.body = substitute(a.body, vars);
		for (auto &h : a.headers)
			h = substitute(h, vars);
	});
	// an empty system configuration unless the case brings one, so start-up finds a file
	parsed_case placed = c;
	bool has_system_rc = false;
	for (auto &f : c.files)
		has_system_rc |= f.name == "system-zelk2rc";
	if (!has_system_rc)
		placed.files.push_back({"system-zelk2rc", "", -1, -1});
	placed.stdin_text = substitute(c.stdin_text, vars);
	for (auto &f : placed.files) {
		std::string path = dir.file(f.name);
		// A placed name may contain directories, which have to exist before the write.
		std::filesystem::create_directories(std::filesystem::path(path).parent_path());
		dir.write(f.name, substitute(f.content, vars));
		// The order matters: a mode without write permission would stop the write if it came
		// first, and writing would reset an mtime set earlier.
		if (f.mode >= 0)
			chmod(path.c_str(), mode_t(f.mode));
		if (f.mtime >= 0) {
			utimbuf t = {time_t(f.mtime), time_t(f.mtime)};
			utime(path.c_str(), &t);
		}
	}
	std::vector<std::string> args, env;
	for (auto &a : c.args)
		args.push_back(substitute(a, vars));
	// The environment is built from nothing, so settings of the person or machine running the
	// tests do not change a result. HOME is the run's directory, which keeps the program's own
	// files in there too.
	env.push_back("PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
	env.push_back("LC_ALL=C.UTF-8");
	env.push_back("HOME=" + dir.path());
	env.push_back("SYSTEM_ZELK2RC=" + dir.file("system-zelk2rc"));
	// the sanitizers' settings of the test run reach the program
	for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
		if (const char *v = getenv(name))
			env.push_back(std::string(name) + "=" + v);
	for (auto &e : c.env)
		env.push_back(substitute(e, vars));

	r = spawn(placed, binary, dir.path(), args, env);
	// The second spawn overwrites r, so what the first run has to show is checked here. The
	// servers keep running in between, and the request expectations below cover both runs
	// together.
	if (c.again) {
		if (r.timed_out)
			diffs.push_back("first run timed out");
		if (c.first_status >= 0 && r.status != c.first_status)
			diffs.push_back("first run: status: expected " + std::to_string(c.first_status) +
			                ", got " + std::to_string(r.status));
		// the first run is a leak and sanitizer check too
		for (const char *report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
		                           "WARNING: ThreadSanitizer", "runtime error:"})
			if (r.err.find(report) != std::string::npos)
				diffs.push_back(std::string("first run: sanitizer report in err: ") + report);
		// A failed first run would make the second one's differences misleading, so the play ends
		// here.
		if (!diffs.empty())
			return diffs;
		std::vector<std::string> again;
		for (auto &a : c.again_args)
			again.push_back(substitute(a, vars));
		// Text or a held input is meant for the first run; the second gets an input that is
		// already at its end.
		placed.stdin_kind = parsed_case::closed;
		r = spawn(placed, binary, dir.path(), again, env);
	}
	if (r.timed_out)
		diffs.push_back("timed out after " + std::to_string(hard_timeout_ms) +
		                " ms (process group killed)");
	if (c.status >= 0 && r.status != c.status)
		diffs.push_back("status: expected " + std::to_string(c.status) + ", got " +
		                std::to_string(r.status));
	if (c.within_ms >= 0 && r.elapsed_ms > c.within_ms)
		diffs.push_back("took " + std::to_string(r.elapsed_ms) + " ms, more than " +
		                std::to_string(c.within_ms));
	if (c.background && r.child < 0)
		diffs.push_back("no background child announced");
	if (c.child_status >= 0 && r.child_status != c.child_status)
		diffs.push_back("child status: expected " + std::to_string(c.child_status) + ", got " +
		                std::to_string(r.child_status));
	// Known only after the run, so it can be used in expected output but not in arguments or
	// files. It is -1 without a background child.
	vars["{pid}"] = std::to_string(r.child);
	if (c.out_is_given && r.out != substitute(c.out_is, vars))
		diffs.push_back("out is not exactly: " + printable(substitute(c.out_is, vars)));
	check_streams(c, r, vars, diffs);
	if (c.at_least_ms >= 0 && r.elapsed_ms < c.at_least_ms)
		diffs.push_back("took " + std::to_string(r.elapsed_ms) + " ms, less than " +
		                std::to_string(c.at_least_ms));
	std::vector<recorded_request> got = server.requests();
	check_requests(c, got, diffs);
	if (c.connections >= 0) {
		// Counts the different connection numbers among the requests, so a connection on which
		// nothing was asked does not show.
		std::set<int> seen;
		for (auto &q : got)
			seen.insert(q.connection);
		if ((int)seen.size() < c.connections || (int)seen.size() > c.connections_most)
			diffs.push_back("connections: expected " + std::to_string(c.connections) +
			                (c.connections_most != c.connections
			                         ? "-" + std::to_string(c.connections_most)
			                         : std::string()) +
			                ", got " + std::to_string(seen.size()));
	}
	for (size_t i = 0; i < c.gaps.size(); i++) {
		// Gap i lies between requests i and i + 1, counted from 0, so it needs one request more
		// than its index. The message counts from 1: with two requests the second gap reports "no
		// request 3".
		if (i + 1 >= got.size()) {
			diffs.push_back("gaps: no request " + std::to_string(i + 2));
			break;
		}
		long gap = got[i + 1].at_ms - got[i].at_ms;
		if (gap < c.gaps[i])
			diffs.push_back("gap " + std::to_string(i + 1) + ": " + std::to_string(gap) +
			                " ms, expected at least " + std::to_string(c.gaps[i]));
	}
	// Given placed rather than c, because the empty system configuration added above must count as
	// an allowed file.
	check_files(placed, dir.path(), vars, diffs);
	check_csvs(c, dir.path(), r, vars, diffs);
	if (nginx_tls) {
		std::string log = nginx_tls->access_log();
		for (auto &l : c.nginx_log) {
			std::string want = substitute(l.text, vars);
			// As for the streams, a text both found and unwanted, or neither, is the failure.
			if ((log.find(want) != std::string::npos) == l.absent)
				diffs.push_back(std::string("nginx log ") +
				                (l.absent ? "holds unwanted: " : "lacks: ") +
				                printable(want) + " (log: " + printable(log, 400) + ")");
		}
	}
	if (c.site_tree)
		check_site_tree(placed, *site, nginx->access_log(), dir.path(), diffs);
	return diffs;
}

} // namespace

bool case_marked_threads(const std::string &text)
{
	// A scan for the one key rather than a whole parse: listing the cases would otherwise build
	// every seeded body, seconds of work for each test process under ThreadSanitizer.
	std::stringstream in(text);
	std::string section;
	bool threads = false;
	for (std::string line; std::getline(in, line);) {
		if (line.empty() || line[0] == '#')
			continue;
		if (line[0] == '[') {
			// Cuts at the first blank or bracket, so "[resource GET /a]" gives "resource".
			section = line.substr(1, line.find_first_of(" ]") - 1);
			continue;
		}
		auto colon = line.find(':');
		if (section != "run" || colon == std::string::npos ||
		    trimmed(line.substr(0, colon)) != "threads")
			continue;
		std::string v = line.substr(colon + 1);
		if (!v.empty() && v[0] == ' ')
			v.erase(0, 1);
		// No early return: if the key is repeated the last one counts, as in parse. The two
		// readers must agree on the key, the blank taken off and the accepted words.
		threads = yes(v);
	}
	return threads;
}

// A case that cannot be parsed comes back as a difference without anything being run, so a mistake
// in the file fails the test instead of passing unnoticed.
case_outcome run_case(const std::string &text, const std::string &binary,
                      const std::map<std::string, std::string> &vars)
{
	case_outcome o;
	parsed_case c = parse(text);
	if (!c.error.empty()) {
		o.differences.push_back("case file: " + c.error);
		return o;
	}
	// Each round starts new servers in a new directory. The first round with a difference ends the
	// loop, so the output and status returned belong to the round that failed, or to the last one
	// if all passed.
	for (int i = 0; i < c.repeat; i++) {
		run_result r;
		o.differences = play_once(c, binary, vars, r);
		o.out = r.out;
		o.err = r.err;
		o.status = r.status;
		if (!o.differences.empty()) {
			// The number tells a failure in the first round from one that took several; a case
			// played once needs no such prefix.
			if (c.repeat > 1)
				for (auto &d : o.differences)
					d = "run " + std::to_string(i + 1) + ": " + d;
			break;
		}
	}
	return o;
}

} // namespace zelk_test
