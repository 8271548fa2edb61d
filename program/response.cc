// Response handling as far as it needs no saving: the response is read and its context
// finished; processing it is not built yet, so each response is reported and dropped.
#include "response.h"

#include "bar.h"
#include "downloader.h"
#include "exit_status.h"
#include "job.h"
#include "options.h"
#include "run.h"
#include "save.h"

#include <unistd.h>

zelk_http_response *http_receive_response(zelk_http_connection *conn)
{
	if (!conn)
		return nullptr;
	zelk_http_response *resp = zelk_http_get_response_cb(conn);
	if (!resp)
		return nullptr;
	auto ctx = static_cast<download_context *>(resp->req->body_user_data);
	if (ctx) {
		zelk_buffer_free(&resp->body);
		resp->body = ctx->body;
		ctx->body = nullptr;
		if (ctx->outfd >= 0) {
			close(ctx->outfd);
			ctx->outfd = -1;
		}
	}
	if (config.progress == PROGRESS_TYPE_BAR && ctx)
		bar_slot_deregister(ctx->progress_slot);
	if (resp->length_inconsistent)
		set_exit_status(EXIT_STATUS_PROTOCOL);
	zelk_free(ctx);
	resp->req->body_user_data = nullptr;
	return resp;
}

void add_statistics(zelk_http_response *) {}

int process_response_header(zelk_http_response *resp)
{
	auto job = static_cast<struct job *>(resp->req->user_data);
	zelk_error_printf("Response handling is not available yet: %s\n",
	                  job && job->iri ? job->iri->safe_uri : "");
	response_dropped = true;
	if (job)
		job->finished = true;
	// the next request of this thread must not go to a connection the server ends
	zelk_debug_printf("keep_alive=%d\n", resp->keep_alive);
	if (downloader *slot = downloader_current(); slot && !resp->keep_alive)
		zelk_http_close(&slot->conn);
	return 1;
}

void process_head_response(zelk_http_response *) {}

void process_response_part(zelk_http_response *) {}

void process_response(zelk_http_response *) {}
