// Set-Cookie values through parsing, normalisation against a few requests, the store, the
// Cookie header and the Set-Cookie text. Input: one Set-Cookie value per line.
#include "private.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Stands in for the wall clock, so that an input whose cookies expire gives the same outcome on
// each replay.
int64_t fixed_clock()
{
	return 1800000000;
}

const char *const urls[] = {"http://www.example.com/dir/sub/page.html", "https://example.com/",
                            "http://10.0.0.1/a/", "https://localhost/x", "http://www.example.co.uk/"};

void check(bool ok)
{
	if (!ok)
		abort();
}

bool has_control(const char *s)
{
	// The cast matters where char is signed: byte 0xE9 would be negative, hence below 0x20, and
	// count as a control. A tab does count as one.
	for (; *s; s++)
		if ((unsigned char)*s < 0x20 || *s == 0x7F)
			return true;
	return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static zelk_cookie_db *db = [] {
		zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), nullptr);
		zelk_cookie_clock = fixed_clock;
		return zelk_cookie_db_init(nullptr);
	}();
	static zelk_iri *iris[sizeof(urls) / sizeof(*urls)];
	if (!iris[0])
		for (size_t i = 0; i < sizeof(urls) / sizeof(*urls); i++)
			iris[i] = zelk_iri_parse(urls[i], nullptr);
	// The database outlives the call, so cookies of the previous input have to go first.
	zelk_vector_clear(db->cookies);

	std::string text(reinterpret_cast<const char *>(data), size);
	size_t n = 0;
	// The <= gives an empty input, or the end behind a last newline, one empty line: "a\n" yields
	// "a" at 0, then "" at 2, and pos 3 ends the loop.
	for (size_t pos = 0; pos <= text.size() && n < 64; n++) {
		size_t nl = text.find('\n', pos);
		std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
		pos = nl == std::string::npos ? text.size() + 1 : nl + 1;

		zelk_cookie *c;
		zelk_cookie_parse_setcookie(line.c_str(), &c);
		if (!c)
			continue;
		// the Set-Cookie text reads back to the same name and value
		char *again = zelk_cookie_to_setcookie(c);
		zelk_cookie *d;
		zelk_cookie_parse_setcookie(again, &d);
		// Compared before c is normalised, so both sides are fresh from the parser.
		check(d && !strcmp(c->name, d->name) && !strcmp(c->value, d->value));
		zelk_cookie_free(&d);
		zelk_free(again);

		const zelk_iri *iri = iris[n % (sizeof(urls) / sizeof(*urls))];
		if (zelk_cookie_normalize(iri, c) == 0) {
			check(c->domain && c->path && c->path[0] == '/');
			check(c->host_only || cookie_domain_match(c->domain, iri->host));
		}
		zelk_cookie_store_cookie(db, c);
	}
	for (const zelk_iri *iri : iris) {
		char *h = zelk_cookie_create_request_header(db, iri);
		// Null means no header for that URL and passes.
		check(!h || !has_control(h));
		zelk_free(h);
	}
	return 0;
}
