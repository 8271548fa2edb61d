// The host table: per-server job queues with back-off, and the hand-out of jobs.
#include "host.h"

#include "blacklist.h"
#include "exit_status.h"
#include "job.h"
#include "options.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace
{

// Guards the table, every host record, the parts' hand-out and the writes of qsize. Innermost:
// nothing else is locked while it is held.
zelk_thread_mutex hosts_mutex;
zelk_hashmap *hosts;
// Jobs waiting at hosts that are not blocked; the main loop reads it without the lock.
std::atomic<int> qsize;
// Parts of the queued jobs, done or not: a job in parts keeps as many threads busy as it has
// parts, so threads are started for them too. Written under the lock, read without it.
std::atomic<int> nparts;
int64_t (*clock_now)() = zelk_get_timemillis;

class hosts_lock
{
      public:
	hosts_lock() { zelk_thread_mutex_lock(hosts_mutex); }
	~hosts_lock() { zelk_thread_mutex_unlock(hosts_mutex); }
	hosts_lock(const hosts_lock &) = delete;
	hosts_lock &operator=(const hosts_lock &) = delete;
};

uint32_t host_hash(const void *key)
{
	auto h = static_cast<const host *>(key);
	uint32_t hash = h->port * 101u + (uint32_t)h->scheme;
	if (h->name)
		for (auto p = reinterpret_cast<const unsigned char *>(h->name); *p; p++)
			hash = hash * 101 + *p;
	return hash;
}

int host_compare(const void *key1, const void *key2)
{
	auto a = static_cast<const host *>(key1), b = static_cast<const host *>(key2);
	if (a->scheme != b->scheme)
		return (unsigned)a->scheme < (unsigned)b->scheme ? -1 : 1;
	if (int n = zelk_strcmp(a->name, b->name))
		return n;
	return a->port < b->port ? -1 : a->port > b->port;
}

void free_host_entry(void *key)
{
	auto h = static_cast<host *>(key);
	host_queue_free(h);
	zelk_robots_free(&h->robots);
	zelk_free(h->name);
	zelk_free(h);
}

// The key of an IRI's server; name is borrowed.
host key_of(const zelk_iri *iri)
{
	host key{};
	key.name = const_cast<char *>(iri->host);
	key.scheme = iri->scheme;
	key.port = iri->port;
	return key;
}

const char *job_uri(const job *j)
{
	if (j->iri)
		return j->iri->safe_uri;
	return j->metalink ? j->metalink->name : nullptr;
}

const char *metalink_name(const job *j)
{
	return j->metalink && j->metalink->name ? j->metalink->name : "";
}

const char *job_filename(const job *j)
{
	// the entry may be shared with a job on another thread that renames its file
	return j->blacklist_entry ? __atomic_load_n(&j->blacklist_entry->local_filename, __ATOMIC_ACQUIRE)
	                          : nullptr;
}

// Counts one job more (n = 1) or less (n = -1) at the host.
void count_jobs(host *h, int n)
{
	h->qsize += n;
	if (!h->blocked)
		qsize += n;
}

void block(host *h, const char *caller)
{
	if (h->blocked)
		return;
	h->blocked = true;
	qsize -= h->qsize;
	zelk_debug_printf("%s: qsize=%d\n", caller, qsize.load());
}

// The walk stops at the node that was last when it began, so fn may remove the node it gets.
template <class F> void for_each_job(host *h, F fn)
{
	job *last = static_cast<job *>(zelk_list_getlast(h->jobs));
	for (job *j = static_cast<job *>(zelk_list_getfirst(h->jobs)); j;) {
		job *next = j == last ? nullptr : static_cast<job *>(zelk_list_getnext(j));
		if (fn(j))
			return;
		j = next;
	}
}

struct search {
	int64_t now; // 0 until a back-off needs it: most calls never read the clock
	int64_t pause;
	zelk_thread_id self;
	struct part *part;
	job *found;
};

// The time left until ts, which is 0 or ms since the epoch.
int64_t left_until(search &s, int64_t ts)
{
	if (!ts)
		return 0;
	if (!s.now)
		s.now = clock_now();
	return ts - s.now;
}

// The job's first free part, marked for the caller; NULL when all are taken.
part *take_part(job *j, const search &s)
{
	for (int i = 0, n = zelk_vector_size(j->parts); i < n; i++) {
		auto p = static_cast<part *>(zelk_vector_get(j->parts, i));
		if (p->flags.load() & PART_IN_USE)
			continue;
		p->flags.fetch_or(PART_IN_USE);
		p->used_by = s.self;
		zelk_debug_printf("dequeue chunk %d/%d %s\n", i + 1, n, metalink_name(j));
		return p;
	}
	return nullptr;
}

// The next job of one host for the caller, or NULL; widens s.pause by what it skips.
job *search_host(host *h, search &s)
{
	if (h->blocked) {
		zelk_debug_printf("host %s is blocked (qsize=%d)\n", h->name, h->qsize);
		return nullptr;
	}
	if (int64_t left = left_until(s, h->retry_ts); left > 0) {
		zelk_debug_printf("host %s is paused %lldms\n", h->name, (long long)left);
		s.pause = std::max(s.pause, left);
		return nullptr;
	}
	if (job *robots = h->robots_job) {
		if (robots->in_use) {
			zelk_debug_printf("robot job still in progress\n");
			return nullptr;
		}
		robots->in_use = robots->finished = true;
		robots->used_by = s.self;
		zelk_debug_printf("host %s dequeue robot job\n", h->name);
		return robots;
	}

	job *found = nullptr;
	for_each_job(h, [&](job *j) {
		if (j->parts) {
			if ((s.part = take_part(j, s)))
				found = j;
			return found != nullptr;
		}
		if (j->in_use)
			return false;
		if (int64_t left = left_until(s, j->retry_ts); left > 0) {
			s.pause = std::max(s.pause, left);
			return false;
		}
		j->in_use = j->finished = true;
		j->used_by = s.self;
		j->part = nullptr;
		zelk_debug_printf("dequeue job %s\n", job_uri(j));
		found = j;
		return true;
	});
	return found;
}

int search_entry(void *ctx, const void *key, void *)
{
	auto s = static_cast<search *>(ctx);
	s->found = search_host(static_cast<host *>(const_cast<void *>(key)), *s);
	return s->found != nullptr;
}

// Drops the queued jobs that the host's robots.txt disallows, sparing the user's and the
// sitemaps' URLs.
void prune(host *h)
{
	const zelk_robots *robots = h->robots;
	int rules = zelk_vector_size(robots->paths);
	for_each_job(h, [&](job *j) {
		if (j->from_user || j->from_sitemap)
			return false;
		const char *path = j->iri && j->iri->path ? j->iri->path : "";
		for (int i = 0; i < rules; i++) {
			auto rule = static_cast<const zelk_text_span *>(zelk_vector_get(robots->paths, i));
			if (!rule || !rule->p || rule->len == 0 || strncmp(rule->p + 1, path, rule->len - 1))
				continue;
			zelk_info_printf("URL '%s' not followed (disallowed by robots.txt)\n", job_uri(j));
			job_free(j);
			zelk_list_remove(&h->jobs, j);
			count_jobs(h, -1);
			break;
		}
		return false;
	});
}

} // namespace

void host_init()
{
	zelk_thread_mutex_init(&hosts_mutex);
}

void host_exit()
{
	zelk_thread_mutex_destroy(&hosts_mutex);
}

host *host_add(const zelk_iri *iri)
{
	hosts_lock lock;
	if (!hosts) {
		if (!(hosts = zelk_hashmap_create(16, host_hash, host_compare)))
			return nullptr;
		zelk_hashmap_set_key_destructor(hosts, free_host_entry);
		zelk_hashmap_set_value_destructor(hosts, nullptr);
	}
	host key = key_of(iri);
	if (zelk_hashmap_contains(hosts, &key))
		return nullptr;

	auto h = static_cast<host *>(zelk_calloc(1, sizeof(host)));
	if (!h)
		return nullptr;
	h->name = zelk_strdup(iri->host ? iri->host : "");
	h->scheme = iri->scheme;
	h->port = iri->port;
	if (!h->name || zelk_hashmap_put(hosts, h, h) < 0) {
		zelk_free(h->name);
		zelk_free(h);
		return nullptr;
	}
	return h;
}

host *host_get(const zelk_iri *iri)
{
	// Queueing and the mirror connections of downloader threads both add hosts.
	hosts_lock lock;
	host key = key_of(iri);
	void *found = nullptr;
	if (!hosts || !zelk_hashmap_get(hosts, &key, &found))
		return nullptr;
	return static_cast<host *>(found);
}

job *host_add_job(host *host, const job *job)
{
	if (job->blacklist_entry)
		zelk_debug_printf("%s: job fname %s\n", "host_add_job", job_filename(job));

	hosts_lock lock;
	auto copy = static_cast<struct job *>(zelk_list_append(&host->jobs, job, sizeof *job));
	if (!copy)
		return nullptr;
	count_jobs(host, 1);
	nparts += zelk_vector_size(copy->parts);
	copy->host = host;
	zelk_debug_printf("%s: %p %s\n", "host_add_job", (void *)copy, job_uri(copy));
	zelk_debug_printf("%s: qsize %d host-qsize=%d\n", "host_add_job", qsize.load(), host->qsize);
	return copy;
}

void host_add_robotstxt_job(host *host, const zelk_iri *base, const char *encoding, bool http_fallback)
{
	zelk_iri *iri = zelk_iri_parse_base(base, "/robots.txt", encoding);
	if (!iri)
		return;
	blacklist_entry *entry = blacklist_add(iri);
	if (!entry) {
		zelk_iri_free(&iri);
		return;
	}
	job *job = job_init(nullptr, entry, http_fallback);
	if (!job)
		return;
	job->host = host;
	job->is_robots_job = true;

	hosts_lock lock;
	host->robots_job = job;
	count_jobs(host, 1);
	zelk_debug_printf("%s: %p %s\n", "host_add_robotstxt_job", (void *)job, job_uri(job));
	zelk_debug_printf("%s: qsize %d host-qsize=%d\n", "host_add_robotstxt_job", qsize.load(),
	                  host->qsize);
}

job *host_get_job(host *host, int64_t *pause, part **part)
{
	search s{0, 0, zelk_thread_self(), nullptr, nullptr};
	{
		hosts_lock lock;
		if (host)
			s.found = search_host(host, s);
		else if (hosts)
			zelk_hashmap_browse(hosts, search_entry, &s);
	}
	*pause = s.pause;
	*part = s.found ? s.part : nullptr;
	return s.found;
}

void host_release_jobs(host *host)
{
	if (!host)
		return;
	hosts_lock lock;
	zelk_thread_id me = zelk_thread_self();
	if (job *robots = host->robots_job; robots && robots->in_use && robots->used_by == me) {
		robots->in_use = robots->finished = false;
		robots->used_by = 0;
		zelk_debug_printf("released robots.txt job\n");
	}
	for_each_job(host, [&](job *j) {
		if (!j->parts) {
			if (j->in_use && j->used_by == me) {
				j->in_use = j->finished = false;
				j->used_by = 0;
				zelk_debug_printf("released job %s\n", job_uri(j));
			}
			return false;
		}
		for (int i = 0, n = zelk_vector_size(j->parts); i < n; i++) {
			auto p = static_cast<part *>(zelk_vector_get(j->parts, i));
			if (p->used_by != me || (p->flags.load() & (PART_IN_USE | PART_DONE)) != PART_IN_USE)
				continue;
			p->flags.fetch_and((uint8_t)~PART_IN_USE);
			p->used_by = 0;
			zelk_debug_printf("released chunk %d/%d %s\n", i + 1, n, job_filename(j));
		}
		return false;
	});
}

void host_remove_job(host *host, job *job)
{
	hosts_lock lock;
	zelk_debug_printf("%s: %p\n", "_host_remove_job", (void *)job);
	if (job == host->robots_job) {
		// With robots off the rules are still fetched, but they drop nothing.
		if (host->robots && config.robots)
			prune(host);
		job_free(job);
		zelk_free(job);
		host->robots_job = nullptr;
	} else {
		nparts -= zelk_vector_size(job->parts);
		job_free(job);
		zelk_list_remove(&host->jobs, job);
	}
	count_jobs(host, -1);
	zelk_debug_printf("%s: qsize=%d host->qsize=%d\n", "host_remove_job", qsize.load(), host->qsize);
}

void host_release_part(part *part)
{
	hosts_lock lock;
	part->used_by = 0;
	part->flags.fetch_and((uint8_t)~PART_IN_USE);
}

void host_add_parts(job *job, zelk_vector *parts)
{
	hosts_lock lock;
	nparts += zelk_vector_size(parts);
	if (!job->parts) {
		job->parts = parts;
		return;
	}
	for (int i = 0, n = zelk_vector_size(parts); i < n; i++)
		// out of memory the program has ended already
		zelk_vector_add(job->parts, zelk_vector_get(parts, i));
	zelk_vector_set_destructor(parts, nullptr);
	zelk_vector_free(&parts);
}

void host_increase_failure(host *host)
{
	hosts_lock lock;
	host->failures++;
	host->retry_ts = clock_now() + host->failures * 1000LL;
	zelk_debug_printf("%s: %s failures=%d\n", "host_increase_failure", host->name, host->failures);
	// the jobs it still holds are given up: the run must not end as a success
	if (config.tries && host->failures >= config.tries) {
		block(host, "host_increase_failure");
		set_exit_status(EXIT_STATUS_NETWORK);
	}
}

void host_final_failure(host *host)
{
	hosts_lock lock;
	block(host, "host_final_failure");
}

void host_reset_failure(host *host)
{
	hosts_lock lock;
	host->failures = 0;
	host->retry_ts = 0;
	if (host->blocked) {
		host->blocked = false;
		qsize += host->qsize;
		zelk_debug_printf("%s: qsize=%d\n", "host_reset_failure", qsize.load());
	}
}

int queue_parts()
{
	return nparts.load();
}

int queue_size()
{
	int n = qsize.load();
	zelk_debug_printf("%s: qsize=%d\n", "queue_size", n);
	return n;
}

bool queue_empty()
{
	return qsize.load() == 0;
}

void hosts_free()
{
	zelk_hashmap *table;
	{
		hosts_lock lock;
		table = hosts;
		hosts = nullptr;
	}
	// The entries' destructor takes the lock itself.
	zelk_hashmap_free(&table);
}

void host_queue_free(host *host)
{
	hosts_lock lock;
	for_each_job(host, [](job *j) {
		nparts -= zelk_vector_size(j->parts);
		job_free(j);
		return false;
	});
	zelk_list_free(&host->jobs);
	if (host->robots_job) {
		job_free(host->robots_job);
		zelk_free(host->robots_job);
		host->robots_job = nullptr;
	}
	if (!host->blocked)
		qsize -= host->qsize;
	host->qsize = 0;
}

void host_set_clock(int64_t (*now)())
{
	clock_now = now ? now : zelk_get_timemillis;
}
