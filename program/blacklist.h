// The known-URL set and the local file names.
#pragma once

#include "zelk.h"

// One known URL; it lives until the set is freed at the end of the run.
struct blacklist_entry {
	zelk_iri *iri;        // owned; also the entry's key
	char *local_filename; // owned; NULL when nothing is to be saved
};

// The new entry, which takes over iri, or NULL when the URL is known already (the caller
// still owns iri then). Until the set is built this registers nothing and returns NULL,
// unless a test has set a stand-in.
blacklist_entry *blacklist_add(zelk_iri *iri);
typedef blacklist_entry *(*blacklist_add_function)(zelk_iri *iri);
// NULL removes the stand-in.
void blacklist_set_add_function(blacklist_add_function fn);

// A new heap copy of name with a leading "~" or "~user" (up to the first '/') replaced by that
// home directory; a plain copy when there is nothing to expand or the expansion fails. NULL
// for a NULL name or when memory runs out.
char *shell_expand(const char *name);
