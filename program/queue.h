// A URL given or found -> filters -> the known-URL set -> a job on its host.
#pragma once

#include "filter.h"
#include "zelk.h"

struct job;

// Flags of queue_url_from_remote: the URL comes from a redirect; it is a sitemap; it is not to
// be upgraded to https (the fall-back of an upgraded job); the no-parent rule is skipped.
enum { QUEUE_REDIRECT = 1, QUEUE_SITEMAP = 2, QUEUE_NO_HTTPS_ENFORCE = 4, QUEUE_NO_PARENT_CHECK = 8 };
// Flag of queue_url_from_local: a known URL is queued again with its entry.
enum { QUEUE_KNOWN_OK = 0x20 };

// Queues one URL the user gave (argument, input file or standard input) against base (or
// NULL), written in encoding. A URL that does not parse, or whose scheme is not supported, is
// reported and records exit status 2. Takes downloader_mutex.
void queue_url_from_local(const char *url, const zelk_iri *base, const char *encoding, int flags);

// Queues a URL found by the program (redirects, Link headers, robots.txt sitemaps, documents)
// for the referring job (NULL for none), url written in encoding; download_name is a name the
// document asks the file to be saved under, or NULL. Each refusal is logged and changes no exit
// status, except that a user's URL whose redirect leads nowhere records exit status 8. Takes
// downloader_mutex, then main_mutex to signal worker_cond; the caller holds neither.
void queue_url_from_remote(job *job, const char *encoding, const char *url, int flags,
                           const char *download_name);

// With hsts on and a rule in the HSTS store for the IRI's host and port, logs "HSTS in effect"
// and makes the IRI https (a default port becomes 443).
void test_modify_hsts(zelk_iri *iri);

// Whether host is that of one of the user's own URLs (an IPv6 address with or without its
// brackets): only those get the configured credentials. Safe from any thread.
bool is_user_host(const char *host);
// Forgets the user's hosts (at the end of a run).
void user_hosts_clear();
