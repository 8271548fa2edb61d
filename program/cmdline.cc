// Arguments, -e commands and configuration files: each finds its option's row and calls the
// row's parser.
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <glob.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Configuration files read inside each other (the glob step counts as one), and -e commands
// applied inside each other.
constexpr int max_level = 20;
// A name before '=' longer than this is no option: "--no-" and the longest name fit.
constexpr size_t max_name_length = 26;

// Row index + 1 by the unsigned short letter, 0 for none.
int16_t shortcut_to_option[256];
bool shortcuts_filled;
// The first row whose name starts with the character or a later one; [128] is the row count.
uint8_t rows_by_letter[129];
int level;
int execute_level;

bool is_space(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_alnum(unsigned char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_name_char(char c)
{
	return is_alnum((unsigned char)c) || c == '-' || c == '_';
}

char lower(char c)
{
	return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c;
}

int lower_byte(unsigned char c)
{
	return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

int no_memory()
{
	zelk_error_printf("%s\n", zelk_strerror(ZELK_E_NO_MEMORY));
	return ZELK_E_NO_MEMORY;
}

// Options whose negation resets them and so takes no value. The lists of pairs and rules are
// among them: their negation clears the list, as "--[no-]option" promises.
bool string_like(const option *opt)
{
	for (option_parser p : {parse_string, parse_stringlist, parse_filename, parse_stats, parse_header,
	                        parse_taglist, parse_included_directories, parse_excluded_directories})
		if (opt->parser == p)
			return true;
	return false;
}

const option *find_option(const char *name, bool plain)
{
	if (plain)
		return static_cast<const option *>(
		        bsearch(name, options, option_count, sizeof(option), opt_compare));
	// Every match starts with the key's first letter, lower-cased (no row name starts with '-'):
	// both searches look only at the rows that start with it, the linear one in their order.
	unsigned char first = (unsigned char)lower(*name);
	if (first >= 128)
		return nullptr;
	if (!rows_by_letter[128]) {
		auto by_letter = [](const option &o, int c) { return (unsigned char)o.long_name[0] < c; };
		for (int c = 0; c <= 128; c++)
			rows_by_letter[c] =
			        (uint8_t)(std::lower_bound(options, options + option_count, c, by_letter) -
			                  options);
	}
	const option *begin = options + rows_by_letter[first], *end = options + rows_by_letter[first + 1];
	if (auto opt = static_cast<const option *>(
	            bsearch(name, begin, (size_t)(end - begin), sizeof(option), opt_compare_config)))
		return opt;
	for (const option *opt = begin; opt < end; opt++)
		if (!opt_compare_config_linear(name, opt))
			return opt;
	return nullptr;
}

// The letters of one argument ("-abc"). The number of following arguments used, or negative.
int short_options(const char *arg, const char *next)
{
	for (const char *p = arg + 1; *p; p++) {
		unsigned char c = (unsigned char)*p;
		int index = is_alnum(c) ? shortcut_to_option[c] : 0;
		if (!index) {
			zelk_error_printf("Unknown option '-%c'\n", c);
			return -1;
		}
		const option *opt = &options[index - 1];
		if (opt->args > 0) {
			const char *value = p[1] ? p + 1 : next;
			if (!value) {
				zelk_error_printf("Missing argument(s) for option '-%c'\n", c);
				return -1;
			}
			int rc = opt->parser(opt, value, 0);
			return rc < 0 ? rc : value == next;
		}
		if (int rc = opt->parser(opt, nullptr, 0); rc < 0)
			return rc;
	}
	return 0;
}

// A quoted value in place: up to the same quote or the end, a backslash keeping the character
// after it.
char *unquote(char *s)
{
	char quote = *s;
	char *d = s;
	for (const char *p = s + 1; *p && *p != quote; p++) {
		if (*p == '\\' && p[1])
			p++;
		*d++ = *p;
	}
	*d = 0;
	return s;
}

int apply_line(char *line)
{
	char *name, *value;
	int rc;
	switch (parse_option(line, &name, &value)) {
	case 1: rc = set_long_option(name, value, 1); break;
	case 2:
		if (!strcmp(name, "include"))
			return read_config_expand(value, 1);
		rc = set_long_option(name, nullptr, 0);
		break;
	default: return 0;
	}
	return rc < 0 ? rc : 0;
}

int read_lines(const char *path, FILE *fp)
{
	char storage[1024];
	zelk_buffer pending; // the continued lines so far
	zelk_buffer_init(&pending, storage, sizeof(storage));
	bool continued = false;
	char *buf = nullptr;
	size_t bufsize = 0;
	int64_t length = 0;
	int rc = 0;
	while (!rc && (length = zelk_getline(&buf, &bufsize, fp)) >= 0) {
		char *line = buf;
		if (!*line || *line == '\r' || *line == '\n')
			continue;
		if (!continued)
			while (is_space(*line))
				line++;
		if (*line == '#')
			continue;
		char *end = line + strlen(line);
		while (end > line && is_space(end[-1]))
			end--;
		*end = 0;
		bool continues = end > line && end[-1] == '\\';
		if (continued || continues) {
			zelk_buffer_memcat(&pending, line, (size_t)(end - line - continues));
			if (pending.alloc_failed) {
				rc = no_memory();
				break;
			}
			continued = continues;
			if (continues)
				continue;
			line = pending.data;
		}
		rc = apply_line(line);
		zelk_buffer_reset(&pending);
	}
	zelk_free(buf);
	zelk_buffer_deinit(&pending);
	if (length == ZELK_E_NO_MEMORY)
		return no_memory();
	if (!rc && ferror(fp))
		rc = -1; // the line reader has told why
	if (!rc && continued) {
		zelk_error_printf("Failed to parse last line in '%s'\n", path);
		rc = -4;
	}
	return rc;
}

int read_file(const char *path)
{
	FILE *fp = fopen(path, "re");
	struct stat st;
	// a directory opens, but gives no lines
	if (fp && !fstat(fileno(fp), &st) && S_ISDIR(st.st_mode)) {
		fclose(fp);
		fp = nullptr;
		errno = EISDIR;
	}
	if (!fp) {
		int err = errno;
		zelk_error_printf("Failed to open %s (%d): %s\n", path, err, strerror(err));
		return -1;
	}
	zelk_debug_printf("Reading %s\n", path);
	int rc = read_lines(path, fp);
	fclose(fp);
	return rc;
}

int read_matches(const char *pattern)
{
	glob_t matches;
	if (glob(pattern, GLOB_MARK | GLOB_TILDE, nullptr, &matches)) {
		globfree(&matches);
		return read_config_expand(pattern, 0);
	}
	int rc = 0;
	for (size_t i = 0; i < matches.gl_pathc && !rc; i++) {
		const char *path = matches.gl_pathv[i];
		size_t n = strlen(path);
		if (n && path[n - 1] != '/')
			rc = read_config_expand(path, 0);
	}
	globfree(&matches);
	return rc;
}

// A configuration file named by a config field, read from a copy: the file may set the field.
int read_named(const char *path)
{
	char *copy = zelk_strdup(path);
	if (!copy)
		return no_memory();
	int rc = read_config_expand(copy, 1);
	zelk_free(copy);
	return rc;
}

// Sets a config text (freeing the old one as the text parser does) to a copy of value or NULL.
int set_text(const char **field, const char *value)
{
	option row = {"", field, parse_string, 1, 0, SECTION_STARTUP, {}};
	return parse_string(&row, value, 0);
}

} // namespace

int opt_compare(const void *key, const void *row)
{
	return strcmp(static_cast<const char *>(key), static_cast<const option *>(row)->long_name);
}

int opt_compare_config(const void *key, const void *row)
{
	// row names are lower case
	auto s1 = static_cast<const unsigned char *>(key);
	auto s2 = reinterpret_cast<const unsigned char *>(static_cast<const option *>(row)->long_name);
	for (; *s1 && lower_byte(*s1) == *s2; s1++, s2++)
		;
	return lower_byte(*s1) - *s2;
}

int opt_compare_config_linear(const void *key, const void *row)
{
	const char *s1 = static_cast<const char *>(key);
	const char *s2 = static_cast<const option *>(row)->long_name;
	for (; *s1 && *s2; s1++, s2++) {
		if (*s2 == '-' || *s2 == '_') {
			if (*s1 == '-' || *s1 == '_')
				s1++;
			s2++;
		}
		if (lower(*s1) != *s2)
			return 1;
	}
	return *s1 || *s2;
}

int set_long_option(const char *text, const char *value, int parsing_config)
{
	char copy[max_name_length + 1];
	const char *name = text;
	bool attached = false;
	// names are short: a plain loop beats the library call
	const char *equals = text;
	while (*equals && *equals != '=')
		equals++;
	if (*equals) {
		size_t n = (size_t)(equals - text);
		if (n > max_name_length) {
			zelk_error_printf("Unknown option '%s'\n", text);
			return -1;
		}
		memcpy(copy, text, n);
		copy[n] = 0;
		name = copy;
		value = equals + 1;
		attached = true;
	}
	bool plain = !parsing_config;
	if (name[0] == '-' && name[1] == '-') {
		name += 2;
		plain = true;
	}
	bool invert = !strncmp(name, "no-", 3) || !strncmp(name, "no_", 3);
	if (invert)
		name += 3;
	const option *opt = find_option(name, plain);
	if (!opt) {
		zelk_error_printf("Unknown option '%s'\n", name);
		return -1;
	}

	int used = 0;
	if (attached) {
		if (invert && (!opt->args || string_like(opt))) {
			zelk_error_printf("Option 'no-%s' doesn't allow an argument\n", name);
			return -1;
		}
		if (!invert && !opt->args) {
			zelk_error_printf("Option '%s' doesn't allow an argument\n", name);
			return -1;
		}
	} else if (opt->args > 0) {
		if (invert && string_like(opt)) {
			// a reset; the header parser takes no NULL, but clears its list on an empty value
			value = opt->parser == parse_header ? "" : nullptr;
		} else if (!value) {
			zelk_error_printf("Missing argument for option '%s'\n", name);
			return -1;
		} else {
			used = 1;
		}
	} else if (!opt->args || !parsing_config) {
		// on the command line a boolean never takes the next argument ("--quiet off")
		value = nullptr;
	} else if (value) {
		used = 1;
	}

	int rc = opt->parser(opt, value, invert);
	return rc < 0 ? rc : used;
}

int parse_command_line(int argc, char **argv)
{
	if (argc < 2)
		return argc < 1 ? 0 : argc;
	if (!shortcuts_filled) {
		for (int i = 0; i < option_count; i++)
			if (options[i].short_name > 0)
				shortcut_to_option[(unsigned char)options[i].short_name] = (int16_t)(i + 1);
		shortcuts_filled = true;
	}

	// The arguments that are no options are collected here and put behind the options at the
	// end, in one pass; none of them is ever taken as an option's value.
	char *local[64];
	size_t count = (size_t)argc - 1;
	char **urls = count <= 64 ? local : static_cast<char **>(zelk_malloc(count * sizeof(char *)));
	if (!urls)
		return no_memory();
	size_t moved = 0;
	int in = 1, out = 1, rc = 0;
	while (in < argc) {
		char *arg = argv[in];
		if (arg[0] != '-') {
			urls[moved++] = arg;
			in++;
			continue;
		}
		if (!strcmp(arg, "--")) {
			argv[out++] = argv[in++];
			rc = out; // the arguments after it come first among the URLs
			break;
		}
		const char *next = in + 1 < argc ? argv[in + 1] : nullptr;
		int used = 0; // "-" alone is kept in its place
		if (arg[1] == '-')
			used = set_long_option(arg + 2, next, 0);
		else if (arg[1])
			used = short_options(arg, next);
		if (used < 0) {
			rc = used;
			break;
		}
		for (int i = 0; i <= used; i++)
			argv[out++] = argv[in++];
	}
	int first_url = out;
	while (in < argc)
		argv[out++] = argv[in++];
	memcpy(argv + out, urls, moved * sizeof(char *));
	if (urls != local)
		zelk_free(urls);
	return rc ? rc : first_url;
}

int parse_execute(const option *opt, const char *val, int)
{
	if (!val) {
		zelk_error_printf("Missing argument for option '%s'\n", opt->long_name);
		return -1;
	}
	// -e execute=execute=... would recurse once per word
	if (execute_level >= max_level) {
		zelk_error_printf("Commands nested too deeply: %s\n", val);
		return -1;
	}
	execute_level++;
	int rc = set_long_option(val, nullptr, 1);
	execute_level--;
	return rc < 0 ? rc : 0;
}

int read_config_expand(const char *path, int expand)
{
	if (++level > max_level) {
		zelk_error_printf("Config file recursion detected in %s\n", path);
		level--;
		return -2;
	}
	int rc = expand ? read_matches(path) : read_file(path);
	level--;
	return rc;
}

int read_config()
{
	int rc = 0;
	if (config.system_config)
		rc = read_named(config.system_config);
	// a config option in the system file has chosen this one
	if (config.user_config) {
		int user = read_named(config.user_config);
		if (!rc)
			rc = user;
	}
	return rc;
}

int parse_option(char *line, char **name, char **value)
{
	char *p = line;
	while (is_space(*p))
		p++;
	*name = p;
	while (is_name_char(*p))
		p++;
	if (p == *name) {
		zelk_error_printf("Failed to parse: '%s'\n", p);
		return 0;
	}
	bool ended = is_space(*p);
	if (ended) {
		*p++ = 0;
		while (is_space(*p))
			p++;
	}
	if (*p == '=') {
		*p++ = 0;
		while (is_space(*p))
			p++;
		*value = *p == '"' || *p == '\'' ? unquote(p) : p;
		return 1;
	}
	if (!ended && *p) {
		// the name runs into other text, which only include would read: that character ends it
		*p++ = 0;
		while (is_space(*p))
			p++;
	}
	*value = p;
	return 2;
}

int get_config_files(const char *config_dir, const char *home_dir)
{
	const char *system_file = getenv("SYSTEM_ZELK2RC");
	if (system_file && *system_file) {
		if (set_text(&config.system_config, system_file))
			return ZELK_E_NO_MEMORY;
	} else if (config.system_config && access(config.system_config, R_OK)) {
		set_text(&config.system_config, nullptr);
	}

	const char *user_file = getenv("ZELK2RC");
	if (user_file && *user_file)
		return set_text(&config.user_config, user_file) ? ZELK_E_NO_MEMORY : 0;
	char *path = nullptr;
	if (config_dir) {
		if (!(path = zelk_aprintf("%s/zelk2rc", config_dir)))
			return no_memory();
		if (access(path, R_OK)) {
			zelk_free(path);
			path = nullptr;
		}
	}
	if (!path && home_dir) {
		if (!(path = zelk_aprintf("%s/.zelk2rc", home_dir)))
			return no_memory();
		if (access(path, R_OK)) {
			zelk_free(path);
			path = nullptr;
		} else {
			zelk_error_printf("~/.zelk2rc is deprecated. Please move it to %s/zelk2rc\n",
			                  config_dir ? config_dir : home_dir);
		}
	}
	set_text(&config.user_config, nullptr);
	config.user_config = path;
	return 0;
}
