// HSTS files: load, save, and load the saved file again, which must give the same table.
#include "store_roundtrip.h"

namespace
{

std::string dump(zelk_hsts_db *db)
{
	// Two maps with equal entries may be walked in different orders, so the rows are sorted at the
	// end.
	std::vector<std::string> rows;
	zelk_hashmap_iterator *it = zelk_hashmap_iterator_alloc(db->entries);
	void *value;
	while (zelk_hashmap_iterator_next(it, &value)) {
		auto h = static_cast<const zelk_hsts *>(value);
		// Both times and the maxage are in the row, so a reload that works out a new creation or
		// expiry time shows up as a difference.
		rows.push_back(std::string(h->host) + '\1' + std::to_string(h->port) + '\1' +
		               std::to_string(h->include_subdomains) + '\1' + std::to_string(h->created) +
		               '\1' + std::to_string(h->maxage) + '\1' + std::to_string(h->expires));
	}
	zelk_hashmap_iterator_free(&it);
	return fuzz::sorted_rows(std::move(rows));
}

// The lambda binds both null arguments, which leaves an init that is called without arguments.
const fuzz::store_ops<zelk_hsts_db> ops = {
        [] { return zelk_hsts_db_init(nullptr, nullptr); },
        hsts_db_load,
        hsts_db_save,
        dump,
        zelk_hsts_db_free,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return fuzz::store_roundtrip(ops, zelk_store_clock, data, size);
}
