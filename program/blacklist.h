// The known-URL set and the local file names.
#pragma once

#include "zelk.h"

// One known URL; it lives until the set is freed at the end of the run.
struct blacklist_entry {
	zelk_iri *iri;        // owned; also the entry's key
	char *local_filename; // owned; NULL when nothing is to be saved. Replaced names stay
	                      // allocated until blacklist_free, so a reader on another thread may
	                      // keep the text it loaded (load the pointer with __atomic_load_n).
};

// Creates the set. 0, or ZELK_E_NO_MEMORY.
int blacklist_init();
// After it the set's functions do nothing; the set itself goes with blacklist_free.
void blacklist_exit();
// The new entry with its local file name, which takes over iri; NULL when the URL is known
// already, when the set was never created or when memory runs out (the caller still owns iri
// then).
blacklist_entry *blacklist_add(zelk_iri *iri);
// The entry of an equal URL, or NULL.
blacklist_entry *blacklist_get(const zelk_iri *iri);
// The entry of an equal URL, or else a new one as blacklist_add makes it, in one step so that
// threads offering one URL share an entry. NULL when the set was never created or memory runs
// out. The entry takes over iri only when entry->iri is iri; otherwise the caller still owns it.
blacklist_entry *blacklist_get_or_add(zelk_iri *iri);
// Gives the entry a copy of name (NULL for none); the old name stays valid until the set is
// freed. Out of memory the entry keeps its name.
void blacklist_set_filename(blacklist_entry *entry, const char *name);
// A debug line per known URL.
void blacklist_print();
// Frees the set with every entry, IRI and name.
void blacklist_free();

// The local file name of iri; NULL when nothing is to be saved (delete-after; spider or an
// output-document without continue) or memory runs out. The caller frees it.
char *get_local_filename(const zelk_iri *iri);
// The name from iri and the directory options, whatever is to be saved; NULL only when memory
// runs out. The caller frees it.
char *get_local_filename_real(const zelk_iri *iri);

// name when mode (RESTRICT_NAMES_* bits) changes nothing in it or one of the three is NULL or 0,
// else out holding the restricted name. out needs 3 x strlen(name) + 1 bytes.
const char *zelk_restrict_file_name(const char *name, char *out, int mode);

// A new heap copy of name with a leading "~" or "~user" (up to the first '/') replaced by that
// home directory; a plain copy when there is nothing to expand or the expansion fails. NULL
// for a NULL name or when memory runs out.
char *shell_expand(const char *name);
