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
	int mirror_skip;  // mirrors passed over after failed parts, so the next try goes elsewhere
	// The request http_send_request sent last; the thread keeps it until it is answered, as a
	// failed connection leaves its unanswered requests to their sender.
	zelk_http_request *sent;
};

// The slot of the calling downloader thread; NULL on any other thread.
downloader *downloader_current();
// Makes slot the calling thread's (the thread entry does this; tests too).
void downloader_set_current(downloader *slot);

// The thread entry; slot is the thread's downloader. Takes jobs, connects, sends and receives
// until terminate is set, signalling main_cond after each job and when it leaves.
void *downloader_thread(void *slot);

// Connects the slot for its job: to iri, or for a part to one of the Metalink mirrors (iri
// then points to the mirror's). 0 or a negative library error code; refused connections and
// TLS failures block the host and record the exit status, unless retried.
int establish_connection(downloader *dl, zelk_iri **iri);
// Reuses the slot's connection when it goes to the IRI's scheme, host and port, else opens a
// new one. 0 or a negative library error code.
int try_connection(downloader *dl, const zelk_iri *iri);
// The failure of an https job upgraded from http; called without main_mutex.
void fallback_to_http(job *job);

// Tests of the main loop put their own work in place of fetching a job (NULL: fetch it).
typedef void (*downloader_work_function)(downloader *dl, job *job);
void downloader_set_work_function(downloader_work_function fn);
