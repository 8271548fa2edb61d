// Clock, sleep, glob prefixes and human-readable sizes.
#include "private.h"

#include <cerrno>
#include <glob.h>
#include <time.h>

// Reads the wall clock, sleeps, expands a glob prefix and formats sizes, with no state shared
// between the functions.
int64_t zelk_get_timemillis(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void zelk_millisleep(int ms)
{
	if (ms <= 0)
		return;
	struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000};
	// nanosleep stores the remaining time back into ts, so a signal resumes the sleep instead of
	// restarting it.
	while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
	}
}

// Only the first n bytes are the pattern; the rest is appended to the first match. NULL means no
// match or failure.
char *zelk_strnglob(const char *s, size_t n, int flags)
{
	char *pattern = zelk_strmemdup(s, n);
	if (!pattern)
		return nullptr;
	glob_t g;
	char *result = nullptr;
	if (glob(pattern, flags, nullptr, &g) == 0) {
		if (g.gl_pathc > 0)
			result = zelk_aprintf("%s%s", g.gl_pathv[0], s + n);
		globfree(&g);
	}
	zelk_free(pattern);
	return result;
}

char *zelk_human_readable(char *buf, size_t size, uint64_t n)
{
	static constexpr char units[] = "KMGTPEZY";
	if (n < 1024) {
		zelk_snprintf(buf, size, "%u ", (unsigned)n);
		return buf;
	}
	int i = 0;
	// 1572864 shifts once to 1536 and prints "1.50M"; the limit of 7 keeps i inside units.
	while (n >= 1048576 && i < 7) {
		n >>= 10;
		i++;
	}
	double x = (double)n / 1024.0;
	if (x < 1000.0)
		zelk_snprintf(buf, size, "%d.%02d%c", (int)x, (int)(x * 100) % 100, units[i]);
	else
		zelk_snprintf(buf, size, "%d%c", (int)(x + 0.5), units[i]);
	return buf;
}
