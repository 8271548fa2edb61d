// Parses, sorts and frees arbitrary Metalink descriptions, and checks what the record promises.
#include "zelk.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace
{

void quiet(const char *, size_t) {}

bool is_letter(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// strnlen stops at the field's size, so a field without a terminator is not read past its end.
void check_hash(const zelk_metalink_hash &h)
{
	if (strnlen(h.type, sizeof h.type) > 15 || strnlen(h.hash_hex, sizeof h.hash_hex) > 128)
		abort();
}

void check(const zelk_metalink *m)
{
	// The name must be relative and must not climb out of its directory. "a/../b" and "a/.."
	// abort, while "a..b" passes because only a whole ".." component counts.
	if (m->name) {
		std::string_view n(m->name);
		if (n.empty() || n == "." || n == ".." || n[0] == '/' || n.starts_with("./") ||
		    n.starts_with("../") || n.find("/../") != n.npos || n.ends_with("/.."))
			abort();
	}
	// Pieces must follow one another from 0 without gap or overlap: 100 bytes at 0 means the next
	// starts at 100. Testing the length against INT64_MAX - position first keeps the sum below
	// from overflowing.
	int64_t next = 0;
	for (int i = 0; i < zelk_vector_size(m->pieces); i++) {
		auto p = static_cast<const zelk_metalink_piece *>(zelk_vector_get(m->pieces, i));
		if (p->position != next || p->length <= 0 || p->length > INT64_MAX - p->position)
			abort();
		next = p->position + p->length;
		check_hash(p->hash);
	}
	for (int i = 0; i < zelk_vector_size(m->hashes); i++)
		check_hash(*static_cast<const zelk_metalink_hash *>(zelk_vector_get(m->hashes, i)));
	// Equal priorities may follow each other; only a drop aborts.
	int last = 0;
	for (int i = 0; i < zelk_vector_size(m->mirrors); i++) {
		auto r = static_cast<const zelk_metalink_mirror *>(zelk_vector_get(m->mirrors, i));
		if (!r->iri || r->priority < 1 || r->priority > 999999 || r->priority < last)
			abort();
		last = r->priority;
		const char *l = r->location;
		// Accepts "-", nothing, one letter or two: "de" passes, "d1" and "deu" do not.
		bool location_ok = !strcmp(l, "-") || !l[0] ||
		                   (is_letter(l[0]) && (!l[1] || (is_letter(l[1]) && !l[2])));
		if (!location_ok)
			abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_DEBUG), nullptr);
	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), quiet);

	// an exact-size copy, so a read past the terminator is caught
	std::unique_ptr<char[]> text(new char[size + 1]);
	memcpy(text.get(), data, size);
	text[size] = 0;
	zelk_metalink *m = zelk_metalink_parse(text.get());
	if (m) {
		// Sorting comes first because check() demands ascending priorities.
		zelk_metalink_sort_mirrors(m);
		check(m);
	}
	zelk_metalink_free(&m);
	if (m)
		abort();
	return 0;
}
