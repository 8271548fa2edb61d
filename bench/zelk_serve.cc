// zelk_serve: starts nginx on a free loopback port with an empty root, prints "URL ROOT" on one
// line and serves until its standard input closes; for the scripts that time whole runs.
#include "http_servers.h"

#include <cstdio>
#include <unistd.h>

int main()
{
	zelk_test::nginx_server nginx;
	if (!nginx.ok()) {
		fprintf(stderr, "zelk_serve: %s\n", nginx.error().c_str());
		return 1;
	}
	printf("http://127.0.0.1:%u %s\n", (unsigned)nginx.port(), nginx.root().c_str());
	fflush(stdout);
	char buf[256];
	while (read(0, buf, sizeof(buf)) > 0) {
	}
	return 0;
}
