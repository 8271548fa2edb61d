// The option table, the configuration record and the value parsers, on the real record.
#include "options.h"
#include "plugin_db.h"

#include "failmalloc.h"
#include "log_capture.h"
#include "option_rows.h"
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

using zelk_test::row;

// Each case starts on the defaults with owned texts, HOME a fresh directory.
class options_test : public ::testing::Test
{
      protected:
	// Sets up state in a fixed order: the old HOME is saved before it is replaced, and the record
	// is released before the defaults are copied in. gtest builds a new fixture object per case,
	// so home_ is a different directory each time.
	void SetUp() override
	{
		// The pointer from getenv may stop being valid once setenv replaces the variable, so the
		// text is copied into saved_home_ first.
		const char *home = getenv("HOME");
		saved_home_ = home ? home : "";
		// Kept apart from saved_home_ because an unset HOME and an empty one both give an empty
		// string there; TearDown needs the difference to choose between setenv and unsetenv.
		had_home_ = home != nullptr;
		setenv("HOME", home_.path().c_str(), 1);
		// An earlier test may have left owned values in the global record. Copying defaults over
		// them without a release would lose the pointers and leak them.
		config_release();
		// A fatal failure here makes gtest skip the test body, so no case runs on a half-copied
		// record. TearDown still runs and releases what was copied.
		ASSERT_EQ(config_copy_defaults(), 0);
	}
	void TearDown() override
	{
		// Returns the record to its static defaults, freeing the texts and lists that the case put
		// there, so that the next test does not inherit them.
		config_release();
		if (had_home_)
			setenv("HOME", saved_home_.c_str(), 1);
		else
			unsetenv("HOME");
	}

	// Declared as a member so that the directory outlives the test body and is still there while
	// TearDown runs.
	temp_dir home_;
	std::string saved_home_;
	bool had_home_ = false;
};

// ---- the table ----

TEST(option_table, sorted_and_found_by_both_searches)
{
	// Compares neighbours, so the loop starts at 1. A strict "less than" on each pair also rules
	// out duplicate names, which would make a binary search result ambiguous.
	for (int i = 1; i < option_count; i++) {
		EXPECT_LT(strcmp(options[i - 1].long_name, options[i].long_name), 0) << options[i].long_name;
		// The same order must hold when case is ignored, because a case-insensitive binary search
		// over a table sorted by another rule can miss rows that exist.
		EXPECT_LT(zelk_strcasecmp_ascii(options[i - 1].long_name, options[i].long_name), 0)
		        << options[i].long_name;
	}
	for (const option &o : options) {
		// These lambdas capture nothing, so they convert to the plain function pointers that
		// bsearch expects. The key is a bare string while the element is a whole row, hence the
		// two different casts.
		auto plain = [](const void *key, const void *elem) {
			return strcmp(static_cast<const char *>(key),
			              static_cast<const option *>(elem)->long_name);
		};
		auto nocase = [](const void *key, const void *elem) {
			return zelk_strcasecmp_ascii(static_cast<const char *>(key),
			                             static_cast<const option *>(elem)->long_name);
		};
		// The result is compared by address and not by name, so the search has to land on this
		// very row. A null result fails the same check.
		EXPECT_EQ(bsearch(o.long_name, options, option_count, sizeof(option), plain), &o);
		std::string upper = o.long_name;
		// The cast to unsigned char is needed because toupper has undefined behaviour for negative
		// values other than EOF.
		for (char &c : upper)
			c = (char)toupper((unsigned char)c);
		EXPECT_EQ(bsearch(upper.c_str(), options, option_count, sizeof(option), nocase), &o);
	}
}

TEST(option_table, names_letters_and_targets)
{
	// Gathers facts over the whole table in one pass: the longest name, the distinct short letters
	// and the names of the rows without a target. They are compared with fixed expectations after
	// the loop.
	size_t longest = 0;
	std::set<char> letters;
	std::set<std::string> no_target;
	for (const option &o : options) {
		// Names sit in a fixed-size array inside the row. If the array has no terminator, strnlen
		// returns its full size and the next assertion ends the test before any code treats the
		// name as a C string.
		size_t n = strnlen(o.long_name, sizeof(o.long_name));
		ASSERT_LT(n, sizeof(o.long_name));
		longest = std::max(longest, n);
		for (size_t i = 0; i < n; i++)
			EXPECT_TRUE(islower((unsigned char)o.long_name[i]) ||
			            isdigit((unsigned char)o.long_name[i]) || o.long_name[i] == '-')
			        << o.long_name;
		// A zero short_name means that the row has long form only, so such rows skip the letter
		// checks.
		if (o.short_name) {
			EXPECT_TRUE(isalnum((unsigned char)o.short_name)) << o.long_name;
			// insert() reports false in second when the letter is already in the set, which is how
			// two rows claiming the same letter are caught.
			EXPECT_TRUE(letters.insert(o.short_name).second) << o.long_name;
		}
		// Rows without a target can't be handled by writing through the pointer. Their parser must
		// act on other state or do nothing, so a new name in this set needs a parser that copes
		// with a null target.
		if (!o.target)
			no_target.insert(o.long_name);
		EXPECT_NE(o.parser, nullptr) << o.long_name;
	}
	// The longest name is "use-server-timestamps": 3 + 1 + 6 + 1 + 10 = 21 characters. A longer
	// option name changes this number.
	EXPECT_EQ(longest, 21u);
	// Letters are case-sensitive here, so 'n' and 'N' would count as two. Adding or removing a
	// short option means changing this count.
	EXPECT_EQ(letters.size(), 39u);
	EXPECT_EQ(no_target, (std::set<std::string>{"execute", "help", "iri", "list-plugins", "local-plugin",
	                                            "n", "plugin", "plugin-dirs", "plugin-help", "plugin-opt",
	                                            "timeout", "version"}));
	EXPECT_EQ(row("n")->short_name, 'n');
	EXPECT_EQ(row("continue")->short_name, 'c');
	EXPECT_EQ(row("continue")->target, &config.continue_download);
	EXPECT_EQ(row("config")->target, &config.user_config);
	// "timeout" has no target yet shares its parser with rows that have one, such as
	// "read-timeout". The parser therefore has to tell the two uses apart by the target.
	EXPECT_EQ(row("timeout")->parser, parse_timeout);
}

TEST(option_table, args)
{
	// The expected value is 0 for these four names, -1 for rows whose parser is in boolean_like,
	// and 1 for the rest. The name is looked up first, so it wins over the parser.
	const std::set<std::string> none = {"help", "version", "list-plugins", "plugin-help"};
	const std::set<option_parser> boolean_like = {parse_bool,        parse_check_certificate,
	                                              parse_compression, parse_download_attr,
	                                              parse_local_db,    parse_mirror,
	                                              parse_proxy};
	for (const option &o : options) {
		// For example "help" gives 0 by name, "compression" gives -1 through parse_compression,
		// and "tries" matches neither set and gives 1.
		int expected = none.count(o.long_name) ? 0 : boolean_like.count(o.parser) ? -1 : 1;
		EXPECT_EQ(o.args, expected) << o.long_name;
	}
}

TEST(option_table, help_lines)
{
	// Indexed by the number of help lines in a row, from 0 to 4, which is why there are five
	// counters for at most four lines.
	int lines[5] = {};
	for (const option &o : options) {
		int n = 0;
		// The bound is tested before the element is read. A row with four lines has no null
		// pointer after them, so without the bound the loop would run past the array.
		while (n < 4 && o.help[n])
			n++;
		// After the first null the remaining slots must be null as well. Otherwise a line behind a
		// gap would be left out of the count and of the text checks.
		for (int i = n; i < 4; i++)
			EXPECT_EQ(o.help[i], nullptr) << o.long_name;
		lines[n]++;
		for (int i = 0; i < n; i++) {
			size_t len = strlen(o.help[i]);
			// The order of the tests matters: once the last character is known to be a line feed,
			// strchr can't return null. The character after the first line feed must then be the
			// terminator, so the line holds exactly one, at its end.
			EXPECT_TRUE(len > 1 && o.help[i][len - 1] == '\n' && !strchr(o.help[i], '\n')[1])
			        << o.long_name;
		}
	}
	// The five counts add up to the size of the table: 0 + 88 + 89 + 10 + 2 = 189 rows. Adding an
	// option or giving one another help line shifts these numbers.
	EXPECT_EQ(lines[0], 0);
	EXPECT_EQ(lines[1], 88);
	EXPECT_EQ(lines[2], 89);
	EXPECT_EQ(lines[3], 10);
	EXPECT_EQ(lines[4], 2);

	// Rows whose help is compared word for word. The line breaks are part of the expectation, so
	// moving a word from one line to the next fails the test even if the text as a whole is
	// unchanged.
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
	// Null slots are skipped while collecting, so the vectors compare by number of lines as well
	// as by text.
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
	// One list per section value, in the order 0 to 5. Names stand in alphabetical order because
	// the rows are collected in table order, which is sorted; a new option has to be inserted at
	// its sorted place.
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
		// The section is used as an index into six vectors two lines down, so a value outside the
		// range has to end the test here, before it reaches memory outside the array.
		ASSERT_TRUE(o.section >= SECTION_STARTUP && o.section <= SECTION_PLUGIN) << o.long_name;
		// The row with the letter 'n' is left out of the comparison and so appears in none of the
		// lists above. Together those lists hold 188 names, one fewer than the table has rows.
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
	// Time values are kept in milliseconds, so this is 900 seconds. The -1 in the next two fields
	// is the value that the time parser also gives for "0" and "inf".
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
	// The texts are compared by content, since SetUp has replaced the static pointers with owned
	// copies.
	EXPECT_STREQ(config.user_agent, "Zelk/2.2.1");
	EXPECT_STREQ(config.secure_protocol, "AUTO");
	EXPECT_STREQ(config.ca_certificate, "system");
	EXPECT_STREQ(config.ca_directory, "system");
	EXPECT_STREQ(config.default_page, "index.html");
	// Only the end of the path is checked, so the directory in front of it may differ between
	// builds.
	EXPECT_TRUE(zelk_match_tail(config.system_config, "/zelk2rc"));
	EXPECT_EQ(config.accept, nullptr);
	EXPECT_EQ(config.user_config, nullptr);
	EXPECT_EQ(config.chunk_size, 0);
}

TEST_F(options_test, shared_fields)
{
	// Two rows with one target mean that the later setting wins whichever name it was given under.
	// The two directory options instead add to a common list, where a sign in front of the item
	// keeps them apart.
	EXPECT_EQ(row("html-extension")->target, &config.adjust_extension);
	EXPECT_EQ(row("adjust-extension")->target, &config.adjust_extension);
	EXPECT_EQ(row("show-progress")->target, &config.force_progress);
	EXPECT_EQ(row("force-progress")->target, &config.force_progress);
	EXPECT_EQ(row("include-directories")->target, &config.directory_filters);
	EXPECT_EQ(row("exclude-directories")->target, &config.directory_filters);
}

TEST(config_record_routines, copies_are_owned_and_release_restores_the_defaults)
{
	// This test doesn't use the fixture, so it first brings the record to the static defaults
	// itself. Only then is the pointer read on the next line the static text and not a copy.
	config_release();
	const char *literal = config.user_agent;
	ASSERT_EQ(config_copy_defaults(), 0);
	// Compares addresses: the copy must have the same content but live elsewhere, because
	// config_release frees owned texts and a string literal must not be freed.
	EXPECT_NE(config.user_agent, literal);
	EXPECT_STREQ(config.user_agent, "Zelk/2.2.1");
	// the record's owned texts, lists and statistics records all go (LSan checks)
	config.referer = zelk_strdup("r");
	config.accept = zelk_vector_create(8, nullptr);
	// The list needs a destructor to own its items. Without it, the text added on the next line
	// would not be freed together with the list.
	zelk_vector_set_destructor(config.accept, zelk_free);
	zelk_vector_add(config.accept, zelk_strdup("x"));
	// Zeroed memory gives the record a defined format, and leaves file null until the next line
	// fills it. Both the record and its file text have to go on release.
	config.stats_dns = static_cast<stats_args *>(zelk_calloc(1, sizeof(stats_args)));
	config.stats_dns->file = zelk_strdup("f");
	config.tries = 3;
	config_release();
	// The same address as before the copy, not merely the same text, shows that the static default
	// is back in place and not another allocated string.
	EXPECT_EQ(config.user_agent, literal);
	EXPECT_EQ(config.referer, nullptr);
	EXPECT_EQ(config.accept, nullptr);
	EXPECT_EQ(config.stats_dns, nullptr);
	EXPECT_EQ(config.tries, 20);
	// releasing the static defaults frees nothing, nor does a parser replacing one
	config_release();
	// After the second release the field points to the static text again. The parser must replace
	// it without freeing it, and the release that follows must free the new "a".
	const option *o = row("user-agent");
	ASSERT_EQ(o->parser(o, "a", 0), 0);
	EXPECT_STREQ(config.user_agent, "a");
	config_release();
	EXPECT_EQ(config.user_agent, literal);
}

// ---- value parsers ----

std::string join(const zelk_vector *v, std::string (*item)(const void *))
{
	// A missing list reads "(null)" while an existing list without items reads as the empty
	// string. The cases depend on this: an empty value frees "accept", but ",,," leaves
	// "exclude-domains" as an empty list.
	if (!v)
		return "(null)";
	std::string s;
	// The bar as separator keeps commas inside items visible: "a\,b,,c" is stored as two items and
	// shows as "a,b|c".
	for (int i = 0; i < zelk_vector_size(v); i++)
		s += (i ? "|" : "") + item(zelk_vector_get(v, i));
	return s;
}

// The field a row writes, as text.
std::string field(const option *o)
{
	// The row stores its target as an untyped pointer, so the parser is what tells which type lies
	// behind it. A new parser with another target type needs its own branch, or the vector cast at
	// the end would read the wrong kind of object.
	option_parser p = o->parser;
	// Must come before the shared integer branch below, which would dereference the null target of
	// "timeout". The order of the three numbers is read, DNS, connect.
	if (!o->target && p == parse_timeout)
		return std::to_string(config.read_timeout) + "," + std::to_string(config.dns_timeout) + "," +
		       std::to_string(config.connect_timeout);
	// Both parsers clamp to 32 bits. "100d" is 100 * 86400 * 1000 = 8640000000 milliseconds and is
	// stored as 2147483647.
	if (p == parse_integer || p == parse_timeout)
		return std::to_string(*static_cast<int32_t *>(o->target));
	// Reading a 16-bit field through a wider pointer would take in its neighbours. The parser
	// checks the range before narrowing: 4294967376 is 2^32 + 80 and would turn into 80 if cut to
	// 32 bits, yet it is rejected.
	if (p == parse_uint16)
		return std::to_string(*static_cast<uint16_t *>(o->target));
	// Byte counts need 64 bits. "8388608t" is 2^23 * 2^40 = 2^63, one more than the type can hold,
	// and is stored as 9223372036854775807.
	if (p == parse_numbytes)
		return std::to_string(*static_cast<int64_t *>(o->target));
	if (p == parse_string || p == parse_filename) {
		const char *s = *static_cast<const char **>(o->target);
		return s ? s : "(null)";
	}
	// What is left at this point is taken to be a pointer to a list. Tag filters, headers and
	// plain texts differ only in their item type, which the three calls below sort out.
	const zelk_vector *v = *static_cast<zelk_vector **>(o->target);
	// A tag without an attribute prints without a slash and one with an empty attribute keeps it,
	// so "img/,img,," shows two different filters, sorted as "img|img/".
	if (p == parse_taglist)
		return join(v, [](const void *e) {
			auto t = static_cast<const zelk_html_tag_filter *>(e);
			return std::string(t->name) + (t->attribute ? std::string("/") + t->attribute : "");
		});
	// The value comes without the blanks that followed the colon, and the separator is put back as
	// ": ". A blank before the colon belongs to the name, so "X-A :\tv" reads "X-A : \tv".
	if (p == parse_header)
		return join(v, [](const void *e) {
			auto h = static_cast<const zelk_http_header_param *>(e);
			return std::string(h->name) + ": " + h->value;
		});
	return join(v, [](const void *e) { return std::string(static_cast<const char *>(e)); });
}

// One call of a parser: the table row to look up, the value text, where null stands for no value,
// and the negation flag that goes in as the third argument.
struct step {
	const char *row;
	const char *value;
	int invert = 0;
};

struct parse_case {
	const char *title;
	// The steps run in order on one record without a reset between them, which lets a case show
	// accumulation, replacement or clearing. Just the last step's return code and row are
	// compared.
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

// Runs the whole table within one gtest case. The fixture resets the record once, so the loop has
// to repeat that for each entry.
TEST_F(options_test, parsers)
{
	for (const parse_case &c : parse_cases) {
		SCOPED_TRACE(c.title);
		// Without the reset, a list such as "accept" would carry its items into the following
		// cases, and the expected default after a failure, such as port 80, would not hold.
		config_release();
		ASSERT_EQ(config_copy_defaults(), 0);
		// Created after the reset and inside the loop, so it holds the messages of this case
		// alone.
		log_capture log;
		int rc = 0;
		const option *o = nullptr;
		for (const step &s : c.steps) {
			// The variable outlives the loop on purpose of the checks below, which read the field
			// of the last row used. A case needs at least one step, or field() would get a null
			// row.
			o = row(s.row);
			rc = o->parser(o, s.value, s.invert);
		}
		// Parsers may return different negative codes; the table stores -1 for all of them, so
		// only the sign of a failure counts.
		EXPECT_EQ(rc < 0 ? -1 : rc, c.result);
		EXPECT_EQ(field(o), c.field);
		EXPECT_EQ(log.errors(), c.errors);
	}
}

TEST_F(options_test, number_reader)
{
	// The return code is 0 when no number starts the text, 1 for a number alone and 2 for a number
	// followed by a unit. Just the first character after the number is the unit: "10kb" gives 10
	// and 'k'. A digit has to come before the point, so "7." is read and ".5" is refused.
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
		// Neither start value occurs among the expected results, so an output that the function
		// left untouched can be told from one that it wrote.
		double value = 99;
		char unit = '?';
		EXPECT_EQ(parse_double_modifier(c.text, &value, &unit), c.rc);
		if (c.rc) {
			EXPECT_DOUBLE_EQ(value, c.value);
			EXPECT_EQ(unit, c.unit);
		} else {
			// On failure the value must be unchanged, so a caller may preset a default. The unit
			// is not checked in this case.
			EXPECT_EQ(value, 99);
		}
	}
}

TEST_F(options_test, file_names_expand_the_home_directory)
{
	// SetUp has pointed HOME at the fresh directory, so the expanded paths can be predicted
	// without knowing the account that runs the test.
	log_capture log;
	const option *o = row("config");
	ASSERT_EQ(o->parser(o, "~/x", 0), 0);
	EXPECT_EQ(std::string(config.user_config), home_.path() + "/x");
	EXPECT_EQ(log.debug(), "Expanded value = " + home_.path() + "/x\n");
	ASSERT_EQ(o->parser(o, "~", 0), 0);
	// A lone "~" becomes the directory itself, with no slash added.
	EXPECT_EQ(std::string(config.user_config), home_.path());
	// a list with expansion expands items that start with '~'
	option list_row = *row("accept");
	// The row is a local copy, but its target still points at config.accept, so the items land in
	// the real record and are freed by TearDown. In "b~" the tilde is not the first character, so
	// the item stays as it is.
	ASSERT_EQ(parse_stringlist_expand(&list_row, "~/a,b~,~", 1, 16), 0);
	EXPECT_EQ(field(&list_row), home_.path() + "/a|b~|" + home_.path());
}

TEST_F(options_test, full_list_drops_new_items_with_one_message)
{
	// Builds "0,1,...,1023", which is 1024 different items and exactly fills the list.
	std::string items;
	for (int i = 0; i < 1024; i++)
		items += (i ? "," : "") + std::to_string(i);
	const option *o = row("reject");
	log_capture log;
	ASSERT_EQ(o->parser(o, items.c_str(), 0), 0);
	EXPECT_EQ(zelk_vector_size(config.reject), 1024);
	// a second pass over the same items drops only copies
	ASSERT_EQ(o->parser(o, items.c_str(), 0), 0);
	// Copies are recognised before the limit is applied. Were the limit checked first, this pass
	// over a full list would already have logged an overflow.
	EXPECT_EQ(log.errors(), "");
	// "5" is already in the list and is dropped silently. "new1" and "new2" are both over the
	// limit, yet they share one message for the call, and the return code still reports success.
	ASSERT_EQ(o->parser(o, "5,new1,new2", 0), 0);
	EXPECT_EQ(zelk_vector_size(config.reject), 1024);
	EXPECT_EQ(log.errors(), "parse_stringlist_expand: More than 1024 entries, ignoring overflow\n");
	// The last original item is still in the last place, so the overflow discarded the new items
	// and pushed nothing old out.
	EXPECT_STREQ(static_cast<const char *>(zelk_vector_get(config.reject, 1023)), "1023");
}

// Every parser of these families with no value, an empty one and 64 KiB of each kind of byte
// that steers them; the record's release then frees what they made (LSan).
TEST_F(options_test, any_value_is_safe)
{
	// Works as a filter on the table: a row is exercised when its parser is in this set. A new
	// parser is not covered until it is added here.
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
	                                          parse_header,
	                                          parse_bool,
	                                          parse_check_certificate,
	                                          parse_mirror,
	                                          parse_local_db,
	                                          parse_proxy,
	                                          parse_n_option,
	                                          parse_cert_type,
	                                          parse_regex_type,
	                                          parse_prefer_family,
	                                          parse_report_speed_type,
	                                          parse_https_enforce,
	                                          parse_progress_type,
	                                          parse_restrict_names,
	                                          parse_download_attr,
	                                          parse_compression,
	                                          parse_stats,
	                                          parse_plugin,
	                                          parse_plugin_local,
	                                          parse_plugin_dirs,
	                                          parse_plugin_option};
	// Long runs of one byte drive one path of a parser hard: digits towards overflow, commas
	// towards empty items, backslashes towards escapes, and the tilde towards the lookup of a user
	// name that is 65535 characters long.
	std::vector<std::string> values = {"",
	                                   std::string(65536, 'a'),
	                                   std::string(65536, '9'),
	                                   std::string(65536, ','),
	                                   std::string(65536, '\\'),
	                                   std::string(65536, '/'),
	                                   "~" + std::string(65535, 'u'),
	                                   "1." + std::string(65534, '5')};
	// Mixes escapes, separators, slashes, colons and tildes in one text. The ending backslash of a
	// repetition escapes the 'a' that starts the next one, so the pieces also act on each other
	// across their borders.
	std::string mixed;
	while (mixed.size() < 65536)
		mixed += "a\\,b/\\/,:~, k\\";
	values.push_back(mixed);
	// Short words that the enumeration, progress, compression and statistics parsers accept, since
	// the long runs above would mostly end in their error paths.
	for (const char *v :
	     {"on", "quiet", "csv:~/s", "c:", "bar:force", "dot", "u,w", "gzip,br,gzip", "vcdHpx"})
		values.push_back(v);
	log_capture log;
	// the plugin options act only once loading is enabled
	for (bool enabled : {false, true}) {
		// With the flag off, the plugin options return early; the second round sends the same
		// values through their real code.
		plugin_loading_enabled = enabled;
		for (const option &o : options) {
			if (!families.count(o.parser))
				continue;
			SCOPED_TRACE(o.long_name);
			// A null value means that the option was given without one, and it is tried with both
			// settings of the negation flag before the texts are.
			o.parser(&o, nullptr, 0);
			o.parser(&o, nullptr, 1);
			for (const std::string &v : values) {
				// Return codes are ignored because many of these values are invalid. The record
				// isn't reset between calls either, so a parser also meets what earlier values
				// left behind.
				o.parser(&o, v.c_str(), 0);
				o.parser(&o, v.c_str(), 1);
			}
		}
	}
	// The base fixture knows nothing of the plugin state, so it is put back by hand. Otherwise the
	// flag and the search paths would leak into later tests.
	plugin_loading_enabled = false;
	plugin_db_clear_search_paths();
}

// Under every failing allocation a parser either succeeds or says "No memory" and fails; nothing
// leaks (LSan) and the lists stay usable.
TEST_F(options_test, failed_allocations)
{
	// "header" and "stats-dns" occur twice, so an allocation can also fail while a field that is
	// already filled gets extended or replaced.
	const step steps[] = {
	        {"user-agent", "x"},          {"config", "~/rc"},
	        {"accept", "a\\,b,c"},        {"include-directories", "/a/,b"},
	        {"follow-tags", "img/src,a"}, {"header", "A: 1"},
	        {"header", "B: 2"},           {"stats-dns", "csv:~/s"},
	        {"stats-dns", "x"},           {"compression", "gzip,br"},
	        {"proxy", "http://p:1"},      {"proxy", "localhost", 1},
	};
	// The body is one complete round and ends with a release, because it is run again for another
	// failing allocation and must not start from leftovers of the round before.
	long allocations = zelk_test::for_each_failing_allocation([&](long) {
		log_capture log;
		for (const step &st : steps) {
			const option *o = row(st.row);
			int rc = o->parser(o, st.value, 0);
			// The two allowed outcomes are success, or a negative code with exactly this message.
			// A failure with no message, or with a different one, is an error.
			EXPECT_TRUE(rc == 0 || (rc < 0 && log.errors() == "No memory\n"))
			        << st.row << " " << rc;
			// Clears the text so that a "No memory" from one step can't be taken for the message
			// of the next.
			log.clear();
		}
		// "a\,b,c" holds two items, "a,b" and "c". A failed allocation may leave fewer but never
		// more.
		EXPECT_LE(zelk_vector_size(config.accept), 2);
		config_release();
	});
	// Guards against an empty pass: if the hook had stopped counting allocations, the checks above
	// would hold without testing any failure.
	EXPECT_GT(allocations, 10);
}

// ---- switches, enumerations, compression and statistics ----

std::string flags(std::initializer_list<bool> values)
{
	std::string s;
	for (bool b : values)
		s += b ? '1' : '0';
	return s;
}

// Everything a row of these families writes, as text; the other rows as field() gives them.
std::string fields(const option *o)
{
	// Many options write more than their own target, so the branches print the related fields too.
	// That way a case also notices a side effect that is missing or unwanted.
	option_parser p = o->parser;
	// "iri" uses the boolean parser without a target and prints as "-". Its case passes "whatever"
	// and expects success, so the parser must not judge the word when there is nowhere to store
	// it.
	if (p == parse_bool)
		return o->target ? flags({*static_cast<bool *>(o->target)}) : "-";
	// "mirror" sets four fields at once. Turning it on gives level 0, and negating it puts level
	// back to 5, even after an explicit "level" of 3.
	if (p == parse_mirror)
		return "mirror=" + flags({config.mirror}) + " recursive=" + flags({config.recursive}) +
		       " level=" + std::to_string(config.level) +
		       " timestamping=" + flags({config.timestamping});
	// The digit before the colon is local_db itself; the five after it are the switches it
	// governs, in the order given here. A rejected word leaves the defaults, "1:00111".
	if (p == parse_local_db)
		return flags({config.local_db}) + ":" +
		       flags({config.tls_resume, config.ocsp, config.hpkp, config.hsts, config.cookies});
	// A plain list goes to http_proxy and a negated list goes to no_proxy. In the second case
	// proxy stays 1, since hosts are exempted and the feature as a whole is not turned off.
	if (p == parse_proxy)
		return "proxy=" + flags({config.proxy}) +
		       " http=" + (config.http_proxy ? config.http_proxy : "(null)") +
		       " no=" + (config.no_proxy ? config.no_proxy : "(null)");
	// The digits follow the letters v, c, d, H and p. "vc" turns the first two off and gives
	// "00111".
	if (p == parse_n_option)
		return flags({config.verbose, config.clobber, config.directories, config.host_directories,
		              config.parent});
	// Reads the enumerations as 32-bit integers, so the fields of these rows have to be four bytes
	// wide.
	if (p == parse_check_certificate || p == parse_prefer_family || p == parse_report_speed_type ||
	    p == parse_https_enforce || p == parse_restrict_names)
		return std::to_string(*static_cast<int32_t *>(o->target));
	// These fields are one byte wide. Through the 32-bit branch above, the read would take in
	// neighbouring members.
	if (p == parse_cert_type || p == parse_regex_type || p == parse_download_attr)
		return std::to_string(*static_cast<char *>(o->target));
	if (p == parse_progress_type)
		return std::to_string(config.progress) + " force=" + flags({config.force_progress});
	// Prints both results of the parser: the list of names and, in brackets, the method numbers
	// derived from it. After an error they differ, because the names are stored in full while the
	// numbers end before the bad entry.
	if (p == parse_compression) {
		std::string s = field(o) + " [";
		for (int i = 0; i < config.compression_methods_count; i++)
			s += (i ? "," : "") + std::to_string(config.compression_methods[i]);
		return s + "] no=" + flags({config.no_compression});
	}
	if (p == parse_stats) {
		// The target holds a pointer to a record and not the record itself. Null means that the
		// statistics are off, which is what a negated option leaves.
		const stats_args *st = *static_cast<stats_args **>(o->target);
		if (!st)
			return "(null)";
		// Zero prints as "human:" and a value that is neither zero nor CSV as "?:", so a wrong
		// format shows up in the comparison and is not mistaken for a valid one.
		return std::string(st->format == STATS_FORMAT_CSV ? "csv:"
		                   : st->format                   ? "?:"
		                                                  : "human:") +
		       (st->file ? st->file : "(null)");
	}
	return field(o);
}

struct logged_case {
	const char *title;
	std::vector<step> steps;
	int result;
	const char *fields;
	const char *errors;
	// Most entries leave this out and so expect that nothing was logged at info level. The "dot"
	// progress types fill it in, because they are ignored with a notice and still return success.
	const char *info = "";
};

// Returns void because ASSERT_EQ needs that. A failed assertion leaves this function only, and the
// calling test goes on with its own checks.
void run_cases(const logged_case *begin, const logged_case *end)
{
	for (const logged_case *c = begin; c != end; c++) {
		// Adds the title to the failure messages, since the entries share the same source lines.
		SCOPED_TRACE(c->title);
		// Each entry starts from fresh defaults, so the order of the entries in a table has no
		// influence on the results.
		config_release();
		ASSERT_EQ(config_copy_defaults(), 0);
		log_capture log;
		int rc = 0;
		const option *o = nullptr;
		for (const step &s : c->steps) {
			o = row(s.row);
			rc = o->parser(o, s.value, s.invert);
		}
		EXPECT_EQ(rc < 0 ? -1 : rc, c->result);
		EXPECT_EQ(fields(o), c->fields);
		// The text is everything logged during all steps, so an earlier step that complains also
		// fails the case.
		EXPECT_EQ(log.errors(), c->errors);
		EXPECT_EQ(log.info(), c->info);
	}
}

// For booleans a null value is true and an empty one is false; negation swaps the result. For
// "check-certificate" the numbers run the other way: 0 is on, 1 is off and 2 is "quiet", so "off"
// gives 1 and a negated "off" gives 0. "quiet" ignores negation and must be in lower case. For
// "n", letters are applied one by one, so in "vh" the 'v' has taken effect by the time 'h' is
// refused.
const logged_case switch_cases[] = {
        {"NULL is true", {{"recursive", nullptr}}, 0, "1", ""},
        {"true words", {{"recursive", "y"}, {"quiet", "1"}, {"spider", "YES"}, {"xattr", "On"}}, 0, "1", ""},
        {"false words", {{"robots", "n"}, {"cache", "0"}, {"parent", "No"}, {"clobber", "OFF"}}, 0, "0", ""},
        {"empty is false", {{"robots", ""}}, 0, "0", ""},
        {"inverted false word", {{"quiet", "no", 1}}, 0, "1", ""},
        {"inverted NULL", {{"robots", nullptr, 1}}, 0, "0", ""},
        {"digits are exact", {{"quiet", "01"}}, -1, "0", "Invalid boolean value '01'\n"},
        {"other word", {{"robots", "true"}}, -1, "1", "Invalid boolean value 'true'\n"},
        {"html-extension is adjust-extension",
         {{"html-extension", "on"}, {"adjust-extension", nullptr, 1}},
         0,
         "0",
         ""},
        {"iri takes anything", {{"iri", "whatever"}}, 0, "-", ""},
        {"check-certificate quiet", {{"check-certificate", "quiet"}}, 0, "2", ""},
        {"check-certificate quiet inverted", {{"check-certificate", "quiet", 1}}, 0, "2", ""},
        {"check-certificate negated", {{"check-certificate", nullptr, 1}}, 0, "1", ""},
        {"check-certificate off", {{"check-certificate", "off"}}, 0, "1", ""},
        {"check-certificate negated off", {{"check-certificate", "off", 1}}, 0, "0", ""},
        {"check-certificate quiet is exact",
         {{"check-certificate", "QUIET"}},
         -1,
         "0",
         "Invalid value 'QUIET'\n"},
        {"mirror", {{"mirror", nullptr}}, 0, "mirror=1 recursive=1 level=0 timestamping=1", ""},
        {"negated mirror after -r -l 3",
         {{"recursive", nullptr}, {"level", "3"}, {"timestamping", nullptr}, {"mirror", nullptr, 1}},
         0,
         "mirror=0 recursive=0 level=5 timestamping=0",
         ""},
        {"mirror bad word",
         {{"level", "3"}, {"mirror", "x"}},
         -1,
         "mirror=0 recursive=0 level=3 timestamping=0",
         "Invalid boolean value 'x'\n"},
        {"local-db off", {{"tls-resume", "on"}, {"local-db", "off"}}, 0, "0:00000", ""},
        {"local-db on", {{"local-db", "off"}, {"local-db", nullptr}}, 0, "1:11111", ""},
        {"local-db bad word", {{"local-db", "2"}}, -1, "1:00111", "Invalid boolean value '2'\n"},
        {"proxy off", {{"proxy", "off"}}, 0, "proxy=0 http=(null) no=(null)", ""},
        {"negated proxy", {{"proxy", nullptr, 1}}, 0, "proxy=0 http=(null) no=(null)", ""},
        {"proxy list",
         {{"proxy", "http://p:3128,http://q"}},
         0,
         "proxy=1 http=http://p:3128,http://q no=(null)",
         ""},
        {"negated proxy list",
         {{"proxy", "localhost,.example", 1}, {"proxy", "x", 1}},
         0,
         "proxy=1 http=(null) no=x",
         ""},
        {"-nvc", {{"n", "vc"}}, 0, "00111", ""},
        {"every -n letter", {{"n", "vcdHp"}}, 0, "00000", ""},
        {"-nx", {{"n", "x"}}, -1, "11111", "Unknown option '-nx'\n"},
        {"letters before the bad one stay", {{"n", "vh"}}, -1, "01111", "Unknown option '-nh'\n"},
};

TEST_F(options_test, switches)
{
	run_cases(std::begin(switch_cases), std::end(switch_cases));
	// the -n letters are traced
	log_capture log;
	// Calls the parser directly with a valid pair of letters. One debug line per letter is
	// expected, in the order given, with the value that the switch receives.
	ASSERT_EQ(parse_n_option(row("n"), "vH", 0), 0);
	EXPECT_EQ(log.debug(), "name=-nv value=0\nname=-nH value=0\n");
}

// "restrict-file-names" adds up bits: "windows" is 2, so "w,up" = 18 shows that "uppercase" is 16.
// Words may be shortened and empty items are skipped, but "none" has to stand alone. Pairs that
// exclude each other are errors, and the field then keeps its default 2. In "progress", "dot"
// returns success but leaves the earlier type in place, so after "none" it stays 0.
const logged_case enumeration_cases[] = {
        {"cert type", {{"certificate-type", "der"}}, 0, "1", ""},
        {"cert type ASN1", {{"private-key-type", "asn1"}}, 0, "1", ""},
        {"cert type NULL", {{"private-key-type", "DER"}, {"private-key-type", nullptr}}, 0, "0", ""},
        {"cert type unknown",
         {{"certificate-type", "DER"}, {"certificate-type", "P12"}},
         -1,
         "1",
         "Unknown cert type 'P12'\n"},
        {"regex type", {{"regex-type", "PCRE"}}, 0, "1", ""},
        {"regex type unknown", {{"regex-type", "glob"}}, -1, "0", "Unsupported regex type 'glob'\n"},
        {"family", {{"prefer-family", "IPv6"}}, 0, "2", ""},
        {"family NULL", {{"prefer-family", "ipv4"}, {"prefer-family", nullptr}}, 0, "0", ""},
        {"family unknown", {{"prefer-family", "ipv5"}}, -1, "0", "Unknown address family 'ipv5'\n"},
        {"speed", {{"report-speed", "Bits"}}, 0, "1", ""},
        {"speed empty",
         {{"report-speed", "bits"}, {"report-speed", ""}},
         -1,
         "1",
         "Missing required type specifier\n"},
        {"speed NULL", {{"report-speed", nullptr}}, -1, "0", "Missing required type specifier\n"},
        {"speed unknown", {{"report-speed", "bauds"}}, -1, "0", "Invalid type specifier: bauds\n"},
        {"https-enforce", {{"https-enforce", "HARD"}, {"https-enforce", "soft"}}, 0, "1", ""},
        {"https-enforce none", {{"https-enforce", "hard"}, {"https-enforce", "none"}}, 0, "0", ""},
        {"https-enforce empty", {{"https-enforce", ""}}, -1, "0", "Missing required type specifier\n"},
        {"https-enforce unknown", {{"https-enforce", "strict"}}, -1, "0", "Invalid type specifier: strict\n"},
        // progress
        {"bar:force", {{"progress", "none"}, {"progress", "bar:force"}}, 0, "1 force=1", ""},
        {"bar:noscroll:force", {{"progress", "BAR:NoScroll:Force"}}, 0, "1 force=1", ""},
        {"BAR", {{"progress", "none"}, {"progress", "BAR"}}, 0, "1 force=0", ""},
        {"bar with other text", {{"progress", "bar:whatever"}}, 0, "1 force=0", ""},
        {"none", {{"progress", "NONE"}}, 0, "0 force=0", ""},
        {"dot",
         {{"progress", "none"}, {"progress", "dot"}},
         0,
         "0 force=0",
         "",
         "Progress type 'dot' ignored. It is not implemented yet\n"},
        {"dot:mega",
         {{"progress", "dot:mega"}},
         0,
         "1 force=0",
         "",
         "Progress type 'dot:mega' ignored. It is not implemented yet\n"},
        {"bars", {{"progress", "bars"}}, -1, "1 force=0", "Unknown progress type 'bars'\n"},
        {"empty progress", {{"progress", ""}}, -1, "1 force=0", "Empty progress type\n"},
        {"NULL progress", {{"progress", nullptr}}, -1, "1 force=0", "Empty progress type\n"},
        // restrict-file-names
        {"unix,lowercase", {{"restrict-file-names", "unix,lowercase"}}, 0, "33", ""},
        {"abbreviations", {{"restrict-file-names", "w,up"}}, 0, "18", ""},
        {"every bit that goes together", {{"restrict-file-names", ",Windows,,n,a,l,"}}, 0, "46", ""},
        {"none", {{"restrict-file-names", "None"}}, 0, "0", ""},
        {"unix and windows",
         {{"restrict-file-names", "unix,windows"}},
         -1,
         "2",
         "Restrict file names to either 'unix' or 'windows'\n"
         "    use [none]|[unix|windows],[lowercase|uppercase],[nocontrol][,ascii].\n"},
        {"upper and lower",
         {{"restrict-file-names", "uppercase,lowercase"}},
         -1,
         "2",
         "Restrict file names to either 'uppercase' or 'lowercase'\n"
         "    use [none]|[unix|windows],[lowercase|uppercase],[nocontrol][,ascii].\n"},
        {"none is no item",
         {{"restrict-file-names", "none,ascii"}},
         -1,
         "2",
         "Unknown restrict-file-name type 'none,ascii'\n"
         "    use [none]|[unix|windows],[lowercase|uppercase],[nocontrol][,ascii].\n"},
        {"longer than the word",
         {{"restrict-file-names", "ascii,unixes"}},
         -1,
         "2",
         "Unknown restrict-file-name type 'ascii,unixes'\n"
         "    use [none]|[unix|windows],[lowercase|uppercase],[nocontrol][,ascii].\n"},
        {"missing",
         {{"restrict-file-names", ""}},
         -1,
         "2",
         "Missing restrict-file-name type\n"
         "    use [none]|[unix|windows],[lowercase|uppercase],[nocontrol][,ascii].\n"},
        // download-attr
        {"download-attr", {{"download-attr", nullptr}}, 0, "1", ""},
        {"usepath", {{"download-attr", "UsePath"}}, 0, "2", ""},
        {"strippath", {{"download-attr", "usepath"}, {"download-attr", "strippath"}}, 0, "1", ""},
        {"negated", {{"download-attr", "usepath"}, {"download-attr", nullptr, 1}}, 0, "0", ""},
        {"negated with a value",
         {{"download-attr", "usepath"}, {"download-attr", "usepath", 1}},
         -1,
         "2",
         "Disallowed Value for --no-download-attr: usepath\n"},
        {"unknown", {{"download-attr", "full"}}, -1, "0", "Invalid value for --download-attr: full\n"},
};

TEST_F(options_test, enumerations)
{
	run_cases(std::begin(enumeration_cases), std::end(enumeration_cases));
}

// The numbers run from identity = 0 to zstd = 7. "none" is another word for identity, so
// "identity,none" counts as a duplicate. Numbers found before an error stay: "br,lzip,gzip" leaves
// [6]. Null clears just the no_compression switch, while an empty text removes the list as well. A
// failed negation with a value changes nothing and logs nothing.
const logged_case compression_cases[] = {
        {"in the order given", {{"compression", "gzip,br"}}, 0, "gzip|br [1,6] no=0", ""},
        {"replaces the earlier list",
         {{"compression", "gzip,br"}, {"compression", "zstd"}},
         0,
         "zstd [7] no=0",
         ""},
        {"all eight",
         {{"compression", "identity,gzip,deflate,xz,lzma,bzip2,br,zstd"}},
         0,
         "identity|gzip|deflate|xz|lzma|bzip2|br|zstd [0,1,2,3,4,5,6,7] no=0",
         ""},
        {"duplicate", {{"compression", "gzip,gzip"}}, -1, "gzip|gzip [1] no=0", "Duplicate type 'gzip'"},
        {"none is identity",
         {{"compression", "identity,none"}},
         -1,
         "identity|none [0] no=0",
         "Duplicate type 'none'"},
        {"lzip is not built",
         {{"compression", "br,lzip,gzip"}},
         -1,
         "br|lzip|gzip [6] no=0",
         "Lib for type lzip not built"},
        {"unknown",
         {{"compression", "xz,GZIP"}},
         -1,
         "xz|GZIP [3] no=0",
         "Compression type 'GZIP' not supported\n"},
        {"negated", {{"compression", "br"}, {"compression", nullptr, 1}}, 0, "(null) [] no=1", ""},
        {"NULL clears the switch only",
         {{"compression", nullptr, 1}, {"compression", nullptr}},
         0,
         "(null) [] no=0",
         ""},
        {"NULL keeps the list", {{"compression", "br"}, {"compression", nullptr}}, 0, "br [6] no=0", ""},
        {"a value clears the switch",
         {{"compression", nullptr, 1}, {"compression", "xz"}},
         0,
         "xz [3] no=0",
         ""},
        {"negated with a value", {{"compression", "br"}, {"compression", "gzip", 1}}, -1, "br [6] no=0", ""},
        {"empty value", {{"compression", "br"}, {"compression", ""}}, 0, "(null) [] no=0", ""},
};

TEST_F(options_test, compression)
{
	run_cases(std::begin(compression_cases), std::end(compression_cases));
}

// The text before the first colon is the format, in any case and possibly shortened, so "C:y" is
// CSV to "y". Later colons belong to the file name: ":b:c" is the human format with the file
// "b:c". A consequence is that a path with a drive letter loses it, as "c:" reads as the short
// form of "csv:".
const logged_case stats_cases[] = {
        {"csv", {{"stats-dns", "csv:out.csv"}}, 0, "csv:out.csv", ""},
        {"abbreviated", {{"stats-ocsp", "h:x"}, {"stats-server", "C:y"}}, 0, "csv:y", ""},
        {"human by default", {{"stats-site", "s.txt"}}, 0, "human:s.txt", ""},
        {"empty format is human", {{"stats-tls", "csv:a"}, {"stats-tls", ":b:c"}}, 0, "human:b:c", ""},
        {"standard output", {{"stats-tls", "csv:"}}, 0, "csv:", ""},
        {"drive letter", {{"stats-dns", "c:\\stats\\dns.csv"}}, 0, "csv:\\stats\\dns.csv", ""},
        {"unknown format", {{"stats-dns", "json:x"}}, -1, "(null)", "Unknown stats format 'json:x'\n"},
        {"longer than the format",
         {{"stats-dns", "humans:x"}},
         -1,
         "(null)",
         "Unknown stats format 'humans:x'\n"},
        {"negated", {{"stats-dns", "a"}, {"stats-dns", nullptr, 1}}, 0, "(null)", ""},
        {"negated with a value", {{"stats-dns", "a"}, {"stats-dns", "b", 1}}, 0, "(null)", ""},
};

TEST_F(options_test, stats)
{
	run_cases(std::begin(stats_cases), std::end(stats_cases));
	const option *o = row("stats-site");
	// The tilde stands after the format prefix here, so the expansion has to work on the file part
	// and not on the whole value.
	ASSERT_EQ(o->parser(o, "csv:~/site.csv", 0), 0);
	EXPECT_EQ(config.stats_site->file, home_.path() + "/site.csv");
}

// A bad value in a configuration file, between the two command-line passes, leaves the first
// pass's record whole: the second pass replaces it and the release frees it once (ASan).
TEST_F(options_test, failed_stats_value_keeps_the_record)
{
	const option *o = row("stats-dns");
	log_capture log;
	ASSERT_EQ(o->parser(o, "a.txt", 0), 0);
	// Remembers the address of the record so that the check after the bad value can tell an
	// untouched record from a rebuilt one with equal content.
	const stats_args *first = config.stats_dns;
	EXPECT_LT(o->parser(o, "json:x", 0), 0);
	// Has to end the test on failure, because the next lines read through the pointer, which would
	// be null or freed if the parser had dropped the record too early.
	ASSERT_EQ(config.stats_dns, first);
	EXPECT_STREQ(config.stats_dns->file, "a.txt");
	EXPECT_EQ(config.stats_dns->format, STATS_FORMAT_HUMAN);
	// The same value again: the parser has to build the new record and free the old one even
	// though both name the same file. From here on, first must not be used.
	ASSERT_EQ(o->parser(o, "a.txt", 0), 0);
	EXPECT_STREQ(config.stats_dns->file, "a.txt");
	// Three calls and one message: the two valid values log no error.
	EXPECT_EQ(log.errors(), "Unknown stats format 'json:x'\n");
}

// ---- plugin options ----

class plugin_options_test : public options_test
{
      protected:
	// Resets the loading flag and the search paths, which live outside the configuration record
	// and would otherwise carry over to the next test.
	void TearDown() override
	{
		plugin_loading_enabled = false;
		plugin_db_clear_search_paths();
		// The override hides the base version, so it has to be called explicitly. Without it the
		// record would not be released and HOME would keep pointing at the temporary directory.
		options_test::TearDown();
	}
};

std::string search_paths()
{
	// The items are plain texts, joined with bars as in the option lists, so one string shows both
	// the number and the order of the paths.
	return join(plugin_db_search_paths(),
	            [](const void *e) { return std::string(static_cast<const char *>(e)); });
}

TEST_F(plugin_options_test, inert_until_loading_is_enabled)
{
	// Puts a known path in place first. If "plugin-dirs" acted despite the flag, this entry would
	// be replaced and the last check would fail.
	plugin_db_add_search_paths("/usr/lib/zelk2/plugins", 0);
	log_capture log;
	for (const char *name : {"plugin", "local-plugin", "plugin-dirs", "plugin-opt"}) {
		const option *o = row(name);
		// "x.y=z" has the form that "plugin-opt" expects, so the success comes from the disabled
		// flag and not from a value with nothing to do.
		EXPECT_EQ(o->parser(o, "x.y=z", 0), 0) << name;
	}
	EXPECT_EQ(log.errors(), "");
	EXPECT_EQ(search_paths(), "/usr/lib/zelk2/plugins");
}

TEST_F(plugin_options_test, loaders_fail_once_enabled)
{
	plugin_loading_enabled = true;
	// The messages tell how far each value gets. "foo" is searched for by name, while
	// "./libfoo.so" goes to the system loader, whose own text is passed on. "foo.help=1" is
	// refused for its argument before anyone asks whether the plugin is loaded.
	struct {
		const char *row, *value, *errors;
	} cases[] = {
	        {"plugin", "foo",
	         "Plugin 'foo' failed to load: Plugin 'foo' not found in any of the plugin search "
	         "paths.\n"},
	        {"local-plugin", "./libfoo.so",
	         "Plugin './libfoo.so' failed to load: ./libfoo.so: cannot open shared object file: No "
	         "such file or directory\n"},
	        {"plugin-opt", "foo.bar=1", "Plugin 'foo' is not loaded.\n"},
	        // the option's text keeps its line feed: a blank line follows
	        {"plugin-opt", "foo.help=1", "'help' option does not accept arguments\n\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.row);
		// A fresh capture per entry keeps the messages of one loader out of the comparison for the
		// next.
		log_capture log;
		const option *o = row(c.row);
		EXPECT_LT(o->parser(o, c.value, 0), 0);
		EXPECT_EQ(log.errors(), c.errors);
	}
}

TEST_F(plugin_options_test, plugin_dirs_replace_the_search_paths)
{
	plugin_db_add_search_paths("/usr/lib/zelk2/plugins", 0);
	// With a separator the text is split and empty parts are dropped, so "a;;b;" adds two paths.
	// The 0 in the call above adds its text as one path. Both calls append to what is there.
	plugin_db_add_search_paths("a;;b;", ';');
	EXPECT_EQ(search_paths(), "/usr/lib/zelk2/plugins|a|b");
	plugin_loading_enabled = true;
	const option *o = row("plugin-dirs");
	// The option splits at commas, skips empty parts and replaces the earlier paths. "~/q" is
	// stored as written, so no home directory is filled in at this stage.
	ASSERT_EQ(o->parser(o, ",/opt/p,,~/q,", 0), 0);
	EXPECT_EQ(search_paths(), "/opt/p|~/q");
	ASSERT_EQ(o->parser(o, "", 0), 0);
	// An empty value still replaces the paths, here with nothing, and is not taken as "no change".
	EXPECT_EQ(zelk_vector_size(plugin_db_search_paths()), 0);
}

TEST_F(plugin_options_test, environment_list)
{
	const char *saved = getenv("ZELK2_PLUGINS");
	// Copied at once, because the loop changes the variable and the pointer from getenv may then
	// no longer be valid.
	std::string saved_value = saved ? saved : "";
	struct {
		const char *value; // NULL: unset
		int result;
		const char *errors;
	} cases[] = {
	        {nullptr, 0, ""},
	        {"", 0, ""},
	        {";;", 0, ""},
	        {";a;b", -1,
	         "Plugin 'a' failed to load: Plugin 'a' not found in any of the plugin search paths."},
	};
	for (const auto &c : cases) {
		// The scope message can't be built from a null pointer, so the unset case gets a text of
		// its own.
		SCOPED_TRACE(c.value ? c.value : "(unset)");
		if (c.value)
			setenv("ZELK2_PLUGINS", c.value, 1);
		else
			unsetenv("ZELK2_PLUGINS");
		log_capture log;
		// The test doesn't set plugin_loading_enabled, and the loader is still expected to try. In
		// ";a;b" the empty part is skipped, "a" fails, and no message about "b" follows, so the
		// first failure ends the walk. The text has no line feed at its end.
		EXPECT_EQ(plugin_db_load_from_envvar(), c.result);
		EXPECT_EQ(log.errors(), c.errors);
	}
	// The pointer is used just to see whether the variable existed; the text to restore comes from
	// the copy.
	if (saved)
		setenv("ZELK2_PLUGINS", saved_value.c_str(), 1);
	else
		unsetenv("ZELK2_PLUGINS");
}

} // namespace
