// Start-up in a test's child process: an environment of the test's own, then init on a
// command line.
#pragma once

#include "exit_status.h"
#include "init.h"
#include "tempdir.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace zelk_test
{

// HOME and both configuration files in dir (zelk2rc, system.rc); no proxy or plugin settings
// from the environment the tests run in.
inline void start_up_environment(const temp_dir &dir)
{
	setenv("HOME", dir.path().c_str(), 1);
	unsetenv("LOCALAPPDATA");
	setenv("ZELK2RC", dir.file("zelk2rc").c_str(), 1);
	setenv("SYSTEM_ZELK2RC", dir.file("system.rc").c_str(), 1);
	for (const char *v : {"http_proxy", "https_proxy", "no_proxy", "ZELK2_PLUGINS", "ZELK2_PLUGIN_DIRS"})
		unsetenv(v);
}

// The library set up and init run on "zelk2" followed by args; init's result.
inline int start_up(std::vector<std::string> args)
{
	zelk_global_init(0);
	set_exit_status(EXIT_STATUS_PARSE_INIT);
	std::vector<char *> argv;
	args.insert(args.begin(), "zelk2");
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	return init((int)args.size(), argv.data());
}

} // namespace zelk_test
