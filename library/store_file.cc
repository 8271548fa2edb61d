// The line reader of the store files: rows with their line numbers, refusals of bad lines.
#include "private.h"

using namespace zelk;

namespace
{

constexpr size_t block_size = 65536;

// A line is cut at LF; what follows a line longer than the limit is thrown away up to its end,
// so a huge line never sits in memory whole.
struct line_state {
	zelk_buffer buf;
	int64_t number = 0;
	bool overlong = false;
};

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

	char *p = ls.buf.data, *end = ls.buf.data + ls.buf.length;
	while (p < end && ascii_isspace((unsigned char)*p))
		p++;
	if (p == end)
		return 0;
	bool comment = *p == '#' &&
	               !(format.keep_prefix && !strncmp(p, format.keep_prefix, strlen(format.keep_prefix)));
	if (ls.overlong) {
		if (!comment)
			store_file_refuse(format, ls.number, _("line too long, skipped"));
		return 0;
	}
	if (comment)
		return 0;
	while (end > p && (end[-1] == '\r' || end[-1] == '\n'))
		end--;
	*end = 0;
	if (memchr(p, 0, (size_t)(end - p))) {
		store_file_refuse(format, ls.number, _("NUL byte in line, skipped"));
		return 0;
	}
	return row(ctx, {p, (size_t)(end - p), ls.number});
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
	while ((n = fread(block.get(), 1, block_size, fp)) > 0) {
		const char *p = block.get(), *end = p + n;
		while (p < end) {
			auto nl = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
			const char *stop = nl ? nl : end;
			size_t piece = (size_t)(stop - p);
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
	}
	// a read error is no end of the file: the caller must not act as if it had it all
	if (ferror(fp))
		return -1;
	if (ls.buf.length || ls.overlong)
		return finish_line(ls, format, row, ctx);
	return 0;
}
