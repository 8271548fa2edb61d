// The command line, -e commands and configuration files, applied to the real record.
#include "options.h"

#include "failmalloc.h"
#include "log_capture.h"
#include "tempdir.h"
#include "terminal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using zelk_test::log_capture;
using zelk_test::temp_dir;

using strings = std::vector<std::string>;

// Entries are joined with commas in vector order, and text turns the untyped element into a
// string, so the callback has to match what the vector stores. An empty vector gives an empty
// string, which is how a cleared list shows up in the expected fields.
std::string join(const zelk_vector *v, std::string (*text)(const void *))
{
	std::string s;
	for (int i = 0; i < zelk_vector_size(v); i++)
		s += (i ? "," : "") + text(zelk_vector_get(v, i));
	return s;
}

// For vectors whose elements are themselves C strings: the element pointer is the text.
std::string plain(const void *e)
{
	return static_cast<const char *>(e);
}

// Gives the form a header is written in, "H: v". Name and value both have to be set, since neither
// pointer is tested.
std::string header_pair(const void *e)
{
	auto h = static_cast<const zelk_http_header_param *>(e);
	return std::string(h->name) + ": " + h->value;
}

// The attribute is optional: with one the result is "img/src", with a null attribute just the tag
// name.
std::string tag_pair(const void *e)
{
	auto t = static_cast<const zelk_html_tag_filter *>(e);
	return std::string(t->name) + (t->attribute ? std::string("/") + t->attribute : "");
}

// The quotes keep a null pointer apart from an empty text and from the text NULL: a reset option
// reads NULL, an empty one reads as two quotes.
std::string text(const char *s)
{
	return s ? std::string("\"") + s + "\"" : "NULL";
}

// The fields the cases touch, by option name.
std::map<std::string, std::string> fields()
{
	// std::map sorts by key, so the expected strings in the tables list their fields
	// alphabetically whatever the order of the options: "-t 2 --level=3" is expected as "level=3
	// tries=2". A new field has to be added here before a case can see it change.
	return {
	        {"accept", join(config.accept, plain)},
	        {"reject", join(config.reject, plain)},
	        {"dirs", join(config.directory_filters, plain)},
	        {"header", join(config.header, header_pair)},
	        {"follow-tags", join(config.follow_tags, tag_pair)},
	        {"tries", std::to_string(config.tries)},
	        {"level", std::to_string(config.level)},
	        {"read-timeout", std::to_string(config.read_timeout)},
	        {"user-agent", text(config.user_agent)},
	        {"http-proxy", text(config.http_proxy)},
	        {"input-file", text(config.input_file)},
	        {"config", text(config.user_config)},
	        {"quiet", std::to_string(config.quiet)},
	        {"verbose", std::to_string(config.verbose)},
	        {"recursive", std::to_string(config.recursive)},
	        {"robots", std::to_string(config.robots)},
	        {"span-hosts", std::to_string(config.span_hosts)},
	};
}

// argv of the program name and args.
struct arguments {
	// argv holds pointers into texts, so texts must not grow or change once the pointers are
	// taken, and an object must not be copied: the copy's argv would still point into the
	// original.
	explicit arguments(const strings &args) : texts(args)
	{
		// The program name goes in before any pointer is taken, because insert moves the strings
		// and would leave earlier pointers dangling.
		texts.insert(texts.begin(), "zelk2");
		for (std::string &t : texts)
			argv.push_back(t.data());
	}
	// The pass reorders the pointers in argv itself, so a second call starts from the order the
	// first one left. No null pointer follows the last argument; the count alone marks the end.
	int parse() { return parse_command_line((int)argv.size(), argv.data()); }
	// Reads through argv and not texts, since only the pointers are moved by a pass. The program
	// name at index 0 is left out.
	strings after() const
	{
		strings out;
		for (size_t i = 1; i < argv.size(); i++)
			out.push_back(argv[i]);
		return out;
	}
	strings texts;
	std::vector<char *> argv;
};

// Each case starts on the defaults with owned texts; HOME, the configuration directory and the
// working directory are fresh directories, the configuration variables unset.
class command_line_test : public ::testing::Test
{
      protected:
	// The environment is saved before it is changed, and the defaults are recorded before a test
	// can touch the record. Log capture starts last, so the messages a test compares begin with
	// its own calls.
	void SetUp() override
	{
		for (const char *name : {"HOME", "ZELK2RC", "SYSTEM_ZELK2RC"}) {
			// The value is copied at once because getenv's pointer need not survive the unsetenv
			// below. A null entry records that the variable was not set, which differs from set
			// but empty.
			const char *value = getenv(name);
			saved_env_.emplace_back(name, value ? std::make_unique<std::string>(value) : nullptr);
			unsetenv(name);
		}
		// Tilde expansion in the glob test depends on this directory.
		setenv("HOME", home_.path().c_str(), 1);
		char cwd[4096];
		ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
		saved_cwd_ = cwd;
		// Relative names such as "other.rc" or "chain0.rc" in the tests resolve inside dir_
		// because of this.
		ASSERT_EQ(chdir(dir_.path().c_str()), 0);
		config_release();
		ASSERT_EQ(config_copy_defaults(), 0);
		// changed() compares against this snapshot, so it has to be taken while the record still
		// holds nothing but defaults.
		defaults_ = fields();
		log_ = std::make_unique<log_capture>();
	}
	// Puts back the working directory and the three variables even for tests that set them several
	// times. A variable that was unset before is unset again, not left empty.
	void TearDown() override
	{
		log_.reset();
		config_release();
		// Leaving dir_ here comes before the temp_dir members are destroyed, as gtest destroys the
		// fixture only after TearDown.
		EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
		for (auto &[name, value] : saved_env_)
			if (value)
				setenv(name.c_str(), value->c_str(), 1);
			else
				unsetenv(name.c_str());
	}

	// The fields that differ from the defaults, as "name=value" joined by blanks.
	std::string changed() const
	{
		// A field that was changed and then set back does not appear: "-q --quiet=off" yields an
		// empty string. at() relies on both maps coming from fields() and so having the same keys.
		std::string s;
		for (auto &[name, value] : fields())
			if (defaults_.at(name) != value)
				s += (s.empty() ? "" : " ") + name + "=" + value;
		return s;
	}
	std::string errors() const { return log_->errors(); }
	// Restores the record and empties the log between cases of one test. Environment variables and
	// files written into the temporary directories stay, so a case that needs them gone has to
	// remove them itself. defaults_ is not taken again.
	void reset()
	{
		config_release();
		ASSERT_EQ(config_copy_defaults(), 0);
		log_->clear();
	}

	// home_ serves as HOME, dir_ is the working directory, and config_dir_ is handed to
	// get_config_files as the configuration directory.
	temp_dir home_, dir_, config_dir_;
	// Held by pointer so that SetUp and TearDown decide when capturing starts and ends.
	std::unique_ptr<log_capture> log_;
	std::map<std::string, std::string> defaults_;
	std::string saved_cwd_;
	// A null second member means the variable was unset when the test began.
	std::vector<std::pair<std::string, std::unique_ptr<std::string>>> saved_env_;
};

// One command line and what a single pass from the defaults must leave behind. The strings are
// given without the program name.
struct argument_case {
	const char *title;
	strings in;
	// When left empty for a failing case, the order is not compared.
	strings out; // argv[1...] afterwards
	// The index in argv of the first URL, or the argument count if there is none; negative on
	// failure. For "u1 -t 2 u2 --level=3 u3" the options fill 1 to 3 and u1 lands at 4.
	int result;
	// Written as changed() prints it. A failing case lists the options applied before the failure,
	// as in "-t3 --bogus -t4", which keeps tries=3.
	std::string fields; // changed fields
	std::string errors;
};

// Lengths 26 and 27 lie on the two sides of the point where the message for an unknown name with
// '=' switches from the name alone to the whole text.
std::string long_name(size_t n)
{
	return std::string(n, 'a');
}

// Cases are independent, as the test resets the record before each. An empty fields string can
// mean that nothing was set or that the values ended at their defaults, as when a list is filled
// and then negated.
const argument_case argument_cases[] = {
        {"no arguments", {}, {}, 1, "", ""},
        {"URLs move behind the options in their order",
         {"u1", "-t", "2", "u2", "--level=3", "u3"},
         {"-t", "2", "--level=3", "u1", "u2", "u3"},
         4,
         "level=3 tries=2",
         ""},
        {"after -- every argument is a URL, before the ones moved",
         {"u0", "-t2", "--", "-u1", "u2"},
         {"-t2", "--", "-u1", "u2", "u0"},
         3,
         "tries=2",
         ""},
        {"-- last", {"-t2", "--"}, {"-t2", "--"}, 3, "tries=2", ""},
        {"- alone stays in its place", {"u1", "-", "-t4"}, {"-", "-t4", "u1"}, 3, "tries=4", ""},
        {"attached short value", {"-Uhello2"}, {"-Uhello2"}, 2, "user-agent=\"hello2\"", ""},
        {"a short option's next argument is its value, not a URL as well",
         {"-U", "hello1", "u1"},
         {"-U", "hello1", "u1"},
         3,
         "user-agent=\"hello1\"",
         ""},
        {"a value that looks like an option", {"-U", "-t3"}, {"-U", "-t3"}, 3, "user-agent=\"-t3\"", ""},
        {"the rest of a cluster is the value", {"-t3j"}, {"-t3j"}, 2, "tries=3", ""},
        {"short value missing", {"-U"}, {"-U"}, -1, "", "Missing argument(s) for option '-U'\n"},
        {"a moved URL is no short value",
         {"u1", "-U"},
         {"-U", "u1"},
         -1,
         "",
         "Missing argument(s) for option '-U'\n"},
        {"a moved URL is no long value",
         {"u1", "--header"},
         {"--header", "u1"},
         -1,
         "",
         "Missing argument for option 'header'\n"},
        {"long value as the next argument",
         {"--user-agent", "x", "u1"},
         {"--user-agent", "x", "u1"},
         3,
         "user-agent=\"x\"",
         ""},
        {"reset of a text as the last argument",
         {"--no-user-agent"},
         {"--no-user-agent"},
         2,
         "user-agent=NULL",
         ""},
        {"reset of a text takes no value",
         {"--no-user-agent", "u1"},
         {"--no-user-agent", "u1"},
         2,
         "user-agent=NULL",
         ""},
        {"negation ignored by the integer parser", {"--no-tries=3"}, {"--no-tries=3"}, 2, "tries=3", ""},
        {"negated number takes the next argument",
         {"--no-tries", "7"},
         {"--no-tries", "7"},
         3,
         "tries=7",
         ""},
        {"negated text with a value",
         {"--no-user-agent=x"},
         {"--no-user-agent=x"},
         -1,
         "",
         "Option 'no-user-agent' doesn't allow an argument\n"},
        {"value for an option without one",
         {"--help=x"},
         {"--help=x"},
         -1,
         "",
         "Option 'help' doesn't allow an argument\n"},
        {"negated option without one, with a value",
         {"--no-help=x"},
         {"--no-help=x"},
         -1,
         "",
         "Option 'no-help' doesn't allow an argument\n"},
        {"the first failure ends the pass",
         {"-t3", "--bogus", "-t4", "u1"},
         {"-t3", "--bogus", "-t4", "u1"},
         -1,
         "tries=3",
         "Unknown option 'bogus'\n"},
        {"unknown letter", {"-t3", "-j"}, {"-t3", "-j"}, -1, "tries=3", "Unknown option '-j'\n"},
        {"a byte above 0x7F", {"-\xe9"}, {"-\xe9"}, -1, "", "Unknown option '-\xe9'\n"},
        {"a short value keeps its '='", {"-t3", "-U=x"}, {"-t3", "-U=x"}, 3, "tries=3 user-agent=\"=x\"", ""},
        {"a short value may be '-'", {"-A-"}, {"-A-"}, 2, "accept=-", ""},
        {"no letter", {"-?"}, {"-?"}, -1, "", "Unknown option '-?'\n"},
        {"-e applies a configuration command", {"-e", "Tries=4"}, {"-e", "Tries=4"}, 3, "tries=4", ""},
        {"-e attached, '_' for '-'", {"-euser_agent=x"}, {"-euser_agent=x"}, 2, "user-agent=\"x\"", ""},
        {"-e keeps the blanks around '='",
         {"-e", "tries = 3"},
         {"-e", "tries = 3"},
         -1,
         "",
         "Unknown option 'tries '\n"},
        {"-e inside -e", {"-e", "execute=level=2"}, {"-e", "execute=level=2"}, 3, "level=2", ""},
        {"-e nested too deeply",
         {"-e",
          [] {
	          // Of the 25 prefixes the expected message still shows five, so 20 are taken off
	          // before the nesting limit stops the command and tries=1 is not applied.
	          std::string s;
	          for (int i = 0; i < 25; i++)
		          s += "execute=";
	          return s + "tries=1";
          }()},
         {},
         -1,
         "",
         "Commands nested too deeply: execute=execute=execute=execute=execute=tries=1\n"},
        {"26-character name with '='",
         {"--" + long_name(26) + "=1"},
         {"--" + long_name(26) + "=1"},
         -1,
         "",
         "Unknown option '" + long_name(26) + "'\n"},
        {"27-character name with '=' shows the whole text",
         {"--" + long_name(27) + "=1"},
         {"--" + long_name(27) + "=1"},
         -1,
         "",
         "Unknown option '" + long_name(27) + "=1'\n"},
        {"27-character name", {"--" + long_name(27)}, {}, -1, "", "Unknown option '" + long_name(27) + "'\n"},
        {"5000-character name with '='",
         {"--" + long_name(5000) + "=1"},
         {},
         -1,
         "",
         "Unknown option '" + long_name(5000) + "=1'\n"},
        {"5000-character name",
         {"--" + long_name(5000)},
         {},
         -1,
         "",
         "Unknown option '" + long_name(5000) + "'\n"},
        {"on the command line only the exact name",
         {"--http_proxy=x"},
         {"--http_proxy=x"},
         -1,
         "",
         "Unknown option 'http_proxy'\n"},
        // negating a list clears it and takes no value
        {"negated directory rules",
         {"-I", "/a", "--no-include-directories", "/x"},
         {"-I", "/a", "--no-include-directories", "/x"},
         4,
         "",
         ""},
        {"negated header keeps the URL",
         {"--header=A: b", "--no-header", "u1"},
         {"--header=A: b", "--no-header", "u1"},
         3,
         "",
         ""},
        {"negated header with a value",
         {"--no-header=A: b"},
         {"--no-header=A: b"},
         -1,
         "",
         "Option 'no-header' doesn't allow an argument\n"},
        {"negated tag list",
         {"--follow-tags=a", "--no-follow-tags", "u1"},
         {"--follow-tags=a", "--no-follow-tags", "u1"},
         3,
         "",
         ""},
        {"negated list, then more", {"-A", "a", "--no-accept", "-A", "b"}, {}, 6, "accept=b", ""},
        {"negated exclusion clears the inclusions", {"-I", "/a", "--no-exclude-directories"}, {}, 4, "", ""},
        // booleans
        {"the options first, the URLs after",
         {"u1", "-q", "u2", "--tries=3"},
         {"-q", "--tries=3", "u1", "u2"},
         3,
         "quiet=1 tries=3",
         ""},
        {"- after -r", {"-r", "-"}, {"-r", "-"}, 3, "recursive=1", ""},
        {"a cluster", {"-rqt3", "u1"}, {"-rqt3", "u1"}, 2, "quiet=1 recursive=1 tries=3", ""},
        {"a cluster ending in a value letter", {"-qU", "x"}, {"-qU", "x"}, 3, "quiet=1 user-agent=\"x\"", ""},
        {"a cluster up to an unknown letter", {"-qjr"}, {"-qjr"}, -1, "quiet=1", "Unknown option '-j'\n"},
        {"a boolean never takes the next argument", {"--quiet", "off"}, {"--quiet", "off"}, 2, "quiet=1", ""},
        {"a boolean takes an attached value", {"-q", "--quiet=off"}, {"-q", "--quiet=off"}, 3, "", ""},
        {"negated boolean", {"--no-verbose"}, {"--no-verbose"}, 2, "verbose=0", ""},
        {"negated boolean with a value", {"--no-verbose=no"}, {"--no-verbose=no"}, 2, "", ""},
        {"negated with '_'", {"--no_robots"}, {"--no_robots"}, 2, "robots=0", ""},
        {"-e robots=off", {"-e", "robots=off"}, {"-e", "robots=off"}, 3, "robots=0", ""},
        {"-e with a negated boolean", {"-eno-span_hosts=0"}, {"-eno-span_hosts=0"}, 2, "span-hosts=1", ""},
};

// Compares what one pass did to argv and returned; the record and the log are left to the caller.
void expect_pass(const argument_case &c, arguments &args, int result)
{
	EXPECT_EQ(result, c.result);
	// An empty out stands for an order the case does not spell out, which is why the long names
	// need not be repeated in the table.
	if (!c.out.empty()) {
		EXPECT_EQ(args.after(), c.out);
	} else if (c.result >= 0) {
		EXPECT_EQ(args.after().size(), c.in.size());
	}
}

TEST_F(command_line_test, arguments)
{
	for (const argument_case &c : argument_cases) {
		SCOPED_TRACE(c.title);
		// Without this, values and messages of the previous case would show in changed() and
		// errors().
		reset();
		arguments args(c.in);
		int result = args.parse();
		expect_pass(c, args, result);
		EXPECT_EQ(changed(), c.fields);
		EXPECT_EQ(errors(), c.errors);
		// After a failure argv may be only partly sorted, so repeating the pass is checked for
		// successful cases only.
		if (result < 0)
			continue;
		// the second pass finds the same order and result
		strings first = args.after();
		// Start-up parses the same argv twice, so a sorted argv has to be a fixed point: "-t 2
		// --level=3 u1 u2 u3" gives 4 again and no URL moves. The log is not cleared in between,
		// so a message from the second pass would fail the last comparison.
		EXPECT_EQ(args.parse(), result);
		EXPECT_EQ(args.after(), first);
		EXPECT_EQ(errors(), c.errors);
	}
}

// A value-taking option behind moved URLs once moved them round and round; a hang fails here.
TEST_F(command_line_test, value_option_after_urls_ends)
{
	// One short and one long option, because the two forms look for their value separately and
	// report a missing one with different texts.
	for (const char *option : {"-U", "--header"}) {
		SCOPED_TRACE(option);
		zelk_test::terminal_run run = zelk_test::run_on_terminal({0, 0, true}, [&] {
			// The default action of SIGALRM ends the process, so a pass that never returns becomes
			// a failed run after five seconds instead of a stuck test.
			alarm(5);
			arguments args({"u1", "u2", option});
			int result = args.parse();
			// Result, argument order and messages are packed into one string, the single value the
			// callback hands back as run.report.
			std::string out;
			for (const std::string &a : args.after())
				out += a + " ";
			return std::to_string(result) + "|" + out + "|" + errors();
		});
		EXPECT_TRUE(run.ok()) << "status " << run.status << run.errors;
		// The second character tells "--header" from "-U".
		std::string message = option[1] == '-' ? "Missing argument for option 'header'\n"
		                                       : "Missing argument(s) for option '-U'\n";
		// The blank before the second bar is expected, as each argument is written with one after
		// it.
		EXPECT_EQ(run.report, std::string("-1|") + option + " u1 u2 |" + message);
	}
}

// The last argument of set_long_option selects the rules: 1 for configuration files, 0 for the
// command line. It returns 1 if the separate value was used, 0 if it was not needed, and -1 on
// failure.
TEST_F(command_line_test, long_option_rules)
{
	// under the configuration rules every spelling finds http-proxy; on the command line one
	for (const char *spelling :
	     {"httpproxy", "http_proxy", "http-proxy", "Httpproxy", "Http_proxy", "Http-proxy"}) {
		SCOPED_TRACE(spelling);
		reset();
		EXPECT_EQ(set_long_option(spelling, "p1", 1), 1);
		EXPECT_EQ(changed(), "http-proxy=\"p1\"");
		bool exact = !strcmp(spelling, "http-proxy");
		// No reset comes between the two calls, so a spelling that is refused can be seen to leave
		// the earlier "p1" in place.
		EXPECT_EQ(set_long_option(spelling, "p2", 0), exact ? 1 : -1);
		EXPECT_EQ(config.http_proxy, std::string(exact ? "p2" : "p1"));
		EXPECT_EQ(errors(), exact ? "" : std::string("Unknown option '") + spelling + "'\n");
	}

	// Edges of name lookup and value use. A leading "--" forces the exact name even under the
	// configuration rules, so "--Tries" fails while "--tries" works. An attached value wins over
	// the separate one: "tries=5" with "u1" sets 5 and returns 0, leaving "u1" as a URL.
	struct {
		const char *text, *value;
		// rules is passed on as the third argument of set_long_option.
		int rules, result;
		std::string fields, errors;
	} cases[] = {
	        {"http-pro-xy", "p", 1, -1, "", "Unknown option 'http-pro-xy'\n"},
	        {"HTTP--PROXY", "p", 1, -1, "", "Unknown option 'HTTP--PROXY'\n"},
	        {"--Tries", "3", 1, -1, "", "Unknown option 'Tries'\n"},
	        {"--tries", "3", 1, 1, "tries=3", ""},
	        {"tries=5", "u1", 0, 0, "tries=5", ""},
	        {"tries", nullptr, 0, -1, "", "Missing argument for option 'tries'\n"},
	        {"no-user-agent", "u1", 0, 0, "user-agent=NULL", ""},
	        {"no_user_agent", "u1", 1, 0, "user-agent=NULL", ""},
	        {"no-accept", "a", 1, 0, "", ""},
	        {"no-config", nullptr, 0, 0, "", ""},
	        {"include-directories=", "u1", 0, 0, "", ""},
	        {"no-", nullptr, 0, -1, "", "Unknown option ''\n"},
	        {"", nullptr, 1, -1, "", "Unknown option ''\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		reset();
		EXPECT_EQ(set_long_option(c.text, c.value, c.rules), c.result);
		EXPECT_EQ(changed(), c.fields);
		EXPECT_EQ(errors(), c.errors);
	}
}

// ---- configuration files ----

struct file_case {
	// One configuration file and the outcome of reading it from the defaults.
	const char *title;
	std::string contents;
	// 0 when the file was read to its end, even if unparsable lines were reported and skipped on
	// the way; -1 when a line's option failed, which ends the file; -4 when the last line asks for
	// a continuation that does not come.
	int result;
	std::string fields;
	std::string errors; // "@" stands for the file's path
};

// The search starts again from the front after each replacement, so path itself must not contain
// '@' or the loop would not end.
std::string with_path(std::string s, const std::string &path)
{
	for (size_t at; (at = s.find('@')) != std::string::npos;)
		s.replace(at, 1, path);
	return s;
}

// In these literals a doubled backslash before \n is one backslash at the end of a line, a
// continuation. "a", then a comment and an empty line, then "  b" and a tab with "c" join to "a
// b", tab, "c". Where fields is empty, the later lines brought the options back to their defaults:
// "robots=off" followed by a bare "robots" ends at 1.
const file_case file_cases[] = {
        {"names in any case, quotes", "tries = 3\nTries=4\nuser_agent = \"a b\"\n", 0,
         "tries=4 user-agent=\"a b\"", ""},
        {"a name alone that needs a value ends the file", "tries\nlevel = 2\n", -1, "",
         "Missing argument for option 'tries'\n"},
        {"continued list", "accept = a,\\\nb\n", 0, "accept=a,b", ""},
        {"continuation keeps the next line's blanks, skips comments and empty lines",
         "user_agent = a\\\n# not here\n\n  b\\\n\tc\n", 0, "user-agent=\"a  b\tc\"", ""},
        {"escaped quote", "user_agent = \"a\\\"b\"\n", 0, "user-agent=\"a\"b\"", ""},
        {"single quotes, text after the closing quote ignored", "user_agent = 'x\\\\y' z\n", 0,
         "user-agent=\"x\\y\"", ""},
        {"an unclosed quote runs to the end", "user_agent = \"ab\n", 0, "user-agent=\"ab\"", ""},
        {"'#' in a value, comments, blanks", "# c\n  # c\n\ntries=6\nuser-agent = x # y\n", 0,
         "tries=6 user-agent=\"x # y\"", ""},
        {"a line of blanks is reported and skipped", "  \t\ntries = 7\n", 0, "tries=7",
         "Failed to parse: ''\n"},
        {"no name", "=x\ntries = 7\n", 0, "tries=7", "Failed to parse: '=x'\n"},
        {"a name running into other text", "tries:3\n", -1, "", "Missing argument for option 'tries'\n"},
        {"CRLF lines", "tries = 6\r\n\r\nuser_agent = ab\r\naccept = a,\\\r\nb\r\n", 0,
         "accept=a,b tries=6 user-agent=\"ab\"", ""},
        {"last line continued", "tries = 3\naccept = a\\\n", -4, "tries=3",
         "Failed to parse last line in '@'\n"},
        {"last line continued without a newline", "accept = a\\", -4, "",
         "Failed to parse last line in '@'\n"},
        {"include with '='", "include = other.rc\ntries = 2\n", -1, "", "Unknown option 'include'\n"},
        {"execute", "execute = tries=7\n", 0, "tries=7", ""},
        {"a boolean takes the value", "robots = off\nSPAN_HOSTS = on\n", 0, "robots=0 span-hosts=1", ""},
        {"a name alone is applied by the command-line rules", "robots=off\nrobots\nno-verbose = 0\n", 0, "",
         ""},
        {"a name followed by other text is applied alone", "robots = off\nrobots off\n", 0, "", ""},
        {"a name alone by the command-line rules is exact", "Robots\n", -1, "", "Unknown option 'Robots'\n"},
        {"-- in a file looks up the exact name", "--Tries = 3\n", -1, "", "Unknown option 'Tries'\n"},
        {"a long line", "user_agent = " + std::string(100000, 'u') + "\n", 0,
         "user-agent=\"" + std::string(100000, 'u') + "\"", ""},
        {"a long continued line",
         "accept = " + std::string(3000, 'a') + "\\\n" + std::string(3000, 'b') + "\n", 0,
         "accept=" + std::string(3000, 'a') + std::string(3000, 'b'), ""},
};

TEST_F(command_line_test, file_lines)
{
	for (const file_case &c : file_cases) {
		SCOPED_TRACE(c.title);
		reset();
		// The same file name is overwritten for each case; the returned path is needed for the
		// messages that name the file.
		std::string path = dir_.write("test.rc", c.contents);
		EXPECT_EQ(read_config_expand(path.c_str(), 1), c.result);
		EXPECT_EQ(changed(), c.fields);
		EXPECT_EQ(errors(), with_path(c.errors, path));
	}
}

TEST_F(command_line_test, include)
{
	// relative to the working directory
	dir_.write("other.rc", "accept = o\n");
	std::string top = dir_.write("top.rc", "accept = t\ninclude other.rc\naccept = t2\n");
	EXPECT_EQ(read_config_expand(top.c_str(), 1), 0);
	// The included file takes effect at the place of its include line, so "o" stands between the
	// two values of the outer file.
	EXPECT_EQ(changed(), "accept=t,o,t2");
	EXPECT_EQ(errors(), "");

	// a failing line of an included file ends the files that include it
	reset();
	dir_.write("bad.rc", "tries\n");
	top = dir_.write("top.rc", "include bad.rc\naccept = after\n");
	EXPECT_EQ(read_config_expand(top.c_str(), 1), -1);
	// The value after the include line is missing because the failure was passed up and ended
	// top.rc too.
	EXPECT_EQ(changed(), "");
	EXPECT_EQ(errors(), "Missing argument for option 'tries'\n");

	// a file including itself stops at the limit, with one message
	reset();
	// The path is needed before the file exists, since the contents have to name the file itself.
	std::string self = dir_.file("self.rc");
	dir_.write("self.rc", "accept = s\ninclude " + self + "\naccept = never\n");
	EXPECT_EQ(read_config_expand(self.c_str(), 1), -2);
	// Unwinding through the nested files must not repeat the message at each level.
	EXPECT_EQ(log_->count_errors("Config file recursion detected in " + self + "\n"), 1);
	EXPECT_EQ(errors(), "Config file recursion detected in " + self + "\n");
	EXPECT_EQ(zelk_vector_size(config.accept), 10); // a top file and nine nested ones were read
	// The line behind the include is not reached at any level, as the recursion error ends each
	// file on the way out.
	EXPECT_EQ(zelk_vector_find(config.accept, (void *)"never"), -1);

	// a chain of nine nested includes fits, ten do not
	for (int depth : {9, 10}) {
		SCOPED_TRACE(depth);
		reset();
		for (int i = 0; i <= depth; i++)
			dir_.write("chain" + std::to_string(i) + ".rc",
			           i < depth ? "include chain" + std::to_string(i + 1) + ".rc\n"
			                     : "tries = 9\n");
		int rc = read_config_expand("chain0.rc", 1);
		EXPECT_EQ(rc, depth == 9 ? 0 : -2);
		EXPECT_EQ(changed(), depth == 9 ? "tries=9" : "");
		EXPECT_EQ(errors(), depth == 9 ? "" : "Config file recursion detected in chain10.rc\n");
	}

	// a missing file
	reset();
	top = dir_.write("top.rc", "include missing.rc\n");
	EXPECT_EQ(read_config_expand(top.c_str(), 1), -1);
	EXPECT_EQ(errors(), "Failed to open missing.rc (2): No such file or directory\n");
}

TEST_F(command_line_test, glob)
{
	ASSERT_EQ(mkdir(dir_.file("rc").c_str(), 0700), 0);
	// b.rc is created before a.rc, so the expected "a,b" comes from sorting the matches by name
	// and not from the order of creation. tries ends at 2 because the later file overrides the
	// earlier.
	dir_.write("rc/b.rc", "accept = b\ntries = 2\n");
	dir_.write("rc/a.rc", "accept = a\ntries = 1\n");
	// a directory among the matches is skipped
	ASSERT_EQ(mkdir(dir_.file("rc/c.rc").c_str(), 0700), 0);
	std::string pattern = dir_.file("rc/*.rc");
	EXPECT_EQ(read_config_expand(pattern.c_str(), 1), 0);
	EXPECT_EQ(changed(), "accept=a,b tries=2");
	EXPECT_EQ(errors(), "");

	// the first failing match ends the reading
	reset();
	// a.rc now fails on its second line. Its first value stays, while nothing from b.rc may
	// appear.
	dir_.write("rc/a.rc", "accept = a\ntries\n");
	EXPECT_EQ(read_config_expand(pattern.c_str(), 1), -1);
	EXPECT_EQ(changed(), "accept=a");

	// no match: the pattern is tried as a path
	reset();
	// The message has to show the pattern with its asterisk unchanged, which proves it was opened
	// as a plain name.
	std::string none = dir_.file("rc/*.none");
	EXPECT_EQ(read_config_expand(none.c_str(), 1), -1);
	EXPECT_EQ(errors(), "Failed to open " + none + " (2): No such file or directory\n");

	// tilde expansion, from the home directory
	reset();
	home_.write("h.rc", "tries = 8\n");
	EXPECT_EQ(read_config_expand("~/h*.rc", 1), 0);
	EXPECT_EQ(changed(), "tries=8");

	// a directory named directly
	reset();
	// Unlike the directory among the glob matches above, one that is asked for by name is an
	// error.
	std::string rc_dir = dir_.file("rc");
	EXPECT_EQ(read_config_expand(rc_dir.c_str(), 0), -1);
	EXPECT_EQ(errors(), "Failed to open " + rc_dir + " (21): Is a directory\n");
}

TEST_F(command_line_test, config_files_from_the_environment)
{
	// Copied into a string because resets and get_config_files replace or free the text in the
	// record during the test.
	const std::string built_in = config.system_config;
	const std::string conf = config_dir_.path(), home = home_.path();
	// the built-in path stays only when readable
	const std::string sys_default = access(built_in.c_str(), R_OK) ? "" : built_in;
	// For each case the environment and the files present decide which two paths end up in the
	// record; nothing is read yet.
	struct {
		const char *title;
		std::map<std::string, std::string> env;
		strings files;            // made first: "conf/zelk2rc", "home/.zelk2rc"
		std::string system, user; // "" for NULL
		std::string errors;
	} cases[] = {
	        {"nothing", {}, {}, sys_default, "", ""},
	        {"an empty SYSTEM_ZELK2RC is ignored", {{"SYSTEM_ZELK2RC", ""}}, {}, sys_default, "", ""},
	        {"SYSTEM_ZELK2RC, without a test",
	         {{"SYSTEM_ZELK2RC", "/none/sys.rc"}},
	         {},
	         "/none/sys.rc",
	         "",
	         ""},
	        {"ZELK2RC, without a test",
	         {{"ZELK2RC", "/none/user.rc"}},
	         {"conf"},
	         sys_default,
	         "/none/user.rc",
	         ""},
	        {"an empty ZELK2RC is ignored",
	         {{"ZELK2RC", ""}},
	         {"conf"},
	         sys_default,
	         conf + "/zelk2rc",
	         ""},
	        {"the configuration directory first",
	         {},
	         {"conf", "home"},
	         sys_default,
	         conf + "/zelk2rc",
	         ""},
	        {"the home directory, deprecated",
	         {},
	         {"home"},
	         sys_default,
	         home + "/.zelk2rc",
	         "~/.zelk2rc is deprecated. Please move it to " + conf + "/zelk2rc\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.title);
		reset();
		// reset() leaves files alone, so those of the previous case have to go or they would be
		// found again. A file that is not there makes unlink fail, which does no harm.
		unlink((conf + "/zelk2rc").c_str());
		unlink((home + "/.zelk2rc").c_str());
		// "conf" creates zelk2rc in the configuration directory, any other entry the dotted name
		// in the home directory.
		for (const std::string &f : c.files)
			(f == "conf" ? config_dir_ : home_)
			        .write(f == "conf" ? "zelk2rc" : ".zelk2rc", "tries = 3\n");
		// Variables set for an earlier case would otherwise still choose the paths here.
		unsetenv("ZELK2RC");
		unsetenv("SYSTEM_ZELK2RC");
		for (auto &[name, value] : c.env)
			setenv(name.c_str(), value.c_str(), 1);
		EXPECT_EQ(get_config_files(conf.c_str(), home.c_str()), 0);
		// An expected "" is compared as NULL. A path that was set to an empty text would print as
		// two quotes and fail.
		EXPECT_EQ(text(config.system_config), c.system.empty() ? "NULL" : text(c.system.c_str()));
		EXPECT_EQ(text(config.user_config), c.user.empty() ? "NULL" : text(c.user.c_str()));
		EXPECT_EQ(errors(), c.errors);
	}

	// a missing user file fails its reading, and the system file is still read
	reset();
	std::string sys = dir_.write("sys.rc", "accept = s\n");
	setenv("SYSTEM_ZELK2RC", sys.c_str(), 1);
	setenv("ZELK2RC", "/none/user.rc", 1);
	ASSERT_EQ(get_config_files(conf.c_str(), home.c_str()), 0);
	// The result reports the failed user file, but the accept value in the next check shows that
	// the system file was still applied.
	EXPECT_EQ(read_config(), -1);
	EXPECT_EQ(changed(), "accept=s config=\"/none/user.rc\"");
	EXPECT_EQ(errors(), "Failed to open /none/user.rc (2): No such file or directory\n");
}

// ---- the two passes as start-up drives them ----

struct run_result {
	// first and second are the results of the two passes, files that of read_config. A start that
	// stops early leaves the later ones at 0.
	int first = 0, second = 0, files = 0;
	// The order after the second pass; empty if the start stopped before it.
	strings argv;
};

// The first pass, the directory rules dropped, the configuration files, the second pass.
run_result start(const temp_dir &conf, const temp_dir &home, const strings &args)
{
	// get_config_files runs before the first pass, so --config or --no-config can override the
	// user file it chose before anything is read.
	run_result r;
	arguments a(args);
	if (get_config_files(conf.path().c_str(), home.path().c_str()))
		return r;
	// A bad command line ends the start before any configuration file is read.
	if ((r.first = a.parse()) < 0)
		return r;
	// Rules are kept in order, and the second pass adds those of the command line again. Dropping
	// the first pass's rules here puts the file's in front: "/file" from the file and "-I /cl"
	// give "+/file,+/cl". The other lists are kept, which is why accept becomes "c1,f1,c1".
	zelk_vector_free(&config.directory_filters);
	// The result is only recorded: a failing file does not keep the second pass from running.
	r.files = read_config();
	// Runs over the argv already sorted by the first pass and lets the command line win over the
	// files: tries goes from 4 to the file's 9 and back to 4.
	r.second = a.parse();
	r.argv = a.after();
	return r;
}

TEST_F(command_line_test, two_passes)
{
	config_dir_.write("zelk2rc", "accept = f1\nheader = H: v\ninclude-directories = /file\ntries = 9\n"
	                             "follow-tags = img/src\n");
	run_result r = start(
	        config_dir_, home_,
	        {"u1", "-A", "c1", "--header=H: v", "-I", "/cl", "-t", "4", "--follow-tags=img/src", "u2"});
	// The options and their values take indexes 1 to 8, so the first of the two URLs is at 9, in
	// both passes.
	EXPECT_EQ(r.first, 9);
	EXPECT_EQ(r.files, 0);
	EXPECT_EQ(r.second, 9);
	EXPECT_EQ(r.argv, (strings{"-A", "c1", "--header=H: v", "-I", "/cl", "-t", "4",
	                           "--follow-tags=img/src", "u1", "u2"}));
	// a list doubles with the file's items between; pairs are not repeated; the rules of the
	// file come first; the command line wins
	EXPECT_EQ(changed(), "accept=c1,f1,c1 config=\"" + config_dir_.file("zelk2rc") +
	                             "\" dirs=+/file,+/cl follow-tags=img/src header=H: v tries=4");
	EXPECT_EQ(errors(), "");

	// the config option of the command line chooses the user file, its negation none
	reset();
	std::string other = dir_.write("other.rc", "accept = o\n");
	// Only "o" may appear in accept; any value from the zelk2rc in config_dir_ would mean that the
	// default user file was read as well.
	r = start(config_dir_, home_, {"--config=" + other});
	EXPECT_EQ(r.second, 2);
	EXPECT_EQ(changed(), "accept=o config=\"" + other + "\"");
	reset();
	// The zelk2rc in config_dir_ exists, so an unchanged record shows that it was found but not
	// read.
	r = start(config_dir_, home_, {"--no-config", "u1"});
	EXPECT_EQ(r.second, 2);
	EXPECT_EQ(changed(), "");

	// a config option in the system file chooses the user file read next
	reset();
	// The system file has to be read before the user file's path is used, or this setting would
	// come too late.
	std::string sys = dir_.write("sys.rc", "config = " + other + "\n");
	setenv("SYSTEM_ZELK2RC", sys.c_str(), 1);
	r = start(config_dir_, home_, {});
	EXPECT_EQ(changed(), "accept=o config=\"" + other + "\"");

	// a failing line of the system file stops only that file; start-up goes on
	reset();
	// SYSTEM_ZELK2RC still points at this path from the section before, as reset() does not touch
	// the environment. The first line fails, so reject must stay unset.
	dir_.write("sys.rc", "tries\nreject = never\n");
	r = start(config_dir_, home_, {"u1"});
	EXPECT_EQ(r.files, -1);
	EXPECT_EQ(r.second, 1);
	EXPECT_EQ(changed(), "accept=f1 config=\"" + config_dir_.file("zelk2rc") +
	                             "\" dirs=+/file follow-tags=img/src header=H: v tries=9");
	EXPECT_EQ(errors(), "Missing argument for option 'tries'\n");

	// a user file that sets its own name is read to its end
	reset();
	// Otherwise the failing system file of the previous section would be read again.
	unsetenv("SYSTEM_ZELK2RC");
	// Setting config replaces the very text that holds the path of the file being read. The
	// unfinished last line then forces a message, which must still name the original path, and -4
	// shows that reading got that far.
	config_dir_.write("zelk2rc", "config = /none/x.rc\naccept = z\naccept = y\\\n");
	r = start(config_dir_, home_, {});
	EXPECT_EQ(r.files, -4);
	EXPECT_EQ(errors(), "Failed to parse last line in '" + config_dir_.file("zelk2rc") + "'\n");
}

// Every allocation of a pass, a file and the file choice fails in turn: each run ends cleanly
// (ASan checks for leaks), and the run without a failure gives the whole result.
TEST_F(command_line_test, failed_allocations)
{
	config_dir_.write("zelk2rc",
	                  "tries = 5\naccept = a,\\\n" + std::string(2000, 'b') + "\nheader = A: b\n");
	// The options fill indexes 1 to 3, so a complete first pass returns 4, the index of u0.
	strings args{"-A", "c", "--user-agent=x"};
	for (int i = 0; i < 70; i++)
		args.push_back("u" + std::to_string(i));
	// Declared outside the callback and overwritten by each run, so after the loop it tells how
	// the last run ended.
	bool completed = false;
	long allocations = zelk_test::for_each_failing_allocation([&](long) {
		// Built anew for each run, since a pass that fails midway may leave the pointers
		// reordered.
		arguments a(args);
		int first = a.parse();
		int files = get_config_files(config_dir_.path().c_str(), home_.path().c_str());
		// If choosing the files failed there is nothing dependable to read, and the run counts as
		// incomplete.
		if (!files)
			files = read_config();
		// There is no second pass here, so the command line's "c" is expected once, in front of
		// the file's values.
		completed = first == 4 && files == 0;
		if (completed)
			EXPECT_EQ(changed(), "accept=c,a," + std::string(2000, 'b') + " config=\"" +
			                             config_dir_.file("zelk2rc") +
			                             "\" header=A: b tries=5 user-agent=\"x\"");
		else
			EXPECT_TRUE(first == 4 || first < 0) << first;
		// Frees what a run allocated, whether it was complete or not, so that the next one starts
		// from the defaults and nothing is left over for the leak check.
		config_release(); // the static defaults stay as they are
	});
	EXPECT_TRUE(completed);
	// Guards against a hook that makes nothing fail: the test would then pass without having tried
	// a single error path.
	EXPECT_GT(allocations, 8);
}

} // namespace
