/*
 * Wraps the cookie library's C calls for tests, parsing each URL into an IRI that lives just as
 * long as the call needs it.
 */
#include "cookies.h"

std::string zelk_test::str(const char *s)
{
	return s ? s : "(NULL)";
}

int zelk_test::store_cookie(zelk_cookie_db *db, const char *url, const char *set_cookie)
{
	zelk_iri *iri = zelk_iri_parse(url, nullptr);
	zelk_cookie *c;
	zelk_cookie_parse_setcookie(set_cookie, &c);
	zelk_cookie_normalize(iri, c);
	zelk_iri_free(&iri);
	return zelk_cookie_store_cookie(db, c);
}

std::string zelk_test::cookie_header(zelk_cookie_db *db, const char *url)
{
	zelk_iri *iri = zelk_iri_parse(url, nullptr);
	char *h = zelk_cookie_create_request_header(db, iri);
	zelk_iri_free(&iri);
	// Copied into s first, because h is freed next.
	std::string s = str(h);
	zelk_free(h);
	return s;
}
