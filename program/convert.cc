// Link conversion after the run.
#include "convert.h"

#include "blacklist.h"
#include "log.h"
#include "options.h"
#include "run.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

zelk_stringmap *conversions;

namespace
{

struct heap_free {
	void operator()(void *p) const { zelk_free(p); }
};
using heap_text = std::unique_ptr<char, heap_free>;

// A zelk_buffer on a stack area that moves to the heap when it must grow.
class work_buffer
{
      public:
	work_buffer() { zelk_buffer_init(&buf, area_, sizeof(area_)); }
	~work_buffer() { zelk_buffer_deinit(&buf); }
	work_buffer(const work_buffer &) = delete;
	work_buffer &operator=(const work_buffer &) = delete;
	zelk_buffer buf;

      private:
	char area_[1024];
};

// Detects a changed file, not an adversary: a word at a time, so checking a page costs little
// beside reading it.
uint64_t hash_bytes(const char *data, size_t n)
{
	uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
	auto p = reinterpret_cast<const unsigned char *>(data);
	for (; n >= 8; p += 8, n -= 8) {
		uint64_t w;
		memcpy(&w, p, 8);
		h = (h ^ w) * 0xFF51AFD7ED558CCDull;
		h ^= h >> 32;
	}
	uint64_t w = 0;
	memcpy(&w, p, n);
	h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
	return h ^ (h >> 29);
}

using byte_table = std::array<bool, 256>;

constexpr byte_table make_table(const char *extra, bool letters_digits, bool controls)
{
	byte_table t{};
	for (int c = 0; c < 256; c++)
		t[c] = (letters_digits &&
		        ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) ||
		       (controls && (c <= 0x20 || c == 0x7F));
	for (; *extra; extra++)
		t[(unsigned char)*extra] = true;
	return t;
}

// Bytes a local name may carry into a link as they are: nothing that ends an attribute, starts
// an entity, closes a CSS url( or makes a first segment look like a scheme.
constexpr byte_table keeps_in_link = make_table("-._~/!$*+,;=@", true, false);
// Bytes that may end the attribute or CSS url( the link stands in.
constexpr byte_table unsafe_in_link = make_table("\"'<>`()&", false, true);

void escape_local(zelk_buffer *buf, const char *text)
{
	static constexpr char hex[] = "0123456789ABCDEF";
	for (auto p = reinterpret_cast<const unsigned char *>(text); *p;) {
		const unsigned char *run = p;
		while (*p && keeps_in_link[*p])
			p++;
		zelk_buffer_memcat(buf, run, (size_t)(p - run));
		if (*p) {
			char esc[3] = {'%', hex[*p >> 4], hex[*p & 15]};
			zelk_buffer_memcat(buf, esc, 3);
			p++;
		}
	}
}

// The resolved text takes a few bytes from the base (its decoded directory). Such a byte that
// the link's own text never shows could end the attribute, so it is escaped; one that the link
// shows is safe where the link stands.
void make_safe_in_link(zelk_buffer *buf, const char *link, size_t len)
{
	size_t i = 0;
	while (i < buf->length && !unsafe_in_link[(unsigned char)buf->data[i]])
		i++;
	if (i == buf->length)
		return;
	bool in_link[256] = {};
	for (size_t k = 0; k < len; k++)
		in_link[(unsigned char)link[k]] = true;
	work_buffer out;
	zelk_buffer_memcpy(&out.buf, buf->data, i);
	for (; i < buf->length; i++) {
		auto c = (unsigned char)buf->data[i];
		if (unsafe_in_link[c] && !in_link[c])
			zelk_buffer_printf_append(&out.buf, "%%%02X", c);
		else
			zelk_buffer_memcat(&out.buf, &c, 1);
	}
	zelk_buffer_bufcpy(buf, &out.buf);
}

// The changed page goes to a temporary file beside it, which replaces it only once it is whole.
class rewrite
{
      public:
	explicit rewrite(const char *page) : page_(page) {}
	~rewrite()
	{
		if (fp_)
			fclose(fp_);
		if (tmp_)
			unlink(tmp_.get());
	}
	rewrite(const rewrite &) = delete;
	rewrite &operator=(const rewrite &) = delete;

	bool started() const { return started_; }
	bool failed() const { return err_ != 0; }

	// Creates the file with the page's permissions.
	bool start()
	{
		started_ = true;
		struct stat st;
		if (stat(page_, &st))
			return fail();
		// the suffix must not make a long name too long
		const char *slash = strrchr(page_, '/');
		size_t len = strlen(page_), base = strlen(slash ? slash + 1 : page_);
		if (base > NAME_MAX - 6)
			len -= base - (NAME_MAX - 6);
		tmp_.reset(zelk_aprintf("%.*sXXXXXX", (int)len, page_));
		if (!tmp_) {
			errno = ENOMEM;
			return fail();
		}
		int fd = mkostemp(tmp_.get(), O_CLOEXEC);
		if (fd < 0) {
			tmp_.reset();
			return fail();
		}
		if (fchmod(fd, st.st_mode & 07777) || !(fp_ = fdopen(fd, "w"))) {
			int err = errno;
			close(fd);
			errno = err;
			return fail();
		}
		return true;
	}

	bool write(const char *data, size_t n)
	{
		if (!err_ && n && fwrite(data, 1, n, fp_) != n)
			fail();
		return !err_;
	}

	// Closes the file and puts it in the page's place, the original kept as ".orig" when asked.
	bool finish()
	{
		FILE *fp = fp_;
		fp_ = nullptr;
		if (fp && fclose(fp))
			fail();
		if (err_)
			return false;
		heap_text orig;
		if (config.backup_converted) {
			orig.reset(zelk_aprintf("%s.orig", page_));
			if (!orig) {
				errno = ENOMEM;
				return fail();
			}
			// The backup is a second name of the page's file, so that the page never leaves its
			// place: other threads ask at any moment whether it exists. Only where the file
			// system has no such names is the page renamed away for the moment.
			if (!backup_link(orig.get()) && rename(page_, orig.get())) {
				zelk_error_printf("Failed to rename %s to %s (%d)", page_, orig.get(), errno);
				orig.reset();
			}
		}
		if (rename(tmp_.get(), page_)) {
			int err = errno;
			// the page is still there unless the fallback renamed it away
			if (orig && access(page_, F_OK))
				rename(orig.get(), page_);
			errno = err;
			return fail();
		}
		tmp_.reset();
		return true;
	}

	int error() const { return err_; }

      private:
	// orig becomes another name of the page's file, replacing an older backup.
	bool backup_link(const char *orig)
	{
		if (!link(page_, orig))
			return true;
		return errno == EEXIST && !unlink(orig) && !link(page_, orig);
	}

	bool fail()
	{
		if (!err_)
			err_ = errno ? errno : EIO;
		return false;
	}

	const char *page_;
	heap_text tmp_;
	FILE *fp_ = nullptr;
	bool started_ = false;
	int err_ = 0;
};

bool whole_link(const char *target, bool saved, const conversion *record, zelk_text_span url,
                zelk_buffer *buf);
bool file_only_link(const char *target, bool saved, zelk_text_span url, zelk_buffer *buf);

uint32_t hash_pointer(const void *key)
{
	// aligned pointers: mix the high bits down
	auto v = (uint64_t)(uintptr_t)key;
	v = (v ^ (v >> 33)) * 0xFF51AFD7ED558CCDull;
	return (uint32_t)(v ^ (v >> 33));
}

int compare_pointer(const void *a, const void *b)
{
	return a < b ? -1 : a > b;
}

const char yes = 1, no = 0;

// The writable-file answers of one conversion, shared by its threads and keyed by the known-URL
// set's name pointers, so that each name is asked of the file system once: while links are
// converted only the pages change, and they stay. Out of memory every link asks. In shards, so
// that threads asking at once seldom wait for each other.
class checked_names
{
      public:
	checked_names()
	{
		for (shard &s : shards_) {
			s.map = zelk_hashmap_create(64, hash_pointer, compare_pointer);
			zelk_hashmap_set_key_destructor(s.map, nullptr);
			zelk_hashmap_set_value_destructor(s.map, nullptr);
		}
	}
	~checked_names()
	{
		for (shard &s : shards_)
			zelk_hashmap_free(&s.map);
	}
	checked_names(const checked_names &) = delete;
	checked_names &operator=(const checked_names &) = delete;

	// 1 or 0 as answered before, -1 when not asked yet.
	int find(const char *name)
	{
		shard &s = shard_of(name);
		void *known;
		std::lock_guard lock(s.mutex);
		return zelk_hashmap_get(s.map, name, &known) ? known == &yes : -1;
	}
	void store(const char *name, bool ok)
	{
		shard &s = shard_of(name);
		std::lock_guard lock(s.mutex);
		zelk_hashmap_put(s.map, name, ok ? &yes : &no);
	}

      private:
	struct shard {
		std::mutex mutex;
		zelk_hashmap *map;
	};
	shard &shard_of(const char *name) { return shards_[hash_pointer(name) >> 26]; }
	std::array<shard, 64> shards_;
};

// Whether target is an existing writable file.
bool writable(const char *target, checked_names *checked)
{
	if (!target)
		return false;
	if (int known = checked ? checked->find(target) : -1; known >= 0)
		return known;
	bool ok = !access(target, W_OK);
	if (checked)
		checked->store(target, ok);
	return ok;
}

// The text to write for one link into out; false when the link stays as it is.
bool converted_link(const conversion *record, const char *link, size_t len, zelk_buffer *out,
                    checked_names *checked)
{
	work_buffer copy, abs;
	zelk_buffer_memcpy(&copy.buf, link, len);
	if (copy.buf.alloc_failed)
		return false;
	// the decoded text only finds the target; what is written keeps the link's own escapes
	zelk_xml_decode_entities_inline(copy.buf.data);
	zelk_iri_unescape_url_inline(copy.buf.data);
	const char *absolute = zelk_iri_relative_to_abs(record->base, copy.buf.data, SIZE_MAX, &abs.buf);
	// a relative link without a base comes back as itself
	if (absolute != abs.buf.data)
		return false;
	zelk_iri *iri = zelk_iri_parse(absolute, record->encoding);
	if (!iri) {
		zelk_info_printf("Cannot resolve URI '%s'\n", absolute);
		return false;
	}
	// a target never queued gets its entry, with the name it would have had
	blacklist_entry *entry = blacklist_get_or_add(iri);
	std::unique_ptr<zelk_iri, void (*)(zelk_iri *)> own(entry && entry->iri == iri ? nullptr : iri,
	                                                    [](zelk_iri *p) { zelk_iri_free(&p); });
	const char *target = entry ? __atomic_load_n(&entry->local_filename, __ATOMIC_ACQUIRE) : nullptr;

	zelk_text_span url = {link, len};
	bool local;
	if (config.convert_links) {
		// left absolute, the link is its own text resolved: the same text when decoding
		// changed nothing
		if (strlen(copy.buf.data) == len && !memcmp(copy.buf.data, link, len))
			zelk_buffer_bufcpy(out, &abs.buf);
		else if (zelk_iri_relative_to_abs(record->base, link, len, out) != out->data)
			return false;
		if (out->alloc_failed)
			return false;
		make_safe_in_link(out, link, len);
		local = whole_link(target, writable(target, checked), record, url, out);
	} else
		local = file_only_link(target, writable(target, checked), url, out);
	// a link left absolute carries its fragment already
	if (local && iri->fragment) {
		zelk_buffer_memcat(out, "#", 1);
		escape_local(out, iri->fragment);
	}
	return !out->alloc_failed;
}

bool offsets_fit(const conversion *record)
{
	if (record->links_outside)
		return false;
	size_t end = 0, limit = record->source.length;
	for (uint32_t i = 0; i < record->nlinks; i++) {
		size_t off = record->links[i].offset, len = record->links[i].length;
		if (off < end || off > limit || len > limit - off)
			return false;
		end = off + len;
	}
	return true;
}

void convert_page(const conversion *record, checked_names *checked)
{
	const char *name = record->filename;
	zelk_info_printf("convert %s %s %s\n", name, record->base ? record->base->uri : nullptr,
	                 record->encoding);
	size_t size = 0;
	errno = 0;
	heap_text data(zelk_read_file(name, &size));
	if (!data) {
		zelk_error_printf("%s not found (%d)\n", name, errno);
		return;
	}
	const char *text = data.get();
	if (size < record->source.length || hash_bytes(text, record->source.length) != record->source.hash) {
		zelk_error_printf("%s changed since it was scanned, links not converted\n", name);
		return;
	}
	if (!offsets_fit(record)) {
		zelk_error_printf("Link positions outside %s, links not converted\n", name);
		return;
	}

	rewrite file(name);
	work_buffer out;
	size_t done = 0;
	for (uint32_t i = 0; i < record->nlinks && !file.failed(); i++) {
		size_t off = record->links[i].offset, len = record->links[i].length;
		const char *link = text + off;
		if (len && *link == '#')
			continue;
		zelk_buffer_reset(&out.buf);
		out.buf.alloc_failed = 0; // one failed link must not fail the next
		if (!converted_link(record, link, len, &out.buf, checked))
			continue;
		if (out.buf.length == len && !memcmp(out.buf.data, link, len))
			continue;
		if (!file.started() && !file.start())
			break;
		file.write(text + done, off - done);
		file.write(out.buf.data, out.buf.length);
		done = off + len;
	}
	if (!file.started())
		return;
	if (!file.failed())
		file.write(text + done, size - done);
	if (!file.finish())
		zelk_error_printf("Failed to write open %s (%d)", name, file.error());
}

void free_conversion_value(void *value)
{
	free_conversion(static_cast<conversion *>(value));
}

// A page's lines go out together: other threads convert at the same time.
void convert_page_logged(const conversion *record, checked_names *checked)
{
	log_hold();
	convert_page(record, checked);
	log_release();
}

int convert_one(void *checked, const char *, void *value)
{
	convert_page_logged(static_cast<const conversion *>(value), static_cast<checked_names *>(checked));
	return 0;
}

// The pages in the map's order, taken one at a time by every converting thread.
struct page_list {
	const conversion **pages;
	int count;
	std::atomic<int> next;
	checked_names *checked;
};

int collect_page(void *list, const char *, void *value)
{
	auto l = static_cast<page_list *>(list);
	l->pages[l->count++] = static_cast<const conversion *>(value);
	return 0;
}

void *convert_pages(void *list)
{
	auto l = static_cast<page_list *>(list);
	for (int i; (i = l->next.fetch_add(1, std::memory_order_relaxed)) < l->count;)
		convert_page_logged(l->pages[i], l->checked);
	return nullptr;
}

} // namespace

conversion_source conversion_offsets(zelk_html_parse_result *result, const char *doc, size_t length)
{
	if (result) {
		for (int i = 0, n = zelk_vector_size(result->uris); i < n; i++) {
			auto u = static_cast<zelk_html_url *>(zelk_vector_get(result->uris, i));
			u->url.p = reinterpret_cast<const char *>((uintptr_t)(u->url.p - doc));
			u->download = {};
		}
		result->base = {};
	}
	return {length, hash_bytes(doc, length)};
}

void remember_for_conversion(const char *filename, const zelk_iri *base, int content_type,
                             const char *encoding, zelk_html_parse_result *result, conversion_source source)
{
	if (!filename) {
		zelk_html_free_urls_inline(&result);
		return;
	}
	zelk_debug_printf("conversion: remember %s\n", filename);
	zelk_thread_mutex_lock(conversion_mutex);
	if (!conversions && (conversions = zelk_stringmap_create(128))) {
		// the key is the record's own file name
		zelk_stringmap_set_key_destructor(conversions, nullptr);
		zelk_stringmap_set_value_destructor(conversions, free_conversion_value);
	}
	if (!conversions || zelk_stringmap_contains(conversions, filename)) {
		zelk_thread_mutex_unlock(conversion_mutex);
		zelk_html_free_urls_inline(&result);
		return;
	}
	zelk_thread_mutex_unlock(conversion_mutex);

	// built outside the lock: the other threads' pages need not wait for it
	auto record = static_cast<conversion *>(zelk_calloc(1, sizeof(conversion)));
	int n = result ? zelk_vector_size(result->uris) : 0;
	if (record && n > 0 &&
	    (record->links =
	             static_cast<conversion_link *>(zelk_malloc((size_t)n * sizeof(conversion_link))))) {
		for (int i = 0; i < n; i++) {
			auto u = static_cast<const zelk_html_url *>(zelk_vector_get(result->uris, i));
			auto off = (uintptr_t)u->url.p;
			if (off > UINT32_MAX || u->url.len > UINT32_MAX)
				record->links_outside = true;
			record->links[i] = {(uint32_t)off, (uint32_t)u->url.len};
		}
		record->nlinks = (uint32_t)n;
	}
	zelk_html_free_urls_inline(&result);
	if (!record)
		return;
	record->content_type = content_type;
	record->source = source;
	record->filename = zelk_strdup(filename);
	record->encoding = encoding ? zelk_strdup(encoding) : nullptr;
	if (base) {
		// most pages are their own base, and the set keeps every page's URL anyway
		blacklist_entry *known = blacklist_get(base);
		if (known && !strcmp(known->iri->uri, base->uri)) {
			record->base = known->iri;
			record->base_known = true;
		} else
			record->base = zelk_iri_clone(base);
	}
	if (!record->filename || (encoding && !record->encoding) || (base && !record->base) ||
	    (n > 0 && !record->links)) {
		free_conversion(record);
		return;
	}
	zelk_thread_mutex_lock(conversion_mutex);
	// another thread may have remembered the name meanwhile
	if (zelk_stringmap_contains(conversions, filename) ||
	    zelk_stringmap_put(conversions, record->filename, record) < 0)
		free_conversion(record);
	zelk_thread_mutex_unlock(conversion_mutex);
}

void convert_links()
{
	int total = zelk_stringmap_size(conversions);
	if (total <= 0)
		return;
	checked_names checked;
	page_list list{static_cast<const conversion **>(zelk_malloc((size_t)total * sizeof(conversion *))),
	               0,
	               {0},
	               &checked};
	if (!list.pages) {
		zelk_stringmap_browse(conversions, convert_one, &checked);
		return;
	}
	zelk_stringmap_browse(conversions, collect_page, &list);
	int helpers = std::min(std::max(config.max_threads, 1), list.count) - 1;
	auto threads =
	        static_cast<zelk_thread *>(zelk_calloc((size_t)std::max(helpers, 1), sizeof(zelk_thread)));
	if (!threads)
		helpers = 0;
	int started = 0;
	while (started < helpers && zelk_thread_start(&threads[started], convert_pages, &list, 0) == 0)
		started++;
	// this thread converts too, and alone when no other could start
	convert_pages(&list);
	for (int i = 0; i < started; i++)
		zelk_thread_join(&threads[i]);
	zelk_free(threads);
	zelk_free(list.pages);
}

bool convert_link_whole(const char *target, const conversion *record, zelk_text_span url, zelk_buffer *buf)
{
	return whole_link(target, writable(target, nullptr), record, url, buf);
}

bool convert_link_file_only(const char *target, zelk_text_span url, zelk_buffer *buf)
{
	return file_only_link(target, writable(target, nullptr), url, buf);
}

namespace
{

bool whole_link(const char *target, bool saved, const conversion *record, zelk_text_span url,
                zelk_buffer *buf)
{
	if (!saved) {
		zelk_debug_printf("  %.*s -> %s\n", (int)url.len, url.p, buf->data);
		return false;
	}
	const char *t = target, *page = record->filename, *rest = target;
	for (; *t && *t == *page; t++, page++)
		if (*t == '/')
			rest = t + 1;
	zelk_buffer_reset(buf);
	for (; *page; page++)
		if (*page == '/')
			zelk_buffer_memcat(buf, "../", 3);
	escape_local(buf, rest);
	zelk_debug_printf("  %.*s -> %s\n", (int)url.len, url.p, target);
	zelk_debug_printf("       -> %s\n", buf->data);
	return true;
}

bool file_only_link(const char *target, bool saved, zelk_text_span url, zelk_buffer *buf)
{
	zelk_buffer_reset(buf);
	if (!saved) {
		zelk_buffer_memcat(buf, url.p, url.len);
		zelk_debug_printf("  %.*s -> %s\n", (int)url.len, url.p, buf->data);
		return false;
	}
	const char *u = url.p;
	size_t end = 0;
	while (end < url.len && u[end] != '?' && u[end] != '#')
		end++;
	// the directory part lies after the scheme and the authority, when the link has them
	size_t from = 0, scheme = 0;
	while (scheme < end && (isalnum((unsigned char)u[scheme]) || u[scheme] == '+' || u[scheme] == '-' ||
	                        u[scheme] == '.'))
		scheme++;
	if (scheme && scheme < end && u[scheme] == ':')
		from = scheme + 1;
	size_t dir = 0;
	if (end - from >= 2 && u[from] == '/' && u[from + 1] == '/') {
		from += 2;
		while (from < end && u[from] != '/')
			from++;
		dir = from;
	}
	for (size_t i = from; i < end; i++)
		if (u[i] == '/')
			dir = i + 1;
	zelk_buffer_memcat(buf, u, dir);
	if (dir == end && dir && u[dir - 1] != '/')
		zelk_buffer_memcat(buf, "/", 1); // an authority alone
	const char *slash = strrchr(target, '/');
	escape_local(buf, slash ? slash + 1 : target);
	zelk_debug_printf("  %.*s -> %s\n", (int)url.len, url.p, target);
	zelk_debug_printf("       -> %s\n", buf->data);
	return true;
}

} // namespace

void free_conversion(conversion *record)
{
	if (!record)
		return;
	zelk_free(record->filename);
	zelk_free(record->encoding);
	if (!record->base_known)
		zelk_iri_free(&record->base);
	zelk_free(record->links);
	zelk_free(record);
}
