// The robots.txt record.
#include "private.h"

namespace
{

void free_path(void *elem)
{
	if (auto span = static_cast<zelk_text_span *>(elem)) {
		zelk_free((void *)span->p);
		zelk_free(span);
	}
}

void free_block(void *elem)
{
	zelk_free(elem);
}

} // namespace

void zelk_robots_free(zelk_robots **robots)
{
	if (!robots || !*robots)
		return;
	// The destructors are set here so the record is released alike however it was filled.
	if ((*robots)->paths) {
		zelk_vector_set_destructor((*robots)->paths, free_path);
		zelk_vector_free(&(*robots)->paths);
	}
	if ((*robots)->sitemaps) {
		zelk_vector_set_destructor((*robots)->sitemaps, free_block);
		zelk_vector_free(&(*robots)->sitemaps);
	}
	zelk_free(*robots);
	*robots = nullptr;
}
