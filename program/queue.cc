// Queueing of the user's URLs. Recursion is refused at start-up, so the recursive filters are
// not needed here yet.
#include "queue.h"

#include "blacklist.h"
#include "exit_status.h"
#include "host.h"
#include "job.h"
#include "options.h"
#include "run.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>

namespace
{

bool holds_exactly(const zelk_vector *list, const char *text)
{
	for (int i = 0, n = zelk_vector_size(list); i < n; i++)
		if (!zelk_strcmp(static_cast<const char *>(zelk_vector_get(list, i)), text))
			return true;
	return false;
}

class lock
{
      public:
	explicit lock(zelk_thread_mutex m) : m_(m) { zelk_thread_mutex_lock(m_); }
	~lock() { zelk_thread_mutex_unlock(m_); }
	lock(const lock &) = delete;
	lock &operator=(const lock &) = delete;

      private:
	zelk_thread_mutex m_;
};

// Written by queueing (the main and input threads), read by every request that answers a
// challenge.
std::shared_mutex user_hosts_mutex;
std::unordered_set<std::string> user_hosts;

void add_user_host(const char *host)
{
	std::string name(host ? host : "");
	{
		std::shared_lock<std::shared_mutex> seen(user_hosts_mutex);
		if (user_hosts.count(name))
			return;
	}
	std::lock_guard<std::shared_mutex> held(user_hosts_mutex);
	user_hosts.insert(std::move(name));
}

} // namespace

bool is_user_host(const char *host)
{
	if (!host)
		return false;
	std::string_view name(host);
	if (name.size() > 2 && name.front() == '[' && name.back() == ']')
		name = name.substr(1, name.size() - 2);
	std::shared_lock<std::shared_mutex> seen(user_hosts_mutex);
	return user_hosts.count(std::string(name)) > 0;
}

void user_hosts_clear()
{
	std::lock_guard<std::shared_mutex> held(user_hosts_mutex);
	user_hosts.clear();
}

void queue_url_from_local(const char *url, const zelk_iri *base, const char *encoding, int flags)
{
	zelk_iri *iri = zelk_iri_parse_base(base, url, encoding);
	if (!iri) {
		zelk_error_printf("Failed to parse URI '%s'\n", url);
		set_exit_status(EXIT_STATUS_PARSE_INIT);
		return;
	}
	if (!zelk_iri_supported(iri)) {
		zelk_error_printf("URI scheme not supported: '%s'\n", url);
		set_exit_status(EXIT_STATUS_PARSE_INIT);
		zelk_iri_free(&iri);
		return;
	}
	bool http_fallback = false;
	if (iri->scheme == ZELK_IRI_SCHEME_HTTP && config.https_enforce != HTTPS_ENFORCE_NONE) {
		zelk_iri_set_scheme(iri, ZELK_IRI_SCHEME_HTTPS);
		http_fallback = config.https_enforce == HTTPS_ENFORCE_SOFT;
	}

	lock held(downloader_mutex);
	blacklist_entry *entry = blacklist_add(iri);
	if (!entry) {
		// known already (or out of memory, when there is no entry to reuse either)
		if (flags & QUEUE_KNOWN_OK)
			entry = blacklist_get(iri);
		zelk_iri_free(&iri);
		if (!entry)
			return;
	}
	if (holds_exactly(config.exclude_domains, entry->iri->host)) {
		zelk_debug_printf("not requesting '%s'. (Exclude Domains)\n", entry->iri->safe_uri);
		return;
	}
	add_user_host(entry->iri->host);
	host *host = host_add(entry->iri);
	if (!host && !(host = host_get(entry->iri)))
		return;

	job job;
	job_init(&job, entry, http_fallback);
	if (config.spider || config.chunk_size || config.filter_mime_type ||
	    (config.timestamping && !config.if_modified_since))
		job.probe_with_head = true;
	if (config.auth_no_challenge) {
		job.challenges = config.default_challenges;
		job.owns_challenges = false;
	}
	if (!host_add_job(host, &job))
		job_free(&job);
}
