/*
 * Serves a table of answers over HTTP/1.1. The accept loop gives each connection a worker thread,
 * which reads requests one after another, records each, picks its answer under the lock and sends
 * it with the framing and fault the answer asks for. The constructor starts the acceptor only once
 * the socket and the wake pipe both exist. The destructor writes to that pipe, joins the acceptor,
 * shuts the open sockets down and then joins the workers; this order keeps the worker list fixed
 * while it is joined.
 */
#include "resource_server.h"

#include "zelk.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace zelk_test
{

namespace
{

// An idle connection is dropped after this long, so a stuck client cannot hold the server.
constexpr int idle_ms = 20000;

bool has_header(const std::vector<std::string> &headers, const char *name)
{
	// The colon must follow the name directly, so "Content-Length-X: 1" is not taken for
	// Content-Length.
	size_t n = strlen(name);
	for (auto &h : headers)
		if (h.size() > n && h[n] == ':' && strncasecmp(h.c_str(), name, n) == 0)
			return true;
	return false;
}

// Waits until fd is readable or the server is closing; false on the latter or the time-out.
bool wait_readable(int fd, int wake, int ms)
{
	pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
	int rc;
	do
		rc = poll(p, 2, ms);
	while (rc < 0 && errno == EINTR);
	// The wake pipe wins even when fd has data. Its byte is never read, so it stays readable for
	// every thread. An error or hang-up on fd counts as readable too, and the recv or accept that
	// follows reports it.
	return rc > 0 && !(p[1].revents & POLLIN) && p[0].revents;
}

bool send_all(int fd, const char *data, size_t n)
{
	while (n) {
		// MSG_NOSIGNAL turns a client that has gone into an error return; a SIGPIPE would end the
		// whole test program.
		ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return false;
		data += w;
		n -= size_t(w);
	}
	return true;
}

void trim(std::string &s)
{
	// Also strips a trailing carriage return. A string of blanks alone has no first character to
	// keep and becomes empty.
	size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\r");
	s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Parses "bytes=a-" or "bytes=a-b" against a body of size n into [from, to).
bool parse_range(const std::string &v, size_t n, size_t &from, size_t &to)
{
	unsigned long long a, b;
	char end;
	// The extra %c catches trailing text: exactly 2 conversions mean that nothing followed b. In
	// the open form "bytes=5-" only a converts, and since "bytes=5" gives the same count, the last
	// character is checked as well.
	if (sscanf(v.c_str(), "bytes=%llu-%llu%c", &a, &b, &end) == 2) {
		if (b < a)
			return false;
		// b is inclusive, to is not. With n = 10, "bytes=2-5" gives [2, 6) and "bytes=2-99" is
		// clipped to [2, 10).
		to = b + 1 < n ? size_t(b + 1) : n;
	} else if (sscanf(v.c_str(), "bytes=%llu-%c", &a, &end) == 1 && v.back() == '-')
		to = n;
	else
		return false;
	from = size_t(a);
	// A start at or past the end fails, so an empty body satisfies no range.
	return from < n;
}

} // namespace

std::string seeded_body(size_t size, uint32_t seed)
{
	std::string s(size, '\0');
	// The + 1 makes seed 0 start from 1; from a state of 0 the shifts below would yield nothing
	// but zeros. The same size and seed give the same bytes each time.
	uint32_t x = seed * 2654435761u + 1;
	for (auto &c : s) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		c = char(x >> 24);
	}
	return s;
}

const std::string *recorded_request::header(const std::string &name) const
{
	for (auto &h : headers)
		if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
			return &h.second;
	return nullptr;
}

resource_server::resource_server(std::vector<resource> table, const std::string &address,
                                 uint16_t port)
    : address_(address), table_(std::move(table)), served_(table_.size())
{
	bool v6 = address.find(':') != std::string::npos;
	int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_storage ss{};
	socklen_t len;
	if (v6) {
		auto *sa = reinterpret_cast<sockaddr_in6 *>(&ss);
		sa->sin6_family = AF_INET6;
		inet_pton(AF_INET6, address.c_str(), &sa->sin6_addr);
		sa->sin6_port = htons(port);
		len = sizeof(*sa);
	} else {
		auto *sa = reinterpret_cast<sockaddr_in *>(&ss);
		sa->sin_family = AF_INET;
		inet_pton(AF_INET, address.c_str(), &sa->sin_addr);
		sa->sin_port = htons(port);
		len = sizeof(*sa);
	}
	// a fixed port is bound again by the next run while the last one's sockets linger
	int one = 1;
	if (fd >= 0 && port)
		setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 64) != 0 ||
	    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
		// The pipe is made last in the condition above, so after a failure only the socket can be
		// open.
		if (fd >= 0)
			close(fd);
		return;
	}
	// getsockname has overwritten ss, so this is the real port even when 0 was asked for.
	port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
	                 : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
	// Set only when everything has succeeded: until then ok() is false and the destructor has
	// nothing to stop.
	listen_fd_ = fd;
	acceptor_ = std::thread([this] { accept_loop(); });
}

resource_server::~resource_server()
{
	if (listen_fd_ < 0)
		return;
	(void)!write(wake_[1], "x", 1);
	// Joined without holding mutex_, which the acceptor takes to register a connection.
	acceptor_.join();
	{
		// The shutdown ends a recv or send a worker is blocked in. The lock must be gone before
		// the joins, because each worker takes it on its way out.
		std::lock_guard<std::mutex> lock(mutex_);
		for (int fd : fds_)
			shutdown(fd, SHUT_RDWR);
	}
	// no new workers appear once the acceptor has ended
	for (auto &t : workers_)
		t.join();
	close(listen_fd_);
	close(wake_[0]);
	close(wake_[1]);
}

void resource_server::rewrite(const std::function<void(resource_answer &)> &change)
{
	std::lock_guard<std::mutex> lock(mutex_);
	for (auto &r : table_)
		for (auto &a : r.answers)
			change(a);
}

std::string resource_server::base() const
{
	// An IPv6 address needs brackets in a URL to keep its colons apart from the one before the
	// port.
	bool v6 = address_.find(':') != std::string::npos;
	return "http://" + (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
}

std::vector<recorded_request> resource_server::requests() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return requests_;
}

void resource_server::accept_loop()
{
	for (int connection = 1;; connection++) {
		if (!wait_readable(listen_fd_, wake_[0], -1))
			return;
		int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0) {
			// A failed accept gives its number back, so recorded connections count up without
			// gaps.
			connection--;
			continue;
		}
		// Header and body go out in separate sends; without this the second could be held back
		// until the first is acknowledged.
		int one = 1;
		setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
		std::lock_guard<std::mutex> lock(mutex_);
		// Listed before the worker starts, and under the lock, so that serve finds the descriptor
		// when it removes it. Finished threads stay in workers_ until the destructor joins them.
		fds_.push_back(fd);
		workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
	}
}

bool target_matches(const std::string &target, const recorded_request &req)
{
	if (target.compare(0, 2, "//") != 0)
		return target == req.target;
	// For example "//a.test/x" matches a request for "/x" with "Host: a.test:8080", as the port is
	// cut off before comparing. A request without a Host header matches no such target.
	const std::string *host = req.header("Host");
	return host && "//" + host->substr(0, host->find(':')) + req.target == target;
}

// The caller must hold mutex_, since this counts up served_ and returns a pointer into table_. The
// first matching row wins, and rows without answers are passed over.
const resource_answer *resource_server::pick(const recorded_request &req, bool &found)
{
	for (size_t i = 0; i < table_.size(); i++) {
		const resource &r = table_[i];
		if (!target_matches(r.target, req) || r.answers.empty())
			continue;
		if (r.method != req.method && !(req.method == "HEAD" && r.method == "GET"))
			continue;
		found = true;
		// With two answers, requests 1, 2 and 3 get indexes 0, 1 and 1. A HEAD served by a GET row
		// uses up a turn as well.
		size_t n = served_[i]++;
		return &r.answers[n < r.answers.size() ? n : r.answers.size() - 1];
	}
	found = false;
	return nullptr;
}

void resource_server::serve(int fd, int connection)
{
	exchange(fd, connection);
	std::lock_guard<std::mutex> lock(mutex_);
	// Removed and closed under one lock, so the destructor cannot shut down a descriptor number
	// that has since been reused.
	std::erase(fds_, fd);
	close(fd);
}

void resource_server::exchange(int fd, int connection)
{
	// Carries over what was read past the current request, so a following request that came in the
	// same packet is not lost.
	std::string in;
	char buf[16384];
	auto read_more = [&] {
		// Idle time-out, closing server, end of stream and read error all give false, and the
		// callers then end the connection.
		if (!wait_readable(fd, wake_[0], idle_ms))
			return false;
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n <= 0)
			return false;
		in.append(buf, size_t(n));
		return true;
	};
	for (;;) {
		size_t end;
		while ((end = in.find("\r\n\r\n")) == std::string::npos)
			if (!read_more())
				return;
		recorded_request req;
		req.connection = connection;
		req.at_ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
		                    std::chrono::steady_clock::now() - started_)
		                    .count();
		std::string head = in.substr(0, end);
		// Drops the header and its blank line; what stays is the start of the body or the next
		// request.
		in.erase(0, end + 4);
		size_t eol = head.find("\r\n");
		std::string line = head.substr(0, eol);
		// First and last space: in "GET /a HTTP/1.1" they are at 3 and 6, which gives the target
		// "/a". A line with fewer than two spaces ends the connection.
		size_t s1 = line.find(' '), s2 = line.rfind(' ');
		if (s1 == std::string::npos || s2 == s1)
			return;
		req.method = line.substr(0, s1);
		req.target = line.substr(s1 + 1, s2 - s1 - 1);
		req.version = line.substr(s2 + 1);
		// eol is the line break before the header to be read; it becomes npos after the last
		// header, or at once when there are none.
		while (eol != std::string::npos) {
			size_t next = head.find("\r\n", eol + 2);
			std::string h = head.substr(eol + 2, next == std::string::npos ? std::string::npos
			                                                               : next - eol - 2);
			eol = next;
			size_t colon = h.find(':');
			if (colon == std::string::npos)
				continue;
			std::string name = h.substr(0, colon), value = h.substr(colon + 1);
			trim(value);
			req.headers.emplace_back(name, value);
		}
		if (const std::string *cl = req.header("Content-Length")) {
			// Part or all of the body may have come along with the header, so only the rest is
			// waited for.
			size_t n = strtoull(cl->c_str(), nullptr, 10);
			while (in.size() < n)
				if (!read_more())
					return;
			req.body = in.substr(0, n);
			in.erase(0, n);
		}

		bool found;
		resource_answer answer;
		{
			// Recording and picking under one lock keeps the order of requests() equal to the
			// order in which answers are used up. The answer is copied so that the delays and
			// sends below run without the lock.
			std::lock_guard<std::mutex> lock(mutex_);
			requests_.push_back(req);
			const resource_answer *a = pick(req, found);
			if (found)
				answer = *a;
		}
		if (!found) {
			answer.status_line = "HTTP/1.1 404 Not Found";
			answer.body = "not found\n";
		}

		std::string status = answer.status_line, body = answer.body;
		std::vector<std::string> headers = answer.headers;
		// a header may point at this server under another name
		for (auto &h : headers)
			for (size_t at; (at = h.find("{port}")) != std::string::npos;)
				h.replace(at, 6, std::to_string(port_));
		if (!answer.last_modified.empty()) {
			headers.push_back("Last-Modified: " + answer.last_modified);
			const std::string *ims = req.header("If-Modified-Since");
			// Equal dates count as unchanged, so a client that sends back the Last-Modified it was
			// given gets a 304.
			if (ims && zelk_http_parse_full_date(ims->c_str()) >=
			                   zelk_http_parse_full_date(answer.last_modified.c_str())) {
				status = "HTTP/1.1 304 Not Modified";
				body.clear();
			}
		}
		const std::string *range = req.header("Range");
		// A 304 has already emptied the body, so a range is not looked at then.
		if (answer.ranges && range && status.find(" 304 ") == std::string::npos) {
			size_t from, to;
			if (parse_range(*range, body.size(), from, to)) {
				status = "HTTP/1.1 206 Partial Content";
				// Built before the body is cut, as it states the full size: [2, 6) of 10 bytes
				// becomes "bytes 2-5/10".
				headers.push_back("Content-Range: bytes " + std::to_string(from) + "-" +
				                  std::to_string(to - 1) + "/" + std::to_string(body.size()));
				body = body.substr(from, to - from);
			} else {
				status = "HTTP/1.1 416 Range Not Satisfiable";
				headers.push_back("Content-Range: bytes */" + std::to_string(body.size()));
				body.clear();
			}
		}
		// Only the sending is skipped. The headers are still built from body, so the length in a
		// HEAD answer is the one a GET would state.
		bool no_body = req.method == "HEAD" || status.find(" 304 ") != std::string::npos;
		auto framing = answer.send_as;
		// A framing header from the table takes precedence, which lets a case announce a length
		// other than the real one.
		if (framing == resource_answer::framing::length && !has_header(headers, "Content-Length") &&
		    !has_header(headers, "Transfer-Encoding"))
			headers.push_back("Content-Length: " + std::to_string(body.size()));
		else if (framing == resource_answer::framing::chunked &&
		         !has_header(headers, "Transfer-Encoding"))
			headers.push_back("Transfer-Encoding: chunked");
		else if (framing == resource_answer::framing::close && !has_header(headers, "Connection"))
			headers.push_back("Connection: close");

		if (answer.delay_ms > 0) {
			// Waits on the wake pipe instead of sleeping, so a long delay does not hold up the
			// destructor.
			pollfd p = {wake_[0], POLLIN, 0};
			if (poll(&p, 1, answer.delay_ms) > 0)
				return; // the server is closing
		}
		std::string out = status + "\r\n";
		for (auto &h : headers)
			out += h + "\r\n";
		out += "\r\n";
		// Counts from the start of the status line: 10 sends "HTTP/1.1 2". A value that reaches
		// the end of the header has no effect.
		if (answer.close_in_header >= 0 && size_t(answer.close_in_header) < out.size()) {
			send_all(fd, out.data(), size_t(answer.close_in_header));
			return;
		}
		if (!send_all(fd, out.data(), out.size()))
			return;
		if (no_body)
			continue;

		// the body with its framing, cut where a fault says
		long cut = -1;
		int fault = 0;
		// One fault applies per answer; if several are set, stall goes before close and close
		// before reset.
		if (answer.stall_after >= 0)
			cut = answer.stall_after, fault = 1;
		else if (answer.close_after >= 0)
			cut = answer.close_after, fault = 2;
		else if (answer.reset_after >= 0)
			cut = answer.reset_after, fault = 3;
		// A cut past the end sends the whole body and the fault still follows. Content-Length was
		// taken from the uncut body, so after a shorter cut the client is still expecting bytes.
		size_t limit = fault && size_t(cut) < body.size() ? size_t(cut) : body.size();
		std::string wire;
		if (framing == resource_answer::framing::chunked) {
			size_t step =
			        answer.chunk_size ? answer.chunk_size : (body.empty() ? 1 : body.size());
			// 10 bytes with chunk_size 4 go out as 4, 4 and 2. Cut at 6 they go out as 4 and 2,
			// without the closing zero chunk, so the client can tell that the body is incomplete.
			for (size_t at = 0; at < limit; at += step) {
				size_t n = std::min(step, limit - at);
				char hex[32];
				snprintf(hex, sizeof(hex), "%zx\r\n", n);
				wire += hex + body.substr(at, n) + "\r\n";
			}
			if (!fault)
				wire += "0\r\n\r\n";
		} else
			wire = body.substr(0, limit);
		if (!send_all(fd, wire.data(), wire.size()))
			return;
		if (fault == 1) {
			// Discards whatever comes until the client closes, the idle time runs out or the
			// server ends.
			while (read_more()) {
			}
			return;
		}
		if (fault == 3) {
			// Lingering for zero seconds makes the close in serve send a reset instead of an
			// orderly end.
			linger l = {1, 0};
			setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
		}
		if (fault || framing == resource_answer::framing::close)
			return; // the caller closes (with the linger set: a reset)
	}
}

} // namespace zelk_test
