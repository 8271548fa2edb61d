// Downloader threads: each takes jobs from the host queues until the run ends.
#pragma once

#include "zelk.h"

struct job;
struct part;

// One downloader thread's slot; main allocates max-threads of them, zeroed.
struct downloader {
	zelk_thread tid;
	struct job *job;   // the job being worked on, NULL between jobs
	struct part *part; // its part when fetched in pieces
	int id;
};

// The thread entry; slot is the thread's downloader. Takes jobs until terminate is set,
// signalling main_cond after each and when it leaves.
void *downloader_thread(void *slot);

// What a thread does with a job it took. Until fetching is built the job is dropped with an
// error; tests put their own work here (NULL restores the default).
typedef void (*downloader_work_function)(downloader *dl, job *job);
void downloader_set_work_function(downloader_work_function fn);
