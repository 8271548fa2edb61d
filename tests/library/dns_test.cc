// test-labels: threads
#include "private.h"

#include "failmalloc.h"
#include "log_capture.h"
#include "scripted_resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <netdb.h>
#include <sys/socket.h>
#include <thread>

namespace
{

// "S 192.0.2.1:80" for a stream entry, "D ..." for a datagram one, in list order.
std::vector<std::string> entries(const struct addrinfo *list)
{
	// A null list gives an empty vector, so a failed look-up can be compared too. Taking element 0
	// of the result needs a list that is not null.
	std::vector<std::string> out;
	for (; list; list = list->ai_next) {
		char host[1025], service[32];
		// The numeric flags make this plain formatting, without a reverse look-up. IPv6 hosts get
		// no brackets, so 2001:db8::1 on port 80 reads "2001:db8::1:80".
		getnameinfo(list->ai_addr, list->ai_addrlen, host, sizeof(host), service, sizeof(service),
		            NI_NUMERICHOST | NI_NUMERICSERV);
		out.push_back(std::string(list->ai_socktype == SOCK_STREAM ? "S " : "D ") + host + ":" +
		              service);
	}
	return out;
}

// Holds the values of the latest report and the number of reports. The strings are copies, so they
// can be checked after the callback has returned.
struct stats_seen {
	int calls = 0;
	std::string hostname, ip;
	// Tells a null address from an empty one, which ip alone cannot.
	bool ip_null = false;
	int port = 0;
	int64_t duration_ms = 0;
};

void on_stats(zelk_dns *, zelk_dns_stats_data *stats, void *ctx)
{
	auto seen = static_cast<stats_seen *>(ctx);
	seen->calls++;
	seen->hostname = stats->hostname ? stats->hostname : "";
	seen->ip_null = !stats->ip;
	seen->ip = stats->ip ? stats->ip : "";
	seen->port = stats->port;
	seen->duration_ms = stats->duration_ms;
}

// A resolver with a cache and a statistics callback, released at the end.
struct cached_resolver {
	zelk_dns *dns = nullptr;
	zelk_dns_cache *cache = nullptr;
	stats_seen stats;

	cached_resolver()
	{
		EXPECT_EQ(zelk_dns_cache_init(&cache), 0);
		EXPECT_EQ(zelk_dns_init(&dns), 0);
		zelk_dns_set_cache(dns, cache);
		// The resolver keeps the address of stats, so the object must stay where it was built. A
		// copy would also free both pointers a second time.
		zelk_dns_set_stats_callback(dns, on_stats, &stats);
	}
	~cached_resolver()
	{
		// The resolver refers to the cache, so it goes first.
		zelk_dns_free(&dns);
		zelk_dns_cache_free(&cache);
	}
};

TEST(Dns, CacheLooksUpEachHostAndPortOnce)
{
	zelk_test::scripted_resolver names;
	names.answer("a.test", {"192.0.2.1"});
	zelk_test::log_capture log;
	cached_resolver r;

	struct addrinfo *first = zelk_dns_resolve(r.dns, "a.test", 80, AF_UNSPEC, AF_UNSPEC);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(entries(first), (std::vector<std::string>{"S 192.0.2.1:80", "D 192.0.2.1:80"}));
	EXPECT_EQ(names.calls("a.test"), 2); // the stream and the datagram call
	EXPECT_EQ(r.stats.calls, 1);
	EXPECT_EQ(r.stats.ip, "192.0.2.1");

	struct addrinfo *again = zelk_dns_resolve(r.dns, "a.test", 80, AF_UNSPEC, AF_UNSPEC);
	// The same pointer and not just equal entries: the cache hands out its own list, so a caller
	// must not free it with the platform's freeaddrinfo().
	EXPECT_EQ(again, first);
	EXPECT_EQ(names.calls("a.test"), 2);
	EXPECT_EQ(r.stats.calls, 1) << "cache hits are no look-ups";
	EXPECT_NE(log.debug().find("Found dns cache entry a.test:80\n"), std::string::npos);

	// releasing a cached list only clears the caller's pointer
	zelk_dns_freeaddrinfo(r.dns, &again);
	EXPECT_EQ(again, nullptr);
	EXPECT_EQ(entries(first).size(), 2u);

	// The port is part of the key, so a new port costs another look-up of two calls: 2 + 2 = 4.
	struct addrinfo *other_port = zelk_dns_resolve(r.dns, "a.test", 443, AF_UNSPEC, AF_UNSPEC);
	ASSERT_NE(other_port, nullptr);
	EXPECT_NE(other_port, first);
	EXPECT_EQ(entries(other_port)[0], "S 192.0.2.1:443");
	EXPECT_EQ(names.calls("a.test"), 4);
	EXPECT_EQ(zelk_dns_cache_get(r.cache, "a.test", 443), other_port);
}

TEST(Dns, RetriesOnlyTemporaryFailures)
{
	struct {
		const char *name;
		// Results of the first platform calls, in order; the scripted answer applies once they are
		// used up.
		std::vector<int> errors;
		bool resolves;
		// Counts single platform calls. In the first row two calls fail, the third succeeds and a
		// fourth asks for the other socket type. Three temporary failures use up the attempts, so
		// the second row stops at 3.
		int calls;
		// Waits lie between attempts only, so three failed attempts have two of them.
		int pauses;
	} cases[] = {
	        {"twice again, then an answer", {EAI_AGAIN, EAI_AGAIN}, true, 4, 2},
	        {"again three times", {EAI_AGAIN, EAI_AGAIN, EAI_AGAIN}, false, 3, 2},
	        {"permanent failure", {EAI_FAIL}, false, 1, 0},
	        {"again, then permanent", {EAI_AGAIN, EAI_NONAME}, false, 2, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		zelk_test::scripted_resolver names;
		names.answer("flaky.test", {"192.0.2.7"});
		names.fail("flaky.test", c.errors);
		zelk_test::log_capture log;
		cached_resolver r;

		auto start = std::chrono::steady_clock::now();
		struct addrinfo *list = zelk_dns_resolve(r.dns, "flaky.test", 80, AF_UNSPEC, AF_UNSPEC);
		auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
		        std::chrono::steady_clock::now() - start);

		EXPECT_EQ(list != nullptr, c.resolves);
		EXPECT_EQ(names.calls("flaky.test"), c.calls);
		// A pause lasts 100 ms. The upper bound adds a full second for a slow machine, so it
		// catches only gross delays.
		EXPECT_GE(took.count(), c.pauses * 100);
		EXPECT_LT(took.count(), c.pauses * 100 + 1000);
		EXPECT_GE(r.stats.duration_ms, c.pauses * 100 - 5) << "duration includes the pauses";
		// One report for each resolve, however many attempts it took, and for failures as well.
		EXPECT_EQ(r.stats.calls, 1);
		EXPECT_EQ(r.stats.hostname, "flaky.test");
		EXPECT_EQ(r.stats.port, 80);
		EXPECT_EQ(r.stats.ip_null, !c.resolves);
		// A temporary failure that a later attempt makes good must leave no error in the log.
		EXPECT_EQ(log.count_errors("Failed to resolve 'flaky.test' ("), c.resolves ? 0 : 1);
	}
}

TEST(Dns, UnknownNameFailsOnce)
{
	zelk_test::scripted_resolver names;
	zelk_test::log_capture log;
	zelk_dns *dns = nullptr;
	ASSERT_EQ(zelk_dns_init(&dns), 0);

	EXPECT_EQ(zelk_dns_resolve(dns, "nowhere.test", 80, AF_UNSPEC, AF_UNSPEC), nullptr);
	EXPECT_EQ(names.calls("nowhere.test"), 1);
	// The whole log is compared, so a second message would fail the test as well.
	EXPECT_EQ(log.errors(),
	          "Failed to resolve 'nowhere.test' (" + std::string(gai_strerror(EAI_NONAME)) + ")\n");
	zelk_dns_free(&dns);
}

TEST(Dns, PreferredFamilyComesFirst)
{
	zelk_test::scripted_resolver names;
	names.answer("mixed.test", {"192.0.2.1", "2001:db8::1", "192.0.2.2", "2001:db8::2"});
	struct {
		// With the family fixed to IPv4, as in the last row, a preference for IPv6 has nothing to
		// move.
		int family, preferred;
		// Without a preference the stream entries come first, then the datagram ones, each in the
		// order of the answer. A preferred family moves to the front across both groups, so its
		// datagram entries come before the other family's stream entries, and the order within
		// each family stays.
		std::vector<std::string> expected;
	} cases[] = {
	        {AF_UNSPEC,
	         AF_INET6,
	         {"S 2001:db8::1:80", "S 2001:db8::2:80", "D 2001:db8::1:80", "D 2001:db8::2:80",
	          "S 192.0.2.1:80", "S 192.0.2.2:80", "D 192.0.2.1:80", "D 192.0.2.2:80"}},
	        {AF_UNSPEC,
	         AF_UNSPEC,
	         {"S 192.0.2.1:80", "S 2001:db8::1:80", "S 192.0.2.2:80", "S 2001:db8::2:80",
	          "D 192.0.2.1:80", "D 2001:db8::1:80", "D 192.0.2.2:80", "D 2001:db8::2:80"}},
	        {AF_INET, AF_INET6, {"S 192.0.2.1:80", "S 192.0.2.2:80", "D 192.0.2.1:80", "D 192.0.2.2:80"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "family " << c.family << ", preferred " << c.preferred);
		struct addrinfo *list = zelk_dns_resolve(nullptr, "mixed.test", 80, c.family, c.preferred);
		EXPECT_EQ(entries(list), c.expected);
		// A list goes back through the resolver that gave it, since a list may belong to that
		// resolver's cache.
		zelk_dns_freeaddrinfo(nullptr, &list);
	}
}

TEST(Dns, LiteralsAreResolvedWithoutAddrconfig)
{
	zelk_test::scripted_resolver names;
	names.answer("name.test", {"192.0.2.1"});
	for (const char *host : {"127.0.0.1", "::1", "name.test"}) {
		SCOPED_TRACE(host);
		struct addrinfo *list = zelk_dns_resolve(nullptr, host, 80, AF_UNSPEC, AF_UNSPEC);
		ASSERT_NE(list, nullptr);
		bool literal = std::string(host) != "name.test";
		// AI_ADDRCONFIG leaves out families for which the host has no address configured, so with
		// it a literal like ::1 could fail on a machine without IPv6. Names must still carry the
		// flag.
		EXPECT_EQ((names.last_flags(host) & AI_ADDRCONFIG) == 0, literal);
		zelk_dns_freeaddrinfo(nullptr, &list);
	}
}

TEST(Dns, PreloadedAddressesAnswerWithoutLookup)
{
	zelk_test::scripted_resolver names;
	names.answer("pre.test", {"192.0.2.80"});
	cached_resolver r;

	// Preloaded addresses are stored under host and port like looked-up ones, and give the same
	// pair of stream and datagram entries.
	EXPECT_EQ(zelk_dns_cache_ip(r.dns, "203.0.113.5", "pre.test", 443), 0);
	EXPECT_EQ(zelk_dns_cache_ip(r.dns, "2001:db8::5", "pre6.test", 443), 0);
	// an entry that exists wins
	EXPECT_EQ(zelk_dns_cache_ip(r.dns, "203.0.113.6", "pre.test", 443), 0);
	struct addrinfo *list = zelk_dns_resolve(r.dns, "pre.test", 443, AF_UNSPEC, AF_UNSPEC);
	EXPECT_EQ(entries(list), (std::vector<std::string>{"S 203.0.113.5:443", "D 203.0.113.5:443"}));
	list = zelk_dns_resolve(r.dns, "pre6.test", 443, AF_UNSPEC, AF_UNSPEC);
	EXPECT_EQ(entries(list), (std::vector<std::string>{"S 2001:db8::5:443", "D 2001:db8::5:443"}));
	// Neither a platform call nor a statistics report: an answer from the cache is not a look-up.
	EXPECT_EQ(names.calls("pre.test"), 0);
	EXPECT_EQ(r.stats.calls, 0);

	// Only port 443 was preloaded, so port 80 goes to the scripted answer.
	list = zelk_dns_resolve(r.dns, "pre.test", 80, AF_UNSPEC, AF_UNSPEC);
	EXPECT_EQ(entries(list)[0], "S 192.0.2.80:80");
	EXPECT_EQ(names.calls("pre.test"), 2);

	zelk_dns *bare = nullptr;
	ASSERT_EQ(zelk_dns_init(&bare), 0);
	int before = names.calls();
	// The address must be a literal. A name is refused without being looked up, although
	// "pre.test" has an answer, and the unchanged call count below shows it.
	EXPECT_EQ(zelk_dns_cache_ip(r.dns, "pre.test", "x.test", 80), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_dns_cache_ip(r.dns, "203.0.113.5", nullptr, 80), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_dns_cache_ip(nullptr, "203.0.113.5", "x.test", 80), ZELK_E_INVALID_VALUE);
	// This resolver has no cache that could take the address.
	EXPECT_EQ(zelk_dns_cache_ip(bare, "203.0.113.5", "x.test", 80), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(names.calls(), before);
	zelk_dns_free(&bare);
}

TEST(Dns, NullHostBypassesTheCache)
{
	zelk_test::scripted_resolver names;
	cached_resolver r;

	struct addrinfo *a = zelk_dns_resolve(r.dns, nullptr, 8080, AF_INET, AF_UNSPEC);
	struct addrinfo *b = zelk_dns_resolve(r.dns, nullptr, 8080, AF_INET, AF_UNSPEC);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	// Two separate lists, each from its own look-up of two calls, which makes the 4 counted below.
	EXPECT_NE(a, b);
	EXPECT_EQ(entries(a)[0], "S 127.0.0.1:8080");
	EXPECT_EQ(names.calls(""), 4);
	EXPECT_EQ(zelk_dns_cache_get(r.cache, nullptr, 8080), nullptr);
	// these lists are the caller's: releasing them frees them (the leak check sees it)
	zelk_dns_freeaddrinfo(r.dns, &a);
	zelk_dns_freeaddrinfo(r.dns, &b);
	EXPECT_EQ(a, nullptr);
}

TEST(Dns, DefaultResolverTakesACache)
{
	zelk_test::scripted_resolver names;
	names.answer("default.test", {"192.0.2.9"});
	zelk_dns_free(nullptr); // the module starts afresh: nothing has set it up yet
	zelk_dns_cache *cache = nullptr;
	ASSERT_EQ(zelk_dns_cache_init(&cache), 0);

	// A null resolver stands for the default one, which takes a cache like any other.
	zelk_dns_set_cache(nullptr, cache);
	EXPECT_EQ(zelk_dns_get_cache(nullptr), cache);
	struct addrinfo *list = zelk_dns_resolve(nullptr, "default.test", 80, AF_UNSPEC, AF_UNSPEC);
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(zelk_dns_resolve(nullptr, "default.test", 80, AF_UNSPEC, AF_UNSPEC), list);
	EXPECT_EQ(names.calls("default.test"), 2);

	// The default resolver outlives this test, so the cache must be detached before it is freed,
	// or later look-ups would use freed memory.
	zelk_dns_set_cache(nullptr, nullptr);
	zelk_dns_cache_free(&cache);
	EXPECT_EQ(cache, nullptr);
}

TEST(Dns, ThreadsShareOneLookup)
{
	zelk_test::scripted_resolver names;
	names.answer("busy.test", {"192.0.2.3"});
	// Keeps the first look-up running while the other threads arrive, so they meet it unfinished
	// and not a filled cache.
	names.set_delay(50);
	cached_resolver r;

	struct addrinfo *seen[8] = {};
	std::vector<std::thread> threads;
	// Each thread writes to its own slot, and the slots are read after the joins, so the array
	// needs no lock.
	for (auto &slot : seen)
		threads.emplace_back([&r, &slot] {
			slot = zelk_dns_resolve(r.dns, "busy.test", 443, AF_UNSPEC, AF_UNSPEC);
		});
	for (auto &t : threads)
		t.join();
	ASSERT_NE(seen[0], nullptr);
	for (auto *list : seen)
		EXPECT_EQ(list, seen[0]);
	// As many calls as one thread alone would make: the others waited and took the cached list.
	EXPECT_EQ(names.calls("busy.test"), 2);
	EXPECT_EQ(r.stats.calls, 1);
}

TEST(Dns, CacheAddKeepsTheFirstList)
{
	zelk_dns_cache *cache = nullptr;
	ASSERT_EQ(zelk_dns_cache_init(&cache), 0);
	struct addrinfo hints = {}, *first, *second;
	// Numeric hosts give real platform lists without a look-up.
	hints.ai_flags = AI_NUMERICHOST;
	ASSERT_EQ(getaddrinfo("192.0.2.1", nullptr, &hints, &first), 0);
	ASSERT_EQ(getaddrinfo("192.0.2.2", nullptr, &hints, &second), 0);

	// From here on the list belongs to the cache, and the caller's pointer is good until the cache
	// is freed.
	EXPECT_EQ(zelk_dns_cache_add(cache, "host.test", 80, &first), 0);
	struct addrinfo *cached = first;
	EXPECT_EQ(zelk_dns_cache_add(cache, "host.test", 80, &second), 0); // freed, replaced
	EXPECT_EQ(second, cached);
	// The new list and the stored one are now the same pointer. Freeing the newcomer, as in the
	// call before, would destroy the cached entry.
	EXPECT_EQ(zelk_dns_cache_add(cache, "host.test", 80, &second), 0); // the cached list itself
	EXPECT_EQ(zelk_dns_cache_get(cache, "host.test", 80), cached);
	EXPECT_EQ(zelk_dns_cache_get(cache, "host.test", 81), nullptr);
	EXPECT_EQ(zelk_dns_cache_add(cache, nullptr, 80, &second), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_dns_cache_get(nullptr, "host.test", 80), nullptr);
	zelk_dns_cache_free(&cache);
	// The first call cleared the pointer, so the second has nothing to free.
	zelk_dns_cache_free(&cache);
}

TEST(Dns, AllocationFailuresLeakNothing)
{
	zelk_test::scripted_resolver names;
	names.answer("mem.test", {"192.0.2.4"});
	zelk_test::for_each_failing_allocation([](long) {
		zelk_dns_cache *cache = nullptr;
		zelk_dns *dns = nullptr;
		// When the second init fails, the cache exists without a resolver, and the two frees at
		// the end have to cope with a null pointer.
		if (zelk_dns_cache_init(&cache) == 0 && zelk_dns_init(&dns) == 0) {
			zelk_dns_set_cache(dns, cache);
			struct addrinfo *list = zelk_dns_resolve(dns, "mem.test", 80, AF_UNSPEC, AF_UNSPEC);
			// A list is returned exactly when it is in the cache. If storing it fails, the resolve
			// must fail too, or the caller could not tell who owns the list.
			EXPECT_EQ(list == nullptr, zelk_dns_cache_get(cache, "mem.test", 80) == nullptr);
			zelk_dns_freeaddrinfo(dns, &list);
			// May fail here, so its result is not checked; what counts is that nothing leaks.
			zelk_dns_cache_ip(dns, "192.0.2.5", "ip.test", 80);
			// A null host takes the uncached path, where the release below really frees the list.
			list = zelk_dns_resolve(dns, nullptr, 80, AF_INET, AF_UNSPEC);
			zelk_dns_freeaddrinfo(dns, &list);
		}
		zelk_dns_free(&dns);
		zelk_dns_cache_free(&cache);
	});
}

} // namespace
