// Start-up: the command line, the environment and the configuration files become the finished
// config record, and the library gets its settings; deinit releases all of it.
#include "init.h"

#include "exit_status.h"
#include "log.h"
#include "options.h"
#include "plugin_db.h"
#include "save.h"
#include "stats.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Builds the finished settings and the library state behind them, and takes both down again. init
// parses the command line twice, with the configuration files read in between, then opens the
// stores, starts the resolver and passes settings to the library in an order where later steps use
// what earlier ones made. The config record and a few file-level pointers carry state between the
// steps. The rest prompts for credentials, fills the DNS cache from a file and supplies the
// allocation hooks that end the process when memory runs out.
extern char **environ;

namespace
{

// Filled on the first request and then reused, so a later change of the environment is not seen.
// The pointers handed out borrow these texts and end with deinit.
char *home_dir, *config_home, *data_home;
zelk_dns *dns;
zelk_dns_cache *dns_cache;
// The log file step 8 truncated: the second truncation spares it, so the messages logged in
// between stay.
char *truncated_log;

// LOCALAPPDATA=/x gives /x/zelk, while an unset or empty variable gives a copy of home itself,
// with nothing appended. The directory is created only on that first fill, and a NULL home empties
// the cache.
const char *xdg_dir(char **cache, const char *home, bool create)
{
	if (!home) {
		zelk_free(*cache);
		*cache = nullptr;
		return nullptr;
	}
	if (!*cache) {
		const char *env = getenv("LOCALAPPDATA");
		*cache = env && *env ? zelk_aprintf("%s/zelk", env) : zelk_strdup(home);
		// the user's own directory: taken as given, failures only logged
		if (create && *cache)
			mkdir_path(*cache, false, strlen(*cache));
	}
	return *cache;
}

// Takes ownership of text, which must come from the zelk allocator because a later call frees it
// here. It must not be the field's current value, which is freed before the new one is stored.
void replace_text(const char **field, char *text)
{
	zelk_free(const_cast<char *>(*field));
	*field = text;
}

// Opens the file for writing with truncation, never creating it.
void truncate_existing(const char *name)
{
	int fd = open(name, O_WRONLY | O_TRUNC);
	if (fd >= 0)
		close(fd);
}

// Step 8 and 15: append-output moves into output-file, or an output-file is truncated.
void output_files()
{
	// The pointer moves and append_output is cleared, so the text has one owner. This branch
	// truncates nothing, so earlier log content stays.
	if (config.append_output) {
		replace_text(&config.output_file, const_cast<char *>(config.append_output));
		config.append_output = nullptr;
	} else if (config.output_file && strcmp(config.output_file, "-") &&
	           zelk_strcmp(config.output_file, truncated_log)) {
		truncate_existing(config.output_file);
		zelk_free(truncated_log);
		truncated_log = zelk_strdup(config.output_file);
	}
	log_init();
}

// Fills a file name only when its feature is on and no option has named one: hsts with data
// directory /d gives /d/.zelk-hsts.
void default_file(const char **field, bool on, const char *dir, const char *name)
{
	if (on && !*field)
		*field = zelk_aprintf("%s/%s", dir, name);
}

// What the option value asks for that this build cannot do yet. Each feature's issue deletes
// its rows; turning a feature off is never refused.
struct refusal {
	const char *option;
	const char *feature;
	// Called after the second parse, when config holds the final value. The table's lambdas
	// capture nothing, which lets them convert to this plain pointer.
	bool (*asks)();
};

// clang-format off
const refusal refusals[] = {
	{"hsts-preload-file", "HSTS", [] { return config.hsts_preload_file != nullptr; }},
};
// clang-format on

// Prints a message for every option value refused; 0 when there is none.
int refuse_unavailable()
{
	int refused = 0;
	for (const refusal &r : refusals) {
		if (r.asks()) {
			zelk_error_printf("Option '%s' is not available yet\n", r.option);
			refused++;
		}
	}
	return refused;
}

// The authority of one proxy list item: [*start, return value).
const char *authority(const char *item, const char *end, const char **start)
{
	const char *s = item;
	// The bound keeps the three-character look-ahead inside the item, so a "://" in the next list
	// entry is not found.
	for (const char *p = item; p + 2 < end; p++)
		if (p[0] == ':' && p[1] == '/' && p[2] == '/') {
			s = p + 3;
			break;
		}
	*start = s;
	while (s < end && *s != '/' && *s != '?' && *s != '#')
		s++;
	return s;
}

// The user info of an item: [*start, return value), or NULL when it has none.
const char *userinfo(const char *item, const char *end, const char **start)
{
	const char *host_end = authority(item, end, start);
	const char *at = nullptr;
	// The last @ counts, so a password may contain one: in bob:p@w@p1 the user info is bob:p@w.
	for (const char *p = *start; p < host_end; p++)
		if (*p == '@')
			at = p;
	return at;
}

// f gets each item as a range inside list, without a terminator of its own. strchrnul returns the
// position of the final NUL when no comma is left, which ends the loop. "a,,b" yields an empty
// middle item; a comma at the very end yields none after it.
template <typename F> void for_each_proxy(const char *list, F f)
{
	for (const char *s = list; *s;) {
		const char *end = strchrnul(s, ',');
		f(s, end);
		s = *end ? end + 1 : end;
	}
}

bool has_userinfo(const char *list)
{
	bool found = false;
	for_each_proxy(list, [&](const char *item, const char *end) {
		const char *start;
		if (userinfo(item, end, &start))
			found = true;
	});
	return found;
}

// The list as it may be shown: each password replaced by "***".
std::string without_passwords(const char *list)
{
	std::string shown;
	for_each_proxy(list, [&](const char *item, const char *end) {
		// An empty first item leaves shown empty, so the pointer test is what keeps its comma:
		// ",p2" stays ",p2".
		if (!shown.empty() || item != list)
			shown += ',';
		const char *start;
		const char *at = userinfo(item, end, &start);
		const char *colon =
		        at ? static_cast<const char *>(memchr(start, ':', (size_t)(at - start))) : nullptr;
		if (colon) {
			shown.append(item, colon);
			shown += ":***";
			shown.append(at, end);
		} else
			shown.append(item, end);
	});
	return shown;
}

// getenv's text belongs to the environment, while config's fields are freed through zelk_free,
// hence the copy.
const char *proxy_env(const char *name)
{
	const char *value = getenv(name);
	return value ? zelk_strdup(value) : nullptr;
}

// Needs derived_settings first, because the lists are handed over together with
// config.local_encoding. On success all three fields end up NULL; on failure they keep their
// texts.
int set_proxies()
{
	// An option value wins over its environment variable, which is read only for a field still
	// NULL.
	if (config.proxy) {
		if (!config.http_proxy)
			config.http_proxy = proxy_env("http_proxy");
		if (!config.https_proxy)
			config.https_proxy = proxy_env("https_proxy");
		if (!config.no_proxy)
			config.no_proxy = proxy_env("no_proxy");
	}
	// A plain proxy's user info answers its 407; a tunnel's CONNECT carries no credentials.
	if (config.https_proxy && has_userinfo(config.https_proxy)) {
		zelk_error_printf("Option '%s=%s' is not available yet\n", "https-proxy",
		                  without_passwords(config.https_proxy).c_str());
		return -1;
	}
	// This setter and the https one report failure with 0, while zelk_http_set_no_proxy uses a
	// negative value, so the tests differ.
	if (config.http_proxy && *config.http_proxy &&
	    zelk_http_set_http_proxy(config.http_proxy, config.local_encoding) == 0) {
		zelk_error_printf("Failed to set http proxies %s\n",
		                  without_passwords(config.http_proxy).c_str());
		return -1;
	}
	if (config.https_proxy && *config.https_proxy &&
	    zelk_http_set_https_proxy(config.https_proxy, config.local_encoding) == 0) {
		zelk_error_printf("Failed to set https proxies %s\n",
		                  without_passwords(config.https_proxy).c_str());
		return -1;
	}
	if (config.no_proxy && zelk_http_set_no_proxy(config.no_proxy, config.local_encoding) < 0) {
		zelk_error_printf("Failed to set proxy exceptions %s\n", config.no_proxy);
		return -1;
	}
	replace_text(&config.http_proxy, nullptr);
	replace_text(&config.https_proxy, nullptr);
	replace_text(&config.no_proxy, nullptr);
	return 0;
}

// Computes settings that depend on other settings, so it must follow the second parse. It also
// removes or empties an existing output document.
void derived_settings()
{
	if (config.output_file)
		config.progress = PROGRESS_TYPE_NONE;
	if (config.https_only)
		config.https_enforce = HTTPS_ENFORCE_NONE;
	zelk_iri_set_defaultport(ZELK_IRI_SCHEME_HTTP, config.default_http_port);
	zelk_iri_set_defaultport(ZELK_IRI_SCHEME_HTTPS, config.default_https_port);
	// At least one thread is needed, and a chunk size allows exactly one: 5 threads with a chunk
	// size become 1, and so does 0.
	if (config.max_threads < 1 || (config.max_threads > 1 && config.chunk_size))
		config.max_threads = 1;
	if (config.hyperlink) {
		char name[256];
		if (gethostname(name, sizeof(name)) == 0) {
			// gethostname may leave a name that fills the buffer without a terminator, so the last
			// byte is set by hand.
			name[sizeof(name) - 1] = 0;
			replace_text(&config.hostname, zelk_strdup(name));
		}
	}
	// "-" stands for standard output, so there is no file to touch. Otherwise the old file is
	// removed, or emptied in place unless the run continues it or clobber is off.
	if (config.output_document && strcmp(config.output_document, "-")) {
		if (config.unlink)
			unlink(config.output_document);
		else if (!config.continue_download && config.clobber)
			truncate_existing(config.output_document);
	}
	// Order matters: input_encoding falls back to local_encoding, as a separate copy so that each
	// field owns its text.
	if (!config.local_encoding)
		config.local_encoding = zelk_local_charset_encoding();
	if (!config.input_encoding)
		config.input_encoding = zelk_strdup(config.local_encoding);
	zelk_debug_printf("Local URI encoding = '%s'\n", config.local_encoding);
	zelk_debug_printf("Input URI encoding = '%s'\n", config.input_encoding);
}

void conflicts()
{
	// Recursion is turned on but held to one level; a run that is already recursive keeps its own
	// level.
	if (config.page_requisites && !config.recursive) {
		config.recursive = true;
		config.level = 1;
	}
	if (config.start_pos && config.continue_download) {
		zelk_error_printf(
		        "Specifying both --start-pos and --continue is not recommended; --continue will "
		        "be disabled");
		config.continue_download = false;
	}
	if (config.timestamping) {
		if (config.output_document) {
			zelk_error_printf("WARNING: timestamping does nothing in combination with -O");
			config.timestamping = false;
		}
		if (!config.clobber) {
			zelk_error_printf("Can't timestamp and not clobber old files at the same time");
			config.timestamping = false;
		}
		if (config.spider) {
			zelk_error_printf("WARNING: timestamping does nothing in combination with spider");
			config.timestamping = false;
		}
		if (config.chunk_size && config.if_modified_since) {
			zelk_error_printf("WARNING: timestamping and chunk-size only work together without "
			                  "If-Modified-Since");
			config.if_modified_since = false;
		}
	}
	if (config.mirror)
		config.metalink = false;
	// pieces are written at their offsets, which standard output cannot take: a description
	// is then output as it came
	if (config.output_document && !strcmp(config.output_document, "-"))
		config.metalink = false;
}

// Prompts only when a URL was named on the command line, and returns -1 only when the askpass
// program fails.
int credentials(bool urls_given)
{
	// The prompts must precede the copies below, so that an answer also reaches the http fields.
	// With both switches on, askpass runs last and replaces the prompted password.
	if (urls_given) {
		if (config.ask_password)
			replace_text(&config.password, prompt_for_password());
		if (config.use_askpass && use_askpass() < 0)
			return -1;
	}
	// The general user and password fill only fields without a value of their own: with user bob
	// and http_proxy_user amy, http_user becomes bob and the proxy keeps amy.
	if (!config.http_user)
		config.http_user = zelk_strdup(config.user);
	if (!config.http_proxy_user)
		config.http_proxy_user = zelk_strdup(config.user);
	if (!config.http_password)
		config.http_password = zelk_strdup(config.password);
	if (!config.http_proxy_password)
		config.http_proxy_password = zelk_strdup(config.password);
	// Builds a one-entry list holding a basic challenge. calloc leaves the other members zero, and
	// the destructor makes the list free the challenge along with itself.
	if (config.auth_no_challenge) {
		auto challenge =
		        static_cast<zelk_http_challenge *>(zelk_calloc(1, sizeof(zelk_http_challenge)));
		challenge->auth_scheme = zelk_strdup("basic");
		config.default_challenges = zelk_vector_create(1, nullptr);
		zelk_vector_set_destructor(config.default_challenges, [](void *c) {
			zelk_http_free_challenge(static_cast<zelk_http_challenge *>(c));
		});
		zelk_vector_add(config.default_challenges, challenge);
	}
	return 0;
}

// A failure returns at once and leaves what was already made in dns and dns_cache, where deinit
// finds it.
int networking()
{
	if (int rc = zelk_net_init()) {
		zelk_error_printf("Failed to init networking (%d)", rc);
		return -1;
	}
	if (int rc = zelk_dns_init(&dns)) {
		zelk_error_printf("Failed to init DNS (%d)", rc);
		return -1;
	}
	if (config.dns_cache) {
		if (int rc = zelk_dns_cache_init(&dns_cache)) {
			zelk_error_printf("Failed to init DNS cache (%d)", rc);
			return -1;
		}
		zelk_dns_set_cache(dns, dns_cache);
	}
	zelk_dns_set_timeout(dns, config.dns_timeout);
	zelk_tcp_set_dns(nullptr, dns);
	return 0;
}

void tcp_settings()
{
	zelk_tcp_set_timeout(nullptr, config.read_timeout);
	zelk_tcp_set_connect_timeout(nullptr, config.connect_timeout);
	zelk_tcp_set_tcp_fastopen(nullptr, config.tcp_fastopen);
	zelk_tcp_set_tls_false_start(nullptr, config.tls_false_start);
	zelk_tcp_set_bind_address(nullptr, config.bind_address);
	if (config.bind_interface)
		zelk_tcp_set_bind_interface(nullptr, config.bind_interface);
	// inet4_only is tested first and wins if both are set. A preference is passed only when
	// neither limits the family.
	if (config.inet4_only)
		zelk_tcp_set_family(nullptr, ZELK_NET_FAMILY_IPV4);
	else if (config.inet6_only)
		zelk_tcp_set_family(nullptr, ZELK_NET_FAMILY_IPV6);
	else
		zelk_tcp_set_preferred_family(nullptr, config.prefer_family);
}

// Must run after init has opened the stores, since their pointers are handed over as they stand at
// this moment.
void tls_settings()
{
	// Three certificate modes map to two switches: ON checks and prints errors, QUIET does
	// neither, and any other value prints errors without checking.
	zelk_ssl_set_config_int(ZELK_SSL_CHECK_CERTIFICATE, config.check_certificate == CHECK_CERTIFICATE_ON);
	zelk_ssl_set_config_int(ZELK_SSL_PRINT_CERT_ERRORS,
	                        config.check_certificate != CHECK_CERTIFICATE_QUIET);
	zelk_ssl_set_config_int(ZELK_SSL_CHECK_HOSTNAME, config.check_hostname);
	zelk_ssl_set_config_int(ZELK_SSL_CERTIFICATE_TYPE, config.certificate_type);
	zelk_ssl_set_config_int(ZELK_SSL_PRIVATE_KEY_TYPE, config.private_key_type);
	zelk_ssl_set_config_int(ZELK_SSL_PRINT_INFO, config.debug);
	zelk_ssl_set_config_int(ZELK_SSL_OCSP, config.ocsp);
	zelk_ssl_set_config_int(ZELK_SSL_OCSP_DATE, config.ocsp_date);
	zelk_ssl_set_config_int(ZELK_SSL_OCSP_NONCE, config.ocsp_nonce);
	zelk_ssl_set_config_int(ZELK_SSL_OCSP_STAPLING, config.ocsp_stapling);
	zelk_ssl_set_config_string(ZELK_SSL_OCSP_SERVER, config.ocsp_server);
	zelk_ssl_set_config_string(ZELK_SSL_SECURE_PROTOCOL, config.secure_protocol);
	zelk_ssl_set_config_string(ZELK_SSL_CA_DIRECTORY, config.ca_directory);
	zelk_ssl_set_config_string(ZELK_SSL_CA_CERTIFICATE, config.ca_certificate);
	zelk_ssl_set_config_string(ZELK_SSL_CERTIFICATE, config.certificate);
	zelk_ssl_set_config_string(ZELK_SSL_PRIVATE_KEY, config.private_key);
	zelk_ssl_set_config_string(ZELK_SSL_CRL_FILE, config.crl_file);
	zelk_ssl_set_config_object(ZELK_SSL_OCSP_CACHE, config.ocsp_db);
	zelk_ssl_set_config_string(ZELK_SSL_ALPN, alpn_protocols(config.http2, config.http2_only));
	zelk_ssl_set_config_object(ZELK_SSL_SESSION_CACHE, config.tls_session_db);
	zelk_ssl_set_config_object(ZELK_SSL_HPKP_CACHE, config.hpkp_db);
}

// Brings host names into one form in place: percent escapes are decoded, then names that need
// encoding become ASCII and the others are lower-cased. Example%2ECOM becomes example.com.
void normalize_domains(zelk_vector *list)
{
	for (int i = 0; i < zelk_vector_size(list); i++) {
		auto entry = static_cast<char *>(zelk_vector_get(list, i));
		zelk_percent_unescape(entry);
		if (zelk_str_needs_encoding(entry)) {
			// When the conversion yields nothing, entry keeps its old text and still goes through
			// the ASCII step.
			if (char *utf8 = zelk_str_to_utf8(entry, config.local_encoding)) {
				zelk_vector_replace(list, utf8, i);
				entry = utf8;
			}
			const char *ascii = zelk_str_to_ascii(entry);
			// The same pointer coming back means the list already holds the result, so an entry is
			// not replaced with itself.
			if (ascii != entry)
				zelk_vector_replace(list, ascii, i);
		} else
			zelk_strtolower(entry);
	}
}

// Whether the server and site tables were made, for deinit.
bool server_stats_made, site_stats_made;

// Opens every output first, so that a failed open leaves no callback behind.
int start_statistics()
{
	stats_args *outputs[] = {config.stats_dns, config.stats_ocsp, config.stats_tls, config.stats_server,
	                         config.stats_site};
	if (stats_open_outputs(outputs, 5) < 0)
		return -1;
	// This callback is attached to the resolver, so networking() must have run.
	if (config.stats_dns)
		zelk_dns_set_stats_callback(dns, stats_callback_dns, config.stats_dns->stream);
	if (config.stats_ocsp)
		zelk_ssl_set_stats_callback_ocsp(stats_callback_ocsp, config.stats_ocsp->stream);
	if (config.stats_tls)
		zelk_ssl_set_stats_callback_tls(stats_callback_tls, config.stats_tls->stream);
	if (config.stats_server) {
		if (server_stats_init(config.stats_server->stream) < 0)
			return -1;
		// Set only after a successful init, so stop_statistics does not call the exit function for
		// a table that was not made.
		server_stats_made = true;
	}
	if (config.stats_site) {
		if (site_stats_init(config.stats_site->stream) < 0)
			return -1;
		site_stats_made = true;
	}
	return 0;
}

void stop_statistics()
{
	// the library keeps these past its deinit: no later handshake may write to a closed stream
	zelk_ssl_set_stats_callback_ocsp(nullptr, nullptr);
	zelk_ssl_set_stats_callback_tls(nullptr, nullptr);
	// The tables end while their streams are still open, and clearing the flags makes a second
	// call skip them. The DNS callback needs no reset here: deinit frees its resolver before this
	// runs.
	if (server_stats_made)
		server_stats_exit();
	if (site_stats_made)
		site_stats_exit();
	server_stats_made = site_stats_made = false;
	stats_args *outputs[] = {config.stats_dns, config.stats_ocsp, config.stats_server, config.stats_site,
	                         config.stats_tls};
	stats_close_outputs(outputs, 5);
}

} // namespace

const char *get_home_dir(bool free_cache)
{
	if (free_cache) {
		zelk_free(home_dir);
		return home_dir = nullptr;
	}
	if (!home_dir) {
		// the variables only: a run without them must not write into some user's home
		const char *home = getenv("HOME");
		const char *drive = getenv("HOMEDRIVE"), *path = getenv("HOMEPATH");
		// An empty HOME counts as unset. HOMEDRIVE and HOMEPATH are simply joined, C: and
		// \Users\bob giving C:\Users\bob; the last resort is the current directory.
		if (home && *home)
			home_dir = zelk_strdup(home);
		else if (drive && path)
			home_dir = zelk_aprintf("%s%s", drive, path);
		else
			home_dir = zelk_strdup(".");
	}
	return home_dir;
}

const char *get_xdg_config_home(const char *home)
{
	return xdg_dir(&config_home, home, false);
}

const char *get_xdg_data_home(const char *home)
{
	return xdg_dir(&data_home, home, true);
}

zelk_dns *program_dns()
{
	return dns;
}

const char *alpn_protocols(bool http2, bool http2_only)
{
	if (!http2)
		return nullptr;
	// http2_only counts only together with http2. Both lists are string literals, so the TLS
	// settings can keep the pointer.
	return http2_only ? "h2" : "h2,http/1.1";
}

// A failed step returns -1 at once without undoing the earlier ones; releasing them is left to
// deinit.
int init(int argc, char **argv)
{
	// Comes first, so that memory obtained from here on is released by the matching my_free.
	set_allocation_functions();

	// Only the first argument is looked at here, ahead of the full parse. argv[1] + 2 skips the
	// dashes, so set_long_option gets "debug".
	if (argc > 1) {
		if (!strcmp(argv[1], "-d"))
			config.debug = true;
		else if (!strcmp(argv[1], "--debug"))
			set_long_option(argv[1] + 2, nullptr, 0);
	}

	const char *home = get_home_dir(false);
	const char *config_dir = get_xdg_config_home(home);
	const char *data_dir = get_xdg_data_home(home);

	config_copy_defaults();
	log_init();
	get_config_files(config_dir, home);

	if (parse_command_line(argc, argv) < 0)
		return -1;

	output_files();

	// Set between the two parses, so a name from the configuration files or the second parse can
	// still replace the default.
	default_file(&config.hsts_file, config.hsts, data_dir, ".zelk-hsts");
	default_file(&config.hpkp_file, config.hpkp, data_dir, ".zelk-hpkp");
	default_file(&config.tls_session_file, config.tls_resume, data_dir, ".zelk-session");
	default_file(&config.ocsp_file, config.ocsp, data_dir, ".zelk-ocsp");
	default_file(&config.netrc_file, config.netrc, home, ".netrc");

	// The second parse goes over the same arguments, so filters collected by the first are dropped
	// here and not gathered twice.
	zelk_vector_free(&config.directory_filters);

	plugin_loading_enabled = true;
	if (const char *dirs = getenv("ZELK2_PLUGIN_DIRS")) {
		// The variable replaces the search paths instead of extending them; /a;/b gives two
		// directories.
		plugin_db_clear_search_paths();
		plugin_db_add_search_paths(dirs, ';');
	}
	if (plugin_db_load_from_envvar() < 0) {
		set_exit_status(EXIT_STATUS_PARSE_INIT);
		return -1;
	}

	read_config();

	// Applies the same arguments again, so that they override what the configuration files set. n
	// becomes init's result.
	int n = parse_command_line(argc, argv);
	if (n < 0)
		return -1;
	// Plugin help ends the run with -1 as an error does, but records success as the exit status.
	if (plugin_db_help_forwarded()) {
		set_exit_status(EXIT_STATUS_SUCCESS);
		return -1;
	}
	if (refuse_unavailable()) {
		set_exit_status(EXIT_STATUS_PARSE_INIT);
		return -1;
	}

	output_files();
	// Supplies local_encoding, which set_proxies and the parsing of the base IRI use, so it must
	// come before both.
	derived_settings();

	if (set_proxies() < 0)
		return -1;

	// Load failures are reported by the stores and do not stop start-up.
	if (config.cookies) {
		config.cookie_db = zelk_cookie_db_init(nullptr);
		zelk_cookie_set_keep_session_cookies(config.cookie_db, config.keep_session_cookies);
		if (config.cookie_suffixes)
			zelk_cookie_db_load_psl(config.cookie_db, config.cookie_suffixes);
		if (config.load_cookies)
			zelk_cookie_db_load(config.cookie_db, config.load_cookies);
	}
	if (config.hsts) {
		// A store already present in config is kept and loaded; one is created only for an empty
		// field. HPKP and OCSP follow the same rule.
		if (!config.hsts_db)
			config.hsts_db = zelk_hsts_db_init(nullptr, config.hsts_file);
		zelk_hsts_db_load(config.hsts_db);
	}
	if (config.hpkp) {
		if (!config.hpkp_db)
			config.hpkp_db = zelk_hpkp_db_init(nullptr, config.hpkp_file);
		zelk_hpkp_db_load(config.hpkp_db);
	}
	if (config.tls_resume) {
		config.tls_session_db = zelk_tls_session_db_init(nullptr);
		zelk_tls_session_db_load(config.tls_session_db, config.tls_session_file);
	}
	if (config.ocsp) {
		if (!config.ocsp_db)
			config.ocsp_db = zelk_ocsp_db_init(nullptr, config.ocsp_file);
		zelk_ocsp_db_load(config.ocsp_db);
	}

	if (config.base)
		config.base_iri = zelk_iri_parse(config.base, config.local_encoding);

	if (credentials(n < argc) < 0)
		return -1;

	conflicts();

	if (networking() < 0)
		return -1;

	if (start_statistics() < 0)
		return -1;

	tcp_settings();
	zelk_iri_set_defaultpage(config.default_page);
	tls_settings();

	normalize_domains(config.domains);
	normalize_domains(config.exclude_domains);

	// Must follow networking(), since the mappings are added through the resolver made there.
	if (config.dns_cache_preload)
		preload_dns_cache(config.dns_cache_preload);

	return n;
}

// The TLS settings borrow config's texts and stores; none may outlive them.
static void tls_settings_release()
{
	for (int key :
	     {ZELK_SSL_OCSP_SERVER, ZELK_SSL_SECURE_PROTOCOL, ZELK_SSL_CA_DIRECTORY, ZELK_SSL_CA_CERTIFICATE,
	      ZELK_SSL_CERTIFICATE, ZELK_SSL_PRIVATE_KEY, ZELK_SSL_CRL_FILE, ZELK_SSL_ALPN})
		zelk_ssl_set_config_string(key, nullptr);
	for (int key : {ZELK_SSL_OCSP_CACHE, ZELK_SSL_SESSION_CACHE, ZELK_SSL_HPKP_CACHE})
		zelk_ssl_set_config_object(key, nullptr);
}

// Order matters: the TLS settings let go of the stores before these are freed, and statistics stop
// before config_release frees the records holding their streams.
void deinit()
{
	zelk_global_deinit();
	tls_settings_release();
	get_home_dir(true);
	get_xdg_config_home(nullptr);
	get_xdg_data_home(nullptr);
	zelk_free(truncated_log);
	truncated_log = nullptr;
	// the connections' defaults must not keep the resolver freed here
	zelk_tcp_set_dns(nullptr, nullptr);
	zelk_dns_free(&dns);
	zelk_dns_cache_free(&dns_cache);
	zelk_cookie_db_free(&config.cookie_db);
	zelk_hsts_db_free(&config.hsts_db);
	zelk_hpkp_db_free(&config.hpkp_db);
	zelk_tls_session_db_free(&config.tls_session_db);
	zelk_ocsp_db_free(&config.ocsp_db);
	zelk_netrc_db_free(&config.netrc_db);
	stop_statistics();
	// texts, lists, statistics records and the base IRI
	config_release();
	zelk_http_set_http_proxy(nullptr, nullptr);
	zelk_http_set_https_proxy(nullptr, nullptr);
	zelk_http_set_no_proxy(nullptr, nullptr);
}

char *prompt_for_password()
{
	// The prompt goes to stderr, which keeps it out of a document written to standard output.
	if (config.user)
		fprintf(stderr, "Password for user \"%s\": ", config.user);
	else
		fprintf(stderr, "Password: ");
	fflush(stderr);
	// getpass returns a static buffer, so the answer is copied, cut at 512 bytes.
	const char *line = getpass("");
	return line ? zelk_strmemdup(line, strnlen(line, 512)) : nullptr;
}

int use_askpass()
{
	char *answer = nullptr;
	// The user is asked first because the second prompt names it. Each old value is dropped before
	// its question, so a failure leaves NULL and not a stale text.
	replace_text(&config.user, nullptr);
	if (run_use_askpass("Type username:", &answer) < 0)
		return -1;
	config.user = answer;

	char prompt[1024];
	zelk_snprintf(prompt, sizeof(prompt), "Type password for '%s':", config.user);
	replace_text(&config.password, nullptr);
	if (run_use_askpass(prompt, &answer) < 0)
		return -1;
	config.password = answer;
	return 0;
}

int run_use_askpass(const char *prompt, char **answer)
{
	int fds[2];
	if (pipe(fds) < 0) {
		zelk_error_printf("Cannot create pipe");
		return -1;
	}
	posix_spawn_file_actions_t actions;
	if (int rc = posix_spawn_file_actions_init(&actions)) {
		zelk_error_printf("Error initializing spawn file actions for use-askpass: %d", rc);
		close(fds[0]);
		close(fds[1]);
		return -1;
	}
	// In the child the read end is closed, the write end becomes standard output and its original
	// descriptor is closed. rc carries the first failure past the remaining steps.
	int rc = posix_spawn_file_actions_addclose(&actions, fds[0]);
	if (!rc)
		rc = posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
	if (!rc)
		rc = posix_spawn_file_actions_addclose(&actions, fds[1]);
	if (rc) {
		zelk_error_printf("Error setting spawn file actions for use-askpass: %d", rc);
		posix_spawn_file_actions_destroy(&actions);
		close(fds[0]);
		close(fds[1]);
		return -1;
	}

	char *args[] = {const_cast<char *>(config.use_askpass), const_cast<char *>(prompt), nullptr};
	pid_t pid;
	// The program is looked up in PATH and started without a shell, so prompt arrives as one
	// argument whatever characters it holds.
	rc = posix_spawnp(&pid, config.use_askpass, &actions, nullptr, args, environ);
	posix_spawn_file_actions_destroy(&actions);
	// The parent must drop its write end, or the reads below would never see the end of data.
	close(fds[1]);
	if (rc) {
		zelk_error_printf("Error spawning %s: %d", config.use_askpass, rc);
		close(fds[0]);
		return -1;
	}

	// a program may write its answer in pieces: read to the end of data or the line end
	char buf[1024];
	size_t length = 0;
	int read_errno = 0;
	while (length < sizeof(buf) - 1 && !memchr(buf, '\n', length)) {
		ssize_t k = read(fds[0], buf + length, sizeof(buf) - 1 - length);
		if (k < 0 && errno == EINTR)
			continue;
		if (k <= 0) {
			// Saved at once, because close and waitpid may change errno before the message is
			// printed.
			read_errno = k < 0 ? errno : 0;
			break;
		}
		length += (size_t)k;
	}
	// Closing before waiting matters: a program still writing more than was read would otherwise
	// block on a full pipe while waitpid waits for it.
	close(fds[0]);
	waitpid(pid, nullptr, 0);

	if (!length) {
		zelk_error_printf("Error reading response from command \"%s %s\": %s\n", config.use_askpass,
		                  prompt, strerror(read_errno));
		return -1;
	}
	// Bytes after the first line end are dropped, then the line end itself: "bob\r\nxyz" gives
	// bob. A lone newline counts as an answer of length 0.
	if (const char *nl = static_cast<const char *>(memchr(buf, '\n', length)))
		length = (size_t)(nl - buf) + 1;
	while (length && (buf[length - 1] == '\r' || buf[length - 1] == '\n'))
		length--;
	*answer = zelk_strmemdup(buf, length);
	return 0;
}

int preload_dns_cache(const char *fname)
{
	if (!strcmp(fname, "-"))
		return scan_from_file(stdin);
	FILE *fp = fopen(fname, "r");
	if (!fp) {
		zelk_error_printf("Failed to open %s", fname);
		return -1;
	}
	int rc = scan_from_file(fp);
	fclose(fp);
	return rc;
}

int scan_from_file(FILE *fp)
{
	// Room for 255 characters, the newline and the terminator.
	char line[257];
	while (fgets(line, sizeof(line), fp)) {
		size_t length = strlen(line);
		if (length && line[length - 1] == '\n')
			line[--length] = 0;
		else if (length == sizeof(line) - 1) {
			// over 255 characters: the whole line goes, so no tail of it becomes a mapping
			int c;
			while ((c = getc(fp)) != EOF && c != '\n') {
			}
			continue;
		}

		const char *words[2];
		size_t lengths[2];
		const char *s = line;
		int found = 0;
		// Splits off the first two words and ignores the rest of the line. A blank or one-word
		// line leaves found below 2 and is skipped.
		for (; found < 2; found++) {
			while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\v' || *s == '\f')
				s++;
			if (!*s)
				break;
			words[found] = s;
			while (*s && !(*s == ' ' || *s == '\t' || *s == '\r' || *s == '\v' || *s == '\f'))
				s++;
			lengths[found] = (size_t)(s - words[found]);
		}
		// 63 characters and a terminator fill ip. The second word needs no test: the line has at
		// most 255 characters and at least two precede it, so it fits host.
		if (found < 2 || lengths[0] > 63)
			continue;
		char ip[64], host[256];
		memcpy(ip, words[0], lengths[0]);
		ip[lengths[0]] = 0;
		memcpy(host, words[1], lengths[1]);
		host[lengths[1]] = 0;
		zelk_strtolower(host);
		zelk_debug_printf("Adding DNS Mapping: %s -> %s\n", host, ip);
		zelk_dns_cache_ip(dns, ip, host, 80);
		zelk_dns_cache_ip(dns, ip, host, 443);
	}
	return ferror(fp);
}

void set_allocation_functions()
{
	// All four are set together, because a block from malloc must go back through free.
	zelk_malloc_fn = my_malloc;
	zelk_calloc_fn = my_calloc;
	zelk_realloc_fn = my_realloc;
	zelk_free = my_free;
}

void *my_malloc(size_t size)
{
	void *p = malloc(size);
	if (!p)
		no_memory();
	return p;
}

void *my_calloc(size_t nmemb, size_t size)
{
	void *p = calloc(nmemb, size);
	if (!p)
		no_memory();
	return p;
}

void *my_realloc(void *ptr, size_t size)
{
	void *p = realloc(ptr, size);
	// Resizing an existing block to 0 may free it and return NULL, which is no shortage; any other
	// NULL is.
	if (!p && !(ptr && !size))
		no_memory();
	return p;
}

void my_free(void *ptr)
{
	free(ptr);
}

void no_memory()
{
	// any thread may get here: atexit clean-ups would destroy library mutexes under the others
	static const char text[] = "No memory\n";
	// _exit does not flush the stdio buffers, so that is done here. write needs no heap memory,
	// and the empty test only consumes its result.
	fflush(nullptr);
	if (write(STDERR_FILENO, text, sizeof(text) - 1) < 0) {
	}
	_exit(1);
}
