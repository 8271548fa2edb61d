// Line reader, readiness waits, whole-file reader, truncation and the locked file update.
#include "private.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

using namespace zelk;

namespace
{

// The line reader keeps its read-ahead (offset, length) in the last 16 bytes of the caller's
// buffer; one byte more stays free for the NUL after the data.
constexpr size_t initial_line_buffer = 10240;
constexpr size_t state_size = 16;
constexpr size_t reserved = state_size + 1;

struct read_ahead {
	uint64_t offset, length;
};

read_ahead load_state(const char *buf, size_t size)
{
	read_ahead st;
	memcpy(&st, buf + size - state_size, sizeof(st));
	return st;
}

void store_state(char *buf, size_t size, read_ahead st)
{
	memcpy(buf + size - state_size, &st, sizeof(st));
}

template <class Read> int64_t getline_internal(char **bufp, size_t *sizep, Read &&read_source)
{
	if (!bufp || !sizep)
		return ZELK_E_INVALID_VALUE;

	size_t length = 0;
	if (!*bufp || !*sizep) {
		auto fresh = static_cast<char *>(zelk_calloc(initial_line_buffer, 1));
		if (!fresh)
			return ZELK_E_NO_MEMORY;
		*bufp = fresh;
		*sizep = initial_line_buffer;
	} else {
		char *buf = *bufp;
		read_ahead st = load_state(buf, *sizep);
		if (st.length) {
			char *ahead = buf + st.offset;
			if (auto nl = static_cast<char *>(memchr(ahead, '\n', st.length))) {
				size_t n = (size_t)(nl - ahead);
				*nl = 0;
				if (st.offset)
					memmove(buf, ahead, n + 1);
				st.offset += n + 1;
				st.length -= n + 1;
				store_state(buf, *sizep, st);
				return (int64_t)n;
			}
			if (st.offset)
				memmove(buf, ahead, st.length);
			length = st.length;
			store_state(buf, *sizep, {0, 0});
		} else {
			*buf = 0;
		}
	}

	ssize_t n;
	for (;;) {
		if (length >= *sizep - reserved) {
			size_t size = *sizep;
			if (size > SIZE_MAX / 2)
				return ZELK_E_NO_MEMORY;
			auto grown = static_cast<char *>(zelk_realloc(*bufp, size * 2));
			if (!grown) {
				// keep the partial line as read-ahead, so that a retry goes on with it
				store_state(*bufp, size, {0, length});
				return ZELK_E_NO_MEMORY;
			}
			memcpy(grown + size * 2 - state_size, grown + size - state_size, state_size);
			*bufp = grown;
			*sizep = size * 2;
		}
		char *buf = *bufp;
		n = read_source(buf + length, *sizep - length - reserved);
		if (n <= 0)
			break;
		char *fresh = buf + length;
		length += (size_t)n;
		if (auto nl = static_cast<char *>(memchr(fresh, '\n', (size_t)n))) {
			*nl = 0;
			size_t line = (size_t)(nl - buf);
			store_state(buf, *sizep, {line + 1, length - line - 1});
			return (int64_t)line;
		}
	}

	char *buf = *bufp;
	int err = n < 0 ? errno : 0;
	buf[length] = 0;
	if (n < 0 && err != EAGAIN) {
		if (err != EBADF)
			zelk_error_printf(_("%s: Failed to read, error %d\n"), "getline_internal", err);
		// a failed read is no end of input: the caller must be able to tell, and a retry
		// goes on with what was collected
		store_state(buf, *sizep, {0, length});
		errno = err;
		return -1;
	}
	if (length)
		return (int64_t)length;
	errno = err;
	return -1;
}

std::atomic<zelk_io_poll_function> poll_hook{nullptr};
std::atomic<zelk_io_tick_function> tick_hook{nullptr};

int64_t tick_ms()
{
	if (auto fn = tick_hook.load(std::memory_order_relaxed))
		return fn();
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int do_poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
	if (auto fn = poll_hook.load(std::memory_order_relaxed))
		return fn(fds, nfds, timeout);
	return poll(fds, nfds, timeout);
}

// poll may come back empty well before its time-out on some platforms: poll again then,
// but only for longer waits and a bounded number of times.
int poll_retry(struct pollfd *fds, nfds_t nfds, int timeout)
{
	if (timeout <= 50)
		return do_poll(fds, nfds, timeout);
	int64_t start = tick_ms();
	for (int i = 0; i < 20; i++) {
		int rc = do_poll(fds, nfds, timeout);
		if (rc)
			return rc;
		int64_t elapsed = tick_ms() - start;
		if (elapsed < 0 || elapsed >= timeout - 49)
			return 0;
	}
	return 0;
}

// fd to its end in 4096-byte chunks; NULL when a read fails or memory runs out.
char *read_to_end(const char *fname, int fd, size_t *size)
{
	zelk_buffer *buf = zelk_buffer_alloc(4096);
	if (!buf)
		return nullptr;
	char chunk[4096];
	ssize_t n;
	while ((n = read(fd, chunk, sizeof(chunk))) > 0 && !buf->alloc_failed)
		zelk_buffer_memcat(buf, chunk, (size_t)n);
	if (n < 0 || buf->alloc_failed) {
		if (n < 0)
			zelk_error_printf(_("Failed to read %s\n"), fname);
		zelk_buffer_free(&buf);
		return nullptr;
	}
	char *data = buf->data;
	if (size)
		*size = buf->length;
	zelk_free(buf);
	return data;
}

const char *lock_directory()
{
	// a variable that is set, even to nothing, ends the search
	for (const char *var : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
		if (const char *value = getenv(var))
			return value;
	return "/tmp";
}

// The lock file lies in a directory that other users can write to: no links followed, no
// blocking on a planted FIFO, and only a regular file of our own is used.
int open_lock_file(const char *name)
{
	int fd = open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
	if (fd < 0)
		return -1;
	struct stat st;
	int err = fstat(fd, &st) ? errno : !S_ISREG(st.st_mode) || st.st_uid != geteuid() ? EPERM : 0;
	if (err) {
		close(fd);
		errno = err;
		return -1;
	}
	return fd;
}

} // namespace

void zelk_io_set_hooks(zelk_io_poll_function poll_fn, zelk_io_tick_function tick_fn)
{
	poll_hook.store(poll_fn);
	tick_hook.store(tick_fn);
}

int64_t zelk_getline(char **buf, size_t *bufsize, FILE *fp)
{
	return getline_internal(buf, bufsize, [fp](char *p, size_t count) -> ssize_t {
		size_t n = fread(p, 1, count, fp);
		return ferror(fp) ? -1 : (ssize_t)n;
	});
}

int64_t zelk_fdgetline(char **buf, size_t *bufsize, int fd)
{
	return getline_internal(buf, bufsize, [fd](char *p, size_t count) { return read(fd, p, count); });
}

int zelk_ready_2_transfer(int fd, int timeout, int mode)
{
	struct pollfd pfd = {fd, 0, 0};
	if (mode & ZELK_IO_READABLE)
		pfd.events |= POLLIN;
	if (mode & ZELK_IO_WRITABLE)
		pfd.events |= POLLOUT;

	int rc = poll_retry(&pfd, 1, timeout);
	if (rc <= 0)
		return rc;
	int bits = 0;
	if (pfd.revents & POLLIN)
		bits |= ZELK_IO_READABLE;
	if (pfd.revents & POLLOUT)
		bits |= ZELK_IO_WRITABLE;
	return bits;
}

int zelk_ready_2_read(int fd, int timeout)
{
	return zelk_ready_2_transfer(fd, timeout, ZELK_IO_READABLE) > 0;
}

int zelk_ready_2_write(int fd, int timeout)
{
	return zelk_ready_2_transfer(fd, timeout, ZELK_IO_WRITABLE) > 0;
}

char *zelk_read_file(const char *fname, size_t *size)
{
	if (!fname)
		return nullptr;
	if (!strcmp(fname, "-"))
		return read_to_end(fname, STDIN_FILENO, size);

	int fd = open(fname, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		zelk_error_printf(_("Failed to open %s\n"), fname);
		return nullptr;
	}
	scope_exit closer([fd] { close(fd); });

	struct stat st;
	if (fstat(fd, &st)) {
		zelk_error_printf(_("Failed to fstat %s\n"), fname);
		return nullptr;
	}
	// pipes and the like have no size to go by
	if (!S_ISREG(st.st_mode))
		return read_to_end(fname, fd, size);

	size_t expected = (size_t)st.st_size;
	unique_ptr<char> data{static_cast<char *>(zelk_malloc(expected + 1))};
	if (!data)
		return nullptr;
	size_t got = 0;
	ssize_t n = 0;
	while (got < expected && (n = read(fd, data.get() + got, expected - got)) > 0)
		got += (size_t)n;
	if (n < 0) {
		zelk_error_printf(_("Failed to read %s\n"), fname);
		return nullptr;
	}
	data.get()[got] = 0;
	if (size)
		*size = got;
	if (got != expected)
		zelk_error_printf(
		        _("WARNING: Size of %s changed from %lld to %lld while reading. This may lead to "
		          "unwanted results !\n"),
		        fname, (long long)expected, (long long)got);
	return data.release();
}

int zelk_truncate(const char *path, off_t length)
{
	if (!path)
		return ZELK_E_INVALID_VALUE;
	int fd = open(path, O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return ZELK_E_OPEN_FILE;
	int rc = ftruncate(fd, length) ? ZELK_E_IO : 0;
	close(fd);
	return rc;
}

int zelk_update_file(const char *fname, zelk_update_callback load, zelk_update_callback save, void *context)
{
	unique_ptr<char> tmpfile{zelk_aprintf("%sXXXXXX", fname)};
	if (!tmpfile)
		return ZELK_E_NO_MEMORY;
	const char *slash = strrchr(fname, '/');
	unique_ptr<char> basename{zelk_strdup(slash ? slash + 1 : fname)};
	if (!basename)
		return ZELK_E_NO_MEMORY;
	// per user, so that nobody else can hold or break our lock
	const char *dir = lock_directory();
	unsigned euid = (unsigned)geteuid();
	unique_ptr<char> lockfile{*dir ? zelk_aprintf("%s/%s_%u_lck", dir, basename.get(), euid)
	                               : zelk_aprintf("%s_%u_lck", basename.get(), euid)};
	if (!lockfile)
		return ZELK_E_NO_MEMORY;

	int lockfd = open_lock_file(lockfile.get());
	if (lockfd < 0) {
		zelk_error_printf(_("Failed to create '%s' (%d)\n"), lockfile.get(), errno);
		return ZELK_E_OPEN_FILE;
	}
	scope_exit unlock([lockfd] { close(lockfd); });
	if (flock(lockfd, LOCK_EX)) {
		zelk_error_printf(_("Failed to lock '%s' (%d)\n"), lockfile.get(), errno);
		return ZELK_E_IO;
	}

	if (load) {
		if (FILE *fp = fopen(fname, "re")) {
			int rc = load(context, fp);
			fclose(fp);
			if (rc)
				return ZELK_E_GENERAL;
		} else if (errno != ENOENT) {
			zelk_error_printf(_("Failed to read open '%s' (%d)\n"), fname, errno);
			return ZELK_E_OPEN_FILE;
		}
	}

	if (save) {
		const char *tmp = tmpfile.get();
		int fd = mkostemp(tmpfile.get(), O_CLOEXEC);
		if (fd < 0) {
			zelk_error_printf(_("Failed to open tmpfile '%s' (%d)\n"), tmp, errno);
			return ZELK_E_OPEN_FILE;
		}
		FILE *fp = fdopen(fd, "w");
		if (!fp) {
			int err = errno;
			unlink(tmp);
			close(fd);
			zelk_error_printf(_("Failed to write open '%s' (%d)\n"), tmp, err);
			return ZELK_E_OPEN_FILE;
		}
		if (save(context, fp)) {
			unlink(tmp);
			fclose(fp);
			return ZELK_E_GENERAL;
		}
		// on disk before the rename, so a crash leaves the old file or the new one, not an empty
		// one; a write that failed inside save only shows in the stream's error flag
		bool ok = fflush(fp) == 0 && !ferror(fp) && fsync(fileno(fp)) == 0;
		int err = errno;
		if (fclose(fp) && ok) {
			ok = false;
			err = errno;
		}
		if (!ok) {
			unlink(tmp);
			zelk_error_printf(_("Failed to write/close '%s' (%d)\n"), tmp, err);
			return ZELK_E_IO;
		}
		if (rename(tmp, fname)) {
			zelk_error_printf(_("Failed to rename '%s' to '%s' (%d)\n"), tmp, fname, errno);
			zelk_error_printf(_("Take manually care for '%s'\n"), tmp);
			return ZELK_E_IO;
		}
		zelk_debug_printf(_("Successfully updated '%s'.\n"), fname);
	}
	return 0;
}
