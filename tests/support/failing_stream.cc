/*
 * Serves a private copy of the data through glibc's fopencookie, which hands the copy to
 * close_source to delete on fclose.
 */
#include "failing_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace
{

struct source {
	std::string data;
	size_t pos = 0;
};

ssize_t read_source(void *cookie, char *buf, size_t size)
{
	auto s = static_cast<source *>(cookie);
	if (s->pos >= s->data.size()) {
		// Returning 0 would mean end of file; empty data fails on the very first read.
		errno = EIO;
		return -1;
	}
	size_t n = std::min(size, s->data.size() - s->pos);
	memcpy(buf, s->data.data() + s->pos, n);
	s->pos += n;
	return (ssize_t)n;
}

int close_source(void *cookie)
{
	delete static_cast<source *>(cookie);
	return 0;
}

} // namespace

FILE *zelk_test::open_failing_stream(const std::string &data)
{
	auto s = new source{data};
	FILE *fp = fopencookie(s, "r", {read_source, nullptr, nullptr, close_source});
	// Without a stream, close_source never runs.
	if (!fp)
		delete s;
	return fp;
}
