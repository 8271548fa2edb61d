// Detaching into the background: fork, then the child reports the log file it chose through a
// pipe; the parent prints the child's pid (and that log file) and exits with 0.
#pragma once

#include <sys/types.h>

// What the child sends its parent, whole and at once.
struct background_report {
	unsigned char changed; // 1: the child set the log file and log_name holds its name
	char log_name[261];    // NUL-terminated
};

// Returns only in the process that goes on working (the child). The parent exits with 0 inside it
// once the child has reported. A failure on either side prints "fake_fork() failed" or
// "fake_fork_child() failed" on standard error and aborts that process.
void fork_to_background();

// The child's side: a new session, the log file choice, terminals swapped for /dev/null, then
// the report on report_fd, which it closes. 1 when reported, -1 on a failure.
int fake_fork_child(int report_fd);

// The parent's side: waits (bounded) for the child's whole report on report_fd, prints the
// messages and exits with 0. Returns on a failure: the child ended or went silent first, or the
// report is malformed.
void fake_fork(pid_t child, int report_fd);

// How long the parent waits for the report, in milliseconds.
inline constexpr int background_report_wait_ms = 300000;

// Test seam: when set, the child calls it with its report just before sending it.
extern void (*background_report_hook)(background_report *report);
