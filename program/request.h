// Building the HTTP request for a job, and the pattern lists the response checks use.
#pragma once

#include "job.h"
#include "save.h"
#include "zelk.h"

#include <cstdint>

struct downloader;

// The request for the job's fetch of iri: method, resume and time-stamp headers, encodings,
// identification, Referer, part range, cookies, body and the user's headers, in that order.
// NULL when creation fails or a body file cannot be read (reported).
zelk_http_request *http_create_request(const zelk_iri *iri, job *job);
// Logs the attempt and sends the request for the slot's job (a part's: the slot's part) on the
// slot's connection, with a fresh download_context; the job's original_url becomes
// original_url. 0; -1 without a connection or a request; ZELK_E_OPEN_FILE when the body file
// cannot be read (reported, status 3): the job is to be dropped, not retried; the library's
// error from sending.
int http_send_request(const zelk_iri *iri, const zelk_iri *original_url, struct downloader *slot);
// Frees a request sent but never answered (its connection failed) with its download_context.
void http_discard_request(zelk_http_request **req);
// Answers the first Digest challenge, else the first Basic one, with the credentials
// choose_credentials picks for the request's host; user and password are the configured ones
// of that side (proxied: the proxy's). Adds nothing without a usable challenge.
void add_authorize_header(zelk_http_request *req, const zelk_vector *challenges, const char *user,
                          const char *password, int proxied);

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
// for a proxy the configured proxy ones (user, password); for a host the user named on the
// command line (user_host) the configured ones, falling back to its netrc entry when no user is
// set; any other host only gets its own netrc entry (or "default"), else nothing. The netrc
// file is loaded on first need, once, under netrc_mutex.
credential_choice choose_credentials(const zelk_vector *challenges, const char *host, bool user_host,
                                     const char *user, const char *password, bool proxied);
