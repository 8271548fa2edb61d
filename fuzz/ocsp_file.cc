// OCSP files: the input loaded as a fingerprint file and as a host file, both saved, and the
// saved files loaded again, which must give the same tables.
#include "private.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// Both loads see the same time, so an entry cannot expire between them and make the tables differ.
int64_t fixed_clock()
{
	return 1800000000;
}

// Sorted because the map's order may differ between two databases with equal entries.
std::string dump(zelk_hashmap *map)
{
	std::vector<std::string> rows;
	zelk_hashmap_iterator *it = zelk_hashmap_iterator_alloc(map);
	void *value;
	while (zelk_hashmap_iterator_next(it, &value)) {
		auto o = static_cast<const zelk_ocsp *>(value);
		rows.push_back(std::string(o->key) + '\1' + std::to_string(o->maxage) + '\1' +
		               std::to_string(o->mtime) + '\1' + std::to_string(o->valid));
	}
	zelk_hashmap_iterator_free(&it);
	std::sort(rows.begin(), rows.end());
	std::string out;
	for (const auto &r : rows)
		out += r + '\n';
	return out;
}

void load(zelk_ocsp_db *db, const char *data, size_t size, int (*loader)(void *, FILE *))
{
	// POSIX lets fmemopen refuse a size of zero. An empty text therefore loads nothing, which also
	// suits a table that saved no bytes.
	if (!size)
		return;
	if (FILE *fp = fmemopen(const_cast<char *>(data), size, "r")) {
		// The result is ignored, since malformed input is expected to fail; whatever was loaded by
		// then is what gets compared.
		loader(db, fp);
		fclose(fp);
	}
}

// Owns the buffer that open_memstream allocates with malloc, hence free. Pass it by reference: a
// copy would free the same text twice.
struct saved {
	char *text = nullptr;
	size_t size = 0;
	~saved() { free(text); }
};

void save(zelk_ocsp_db *db, saved &s, int (*saver)(void *, FILE *))
{
	FILE *out = open_memstream(&s.text, &s.size);
	if (saver(db, out))
		abort();
	// Text and size are final only once the stream is flushed or closed, so this has to come
	// before they are read.
	fclose(out);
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

	auto text = reinterpret_cast<const char *>(data);
	zelk_ocsp_db *first = zelk_ocsp_db_init(nullptr, nullptr);
	// The same bytes go through both loaders, one after the other, into one database.
	load(first, text, size, ocsp_db_load_fingerprints);
	load(first, text, size, ocsp_db_load_hosts);
	saved fingerprints, hosts;
	save(first, fingerprints, ocsp_db_save_fingerprints);
	save(first, hosts, ocsp_db_save_hosts);
	zelk_ocsp_db *second = zelk_ocsp_db_init(nullptr, nullptr);
	load(second, fingerprints.text, fingerprints.size, ocsp_db_load_fingerprints);
	load(second, hosts.text, hosts.size, ocsp_db_load_hosts);
	// Compares tables, not texts, so input lines that the loaders drop make no difference.
	if (dump(first->fingerprints) != dump(second->fingerprints) ||
	    dump(first->hostnames) != dump(second->hostnames))
		abort();
	zelk_ocsp_db_free(&first);
	zelk_ocsp_db_free(&second);
	return 0;
}
