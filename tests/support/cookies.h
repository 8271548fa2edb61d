// Cookie stores for tests: a store that frees itself, and storing and asking by URL.
#pragma once

#include "zelk.h"

#include <string>

namespace zelk_test
{

// "(NULL)" for NULL, so that a missing text shows in a comparison.
std::string str(const char *s);

// A cookie store for one test, freed when the holder ends.
struct cookie_db_holder {
	zelk_cookie_db *db = zelk_cookie_db_init(nullptr);
	~cookie_db_holder() { zelk_cookie_db_free(&db); }
};

// Parses set_cookie, normalises it against url and stores it; the store's result.
int store_cookie(zelk_cookie_db *db, const char *url, const char *set_cookie);
// The Cookie header the store sends to url; "(NULL)" for none.
std::string cookie_header(zelk_cookie_db *db, const char *url);

} // namespace zelk_test
