// zelk2: the downloader's entry point.
#include "zelk.h"
#include "exit_status.h"
#include "init.h"
#include "plugin_db.h"
#include "run.h"

int main(int argc, char **argv)
{
	program_init();
	set_exit_status(EXIT_STATUS_PARSE_INIT);
	int first = init(argc, argv);
	if (first >= 0)
		main_run(argc, argv, first);

	// Installed, the process's end frees everything at once; the build's own copy frees it all
	// here so that the leak checker sees a clean exit.
	if (zelk_match_tail(argv[0], "zelk2_noinstall")) {
		main_release();
		deinit();
		program_deinit();
	}
	plugin_db_finalize(get_exit_status());
	return get_exit_status();
}
