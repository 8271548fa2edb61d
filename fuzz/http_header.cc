// Feeds arbitrary bytes to the response header parser and each value parser.
#include "harness.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::quiet_errors();

	// Blocks of the input's exact size plus its NUL, so that a read past the end shows (a
	// std::string's spare capacity would hide it). The header parser cuts its block in place.
	struct block_deleter {
		void operator()(char *p) const { free(p); }
	};
	auto copy = [data](size_t n) {
		std::unique_ptr<char, block_deleter> b(static_cast<char *>(malloc(n + 1)));
		if (n)
			memcpy(b.get(), data, n);
		b.get()[n] = 0;
		return b;
	};
	auto header = copy(size);
	// header values end at their first NUL, and so does this block
	auto text = copy(strnlen(reinterpret_cast<const char *>(data), size));

	zelk_http_response *resp = zelk_http_parse_response_header(header.get());
	zelk_http_free_response(&resp);

	const char *v = text.get();
	const char *a = nullptr, *b = nullptr;
	zelk_http_parse_content_type(v, &a, &b);
	zelk_free((void *)a);
	zelk_free((void *)b);
	zelk_http_parse_content_disposition(v, &a);
	zelk_free((void *)a);
	zelk_http_parse_location(v, &a);
	zelk_free((void *)a);
	zelk_http_parse_etag(v, &a);
	zelk_free((void *)a);

	zelk_http_link link;
	if (zelk_http_parse_link(v, &link)) {
		zelk_free((void *)link.uri);
		zelk_free((void *)link.type);
	}
	zelk_http_digest digest;
	zelk_http_parse_digest(v, &digest);
	zelk_free((void *)digest.algorithm);
	zelk_free((void *)digest.encoded_digest);

	zelk_vector *challenges = zelk_vector_create(2, nullptr);
	zelk_vector_set_destructor(
	        challenges, [](void *c) { zelk_http_free_challenge(static_cast<zelk_http_challenge *>(c)); });
	zelk_http_parse_challenges(v, challenges);
	zelk_vector_free(&challenges);

	int64_t maxage;
	bool flag;
	zelk_http_parse_strict_transport_security(v, &maxage, &flag);
	zelk_hpkp *pins = zelk_hpkp_new();
	zelk_http_parse_public_key_pins(v, pins);
	zelk_hpkp_free(pins);
	zelk_http_parse_connection(v, &flag);
	int te;
	zelk_http_parse_transfer_encoding(v, &te);
	char ce;
	zelk_http_parse_content_encoding(v, &ce);
	zelk_http_parse_full_date(v);
	return 0;
}
