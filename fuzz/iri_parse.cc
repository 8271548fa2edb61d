// libFuzzer target: parse outside text as a URI, clone and free the record, resolve a reference
// against it and change its scheme. The input is the URI, optionally a NUL and the reference.
#include <zelk.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace
{

struct block_deleter {
	void operator()(char *p) const { free(p); }
};
using block = std::unique_ptr<char, block_deleter>;

// n bytes in a heap block of exactly that size, plus a NUL when asked: a read past the end
// shows (a std::string's spare capacity would hide it).
block copy(const uint8_t *data, size_t n, bool nul)
{
	block b(static_cast<char *>(malloc(n + nul)));
	if (n)
		memcpy(b.get(), data, n);
	if (nul)
		b.get()[n] = 0;
	return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	auto nul = static_cast<const uint8_t *>(memchr(data, 0, size));
	size_t text_len = nul ? (size_t)(nul - data) : size;
	const uint8_t *ref_data = nul ? nul + 1 : data;
	size_t ref_len = nul ? size - text_len - 1 : size;
	block text = copy(data, text_len, true), ref = copy(ref_data, ref_len, true);
	// the first byte picks the text's charset, so both conversion paths run
	const char *encoding = size && (data[0] & 1) ? "utf-8" : nullptr;

	zelk_iri *iri = zelk_iri_parse(text.get(), encoding);
	if (!iri)
		return 0;
	zelk_iri *copied = zelk_iri_clone(iri);
	zelk_iri_free(&iri);
	if (!copied)
		return 0;

	char storage[256];
	zelk_buffer buf;
	zelk_buffer_init(&buf, storage, sizeof(storage));
	// a reference given as a span, in a block of its length without a NUL: the bytes beyond
	// it must not count
	block span = copy(ref_data, ref_len / 2, false);
	zelk_iri_relative_to_abs(copied, span.get(), ref_len / 2, &buf);
	zelk_iri_relative_to_abs(copied, ref.get(), SIZE_MAX, &buf);
	zelk_iri *resolved = zelk_iri_parse_base(copied, ref.get(), encoding);
	zelk_iri_free(&resolved);

	zelk_buffer_reset(&buf);
	zelk_iri_get_escaped_resource(copied, &buf);
	if (memchr(buf.data, '\n', buf.length) || memchr(buf.data, '\r', buf.length))
		__builtin_trap();
	zelk_buffer_reset(&buf);
	zelk_iri_get_basename(copied, &buf, "iso-8859-1", ZELK_IRI_WITH_QUERY);
	zelk_buffer_deinit(&buf);

	std::string uri = copied->uri;
	zelk_iri_scheme scheme = copied->scheme;
	zelk_iri_set_scheme(copied,
	                    scheme == ZELK_IRI_SCHEME_HTTP ? ZELK_IRI_SCHEME_HTTPS : ZELK_IRI_SCHEME_HTTP);
	zelk_iri *again = zelk_iri_clone(copied);
	zelk_iri_set_scheme(copied, scheme);
	if (uri != copied->uri)
		__builtin_trap();
	zelk_iri_free(&again);
	zelk_iri_free(&copied);
	return 0;
}
