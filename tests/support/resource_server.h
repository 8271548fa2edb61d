// An HTTP/1.1 server of our own on a free loopback port, serving a table of resources, for the
// end-to-end cases and any test that needs well-formed (or deliberately faulty) answers without
// scripting bytes. A thread per connection, keep-alive; every request is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelk_test
{

// Body bytes made from a seed, so that large bodies need not be written out in a case.
std::string seeded_body(size_t size, uint32_t seed);

struct resource_answer {
	enum class framing { length, chunked, close };

	std::string status_line = "HTTP/1.1 200 OK";
	std::vector<std::string> headers; // "Name: value", sent as written and in this order
	std::string body;
	framing send_as = framing::length; // a framing header is added unless headers name one
	size_t chunk_size = 0;             // 0: the body in one chunk
	bool ranges = false;               // "Range: bytes=a-[b]" gets 206 (416 past the end)
	std::string last_modified;         // sent; an If-Modified-Since not before it gets 304
	int delay_ms = 0;                  // before the header
	// Faults after this many body bytes (-1: none): stop sending and keep the connection open,
	// close it, or reset it.
	long stall_after = -1, close_after = -1, reset_after = -1;
	// Sends only this many bytes of the header, then closes (-1: the whole answer).
	long close_in_header = -1;
};

struct resource {
	std::string method = "GET";           // GET resources answer HEAD too, without the body
	std::string target;                   // path and query as sent, e.g. "/a.txt?x=1"; or
	                                      // "//HOST/path": only for that Host (port aside)
	std::vector<resource_answer> answers; // served in turn, the last repeating
};

struct recorded_request {
	int connection = 0; // 1 for the first connection accepted
	long at_ms = 0;     // when its header was complete, in ms since the server started
	std::string method, target, version;
	std::vector<std::pair<std::string, std::string>> headers; // in order, as received
	std::string body;

	// The first header of that name (no case), nullptr when absent.
	const std::string *header(const std::string &name) const;
};

// Whether the request is for the target (a "//HOST/path" one by its Host header too).
bool target_matches(const std::string &target, const recorded_request &req);

class resource_server
{
      public:
	// address "127.0.0.1" or "::1"; port 0 takes a free port. ok() tells whether it listens.
	explicit resource_server(std::vector<resource> table, const std::string &address = "127.0.0.1",
	                         uint16_t port = 0);
	~resource_server();
	resource_server(const resource_server &) = delete;
	resource_server &operator=(const resource_server &) = delete;

	bool ok() const { return listen_fd_ >= 0; }
	uint16_t port() const { return port_; }
	// "http://127.0.0.1:PORT" or "http://[::1]:PORT", no trailing slash
	std::string base() const;
	std::vector<recorded_request> requests() const;
	// Changes the answers before the first request, e.g. to put URLs known only once the
	// servers listen into them.
	void rewrite(const std::function<void(resource_answer &)> &change);

      private:
	void accept_loop();
	void serve(int fd, int connection);
	void exchange(int fd, int connection);
	const resource_answer *pick(const recorded_request &req, bool &found);

	std::string address_;
	std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
	uint16_t port_ = 0;
	int listen_fd_ = -1;
	int wake_[2] = {-1, -1}; // written at destruction to wake every poll
	std::vector<resource> table_;
	std::vector<size_t> served_; // answers given per resource
	std::thread acceptor_;
	mutable std::mutex mutex_; // guards served_, requests_, workers_, fds_
	std::vector<recorded_request> requests_;
	std::vector<std::thread> workers_;
	std::vector<int> fds_;
};

} // namespace zelk_test
