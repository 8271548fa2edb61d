// Help, version and plugin listings, read from a child's standard output.
#include "exit_status.h"
#include "help.h"
#include "options.h"
#include "plugin_db.h"

#include "option_rows.h"
#include "terminal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using zelk_test::run_on_terminal;
using zelk_test::terminal_options;

using zelk_test::row;

// Runs the help, version and plugin option parsers in a child process and checks what they print,
// what they return and which exit status they leave. The child sends the two numbers back in its
// report string, because changes to its globals do not reach the parent. The help test rebuilds
// the expected layout from the options table, so a reworded row needs no edit unless it is quoted,
// but row counts, the set of long names and the quoted excerpts are fixed here.
struct printed {
	std::string output; // standard output
	int result = 0;     // the parser's
	int status = 0;     // the exit status kept afterwards
};

// Runs the row's parser in a child whose standard output is a pipe, with main's preset status.
printed run_printer(const char *name, bool loading, const char *value = nullptr, int invert = 0)
{
	const option *o = row(name);
	terminal_options opts;
	opts.cols = 0;
	opts.stderr_to_pipe = true;
	auto run = run_on_terminal(opts, [&] {
		plugin_loading_enabled = loading;
		// Gives the child a non-zero status to start from, so a printer that clears it can be told
		// from one that leaves it alone.
		set_exit_status(EXIT_STATUS_PARSE_INIT);
		int result = o->parser(o, value, invert);
		// The blank between the numbers is what the extraction below splits on.
		return std::to_string(result) + " " + std::to_string(get_exit_status());
	});
	EXPECT_TRUE(run.ok()) << run.errors;
	EXPECT_EQ(run.errors, "");
	printed p;
	p.output = run.output;
	std::istringstream(run.report) >> p.result >> p.status;
	return p;
}

// Drops the line ends and keeps empty lines as empty strings. The text must end in a line end:
// only then has start reached its size after the loop.
std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	size_t start = 0;
	for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
		lines.push_back(text.substr(start, nl - start));
	EXPECT_EQ(start, text.size()) << "text does not end in a line end";
	return lines;
}

// Each help text in the table has to bring its own line end. That is checked here before it is
// removed, so the text can be compared with a line from lines_of.
std::string chomp(const char *line)
{
	std::string s = line;
	EXPECT_TRUE(!s.empty() && s.back() == '\n') << line;
	if (!s.empty() && s.back() == '\n')
		s.pop_back();
	return s;
}

// Indexed by section number, so the order must follow the SECTION_ values, as must the counts in
// the layout test.
const char *const titles[] = {
        "Startup:",           "Download:",      "HTTP related options:", "HTTPS (SSL/TLS) related options:",
        "Directory options:", "Plugin options:"};

TEST(help, layout_follows_the_table)
{
	printed p = run_printer("help", false);
	EXPECT_EQ(p.result, -1);
	EXPECT_EQ(p.status, 0);

	const std::string head = "Plim Zelk2 V2.2.1 - multithreaded metalink/file/website downloader\n\n"
	                         "Usage: zelk [options...] <url>...\n\n";
	// The first line end here closes the empty line after the last section, so the split below
	// takes one character more than lies between head and tail.
	const std::string tail = "\n\n"
	                         "Example boolean option:\n"
	                         " --quiet=no is the same as --no-quiet or --quiet=off or --quiet off\n"
	                         "Example string option:\n"
	                         " --user-agent=SpecialAgent/1.3.5 or --user-agent \"SpecialAgent/1.3.5\"\n"
	                         "\n"
	                         "To reset string options use --[no-]option\n"
	                         "\n";
	ASSERT_EQ(p.output.compare(0, head.size(), head), 0) << p.output.substr(0, 200);
	// The lengths are unsigned: without this check the subtractions below would wrap round on
	// short output.
	ASSERT_GE(p.output.size(), head.size() + tail.size());
	ASSERT_EQ(p.output.substr(p.output.size() - tail.size()), tail);

	// Each section: its title, each row's lines, an empty line.
	std::vector<std::string> lines =
	        lines_of(p.output.substr(head.size(), p.output.size() - head.size() - tail.size() + 1));
	// Rows shown per section, 188 in all, without the one whose short name is n. A new option
	// means raising the number of its section.
	const size_t counts[] = {28, 85, 30, 33, 6, 6};
	std::set<std::string> alone;
	size_t at = 0;
	for (int section = SECTION_STARTUP; section <= SECTION_PLUGIN; section++) {
		SCOPED_TRACE(titles[section]);
		ASSERT_LT(at, lines.size());
		ASSERT_EQ(lines[at++], titles[section]);
		size_t shown = 0;
		for (const option &o : options) {
			if (o.section != section || o.short_name == 'n')
				continue;
			SCOPED_TRACE(o.long_name);
			shown++;
			// A row without a short name gets blanks instead, so the two dashes start at column 6
			// either way.
			std::string lead =
			        o.short_name ? std::string("  -") + o.short_name + "  --" : "      --";
			lead += o.long_name;
			ASSERT_LT(at, lines.size());
			std::string first = chomp(o.help[0]);
			// The lead takes 8 columns, so a name of 18 ends at 26 and leaves two blanks before
			// the text at 28. A longer name gets a line to itself and its text moves to the next.
			if (strlen(o.long_name) > 18) {
				alone.insert(o.long_name);
				EXPECT_EQ(lines[at++], lead);
				ASSERT_LT(at, lines.size());
				EXPECT_EQ(lines[at++], std::string(28, ' ') + first);
			} else {
				lead.resize(28, ' ');
				EXPECT_EQ(lines[at++], lead + first);
			}
			// A row has at most four texts, and the first null ends them. Further texts are
			// indented by 30, two more than the first.
			for (int i = 1; i < 4 && o.help[i]; i++) {
				ASSERT_LT(at, lines.size());
				EXPECT_EQ(lines[at++], std::string(30, ' ') + chomp(o.help[i]));
			}
		}
		EXPECT_EQ(shown, counts[section]);
		ASSERT_LT(at, lines.size());
		EXPECT_EQ(lines[at++], "");
	}
	EXPECT_EQ(at, lines.size()) << "lines beyond the sections";
	EXPECT_EQ(alone, (std::set<std::string>{"content-disposition", "exclude-directories",
	                                        "http-proxy-password", "http2-request-window",
	                                        "include-directories", "keep-session-cookies",
	                                        "protocol-directories", "restrict-file-names",
	                                        "retry-on-http-error", "use-server-timestamps"}));

	// Every row but n exactly once.
	for (const option &o : options) {
		SCOPED_TRACE(o.long_name);
		std::string name = std::string(" --") + o.long_name;
		// The name is compared from column 5, with the blank before its dashes, and must be
		// followed by a blank or the line's end, so a longer name that begins the same way does
		// not count. The size check keeps the start position inside the line.
		size_t found = 0;
		for (const std::string &line : lines)
			if (line.size() >= 8 && line.compare(5, name.size(), name) == 0 &&
			    (line.size() == 5 + name.size() || line[5 + name.size()] == ' '))
				found++;
		EXPECT_EQ(found, o.short_name == 'n' ? 0u : 1u);
	}

	// The rows whose texts are quoted, as they stand in the help.
	const char *const quoted[] = {
	        "  -A  --accept              Comma-separated list of file name suffixes or\n"
	        "                              patterns.\n",
	        "      --use-server-timestamps\n"
	        "                            Set local file's timestamp to server's timestamp.\n"
	        "                              (default: on)\n",
	        "      --stats-dns           Print DNS stats. (default: off)\n"
	        "                              Additional format supported:\n"
	        "                              --stats-dns=[FORMAT:]FILE\n",
	        "      --https-enforce       Use secure HTTPS instead of HTTP. Legal types are\n"
	        "                              'hard', 'soft' and 'none'.\n"
	        "                              If --https-only is enabled,\n"
	        "                              this option has no effect. (default: none)\n",
	        "      --plugin-opt          Forward an option to a loaded plugin.\n"
	        "                              The option should be in format:\n"
	        "                              <plugin_name>.<option>[=value]\n",
	        "  -h  --help                Print this help.\n",
	};
	for (const char *text : quoted) {
		SCOPED_TRACE(text);
		// The added line end ties each excerpt to the start of a line.
		EXPECT_NE(p.output.find(std::string("\n") + text), std::string::npos);
	}
}

// Tests the boundary on the helpers themselves: the name of 18 letters shares its line with the
// text, the one of 19 does not. A short name of 0 prints as blanks.
TEST(help, long_name_stands_alone)
{
	terminal_options opts;
	opts.cols = 0;
	auto run = run_on_terminal(opts, [] {
		print_first(0, "use-server-timestamps", "x\n");
		print_first('Q', "eighteen-letters-x", "y\n");
		print_first('X', "nineteen-letters-xx", "z\n");
		print_next("w\n");
		return std::string();
	});
	ASSERT_TRUE(run.ok());
	EXPECT_EQ(run.output, "      --use-server-timestamps\n"
	                      "                            x\n"
	                      "  -Q  --eighteen-letters-x  y\n"
	                      "  -X  --nineteen-letters-xx\n"
	                      "                            z\n"
	                      "                              w\n");
}

TEST(help, version)
{
	printed p = run_printer("version", false);
	EXPECT_EQ(p.result, -1);
	EXPECT_EQ(p.status, 0);
	std::vector<std::string> lines = lines_of(p.output);
	// Five fixed lines, then at least one line of notice.
	ASSERT_GE(lines.size(), 6u) << p.output;
	EXPECT_EQ(lines[0], "Plim Zelk2 2.2.1 - multithreaded metalink/file/website downloader");
	EXPECT_EQ(lines[1], "");
	// Both feature lines are compared literally, so a build with another set of features needs
	// other texts here.
	EXPECT_EQ(lines[2], "+digest +https +ssl/gnutls +ipv6 +iri +large-file +nls -ntlm -opie +psl -hsts");
	EXPECT_EQ(lines[3], "+iconv +idn2 +zlib +lzma +brotlidec +zstd +bzip2 -lzip +http2 -gpgme");
	EXPECT_EQ(lines[4], "");
	// The notice: rights, licence and where to write, naming this project.
	std::string notice;
	// Joined with their line ends kept, so a phrase may stand on any line of the notice but must
	// not be broken across two.
	for (size_t i = 5; i < lines.size(); i++)
		notice += lines[i] + "\n";
	EXPECT_NE(lines[5], "");
	EXPECT_NE(lines.back(), "");
	EXPECT_NE(notice.find("Copyright"), std::string::npos) << notice;
	EXPECT_NE(notice.find("licence"), std::string::npos) << notice;
	EXPECT_NE(notice.find("bug reports and questions"), std::string::npos) << notice;
	EXPECT_NE(notice.find("Zelk2"), std::string::npos) << notice;
}

// The printers ignore their value and invert flag; the plugin two wait for the second pass.
TEST(help, printers_and_passes)
{
	struct {
		const char *name;
		bool loading;
		const char *value;
		int invert;
		// The result is -1 when the printer has done its work and 0 when it puts it off to the
		// second pass. The status agrees: cleared to 0 when done, otherwise still the preset 2.
		int result;
		int status;
		// Separate from the result, because on the second pass the plugin printers finish their
		// work without printing anything when there is no plugin.
		bool prints;
	} cases[] = {
	        {"help", false, "ignored", 1, -1, 0, true},
	        {"help", true, nullptr, 0, -1, 0, true},
	        {"version", false, "ignored", 1, -1, 0, true},
	        {"version", true, nullptr, 0, -1, 0, true},
	        {"list-plugins", false, nullptr, 0, 0, 2, false},
	        {"list-plugins", true, "ignored", 1, -1, 0, false}, // no plugin can be found yet
	        {"plugin-help", false, nullptr, 0, 0, 2, false},
	        {"plugin-help", true, "ignored", 1, -1, 0, false}, // and none is loaded
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.name) + (c.loading ? " second pass" : " first pass"));
		printed p = run_printer(c.name, c.loading, c.value, c.invert);
		EXPECT_EQ(p.result, c.result);
		EXPECT_EQ(p.status, c.status);
		EXPECT_EQ(!p.output.empty(), c.prints) << p.output;
	}
}

} // namespace
