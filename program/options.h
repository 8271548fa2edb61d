// The option table, the configuration record and the option value parsers.
#pragma once

#include "zelk.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Help sections, in the order the help prints them.
enum {
	SECTION_STARTUP = 0,
	SECTION_DOWNLOAD = 1,
	SECTION_HTTP = 2,
	SECTION_HTTPS = 3,
	SECTION_DIRECTORY = 4,
	SECTION_PLUGIN = 5
};

// Bits of restrict-file-names; 0 restricts nothing.
enum {
	RESTRICT_NAMES_NONE = 0,
	RESTRICT_NAMES_UNIX = 1,
	RESTRICT_NAMES_WINDOWS = 2,
	RESTRICT_NAMES_NOCONTROL = 4,
	RESTRICT_NAMES_ASCII = 8,
	RESTRICT_NAMES_UPPERCASE = 0x10,
	RESTRICT_NAMES_LOWERCASE = 0x20
};

enum { PROGRESS_TYPE_NONE = 0, PROGRESS_TYPE_BAR = 1 };
enum { REGEX_TYPE_POSIX = 0, REGEX_TYPE_PCRE = 1 };
enum { DOWNLOAD_ATTR_OFF = 0, DOWNLOAD_ATTR_STRIPPATH = 1, DOWNLOAD_ATTR_USEPATH = 2 };
// check-certificate is stored inverted: 0 verifies.
enum { CHECK_CERTIFICATE_ON = 0, CHECK_CERTIFICATE_OFF = 1, CHECK_CERTIFICATE_QUIET = 2 };
enum { HTTPS_ENFORCE_NONE = 0, HTTPS_ENFORCE_SOFT = 1, HTTPS_ENFORCE_HARD = 2 };
enum { STATS_FORMAT_HUMAN = 0, STATS_FORMAT_CSV = 1 };

// One statistics output, owned through its config field.
struct stats_args {
	const char *file; // tilde-expanded; NULL, "" or "-" mean standard output
	FILE *stream;     // opened at start-up
	int format;       // STATS_FORMAT_*
};

struct option;
// (row, value or NULL, invert flag) -> 0, or a negative number after printing its message.
typedef int (*option_parser)(const option *opt, const char *val, int invert);

struct option {
	char long_name[24];
	void *target; // the config field written, NULL for the rows that act instead
	option_parser parser;
	int args;            // -1 boolean-like, 0 never a value, 1 exactly one value
	char short_name;     // 0 for none
	int section;         // SECTION_*
	const char *help[4]; // lines ending in '\n', unused slots NULL
};

// Every setting. Texts and lists are heap-owned once config_copy_defaults() has run; the static
// defaults below are literals until then. Laid out by kind: pointers, 64-bit, 32-bit, ports,
// 32-bit enumerations, byte enumerations, flags.
struct config_record {
	zelk_iri *base_iri;
	const char *post_file;
	const char *post_data;
	const char *body_file;
	const char *body_data;
	const char *http_user;
	const char *http_password;
	const char *http_proxy_user;
	const char *http_proxy_password;
	const char *input_encoding;
	const char *local_encoding;
	const char *remote_encoding;
	const char *bind_address;
	const char *bind_interface;
	const char *input_file;
	const char *base;
	const char *default_page;
	const char *referer;
	const char *directory_prefix;
	const char *http_proxy;
	const char *https_proxy;
	const char *no_proxy;
	const char *cookie_suffixes;
	const char *load_cookies;
	const char *save_cookies;
	const char *output_file;
	const char *append_output;
	const char *user_agent;
	const char *output_document;
	const char *ca_certificate;
	const char *ca_directory;
	const char *certificate;
	const char *crl_file;
	const char *egd_file;
	const char *private_key;
	const char *random_file;
	const char *secure_protocol;
	const char *accept_regex;
	const char *reject_regex;
	const char *system_config;
	const char *user_config;
	const char *hsts_file;
	const char *hsts_preload_file;
	const char *hpkp_file;
	const char *tls_session_file;
	const char *ocsp_server;
	const char *ocsp_file;
	const char *netrc_file;
	const char *use_askpass;
	const char *hostname;
	const char *dns_cache_preload;
	const char *method;
	zelk_vector *compression; // encoding names, in the order given
	zelk_vector *domains;
	zelk_vector *directory_filters; // "+dir" and "-dir" rules, in the order given
	zelk_vector *exclude_domains;
	zelk_vector *accept;
	zelk_vector *reject;
	zelk_vector *follow_tags; // sorted zelk_html_tag_filter pairs
	zelk_vector *ignore_tags;
	zelk_vector *default_challenges; // one zelk_http_challenge "basic"
	zelk_vector *header;             // zelk_http_header_param pairs
	zelk_vector *filter_mime_type;
	zelk_vector *retry_on_http_error;
	zelk_vector *save_content_on;
	int32_t compression_methods[9]; // zelk_content_encoding values in the order given
	int32_t compression_methods_count;
	zelk_hsts_db *hsts_db;
	zelk_hpkp_db *hpkp_db;
	zelk_tls_session_db *tls_session_db;
	zelk_ocsp_db *ocsp_db;
	zelk_netrc_db *netrc_db; // loaded on first need under netrc_mutex
	zelk_cookie_db *cookie_db;
	stats_args *stats_dns;
	stats_args *stats_ocsp;
	stats_args *stats_server;
	stats_args *stats_site;
	stats_args *stats_tls;
	const char *password;
	const char *user;

	int64_t chunk_size;
	int64_t quota;
	int64_t limit_rate;
	int64_t start_pos;

	int32_t http2_request_window;
	int32_t backups;
	int32_t tries;
	int32_t wait; // milliseconds, like every time-out below; -1 no limit
	int32_t waitretry;
	int32_t restrict_file_names;
	int32_t level; // 0 unlimited
	int32_t prefer_family;
	int32_t cut_dirs;
	int32_t connect_timeout;
	int32_t dns_timeout;
	int32_t read_timeout;
	int32_t max_redirect;
	int32_t max_threads;

	uint16_t default_http_port;
	uint16_t default_https_port;

	int32_t report_speed;
	int32_t check_certificate;
	int32_t https_enforce;

	char certificate_type; // zelk_ssl_format
	char private_key_type;
	char progress;
	char regex_type;
	char download_attr;

	bool tls_resume;
	bool content_on_error;
	bool fsync_policy;
	bool netrc;
	bool http2;
	bool http2_only;
	bool ocsp_stapling;
	bool ocsp;
	bool mirror;
	bool backup_converted;
	bool convert_file_only;
	bool convert_links;
	bool ignore_case;
	bool ignore_length;
	bool hsts;
	bool hsts_preload;
	bool hpkp;
	bool random_wait;
	bool trust_server_names;
	bool robots;
	bool parent;
	bool https_only;
	bool content_disposition;
	bool page_requisites;
	bool follow_sitemaps;
	bool force_rss;
	bool force_atom;
	bool force_sitemap;
	bool force_css;
	bool force_html;
	bool force_metalink;
	bool adjust_extension; // adjust-extension and html-extension
	bool save_headers;
	bool clobber;
	bool cache;
	bool inet4_only;
	bool inet6_only;
	bool delete_after;
	bool strict_comments;
	bool protocol_directories;
	bool host_directories;
	bool force_directories;
	bool directories;
	bool timestamping;
	bool use_server_timestamps;
	bool continue_download;
	bool server_response;
	bool http_keep_alive;
	bool keep_extension;
	bool keep_session_cookies;
	bool cookies;
	bool spider;
	bool dns_cache;
	bool check_hostname;
	bool span_hosts;
	bool verbose;
	bool quiet;
	bool debug;
	bool hyperlink;
	bool metalink;
	bool cut_url_get_vars;
	bool cut_file_get_vars;
	bool proxy;
	bool xattr;
	bool force_progress; // force-progress, show-progress and the progress value bar:force
	bool local_db;
	bool filter_urls;
	bool ask_password;
	bool retry_connrefused;
	bool unlink;
	bool background;
	bool if_modified_since;
	bool auth_no_challenge;
	bool no_compression;
	bool ocsp_date;
	bool ocsp_nonce;
	bool recursive;
	bool tls_false_start;
	bool tcp_fastopen;
	bool dane;
};

extern config_record config;

constexpr int option_count = 189;
// Sorted by long_name in byte order, which is also the ASCII case-insensitive order.
extern const option options[option_count];

// Replaces the static text defaults by heap copies, so that every text of config is owned.
// 0, or ZELK_E_NO_MEMORY (then the defaults not yet copied stay the static ones).
int config_copy_defaults();
// Frees every text, list, statistics record and the base IRI of config and gives it back its
// static defaults. The stores are not freed, and statistics streams not closed: the caller
// releases them first (their handles are reset with the rest).
void config_release();

// Value parsers.
int parse_integer(const option *opt, const char *val, int invert);
int parse_uint16(const option *opt, const char *val, int invert);
int parse_numbytes(const option *opt, const char *val, int invert);
int parse_timeout(const option *opt, const char *val, int invert);
int parse_string(const option *opt, const char *val, int invert);
int parse_filename(const option *opt, const char *val, int invert);
int parse_stringlist(const option *opt, const char *val, int invert);
int parse_included_directories(const option *opt, const char *val, int invert);
int parse_excluded_directories(const option *opt, const char *val, int invert);
int parse_taglist(const option *opt, const char *val, int invert);
int parse_header(const option *opt, const char *val, int invert);
int parse_bool(const option *opt, const char *val, int invert);
int parse_check_certificate(const option *opt, const char *val, int invert);
int parse_mirror(const option *opt, const char *val, int invert);
int parse_local_db(const option *opt, const char *val, int invert);
int parse_proxy(const option *opt, const char *val, int invert);
int parse_n_option(const option *opt, const char *val, int invert);
int parse_cert_type(const option *opt, const char *val, int invert);
int parse_regex_type(const option *opt, const char *val, int invert);
int parse_prefer_family(const option *opt, const char *val, int invert);
int parse_report_speed_type(const option *opt, const char *val, int invert);
int parse_https_enforce(const option *opt, const char *val, int invert);
int parse_progress_type(const option *opt, const char *val, int invert);
int parse_restrict_names(const option *opt, const char *val, int invert);
int parse_download_attr(const option *opt, const char *val, int invert);
int parse_compression(const option *opt, const char *val, int invert);
int parse_stats(const option *opt, const char *val, int invert);
int parse_plugin(const option *opt, const char *val, int invert);
int parse_plugin_local(const option *opt, const char *val, int invert);
int parse_plugin_dirs(const option *opt, const char *val, int invert);
int parse_plugin_option(const option *opt, const char *val, int invert);
// The command line's -e.
int parse_execute(const option *opt, const char *val, int invert);
// The printers: each prints, records exit status 0 and returns -1.
int print_help(const option *opt, const char *val, int invert);
int print_version(const option *opt, const char *val, int invert);
int list_plugins(const option *opt, const char *val, int invert);
int print_plugin_help(const option *opt, const char *val, int invert);

// The number reader: optional blanks and sign, digits, optionally '.' and digits. 0 when no
// digit follows the sign (nothing stored), 1 for a number at the end of the text, 2 when a unit
// character follows (stored in *unit; what comes after it is ignored).
int parse_double_modifier(const char *s, double *value, char *unit);
// The first sep in s that no backslash escapes (a backslash escapes only a backslash or sep),
// or the terminating NUL.
const char *strchrnul_esc(const char *s, char sep);
// A heap copy of n bytes with each backslash removed and the byte after it kept; a trailing
// lone backslash is dropped. NULL when memory runs out.
char *strmemdup_esc(const char *s, size_t n);
// Appends the comma-separated items of val to the list at opt->target, at most max_entries in
// all; a NULL or empty val frees the list. With expand, items starting with '~' are expanded.
int parse_stringlist_expand(const option *opt, const char *val, int expand, int max_entries);
// val with prefix before every item and the '/' ending each item removed; NULL for a NULL or
// empty val, or when memory runs out.
char *set_char_prefix(const char *val, char prefix);
// Inserts the pair (name of name_length bytes, attribute or NULL) at its sorted place unless an
// equal one is present. 0, or ZELK_E_NO_MEMORY.
int add_tag(zelk_vector *tags, const char *name, size_t name_length, const char *attribute,
            size_t attribute_length);
int compare_tag(const void *a, const void *b);
void tag_free(void *tag);
// 0 when name and value are equal ignoring ASCII case, else 1: an equality test, no order.
int compare_zelk_http_param(const void *a, const void *b);

// ---- Command line, -e commands and configuration files ----

// Applies the options among argv[1] to argv[argc - 1] and moves the other arguments behind
// them, keeping their order; an option's value stays right after it, so a second pass over the
// rearranged argv gives the same order and result. Returns the index of the first URL argument
// (argc when there is none; every argument after "--" is one), or a negative number after the
// first failure, whose message is printed.
int parse_command_line(int argc, char **argv);
// Applies one long option: text as written (without the command line's leading "--"), value the
// following argument, the configuration value or NULL; parsing_config selects the configuration
// rules (case-insensitive names, '-' and '_' optional, a boolean takes the value). Returns the
// number of following arguments used (0 or 1), or a negative number after its message.
int set_long_option(const char *text, const char *value, int parsing_config);
// Reads system_config and then user_config, each when set, with glob expansion. 0, or the first
// negative result (the other file is read all the same).
int read_config();
// Reads one configuration file, or with expand every file the path matches as a glob pattern
// (the path itself when nothing matches). 0; -1 a file that cannot be opened; -2 nesting deeper
// than 20 (every call counts); -4 a continuation at the end of a file; or the negative result
// of the failing line, which ends the file and those that include it.
int read_config_expand(const char *path, int expand);
// Splits one configuration line in place: 0 nothing to apply (an empty name is reported), 1 a
// name with a value after '=' (unquoted), 2 a name followed by nothing or by other text, then
// in *value.
int parse_option(char *line, char **name, char **value);
// Chooses system_config and user_config from the environment and the two directories. 0, or
// ZELK_E_NO_MEMORY.
int get_config_files(const char *config_dir, const char *home_dir);
// Name against a row: plain, ASCII case-insensitive, and case-insensitive with '-' and '_'
// optional (0 for a match; the last gives no order).
int opt_compare(const void *key, const void *row);
int opt_compare_config(const void *key, const void *row);
int opt_compare_config_linear(const void *key, const void *row);
