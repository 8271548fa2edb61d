// The statistics outputs as start-up opens them and deinit closes them, fed by real look-ups,
// handshakes and exchanges in the library. init runs once per process, so each case runs it in
// a child.
#include "exit_status.h"
#include "init.h"
#include "options.h"
#include "start_up_child.h"
#include "stats.h"

#include "csv_reader.h"
#include "tempdir.h"
#include "terminal.h"
#include "test_pki.h"
#include "tls_peer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <functional>
#include <netdb.h>
#include <regex>
#include <string>
#include <vector>

namespace
{

using zelk_test::csv_rows;
using zelk_test::read_csv;
using zelk_test::temp_dir;
using zelk_test::test_pki;
using zelk_test::tls_peer;

int open_descriptors()
{
	int n = 0;
	if (DIR *d = opendir("/proc/self/fd")) {
		while (readdir(d))
			n++;
		closedir(d);
	}
	return n;
}

struct outcome {
	int rc = -100;
	int status = -1;    // the exit status init left
	std::string report; // what check() returned
	std::string output; // the child's standard output
	std::string errors;
	int leaked_descriptors = -1; // open after deinit that were not before init
};

// Runs init with args in a child whose HOME and configuration files lie in dir, then check(),
// then deinit, then after().
outcome run_init(
        const temp_dir &dir, std::vector<std::string> args,
        const std::function<std::string()> &check = [] { return std::string(); },
        const std::function<void()> &after = [] {})
{
	dir.write("zelk2rc", "");
	dir.write("system.rc", "");
	zelk_test::terminal_options opts;
	opts.cols = 0;
	opts.stderr_to_pipe = true;
	auto run = zelk_test::run_on_terminal(opts, [&] {
		zelk_test::start_up_environment(dir);
		int before = open_descriptors();
		int rc = zelk_test::start_up(args);
		int status = get_exit_status();
		std::string report = check();
		deinit();
		int leaked = open_descriptors() - before;
		after();
		return std::to_string(rc) + " " + std::to_string(status) + " " + std::to_string(leaked) +
		       "\n" + report;
	});
	EXPECT_TRUE(run.ok()) << "child status " << run.status << "\n" << run.errors;
	outcome o;
	o.output = run.output;
	o.errors = run.errors;
	size_t nl = run.report.find('\n');
	if (nl == std::string::npos)
		return o;
	sscanf(run.report.c_str(), "%d %d %d", &o.rc, &o.status, &o.leaked_descriptors);
	o.report = run.report.substr(nl + 1);
	return o;
}

void resolve(const char *host, uint16_t port)
{
	addrinfo *list = zelk_dns_resolve(program_dns(), host, port, AF_UNSPEC, AF_UNSPEC);
	zelk_dns_freeaddrinfo(program_dns(), &list);
}

// Each row's fields against patterns (ECMAScript, whole field).
void expect_rows(const std::string &name, const std::string &text,
                 const std::vector<std::vector<std::string>> &patterns)
{
	SCOPED_TRACE(name + ":\n" + text);
	csv_rows rows = read_csv(text);
	ASSERT_EQ(rows.size(), patterns.size());
	for (size_t i = 0; i < rows.size(); i++) {
		ASSERT_EQ(rows[i].size(), patterns[i].size()) << "row " << i;
		for (size_t j = 0; j < rows[i].size(); j++)
			EXPECT_TRUE(std::regex_match(rows[i][j], std::regex(patterns[i][j])))
			        << "row " << i << " field " << j << ": " << rows[i][j];
	}
}

const char *const site_header =
        "ID,ParentID,URL,Status,Link,Method,Size,SizeDecompressed,TransferTime,ResponseTime,"
        "Encoding,Verification,Last-Modified,Content-Type\n";

TEST(StatsStartup, OutputsOpenAtStartUpAndCloseInDeinit)
{
	temp_dir dir;
	dir.write("server.txt", "an earlier run\n");
	outcome o = run_init(
	        dir,
	        {"--stats-dns=csv:" + dir.file("dns.csv"), "--stats-ocsp=-",
	         "--stats-tls=" + dir.file("server.txt"), "--stats-server=" + dir.file("server.txt"),
	         "--stats-site=csv:" + dir.file("site.csv"), "http://x/"},
	        [] {
		        std::string r;
		        r += config.stats_ocsp->stream == stdout ? "stdout" : "not stdout";
		        r += config.stats_tls->stream == config.stats_server->stream ? " shared" : " apart";
		        resolve("localhost", 80);
		        resolve("nothing.invalid", 443);
		        site_stats_print();
		        return r;
	        });
	EXPECT_EQ(o.rc, 6) << o.errors;
	EXPECT_EQ(o.status, 2); // main resets it
	EXPECT_EQ(o.errors.rfind("Failed to resolve 'nothing.invalid' (", 0), 0u) << o.errors;
	EXPECT_EQ(o.report, "stdout shared");
	// every file closed, and flushed on closing
	EXPECT_EQ(o.leaked_descriptors, 0);
	expect_rows("dns.csv", temp_dir::read(dir.file("dns.csv")),
	            {{"localhost", "127\\.0\\.0\\.1", "80", "\\d+"},
	             {"nothing\\.invalid", "\\(null\\)", "443", "\\d+"}});
	EXPECT_EQ(temp_dir::read(dir.file("site.csv")), site_header);
	EXPECT_EQ(temp_dir::read(dir.file("server.txt")), ""); // truncated, once
	EXPECT_EQ(o.output, "");
}

TEST(StatsStartup, OutputThatCannotBeOpenedEndsStartUp)
{
	temp_dir dir;
	std::string bad = dir.file("missing/site.csv");
	outcome o = run_init(dir,
	                     {"--stats-dns=csv:" + dir.file("dns.csv"), "--stats-server=csv:" + bad,
	                      "--stats-site=" + bad, "http://x/"},
	                     [] {
		                     // the outputs opened before the failure get no callback
		                     resolve("localhost", 80);
		                     return std::string();
	                     });
	EXPECT_EQ(o.rc, -1);
	EXPECT_EQ(o.status, 2);
	EXPECT_EQ(o.errors, "Failed to open '" + bad + "' (2)\n");
	EXPECT_EQ(o.leaked_descriptors, 0);
	EXPECT_EQ(temp_dir::read(dir.file("dns.csv")), "");
}

// A TLS server for localhost that answers one HTTP request with a HSTS header.
void answer_one_request(gnutls_session_t session, int)
{
	std::string request;
	char buf[4096];
	while (request.find("\r\n\r\n") == std::string::npos) {
		ssize_t n = gnutls_record_recv(session, buf, sizeof(buf));
		if (n <= 0)
			return;
		request.append(buf, (size_t)n);
	}
	tls_peer::send_all(session, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
	                            "Strict-Transport-Security: max-age=60\r\n\r\nok");
	gnutls_bye(session, GNUTLS_SHUT_WR);
}

// One GET to the server over https: its status and the server's port.
std::string exchange(const test_pki &pki)
{
	tls_peer peer(pki.localhost.chain, pki.localhost.key, answer_one_request);
	std::string url = "https://localhost:" + std::to_string(peer.port()) + "/a";
	zelk_iri *iri = zelk_iri_parse(url.c_str(), nullptr);
	zelk_http_request *req = zelk_http_create_request(iri, "GET");
	zelk_http_connection *conn = nullptr;
	zelk_http_response *resp = nullptr;
	std::string r = "no response";
	if (zelk_http_open(&conn, iri) == 0 && zelk_http_send_request(conn, req) == 0 &&
	    (resp = zelk_http_get_response(conn)))
		r = std::to_string(resp->code) + " " + std::to_string(peer.port());
	zelk_http_free_response(&resp);
	zelk_http_close(&conn);
	zelk_http_free_request(&req);
	zelk_iri_free(&iri);
	peer.wait();
	return r;
}

TEST(StatsStartup, LookUpHandshakeAndExchangeReachTheirOutputs)
{
	const test_pki &pki = test_pki::get();
	ASSERT_TRUE(pki.ok()) << pki.error();
	temp_dir dir;
	outcome o = run_init(dir,
	                     {"--ca-certificate=" + pki.root, "--stats-dns=csv:" + dir.file("dns.csv"),
	                      "--stats-tls=csv:" + dir.file("tls.csv"),
	                      "--stats-ocsp=csv:" + dir.file("ocsp.csv"),
	                      "--stats-server=csv:" + dir.file("server.csv")},
	                     [&] {
		                     // OCSP itself is not a start-up setting yet; the certificates name no
		                     // responder, so each query is ignored
		                     zelk_ssl_set_config_int(ZELK_SSL_OCSP, 1);
		                     return exchange(pki);
	                     });
	ASSERT_EQ(o.rc, 6) << o.errors;
	ASSERT_EQ(o.report.substr(0, 4), "200 ") << o.report << o.errors;
	std::string port = o.report.substr(4);
	EXPECT_EQ(o.leaked_descriptors, 0);
	expect_rows("dns.csv", temp_dir::read(dir.file("dns.csv")),
	            {{"localhost", "127\\.0\\.0\\.1", port, "\\d+"}});
	// TLS 1.3, no false start, TFO or resumption, no ALPN chosen, HTTP/1.1, leaf and
	// intermediate
	expect_rows("tls.csv", temp_dir::read(dir.file("tls.csv")),
	            {{"localhost", "5", "0", "0", "0", "", "0", "2", "\\d+"}});
	expect_rows("ocsp.csv", temp_dir::read(dir.file("ocsp.csv")),
	            {{"localhost", "1", "0", "0", "2"}}); // stapling asked for, queries ignored
	// no pin store, no Public-Key-Pins, HSTS on, no CSP
	expect_rows("server.csv", temp_dir::read(dir.file("server.csv")),
	            {{"localhost", "127\\.0\\.0\\.1", "https", "0", "0", "1", "0"}});
}

TEST(StatsStartup, NoCallbackOutlivesDeinit)
{
	const test_pki &pki = test_pki::get();
	ASSERT_TRUE(pki.ok()) << pki.error();
	temp_dir dir;
	// on standard output, which deinit leaves open, a callback left behind would show
	outcome o = run_init(
	        dir, {"--stats-tls=csv:-", "--stats-ocsp=-", "--stats-server=-"},
	        [] { return std::string(); },
	        [&] {
		        zelk_global_init(0);
		        // the texts start-up lent to the TLS settings are gone with config
		        for (int key :
		             {ZELK_SSL_SECURE_PROTOCOL, ZELK_SSL_CA_DIRECTORY, ZELK_SSL_CERTIFICATE,
		              ZELK_SSL_PRIVATE_KEY, ZELK_SSL_CRL_FILE, ZELK_SSL_OCSP_SERVER, ZELK_SSL_ALPN})
			        zelk_ssl_set_config_string(key, nullptr);
		        zelk_ssl_set_config_string(ZELK_SSL_CA_CERTIFICATE, pki.root.c_str());
		        zelk_ssl_set_config_int(ZELK_SSL_OCSP, 1);
		        if (exchange(pki).rfind("200 ", 0) != 0)
			        fprintf(stderr, "no exchange after deinit\n");
		        zelk_global_deinit();
	        });
	EXPECT_EQ(o.rc, 4) << o.errors;
	EXPECT_EQ(o.errors.find("no exchange"), std::string::npos) << o.errors;
	EXPECT_EQ(o.output, "");
}

} // namespace
