// libFuzzer target: the input as a configuration file, and the same bytes cut at NUL bytes into
// an argument vector for two passes of the command line. The file is written without its
// include lines; when continued lines might still join into one, it is read at the deepest
// nesting level, where an include reads nothing. The record is released and reset after each
// input, so leaks show.
#include "options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace
{

std::string dir, input_file, top_file;

void write_file(const std::string &path, std::string_view contents)
{
	FILE *fp = fopen(path.c_str(), "wb");
	if (!fp)
		abort();
	fwrite(contents.data(), 1, contents.size(), fp);
	fclose(fp);
}

void remove_files()
{
	for (int i = 0; i < 9; i++)
		unlink((dir + "/w" + std::to_string(i)).c_str());
	unlink(input_file.c_str());
	rmdir(dir.c_str());
}

// The lines of in without those holding "include"; *may_join is set when a line left has a
// backslash and a letter of "include", so that continued lines could join into one.
std::string without_includes(std::string_view in, bool *may_join)
{
	std::string out;
	*may_join = false;
	while (!in.empty()) {
		size_t end = in.find('\n');
		std::string_view line = in.substr(0, end == std::string_view::npos ? in.size() : end + 1);
		if (line.find("include") == std::string_view::npos) {
			out += line;
			if (line.find('\\') != std::string_view::npos &&
			    line.find_first_of("include") != std::string_view::npos)
				*may_join = true;
		}
		in.remove_prefix(line.size());
	}
	return out;
}

void two_passes(const uint8_t *data, size_t size)
{
	std::string bytes(reinterpret_cast<const char *>(data), size);
	std::vector<char *> argv{const_cast<char *>("zelk2")};
	for (size_t at = 0; at <= bytes.size(); at += strlen(&bytes[at]) + 1)
		argv.push_back(&bytes[at]);
	std::vector<char *> given = argv;
	int first = parse_command_line((int)argv.size(), argv.data());
	// every argument is still there, once
	std::vector<char *> sorted = argv, expected = given;
	std::sort(sorted.begin(), sorted.end());
	std::sort(expected.begin(), expected.end());
	if (sorted != expected || first > (int)argv.size())
		__builtin_trap();
	if (first < 0)
		return;
	std::vector<char *> order = argv;
	if (parse_command_line((int)argv.size(), argv.data()) != first || argv != order)
		__builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), nullptr);
	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_DEBUG), nullptr);
	zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_INFO), nullptr);
	config_copy_defaults();

	const char *tmp = getenv("TMPDIR");
	std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelk-fuzz-XXXXXX";
	if (!mkdtemp(templ.data()))
		abort();
	dir = templ;
	input_file = dir + "/input.rc";
	// each file includes the next, the last the input: read from w0, the input lies at the
	// nesting limit
	for (int i = 0; i < 9; i++)
		write_file(dir + "/w" + std::to_string(i),
		           "include " + (i < 8 ? dir + "/w" + std::to_string(i + 1) : input_file) + "\n");
	top_file = dir + "/w0";
	atexit(remove_files);

	write_file(input_file, "tries = 3\n");
	if (read_config_expand(top_file.c_str(), 1) || config.tries != 3)
		abort();
	write_file(input_file, "inc\\\nlude /\n");
	if (read_config_expand(top_file.c_str(), 1) != -2)
		abort();
	config_release();
	config_copy_defaults();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	bool may_join;
	write_file(input_file, without_includes({reinterpret_cast<const char *>(data), size}, &may_join));
	read_config_expand(may_join ? top_file.c_str() : input_file.c_str(), may_join);
	config_release();
	config_copy_defaults();

	two_passes(data, size);
	config_release();
	config_copy_defaults();
	return 0;
}
