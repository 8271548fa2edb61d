// The multi-slot progress bar: one status line per download slot, drawn in place on the
// lines above the cursor with VT escape sequences.
#include "private.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cwchar>
#include <time.h>
#include <unistd.h>

using namespace zelk;

namespace {

constexpr int ring_size = 24;
constexpr int name_columns = 20;

int64_t monotonic_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

int64_t (*zelk_bar_clock)(void) = monotonic_ms;

struct zelk_bar_slot_st {
	char *row;
	char *name;
	char speed_text[8];
	char size_text[8];
	int64_t times[ring_size];
	uint64_t ring_bytes[ring_size];
	uint64_t file_size;
	uint64_t bytes; // fed without the lock: atomic access only
	int ring_pos;
	int samples;
	unsigned tick;
	int status;
	bool redraw; // set without the lock: atomic access only
};

namespace {

enum { slot_empty = 0, slot_downloading = 1, slot_complete = 2 };

// Shared by all bars. The speed factor and its unit travel in one word so that a draw never
// sees one without the other: factor << 8 | unit.
std::atomic<bool> winsize_changed;
std::atomic<uint32_t> speed_setting{1000u << 8 | 'B'};
std::atomic<int> report_speed_type{ZELK_REPORT_SPEED_BYTES};

template <class T> std::atomic_ref<T> atomic(T &v)
{
	return std::atomic_ref<T>(v);
}

bool valid_slot(zelk_bar *bar, int slot)
{
	return slot >= 0 && slot < atomic(bar->nslots).load(std::memory_order_acquire);
}

// Slot i lives in segment k = floor(log2(i + 1)), which holds 2^k slots.
int segment_of(int slot)
{
	return std::bit_width((unsigned)slot + 1) - 1;
}

zelk_bar_slot *slot_at(zelk_bar *bar, int slot)
{
	int k = segment_of(slot);
	zelk_bar_slot *segment = atomic(bar->slots[k]).load(std::memory_order_acquire);
	return segment + ((unsigned)slot + 1 - (1u << k));
}

// The bar width a terminal of this size leaves; 0 or less when it is too narrow. An unknown
// size, and a terminal that reports 0 columns, take a default.
int screen_bar_width()
{
	int cols;
	if (zelk_get_screen_size(&cols, nullptr) == 0 && cols > 0)
		return cols > 48 ? cols - 50 : 0;
	return 21;
}

// Collects one operation's escape sequences and texts so that they reach the terminal in as
// few writes as possible, and never interleaved with another thread's.
class emitter {
public:
	emitter() : fd_(fileno(stdout)) { fflush(stdout); }
	~emitter() { flush(); }
	emitter(const emitter &) = delete;
	emitter &operator=(const emitter &) = delete;

	void put(const char *s, size_t n)
	{
		if (n > sizeof(buf_) - len_) {
			flush();
			if (n >= sizeof(buf_)) {
				out(s, n);
				return;
			}
		}
		memcpy(buf_ + len_, s, n);
		len_ += n;
	}
	void put(const char *s) { put(s, strlen(s)); }
	void blanks(int n)
	{
		static constexpr char spaces[] = "                                ";
		for (; n > 0; n -= (int)sizeof(spaces) - 1)
			put(spaces, std::min(n, (int)sizeof(spaces) - 1));
	}
	void printf(const char *fmt, ...) ZELK_GCC_PRINTF(2, 3)
	{
		va_list args;
		va_start(args, fmt);
		char tmp[128];
		ssize_t n = zelk_vsnprintf(tmp, sizeof(tmp), fmt, args);
		va_end(args);
		// only short, bounded formats come here
		if (n > 0)
			put(tmp, std::min((size_t)n, sizeof(tmp) - 1));
	}
	void flush()
	{
		out(buf_, len_);
		len_ = 0;
	}

private:
	void out(const char *s, size_t n)
	{
		if (fd_ < 0) {
			fwrite(s, 1, n, stdout);
			fflush(stdout);
			return;
		}
		while (n) {
			ssize_t k = write(fd_, s, n);
			if (k < 0) {
				if (errno == EINTR)
					continue;
				return;
			}
			s += k;
			n -= (size_t)k;
		}
	}

	int fd_;
	size_t len_ = 0;
	char buf_[8192];
};

// Characters that could steer the terminal: C0 but TAB, DEL and C1.
bool is_control(wchar_t wc)
{
	return (wc < 0x20 && wc != L'\t') || (wc >= 0x7f && wc <= 0x9f);
}

// Puts text fitted into cols display columns and padded with blanks. Control characters and
// undecodable bytes come out as one '?' each; a character without a defined width counts one.
void put_fitted(emitter &em, const char *text, int cols)
{
	int used = 0;
	if (text) {
		mbstate_t state{};
		size_t left = strlen(text);
		while (left) {
			wchar_t wc;
			size_t k = mbrtowc(&wc, text, left, &state);
			const char *bytes = "?";
			size_t n = 1;
			int w = 1;
			if (k == (size_t)-1 || k == (size_t)-2) {
				state = mbstate_t{};
				k = 1;
			} else if (!is_control(wc)) {
				bytes = text;
				n = k;
				w = wcwidth(wc);
				if (w < 0)
					w = 1;
			}
			if (used + w > cols || (w == 0 && used >= cols))
				break;
			em.put(bytes, n);
			used += w;
			text += k;
			left -= k;
		}
	}
	em.blanks(cols - used);
}

void update_speed(zelk_bar_slot *s, uint64_t bytes)
{
	if (bytes == s->ring_bytes[s->ring_pos])
		return;
	int pos = s->ring_pos = (s->ring_pos + 1) % ring_size;
	s->times[pos] = zelk_bar_clock();
	s->ring_bytes[pos] = bytes;
	int oldest;
	if (s->samples < ring_size) {
		s->samples++;
		oldest = 1;
	} else
		oldest = (pos + 1) % ring_size;
	if (s->samples <= 1) {
		strcpy(s->speed_text, " --.-K");
		return;
	}
	uint64_t ms = (uint64_t)(s->times[pos] - s->times[oldest]);
	uint64_t factor = speed_setting.load(std::memory_order_relaxed) >> 8;
	uint64_t speed = factor * (s->ring_bytes[pos] - s->ring_bytes[oldest]) / (ms ? ms : 1);
	zelk_human_readable(s->speed_text, sizeof(s->speed_text), speed);
}

void fill_row(const zelk_bar *bar, zelk_bar_slot *s, uint64_t bytes, uint64_t size)
{
	char *row = s->row;
	int width = bar->width;
	if (size) {
		double share = (double)width * (double)bytes / (double)size;
		int c = share >= width ? width : std::max((int)share, 1);
		memcpy(row, bar->fill, c - 1);
		row[c - 1] = '>';
		memset(row + c, ' ', width - c);
	} else {
		memset(row, ' ', width);
		if (width > 3) {
			int p = (int)(s->tick % (unsigned)(2 * width - 6));
			memcpy(row + (p < width - 2 ? p : 2 * width - p - 5), "<=>", 3);
		}
	}
	row[width] = 0;
}

void draw_slot(zelk_bar *bar, int slot, emitter &em)
{
	zelk_bar_slot *s = slot_at(bar, slot);
	if (s->status == slot_empty)
		return;
	uint64_t bytes = atomic(s->bytes).load(std::memory_order_relaxed);
	uint64_t size = s->file_size;
	if (s->status == slot_complete && !size)
		size = bytes;
	int percent = size ? (int)std::min<uint64_t>(bytes * 100 / size, 100) : 0;
	zelk_human_readable(s->size_text, sizeof(s->size_text), bytes);
	update_speed(s, bytes);
	fill_row(bar, s, bytes, size);

	em.printf("\0337\033[%dA\033[1G", bar->nslots - slot);
	put_fitted(em, s->name, name_columns);
	em.printf(" %*d%% [", 3, percent);
	em.put(s->row, (size_t)bar->width);
	em.printf("] %*s %*s%c/s\0338", 8, s->size_text, 8, s->speed_text,
	          (char)(speed_setting.load(std::memory_order_relaxed) & 0xff));
	s->tick++;
}

// Gives nslots slots rows of the given width; false, with nothing changed, when memory runs out.
bool relayout(zelk_bar *bar, int nslots, int width)
{
	char *rows = static_cast<char *>(zelk_calloc((size_t)nslots, (size_t)width + 1));
	if (!rows)
		return false;
	if (!bar->fill || strlen(bar->fill) < (size_t)width) {
		char *fill = static_cast<char *>(zelk_malloc((size_t)width + 1));
		if (!fill) {
			zelk_free(rows);
			return false;
		}
		memset(fill, '=', (size_t)width);
		fill[width] = 0;
		xfree(bar->fill);
		bar->fill = fill;
	}
	zelk_free(bar->rows);
	bar->rows = rows;
	for (int i = 0; i < nslots; i++)
		slot_at(bar, i)->row = rows + (size_t)i * ((size_t)width + 1);
	bar->width = width;
	return true;
}

// Draws the changed slots, or all of them after a resize or when all is set.
void redraw(zelk_bar *bar, emitter &em, bool all)
{
	if (winsize_changed.load()) {
		all = true;
		if (relayout(bar, bar->nslots, std::max(screen_bar_width(), 1)))
			winsize_changed = false;
	}
	for (int i = 0; i < bar->nslots; i++) {
		bool changed = atomic(slot_at(bar, i)->redraw).exchange(false);
		if (changed || all)
			draw_slot(bar, i, em);
	}
}

class bar_lock {
public:
	explicit bar_lock(zelk_bar *bar) : mutex_(bar->mutex) { zelk_thread_mutex_lock(mutex_); }
	~bar_lock() { zelk_thread_mutex_unlock(mutex_); }
	bar_lock(const bar_lock &) = delete;
	bar_lock &operator=(const bar_lock &) = delete;

private:
	zelk_thread_mutex mutex_;
};

} // namespace

zelk_bar *zelk_bar_init(zelk_bar *bar, int nslots)
{
	if (nslots <= 0 || screen_bar_width() <= 0)
		return nullptr;
	bool own = !bar;
	if (own) {
		bar = static_cast<zelk_bar *>(zelk_calloc(1, sizeof(zelk_bar)));
		if (!bar)
			return nullptr;
	} else
		memset(bar, 0, sizeof(*bar));
	if (zelk_thread_mutex_init(&bar->mutex) == 0) {
		zelk_bar_set_slots(bar, nslots);
		if (bar->nslots == nslots)
			return bar;
	}
	zelk_bar_deinit(bar);
	if (own)
		zelk_free(bar);
	return nullptr;
}

void zelk_bar_set_slots(zelk_bar *bar, int n)
{
	if (!bar)
		return;
	bar_lock lock(bar);
	int old = bar->nslots;
	if (n <= old)
		return;
	// new segments stay unseen until the count grows, so a failure here changes nothing
	for (int k = segment_of(old); k <= segment_of(n - 1); k++) {
		if (bar->slots[k])
			continue;
		auto segment =
		        static_cast<zelk_bar_slot *>(zelk_calloc(size_t{1} << k, sizeof(zelk_bar_slot)));
		if (!segment)
			return;
		atomic(bar->slots[k]).store(segment, std::memory_order_release);
	}
	int old_width = bar->width;
	if (!relayout(bar, n, std::max(screen_bar_width(), 1)))
		return;
	winsize_changed = false;
	atomic(bar->nslots).store(n, std::memory_order_release);

	emitter em;
	for (int i = old; i < n; i++)
		em.put("\n", 1);
	// the rows were rebuilt: a new width needs every slot drawn again
	redraw(bar, em, bar->width != old_width);
}

void zelk_bar_slot_begin(zelk_bar *bar, int slot, const char *name, int new_file, uint64_t file_size)
{
	(void)new_file;
	if (!bar)
		return;
	bar_lock lock(bar);
	if (!valid_slot(bar, slot))
		return;
	zelk_bar_slot *s = slot_at(bar, slot);
	char *copy = zelk_strdup(name);
	zelk_free(s->name);
	s->name = copy;
	memset(s->times, 0, sizeof(s->times));
	memset(s->ring_bytes, 0, sizeof(s->ring_bytes));
	atomic(s->bytes).store(0, std::memory_order_relaxed);
	s->ring_pos = s->samples = 0;
	s->tick = 0;
	s->file_size = file_size;
	s->status = slot_downloading;
	atomic(s->redraw).store(true);
}

void zelk_bar_slot_downloaded(zelk_bar *bar, int slot, size_t n)
{
	if (!bar || !valid_slot(bar, slot))
		return;
	zelk_bar_slot *s = slot_at(bar, slot);
	atomic(s->bytes).fetch_add(n, std::memory_order_relaxed);
	atomic(s->redraw).store(true, std::memory_order_release);
}

void zelk_bar_slot_deregister(zelk_bar *bar, int slot)
{
	if (!bar)
		return;
	bar_lock lock(bar);
	if (!valid_slot(bar, slot))
		return;
	zelk_bar_slot *s = slot_at(bar, slot);
	s->status = slot_complete;
	atomic(s->redraw).store(false);
	emitter em;
	draw_slot(bar, slot, em);
}

void zelk_bar_update(zelk_bar *bar)
{
	if (!bar)
		return;
	bar_lock lock(bar);
	emitter em;
	redraw(bar, em, false);
}

void zelk_bar_print(zelk_bar *bar, int slot, const char *text)
{
	if (!bar)
		return;
	bar_lock lock(bar);
	if (!valid_slot(bar, slot))
		return;
	emitter em;
	em.printf("\0337\033[%dA\033[1G\033[27G[", bar->nslots - slot);
	put_fitted(em, text, bar->width);
	em.put("]\0338");
}

void zelk_bar_vprintf(zelk_bar *bar, int slot, const char *fmt, va_list args)
{
	char storage[256];
	zelk_buffer buf;
	zelk_buffer_init(&buf, storage, sizeof(storage));
	zelk_buffer_vprintf(&buf, fmt, args);
	zelk_bar_print(bar, slot, buf.data);
	zelk_buffer_deinit(&buf);
}

void zelk_bar_printf(zelk_bar *bar, int slot, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	zelk_bar_vprintf(bar, slot, fmt, args);
	va_end(args);
}

void zelk_bar_write_line(zelk_bar *bar, const char *data, size_t n)
{
	zelk_bar_write_line_ext(bar, data, n, "", "");
}

void zelk_bar_write_line_ext(zelk_bar *bar, const char *data, size_t n, const char *prefix,
                             const char *suffix)
{
	if (!bar)
		return;
	bar_lock lock(bar);
	emitter em;
	em.printf("\0337\033[1S\033[%dA\033[1G\033[0J", bar->nslots + 1);
	if (prefix)
		em.put(prefix);
	if (data)
		em.put(data, n);
	if (suffix)
		em.put(suffix);
	em.put("\0338");
	// the line cleared the bars below it, the unchanged ones too
	redraw(bar, em, true);
}

void zelk_bar_screen_resized(void)
{
	winsize_changed = true;
}

void zelk_bar_set_speed_type(zelk_report_speed type)
{
	if (type == ZELK_REPORT_SPEED_BITS)
		speed_setting = 8000u << 8 | 'b';
	report_speed_type = type;
}

void zelk_bar_deinit(zelk_bar *bar)
{
	if (!bar)
		return;
	for (int i = 0; i < bar->nslots; i++)
		xfree(slot_at(bar, i)->name);
	for (auto &segment : bar->slots)
		xfree(segment);
	xfree(bar->rows);
	xfree(bar->fill);
	bar->nslots = bar->width = 0;
	if (bar->mutex)
		zelk_thread_mutex_destroy(&bar->mutex);
}

void zelk_bar_free(zelk_bar **bar)
{
	if (bar && *bar) {
		zelk_bar_deinit(*bar);
		zelk_free(*bar);
		*bar = nullptr;
	}
}
