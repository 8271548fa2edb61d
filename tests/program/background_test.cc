// Going to the background when the child cannot report: the parent must never claim success.
// (The working paths are end-to-end cases: tests/program/cases/background_*.case.)
#include "background.h"
#include "options.h"

#include "tempdir.h"
#include "terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <thread>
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

// On a terminal the child gives up the terminal (its own session, /dev/null in place of the
// terminal's streams) but keeps a redirected standard error; the parent prints only the pid line
// and leaves with 0.
TEST(background, child_leaves_the_terminal)
{
	zelk_test::temp_dir dir;
	const std::string seen = dir.file("seen");
	zelk_test::terminal_options opts;
	opts.controlling = true;
	opts.stderr_to_pipe = true;
	auto run = zelk_test::run_on_terminal(opts, [&] {
		config.quiet = true;
		fork_to_background();
		struct stat err;
		fstat(2, &err);
		FILE *fp = fopen((seen + ".part").c_str(), "w");
		fprintf(fp, "tty %d %d %d, fifo %d, leader %d", isatty(0), isatty(1), isatty(2),
		        S_ISFIFO(err.st_mode), getsid(0) == getpid());
		fclose(fp);
		rename((seen + ".part").c_str(), seen.c_str());
		_exit(0);
		return std::string();
	});
	EXPECT_TRUE(run.ok()) << run.status;
	EXPECT_EQ(run.errors, "");
	unsigned long pid = 0;
	EXPECT_EQ(sscanf(run.output.c_str(), "Continuing in background, pid %lu.", &pid), 1) << run.output;
	EXPECT_EQ(run.output.find("Output will be written"), std::string::npos) << run.output;
	for (int i = 0; i < 500 && access(seen.c_str(), F_OK); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_EQ(zelk_test::temp_dir::read(seen), "tty 0 0 0, fifo 1, leader 1");
}

} // namespace
