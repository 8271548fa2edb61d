// A URL given or found -> filters -> the known-URL set -> a job on its host.
#pragma once

#include "zelk.h"

// Flag of queue_url_from_local: a known URL is queued again with its entry.
enum { QUEUE_KNOWN_OK = 0x20 };

// Queues one URL the user gave (argument, input file or standard input). A URL that does not
// parse, or whose scheme is not supported, is reported and records exit status 2.
void queue_url_from_local(const char *url, const zelk_iri *base, const char *encoding, int flags);

// With hsts on and a rule in the HSTS store for the IRI's host and port, logs "HSTS in effect"
// and makes the IRI https (a default port becomes 443).
void test_modify_hsts(zelk_iri *iri);
