/*
 * Plays scripted TCP peers for client tests. The script methods append steps, and these must all
 * be in place before start, because the peer's thread reads them without a lock. That thread
 * accepts a connection whenever a step needs one, plays the steps in order, reports the script as
 * done and then holds a connection left open until the client closes it. Results and flags are
 * shared under a mutex, and waiting is done in short slices so that the destructor's stop flag is
 * noticed soon. The listeners at the end run no thread; the state of their socket is the whole
 * behaviour.
 */
#include "scripted_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelk_test
{

namespace
{

// The longest wait for a connection, and the longest a send or expect step may take as a whole.
constexpr int limit_ms = 10000;
// The longest single wait before the stop flag is looked at again.
constexpr int slice_ms = 20;

int64_t now_ms()
{
	// The steady clock keeps the deadlines right when the system time is changed.
	return std::chrono::duration_cast<std::chrono::milliseconds>(
	               std::chrono::steady_clock::now().time_since_epoch())
	        .count();
}

socklen_t make_address(const std::string &address, uint16_t port, sockaddr_storage &ss)
{
	memset(&ss, 0, sizeof(ss));
	// Both pointers view the same storage; the family is set only once the text has parsed as that
	// kind. A return of 0 means neither did.
	auto v4 = reinterpret_cast<sockaddr_in *>(&ss);
	auto v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
	if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
		v4->sin_family = AF_INET;
		v4->sin_port = htons(port);
		return sizeof(*v4);
	}
	if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
		v6->sin6_family = AF_INET6;
		v6->sin6_port = htons(port);
		return sizeof(*v6);
	}
	ADD_FAILURE() << "not an address: " << address;
	return 0;
}

// A stream socket bound to address and port; port receives the port chosen. -1 on failure.
int bound_socket(const std::string &address, uint16_t &port)
{
	sockaddr_storage ss;
	socklen_t len = make_address(address, port, ss);
	if (!len)
		return -1;
	int fd = socket(ss.ss_family, SOCK_STREAM, 0);
	if (fd == -1) {
		ADD_FAILURE() << "socket: " << strerror(errno);
		return -1;
	}
	// Lets a fixed port be bound again while connections of an earlier test still linger on it.
	int on = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len)) {
		ADD_FAILURE() << "bind " << address << ":" << port << ": " << strerror(errno);
		::close(fd);
		return -1;
	}
	// getsockname takes len as the room available, so it is set back to the full size. The call
	// replaces a port of 0 by the one the system chose.
	len = sizeof(ss);
	getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
	port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
	                                     : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
	return fd;
}

void set_nonblocking(int fd)
{
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace

scripted_peer::scripted_peer(const std::string &address, uint16_t port) : address_(address), port_(port)
{
	listen_fd_ = bound_socket(address, port_);
	if (listen_fd_ != -1 && listen(listen_fd_, 16)) {
		ADD_FAILURE() << "listen: " << strerror(errno);
		::close(listen_fd_);
		listen_fd_ = -1;
	}
}

scripted_peer::~scripted_peer()
{
	{
		// The thread still polls the listening socket, so the order is: set the flag, join, then
		// close. If start was never called there is nothing to join.
		std::lock_guard<std::mutex> lock(mutex_);
		stop_ = true;
	}
	if (thread_.joinable())
		thread_.join();
	if (listen_fd_ != -1)
		::close(listen_fd_);
}

scripted_peer &scripted_peer::send(std::string bytes)
{
	steps_.push_back({step::send, std::move(bytes), 0});
	return *this;
}

scripted_peer &scripted_peer::send_split(const std::string &bytes, const std::vector<size_t> &cuts,
                                         int pause_ms)
{
	// Cuts are offsets into bytes and must not decrease: "abcdef" with cuts 2 and 5 is sent as
	// "ab", "cde" and "f", with a pause after each of the first two.
	size_t from = 0;
	for (size_t cut : cuts) {
		send(bytes.substr(from, cut - from));
		pause(pause_ms);
		from = cut;
	}
	return send(bytes.substr(from));
}

scripted_peer &scripted_peer::pause(int ms)
{
	steps_.push_back({step::pause, {}, (size_t)ms});
	return *this;
}

scripted_peer &scripted_peer::expect(std::string marker)
{
	steps_.push_back({step::expect, std::move(marker), 0});
	return *this;
}

scripted_peer &scripted_peer::expect_bytes(size_t n)
{
	steps_.push_back({step::expect_bytes, {}, n});
	return *this;
}

scripted_peer &scripted_peer::close()
{
	steps_.push_back({step::close, {}, 0});
	return *this;
}

scripted_peer &scripted_peer::lenient()
{
	lenient_ = true;
	return *this;
}

scripted_peer &scripted_peer::reset()
{
	steps_.push_back({step::reset, {}, 0});
	return *this;
}

void scripted_peer::start()
{
	ASSERT_NE(listen_fd_, -1) << "peer has no listening socket";
	thread_ = std::thread([this] {
		{
			std::lock_guard<std::mutex> lock(mutex_);
			running_ = true;
		}
		changed_.notify_all();
		run();
	});
	// The sanitizer's thread set-up allocates under its allocator's locks, and this ASan takes
	// no lock around fork: a test that forks right after start (run_on_terminal) would leave
	// its child a lock that is never released, and the child's leak check would wait for it.
	std::unique_lock<std::mutex> lock(mutex_);
	changed_.wait(lock, [this] { return running_; });
}

bool scripted_peer::wait(int ms)
{
	std::unique_lock<std::mutex> lock(mutex_);
	// done_ marks the end of the script, not of the connection, which may still be held open. A
	// time-out and a failed step both give false.
	changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; });
	return done_ && !failed_;
}

bool scripted_peer::wait_closed(int ms)
{
	std::unique_lock<std::mutex> lock(mutex_);
	// Becomes true once the thread is through with its last connection, whether the script
	// succeeded or not.
	return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return closed_; });
}

std::string scripted_peer::received() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return received_;
}

int scripted_peer::connections() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return connections_;
}

// One wait of at most slice ms for data on fd, recorded; false on end of stream or error.
bool scripted_peer::read_some(int fd, int slice, bool &eof)
{
	pollfd p = {fd, POLLIN, 0};
	// Nothing within the slice is not an end: true tells the caller to go on, and eof stays false.
	if (poll(&p, 1, slice) <= 0)
		return true;
	char buf[65536];
	ssize_t n = recv(fd, buf, sizeof(buf), 0);
	if (n > 0) {
		std::lock_guard<std::mutex> lock(mutex_);
		received_.append(buf, n);
		return true;
	}
	if (n < 0 && (errno == EAGAIN || errno == EINTR))
		return true;
	eof = true;
	return false;
}

bool scripted_peer::accept_one(int &fd)
{
	// A stop gives false without a test failure; running out of time is a failure unless the peer
	// is lenient.
	for (int64_t end = now_ms() + limit_ms; now_ms() < end;) {
		{
			std::lock_guard<std::mutex> lock(mutex_);
			if (stop_)
				return false;
		}
		pollfd p = {listen_fd_, POLLIN, 0};
		if (poll(&p, 1, slice_ms) <= 0)
			continue;
		fd = accept(listen_fd_, nullptr, nullptr);
		if (fd == -1)
			continue;
		// A send into a full buffer then returns at once, which lets play watch the deadline and
		// the stop flag.
		set_nonblocking(fd);
		int on = 1;
		setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
		std::lock_guard<std::mutex> lock(mutex_);
		connections_++;
		return true;
	}
	if (!lenient_)
		ADD_FAILURE() << "scripted peer: no connection within " << limit_ms << " ms";
	return false;
}

bool scripted_peer::play(const step &s, int &fd, size_t &conn_start)
{
	auto stopping = [this] {
		std::lock_guard<std::mutex> lock(mutex_);
		return stop_;
	};
	// One deadline for the whole step, however many waits it takes. A pause does not use it and
	// runs for its own length.
	int64_t end = now_ms() + limit_ms;
	switch (s.what) {
	case step::send: {
		size_t sent = 0;
		while (sent < s.bytes.size()) {
			if (now_ms() >= end || stopping())
				return false;
			ssize_t n = ::send(fd, s.bytes.data() + sent, s.bytes.size() - sent, MSG_NOSIGNAL);
			if (n > 0)
				sent += n;
			else if (n < 0 && errno != EAGAIN && errno != EINTR)
				return false;
			else {
				pollfd p = {fd, POLLOUT, 0};
				poll(&p, 1, slice_ms);
			}
		}
		return true;
	}
	case step::pause:
		// Sleeps in slices: 50 ms becomes about 20, 20 and 10.
		for (int64_t until = now_ms() + (int64_t)s.n; now_ms() < until;) {
			if (stopping())
				return false;
			std::this_thread::sleep_for(
			        std::chrono::milliseconds(std::min<int64_t>(slice_ms, until - now_ms())));
		}
		return true;
	case step::expect:
	case step::expect_bytes:
		for (;;) {
			{
				// Looks at what is already recorded before reading more, as an earlier read may
				// have brought it in. Only bytes from conn_start on count, so older connections
				// cannot satisfy the step. Nothing is used up: expecting the same marker twice on
				// one connection is met by its first occurrence, and a byte count is the total for
				// the connection.
				std::lock_guard<std::mutex> lock(mutex_);
				size_t have = received_.size() - conn_start;
				if (s.what == step::expect
				            ? received_.find(s.bytes, conn_start) != std::string::npos
				            : have >= s.n)
					return true;
			}
			bool eof = false;
			if (now_ms() >= end || stopping() || !read_some(fd, slice_ms, eof)) {
				if (!lenient_)
					ADD_FAILURE() << "scripted peer: expected data did not come";
				return false;
			}
		}
	case step::close:
	case step::reset:
		if (s.what == step::reset) {
			// Lingering for zero seconds makes the close below send a reset.
			linger l = {1, 0};
			setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
		} else {
			// unread data would turn the close into a reset: take what has come
			shutdown(fd, SHUT_WR);
			bool eof = false;
			while (read_some(fd, 0, eof)) {
				// With a slice of 0, read_some also returns true when nothing is waiting, so this
				// second poll is what ends the loop.
				pollfd p = {fd, POLLIN, 0};
				if (poll(&p, 1, 0) <= 0)
					break;
			}
		}
		::close(fd);
		// Tells run to accept a new connection if another step follows.
		fd = -1;
		{
			std::lock_guard<std::mutex> lock(mutex_);
			conn_start = received_.size();
		}
		return true;
	}
	return false;
}

void scripted_peer::run()
{
	int fd = -1;
	size_t conn_start = 0;
	bool ok = true;
	// An empty script still takes one connection, which is then held open below without an answer.
	if (steps_.empty())
		ok = accept_one(fd);
	for (const step &s : steps_) {
		if (fd == -1) {
			if (!accept_one(fd)) {
				ok = false;
				break;
			}
			std::lock_guard<std::mutex> lock(mutex_);
			// Data of the new connection starts here in received_, which keeps growing across
			// connections.
			conn_start = received_.size();
		}
		if (!play(s, fd, conn_start)) {
			ok = false;
			break;
		}
	}
	{
		std::lock_guard<std::mutex> lock(mutex_);
		// Set before the connection is held, so that wait can return while the client is still
		// connected.
		done_ = true;
		failed_ = !ok;
	}
	changed_.notify_all();

	// stall: hold the connection and keep recording until the client closes
	if (fd != -1) {
		bool eof = false;
		for (;;) {
			{
				std::lock_guard<std::mutex> lock(mutex_);
				if (stop_)
					break;
			}
			if (!read_some(fd, slice_ms, eof))
				break;
		}
		::close(fd);
	}
	{
		std::lock_guard<std::mutex> lock(mutex_);
		closed_ = true;
	}
	changed_.notify_all();
}

full_listener::full_listener(const std::string &address, uint16_t port) : port_(port)
{
	fd_ = bound_socket(address, port_);
	if (fd_ == -1)
		return;
	// Nothing ever accepts from this queue, so each connection completed below keeps its place in
	// it.
	listen(fd_, 0);
	sockaddr_storage ss;
	socklen_t len = make_address(address, port_, ss);
	for (int i = 0; i < 64; i++) {
		int s = socket(ss.ss_family, SOCK_STREAM, 0);
		set_nonblocking(s);
		fillers_.push_back(s);
		// Connected at once: it took a place in the queue, so the next one is tried.
		if (connect(s, reinterpret_cast<sockaddr *>(&ss), len) == 0)
			continue;
		if (errno != EINPROGRESS) {
			ADD_FAILURE() << "connect: " << strerror(errno);
			return;
		}
		pollfd p = {s, POLLOUT, 0};
		// A connection that completes within 200 ms also took a place. The fillers stay open until
		// the destructor, which keeps the queue full for the client under test.
		if (poll(&p, 1, 200) == 0)
			return; // this one hangs: the queue is full
	}
	ADD_FAILURE() << "the accept queue of " << address << ":" << port_ << " never filled";
}

full_listener::~full_listener()
{
	for (int s : fillers_)
		::close(s);
	if (fd_ != -1)
		::close(fd_);
}

silent_listener::silent_listener(const std::string &address, uint16_t port) : port_(port)
{
	fd_ = bound_socket(address, port_);
	if (fd_ == -1)
		return;
	// connections inherit the listener's buffer size
	int size = 4096;
	setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
	if (listen(fd_, 4))
		ADD_FAILURE() << "listen: " << strerror(errno);
}

silent_listener::~silent_listener()
{
	if (fd_ != -1)
		::close(fd_);
}

refusing_port::refusing_port(const std::string &address, uint16_t port) : port_(port)
{
	// Bound but never put into the listening state, so connecting to this port is refused.
	fd_ = bound_socket(address, port_);
}

refusing_port::~refusing_port()
{
	if (fd_ != -1)
		::close(fd_);
}

} // namespace zelk_test
