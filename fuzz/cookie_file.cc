// Cookie files: load, save, and load the saved file again, which must give the same table.
#include "store_roundtrip.h"

namespace
{

std::string dump(zelk_cookie_db *db)
{
	std::string out;
	// Rows keep the vector's order, so a reload that only reorders the cookies counts as a
	// difference.
	for (int i = 0; i < zelk_vector_size(db->cookies); i++) {
		auto c = static_cast<const zelk_cookie *>(zelk_vector_get(db->cookies, i));
		// The four flags share one character as bits above '0': host_only with secure_only adds 2
		// + 4 and gives '6'. The '\1' keeps neighbouring fields from running together.
		out += std::string(c->domain) + '\1' + c->path + '\1' + c->name + '\1' + c->value + '\1' +
		       std::to_string(c->expires) +
		       (char)('0' + c->domain_dot + 2 * c->host_only + 4 * c->secure_only +
		              8 * c->http_only) +
		       '\n';
	}
	return out;
}

zelk_cookie_db *init()
{
	zelk_cookie_db *db = zelk_cookie_db_init(nullptr);
	zelk_cookie_set_keep_session_cookies(db, true);
	return db;
}

const fuzz::store_ops<zelk_cookie_db> ops = {init, cookie_db_load, cookie_db_save, dump, zelk_cookie_db_free};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return fuzz::store_roundtrip(ops, zelk_cookie_clock, data, size);
}
