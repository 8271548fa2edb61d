// The host table: per-server job queues with back-off, and the hand-out of jobs.
#pragma once

#include "zelk.h"

#include <cstdint>

struct job;
struct part;

// One scheme, host name and port, with the jobs queued for it. Every field is guarded by the
// host table's mutex.
struct host {
	char *name;             // owned copy of the IRI's host; part of the key
	struct job *robots_job; // owned; NULL unless the robots.txt job waits or runs
	zelk_robots *robots;    // owned; NULL until the robots.txt response is parsed
	zelk_list *jobs;        // job records, each a copy owned by the list
	int64_t retry_ts;       // paused until then (ms since the epoch); 0 not paused
	int qsize;              // jobs waiting here, the robots.txt job included
	int failures;           // consecutive
	int scheme;             // zelk_iri_scheme; part of the key
	uint16_t port;          // part of the key
	bool blocked : 1;       // no jobs handed out; they do not count in queue_size()
};

void host_init();
void host_exit();

// The new host of the IRI's scheme, host name and port; NULL when it exists already or memory
// runs out.
host *host_add(const zelk_iri *iri);
// The existing host, or NULL.
host *host_get(const zelk_iri *iri);
// Queues a copy of the whole record, which from then on is the job, and returns that copy;
// NULL when memory runs out (the caller's record keeps what it owns then).
job *host_add_job(host *host, const job *job);
// Queues the host's robots.txt job unless its URL cannot be made or is known already.
void host_add_robotstxt_job(host *host, const zelk_iri *base, const char *encoding, bool http_fallback);
// The next job for the calling thread, from this host only or, for NULL, from any; NULL for
// none. *pause gets the largest back-off left among what was skipped (ms, 0 for none); *part
// the part handed out with a job fetched in parts, else NULL.
job *host_get_job(host *host, int64_t *pause, part **part);
// Frees every job and unfinished part of the host held by the calling thread.
void host_release_jobs(host *host);
// Removes a finished job; the host's robots.txt job prunes the queue by its rules first.
void host_remove_job(host *host, job *job);

// Gives a failed part back for another fetch.
void host_release_part(part *part);
// Makes parts (a vector of part) the job's: the list itself when the job has none, else its
// parts appended, so that parts other threads still point to stay alive until job_free.
void host_add_parts(job *job, zelk_vector *parts);

void host_increase_failure(host *host);
void host_final_failure(host *host);
void host_reset_failure(host *host);

// Jobs waiting at hosts that are not blocked.
int queue_size();
bool queue_empty();
// Parts of the queued jobs, done or not.
int queue_parts();

void hosts_free();
void host_queue_free(host *host);

// Tests set the clock the back-off reads (ms since the epoch); NULL restores the wall clock.
void host_set_clock(int64_t (*now)());
