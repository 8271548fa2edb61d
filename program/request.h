// Building the HTTP request for a job, and the pattern lists the response checks use.
#pragma once

#include "job.h"
#include "save.h"
#include "zelk.h"

#include <cstdint>

// The request for the job's fetch of iri: method, resume and time-stamp headers, encodings,
// identification, Referer, part range, cookies, body and the user's headers, in that order.
// NULL when creation fails or a body file cannot be read (reported).
zelk_http_request *http_create_request(const zelk_iri *iri, job *job);

// A zelk_vector_browse_fn over request headers (ctx an int64_t): at the header named exactly
// "Range" stores the number after «bytes=» and stops (1); 0 for any other header.
int get_requested_range(void *start, void *header);

// Whom to answer a challenge with. challenge is NULL when no header is to be sent.
struct credential_choice {
	const zelk_http_challenge *challenge; // borrowed from the list
	const char *user;                     // borrowed; NULL for none
	const char *password;                 // borrowed; NULL for none
};

// Picks the challenge to answer (the first Digest, else the first Basic) and the credentials:
// for a proxy the configured proxy ones; for a host the user named on the command line
// (user_host) the configured ones, falling back to its netrc entry when no user is set; any
// other host only gets its own netrc entry (or "default"), else nothing.
credential_choice choose_credentials(const zelk_vector *challenges, const char *host, bool user_host,
                                     bool proxied);
