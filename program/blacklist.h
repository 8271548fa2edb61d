// The known-URL set and the local file names.
#pragma once

// A new heap copy of name with a leading "~" or "~user" (up to the first '/') replaced by that
// home directory; a plain copy when there is nothing to expand or the expansion fails. NULL
// for a NULL name or when memory runs out.
char *shell_expand(const char *name);
