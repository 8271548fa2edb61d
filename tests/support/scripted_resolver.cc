/*
 * Stands in for getaddrinfo while an instance lives: the constructor installs lookup() through
 * zelk_dns_set_getaddrinfo, and the destructor passes nullptr there. Being static, lookup()
 * reaches the table through the file-level pointer active. A test may script names and read counts
 * while other threads are in lookup(), so mutex_ guards the table and the counters. Addresses are
 * turned into results by the real getaddrinfo, from numeric text.
 */
#include "scripted_resolver.h"

#include "private.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netdb.h>
#include <thread>

namespace zelk_test
{

namespace
{

scripted_resolver *active;

bool is_literal(const char *node)
{
	unsigned char buf[16];
	return inet_pton(AF_INET, node, buf) == 1 || inet_pton(AF_INET6, node, buf) == 1;
}

} // namespace

scripted_resolver::scripted_resolver()
{
	EXPECT_EQ(active, nullptr) << "only one scripted resolver at a time";
	active = this;
	zelk_dns_set_getaddrinfo(lookup);
}

scripted_resolver::~scripted_resolver()
{
	zelk_dns_set_getaddrinfo(nullptr);
	active = nullptr;
}

void scripted_resolver::answer(const std::string &name, std::vector<std::string> addresses)
{
	std::lock_guard<std::mutex> lock(mutex_);
	names_[name].addresses = std::move(addresses);
}

void scripted_resolver::fail(const std::string &name, std::vector<int> errors)
{
	std::lock_guard<std::mutex> lock(mutex_);
	auto &e = names_[name].errors;
	// Codes are appended, where answer() replaces: two fail() calls with one code each make the
	// next two calls for the name fail.
	e.insert(e.end(), errors.begin(), errors.end());
}

void scripted_resolver::set_delay(int ms)
{
	std::lock_guard<std::mutex> lock(mutex_);
	delay_ms_ = ms;
}

int scripted_resolver::calls(const std::string &name) const
{
	std::lock_guard<std::mutex> lock(mutex_);
	auto it = names_.find(name);
	return it == names_.end() ? 0 : it->second.calls;
}

int scripted_resolver::calls() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return calls_;
}

int scripted_resolver::last_flags(const std::string &name) const
{
	std::lock_guard<std::mutex> lock(mutex_);
	auto it = names_.find(name);
	return it == names_.end() ? 0 : it->second.flags;
}

int scripted_resolver::lookup(const char *node, const char *service, const struct addrinfo *hints,
                              struct addrinfo **res)
{
	scripted_resolver *self = active;
	std::vector<std::string> addresses;
	int delay;
	bool scripted;
	{
		std::lock_guard<std::mutex> lock(self->mutex_);
		script &s = self->names_[node ? node : ""];
		s.calls++;
		s.flags = hints->ai_flags;
		self->calls_++;
		delay = self->delay_ms_;
		if (!s.errors.empty()) {
			int err = s.errors.front();
			s.errors.erase(s.errors.begin());
			return err;
		}
		scripted = !s.addresses.empty();
		// Copied so that the sleep and the conversions below run without the lock; otherwise
		// delayed look-ups would queue up instead of overlapping.
		addresses = s.addresses;
	}
	if (delay)
		std::this_thread::sleep_for(std::chrono::milliseconds(delay));

	struct addrinfo numeric = *hints;
	numeric.ai_flags = (hints->ai_flags & ~AI_ADDRCONFIG) | AI_NUMERICHOST;
	if (!scripted) {
		if (node && !is_literal(node))
			return EAI_NONAME;
		if (!node)
			numeric.ai_flags &= ~AI_NUMERICHOST;
		return getaddrinfo(node, service, &numeric, res);
	}

	// glibc frees a chain node by node, so chaining its numeric results is safe
	struct addrinfo *head = nullptr, **tail = &head;
	// The family in the hints filters here: with AF_INET, "::1" fails to convert and is skipped,
	// and if nothing is left the result is EAI_NONAME.
	for (const std::string &address : addresses) {
		struct addrinfo *one;
		if (getaddrinfo(address.c_str(), service, &numeric, &one))
			continue; // another family than the one asked for
		*tail = one;
		// One address can yield several nodes when the hints leave the socket type open, so tail
		// moves on to the end of the chain.
		while (*tail)
			tail = &(*tail)->ai_next;
	}
	if (!head)
		return EAI_NONAME;
	*res = head;
	return 0;
}

} // namespace zelk_test
