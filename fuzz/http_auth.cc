// Authentication challenges: a WWW-Authenticate value is parsed and answered; an answer must be
// one header line that parses back as a challenge of the same scheme.
#include "private.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready = [] {
		zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), nullptr);
		zelk_random_init();
		return true;
	}();
	(void)ready;

	std::string value(reinterpret_cast<const char *>(data), size);
	// Cuts the value at its first NUL, where the parser's C string ends.
	value = value.substr(0, strlen(value.c_str()));
	// Quotes and backslashes in the URL, the user name and the password put the escaping to work:
	// a slip there could keep the answer from parsing back.
	zelk_iri *iri = zelk_iri_parse("http://h/a\"b\\c?d", nullptr);
	zelk_http_request *req = zelk_http_create_request(iri, "POST");
	zelk_http_request_set_body(req, nullptr, zelk_strdup("body"), 4);

	zelk_http_challenge challenge;
	zelk_http_parse_challenge(value.c_str(), &challenge);
	// The last argument follows the parity of the input's length, so both settings get run.
	zelk_http_add_credentials(req, &challenge, "us\"er\\", "pa\"ss", size & 1);

	int n = zelk_vector_size(req->headers);
	if (n > 2)
		abort();
	// The answer is looked for at index 1, behind one other header; fewer than two headers means
	// the challenge got no answer, which is allowed.
	if (n == 2) {
		auto h = static_cast<zelk_http_header_param *>(zelk_vector_get(req->headers, 1));
		// A CR or LF would end the line and let the rest pass as a further header.
		if (strpbrk(h->value, "\r\n"))
			abort();
		zelk_http_challenge back;
		zelk_http_parse_challenge(h->value, &back);
		if (zelk_strcasecmp_ascii(back.auth_scheme, challenge.auth_scheme))
			abort();
		if (!zelk_strcasecmp_ascii(back.auth_scheme, "digest") &&
		    !zelk_stringmap_contains(back.params, "response"))
			abort();
		zelk_free((void *)back.auth_scheme);
		zelk_stringmap_free(&back.params);
	}
	zelk_free((void *)challenge.auth_scheme);
	zelk_stringmap_free(&challenge.params);
	zelk_http_free_request(&req);
	zelk_iri_free(&iri);
	return 0;
}
