// Charset conversion through iconv, UTF-8 checks, the local charset and IDNA host names.
#include "private.h"

#include <cerrno>
#include <cstdint>
#include <iconv.h>
#include <idn2.h>
#include <langinfo.h>

using namespace zelk;

namespace
{

// Opening a descriptor costs more than converting a short string, so each thread keeps a few.
// Callers cannot tell: a kept descriptor has its shift state reset before each use, a pair
// that cannot be opened is never kept (so its message comes on every call), and the
// descriptors are closed when the thread ends. A descriptor is out of the cache while in use,
// so a logger sink that converts text itself gets a descriptor of its own.
const iconv_t none = (iconv_t)-1;

class descriptor_cache
{
      public:
	descriptor_cache() = default;
	descriptor_cache(const descriptor_cache &) = delete;
	descriptor_cache &operator=(const descriptor_cache &) = delete;
	~descriptor_cache()
	{
		for (auto &s : slots_)
			if (s.cd != none)
				iconv_close(s.cd);
	}

	// A descriptor for the pair, or none with errno set by iconv_open.
	iconv_t take(const char *from, const char *to)
	{
		for (auto &s : slots_) {
			if (s.cd != none && !strcmp(s.from, from) && !strcmp(s.to, to)) {
				iconv_t cd = s.cd;
				s.cd = none;
				iconv(cd, nullptr, nullptr, nullptr, nullptr);
				return cd;
			}
		}
		return iconv_open(to, from);
	}

	void give_back(iconv_t cd, const char *from, const char *to)
	{
		size_t from_len = strlen(from), to_len = strlen(to);
		if (from_len >= name_size || to_len >= name_size) {
			iconv_close(cd);
			return;
		}
		slot *free_slot = nullptr;
		for (auto &s : slots_) {
			if (s.cd == none) {
				if (!free_slot)
					free_slot = &s;
			} else if (!strcmp(s.from, from) && !strcmp(s.to, to)) {
				iconv_close(cd); // a nested call kept one already
				return;
			}
		}
		if (!free_slot) {
			free_slot = &slots_[next_victim_++ % slot_count];
			iconv_close(free_slot->cd);
		}
		memcpy(free_slot->from, from, from_len + 1);
		memcpy(free_slot->to, to, to_len + 1);
		free_slot->cd = cd;
	}

      private:
	static constexpr size_t slot_count = 4, name_size = 32;
	struct slot {
		iconv_t cd = none;
		char from[name_size], to[name_size];
	};
	slot slots_[slot_count];
	unsigned next_victim_ = 0;
};

thread_local descriptor_cache descriptors;

// Hands the descriptor back to the cache on every way out.
class descriptor_lease
{
      public:
	descriptor_lease(const char *from, const char *to)
	    : cd(descriptors.take(from, to)), from_(from), to_(to)
	{
	}
	descriptor_lease(const descriptor_lease &) = delete;
	descriptor_lease &operator=(const descriptor_lease &) = delete;
	~descriptor_lease() { release(); }
	void release()
	{
		if (cd != none)
			descriptors.give_back(cd, from_, to_);
		cd = none;
	}

	iconv_t cd;

      private:
	const char *from_, *to_;
};

// Runs the conversion call (in != NULL) or the flush call (in == NULL) into area, growing it
// whenever the output does not fit. Returns iconv's result, errno telling why it failed.
size_t convert_growing(iconv_t cd, char **in, size_t *inleft, char *&area, size_t &cap, size_t &used,
                       bool &no_memory)
{
	for (;;) {
		char *outp = area + used;
		size_t outleft = cap - 1 - used; // room for the NUL stays free
		size_t r = iconv(cd, in, inleft, &outp, &outleft);
		used = (size_t)(outp - area);
		if (r != (size_t)-1 || errno != E2BIG)
			return r;
		if (cap > SIZE_MAX / 2) {
			no_memory = true;
			return r;
		}
		char *bigger = (char *)zelk_realloc(area, cap * 2);
		if (!bigger) {
			no_memory = true;
			return r;
		}
		area = bigger;
		cap *= 2;
	}
}

} // namespace

char *zelk_local_charset_encoding(void)
{
	const char *name = nl_langinfo(CODESET);
	return zelk_strdup(name && *name ? name : "ASCII");
}

int zelk_memiconv(const char *src_encoding, const char *src, size_t n, const char *dst_encoding, char **out,
                  size_t *out_len)
{
	if (out)
		*out = nullptr;
	if (out_len)
		*out_len = 0;
	if (!src)
		return ZELK_E_INVALID_VALUE;
	if (!src_encoding)
		src_encoding = "iso-8859-1";
	if (!dst_encoding)
		dst_encoding = "iso-8859-1";

	if (!zelk_strcasecmp_ascii(src_encoding, dst_encoding)) {
		if (out) {
			if (!(*out = zelk_strmemdup(src, n)))
				return ZELK_E_NO_MEMORY;
		}
		if (out_len)
			*out_len = n;
		return 0;
	}

	descriptor_lease conv(src_encoding, dst_encoding);
	if (conv.cd == none) {
		zelk_error_printf(_("Failed to prepare transcoding '%s' into '%s' (%d)\n"), src_encoding,
		                  dst_encoding, errno);
		return ZELK_E_GENERAL;
	}

	// Sized for the worst case so that one pass is enough; a target that adds a byte-order
	// mark may still need more, and then the area grows.
	if (n > (SIZE_MAX - 1) / 6)
		return ZELK_E_NO_MEMORY;
	size_t cap = n * 6 + 1, used = 0;
	char *area = (char *)zelk_malloc(cap);
	if (!area)
		return ZELK_E_NO_MEMORY;

	bool no_memory = false;
	errno = 0;
	char *in = (char *)src;
	size_t inleft = n;
	size_t r = convert_growing(conv.cd, &in, &inleft, area, cap, used, no_memory);
	if (r == 0)
		r = convert_growing(conv.cd, nullptr, nullptr, area, cap, used, no_memory);
	int err = errno;
	conv.release();

	if (no_memory) {
		zelk_free(area);
		return ZELK_E_NO_MEMORY;
	}
	if (r != 0) {
		zelk_error_printf(_("Failed to transcode '%s' string into '%s' (%d)\n"), src_encoding,
		                  dst_encoding, err);
		zelk_free(area);
		return ZELK_E_GENERAL;
	}

	zelk_debug_printf("transcoded %zu bytes from '%s' to '%s'\n", n, src_encoding, dst_encoding);
	if (out) {
		if (char *shrunk = (char *)zelk_realloc(area, used + 1))
			area = shrunk;
		area[used] = 0;
		*out = area;
	} else
		zelk_free(area);
	if (out_len)
		*out_len = used;
	return 0;
}

char *zelk_striconv(const char *text, const char *src_encoding, const char *dst_encoding)
{
	if (!text)
		return nullptr;
	char *out;
	if (zelk_memiconv(src_encoding, text, strlen(text), dst_encoding, &out, nullptr))
		return nullptr;
	return out;
}

char *zelk_str_to_utf8(const char *text, const char *encoding)
{
	return zelk_striconv(text, encoding, "utf-8");
}

char *zelk_utf8_to_str(const char *text, const char *encoding)
{
	return zelk_striconv(text, "utf-8", encoding);
}

bool zelk_str_needs_encoding(const char *s)
{
	if (!s)
		return false;
	for (; *s; s++)
		if ((unsigned char)*s >= 0x80)
			return true;
	return false;
}

bool zelk_str_is_valid_utf8(const char *s)
{
	if (!s)
		return false;
	const unsigned char *p = (const unsigned char *)s;
	while (*p) {
		int follow;
		if (*p < 0x80)
			follow = 0;
		else if (*p >= 0xC0 && *p <= 0xDF)
			follow = 1;
		else if (*p >= 0xE0 && *p <= 0xEF)
			follow = 2;
		else if (*p >= 0xF0 && *p <= 0xF7)
			follow = 3;
		else
			return false;
		p++;
		// the terminating NUL is no continuation byte, so this never reads past it
		for (; follow; follow--, p++)
			if ((*p & 0xC0) != 0x80)
				return false;
	}
	return true;
}

const char *zelk_str_to_ascii(const char *host)
{
	if (!zelk_str_needs_encoding(host))
		return host;

	uint8_t *lookup = nullptr;
	int rc = idn2_lookup_u8((const uint8_t *)host, &lookup,
	                        IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
	if (rc != IDN2_OK)
		rc = idn2_lookup_u8((const uint8_t *)host, &lookup,
		                    IDN2_TRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
	if (rc != IDN2_OK) {
		zelk_error_printf(_("toASCII(%s) failed (%d): %s\n"), host, rc, idn2_strerror(rc));
		return host;
	}

	zelk_debug_printf("idn2 '%s' -> '%s'\n", host, (const char *)lookup);
	char *ascii = zelk_strdup((const char *)lookup);
	idn2_free(lookup);
	// Out of memory: the caller keeps the name it has.
	return ascii ? ascii : host;
}
