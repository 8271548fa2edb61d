// What the library-wide set-up adds to a process's start: run with no argument it sets the
// library up and down; with "bare" it exits at once, the baseline in the same run.
#include "zelk.h"

#include <cstring>

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "bare"))
		return 0;
	zelk_global_init(0);
	zelk_global_deinit();
	return 0;
}
