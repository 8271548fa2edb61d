#include "e2e_case.h"

#include "http_servers.h"
#include "resource_server.h"
#include "scripted_peer.h"
#include "tempdir.h"
#include "test_pki.h"
#include "zelk.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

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

constexpr int hard_timeout_ms = 20000;

struct placed_file {
	std::string name, content;
	int mode = -1;
	long long mtime = -1;
};

struct signal_cue {
	int sig;
	long after_ms = -1;
	std::string after_text;
};

struct header_cond {
	std::string name, value;
	bool absent = false, any_value = false;
};

struct expected_request {
	std::string text, method, target;
	std::vector<header_cond> headers;
};

struct expected_file {
	std::string name, content;
	enum { content_is, size_sha, absent } kind = content_is;
	size_t size = 0;
	std::string sha256;
};

struct stream_cond {
	bool err, absent;
	std::string text;
	bool once = false;
};

struct parsed_case {
	std::string error;
	std::vector<resource> resources;
	std::string address = "127.0.0.1";
	std::vector<placed_file> files, nginx_files;
	bool nginx = false, tinyproxy = false;
	// TLS servers with the test PKI: nginx with HTTP/2, nginx without it, nghttpd
	std::vector<placed_file> h2_files, h1_tls_files, nghttpd_files;
	bool h2 = false, h1_tls = false, nghttpd = false;
	int h2_keepalive_requests = -1;
	std::vector<std::string> args, env;
	enum { closed, text, hold } stdin_kind = closed;
	std::string stdin_text;
	std::vector<signal_cue> signals;
	long within_ms = -1, at_least_ms = -1;
	int connections = -1;
	std::vector<long> gaps; // least ms between consecutive requests
	int repeat = 1;
	bool threads = false, background = false;
	int status = -1, child_status = -1;
	bool out_is_given = false;
	std::string out_is;
	std::vector<expected_request> requests;
	bool requests_at_least = false, ordered = false, only_files = false;
	std::vector<expected_file> expect_files;
	std::vector<stream_cond> streams;
};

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
			out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
			i += 2;
		} else
			out += c;
	}
	return out;
}

std::string trimmed(const std::string &s)
{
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
	if (in_word)
		words.push_back(unescape(w));
	return words;
}

bool yes(const std::string &v)
{
	return v == "yes" || v == "true" || v == "1";
}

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
	auto eq = v.find(" = ");
	if (eq != std::string::npos) {
		f.name = trimmed(v.substr(0, eq));
		f.content = unescape(v.substr(eq + 3));
		return true;
	}
	auto words = split_words(v);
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

bool parse_signal(const std::string &v, signal_cue &s, std::string &error)
{
	auto words = split_words(v);
	if (words.size() < 3 || (words[0] != "INT" && words[0] != "TERM")) {
		error = "bad signal: " + v;
		return false;
	}
	s.sig = words[0] == "INT" ? SIGINT : SIGTERM;
	if (words[1] == "after") {
		s.after_ms = std::stol(words[2]);
		return true;
	}
	if (words[1] == "after-line") {
		size_t at = v.find("after-line") + 10;
		s.after_text = unescape(trimmed(v.substr(at)));
		return true;
	}
	error = "bad signal: " + v;
	return false;
}

parsed_case parse(const std::string &text)
{
	parsed_case c;
	std::string section, arg;
	std::stringstream in(text);
	int lineno = 0;
	resource_answer *answer = nullptr;
	placed_file *file = nullptr;
	for (std::string line; std::getline(in, line);) {
		lineno++;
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
			} else if (section == "h2" || section == "h1-tls" || section == "nghttpd") {
				bool &on = section == "h2"       ? c.h2
				           : section == "h1-tls" ? c.h1_tls
				                                 : c.nghttpd;
				auto &files = section == "h2"       ? c.h2_files
				              : section == "h1-tls" ? c.h1_tls_files
				                                    : c.nghttpd_files;
				on = true;
				files.push_back({arg, "", -1, -1});
				file = &files.back();
			} else if (section == "tinyproxy")
				c.tinyproxy = true;
			else if (section != "run" && section != "expect" && section != "server") {
				fail("unknown section [" + section + "]");
				return c;
			}
			continue;
		}
		auto colon = line.find(':');
		if (colon == std::string::npos) {
			fail("no key: " + line);
			return c;
		}
		std::string key = trimmed(line.substr(0, colon));
		std::string v = line.substr(colon + 1);
		if (!v.empty() && v[0] == ' ')
			v.erase(0, 1);
		bool known = true;
		try {
			if (section == "resource") {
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
				else
					known = false;
			} else if (section == "file" || section == "nginx" || section == "h2" ||
			           section == "h1-tls" || section == "nghttpd") {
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
			} else if (section == "run") {
				if (key == "args")
					for (auto &w : split_words(v))
						c.args.push_back(w);
				else if (key == "env")
					c.env.push_back(unescape(v));
				else if (key == "stdin") {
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
				else
					known = false;
			} else if (section == "expect") {
				if (key == "status")
					c.status = std::stoi(v);
				else if (key == "child-status")
					c.child_status = std::stoi(v);
				else if (key == "out-is") {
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
				else if (key == "connections")
					c.connections = std::stoi(v);
				else if (key == "gaps") {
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
	for (unsigned char b : d)
		out += {hex[b >> 4], hex[b & 15]};
	return out;
}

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
	const char *digits = out.c_str() + at + sizeof(background_line) - 1;
	char *end;
	long pid = strtol(digits, &end, 10);
	return end != digits && *end == '.' && pid > 1 ? pid_t(pid) : -1;
}

run_result spawn(const parsed_case &c, const std::string &binary, const std::string &dir,
                 const std::vector<std::string> &args, const std::vector<std::string> &env)
{
	run_result r;
	int in[2], out[2], err[2];
	if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
		r.err = "pipe failed";
		return r;
	}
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
		setpgid(0, 0);
		signal(SIGPIPE, SIG_DFL);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		dup2(in[0], 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		if (chdir(dir.c_str()) != 0)
			_exit(126);
		execve(argv[0], argv.data(), envp.data());
		_exit(127);
	}
	if (pid > 0)
		setpgid(pid, pid);
	close(in[0]);
	close(out[1]);
	close(err[1]);
	if (c.stdin_kind == parsed_case::text)
		(void)!write(in[1], c.stdin_text.data(), c.stdin_text.size());
	if (c.stdin_kind != parsed_case::hold) {
		close(in[1]);
		in[1] = -1;
	}
	if (pid < 0) {
		r.err = "fork failed";
		return r;
	}

	size_t next_signal = 0;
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
		if (n == 0 && reaped && child_reaped)
			break;
		if (n)
			poll(p, nfds_t(n), 10);
		else
			usleep(10000);
		for (int i = 0; i < 2; i++) {
			if (fds[i] < 0)
				continue;
			pollfd q = {fds[i], POLLIN, 0};
			if (poll(&q, 1, 0) <= 0)
				continue;
			char buf[4096];
			ssize_t got = read(fds[i], buf, sizeof(buf));
			if (got > 0)
				sinks[i]->append(buf, size_t(got));
			else if (got == 0 || errno != EINTR) {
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
		if (reaped && c.background && r.child < 0 && (r.child = announced_child(r.out)) > 0)
			child_reaped = false;
		if (!child_reaped) {
			int st;
			if (waitpid(r.child, &st, WNOHANG) == r.child) {
				child_reaped = true;
				reaped_at = now;
				r.child_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
			} else if (now >= hard_timeout_ms) {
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
			bool due = s.after_ms >= 0 ? now >= s.after_ms
			                           : (r.out.find(s.after_text) != std::string::npos ||
			                              r.err.find(s.after_text) != std::string::npos);
			if (due) {
				kill(pid, s.sig);
				next_signal++;
			}
		}
		if (!reaped && now >= hard_timeout_ms) {
			r.timed_out = true;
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
	if (e.method != r.method || e.target != r.target)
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
	std::vector<bool> used(got.size());
	size_t from = 0;
	for (auto &e : c.requests) {
		bool matched = false;
		std::string nearest;
		for (size_t i = c.ordered ? from : 0; i < got.size(); i++) {
			if (used[i])
				continue;
			std::string why = mismatch(e, got[i]);
			if (why.empty()) {
				used[i] = matched = true;
				from = i + 1;
				break;
			}
			if (nearest.empty() && why != "method or target")
				nearest = why;
		}
		if (!matched)
			diffs.push_back("request missing: " + e.text +
			                (nearest.empty() ? "" : " (" + nearest + ")"));
	}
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
	std::set<std::string> allowed;
	for (auto &f : c.files)
		allowed.insert(f.name);
	for (auto &f : c.expect_files) {
		std::string path = dir + "/" + f.name;
		struct stat st;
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
		std::string data = temp_dir::read(path);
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
		if (s.once && holds && text.find(want, at + 1) != std::string::npos)
			diffs.push_back(std::string(s.err ? "err" : "out") +
			                " holds more than once: " + printable(want));
		if (holds == s.absent)
			diffs.push_back(std::string(s.err ? "err" : "out") +
			                (s.absent ? " holds unwanted: " : " lacks: ") + printable(want));
	}
	for (const char *report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
	                           "WARNING: ThreadSanitizer", "runtime error:"})
		if (r.err.find(report) != std::string::npos)
			diffs.push_back(std::string("sanitizer report in err: ") + report);
}

std::vector<std::string> play_once(const parsed_case &c, const std::string &binary,
                                   const std::map<std::string, std::string> &given, run_result &r)
{
	std::vector<std::string> diffs;
	temp_dir dir;
	std::unique_ptr<nginx_server> nginx;
	std::unique_ptr<tinyproxy_server> proxy;
	std::unique_ptr<nginx_server> h2, h1_tls;
	std::unique_ptr<nghttpd_server> nghttpd;
	resource_server server(c.resources, c.address);
	if (!server.ok())
		return {"resource server did not start"};
	refusing_port refused(c.address);
	std::string host = c.address.find(':') != std::string::npos ? "[" + c.address + "]" : c.address;
	std::map<std::string, std::string> vars = given;
	vars["{base}"] = server.base();
	vars["{dir}"] = dir.path();
	vars["{refused}"] = "http://" + host + ":" + std::to_string(refused.port());
	if (c.nginx) {
		nginx = std::make_unique<nginx_server>();
		if (!nginx->ok())
			return {"nginx: " + nginx->error()};
		for (auto &f : c.nginx_files)
			nginx->put(f.name, f.content);
		vars["{nginx}"] = "http://127.0.0.1:" + std::to_string(nginx->port());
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
		proxy = std::make_unique<tinyproxy_server>();
		if (!proxy->ok())
			return {"tinyproxy: " + proxy->error()};
		vars["{proxy}"] = proxy->url();
	}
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
		std::filesystem::create_directories(std::filesystem::path(path).parent_path());
		dir.write(f.name, substitute(f.content, vars));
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
		std::set<int> seen;
		for (auto &q : got)
			seen.insert(q.connection);
		if ((int)seen.size() != c.connections)
			diffs.push_back("connections: expected " + std::to_string(c.connections) + ", got " +
			                std::to_string(seen.size()));
	}
	for (size_t i = 0; i < c.gaps.size(); i++) {
		if (i + 1 >= got.size()) {
			diffs.push_back("gaps: no request " + std::to_string(i + 2));
			break;
		}
		long gap = got[i + 1].at_ms - got[i].at_ms;
		if (gap < c.gaps[i])
			diffs.push_back("gap " + std::to_string(i + 1) + ": " + std::to_string(gap) +
			                " ms, expected at least " + std::to_string(c.gaps[i]));
	}
	check_files(placed, dir.path(), vars, diffs);
	return diffs;
}

} // namespace

bool case_marked_threads(const std::string &text)
{
	return parse(text).threads;
}

case_outcome run_case(const std::string &text, const std::string &binary,
                      const std::map<std::string, std::string> &vars)
{
	case_outcome o;
	parsed_case c = parse(text);
	if (!c.error.empty()) {
		o.differences.push_back("case file: " + c.error);
		return o;
	}
	for (int i = 0; i < c.repeat; i++) {
		run_result r;
		o.differences = play_once(c, binary, vars, r);
		o.out = r.out;
		o.err = r.err;
		o.status = r.status;
		if (!o.differences.empty()) {
			if (c.repeat > 1)
				for (auto &d : o.differences)
					d = "run " + std::to_string(i + 1) + ": " + d;
			break;
		}
	}
	return o;
}

} // namespace zelk_test
