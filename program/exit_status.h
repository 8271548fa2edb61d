// The run's exit status: every stage reports outcomes here, and the lowest code reported wins.
#pragma once

enum {
	EXIT_STATUS_SUCCESS = 0,
	EXIT_STATUS_FATAL = 1, // never recorded: the process ends at once
	EXIT_STATUS_PARSE_INIT = 2,
	EXIT_STATUS_IO = 3,
	EXIT_STATUS_NETWORK = 4,
	EXIT_STATUS_TLS = 5,
	EXIT_STATUS_AUTH = 6,
	EXIT_STATUS_PROTOCOL = 7,
	EXIT_STATUS_REMOTE = 8
};

// Records status when nothing is recorded yet (0) or when it is lower than the recorded value,
// compared unsigned, so 0 clears the record. Safe from any thread.
void set_exit_status(int status);
int get_exit_status();
