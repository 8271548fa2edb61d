/*
 * Runs a function in a forked child whose output goes to a pseudo-terminal, or to a pipe when cols
 * is not positive. The string the function returns comes back through a pipe of its own, apart
 * from what it printed. The parent polls these sources, types the input once the awaited text has
 * appeared, and stops when all have ended or 60 seconds have passed. It then reaps the child,
 * whose exit status decides ok().
 */
#include "terminal.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace zelk_test {

bool terminal_run::ok() const
{
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

void write_all(int fd, const std::string &s)
{
	for (size_t off = 0; off < s.size();) {
		ssize_t n = write(fd, s.data() + off, s.size() - off);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		off += (size_t)n;
	}
}

} // namespace

terminal_run run_on_terminal(const terminal_options &opts, const std::function<std::string()> &body)
{
	terminal_run run;
	int out[2] = {-1, -1}, err[2] = {-1, -1}, rep[2];
	if (opts.cols > 0) {
		struct winsize ws = {};
		ws.ws_col = (unsigned short)opts.cols;
		ws.ws_row = (unsigned short)opts.rows;
		struct termios tio;
		// Raw mode keeps the terminal from turning "\n" into "\r\n" in the captured output; a
		// controlling terminal keeps its default modes, echo included.
		cfmakeraw(&tio);
		if (openpty(&out[0], &out[1], nullptr, opts.controlling ? nullptr : &tio, &ws) == -1)
			return run;
	} else if (pipe(out) == -1)
		return run;
	if (opts.stderr_to_pipe && pipe(err) == -1)
		return run;
	if (pipe(rep) == -1)
		return run;
	// Text still buffered at the fork would be copied into the child and show up in its captured
	// output.
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid == 0) {
		if (opts.controlling && opts.cols > 0) {
			// TIOCSCTTY needs a session leader without a controlling terminal, which setsid()
			// makes of the child.
			setsid();
			ioctl(out[1], TIOCSCTTY, 0);
			dup2(out[1], STDIN_FILENO);
		}
		dup2(out[1], STDOUT_FILENO);
		dup2(opts.stderr_to_pipe ? err[1] : out[1], STDERR_FILENO);
		for (int fd : {out[0], out[1], err[0], err[1], rep[0]})
			if (fd > STDERR_FILENO)
				close(fd);
		std::string report = body();
		fflush(stdout);
		fflush(stderr);
		write_all(rep[1], report);
		close(rep[1]);
#if defined(__SANITIZE_ADDRESS__)
		// _exit() skips the exit handlers, so leaks are checked for here; status 3 then makes ok()
		// false.
		if (__lsan_do_recoverable_leak_check())
			_exit(3);
#endif
		_exit(0);
	}
	// The parent has to drop its write ends, or the reads below would never meet the end of the
	// stream.
	close(out[1]);
	if (err[1] >= 0)
		close(err[1]);
	close(rep[1]);
	if (pid < 0) {
		for (int fd : {out[0], err[0], rep[0]})
			if (fd >= 0)
				close(fd);
		return run;
	}

	struct source {
		int fd;
		std::string *text;
	} sources[] = {{out[0], &run.output}, {err[0], &run.errors}, {rep[0], &run.report}};
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	bool typed = opts.input.empty() || opts.cols <= 0;
	for (;;) {
		if (!typed && run.output.find(opts.input_after) != std::string::npos) {
			// a password reader turns echo off after its prompt: type only then (2 s at most),
			// so that a reader that leaves echo on shows the text
			if (opts.controlling) {
				auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
				struct termios t;
				while (tcgetattr(out[0], &t) == 0 && (t.c_lflag & ECHO) &&
				       std::chrono::steady_clock::now() < until)
					usleep(5000);
			}
			write_all(out[0], opts.input);
			typed = true;
		}
		pollfd fds[3];
		int n = 0;
		for (auto &s : sources)
			if (s.fd >= 0)
				fds[n++] = {s.fd, POLLIN, 0};
		if (!n)
			break;
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		        deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0) {
			// Without the kill, waitpid() below would wait for a child that may never end.
			kill(pid, SIGKILL);
			break;
		}
		if (poll(fds, (nfds_t)n, (int)left.count()) < 0 && errno != EINTR)
			break;
		for (int i = 0; i < n; i++) {
			if (!fds[i].revents)
				continue;
			for (auto &s : sources) {
				if (s.fd != fds[i].fd)
					continue;
				char buf[65536];
				ssize_t k = read(s.fd, buf, sizeof(buf));
				if (k > 0)
					s.text->append(buf, (size_t)k);
				else if (k == 0 ||
				         errno != EINTR) { // a pty master reads EIO once the child is gone
					close(s.fd);
					// A source at -1 is left out of the next poll; the loop ends when none
					// remains.
					s.fd = -1;
				}
			}
		}
	}
	for (auto &s : sources)
		if (s.fd >= 0)
			close(s.fd);
	waitpid(pid, &run.status, 0);
	return run;
}

} // namespace zelk_test
