// The option table, the configuration record and the option value parsers.
#include "options.h"

#include "blacklist.h"
#include "plugin_db.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#ifndef ZELK2_SYSTEM_CONFIG
// A build may define its own path; this one stands in only when none was given. It reaches the
// record through default_system_config, so changing it changes which file system_config names
// until an option replaces it.
#define ZELK2_SYSTEM_CONFIG "/etc/zelk2rc"
#endif

namespace
{

// These six defaults are named arrays and not bare literals because free_text tells them from heap
// texts by address. A new text default needs an array here, an assignment in make_defaults and a
// place in the list of free_text; without the last, releasing it would pass static storage to
// zelk_free.
constexpr const char default_user_agent[] = "Zelk/2.2.1";
constexpr const char default_secure_protocol[] = "AUTO";
constexpr const char default_ca_directory[] = "system";
// It has the same characters as default_ca_directory but is an array of its own with its own
// address, so free_text has to compare against both.
constexpr const char default_ca_certificate[] = "system";
constexpr const char default_page[] = "index.html";
constexpr const char default_system_config[] = ZELK2_SYSTEM_CONFIG;

// Evaluated at compile time, so the record holds its values before any code runs. That lets config
// be constant-initialised and lets config_release restore the defaults by plain assignment, with
// no allocation and nothing that can fail.
constexpr config_record make_defaults()
{
	// The empty braces zero the whole record first: a switch that gets no line below starts off, a
	// number at 0 and a pointer at NULL. Only defaults that differ from that need an assignment.
	config_record c{};
	c.default_page = default_page;
	c.user_agent = default_user_agent;
	c.ca_certificate = default_ca_certificate;
	c.ca_directory = default_ca_directory;
	c.secure_protocol = default_secure_protocol;
	c.system_config = default_system_config;
	c.http2_request_window = 30;
	c.tries = 20;
	// In milliseconds, the unit parse_timeout stores: 10000 is the 10 seconds the help text of
	// waitretry promises. The two have to be changed together.
	c.waitretry = 10000;
	c.restrict_file_names = RESTRICT_NAMES_WINDOWS;
	c.level = 5;
	c.prefer_family = ZELK_NET_FAMILY_ANY;
	// -1 is what parse_timeout stores for no limit, so an untouched record and one set with "inf"
	// hold the same value here.
	c.connect_timeout = -1;
	c.dns_timeout = -1;
	// In milliseconds as well: 900000 is 15 minutes. This is the one of the three network timeouts
	// that starts with a limit.
	c.read_timeout = 900000;
	c.max_redirect = 20;
	c.max_threads = 5;
	c.default_http_port = 80;
	c.default_https_port = 443;
	c.report_speed = ZELK_REPORT_SPEED_BYTES;
	c.check_certificate = CHECK_CERTIFICATE_ON;
	c.https_enforce = HTTPS_ENFORCE_NONE;
	c.certificate_type = ZELK_SSL_FORMAT_PEM;
	c.private_key_type = ZELK_SSL_FORMAT_PEM;
	c.progress = PROGRESS_TYPE_BAR;
	c.regex_type = REGEX_TYPE_POSIX;
	c.download_attr = DOWNLOAD_ATTR_OFF;
	c.netrc = true;
	c.http2 = true;
	c.ocsp_stapling = true;
	c.hsts = true;
	c.hsts_preload = true;
	c.hpkp = true;
	c.robots = true;
	c.parent = true;
	c.follow_sitemaps = true;
	c.clobber = true;
	c.cache = true;
	c.host_directories = true;
	c.directories = true;
	c.use_server_timestamps = true;
	c.http_keep_alive = true;
	c.cookies = true;
	c.dns_cache = true;
	c.check_hostname = true;
	c.verbose = true;
	c.metalink = true;
	c.proxy = true;
	c.local_db = true;
	c.if_modified_since = true;
	c.ocsp_date = true;
	c.ocsp_nonce = true;
	c.tls_false_start = true;
	return c;
}

// Serves as the start value of config, as the reference config_copy_defaults compares against to
// find untouched fields, and as the state config_release goes back to.
constexpr config_record config_defaults = make_defaults();

// Every text field of the record, for the copy of the defaults and the release.
constexpr const char *config_record::*text_fields[] = {
        &config_record::post_file,
        &config_record::post_data,
        &config_record::body_file,
        &config_record::body_data,
        &config_record::http_user,
        &config_record::http_password,
        &config_record::http_proxy_user,
        &config_record::http_proxy_password,
        &config_record::input_encoding,
        &config_record::local_encoding,
        &config_record::remote_encoding,
        &config_record::bind_address,
        &config_record::bind_interface,
        &config_record::input_file,
        &config_record::base,
        &config_record::default_page,
        &config_record::referer,
        &config_record::directory_prefix,
        &config_record::http_proxy,
        &config_record::https_proxy,
        &config_record::no_proxy,
        &config_record::cookie_suffixes,
        &config_record::load_cookies,
        &config_record::save_cookies,
        &config_record::output_file,
        &config_record::append_output,
        &config_record::user_agent,
        &config_record::output_document,
        &config_record::ca_certificate,
        &config_record::ca_directory,
        &config_record::certificate,
        &config_record::crl_file,
        &config_record::egd_file,
        &config_record::private_key,
        &config_record::random_file,
        &config_record::secure_protocol,
        &config_record::accept_regex,
        &config_record::reject_regex,
        &config_record::system_config,
        &config_record::user_config,
        &config_record::hsts_file,
        &config_record::hsts_preload_file,
        &config_record::hpkp_file,
        &config_record::tls_session_file,
        &config_record::ocsp_server,
        &config_record::ocsp_file,
        &config_record::netrc_file,
        &config_record::use_askpass,
        &config_record::hostname,
        &config_record::dns_cache_preload,
        &config_record::method,
        &config_record::password,
        &config_record::user,
};

// The vectors the record owns. config_release frees each through the vector's own destructor,
// which list_of sets when it makes one, so entries need no handling there. A new list field has to
// be added here or its vector is lost at release.
constexpr zelk_vector *config_record::*list_fields[] = {
        &config_record::compression,
        &config_record::domains,
        &config_record::directory_filters,
        &config_record::exclude_domains,
        &config_record::accept,
        &config_record::reject,
        &config_record::follow_tags,
        &config_record::ignore_tags,
        &config_record::default_challenges,
        &config_record::header,
        &config_record::filter_mime_type,
        &config_record::retry_on_http_error,
        &config_record::save_content_on,
};

// These need a loop of their own at release: each points to an allocated stats_args that in turn
// owns a file name, so two blocks are freed per field.
constexpr stats_args *config_record::*stats_fields[] = {
        &config_record::stats_dns,  &config_record::stats_ocsp, &config_record::stats_server,
        &config_record::stats_site, &config_record::stats_tls,
};

// Frees a text of the record; the static defaults (before config_copy_defaults, or after a
// release) are literals and stay.
void free_text(const char *text)
{
	// The comparison is by address, not by content. A user who sets the default page to
	// "index.html" gets a heap copy with another address, and that copy is freed as it should be.
	for (const char *literal : {default_user_agent, default_secure_protocol, default_ca_directory,
	                            default_ca_certificate, default_page, default_system_config})
		if (text == literal)
			return;
	// The fields are pointers to const because they may point at the static defaults. Past the
	// loop the text is known not to be one of those, so the const can be cast away for the
	// allocator.
	zelk_free(const_cast<char *>(text));
}

} // namespace

// constinit makes the compiler reject a start value that would need run-time code. The option
// table below holds addresses inside this object, and other static initialisers can read it
// whatever order they run in.
constinit config_record config = config_defaults;

// Swaps the static default texts for heap copies, so that those fields own their text as the ones
// set by options do. A second call changes nothing, since a copied field no longer has the address
// of the default.
int config_copy_defaults()
{
	for (auto field : text_fields) {
		// A field is copied only while it still points at its default. NULL stays NULL, and a text
		// that an option has already stored is owned by the record, so copying it would lose the
		// only pointer to it.
		const char *value = config.*field;
		if (!value || value != config_defaults.*field)
			continue;
		char *copy = zelk_strdup(value);
		// Stopping half way leaves a mix of copies and static texts. config_release copes with
		// that mix, because free_text decides for each pointer separately.
		if (!copy)
			return ZELK_E_NO_MEMORY;
		config.*field = copy;
	}
	return 0;
}

// Frees what the record owns and resets it. It works whether or not config_copy_defaults ran, and
// calling it twice is harmless, since after the first call the fields hold only static texts, NULL
// or plain numbers.
void config_release()
{
	for (auto field : text_fields)
		free_text(config.*field);
	for (auto field : list_fields)
		zelk_vector_free(&(config.*field));
	// The file name has to go before its stats_args, as it is reached through it.
	for (auto field : stats_fields) {
		if (stats_args *stats = config.*field) {
			free_text(stats->file);
			zelk_free(stats);
		}
	}
	zelk_iri_free(&config.base_iri);
	// Overwrites the freed pointers along with everything else, so no field is left pointing at
	// released memory, and the parsers can fill the record again from its defaults.
	config = config_defaults;
}

// clang-format off
const option options[option_count] = {
	{"accept", &config.accept, parse_stringlist, 1, 'A', SECTION_DOWNLOAD,
	 {"Comma-separated list of file name suffixes or\n", "patterns.\n"}},
	{"accept-regex", &config.accept_regex, parse_string, 1, 0, SECTION_DOWNLOAD,
	 {"Regular expression matching accepted URLs.\n"}},
	{"adjust-extension", &config.adjust_extension, parse_bool, -1, 'E', SECTION_HTTP,
	 {"Append extension to saved file (.html or .css).\n", "(default: off)\n"}},
	{"append-output", &config.append_output, parse_string, 1, 'a', SECTION_STARTUP,
	 {"File where messages are appended to,\n", "'-' for STDOUT.\n"}},
	{"ask-password", &config.ask_password, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Print prompt for password.\n"}},
	{"auth-no-challenge", &config.auth_no_challenge, parse_bool, -1, 0, SECTION_HTTP,
	 {"Send Basic HTTP Authentication before challenge.\n"}},
	{"background", &config.background, parse_bool, -1, 'b', SECTION_STARTUP,
	 {"Go to background immediately after startup.\n", "If no output file is specified, 'zelk-log' is used.\n"}},
	{"backup-converted", &config.backup_converted, parse_bool, -1, 'K', SECTION_HTTP,
	 {"When converting, keep the original file with\n", "a .orig suffix. (default: off)\n"}},
	{"backups", &config.backups, parse_integer, 1, 0, SECTION_DOWNLOAD,
	 {"Make backups instead of overwriting/increasing\n", "number. (default: 0)\n"}},
	{"base", &config.base, parse_string, 1, 'B', SECTION_STARTUP,
	 {"Base for relative URLs read from input-file\n", "or from command line.\n"}},
	{"bind-address", &config.bind_address, parse_string, 1, 0, SECTION_DOWNLOAD,
	 {"Bind to sockets to local address.\n", "(default: automatic)\n"}},
	{"bind-interface", &config.bind_interface, parse_string, 1, 0, SECTION_DOWNLOAD,
	 {"Bind sockets to the named network interface.\n"}},
	{"body-data", &config.body_data, parse_string, 1, 0, SECTION_DOWNLOAD,
	 {"Data to be sent in a request.\n"}},
	{"body-file", &config.body_file, parse_string, 1, 0, SECTION_DOWNLOAD,
	 {"File with data to be sent in a request.\n"}},
	{"ca-certificate", &config.ca_certificate, parse_string, 1, 0, SECTION_HTTPS,
	 {"File with bundle of PEM CA certificates.\n"}},
	{"ca-directory", &config.ca_directory, parse_string, 1, 0, SECTION_HTTPS,
	 {"Directory with PEM CA certificates.\n"}},
	{"cache", &config.cache, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Enabled using of server cache. (default: on)\n"}},
	{"certificate", &config.certificate, parse_string, 1, 0, SECTION_HTTPS,
	 {"File with client certificate.\n"}},
	{"certificate-type", &config.certificate_type, parse_cert_type, 1, 0, SECTION_HTTPS,
	 {"Certificate type: PEM or DER (known as ASN1).\n", "(default: PEM)\n"}},
	{"check-certificate", &config.check_certificate, parse_check_certificate, -1, 0, SECTION_HTTPS,
	 {"Check the server's certificate. (default: on)\n", "The value quiet checks without reporting errors.\n"}},
	{"check-hostname", &config.check_hostname, parse_bool, -1, 0, SECTION_HTTPS,
	 {"Check the server's certificate's hostname.\n", "(default: on)\n"}},
	{"chunk-size", &config.chunk_size, parse_numbytes, 1, 0, SECTION_DOWNLOAD,
	 {"Download large files in multithreaded chunks.\n", "(default: 0 (=off)) Example:\n", "zelk2 --chunk-size=1M\n"}},
	{"clobber", &config.clobber, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Enable file clobbering. (default: on)\n"}},
	{"compression", &config.compression, parse_compression, -1, 0, SECTION_HTTP,
	 {"Customize Accept-Encoding with 'identity', 'gzip',\n", "'deflate', 'xz', 'lzma', 'br', 'bzip2', 'zstd'\n", "or any combination of them. (default: all built in)\n"}},
	{"config", &config.user_config, parse_filename, 1, 0, SECTION_STARTUP,
	 {"Path to initialization file\n", "(default: ~/.config/zelk/zelk2rc)\n"}},
	{"connect-timeout", &config.connect_timeout, parse_timeout, 1, 0, SECTION_DOWNLOAD,
	 {"Connect timeout in seconds.\n"}},
	{"content-disposition", &config.content_disposition, parse_bool, -1, 0, SECTION_HTTP,
	 {"Take filename from Content-Disposition.\n", "(default: off)\n"}},
	{"content-on-error", &config.content_on_error, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Save response body even on error status.\n", "(default: off)\n"}},
	{"continue", &config.continue_download, parse_bool, -1, 'c', SECTION_DOWNLOAD,
	 {"Continue download for given files. (default: off)\n"}},
	{"convert-file-only", &config.convert_file_only, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Convert only the file portion of links.\n", "(default: off)\n"}},
	{"convert-links", &config.convert_links, parse_bool, -1, 'k', SECTION_DOWNLOAD,
	 {"Convert embedded URLs to local URLs. (default: off)\n"}},
	{"cookie-suffixes", &config.cookie_suffixes, parse_string, 1, 0, SECTION_HTTP,
	 {"Load public suffixes from file.\n", "They prevent 'supercookie' vulnerabilities.\n"}},
	{"cookies", &config.cookies, parse_bool, -1, 0, SECTION_HTTP,
	 {"Enable use of cookies. (default: on)\n"}},
	{"crl-file", &config.crl_file, parse_filename, 1, 0, SECTION_HTTPS,
	 {"File with PEM CRL certificates.\n"}},
	{"cut-dirs", &config.cut_dirs, parse_integer, 1, 0, SECTION_DIRECTORY,
	 {"Skip creating given number of directory\n", "components. (default: 0)\n"}},
	{"cut-file-get-vars", &config.cut_file_get_vars, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Cut HTTP GET vars from file names. (default: off)\n"}},
	{"cut-url-get-vars", &config.cut_url_get_vars, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Cut HTTP GET vars from URLs. (default: off)\n"}},
	{"dane", &config.dane, parse_bool, -1, 0, SECTION_HTTPS,
	 {"Accepted for compatibility; has no effect.\n"}},
	{"debug", &config.debug, parse_bool, -1, 'd', SECTION_STARTUP,
	 {"Print debugging messages. (default: off)\n"}},
	{"default-http-port", &config.default_http_port, parse_uint16, 1, 0, SECTION_HTTP,
	 {"Set default port for HTTP. (default: 80)\n"}},
	{"default-https-port", &config.default_https_port, parse_uint16, 1, 0, SECTION_HTTP,
	 {"Set default port for HTTPS. (default: 443)\n"}},
	{"default-page", &config.default_page, parse_string, 1, 0, SECTION_HTTP,
	 {"Default file name. (default: index.html)\n"}},
	{"delete-after", &config.delete_after, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Don't save downloaded files. (default: off)\n"}},
	{"directories", &config.directories, parse_bool, -1, 0, SECTION_DIRECTORY,
	 {"Create hierarchy of directories when retrieving\n", "recursively. (default: on)\n"}},
	{"directory-prefix", &config.directory_prefix, parse_string, 1, 'P', SECTION_DIRECTORY,
	 {"Set directory prefix.\n"}},
	{"dns-cache", &config.dns_cache, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Caching of domain name lookups. (default: on)\n"}},
	{"dns-cache-preload", &config.dns_cache_preload, parse_filename, 1, 0, SECTION_DOWNLOAD,
	 {"File to be used to preload the DNS cache.\n"}},
	{"dns-timeout", &config.dns_timeout, parse_timeout, 1, 0, SECTION_DOWNLOAD,
	 {"DNS lookup timeout in seconds.\n"}},
	{"domains", &config.domains, parse_stringlist, 1, 'D', SECTION_DOWNLOAD,
	 {"Comma-separated list of domains to follow.\n"}},
	{"download-attr", &config.download_attr, parse_download_attr, -1, 0, SECTION_DOWNLOAD,
	 {"Use the download attribute of HTML links:\n", "'strippath' (the default) or 'usepath'.\n"}},
	{"egd-file", &config.egd_file, parse_filename, 1, 0, SECTION_HTTPS,
	 {"Accepted for compatibility; has no effect.\n"}},
	{"exclude-directories", &config.directory_filters, parse_excluded_directories, 1, 'X', SECTION_DOWNLOAD,
	 {"Comma-separated list of directories to exclude.\n"}},
	{"exclude-domains", &config.exclude_domains, parse_stringlist, 1, 0, SECTION_DOWNLOAD,
	 {"Comma-separated list of domains to exclude.\n"}},
	{"execute", nullptr, parse_execute, 1, 'e', SECTION_STARTUP,
	 {"Execute command as if it were in a\n", "configuration file.\n"}},
	{"filter-mime-type", &config.filter_mime_type, parse_stringlist, 1, 0, SECTION_DOWNLOAD,
	 {"Comma-separated list of MIME types to accept.\n", "Wildcards may be used.\n"}},
	{"filter-urls", &config.filter_urls, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Apply the accept and reject filters on the URL\n", "before starting a download. (default: off)\n"}},
	{"follow-sitemaps", &config.follow_sitemaps, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Scan sitemaps named in robots.txt.\n", "(default: on)\n"}},
	{"follow-tags", &config.follow_tags, parse_taglist, 1, 0, SECTION_DOWNLOAD,
	 {"Scan additional tag/attributes for URLs,\n", "e.g. --follow-tags=\"img/data-500px,img/data-hires\".\n"}},
	{"force-atom", &config.force_atom, parse_bool, -1, 0, SECTION_STARTUP,
	 {"Treat input file as Atom Feed. (default: off)\n"}},
	{"force-css", &config.force_css, parse_bool, -1, 0, SECTION_STARTUP,
	 {"Treat input file as CSS. (default: off)\n"}},
	{"force-directories", &config.force_directories, parse_bool, -1, 'x', SECTION_DIRECTORY,
	 {"Create hierarchy of directories when not\n", "retrieving recursively. (default: off)\n"}},
	{"force-html", &config.force_html, parse_bool, -1, 'F', SECTION_STARTUP,
	 {"Treat input file as HTML. (default: off)\n"}},
	{"force-metalink", &config.force_metalink, parse_bool, -1, 0, SECTION_STARTUP,
	 {"Treat input file as Metalink. (default: off)\n"}},
	{"force-progress", &config.force_progress, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Force progress bar. (default: off)\n"}},
	{"force-rss", &config.force_rss, parse_bool, -1, 0, SECTION_STARTUP,
	 {"Treat input file as RSS Feed. (default: off)\n"}},
	{"force-sitemap", &config.force_sitemap, parse_bool, -1, 0, SECTION_STARTUP,
	 {"Treat input file as Sitemap. (default: off)\n"}},
	{"fsync-policy", &config.fsync_policy, parse_bool, -1, 0, SECTION_STARTUP,
	 {"Use fsync() to wait for data being written to\n", "the physical medium. (default: off)\n"}},
	{"header", &config.header, parse_header, 1, 0, SECTION_HTTP,
	 {"Insert input string as a HTTP header,\n", "e.g. --header=\"Accept: text/html\".\n"}},
	{"help", nullptr, print_help, 0, 'h', SECTION_STARTUP,
	 {"Print this help.\n"}},
	{"host-directories", &config.host_directories, parse_bool, -1, 0, SECTION_DIRECTORY,
	 {"Create host directories when retrieving\n", "recursively. (default: on)\n"}},
	{"hpkp", &config.hpkp, parse_bool, -1, 0, SECTION_HTTPS,
	 {"Use HTTP Public Key Pinning (HPKP).\n", "(default: on)\n"}},
	{"hpkp-file", &config.hpkp_file, parse_filename, 1, 0, SECTION_HTTPS,
	 {"Set file for storing HPKP data.\n", "(default: ~/.zelk-hpkp)\n"}},
	{"hsts", &config.hsts, parse_bool, -1, 0, SECTION_HTTPS,
	 {"Use HTTP Strict Transport Security (HSTS).\n", "(default: on)\n"}},
	{"hsts-file", &config.hsts_file, parse_filename, 1, 0, SECTION_HTTPS,
	 {"Set file for HSTS caching.\n", "(default: ~/.zelk-hsts)\n"}},
	{"hsts-preload", &config.hsts_preload, parse_bool, -1, 0, SECTION_HTTPS,
	 {"Accepted for compatibility; has no effect.\n"}},
	{"hsts-preload-file", &config.hsts_preload_file, parse_filename, 1, 0, SECTION_HTTPS,
	 {"Accepted for compatibility; has no effect.\n"}},
	{"html-extension", &config.adjust_extension, parse_bool, -1, 0, SECTION_HTTP,
	 {"Obsoleted by --adjust-extension.\n"}},
	{"http-keep-alive", &config.http_keep_alive, parse_bool, -1, 0, SECTION_HTTP,
	 {"Keep the connection open for multiple requests.\n", "(default: on)\n"}},
	{"http-password", &config.http_password, parse_string, 1, 0, SECTION_HTTP,
	 {"Password for HTTP Authentication.\n", "(default: empty password)\n"}},
	{"http-proxy", &config.http_proxy, parse_string, 1, 0, SECTION_HTTP,
	 {"Set HTTP proxy/proxies, overriding\n", "environment variables. Use comma to separate.\n"}},
	{"http-proxy-password", &config.http_proxy_password, parse_string, 1, 0, SECTION_HTTP,
	 {"Password for HTTP Proxy Authentication.\n", "(default: empty password)\n"}},
	{"http-proxy-user", &config.http_proxy_user, parse_string, 1, 0, SECTION_HTTP,
	 {"Username for HTTP Proxy Authentication.\n", "(default: empty username)\n"}},
	{"http-user", &config.http_user, parse_string, 1, 0, SECTION_HTTP,
	 {"Username for HTTP Authentication.\n", "(default: empty username)\n"}},
	{"http2", &config.http2, parse_bool, -1, 0, SECTION_HTTPS,
	 {"Use HTTP/2 protocol if possible. (default: on)\n"}},
	{"http2-only", &config.http2_only, parse_bool, -1, 0, SECTION_HTTPS,
	 {"Do not use HTTP/1.1 at all. (default: off)\n"}},
	{"http2-request-window", &config.http2_request_window, parse_integer, 1, 0, SECTION_DOWNLOAD,
	 {"Max. number of parallel streams per HTTP/2\n", "connection. (default: 30)\n"}},
	{"https-enforce", &config.https_enforce, parse_https_enforce, 1, 0, SECTION_HTTPS,
	 {"Use secure HTTPS instead of HTTP. Legal types are\n", "'hard', 'soft' and 'none'.\n", "If --https-only is enabled,\n", "this option has no effect. (default: none)\n"}},
	{"https-only", &config.https_only, parse_bool, -1, 0, SECTION_HTTPS,
	 {"Do not follow non-secure URLs. (default: off)\n"}},
	{"https-proxy", &config.https_proxy, parse_string, 1, 0, SECTION_HTTPS,
	 {"Set HTTPS proxy/proxies, overriding\n", "environment variables. Use comma to separate.\n"}},
	{"hyperlink", &config.hyperlink, parse_bool, -1, 0, SECTION_STARTUP,
	 {"Shows the file name as a hyperlink in\n", "the terminal. (default: off)\n"}},
	{"if-modified-since", &config.if_modified_since, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Use If-Modified-Since header in requests\n", "with timestamping. (default: on)\n"}},
	{"ignore-case", &config.ignore_case, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Ignore case when matching files. (default: off)\n"}},
	{"ignore-length", &config.ignore_length, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Ignore header Content-Length. (default: off)\n"}},
	{"ignore-tags", &config.ignore_tags, parse_taglist, 1, 0, SECTION_DOWNLOAD,
	 {"Ignore tag/attributes for URL scanning,\n", "e.g. --ignore-tags=\"img,a/href\".\n"}},
	{"include-directories", &config.directory_filters, parse_included_directories, 1, 'I', SECTION_DOWNLOAD,
	 {"Comma-separated list of directories to include.\n"}},
	{"inet4-only", &config.inet4_only, parse_bool, -1, '4', SECTION_DOWNLOAD,
	 {"Use IPv4 connections only. (default: off)\n"}},
	{"inet6-only", &config.inet6_only, parse_bool, -1, '6', SECTION_DOWNLOAD,
	 {"Use IPv6 connections only. (default: off)\n"}},
	{"input-encoding", &config.input_encoding, parse_string, 1, 0, SECTION_STARTUP,
	 {"Character encoding of the file contents read with\n", "--input-file. (default: local encoding)\n"}},
	{"input-file", &config.input_file, parse_string, 1, 'i', SECTION_STARTUP,
	 {"File where URLs are read from, - for STDIN.\n"}},
	{"iri", nullptr, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Accepted for compatibility; has no effect.\n"}},
	{"keep-extension", &config.keep_extension, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Keep the original filename extension when\n", "renaming a clobbered file. (default: off)\n"}},
	{"keep-session-cookies", &config.keep_session_cookies, parse_bool, -1, 0, SECTION_HTTP,
	 {"Also save session cookies. (default: off)\n"}},
	{"level", &config.level, parse_integer, 1, 'l', SECTION_DOWNLOAD,
	 {"Maximum recursion depth. (default: 5)\n"}},
	{"limit-rate", &config.limit_rate, parse_numbytes, 1, 0, SECTION_HTTP,
	 {"Limit rate of download per second, 0 = no limit.\n", "(default: 0)\n"}},
	{"list-plugins", nullptr, list_plugins, 0, 0, SECTION_PLUGIN,
	 {"Lists all the plugins in the plugin search paths.\n"}},
	{"load-cookies", &config.load_cookies, parse_string, 1, 0, SECTION_HTTP,
	 {"Load cookies from file.\n"}},
	{"local-db", &config.local_db, parse_local_db, -1, 0, SECTION_STARTUP,
	 {"Read or load databases. (default: on)\n"}},
	{"local-encoding", &config.local_encoding, parse_string, 1, 0, SECTION_DOWNLOAD,
	 {"Character encoding of environment and filenames.\n"}},
	{"local-plugin", nullptr, parse_plugin_local, 1, 0, SECTION_PLUGIN,
	 {"Loads a plugin with a given path.\n"}},
	{"max-redirect", &config.max_redirect, parse_integer, 1, 0, SECTION_DOWNLOAD,
	 {"Max. number of redirections to be followed.\n", "(default: 20)\n"}},
	{"max-threads", &config.max_threads, parse_integer, 1, 0, SECTION_DOWNLOAD,
	 {"Max. concurrent download threads.\n", "(default: 5)\n"}},
	{"metalink", &config.metalink, parse_bool, -1, 0, SECTION_HTTP,
	 {"Follow a metalink file instead of storing it.\n", "(default: on)\n"}},
	{"method", &config.method, parse_string, 1, 0, SECTION_HTTP,
	 {"HTTP method to use for the request.\n", "(default: GET)\n"}},
	{"mirror", &config.mirror, parse_mirror, -1, 'm', SECTION_DOWNLOAD,
	 {"Turn on mirroring options -r -N -l inf.\n"}},
	{"n", nullptr, parse_n_option, 1, 'n', SECTION_STARTUP,
	 {"Special short option to switch off options.\n"}},
	{"netrc", &config.netrc, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Load credentials from ~/.netrc if not given.\n", "(default: on)\n"}},
	{"netrc-file", &config.netrc_file, parse_filename, 1, 0, SECTION_HTTP,
	 {"Set file for login/password to use instead of\n", "~/.netrc. (default: ~/.netrc)\n"}},
	{"ocsp", &config.ocsp, parse_bool, -1, 0, SECTION_HTTPS,
	 {"Use OCSP server access to verify server's\n", "certificate. (default: off)\n"}},
	{"ocsp-date", &config.ocsp_date, parse_bool, -1, 0, SECTION_HTTPS,
	 {"Check if OCSP response is too old. (default: on)\n"}},
	{"ocsp-file", &config.ocsp_file, parse_filename, 1, 0, SECTION_HTTPS,
	 {"Set file for OCSP caching.\n", "(default: ~/.zelk-ocsp)\n"}},
	{"ocsp-nonce", &config.ocsp_nonce, parse_bool, -1, 0, SECTION_HTTPS,
	 {"Allow nonce checking when verifying OCSP\n", "response. (default: on)\n"}},
	{"ocsp-server", &config.ocsp_server, parse_string, 1, 0, SECTION_HTTPS,
	 {"Set OCSP server address.\n", "(default: OCSP server given in certificate)\n"}},
	{"ocsp-stapling", &config.ocsp_stapling, parse_bool, -1, 0, SECTION_HTTPS,
	 {"Use OCSP stapling to verify the server's\n", "certificate. (default: on)\n"}},
	{"output-document", &config.output_document, parse_string, 1, 'O', SECTION_DOWNLOAD,
	 {"File where downloaded content is written to,\n", "'-'  for STDOUT.\n"}},
	{"output-file", &config.output_file, parse_string, 1, 'o', SECTION_STARTUP,
	 {"File where messages are printed to,\n", "'-' for STDOUT.\n"}},
	{"page-requisites", &config.page_requisites, parse_bool, -1, 'p', SECTION_DOWNLOAD,
	 {"Download all necessary files to display a\n", "HTML page\n"}},
	{"parent", &config.parent, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Ascend above parent directory. (default: on)\n"}},
	{"password", &config.password, parse_string, 1, 0, SECTION_DOWNLOAD,
	 {"Password for Authentication.\n", "(default: empty password)\n"}},
	{"plugin", nullptr, parse_plugin, 1, 0, SECTION_PLUGIN,
	 {"Load a plugin with a given name.\n"}},
	{"plugin-dirs", nullptr, parse_plugin_dirs, 1, 0, SECTION_PLUGIN,
	 {"Specify alternative directories to look\n", "for plugins, separated by ','\n"}},
	{"plugin-help", nullptr, print_plugin_help, 0, 0, SECTION_PLUGIN,
	 {"Print the help messages from all loaded plugins.\n"}},
	{"plugin-opt", nullptr, parse_plugin_option, 1, 0, SECTION_PLUGIN,
	 {"Forward an option to a loaded plugin.\n", "The option should be in format:\n", "<plugin_name>.<option>[=value]\n"}},
	{"post-data", &config.post_data, parse_string, 1, 0, SECTION_DOWNLOAD,
	 {"Data to be sent in a POST request.\n"}},
	{"post-file", &config.post_file, parse_string, 1, 0, SECTION_DOWNLOAD,
	 {"File with data to be sent in a POST request.\n"}},
	{"prefer-family", &config.prefer_family, parse_prefer_family, 1, 0, SECTION_DOWNLOAD,
	 {"Prefer IPv4 or IPv6. (default: none)\n"}},
	{"private-key", &config.private_key, parse_string, 1, 0, SECTION_HTTPS,
	 {"File with private key.\n"}},
	{"private-key-type", &config.private_key_type, parse_cert_type, 1, 0, SECTION_HTTPS,
	 {"Type of the private key (PEM or DER).\n", "(default: PEM)\n"}},
	{"progress", &config.progress, parse_progress_type, 1, 0, SECTION_DOWNLOAD,
	 {"Type of progress bar (bar, dot, none).\n", "bar:force draws the bar even when standard\n", "output is no terminal. (default: bar)\n"}},
	{"protocol-directories", &config.protocol_directories, parse_bool, -1, 0, SECTION_DIRECTORY,
	 {"Force creating protocol directories.\n", "(default: off)\n"}},
	{"proxy", &config.proxy, parse_proxy, -1, 0, SECTION_DOWNLOAD,
	 {"Enable support for *_proxy environment variables.\n", "(default: on)\n"}},
	{"quiet", &config.quiet, parse_bool, -1, 'q', SECTION_STARTUP,
	 {"Print no messages except debugging messages.\n", "(default: off)\n"}},
	{"quota", &config.quota, parse_numbytes, 1, 'Q', SECTION_HTTP,
	 {"Download quota, 0 = no limit. (default: 0)\n"}},
	{"random-file", &config.random_file, parse_filename, 1, 0, SECTION_HTTPS,
	 {"Accepted for compatibility; has no effect.\n"}},
	{"random-wait", &config.random_wait, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Wait 0.5 up to 1.5*<--wait> seconds between\n", "downloads (per thread). (default: off)\n"}},
	{"read-timeout", &config.read_timeout, parse_timeout, 1, 0, SECTION_DOWNLOAD,
	 {"Read and write timeout in seconds.\n"}},
	{"recursive", &config.recursive, parse_bool, -1, 'r', SECTION_DOWNLOAD,
	 {"Recursive download. (default: off)\n"}},
	{"referer", &config.referer, parse_string, 1, 0, SECTION_HTTP,
	 {"Include Referer: url in HTTP request.\n", "(default: off)\n"}},
	{"regex-type", &config.regex_type, parse_regex_type, 1, 0, SECTION_DOWNLOAD,
	 {"Regular expression type. Possible types are\n", "posix or pcre. (default: posix)\n"}},
	{"reject", &config.reject, parse_stringlist, 1, 'R', SECTION_DOWNLOAD,
	 {"Comma-separated list of file name suffixes or\n", "patterns.\n"}},
	{"reject-regex", &config.reject_regex, parse_string, 1, 0, SECTION_DOWNLOAD,
	 {"Regular expression matching rejected URLs.\n"}},
	{"remote-encoding", &config.remote_encoding, parse_string, 1, 0, SECTION_DOWNLOAD,
	 {"Character encoding of remote files\n", "(if not specified in Content-Type HTTP header\n", "or in document itself)\n"}},
	{"report-speed", &config.report_speed, parse_report_speed_type, 1, 0, SECTION_DOWNLOAD,
	 {"Print the download speed in bytes or bits.\n", "(default: bytes)\n"}},
	{"restrict-file-names", &config.restrict_file_names, parse_restrict_names, 1, 0, SECTION_DOWNLOAD,
	 {"Restrict characters in file names to a set.\n", "Types are unix, windows, nocontrol, ascii,\n", "lowercase, uppercase and none.\n", "(default: windows)\n"}},
	{"retry-connrefused", &config.retry_connrefused, parse_bool, -1, 0, SECTION_HTTP,
	 {"Consider \"connection refused\" as a transient\n", "error. (default: off)\n"}},
	{"retry-on-http-error", &config.retry_on_http_error, parse_stringlist, 1, 0, SECTION_DOWNLOAD,
	 {"Specify a list of http statuses in which the\n", "download will be retried.\n"}},
	{"robots", &config.robots, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Respect robots.txt standard for recursive\n", "downloads. (default: on)\n"}},
	{"save-content-on", &config.save_content_on, parse_stringlist, 1, 0, SECTION_DOWNLOAD,
	 {"HTTP status codes whose response body is saved\n", "as well, comma-separated.\n"}},
	{"save-cookies", &config.save_cookies, parse_string, 1, 0, SECTION_HTTP,
	 {"Save cookies to file.\n"}},
	{"save-headers", &config.save_headers, parse_bool, -1, 0, SECTION_HTTP,
	 {"Save the response headers in front of the\n", "response data. (default: off)\n"}},
	{"secure-protocol", &config.secure_protocol, parse_string, 1, 0, SECTION_HTTPS,
	 {"Set protocol to be used (auto, SSLv3, TLSv1,\n", "TLSv1_1, TLSv1_2, TLSv1_3, PFS). (default: auto)\n"}},
	{"server-response", &config.server_response, parse_bool, -1, 'S', SECTION_DOWNLOAD,
	 {"Print the server response headers. (default: off)\n"}},
	{"show-progress", &config.force_progress, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Same as --force-progress.\n"}},
	{"span-hosts", &config.span_hosts, parse_bool, -1, 'H', SECTION_DOWNLOAD,
	 {"Span hosts that were not given on the command\n", "line. (default: off)\n"}},
	{"spider", &config.spider, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Enable web spider mode. (default: off)\n"}},
	{"start-pos", &config.start_pos, parse_numbytes, 1, 0, SECTION_DOWNLOAD,
	 {"Start downloading at zero-based position in\n", "the file. (default: 0)\n"}},
	{"stats-dns", &config.stats_dns, parse_stats, 1, 0, SECTION_STARTUP,
	 {"Print DNS stats. (default: off)\n", "Additional format supported:\n", "--stats-dns=[FORMAT:]FILE\n"}},
	{"stats-ocsp", &config.stats_ocsp, parse_stats, 1, 0, SECTION_STARTUP,
	 {"Print OCSP stats. (default: off)\n", "Additional format supported:\n", "--stats-ocsp=[FORMAT:]FILE\n"}},
	{"stats-server", &config.stats_server, parse_stats, 1, 0, SECTION_STARTUP,
	 {"Print server stats. (default: off)\n", "Additional format supported:\n", "--stats-server=[FORMAT:]FILE\n"}},
	{"stats-site", &config.stats_site, parse_stats, 1, 0, SECTION_STARTUP,
	 {"Print site stats. (default: off)\n", "Additional format supported:\n", "--stats-site=[FORMAT:]FILE\n"}},
	{"stats-tls", &config.stats_tls, parse_stats, 1, 0, SECTION_STARTUP,
	 {"Print TLS stats. (default: off)\n", "Additional format supported:\n", "--stats-tls=[FORMAT:]FILE\n"}},
	{"strict-comments", &config.strict_comments, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Accepted for compatibility; has no effect.\n"}},
	{"tcp-fastopen", &config.tcp_fastopen, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Enable TCP Fast Open (TFO). (default: off)\n"}},
	{"timeout", nullptr, parse_timeout, 1, 'T', SECTION_DOWNLOAD,
	 {"General network timeout in seconds.\n"}},
	{"timestamping", &config.timestamping, parse_bool, -1, 'N', SECTION_DOWNLOAD,
	 {"Just retrieve younger files than the local ones.\n", "(default: off)\n"}},
	{"tls-false-start", &config.tls_false_start, parse_bool, -1, 0, SECTION_HTTPS,
	 {"Enable TLS False start. (default: on)\n"}},
	{"tls-resume", &config.tls_resume, parse_bool, -1, 0, SECTION_HTTPS,
	 {"Enable TLS Session Resumption. (default: off)\n"}},
	{"tls-session-file", &config.tls_session_file, parse_filename, 1, 0, SECTION_HTTPS,
	 {"Set file for TLS Session caching.\n", "(default: ~/.zelk-session)\n"}},
	{"tries", &config.tries, parse_integer, 1, 't', SECTION_DOWNLOAD,
	 {"Number of tries for each download.\n", "(default 20)\n"}},
	{"trust-server-names", &config.trust_server_names, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"On redirection take the server's filename.\n", "(default: off)\n"}},
	{"unlink", &config.unlink, parse_bool, -1, 0, SECTION_STARTUP,
	 {"Remove the output document before writing to it.\n", "(default: off)\n"}},
	{"use-askpass", &config.use_askpass, parse_string, 1, 0, SECTION_DOWNLOAD,
	 {"Prompt for a user and password using the\n", "specified command.\n"}},
	{"use-server-timestamps", &config.use_server_timestamps, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Set local file's timestamp to server's timestamp.\n", "(default: on)\n"}},
	{"user", &config.user, parse_string, 1, 0, SECTION_DOWNLOAD,
	 {"Username for Authentication.\n", "(default: empty username)\n"}},
	{"user-agent", &config.user_agent, parse_string, 1, 'U', SECTION_HTTP,
	 {"Set the HTTP User-Agent header.\n"}},
	{"verbose", &config.verbose, parse_bool, -1, 'v', SECTION_STARTUP,
	 {"Print more messages. (default: on)\n"}},
	{"version", nullptr, print_version, 0, 'V', SECTION_STARTUP,
	 {"Display the version of Zelk2 and exit.\n"}},
	{"wait", &config.wait, parse_timeout, 1, 'w', SECTION_DOWNLOAD,
	 {"Wait number of seconds between downloads\n", "(per thread). (default: 0)\n"}},
	{"waitretry", &config.waitretry, parse_timeout, 1, 0, SECTION_DOWNLOAD,
	 {"Wait up to number of seconds after error\n", "(per thread). (default: 10)\n"}},
	{"xattr", &config.xattr, parse_bool, -1, 0, SECTION_DOWNLOAD,
	 {"Save extended file attributes. (default: off)\n"}},
};
// clang-format on

namespace
{

// Covers the blank and the codes 9 to 13: tab, line feed, vertical tab, form feed and carriage
// return. Unlike isspace it ignores the locale and accepts negative char values, for which the
// library function is undefined.
bool is_space(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

// Independent of the locale, so that numbers in options read the same everywhere. A NUL is no
// digit, which is what ends the digit loops at the end of a text.
bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// ASCII letters only: 'K' (75) becomes 'k' (107), while other bytes pass through. It lets the unit
// switches list only the small letters.
char lower(char c)
{
	return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c;
}

// The whole text has to match, in either case: "inf" and "Infinity" do, "info" does not. What it
// means is up to the caller: parse_numbytes stores 0 and parse_timeout stores -1.
bool is_infinite(const char *val)
{
	return !zelk_strcasecmp_ascii(val, "INF") || !zelk_strcasecmp_ascii(val, "INFINITY");
}

// The program's allocator never returns NULL; other hooks (tests) may.
int no_memory()
{
	// Reports and returns the code in one step, so a parser can end with "return no_memory()".
	// Callers free what they have built before they get here.
	zelk_error_printf("%s\n", zelk_strerror(ZELK_E_NO_MEMORY));
	return ZELK_E_NO_MEMORY;
}

// Compares by bytes, so entries that differ in case are different entries. It gives a full order,
// which a vector that searches by halving depends on.
int compare_text(const void *a, const void *b)
{
	return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// Entries made by zelk_strmemdup, strmemdup_esc or shell_expand are single blocks, so freeing the
// block frees the entry.
void free_block(void *p)
{
	zelk_free(p);
}

// A header parameter owns its name and its value as separate texts, so freeing the block alone
// would lose both.
void free_param(void *p)
{
	zelk_http_free_param(static_cast<zelk_http_header_param *>(p));
}

// The list at *list, made when missing. NULL when memory runs out.
zelk_vector *list_of(zelk_vector **list, zelk_vector_compare_fn compare, zelk_vector_destructor destructor)
{
	// The destructor is set only on a vector made here; a vector already in place keeps the one it
	// got then. The parsers that share a field therefore have to agree on its comparator and
	// destructor.
	if (!*list && (*list = zelk_vector_create(8, compare)))
		zelk_vector_set_destructor(*list, destructor);
	return *list;
}

// The platform's decimal conversion, held to the 32-bit range.
long long read_decimal(const char *val)
{
	// strtoll stops at the first character that is no digit and gives 0 when there is none, so
	// "12abc" reads as 12 and "inf" as 0. NULL reads as 0 too.
	long long n = val ? strtoll(val, nullptr, 10) : 0;
	// strtoll limits itself to the range of long long, and this narrows it further, so callers can
	// cast to int32_t without wrapping: 99999999999 becomes 2147483647 and not some smaller or
	// negative number.
	return std::clamp<long long>(n, INT32_MIN, INT32_MAX);
}

// Splits [s, end) at the separators that no backslash escapes, as strchrnul_esc does. memchr finds
// the separator; the next backslash is found once and kept between items, so an item without
// escapes costs one memchr.
struct splitter {
	// Between calls, s is the start of the next item and backslash the first backslash at or after
	// s, or end when there is none. next depends on both and restores both before it returns.
	const char *s, *end, *backslash;
	char sep;

	// The members are initialised in the order of their declaration, so end is already set when
	// find uses it to look for the first backslash. Moving the declaration of backslash in front
	// of end would make that search read an unset pointer.
	splitter(const char *text, size_t length, char separator)
	    : s(text), end(text + length), backslash(find('\\', text)), sep(separator)
	{
	}
	const char *find(char c, const char *from) const
	{
		// from may equal end: memchr then gets a length of 0 and finds nothing. Returning end in
		// place of NULL lets next compare positions without a special case.
		auto p = static_cast<const char *>(memchr(from, c, (size_t)(end - from)));
		return p ? p : end;
	}
	// The next item [*item, return value); NULL after the last. *escaped is set when it holds a
	// backslash.
	const char *next(const char **item, bool *escaped)
	{
		// The test is > and not >=, because s == end is still an item, an empty one. "a," gives
		// "a" and then an empty item; s moves to end + 1 only after that.
		if (s > end)
			return nullptr;
		*item = s;
		// A first guess that ignores escapes. It is right whenever no backslash stands in front of
		// it, and then the item is done without another look at its bytes.
		const char *stop = find(sep, s);
		*escaped = backslash < stop;
		// With a backslash inside the item, the separator found may itself be escaped. For
		// "a\,b,c" the guess is position 2 while the backslash is at 1, so the item has to be
		// walked.
		if (*escaped) {
			// Starts at the first backslash, as nothing before it can be an escape or a separator.
			// In "a\,b,c" the walk steps over positions 1 and 2 as a pair and stops at the comma
			// at 4, so the item is "a\,b". Its backslash is still in it; strmemdup_esc takes it
			// out.
			const char *p = backslash;
			for (; p < end; p++) {
				// Only a backslash in front of another backslash or the separator forms a pair
				// here. Stepping over both bytes keeps "\\," right: the second backslash belongs
				// to the first, so the comma still separates.
				if (*p == '\\' && p + 1 < end && (p[1] == '\\' || p[1] == sep))
					p++;
				else if (*p == sep)
					break;
			}
			stop = p;
			// The walk has used up the remembered backslash and perhaps others, so the next one is
			// looked up behind the separator. After an item without escapes this is not needed:
			// the remembered one already lies behind it.
			backslash = stop < end ? find('\\', stop + 1) : end;
		}
		// After the last item this is end + 1, the sign that nothing is left. Callers split texts
		// that end in a NUL at end, so the pointer still lies no further than one past the array.
		s = stop + 1;
		return stop;
	}
};

// Shared by the include and exclude options. Both rows of the table point at directory_filters, so
// the rules of both gather in one list and the prefix in front of each entry is all that tells
// them apart.
int directory_rules(const option *opt, const char *val, char prefix)
{
	char *rules = set_char_prefix(val, prefix);
	// set_char_prefix returns NULL for a missing or empty value too, so only NULL for a value with
	// text in it means that memory ran out.
	if (!rules && val && *val)
		return no_memory();
	// For a missing or empty value rules is NULL, which makes this call empty the list. As the
	// list is shared, an empty include option drops the exclude rules as well.
	int rc = parse_stringlist_expand(opt, rules, 0, 1024);
	zelk_free(rules);
	return rc;
}

} // namespace

// The target is an untyped pointer, so its table row has to name an int32_t field; the compiler
// cannot check that pairing. Text without digits stores 0, which is how "inf" becomes the level
// that parse_mirror also sets.
int parse_integer(const option *opt, const char *val, int)
{
	*static_cast<int32_t *>(opt->target) = (int32_t)read_decimal(val);
	return 0;
}

int parse_uint16(const option *opt, const char *val, int)
{
	long long port = read_decimal(val);
	// Out-of-range ports are refused and not cut down, so the field keeps its former value: a
	// plain cast would turn 65616 into 80. Very large input arrives here already limited to
	// 2147483647 and is refused the same way.
	if (port < 0 || port > 65535) {
		zelk_error_printf("Value out of range (0-65535): %s\n", val);
		return -1;
	}
	*static_cast<uint16_t *>(opt->target) = (uint16_t)port;
	return 0;
}

// Reads blanks, a sign, digits and a fraction, and hands back the first character behind them.
// Returns 0 when there is no number, 1 for a number alone and 2 when something follows, so "1.5k"
// gives 1.5, 'k' and 2. On 0 neither output is written, so callers look at the result first.
int parse_double_modifier(const char *s, double *value, char *unit)
{
	if (!s)
		return 0;
	while (is_space(*s))
		s++;
	bool negative = false;
	// Steps over either sign and remembers only the minus. The sign is applied at the end, so the
	// digit loops work on positive values alone.
	if (*s == '+' || *s == '-')
		negative = *s++ == '-';
	// At least one digit has to stand before the point, so ".5" is no number here while "0.5" is.
	if (!is_digit(*s))
		return 0;
	double d = 0;
	for (; is_digit(*s); s++)
		d = d * 10 + (*s - '0');
	if (*s == '.') {
		double divisor = 1;
		// Each digit is divided by its own power of ten: ".25" adds 2/10 and then 5/100. No digit
		// after the point is fine too, so "5." reads as 5.
		for (s++; is_digit(*s); s++) {
			divisor *= 10;
			d += (*s - '0') / divisor;
		}
	}
	*value = negative ? -d : d;
	*unit = *s;
	// Only the first character of the rest is looked at, here and in unit, so what comes after it
	// does not matter: "10MB" is 10 with the unit 'M'.
	return *s ? 2 : 1;
}

// Turns a size such as "1M" into bytes, in powers of 1024. A missing value leaves the field alone,
// "inf" stores 0, and a negative size, an unknown unit or a text without a number is refused with
// the field unchanged.
int parse_numbytes(const option *opt, const char *val, int)
{
	if (!val)
		return 0;
	auto target = static_cast<int64_t *>(opt->target);
	if (is_infinite(val)) {
		*target = 0;
		return 0;
	}
	double n;
	char unit;
	int rc = parse_double_modifier(val, &n, &unit);
	if (rc > 0 && n >= 0) {
		// 0 marks a unit that the switch does not know, so it falls out to the common error below
		// and needs no error path of its own.
		double factor = 0;
		if (rc == 1)
			factor = 1;
		else {
			switch (lower(unit)) {
			case 'k': factor = 1024.0; break;
			case 'm': factor = 1048576.0; break;
			case 'g': factor = 1073741824.0; break;
			case 't': factor = 1099511627776.0; break;
			}
		}
		if (factor > 0) {
			// The fraction counts before the unit is applied: "1.5k" is 1.5 * 1024 = 1536 bytes.
			// The limit in the next line is 2 to the power 63, which a double holds exactly;
			// INT64_MAX itself it cannot hold, and converting anything from that limit up to
			// int64_t would be undefined.
			double bytes = n * factor;
			*target = bytes >= 9223372036854775808.0 ? INT64_MAX : (int64_t)bytes;
			return 0;
		}
	}
	zelk_error_printf("Invalid byte specifier: %s\n", val);
	return -1;
}

int parse_timeout(const option *opt, const char *val, int)
{
	// Stays at -1 when there is no value or it is infinite, since the condition below then skips
	// the parsing altogether.
	double ms = -1;
	double n;
	char unit;
	int rc;
	if (val && !is_infinite(val) && (rc = parse_double_modifier(val, &n, &unit)) > 0) {
		if (n >= 0) {
			double factor = 0;
			if (rc == 1)
				factor = 1000;
			else {
				switch (lower(unit)) {
				case 's': factor = 1000.0; break;
				case 'm': factor = 60000.0; break;
				case 'h': factor = 3600000.0; break;
				case 'd': factor = 86400000.0; break;
				}
			}
			// An unknown unit is refused before anything is stored, so the former timeout stays in
			// force.
			if (!factor) {
				zelk_error_printf("Invalid time specifier in '%s'\n", val);
				return -1;
			}
			ms = n * factor;
		} else {
			// A negative number goes through with its sign, whatever unit follows; all that counts
			// is that it is not above 0 in the test below.
			ms = n;
		}
	}
	int32_t timeout;
	// The result is brought into int32_t range before the cast, since converting a double that
	// does not fit is undefined. "30d" is 2592000000 ms and would not fit, so it becomes
	// INT32_MAX, a little under 25 days.
	if (!(ms > 0))
		timeout = -1;
	else if (ms > 2147483647.0)
		timeout = INT32_MAX;
	else
		// 0 would mean no limit to a connect and no wait to a read: keep the short limit asked for
		timeout = std::max((int32_t)ms, (int32_t)1);
	// The row of the general timeout option has no target: it sets the read, DNS and connect
	// timeouts together. Options take effect in the order they are parsed, so a specific timeout
	// has to come after the general one to survive it.
	if (opt->target)
		*static_cast<int32_t *>(opt->target) = timeout;
	else
		config.read_timeout = config.dns_timeout = config.connect_timeout = timeout;
	return 0;
}

int parse_string(const option *opt, const char *val, int)
{
	char *copy = nullptr;
	// The copy is made before the old text goes, so a failure leaves the field as it was, and val
	// may even be the text the field holds now. A missing value stores NULL.
	if (val && !(copy = zelk_strdup(val)))
		return no_memory();
	auto target = static_cast<const char **>(opt->target);
	// The field may still point at a static default, which zelk_free must not get; free_text tells
	// the two apart.
	free_text(*target);
	*target = copy;
	return 0;
}

int parse_filename(const option *opt, const char *val, int)
{
	char *expanded = nullptr;
	// Works like parse_string, except that the new text comes out of shell_expand. The result
	// belongs to the record and is freed by the next call or by config_release.
	if (val && !(expanded = shell_expand(val)))
		return no_memory();
	auto target = static_cast<const char **>(opt->target);
	free_text(*target);
	*target = expanded;
	zelk_debug_printf("Expanded value = %s\n", expanded);
	return 0;
}

// Finds the first sep that no backslash escapes, or the end of the text; it never returns NULL.
// For "a\,b,c" and ',' it returns the second comma. The escapes stay in the text, as nothing is
// written.
const char *strchrnul_esc(const char *s, char sep)
{
	const char stops[] = {sep, '\\', 0};
	for (;;) {
		// Jumps over everything that is neither separator, backslash nor the end, so the tests
		// below run only at those characters.
		s += strcspn(s, stops);
		if (*s != '\\')
			return s;
		// Steps over the escaped character as well, or it would be taken for a separator or for
		// the start of a new escape. Before any other character, or at the end of the text, only
		// the backslash is passed, so the terminating NUL is never skipped.
		if (s[1] == '\\' || s[1] == sep)
			s++;
		s++;
	}
}

// Copies n bytes without their escaping backslashes and ends the copy with a NUL: "a\,b" becomes
// "a,b". Every backslash is dropped and the character behind it kept, whichever it is, so "\\"
// leaves one backslash. The caller owns the result.
char *strmemdup_esc(const char *s, size_t n)
{
	// Removing escapes can only shorten the text, so n bytes and the NUL are enough for any input.
	char *copy = static_cast<char *>(zelk_malloc(n + 1));
	if (!copy)
		return nullptr;
	char *d = copy;
	const char *end = s + n;
	// copy the runs between backslashes whole
	while (auto bs = static_cast<const char *>(memchr(s, '\\', (size_t)(end - s)))) {
		memcpy(d, s, (size_t)(bs - s));
		d += bs - s;
		// A backslash as the last byte has nothing to protect and is dropped. Reading bs[1] there
		// would go past the n bytes given.
		if (bs + 1 == end) {
			s = end;
			break;
		}
		*d++ = bs[1];
		// Goes on behind the escaped character, so that an escaped backslash is not found again by
		// memchr as the start of another escape.
		s = bs + 2;
	}
	// The rest after the last backslash, or the whole text when it held none.
	memcpy(d, s, (size_t)(end - s));
	d += end - s;
	*d = 0;
	return copy;
}

// Adds the comma-separated items of val to the list, so repeated options build up, while a missing
// or empty value drops the list. Items before a failure stay in it. With expand set, an item that
// begins with '~' goes through shell_expand. max_entries bounds the whole list and not just this
// value.
int parse_stringlist_expand(const option *opt, const char *val, int expand, int max_entries)
{
	auto list = static_cast<zelk_vector **>(opt->target);
	if (!val || !*val) {
		// An empty value is how an earlier setting, from a configuration file for instance, can be
		// undone. The next value then makes a new vector.
		zelk_vector_free(list);
		return 0;
	}
	zelk_vector *v = list_of(list, compare_text, free_block);
	if (!v)
		return no_memory();
	splitter items(val, strlen(val), ',');
	const char *s, *end;
	bool escaped;
	while ((end = items.next(&s, &escaped))) {
		// Empty items are passed over, so "a,,b" and "a,b," both give two entries. Blanks are not
		// trimmed and become part of the item.
		if (end > s) {
			size_t n = (size_t)(end - s);
			// The copy that removes escapes is needed only when the splitter saw a backslash;
			// otherwise the bytes are taken over as they are.
			char *item = escaped ? strmemdup_esc(s, n) : zelk_strmemdup(s, n);
			if (item && expand && *item == '~') {
				char *expanded = shell_expand(item);
				// The unexpanded copy is done with whether or not the expansion worked; a NULL
				// result is caught by the test just below.
				zelk_free(item);
				item = expanded;
			}
			if (!item)
				return no_memory();
			if (zelk_vector_size(v) >= max_entries) {
				// dropping a copy of an entry loses nothing; dropping a new one is worth
				// telling
				bool known = zelk_vector_contains(v, item);
				// contains needs the text, so the item is freed only after that search. From here
				// on it cannot enter the list, whatever the answer was.
				zelk_free(item);
				if (!known) {
					zelk_error_printf("%s: More than %d entries, ignoring overflow\n",
					                  "parse_stringlist_expand", max_entries);
					// Reaching the limit counts as success: the entries already in the list are
					// kept and the rest of the value is not read.
					return 0;
				}
			} else if (zelk_vector_add(v, item) < 0) {
				// The vector owns an item only once adding it has worked, so after a failure it
				// still has to be freed here.
				zelk_free(item);
				return no_memory();
			}
		}
	}
	return 0;
}

int parse_stringlist(const option *opt, const char *val, int)
{
	return parse_stringlist_expand(opt, val, 0, 1024);
}

// Writes the prefix in front of each comma-separated item and cuts the slashes at the item's end:
// "a/,b//" with '+' becomes "+a,+b". Escapes stay for the later split to resolve. The caller frees
// the result.
char *set_char_prefix(const char *val, char prefix)
{
	if (!val || !*val)
		return nullptr;
	// every ',' may grow by the prefix
	char *rules = static_cast<char *>(zelk_malloc(2 * strlen(val) + 2));
	if (!rules)
		return nullptr;
	// d is the write position. It never goes back below floor, which moves up to the start of each
	// item, so cutting slashes cannot eat into the prefix: the item "/" becomes the bare prefix.
	char *d = rules;
	*d++ = prefix;
	// trailing '/' are cut back to here at most: an escaped '/' stays, or its backslash would
	// escape the next ','
	char *floor = d;
	for (const char *s = val; *s; s++) {
		// An escape is copied as a pair, so an escaped comma is not taken for the end of an item
		// and gets no prefix behind it.
		if (*s == '\\') {
			*d++ = *s;
			// A backslash at the very end has been copied by now; reading on would take the
			// terminating NUL as its partner and run past the text.
			if (!s[1])
				break;
			*d++ = *++s;
			floor = d;
		} else if (*s == ',') {
			while (d > floor && d[-1] == '/')
				d--;
			*d++ = ',';
			*d++ = prefix;
			floor = d;
		} else {
			*d++ = *s;
		}
	}
	// The last item ends without a comma, so its slashes are cut here, just as the comma branch
	// does for the others.
	while (d > floor && d[-1] == '/')
		d--;
	*d = 0;
	return rules;
}

int parse_included_directories(const option *opt, const char *val, int)
{
	return directory_rules(opt, val, '+');
}

int parse_excluded_directories(const option *opt, const char *val, int)
{
	return directory_rules(opt, val, '-');
}

// Orders tag filters by name and then by attribute, ignoring ASCII case. A filter without an
// attribute comes before those of the same tag that have one, so "img" sorts before "img/src". The
// list is kept sorted and searched with this order, so it has to stay consistent.
int compare_tag(const void *a, const void *b)
{
	auto t1 = static_cast<const zelk_html_tag_filter *>(a);
	auto t2 = static_cast<const zelk_html_tag_filter *>(b);
	if (int n = zelk_strcasecmp_ascii(t1->name, t2->name))
		return n;
	if (!t1->attribute)
		return t2->attribute ? -1 : 0;
	if (!t2->attribute)
		return 1;
	return zelk_strcasecmp_ascii(t1->attribute, t2->attribute);
}

void tag_free(void *tag)
{
	// the texts share the pair's block
	zelk_free(tag);
}

// Adds one tag and attribute pair to the sorted list. The lengths are explicit because both texts
// are pieces of a longer value without a NUL of their own. NULL for attribute means none, which is
// not the same as an empty one.
int add_tag(zelk_vector *tags, const char *name, size_t name_length, const char *attribute,
            size_t attribute_length)
{
	// One block holds the record and behind it both texts, each with its NUL: for "a/href" that is
	// the record plus 2 and 5 bytes. This is why tag_free needs a single call and why the two
	// pointers must never be freed by themselves.
	size_t size = sizeof(zelk_html_tag_filter) + name_length + 1 + (attribute ? attribute_length + 1 : 0);
	auto tag = static_cast<zelk_html_tag_filter *>(zelk_malloc(size));
	if (!tag)
		return ZELK_E_NO_MEMORY;
	// tag + 1 is the first byte behind the record. Text needs no alignment, so it can start right
	// there.
	char *text = reinterpret_cast<char *>(tag + 1);
	tag->name = text;
	memcpy(text, name, name_length);
	text[name_length] = 0;
	tag->attribute = nullptr;
	if (attribute) {
		text += name_length + 1;
		memcpy(text, attribute, attribute_length);
		text[attribute_length] = 0;
		tag->attribute = text;
	}
	// A pair already in the list is dropped and counts as success. The lookup needs a complete
	// record to compare with, which is why it comes after the pair is built.
	if (zelk_vector_find(tags, tag) >= 0) {
		tag_free(tag);
		return 0;
	}
	// Plain adding would break the order that zelk_vector_find relies on, and later repeats could
	// slip through.
	if (zelk_vector_insert_sorted(tags, tag) < 0) {
		tag_free(tag);
		return ZELK_E_NO_MEMORY;
	}
	return 0;
}

// Reads items of the form tag or tag/attribute, separated by commas, and adds them to what is
// there; a missing or empty value drops the list. There are no escapes in this syntax, so
// strchrnul is enough.
int parse_taglist(const option *opt, const char *val, int)
{
	auto list = static_cast<zelk_vector **>(opt->target);
	if (!val || !*val) {
		zelk_vector_free(list);
		return 0;
	}
	zelk_vector *tags = list_of(list, compare_tag, tag_free);
	if (!tags)
		return no_memory();
	for (const char *s = val; *s;) {
		const char *end = strchrnul(s, ',');
		if (end > s) {
			// The first slash within the item splits it; memchr is bounded by end so that a slash
			// in a later item is not found. "img/data-500px" gives img and data-500px, "img/"
			// gives an empty attribute, and "img" gives none.
			auto slash = static_cast<const char *>(memchr(s, '/', (size_t)(end - s)));
			int rc = slash ? add_tag(tags, s, (size_t)(slash - s), slash + 1,
			                         (size_t)(end - slash - 1))
			               : add_tag(tags, s, (size_t)(end - s), nullptr, 0);
			if (rc < 0)
				return no_memory();
		}
		// Steps over the comma, or stays on the NUL so that the loop ends without reading past it.
		s = *end ? end + 1 : end;
	}
	return 0;
}

// 0 when name and value both match, ignoring ASCII case, and 1 otherwise. It never returns a
// negative number, so it says nothing about order and cannot serve for sorting or a search by
// halving.
int compare_zelk_http_param(const void *a, const void *b)
{
	auto p1 = static_cast<const zelk_http_header_param *>(a);
	auto p2 = static_cast<const zelk_http_header_param *>(b);
	return zelk_strcasecmp_ascii(p1->name, p2->name) || zelk_strcasecmp_ascii(p1->value, p2->value) ? 1
	                                                                                                : 0;
}

// Splits "Name: value" at the first colon and adds the pair. An empty value clears the list. A
// header without a name or a value is reported and skipped with result 0, so one bad line does not
// stop the start of the program.
int parse_header(const option *opt, const char *val, int)
{
	if (!val)
		return 0;
	auto list = static_cast<zelk_vector **>(opt->target);
	if (!*val) {
		zelk_vector_clear(*list);
		return 0;
	}
	const char *colon = strchr(val, ':');
	// A colon in the first place would mean an empty name. Colons further on belong to the value,
	// as only the first one splits.
	if (!colon || colon == val) {
		zelk_error_printf("Ignoring invalid header: %s\n", val);
		return 0;
	}
	const char *value = colon + 1;
	// Only blanks are skipped, so for "Accept: text/html" the value starts at the 't'. Blanks at
	// the end of the value are kept.
	while (*value == ' ')
		value++;
	if (!*value) {
		zelk_error_printf("No value in header (ignoring): %s\n", val);
		return 0;
	}
	zelk_vector *headers = list_of(list, compare_zelk_http_param, free_param);
	auto param = static_cast<zelk_http_header_param *>(zelk_malloc(sizeof(zelk_http_header_param)));
	// Both fields are assigned even when the first copy fails, so the release below never meets an
	// unset pointer. All failures are then handled in one place.
	if (param) {
		param->name = zelk_strmemdup(val, (size_t)(colon - val));
		param->value = zelk_strdup(value);
	}
	if (!headers || !param || !param->name || !param->value) {
		zelk_http_free_param(param);
		return no_memory();
	}
	// The comparator tells only equal from unequal, so the vector's binary search would miss
	// repeats: look at every pair.
	for (int i = 0; i < zelk_vector_size(headers); i++) {
		// Only an exact repeat is dropped. The same name with another value is kept as a further
		// header.
		if (!compare_zelk_http_param(param, zelk_vector_get(headers, i))) {
			zelk_http_free_param(param);
			return 0;
		}
	}
	if (zelk_vector_add(headers, param) < 0) {
		zelk_http_free_param(param);
		return no_memory();
	}
	return 0;
}

namespace
{

// A word of a value and what it stores.
struct word {
	// The texts are static literals, so the tables own nothing and can be compile-time constants.
	const char *text;
	int value;
};

// The value of the word that names val ignoring ASCII case, or -1.
template <size_t N> int word_value(const word (&words)[N], const char *val)
{
	for (const word &w : words)
		if (!zelk_strcasecmp_ascii(val, w.text))
			return w.value;
	// -1 can mean "no such word" only as long as no table stores a negative value. A table that
	// needs one needs another way to report a miss.
	return -1;
}

// 1 for a true word, 0 for a false one, -1 for any other text. "1" and "0" are exact.
int bool_word(const char *val)
{
	// NULL is an option given without a value, which switches it on. Empty text is something else:
	// it counts as false further down.
	if (!val)
		return 1;
	if (!strcmp(val, "1") || !zelk_strcasecmp_ascii(val, "y") || !zelk_strcasecmp_ascii(val, "yes") ||
	    !zelk_strcasecmp_ascii(val, "on"))
		return 1;
	if (!*val || !strcmp(val, "0") || !zelk_strcasecmp_ascii(val, "n") ||
	    !zelk_strcasecmp_ascii(val, "no") || !zelk_strcasecmp_ascii(val, "off"))
		return 0;
	return -1;
}

// The row of a long name; the table is sorted by a plain comparison.
const option *row_named(const char *name)
{
	// The table has to stay in strcmp order or the search by halving misses rows. Note that '-'
	// sorts before digits and letters: "http-user" comes before "http2".
	auto end = options + option_count;
	auto o = std::lower_bound(options, end, name, [](const option &a, const char *key) {
		return strcmp(a.long_name, key) < 0;
	});
	// lower_bound returns the first row that is not smaller, which may be another name or the end,
	// so the hit has to be confirmed. The end is tested first, as it must not be read.
	return o != end && !strcmp(o->long_name, name) ? o : nullptr;
}

// The first row here, in regex_types and in families is also what their parsers store for a
// missing value, so reordering these tables changes a default. The tables below families are
// searched by name only.
constexpr word cert_types[] = {
        {"PEM", ZELK_SSL_FORMAT_PEM}, {"DER", ZELK_SSL_FORMAT_DER}, {"ASN1", ZELK_SSL_FORMAT_DER}};
constexpr word regex_types[] = {{"posix", REGEX_TYPE_POSIX}, {"pcre", REGEX_TYPE_PCRE}};
constexpr word families[] = {
        {"none", ZELK_NET_FAMILY_ANY}, {"ipv4", ZELK_NET_FAMILY_IPV4}, {"ipv6", ZELK_NET_FAMILY_IPV6}};
constexpr word speed_types[] = {{"bytes", ZELK_REPORT_SPEED_BYTES}, {"bits", ZELK_REPORT_SPEED_BITS}};
constexpr word https_enforce_types[] = {
        {"hard", HTTPS_ENFORCE_HARD}, {"soft", HTTPS_ENFORCE_SOFT}, {"none", HTTPS_ENFORCE_NONE}};
// In this order: an item may abbreviate a word, and the first word it abbreviates counts.
constexpr word restrict_names[] = {
        {"unix", RESTRICT_NAMES_UNIX},           {"windows", RESTRICT_NAMES_WINDOWS},
        {"nocontrol", RESTRICT_NAMES_NOCONTROL}, {"ascii", RESTRICT_NAMES_ASCII},
        {"uppercase", RESTRICT_NAMES_UPPERCASE}, {"lowercase", RESTRICT_NAMES_LOWERCASE},
};

// Always returns -1, so that each error path of parse_restrict_names can print its own message and
// leave through this call.
int restrict_names_usage()
{
	zelk_error_printf("    use [none]|[unix|windows],[lowercase|uppercase],[nocontrol][,ascii].\n");
	return -1;
}

// Whether the first n bytes of text abbreviate word, ignoring ASCII case.
bool abbreviates(const char *text, size_t n, const char *word)
{
	// Any leading part counts, so "win" stands for "windows", while "windowsx" is longer than the
	// word and fails. With n = 0 the answer is true for every word; callers have to decide what an
	// empty text means.
	return n <= strlen(word) && !zelk_strncasecmp_ascii(text, word, n);
}

// Takes the address of the field so that it can clear it too; a later release then finds NULL
// instead of the freed block.
void stats_free(stats_args **stats)
{
	if (*stats) {
		free_text((*stats)->file);
		zelk_free(*stats);
		*stats = nullptr;
	}
}

// parse_plugin and parse_plugin_local: a failed load is reported with its reason.
int load_plugin(const char *val, plugin *(*load)(const char *, dl_error *))
{
	// With plugin loading switched off the option is accepted and ignored, and the command line or
	// configuration file stays valid.
	if (!plugin_loading_enabled)
		return 0;
	dl_error e;
	dl_error_init(&e);
	if (load(val, &e))
		return 0;
	// The message is read out of e, so it has to be printed before the next line resets e.
	zelk_error_printf("Plugin '%s' failed to load: %s\n", val, dl_error_get_msg(&e));
	dl_error_set(&e, nullptr);
	return -1;
}

} // namespace

// Stores a switch, turned round when invert is set for the "no-" form. An unknown word is refused
// and the field stays as it was.
int parse_bool(const option *opt, const char *val, int invert)
{
	// A row without a target, such as "iri", is kept for compatibility only. It accepts any value,
	// even one that is no boolean word.
	if (!opt->target)
		return 0;
	// The value and invert are combined as an exclusive or: "off" with invert set is 0 against 1,
	// so the switch goes on, and a bare option with invert is 1 against 1, so it goes off.
	int b = bool_word(val);
	if (b < 0) {
		zelk_error_printf("Invalid boolean value '%s'\n", val);
		return -1;
	}
	*static_cast<bool *>(opt->target) = (b != 0) != (invert != 0);
	return 0;
}

// A switch with a third state, which is why the target is an int32_t and not a bool. The word
// "quiet" has to be in small letters and wins over invert; everything else follows the rules of
// parse_bool.
int parse_check_certificate(const option *opt, const char *val, int invert)
{
	auto target = static_cast<int32_t *>(opt->target);
	if (val && !strcmp(val, "quiet")) {
		*target = CHECK_CERTIFICATE_QUIET;
		return 0;
	}
	int b = bool_word(val);
	if (b < 0) {
		zelk_error_printf("Invalid value '%s'\n", val);
		return -1;
	}
	*target = (b != 0) != (invert != 0) ? CHECK_CERTIFICATE_ON : CHECK_CERTIFICATE_OFF;
	return 0;
}

// One option that sets four fields. It overwrites what earlier options stored in them and is
// overwritten by later ones, so "mirror" followed by "level" keeps the given level.
int parse_mirror(const option *opt, const char *val, int invert)
{
	// parse_bool works out the value, including invert, and stores it; the fields below are
	// touched only when that succeeded.
	if (int rc = parse_bool(opt, val, invert))
		return rc;
	bool on = *static_cast<bool *>(opt->target);
	config.recursive = on;
	// 0 is also what parse_integer stores for "inf". Switching the mirror off puts back 5, the
	// default set in make_defaults, and not a level chosen earlier; the two numbers have to agree.
	config.level = on ? 0 : 5;
	config.timestamping = on;
	return 0;
}

int parse_local_db(const option *opt, const char *val, int invert)
{
	if (int rc = parse_bool(opt, val, invert))
		return rc;
	bool on = *static_cast<bool *>(opt->target);
	// Sets the switch of each of these stores both ways. Turning the option on therefore also
	// enables tls_resume and ocsp, which are off by default. A later option for one of them still
	// wins.
	config.tls_resume = config.ocsp = config.hpkp = config.hsts = config.cookies = on;
	return 0;
}

// Takes either a boolean word or a list. The words are tried first, so a host called "on" cannot
// be given this way. A missing value counts as true there, which means val is never NULL below
// this test.
int parse_proxy(const option *opt, const char *val, int invert)
{
	if (int b = bool_word(val); b >= 0) {
		*static_cast<bool *>(opt->target) = (b != 0) != (invert != 0);
		return 0;
	}
	// not a switch but a list of proxies, or with "no-" the hosts reached without one
	if (invert) {
		// With invert set, the list is stored as no_proxy and the proxy switch itself is left
		// alone.
		char *copy = zelk_strdup(val);
		if (!copy)
			return no_memory();
		free_text(config.no_proxy);
		config.no_proxy = copy;
		return 0;
	}
	// Hands the list to the parser in the row of "http-proxy", so both options store it the same
	// way. The result is used without a test for NULL, so a row of that name has to stay in the
	// table.
	const option *http_proxy = row_named("http-proxy");
	return http_proxy->parser(http_proxy, val, 0);
}

// Each letter of the value switches one option off, so "vc" clears verbose and clobber. The
// letters take effect one by one: with "vx" verbose is already off when the 'x' is refused.
int parse_n_option(const option *, const char *val, int)
{
	for (const char *p = val ? val : ""; *p; p++) {
		bool *flag;
		switch (*p) {
		case 'v': flag = &config.verbose; break;
		case 'c': flag = &config.clobber; break;
		case 'd': flag = &config.directories; break;
		case 'H': flag = &config.host_directories; break;
		case 'p': flag = &config.parent; break;
		default: zelk_error_printf("Unknown option '-n%c'\n", *p); return -1;
		}
		*flag = false;
		zelk_debug_printf("name=-n%c value=0\n", *p);
	}
	return 0;
}

int parse_cert_type(const option *opt, const char *val, int)
{
	// Several words may share a value: DER and ASN1 store the same format. The target is a char,
	// so the row must name a char field, unlike the int32_t fields of the other word parsers.
	int type = val ? word_value(cert_types, val) : cert_types[0].value;
	if (type < 0) {
		zelk_error_printf("Unknown cert type '%s'\n", val);
		return -1;
	}
	*static_cast<char *>(opt->target) = (char)type;
	return 0;
}

int parse_regex_type(const option *opt, const char *val, int)
{
	// A missing value selects the first row, posix. An unknown word leaves the field untouched,
	// since the store comes only after the test.
	int type = val ? word_value(regex_types, val) : regex_types[0].value;
	if (type < 0) {
		zelk_error_printf("Unsupported regex type '%s'\n", val);
		return -1;
	}
	*static_cast<char *>(opt->target) = (char)type;
	return 0;
}

int parse_prefer_family(const option *opt, const char *val, int)
{
	// "none" is a word of its own that stores the neutral family, so an earlier preference can be
	// taken back.
	int family = val ? word_value(families, val) : families[0].value;
	if (family < 0) {
		zelk_error_printf("Unknown address family '%s'\n", val);
		return -1;
	}
	*static_cast<int32_t *>(opt->target) = family;
	return 0;
}

int parse_report_speed_type(const option *opt, const char *val, int)
{
	// Unlike the parsers that fall back to their first table row, this one refuses a missing
	// value, and an empty one gets the same message.
	if (!val || !*val) {
		zelk_error_printf("Missing required type specifier\n");
		return -1;
	}
	int type = word_value(speed_types, val);
	if (type < 0) {
		zelk_error_printf("Invalid type specifier: %s\n", val);
		return -1;
	}
	*static_cast<int32_t *>(opt->target) = type;
	return 0;
}

int parse_https_enforce(const option *opt, const char *val, int)
{
	if (!val || !*val) {
		zelk_error_printf("Missing required type specifier\n");
		return -1;
	}
	// word_value wants the full word, so abbreviations that parse_restrict_names would take are
	// refused here.
	int type = word_value(https_enforce_types, val);
	if (type < 0) {
		zelk_error_printf("Invalid type specifier: %s\n", val);
		return -1;
	}
	*static_cast<int32_t *>(opt->target) = type;
	return 0;
}

// Accepts none, bar and dot, the last two with settings after a colon. "dot" is reported and
// accepted without touching the field, so the type chosen before stays in force.
int parse_progress_type(const option *opt, const char *val, int)
{
	if (!val || !*val) {
		zelk_error_printf("Empty progress type\n");
		return -1;
	}
	if (!zelk_strcasecmp_ascii(val, "none")) {
		*static_cast<char *>(opt->target) = PROGRESS_TYPE_NONE;
		return 0;
	}
	// Once three letters have matched, val[3] is either the NUL or a real character, so it can be
	// read. The test keeps a word such as "bars" from passing as "bar".
	if (!zelk_strncasecmp_ascii(val, "bar", 3) && (!val[3] || val[3] == ':')) {
		*static_cast<char *>(opt->target) = PROGRESS_TYPE_BAR;
		// what else may follow the colon is accepted and ignored
		if (val[3] == ':' && (!zelk_strncasecmp_ascii(val + 4, "force", 5) ||
		                      !zelk_strncasecmp_ascii(val + 4, "noscroll:force", 14)))
			config.force_progress = true;
		return 0;
	}
	if (!zelk_strncasecmp_ascii(val, "dot", 3) && (!val[3] || val[3] == ':')) {
		zelk_info_printf("Progress type '%s' ignored. It is not implemented yet\n", val);
		return 0;
	}
	zelk_error_printf("Unknown progress type '%s'\n", val);
	return -1;
}

// Builds a bit set from a comma-separated list. It replaces the former set instead of adding to
// it, and is stored only when every item and the combination as a whole are accepted.
int parse_restrict_names(const option *opt, const char *val, int)
{
	if (!val || !*val) {
		zelk_error_printf("Missing restrict-file-name type\n");
		return restrict_names_usage();
	}
	int bits = RESTRICT_NAMES_NONE;
	// "none" is recognised only as the whole value. Inside a list it is looked up like any item,
	// matches no word and is refused.
	if (zelk_strcasecmp_ascii(val, "none")) {
		for (const char *s = val; *s;) {
			const char *end = strchrnul(s, ',');
			// An empty item has to be skipped here, as it would count as an abbreviation of the
			// first word.
			if (size_t n = (size_t)(end - s)) {
				const word *match = nullptr;
				// The first match decides, so the order of the table settles short forms: "u"
				// means unix, and uppercase needs at least "up".
				for (const word &w : restrict_names)
					if (abbreviates(s, n, w.text)) {
						match = &w;
						break;
					}
				if (!match) {
					zelk_error_printf("Unknown restrict-file-name type '%s'\n", val);
					return restrict_names_usage();
				}
				bits |= match->value;
			}
			s = *end ? end + 1 : end;
		}
	}
	// These pairs exclude each other, and the test has to wait for the whole list, since the two
	// may stand anywhere in it: "unix,ascii,windows" is refused although each word is known.
	if ((bits & RESTRICT_NAMES_UNIX) && (bits & RESTRICT_NAMES_WINDOWS)) {
		zelk_error_printf("Restrict file names to either 'unix' or 'windows'\n");
		return restrict_names_usage();
	}
	if ((bits & RESTRICT_NAMES_UPPERCASE) && (bits & RESTRICT_NAMES_LOWERCASE)) {
		zelk_error_printf("Restrict file names to either 'uppercase' or 'lowercase'\n");
		return restrict_names_usage();
	}
	*static_cast<int32_t *>(opt->target) = bits;
	return 0;
}

// Without a value the option selects strippath, or off when inverted. The inverted form with a
// value is refused, as the two would contradict each other.
int parse_download_attr(const option *opt, const char *val, int invert)
{
	auto target = static_cast<char *>(opt->target);
	if (!val) {
		*target = invert ? DOWNLOAD_ATTR_OFF : DOWNLOAD_ATTR_STRIPPATH;
		return 0;
	}
	if (invert) {
		zelk_error_printf("Disallowed Value for --no-download-attr: %s\n", val);
		return -1;
	}
	if (!zelk_strcasecmp_ascii(val, "strippath"))
		*target = DOWNLOAD_ATTR_STRIPPATH;
	else if (!zelk_strcasecmp_ascii(val, "usepath"))
		*target = DOWNLOAD_ATTR_USEPATH;
	else {
		zelk_error_printf("Invalid value for --download-attr: %s\n", val);
		return -1;
	}
	return 0;
}

// Keeps the choice in two forms: the names in the list at the target and their numeric codes, in
// the order given, in compression_methods. Unlike other lists a new value replaces the old one.
// Without a value the option only switches compression on or off.
int parse_compression(const option *opt, const char *val, int invert)
{
	auto names = static_cast<zelk_vector **>(opt->target);
	if (!val) {
		// Switching off drops the list and the codes as well. The plain form without a value keeps
		// both, so it brings an earlier choice back into use unless that was dropped.
		if (invert) {
			zelk_vector_free(names);
			config.compression_methods_count = 0;
		}
		config.no_compression = invert;
		return 0;
	}
	if (invert)
		return -1;
	// The names and the count have to be reset together, as the codes describe those names.
	// Without this, parse_stringlist_expand would add to the old list and old names would be found
	// again as duplicates.
	zelk_vector_free(names);
	config.compression_methods_count = 0;
	if (int rc = parse_stringlist_expand(opt, val, 0, 16))
		return rc;
	config.no_compression = false;
	int32_t *methods = config.compression_methods;
	int32_t &count = config.compression_methods_count;
	for (int i = 0; i < zelk_vector_size(*names); i++) {
		auto name = static_cast<const char *>(zelk_vector_get(*names, i));
		int type = zelk_content_encoding_by_name(name);
		if (type < 0) {
			zelk_error_printf("Compression type '%s' not supported\n", name);
			return -1;
		}
		// Compares the codes and not the texts, so two spellings that map to the same coding count
		// as one.
		if (std::find(methods, methods + count, type) != methods + count) {
			zelk_error_printf("Duplicate type '%s'", name);
			return -1;
		}
		// This coding has a name that the lookup knows, but it cannot be decoded here. It is
		// refused with a message of its own, apart from unknown names.
		if (type == ZELK_CONTENT_ENCODING_LZIP) {
			zelk_error_printf("Lib for type %s not built", zelk_content_encoding_to_name(type));
			return -1;
		}
		// each coding once, lzip never: the nine slots cannot fill up
		if (count < (int32_t)(sizeof(config.compression_methods) / sizeof(*methods)))
			methods[count++] = type;
	}
	return 0;
}

// Takes FILE or FORMAT:FILE. The format may be shortened, so "csv:out.csv" and "c:out.csv" mean
// the same, and without one it is the human form. The inverted option or a missing value drops the
// setting.
int parse_stats(const option *opt, const char *val, int invert)
{
	auto stats = static_cast<stats_args **>(opt->target);
	if (invert || !val) {
		stats_free(stats);
		return 0;
	}
	// everything is checked and made before the record changes: a failure leaves it as it was
	int format = STATS_FORMAT_HUMAN;
	const char *name = val;
	// The first colon always ends a format, so a file name that holds one needs a format in front:
	// "human:a:b" writes to "a:b". With nothing before the colon the abbreviation test succeeds at
	// once and gives the human form.
	if (const char *colon = strchr(val, ':')) {
		size_t n = (size_t)(colon - val);
		if (abbreviates(val, n, "human"))
			format = STATS_FORMAT_HUMAN;
		else if (abbreviates(val, n, "csv"))
			format = STATS_FORMAT_CSV;
		else {
			zelk_error_printf("Unknown stats format '%s'\n", val);
			return -1;
		}
		name = colon + 1;
	}
	char *file = shell_expand(name);
	if (!file)
		return no_memory();
	// The block is allocated on first use and kept afterwards, so a repeated option changes its
	// contents and not its address. It comes zeroed, which means the old file name released below
	// is NULL the first time.
	if (!*stats && !(*stats = static_cast<stats_args *>(zelk_calloc(1, sizeof(stats_args))))) {
		zelk_free(file);
		return no_memory();
	}
	free_text((*stats)->file);
	(*stats)->file = file;
	(*stats)->format = format;
	return 0;
}

// Looks the plugin up by name, while parse_plugin_local takes a path. Only the loader function
// handed over differs.
int parse_plugin(const option *, const char *val, int)
{
	return load_plugin(val, plugin_db_load_from_name);
}

int parse_plugin_local(const option *, const char *val, int)
{
	return load_plugin(val, plugin_db_load_from_path);
}

int parse_plugin_dirs(const option *, const char *val, int)
{
	if (!plugin_loading_enabled)
		return 0;
	// Clearing first makes the option replace the search paths. They are used by later lookups, so
	// this option has to come before the plugin options that depend on it.
	plugin_db_clear_search_paths();
	plugin_db_add_search_paths(val, ',');
	return 0;
}

// Hands the text on unchanged; taking it apart is the job of plugin_db_forward_option. A negative
// result from there comes with a message in e, which is printed before e is reset.
int parse_plugin_option(const option *, const char *val, int)
{
	if (!plugin_loading_enabled)
		return 0;
	dl_error e;
	dl_error_init(&e);
	if (plugin_db_forward_option(val, &e) >= 0)
		return 0;
	zelk_error_printf("%s\n", dl_error_get_msg(&e));
	dl_error_set(&e, nullptr);
	return -1;
}
