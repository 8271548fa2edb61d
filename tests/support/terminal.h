// Runs code in a child process whose standard output is a pseudo-terminal of a set size.
#pragma once

#include <functional>
#include <string>

namespace zelk_test {

struct terminal_options {
	int cols = 80; // 0: standard output is a pipe, not a terminal
	int rows = 24;
	bool stderr_to_pipe = false; // else standard error is the same terminal (or pipe)
	// The terminal (cols > 0) becomes the child's controlling terminal and standard input, in
	// the line discipline's usual mode (echo on, lines edited) rather than raw.
	bool controlling = false;
	// Typed into the terminal once the output holds input_after (at once when it is empty); on
	// a controlling terminal, once echo is off as well (or 2 s later).
	std::string input{};
	std::string input_after{};
};

struct terminal_run {
	std::string output; // bytes the child wrote to standard output, unchanged (raw mode)
	std::string errors; // standard error, when it went to its own pipe
	std::string report; // what the body returned
	int status = -1;    // the child's wait status
	bool ok() const;    // the child ran the body and exited with 0 (and, under ASan, leaked nothing)
};

// The body runs in the child; its result comes back as report. Every wait is bounded.
terminal_run run_on_terminal(const terminal_options &opts, const std::function<std::string()> &body);

} // namespace zelk_test
