// The robots.txt parser: the Disallow prefixes of one client's group (or of the '*' groups) and
// every Sitemap line.
#include "private.h"

#include <cstring>
#include <memory>

using namespace zelk;

namespace
{

enum robots_state { idle, own_agent, any_agent, rules, done };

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

struct robots_deleter {
	void operator()(zelk_robots *r) const { zelk_robots_free(&r); }
};
using robots_holder = std::unique_ptr<zelk_robots, robots_deleter>;

bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

// The value after "name:" when the line holds that field, else NULL.
const char *parse_record_field(const char *line, const char *name, size_t name_len)
{
	while (is_blank(*line))
		line++;
	for (size_t i = 0; i < name_len; i++, line++)
		if (ascii_tolower((unsigned char)*line) != (unsigned char)name[i])
			return nullptr;
	while (is_blank(*line))
		line++;
	if (*line != ':')
		return nullptr;
	line++;
	while (is_blank(*line))
		line++;
	return line;
}

// The name is given in lower case.
template <size_t N> const char *field(const char *line, const char (&name)[N])
{
	return parse_record_field(line, name, N - 1);
}

// A value ends at white space (LF and CR among it), '#' or the end of the text.
size_t value_length(const char *value)
{
	const char *end = value;
	while (*end && *end != '#' && !ascii_isspace((unsigned char)*end))
		end++;
	return (size_t)(end - value);
}

// Stores the value with a '/' in front when it lacks one: the program's prefix checks take the
// first byte for that '/' and compare the rest.
int add_path(zelk_robots *r, const char *value, size_t len)
{
	if (!r->paths) {
		if (!(r->paths = zelk_vector_create(32, nullptr)))
			return ZELK_E_NO_MEMORY;
		zelk_vector_set_destructor(r->paths, free_path);
	}
	size_t slash = *value == '/' ? 0 : 1;
	auto copy = static_cast<char *>(zelk_malloc(len + slash + 1));
	if (!copy)
		return ZELK_E_NO_MEMORY;
	copy[0] = '/';
	memcpy(copy + slash, value, len);
	copy[len + slash] = 0;
	auto span = static_cast<zelk_text_span *>(zelk_malloc(sizeof(zelk_text_span)));
	if (!span) {
		zelk_free(copy);
		return ZELK_E_NO_MEMORY;
	}
	span->p = copy;
	span->len = len + slash;
	if (zelk_vector_add(r->paths, span) < 0) {
		free_path(span);
		return ZELK_E_NO_MEMORY;
	}
	return 0;
}

int add_sitemap(zelk_robots *r, const char *value, size_t len)
{
	if (!r->sitemaps) {
		if (!(r->sitemaps = zelk_vector_create(4, nullptr)))
			return ZELK_E_NO_MEMORY;
		zelk_vector_set_destructor(r->sitemaps, free_block);
	}
	char *copy = zelk_strmemdup(value, len);
	if (!copy)
		return ZELK_E_NO_MEMORY;
	if (zelk_vector_add(r->sitemaps, copy) < 0) {
		zelk_free(copy);
		return ZELK_E_NO_MEMORY;
	}
	return 0;
}

} // namespace

int zelk_robots_parse(zelk_robots **robots, const char *text, const char *client)
{
	if (robots)
		*robots = nullptr;
	if (!robots || !text || !*text)
		return ZELK_E_INVALID_VALUE;
	// An empty name would begin every User-agent value.
	size_t client_len = client ? strlen(client) : 0;

	robots_holder r(static_cast<zelk_robots *>(zelk_calloc(1, sizeof(zelk_robots))));
	if (!r)
		return ZELK_E_NO_MEMORY;

	// A byte-order mark would hide the first field, usually the first User-agent.
	if (!strncmp(text, "\xEF\xBB\xBF", 3))
		text += 3;

	robots_state state = idle;
	bool group_found = false;
	for (const char *line = text; line;) {
		const char *value;
		const char *read_to = line; // the line's end is looked for from here
		if ((state == idle || state == any_agent || state == rules) &&
		    (value = field(line, "user-agent"))) {
			if (client_len && !zelk_strncasecmp_ascii(value, client, client_len)) {
				if (!group_found)
					zelk_vector_clear(r->paths);
				group_found = true;
				state = own_agent;
			} else if (!group_found && *value == '*') {
				state = any_agent;
			} else if (state == rules) {
				state = idle;
			}
		} else if ((state == own_agent || state == any_agent || state == rules) &&
		           (value = field(line, "disallow"))) {
			size_t len = value_length(value);
			read_to = value + len;
			if (len) {
				if (add_path(r.get(), value, len))
					return ZELK_E_NO_MEMORY;
				state = rules;
			} else {
				zelk_vector_clear(r->paths);
				state = group_found ? done : idle;
				group_found = true;
			}
		} else if ((value = field(line, "sitemap"))) {
			size_t len = value_length(value);
			read_to = value + len;
			if (len && add_sitemap(r.get(), value, len))
				return ZELK_E_NO_MEMORY;
		}
		if ((line = *read_to == '\n' ? read_to : strchr(read_to, '\n')))
			line++;
	}

	// Paths dropped by an empty Disallow leave an empty vector behind.
	if (r->paths && !zelk_vector_size(r->paths))
		zelk_vector_free(&r->paths);
	*robots = r.release();
	return 0;
}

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

int zelk_robots_get_path_count(const zelk_robots *robots)
{
	return robots ? zelk_vector_size(robots->paths) : 0;
}

int zelk_robots_get_sitemap_count(const zelk_robots *robots)
{
	return robots ? zelk_vector_size(robots->sitemaps) : 0;
}

const zelk_text_span *zelk_robots_get_path(const zelk_robots *robots, int index)
{
	return robots ? static_cast<const zelk_text_span *>(zelk_vector_get(robots->paths, index)) : nullptr;
}

const char *zelk_robots_get_sitemap(const zelk_robots *robots, int index)
{
	return robots ? static_cast<const char *>(zelk_vector_get(robots->sitemaps, index)) : nullptr;
}
