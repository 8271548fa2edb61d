// zelk_serve: starts nginx on a free loopback port with an empty root, prints "URL ROOT" on one
// line and serves until its standard input closes; for the scripts that time whole runs.
// zelk_serve --tls: nginx over TLS with the test PKI's localhost leaf; the line is
// "URL ROOT CA", CA the root certificate to trust.
#include "http_servers.h"
#include "test_pki.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

int main(int argc, char **argv)
{
	bool tls = argc > 1 && !strcmp(argv[1], "--tls");
	const zelk_test::test_pki *pki = nullptr;
	zelk_test::nginx_server::options opt;
	if (tls) {
		pki = &zelk_test::test_pki::get();
		if (!pki->ok()) {
			fprintf(stderr, "zelk_serve: %s\n", pki->error().c_str());
			return 1;
		}
		opt.tls_chain = pki->localhost.chain;
		opt.tls_key = pki->localhost.key;
	}
	zelk_test::nginx_server nginx(opt);
	if (!nginx.ok()) {
		fprintf(stderr, "zelk_serve: %s\n", nginx.error().c_str());
		return 1;
	}
	std::string url = nginx.url("");
	url.pop_back(); // no trailing slash
	if (tls)
		printf("%s %s %s\n", url.c_str(), nginx.root().c_str(), pki->root.c_str());
	else
		printf("%s %s\n", url.c_str(), nginx.root().c_str());
	fflush(stdout);
	char buf[256];
	while (read(0, buf, sizeof(buf)) > 0) {
	}
	return 0;
}
