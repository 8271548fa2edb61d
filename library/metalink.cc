// The Metalink parser and its record.
#include "private.h"

#include <cstdint>

using namespace zelk;

namespace
{

constexpr int no_priority = 999999;

void free_mirror(void *elem)
{
	if (auto mirror = static_cast<zelk_metalink_mirror *>(elem)) {
		zelk_iri_free(&mirror->iri);
		zelk_free(mirror);
	}
}

void free_block(void *elem)
{
	zelk_free(elem);
}

void free_vector(zelk_vector **v, zelk_vector_destructor destructor)
{
	// The destructors are set here so the record is released alike however it was filled.
	if (*v) {
		zelk_vector_set_destructor(*v, destructor);
		zelk_vector_free(v);
	}
}

struct metalink_context {
	zelk_metalink *metalink;
	int priority = no_priority;
	char hash[129] = "";
	char hash_type[16] = "";
	char location[8] = "-";
	int64_t length = 0;
	// Only one file element makes the record: the first whose name is accepted.
	bool in_file = false; // inside a file element not yet decided on, or the taken one
	bool taken = false;   // the record's file element has been chosen
	bool pieces_full = false;
};

// The value of an event as XML text: a terminated copy with its references decoded.
class value_text
{
      public:
	value_text(const char *value, size_t length)
	{
		if (length >= sizeof local_) {
			heap_.reset(static_cast<char *>(zelk_malloc(length + 1)));
			if (!heap_)
				return;
			text_ = heap_.get();
		} else {
			text_ = local_;
		}
		if (length)
			memcpy(text_, value, length);
		text_[decode(text_, length)] = 0;
	}
	value_text(const value_text &) = delete;
	value_text &operator=(const value_text &) = delete;

	const char *get() const { return text_; } // NULL when no copy could be made

      private:
	static size_t decode(char *s, size_t n);

	char local_[1024];
	unique_ptr<char> heap_;
	char *text_ = nullptr;
};

size_t put_utf8(char *out, uint32_t cp)
{
	if (cp < 0x80) {
		out[0] = (char)cp;
		return 1;
	}
	if (cp < 0x800) {
		out[0] = (char)(0xC0 | cp >> 6);
		out[1] = (char)(0x80 | (cp & 0x3F));
		return 2;
	}
	if (cp < 0x10000) {
		out[0] = (char)(0xE0 | cp >> 12);
		out[1] = (char)(0x80 | (cp >> 6 & 0x3F));
		out[2] = (char)(0x80 | (cp & 0x3F));
		return 3;
	}
	out[0] = (char)(0xF0 | cp >> 18);
	out[1] = (char)(0x80 | (cp >> 12 & 0x3F));
	out[2] = (char)(0x80 | (cp >> 6 & 0x3F));
	out[3] = (char)(0x80 | (cp & 0x3F));
	return 4;
}

// The length of the reference at s (starting with '&') and its decoded bytes in out, or 0
// when it is none XML knows or names no character we may write.
size_t reference(const char *s, size_t n, char *out, size_t *out_len)
{
	static constexpr struct {
		const char *name;
		char c;
	} named[] = {{"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
	std::string_view rest(s + 1, n - 1);
	for (const auto &e : named) {
		if (rest.starts_with(e.name)) {
			out[0] = e.c;
			*out_len = 1;
			return 1 + strlen(e.name);
		}
	}
	if (rest.empty() || rest[0] != '#')
		return 0;
	bool hex = rest.size() > 1 && rest[1] == 'x';
	size_t i = hex ? 2 : 1, digits = 0;
	uint32_t cp = 0;
	for (; i < rest.size(); i++, digits++) {
		unsigned char c = rest[i];
		if (!(hex ? ascii_isxdigit(c) : ascii_isdigit(c)))
			break;
		if (cp <= 0x10FFFF) // past that it stays too large however it goes on
			cp = cp * (hex ? 16 : 10) + (uint32_t)hex_value(c);
	}
	if (!digits || i >= rest.size() || rest[i] != ';')
		return 0;
	if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
		return 0;
	*out_len = put_utf8(out, cp);
	return 1 + i + 1;
}

// In place: every reference is at least as long as the bytes it stands for.
size_t value_text::decode(char *s, size_t n)
{
	size_t out = 0;
	for (size_t i = 0; i < n;) {
		char bytes[4];
		size_t len = 0, used = s[i] == '&' ? reference(s + i, n - i, bytes, &len) : 0;
		if (!used) {
			s[out++] = s[i++];
			continue;
		}
		memcpy(s + out, bytes, len);
		out += len;
		i += used;
	}
	return out;
}

const char *skip_blanks(const char *s)
{
	while (ascii_isspace((unsigned char)*s))
		s++;
	return s;
}

bool is_blank(const char *s)
{
	return !*skip_blanks(s);
}

// A decimal integer after optional blanks and a sign, read up to the first non-digit: 0 for
// none; false when it does not fit 64 bits.
bool read_int64(const char *s, int64_t *out)
{
	s = skip_blanks(s);
	bool negative = *s == '-';
	if (*s == '-' || *s == '+')
		s++;
	uint64_t limit = negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX, v = 0;
	for (; ascii_isdigit((unsigned char)*s); s++) {
		unsigned d = (unsigned)(*s - '0');
		if (v > (limit - d) / 10)
			return false;
		v = v * 10 + d;
	}
	*out = negative ? (int64_t)(0 - v) : (int64_t)v;
	return true;
}

// The first word after blanks, cut to the area.
template <size_t N> void first_word(char (&dst)[N], const char *s)
{
	s = skip_blanks(s);
	size_t n = 0;
	while (n < N - 1 && s[n] && !ascii_isspace((unsigned char)s[n]))
		n++;
	memcpy(dst, s, n);
	dst[n] = 0;
}

bool accepted_name(const char *name)
{
	std::string_view n(name);
	return !n.empty() && n != "." && n != ".." && n[0] != '/' && !n.starts_with("./") &&
	       !n.starts_with("../") && n.find("/../") == n.npos && !n.ends_with("/..");
}

void set_name(metalink_context *ctx, const char *name)
{
	if (!accepted_name(name)) {
		zelk_debug_printf("Metalink file name '%s' refused\n", name);
		return;
	}
	if ((ctx->metalink->name = zelk_strdup(name)))
		ctx->taken = true;
}

void set_priority(metalink_context *ctx, const char *s)
{
	s = skip_blanks(s);
	bool negative = *s == '-';
	if (*s == '-' || *s == '+')
		s++;
	if (!ascii_isdigit((unsigned char)*s))
		return;
	long v = 0;
	for (; ascii_isdigit((unsigned char)*s); s++)
		if (v <= no_priority) // beyond that it is out of range anyway
			v = v * 10 + (*s - '0');
	ctx->priority = negative || v < 1 || v > no_priority ? no_priority : (int)v;
}

void set_location(metalink_context *ctx, const char *s)
{
	s = skip_blanks(s);
	size_t n = 0;
	while (n < 2 && ascii_isalpha((unsigned char)s[n]))
		n++;
	if (n) {
		memcpy(ctx->location, s, n);
		ctx->location[n] = 0;
	}
}

// Appends a heap record to *v, creating the vector on first use; the record is released when
// it cannot be stored.
bool store(zelk_vector **v, int capacity, zelk_vector_destructor destructor, void *elem)
{
	if (!*v) {
		if (!(*v = zelk_vector_create(capacity, nullptr))) {
			destructor(elem);
			return false;
		}
		zelk_vector_set_destructor(*v, destructor);
	}
	if (zelk_vector_add(*v, elem) < 0) {
		destructor(elem);
		return false;
	}
	return true;
}

void add_file_hash(metalink_context *ctx, const char *text)
{
	first_word(ctx->hash, text);
	if (ctx->hash_type[0] && ctx->hash[0]) {
		auto hash = static_cast<zelk_metalink_hash *>(zelk_calloc(1, sizeof(zelk_metalink_hash)));
		if (hash) {
			memcpy(hash->type, ctx->hash_type, sizeof hash->type);
			memcpy(hash->hash_hex, ctx->hash, sizeof hash->hash_hex);
			store(&ctx->metalink->hashes, 4, free_block, hash);
		}
	}
	ctx->hash[0] = 0;
	ctx->hash_type[0] = 0;
}

void add_piece(metalink_context *ctx, const char *text)
{
	first_word(ctx->hash, text);
	if (ctx->length > 0 && ctx->hash_type[0] && ctx->hash[0] && !ctx->pieces_full) {
		zelk_vector *pieces = ctx->metalink->pieces;
		auto last = static_cast<const zelk_metalink_piece *>(
		        zelk_vector_get(pieces, zelk_vector_size(pieces) - 1));
		int64_t position = last && last->length > 0 ? last->position + last->length : 0;
		if (ctx->length > INT64_MAX - position) {
			// later pieces would not start where this one ends
			zelk_debug_printf("Metalink pieces end past the largest file size\n");
			ctx->pieces_full = true;
		} else if (auto piece = static_cast<zelk_metalink_piece *>(
		                   zelk_calloc(1, sizeof(zelk_metalink_piece)))) {
			memcpy(piece->hash.type, ctx->hash_type, sizeof piece->hash.type);
			memcpy(piece->hash.hash_hex, ctx->hash, sizeof piece->hash.hash_hex);
			piece->position = position;
			piece->length = ctx->length;
			store(&ctx->metalink->pieces, 32, free_block, piece);
		}
	}
	ctx->hash[0] = 0;
}

void add_mirror(metalink_context *ctx, char *text)
{
	size_t n = strlen(text);
	while (n && ascii_isspace((unsigned char)text[n - 1]))
		text[--n] = 0;
	// XML text is UTF-8 unless declared otherwise, and references are decoded as UTF-8
	zelk_iri *iri = zelk_iri_parse(text, "utf-8");
	if (!iri)
		return;
	auto mirror = static_cast<zelk_metalink_mirror *>(zelk_calloc(1, sizeof(zelk_metalink_mirror)));
	if (!mirror) {
		zelk_iri_free(&iri);
		return;
	}
	mirror->iri = iri;
	mirror->priority = ctx->priority;
	memcpy(mirror->location, ctx->location, sizeof mirror->location);
	store(&ctx->metalink->mirrors, 4, free_mirror, mirror);
	ctx->location[0] = 0;
	ctx->priority = no_priority;
}

// Start, start-tag end and end of a file element decide which one makes the record.
void file_element(metalink_context *ctx, int flags, const char *attr, const char *value, size_t length)
{
	if (flags & ZELK_XML_EVENT_BEGIN) {
		ctx->in_file = !ctx->taken;
		if (ctx->taken)
			zelk_debug_printf("Metalink: only the first file is used, a later one is ignored\n");
	}
	if (!ctx->in_file)
		return;
	if ((flags & ZELK_XML_EVENT_ATTRIBUTE) && !ctx->taken && !zelk_strcasecmp_ascii(attr, "name")) {
		value_text text(value, length);
		if (text.get())
			set_name(ctx, text.get());
	}
	if ((flags & (ZELK_XML_EVENT_CLOSE | ZELK_XML_EVENT_END)) && !ctx->taken) {
		zelk_debug_printf("Metalink: file without an accepted name ignored\n");
		ctx->in_file = false;
	}
	if (flags & ZELK_XML_EVENT_END)
		ctx->in_file = false;
}

bool is(const char *rest, const char *name)
{
	return !zelk_strcasecmp_ascii(rest, name);
}

void metalink_parse(void *user_data, int flags, const char *dir, const char *attr, const char *value,
                    size_t length, size_t)
{
	auto ctx = static_cast<metalink_context *>(user_data);
	if (!dir || zelk_strncasecmp_ascii(dir, "/metalink/file", 14))
		return;
	const char *rest = dir + 14;
	bool v3 = !zelk_strncasecmp_ascii(rest, "s/file", 6);
	if (v3)
		rest += 6;
	if (!*rest) {
		file_element(ctx, flags, attr, value, length);
		return;
	}
	if (!ctx->in_file || !ctx->taken || !(flags & (ZELK_XML_EVENT_ATTRIBUTE | ZELK_XML_EVENT_CONTENT)))
		return;

	const char *pieces = v3 ? "/verification/pieces" : "/pieces";
	const char *hash = v3 ? "/verification/hash" : "/hash";
	const char *piece_hash = v3 ? "/verification/pieces/hash" : "/pieces/hash";
	const char *url = v3 ? "/resources/url" : "/url";

	if (flags & ZELK_XML_EVENT_ATTRIBUTE) {
		bool is_pieces = is(rest, pieces), is_hash = is(rest, hash), is_url = is(rest, url);
		if (!is_pieces && !is_hash && !is_url)
			return;
		value_text text(value, length);
		const char *s = text.get();
		if (!s)
			return;
		if ((is_pieces || is_hash) && is(attr, "type")) {
			first_word(ctx->hash_type, s);
		} else if (is_pieces && is(attr, "length")) {
			int64_t n = 0;
			// a length that does not fit, or none above 0, adds no pieces
			ctx->length = read_int64(s, &n) && n > 0 ? n : 0;
		} else if (is_url && is(attr, "location")) {
			set_location(ctx, s);
		} else if (is_url && (is(attr, "preference") || (!v3 && is(attr, "priority")))) {
			set_priority(ctx, s);
		}
		return;
	}

	bool is_size = is(rest, "/size"), is_hash = is(rest, hash), is_piece = is(rest, piece_hash),
	     is_url = is(rest, url);
	if (!is_size && !is_hash && !is_piece && !is_url)
		return;
	value_text text(value, length);
	char *s = const_cast<char *>(text.get());
	// a run of blanks between comments or children carries nothing
	if (!s || is_blank(s))
		return;
	if (is_size) {
		int64_t n = 0;
		if (read_int64(s, &n))
			ctx->metalink->size = n;
	} else if (is_hash) {
		add_file_hash(ctx, s);
	} else if (is_piece) {
		add_piece(ctx, s);
	} else {
		add_mirror(ctx, s);
	}
}

int compare_mirror(const void *a, const void *b)
{
	return static_cast<const zelk_metalink_mirror *>(a)->priority -
	       static_cast<const zelk_metalink_mirror *>(b)->priority;
}

} // namespace

zelk_metalink *zelk_metalink_parse(const char *text)
{
	if (!text)
		return nullptr;
	metalink_context ctx;
	ctx.metalink = static_cast<zelk_metalink *>(zelk_calloc(1, sizeof(zelk_metalink)));
	if (!ctx.metalink)
		return nullptr;
	if (zelk_xml_parse_buffer(text, metalink_parse, &ctx, 0) < 0) {
		zelk_error_printf(_("Error in parsing XML"));
		zelk_metalink_free(&ctx.metalink);
	}
	return ctx.metalink;
}

void zelk_metalink_sort_mirrors(zelk_metalink *metalink)
{
	if (!metalink || !metalink->mirrors)
		return;
	zelk_vector_setcmpfunc(metalink->mirrors, compare_mirror);
	zelk_vector_sort(metalink->mirrors);
}

void zelk_metalink_free(zelk_metalink **metalink)
{
	if (!metalink || !*metalink)
		return;
	zelk_free((*metalink)->name);
	free_vector(&(*metalink)->mirrors, free_mirror);
	free_vector(&(*metalink)->hashes, free_block);
	free_vector(&(*metalink)->pieces, free_block);
	zelk_free(*metalink);
	*metalink = nullptr;
}
