// HPKP files: load, save, and load the saved file again, which must give the same table.
#include "private.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

int64_t fixed_clock()
{
	return 1800000000;
}

std::string dump(zelk_hpkp_db *db)
{
	std::vector<std::string> rows;
	zelk_hashmap_iterator *it = zelk_hashmap_iterator_alloc(db->entries);
	void *value;
	while (zelk_hashmap_iterator_next(it, &value)) {
		auto h = static_cast<const zelk_hpkp *>(value);
		std::string row = std::string(h->host) + '\1' + std::to_string(h->include_subdomains) + '\1' +
		                  std::to_string(h->created) + '\1' + std::to_string(h->maxage) + '\1' +
		                  std::to_string(h->expires);
		for (int i = 0; i < zelk_vector_size(h->pins); i++) {
			auto pin = static_cast<const zelk_hpkp_pin *>(zelk_vector_get(h->pins, i));
			row += '\1' + std::string(pin->hash_type) + '\2' + pin->pin_b64 + '\2' +
			       std::string(static_cast<const char *>(pin->pin), pin->pinsize);
		}
		rows.push_back(row);
	}
	zelk_hashmap_iterator_free(&it);
	std::sort(rows.begin(), rows.end());
	std::string out;
	for (const auto &r : rows)
		out += r + '\n';
	return out;
}

zelk_hpkp_db *load(const char *data, size_t size)
{
	zelk_hpkp_db *db = zelk_hpkp_db_init(nullptr, nullptr);
	if (FILE *fp = fmemopen(const_cast<char *>(data), size, "r")) {
		if (size)
			hpkp_db_load(db, fp);
		fclose(fp);
	}
	return db;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool quiet = [] {
		zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), nullptr);
		zelk_store_clock = fixed_clock;
		return true;
	}();
	(void)quiet;

	zelk_hpkp_db *first = load(reinterpret_cast<const char *>(data), size);
	char *saved = nullptr;
	size_t saved_size = 0;
	FILE *out = open_memstream(&saved, &saved_size);
	if (hpkp_db_save(first, out))
		abort();
	fclose(out);
	zelk_hpkp_db *second = load(saved, saved_size);
	if (dump(first) != dump(second))
		abort();
	zelk_hpkp_db_free(&first);
	zelk_hpkp_db_free(&second);
	free(saved);
	return 0;
}
