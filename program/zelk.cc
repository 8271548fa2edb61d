// zelk2: the downloader's entry point.
#include "zelk.h"

#include <cstdio>

int main(int argc, char **argv)
{
	(void)argc;
	(void)argv;
	fprintf(stderr, "Usage: zelk2 [options...] <url>...\n");
	return 2;
}
