// What the HSTS and HPKP stores (and the caches built like them) share: the clock, fields and
// numbers of their rows, the version check of a load, and the buffered writing of a save.
#include "private.h"

#include <climits>
#include <cstdarg>
#include <ctime>
#include <sys/stat.h>

using namespace zelk;

namespace
{

int64_t wall_clock()
{
	return (int64_t)time(nullptr);
}

bool stamp_of(FILE *fp, store_stamp *stamp)
{
	struct stat st;
	if (fstat(fileno(fp), &st))
		return false;
	*stamp = {(uint64_t)st.st_dev, (uint64_t)st.st_ino, (int64_t)st.st_size, (int64_t)st.st_mtim.tv_sec,
	          (int64_t)st.st_mtim.tv_nsec};
	return true;
}

} // namespace

int64_t (*zelk_store_clock)(void) = wall_clock;

int64_t zelk::store_number(std::string_view s)
{
	int64_t n = 0;
	for (size_t i = 0; i < s.size() && ascii_isdigit((unsigned char)s[i]); i++)
		n = n > (INT64_MAX - 9) / 10 ? INT64_MAX : n * 10 + (s[i] - '0');
	return n;
}

const char *zelk::store_field_end(const char *p, const char *end)
{
	// eight bytes at a time while none of them is a control byte or a blank (Base64 fields run
	// to thousands of bytes)
	constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
	for (uint64_t w; end - p >= (ptrdiff_t)sizeof(w); p += sizeof(w)) {
		memcpy(&w, p, sizeof(w));
		if ((w - ones * 0x21) & ~w & highs)
			break;
	}
	while (*p && !ascii_isspace((unsigned char)*p))
		p++;
	return p;
}

bool zelk::store_field(const char *&p, const char *end, std::string_view &field)
{
	if (!*p)
		return false;
	const char *start = p;
	p = store_field_end(p, end);
	field = {start, (size_t)(p - start)};
	if (*p)
		p++;
	return true;
}

int zelk::store_read(FILE *fp, store_stamp *stamp, const store_file_format &format,
                     int (*row)(void *ctx, const store_file_row &r), void *ctx)
{
	store_stamp now;
	if (stamp_of(fp, &now)) {
		if (now == *stamp)
			return 0;
		*stamp = now;
	}
	int rc = read_store_file(fp, format, row, ctx);
	if (rc)
		*stamp = {};
	return rc;
}

store_writer::store_writer(FILE *fp) : fp_(fp)
{
	zelk_buffer_init(&buf_, storage_, sizeof(storage_));
}

store_writer::~store_writer()
{
	zelk_buffer_deinit(&buf_);
}

bool store_writer::flush()
{
	if (buf_.length && fwrite(buf_.data, 1, buf_.length, fp_) != buf_.length)
		failed_ = true;
	zelk_buffer_reset(&buf_);
	return !failed_;
}

bool store_writer::fill_checked()
{
	if (buf_.alloc_failed) {
		failed_ = true;
		return false;
	}
	// rows are short: writing before the storage fills keeps the buffer off the heap
	return buf_.length < sizeof(storage_) - 1024 || flush();
}

bool store_writer::printf(const char *fmt, ...)
{
	if (failed_)
		return false;
	va_list args;
	va_start(args, fmt);
	zelk_buffer_vprintf_append(&buf_, fmt, args);
	va_end(args);
	return fill_checked();
}

bool store_writer::text(const char *s, size_t n)
{
	if (failed_)
		return false;
	zelk_buffer_memcat(&buf_, s, n);
	return fill_checked();
}

bool store_writer::number(int64_t n)
{
	char digits[24], *end = digits + sizeof(digits), *p = end;
	// in unsigned arithmetic, so that INT64_MIN has its digits too
	uint64_t u = n < 0 ? 0 - (uint64_t)n : (uint64_t)n;
	do
		*--p = (char)('0' + u % 10);
	while (u /= 10);
	if (n < 0)
		*--p = '-';
	return text(p, (size_t)(end - p));
}

bool store_writer::finish()
{
	return !failed_ && flush() && !ferror(fp_);
}

int zelk::store_write_table(FILE *fp, const zelk_hashmap *entries, const char *header,
                            bool (*row)(store_writer &w, void *entry, void *ctx), void *ctx)
{
	if (!zelk_hashmap_size(entries))
		return 0;
	store_writer w(fp);
	if (!w.printf("%s", header))
		return -1;
	// a walk by hand: the iterator would need an allocation that may fail
	for (int b = 0; b < entries->bucket_count; b++)
		for (const zelk_hashmap_entry *e = entries->buckets[b]; e; e = e->next)
			if (!row(w, e->value, ctx))
				return -1;
	return w.finish() ? 0 : -1;
}

int zelk::store_set_fname(char **fname, const char *name)
{
	char *copy = nullptr;
	if (name && !(copy = zelk_strdup(name)))
		return ZELK_E_NO_MEMORY;
	zelk_free(*fname);
	*fname = copy;
	return 0;
}

void zelk::store_debug_saved(const char *what, int n, const char *fname)
{
	if (n)
		zelk_debug_printf("Saved %d %s entr%s into '%s'\n", n, what, n == 1 ? "y" : "ies", fname);
	else
		zelk_debug_printf("No %s entries to save. Table is empty.\n", what);
}
