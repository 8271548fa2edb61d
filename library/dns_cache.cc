// The shared table of resolved address lists, keyed by host name and port.
#include "private.h"

#include <netdb.h>

// Keeps resolved address lists in a hash map guarded by one mutex, so that threads can share them.
// zelk_dns_cache_get looks a list up and zelk_dns_cache_add stores one unless the key is already
// present, both through find under the lock. Stored lists belong to the cache: callers get the
// bare pointer, and the lists live until zelk_dns_cache_free destroys the map.
struct zelk_dns_cache_st {
	zelk_hashmap *entries;
	zelk_thread_mutex mutex;
};

using namespace zelk;

namespace
{

// One allocation: the fixed fields, then the host name that host points at.
struct dns_entry {
	const char *host;
	struct addrinfo *addrinfo;
	uint16_t port;
};

unsigned int hash_dns(const void *key)
{
	auto entry = static_cast<const dns_entry *>(key);
	unsigned int h = entry->port;
	for (auto p = reinterpret_cast<const unsigned char *>(entry->host); p && *p; p++)
		h = h * 101 + *p;
	return h;
}

int compare_dns(const void *a, const void *b)
{
	auto x = static_cast<const dns_entry *>(a), y = static_cast<const dns_entry *>(b);
	if (x->port != y->port)
		return x->port < y->port ? -1 : 1;
	return zelk_strcasecmp(x->host, y->host);
}

// The host name lies in the entry's own allocation, so it needs no free of its own.
void free_dns(void *p)
{
	auto entry = static_cast<dns_entry *>(p);
	freeaddrinfo(entry->addrinfo);
	zelk_free(entry);
}

// Locks for a scope, which covers the early returns of zelk_dns_cache_add; a copy would unlock
// twice, hence the deleted copies.
class cache_lock
{
      public:
	explicit cache_lock(zelk_dns_cache *cache) : m_(cache->mutex) { zelk_thread_mutex_lock(m_); }
	~cache_lock() { zelk_thread_mutex_unlock(m_); }
	cache_lock(const cache_lock &) = delete;
	cache_lock &operator=(const cache_lock &) = delete;

      private:
	zelk_thread_mutex m_;
};

// With the cache mutex held.
struct addrinfo *find(zelk_dns_cache *cache, const char *host, uint16_t port)
{
	// A key on the stack that borrows host: it serves the comparison only.
	dns_entry key = {host, nullptr, port};
	void *found;
	if (zelk_hashmap_get(cache->entries, &key, &found))
		return static_cast<dns_entry *>(found)->addrinfo;
	return nullptr;
}

} // namespace

int zelk_dns_cache_init(zelk_dns_cache **out)
{
	auto cache = static_cast<zelk_dns_cache *>(zelk_calloc(1, sizeof(zelk_dns_cache)));
	if (!cache)
		return ZELK_E_NO_MEMORY;
	cache->entries = zelk_hashmap_create(16, hash_dns, compare_dns);
	if (!cache->entries) {
		zelk_free(cache);
		return ZELK_E_NO_MEMORY;
	}
	// each entry is its own key and value: one destructor call per entry
	zelk_hashmap_set_key_destructor(cache->entries, free_dns);
	zelk_hashmap_set_value_destructor(cache->entries, nullptr);
	if (zelk_thread_mutex_init(&cache->mutex)) {
		zelk_hashmap_free(&cache->entries);
		zelk_free(cache);
		return ZELK_E_INVALID_VALUE;
	}
	*out = cache;
	return 0;
}

void zelk_dns_cache_free(zelk_dns_cache **cache)
{
	if (!cache || !*cache)
		return;
	zelk_thread_mutex_lock((*cache)->mutex);
	zelk_hashmap_free(&(*cache)->entries);
	zelk_thread_mutex_unlock((*cache)->mutex);
	zelk_thread_mutex_destroy(&(*cache)->mutex);
	xfree(*cache);
}

struct addrinfo *zelk_dns_cache_get(zelk_dns_cache *cache, const char *host, uint16_t port)
{
	if (!cache)
		return nullptr;
	struct addrinfo *list;
	{
		// The inner scope ends the lock before the debug output.
		cache_lock lock(cache);
		list = find(cache, host, port);
	}
	if (list) {
		if (zelk_ip_is_family(host, ZELK_NET_FAMILY_IPV6))
			zelk_debug_printf("Found dns cache entry [%s]:%d\n", host, port);
		else
			zelk_debug_printf("Found dns cache entry %s:%d\n", host, port);
	}
	return list;
}

int zelk_dns_cache_add(zelk_dns_cache *cache, const char *host, uint16_t port, struct addrinfo **list)
{
	if (!cache || !host || !list || !*list)
		return ZELK_E_INVALID_VALUE;

	cache_lock lock(cache);
	if (struct addrinfo *cached = find(cache, host, port)) {
		// First one in wins: the caller's list is freed and replaced by the stored one, unless it
		// is that very list, which must survive.
		if (cached != *list)
			freeaddrinfo(*list);
		*list = cached;
		return 0;
	}

	size_t hostlen = strlen(host);
	// For "example.com" the 11 characters and the terminator add 12 bytes behind the fixed fields.
	auto entry = static_cast<dns_entry *>(zelk_malloc(sizeof(dns_entry) + hostlen + 1));
	if (!entry)
		return ZELK_E_NO_MEMORY;
	char *copy = reinterpret_cast<char *>(entry + 1);
	memcpy(copy, host, hostlen + 1);
	entry->host = copy;
	entry->addrinfo = *list;
	entry->port = port;
	// On failure only the entry is freed, not with free_dns: the list still belongs to the caller,
	// who frees it.
	if (zelk_hashmap_put(cache->entries, entry, entry) < 0) {
		zelk_free(entry);
		return ZELK_E_NO_MEMORY;
	}
	return 0;
}
