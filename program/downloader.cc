// Downloader threads. Fetching is not built yet: each job taken is reported and dropped.
#include "downloader.h"

#include "exit_status.h"
#include "host.h"
#include "job.h"
#include "options.h"
#include "run.h"

#include <atomic>

namespace
{

void drop_job(downloader *, job *job)
{
	zelk_error_printf("Downloading is not available yet: %s\n", job->iri ? job->iri->uri : "");
	set_exit_status(EXIT_STATUS_PARSE_INIT);
}

std::atomic<downloader_work_function> work{drop_job};

thread_local downloader *current;

} // namespace

downloader *downloader_current()
{
	return current;
}

void downloader_set_current(downloader *slot)
{
	current = slot;
}

void downloader_set_work_function(downloader_work_function fn)
{
	work = fn ? fn : drop_job;
}

void *downloader_thread(void *slot)
{
	auto dl = static_cast<downloader *>(slot);
	current = dl;
	zelk_thread_mutex_lock(main_mutex);
	// past the byte quota no job is taken: the main loop stops the run at its next wake-up
	while (!terminate && !(config.quota && config.quota <= quota.load())) {
		int64_t pause = 0;
		part *piece = nullptr;
		job *job = host_get_job(nullptr, &pause, &piece);
		if (!job) {
			// every change of the queues is signalled under main_mutex, which this thread
			// holds until the wait; a back-off ends on its own
			zelk_thread_cond_wait(worker_cond, main_mutex, pause > 0 ? pause : 0);
			continue;
		}
		dl->job = job;
		dl->part = piece;
		zelk_thread_mutex_unlock(main_mutex);
		work.load()(dl, job);
		zelk_thread_mutex_lock(main_mutex);
		dl->job = nullptr;
		dl->part = nullptr;
		host_remove_job(job->host, job);
		zelk_thread_cond_signal(main_cond);
	}
	zelk_thread_cond_signal(main_cond);
	zelk_thread_cond_signal(worker_cond);
	zelk_thread_mutex_unlock(main_mutex);
	return nullptr;
}
