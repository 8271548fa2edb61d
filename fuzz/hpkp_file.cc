// HPKP files: load, save, and load the saved file again, which must give the same table.
#include "store_roundtrip.h"

namespace
{

std::string dump(zelk_hpkp_db *db)
{
	// The map promises no order, so each entry becomes one row and the rows are sorted before they
	// are compared.
	std::vector<std::string> rows;
	zelk_hashmap_iterator *it = zelk_hashmap_iterator_alloc(db->entries);
	void *value;
	while (zelk_hashmap_iterator_next(it, &value)) {
		auto h = static_cast<const zelk_hpkp *>(value);
		std::string row = std::string(h->host) + '\1' + std::to_string(h->include_subdomains) + '\1' +
		                  std::to_string(h->created) + '\1' + std::to_string(h->maxage) + '\1' +
		                  std::to_string(h->expires);
		// Pins are added in vector order and not sorted, so their order within a host is part of
		// the comparison.
		for (int i = 0; i < zelk_vector_size(h->pins); i++) {
			auto pin = static_cast<const zelk_hpkp_pin *>(zelk_vector_get(h->pins, i));
			// '\2' parts the fields of one pin, '\1' parts the pins. The decoded pin is copied by
			// its size, because binary data may hold a NUL that would cut it short.
			row += '\1' + std::string(pin->hash_type) + '\2' + pin->pin_b64 + '\2' +
			       std::string(static_cast<const char *>(pin->pin), pin->pinsize);
		}
		rows.push_back(row);
	}
	zelk_hashmap_iterator_free(&it);
	return fuzz::sorted_rows(std::move(rows));
}

const fuzz::store_ops<zelk_hpkp_db> ops = {
        [] { return zelk_hpkp_db_init(nullptr, nullptr); },
        hpkp_db_load,
        hpkp_db_save,
        dump,
        zelk_hpkp_db_free,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return fuzz::store_roundtrip(ops, zelk_store_clock, data, size);
}
