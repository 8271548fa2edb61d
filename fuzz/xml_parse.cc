// Feeds arbitrary markup to the tokenizer in either mode, and to the entity decoder. The first
// byte picks HTML mode (bit 0) and debug lines (bit 1).
#include "harness.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

struct bounds {
	const char *text;
	size_t len;
	bool html;
};

void check(void *ctx, int flags, const char *dir, const char *attr, const char *value, size_t len, size_t pos)
{
	auto b = static_cast<const bounds *>(ctx);
	if (value ? value != b->text + pos || pos + len > b->len : len || pos)
		abort();
	// the names are terminated copies: reading them must stay inside their buffers
	size_t dir_len = dir ? strlen(dir) : 0;
	if (attr && strlen(attr) > 255)
		abort();
	if (dir_len > 255 && !(b->html && flags == ZELK_XML_EVENT_END))
		abort();
}

void quiet(const char *, size_t) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!size)
		return 0;
	bool html = data[0] & 1;
	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_DEBUG), data[0] & 2 ? quiet : nullptr);
	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), quiet);

	std::unique_ptr<char[]> text = fuzz::exact_copy(data + 1, size - 1, true);
	bounds b{text.get(), strlen(text.get()), html};
	int rc = html ? zelk_html_parse_buffer(text.get(), check, &b, 0)
	              : zelk_xml_parse_buffer(text.get(), check, &b, 0);
	if (rc != 0 && rc != ZELK_E_XML_PARSE)
		abort();

	size_t before = strlen(text.get());
	char *decoded = zelk_xml_decode_entities_inline(text.get());
	if ((decoded && decoded != text.get()) || strlen(text.get()) > before)
		abort();
	if (!decoded && memcmp(text.get(), data + 1, before))
		abort();
	return 0;
}
