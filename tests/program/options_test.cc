// The option table, the configuration record and the value parsers, on the real record.
#include "options.h"

#include "failmalloc.h"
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
	// releasing the static defaults frees nothing, nor does a parser replacing one
	config_release();
	const option *o = row("user-agent");
	ASSERT_EQ(o->parser(o, "a", 0), 0);
	EXPECT_STREQ(config.user_agent, "a");
	config_release();
	EXPECT_EQ(config.user_agent, literal);
}

// ---- value parsers ----

std::string join(const zelk_vector *v, std::string (*item)(const void *))
{
	if (!v)
		return "(null)";
	std::string s;
	for (int i = 0; i < zelk_vector_size(v); i++)
		s += (i ? "|" : "") + item(zelk_vector_get(v, i));
	return s;
}

// The field a row writes, as text.
std::string field(const option *o)
{
	option_parser p = o->parser;
	if (!o->target && p == parse_timeout)
		return std::to_string(config.read_timeout) + "," + std::to_string(config.dns_timeout) + "," +
		       std::to_string(config.connect_timeout);
	if (p == parse_integer || p == parse_timeout)
		return std::to_string(*static_cast<int32_t *>(o->target));
	if (p == parse_uint16)
		return std::to_string(*static_cast<uint16_t *>(o->target));
	if (p == parse_numbytes)
		return std::to_string(*static_cast<int64_t *>(o->target));
	if (p == parse_string || p == parse_filename) {
		const char *s = *static_cast<const char **>(o->target);
		return s ? s : "(null)";
	}
	const zelk_vector *v = *static_cast<zelk_vector **>(o->target);
	if (p == parse_taglist)
		return join(v, [](const void *e) {
			auto t = static_cast<const zelk_html_tag_filter *>(e);
			return std::string(t->name) + (t->attribute ? std::string("/") + t->attribute : "");
		});
	if (p == parse_header)
		return join(v, [](const void *e) {
			auto h = static_cast<const zelk_http_header_param *>(e);
			return std::string(h->name) + ": " + h->value;
		});
	return join(v, [](const void *e) { return std::string(static_cast<const char *>(e)); });
}

struct step {
	const char *row;
	const char *value;
	int invert = 0;
};

struct parse_case {
	const char *title;
	std::vector<step> steps;
	int result;         // of the last step: 0, or negative
	const char *field;  // the last step's field afterwards
	const char *errors; // all that the error logger got
};

const parse_case parse_cases[] = {
        // integers and ports
        {"integer", {{"tries", "3"}}, 0, "3", ""},
        {"integer stops at the first other character", {{"tries", " -7x"}}, 0, "-7", ""},
        {"integer without digits is 0", {{"level", "inf"}}, 0, "0", ""},
        {"integer NULL is 0", {{"tries", nullptr}}, 0, "0", ""},
        {"integer ignores the invert flag", {{"tries", "3", 1}}, 0, "3", ""},
        {"integer clamps high", {{"max-threads", "99999999999"}}, 0, "2147483647", ""},
        {"integer clamps low", {{"cut-dirs", "-99999999999999999999999"}}, 0, "-2147483648", ""},
        {"port", {{"default-http-port", "8080"}}, 0, "8080", ""},
        {"port at the top", {{"default-https-port", "65535"}}, 0, "65535", ""},
        {"port above the range",
         {{"default-http-port", "65536"}},
         -1,
         "80",
         "Value out of range (0-65535): 65536\n"},
        {"port below the range",
         {{"default-http-port", "-1"}},
         -1,
         "80",
         "Value out of range (0-65535): -1\n"},
        {"port far above",
         {{"default-http-port", "4294967376"}},
         -1,
         "80",
         "Value out of range (0-65535): 4294967376\n"},
        // time-outs
        {"seconds", {{"read-timeout", "123"}}, 0, "123000", ""},
        {"plus sign", {{"read-timeout", "+123"}}, 0, "123000", ""},
        {"fraction", {{"read-timeout", "60.2"}}, 0, "60200", ""},
        {"hours", {{"wait", "1.5h"}}, 0, "5400000", ""},
        {"days", {{"wait", "2d"}}, 0, "172800000", ""},
        {"minutes in upper case", {{"wait", "2M"}}, 0, "120000", ""},
        {"minus one", {{"read-timeout", "-1"}}, 0, "-1", ""},
        {"zero", {{"read-timeout", "0"}}, 0, "-1", ""},
        {"inf", {{"read-timeout", "inf"}}, 0, "-1", ""},
        {"INFINITY", {{"waitretry", "INFINITY"}}, 0, "-1", ""},
        {"no digits", {{"read-timeout", "abc"}}, 0, "-1", ""},
        {"negative with a unit", {{"read-timeout", "-5x"}}, 0, "-1", ""},
        {"bad unit", {{"read-timeout", "5x"}}, -1, "900000", "Invalid time specifier in '5x'\n"},
        {"under a millisecond stays a limit", {{"connect-timeout", "0.0001"}}, 0, "1", ""},
        {"beyond the range", {{"read-timeout", "100d"}}, 0, "2147483647", ""},
        {"timeout sets all three", {{"timeout", "2"}}, 0, "2000,2000,2000", ""},
        {"timeout inf", {{"read-timeout", "5"}, {"timeout", "inf"}}, 0, "-1,-1,-1", ""},
        // byte counts
        {"kibibytes", {{"chunk-size", "1.5k"}}, 0, "1536", ""},
        {"mebibytes", {{"quota", "2M"}}, 0, "2097152", ""},
        {"truncated", {{"quota", "0.1k"}}, 0, "102", ""},
        {"after the unit", {{"limit-rate", "10kb"}}, 0, "10240", ""},
        {"inf is off", {{"quota", "5"}, {"quota", "inf"}}, 0, "0", ""},
        {"at the top", {{"start-pos", "8388608t"}}, 0, "9223372036854775807", ""},
        {"NULL changes nothing", {{"quota", "5"}, {"quota", nullptr}}, 0, "5", ""},
        {"negative", {{"quota", "5"}, {"quota", "-1"}}, -1, "5", "Invalid byte specifier: -1\n"},
        {"blank before the unit", {{"quota", "10 k"}}, -1, "0", "Invalid byte specifier: 10 k\n"},
        {"no number", {{"quota", "k"}}, -1, "0", "Invalid byte specifier: k\n"},
        {"unknown unit", {{"quota", "3p"}}, -1, "0", "Invalid byte specifier: 3p\n"},
        // texts
        {"text", {{"user-agent", "hello4"}}, 0, "hello4", ""},
        {"text replaced", {{"user-agent", "a"}, {"user-agent", "b"}}, 0, "b", ""},
        {"text reset", {{"user-agent", nullptr}}, 0, "(null)", ""},
        {"empty text", {{"referer", ""}}, 0, "", ""},
        {"file name without tilde", {{"hsts-file", "a~b"}}, 0, "a~b", ""},
        {"file name of an unknown user", {{"crl-file", "~no-such-user-zz/x"}}, 0, "~no-such-user-zz/x", ""},
        {"file name reset", {{"hsts-file", "x"}, {"hsts-file", nullptr}}, 0, "(null)", ""},
        // lists
        {"list with an escaped separator", {{"accept", "a\\,b,,c"}}, 0, "a,b|c", ""},
        {"lists accumulate", {{"accept", "a\\,b,,c"}, {"accept", "d"}}, 0, "a,b|c|d", ""},
        {"empty value frees the list", {{"accept", "a,b"}, {"accept", ""}}, 0, "(null)", ""},
        {"NULL frees the list", {{"reject", "a"}, {"reject", nullptr}}, 0, "(null)", ""},
        {"escapes", {{"domains", "a\\\\b,c\\d,\\,,x\\"}}, 0, "a\\b|cd|,|x", ""},
        {"escaped backslash before a separator", {{"domains", "a\\\\,b"}}, 0, "a\\|b", ""},
        {"separators only", {{"exclude-domains", ",,,"}}, 0, "", ""},
        {"no tilde expansion", {{"filter-mime-type", "~/x"}}, 0, "~/x", ""},
        // directory rules
        {"include and exclude share a list",
         {{"include-directories", "/a/,/b"}, {"exclude-directories", "/c//"}},
         0,
         "+/a|+/b|-/c",
         ""},
        {"an empty value clears both kinds",
         {{"include-directories", "/a/,/b"}, {"exclude-directories", "/c//"}, {"exclude-directories", ""}},
         0,
         "(null)",
         ""},
        {"trailing slashes", {{"include-directories", "a/,b//"}}, 0, "+a|+b", ""},
        {"rule ending in a backslash", {{"include-directories", "a\\"}}, 0, "+a", ""},
        {"rule of commas only", {{"exclude-directories", ",,,"}}, 0, "-|-|-|-", ""},
        {"escaped slash stays", {{"include-directories", "a\\/,b"}}, 0, "+a/|+b", ""},
        {"escaped comma", {{"include-directories", "a\\,b/"}}, 0, "+a,b", ""},
        // tags
        {"tags sorted without repeats",
         {{"follow-tags", "img/data-src,IMG/data-src,a"}},
         0,
         "a|img/data-src",
         ""},
        {"tags accumulate", {{"ignore-tags", "b,a/href"}, {"ignore-tags", "A/HREF,a"}}, 0, "a|a/href|b", ""},
        {"empty attribute differs from none", {{"ignore-tags", "img/,img,,"}}, 0, "img|img/", ""},
        {"empty value frees the tags", {{"ignore-tags", "a"}, {"ignore-tags", ""}}, 0, "(null)", ""},
        // headers
        {"header", {{"header", "Hello: World"}}, 0, "Hello: World", ""},
        {"empty header clears",
         {{"header", "Hello: World"}, {"header", ""}, {"header", "Test: Passed"}},
         0,
         "Test: Passed",
         ""},
        {"NULL header changes nothing", {{"header", "A: 1"}, {"header", nullptr}}, 0, "A: 1", ""},
        {"no colon", {{"header", "Hello World"}}, 0, "(null)", "Ignoring invalid header: Hello World\n"},
        {"no value", {{"header", "Hello:"}}, 0, "(null)", "No value in header (ignoring): Hello:\n"},
        {"blanks only", {{"header", "Hello:  "}}, 0, "(null)", "No value in header (ignoring): Hello:  \n"},
        {"no name", {{"header", ":World"}}, 0, "(null)", "Ignoring invalid header: :World\n"},
        {"colon alone", {{"header", ":"}}, 0, "(null)", "Ignoring invalid header: :\n"},
        {"name as written", {{"header", "X-A :\tv"}}, 0, "X-A : \tv", ""},
        {"letter case repeat",
         {{"header", "Hello: World"}, {"header", "hello: world"}},
         0,
         "Hello: World",
         ""},
        {"repeat after two others",
         {{"header", "A: 1"}, {"header", "B: 2"}, {"header", "C: 3"}, {"header", "a: 1"}},
         0,
         "A: 1|B: 2|C: 3",
         ""},
        {"second pass adds nothing",
         {{"header", "A: 1"},
          {"header", "B: 2"},
          {"header", "C: 3"},
          {"header", "A: 1"},
          {"header", "B: 2"},
          {"header", "C: 3"}},
         0,
         "A: 1|B: 2|C: 3",
         ""},
};

TEST_F(options_test, parsers)
{
	for (const parse_case &c : parse_cases) {
		SCOPED_TRACE(c.title);
		config_release();
		ASSERT_EQ(config_copy_defaults(), 0);
		log_capture log;
		int rc = 0;
		const option *o = nullptr;
		for (const step &s : c.steps) {
			o = row(s.row);
			rc = o->parser(o, s.value, s.invert);
		}
		EXPECT_EQ(rc < 0 ? -1 : rc, c.result);
		EXPECT_EQ(field(o), c.field);
		EXPECT_EQ(log.errors(), c.errors);
	}
}

TEST_F(options_test, number_reader)
{
	struct {
		const char *text;
		int rc;
		double value;
		char unit;
	} cases[] = {
	        {"10kb", 2, 10, 'k'}, {" \t+1.5", 1, 1.5, 0}, {"-2.25s", 2, -2.25, 's'},
	        {"7.", 1, 7, 0},      {"0.125", 1, 0.125, 0}, {"-", 0, 0, 0},
	        {".5", 0, 0, 0},      {"x1", 0, 0, 0},        {"", 0, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		double value = 99;
		char unit = '?';
		EXPECT_EQ(parse_double_modifier(c.text, &value, &unit), c.rc);
		if (c.rc) {
			EXPECT_DOUBLE_EQ(value, c.value);
			EXPECT_EQ(unit, c.unit);
		} else {
			EXPECT_EQ(value, 99);
		}
	}
}

TEST_F(options_test, file_names_expand_the_home_directory)
{
	log_capture log;
	const option *o = row("config");
	ASSERT_EQ(o->parser(o, "~/x", 0), 0);
	EXPECT_EQ(std::string(config.user_config), home_.path() + "/x");
	EXPECT_EQ(log.debug(), "Expanded value = " + home_.path() + "/x\n");
	ASSERT_EQ(o->parser(o, "~", 0), 0);
	EXPECT_EQ(std::string(config.user_config), home_.path());
	// a list with expansion expands items that start with '~'
	option list_row = *row("accept");
	ASSERT_EQ(parse_stringlist_expand(&list_row, "~/a,b~,~", 1, 16), 0);
	EXPECT_EQ(field(&list_row), home_.path() + "/a|b~|" + home_.path());
}

TEST_F(options_test, full_list_drops_new_items_with_one_message)
{
	std::string items;
	for (int i = 0; i < 1024; i++)
		items += (i ? "," : "") + std::to_string(i);
	const option *o = row("reject");
	log_capture log;
	ASSERT_EQ(o->parser(o, items.c_str(), 0), 0);
	EXPECT_EQ(zelk_vector_size(config.reject), 1024);
	// a second pass over the same items drops only copies
	ASSERT_EQ(o->parser(o, items.c_str(), 0), 0);
	EXPECT_EQ(log.errors(), "");
	ASSERT_EQ(o->parser(o, "5,new1,new2", 0), 0);
	EXPECT_EQ(zelk_vector_size(config.reject), 1024);
	EXPECT_EQ(log.errors(), "parse_stringlist_expand: More than 1024 entries, ignoring overflow\n");
	EXPECT_STREQ(static_cast<const char *>(zelk_vector_get(config.reject, 1023)), "1023");
}

// Every parser of these families with no value, an empty one and 64 KiB of each kind of byte
// that steers them; the record's release then frees what they made (LSan).
TEST_F(options_test, any_value_is_safe)
{
	const std::set<option_parser> families = {parse_integer,
	                                          parse_uint16,
	                                          parse_numbytes,
	                                          parse_timeout,
	                                          parse_string,
	                                          parse_filename,
	                                          parse_stringlist,
	                                          parse_included_directories,
	                                          parse_excluded_directories,
	                                          parse_taglist,
	                                          parse_header};
	std::vector<std::string> values = {"",
	                                   std::string(65536, 'a'),
	                                   std::string(65536, '9'),
	                                   std::string(65536, ','),
	                                   std::string(65536, '\\'),
	                                   std::string(65536, '/'),
	                                   "~" + std::string(65535, 'u'),
	                                   "1." + std::string(65534, '5')};
	std::string mixed;
	while (mixed.size() < 65536)
		mixed += "a\\,b/\\/,:~, k\\";
	values.push_back(mixed);
	log_capture log;
	for (const option &o : options) {
		if (!families.count(o.parser))
			continue;
		SCOPED_TRACE(o.long_name);
		o.parser(&o, nullptr, 0);
		for (const std::string &v : values) {
			o.parser(&o, v.c_str(), 0);
			o.parser(&o, v.c_str(), 1);
		}
	}
}

// Under every failing allocation a parser either succeeds or says "No memory" and fails; nothing
// leaks (LSan) and the lists stay usable.
TEST_F(options_test, failed_allocations)
{
	const step steps[] = {
	        {"user-agent", "x"},          {"config", "~/rc"},
	        {"accept", "a\\,b,c"},        {"include-directories", "/a/,b"},
	        {"follow-tags", "img/src,a"}, {"header", "A: 1"},
	        {"header", "B: 2"},
	};
	long allocations = zelk_test::for_each_failing_allocation([&](long) {
		log_capture log;
		for (const step &st : steps) {
			const option *o = row(st.row);
			int rc = o->parser(o, st.value, 0);
			EXPECT_TRUE(rc == 0 || (rc < 0 && log.errors() == "No memory\n"))
			        << st.row << " " << rc;
			log.clear();
		}
		EXPECT_LE(zelk_vector_size(config.accept), 2);
		config_release();
	});
	EXPECT_GT(allocations, 10);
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
