// netrc files: the bytes are written to a file and loaded; every stored entry must be found by
// its host.
#include "private.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The process id keeps fuzzers running side by side from overwriting each other's file; within
	// one process the path is built once and reused.
	static const std::string path = [] {
		zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), nullptr);
		const char *tmp = getenv("TMPDIR");
		return std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_netrc_" + std::to_string(getpid());
	}();

	FILE *fp = fopen(path.c_str(), "wb");
	if (!fp)
		abort();
	fwrite(data, 1, size, fp);
	fclose(fp);

	zelk_netrc_db *db = zelk_netrc_db_init(nullptr);
	int n = zelk_netrc_db_load(db, path.c_str());
	// The loader's return value must be the number of entries the map ends up with.
	if (n != zelk_hashmap_size(db->entries))
		abort();
	zelk_hashmap_browse(
	        db->entries,
	        [](void *ctx, const void *, void *value) {
		        auto e = static_cast<zelk_netrc *>(value);
		        // Compares pointers, so the lookup has to return this very entry and not another
		        // with equal contents.
		        if (!e->host || zelk_netrc_get(static_cast<zelk_netrc_db *>(ctx), e->host) != e)
			        abort();
		        return 0;
	        },
	        db);
	zelk_netrc_db_free(&db);
	unlink(path.c_str());
	return 0;
}
