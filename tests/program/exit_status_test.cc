// The run's exit status: the lowest non-zero code reported wins, 0 clears it.
// test-labels: threads
#include "exit_status.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace
{

// Each test clears the shared status first, reports codes one after another or from eight threads
// at once, compares the one that is kept, and clears it again for whatever runs next.
TEST(exit_status, lowest_reported_wins)
{
	struct {
		const char *name;
		std::vector<int> reports;
		int kept;
	} cases[] = {
	        {"nothing", {}, 0},
	        {"one", {8}, 8},
	        {"lower wins", {8, 4, 6}, 4},
	        {"zero clears the preset", {2, 0}, 0},
	        {"zero then a code", {2, 0, 8}, 8},
	        {"negative is high unsigned", {3, -1}, 3},
	        {"negative kept until a code", {-1, 5}, 5},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		set_exit_status(0);
		for (int r : c.reports)
			set_exit_status(r);
		EXPECT_EQ(get_exit_status(), c.kept);
	}
	set_exit_status(0);
}

TEST(exit_status, reports_from_many_threads)
{
	set_exit_status(0);
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++)
		threads.emplace_back([t] {
			// The remainder runs from 0 to 5, so each thread reports 3 to 8, and 3 must win
			// however the threads interleave.
			for (int i = 0; i < 1000; i++)
				set_exit_status(3 + (t + i) % 6);
		});
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(get_exit_status(), 3);
	set_exit_status(0);
}

} // namespace
