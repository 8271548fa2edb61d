// The library's printf engine and its front-ends.
//
// Integer, character, string and pointer conversions only. Length modifiers mean what they
// mean in C on this platform, so the compiler's format checks hold for every caller.
// Deliberate differences from C: '#' has no effect, the blank and plus flags are not
// supported, a "." without digits means no precision, a negative ".*" precision counts as 0,
// flagged %p prints bare hex digits, and conversions the engine does not print are copied as
// written (after taking the argument C would take, so later arguments stay in step).
#include "private.h"

#include <climits>
#include <cwchar>

using namespace zelk;

namespace {

constexpr char digit_pairs[] = "00010203040506070809"
			       "10111213141516171819"
			       "20212223242526272829"
			       "30313233343536373839"
			       "40414243444546474849"
			       "50515253545556575859"
			       "60616263646566676869"
			       "70717273747576777879"
			       "80818283848586878889"
			       "90919293949596979899";

// Room for n more bytes at the end of the buffer; the caller fills them. nullptr when the
// buffer cannot grow (then it is left as it was).
inline char *extend(zelk_buffer *buf, size_t n)
{
	if (n > buf->capacity - buf->length && !zelk_buffer_reserve_append(buf, n))
		return nullptr;
	char *p = buf->data + buf->length;
	buf->length += n;
	zelk_buffer_terminate(buf);
	return p;
}

inline bool put(zelk_buffer *buf, const char *s, size_t n)
{
	char *p = extend(buf, n);
	if (!p)
		return false;
	memcpy(p, s, n);
	return true;
}

// Digits of v in the base, written backwards ending at end; returns the first digit.
// The value 0 gives no digits.
inline char *to_digits(char *end, uint64_t v, unsigned base, bool upper)
{
	char *p = end;
	if (base == 10) {
		while (v >= 100) {
			unsigned r = (unsigned)(v % 100);
			v /= 100;
			p -= 2;
			memcpy(p, digit_pairs + 2 * r, 2);
		}
		if (v >= 10) {
			p -= 2;
			memcpy(p, digit_pairs + 2 * v, 2);
		} else if (v)
			*--p = (char)('0' + v);
	} else if (base == 16) {
		const char *hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
		for (; v; v >>= 4)
			*--p = hex[v & 15];
	} else {
		for (; v; v >>= 3)
			*--p = (char)('0' + (v & 7));
	}
	return p;
}

struct field_format {
	size_t width = 0;
	long precision = -1; // -1: none
	bool left = false;
	bool zero = false;
};

bool put_integer(zelk_buffer *buf, uint64_t magnitude, bool negative, unsigned base, bool upper, field_format s)
{
	char tmp[24];
	char *end = tmp + sizeof(tmp);
	char *digits = to_digits(end, magnitude, base, upper);
	size_t ndigits = (size_t)(end - digits);

	size_t precision = 1;
	if (s.precision >= 0) {
		precision = (size_t)s.precision;
		s.zero = false;
	}
	size_t zeros = precision > ndigits ? precision - ndigits : 0;
	size_t body = (negative ? 1 : 0) + zeros + ndigits;
	size_t pad = s.width > body ? s.width - body : 0;

	char *p = extend(buf, body + pad);
	if (!p)
		return false;
	if (pad && !s.left && !s.zero) {
		memset(p, ' ', pad);
		p += pad;
	}
	if (negative)
		*p++ = '-';
	if (pad && !s.left && s.zero) {
		memset(p, '0', pad);
		p += pad;
	}
	memset(p, '0', zeros);
	p += zeros;
	memcpy(p, digits, ndigits);
	p += ndigits;
	if (pad && s.left)
		memset(p, ' ', pad);
	return true;
}

bool put_string(zelk_buffer *buf, const char *str, field_format s)
{
	if (!str)
		return put(buf, "(null)", 6);
	size_t len = s.precision >= 0 ? strnlen(str, (size_t)s.precision) : strlen(str);
	size_t pad = s.width > len ? s.width - len : 0;
	char *p = extend(buf, len + pad);
	if (!p)
		return false;
	if (pad && !s.left) {
		memset(p, ' ', pad);
		p += pad;
	}
	memcpy(p, str, len);
	if (pad && s.left)
		memset(p + len, ' ', pad);
	return true;
}

enum class length { none, hh, h, l, ll, L, z, t, j };

// Reads a decimal field, saturating so that a hostile width cannot wrap round.
inline size_t read_number(const char *&p)
{
	size_t v = 0;
	for (; ascii_isdigit((unsigned char)*p); p++)
		v = v < (SIZE_MAX - 9) / 10 ? v * 10 + (size_t)(*p - '0') : SIZE_MAX;
	return v;
}

} // namespace

size_t zelk_buffer_vprintf_append(zelk_buffer *buf, const char *fmt, va_list args)
{
	if (!fmt)
		return 0;

	va_list ap;
	va_copy(ap, args);

	const char *p = fmt;
	for (;;) {
		const char *pct = strchrnul(p, '%');
		if (pct > p && !put(buf, p, (size_t)(pct - p)))
			break;
		if (!*pct)
			break;
		p = pct + 1;

		// the common conversions, straight after the percent sign
		switch (*p) {
		case 's': {
			const char *s = va_arg(ap, const char *);
			if (!(s ? put(buf, s, strlen(s)) : put(buf, "(null)", 6)))
				goto out;
			p++;
			continue;
		}
		case 'd': {
			int v = va_arg(ap, int);
			if (!put_integer(buf, v < 0 ? 0 - (uint64_t)(int64_t)v : (uint64_t)v, v < 0, 10, false, field_format{}))
				goto out;
			p++;
			continue;
		}
		case 'c': {
			char c = (char)va_arg(ap, int);
			if (!put(buf, &c, 1))
				goto out;
			p++;
			continue;
		}
		case 'p': {
			auto v = (uintptr_t)va_arg(ap, void *);
			char tmp[20];
			char *end = tmp + sizeof(tmp);
			char *d = to_digits(end, v, 16, false);
			if (!v)
				*--d = '0';
			*--d = 'x';
			*--d = '0';
			if (!put(buf, d, (size_t)(end - d)))
				goto out;
			p++;
			continue;
		}
		case '%':
			if (!put(buf, "%", 1))
				goto out;
			p++;
			continue;
		default:
			break;
		}

		// Scan the whole conversion before taking any argument, so that one cut off by the
		// end of the format can be written as it stands without consuming one.
		field_format s;
		const char *q = p;
		for (;; q++) {
			if (*q == '0')
				s.zero = true;
			else if (*q == '-')
				s.left = true;
			else if (*q != '#')
				break;
		}
		bool width_arg = false, precision_arg = false;
		if (*q == '*') {
			width_arg = true;
			q++;
		} else
			s.width = read_number(q);
		if (*q == '.') {
			q++;
			if (*q == '*') {
				precision_arg = true;
				q++;
			} else if (ascii_isdigit((unsigned char)*q)) {
				size_t v = read_number(q);
				s.precision = v > LONG_MAX ? LONG_MAX : (long)v;
			}
		}
		length len = length::none;
		switch (*q) {
		case 'h':
			len = q[1] == 'h' ? (q++, length::hh) : length::h;
			q++;
			break;
		case 'l':
			len = q[1] == 'l' ? (q++, length::ll) : length::l;
			q++;
			break;
		case 'L':
			len = length::L;
			q++;
			break;
		case 'z':
			len = length::z;
			q++;
			break;
		case 't':
			len = length::t;
			q++;
			break;
		case 'j':
			len = length::j;
			q++;
			break;
		default:
			break;
		}
		const char conv = *q;
		if (!conv) {
			put(buf, pct, (size_t)(q - pct));
			break;
		}

		if (width_arg) {
			int w = va_arg(ap, int);
			if (w < 0) {
				s.left = true;
				s.width = (size_t)(-(int64_t)w);
			} else
				s.width = (size_t)w;
		}
		if (precision_arg) {
			int prec = va_arg(ap, int);
			s.precision = prec < 0 ? 0 : prec;
		}

		bool ok = true, copy_as_written = false;
		switch (conv) {
		case 'd':
		case 'i': {
			int64_t v;
			switch (len) {
			case length::hh: v = (signed char)va_arg(ap, int); break;
			case length::h: v = (short)va_arg(ap, int); break;
			case length::l: v = va_arg(ap, long); break;
			case length::ll:
			case length::L: v = va_arg(ap, long long); break;
			case length::z: v = va_arg(ap, ssize_t); break;
			case length::t: v = va_arg(ap, ptrdiff_t); break;
			case length::j: v = va_arg(ap, intmax_t); break;
			default: v = va_arg(ap, int); break;
			}
			ok = put_integer(buf, v < 0 ? 0 - (uint64_t)v : (uint64_t)v, v < 0, 10, false, s);
			break;
		}
		case 'u':
		case 'x':
		case 'X':
		case 'o': {
			uint64_t v;
			switch (len) {
			case length::hh: v = (unsigned char)va_arg(ap, unsigned); break;
			case length::h: v = (unsigned short)va_arg(ap, unsigned); break;
			case length::l: v = va_arg(ap, unsigned long); break;
			case length::ll:
			case length::L: v = va_arg(ap, unsigned long long); break;
			case length::z: v = va_arg(ap, size_t); break;
			case length::t: v = (uint64_t)va_arg(ap, ptrdiff_t); break;
			case length::j: v = va_arg(ap, uintmax_t); break;
			default: v = va_arg(ap, unsigned); break;
			}
			unsigned base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
			ok = put_integer(buf, v, false, base, conv == 'X', s);
			break;
		}
		case 's':
			if (len == length::l) {
				(void)va_arg(ap, const wchar_t *);
				copy_as_written = true;
			} else
				ok = put_string(buf, va_arg(ap, const char *), s);
			break;
		case 'c':
			if (len == length::l) {
				(void)va_arg(ap, wint_t);
				copy_as_written = true;
			} else {
				char c[2] = {(char)va_arg(ap, int), 0};
				ok = put_string(buf, c, s);
			}
			break;
		case 'p':
			ok = put_integer(buf, (uintptr_t)va_arg(ap, void *), false, 16, false, s);
			break;
		case 'f':
		case 'F':
		case 'e':
		case 'E':
		case 'g':
		case 'G':
		case 'a':
		case 'A':
			if (len == length::L)
				(void)va_arg(ap, long double);
			else
				(void)va_arg(ap, double);
			copy_as_written = true;
			break;
		case 'n':
			(void)va_arg(ap, void *); // never written through
			copy_as_written = true;
			break;
		case 'm':
		case '%':
			copy_as_written = true;
			break;
		default:
			// unknown to C as well: take one argument of the size the modifier names
			switch (len) {
			case length::l: (void)va_arg(ap, long); break;
			case length::ll:
			case length::L: (void)va_arg(ap, long long); break;
			case length::z: (void)va_arg(ap, size_t); break;
			case length::t: (void)va_arg(ap, ptrdiff_t); break;
			case length::j: (void)va_arg(ap, intmax_t); break;
			default: (void)va_arg(ap, int); break;
			}
			copy_as_written = true;
			break;
		}
		if (copy_as_written)
			ok = put(buf, pct, (size_t)(q + 1 - pct));
		if (!ok)
			break;
		p = q + 1;
	}
out:
	va_end(ap);
	return buf->length;
}

size_t zelk_buffer_printf_append(zelk_buffer *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	size_t len = zelk_buffer_vprintf_append(buf, fmt, args);
	va_end(args);
	return len;
}

size_t zelk_buffer_vprintf(zelk_buffer *buf, const char *fmt, va_list args)
{
	zelk_buffer_reset(buf);
	return zelk_buffer_vprintf_append(buf, fmt, args);
}

size_t zelk_buffer_printf(zelk_buffer *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	size_t len = zelk_buffer_vprintf(buf, fmt, args);
	va_end(args);
	return len;
}

ssize_t zelk_vasprintf(char **out, const char *fmt, va_list args)
{
	zelk_buffer buf;
	if (zelk_buffer_init(&buf, nullptr, 128) < 0)
		return -1;
	zelk_buffer_vprintf_append(&buf, fmt, args);
	if (buf.alloc_failed) {
		zelk_buffer_deinit(&buf);
		return -1;
	}
	ssize_t len = (ssize_t)buf.length;
	if (out) {
		// hand out a block no larger than the text; keep the big one if shrinking fails
		char *shrunk = static_cast<char *>(zelk_realloc(buf.data, buf.length + 1));
		*out = shrunk ? shrunk : buf.data;
	} else
		zelk_buffer_deinit(&buf);
	return len;
}

ssize_t zelk_asprintf(char **out, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	ssize_t len = zelk_vasprintf(out, fmt, args);
	va_end(args);
	return len;
}

char *zelk_vaprintf(const char *fmt, va_list args)
{
	char *s = nullptr;
	return zelk_vasprintf(&s, fmt, args) < 0 ? nullptr : s;
}

char *zelk_aprintf(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	char *s = zelk_vaprintf(fmt, args);
	va_end(args);
	return s;
}

ssize_t zelk_vfprintf(FILE *fp, const char *fmt, va_list args)
{
	char storage[1024];
	zelk_buffer buf;
	zelk_buffer_init(&buf, storage, sizeof(storage));
	zelk_buffer_vprintf_append(&buf, fmt, args);
	ssize_t rc;
	if (buf.alloc_failed)
		rc = -1;
	else if (!buf.length)
		rc = 0;
	else
		rc = (ssize_t)fwrite(buf.data, 1, buf.length, fp);
	zelk_buffer_deinit(&buf);
	return rc;
}

ssize_t zelk_fprintf(FILE *fp, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	ssize_t rc = zelk_vfprintf(fp, fmt, args);
	va_end(args);
	return rc;
}

ssize_t zelk_printf(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	ssize_t rc = zelk_vfprintf(stdout, fmt, args);
	va_end(args);
	return rc;
}

ssize_t zelk_vsnprintf(char *dst, size_t size, const char *fmt, va_list args)
{
	zelk_buffer buf;
	if (dst && size)
		zelk_buffer_init(&buf, dst, size);
	else if (zelk_buffer_init(&buf, nullptr, 0) < 0)
		return -1;
	zelk_buffer_vprintf_append(&buf, fmt, args);
	ssize_t len = buf.alloc_failed ? -1 : (ssize_t)buf.length;
	if (dst && size && buf.owns_data) {
		// the text outgrew dst: hand back what fits
		size_t n = buf.length < size - 1 ? buf.length : size - 1;
		memcpy(dst, buf.data, n);
		dst[n] = 0;
	}
	zelk_buffer_deinit(&buf);
	return len;
}

ssize_t zelk_snprintf(char *dst, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	ssize_t len = zelk_vsnprintf(dst, size, fmt, args);
	va_end(args);
	return len;
}
