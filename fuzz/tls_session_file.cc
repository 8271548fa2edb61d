// TLS session files: load, save, and load the saved file again, which must give the same table.
#include "private.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// Runs the load and save callbacks entirely in memory: fmemopen presents the bytes as a readable
// file and open_memstream collects what is saved. The clock is pinned before the first load, so
// both loads see the same time. Each table is turned into sorted text for the comparison, and a
// failed save or a difference aborts.
int64_t fixed_clock()
{
	return 1800000000;
}

std::string dump(zelk_tls_session_db *db)
{
	std::vector<std::string> rows;
	zelk_hashmap_iterator *it = zelk_hashmap_iterator_alloc(db->entries);
	void *value;
	while (zelk_hashmap_iterator_next(it, &value)) {
		auto s = static_cast<const zelk_tls_session *>(value);
		// The separator keeps neighbouring numbers apart: 1 and 23 must not read like 12 and 3.
		// The data is taken by its size because it may contain zero bytes.
		rows.push_back(std::string(s->host) + '\1' + std::to_string(s->created) + '\1' +
		               std::to_string(s->maxage) + '\1' + std::to_string(s->expires) + '\1' +
		               std::string(static_cast<const char *>(s->data), s->data_size));
	}
	zelk_hashmap_iterator_free(&it);
	std::sort(rows.begin(), rows.end());
	std::string out;
	for (const auto &r : rows)
		out += r + '\n';
	return out;
}

zelk_tls_session_db *load(const char *data, size_t size)
{
	zelk_tls_session_db *db = zelk_tls_session_db_init(nullptr);
	if (FILE *fp = fmemopen(const_cast<char *>(data), size, "r")) {
		if (size)
			tls_session_db_load(db, fp);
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

	zelk_tls_session_db *first = load(reinterpret_cast<const char *>(data), size);
	char *saved = nullptr;
	size_t saved_size = 0;
	FILE *out = open_memstream(&saved, &saved_size);
	if (tls_session_db_save(first, out))
		abort();
	// The stream must be closed first: only a flush or close makes saved and saved_size valid.
	fclose(out);
	zelk_tls_session_db *second = load(saved, saved_size);
	if (dump(first) != dump(second))
		abort();
	zelk_tls_session_db_free(&first);
	zelk_tls_session_db_free(&second);
	// open_memstream allocates with malloc, hence plain free.
	free(saved);
	return 0;
}
