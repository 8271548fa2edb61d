// Jobs, their pieces and the validation of downloaded files.
#pragma once

#include "zelk.h"

#include <atomic>
#include <cstdint>

struct host;
struct downloader;
struct blacklist_entry;

// Bits of part::flags. A done part keeps PART_IN_USE, so it is never handed out again.
enum { PART_IN_USE = 0x01, PART_DONE = 0x02 };
// With PART_DONE: the part gave up after tries failures, so its file cannot be completed.
enum { PART_FAILED = 0x04 };

// A byte range of a file still to fetch. The fetching thread marks it done or gives it back while
// hand-out reads the flags of the others under the host lock, hence the atomic.
struct part {
	int64_t position;
	int64_t length;
	int id;                 // piece number, from 1
	zelk_thread_id used_by; // 0 when free
	std::atomic<uint8_t> flags;
	// Failed fetches so far, bounded by tries; written by the fetching thread before it gives the
	// part back, read by the next one for its back-off.
	int failures;
	// Body bytes of the fetch under way, counted by the fetching thread. They go to the file
	// only: the digest is checked from the file, so a copy in memory would only cost a part's
	// size per thread.
	int64_t received;
	// 1 + the index of the mirror whose bytes a done part holds; for a part listed again after a
	// failed check, of the mirror whose bytes were wrong, passed over first. 0: none.
	int from_mirror;
};

// One URL to fetch. Queueing builds it on its stack and the host queue keeps a copy of the
// whole record, so it must stay copyable byte for byte.
struct job {
	zelk_iri *iri;          // not owned: the known-URL entry's IRI, or the mirror of a piece job
	zelk_iri *original_url; // not owned
	zelk_iri *referer;      // not owned; NULL for none
	zelk_metalink *metalink;
	zelk_vector *challenges; // owned only with owns_challenges
	zelk_vector *proxy_challenges;
	zelk_vector *parts;                      // of part; NULL when the file is not fetched in pieces
	struct host *host;                       // not owned
	struct blacklist_entry *blacklist_entry; // not owned
	char *saved_filename;
	// Per fetch; a job whose parts several threads fetch keeps these per downloader slot.
	struct part *part;
	struct downloader *downloader;
	zelk_thread_id used_by; // 0 when free
	int64_t id;
	int64_t parent_id;
	int64_t retry_ts; // ms since the epoch; not handed out before
	int level;
	int redirection_level;
	int auth_failures;
	int failures;
	// Not bit-fields: the thread holding the job sets finished without a lock while hand-out
	// reads in_use (under main_mutex, like every write of it) and the other flags.
	bool in_use;
	bool finished;
	bool owns_challenges : 1, from_sitemap : 1, is_robots_job : 1, probe_with_head : 1, from_user : 1,
	        plugin_accepted : 1;
	bool may_fall_back_to_http : 1, needs_type_check : 1, redirect_as_get : 1;
};

// Clears the record, or allocates a zeroed one for a NULL job (NULL when memory runs out), and
// gives it the entry, the entry's IRI, the fall-back flag and the next job number.
job *job_init(job *job, blacklist_entry *entry, bool http_fallback);
// Releases what the job owns; the record, its IRIs, host and entry stay.
void job_free(job *job);
// Rebuilds parts from the Metalink pieces without looking at any file. 0, or ZELK_E_NO_MEMORY.
int job_create_parts(job *job);

// 1 when the digest of the byte range of fd equals the piece's (ASCII case ignored), 0 when it
// differs, -1 when none could be computed (the piece has no digest, or hashing failed).
int check_piece_hash(const zelk_metalink_piece *piece, int fd, int64_t position, int64_t length);
// The same for a whole-file digest.
int check_file_fd(const zelk_metalink_hash *hash, int fd);

// Compares the file named by the job's Metalink description with it, truncating bytes past
// the described size. 1 when the file is complete and correct; 0 when parts now lists what
// must be fetched (at least one part), and for a job without a description (parts are then
// left alone); -1 when fetching pieces cannot make the file match (logged, naming the file)
// or memory runs out.
int job_validate_file(job *job);
