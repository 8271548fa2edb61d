// Server statistics: one entry per host, address and scheme, printed when first seen.
#include "stats.h"

namespace
{

// Guards hosts and the order of the entries written to fp.
zelk_thread_mutex mutex;
// A set of the servers already printed: each entry is stored as its own key and value, and the
// table owns it once zelk_hashmap_put succeeds.
zelk_hashmap *hosts;
FILE *fp;

// Hashes the same three fields that compare_host compares, so equal keys get equal hashes. Scheme
// 0, host "a" and address "1" give 97 * 101 + 49 = 9846. Host "a1" without an address gives 9846
// too, and compare_host tells the two apart.
uint32_t hash_host(const void *key)
{
	const server_stats_entry *e = static_cast<const server_stats_entry *>(key);
	uint32_t h = static_cast<uint32_t>(e->scheme);
	for (const char *p = e->host; p && *p; p++)
		h = h * 101 + static_cast<unsigned char>(*p);
	for (const char *p = e->ip; p && *p; p++)
		h = h * 101 + static_cast<unsigned char>(*p);
	return h;
}

int compare_host(const void *key1, const void *key2)
{
	const server_stats_entry *a = static_cast<const server_stats_entry *>(key1);
	const server_stats_entry *b = static_cast<const server_stats_entry *>(key2);
	if (int n = zelk_strcmp(a->host, b->host))
		return n;
	if (int n = zelk_strcmp(a->ip, b->ip))
		return n;
	return a->scheme - b->scheme;
}

// Serves as the table's key destructor and also frees entries that never got into the table.
void free_host_entry(void *key)
{
	server_stats_entry *e = static_cast<server_stats_entry *>(key);
	zelk_free(e->host);
	zelk_free(e->ip);
	zelk_free(e);
}

// -1 stands for unknown, as when there was no response, and prints as "-".
const char *on_off_unknown(int value)
{
	return value == 1 ? "On" : value == 0 ? "Off" : "-";
}

void print_server(const server_stats_entry *e, int hpkp, int hpkp_new, int hsts, int csp)
{
	const char *scheme = zelk_iri_scheme_get_name(e->scheme);
	if (config.stats_server && config.stats_server->format == STATS_FORMAT_CSV) {
		csv_field host(e->host ? e->host : ""), ip(e->ip ? e->ip : "");
		zelk_fprintf(fp, "%s,%s,%s,%d,%d,%d,%d\n", host.get(), ip.get(), scheme, hpkp, hpkp_new, hsts,
		             csp);
		return;
	}
	zelk_fprintf(fp, "  %s:\n", e->host ? e->host : "-");
	zelk_fprintf(fp, "    IP             : %s\n", e->ip ? e->ip : "-");
	zelk_fprintf(fp, "    Scheme         : %s\n", scheme);
	zelk_fprintf(fp, "    HPKP           : %s\n", hpkp_string(hpkp));
	zelk_fprintf(fp, "    HPKP New Entry : %s\n", on_off_unknown(hpkp_new));
	zelk_fprintf(fp, "    HSTS           : %s\n", on_off_unknown(hsts));
	zelk_fprintf(fp, "    CSP            : %s\n\n", on_off_unknown(csp));
}

} // namespace

int server_stats_init(FILE *stream)
{
	if (zelk_thread_mutex_init(&mutex))
		return ZELK_E_NO_MEMORY;
	if (!(hosts = zelk_hashmap_create(16, hash_host, compare_host))) {
		zelk_thread_mutex_destroy(&mutex);
		return ZELK_E_NO_MEMORY;
	}
	// Key and value are one block: the key destructor releases it once.
	zelk_hashmap_set_key_destructor(hosts, free_host_entry);
	zelk_hashmap_set_value_destructor(hosts, nullptr);
	fp = stream;
	// Installed last, when the mutex, the table and the stream are ready for a call.
	zelk_server_set_stats_callback(server_stats_add);
	return 0;
}

void server_stats_exit()
{
	// Removed first, so that no later event is sent to a freed table and a destroyed mutex.
	zelk_server_set_stats_callback(nullptr);
	zelk_hashmap_free(&hosts);
	zelk_thread_mutex_destroy(&mutex);
	fp = nullptr;
}

void server_stats_add(zelk_http_connection *conn, zelk_http_response *resp)
{
	zelk_tcp *tcp = zelk_http_get_tcp(conn);
	server_stats_entry *e = static_cast<server_stats_entry *>(zelk_calloc(1, sizeof(*e)));
	if (!e)
		return;
	const char *host = zelk_http_get_host(conn), *ip = zelk_tcp_get_ip(tcp);
	e->host = host ? zelk_strdup(host) : nullptr;
	e->ip = ip ? zelk_strdup(ip) : nullptr;
	e->scheme = zelk_http_get_scheme(conn);
	// A failed copy would look like a server without that field and be recorded under the wrong
	// key, so the entry is dropped.
	if ((host && !e->host) || (ip && !e->ip)) {
		free_host_entry(e);
		return;
	}

	zelk_thread_mutex_lock(mutex);
	// The look-up and the insertion share one lock; otherwise two threads meeting the same server
	// could both print it.
	if (zelk_hashmap_contains(hosts, e)) {
		zelk_thread_mutex_unlock(mutex);
		free_host_entry(e);
		return;
	}
	int hpkp_new = -1, hsts = -1, csp = -1;
	if (resp) {
		hpkp_new = resp->hpkp ? 1 : 0;
		hsts = resp->hsts;
		csp = resp->csp;
	}
	print_server(e, zelk_tcp_get_hpkp(tcp), hpkp_new, hsts, csp);
	// After a failed insertion the server is not remembered, so its next response prints it again.
	if (zelk_hashmap_put(hosts, e, e) < 0)
		free_host_entry(e);
	zelk_thread_mutex_unlock(mutex);
}
