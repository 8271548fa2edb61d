// The line reader of the store files: rows with their line numbers, refusals of bad lines.
#include "private.h"

#include <algorithm>
#include <sys/stat.h>

using namespace zelk;

namespace
{

constexpr size_t block_size = 65536;
// The most rows a file's size may make room for at once: a size that says more (a sparse file,
// one growing while read) only costs growth as usual beyond it.
constexpr int presize_limit = 1 << 20;

// A line is cut at LF; what follows a line longer than the limit is thrown away up to its end,
// so a huge line never sits in memory whole. Lines that lie whole in one block are read where
// they lie; only those that cross a block's end are collected in buf.
struct line_state {
	zelk_buffer buf;
	int64_t number = 0;
	bool overlong = false;
};

// One line in begin .. end, whose byte at end may be overwritten by the NUL.
int handle_line(int64_t number, char *p, char *end, bool overlong, const store_file_format &format,
                int (*row)(void *, const store_file_row &), void *ctx)
{
	while (p < end && ascii_isspace((unsigned char)*p))
		p++;
	if (p == end)
		return 0;
	bool comment = *p == '#' &&
	               !(format.keep_prefix && !strncmp(p, format.keep_prefix, strlen(format.keep_prefix)));
	if (overlong) {
		if (!comment)
			store_file_refuse(format, number, _("line too long, skipped"));
		return 0;
	}
	if (comment)
		return 0;
	while (end > p && (end[-1] == '\r' || end[-1] == '\n'))
		end--;
	*end = 0;
	if (memchr(p, 0, (size_t)(end - p))) {
		store_file_refuse(format, number, _("NUL byte in line, skipped"));
		return 0;
	}
	return row(ctx, {p, (size_t)(end - p), number});
}

int finish_line(line_state &ls, const store_file_format &format, int (*row)(void *, const store_file_row &),
                void *ctx)
{
	ls.number++;
	scope_exit reset([&] {
		zelk_buffer_reset(&ls.buf);
		ls.overlong = false;
	});
	if (ls.buf.alloc_failed)
		return ZELK_E_NO_MEMORY;
	return handle_line(ls.number, ls.buf.data, ls.buf.data + ls.buf.length, ls.overlong, format, row,
	                   ctx);
}

// Makes room in the map for the rows the whole file would hold if it went on like its first
// block did, so that the map is not rebuilt again and again while it fills.
void presize(const store_file_format &format, FILE *fp, int64_t lines, size_t block_bytes)
{
	struct stat st;
	if (!format.presize || !lines || fstat(fileno(fp), &st) || !S_ISREG(st.st_mode) ||
	    st.st_size <= (off_t)block_bytes)
		return;
	double rows = (double)lines * ((double)st.st_size / (double)block_bytes);
	int n = rows < (double)presize_limit ? (int)rows : presize_limit;
	hashmap_reserve(format.presize, std::max(n, zelk_hashmap_size(format.presize)));
}

} // namespace

void zelk::store_file_refuse(const store_file_format &format, int64_t line, const char *why)
{
	zelk_error_printf(_("%s:%lld: %s\n"), format.fname ? format.fname : "-", (long long)line, why);
}

int zelk::read_store_file(FILE *fp, const store_file_format &format,
                          int (*row)(void *ctx, const store_file_row &r), void *ctx)
{
	unique_ptr<char> block{static_cast<char *>(zelk_malloc(block_size))};
	if (!block)
		return ZELK_E_NO_MEMORY;
	line_state ls;
	if (zelk_buffer_init(&ls.buf, nullptr, 256))
		return ZELK_E_NO_MEMORY;
	scope_exit release([&] { zelk_buffer_deinit(&ls.buf); });

	size_t n;
	bool first = true;
	while ((n = fread(block.get(), 1, block_size, fp)) > 0) {
		char *p = block.get(), *end = p + n;
		while (p < end) {
			auto nl = static_cast<char *>(memchr(p, '\n', (size_t)(end - p)));
			char *stop = nl ? nl : end;
			size_t piece = (size_t)(stop - p);
			if (nl && !ls.buf.length && !ls.overlong && piece <= format.max_line) {
				// the '\n' takes the NUL
				if (int rc = handle_line(++ls.number, p, nl, false, format, row, ctx))
					return rc;
				p = nl + 1;
				continue;
			}
			if (ls.buf.length + piece > format.max_line) {
				// keep the first bytes: they tell a comment from a row
				if (ls.buf.length < format.max_line)
					zelk_buffer_memcat(&ls.buf, p, format.max_line - ls.buf.length);
				ls.overlong = true;
			} else if (!ls.overlong) {
				zelk_buffer_memcat(&ls.buf, p, piece);
			}
			if (!nl)
				break;
			if (int rc = finish_line(ls, format, row, ctx))
				return rc;
			p = nl + 1;
		}
		if (first) {
			presize(format, fp, ls.number, n);
			first = false;
		}
	}
	// a read error is no end of the file: the caller must not act as if it had it all
	if (ferror(fp))
		return -1;
	if (ls.buf.length || ls.overlong)
		return finish_line(ls, format, row, ctx);
	return 0;
}
