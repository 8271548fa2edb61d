// End-to-end cases of zelk2 as data: a case file names the servers' resources, the run and what
// is expected of it (tests/program/cases/README.md documents the syntax). run_case() plays one
// in a fresh directory and lists every difference from what was expected.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zelk_test
{

struct case_outcome {
	std::vector<std::string> differences; // empty: the case holds
	std::string out, err;                 // of the last run
	int status = -1;                      // exit status, or 128 + signal
};

// Plays the case text with the program at binary (its path should end in "zelk2_noinstall").
// vars are further substitutions, e.g. {"{plugins}", DIR}.
case_outcome run_case(const std::string &text, const std::string &binary,
                      const std::map<std::string, std::string> &vars = {});

// True when the case's [run] holds "threads: yes" (it runs under ThreadSanitizer too).
bool case_marked_threads(const std::string &text);

} // namespace zelk_test
