// Start-up: directories, derived settings, log files, refused options, password prompt,
// askpass, DNS preload, proxies, domain lists and the allocation hooks. init runs once per
// process, so each case that calls it runs in a child.
#include "exit_status.h"
#include "init.h"
#include "options.h"
#include "private.h"
#include "start_up_child.h"

#include "http_servers.h"
#include "log_capture.h"
#include "scripted_peer.h"
#include "scripted_resolver.h"
#include "tempdir.h"
#include "terminal.h"
#include "test_pki.h"
#include "tls_peer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <netdb.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// An allocation the platform refuses must come back as NULL, so the hooks see it.
extern "C" const char *__asan_default_options()
{
	return "allocator_may_return_null=1";
}

namespace
{

using zelk_test::run_on_terminal;
using zelk_test::temp_dir;
using zelk_test::terminal_options;
using zelk_test::terminal_run;

struct outcome {
	int rc;
	std::string report; // what check() returned
	std::string errors; // standard error and standard output of the child
	int status;         // the child's wait status
};

// Runs init with the program name and args in a child whose HOME, configuration files and
// LOCALAPPDATA lie in dir; check() describes the state afterwards, then deinit runs and the
// child must leave no leak.
outcome run_init(
        const temp_dir &dir, std::vector<std::string> args,
        const std::function<std::string()> &check = [] { return std::string(); },
        const std::function<void()> &prepare = [] {})
{
	terminal_options opts;
	opts.cols = 0;
	opts.stderr_to_pipe = true;
	terminal_run run = run_on_terminal(opts, [&] {
		zelk_test::start_up_environment(dir);
		prepare();
		int rc = zelk_test::start_up(args);
		std::string report =
		        std::to_string(rc) + " " + std::to_string(get_exit_status()) + "\n" + check();
		deinit();
		return report;
	});
	outcome o;
	size_t nl = run.report.find('\n');
	o.rc = nl == std::string::npos ? -100 : atoi(run.report.c_str());
	o.report = nl == std::string::npos ? "" : run.report.substr(nl + 1);
	o.errors = run.errors + run.output;
	o.status = run.status;
	EXPECT_TRUE(run.ok()) << "child status " << run.status << "\n" << o.errors;
	if (nl != std::string::npos)
		o.status = atoi(run.report.c_str() + run.report.find(' ') + 1);
	return o;
}

// The files every case reads: empty configuration files.
void empty_configs(const temp_dir &dir)
{
	dir.write("zelk2rc", "");
	dir.write("system.rc", "");
}

std::string text(const char *s)
{
	return s ? s : "(null)";
}

TEST(Directories, HomeAndLocalAppData)
{
	temp_dir dir;
	terminal_options opts;
	opts.cols = 0;
	terminal_run run = run_on_terminal(opts, [&] {
		unsetenv("HOME");
		unsetenv("HOMEDRIVE");
		unsetenv("LOCALAPPDATA");
		std::string r = text(get_home_dir(false));
		r += " " + text(get_xdg_config_home(get_home_dir(false)));
		get_xdg_config_home(nullptr);
		get_home_dir(true);
		std::string local = dir.file("a/b");
		setenv("LOCALAPPDATA", local.c_str(), 1);
		r += " " + text(get_xdg_data_home("."));
		r += " " + text(get_xdg_config_home("."));
		get_xdg_data_home(nullptr);
		get_xdg_config_home(nullptr);
		return r;
	});
	ASSERT_TRUE(run.ok()) << run.output;
	std::string zelk = dir.file("a/b/zelk");
	EXPECT_EQ(run.report, ". . " + zelk + " " + zelk);
	struct stat st;
	ASSERT_EQ(stat(zelk.c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Init, NoArgumentsAndStoreDefaultsInHome)
{
	temp_dir dir;
	empty_configs(dir);
	outcome o = run_init(dir, {}, [] {
		return text(config.hsts_file) + " " + text(config.hpkp_file) + " " + text(config.netrc_file) +
		       " " + text(config.tls_session_file) + " " + std::to_string(config.debug);
	});
	EXPECT_EQ(o.rc, 1);
	EXPECT_EQ(o.status, 2); // main resets it after init
	std::string d = dir.path();
	EXPECT_EQ(o.report, d + "/.zelk-hsts " + d + "/.zelk-hpkp " + d + "/.netrc (null) 0");
}

TEST(Init, TlsResumeLoadsTheSessionCache)
{
	temp_dir dir;
	empty_configs(dir);
	std::string row = "h.test " + std::to_string(time(nullptr)) + " 1000 ZGF0YQ==\n";
	dir.write(".zelk-session", row);
	dir.write("other", row + "i.test " + std::to_string(time(nullptr)) + " 1000 ZGF0YQ==\n");
	auto report = [] {
		return text(config.tls_session_file) + " " +
		       (config.tls_session_db
		                ? std::to_string(zelk_hashmap_size(config.tls_session_db->entries))
		                : "no cache");
	};
	const struct {
		const char *name;
		std::vector<std::string> args;
		std::string report;
	} cases[] = {
	        {"default file", {"--tls-resume"}, dir.file(".zelk-session") + " 1"},
	        {"a file of its own",
	         {"--tls-resume", "--tls-session-file=" + dir.file("other")},
	         dir.file("other") + " 2"},
	        {"off", {"--tls-session-file=" + dir.file("other")}, dir.file("other") + " no cache"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		outcome o = run_init(dir, c.args, report);
		EXPECT_EQ(o.rc, (int)c.args.size() + 1) << o.errors;
		EXPECT_EQ(o.report, c.report);
	}
	// switched on in a configuration file only: no default file, and nothing is loaded
	dir.write("zelk2rc", "tls-resume = on\n");
	outcome o = run_init(dir, {}, report);
	EXPECT_EQ(o.report, "(null) 0");
}

TEST(Init, OcspLoadsTheAnswerCache)
{
	temp_dir dir;
	empty_configs(dir);
	std::string later = std::to_string(time(nullptr) + 3600);
	std::string fp(64, 'a');
	dir.write(".zelk-ocsp", fp + " " + later + " 1000 1\n");
	dir.write(".zelk-ocsp_hosts", "h.test " + later + " 1000\n");
	dir.write("other", fp + " " + later + " 1000 0\n" + std::string(64, 'b') + " " + later + " 1000 1\n");
	auto report = [] {
		std::string r = text(config.ocsp_file) + " " + text(config.ocsp_server) + " ";
		if (!config.ocsp_db)
			return r + "no cache";
		return r + std::to_string(zelk_hashmap_size(config.ocsp_db->fingerprints)) + " " +
		       std::to_string(zelk_hashmap_size(config.ocsp_db->hostnames));
	};
	const struct {
		const char *name;
		std::vector<std::string> args;
		std::string report;
	} cases[] = {
	        {"default file", {"--ocsp"}, dir.file(".zelk-ocsp") + " (null) 1 1"},
	        {"a file of its own, a responder",
	         {"--ocsp", "--ocsp-file=" + dir.file("other"), "--ocsp-server=http://127.0.0.1:9/"},
	         dir.file("other") + " http://127.0.0.1:9/ 2 0"},
	        {"off", {"--ocsp-file=" + dir.file("other")}, dir.file("other") + " (null) no cache"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		outcome o = run_init(dir, c.args, report);
		EXPECT_EQ(o.rc, (int)c.args.size() + 1) << o.errors;
		EXPECT_EQ(o.report, c.report);
		EXPECT_EQ(o.errors, "");
	}
}

// The cookie, HSTS and HPKP stores: made when on, loaded from the files named or the defaults in
// the data directory; a file that cannot be read is reported and start-up goes on.
TEST(Init, StoresAreMadeAndLoaded)
{
	temp_dir dir;
	empty_configs(dir);
	std::string now = std::to_string(time(nullptr)), future = std::to_string(time(nullptr) + 100000);
	dir.write(".zelk-hsts", "h.test 443 1 " + now + " 3600\n");
	std::string hsts2 =
	        dir.write("hsts2", "a.test 443 0 " + now + " 3600\nb.test 8443 0 " + now + " 3600\n");
	auto pins = [&](const std::string &name, std::vector<const char *> hosts) {
		zelk_hpkp_db *db = zelk_hpkp_db_init(nullptr, dir.file(name).c_str());
		for (const char *host : hosts) {
			zelk_hpkp *h = zelk_hpkp_new();
			zelk_hpkp_set_host(h, host);
			zelk_hpkp_set_maxage(h, 3600);
			zelk_hpkp_pin_add(h, "sha256", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
			zelk_hpkp_db_add(db, &h);
		}
		EXPECT_EQ(zelk_hpkp_db_save(db), 0);
		zelk_hpkp_db_free(&db);
		return dir.file(name);
	};
	pins(".zelk-hpkp", {"p.test"});
	std::string hpkp2 = pins("hpkp2", {"q.test", "r.test"});
	// co.uk is a suffix of the built-in list, example.org one of the fixture's only
	std::string cookies =
	        dir.write("c.txt", ".co.uk\tTRUE\t/\tFALSE\t" + future + "\tuk\t1\n" +
	                                   ".example.org\tTRUE\t/\tFALSE\t" + future + "\torg\t2\n" +
	                                   "sess.org\tFALSE\t/\tFALSE\t0\ts\t3\n");
	std::string tiny = dir.write("tiny.dat", "// a fixture list\nexample.org\n");
	std::string unreadable = dir.file("a-directory");
	mkdir(unreadable.c_str(), 0700);

	auto report = [] {
		std::string r = "cookies";
		if (!config.cookie_db)
			r += " none";
		for (int i = 0; config.cookie_db && i < zelk_vector_size(config.cookie_db->cookies); i++)
			r += std::string(" ") +
			     static_cast<const zelk_cookie *>(zelk_vector_get(config.cookie_db->cookies, i))
			             ->name;
		r += ", hsts " +
		     (config.hsts_db ? std::to_string(zelk_hashmap_size(config.hsts_db->entries)) : "none");
		r += ", hpkp " +
		     (config.hpkp_db ? std::to_string(zelk_hashmap_size(config.hpkp_db->entries)) : "none");
		return r;
	};
	const struct {
		const char *name;
		std::vector<std::string> args;
		std::string report, errors;
	} cases[] = {
	        {"default files", {}, "cookies, hsts 1, hpkp 1", ""},
	        {"files of their own",
	         {"--load-cookies=" + cookies, "--hsts-file=" + hsts2, "--hpkp-file=" + hpkp2},
	         "cookies org, hsts 2, hpkp 2",
	         ""},
	        {"missing files",
	         {"--load-cookies=" + dir.file("none"), "--hsts-file=" + dir.file("none"),
	          "--hpkp-file=" + dir.file("none")},
	         "cookies, hsts 0, hpkp 0",
	         ""},
	        {"unreadable files",
	         {"--load-cookies=" + unreadable, "--hsts-file=" + unreadable, "--hpkp-file=" + unreadable},
	         "cookies, hsts 0, hpkp 0",
	         "Failed to read cookies\nFailed to read HSTS data\nFailed to read HPKP data\n"},
	        {"suffix list and session cookies",
	         {"--load-cookies=" + cookies, "--cookie-suffixes=" + tiny, "--keep-session-cookies"},
	         "cookies uk s, hsts 1, hpkp 1",
	         ""},
	        {"suffix list that does not load",
	         {"--load-cookies=" + cookies, "--cookie-suffixes=" + dir.file("none")},
	         "cookies org, hsts 1, hpkp 1",
	         "Failed to load public suffix file '" + dir.file("none") + "'\n"},
	        {"all off",
	         {"--no-cookies", "--no-hsts", "--no-hpkp", "--load-cookies=" + cookies},
	         "cookies none, hsts none, hpkp none",
	         ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto args = c.args;
		args.push_back("http://x/");
		outcome o = run_init(dir, args, report);
		EXPECT_EQ(o.rc, (int)args.size()) << o.errors;
		EXPECT_EQ(o.report, c.report);
		EXPECT_EQ(o.errors, c.errors);
	}
}

// The pins loaded at start-up are what TLS checks a server's keys against.
TEST(Init, HpkpStoreReachesTheTlsCheck)
{
	const zelk_test::test_pki &pki = zelk_test::test_pki::get();
	ASSERT_TRUE(pki.ok()) << pki.error();
	temp_dir dir;
	empty_configs(dir);
	{
		// a pin no key of the chain has
		zelk_hpkp_db *db = zelk_hpkp_db_init(nullptr, dir.file(".zelk-hpkp").c_str());
		zelk_hpkp *h = zelk_hpkp_new();
		zelk_hpkp_set_host(h, "localhost");
		zelk_hpkp_set_maxage(h, 3600);
		zelk_hpkp_pin_add(h, "sha256", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
		zelk_hpkp_db_add(db, &h);
		ASSERT_EQ(zelk_hpkp_db_save(db), 0);
		zelk_hpkp_db_free(&db);
	}
	auto connect = [&] {
		zelk_test::tls_peer peer(pki.localhost.chain, pki.localhost.key,
		                         [](gnutls_session_t s, int) { gnutls_bye(s, GNUTLS_SHUT_WR); });
		zelk_test::log_capture log;
		zelk_tcp *tcp = zelk_tcp_init();
		zelk_tcp_set_ssl(tcp, true);
		zelk_tcp_set_ssl_hostname(tcp, "localhost");
		int rc = zelk_tcp_connect(tcp, "127.0.0.1", peer.port());
		zelk_tcp_deinit(&tcp);
		zelk_ssl_deinit();
		return std::to_string(rc) + " " + log.errors();
	};
	outcome o = run_init(dir, {"--ca-certificate=" + pki.root, "http://x/"}, connect);
	EXPECT_EQ(o.report, std::to_string(ZELK_E_CERTIFICATE) + " ERROR: Pubkey pinning mismatch!\n")
	        << o.errors;
	o = run_init(dir, {"--ca-certificate=" + pki.root, "--no-hpkp", "http://x/"}, connect);
	EXPECT_EQ(o.report, "0 ") << o.errors;
}

TEST(Init, HelpEndsBeforeTheConfigurationFiles)
{
	temp_dir dir;
	dir.write("system.rc", "");
	dir.write("zelk2rc", "bogus-option = 1\n");
	outcome o = run_init(dir, {"--help", "http://x/"});
	EXPECT_EQ(o.rc, -1);
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.errors.find("bogus-option"), std::string::npos) << o.errors;
}

TEST(Init, DebugFirstTracesStartUp)
{
	temp_dir dir;
	empty_configs(dir);
	for (const char *flag : {"-d", "--debug"}) {
		SCOPED_TRACE(flag);
		outcome o = run_init(dir, {flag, "http://x/"}, [] { return std::to_string(config.debug); });
		EXPECT_EQ(o.rc, 2);
		EXPECT_EQ(o.report, "1");
		EXPECT_NE(o.errors.find("Local URI encoding = '"), std::string::npos) << o.errors;
	}
}

TEST(Init, DerivedSettings)
{
	temp_dir dir;
	empty_configs(dir);
	auto describe = [] {
		zelk_iri *http = zelk_iri_parse("http://h/", nullptr);
		zelk_iri *https = zelk_iri_parse("https://h/", nullptr);
		std::string r = "progress=" + std::to_string(config.progress) +
		                " enforce=" + std::to_string(config.https_enforce) +
		                " threads=" + std::to_string(config.max_threads) +
		                " ts=" + std::to_string(config.timestamping) +
		                " ims=" + std::to_string(config.if_modified_since) +
		                " continue=" + std::to_string(config.continue_download) +
		                " ports=" + std::to_string(http->port) + "," + std::to_string(https->port) +
		                " local=" + text(config.local_encoding) +
		                " input=" + text(config.input_encoding) +
		                " host=" + std::to_string(config.hostname != nullptr);
		zelk_iri_free(&http);
		zelk_iri_free(&https);
		return r;
	};
	struct {
		const char *name;
		std::vector<std::string> args;
		std::vector<std::string> expect;   // pieces of the description
		std::vector<std::string> messages; // in this order
	} cases[] = {
	        {"defaults", {}, {"progress=1", "enforce=0", "threads=5", "ports=80,443", "host=0"}, {}},
	        {"https-only", {"--https-only", "--https-enforce=hard"}, {"enforce=0"}, {}},
	        {"enforce", {"--https-enforce=hard"}, {"enforce=2"}, {}},
	        {"chunk size", {"--chunk-size=1M"}, {"threads=1"}, {}},
	        {"no threads", {"--max-threads=0"}, {"threads=1"}, {}},
	        {"ports", {"--default-http-port=8080", "--default-https-port=8443"}, {"ports=8080,8443"}, {}},
	        {"encodings", {"--local-encoding=iso-8859-1"}, {"local=iso-8859-1 input=iso-8859-1"}, {}},
	        {"input encoding",
	         {"--local-encoding=iso-8859-1", "--input-encoding=utf-8"},
	         {"local=iso-8859-1 input=utf-8"},
	         {}},
	        {"hyperlink", {"--hyperlink"}, {"host=1"}, {}},
	        {"start-pos",
	         {"--start-pos=10", "-c"},
	         {"continue=0"},
	         {"Specifying both --start-pos and --continue is not recommended; --continue will be "
	          "disabled"}},
	        {"timestamping alone", {"-N"}, {"ts=1", "ims=1"}, {}},
	        {"timestamping conflicts",
	         {"-N", "-O", "doc", "--no-clobber", "--spider", "--chunk-size=1k"},
	         {"ts=0", "ims=0", "threads=1"},
	         {"WARNING: timestamping does nothing in combination with -O",
	          "Can't timestamp and not clobber old files at the same time",
	          "WARNING: timestamping does nothing in combination with spider",
	          "WARNING: timestamping and chunk-size only work together without If-Modified-Since"}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto args = c.args;
		args.push_back("http://x/");
		outcome o = run_init(dir, args, describe);
		EXPECT_EQ(o.rc, (int)args.size()) << o.errors;
		for (auto &piece : c.expect)
			EXPECT_NE(o.report.find(piece), std::string::npos) << piece << " in " << o.report;
		size_t at = 0;
		for (auto &m : c.messages) {
			size_t found = o.errors.find(m, at);
			EXPECT_NE(found, std::string::npos) << m << " after " << at << " in " << o.errors;
			at = found == std::string::npos ? at : found + m.size();
		}
		if (c.messages.empty()) {
			EXPECT_EQ(o.errors, "");
		}
	}
}

TEST(Init, OutputDocumentTruncatedOrRemoved)
{
	temp_dir dir;
	empty_configs(dir);
	std::string doc = dir.write("doc", "old data");
	run_init(dir, {"-O", doc, "http://x/"});
	EXPECT_EQ(temp_dir::read(doc), "");
	dir.write("doc", "old data");
	run_init(dir, {"-O", doc, "-c", "http://x/"});
	EXPECT_EQ(temp_dir::read(doc), "old data");
	run_init(dir, {"-O", doc, "--unlink", "http://x/"});
	EXPECT_NE(access(doc.c_str(), F_OK), 0);
	// never created
	run_init(dir, {"-O", doc, "http://x/"});
	EXPECT_NE(access(doc.c_str(), F_OK), 0);
}

TEST(Init, AlpnText)
{
	EXPECT_STREQ(alpn_protocols(true, false), "h2,http/1.1");
	EXPECT_STREQ(alpn_protocols(true, true), "h2");
	EXPECT_EQ(alpn_protocols(false, false), nullptr);
	EXPECT_EQ(alpn_protocols(false, true), nullptr);
}

TEST(Init, LogFileKeepsConfigurationMessages)
{
	temp_dir dir;
	dir.write("system.rc", "");
	dir.write("zelk2rc", "bogus-option = 1\n");
	std::string log = dir.write("log", "earlier run\n");
	outcome o = run_init(dir, {"-o", log, "http://x/"}, [] { return std::to_string(config.progress); });
	EXPECT_EQ(o.rc, 3);
	EXPECT_EQ(o.report, "0"); // a log file shows no bar
	std::string written = temp_dir::read(log);
	EXPECT_EQ(written.find("earlier run"), std::string::npos) << written;
	EXPECT_NE(written.find("Unknown option 'bogus-option'"), std::string::npos) << written;

	dir.write("log", "earlier run\n");
	o = run_init(dir, {"-a", log, "http://x/"}, [] { return text(config.output_file); });
	EXPECT_EQ(o.report, log);
	written = temp_dir::read(log);
	EXPECT_EQ(written.find("earlier run\n"), 0u) << written;
	EXPECT_NE(written.find("Unknown option 'bogus-option'"), std::string::npos) << written;
}

TEST(Init, RefusedOptions)
{
	temp_dir dir;
	empty_configs(dir);
	struct {
		std::vector<std::string> args;
		const char *option;
	} refused[] = {
	        {{"--hsts-preload-file=p"}, "hsts-preload-file"},
	};
	for (auto &r : refused) {
		SCOPED_TRACE(r.option);
		auto args = r.args;
		args.push_back("http://x/");
		outcome o = run_init(dir, args);
		EXPECT_EQ(o.rc, -1);
		EXPECT_EQ(o.status, 2);
		EXPECT_EQ(o.errors, "Option '" + std::string(r.option) + "' is not available yet\n");
	}

	// a plugin named in the environment cannot load yet
	outcome plugin = run_init(
	        dir, {"http://x/"}, [] { return std::string(); },
	        [] { setenv("ZELK2_PLUGINS", "example", 1); });
	EXPECT_EQ(plugin.rc, -1);
	EXPECT_EQ(plugin.status, 2);
	EXPECT_NE(plugin.errors.find("Plugin 'example' failed to load"), std::string::npos) << plugin.errors;

	// a configuration file's value is refused as well
	dir.write("zelk2rc", "hsts-preload-file = p\n");
	outcome o = run_init(dir, {"http://x/"});
	EXPECT_EQ(o.rc, -1);
	EXPECT_EQ(o.errors, "Option 'hsts-preload-file' is not available yet\n");
	dir.write("zelk2rc", "");

	// turning a feature off, or naming its default file, is never refused
	std::string hsts = dir.file(".zelk-hsts");
	for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"--no-cookies"},
	                                                                           {"--no-hsts"},
	                                                                           {"--no-check-certificate"},
	                                                                           {"--no-recursive"},
	                                                                           {"--no-netrc"},
	                                                                           {"--no-user"},
	                                                                           {"--hsts-file=" + hsts}}) {
		SCOPED_TRACE(args[0]);
		args.push_back("http://x/");
		o = run_init(dir, args);
		EXPECT_EQ(o.rc, (int)args.size());
		EXPECT_EQ(o.errors, "");
	}
}

TEST(Init, CredentialsFillEachSide)
{
	temp_dir dir;
	empty_configs(dir);
	std::string askpass = dir.write("askpass", "#!/bin/sh\necho \"$1\"\n");
	chmod(askpass.c_str(), 0755);
	auto describe = [] {
		std::string r = text(config.http_user) + "/" + text(config.http_password) + " " +
		                text(config.http_proxy_user) + "/" + text(config.http_proxy_password);
		if (config.default_challenges)
			r += " " + std::string(static_cast<const zelk_http_challenge *>(
			                               zelk_vector_get(config.default_challenges, 0))
			                               ->auth_scheme);
		return r;
	};
	struct {
		const char *name;
		std::vector<std::string> args;
		bool url;
		std::string expect;
	} cases[] = {
	        {"user and password reach both sides", {"--user=u", "--password=p"}, true, "u/p u/p"},
	        {"each side's own wins",
	         {"--user=u", "--password=p", "--http-user=h", "--http-proxy-password=x"},
	         true,
	         "h/p u/x"},
	        {"askpass answers both",
	         {"--use-askpass=" + askpass},
	         true,
	         "Type username:/Type password for 'Type username:': Type username:/Type password for "
	         "'Type username:':"},
	        {"no askpass without a URL",
	         {"--use-askpass=/nonexistent"},
	         false,
	         "(null)/(null) (null)/(null)"},
	        {"no challenge asked", {"--auth-no-challenge"}, true, "(null)/(null) (null)/(null) basic"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto args = c.args;
		if (c.url)
			args.push_back("http://x/");
		outcome o = run_init(dir, args, describe);
		EXPECT_EQ(o.rc, (int)args.size() + (c.url ? 0 : 1)) << o.errors;
		EXPECT_EQ(o.report, c.expect);
	}
}

TEST(Password, PromptOnTheTerminalWithoutEcho)
{
	for (bool with_user : {false, true}) {
		SCOPED_TRACE(with_user);
		const char *prompt = with_user ? "Password for user \"anna\": " : "Password: ";
		terminal_options opts;
		opts.controlling = true;
		opts.input = "s3cret\n";
		opts.input_after = prompt;
		terminal_run run = run_on_terminal(opts, [&] {
			config.user = with_user ? "anna" : nullptr;
			char *password = prompt_for_password();
			std::string r = text(password);
			zelk_free(password);
			config.user = nullptr;
			return r;
		});
		ASSERT_TRUE(run.ok()) << run.output;
		EXPECT_EQ(run.report, "s3cret");
		EXPECT_EQ(run.output.find(prompt), 0u) << run.output;
		EXPECT_EQ(run.output.find("s3cret"), std::string::npos) << run.output;
	}
}

struct askpass_case {
	const char *name;
	const char *script; // the program's body
	int rc;
	const char *answer;
	const char *message;
};

TEST(Askpass, Answers)
{
	temp_dir dir;
	const askpass_case cases[] = {
	        {"line end", "printf 'secret\\r\\n'", 0, "secret", nullptr},
	        {"in pieces", "printf sec; sleep 0.1; printf 'ret\\n'; sleep 0.1; printf 'more'", 0, "secret",
	         nullptr},
	        {"no line end", "printf secret", 0, "secret", nullptr},
	        {"silence", "exit 0", -1, nullptr, "Error reading response from command \""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string program = dir.write("askpass", std::string("#!/bin/sh\n") + c.script + "\n");
		chmod(program.c_str(), 0755);
		config.use_askpass = program.c_str();
		zelk_test::log_capture log;
		char *answer = nullptr;
		EXPECT_EQ(run_use_askpass("Type username:", &answer), c.rc);
		EXPECT_EQ(text(answer), text(c.answer));
		zelk_free(answer);
		if (c.message) {
			EXPECT_EQ(log.errors().find(std::string(c.message) + program + " Type username:\": "),
			          0u)
			        << log.errors();
		} else {
			EXPECT_EQ(log.errors(), "");
		}
		// the child has been waited for
		EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
	}

	config.use_askpass = "/nonexistent/askpass";
	zelk_test::log_capture log;
	char *answer = nullptr;
	EXPECT_EQ(run_use_askpass("Type username:", &answer), -1);
	EXPECT_EQ(answer, nullptr);
	EXPECT_EQ(log.errors().find("Error spawning /nonexistent/askpass: "), 0u) << log.errors();
	EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
	config.use_askpass = nullptr;
}

TEST(Askpass, UserThenPassword)
{
	temp_dir dir;
	std::string program = dir.write("askpass", "#!/bin/sh\necho \"$1\"\n");
	chmod(program.c_str(), 0755);
	config.use_askpass = program.c_str();
	config.user = zelk_strdup("old");
	EXPECT_EQ(use_askpass(), 0);
	EXPECT_STREQ(config.user, "Type username:");
	EXPECT_STREQ(config.password, "Type password for 'Type username:':");
	zelk_free(const_cast<char *>(config.user));
	zelk_free(const_cast<char *>(config.password));
	config.user = config.password = config.use_askpass = nullptr;
}

TEST(Preload, MapsAddressesIntoTheCache)
{
	temp_dir dir;
	empty_configs(dir);
	// read in pieces of 255 characters, the tail would start with an address
	std::string long_comment = "#" + std::string(254, 'x') + "192.0.2.9 tail.example";
	std::string file = dir.write("hosts", "192.0.2.1 First.Example second.example\n"
	                                      "  2001:db8::1\tsix.example\n" +
	                                              long_comment +
	                                              "\n"
	                                              "not-an-address bad.example\n"
	                                              "192.0.2.3\n");
	auto look = [] {
		zelk_test::scripted_resolver resolver;
		std::string r;
		for (const char *host : {"first.example", "second.example", "six.example", "tail.example",
		                         "bad.example", "from-stdin.example"}) {
			for (uint16_t port : {80, 443}) {
				struct addrinfo *ai =
				        zelk_dns_resolve(program_dns(), host, port, AF_UNSPEC, AF_UNSPEC);
				char ip[64] = "-";
				if (ai)
					getnameinfo(ai->ai_addr, ai->ai_addrlen, ip, sizeof(ip), nullptr, 0,
					            NI_NUMERICHOST);
				zelk_dns_freeaddrinfo(program_dns(), &ai);
				r += std::string(host) + ":" + std::to_string(port) + "=" + ip + " ";
			}
		}
		// the preloaded names never reached the platform
		r += std::to_string(resolver.calls("first.example") + resolver.calls("six.example"));
		return r;
	};
	outcome o = run_init(dir, {"--dns-cache-preload=" + file, "http://x/"}, look);
	EXPECT_EQ(o.rc, 2) << o.errors;
	EXPECT_EQ(o.report, "first.example:80=192.0.2.1 first.example:443=192.0.2.1 second.example:80=- "
	                    "second.example:443=- six.example:80=2001:db8::1 six.example:443=2001:db8::1 "
	                    "tail.example:80=- tail.example:443=- bad.example:80=- bad.example:443=- "
	                    "from-stdin.example:80=- from-stdin.example:443=- 0");

	// "-" reads standard input
	std::string input = dir.write("stdin", "192.0.2.7 from-stdin.example\n");
	o = run_init(dir, {"--dns-cache-preload=-", "http://x/"}, look,
	             [&] { (void)!freopen(input.c_str(), "r", stdin); });
	EXPECT_NE(o.report.find("from-stdin.example:443=192.0.2.7"), std::string::npos) << o.report;

	// a file that cannot be opened is survived
	std::string missing = dir.file("missing/hosts");
	o = run_init(dir, {"--dns-cache-preload=" + missing, "http://x/"});
	EXPECT_EQ(o.rc, 2);
	EXPECT_EQ(o.errors, "Failed to open " + missing + "\n");
}

TEST(Proxies, EnvironmentAndNoProxy)
{
	zelk_test::tinyproxy_server proxy;
	ASSERT_TRUE(proxy.ok()) << proxy.error();
	temp_dir dir;
	empty_configs(dir);
	for (bool no_proxy : {false, true}) {
		SCOPED_TRACE(no_proxy);
		zelk_test::scripted_peer peer;
		peer.expect("\r\n\r\n")
		        .send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
		        .close()
		        .start();
		std::string url =
		        "http://127.0.0.1:" + std::to_string(peer.port()) + "/p" + std::to_string(no_proxy);
		auto fetch = [&] {
			zelk_iri *iri = zelk_iri_parse(url.c_str(), nullptr);
			zelk_http_connection *conn = nullptr;
			std::string r = "no connection";
			if (zelk_http_open(&conn, iri) == 0) {
				zelk_http_request *req = zelk_http_create_request(iri, "GET");
				if (zelk_http_send_request(conn, req) == 0) {
					zelk_http_response *resp = zelk_http_get_response(conn);
					r = resp ? std::to_string(resp->code) : "no response";
					zelk_http_free_response(&resp);
				}
				zelk_http_free_request(&req);
				zelk_http_close(&conn);
			}
			zelk_iri_free(&iri);
			return r;
		};
		std::vector<std::string> args = {url};
		if (no_proxy)
			args.insert(args.begin(), "--no-proxy");
		outcome o = run_init(dir, args, fetch, [&] { setenv("http_proxy", proxy.url().c_str(), 1); });
		EXPECT_EQ(o.report, "200") << o.errors;
		EXPECT_TRUE(peer.wait());
		bool via_proxy = proxy.log().find("GET " + url + " HTTP/1.1") != std::string::npos;
		EXPECT_EQ(via_proxy, !no_proxy) << proxy.log();
	}
}

TEST(Proxies, UnusableListsShowNoPassword)
{
	temp_dir dir;
	empty_configs(dir);
	// the HTTP layer skips an item of over 255 characters
	const std::string too_long = "http://" + std::string(256, 'a') + "/";
	struct {
		const char *name;
		std::vector<std::string> args;
		const char *env;
		std::string message;
	} cases[] = {
	        {"unusable",
	         {"--http-proxy=" + too_long},
	         nullptr,
	         "Failed to set http proxies " + too_long + "\n"},
	        {"unusable https",
	         {"--https-proxy=" + too_long},
	         nullptr,
	         "Failed to set https proxies " + too_long + "\n"},
	        {"user info of a tunnel",
	         {"--https-proxy=http://127.0.0.1:1,http://ann:hunter2@127.0.0.1:2"},
	         nullptr,
	         "Option 'https-proxy=http://127.0.0.1:1,http://ann:***@127.0.0.1:2' is not available yet\n"},
	        {"user info from the environment",
	         {},
	         "http://ann:hunter2@127.0.0.1:2/",
	         "Option 'https-proxy=http://ann:***@127.0.0.1:2/' is not available yet\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto args = c.args;
		args.push_back("http://x/");
		outcome o = run_init(
		        dir, args, [] { return std::string(); },
		        [&] {
			        if (c.env)
				        setenv("https_proxy", c.env, 1);
		        });
		EXPECT_EQ(o.rc, -1);
		EXPECT_EQ(o.status, 2);
		EXPECT_EQ(o.errors, c.message);
	}
}

TEST(Init, DomainListsInAsciiForm)
{
	temp_dir dir;
	empty_configs(dir);
	outcome o = run_init(dir, {"--exclude-domains=B%C3%BCcher.Example,Example.COM", "http://x/"}, [] {
		std::string r;
		for (int i = 0; i < zelk_vector_size(config.exclude_domains); i++)
			r += std::string(
			             static_cast<const char *>(zelk_vector_get(config.exclude_domains, i))) +
			     " ";
		return r;
	});
	// each command-line pass adds the entries once
	EXPECT_EQ(o.report, "xn--bcher-kva.example example.com xn--bcher-kva.example example.com ");
}

TEST(Memory, RefusedAllocationEndsTheProcess)
{
	for (bool lock_held : {false, true}) {
		SCOPED_TRACE(lock_held);
		terminal_options opts;
		opts.cols = 0;
		opts.stderr_to_pipe = true;
		terminal_run run = run_on_terminal(opts, [&] {
			set_allocation_functions();
			if (lock_held) {
				// another thread holds a library mutex for good
				static zelk_thread_mutex mutex;
				zelk_thread_mutex_init(&mutex);
				std::thread([] {
					zelk_thread_mutex_lock(mutex);
					pause();
				}).detach();
				usleep(50000);
			}
			void *p = zelk_malloc(SIZE_MAX / 2);
			zelk_free(p);
			return std::string("returned");
		});
		EXPECT_TRUE(WIFEXITED(run.status));
		EXPECT_EQ(WEXITSTATUS(run.status), 1);
		// ASan may warn before the hook's line
		EXPECT_TRUE(run.errors.ends_with("No memory\n")) << run.errors;
		EXPECT_EQ(run.report, "");
	}
}

} // namespace
