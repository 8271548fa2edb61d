// Feeds arbitrary bytes to the CSS scanner: every URL must be the input's own bytes at its
// offset, inside the input, at increasing offsets, and the tokens must be the flex-made oracle's.
#include "css_oracle.h"
#include "harness.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

struct scan_state {
	const char *input;
	size_t size;
	size_t next_offset;
	std::vector<zelk_test::css_oracle_url> expected;
	size_t count;
};

void on_url(void *user_data, const char *url, size_t length, size_t offset)
{
	auto *st = static_cast<scan_state *>(user_data);
	if (offset < st->next_offset || offset > st->size || length > st->size - offset ||
	    url != st->input + offset)
		abort();
	st->next_offset = offset + 1;
	// the URLs are the ones the oracle's tokens give
	if (st->count >= st->expected.size() || st->expected[st->count].offset != offset ||
	    st->expected[st->count].length != length)
		abort();
	st->count++;
}

void on_encoding(void *user_data, const char *name, size_t length)
{
	auto *st = static_cast<scan_state *>(user_data);
	if (name < st->input || name + length > st->input + st->size)
		abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::quiet_errors();
	std::unique_ptr<char[]> input = fuzz::exact_copy(data, size);

	scan_state st{input.get(), size, 0, zelk_test::css_oracle_urls(input.get(), size), 0};
	zelk_css_parse_buffer(input.get(), size, on_url, on_encoding, &st);
	if (st.count != st.expected.size())
		abort();

	auto oracle = zelk_test::css_oracle_tokens(input.get(), size);
	size_t pos = 0, i = 0, length;
	while (pos < size) {
		int value = zelk_css_next_token(input.get() + pos, size - pos, &length);
		if (!length)
			break;
		if (i >= oracle.size() || oracle[i].value != value || oracle[i].length != length)
			abort();
		i++;
		pos += length;
	}
	// only an unterminated comment may be left over, and the oracle drops it too
	if (i != oracle.size() || (pos < size && (size - pos < 2 || memcmp(input.get() + pos, "/*", 2))))
		abort();
	return 0;
}
