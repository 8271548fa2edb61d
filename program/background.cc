#include "background.h"

#include "log.h"
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

void (*background_report_hook)(background_report *report);

namespace
{

constexpr const char default_log[] = "zelk-log";

bool write_whole(int fd, const void *data, size_t size)
{
	auto p = static_cast<const char *>(data);
	while (size) {
		ssize_t n = write(fd, p, size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		size -= (size_t)n;
	}
	return true;
}

// Fills the report within the time limit; false when the pipe ends, fails or stays silent first.
bool read_report(int fd, background_report *report)
{
	auto p = reinterpret_cast<char *>(report);
	size_t got = 0;
	int64_t deadline = zelk_get_timemillis() + background_report_wait_ms;
	while (got < sizeof(*report)) {
		int64_t left = deadline - zelk_get_timemillis();
		if (left <= 0)
			return false;
		pollfd pfd = {fd, POLLIN, 0};
		int rc = poll(&pfd, 1, (int)left);
		if (rc < 0 && errno == EINTR)
			continue;
		if (rc <= 0)
			return false;
		ssize_t n = read(fd, p + got, sizeof(*report) - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		got += (size_t)n;
	}
	return true;
}

// Without a controlling terminal the child's reads and writes there would fail or stop it;
// redirected streams stay, so a document on standard output or piped input still work.
bool leave_terminals()
{
	int null_fd = -1;
	for (int fd = 0; fd <= 2; fd++) {
		if (!isatty(fd))
			continue;
		if (null_fd < 0 && (null_fd = open("/dev/null", O_RDWR | O_CLOEXEC)) < 0)
			return false;
		if (dup2(null_fd, fd) < 0) {
			close(null_fd);
			return false;
		}
	}
	if (null_fd >= 0)
		close(null_fd);
	return true;
}

// The log file: "zelk-log" unless one is set or quiet asks for none (server-response still
// wants one). The parent is told its name only when it was there to be emptied.
bool choose_log(background_report *report)
{
	if (config.output_file || (config.quiet && !config.server_response))
		return true;
	char *name = zelk_strdup(default_log);
	if (!name)
		return false;
	config.output_file = name;
	int fd = open(name, O_WRONLY | O_TRUNC | O_CLOEXEC);
	if (fd >= 0) {
		report->changed = 1;
		snprintf(report->log_name, sizeof(report->log_name), "%s", name);
		close(fd);
	}
	return true;
}

bool detach_and_report(int report_fd)
{
	background_report report = {};
	if (setsid() < 0 || !choose_log(&report) || !leave_terminals())
		return false;
	log_init();
	if (background_report_hook)
		background_report_hook(&report);
	return write_whole(report_fd, &report, sizeof(report));
}

} // namespace

int fake_fork_child(int report_fd)
{
	bool ok = detach_and_report(report_fd);
	close(report_fd);
	return ok ? 1 : -1;
}

void fake_fork(pid_t child, int report_fd)
{
	background_report report;
	bool ok = read_report(report_fd, &report);
	close(report_fd);
	if (!ok || (report.changed && !memchr(report.log_name, 0, sizeof(report.log_name))))
		return;
	printf("Continuing in background, pid %lu.\n", (unsigned long)child);
	if (report.changed)
		printf("Output will be written to %s.\n", report.log_name);
	fflush(stdout);
	// the child owns the run now: no exit handlers, store saves or plugin finalizers here
	_exit(0);
}

void fork_to_background()
{
	fflush(nullptr);
	int fds[2];
	pid_t pid = -1;
	if (pipe2(fds, O_CLOEXEC) == 0) {
		pid = fork();
		if (pid < 0) {
			close(fds[0]);
			close(fds[1]);
		}
	}
	if (pid == 0) {
		close(fds[0]);
		if (fake_fork_child(fds[1]) < 0) {
			fprintf(stderr, "fake_fork_child() failed\n");
			abort();
		}
		return;
	}
	if (pid > 0) {
		close(fds[1]);
		fake_fork(pid, fds[0]);
	}
	fprintf(stderr, "fake_fork() failed\n");
	abort();
}
