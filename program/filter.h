// The filters that queueing and saving share: name patterns, host patterns, directory rules,
// regular expressions and the no-parent rule.
#pragma once

#include "zelk.h"

// True when an entry of the list matches text: an entry with any of "*?[]" as an fnmatch
// pattern, any other as a tail of text; ASCII case ignored with ignore-case.
bool in_pattern_list(const zelk_vector *list, const char *text);
// True when an entry matches host: a pattern with any of "*?[]" by fnmatch, an entry starting
// with '.' as a tail of host, any other when host equals it or ends in '.' and it; case counts.
bool in_host_pattern_list(const zelk_vector *list, const char *host);
// True when the «+dir»/«-dir» rules exclude the directory of path (a URL path; NULL is never
// excluded). The last rule that matches decides; without one the path is excluded when the
// first rule is an include.
bool in_directory_pattern_list(const zelk_vector *list, const char *path);
// True when dir is rule's directory or below it ("" matches only "/").
bool match_subdir(const char *rule, const char *dir, bool ignore_case);

// True when pattern, compiled afresh as regex-type says, matches text; a pattern that does not
// compile never matches.
bool regex_match(const char *text, const char *pattern);
bool regex_match_posix(const char *text, const char *pattern);
bool regex_match_pcre(const char *text, const char *pattern);

// The start URLs that no-parent lets found URLs descend from. It borrows the IRIs of their
// known-URL entries and frees none of them. Under downloader_mutex.
extern zelk_vector *parents;
// Makes iri (a known-URL entry's, which outlives parents) a parent, setting its dir_len.
void add_parent(zelk_iri *iri);
// True when iri equals a parent.
bool is_parent(const zelk_iri *iri);
// True when iri has a parent's host and lies in or below that parent's directory.
bool matches_parent(const zelk_iri *iri);
