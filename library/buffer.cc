// The growable, always NUL-terminated byte buffer.
#include "private.h"

using namespace zelk;

namespace {

// Where a buffer points whose first block could not be allocated: empty, of capacity 0, so that
// it grows like any other. Shared by all such buffers, so never written (zelk_buffer_terminate).
char no_storage[1];

// Moves the contents into a block of capacity + 1 bytes, the extra one for the NUL, which is why
// SIZE_MAX is refused: adding one would wrap to 0. On failure data, length and capacity stay as
// they were and only alloc_failed is set, so callers can go on with the old contents.
bool grow_to(zelk_buffer *buf, size_t capacity)
{
	if (capacity == SIZE_MAX) {
		buf->alloc_failed = 1;
		return false;
	}
	char *data;
	if (buf->owns_data) {
		data = static_cast<char *>(zelk_realloc(buf->data, capacity + 1));
	} else {
		// leaving caller storage: take the contents along, the storage stays as it is
		data = static_cast<char *>(zelk_malloc(capacity + 1));
		if (data)
			memcpy(data, buf->data, buf->length + 1);
	}
	if (!data) {
		buf->alloc_failed = 1;
		return false;
	}
	buf->data = data;
	buf->capacity = capacity;
	buf->owns_data = 1;
	return true;
}

// The upper bound is inclusive, so a pointer to the NUL of a full buffer still counts as its own.
bool inside(const zelk_buffer *buf, const void *p)
{
	auto c = static_cast<const char *>(p);
	return buf->data && c >= buf->data && c <= buf->data + buf->capacity;
}

} // namespace

// Makes room for n more bytes, relying on length never exceeding capacity. Growth adds n to twice
// the old capacity: with capacity 127, length 100 and n 200, only 27 bytes are free, so the new
// capacity is 200 + 254 = 454.
bool zelk_buffer_reserve_append(zelk_buffer *buf, size_t n)
{
	if (n <= buf->capacity - buf->length)
		return true;
	// Keeps n + 2 * capacity at SIZE_MAX - 1 or less, so neither this sum nor the extra NUL byte
	// in grow_to can wrap.
	if (n >= SIZE_MAX - 1 || buf->capacity > (SIZE_MAX - 1 - n) / 2) {
		buf->alloc_failed = 1;
		return false;
	}
	return grow_to(buf, n + 2 * buf->capacity);
}

int zelk_buffer_init(zelk_buffer *buf, char *storage, size_t size)
{
	if (storage && size) {
		buf->data = storage;
		// For caller storage size counts the NUL, so 16 bytes hold 15 characters; for an allocated
		// block size is the capacity and the NUL comes on top.
		buf->capacity = size - 1;
		buf->owns_data = 0;
	} else {
		if (!size)
			size = 127;
		buf->data = size < SIZE_MAX ? static_cast<char *>(zelk_malloc(size + 1)) : nullptr;
		if (!buf->data) {
			buf->data = no_storage;
			buf->length = buf->capacity = 0;
			buf->owns_data = buf->owns_record = 0;
			buf->alloc_failed = 1;
			return ZELK_E_NO_MEMORY;
		}
		buf->capacity = size;
		buf->owns_data = 1;
	}
	buf->length = 0;
	*buf->data = 0;
	buf->owns_record = 0;
	buf->alloc_failed = 0;
	return 0;
}

zelk_buffer *zelk_buffer_alloc(size_t size)
{
	auto buf = static_cast<zelk_buffer *>(zelk_malloc(sizeof(zelk_buffer)));
	if (!buf)
		return nullptr;
	if (zelk_buffer_init(buf, nullptr, size) < 0) {
		zelk_free(buf);
		return nullptr;
	}
	// Must follow zelk_buffer_init, which clears the flag. From here on zelk_buffer_deinit frees
	// the record too.
	buf->owns_record = 1;
	return buf;
}

// Frees only what the flags say the buffer owns. With owns_records set the record itself goes
// last, so buf must not be touched afterwards.
void zelk_buffer_deinit(zelk_buffer *buf)
{
	if (buf->owns_data) {
		zelk_free(buf->data);
		buf->data = nullptr;
		buf->owns_data = 0;
	}
	if (buf->owns_record)
		zelk_free(buf);
}

void zelk_buffer_free(zelk_buffer **buf)
{
	if (buf && *buf) {
		zelk_buffer_deinit(*buf);
		*buf = nullptr;
	}
}

void zelk_buffer_free_data(zelk_buffer *buf)
{
	if (buf && buf->owns_data) {
		zelk_free(buf->data);
		buf->data = nullptr;
		buf->capacity = 0;
		buf->owns_data = 0;
	}
}

// Appends n bytes, or n zero bytes when src is null. A failed growth returns the unchanged length,
// so callers tell it from success by alloc_failed.
size_t zelk_buffer_memcat(zelk_buffer *buf, const void *src, size_t n)
{
	if (!buf)
		return 0;
	if (n > buf->capacity - buf->length) {
		// the source may lie in our own block, which growing moves
		bool own = src && inside(buf, src);
		size_t offset = own ? (size_t)(static_cast<const char *>(src) - buf->data) : 0;
		if (!zelk_buffer_reserve_append(buf, n))
			return buf->length;
		if (own)
			src = buf->data + offset;
	}
	if (src)
		memmove(buf->data + buf->length, src, n);
	else
		memset(buf->data + buf->length, 0, n);
	buf->length += n;
	zelk_buffer_terminate(buf);
	return buf->length;
}

size_t zelk_buffer_memcpy(zelk_buffer *buf, const void *src, size_t n)
{
	if (!buf)
		return 0;
	if (src && inside(buf, src)) {
		// a part of our own contents: it fits where it is, so only move it down
		memmove(buf->data, src, n);
		buf->length = n;
		zelk_buffer_terminate(buf);
		return n;
	}
	// Emptying first makes the whole capacity count as free, and a growth that leaves caller
	// storage then carries just one byte along.
	buf->length = 0;
	return zelk_buffer_memcat(buf, src, n);
}

size_t zelk_buffer_strcat(zelk_buffer *buf, const char *s)
{
	if (!buf)
		return 0;
	return s ? zelk_buffer_memcat(buf, s, strlen(s)) : buf->length;
}

size_t zelk_buffer_strcpy(zelk_buffer *buf, const char *s)
{
	if (!buf)
		return 0;
	if (!s) {
		zelk_buffer_reset(buf);
		return 0;
	}
	return zelk_buffer_memcpy(buf, s, strlen(s));
}

// src may be buf itself: its length is read before the call, and memcat follows the block if it
// moves, so "ab" becomes "abab".
size_t zelk_buffer_bufcat(zelk_buffer *buf, const zelk_buffer *src)
{
	if (!buf)
		return 0;
	return src ? zelk_buffer_memcat(buf, src->data, src->length) : buf->length;
}

size_t zelk_buffer_bufcpy(zelk_buffer *buf, const zelk_buffer *src)
{
	if (!buf)
		return 0;
	if (!src) {
		zelk_buffer_reset(buf);
		return 0;
	}
	return zelk_buffer_memcpy(buf, src->data, src->length);
}

size_t zelk_buffer_memset_append(zelk_buffer *buf, char c, size_t n)
{
	if (!buf)
		return 0;
	if (!zelk_buffer_reserve_append(buf, n))
		return buf->length;
	memset(buf->data + buf->length, c, n);
	buf->length += n;
	zelk_buffer_terminate(buf);
	return buf->length;
}

size_t zelk_buffer_memset(zelk_buffer *buf, char c, size_t n)
{
	if (!buf)
		return 0;
	zelk_buffer_reset(buf);
	return zelk_buffer_memset_append(buf, c, n);
}

void zelk_buffer_reset(zelk_buffer *buf)
{
	if (buf) {
		buf->length = 0;
		zelk_buffer_terminate(buf);
	}
}

// Grows to exactly the capacity asked for, without the doubling that appends get, and never
// shrinks.
int zelk_buffer_ensure_capacity(zelk_buffer *buf, size_t capacity)
{
	if (!buf || buf->capacity >= capacity)
		return 0;
	return grow_to(buf, capacity) ? 0 : ZELK_E_NO_MEMORY;
}

// Trims in place and returns the buffer's own data. For "  ab " the length drops from 5 to 4, then
// two leading blanks are found, and three bytes move down: "ab" and its NUL.
char *zelk_buffer_trim(zelk_buffer *buf)
{
	if (!buf)
		return nullptr;
	while (buf->length && ascii_isspace((unsigned char)buf->data[buf->length - 1]))
		buf->length--;
	zelk_buffer_terminate(buf);
	size_t lead = 0;
	while (lead < buf->length && ascii_isspace((unsigned char)buf->data[lead]))
		lead++;
	if (lead) {
		buf->length -= lead;
		memmove(buf->data, buf->data + lead, buf->length + 1);
	}
	return buf->data;
}
