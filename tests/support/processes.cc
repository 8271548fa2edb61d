/*
 * Forks all the children before waiting for the first, so that their work overlaps, and turns a
 * nonzero result into exit status 1.
 */
#include "processes.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <vector>

void zelk_test::run_in_processes(int n, const std::function<int(int)> &child)
{
	std::vector<pid_t> pids(n);
	for (int p = 0; p < n; p++) {
		pids[p] = fork();
		ASSERT_GE(pids[p], 0);
		// _exit keeps the child from running the exit handlers and flushing the stdio buffers it
		// inherited from the test.
		if (pids[p] == 0)
			_exit(child(p) ? 1 : 0);
	}
	for (pid_t pid : pids) {
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
}
