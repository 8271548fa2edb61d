// Processes that run one piece of work side by side, for tests of files shared between runs.
#pragma once

#include <functional>

namespace zelk_test
{

// Forks n children at once, each running child(i) for its index i and exiting with 0 when it
// returned 0, then waits for them all and expects each to have exited with 0.
void run_in_processes(int n, const std::function<int(int)> &child);

} // namespace zelk_test
