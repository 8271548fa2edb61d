// Loopback peers for network tests: a server that plays a script, and a listener that never
// accepts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelk_test
{

// A server on a loopback address that plays a script on the connections it accepts, in a thread
// of its own, and records every byte it receives. Steps run in order; close() and reset() end a
// connection, and the steps after them run on the next one accepted. When the script ends with a
// connection open, the peer keeps it open (a stall) and goes on recording until the client
// closes or the peer is destroyed; an empty script accepts one connection and stalls. Every
// wait is bounded (10 s); a step that runs out of time or meets the end of the stream fails the
// script. The destructor stops the thread and closes everything.
//
//   zelk_test::scripted_peer peer;
//   peer.expect("\r\n\r\n").send("HTTP/1.1 200 OK\r\n").pause(50).send("...").close().start();
class scripted_peer
{
      public:
	// Listens on address ("127.0.0.1", "::1", any 127.x.y.z) and port (0: a free one).
	explicit scripted_peer(const std::string &address = "127.0.0.1", uint16_t port = 0);
	~scripted_peer();
	scripted_peer(const scripted_peer &) = delete;
	scripted_peer &operator=(const scripted_peer &) = delete;

	uint16_t port() const { return port_; }
	const std::string &address() const { return address_; }

	// One send() of exactly these bytes (the peer sets TCP_NODELAY).
	scripted_peer &send(std::string bytes);
	// The bytes in pieces cut at the given offsets, with a pause between pieces so that each
	// arrives on its own.
	scripted_peer &send_split(const std::string &bytes, const std::vector<size_t> &cuts,
	                          int pause_ms = 30);
	scripted_peer &pause(int ms);
	// Reads until what this connection received holds marker, or holds at least n bytes.
	scripted_peer &expect(std::string marker);
	scripted_peer &expect_bytes(size_t n);
	// Orderly close (FIN) or abortive close (RST) of the current connection.
	scripted_peer &close();
	scripted_peer &reset();

	// For a client that may give up at any point (failing allocations): a script that cannot
	// go on ends without a test failure; wait() still reports it.
	scripted_peer &lenient();

	// Starts accepting and playing the script; steps may not be added afterwards. Returns once
	// the peer's thread runs, so the caller may fork.
	void start();
	// Waits until every step has run; false when the script failed or ms passed first.
	bool wait(int ms = 10000);
	// Waits until the client has closed the last connection the script left open.
	bool wait_closed(int ms = 10000);
	// Everything received so far, over all connections.
	std::string received() const;
	int connections() const;

      private:
	struct step {
		enum kind { send, pause, expect, expect_bytes, close, reset } what;
		std::string bytes;
		size_t n;
	};
	void run();
	bool accept_one(int &fd);
	bool read_some(int fd, int slice_ms, bool &eof);
	bool play(const step &s, int &fd, size_t &conn_start);

	std::string address_;
	uint16_t port_ = 0;
	int listen_fd_ = -1;
	std::vector<step> steps_;
	std::thread thread_;
	mutable std::mutex mutex_;
	std::condition_variable changed_;
	std::string received_;
	int connections_ = 0;
	bool done_ = false, failed_ = false, closed_ = false, stop_ = false, running_ = false;
	bool lenient_ = false;
};

// A listener on a loopback address whose accept queue is full: a connect to it neither succeeds
// nor fails until the client gives up, as with a host that does not answer.
class full_listener
{
      public:
	explicit full_listener(const std::string &address = "127.0.0.1", uint16_t port = 0);
	~full_listener();
	full_listener(const full_listener &) = delete;
	full_listener &operator=(const full_listener &) = delete;

	uint16_t port() const { return port_; }

      private:
	int fd_ = -1;
	uint16_t port_ = 0;
	std::vector<int> fillers_;
};

// A listener whose connections complete but are never accepted or read, with a small receive
// buffer: a write to one stalls as soon as the buffers are full, as with a peer that stopped
// reading.
class silent_listener
{
      public:
	explicit silent_listener(const std::string &address = "127.0.0.1", uint16_t port = 0);
	~silent_listener();
	silent_listener(const silent_listener &) = delete;
	silent_listener &operator=(const silent_listener &) = delete;

	uint16_t port() const { return port_; }

      private:
	int fd_ = -1;
	uint16_t port_ = 0;
};

// A socket bound to address and port but not listening, so connects to it are refused; keeps
// the port from being taken meanwhile.
class refusing_port
{
      public:
	explicit refusing_port(const std::string &address, uint16_t port = 0);
	~refusing_port();
	refusing_port(const refusing_port &) = delete;
	refusing_port &operator=(const refusing_port &) = delete;

	uint16_t port() const { return port_; }

      private:
	int fd_ = -1;
	uint16_t port_ = 0;
};

} // namespace zelk_test
