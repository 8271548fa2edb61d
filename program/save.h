// Saving response bodies: the header and body callbacks, the output file and its directories,
// the transfer-rate limit and the saved file's metadata.
#pragma once

#include "zelk.h"

#include <cstddef>
#include <cstdint>

struct job;

// Per-request state, made when the request is sent and freed after its response.
struct download_context {
	struct job *job;
	zelk_buffer *body;       // the in-memory copy of the body, for the document parsers
	int64_t max_memory;      // limit of that copy; 0 for none (a piece, checked in memory)
	int64_t received;        // body bytes handed to get_body so far
	int outfd;               // the output file; negative when nothing is written
	int progress_slot;       // the receiving thread's bar slot
	int64_t limit_debt;      // bytes received beyond the rate budget
	int64_t limit_prev_time; // ms of the last rate-limit check
};

// A zelk_http_header_callback (ctx a download_context): decides whether and where the body
// is saved and opens the file into ctx->outfd. -1 when preparing the file failed.
int get_header(zelk_http_response *resp, void *ctx);
// A zelk_http_body_callback: writes the chunk, keeps the bounded memory copy, counts progress
// and holds the rate limit. -1 on a write failure.
int get_body(zelk_http_response *resp, void *ctx, const char *data, size_t length);
// Sleeps as long as the bytes just received put the thread over its share of limit-rate.
void limit_transfer_rate(download_context *ctx, size_t length);
