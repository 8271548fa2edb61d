// The filters of queueing and saving.
#include "filter.h"

#include "options.h"

#include <cstring>
#include <fnmatch.h>
#include <regex.h>

// Decides by name, host, directory, regular expression and parent URL whether a URL or file
// passes. The list functions walk a rule list and treat an entry holding a wildcard character as
// an fnmatch pattern, any other as literal text. Directory rules are read from the last to the
// first, the other lists from the front. The parent functions share the parents list, which
// add_parent fills and the two tests only read. The width macro must stand before pcre2.h, which
// takes its function names from it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

// NULL until the first add_parent.
zelk_vector *parents;

namespace
{

bool is_pattern(const char *s)
{
	return strpbrk(s, "*?[]") != nullptr;
}

const char *entry(const zelk_vector *list, int i)
{
	return static_cast<const char *>(zelk_vector_get(list, i));
}

char fold(char c, bool ignore_case)
{
	return ignore_case && c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

// A plain host entry covers whole labels only: «site.test» is not a tail of «evilsite.test».
bool host_matches(const char *host, const char *name)
{
	if (*name == '.')
		return zelk_match_tail(host, name);
	size_t hl = strlen(host), nl = strlen(name);
	if (hl < nl || strcmp(host + hl - nl, name))
		return false;
	return hl == nl || host[hl - nl - 1] == '.';
}

} // namespace

bool in_pattern_list(const zelk_vector *list, const char *text)
{
	for (int i = 0, n = zelk_vector_size(list); i < n; i++) {
		const char *e = entry(list, i);
		if (is_pattern(e)) {
			// Without FNM_PATHNAME a '*' also runs across '/'.
			if (!fnmatch(e, text, config.ignore_case ? FNM_CASEFOLD : 0))
				return true;
		} else if (config.ignore_case ? zelk_match_tail_nocase(text, e) : zelk_match_tail(text, e))
			return true;
	}
	return false;
}

bool in_host_pattern_list(const zelk_vector *list, const char *host)
{
	if (!host)
		return false;
	for (int i = 0, n = zelk_vector_size(list); i < n; i++) {
		const char *e = entry(list, i);
		zelk_debug_printf("host_pattern[%d] '%s' - %s\n", i, e, host);
		if (is_pattern(e) ? !fnmatch(e, host, 0) : host_matches(host, e))
			return true;
	}
	return false;
}

bool match_subdir(const char *rule, const char *dir, bool ignore_case)
{
	if (!*rule)
		return !strcmp(dir, "/");
	while (*rule && *dir && fold(*rule, ignore_case) == fold(*dir, ignore_case))
		rule++, dir++;
	// The rule must be used up at a component boundary: "a/b" covers "a/b" and "a/b/c", but not
	// "a/bc".
	return !*rule && (!*dir || *dir == '/');
}

bool in_directory_pattern_list(const zelk_vector *list, const char *path)
{
	int n = zelk_vector_size(list);
	if (!path || !n)
		return false;
	if (*path == '/')
		path++;
	const char *slash = strrchr(path, '/');
	char *copy = slash ? zelk_strmemdup(path, (size_t)(slash - path)) : nullptr;
	if (slash && !copy)
		return false;
	// A file directly under the root has the directory "/", which only an empty rule or a pattern
	// can match.
	const char *dir = slash ? copy : "/";

	bool excluded = *entry(list, 0) == '+';
	// With "+a" then "-a/b", "/a/b/x" is excluded by the last rule, "/a/x" falls through to "+a"
	// and is kept, and "/z/x" matches neither, so the leading '+' excludes it.
	for (int i = n - 1; i >= 0; i--) {
		const char *e = entry(list, i);
		char sign = *e;
		const char *rule = *e ? e + 1 : e;
		if (*rule == '/')
			rule++;
		zelk_debug_printf("directory[%d] '%s' - '%s' %c\n", i, rule, dir, sign);
		bool matches =
		        is_pattern(rule)
		                ? !fnmatch(rule, dir, FNM_PATHNAME | (config.ignore_case ? FNM_CASEFOLD : 0))
		                : match_subdir(rule, dir, config.ignore_case);
		if (matches) {
			excluded = sign == '-';
			break;
		}
	}
	zelk_free(copy);
	return excluded;
}

bool regex_match_posix(const char *text, const char *pattern)
{
	regex_t re;
	if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB))
		return false;
	bool found = !regexec(&re, text, 0, nullptr, 0);
	regfree(&re);
	return found;
}

bool regex_match_pcre(const char *text, const char *pattern)
{
	int error;
	PCRE2_SIZE offset;
	pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0,
	                               &error, &offset, nullptr);
	if (!re)
		return false;
	bool found = false;
	if (pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr)) {
		// A negative result is either no match or a matching error; both count as not found.
		found = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text), strlen(text), 0, 0, md,
		                    nullptr) >= 0;
		pcre2_match_data_free(md);
	}
	pcre2_code_free(re);
	return found;
}

bool regex_match(const char *text, const char *pattern)
{
	return config.regex_type == REGEX_TYPE_PCRE ? regex_match_pcre(text, pattern)
	                                            : regex_match_posix(text, pattern);
}

void add_parent(zelk_iri *iri)
{
	if (!parents) {
		if (!(parents = zelk_vector_create(4, nullptr)))
			return;
		zelk_vector_set_destructor(parents, nullptr);
	}
	const char *slash = iri->path ? strrchr(iri->path, '/') : nullptr;
	// The length includes the slash: "docs/a.html" gives 5, so "docs2/x" is no descendant. Without
	// a slash it is 0, and matches_parent then accepts the whole host.
	iri->dir_len = slash ? (size_t)(slash - iri->path) + 1 : 0;
	zelk_vector_add(parents, iri);
}

bool is_parent(const zelk_iri *iri)
{
	for (int i = 0, n = zelk_vector_size(parents); i < n; i++)
		if (!zelk_iri_compare(static_cast<const zelk_iri *>(zelk_vector_get(parents, i)), iri))
			return true;
	return false;
}

bool matches_parent(const zelk_iri *iri)
{
	for (int i = 0, n = zelk_vector_size(parents); i < n; i++) {
		auto p = static_cast<const zelk_iri *>(zelk_vector_get(parents, i));
		if (!zelk_strcmp(p->host, iri->host) &&
		    (!p->dir_len || !zelk_strncmp(p->path, iri->path, p->dir_len)))
			return true;
	}
	return false;
}
