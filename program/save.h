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

// What prepare_file gives besides a descriptor: nothing saved (or a failure), and a body that
// is not to be written at all (filtered out, or a null device).
enum { PREPARE_FILE_NONE = -1, PREPARE_FILE_SKIP = -2 };

// Opens the output file of resp under fname in mode (O_TRUNC or O_APPEND, adjusted by the
// clobber, time-stamping and backup rules), after the filters, the quota and the directories.
// partial, for a 206, gets the existing file's first bytes (up to partial_limit). The name
// actually opened goes to *saved (a heap text, also after a failed open). A descriptor,
// PREPARE_FILE_NONE or PREPARE_FILE_SKIP. Names other than output-document came from a URL
// or a server and are never opened through a symbolic link.
int prepare_file(zelk_http_response *resp, const char *fname, int mode, const zelk_iri *iri,
                 const zelk_iri *original_url, bool ignore_patterns, zelk_buffer *partial,
                 int64_t partial_limit, char **saved, const char *path);

// Opens fname, or the name already in unique; on EISDIR (and on EEXIST with multiple) tries
// "name.N" (or "base_N.ext" with keep-extension) for N = 1 to 99998, writing each candidate
// into unique (size bytes). The descriptor, or -1 with errno.
int open_unique(const char *fname, int flags, int mode, bool multiple, char *unique, size_t size);
// open(2), with EACCES for an existing directory reported as EISDIR.
int wa_open(const char *fname, int flags, int mode);

// Creates the directories of path (all but its last component with all_but_last), moving a
// regular file that stands where a directory must be to "name.N". The first given bytes are
// the user's own (a directory prefix) and taken as they are; below them a component that is
// exactly ".." refuses the path: reported, exit status 3, nothing created, -1. Otherwise 0
// (other failures are reported and left to the open that follows).
int mkdir_path(const char *path, bool all_but_last, size_t given = 0);

// -1 when the file does not exist (or cannot be looked at).
int64_t get_file_size(const char *fname);
// Seconds since the epoch; 0 when unknown.
int64_t get_file_mtime(const char *fname);
// The "user.last_modified" attribute when present and not 0, else get_file_mtime.
int64_t get_file_lmtime(const char *fname);
// Modification time t (capped at 2147483647), access time now; nothing for a terminal.
void set_file_mtime(int fd, int64_t t);
bool is_file(const char *fname);
bool is_directory(const char *fname);

// The last pattern matching text decides; '!' negates; wildcards match without case.
bool check_mime_list(const zelk_vector *list, const char *text);
bool check_statuscode_list(const zelk_vector *list, const char *code);
bool check_status_code_list(const zelk_vector *list, uint16_t code);

// The saved file's attributes: MIME type, charset, origin and referrer URL and last_modified,
// written on its descriptor. -1 without a URL or descriptor, or when the file system keeps no
// attributes; 0 otherwise (single failures are ignored).
int set_file_metadata(const zelk_iri *origin, const zelk_iri *referrer, const char *mime_type,
                      const char *charset, int64_t modified, int fd);
// 0, or -1 with errno (ENOTSUP: no attributes on this file system).
int write_xattr_metadata(const char *name, const char *value, int fd);
// The value's length (NUL-terminated in value, cut to size - 1), or -1 with errno.
int read_xattr_metadata(const char *name, char *value, size_t size, int fd);
int write_xattr_last_modified(int64_t modified, int fd);

// The rate limiter's clock (ms) and sleep; tests drive their own. NULL restores the real ones.
struct rate_limit_clock {
	int64_t (*now_ms)();
	void (*sleep_ms)(int ms);
};
void set_rate_limit_clock(const rate_limit_clock *clock);
