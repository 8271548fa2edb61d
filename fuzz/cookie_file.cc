// Cookie files: load, save, and load the saved file again, which must give the same table.
#include "private.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

int64_t fixed_clock()
{
	return 1800000000;
}

std::string dump(const zelk_cookie_db *db)
{
	std::string out;
	for (int i = 0; i < zelk_vector_size(db->cookies); i++) {
		auto c = static_cast<const zelk_cookie *>(zelk_vector_get(db->cookies, i));
		out += std::string(c->domain) + '\1' + c->path + '\1' + c->name + '\1' + c->value + '\1' +
		       std::to_string(c->expires) +
		       (char)('0' + c->domain_dot + 2 * c->host_only + 4 * c->secure_only +
		              8 * c->http_only) +
		       '\n';
	}
	return out;
}

zelk_cookie_db *load(const char *data, size_t size)
{
	zelk_cookie_db *db = zelk_cookie_db_init(nullptr);
	zelk_cookie_set_keep_session_cookies(db, true);
	if (FILE *fp = fmemopen(const_cast<char *>(data), size, "r")) {
		if (size)
			cookie_db_load(db, fp);
		fclose(fp);
	}
	return db;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool quiet = [] {
		zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), nullptr);
		zelk_cookie_clock = fixed_clock;
		return true;
	}();
	(void)quiet;

	zelk_cookie_db *first = load(reinterpret_cast<const char *>(data), size);
	char *saved = nullptr;
	size_t saved_size = 0;
	FILE *out = open_memstream(&saved, &saved_size);
	if (cookie_db_save(first, out))
		abort();
	fclose(out);
	zelk_cookie_db *second = load(saved, saved_size);
	if (dump(first) != dump(second))
		abort();
	zelk_cookie_db_free(&first);
	zelk_cookie_db_free(&second);
	free(saved);
	return 0;
}
