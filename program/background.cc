#include "background.h"

#include <cstdio>
#include <cstdlib>

void fork_to_background()
{
	fprintf(stderr, "Going to the background is not available yet\n");
	abort();
}
