// libFuzzer target: parse outside text as a URI, clone the record and free both.
#include <zelk.h>

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	// the first byte picks the text's charset, so both conversion paths run
	const char *encoding = size && (data[0] & 1) ? "utf-8" : nullptr;
	zelk_iri *iri = zelk_iri_parse(text.c_str(), encoding);
	if (!iri)
		return 0;
	zelk_iri *copy = zelk_iri_clone(iri);
	zelk_iri_free(&iri);
	if (copy && strlen(copy->uri) + 1 > copy->text_size)
		__builtin_trap();
	zelk_iri_free(&copy);
	return 0;
}
