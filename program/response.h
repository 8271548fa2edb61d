// Handling a response once its body is in: the output file's end, exit statuses, retries,
// redirects, HEAD probes, pieces, Metalink descriptions and the hand-off to the scanners.
#pragma once

#include "zelk.h"

// The next response on the connection, its body copy attached and its output file finished;
// NULL without a connection or when nothing could be read.
zelk_http_response *http_receive_response(zelk_http_connection *conn);
// Counts the response in the run's statistics.
void add_statistics(zelk_http_response *resp);
// 0 when the response goes on to one of the three steps below, 1 when its handling is done.
int process_response_header(zelk_http_response *resp);
void process_head_response(zelk_http_response *resp);
void process_response_part(zelk_http_response *resp);
void process_response(zelk_http_response *resp);

struct job;

// The URL a redirect leads to, resolved against the job's IRI into buf: with Link elements the
// first describedby Metalink link (with metalink), else the duplicate with the lowest pri (the
// first of equal ones), else the Location. NULL when there is none. *flags receives the
// queueing flags: QUEUE_REDIRECT, or 0 for a Metalink description.
const char *redirect_target(const zelk_http_response *resp, const job *job, zelk_buffer *buf, int *flags);
// Whether the last process_response_part on the calling thread ended its job (set finished).
// Several threads end parts of one job, so only this thread may remove it.
bool part_ended_job();
// The failures so far of the part the last process_response_part on the calling thread gave
// back for another try; 0 when it gave none back.
int part_failures();
