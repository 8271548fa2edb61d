// The known-URL set and the local file names.
#include "blacklist.h"

#include "zelk.h"

#include <cstring>
#include <glob.h>

namespace
{

blacklist_add_function add_function;

} // namespace

blacklist_entry *blacklist_add(zelk_iri *iri)
{
	return add_function ? add_function(iri) : nullptr;
}

void blacklist_set_add_function(blacklist_add_function fn)
{
	add_function = fn;
}

char *shell_expand(const char *name)
{
	if (!name)
		return nullptr;
	if (*name == '~') {
		const char *slash = strchrnul(name, '/');
		if (char *expanded = zelk_strnglob(name, (size_t)(slash - name),
		                                   GLOB_TILDE | GLOB_ONLYDIR | GLOB_NOCHECK))
			return expanded;
	}
	return zelk_strdup(name);
}
