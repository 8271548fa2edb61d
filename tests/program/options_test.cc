// The option table, the configuration record and the value parsers, on the real record.
#include "options.h"

#include "log_capture.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace
{

using zelk_test::log_capture;
using zelk_test::temp_dir;

const option *row(const char *name)
{
	for (const option &o : options)
		if (!strcmp(o.long_name, name))
			return &o;
	ADD_FAILURE() << "no row " << name;
	return nullptr;
}

// Each case starts on the defaults with owned texts, HOME a fresh directory.
class options_test : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		const char *home = getenv("HOME");
		saved_home_ = home ? home : "";
		had_home_ = home != nullptr;
		setenv("HOME", home_.path().c_str(), 1);
		config_release();
		ASSERT_EQ(config_copy_defaults(), 0);
	}
	void TearDown() override
	{
		config_release();
		if (had_home_)
			setenv("HOME", saved_home_.c_str(), 1);
		else
			unsetenv("HOME");
	}

	temp_dir home_;
	std::string saved_home_;
	bool had_home_ = false;
};

// ---- the table ----

TEST(option_table, sorted_and_found_by_both_searches)
{
	for (int i = 1; i < option_count; i++) {
		EXPECT_LT(strcmp(options[i - 1].long_name, options[i].long_name), 0) << options[i].long_name;
		EXPECT_LT(zelk_strcasecmp_ascii(options[i - 1].long_name, options[i].long_name), 0)
		        << options[i].long_name;
	}
	for (const option &o : options) {
		auto plain = [](const void *key, const void *elem) {
			return strcmp(static_cast<const char *>(key),
			              static_cast<const option *>(elem)->long_name);
		};
		auto nocase = [](const void *key, const void *elem) {
			return zelk_strcasecmp_ascii(static_cast<const char *>(key),
			                             static_cast<const option *>(elem)->long_name);
		};
		EXPECT_EQ(bsearch(o.long_name, options, option_count, sizeof(option), plain), &o);
		std::string upper = o.long_name;
		for (char &c : upper)
			c = (char)toupper((unsigned char)c);
		EXPECT_EQ(bsearch(upper.c_str(), options, option_count, sizeof(option), nocase), &o);
	}
}

TEST(option_table, names_letters_and_targets)
{
	size_t longest = 0;
	std::set<char> letters;
	std::set<std::string> no_target;
	for (const option &o : options) {
		size_t n = strnlen(o.long_name, sizeof(o.long_name));
		ASSERT_LT(n, sizeof(o.long_name));
		longest = std::max(longest, n);
		for (size_t i = 0; i < n; i++)
			EXPECT_TRUE(islower((unsigned char)o.long_name[i]) ||
			            isdigit((unsigned char)o.long_name[i]) || o.long_name[i] == '-')
			        << o.long_name;
		if (o.short_name) {
			EXPECT_TRUE(isalnum((unsigned char)o.short_name)) << o.long_name;
			EXPECT_TRUE(letters.insert(o.short_name).second) << o.long_name;
		}
		if (!o.target)
			no_target.insert(o.long_name);
		EXPECT_NE(o.parser, nullptr) << o.long_name;
	}
	EXPECT_EQ(longest, 21u);
	EXPECT_EQ(letters.size(), 39u);
	EXPECT_EQ(no_target, (std::set<std::string>{"execute", "help", "iri", "list-plugins", "local-plugin",
	                                            "n", "plugin", "plugin-dirs", "plugin-help", "plugin-opt",
	                                            "timeout", "version"}));
	EXPECT_EQ(row("n")->short_name, 'n');
	EXPECT_EQ(row("continue")->short_name, 'c');
	EXPECT_EQ(row("continue")->target, &config.continue_download);
	EXPECT_EQ(row("config")->target, &config.user_config);
	EXPECT_EQ(row("timeout")->parser, parse_timeout);
}

TEST(option_table, args)
{
	const std::set<std::string> none = {"help", "version", "list-plugins", "plugin-help"};
	const std::set<option_parser> boolean_like = {parse_bool,        parse_check_certificate,
	                                              parse_compression, parse_download_attr,
	                                              parse_local_db,    parse_mirror,
	                                              parse_proxy};
	for (const option &o : options) {
		int expected = none.count(o.long_name) ? 0 : boolean_like.count(o.parser) ? -1 : 1;
		EXPECT_EQ(o.args, expected) << o.long_name;
	}
}

TEST(option_table, help_lines)
{
	int lines[5] = {};
	for (const option &o : options) {
		int n = 0;
		while (n < 4 && o.help[n])
			n++;
		for (int i = n; i < 4; i++)
			EXPECT_EQ(o.help[i], nullptr) << o.long_name;
		lines[n]++;
		for (int i = 0; i < n; i++) {
			size_t len = strlen(o.help[i]);
			EXPECT_TRUE(len > 1 && o.help[i][len - 1] == '\n' && !strchr(o.help[i], '\n')[1])
			        << o.long_name;
		}
	}
	EXPECT_EQ(lines[0], 0);
	EXPECT_EQ(lines[1], 88);
	EXPECT_EQ(lines[2], 89);
	EXPECT_EQ(lines[3], 10);
	EXPECT_EQ(lines[4], 2);

	struct quoted {
		const char *name;
		std::vector<std::string> help;
	} cases[] = {
	        {"accept", {"Comma-separated list of file name suffixes or\n", "patterns.\n"}},
	        {"use-server-timestamps",
	         {"Set local file's timestamp to server's timestamp.\n", "(default: on)\n"}},
	        {"stats-dns",
	         {"Print DNS stats. (default: off)\n", "Additional format supported:\n",
	          "--stats-dns=[FORMAT:]FILE\n"}},
	        {"stats-ocsp",
	         {"Print OCSP stats. (default: off)\n", "Additional format supported:\n",
	          "--stats-ocsp=[FORMAT:]FILE\n"}},
	        {"stats-server",
	         {"Print server stats. (default: off)\n", "Additional format supported:\n",
	          "--stats-server=[FORMAT:]FILE\n"}},
	        {"stats-site",
	         {"Print site stats. (default: off)\n", "Additional format supported:\n",
	          "--stats-site=[FORMAT:]FILE\n"}},
	        {"stats-tls",
	         {"Print TLS stats. (default: off)\n", "Additional format supported:\n",
	          "--stats-tls=[FORMAT:]FILE\n"}},
	        {"https-enforce",
	         {"Use secure HTTPS instead of HTTP. Legal types are\n", "'hard', 'soft' and 'none'.\n",
	          "If --https-only is enabled,\n", "this option has no effect. (default: none)\n"}},
	        {"plugin-opt",
	         {"Forward an option to a loaded plugin.\n", "The option should be in format:\n",
	          "<plugin_name>.<option>[=value]\n"}},
	};
	for (const quoted &c : cases) {
		const option *o = row(c.name);
		std::vector<std::string> got;
		for (const char *line : o->help)
			if (line)
				got.push_back(line);
		EXPECT_EQ(got, c.help) << c.name;
	}
	// nothing reads these: their help says so
	for (const char *name :
	     {"hsts-preload", "hsts-preload-file", "dane", "egd-file", "random-file", "strict-comments"})
		EXPECT_NE(strstr(row(name)->help[0], "no effect"), nullptr) << name;
}

TEST(option_table, sections)
{
	const std::vector<std::string> sections[6] = {
	        {"append-output",  "background",    "base",         "config",      "debug",
	         "execute",        "force-atom",    "force-css",    "force-html",  "force-metalink",
	         "force-rss",      "force-sitemap", "fsync-policy", "help",        "hyperlink",
	         "input-encoding", "input-file",    "local-db",     "output-file", "quiet",
	         "stats-dns",      "stats-ocsp",    "stats-server", "stats-site",  "stats-tls",
	         "unlink",         "verbose",       "version"},
	        {"accept",
	         "accept-regex",
	         "ask-password",
	         "backups",
	         "bind-address",
	         "bind-interface",
	         "body-data",
	         "body-file",
	         "cache",
	         "chunk-size",
	         "clobber",
	         "connect-timeout",
	         "content-on-error",
	         "continue",
	         "convert-file-only",
	         "convert-links",
	         "cut-file-get-vars",
	         "cut-url-get-vars",
	         "delete-after",
	         "dns-cache",
	         "dns-cache-preload",
	         "dns-timeout",
	         "domains",
	         "download-attr",
	         "exclude-directories",
	         "exclude-domains",
	         "filter-mime-type",
	         "filter-urls",
	         "follow-sitemaps",
	         "follow-tags",
	         "force-progress",
	         "http2-request-window",
	         "if-modified-since",
	         "ignore-case",
	         "ignore-length",
	         "ignore-tags",
	         "include-directories",
	         "inet4-only",
	         "inet6-only",
	         "iri",
	         "keep-extension",
	         "level",
	         "local-encoding",
	         "max-redirect",
	         "max-threads",
	         "mirror",
	         "netrc",
	         "output-document",
	         "page-requisites",
	         "parent",
	         "password",
	         "post-data",
	         "post-file",
	         "prefer-family",
	         "progress",
	         "proxy",
	         "random-wait",
	         "read-timeout",
	         "recursive",
	         "regex-type",
	         "reject",
	         "reject-regex",
	         "remote-encoding",
	         "report-speed",
	         "restrict-file-names",
	         "retry-on-http-error",
	         "robots",
	         "save-content-on",
	         "server-response",
	         "show-progress",
	         "span-hosts",
	         "spider",
	         "start-pos",
	         "strict-comments",
	         "tcp-fastopen",
	         "timeout",
	         "timestamping",
	         "tries",
	         "trust-server-names",
	         "use-askpass",
	         "use-server-timestamps",
	         "user",
	         "wait",
	         "waitretry",
	         "xattr"},
	        {"adjust-extension",
	         "auth-no-challenge",
	         "backup-converted",
	         "compression",
	         "content-disposition",
	         "cookie-suffixes",
	         "cookies",
	         "default-http-port",
	         "default-https-port",
	         "default-page",
	         "header",
	         "html-extension",
	         "http-keep-alive",
	         "http-password",
	         "http-proxy",
	         "http-proxy-password",
	         "http-proxy-user",
	         "http-user",
	         "keep-session-cookies",
	         "limit-rate",
	         "load-cookies",
	         "metalink",
	         "method",
	         "netrc-file",
	         "quota",
	         "referer",
	         "retry-connrefused",
	         "save-cookies",
	         "save-headers",
	         "user-agent"},
	        {"ca-certificate",
	         "ca-directory",
	         "certificate",
	         "certificate-type",
	         "check-certificate",
	         "check-hostname",
	         "crl-file",
	         "dane",
	         "egd-file",
	         "hpkp",
	         "hpkp-file",
	         "hsts",
	         "hsts-file",
	         "hsts-preload",
	         "hsts-preload-file",
	         "http2",
	         "http2-only",
	         "https-enforce",
	         "https-only",
	         "https-proxy",
	         "ocsp",
	         "ocsp-date",
	         "ocsp-file",
	         "ocsp-nonce",
	         "ocsp-server",
	         "ocsp-stapling",
	         "private-key",
	         "private-key-type",
	         "random-file",
	         "secure-protocol",
	         "tls-false-start",
	         "tls-resume",
	         "tls-session-file"},
	        {"cut-dirs", "directories", "directory-prefix", "force-directories", "host-directories",
	         "protocol-directories"},
	        {"list-plugins", "local-plugin", "plugin", "plugin-dirs", "plugin-help", "plugin-opt"},
	};
	std::vector<std::string> got[6];
	for (const option &o : options) {
		ASSERT_TRUE(o.section >= SECTION_STARTUP && o.section <= SECTION_PLUGIN) << o.long_name;
		if (o.short_name != 'n')
			got[o.section].push_back(o.long_name);
	}
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(got[i], sections[i]) << "section " << i;
}

// ---- the record ----

TEST_F(options_test, defaults)
{
	EXPECT_EQ(config.max_threads, 5);
	EXPECT_EQ(config.tries, 20);
	EXPECT_EQ(config.level, 5);
	EXPECT_EQ(config.max_redirect, 20);
	EXPECT_EQ(config.http2_request_window, 30);
	EXPECT_EQ(config.read_timeout, 900000);
	EXPECT_EQ(config.connect_timeout, -1);
	EXPECT_EQ(config.dns_timeout, -1);
	EXPECT_EQ(config.waitretry, 10000);
	EXPECT_EQ(config.wait, 0);
	EXPECT_EQ(config.restrict_file_names, RESTRICT_NAMES_WINDOWS);
	EXPECT_EQ(config.progress, PROGRESS_TYPE_BAR);
	EXPECT_EQ(config.default_http_port, 80);
	EXPECT_EQ(config.default_https_port, 443);
	EXPECT_EQ(config.check_certificate, CHECK_CERTIFICATE_ON);
	EXPECT_TRUE(config.verbose);
	EXPECT_FALSE(config.quiet);
	EXPECT_FALSE(config.ocsp);
	EXPECT_FALSE(config.tcp_fastopen);
	EXPECT_FALSE(config.tls_resume);
	EXPECT_TRUE(config.tls_false_start && config.robots && config.parent && config.clobber &&
	            config.cookies);
	EXPECT_STREQ(config.user_agent, "Zelk/2.2.1");
	EXPECT_STREQ(config.secure_protocol, "AUTO");
	EXPECT_STREQ(config.ca_certificate, "system");
	EXPECT_STREQ(config.ca_directory, "system");
	EXPECT_STREQ(config.default_page, "index.html");
	EXPECT_TRUE(zelk_match_tail(config.system_config, "/zelk2rc"));
	EXPECT_EQ(config.accept, nullptr);
	EXPECT_EQ(config.user_config, nullptr);
	EXPECT_EQ(config.chunk_size, 0);
}

TEST_F(options_test, shared_fields)
{
	EXPECT_EQ(row("html-extension")->target, &config.adjust_extension);
	EXPECT_EQ(row("adjust-extension")->target, &config.adjust_extension);
	EXPECT_EQ(row("show-progress")->target, &config.force_progress);
	EXPECT_EQ(row("force-progress")->target, &config.force_progress);
	EXPECT_EQ(row("include-directories")->target, &config.directory_filters);
	EXPECT_EQ(row("exclude-directories")->target, &config.directory_filters);
}

TEST(config_record_routines, copies_are_owned_and_release_restores_the_defaults)
{
	config_release();
	const char *literal = config.user_agent;
	ASSERT_EQ(config_copy_defaults(), 0);
	EXPECT_NE(config.user_agent, literal);
	EXPECT_STREQ(config.user_agent, "Zelk/2.2.1");
	// the record's owned texts, lists and statistics records all go (LSan checks)
	config.referer = zelk_strdup("r");
	config.accept = zelk_vector_create(8, nullptr);
	zelk_vector_set_destructor(config.accept, zelk_free);
	zelk_vector_add(config.accept, zelk_strdup("x"));
	config.stats_dns = static_cast<stats_args *>(zelk_calloc(1, sizeof(stats_args)));
	config.stats_dns->file = zelk_strdup("f");
	config.tries = 3;
	config_release();
	EXPECT_EQ(config.user_agent, literal);
	EXPECT_EQ(config.referer, nullptr);
	EXPECT_EQ(config.accept, nullptr);
	EXPECT_EQ(config.stats_dns, nullptr);
	EXPECT_EQ(config.tries, 20);
	// releasing the static defaults frees nothing
	config_release();
}

// ---- parsers of later changes ----

TEST_F(options_test, stand_ins_refuse)
{
	for (const char *name : {"recursive",
	                         "check-certificate",
	                         "mirror",
	                         "local-db",
	                         "proxy",
	                         "n",
	                         "certificate-type",
	                         "regex-type",
	                         "prefer-family",
	                         "report-speed",
	                         "https-enforce",
	                         "progress",
	                         "restrict-file-names",
	                         "download-attr",
	                         "compression",
	                         "stats-dns",
	                         "plugin",
	                         "local-plugin",
	                         "plugin-dirs",
	                         "plugin-opt",
	                         "execute",
	                         "help",
	                         "version",
	                         "list-plugins",
	                         "plugin-help"}) {
		SCOPED_TRACE(name);
		log_capture log;
		const option *o = row(name);
		EXPECT_LT(o->parser(o, "on", 0), 0);
		EXPECT_EQ(log.errors(), std::string("Option '") + name + "' is not available yet\n");
	}
	EXPECT_TRUE(config.robots);
	EXPECT_EQ(config.progress, PROGRESS_TYPE_BAR);
}

} // namespace
