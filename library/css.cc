// CSS tokenizer and URL extraction. The scanner works on the caller's bytes in place with explicit
// bounds: a scan copies and allocates nothing, and the URLs it reports point into the input.
#include "private.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <strings.h>

using namespace zelk;

namespace
{

using byte = unsigned char;

enum : uint8_t {
	NMSTART = 1,
	NMCHAR = 2,
	URL_CHAR = 4,
	BAD_URI_CHAR = 8,
	WS = 16,
	SKIP = 32,
	IN_STRING = 64
};

constexpr bool strchr_constexpr(std::string_view set, int c)
{
	return set.find((char)c) != set.npos;
}

constexpr std::array<uint8_t, 256> make_classes()
{
	std::array<uint8_t, 256> t{};
	for (int c = 0; c < 256; c++) {
		bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
		// every byte from 0x80 counts as a name character, so UTF-8 names stay whole
		if (alpha || c == '_' || c >= 0x80)
			t[c] |= NMSTART | NMCHAR;
		if ((c >= '0' && c <= '9') || c == '-')
			t[c] |= NMCHAR;
		if (c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || (c >= '*' && c <= '~') ||
		    c >= 0x80)
			t[c] |= URL_CHAR;
		// the malformed url( takes a backslash only as part of an escape
		if ((t[c] & URL_CHAR) && c != '\\')
			t[c] |= BAD_URI_CHAR;
		if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f')
			t[c] |= WS;
		// blanks, and bytes that are tokens of their own whatever follows them
		if ((t[c] & WS) || (!(t[c] & NMCHAR) && !strchr_constexpr("/<~|\"'#@!.\\", c)))
			t[c] |= SKIP;
		// what a string passes without a second look
		if (!strchr_constexpr("\"'\\\n\r\f", c) && c != 0)
			t[c] |= IN_STRING;
	}
	return t;
}
constexpr std::array<uint8_t, 256> classes = make_classes();

constexpr bool is(byte c, uint8_t cls)
{
	return classes[c] & cls;
}
constexpr bool is_newline(byte c)
{
	return c == '\n' || c == '\r' || c == '\f';
}
constexpr bool is_quote(byte c)
{
	return c == '"' || c == '\'';
}

// Bytes 1 to 27 as tokens of their own would pass for token values (0x06 for STRING, 0x18 for
// URI), so inside this file a lone byte carries this bit.
constexpr int lone_byte = 0x100;

struct token {
	int value;
	size_t length;
};

// Matches rules at the start of s[0, n); every function takes and returns offsets from s, and a
// match of length 0 means no match.
class scanner
{
      public:
	scanner(const byte *s, size_t n) : s_(s), n_(n) {}

	token next() const
	{
		if (!n_)
			return {0, 0};
		byte c = s_[0];
		if (is(c, WS))
			return {CSS_S, ws_end(0)};
		switch (c) {
		case '/':
			if (n_ > 1 && s_[1] == '*') {
				// an unterminated comment runs to the end and is dropped
				size_t k = comment(0);
				return {k ? CSS_COMMENT : 0, k};
			}
			break;
		case '<':
			if (literal(0, "<!--"))
				return {CSS_CDO, 4};
			break;
		case '-':
			if (literal(0, "-->"))
				return {CSS_CDC, 3};
			break;
		case '~':
		case '|':
			if (n_ > 1 && s_[1] == '=')
				return {c == '~' ? CSS_INCLUDES : CSS_DASHMATCH, 2};
			break;
		case '"':
		case '\'': {
			bool good;
			size_t k = string(0, good);
			return {good ? CSS_STRING : CSS_BAD_STRING, k};
		}
		case '#':
			if (size_t k = name(1))
				return {CSS_HASH, 1 + k};
			break;
		case '@': return at_keyword();
		case '!': return important();
		case 'u':
		case 'U':
			if (n_ >= 4 && (s_[1] | 0x20) == 'r' && (s_[2] | 0x20) == 'l' && s_[3] == '(')
				return url();
			break;
		default:
			if (ascii_isdigit(c) || c == '.')
				if (token t = number(); t.length)
					return t;
			break;
		}
		if (size_t k = ident(0))
			return k < n_ && s_[k] == '(' ? token{CSS_FUNCTION, k + 1} : token{CSS_IDENT, k};
		return {lone_byte | c, 1};
	}

	// The length of the token at 0 when the URL scan may pass it without its value, as it is
	// no IMPORT_SYM, CHARSET_SYM or URI; otherwise 0. Cheaper than next() for the common names
	// and numbers.
	size_t skippable() const
	{
		byte c = s_[0];
		if (is(c, NMSTART)) {
			if ((c | 0x20) == 'u' && n_ >= 4 && (s_[1] | 0x20) == 'r' && (s_[2] | 0x20) == 'l' &&
			    s_[3] == '(')
				return 0;
			// a FUNCTION's '(' comes next as a token of its own
			return ident(0);
		}
		if (!ascii_isdigit(c))
			return 0;
		size_t j = 1;
		while (j < n_ && ascii_isdigit(s_[j]))
			j++;
		if (j + 1 < n_ && s_[j] == '.' && ascii_isdigit(s_[j + 1])) {
			j += 2;
			while (j < n_ && ascii_isdigit(s_[j]))
				j++;
		}
		// the unit decides the value only; '%' is a token of its own
		return j + ident(j);
	}

      private:
	const byte *s_;
	size_t n_;

	bool literal(size_t i, const char *text) const
	{
		for (; *text; text++, i++)
			if (i >= n_ || s_[i] != (byte)*text)
				return false;
		return true;
	}

	size_t ws_end(size_t i) const
	{
		while (i < n_ && is(s_[i], WS))
			i++;
		return i;
	}

	// A backslash at i and what it escapes: up to six hex digits and one optional blank (CR LF
	// counts as one), or any byte but a newline. A NUL is never escaped, so it stays a token.
	size_t escape(size_t i) const
	{
		if (i + 1 >= n_)
			return 0;
		byte c = s_[i + 1];
		if (ascii_isxdigit(c)) {
			size_t j = i + 1;
			while (j < n_ && j - i <= 6 && ascii_isxdigit(s_[j]))
				j++;
			if (j + 1 < n_ && s_[j] == '\r' && s_[j + 1] == '\n')
				j += 2;
			else if (j < n_ && is(s_[j], WS))
				j++;
			return j - i;
		}
		if (is_newline(c) || c == 0)
			return 0;
		return 2;
	}

	size_t name_char(size_t i, uint8_t cls) const
	{
		if (i >= n_)
			return 0;
		if (is(s_[i], cls))
			return 1;
		return s_[i] == '\\' ? escape(i) : 0;
	}

	size_t name(size_t i) const
	{
		size_t j = i;
		while (size_t k = name_char(j, NMCHAR))
			j += k;
		return j - i;
	}

	size_t ident(size_t i) const
	{
		size_t j = i;
		if (j < n_ && s_[j] == '-')
			j++;
		size_t k = name_char(j, NMSTART);
		if (!k)
			return 0;
		return j + k + name(j + k) - i;
	}

	// A quoted string at i; good when it is closed, otherwise the length of the bad string,
	// which ends before the newline or NUL that cuts it and takes a final lone backslash.
	size_t string(size_t i, bool &good) const
	{
		byte quote = s_[i];
		size_t j = i + 1;
		good = false;
		while (j < n_) {
			byte c = s_[j];
			if (is(c, IN_STRING)) {
				j++;
				continue;
			}
			if (c == quote) {
				good = true;
				return j + 1 - i;
			}
			if (is_newline(c) || c == 0)
				break;
			if (c != '\\') {
				j++;
				continue;
			}
			if (j + 1 >= n_ || s_[j + 1] == 0)
				return j + 1 - i;
			byte d = s_[j + 1];
			if (d == '\r' && j + 2 < n_ && s_[j + 2] == '\n')
				j += 3;
			else if (is_newline(d))
				j += 2;
			else
				j += escape(j);
		}
		return j - i;
	}

	// From "/*" at i to the first "*/"; 0 when it is not closed.
	size_t comment(size_t i) const
	{
		const void *end = memmem(s_ + i + 2, n_ - i - 2, "*/", 2);
		return end ? (size_t)(static_cast<const byte *>(end) - s_) + 2 - i : 0;
	}

	// One letter of a keyword or unit (c in lower case): itself in either case, its code as an
	// escape with up to four leading zeros, or, for letters that are no hex digits, "\" and the
	// letter.
	size_t letter(size_t i, byte c) const
	{
		if (i >= n_)
			return 0;
		if (ascii_tolower(s_[i]) == c)
			return 1;
		if (s_[i] != '\\' || i + 1 >= n_)
			return 0;
		if (c > 'f' && ascii_tolower(s_[i + 1]) == c)
			return 2;
		size_t j = i + 1;
		while (j < n_ && j - i <= 4 && s_[j] == '0')
			j++;
		if (j + 1 >= n_ || !ascii_isxdigit(s_[j]) || !ascii_isxdigit(s_[j + 1]))
			return 0;
		int code = hex_value(s_[j]) * 16 + hex_value(s_[j + 1]);
		if (code != c && code != c - 0x20)
			return 0;
		j += 2;
		if (j + 1 < n_ && s_[j] == '\r' && s_[j + 1] == '\n')
			j += 2;
		else if (j < n_ && is(s_[j], WS))
			j++;
		return j - i;
	}

	size_t word(size_t i, const char *w) const
	{
		size_t j = i;
		for (; *w; w++) {
			size_t k = letter(j, (byte)*w);
			if (!k)
				return 0;
			j += k;
		}
		return j - i;
	}

	token at_keyword() const
	{
		static constexpr struct {
			const char *word;
			int value;
		} keywords[] = {{"import", CSS_IMPORT_SYM}, {"page", CSS_PAGE_SYM}, {"media", CSS_MEDIA_SYM}};
		if (n_ >= 9 && (s_[1] | 0x20) == 'c' && !strncasecmp((const char *)s_, "@charset ", 9))
			return {CSS_CHARSET_SYM, 9};
		for (const auto &k : keywords)
			if (size_t len = word(1, k.word))
				return {k.value, 1 + len};
		return {lone_byte | '@', 1};
	}

	token important() const
	{
		size_t j = 1;
		for (;;) {
			if (j < n_ && is(s_[j], WS)) {
				j = ws_end(j);
			} else if (j + 1 < n_ && s_[j] == '/' && s_[j + 1] == '*') {
				size_t k = comment(j);
				if (!k)
					break;
				j += k;
			} else {
				break;
			}
		}
		if (size_t k = word(j, "important"))
			return {CSS_IMPORTANT_SYM, j + k};
		return {lone_byte | '!', 1};
	}

	token number() const
	{
		static constexpr struct {
			const char *unit;
			int value;
		} units[] = {{"em", CSS_EMS},    {"ex", CSS_EXS},    {"px", CSS_LENGTH},  {"cm", CSS_LENGTH},
		             {"mm", CSS_LENGTH}, {"in", CSS_LENGTH}, {"pt", CSS_LENGTH},  {"pc", CSS_LENGTH},
		             {"deg", CSS_ANGLE}, {"rad", CSS_ANGLE}, {"grad", CSS_ANGLE}, {"ms", CSS_TIME},
		             {"s", CSS_TIME},    {"hz", CSS_FREQ},   {"khz", CSS_FREQ}};
		size_t j = 0;
		while (j < n_ && ascii_isdigit(s_[j]))
			j++;
		if (j + 1 < n_ && s_[j] == '.' && ascii_isdigit(s_[j + 1])) {
			j += 2;
			while (j < n_ && ascii_isdigit(s_[j]))
				j++;
		}
		if (!j)
			return {0, 0};
		// a unit wins only where it spans the whole identifier; a longer one is a dimension
		if (size_t id = ident(j)) {
			for (const auto &u : units)
				if (word(j, u.unit) == id)
					return {u.value, j + id};
			return {CSS_DIMENSION, j + id};
		}
		if (j < n_ && s_[j] == '%')
			return {CSS_PERCENTAGE, j + 1};
		return {CSS_NUMBER, j};
	}

	// "url(" at 0. The longest of the well-formed forms (a string or an unquoted URL between
	// optional blanks, then ')') and the malformed ones; on a tie the well-formed one wins, and
	// the malformed one always beats the four bytes of FUNCTION.
	token url() const
	{
		size_t start = ws_end(4), uri = 0, bad = start;
		if (start < n_ && is_quote(s_[start])) {
			bool good;
			size_t k = string(start, good);
			if (good) {
				bad = ws_end(start + k);
				if (bad < n_ && s_[bad] == ')')
					uri = bad + 1;
			} else {
				bad = start + k;
			}
		} else {
			// A backslash may be a URL character of its own or start an escape, so the
			// positions the URL can reach are followed as a set: bit k of each mask is offset
			// j + k, for the well-formed and for the malformed form.
			uint32_t good_reach = 1, bad_reach = 1;
			for (size_t j = start; good_reach | bad_reach;
			     j++, good_reach >>= 1, bad_reach >>= 1) {
				if (!((good_reach | bad_reach) & 1))
					continue;
				// a run of plain URL characters moves both forms along alike
				if (good_reach == 1 && bad_reach == 1 && j < n_ && is(s_[j], BAD_URI_CHAR)) {
					while (j + 1 < n_ && is(s_[j + 1], BAD_URI_CHAR))
						j++;
					bad = std::max(bad, j);
					good_reach = bad_reach = 2;
					continue;
				}
				size_t after = ws_end(j);
				byte c = j < n_ ? s_[j] : 0;
				size_t k = j < n_ && c == '\\' ? escape(j) : 0;
				if (good_reach & 1) {
					if (after < n_ && s_[after] == ')')
						uri = std::max(uri, after + 1);
					if (j < n_ && is(c, URL_CHAR))
						good_reach |= 2;
					if (k)
						good_reach |= 1u << k;
				}
				if (bad_reach & 1) {
					bad = std::max(bad, after);
					if (j < n_ && is(c, BAD_URI_CHAR))
						bad_reach |= 2;
					if (k)
						bad_reach |= 1u << k;
				}
			}
		}
		return uri && uri >= bad ? token{CSS_URI, uri} : token{CSS_BAD_URI, bad};
	}
};

// The URL inside a URI token: without "url(", ')' and the blanks inside them, and without the
// quotes of a quoted one. A quote at the end of an unquoted URL is an escaped one and stays.
void report_uri(const char *text, size_t offset, size_t length, zelk_css_uri_callback cb, void *user_data)
{
	const byte *s = (const byte *)text + offset;
	size_t end = length - 1, begin = 4;
	while (end > begin && is(s[end - 1], WS))
		end--;
	while (begin < end && is(s[begin], WS))
		begin++;
	if (begin < end && is_quote(s[begin])) {
		begin++;
		end--;
	}
	cb(user_data, text + offset + begin, end - begin, offset + begin);
}

} // namespace

int zelk_css_next_token(const char *text, size_t length, size_t *token_length)
{
	token t = scanner((const byte *)text, text ? length : 0).next();
	*token_length = t.length;
	return t.value & ~lone_byte;
}

void zelk_css_parse_buffer(const char *text, size_t length, zelk_css_uri_callback uri_callback,
                           zelk_css_encoding_callback encoding_callback, void *user_data)
{
	if (!text)
		return;
	// after @import or @charset, blanks are skipped on the way to the string
	enum { plain, after_import, after_charset } state = plain;
	const byte *s = (const byte *)text;
	for (size_t pos = 0; pos < length;) {
		scanner sc(s + pos, length - pos);
		if (state == plain) {
			if (is(s[pos], SKIP)) {
				pos++;
				continue;
			}
			if (size_t k = sc.skippable()) {
				pos += k;
				continue;
			}
		}
		token t = sc.next();
		if (!t.length)
			break;
		if (t.value == CSS_S && state != plain) {
			pos += t.length;
			continue;
		}
		if (t.value == CSS_STRING && state != plain) {
			if (state == after_charset)
				encoding_callback(user_data, text + pos + 1, t.length - 2);
			else if (uri_callback)
				uri_callback(user_data, text + pos + 1, t.length - 2, pos + 1);
			state = plain;
			pos += t.length;
			continue;
		}
		if (state == after_charset)
			zelk_error_printf(_("Unknown token after @charset: %d\n"), t.value & ~lone_byte);
		// any other token is taken as if nothing had come before it
		state = plain;
		if (t.value == CSS_IMPORT_SYM)
			state = after_import;
		else if (t.value == CSS_CHARSET_SYM && encoding_callback)
			state = after_charset;
		else if (t.value == CSS_URI && uri_callback)
			report_uri(text, pos, t.length, uri_callback, user_data);
		pos += t.length;
	}
}

void zelk_css_parse_file(const char *fname, zelk_css_uri_callback uri_callback,
                         zelk_css_encoding_callback encoding_callback, void *user_data)
{
	if (!fname)
		return;
	size_t size = 0;
	errno = 0;
	unique_ptr<char> data{zelk_read_file(fname, &size)};
	if (!data) {
		// the reader has logged failures to open and read; running out of memory it leaves to us
		if (errno == ENOMEM)
			zelk_error_printf(_("Failed to read %s\n"), fname);
		return;
	}
	zelk_css_parse_buffer(data.get(), size, uri_callback, encoding_callback, user_data);
}
