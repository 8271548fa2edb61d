// XML and HTML tokenizer: one forgiving pass that reports tags, attributes, text and raw bodies
// with the position of every value; and the entity decoder for URLs taken from documents.
#include "private.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

using namespace zelk;

namespace
{

enum : uint8_t {
	BLANK = 1,    // space and the controls 9 to 13
	NAME_END = 2, // ends a name token: blank, '=', '>' and the terminator
	WORD_END = 4, // ends any other token: blank and the terminator
	VALUE_END =
	        8, // ends an unquoted HTML value: blank, '<', '>', '/' (checked further) and the terminator
	NAME_START = 16 // ASCII letters and '_'
};

constexpr std::array<uint8_t, 256> make_classes()
{
	std::array<uint8_t, 256> t{};
	for (int c = 0; c < 256; c++) {
		if (ascii_isspace((unsigned char)c))
			t[c] |= BLANK | NAME_END | WORD_END | VALUE_END;
		if (ascii_isalpha((unsigned char)c) || c == '_')
			t[c] |= NAME_START;
	}
	t[0] |= NAME_END | WORD_END | VALUE_END;
	t['='] |= NAME_END;
	t['>'] |= NAME_END | VALUE_END;
	t['<'] |= VALUE_END;
	t['/'] |= VALUE_END;
	return t;
}
constexpr std::array<uint8_t, 256> classes = make_classes();

inline bool is(char c, uint8_t cls)
{
	return classes[(unsigned char)c] & cls;
}

// What a token is; a quoted "/>" or ">" counts as that token, as the text decides.
enum class kind : uint8_t { none, text, lt, lt_slash, lt_question, lt_bang, comment_open, gt, slash_gt };

// Names are mostly a few bytes long: moves of constant sizes beat a call.
inline void copy_name(char *dst, const char *src, size_t n)
{
	if (n > 32) {
		memcpy(dst, src, n);
		return;
	}
	for (; n >= 8; n -= 8, dst += 8, src += 8)
		memcpy(dst, src, 8);
	if (n & 4) {
		memcpy(dst, src, 4);
		dst += 4;
		src += 4;
	}
	if (n & 2) {
		memcpy(dst, src, 2);
		dst += 2;
		src += 2;
	}
	if (n & 1)
		*dst = *src;
}

struct token {
	const char *p = nullptr; // nullptr: no token
	size_t len = 0;
	kind k = kind::none;
	explicit operator bool() const { return p != nullptr; }
};

// What ends one element level: the result it returns to the enclosing one.
enum class step { next, level_end, abort };

// The scan's state. Nesting costs no thread stack: every level's path is a prefix of its child's,
// so the levels are a stack of saved path lengths.
class scanner
{
      public:
	scanner(const char *text, zelk_xml_callback cb, void *user_data, int hints)
	    : text_(text), pos_(text), cb_(cb), user_data_(user_data), html_(hints & ZELK_XML_MODE_HTML),
	      debug_(zelk_logger_is_active(zelk_get_logger(ZELK_LOGGER_DEBUG)))
	{
		if (!html_) {
			path_[0] = '/';
			path_len_ = 1;
		}
		path_[path_len_] = 0;
	}
	~scanner()
	{
		if (levels_ != inline_levels_)
			zelk_free(levels_);
	}
	scanner(const scanner &) = delete;
	scanner &operator=(const scanner &) = delete;

	int run();

      private:
	void emit(int flags, const char *dir, const char *attr, const char *value, size_t len)
	{
		if (cb_)
			cb_(user_data_, flags, dir, attr, value, len, value ? (size_t)(value - text_) : 0);
	}
	const char *skip_blanks(const char *p) const
	{
		while (is(*p, BLANK))
			p++;
		return p;
	}
	token get_token();
	int get_value(token *value);
	int get_html_value(token *value);
	step start_tag();
	step end_tag();
	void unparsed(int flags, const char *open, std::string_view marker);
	void raw_body(std::string_view name);
	void set_path(size_t len)
	{
		path_len_ = len;
		path_[len] = 0;
	}
	void append_path(const char *s, size_t n)
	{
		n = std::min(n, sizeof(path_) - 1 - path_len_);
		copy_name(path_ + path_len_, s, n);
		set_path(path_len_ + n);
	}
	bool push_level(size_t parent_len);
	size_t pop_level() { return levels_[--depth_]; }

	// the text ends at its terminator: every scan stops there, without a length
	const char *const text_;
	const char *pos_;
	zelk_xml_callback cb_;
	void *user_data_;
	int result_ = 0; // of the level being left
	bool html_, debug_;
	char path_[256];
	size_t path_len_ = 0;
	char attr_[256];
	// the path length of each enclosing level
	uint8_t inline_levels_[256];
	uint8_t *levels_ = inline_levels_;
	size_t depth_ = 0, levels_capacity_ = sizeof(inline_levels_);
};

// inlined: it runs for every token, and the call costs more than the common cases
__attribute__((always_inline)) inline token scanner::get_token()
{
	const char *p = skip_blanks(pos_);
	char c = *p;
	if (is(c, NAME_START)) {
		const char *q = p + 1;
		while (!is(*q, NAME_END))
			q++;
		pos_ = q;
		if (!*q)
			return {};
		return {p, (size_t)(q - p), kind::text};
	}
	if (!c) {
		pos_ = p;
		return {};
	}
	switch (c) {
	case '"':
	case '\'': {
		const char *q = strchrnul(p + 1, c);
		if (!*q) {
			pos_ = q;
			return {};
		}
		pos_ = q + 1;
		size_t n = (size_t)(q - p - 1);
		kind k = kind::text;
		if (n == 1 && p[1] == '>')
			k = kind::gt;
		else if (n == 2 && p[1] == '/' && p[2] == '>')
			k = kind::slash_gt;
		return {p + 1, n, k};
	}
	case '<':
		// each case returns its own token: building one and copying it costs a stall
		if (p[1] == '/') {
			pos_ = p + 2;
			return {p, 2, kind::lt_slash};
		}
		if (p[1] == '?') {
			pos_ = p + 2;
			return {p, 2, kind::lt_question};
		}
		if (p[1] == '!') {
			if (p[2] == '-' && p[3] == '-') {
				pos_ = p + 4;
				return {p, 4, kind::comment_open};
			}
			pos_ = p + 2;
			return {p, 2, kind::lt_bang};
		}
		pos_ = p + 1;
		return {p, 1, kind::lt};
	case '>': pos_ = p + 1; return {p, 1, kind::gt};
	case '=': pos_ = p + 1; return {p, 1, kind::text};
	case '/':
		pos_ = p + 1;
		if (p[1] != '>')
			return {};
		pos_++;
		return {p, 2, kind::slash_gt};
	case '-':
		if (p[1] == '-' && p[2] == '>') {
			pos_ = p + 3;
			return {p, 3, kind::text};
		}
		break;
	case '?':
		if (p[1] == '>') {
			pos_ = p + 2;
			return {p, 2, kind::text};
		}
		break;
	}
	const char *q = p + 1;
	while (!is(*q, WORD_END))
		q++;
	pos_ = q;
	if (!*q)
		return {};
	if (debug_)
		zelk_debug_printf("getToken =%.*s\n", (int)(q - p), p);
	return {p, (size_t)(q - p), kind::text};
}

// 1 with *value set (an empty value leaves it empty), 0 for an attribute without '=', -1 when
// the text ends first.
int scanner::get_value(token *value)
{
	const char *p = skip_blanks(pos_);
	if (!*p)
		return -1;
	pos_ = p;
	if (*p != '=')
		return 0;
	pos_ = p + 1;
	if (html_)
		return get_html_value(value);
	*value = get_token();
	return *value ? 1 : -1;
}

int scanner::get_html_value(token *value)
{
	const char *p = skip_blanks(pos_);
	if (!*p)
		return -1;
	char c = *p;
	if (c == '"' || c == '\'' || c == '`') {
		const char *q = strchrnul(p + 1, c);
		if (!*q)
			return -1;
		pos_ = q + 1;
		*value = {p + 1, (size_t)(q - p - 1), kind::text};
		return 1;
	}
	// the first character belongs to the value, whatever it is
	const char *q = p + 1;
	for (;; q++) {
		if (is(*q, VALUE_END) && (*q != '/' || q[1] == '>'))
			break;
	}
	if (!*q)
		return -1;
	pos_ = q;
	*value = {p, (size_t)(q - p), kind::text};
	if (debug_)
		zelk_debug_printf("getHTMLValue =%.*s\n", (int)value->len, value->p);
	return 1;
}

bool scanner::push_level(size_t parent_len)
{
	if (depth_ == levels_capacity_) {
		if (levels_capacity_ > SIZE_MAX / 2)
			return false;
		size_t capacity = levels_capacity_ * 2;
		auto grown = static_cast<uint8_t *>(
		        zelk_realloc(levels_ == inline_levels_ ? nullptr : levels_, capacity));
		if (!grown)
			return false;
		if (levels_ == inline_levels_)
			memcpy(grown, inline_levels_, depth_);
		levels_ = grown;
		levels_capacity_ = capacity;
	}
	levels_[depth_++] = (uint8_t)parent_len;
	return true;
}

// After "<": the tag's name, its attributes and its end. In XML mode a '>' enters the element's
// level, which the main loop then runs.
step scanner::start_tag()
{
	token name = get_token();
	if (!name) {
		result_ = ZELK_E_XML_PARSE;
		return step::level_end;
	}
	size_t parent_len = path_len_;
	if (!html_ && path_len_ && path_[path_len_ - 1] != '/')
		append_path("/", 1);
	append_path(name.p, name.len);
	int begin = ZELK_XML_EVENT_BEGIN;

	for (;;) {
		token t = get_token();
		if (!t) {
			set_path(parent_len);
			result_ = 0;
			return step::level_end;
		}
		if (t.k == kind::slash_gt) {
			emit(ZELK_XML_EVENT_END | begin, path_, nullptr, nullptr, 0);
			break;
		}
		if (t.k == kind::gt) {
			emit(ZELK_XML_EVENT_CLOSE | begin, path_, nullptr, nullptr, 0);
			if (!html_) {
				if (!push_level(parent_len))
					return step::abort;
				return step::next;
			}
			std::string_view tag(path_, path_len_);
			if (tag.size() == 6 && !zelk_strcasecmp_ascii(path_, "script"))
				raw_body("script");
			else if (tag.size() == 5 && !zelk_strcasecmp_ascii(path_, "style"))
				raw_body("style");
			break;
		}
		size_t attr_len = std::min(t.len, sizeof(attr_) - 1);
		copy_name(attr_, t.p, attr_len);
		attr_[attr_len] = 0;
		token value;
		int rc = get_value(&value);
		if (rc < 0) {
			set_path(parent_len);
			result_ = ZELK_E_XML_PARSE;
			return step::level_end;
		}
		if (rc && value.len) {
			if (debug_)
				zelk_debug_printf("%s/@%s=%.*s\n", path_, attr_, (int)value.len, value.p);
			emit(ZELK_XML_EVENT_ATTRIBUTE | begin, path_, attr_, value.p, value.len);
		} else {
			if (debug_)
				zelk_debug_printf("%s/@%s\n", path_, attr_);
			emit(ZELK_XML_EVENT_ATTRIBUTE | begin, path_, attr_, nullptr, 0);
		}
		begin = 0;
	}
	set_path(parent_len);
	return step::next;
}

step scanner::end_tag()
{
	token name = get_token();
	if (!name) {
		result_ = ZELK_E_XML_PARSE;
		return step::level_end;
	}
	if (!html_) {
		emit(ZELK_XML_EVENT_END, path_, nullptr, nullptr, 0);
	} else {
		// end tags are reported whole, however long
		char local[128];
		char *copy = name.len < sizeof(local) ? local : static_cast<char *>(zelk_malloc(name.len + 1));
		if (copy) {
			copy_name(copy, name.p, name.len);
			copy[name.len] = 0;
			emit(ZELK_XML_EVENT_END, copy, nullptr, nullptr, 0);
			if (copy != local)
				zelk_free(copy);
		}
	}
	if (!get_token()) {
		result_ = ZELK_E_XML_PARSE;
		return step::level_end;
	}
	if (html_)
		return step::next;
	result_ = 0;
	return step::level_end;
}

// The body of "<?", "<!" or "<!--" up to its end marker, which is skipped; a body cut by the end
// of the text is reported when it is not empty.
void scanner::unparsed(int flags, const char *open, std::string_view marker)
{
	const char *p = pos_;
	const char *q = strstr(p, marker.data());
	if (q) {
		pos_ = q + marker.size();
	} else {
		q = pos_ = p + strlen(p);
		if (q == p)
			return;
	}
	if (debug_)
		zelk_debug_printf("%s=%s%.*s%s\n", path_, open, (int)(q - p), p, marker.data());
	emit(flags, nullptr, nullptr, p, (size_t)(q - p));
}

// The text's terminator ends the compare.
bool starts_with_nocase(const char *p, std::string_view s)
{
	return !zelk_strncasecmp_ascii(p, s.data(), s.size());
}

// A script or style body runs to its end tag, which only counts outside the body's comments
// and when blanks and '>' follow it.
void scanner::raw_body(std::string_view name)
{
	bool style = name.size() == 5;
	const std::string_view end_tag = style ? "</style" : "</script";
	const std::string_view comment_open = style ? "/*" : "<!--", comment_close = style ? "*/" : "-->";
	if (debug_)
		zelk_debug_printf("*** need special <script> handling\n");

	const char *body = pos_, *p = pos_, *body_end = nullptr, *resume = nullptr;
	const char *broken_end = nullptr;
	while (!body_end) {
		// the style end tag's '<' comes before its '/'
		const char *q = style ? strpbrk(p, "</") : strchr(p, '<');
		if (!q)
			break;
		if (starts_with_nocase(q, comment_open)) {
			const char *close = strstr(q + comment_open.size(), comment_close.data());
			if (!close)
				break;
			p = close + comment_close.size();
		} else if (starts_with_nocase(q, end_tag)) {
			const char *r = skip_blanks(q + end_tag.size());
			if (*r == '>') {
				body_end = q;
				resume = r + 1;
			} else {
				broken_end = q;
				p = q + end_tag.size();
			}
		} else {
			p = q + 1;
		}
	}
	bool ended = body_end;
	if (!ended) {
		resume = p + strlen(p);
		body_end = broken_end ? broken_end : resume;
	}
	pos_ = resume;
	if (body_end == body && !ended)
		return;
	if (debug_)
		zelk_debug_printf("%s=%.*s\n", name.data(), (int)(body_end - body), body);
	emit(ZELK_XML_EVENT_CONTENT | ZELK_XML_EVENT_END, name.data(), nullptr, body,
	     (size_t)(body_end - body));
}

int scanner::run()
{
	for (;;) {
		// tags often follow each other directly
		const char *lt = *pos_ == '<' ? pos_ : strchrnul(pos_, '<');
		if (lt != pos_) {
			if (debug_)
				zelk_debug_printf("%s='%.*s'\n", path_, (int)(lt - pos_), pos_);
			emit(ZELK_XML_EVENT_CONTENT, path_, nullptr, pos_, (size_t)(lt - pos_));
			pos_ = lt;
		}

		token t = get_token();
		step s = step::next;
		switch (t.k) {
		case kind::lt: s = start_tag(); break;
		case kind::lt_slash: s = end_tag(); break;
		case kind::lt_question: unparsed(ZELK_XML_EVENT_PROCESSING, "<?", "?>"); break;
		case kind::comment_open: unparsed(ZELK_XML_EVENT_COMMENT, "<!--", "-->"); break;
		case kind::lt_bang: unparsed(ZELK_XML_EVENT_SPECIAL, "<!", ">"); break;
		default:
			// at the end of the text: after character data only '<' can follow
			result_ = 0;
			s = step::level_end;
		}

		if (s == step::abort)
			return ZELK_E_NO_MEMORY;
		if (s == step::level_end) {
			// an element's result stays inside it: the enclosing level reads on
			if (!depth_)
				return result_;
			set_path(pop_level());
		}
	}
}

// "&#", "&#x" and the number after them, when it is one byte (1 to 255); 0 otherwise.
size_t char_reference(const char *s, char *out)
{
	int base = 10;
	const char *digits = s + 2;
	if (*digits == 'x') {
		base = 16;
		digits++;
		if (!ascii_isxdigit(*digits))
			return 0;
	} else if (!ascii_isdigit(*digits)) {
		return 0;
	}
	char *end;
	errno = 0;
	long n = strtol(digits, &end, base);
	if (n < 1 || n > 255)
		return 0;
	*out = n == ' ' ? '+' : (char)n;
	if (*end == ';')
		end++;
	return (size_t)(end - s);
}

} // namespace

int zelk_xml_parse_buffer(const char *text, zelk_xml_callback callback, void *user_data, int hints)
{
	if (!text)
		return ZELK_E_INVALID_VALUE;
	scanner s(text, callback, user_data, hints);
	return s.run();
}

int zelk_html_parse_buffer(const char *text, zelk_xml_callback callback, void *user_data, int hints)
{
	return zelk_xml_parse_buffer(text, callback, user_data, hints | ZELK_XML_MODE_HTML);
}

void zelk_xml_parse_file(const char *fname, zelk_xml_callback callback, void *user_data, int hints)
{
	size_t size;
	unique_ptr<char> data{zelk_read_file(fname, &size)};
	if (data && size)
		zelk_xml_parse_buffer(data.get(), callback, user_data, hints);
}

void zelk_html_parse_file(const char *fname, zelk_xml_callback callback, void *user_data, int hints)
{
	zelk_xml_parse_file(fname, callback, user_data, hints | ZELK_XML_MODE_HTML);
}

char *zelk_xml_decode_entities_inline(char *text)
{
	if (!text)
		return nullptr;
	static constexpr struct {
		std::string_view name;
		char c;
	} named[] = {{"&amp;", '&'}, {"&gt;", '>'}, {"&lt;", '<'}, {"&quot;", '"'}, {"&apos;", '\''}};

	char *dst = text;
	bool decoded = false;
	for (const char *src = text; *src;) {
		if (*src != '&') {
			*dst++ = *src++;
			continue;
		}
		size_t n = 0;
		if (src[1] == '#') {
			n = char_reference(src, dst);
		} else {
			for (const auto &e : named)
				if (!strncmp(src, e.name.data(), e.name.size())) {
					*dst = e.c;
					n = e.name.size();
					break;
				}
		}
		if (n) {
			dst++;
			src += n;
			decoded = true;
		} else {
			*dst++ = *src++;
		}
	}
	*dst = 0;
	return decoded ? text : nullptr;
}
