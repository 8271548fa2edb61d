// Allocation hooks and the duplication functions built on them.
#include "private.h"

#include <cerrno>
#include <cstdlib>

namespace {

void *default_realloc(void *ptr, size_t size)
{
	// A 0-byte request would free the block on some platforms; the library never frees through realloc.
	return realloc(ptr, size ? size : 1);
}

void default_free(void *ptr)
{
	int err = errno;
	free(ptr);
	errno = err;
}

} // namespace

zelk_malloc_function zelk_malloc_fn = malloc;
zelk_calloc_function zelk_calloc_fn = calloc;
zelk_realloc_function zelk_realloc_fn = default_realloc;
zelk_free_function zelk_free = default_free;

void *zelk_memdup(const void *src, size_t n)
{
	if (!src)
		return nullptr;
	void *dst = zelk_malloc(n);
	if (dst && n)
		memcpy(dst, src, n);
	return dst;
}

char *zelk_strdup(const char *s)
{
	return s ? static_cast<char *>(zelk_memdup(s, strlen(s) + 1)) : nullptr;
}

char *zelk_strmemdup(const void *src, size_t n)
{
	if (!src || n == SIZE_MAX)
		return nullptr;
	char *dst = static_cast<char *>(zelk_malloc(n + 1));
	if (dst) {
		if (n)
			memcpy(dst, src, n);
		dst[n] = 0;
	}
	return dst;
}
