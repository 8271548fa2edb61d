// Site statistics: one record per response, printed once at the end of the run.
#include "job.h"
#include "stats.h"

namespace
{

// Guards data.
zelk_thread_mutex mutex;
// Owns its entries: free_stats is set as the destructor and runs on them when the vector is freed.
zelk_vector *data;
FILE *fp;

// Also takes a half-filled entry from stats_site_add, whose unset texts are still NULL from
// zelk_calloc.
void free_stats(void *elem)
{
	site_stats_entry *e = static_cast<site_stats_entry *>(elem);
	zelk_free(e->url);
	zelk_free(e->content_type);
	zelk_free(e);
}

// Case does not matter, so "get" gives 1; a method such as PUT gives 0.
int method_number(const char *method)
{
	if (!zelk_strcasecmp_ascii(method, "GET"))
		return 1;
	if (!zelk_strcasecmp_ascii(method, "HEAD"))
		return 2;
	if (!zelk_strcasecmp_ascii(method, "POST"))
		return 3;
	return 0;
}

} // namespace

int site_stats_init(FILE *stream)
{
	if (zelk_thread_mutex_init(&mutex))
		return ZELK_E_NO_MEMORY;
	if (!(data = zelk_vector_create(8, nullptr))) {
		zelk_thread_mutex_destroy(&mutex);
		return ZELK_E_NO_MEMORY;
	}
	zelk_vector_set_destructor(data, free_stats);
	fp = stream;
	return 0;
}

// Frees the records, so site_stats_print has to run before it.
void site_stats_exit()
{
	zelk_vector_free(&data);
	zelk_thread_mutex_destroy(&mutex);
	fp = nullptr;
}

// Fills the entry without the lock and takes the mutex just for the append, so threads hold each
// other up as little as possible.
void stats_site_add(zelk_http_response *resp, void *)
{
	zelk_http_request *req = resp->req;
	const job *job = static_cast<const struct job *>(req->user_data);
	site_stats_entry *e = static_cast<site_stats_entry *>(zelk_calloc(1, sizeof(*e)));
	if (!e)
		return;
	// A response without a content type is kept with NULL there, but a copy that fails drops the
	// whole record.
	if (!(e->url = zelk_strdup(job->iri->safe_uri)) ||
	    (resp->content_type && !(e->content_type = zelk_strdup(resp->content_type)))) {
		free_stats(e);
		return;
	}
	e->method = static_cast<int8_t>(method_number(req->method));
	// A HEAD response carries no body, so its size is the announced content length instead of the
	// bytes received.
	e->size = e->method == 2 ? resp->content_length : resp->cur_downloaded;
	e->size_decompressed = resp->body ? static_cast<int64_t>(resp->body->length) : 0;
	e->request_start = req->request_start;
	e->response_end = resp->response_end;
	// Both times count from the start of the request: start 1000, first response 1040 and end 1250
	// give a response time of 40 and, in site_stats_print, a transfer time of 250.
	e->response_time = req->first_response_start - req->request_start;
	e->id = job->id;
	e->parent_id = job->parent_id;
	e->status = resp->code;
	e->encoding = resp->content_encoding;
	e->redirect = job->redirection_level != 0;
	e->last_modified = resp->last_modified;

	zelk_thread_mutex_lock(mutex);
	int rc = zelk_vector_add(data, e);
	zelk_thread_mutex_unlock(mutex);
	// The vector did not take the entry, so it is still this function's to free.
	if (rc < 0)
		free_stats(e);
}

void site_stats_print()
{
	bool csv = config.stats_site && config.stats_site->format == STATS_FORMAT_CSV;
	zelk_thread_mutex_lock(mutex);
	if (csv)
		zelk_fprintf(
		        fp,
		        "ID,ParentID,URL,Status,Link,Method,Size,SizeDecompressed,TransferTime,ResponseTime,"
		        "Encoding,Verification,Last-Modified,Content-Type\n");
	else
		zelk_fprintf(fp, "\nSite Statistics:\n  %6s %5s %6s %s\n", "Status", "ms", "Size", "URL");
	for (int i = 0, n = zelk_vector_size(data); i < n; i++) {
		const site_stats_entry *e = static_cast<const site_stats_entry *>(zelk_vector_get(data, i));
		long long transfer = e->response_end - e->request_start;
		if (!csv) {
			zelk_fprintf(fp, "  %6d %5lld %6lld %s\n", e->status, transfer, (long long)e->size,
			             e->url);
			continue;
		}
		csv_field url(e->url), type(e->content_type);
		// The order must match the header line above. The Link column is the inverse of redirect:
		// 1 for a direct response, 0 for one reached through a redirection.
		zelk_fprintf(fp, "%llu,%llu,%s,%d,%d,%d,%lld,%lld,%lld,%lld,%d,%d,%lld,%s\n",
		             (unsigned long long)e->id, (unsigned long long)e->parent_id, url.get(),
		             e->status, e->redirect ? 0 : 1, e->method, (long long)e->size,
		             (long long)e->size_decompressed, transfer, (long long)e->response_time,
		             e->encoding, e->verification, (long long)e->last_modified, type.get());
	}
	zelk_thread_mutex_unlock(mutex);
}
