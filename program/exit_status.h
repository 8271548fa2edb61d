// The run's exit status: every stage reports its outcome here, and main returns what is kept.
#pragma once

enum {
	EXIT_STATUS_SUCCESS = 0,
	EXIT_STATUS_FATAL = 1, // never recorded: the process ends at once with it
	EXIT_STATUS_PARSE_INIT = 2,
	EXIT_STATUS_IO = 3,
	EXIT_STATUS_NETWORK = 4,
	EXIT_STATUS_TLS = 5,
	EXIT_STATUS_AUTH = 6,
	EXIT_STATUS_PROTOCOL = 7,
	EXIT_STATUS_REMOTE = 8
};

// Keeps status when none is kept yet (0) or when it is lower than the kept one, compared
// unsigned, so the lowest non-zero code reported wins and 0 clears the record. Safe from any
// thread.
void set_exit_status(int status);
int get_exit_status();
