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

namespace
{

// Until the known-URL set exists, each user URL gets an entry of its own, kept here (under
// downloader_mutex) so that its IRI outlives the job.
zelk_vector *own_entries;

void free_entry(void *p)
{
	auto e = static_cast<blacklist_entry *>(p);
	zelk_iri_free(&e->iri);
	zelk_free(e->local_filename);
	zelk_free(e);
}

blacklist_entry *new_entry(zelk_iri *iri)
{
	if (!own_entries) {
		if (!(own_entries = zelk_vector_create(16, nullptr)))
			return nullptr;
		zelk_vector_set_destructor(own_entries, free_entry);
	}
	auto e = static_cast<blacklist_entry *>(zelk_calloc(1, sizeof(blacklist_entry)));
	if (!e)
		return nullptr;
	e->iri = iri;
	if (zelk_vector_add(own_entries, e) < 0) {
		zelk_free(e);
		return nullptr;
	}
	return e;
}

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

} // namespace

void queue_url_from_local(const char *url, const zelk_iri *base, const char *encoding, int flags)
{
	(void)flags; // every user URL gets its own entry for now, so none is known already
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
	if (holds_exactly(config.exclude_domains, iri->host)) {
		zelk_debug_printf("not requesting '%s'. (Exclude Domains)\n", iri->safe_uri);
		zelk_iri_free(&iri);
		return;
	}
	blacklist_entry *entry = new_entry(iri);
	if (!entry) {
		zelk_iri_free(&iri);
		return;
	}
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

void queue_free_entries()
{
	lock held(downloader_mutex);
	zelk_vector_free(&own_entries);
}
