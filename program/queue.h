// A URL given or found -> filters -> the known-URL set -> a job on its host.
#pragma once

#include "zelk.h"

// Flag of queue_url_from_local: a known URL is queued again with its entry.
enum { QUEUE_KNOWN_OK = 0x20 };

// Queues one URL the user gave (argument, input file or standard input). A URL that does not
// parse, or whose scheme is not supported, is reported and records exit status 2.
void queue_url_from_local(const char *url, const zelk_iri *base, const char *encoding, int flags);

// Whether host is that of one of the user's own URLs (an IPv6 address with or without its
// brackets): only those get the configured credentials. Safe from any thread.
bool is_user_host(const char *host);
// Forgets the user's hosts (at the end of a run).
void user_hosts_clear();
