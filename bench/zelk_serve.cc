// zelk_serve [--tls | h2]: starts nginx on a free loopback port with an empty root, prints
// "URL ROOT" on one line and serves until its standard input closes; for the scripts that time
// whole runs. With --tls it speaks TLS with the test PKI's localhost leaf, with h2 also HTTP/2
// beside HTTP/1.1; the line then gains the root certificate to trust: "URL ROOT CA".
#include "http_servers.h"
#include "test_pki.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv)
{
	bool h2 = argc > 1 && !strcmp(argv[1], "h2");
	bool tls = h2 || (argc > 1 && !strcmp(argv[1], "--tls"));
	zelk_test::nginx_server::options opt;
	if (tls) {
		const zelk_test::test_pki &pki = zelk_test::test_pki::get();
		if (!pki.ok()) {
			fprintf(stderr, "zelk_serve: %s\n", pki.error().c_str());
			return 1;
		}
		opt.tls_chain = pki.localhost.chain;
		opt.tls_key = pki.localhost.key;
	}
	if (h2) {
		opt.http2 = true;
		opt.keepalive_requests = 100000;
	}
	zelk_test::nginx_server nginx(opt);
	if (!nginx.ok()) {
		fprintf(stderr, "zelk_serve: %s\n", nginx.error().c_str());
		return 1;
	}
	std::string url = nginx.url("");
	url.pop_back(); // no trailing slash
	printf("%s %s", url.c_str(), nginx.root().c_str());
	if (tls)
		printf(" %s", zelk_test::test_pki::get().root.c_str());
	printf("\n");
	fflush(stdout);
	char buf[256];
	while (read(0, buf, sizeof(buf)) > 0) {
	}
	return 0;
}
