// Scripted name resolution: no test depends on a DNS server.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

struct addrinfo;

namespace zelk_test
{

// While one lives, resolvers reach this table instead of the platform's name service. A
// scripted name answers with its addresses, in order, for every socket type asked (filtered by
// the family asked for); queued errors come first, one per call. Address literals and the NULL
// name go to the platform's numeric conversion (without AI_ADDRCONFIG, which on a host with
// only loopback addresses refuses them); any other name fails with EAI_NONAME. One look-up of
// the resolver makes two calls (stream, then datagram). Only one may live at a time.
class scripted_resolver
{
      public:
	scripted_resolver();
	~scripted_resolver();
	scripted_resolver(const scripted_resolver &) = delete;
	scripted_resolver &operator=(const scripted_resolver &) = delete;

	// The addresses are numeric texts ("192.0.2.1", "::1").
	void answer(const std::string &name, std::vector<std::string> addresses);
	// The next calls for name fail with these getaddrinfo codes (EAI_AGAIN, EAI_FAIL...).
	void fail(const std::string &name, std::vector<int> errors);
	// Every call sleeps this long first, so that look-ups overlap.
	void set_delay(int ms);

	// Calls seen for name ("" for NULL), and in all.
	int calls(const std::string &name) const;
	int calls() const;
	// The hint flags of the last call for name.
	int last_flags(const std::string &name) const;

      private:
	struct script {
		std::vector<std::string> addresses;
		std::vector<int> errors;
		int calls = 0, flags = 0;
	};
	static int lookup(const char *node, const char *service, const struct addrinfo *hints,
	                  struct addrinfo **res);

	mutable std::mutex mutex_;
	std::map<std::string, script> names_;
	int calls_ = 0, delay_ms_ = 0;
};

} // namespace zelk_test
