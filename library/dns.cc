// Resolvers: the platform look-up with retries, preferred-family order, statistics and the cache.
#include "private.h"

#include <atomic>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

using namespace zelk;

// Turns a host and port into a linked address list through the platform look-up, optionally backed
// by a cache that threads share. zelk_dns_resolve tries the cache, calls resolve, orders the
// result and then stores it in the cache or records it as the caller's. zelk_dns_freeaddrinfo
// later uses that record to decide whether to free a list. The static default resolver stands in
// for a null one in look-ups and settings; dns_init creates its mutex on demand.
struct zelk_dns_st {
	zelk_dns_cache *cache;
	zelk_thread_mutex mutex;
	zelk_dns_stats_callback stats_callback;
	void *stats_ctx;
	int timeout;
	// Lists of NULL-host look-ups made while a cache was attached: the cache does not hold them,
	// so they stay the caller's. Guarded by mutex; the count is read without it.
	struct addrinfo **bypassed;
	int bypassed_size;
	std::atomic<int> bypassed_count;
};

namespace
{

zelk_dns default_dns = {nullptr, nullptr, nullptr, nullptr, -1, nullptr, 0, {0}};
pthread_mutex_t init_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> initialized;
std::atomic<zelk_dns_getaddrinfo_fn> platform_getaddrinfo{getaddrinfo};

// Undoes dns_init. The flag makes a repeat call do nothing, as when zelk_dns_free(NULL) ran before
// the atexit call, and a later dns_init can create the mutex again.
void dns_exit()
{
	pthread_mutex_lock(&init_lock);
	if (initialized.load()) {
		zelk_thread_mutex_destroy(&default_dns.mutex);
		initialized.store(false);
	}
	pthread_mutex_unlock(&init_lock);
}

bool dns_init()
{
	if (initialized.load(std::memory_order_acquire))
		return true;
	static bool registered;
	pthread_mutex_lock(&init_lock);
	if (!initialized.load() && zelk_thread_mutex_init(&default_dns.mutex) == 0) {
		if (!registered)
			registered = atexit(dns_exit) == 0;
		initialized.store(true, std::memory_order_release);
	}
	pthread_mutex_unlock(&init_lock);
	return initialized.load();
}

bool is_ip(const char *host)
{
	return zelk_ip_is_family(host, ZELK_NET_FAMILY_IPV4) || zelk_ip_is_family(host, ZELK_NET_FAMILY_IPV6);
}

// The platform look-up for stream and then datagram sockets, one list: 0 or the getaddrinfo code.
int resolve(int family, int flags, const char *host, uint16_t port, struct addrinfo **out)
{
	struct addrinfo hints = {};
	hints.ai_family = family;
	hints.ai_flags = flags;
	// with only loopback addresses configured, AI_ADDRCONFIG refuses even "127.0.0.1" and "::1"
	if (!is_ip(host))
		hints.ai_flags |= AI_ADDRCONFIG;

	char service[32];
	const char *svc = nullptr;
	if (port) {
		hints.ai_flags |= AI_NUMERICSERV;
		zelk_snprintf(service, sizeof(service), "%hu", port);
		svc = service;
		if (!host)
			zelk_debug_printf("resolving :%s...\n", service);
		else if (family == AF_INET6)
			zelk_debug_printf("resolving [%s]:%s...\n", host, service);
		else
			zelk_debug_printf("resolving %s:%s...\n", host, service);
	} else
		zelk_debug_printf("resolving %s...\n", host ? host : "");

	// Loaded once, so that both look-ups below use the same function even if it is replaced in
	// between.
	auto lookup = platform_getaddrinfo.load(std::memory_order_relaxed);
	*out = nullptr;
	struct addrinfo *list;
	hints.ai_socktype = SOCK_STREAM;
	if (int rc = lookup(host, svc, &hints, &list))
		return rc;

	struct addrinfo *dgram;
	hints.ai_socktype = SOCK_DGRAM;
	if (int rc = lookup(host, svc, &hints, &dgram)) {
		freeaddrinfo(list);
		return rc;
	}
	struct addrinfo *last = list;
	while (last->ai_next)
		last = last->ai_next;
	last->ai_next = dgram;
	*out = list;
	return 0;
}

// Stable partition in place: entries of the preferred family first.
struct addrinfo *sort_preferred(struct addrinfo *list, int preferred)
{
	// Each tail points at the link to fill next. With IPv6 preferred, 4a 6a 4b 6b becomes 6a 6b 4a
	// 4b. With no match first_tail still points at first, which then receives the whole rest.
	struct addrinfo *first = nullptr, **first_tail = &first;
	struct addrinfo *rest = nullptr, **rest_tail = &rest;
	for (struct addrinfo *ai = list; ai; ai = ai->ai_next) {
		struct addrinfo ***tail = ai->ai_family == preferred ? &first_tail : &rest_tail;
		**tail = ai;
		*tail = &ai->ai_next;
	}
	*first_tail = rest;
	*rest_tail = nullptr;
	return first;
}

// 0 for success, else the getnameinfo code.
int print_address(const struct addrinfo *ai, char (&host)[1025], char (&service)[32])
{
	return getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof(host), service, sizeof(service),
	                   NI_NUMERICHOST | NI_NUMERICSERV);
}

// With dns->mutex held.
bool remember_bypassed(zelk_dns *dns, struct addrinfo *list)
{
	int n = dns->bypassed_count.load(std::memory_order_relaxed);
	if (n == dns->bypassed_size) {
		// Room grows 4, 8, 16 and so on; on failure the old array pointer and size stay in place.
		int size = dns->bypassed_size ? dns->bypassed_size * 2 : 4;
		auto p = static_cast<struct addrinfo **>(
		        zelk_realloc(dns->bypassed, size * sizeof(struct addrinfo *)));
		if (!p)
			return false;
		dns->bypassed = p;
		dns->bypassed_size = size;
	}
	dns->bypassed[n] = list;
	dns->bypassed_count.store(n + 1, std::memory_order_relaxed);
	return true;
}

bool forget_bypassed(zelk_dns *dns, struct addrinfo *list)
{
	if (dns->bypassed_count.load(std::memory_order_relaxed) == 0)
		return false;
	bool found = false;
	zelk_thread_mutex_lock(dns->mutex);
	int n = dns->bypassed_count.load(std::memory_order_relaxed);
	for (int i = 0; i < n; i++) {
		if (dns->bypassed[i] == list) {
			// Order does not matter, so the last entry fills the gap: forgetting A in A B C leaves
			// C B.
			dns->bypassed[i] = dns->bypassed[n - 1];
			dns->bypassed_count.store(n - 1, std::memory_order_relaxed);
			found = true;
			break;
		}
	}
	zelk_thread_mutex_unlock(dns->mutex);
	return found;
}

} // namespace

void zelk_dns_set_getaddrinfo(zelk_dns_getaddrinfo_fn fn)
{
	platform_getaddrinfo.store(fn ? fn : getaddrinfo, std::memory_order_relaxed);
}

int zelk_dns_init(zelk_dns **out)
{
	bool ready = dns_init();
	if (!out)
		return ready ? 0 : ZELK_E_NO_MEMORY;

	auto dns = static_cast<zelk_dns *>(zelk_calloc(1, sizeof(zelk_dns)));
	if (!dns)
		return ZELK_E_NO_MEMORY;
	dns->timeout = -1;
	if (zelk_thread_mutex_init(&dns->mutex)) {
		zelk_free(dns);
		return ZELK_E_INVALID_VALUE;
	}
	*out = dns;
	return 0;
}

void zelk_dns_free(zelk_dns **dns)
{
	// A null argument tears down the default resolver's mutex; its settings stay.
	if (!dns) {
		dns_exit();
		return;
	}
	if (!*dns)
		return;
	zelk_thread_mutex_destroy(&(*dns)->mutex);
	// Only the array goes: neither the recorded lists nor the cache are freed here.
	zelk_free((*dns)->bypassed);
	xfree(*dns);
}

void zelk_dns_set_timeout(zelk_dns *dns, int timeout)
{
	(dns ? dns : &default_dns)->timeout = timeout;
}

void zelk_dns_set_cache(zelk_dns *dns, zelk_dns_cache *cache)
{
	// a cache means locking: the default resolver gets its mutex now, not at its first look-up
	if (!dns)
		dns_init();
	(dns ? dns : &default_dns)->cache = cache;
}

zelk_dns_cache *zelk_dns_get_cache(zelk_dns *dns)
{
	return (dns ? dns : &default_dns)->cache;
}

void zelk_dns_set_stats_callback(zelk_dns *dns, zelk_dns_stats_callback fn, void *ctx)
{
	if (!dns)
		dns = &default_dns;
	dns->stats_callback = fn;
	dns->stats_ctx = ctx;
}

// Returns null on failure. With a cache and a host, the mutex is taken in the loop and stays held
// after it until the list is stored or the failure is handled, so each exit after the loop has to
// release it.
struct addrinfo *zelk_dns_resolve(zelk_dns *dns, const char *host, uint16_t port, int family, int preferred)
{
	if (!dns)
		dns = &default_dns;
	if (dns == &default_dns && dns->cache && !dns_init())
		return nullptr;
	// a NULL host cannot be a cache key: it is looked up every time and the list is the caller's
	zelk_dns_cache *cache = host ? dns->cache : nullptr;
	int64_t start = dns->stats_callback ? zelk_get_timemillis() : 0;

	struct addrinfo *list = nullptr;
	int rc = 0;
	for (int tries = 0; tries < 3; tries++) {
		if (cache) {
			// hits do not wait for a look-up that another thread runs
			if ((list = zelk_dns_cache_get(cache, host, port)))
				return list;
			// Held across the platform look-up: a second thread wanting the same name waits here
			// and then finds the entry in the repeated check, instead of resolving again.
			zelk_thread_mutex_lock(dns->mutex);
			if ((list = zelk_dns_cache_get(cache, host, port))) {
				zelk_thread_mutex_unlock(dns->mutex);
				return list;
			}
		}
		rc = resolve(family, 0, host, port, &list);
		// Only EAI_AGAIN is retried: at most three look-ups with two pauses of 100 ms. The break
		// leaves with the mutex held.
		if (rc != EAI_AGAIN || tries == 2)
			break;
		// Released for the pause so that other threads can resolve; the next round checks the
		// cache again and retakes it.
		if (cache)
			zelk_thread_mutex_unlock(dns->mutex);
		zelk_millisleep(100);
	}

	zelk_dns_stats_data stats = {};
	if (dns->stats_callback) {
		stats.hostname = host;
		stats.port = port;
		// Includes retry pauses and time spent waiting for the mutex. Cache hits returned earlier
		// and are not reported.
		stats.duration_ms = zelk_get_timemillis() - start;
	}

	if (rc) {
		zelk_error_printf(_("Failed to resolve '%s' (%s)\n"), host ? host : "", gai_strerror(rc));
		if (cache)
			zelk_thread_mutex_unlock(dns->mutex);
		if (dns->stats_callback)
			dns->stats_callback(dns, &stats, dns->stats_ctx);
		return nullptr;
	}

	if (family == AF_UNSPEC && preferred != AF_UNSPEC)
		list = sort_preferred(list, preferred);

	char hostbuf[1025], service[32];
	if (dns->stats_callback) {
		// After ordering, the first entry is of the preferred family if there is one. ip points
		// into hostbuf, which the debug loop below reuses, so it holds only during the callback.
		stats.ip = print_address(list, hostbuf, service) == 0 ? hostbuf : "???";
		dns->stats_callback(dns, &stats, dns->stats_ctx);
	}

	if (zelk_logger_is_active(zelk_get_logger(ZELK_LOGGER_DEBUG))) {
		for (const struct addrinfo *ai = list; ai; ai = ai->ai_next) {
			if (int err = print_address(ai, hostbuf, service))
				zelk_debug_printf("has ??? (%s)\n", gai_strerror(err));
			else if (ai->ai_family == AF_INET6)
				zelk_debug_printf("has [%s]:%s\n", hostbuf, service);
			else
				zelk_debug_printf("has %s:%s\n", hostbuf, service);
		}
	}

	if (cache) {
		// The add may swap list for one already stored under this key and free ours. On success
		// the cache owns the list, on failure it is still ours to free.
		rc = zelk_dns_cache_add(cache, host, port, &list);
		zelk_thread_mutex_unlock(dns->mutex);
		if (rc < 0) {
			freeaddrinfo(list);
			return nullptr;
		}
	} else if (dns->cache) {
		zelk_thread_mutex_lock(dns->mutex);
		// Unrecorded, the list would later be taken for the cache's and never freed, so a failed
		// record fails the look-up.
		bool kept = remember_bypassed(dns, list);
		zelk_thread_mutex_unlock(dns->mutex);
		if (!kept) {
			freeaddrinfo(list);
			return nullptr;
		}
	}
	return list;
}

void zelk_dns_freeaddrinfo(zelk_dns *dns, struct addrinfo **list)
{
	if (!list || !*list)
		return;
	if (!dns)
		dns = &default_dns;
	// Without a cache each list is the caller's; with one, only recorded lists are. The test uses
	// the cache attached now, so that setting must not change while lists are out.
	if (!dns->cache || forget_bypassed(dns, *list))
		freeaddrinfo(*list);
	*list = nullptr;
}

int zelk_dns_cache_ip(zelk_dns *dns, const char *ip, const char *host, uint16_t port)
{
	if (!dns || !dns->cache || !host)
		return ZELK_E_INVALID_VALUE;
	int family;
	if (zelk_ip_is_family(ip, ZELK_NET_FAMILY_IPV4))
		family = AF_INET;
	else if (zelk_ip_is_family(ip, ZELK_NET_FAMILY_IPV6))
		family = AF_INET6;
	else
		return ZELK_E_INVALID_VALUE;

	struct addrinfo *list;
	// AI_NUMERICHOST keeps this to parsing the address, with no name query.
	if (int rc = resolve(family, AI_NUMERICHOST, ip, port, &list)) {
		if (family == AF_INET6)
			zelk_error_printf(_("Failed to resolve '[%s]:%d': %s\n"), ip, port, gai_strerror(rc));
		else
			zelk_error_printf(_("Failed to resolve '%s:%d': %s\n"), ip, port, gai_strerror(rc));
		return ZELK_E_GENERAL;
	}
	// An existing entry for host and port wins: the new list is freed and 0 is returned.
	if (int rc = zelk_dns_cache_add(dns->cache, host, port, &list)) {
		freeaddrinfo(list);
		return rc;
	}
	return 0;
}
