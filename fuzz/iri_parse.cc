// libFuzzer target: parse outside text as a URI, clone and free the record, resolve a reference
// against it and change its scheme. The input is the URI, optionally a NUL and the reference.
#include <zelk.h>

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string input(reinterpret_cast<const char *>(data), size);
	size_t nul = input.find('\0');
	std::string text = input.substr(0, nul);
	std::string ref = nul == std::string::npos ? text : input.substr(nul + 1);
	// the first byte picks the text's charset, so both conversion paths run
	const char *encoding = size && (data[0] & 1) ? "utf-8" : nullptr;

	zelk_iri *iri = zelk_iri_parse(text.c_str(), encoding);
	if (!iri)
		return 0;
	zelk_iri *copy = zelk_iri_clone(iri);
	zelk_iri_free(&iri);
	if (!copy)
		return 0;

	char storage[256];
	zelk_buffer buf;
	zelk_buffer_init(&buf, storage, sizeof(storage));
	// a reference given as a span: the bytes beyond its length must not count
	zelk_iri_relative_to_abs(copy, ref.data(), ref.size() / 2, &buf);
	zelk_iri_relative_to_abs(copy, ref.c_str(), SIZE_MAX, &buf);
	zelk_iri *resolved = zelk_iri_parse_base(copy, ref.c_str(), encoding);
	zelk_iri_free(&resolved);

	zelk_buffer_reset(&buf);
	zelk_iri_get_escaped_resource(copy, &buf);
	if (memchr(buf.data, '\n', buf.length) || memchr(buf.data, '\r', buf.length))
		__builtin_trap();
	zelk_buffer_reset(&buf);
	zelk_iri_get_basename(copy, &buf, "iso-8859-1", ZELK_IRI_WITH_QUERY);
	zelk_buffer_deinit(&buf);

	std::string uri = copy->uri;
	zelk_iri_scheme scheme = copy->scheme;
	zelk_iri_set_scheme(copy,
	                    scheme == ZELK_IRI_SCHEME_HTTP ? ZELK_IRI_SCHEME_HTTPS : ZELK_IRI_SCHEME_HTTP);
	zelk_iri *again = zelk_iri_clone(copy);
	zelk_iri_set_scheme(copy, scheme);
	if (uri != copy->uri)
		__builtin_trap();
	zelk_iri_free(&again);
	zelk_iri_free(&copy);
	return 0;
}
