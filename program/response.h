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
