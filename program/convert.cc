// Link conversion after the run.
#include "convert.h"

#include "blacklist.h"
#include "options.h"
#include "run.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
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
			if (rename(page_, orig.get())) {
				zelk_error_printf("Failed to rename %s to %s (%d)", page_, orig.get(), errno);
				orig.reset();
			}
		}
		if (rename(tmp_.get(), page_)) {
			int err = errno;
			if (orig)
				rename(orig.get(), page_);
			errno = err;
			return fail();
		}
		tmp_.reset();
		return true;
	}

	int error() const { return err_; }

      private:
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

// Whether target is an existing writable file. With a table (keyed by the known-URL set's name
// pointers) each name is asked of the file system once: while links are converted only the
// pages change, and they stay.
bool writable(const char *target, zelk_hashmap *checked)
{
	if (!target)
		return false;
	void *known;
	if (checked && zelk_hashmap_get(checked, target, &known))
		return known == &yes;
	bool ok = !access(target, W_OK);
	if (checked)
		zelk_hashmap_put(checked, target, ok ? &yes : &no);
	return ok;
}

// The text to write for one link into out; false when the link stays as it is.
bool converted_link(const conversion *record, const char *link, size_t len, zelk_buffer *out,
                    zelk_hashmap *checked)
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
	blacklist_entry *entry = blacklist_get(iri);
	if (!entry)
		entry = blacklist_add(iri);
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
	size_t end = 0, limit = record->source.length;
	zelk_vector *uris = record->parsed ? record->parsed->uris : nullptr;
	for (int i = 0, n = zelk_vector_size(uris); i < n; i++) {
		auto u = static_cast<const zelk_html_url *>(zelk_vector_get(uris, i));
		auto off = (size_t)(uintptr_t)u->url.p;
		if (off < end || off > limit || u->url.len > limit - off)
			return false;
		end = off + u->url.len;
	}
	return true;
}

void convert_page(const conversion *record, zelk_hashmap *checked)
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
	zelk_vector *uris = record->parsed ? record->parsed->uris : nullptr;
	for (int i = 0, n = zelk_vector_size(uris); i < n && !file.failed(); i++) {
		auto u = static_cast<const zelk_html_url *>(zelk_vector_get(uris, i));
		auto off = (size_t)(uintptr_t)u->url.p;
		const char *link = text + off;
		size_t len = u->url.len;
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

int convert_one(void *checked, const char *, void *value)
{
	convert_page(static_cast<const conversion *>(value), static_cast<zelk_hashmap *>(checked));
	return 0;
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
	auto record = static_cast<conversion *>(zelk_calloc(1, sizeof(conversion)));
	if (record) {
		record->parsed = result;
		record->content_type = content_type;
		record->source = source;
		record->filename = zelk_strdup(filename);
		record->encoding = encoding ? zelk_strdup(encoding) : nullptr;
		record->base = base ? zelk_iri_clone(base) : nullptr;
		if (!record->filename || (encoding && !record->encoding) || (base && !record->base) ||
		    zelk_stringmap_put(conversions, record->filename, record) < 0)
			free_conversion(record);
	} else
		zelk_html_free_urls_inline(&result);
	zelk_thread_mutex_unlock(conversion_mutex);
}

void convert_links()
{
	// out of memory every link asks the file system
	zelk_hashmap *checked = zelk_hashmap_create(1024, hash_pointer, compare_pointer);
	zelk_hashmap_set_key_destructor(checked, nullptr);
	zelk_hashmap_set_value_destructor(checked, nullptr);
	zelk_stringmap_browse(conversions, convert_one, checked);
	zelk_hashmap_free(&checked);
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
	zelk_iri_free(&record->base);
	zelk_html_free_urls_inline(&record->parsed);
	zelk_free(record);
}
