// Going to the background when the child cannot report: the parent must never claim success.
// (The working paths are end-to-end cases: tests/program/cases/background_*.case.)
#include "background.h"
#include "options.h"

#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

namespace
{

struct child_fault {
	const char *name;
	void (*hook)(background_report *report);
};

const child_fault faults[] = {
        {"ends before its report", [](background_report *) { _exit(0); }},
        {"names a log without a NUL",
         [](background_report *report) {
	         report->changed = 1;
	         memset(report->log_name, 'x', sizeof(report->log_name));
         }},
};

TEST(background_death, parent_fails_without_a_sound_report)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	zelk_test::temp_dir dir;
	// the child that has a log file to choose chooses one here
	char *cwd = getcwd(nullptr, 0);
	ASSERT_EQ(chdir(dir.path().c_str()), 0);
	for (const child_fault &f : faults) {
		SCOPED_TRACE(f.name);
		background_report_hook = f.hook;
		// the child that does report leaves at once rather than running the test on
		EXPECT_DEATH(
		        {
			        fork_to_background();
			        _exit(0);
		        },
		        "fake_fork\\(\\) failed");
	}
	background_report_hook = nullptr;
	ASSERT_EQ(chdir(cwd), 0);
	free(cwd);
}

} // namespace
