// Downloader threads: each takes jobs from the host queues until the run ends.
#pragma once

#include "zelk.h"

struct job;
struct part;

// One downloader thread's slot; main allocates max-threads of them, zeroed.
struct downloader {
	zelk_thread tid;
	struct job *job;            // the job of the request last sent, NULL between jobs
	zelk_http_connection *conn; // the open connection, NULL when none
	int id;
	// A fetch of one part keeps its part and mirror here, not in the job that several
	// threads may be fetching parts of at once.
	struct part *part;
	zelk_iri *mirror; // not owned: the Metalink description's mirror IRI connected to
};

// The slot of the calling downloader thread; NULL on any other thread.
downloader *downloader_current();
// Makes slot the calling thread's (the thread entry does this; tests too).
void downloader_set_current(downloader *slot);

// The thread entry; slot is the thread's downloader. Takes jobs until terminate is set,
// signalling main_cond after each and when it leaves.
void *downloader_thread(void *slot);

// What a thread does with a job it took. Until fetching is built the job is dropped with an
// error; tests put their own work here (NULL restores the default).
typedef void (*downloader_work_function)(downloader *dl, job *job);
void downloader_set_work_function(downloader_work_function fn);
