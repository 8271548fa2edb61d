// An HTTP server that asks for Digest authentication (MD5 or SHA-256, qop auth) and checks the
// answers itself, on a free loopback port, served by a thread of the test process.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct MHD_Daemon;

namespace zelk_test
{

class digest_server
{
      public:
	struct options {
		std::string realm = "digest@test", user, password;
		bool sha256 = false;
		bool offer_basic = false; // a Basic challenge before the Digest one
	};

	explicit digest_server(const options &opt);
	~digest_server();
	digest_server(const digest_server &) = delete;
	digest_server &operator=(const digest_server &) = delete;

	bool ok() const { return daemon_ != nullptr; }
	const std::string &error() const { return error_; }
	uint16_t port() const { return port_; }
	std::string url(const std::string &path) const
	{
		return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
	}
	// The Authorization header of every request, "" where there was none.
	std::vector<std::string> authorizations() const;

	// A 200 answer's body.
	static constexpr const char *body = "digest ok";

      private:
	static int handle(void *self, void *connection, const char *url);

	options opt_;
	MHD_Daemon *daemon_ = nullptr;
	uint16_t port_ = 0;
	std::string error_;
	mutable std::mutex mutex_;
	std::vector<std::string> authorizations_;
};

} // namespace zelk_test
