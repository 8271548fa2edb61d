// A URL given or found -> filters -> the known-URL set -> a job on its host.
#include "queue.h"

#include "blacklist.h"
#include "exit_status.h"
#include "harvest.h"
#include "host.h"
#include "job.h"
#include "options.h"
#include "plugin_db.h"
#include "run.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unistd.h>
#include <unordered_set>
#include <utility>

namespace
{

bool holds_exactly(const zelk_vector *list, const char *text)
{
	for (int i = 0, n = zelk_vector_size(list); i < n; i++)
		if (!zelk_strcmp(static_cast<const char *>(zelk_vector_get(list, i)), text))
			return true;
	return false;
}

struct iri_deleter {
	// zelk_iri_free wants the address of a pointer; that of the by-value parameter will do, since
	// the unique_ptr gives up its own copy itself.
	void operator()(zelk_iri *iri) const { zelk_iri_free(&iri); }
};
using iri_holder = std::unique_ptr<zelk_iri, iri_deleter>;

struct char_deleter {
	// These texts come from zelk_malloc and zelk_strmemdup, so they go back through zelk_free and
	// not delete.
	void operator()(char *p) const { zelk_free(p); }
};
using text_holder = std::unique_ptr<char, char_deleter>;

// The plugins' verdict on a URL, released with the queueing.
struct verdict {
	// Zeroed before the filters run: without any decision there is no replacement URL, no name and
	// no flag.
	url_verdict v{};
	explicit verdict(const zelk_iri *iri) { plugin_db_forward_url(iri, &v); }
	~verdict() { plugin_db_forward_url_verdict_free(&v); }
	// A copy would release the same URL and name twice.
	verdict(const verdict &) = delete;
	verdict &operator=(const verdict &) = delete;
	// The replacement URL, taken over by the caller, or NULL.
	zelk_iri *take_iri()
	{
		zelk_iri *iri = v.alt_iri;
		// Cleared so that the destructor does not free what the caller now owns.
		v.alt_iri = nullptr;
		return iri;
	}
};

// The name is replaced under downloader_mutex while saving may read it elsewhere.
const char *local_name(const blacklist_entry *entry)
{
	return __atomic_load_n(&entry->local_filename, __ATOMIC_ACQUIRE);
}

bool file_exists(const char *name)
{
	// Anything at that path counts, a directory too; a NULL name counts as absent.
	return name && access(name, F_OK) == 0;
}

// Documents on disk are not read yet; level is the one their links would be queued at.
bool patterns_refuse_accept(const char *uri)
{
	// An unset list or regex restricts nothing. With both set the URL has to match both, since
	// failing either one refuses it.
	return (zelk_vector_size(config.accept) && !in_pattern_list(config.accept, uri)) ||
	       (config.accept_regex && !regex_match(uri, config.accept_regex));
}

bool patterns_refuse_reject(const char *uri)
{
	// The mirror of the accept test: one match, in the list or by the regex, is enough to refuse.
	return (zelk_vector_size(config.reject) && in_pattern_list(config.reject, uri)) ||
	       (config.reject_regex && regex_match(uri, config.reject_regex));
}

bool path_excluded(const zelk_iri *iri)
{
	return zelk_vector_size(config.directory_filters) &&
	       in_directory_pattern_list(config.directory_filters, iri->path);
}

bool wants_head_probe()
{
	// If-Modified-Since lets the GET itself report an unchanged file, so timestamping needs the
	// extra HEAD only without it.
	return config.spider || config.chunk_size || zelk_vector_size(config.filter_mime_type) ||
	       (config.timestamping && !config.if_modified_since);
}

void borrow_default_challenges(job *job)
{
	if (config.auth_no_challenge) {
		job->challenges = config.default_challenges;
		// Many jobs share the one configured list, so no job may own it.
		job->owns_challenges = false;
	}
}

// A user's URL whose redirect goes nowhere fetched nothing, which is no success.
void redirect_failed(const job *job, int flags)
{
	if ((flags & QUEUE_REDIRECT) && job && job->level == 0 && !job->is_robots_job)
		set_exit_status(EXIT_STATUS_REMOTE);
}

bool is_separator(char c)
{
	return c == '/' || c == '\\';
}

bool has_drive(const char *s)
{
	// Reading s[1] stays in bounds: it is reached only when s[0] is a letter, so at worst it is
	// the terminator.
	return ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) && s[1] == ':';
}

// After the drive letter and the last '/' or '\'.
const char *last_component(const char *s)
{
	// «C:a.txt» has no separator but still yields «a.txt». A text ending in a separator yields the
	// empty string.
	if (has_drive(s))
		s += 2;
	for (const char *p = s; *p; p++)
		if (is_separator(*p))
			s = p + 1;
	return s;
}

bool has_dotdot(const char *s)
{
	for (const char *p = s;; p++) {
		// s is the start of the current component and p its end. In «a/../b» the second '/' is at
		// 4 with s at 2, two dots, so true; «a..b» is one component of four characters and passes.
		// The terminator is tested like a separator, which catches a trailing «..».
		if (!*p || is_separator(*p)) {
			if (p - s == 2 && s[0] == '.' && s[1] == '.')
				return true;
			if (!*p)
				return false;
			s = p + 1;
		}
	}
}

// What of a document's download name may name the file: never a path that leaves the
// directory of the local name.
const char *usable_download_name(const char *name)
{
	// With DOWNLOAD_ATTR_USEPATH «docs/a.pdf» is kept whole, while «/docs/a.pdf» and «../a.pdf»
	// both shrink to «a.pdf». In other modes the directories are always dropped.
	if (config.download_attr == DOWNLOAD_ATTR_USEPATH && !is_separator(*name) && !has_drive(name) &&
	    !has_dotdot(name))
		return name;
	return last_component(name);
}

// Puts the document's download name in place of the last component of the entry's local name.
void apply_download_name(blacklist_entry *entry, const char *download_name)
{
	const char *old = local_name(entry);
	if (!download_name || !old)
		return;
	const char *value = usable_download_name(download_name);
	// no file name left in it: the local name stays
	const char *last = last_component(value);
	// Catches what usable_download_name lets through, such as «docs/» or «docs/.», which would
	// name a directory.
	if (!*last || !strcmp(last, ".") || !strcmp(last, ".."))
		return;
	zelk_debug_printf("Change local file name. %s -> %s\n", old, value);
	// Length of the directory part including its last separator. For «host/a/index.html» it is 7,
	// so «r.pdf» gives «host/a/r.pdf» in 7 + 5 + 1 bytes.
	size_t dir = 0;
	for (size_t i = 0; old[i]; i++)
		if (is_separator(old[i]))
			dir = i + 1;
	size_t n = strlen(value);
	text_holder name(static_cast<char *>(zelk_malloc(dir + n + 1)));
	if (!name)
		return;
	memcpy(name.get(), old, dir);
	memcpy(name.get() + dir, value, n + 1);
	blacklist_set_filename(entry, name.get());
}

// Steps 8 to 19 of a found URL, under downloader_mutex; iri is taken over.
void queue_found(job *job, const char *encoding, iri_holder iri, int flags, const char *download_name,
                 bool http_fallback, const verdict &verdict)
{
	mutex_lock held(downloader_mutex);

	// Judged before blacklist_add, so a URL refused for its host is not recorded and may still be
	// accepted when a page on another host links to it. URLs refused further down stay known and
	// are not considered again.
	if (config.recursive) {
		const char *reason = nullptr;
		if (!iri->host)
			reason = "missing ip/host/domain";
		else if (job && job->iri && zelk_strcmp(job->iri->host, iri->host)) {
			// Without host spanning a foreign host passes only through config.domains, to which
			// queue_url_from_local may add the user's own hosts; with spanning each host passes
			// unless it is excluded.
			if (!config.span_hosts) {
				if (!in_host_pattern_list(config.domains, iri->host))
					reason = "no host-spanning requested";
			} else if (in_host_pattern_list(config.exclude_domains, iri->host))
				reason = "domain explicitly excluded";
		}
		if (reason) {
			zelk_info_printf("URL '%s' not followed (%s)\n", iri->safe_uri, reason);
			return;
		}
	}

	// No entry means the URL is known already or memory ran out; the holder then frees the URL.
	blacklist_entry *entry = blacklist_add(iri.get());
	if (!entry)
		return;
	const zelk_iri *uri = iri.release(); // the entry's from here on
	const char *safe_uri = uri->safe_uri;

	apply_download_name(entry, download_name);

	if (config.recursive && !config.parent && !(flags & QUEUE_NO_PARENT_CHECK)) {
		// When a redirect leaves one of the starting points, its target becomes a starting point
		// as well; otherwise the links below the new location would fail matches_parent.
		if ((flags & QUEUE_REDIRECT) && job && is_parent(job->iri))
			add_parent(entry->iri);
		else if (!matches_parent(uri)) {
			zelk_info_printf("URL '%s' not followed (parent ascending not allowed)\n", safe_uri);
			return;
		}
	}

	// Runs after apply_download_name, so a plugin's name, or the redirecting URL's name for a
	// redirect, overrides the document's download name.
	if (!config.output_document) {
		if (verdict.v.alt_local_filename)
			blacklist_set_filename(entry, verdict.v.alt_local_filename);
		else if ((flags & QUEUE_REDIRECT) && !config.trust_server_names && job &&
		         job->blacklist_entry)
			blacklist_set_filename(entry, local_name(job->blacklist_entry));
	}
	if (!config.clobber && file_exists(local_name(entry))) {
		zelk_info_printf("URL '%s' not followed (file already exists)\n", safe_uri);
		// The lock is dropped first, so that parsing the file does not hold up other threads that
		// queue.
		held.release();
		// Level 0 means no limit. With a limit of 2, a job at level 1 still has the file parsed
		// and one at level 2 does not; page requisites allow one level more, so there level 2
		// passes too.
		if (config.recursive &&
		    (!config.level || !job ||
		     job->level < (config.page_requisites ? config.level + 1 : config.level)))
			// a redirect's target stands for the URL asked for, at its level
			parse_existing_file(job, entry, encoding,
			                    !job                       ? 0
			                    : (flags & QUEUE_REDIRECT) ? job->level
			                                               : job->level + 1);
		return;
	}

	// NULL here is taken to mean that the host exists already, and host_get then looks it up. A
	// new host cannot have robots rules yet, so they are checked only on the other branch.
	host *host = host_add(uri);
	if (host) {
		if (config.recursive) {
			if (!config.clobber && file_exists(local_name(entry))) {
				zelk_info_printf("URL '%s' not followed (file already exists)\n", safe_uri);
				return;
			}
			host_add_robotstxt_job(host, uri, encoding, http_fallback);
		}
	} else if (!(host = host_get(uri))) {
		zelk_error_printf("Failed to get '%s' from hosts\n", uri->host);
		return;
	} else if (const zelk_robots *robots = __atomic_load_n(&host->robots, __ATOMIC_ACQUIRE);
	           robots && uri->path && config.robots) {
		for (int i = 0, n = zelk_robots_get_path_count(robots); i < n; i++) {
			const zelk_text_span *p = zelk_robots_get_path(robots, i);
			// A rule starts with '/' and uri->path does not, hence the shift by one: «/private/»
			// compares 8 characters with «private/a.html» and matches. The rule «/» compares none
			// and so blocks the whole host. An empty rule has to be skipped, or len - 1 would wrap
			// around.
			if (p && p->len && !strncmp(p->p + 1, uri->path, p->len - 1)) {
				zelk_info_printf("URL '%s' not followed (disallowed by robots.txt)\n",
				                 safe_uri);
				return;
			}
		}
	}

	// Refuses without any request, even when a plugin accepted the URL. Without filter_urls the
	// same patterns merely lead to a type check further down.
	if (config.recursive && config.filter_urls) {
		if (patterns_refuse_accept(uri->uri)) {
			zelk_info_printf("URL '%s' not followed (doesn't match accept pattern)\n", safe_uri);
			return;
		}
		if (patterns_refuse_reject(uri->uri)) {
			zelk_info_printf("URL '%s' not followed (matches reject pattern)\n", safe_uri);
			return;
		}
		if (path_excluded(uri)) {
			zelk_info_printf("URL '%s' not followed (path excluded)\n", safe_uri);
			return;
		}
	}

	zelk_info_printf("Enqueue %s\n", safe_uri);
	// The parameter named job hides the type, hence the struct keyword.
	struct job new_job;
	job_init(&new_job, entry, http_fallback);
	if (job) {
		if (flags & QUEUE_REDIRECT) {
			// A redirect's target takes the place of the job that was redirected: same parent,
			// level and referer, so redirects use up no recursion depth. They are counted in
			// redirection_level instead.
			new_job.parent_id = job->parent_id;
			new_job.level = job->level;
			new_job.referer = job->referer;
			new_job.redirection_level = job->redirection_level + 1;
			new_job.original_url = job->iri;
			new_job.redirect_as_get = job->redirect_as_get;
			new_job.is_robots_job = job->is_robots_job;
			new_job.from_user = job->from_user;
		} else {
			// A link is a child of the page it was found on, one level deeper and with that page
			// as referer.
			new_job.parent_id = job->id;
			new_job.level = job->level + 1;
			new_job.referer = job->iri;
		}
	}
	// A plugin's acceptance spares the URL the pattern check, though wants_head_probe may still
	// ask for a HEAD.
	if (verdict.v.flags & URL_FLAG_ACCEPT)
		new_job.plugin_accepted = true;
	else if (config.recursive &&
	         (patterns_refuse_accept(uri->uri) || patterns_refuse_reject(uri->uri) || path_excluded(uri)))
		new_job.probe_with_head = new_job.needs_type_check = true;
	if (wants_head_probe())
		new_job.probe_with_head = true;
	borrow_default_challenges(&new_job);
	if (flags & QUEUE_SITEMAP)
		new_job.from_sitemap = true;

	// The job is freed here only when the host did not take it.
	if (!host_add_job(host, &new_job))
		job_free(&new_job);
	// Released before main_mutex is taken, so this function never holds the two together.
	held.release();
	// signalled under main_mutex, which an idle thread holds from its look at the queues until
	// its wait, so the wake-up cannot fall between the two
	zelk_thread_mutex_lock(main_mutex);
	zelk_thread_cond_signal(worker_cond);
	zelk_thread_mutex_unlock(main_mutex);
}

// Written by queueing (the main and input threads), read by every request that answers a
// challenge.
std::shared_mutex user_hosts_mutex;
// Hosts of the URLs the user gave, without brackets around an IPv6 address; a missing host is
// stored as the empty string.
std::unordered_set<std::string> user_hosts;

void add_user_host(const char *host)
{
	std::string name(host ? host : "");
	{
		// Hosts seen before need just the shared lock. Another thread may insert the same name
		// between the two locks, which is harmless because the set ignores duplicates.
		std::shared_lock<std::shared_mutex> seen(user_hosts_mutex);
		if (user_hosts.count(name))
			return;
	}
	std::lock_guard<std::shared_mutex> held(user_hosts_mutex);
	user_hosts.insert(std::move(name));
}

} // namespace

// Upgrades the URL in place. Both callers run it before their own https handling, so a URL
// upgraded here is no longer plain http there and gets no http fallback.
void test_modify_hsts(zelk_iri *iri)
{
	if (!config.hsts || !zelk_hsts_host_match(config.hsts_db, iri->host, iri->port))
		return;
	// A colon in the host marks an IPv6 address, printed in brackets to set it apart from the
	// port.
	if (strchr(iri->host, ':'))
		zelk_info_printf("HSTS in effect for [%s]:%hu\n", iri->host, iri->port);
	else
		zelk_info_printf("HSTS in effect for %s:%hu\n", iri->host, iri->port);
	zelk_iri_set_scheme(iri, ZELK_IRI_SCHEME_HTTPS);
}

bool is_user_host(const char *host)
{
	if (!host)
		return false;
	std::string_view name(host);
	// «[::1]» is looked up as «::1», the form in which queueing stores it.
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

// Takes a URL from the user: failing to parse it or an unsupported scheme sets the exit status,
// and the accept and reject patterns never drop it outright.
void queue_url_from_local(const char *url, const zelk_iri *base, const char *encoding, int flags)
{
	iri_holder iri(zelk_iri_parse_base(base, url, encoding));
	if (!iri) {
		zelk_error_printf("Failed to parse URI '%s'\n", url);
		set_exit_status(EXIT_STATUS_PARSE_INIT);
		return;
	}
	// The filters run before downloader_mutex is taken, so a slow plugin does not block the
	// downloaders. The verdict lives to the end of the function because its name and flags are
	// needed later.
	verdict verdict(iri.get());
	if (verdict.v.flags & URL_FLAG_REJECT)
		return;
	// The replacement goes through the scheme and HSTS checks below but is not shown to the
	// filters again.
	if (verdict.v.alt_iri)
		iri.reset(verdict.take_iri());
	if (!zelk_iri_supported(iri.get())) {
		zelk_error_printf("URI scheme not supported: '%s'\n", url);
		set_exit_status(EXIT_STATUS_PARSE_INIT);
		return;
	}
	bool http_fallback = false;
	if (iri->scheme == ZELK_IRI_SCHEME_HTTP)
		test_modify_hsts(iri.get());
	if (iri->scheme == ZELK_IRI_SCHEME_HTTP && config.https_enforce != HTTPS_ENFORCE_NONE) {
		zelk_iri_set_scheme(iri.get(), ZELK_IRI_SCHEME_HTTPS);
		// Soft enforcement lets the job fall back to http; any other enforcing mode leaves it at
		// https.
		http_fallback = config.https_enforce == HTTPS_ENFORCE_SOFT;
	}

	mutex_lock held(downloader_mutex);
	blacklist_entry *entry = blacklist_add(iri.get());
	if (entry)
		iri.release();
	else {
		// known already (or out of memory, when there is no entry to reuse either)
		if (flags & QUEUE_KNOWN_OK)
			entry = blacklist_get(iri.get());
		iri.reset();
		if (!entry)
			return;
	}
	zelk_iri *uri = entry->iri;

	if (config.recursive) {
		// An empty domain list stays empty. Otherwise the user's host joins it, so that links
		// leading back from another listed host are followed. The vector owns the copy unless
		// adding it failed.
		if (!config.span_hosts && zelk_vector_size(config.domains) &&
		    !holds_exactly(config.domains, uri->host)) {
			if (char *host = zelk_strdup(uri->host);
			    host && zelk_vector_add(config.domains, host) < 0)
				zelk_free(host);
		}
		if (!config.parent)
			add_parent(uri);
	}
	// Comes before add_user_host, so an excluded host does not become eligible for the configured
	// credentials.
	if (holds_exactly(config.exclude_domains, uri->host)) {
		zelk_debug_printf("not requesting '%s'. (Exclude Domains)\n", uri->safe_uri);
		return;
	}
	// only the user's own hosts get the configured credentials
	add_user_host(uri->host);
	if (verdict.v.alt_local_filename)
		blacklist_set_filename(entry, verdict.v.alt_local_filename);
	if (!config.clobber && file_exists(local_name(entry))) {
		held.release();
		if (config.recursive || config.page_requisites)
			parse_existing_file(nullptr, entry, nullptr, 0);
		return;
	}

	host *host = host_add(uri);
	if (host) {
		if (config.recursive)
			host_add_robotstxt_job(host, uri, encoding, http_fallback);
	} else if (!(host = host_get(uri))) {
		zelk_error_printf("Failed to get '%s' from hosts\n", uri->host);
		return;
	}

	job job;
	job_init(&job, entry, http_fallback);
	// Directory filters are not consulted here, unlike for a found URL.
	if (verdict.v.flags & URL_FLAG_ACCEPT)
		job.plugin_accepted = true;
	else if (config.recursive && (patterns_refuse_accept(uri->uri) || patterns_refuse_reject(uri->uri)))
		// fetched all the same when its type makes it a document to recurse into
		job.probe_with_head = job.needs_type_check = true;
	if (config.recursive)
		job.from_user = true;
	if (wants_head_probe())
		job.probe_with_head = true;
	borrow_default_challenges(&job);
	if (!host_add_job(host, &job))
		job_free(&job);
}

// Does its checks and runs the plugins without the lock, then queue_found takes over. A bad URL,
// too many redirects or an unsupported scheme count as a failed redirect; a plugin's refusal or
// https_only does not.
void queue_url_from_remote(job *job, const char *encoding, const char *url, int flags,
                           const char *download_name)
{
	text_holder cut;
	if (config.cut_url_get_vars) {
		if (const char *q = strchr(url, '?')) {
			cut.reset(zelk_strmemdup(url, (size_t)(q - url)));
			if (!cut)
				return;
			url = cut.get();
		}
	}
	iri_holder iri(zelk_iri_parse(url, encoding));
	if (!iri) {
		zelk_info_printf("Cannot resolve URI\n");
		redirect_failed(job, flags);
		return;
	}
	// With max_redirect at 2, jobs at redirection levels 0 and 1 may redirect and one at level 2
	// may not.
	if ((flags & QUEUE_REDIRECT) && job && job->redirection_level >= config.max_redirect) {
		zelk_info_printf("URL '%s' not followed (max redirections exceeded)\n", iri->safe_uri);
		redirect_failed(job, flags);
		return;
	}
	verdict verdict(iri.get());
	if (verdict.v.flags & URL_FLAG_REJECT) {
		zelk_info_printf("URL '%s' no followed (plugin verdict)\n", iri->safe_uri);
		return;
	}
	if (verdict.v.alt_iri) {
		zelk_debug_printf("Plugin changed IRI. %s -> %s\n", iri->safe_uri,
		                  verdict.v.alt_iri->safe_uri);
		iri.reset(verdict.take_iri());
	}
	if (!zelk_iri_supported(iri.get())) {
		zelk_info_printf("URL '%s' not followed (unsupported scheme)\n", iri->safe_uri);
		redirect_failed(job, flags);
		return;
	}
	if (iri->scheme == ZELK_IRI_SCHEME_HTTP)
		test_modify_hsts(iri.get());
	// Placed after HSTS but before enforcement, so under https_only a plain http URL is refused
	// rather than upgraded by https_enforce.
	if (config.https_only && iri->scheme != ZELK_IRI_SCHEME_HTTPS) {
		zelk_info_printf("URL '%s' not followed (https-only requested)\n", iri->safe_uri);
		return;
	}
	bool http_fallback = false;
	if (iri->scheme == ZELK_IRI_SCHEME_HTTP && config.https_enforce != HTTPS_ENFORCE_NONE &&
	    !(flags & QUEUE_NO_HTTPS_ENFORCE)) {
		zelk_iri_set_scheme(iri.get(), ZELK_IRI_SCHEME_HTTPS);
		http_fallback = config.https_enforce == HTTPS_ENFORCE_SOFT;
	}
	queue_found(job, encoding, std::move(iri), flags, download_name, http_fallback, verdict);
}
