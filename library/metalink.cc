// The Metalink record.
#include "private.h"

namespace
{

void free_mirror(void *elem)
{
	if (auto mirror = static_cast<zelk_metalink_mirror *>(elem)) {
		zelk_iri_free(&mirror->iri);
		zelk_free(mirror);
	}
}

void free_block(void *elem)
{
	zelk_free(elem);
}

void free_vector(zelk_vector **v, zelk_vector_destructor destructor)
{
	// The destructors are set here so the record is released alike however it was filled.
	if (*v) {
		zelk_vector_set_destructor(*v, destructor);
		zelk_vector_free(v);
	}
}

} // namespace

void zelk_metalink_free(zelk_metalink **metalink)
{
	if (!metalink || !*metalink)
		return;
	zelk_free((*metalink)->name);
	free_vector(&(*metalink)->mirrors, free_mirror);
	free_vector(&(*metalink)->hashes, free_block);
	free_vector(&(*metalink)->pieces, free_block);
	zelk_free(*metalink);
	*metalink = nullptr;
}
