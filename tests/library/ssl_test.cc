// test-labels: threads
#include "private.h"

#include "failmalloc.h"
#include "http_servers.h"
#include "log_capture.h"
#include "scripted_peer.h"
#include "tempdir.h"
#include "test_pki.h"
#include "tls_peer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <thread>

namespace
{

using zelk_test::log_capture;
using zelk_test::scripted_peer;
using zelk_test::test_pki;
using zelk_test::tls_peer;

// Drives the TLS client against local servers: settings, handshakes, record I/O, chain, name, pin
// and OCSP checks, HTTPS requests and session resumption. A test adjusts the settings, starts a
// peer, opens a tls_client and then compares the return code, the captured log, the statistics
// callbacks and the cache contents. The first connect sets the library up, and zelk_ssl_deinit
// between rows makes the next connect do so again. Settings, callbacks and default time-outs are
// shared by the whole process, so a test undoes what the fixture does not, and detaches a cache
// from the settings before freeing it.
int64_t now_ms()
{
	// The steady clock has no meaning as a date but never jumps when the system time is set, so
	// differences between two calls can be compared with time-outs.
	return std::chrono::duration_cast<std::chrono::milliseconds>(
	               std::chrono::steady_clock::now().time_since_epoch())
	        .count();
}

// A client connection with TLS; connected in the constructor.
struct tls_client {
	// May be NULL when the allocation fails; the constructor checks this, and tests that make
	// allocations fail have to look before they reach into it.
	zelk_tcp *tcp = zelk_tcp_init();
	// The result of the connect, or ZELK_E_NO_MEMORY when the constructor gave up before
	// connecting.
	int rc;
	// Covers zelk_tcp_connect alone, which includes the TLS handshake and any OCSP queries made
	// during it; 0 when no connect was tried.
	int64_t took_ms;

	// sni is the name sent to the server and checked against its certificate, while host is the
	// address connected to, so a test can vary the name and still reach the local peer. Time-outs
	// are in milliseconds. The connection's own time-outs are set here, so defaults changed
	// through a NULL connection do not reach it.
	explicit tls_client(uint16_t port, const char *sni = "localhost", const char *host = "127.0.0.1",
	                    int connect_timeout = 5000, int timeout = 5000, bool false_start = false)
	{
		if (!tcp) {
			rc = ZELK_E_NO_MEMORY;
			took_ms = 0;
			return;
		}
		zelk_tcp_set_ssl(tcp, true);
		zelk_tcp_set_ssl_hostname(tcp, sni);
		// a name lost to a failing allocation would turn into a certificate error
		if (sni && !zelk_tcp_get_ssl_hostname(tcp)) {
			rc = ZELK_E_NO_MEMORY;
			took_ms = 0;
			return;
		}
		// The settings have to be in place before the connect, because the handshake runs inside
		// it.
		zelk_tcp_set_connect_timeout(tcp, connect_timeout);
		zelk_tcp_set_timeout(tcp, timeout);
		zelk_tcp_set_tls_false_start(tcp, false_start);
		int64_t start = now_ms();
		rc = zelk_tcp_connect(tcp, host, port);
		took_ms = now_ms() - start;
	}
	// The destructor frees the connection, so copies are forbidden below: two objects with the
	// same tcp would free it twice.
	~tls_client() { zelk_tcp_deinit(&tcp); }
	tls_client(const tls_client &) = delete;
	tls_client &operator=(const tls_client &) = delete;

	// Collects up to n bytes over as many reads as it takes. A time-out, the end of the stream or
	// an error ends it early, so callers see a short string and have to compare contents, not
	// expect an error code.
	std::string read(size_t n)
	{
		std::string out;
		char buf[65536];
		while (out.size() < n) {
			// Never asks for more than is still missing, so bytes past n stay in the connection
			// for the next read.
			ssize_t got = zelk_tcp_read(tcp, buf, std::min(sizeof(buf), n - out.size()));
			if (got <= 0)
				break;
			out.append(buf, (size_t)got);
		}
		return out;
	}
};

// The settings are process-wide and fixed at set-up: every test starts from the defaults with
// the test PKI's root as the only trust anchor, and sets up again.
class ssl : public ::testing::Test
{
      protected:
	const test_pki &pki = test_pki::get();

	// defaults() has to come first, because it points both CA settings at the system store and the
	// two lines after it replace them. Several tests call this again in mid-test to get back to
	// the test root after changing settings.
	void SetUp() override
	{
		ASSERT_TRUE(pki.ok()) << pki.error();
		defaults();
		zelk_ssl_set_config_string(ZELK_SSL_CA_DIRECTORY, "");
		zelk_ssl_set_config_string(ZELK_SSL_CA_CERTIFICATE, pki.root.c_str());
	}
	// The TLS statistics callback is given pointers to local variables of the tests, so it is
	// removed here; a later handshake would otherwise write through a dead pointer. The path hooks
	// go for the same reason of not reaching the next test.
	void TearDown() override
	{
		zelk_ssl_deinit();
		defaults();
		zelk_ssl_set_stats_callback_tls(nullptr, nullptr);
		zelk_ssl_set_path_hooks(nullptr, nullptr);
	}
	// Covers strings, integers and the session cache. The OCSP and pin caches, the OCSP statistics
	// callback and the default TCP time-outs are not touched here: a test that sets one of them
	// has to put it back itself.
	static void defaults()
	{
		zelk_ssl_set_config_string(ZELK_SSL_SECURE_PROTOCOL, "AUTO");
		zelk_ssl_set_config_string(ZELK_SSL_CA_DIRECTORY, "system");
		zelk_ssl_set_config_string(ZELK_SSL_CA_CERTIFICATE, "system");
		for (int key :
		     {ZELK_SSL_CERTIFICATE, ZELK_SSL_PRIVATE_KEY, ZELK_SSL_CRL_FILE, ZELK_SSL_OCSP_SERVER})
			zelk_ssl_set_config_string(key, nullptr);
		zelk_ssl_set_config_string(ZELK_SSL_ALPN, "h2,http/1.1");
		zelk_ssl_set_config_object(ZELK_SSL_SESSION_CACHE, nullptr);
		for (int key :
		     {ZELK_SSL_CA_CERTIFICATE_TYPE, ZELK_SSL_CERTIFICATE_TYPE, ZELK_SSL_PRIVATE_KEY_TYPE})
			zelk_ssl_set_config_int(key, ZELK_SSL_FORMAT_PEM);
		for (int key : {ZELK_SSL_CHECK_CERTIFICATE, ZELK_SSL_PRINT_CERT_ERRORS,
		                ZELK_SSL_CHECK_HOSTNAME, ZELK_SSL_OCSP_STAPLING})
			zelk_ssl_set_config_int(key, 1);
		for (int key : {ZELK_SSL_PRINT_INFO, ZELK_SSL_OCSP, ZELK_SSL_OCSP_DATE, ZELK_SSL_OCSP_NONCE,
		                ZELK_SSL_FLAG_24})
			zelk_ssl_set_config_int(key, 0);
	}

	// A server that completes the handshake and closes with close-notify.
	std::unique_ptr<tls_peer> serve(const test_pki::leaf &leaf, const std::string &priority = "")
	{
		// GNUTLS_SHUT_WR sends the close-notify without waiting for the client's, so the server
		// side ends at once. The peer is handed out by pointer, which lets a test keep several in
		// a vector.
		return std::make_unique<tls_peer>(
		        leaf.chain, leaf.key, [](gnutls_session_t s, int) { gnutls_bye(s, GNUTLS_SHUT_WR); },
		        priority);
	}
};

// ---- settings ----

TEST_F(ssl, unknown_keys_are_reported_and_change_nothing)
{
	// Key 12 is unknown to all three setters, while the CA file and the certificate check are
	// known keys passed to a setter of the wrong type; both kinds get the same message. The
	// lambdas capture nothing, so three setters with different value types fit one function
	// pointer.
	struct {
		void (*set)(int key);
		int key;
		const char *message;
	} cases[] = {
	        {[](int k) { zelk_ssl_set_config_string(k, "x"); }, 12,
	         "Unknown config key 12 (or value must not be a string)\n"},
	        {[](int k) { zelk_ssl_set_config_string(k, "x"); }, ZELK_SSL_CHECK_CERTIFICATE,
	         "Unknown config key 9 (or value must not be a string)\n"},
	        {[](int k) { zelk_ssl_set_config_object(k, nullptr); }, 12,
	         "Unknown config key 12 (or value must not be an object)\n"},
	        {[](int k) { zelk_ssl_set_config_object(k, nullptr); }, ZELK_SSL_CA_CERTIFICATE,
	         "Unknown config key 3 (or value must not be an object)\n"},
	        {[](int k) { zelk_ssl_set_config_int(k, 0); }, 12,
	         "Unknown config key 12 (or value must not be an integer)\n"},
	        {[](int k) { zelk_ssl_set_config_int(k, 0); }, ZELK_SSL_CA_CERTIFICATE,
	         "Unknown config key 3 (or value must not be an integer)\n"},
	        {[](int k) { zelk_ssl_set_config_int(k, 0); }, 25,
	         "Unknown config key 25 (or value must not be an integer)\n"},
	};
	for (auto &c : cases) {
		// A fresh capture for each row, so the comparison sees this call's message and nothing
		// from the row before.
		log_capture log;
		c.set(c.key);
		EXPECT_EQ(log.errors(), c.message);
	}
	{
		// every key has its setter
		log_capture log;
		defaults();
		// defaults() has just gone through the string and integer keys; these are the object keys,
		// and none of the calls may log an error.
		for (int key : {ZELK_SSL_OCSP_CACHE, ZELK_SSL_SESSION_CACHE, ZELK_SSL_HPKP_CACHE})
			zelk_ssl_set_config_object(key, nullptr);
		EXPECT_EQ(log.errors(), "");
		// defaults() pointed the CA settings at the system store. Without this the chain below
		// would end at an unknown root and the connect would fail.
		SetUp();
	}
	// the CA file given in SetUp still holds: a chain below the root passes
	auto peer = serve(pki.localhost);
	tls_client client(peer->port());
	EXPECT_EQ(client.rc, 0);
}

TEST_F(ssl, switches_take_the_low_byte_of_the_value)
{
	// 256 has a zero low byte: the check is off, the expired chain passes with a warning
	zelk_ssl_set_config_int(ZELK_SSL_CHECK_CERTIFICATE, 256);
	auto peer = serve(pki.expired);
	log_capture log;
	tls_client client(peer->port());
	EXPECT_EQ(client.rc, 0);
	// rfind with position 0 can only match at the very start, so this asks for a prefix: the first
	// thing reported is a warning and not an error.
	EXPECT_EQ(log.errors().rfind("WARNING: ", 0), 0u) << log.errors();
	EXPECT_NE(log.errors().find("expired"), std::string::npos) << log.errors();
}

TEST_F(ssl, priorities)
{
	// The version names set a lower bound, not an exact version: TLSv1_2 against a default server
	// still ends at TLS 1.3, and TLSv1_3 against a server without it fails. A full GnuTLS priority
	// string is taken as it is, so one that lists TLS 1.2 alone does cap the version. Case does
	// not matter for the names, as tlsv1_2 shows.
	struct {
		const char *setting; // nullptr: no setting
		const char *server;  // the server's priorities
		int rc;              // of the connect
		int version;         // negotiated, for rc 0
		const char *error;   // part of the set-up's error output, "" for none
	} cases[] = {
	        {"AUTO", "", 0, ZELK_TLS_VERSION_TLS1_3, ""},
	        {"", "", 0, ZELK_TLS_VERSION_TLS1_3, ""},
	        {nullptr, "", 0, ZELK_TLS_VERSION_TLS1_3, ""},
	        {"PFS", "", 0, ZELK_TLS_VERSION_TLS1_3, ""},
	        {"tlsv1_2", "NORMAL:-VERS-TLS1.3", 0, ZELK_TLS_VERSION_TLS1_2, ""},
	        {"TLSv1_2", "", 0, ZELK_TLS_VERSION_TLS1_3, ""},
	        {"TLSv1_3", "NORMAL:-VERS-TLS1.3", ZELK_E_HANDSHAKE, 0, ""},
	        {"TLSv1", "NORMAL:-VERS-TLS1.3", 0, ZELK_TLS_VERSION_TLS1_2, ""},
	        {"NORMAL:-VERS-ALL:+VERS-TLS1.2", "", 0, ZELK_TLS_VERSION_TLS1_2, ""},
	        {"bogus!", "", ZELK_E_HANDSHAKE, 0, "GnuTLS: Unsupported priority string 'bogus!': "},
	        // GnuTLS takes the string but offers no version a server speaks
	        {"sslv3", "", ZELK_E_HANDSHAKE, 0, ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.setting ? c.setting : "(null)");
		zelk_ssl_set_config_string(ZELK_SSL_SECURE_PROTOCOL, c.setting);
		// -2 is a value the callback does not give: a failed handshake reports -1, so -2 at the
		// end would mean that the callback never ran.
		int version = -2;
		// The callback is a plain function pointer and cannot capture, so the address of version
		// travels through the context argument.
		zelk_ssl_set_stats_callback_tls(
		        [](zelk_tls_stats_data *s, void *v) { *(int *)v = s->version; }, &version);
		auto peer = serve(pki.localhost, c.server);
		log_capture log;
		tls_client client(peer->port());
		EXPECT_EQ(client.rc, c.rc) << log.errors();
		if (c.rc == 0) {
			EXPECT_EQ(version, c.version);
		}
		// In the other rows the log may hold messages about the failed handshake, so only a
		// complaint about the priority string is ruled out.
		if (*c.error)
			EXPECT_NE(log.errors().find(c.error), std::string::npos) << log.errors();
		else
			EXPECT_EQ(log.errors().find("Unsupported"), std::string::npos) << log.errors();
		// The priority string is read at set-up; without this the next row would run with the one
		// before.
		zelk_ssl_deinit();
	}
}

// Kept at namespace scope because the hook is a plain function without a context argument.
const char *fake_env;
const char *fake_getenv(const char *name)
{
	// strcmp gives 0 for the one name that is faked. For other names the answer is NULL, so the
	// real environment of the machine cannot influence the test.
	return strcmp(name, "ProgramData") ? nullptr : fake_env;
}

TEST_F(ssl, default_paths)
{
	zelk_test::temp_dir tmp;
	// /etc/ssl/certs there: the directory serves, and a directory is no bundle
	zelk_ssl_set_path_hooks([](const char *path, int) { return strcmp(path, "/etc/ssl/certs") ? -1 : 0; },
	                        fake_getenv);
	EXPECT_STREQ(zelk_ssl_default_cert_dir(), "/etc/ssl/certs");
	EXPECT_EQ(zelk_ssl_default_ca_bundle_path(), nullptr);

	// The rows below keep pointers into these two strings, so they have to live as long as the
	// table.
	std::string slash = tmp.path() + "/", no_slash = tmp.path();
	// With and without a final slash in the variable the same paths have to come out, so the slash
	// is neither doubled nor lost. With the variable unset, the directory falls back to
	// /ProgramData.
	struct {
		const char *env;
		std::string dir, bundle;
	} cases[] = {
	        {slash.c_str(), tmp.path() + "/ssl/certs/", tmp.path() + "/ssl/ca-bundle.pem"},
	        {no_slash.c_str(), tmp.path() + "/ssl/certs/", tmp.path() + "/ssl/ca-bundle.pem"},
	        {nullptr, "/ProgramData/ssl/certs/", ""},
	};
	mkdir((tmp.path() + "/ssl").c_str(), 0700);
	for (auto &c : cases) {
		SCOPED_TRACE(c.env ? c.env : "(unset)");
		fake_env = c.env;
		// The access hook denies every path, /etc/ssl/certs included, which forces the search on
		// to the ProgramData directory.
		zelk_ssl_set_path_hooks([](const char *, int) { return -1; }, fake_getenv);
		EXPECT_EQ(zelk_ssl_default_cert_dir(), c.dir);
		// The row without the variable names a path outside the temporary directory, where the
		// test creates nothing, so its bundle is not tried.
		if (c.bundle.empty())
			continue;
		// only a regular file of that name is the bundle
		EXPECT_EQ(zelk_ssl_default_ca_bundle_path(), nullptr);
		// The same name is tried in three states: missing, a directory, and a regular file. Only
		// the last is accepted, and an empty file will do, since the path is looked up here and
		// the contents are not loaded.
		mkdir(c.bundle.c_str(), 0700);
		EXPECT_EQ(zelk_ssl_default_ca_bundle_path(), nullptr);
		rmdir(c.bundle.c_str());
		tmp.write("ssl/ca-bundle.pem", "");
		EXPECT_EQ(zelk_ssl_default_ca_bundle_path(), c.bundle);
		// The first two rows share this path, so the file has to go or the second row would find a
		// bundle before it made one.
		remove(c.bundle.c_str());
	}
}

TEST_F(ssl, default_settings_load_the_platform_store_and_no_bundle)
{
	// Undoes the CA settings of SetUp, so this handshake runs with the library's own defaults. The
	// test then needs a machine with a filled CA store, since the number of loaded certificates
	// has to be above 0.
	defaults();
	auto peer = serve(pki.localhost);
	log_capture log;
	tls_client client(peer->port());
	// the test root is in no platform store
	EXPECT_EQ(client.rc, ZELK_E_CERTIFICATE);
	EXPECT_EQ(log.errors().find("No CAs"), std::string::npos) << log.errors();
	std::string debug = log.debug();
	auto at = debug.find("Certificates loaded: ");
	ASSERT_NE(at, std::string::npos);
	// The label searched for is 21 characters long, blank included, so atoi starts at the first
	// digit of the count.
	EXPECT_GT(atoi(debug.c_str() + at + 21), 0);
	for (const char *line : {"SNI localhost\n", "OCSP stapling requested for localhost\n",
	                         "ALPN offering h2\n", "ALPN offering http/1.1\n"})
		EXPECT_NE(debug.find(line), std::string::npos) << line;
}

TEST_F(ssl, ca_directory_loads_regular_pem_files_only)
{
	zelk_test::temp_dir dir;
	std::string root = zelk_test::temp_dir::read(pki.root),
	            inter = zelk_test::temp_dir::read(pki.intermediate);
	// Four entries, of which two count: a.pem and B.PEM, the suffix being matched without regard
	// to case. c.crt has another suffix, and sub.pem, made below, is a directory. This is why the
	// log is expected to say 2.
	dir.write("a.pem", root);
	dir.write("B.PEM", inter);
	dir.write("c.crt", root);
	mkdir(dir.file("sub.pem").c_str(), 0700);
	zelk_ssl_set_config_string(ZELK_SSL_CA_DIRECTORY, dir.path().c_str());
	// Without a CA file the root can only come from the directory, so the successful connect
	// proves that it was loaded from there.
	zelk_ssl_set_config_string(ZELK_SSL_CA_CERTIFICATE, nullptr);
	auto peer = serve(pki.localhost);
	log_capture log;
	tls_client client(peer->port());
	EXPECT_EQ(client.rc, 0) << log.errors();
	EXPECT_NE(log.debug().find("Certificates loaded: 2\n"), std::string::npos) << log.debug();
	// A file with another suffix is passed over silently, without being named in the log.
	EXPECT_EQ(log.debug().find("c.crt"), std::string::npos);
}

TEST_F(ssl, unusable_files_are_reported_at_set_up)
{
	zelk_test::temp_dir dir;
	std::string missing = dir.file("missing.pem");
	struct {
		int key;
		const char *message;
	} cases[] = {
	        {ZELK_SSL_CA_CERTIFICATE, "No CAs were found in '"},
	        {ZELK_SSL_CA_DIRECTORY, "Failed to opendir "},
	        {ZELK_SSL_CRL_FILE, "Failed to load CRL '"},
	        {ZELK_SSL_PRIVATE_KEY, "No certificates or keys were found\n"},
	        {ZELK_SSL_CERTIFICATE, "No certificates or keys were found\n"},
	        {ZELK_SSL_SECURE_PROTOCOL, "GnuTLS: Unsupported priority string '"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.key);
		// A missing path suits the file and directory keys; the priority string is no path, so it
		// gets a text that GnuTLS cannot parse instead.
		zelk_ssl_set_config_string(c.key, c.key == ZELK_SSL_SECURE_PROTOCOL ? "NOT-A-PRIORITY"
		                                                                    : missing.c_str());
		log_capture log;
		// Set-up is called directly, since the reports are due then and no connection is needed.
		zelk_ssl_init();
		EXPECT_NE(log.errors().find(c.message), std::string::npos) << log.errors();
		zelk_ssl_deinit();
		// Puts the key just spoiled back to its default and restores the test root, so that each
		// row has one bad setting only.
		SetUp();
	}
}

TEST_F(ssl, client_certificate)
{
	zelk_test::temp_dir dir;
	// A certificate followed by its key in one file, for the two rows where a single setting has
	// to supply both.
	std::string both = dir.write("both.pem", zelk_test::temp_dir::read(pki.client.cert) +
	                                                 zelk_test::temp_dir::read(pki.client.key));
	struct {
		const char *name;
		std::string cert, key;
		bool accepted;
	} cases[] = {
	        {"none", "", "", false},
	        {"cert and key", pki.client.cert, pki.client.key, true},
	        {"a key file alone serves as both", "", both, true},
	        {"a certificate file alone serves as both", both, "", true},
	};
	// The root in the last place sets this server apart from the others in these tests: it serves
	// only clients with a certificate, as the first row shows by getting no echo.
	zelk_test::gnutls_server server({pki.localhost.chain, pki.localhost.key, {}, "", pki.root});
	ASSERT_TRUE(server.ok()) << server.error();
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A row's empty string becomes NULL, which clears the setting left by the row before.
		zelk_ssl_set_config_string(ZELK_SSL_CERTIFICATE, c.cert.empty() ? nullptr : c.cert.c_str());
		zelk_ssl_set_config_string(ZELK_SSL_PRIVATE_KEY, c.key.empty() ? nullptr : c.key.c_str());
		log_capture log;
		tls_client client(server.port());
		// under TLS 1.3 the server refuses after the client's part of the handshake is done
		bool echoed = client.rc == 0 && zelk_tcp_write(client.tcp, "ping\n", 5) == 5 &&
		              client.read(5) == "ping\n";
		// The return code of the connect alone would not do, because the refusal may reach the
		// client only after its handshake has succeeded. Getting the echo back is what proves
		// acceptance.
		EXPECT_EQ(echoed, c.accepted) << log.errors();
		zelk_ssl_deinit();
	}
}

// ---- handshakes ----

struct seen_stats {
	// The start values differ from what the callback reports: a failed handshake gives version -1
	// and chain 0, so -2 left in place means that no report came.
	int calls = 0, version = -2, chain = -2, http_protocol = -2;
	std::string alpn = "(none)";
	int64_t duration = -1;
};

// Copies the fields out during the callback. The protocol name becomes a std::string, with NULL
// turned into "(none)", so nothing here depends on how long the library keeps its data.
void record_stats(zelk_tls_stats_data *s, void *ctx)
{
	auto *seen = static_cast<seen_stats *>(ctx);
	// Counted so that a test can demand exactly one report per connect, for failed handshakes too.
	seen->calls++;
	seen->version = s->version;
	seen->chain = s->cert_chain_size;
	seen->http_protocol = s->http_protocol;
	seen->alpn = s->alpn_protocol ? s->alpn_protocol : "(none)";
	seen->duration = s->duration_ms;
}

TEST_F(ssl, alpn)
{
	// The rule under test is that a client offering h2 alone cannot go on without it. If the
	// server picks nothing, or refuses with an alert, the result is ZELK_E_CONNECT; with http/1.1
	// offered as well, no choice means HTTP/1.1, and a refusal is a plain handshake error. The
	// empty item in "h2,,http/1.1" does no harm, and an untrusted certificate takes precedence
	// over the protocol error.
	struct {
		const char *name;
		std::vector<std::string> server;
		const char *setting;
		bool trusted;
		int rc, protocol;
		const char *alpn;
		bool alpn_fatal = false; // the server ends a handshake offering none of its protocols
	} cases[] = {
	        {"h2 chosen", {"h2"}, "h2,http/1.1", true, 0, ZELK_PROTOCOL_HTTP_2, "h2"},
	        {"http/1.1 chosen",
	         {"http/1.1"},
	         "h2,,http/1.1",
	         true,
	         0,
	         ZELK_PROTOCOL_HTTP_1_1,
	         "http/1.1"},
	        {"nothing chosen", {"spdy/1"}, "h2,http/1.1", true, 0, ZELK_PROTOCOL_HTTP_1_1, "(none)"},
	        {"nothing offered", {"h2"}, nullptr, true, 0, ZELK_PROTOCOL_HTTP_1_1, "(none)"},
	        {"h2 alone, nothing chosen",
	         {"spdy/1"},
	         "h2",
	         true,
	         ZELK_E_CONNECT,
	         ZELK_PROTOCOL_HTTP_1_1,
	         "(none)"},
	        // as nginx without HTTP/2 answers a client offering h2 alone
	        {"h2 alone, refused by the server",
	         {"http/1.1"},
	         "h2",
	         true,
	         ZELK_E_CONNECT,
	         ZELK_PROTOCOL_HTTP_1_1,
	         "(none)",
	         true},
	        {"h2 and http/1.1, refused by the server",
	         {"spdy/1"},
	         "h2,http/1.1",
	         true,
	         ZELK_E_HANDSHAKE,
	         ZELK_PROTOCOL_HTTP_1_1,
	         "(none)",
	         true},
	        // the certificate error is what went wrong, not the protocol
	        {"h2 alone, untrusted",
	         {"spdy/1"},
	         "h2",
	         false,
	         ZELK_E_CERTIFICATE,
	         ZELK_PROTOCOL_HTTP_1_1,
	         "(none)"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The self-signed leaf does not lead to the test root, so the handshake fails at the
		// certificate whatever protocol was agreed.
		const test_pki::leaf &leaf = c.trusted ? pki.localhost : pki.self_signed;
		zelk_test::gnutls_server server({leaf.chain, leaf.key, c.server, "", "", c.alpn_fatal});
		ASSERT_TRUE(server.ok()) << server.error();
		zelk_ssl_set_config_string(ZELK_SSL_ALPN, c.setting);
		seen_stats seen;
		zelk_ssl_set_stats_callback_tls(record_stats, &seen);
		log_capture log;
		tls_client client(server.port());
		EXPECT_EQ(client.rc, c.rc) << log.errors();
		EXPECT_EQ(zelk_tcp_get_protocol(client.tcp), c.protocol);
		// One report for each connect, whether it succeeded or not.
		EXPECT_EQ(seen.calls, 1);
		EXPECT_EQ(seen.alpn, c.alpn);
		EXPECT_EQ(seen.http_protocol, c.protocol);
		if (c.rc == 0) {
			EXPECT_EQ(seen.version, ZELK_TLS_VERSION_TLS1_3);
			// The server sends two certificates, the leaf and the intermediate; the root is not
			// sent and not counted.
			EXPECT_EQ(seen.chain, 2);
		} else {
			EXPECT_EQ(seen.version, -1);
			EXPECT_EQ(seen.chain, 0);
		}
		// The offered protocols belong to the set-up, so the next row's setting needs a new one.
		zelk_ssl_deinit();
	}
}

TEST_F(ssl, silent_or_stalled_servers_time_out_within_the_bound)
{
	struct {
		const char *name;
		// The row's 300 ms has to end the wait whichever of the two carries it: with the connect
		// time-out at -1 or 0, the read time-out bounds the handshake instead.
		int connect_timeout, timeout;
		// In the stalled row the length 7 is given explicitly, because the bytes contain zeros and
		// the string would otherwise end at the first of them, after three bytes.
		std::string bytes; // what the server sends after the client's hello
	} cases[] = {
	        {"silent, connect time-out", 300, -1, ""},
	        {"silent, read time-out", -1, 300, ""},
	        {"silent, no connect time-out", 0, 300, ""},
	        {"stalled record", 300, -1, std::string("\x16\x03\x03\x00\x40\x02\x00", 7)},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		scripted_peer peer;
		// The peer waits for the first byte of the client's hello, which shows that TCP is
		// connected and the handshake has begun before it falls silent.
		peer.expect_bytes(1);
		if (!c.bytes.empty())
			peer.send(c.bytes);
		peer.start();
		seen_stats seen;
		zelk_ssl_set_stats_callback_tls(record_stats, &seen);
		log_capture log;
		tls_client client(peer.port(), "localhost", "127.0.0.1", c.connect_timeout, c.timeout);
		EXPECT_EQ(client.rc, ZELK_E_TIMEOUT);
		// The bounds leave room around the 300 ms: a little less for coarse timers, much more for
		// a loaded machine, yet far below the 5000 ms that tls_client would use by default.
		EXPECT_GE(client.took_ms, 250);
		EXPECT_LT(client.took_ms, 3000);
		EXPECT_NE(log.debug().find("Handshake timed out\n"), std::string::npos);
		EXPECT_EQ(seen.calls, 1);
		EXPECT_EQ(seen.version, -1);
		EXPECT_GE(seen.duration, 250);
	}
}

// Written by the aborting thread and read by abort_check in the connecting one, hence atomic; at
// namespace scope because the lambda given to abort_check captures nothing.
std::atomic<bool> stop_now;

TEST_F(ssl, abort_ends_a_handshake_wait)
{
	scripted_peer peer;
	peer.expect_bytes(1).start();
	// Cleared before the connect, or a value left at true by an earlier run in the same process
	// would abort at once.
	stop_now = false;
	zelk_tcp *tcp = zelk_tcp_init();
	zelk_tcp_set_ssl(tcp, true);
	zelk_tcp_set_ssl_hostname(tcp, "localhost");
	// Ten seconds is far above the two that the test allows, so an early return can only come from
	// the abort, not from the time-out.
	zelk_tcp_set_connect_timeout(tcp, 10000);
	tcp->abort_check = [](const void *) { return stop_now.load(); };
	std::thread aborter([] {
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		stop_now = true;
	});
	log_capture log;
	int64_t start = now_ms();
	EXPECT_EQ(zelk_tcp_connect(tcp, "127.0.0.1", peer.port()), ZELK_E_CONNECT);
	int64_t took = now_ms() - start;
	// The thread has to be joined before it goes out of scope: destroying a joinable std::thread
	// ends the process.
	aborter.join();
	// The flag is set after 200 ms, but the clock is started after the thread, so slightly less
	// may be measured.
	EXPECT_GE(took, 150);
	EXPECT_LT(took, 2000);
	EXPECT_NE(log.debug().find("Handshake aborted\n"), std::string::npos);
	zelk_tcp_deinit(&tcp);
}

TEST_F(ssl, server_closing_mid_handshake)
{
	for (bool reset : {false, true}) {
		SCOPED_TRACE(reset ? "reset" : "close");
		scripted_peer peer;
		peer.expect_bytes(1);
		if (reset)
			peer.reset();
		else
			peer.close();
		peer.start();
		tls_client client(peer.port());
		// A reset is always seen as a connection error. An orderly close may show up either as a
		// connection error or as a handshake that ended early, so both codes are accepted.
		if (reset)
			EXPECT_EQ(client.rc, ZELK_E_CONNECT);
		else
			EXPECT_TRUE(client.rc == ZELK_E_CONNECT || client.rc == ZELK_E_HANDSHAKE)
			        << client.rc;
		// A failed handshake leaves no session behind on the connection, though the connection
		// object itself is still there for the destructor.
		EXPECT_EQ(client.tcp->ssl_session, nullptr);
		EXPECT_LT(client.took_ms, 3000);
	}
}

TEST_F(ssl, set_up_and_open_survive_every_failing_allocation)
{
	zelk_test::temp_dir dir;
	// The root is now found twice, in this directory and in the CA file named by SetUp, so set-up
	// goes through both ways of loading.
	dir.write("root.pem", zelk_test::temp_dir::read(pki.root));
	zelk_ssl_set_config_string(ZELK_SSL_CA_DIRECTORY, dir.path().c_str());
	seen_stats seen;
	zelk_ssl_set_stats_callback_tls(record_stats, &seen);
	long runs = zelk_test::for_each_failing_allocation([&](long fail_at) {
		tls_peer peer(pki.localhost.chain, pki.localhost.key,
		              [](gnutls_session_t s, int) { tls_peer::send_all(s, "hi"); });
		{
			tls_client client(peer.port(), "localhost", "127.0.0.1", 5000, 5000);
			if (client.rc == 0) {
				EXPECT_EQ(client.read(2), "hi") << fail_at;
			} else {
				// a set-up that could not load the root leaves the chain untrusted
				EXPECT_TRUE(client.rc == ZELK_E_NO_MEMORY || client.rc == ZELK_E_CONNECT ||
				            client.rc == ZELK_E_CERTIFICATE)
				        << client.rc;
				// The connection itself may be NULL, so this is checked first; if it exists, it
				// may not hold a session after a failed connect.
				EXPECT_TRUE(!client.tcp || !client.tcp->ssl_session);
			}
		}
		// Tears the set-up down, so that each run goes through loading the settings again and not
		// only through the handshake.
		zelk_ssl_deinit();
	});
	EXPECT_GT(runs, 3);
}

TEST_F(ssl, first_opens_in_several_threads_set_up_once)
{
	constexpr int n = 8;
	std::vector<std::unique_ptr<tls_peer>> peers;
	// All peers listen before the first thread starts, so the threads meet in the library's set-up
	// and do not wait for servers.
	for (int i = 0; i < n; i++)
		peers.push_back(serve(pki.localhost));
	log_capture log;
	std::atomic<int> ok{0};
	std::vector<std::thread> threads;
	// i is captured by value, because the loop changes it while the threads run; the rest is
	// shared by reference and outlives them, as they are joined below.
	for (int i = 0; i < n; i++)
		threads.emplace_back([&, i] {
			tls_client client(peers[i]->port());
			ok += client.rc == 0;
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(ok, n);
	std::string debug = log.debug();
	size_t inits = 0;
	// Each hit is followed by a search one character further on, which counts all occurrences.
	// Eight threads find the library not set up, and exactly one of them may do the work.
	for (size_t at = 0; (at = debug.find("GnuTLS init done\n", at)) != std::string::npos; at++)
		inits++;
	EXPECT_EQ(inits, 1u);
}

// ---- record I/O ----

std::string pattern(size_t n)
{
	std::string s(n, 0);
	// i * 7 alone would repeat every 256 bytes, so blocks that were lost or swapped could go
	// unnoticed. The second term adds 1 per 4096 bytes: byte 0 is 0 and byte 4096 is 28672 + 1,
	// which is 1 in the low byte.
	for (size_t i = 0; i < n; i++)
		s[i] = (char)(i * 7 + i / 4096);
	return s;
}

TEST_F(ssl, large_round_trip)
{
	const size_t n = 64 << 20;
	std::string data = pattern(n);
	bool server_ok = false;
	// The server takes in all of the data before it sends any back. The client likewise writes
	// everything before it reads, so an echo in small pieces could leave both sides stuck with
	// full buffers.
	tls_peer peer(pki.localhost.chain, pki.localhost.key, [&](gnutls_session_t s, int) {
		std::string got;
		server_ok = tls_peer::recv_all(s, got, n) && got == data && tls_peer::send_all(s, got);
		gnutls_bye(s, GNUTLS_SHUT_WR);
	});
	tls_client client(peer.port());
	ASSERT_EQ(client.rc, 0);
	// The return value has to be the whole length: one call carries 64 MiB over many TLS records
	// and partial sends.
	EXPECT_EQ(zelk_tcp_write(client.tcp, data.data(), n), (ssize_t)n);
	std::string back = client.read(n);
	// Compared inside EXPECT_TRUE, so a failure prints the length received and not 64 MiB of data.
	EXPECT_TRUE(back == data) << back.size();
	EXPECT_TRUE(peer.wait());
	// Written by the server's thread without a lock, so it is read only after peer.wait() has
	// returned.
	EXPECT_TRUE(server_ok);
}

TEST_F(ssl, write_of_100_kib_goes_out_whole)
{
	const size_t n = 100 << 10;
	std::string data = pattern(n), got;
	tls_peer peer(pki.localhost.chain, pki.localhost.key, [&](gnutls_session_t s, int) {
		// let the client's send buffer fill before reading
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		tls_peer::recv_all(s, got, n);
	});
	tls_client client(peer.port());
	ASSERT_EQ(client.rc, 0);
	EXPECT_EQ(zelk_tcp_write(client.tcp, data.data(), n), (ssize_t)n);
	// The server's thread fills got, so the comparison has to wait until it is done.
	EXPECT_TRUE(peer.wait());
	EXPECT_TRUE(got == data);
}

TEST_F(ssl, read_time_out_gives_0)
{
	std::atomic<bool> release{false};
	// The server keeps the connection open and says nothing until released, so the only way for
	// the read to end is its own time-out.
	tls_peer peer(pki.localhost.chain, pki.localhost.key, [&](gnutls_session_t, int) {
		while (!release)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
	});
	tls_client client(peer.port(), "localhost", "127.0.0.1", 5000, 200);
	ASSERT_EQ(client.rc, 0);
	char buf[16];
	int64_t start = now_ms();
	EXPECT_EQ(zelk_tcp_read(client.tcp, buf, sizeof(buf)), 0);
	EXPECT_GE(now_ms() - start, 150);
	// A read gives 0 both at a time-out and after a close-notify. This call tells them apart: 0
	// here means that the stream has not ended and more may come.
	EXPECT_EQ(zelk_ssl_stream_ended(client.tcp->ssl_session), 0);
	// Lets the server's callback leave its loop, which would go on for ever otherwise.
	release = true;
}

TEST_F(ssl, writes_after_a_reset_fail_without_a_signal)
{
	tls_peer peer(pki.localhost.chain, pki.localhost.key, [](gnutls_session_t, int fd) {
		// Lingering switched on with a time of 0 makes the close send a reset instead of an
		// orderly end, and drops whatever was not yet sent.
		linger l = {1, 0};
		setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
	});
	tls_client client(peer.port());
	ASSERT_EQ(client.rc, 0);
	EXPECT_TRUE(peer.wait());
	// Gives the reset time to arrive, so the writes below meet a connection that is already dead.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	std::string data(20000, 'x');
	log_capture log;
	// This write may still be accepted by the socket or fail at once, depending on when the reset
	// is noticed, so its result is only printed. The second one has to fail with -1, and a SIGPIPE
	// raised by either would end the test process.
	ssize_t first = zelk_tcp_write(client.tcp, data.data(), data.size());
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(zelk_tcp_write(client.tcp, data.data(), data.size()), -1) << first;
}

TEST_F(ssl, close_does_not_wait_on_a_peer_that_reads_nothing)
{
	std::atomic<bool> release{false};
	tls_peer peer(pki.localhost.chain, pki.localhost.key, [&](gnutls_session_t, int) {
		// Holds the connection without reading for at most 2000 x 5 ms = 10 s, so the server ends
		// even if the test leaves early without releasing it.
		for (int i = 0; i < 2000 && !release; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
	});
	tls_client client(peer.port(), "localhost", "127.0.0.1", 5000, 100);
	ASSERT_EQ(client.rc, 0);
	// fill both socket buffers to the last byte, so not even the close-notify fits
	// (the receiver's buffer grows a while: fill until a pause brings no more room)
	std::string data(1 << 16, 'x');
	// Each round sends 64 KiB pieces until none fits, then single bytes to use up the last gap.
	// The round is repeated after a pause, and the loop ends with the first one that sent nothing
	// at all. The bytes go straight to the socket past the TLS layer, so the session is good for
	// nothing but closing afterwards.
	for (size_t sent = 1; sent > 0;) {
		sent = 0;
		for (ssize_t n;
		     (n = send(client.tcp->sockfd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) >
		             0 ||
		     (n = send(client.tcp->sockfd, data.data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;)
			sent += (size_t)n;
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	// Only the close is timed. It has to give up on a close-notify that cannot be sent instead of
	// waiting for room in the buffer.
	int64_t start = now_ms();
	zelk_tcp_close(client.tcp);
	EXPECT_LT(now_ms() - start, 2000);
	EXPECT_EQ(client.tcp->ssl_session, nullptr);
	release = true;
}

TEST_F(ssl, renegotiation_during_a_read)
{
	tls_peer peer(
	        pki.localhost.chain, pki.localhost.key,
	        [](gnutls_session_t s, int) {
		        // Asks the client for a new handshake while the client is waiting in a read for
		        // application data. The exclusion of TLS 1.3 below is needed because that version
		        // has no renegotiation.
		        if (gnutls_rehandshake(s) == 0) {
			        int rc;
			        // Interruptions and warning alerts do not end a handshake, so they are tried
			        // again; any other code does end it.
			        do
				        rc = gnutls_handshake(s);
			        while (rc == GNUTLS_E_INTERRUPTED || rc == GNUTLS_E_WARNING_ALERT_RECEIVED);
			        if (rc == 0)
				        tls_peer::send_all(s, "after");
		        }
		        gnutls_bye(s, GNUTLS_SHUT_WR);
	        },
	        "NORMAL:-VERS-TLS1.3");
	tls_client client(peer.port());
	ASSERT_EQ(client.rc, 0);
	log_capture log;
	// The server sends this word only if the second handshake succeeded, so receiving it proves
	// that the read call took part in the renegotiation and then went on to deliver data.
	EXPECT_EQ(client.read(5), "after");
	EXPECT_TRUE(peer.wait());
}

TEST_F(ssl, only_close_notify_ends_the_stream_in_order)
{
	for (bool notify : {true, false}) {
		SCOPED_TRACE(notify ? "close-notify" : "bare TCP close");
		tls_peer peer(pki.localhost.chain, pki.localhost.key, [&](gnutls_session_t s, int fd) {
			tls_peer::send_all(s, "body");
			// Both ways end the sending side of the TCP connection's data, but only gnutls_bye
			// puts an alert in the stream that says so. A bare end of TCP could be caused by
			// someone cutting the connection, so it has to count as an error.
			if (notify)
				gnutls_bye(s, GNUTLS_SHUT_WR);
			else
				shutdown(fd, SHUT_WR);
		});
		tls_client client(peer.port());
		ASSERT_EQ(client.rc, 0);
		EXPECT_TRUE(peer.wait());
		// Takes exactly the four bytes sent, so the next read meets nothing but the end of the
		// stream.
		EXPECT_EQ(client.read(4), "body");
		char buf[16];
		log_capture log;
		// Data received before a bare close is still delivered, as the line above shows; the
		// missing close-notify turns only the read after it into -1.
		EXPECT_EQ(zelk_tcp_read(client.tcp, buf, sizeof(buf)), notify ? 0 : -1);
		EXPECT_EQ(zelk_ssl_stream_ended(client.tcp->ssl_session), notify ? 1 : 0);
	}
	EXPECT_EQ(zelk_ssl_stream_ended(nullptr), 0);
}

// ---- checks ----

TEST_F(ssl, chain_and_name_checks)
{
	struct {
		const char *name;
		const test_pki::leaf *leaf;
		const char *sni; // nullptr: no server name
		int check_certificate, check_hostname, print_errors;
		int rc;
		const char *report; // start of the error output; "" for none
	} cases[] = {
	        {"good chain", &pki.localhost, "localhost", 1, 1, 1, 0, ""},
	        {"expired", &pki.expired, "localhost", 1, 1, 1, ZELK_E_CERTIFICATE, "ERROR: "},
	        {"expired, not checked", &pki.expired, "localhost", 0, 1, 1, 0, "WARNING: "},
	        {"expired, errors not printed", &pki.expired, "localhost", 1, 1, 0, ZELK_E_CERTIFICATE, ""},
	        {"self-signed", &pki.self_signed, "localhost", 1, 1, 1, ZELK_E_CERTIFICATE, "ERROR: "},
	        {"wrong name", &pki.wrong_name, "localhost", 1, 1, 1, ZELK_E_CERTIFICATE, "ERROR: "},
	        {"wrong name, name not checked", &pki.wrong_name, "localhost", 1, 0, 1, 0, ""},
	        {"no server name", &pki.localhost, nullptr, 1, 1, 1, ZELK_E_CERTIFICATE, ""},
	        {"no server name, name not checked", &pki.localhost, nullptr, 1, 0, 1, 0, ""},
	        {"address leaf", &pki.ip, "127.0.0.1", 1, 1, 1, 0, ""},
	        {"address leaf, other address", &pki.ip, "127.0.0.2", 1, 1, 1, ZELK_E_CERTIFICATE, "ERROR: "},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		zelk_ssl_set_config_int(ZELK_SSL_CHECK_CERTIFICATE, c.check_certificate);
		zelk_ssl_set_config_int(ZELK_SSL_CHECK_HOSTNAME, c.check_hostname);
		zelk_ssl_set_config_int(ZELK_SSL_PRINT_CERT_ERRORS, c.print_errors);
		auto peer = serve(*c.leaf);
		log_capture log;
		tls_client client(peer->port(), c.sni);
		EXPECT_EQ(client.rc, c.rc) << log.errors();
		// A report is compared by its beginning, since the rest is wording that may vary; where
		// none is expected, the error log has to be completely empty.
		if (*c.report)
			EXPECT_EQ(log.errors().rfind(c.report, 0), 0u) << log.errors();
		else
			EXPECT_EQ(log.errors(), "");
		if (c.rc == 0) {
			// The server's handshake has to be finished before its record of the name is read.
			EXPECT_TRUE(peer->wait());
			// an address is no server name
			EXPECT_EQ(peer->server_name(),
			          c.sni && strcmp(c.sni, "localhost") == 0 ? "localhost" : "");
		}
		zelk_ssl_deinit();
	}
}

// The pin of a certificate's public key, by the openssl pipeline of RFC 7469 appendix A.
std::string pin_of(const std::string &cert)
{
	// Extracts the public key, turns it into DER, hashes it and encodes the hash. The pin is made
	// with a separate program, so the library's own computation is compared with an independent
	// one.
	std::string cmd = "openssl x509 -noout -in " + cert +
	                  " -pubkey | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | "
	                  "openssl enc -base64";
	std::string out;
	if (FILE *f = popen(cmd.c_str(), "r")) {
		char buf[128];
		while (fgets(buf, sizeof(buf), f))
			out += buf;
		pclose(f);
	}
	// Removes the line end that the encoder puts after the text; pins are compared as exact
	// strings.
	while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
		out.pop_back();
	return out;
}

TEST_F(ssl, pins_are_checked_along_the_verified_path)
{
	// the real site's leaf appended to a chain of another host's certificate for the same name
	zelk_test::temp_dir dir;
	// A copy that keeps the key and leaf of localhost and gets another chain file. The server will
	// then send the leaf, the intermediate and a third certificate that signs nothing in the
	// chain.
	test_pki::leaf appended = pki.localhost;
	appended.chain = dir.file("appended.pem");
	ASSERT_TRUE(zelk_test::servers_detail::write_file(
	        appended.chain, zelk_test::servers_detail::read_file(pki.localhost.chain) +
	                                zelk_test::servers_detail::read_file(pki.wrong_name.cert)));
	const std::string wrong_name_pin = pin_of(pki.wrong_name.cert);
	// 32 hash bytes make 44 base64 characters. Any other length means that the pipeline did not
	// run, and the rows below would then compare useless pins.
	ASSERT_EQ(wrong_name_pin.size(), 44u) << "openssl missing? install it (scripts/install-deps)";

	// A pin counts if it matches any key on the verified path, the root included although the
	// server does not send it. A pinned key that is merely sent along does not count, or anyone
	// could pass by appending the real certificate. Pins are looked up by server name, so without
	// one the result is HPKP_NO and not a mismatch.
	struct {
		const char *name;
		const test_pki::leaf *leaf;
		bool store;
		std::vector<std::string> pinned; // certificates whose keys are pinned for localhost
		const char *sni;
		int check_certificate, check_hostname;
		int rc;
		zelk_hpkp_result hpkp;
		const char *report; // "" for none
	} cases[] = {
	        {"no store", &pki.localhost, false, {pki.wrong_name.cert}, "localhost", 1, 1, 0, HPKP_NO, ""},
	        {"no pins for the host", &pki.localhost, true, {}, "localhost", 1, 1, 0, HPKP_NO, ""},
	        // a match anywhere on the path is reported, even when later keys match no pin
	        {"leaf pinned",
	         &pki.localhost,
	         true,
	         {pki.localhost.cert},
	         "localhost",
	         1,
	         1,
	         0,
	         HPKP_MATCH,
	         ""},
	        {"intermediate pinned",
	         &pki.localhost,
	         true,
	         {pki.intermediate},
	         "localhost",
	         1,
	         1,
	         0,
	         HPKP_MATCH,
	         ""},
	        {"unsent root pinned",
	         &pki.localhost,
	         true,
	         {pki.root},
	         "localhost",
	         1,
	         1,
	         0,
	         HPKP_MATCH,
	         ""},
	        {"no key pinned",
	         &pki.localhost,
	         true,
	         {pki.wrong_name.cert},
	         "localhost",
	         1,
	         1,
	         ZELK_E_CERTIFICATE,
	         HPKP_NOMATCH,
	         "ERROR: Pubkey pinning mismatch!\n"},
	        {"pinned key appended off the path",
	         &appended,
	         true,
	         {pki.wrong_name.cert},
	         "localhost",
	         1,
	         1,
	         ZELK_E_CERTIFICATE,
	         HPKP_NOMATCH,
	         "ERROR: Pubkey pinning mismatch!\n"},
	        {"mismatch, not checked",
	         &pki.localhost,
	         true,
	         {pki.wrong_name.cert},
	         "localhost",
	         0,
	         1,
	         0,
	         HPKP_NOMATCH,
	         "WARNING: Pubkey pinning mismatch!\n"},
	        {"no server name, name not checked",
	         &pki.localhost,
	         true,
	         {pki.wrong_name.cert},
	         nullptr,
	         1,
	         0,
	         0,
	         HPKP_NO,
	         ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The row without a store leaves the setting at NULL, which is different from an empty
		// store; both have to end in HPKP_NO.
		zelk_hpkp_db *db = c.store ? zelk_hpkp_db_init(nullptr, nullptr) : nullptr;
		if (!c.pinned.empty()) {
			zelk_hpkp *h = zelk_hpkp_new();
			zelk_hpkp_set_host(h, "localhost");
			zelk_hpkp_set_maxage(h, 3600);
			for (auto &cert : c.pinned)
				ASSERT_EQ(zelk_hpkp_pin_add(h, "sha256", pin_of(cert).c_str()), 0);
			zelk_hpkp_db_add(db, &h);
			zelk_hpkp_free(h);
		}
		zelk_ssl_set_config_object(ZELK_SSL_HPKP_CACHE, db);
		zelk_ssl_set_config_int(ZELK_SSL_CHECK_CERTIFICATE, c.check_certificate);
		zelk_ssl_set_config_int(ZELK_SSL_CHECK_HOSTNAME, c.check_hostname);
		auto peer = serve(*c.leaf);
		log_capture log;
		{
			tls_client client(peer->port(), c.sni);
			EXPECT_EQ(client.rc, c.rc) << log.errors();
			// The result is kept on the connection, so it has to be read before the client goes at
			// the end of this block.
			EXPECT_EQ(zelk_tcp_get_hpkp(client.tcp), c.hpkp);
		}
		EXPECT_EQ(log.errors(), c.report);
		// The leaf is number 0 and the intermediate 1, so the appended certificate is number 2.
		// The log line shows that it was left out because it is off the path.
		if (c.leaf == &appended) {
			EXPECT_NE(log.debug().find("Certificate[2] is not on the verified path"),
			          std::string::npos)
			        << log.debug();
		}
		// First the setting lets go of the store, then the set-up is torn down, and only then is
		// the store freed. In another order the library could still hold a pointer to freed
		// memory.
		zelk_ssl_set_config_object(ZELK_SSL_HPKP_CACHE, nullptr);
		zelk_ssl_deinit();
		zelk_hpkp_db_free(&db);
	}
}

// Canned OCSP answers from an openssl responder run once per answer, for the PKI's localhost
// leaf (or another leaf) below the intermediate.
struct ocsp_answers {
	const test_pki &pki = test_pki::get();
	zelk_test::temp_dir dir;
	// Collects the failures of all calls to make(), so a test can build its answers inside a table
	// and check once afterwards that this is still empty.
	std::string error;

	static std::string run(const std::string &cmd)
	{
		std::string out;
		if (FILE *f = popen((cmd + " 2>&1").c_str(), "r")) {
			char buf[256];
			while (fgets(buf, sizeof(buf), f))
				out += buf;
			// A command that exits with an error gets its output prefixed with "failed: ", and
			// callers look for that word at the start. Standard error is merged into the output,
			// so the reason is shown as well.
			if (pclose(f))
				out = "failed: " + cmd + "\n" + out;
		}
		return out;
	}

	// index: "good", "revoked" or "unknown" (an empty index); nonce "" for none.
	std::string make(const std::string &name, const std::string &index, const std::string &validity,
	                 const std::string &nonce, const std::string &signer = "intermediate",
	                 const std::string *cert = nullptr, const std::string *issuer = nullptr)
	{
		using zelk_test::servers_detail::read_file;
		using zelk_test::servers_detail::write_file;
		const std::string &leaf = cert ? *cert : pki.localhost.cert;
		// openssl prints the serial after an equals sign and ends the line; the two steps below
		// keep only the digits in between, which have to match the index entry exactly.
		std::string serial = run("openssl x509 -noout -serial -in " + leaf);
		serial = serial.substr(serial.find('=') + 1);
		serial.erase(serial.find_last_not_of("\r\n") + 1);
		// One line in the format of openssl's CA database, fields separated by tabs: state,
		// expiry, time of revocation, serial, file name and subject. A good entry has V and an
		// empty third field. With no line at all the responder does not know the serial and
		// answers unknown.
		std::string idx;
		if (index == "good")
			idx = "V\t301231000000Z\t\t" + serial + "\tunknown\t/CN=localhost\n";
		else if (index == "revoked")
			idx = "R\t301231000000Z\t201231000000Z\t" + serial + "\tunknown\t/CN=localhost\n";
		std::string idx_file = dir.file(name + ".idx"), req = dir.file(name + ".req"),
		            resp = dir.file(name + ".der");
		write_file(idx_file, idx);
		zelk_buffer *der = zelk_buffer_alloc(256);
		const std::string &ca = issuer ? *issuer : pki.intermediate;
		std::string leaf_pem = read_file(leaf), issuer_pem = read_file(ca);
		// The request is made by the library itself and then given to openssl, so each canned
		// answer also shows that another implementation can read the library's requests. The
		// function returns 0 on success.
		if (zelk_ssl_generate_ocsp_request(leaf_pem.c_str(), issuer_pem.c_str(),
		                                   nonce.empty() ? nullptr : nonce.data(), nonce.size(),
		                                   der)) {
			error += name + ": no request\n";
			zelk_buffer_free(&der);
			return "";
		}
		// DER is binary and may contain zeros, so the length is passed along and the data is not
		// treated as a C string.
		write_file(req, std::string(der->data, der->length));
		zelk_buffer_free(&der);
		// signer names a pair of files in the PKI directory, the certificate and its key. A signer
		// other than the certificate's issuer gives an answer that is well formed but not entitled
		// to speak for it.
		std::string signer_cert = pki.dir() + "/" + signer + ".pem";
		std::string out = run("openssl ocsp -index " + idx_file + " -CA " + ca + " -rsigner " +
		                      signer_cert + " -rkey " + pki.dir() + "/" + signer +
		                      "-key.pem -reqin " + req + " -respout " + resp + " " + validity);
		if (out.rfind("failed", 0) == 0)
			error += out;
		// Besides being returned, the answer stays in dir as name.der; the stapling tests give
		// that file to their servers.
		return read_file(resp);
	}
};

TEST_F(ssl, ocsp_answers_are_checked)
{
	ocsp_answers a;
	// Two nonces of equal length, so a mismatch is found by comparing the contents and not by the
	// length alone.
	const std::string nonce(23, 'A'), other_nonce(23, 'B');
	struct row {
		const char *name;
		std::string answer;
		int64_t clock; // seconds after now
		int ocsp_date, ocsp_nonce;
		bool send_nonce;
		// 1 for a good certificate, 0 for a revoked one, and -1 for an answer that is ignored
		// because it is unusable, out of date, not trusted or about something else.
		int result;
		const char *debug;
	};
	std::string other_leaf = pki.wrong_name.cert;
	std::string good = a.make("good", "good", "-ndays 1", nonce);
	std::string no_next = a.make("no-next", "good", "", nonce);
	std::string other = a.make("other-nonce", "good", "-ndays 1", other_nonce);
	// An answer that names no next update is limited by its age if the date check is on: 2 days
	// old passes and 4 days old does not, while with the check off 4 days pass too. An answer with
	// a next update after 1 minute is refused when the clock stands 120 s ahead, even with that
	// check off. A missing nonce is only noted, while a different one makes the answer useless.
	row rows[] = {
	        {"good", good, 0, 1, 1, true, 1, "OCSP server flags certificate not revoked as of "},
	        {"good, no nonce sent", good, 0, 1, 1, false, 1, "OCSP server flags certificate not revoked"},
	        {"revoked", a.make("revoked", "revoked", "-ndays 1", nonce), 0, 0, 0, true, 0,
	         "*** Certificate was revoked at "},
	        {"unknown", a.make("unknown", "unknown", "-ndays 1", nonce), 0, 0, 0, true, -1,
	         "*** OCSP status unknown (ignoring)\n"},
	        {"next update past", a.make("nmin", "good", "-nmin 1", nonce), 120, 0, 0, true, -1,
	         "    but there is a newer issue at "},
	        {"no next update, 4 days old, date not checked", no_next, 4 * 86400, 0, 0, true, 1,
	         "OCSP server flags certificate not revoked"},
	        {"no next update, 4 days old", no_next, 4 * 86400, 1, 0, true, -1,
	         "*** The OCSP response is old (was issued at: "},
	        {"no next update, 2 days old", no_next, 2 * 86400, 1, 0, true, 1,
	         "OCSP server flags certificate not revoked"},
	        {"another nonce, nonce not checked", other, 0, 0, 0, true, 1,
	         "OCSP server flags certificate not revoked"},
	        {"another nonce", other, 0, 0, 1, true, -1, "nonce in the response doesn't match\n"},
	        {"no nonce in the answer", a.make("no-nonce", "good", "-ndays 1", ""), 0, 0, 1, true, 1,
	         "*** The OCSP reply did not include the requested nonce.\n"},
	        {"wrong signer", a.make("wrong-signer", "good", "-ndays 1", nonce, "root"), 0, 0, 0, true, -1,
	         "*** Verifying OCSP Response: Failure, Signer cert is not trusted\n"},
	        {"another certificate",
	         a.make("other-cert", "good", "-ndays 1", nonce, "intermediate", &other_leaf), 0, 0, 0, true,
	         -1, "got OCSP response on an unrelated certificate (ignoring)\n"},
	        {"garbage", "garbage", 0, 0, 0, true, -1, "importing response: "},
	        {"empty", "", 0, 0, 0, true, -1, "importing response: "},
	};
	// Comes after the table because the rows make answers as well; an answer that was not produced
	// would otherwise look like a fault of the checks.
	ASSERT_EQ(a.error, "");
	std::string leaf = zelk_test::servers_detail::read_file(pki.localhost.cert),
	            issuer = zelk_test::servers_detail::read_file(pki.intermediate);
	// The time hook is a function without a context argument, so the lambda can reach the offset
	// only if it is static. Moving the clock lets an answer made just now pass for one that is
	// days old.
	static int64_t offset;
	zelk_ssl_set_ocsp_time_hook([] { return time(nullptr) + (time_t)offset; });
	for (auto &r : rows) {
		SCOPED_TRACE(r.name);
		offset = r.clock;
		zelk_ssl_set_config_int(ZELK_SSL_OCSP_DATE, r.ocsp_date);
		zelk_ssl_set_config_int(ZELK_SSL_OCSP_NONCE, r.ocsp_nonce);
		log_capture log;
		EXPECT_EQ(zelk_ssl_check_ocsp_response(leaf.c_str(), issuer.c_str(), r.answer.data(),
		                                       r.answer.size(), r.send_nonce ? nonce.data() : nullptr,
		                                       r.send_nonce ? nonce.size() : 0),
		          r.result)
		        << log.debug();
		EXPECT_NE(log.debug().find(r.debug), std::string::npos) << log.debug();
		// If no nonce was sent, the one contained in the answer may not even be mentioned, let
		// alone compared.
		if (!r.send_nonce) {
			EXPECT_EQ(log.debug().find("nonce"), std::string::npos) << log.debug();
		}
	}
	// The hook is not among the things TearDown resets, so later tests would run with the shifted
	// clock if it stayed.
	zelk_ssl_set_ocsp_time_hook(nullptr);
}

TEST_F(ssl, ocsp_queries_along_the_path)
{
	ocsp_answers a;
	std::string root = pki.root, intermediate = pki.intermediate;
	// The leaf's answers are signed by the intermediate, the defaults of make(), and the
	// intermediate's by the root. Each answer has to come from the issuer of the certificate it is
	// about.
	const std::string leaf_good = a.make("leaf-good", "good", "-ndays 1", ""),
	                  leaf_revoked = a.make("leaf-revoked", "revoked", "-ndays 1", ""),
	                  ca_good = a.make("ca-good", "good", "-ndays 1", "", "root", &intermediate, &root);
	ASSERT_EQ(a.error, "");
	auto answer = [](const std::string &body) {
		return "HTTP/1.1 200 OK\r\nContent-Type: application/ocsp-response\r\nContent-Length: " +
		       std::to_string(body.size()) + "\r\n\r\n" + body;
	};
	// The statistics list the host name, then the numbers of valid, revoked and ignored
	// certificates, then whether a stapled status was asked for. A revoked leaf does not stop the
	// query for the intermediate, hence 1 valid and 1 revoked. Unusable answers and an unreachable
	// responder are counted as ignored and the handshake succeeds, but the host is then not
	// remembered as valid.
	struct {
		const char *name;
		std::vector<std::string> answers; // one connection each; none: nothing listens
		int rc;
		zelk_ocsp_stats_data stats;
		const char *debug;
		bool leaf_cached_revoked;         // before the handshake
		int host_valid_after, leaf_after; // leaf_after: -1 not cached, 0 good, 1 revoked
	} cases[] = {
	        {"both good",
	         {leaf_good, ca_good},
	         0,
	         {nullptr, 2, 0, 0, 1},
	         "Certificate[1] of 'localhost' is valid (via OCSP)\n",
	         false,
	         1,
	         0},
	        {"leaf revoked",
	         {leaf_revoked, ca_good},
	         ZELK_E_CERTIFICATE,
	         {nullptr, 1, 1, 0, 1},
	         "ERROR: Certificate[0] of 'localhost' has been revoked (via OCSP)\n",
	         false,
	         0,
	         1},
	        {"leaf revoked in the cache",
	         {ca_good},
	         ZELK_E_CERTIFICATE,
	         {nullptr, 1, 1, 0, 1},
	         "Certificate[0] of 'localhost' has been revoked (cached)\n",
	         true,
	         0,
	         1},
	        {"garbage",
	         {"garbage", "garbage"},
	         0,
	         {nullptr, 0, 0, 2, 1},
	         "WARNING: OCSP response not available or ignored\n",
	         false,
	         0,
	         -1},
	        {"longer than 64 KiB",
	         {std::string(70000, 'x'), std::string(70000, 'x')},
	         0,
	         {nullptr, 0, 0, 2, 1},
	         "Missing response from OCSP server\n",
	         false,
	         0,
	         -1},
	        {"responder down",
	         {},
	         0,
	         {nullptr, 0, 0, 2, 1},
	         "Cannot contact OCSP server\n",
	         false,
	         0,
	         -1},
	};
	std::string fp =
	        ocsp_answers::run("openssl x509 -noout -fingerprint -sha256 -in " + pki.localhost.cert);
	std::string leaf_fp;
	// The fingerprint is printed as pairs of upper-case hex digits with colons. The cache is keyed
	// by the digits alone in lower case, 64 of them for 32 bytes.
	for (char ch : fp.substr(fp.find('=') + 1))
		if (isxdigit((unsigned char)ch))
			leaf_fp += (char)tolower((unsigned char)ch);
	ASSERT_EQ(leaf_fp.size(), 64u) << fp;
	// Static, because the callback below captures nothing and gets no context here.
	static std::vector<zelk_ocsp_stats_data> reported;
	zelk_ssl_set_stats_callback_ocsp(
	        [](zelk_ocsp_stats_data *st, void *) {
		        // The record is copied, but its host name is only a pointer; it is cleared so that
		        // no one reads it after the callback has returned.
		        reported.push_back(*st);
		        reported.back().hostname = nullptr;
	        },
	        nullptr);
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		reported.clear();
		scripted_peer responder;
		// One connection per query: the peer waits for the end of the request headers, sends one
		// body and closes. The bodies are used up in the order leaf, then intermediate.
		for (auto &body : c.answers)
			responder.expect("\r\n\r\n").send(answer(body)).close();
		std::string url = "http://127.0.0.1:" + std::to_string(responder.port()) + "/";
		// nothing listens on port 1
		if (c.answers.empty())
			url = "http://127.0.0.1:1/";
		else
			responder.start();
		// A new cache for each row, so a verdict stored by one row cannot save the next from its
		// query.
		zelk_ocsp_db *cache = zelk_ocsp_db_init(nullptr, nullptr);
		// The last argument is the verdict, and false means revoked. The expiry an hour ahead
		// keeps the entry current during the test. The leaf needs no query then, which is why this
		// row has a single answer.
		if (c.leaf_cached_revoked)
			zelk_ocsp_db_add_fingerprint(cache, leaf_fp.c_str(), time(nullptr) + 3600, false);
		zelk_ssl_set_config_object(ZELK_SSL_OCSP_CACHE, cache);
		zelk_ssl_set_config_int(ZELK_SSL_OCSP, 1);
		zelk_ssl_set_config_string(ZELK_SSL_OCSP_SERVER, url.c_str());
		auto peer = serve(pki.localhost);
		log_capture log;
		{
			tls_client client(peer->port());
			EXPECT_EQ(client.rc, c.rc) << log.errors() << log.debug();
		}
		EXPECT_NE(
		        log.errors().find("WARNING: OCSP stapling is not supported by 'localhost', but OCSP "
		                          "validation has been requested.\n"),
		        std::string::npos)
		        << log.errors();
		EXPECT_NE(log.debug().find(c.debug), std::string::npos) << log.debug();
		// One record is due for the whole handshake, however many certificates were asked about.
		ASSERT_EQ(reported.size(), 1u);
		EXPECT_EQ(reported[0].nvalid, c.stats.nvalid);
		EXPECT_EQ(reported[0].nrevoked, c.stats.nrevoked);
		EXPECT_EQ(reported[0].nignored, c.stats.nignored);
		EXPECT_EQ(reported[0].stapling, c.stats.stapling);
		if (!c.answers.empty()) {
			EXPECT_TRUE(responder.wait());
			std::string req = responder.received();
			EXPECT_EQ(req.rfind("POST / HTTP/1.1\r\n", 0), 0u) << req;
			// npos is the largest value of size_t, so the chain of comparisons also shows that all
			// three were found: if the first two come before co and co is not npos, none of them
			// is missing.
			size_t ae = req.find("Accept-Encoding: identity\r\n"),
			       ac = req.find("Accept: */*\r\n"), co = req.find("Connection: close\r\n");
			EXPECT_TRUE(ae < ac && ac < co && co != std::string::npos) << req;
			EXPECT_NE(req.find("Content-Type: application/ocsp-request\r\n"), std::string::npos);
		}
		EXPECT_EQ(zelk_ocsp_hostname_is_valid(cache, "localhost"), c.host_valid_after);
		// The lookup writes the verdict only for an entry it finds, so -1 is put back whenever it
		// reports none.
		int revoked = -1;
		if (!zelk_ocsp_fingerprint_in_cache(cache, leaf_fp.c_str(), &revoked))
			revoked = -1;
		EXPECT_EQ(revoked, c.leaf_after);

		// Only the row where both certificates were good gets here. The second connection runs
		// with the same cache still attached.
		if (c.host_valid_after) {
			// known valid: no status asked for, both verdicts from the cache, no query
			log.clear();
			reported.clear();
			// The first peer has served its one connection, so a new one with the same certificate
			// is started.
			auto again = serve(pki.localhost);
			{
				tls_client client(again->port());
				EXPECT_EQ(client.rc, 0);
			}
			for (const char *line : {"OCSP: Host 'localhost' is valid (from cache)\n",
			                         "Certificate[0] of 'localhost' is valid (cached)\n",
			                         "Certificate[1] of 'localhost' is valid (cached)\n"})
				EXPECT_NE(log.debug().find(line), std::string::npos) << line << log.debug();
			EXPECT_EQ(log.debug().find("OCSP stapling requested"), std::string::npos);
			ASSERT_EQ(reported.size(), 1u);
			EXPECT_EQ(reported[0].nvalid, 2);
			// The host was already known to be valid, so no stapled status was asked for, unlike
			// in the first handshake. The two valid certificates are still counted, from the
			// cache.
			EXPECT_EQ(reported[0].stapling, 0);
		}
		// The cache belongs to the test, so the setting is cleared and the library torn down
		// before it is freed.
		zelk_ssl_set_config_object(ZELK_SSL_OCSP_CACHE, nullptr);
		zelk_ssl_set_config_string(ZELK_SSL_OCSP_SERVER, nullptr);
		zelk_ssl_set_config_int(ZELK_SSL_OCSP, 0);
		zelk_ssl_deinit();
		zelk_ocsp_db_free(&cache);
	}
	zelk_ssl_set_stats_callback_ocsp(nullptr, nullptr);
}

// Without a server name (name check off) the host cache is neither written nor cleared.
TEST_F(ssl, ocsp_without_a_server_name)
{
	ocsp_answers a;
	std::string root = pki.root, intermediate = pki.intermediate;
	const std::string ca_good = a.make("ca-good", "good", "-ndays 1", "", "root", &intermediate, &root);
	struct {
		const char *name;
		std::string leaf_answer;
		int rc;
	} cases[] = {
	        {"good", a.make("leaf-good", "good", "-ndays 1", ""), 0},
	        {"revoked", a.make("leaf-revoked", "revoked", "-ndays 1", ""), ZELK_E_CERTIFICATE},
	};
	ASSERT_EQ(a.error, "");
	// With the name check on, a connection without a server name is refused before OCSP matters,
	// so it has to be off here.
	zelk_ssl_set_config_int(ZELK_SSL_CHECK_HOSTNAME, 0);
	zelk_ssl_set_config_int(ZELK_SSL_OCSP, 1);
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		scripted_peer responder;
		// The cast gives both list entries the same pointer type, which the compiler needs to
		// deduce the list; the order is that of the queries, leaf first.
		for (const std::string *body : {(const std::string *)&c.leaf_answer, &ca_good})
			responder.expect("\r\n\r\n")
			        .send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) +
			              "\r\n\r\n" + *body)
			        .close();
		responder.start();
		std::string url = "http://127.0.0.1:" + std::to_string(responder.port()) + "/";
		zelk_ssl_set_config_string(ZELK_SSL_OCSP_SERVER, url.c_str());
		zelk_ocsp_db *cache = zelk_ocsp_db_init(nullptr, nullptr);
		zelk_ssl_set_config_object(ZELK_SSL_OCSP_CACHE, cache);
		auto peer = serve(pki.localhost);
		log_capture log;
		{
			tls_client client(peer->port(), nullptr);
			EXPECT_EQ(client.rc, c.rc) << log.errors();
		}
		EXPECT_TRUE(responder.wait());
		// There is no name to file a verdict under, so the host cache may not be touched. The
		// verdicts on single certificates are keyed by fingerprint and are stored as usual, which
		// the next line checks.
		EXPECT_EQ(log.debug().find("OCSP host"), std::string::npos) << log.debug();
		EXPECT_NE(log.debug().find("add OCSP cert"), std::string::npos) << log.debug();
		zelk_ssl_set_config_object(ZELK_SSL_OCSP_CACHE, nullptr);
		zelk_ssl_set_config_string(ZELK_SSL_OCSP_SERVER, nullptr);
		zelk_ssl_deinit();
		zelk_ocsp_db_free(&cache);
	}
	zelk_ssl_set_config_int(ZELK_SSL_OCSP, 0);
}

TEST_F(ssl, stapled_answers)
{
	ocsp_answers a;
	std::string root = pki.root, intermediate = pki.intermediate;
	// The return value is not needed: the servers below read these answers from the files that
	// make() leaves in its directory.
	a.make("staple-good", "good", "-ndays 1", "");
	a.make("staple-revoked", "revoked", "-ndays 1", "");
	const std::string ca_good = a.make("ca-good", "good", "-ndays 1", "", "root", &intermediate, &root);
	ASSERT_EQ(a.error, "");
	std::string fp =
	        ocsp_answers::run("openssl x509 -noout -fingerprint -sha256 -in " + pki.localhost.cert);
	std::string leaf_fp;
	for (char ch : fp.substr(fp.find('=') + 1))
		if (isxdigit((unsigned char)ch))
			leaf_fp += (char)tolower((unsigned char)ch);
	// A stapled status is used even with OCSP off: a good one is cached for the leaf, and a
	// revoked one ends the handshake. Statistics and the entry for the host come only with OCSP
	// on, when the intermediate is queried too; the 2 valid certificates are then the stapled leaf
	// and the queried intermediate.
	struct {
		const char *name;
		const char *staple;
		int ocsp;
		int rc;
		int records, nvalid;              // statistics records, and nvalid of the one
		int host_valid_after, leaf_after; // leaf_after: -1 not cached, 0 good, 1 revoked
		const char *debug, *errors;
	} cases[] = {
	        {"good, default settings", "staple-good", 0, 0, 0, 0, 0, 0,
	         "Server certificate is valid regarding OCSP stapling\n", ""},
	        {"good, OCSP on", "staple-good", 1, 0, 1, 2, 1, 0,
	         "Certificate[1] of 'localhost' is valid (via OCSP)\n", ""},
	        {"revoked", "staple-revoked", 0, ZELK_E_CERTIFICATE, 0, 0, 0, 1, "", "ERROR: "},
	};
	static std::vector<zelk_ocsp_stats_data> reported;
	zelk_ssl_set_stats_callback_ocsp([](zelk_ocsp_stats_data *st, void *) { reported.push_back(*st); },
	                                 nullptr);
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		reported.clear();
		zelk_test::gnutls_server server({pki.localhost.chain, pki.localhost.key, {}, "", ""},
		                                a.dir.file(std::string(c.staple) + ".der"));
		ASSERT_TRUE(server.ok()) << server.error();
		scripted_peer responder;
		responder.expect("\r\n\r\n")
		        .send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(ca_good.size()) +
		              "\r\n\r\n" + ca_good)
		        .close()
		        .start();
		std::string url = "http://127.0.0.1:" + std::to_string(responder.port()) + "/";
		zelk_ocsp_db *cache = zelk_ocsp_db_init(nullptr, nullptr);
		zelk_ssl_set_config_object(ZELK_SSL_OCSP_CACHE, cache);
		zelk_ssl_set_config_int(ZELK_SSL_OCSP, c.ocsp);
		zelk_ssl_set_config_string(ZELK_SSL_OCSP_SERVER, url.c_str());
		log_capture log;
		{
			tls_client client(server.port());
			EXPECT_EQ(client.rc, c.rc) << log.errors() << log.debug();
		}
		EXPECT_NE(log.debug().find(c.debug), std::string::npos) << log.debug();
		// An empty expectation is a prefix of any text, so the rows without an error text accept
		// whatever was logged.
		EXPECT_EQ(log.errors().rfind(c.errors, 0), 0u) << log.errors();
		ASSERT_EQ((int)reported.size(), c.records);
		if (c.records) {
			EXPECT_EQ(reported[0].nvalid, c.nvalid);
			EXPECT_EQ(reported[0].stapling, 1);
		}
		// The responder listens in every row, so a query made with OCSP off would be noticed. With
		// OCSP on there is one, for the intermediate; the leaf is covered by its staple.
		EXPECT_EQ(responder.connections(), c.ocsp ? 1 : 0);
		EXPECT_EQ(zelk_ocsp_hostname_is_valid(cache, "localhost"), c.host_valid_after);
		int revoked = -1;
		if (!zelk_ocsp_fingerprint_in_cache(cache, leaf_fp.c_str(), &revoked))
			revoked = -1;
		EXPECT_EQ(revoked, c.leaf_after);
		zelk_ssl_set_config_object(ZELK_SSL_OCSP_CACHE, nullptr);
		zelk_ssl_set_config_string(ZELK_SSL_OCSP_SERVER, nullptr);
		zelk_ssl_set_config_int(ZELK_SSL_OCSP, 0);
		zelk_ssl_deinit();
		zelk_ocsp_db_free(&cache);
	}
	zelk_ssl_set_stats_callback_ocsp(nullptr, nullptr);
}

TEST_F(ssl, handshakes_in_16_threads_share_the_cache_pins_and_statistics)
{
	zelk_test::gnutls_server server({pki.localhost.chain, pki.localhost.key, {}, "", ""});
	ASSERT_TRUE(server.ok()) << server.error();
	zelk_ocsp_db *cache = zelk_ocsp_db_init(nullptr, nullptr);
	// Both certificates are entered as good, true being the opposite of revoked. The handshakes
	// then get their verdicts from the shared cache and need no responder, and none is configured.
	for (const std::string &cert : {pki.localhost.cert, pki.intermediate}) {
		std::string fp = ocsp_answers::run("openssl x509 -noout -fingerprint -sha256 -in " + cert),
		            hex;
		for (char ch : fp.substr(fp.find('=') + 1))
			if (isxdigit((unsigned char)ch))
				hex += (char)tolower((unsigned char)ch);
		zelk_ocsp_db_add_fingerprint(cache, hex.c_str(), time(nullptr) + 3600, true);
	}
	zelk_hpkp_db *pins = zelk_hpkp_db_init(nullptr, nullptr);
	zelk_hpkp *h = zelk_hpkp_new();
	zelk_hpkp_set_host(h, "localhost");
	zelk_hpkp_set_maxage(h, 3600);
	zelk_hpkp_pin_add(h, "sha256", pin_of(pki.root).c_str());
	zelk_hpkp_db_add(pins, &h);
	zelk_ssl_set_config_object(ZELK_SSL_OCSP_CACHE, cache);
	zelk_ssl_set_config_object(ZELK_SSL_HPKP_CACHE, pins);
	zelk_ssl_set_config_int(ZELK_SSL_OCSP, 1);
	// Static for the callback, which captures nothing, and atomic because it is called from many
	// threads at once; reset on the next line, as statics keep their values between runs.
	static std::atomic<int> records, valid;
	records = valid = 0;
	zelk_ssl_set_stats_callback_ocsp(
	        [](zelk_ocsp_stats_data *st, void *) {
		        records++;
		        valid += st->nvalid;
	        },
	        nullptr);
	std::atomic<int> ok{0};
	std::vector<std::thread> threads;
	for (int i = 0; i < 16; i++)
		threads.emplace_back([&] {
			tls_client client(server.port());
			// A match with the pinned root is demanded as well, so a thread that read the pin
			// store wrongly is not counted.
			if (client.rc == 0 && zelk_tcp_get_hpkp(client.tcp) == HPKP_MATCH)
				ok++;
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(ok, 16);
	EXPECT_EQ(records, 16);
	// 16 handshakes with two valid certificates each. A lost update or a verdict missed in the
	// cache would lower the sum.
	EXPECT_EQ(valid, 32);
	EXPECT_EQ(zelk_ocsp_hostname_is_valid(cache, "localhost"), 1);
	zelk_ssl_set_stats_callback_ocsp(nullptr, nullptr);
	zelk_ssl_set_config_object(ZELK_SSL_OCSP_CACHE, nullptr);
	zelk_ssl_set_config_object(ZELK_SSL_HPKP_CACHE, nullptr);
	zelk_ssl_deinit();
	zelk_ocsp_db_free(&cache);
	zelk_hpkp_db_free(&pins);
}

// The SHA-256 fingerprint of a PEM certificate file in lower-case hex: the OCSP cache's key.
std::string fingerprint_of(const std::string &cert)
{
	// Keeps the hex digits after the equals sign and drops the colons and the line end. If openssl
	// failed, the length is not 64, which the callers check for the leaf.
	std::string fp = ocsp_answers::run("openssl x509 -noout -fingerprint -sha256 -in " + cert), hex;
	for (char ch : fp.substr(fp.find('=') + 1))
		if (isxdigit((unsigned char)ch))
			hex += (char)tolower((unsigned char)ch);
	return hex;
}

// -1 not cached, 0 good, 1 revoked.
int cached_verdict(zelk_ocsp_db *cache, const std::string &fingerprint)
{
	// The return value says whether there is an entry, and the out-parameter holds the verdict;
	// both are folded into one number, so tables can name the expected state.
	int revoked = -1;
	if (!zelk_ocsp_fingerprint_in_cache(cache, fingerprint.c_str(), &revoked))
		return -1;
	return revoked;
}

std::string ocsp_http_answer(const std::string &body)
{
	// Content-Length is the exact size of the body, which may be binary; the client can then tell
	// a complete answer from one that was cut.
	return "HTTP/1.1 200 OK\r\nContent-Type: application/ocsp-response\r\nContent-Length: " +
	       std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A stapled good status covers the leaf only: of a path of three, the two CAs are queried when
// OCSP is on, and the host is valid only when all three are.
TEST_F(ssl, stapled_chain_of_three)
{
	ocsp_answers a;
	const std::string root = pki.root, intermediate = pki.intermediate, sub = pki.sub_intermediate,
	                  leaf = pki.deep.cert;
	// Made for its file only. The staple is signed by the sub-intermediate, since that is the deep
	// leaf's issuer, and each further answer is signed one step higher up the path.
	a.make("deep-staple", "good", "-ndays 1", "", "sub-intermediate", &leaf, &sub);
	const std::string sub_good = a.make("sub-good", "good", "-ndays 1", "", "intermediate", &sub,
	                                    &intermediate),
	                  sub_revoked = a.make("sub-revoked", "revoked", "-ndays 1", "", "intermediate", &sub,
	                                       &intermediate),
	                  ca_good = a.make("ca-good", "good", "-ndays 1", "", "root", &intermediate, &root);
	ASSERT_EQ(a.error, "");
	const std::string leaf_fp = fingerprint_of(leaf), sub_fp = fingerprint_of(sub);
	ASSERT_EQ(leaf_fp.size(), 64u);
	// With OCSP on, 3 valid certificates are the stapled leaf and two queried CAs. When the
	// sub-intermediate is revoked the intermediate is still asked about, so the record shows 2
	// valid and 1 revoked, and the handshake fails although the leaf itself is good.
	struct {
		const char *name;
		int ocsp;
		std::vector<std::string> answers; // in query order: the sub-intermediate, the intermediate
		int rc;
		int records;                // statistics records
		zelk_ocsp_stats_data stats; // of the one record
		int host_valid_after, sub_after;
		const char *debug;
	} cases[] = {
	        {"default settings",
	         0,
	         {},
	         0,
	         0,
	         {},
	         0,
	         -1,
	         "Server certificate is valid regarding OCSP stapling\n"},
	        {"OCSP on",
	         1,
	         {sub_good, ca_good},
	         0,
	         1,
	         {nullptr, 3, 0, 0, 1},
	         1,
	         0,
	         "Certificate[2] of 'localhost' is valid (via OCSP)\n"},
	        {"OCSP on, the sub-intermediate revoked",
	         1,
	         {sub_revoked, ca_good},
	         ZELK_E_CERTIFICATE,
	         1,
	         {nullptr, 2, 1, 0, 1},
	         0,
	         1,
	         "Certificate[1] of 'localhost' has been revoked (via OCSP)\n"},
	};
	static std::vector<zelk_ocsp_stats_data> reported;
	zelk_ssl_set_stats_callback_ocsp([](zelk_ocsp_stats_data *st, void *) { reported.push_back(*st); },
	                                 nullptr);
	// One server does for all rows, because the chain and the staple stay the same and only the
	// client's settings and the responder's answers change.
	zelk_test::gnutls_server server({pki.deep.chain, pki.deep.key, {}, "", ""},
	                                a.dir.file("deep-staple.der"));
	ASSERT_TRUE(server.ok()) << server.error();
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		reported.clear();
		scripted_peer responder;
		for (auto &body : c.answers)
			responder.expect("\r\n\r\n").send(ocsp_http_answer(body)).close();
		if (!c.answers.empty())
			responder.start();
		std::string url = "http://127.0.0.1:" + std::to_string(responder.port()) + "/";
		zelk_ocsp_db *cache = zelk_ocsp_db_init(nullptr, nullptr);
		zelk_ssl_set_config_object(ZELK_SSL_OCSP_CACHE, cache);
		zelk_ssl_set_config_int(ZELK_SSL_OCSP, c.ocsp);
		zelk_ssl_set_config_string(ZELK_SSL_OCSP_SERVER, url.c_str());
		log_capture log;
		{
			tls_client client(server.port());
			EXPECT_EQ(client.rc, c.rc) << log.errors() << log.debug();
		}
		EXPECT_NE(log.debug().find("Server certificate is valid regarding OCSP stapling\n"),
		          std::string::npos)
		        << log.debug();
		EXPECT_NE(log.debug().find(c.debug), std::string::npos) << log.debug();
		// the stapled leaf is never queried
		EXPECT_EQ(log.debug().find("Certificate[0] of 'localhost'"), std::string::npos)
		        << log.debug();
		ASSERT_EQ((int)reported.size(), c.records);
		if (c.records) {
			EXPECT_EQ(reported[0].nvalid, c.stats.nvalid);
			EXPECT_EQ(reported[0].nrevoked, c.stats.nrevoked);
			EXPECT_EQ(reported[0].nignored, c.stats.nignored);
			EXPECT_EQ(reported[0].stapling, c.stats.stapling);
		}
		if (!c.answers.empty()) {
			EXPECT_TRUE(responder.wait());
		}
		// As many connections as canned answers: two with OCSP on, none with it off, so neither an
		// extra query for the leaf nor a skipped CA goes unnoticed.
		EXPECT_EQ(responder.connections(), (int)c.answers.size());
		EXPECT_EQ(zelk_ocsp_hostname_is_valid(cache, "localhost"), c.host_valid_after);
		// The leaf's good status is cached in all rows, even when another certificate on the path
		// ends the handshake.
		EXPECT_EQ(cached_verdict(cache, leaf_fp), 0);
		EXPECT_EQ(cached_verdict(cache, sub_fp), c.sub_after);
		zelk_ssl_set_config_object(ZELK_SSL_OCSP_CACHE, nullptr);
		zelk_ssl_set_config_string(ZELK_SSL_OCSP_SERVER, nullptr);
		zelk_ssl_set_config_int(ZELK_SSL_OCSP, 0);
		zelk_ssl_deinit();
		zelk_ocsp_db_free(&cache);
	}
	zelk_ssl_set_stats_callback_ocsp(nullptr, nullptr);
}

// A responder that never accepts, or goes silent after the request or in the middle of its
// answer, costs one time-out per query: the certificate is counted as ignored and the handshake
// succeeds.
TEST_F(ssl, silent_responders_end_at_the_time_out)
{
	const std::string leaf_fp = fingerprint_of(pki.localhost.cert),
	                  intermediate_fp = fingerprint_of(pki.intermediate);
	ASSERT_EQ(leaf_fp.size(), 64u);
	struct {
		const char *name;
		// The word "silent" is a marker for this test and is not sent; other non-empty text goes
		// out as it is. The third script promises 1000 bytes and delivers 10, so the client waits
		// for the rest.
		std::string script; // "" never accepts
		const char *debug;
	} cases[] = {
	        {"never accepts", "", "Cannot contact OCSP server\n"},
	        {"silent after the request", "silent", "Cannot contact OCSP server\n"},
	        {"silent in the middle of the answer",
	         "HTTP/1.1 200 OK\r\nContent-Type: application/ocsp-response\r\nContent-Length: "
	         "1000\r\n\r\n0123456789",
	         "Missing response from OCSP server\n"},
	};
	static std::vector<zelk_ocsp_stats_data> reported;
	zelk_ssl_set_stats_callback_ocsp([](zelk_ocsp_stats_data *st, void *) { reported.push_back(*st); },
	                                 nullptr);
	// A NULL connection stands for the defaults that new connections start from. The query's own
	// connection takes these 500 ms, while tls_client sets its own 5000 ms and so does not time
	// out itself.
	zelk_tcp_set_timeout(nullptr, 500);
	zelk_tcp_set_connect_timeout(nullptr, 500);
	zelk_ssl_set_config_int(ZELK_SSL_OCSP, 1);
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		reported.clear();
		zelk_test::full_listener stuck;
		scripted_peer responder;
		responder.expect("\r\n\r\n");
		if (c.script != "silent")
			responder.send(c.script);
		uint16_t port = stuck.port();
		// An empty script leaves the port of the listener that never accepts; the scripted
		// responder is then not started at all.
		if (!c.script.empty()) {
			responder.start();
			port = responder.port();
		}
		std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
		zelk_ssl_set_config_string(ZELK_SSL_OCSP_SERVER, url.c_str());
		// the intermediate is known good: only the leaf is queried
		zelk_ocsp_db *cache = zelk_ocsp_db_init(nullptr, nullptr);
		zelk_ocsp_db_add_fingerprint(cache, intermediate_fp.c_str(), time(nullptr) + 3600, true);
		zelk_ssl_set_config_object(ZELK_SSL_OCSP_CACHE, cache);
		auto peer = serve(pki.localhost);
		log_capture log;
		{
			tls_client client(peer->port());
			EXPECT_EQ(client.rc, 0) << log.errors() << log.debug();
			// The connect has to contain one waiting time of 500 ms, with some tolerance below.
			// The upper bound shows that the wait is neither repeated many times nor left to the
			// default time-out.
			EXPECT_GE(client.took_ms, 400);
			EXPECT_LT(client.took_ms, 3000);
		}
		EXPECT_NE(log.debug().find(c.debug), std::string::npos) << log.debug();
		EXPECT_NE(log.debug().find("WARNING: OCSP response not available or ignored\n"),
		          std::string::npos);
		ASSERT_EQ(reported.size(), 1u);
		// The valid one is the intermediate, taken from the cache, and the ignored one is the
		// leaf. As one certificate stays without a verdict, the host is not stored as valid.
		EXPECT_EQ(reported[0].nvalid, 1);
		EXPECT_EQ(reported[0].nignored, 1);
		EXPECT_EQ(cached_verdict(cache, leaf_fp), -1);
		EXPECT_EQ(zelk_ocsp_hostname_is_valid(cache, "localhost"), 0);
		zelk_ssl_set_config_object(ZELK_SSL_OCSP_CACHE, nullptr);
		zelk_ssl_set_config_string(ZELK_SSL_OCSP_SERVER, nullptr);
		zelk_ssl_deinit();
		zelk_ocsp_db_free(&cache);
	}
	zelk_ssl_set_config_int(ZELK_SSL_OCSP, 0);
	// The defaults are shared by the process and TearDown does not reset them.
	zelk_tcp_set_timeout(nullptr, -1);
	zelk_tcp_set_connect_timeout(nullptr, -1);
	zelk_ssl_set_stats_callback_ocsp(nullptr, nullptr);
}

// A leaf without Authority Information Access is asked about at its issuer's responder.
TEST_F(ssl, leaf_without_aia_is_asked_about_at_its_issuers_responder)
{
	using zelk_test::servers_detail::read_file;
	using zelk_test::servers_detail::write_file;
	scripted_peer responder;
	// Takes two requests and closes without an answer. That is enough, since the test looks at who
	// is asked and what for; a missing answer does not fail the handshake. The responder has to
	// exist first because its port goes into the certificate.
	responder.expect("\r\n\r\n").close().expect("\r\n\r\n").close().start();
	// an intermediate with an OCSP entry below the root, and a leaf without one below it
	zelk_test::temp_dir dir;
	// The new CA certificate uses the key of the existing intermediate, so only certificates have
	// to be made and no key.
	const std::string ca_key = pki.dir() + "/intermediate-key.pem", ca = dir.file("aia-ca.pem");
	test_pki::leaf leaf = pki.localhost;
	leaf.cert = dir.file("leaf.pem");
	leaf.chain = dir.file("chain.pem");
	write_file(dir.file("ca.ext"), "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,"
	                               "cRLSign\nsubjectKeyIdentifier=hash\nauthorityInfoAccess=OCSP;URI:"
	                               "http://127.0.0.1:" +
	                                       std::to_string(responder.port()) + "/\n");
	write_file(dir.file("leaf.ext"), "subjectAltName=DNS:localhost\n");
	// run() appends its redirection to the end of the command; the parentheses make it apply to
	// the whole sequence and not just to the last openssl. The && chain stops at the first
	// failure, and its exit code is then reported.
	std::string out = ocsp_answers::run(
	        "(openssl req -new -key " + ca_key + " -subj '/CN=zelk test aia intermediate' -out " +
	        dir.file("ca.csr") + " && openssl x509 -req -in " + dir.file("ca.csr") + " -CA " + pki.root +
	        " -CAkey " + pki.dir() + "/root-key.pem -set_serial 90 -days 30 -extfile " +
	        dir.file("ca.ext") + " -out " + ca + " && openssl req -new -key " + leaf.key +
	        " -subj /CN=localhost -out " + dir.file("leaf.csr") + " && openssl x509 -req -in " +
	        dir.file("leaf.csr") + " -CA " + ca + " -CAkey " + ca_key +
	        " -set_serial 91 -days 30 -extfile " + dir.file("leaf.ext") + " -out " + leaf.cert + ")");
	ASSERT_EQ(out.rfind("failed", 0), std::string::npos) << out;
	// The leaf comes first and its issuer after it, the order in which a server has to send them.
	write_file(leaf.chain, read_file(leaf.cert) + read_file(ca));
	zelk_ssl_set_config_int(ZELK_SSL_OCSP, 1);
	auto peer = serve(leaf);
	log_capture log;
	{
		tls_client client(peer->port());
		EXPECT_EQ(client.rc, 0) << log.errors();
	}
	EXPECT_TRUE(responder.wait());
	// One query for the leaf, which borrows the address from its issuer, and one for the issuer
	// itself. No responder is configured, so the certificate is the only source of the address.
	EXPECT_EQ(responder.connections(), 2);
	EXPECT_EQ(log.debug().find("Cannot find URL from issuer"), std::string::npos) << log.debug();
	// the first query is the leaf's: serial 91 (0x5b)
	std::string req = responder.received();
	size_t body = req.find("\r\n\r\n");
	size_t next = req.find("POST ", body);
	ASSERT_NE(next, std::string::npos) << req;
	// Cuts out the first request's body: it starts 4 bytes after the blank line's beginning and
	// ends where the next POST starts, hence the length next - body - 4.
	write_file(dir.file("req.der"), req.substr(body + 4, next - body - 4));
	std::string info = ocsp_answers::run("ocsptool --request-info --infile=" + dir.file("req.der"));
	EXPECT_NE(info.find("Serial Number: 5b\n"), std::string::npos) << info;
	zelk_ssl_set_config_int(ZELK_SSL_OCSP, 0);
}

// Every allocation of a handshake with a stapled status, an OCSP query, the pin check and the
// cache fails in turn: no crash, no leak, no verdict from a half-made answer, and a revoked
// verdict in the cache is never passed over.
TEST_F(ssl, ocsp_paths_survive_every_failing_allocation)
{
	ocsp_answers a;
	const std::string root = pki.root, intermediate = pki.intermediate;
	a.make("staple-good", "good", "-ndays 1", "");
	const std::string ca_good = a.make("ca-good", "good", "-ndays 1", "", "root", &intermediate, &root);
	ASSERT_EQ(a.error, "");
	const std::string leaf_fp = fingerprint_of(pki.localhost.cert);
	// Two servers with the same certificate, one with a staple and one without, so each case can
	// have its own; both run through all rounds.
	zelk_test::gnutls_server stapling({pki.localhost.chain, pki.localhost.key, {}, "", ""},
	                                  a.dir.file("staple-good.der")),
	        plain({pki.localhost.chain, pki.localhost.key, {}, "", ""});
	ASSERT_TRUE(stapling.ok()) << stapling.error();
	ASSERT_TRUE(plain.ok()) << plain.error();
	static std::vector<zelk_ocsp_stats_data> reported;
	zelk_ssl_set_stats_callback_ocsp(
	        [](zelk_ocsp_stats_data *st, void *) {
		        reported.push_back(*st);
		        reported.back().hostname = nullptr;
	        },
	        nullptr);
	zelk_ssl_set_config_int(ZELK_SSL_OCSP, 1);
	zelk_tcp_set_timeout(nullptr, 2000);
	// a stapled status stands for the leaf, so the revoked verdict is tried without one
	const struct {
		const char *name;
		const zelk_test::gnutls_server *server;
		bool leaf_revoked_in_cache;
	} cases[] = {{"stapled leaf, queried intermediate, pinned root", &stapling, false},
	             {"leaf revoked in the cache", &plain, true}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		long runs = 0;
		// Round k makes the k-th allocation fail. The loop ends after the first round in which no
		// allocation was hit, which is also the round that has to give the full result.
		for (long k = 1;; k++) {
			reported.clear();
			scripted_peer responder;
			responder.lenient()
			        .expect("\r\n\r\n")
			        .send(ocsp_http_answer(ca_good))
			        .close()
			        .start();
			std::string url = "http://127.0.0.1:" + std::to_string(responder.port()) + "/";
			zelk_ssl_set_config_string(ZELK_SSL_OCSP_SERVER, url.c_str());
			// Caches, pins and responder are built new for each round and before the allocator is
			// armed, so the failure falls into the library's handshake and not into the
			// preparation.
			zelk_ocsp_db *cache = zelk_ocsp_db_init(nullptr, nullptr);
			if (c.leaf_revoked_in_cache)
				zelk_ocsp_db_add_fingerprint(cache, leaf_fp.c_str(), time(nullptr) + 3600,
				                             false);
			zelk_hpkp_db *pins = zelk_hpkp_db_init(nullptr, nullptr);
			zelk_hpkp *h = zelk_hpkp_new();
			zelk_hpkp_set_host(h, "localhost");
			zelk_hpkp_set_maxage(h, 3600);
			zelk_hpkp_pin_add(h, "sha256", pin_of(pki.root).c_str());
			zelk_hpkp_db_add(pins, &h);
			zelk_ssl_set_config_object(ZELK_SSL_OCSP_CACHE, cache);
			zelk_ssl_set_config_object(ZELK_SSL_HPKP_CACHE, pins);
			bool failed;
			int rc;
			{
				log_capture log;
				// Armed after the log capture exists and still active when the client in the inner
				// block is destroyed, so closing the connection is covered too. failed() is asked
				// while the object is still alive.
				zelk_test::failing_allocator fa(k);
				{
					tls_client client(c.server->port());
					rc = client.rc;
				}
				failed = fa.failed();
			}
			runs++;
			SCOPED_TRACE(k);
			// Whatever allocation fails, the revoked leaf may not get through; which error is
			// returned does not matter in a failing round.
			if (c.leaf_revoked_in_cache) {
				EXPECT_NE(rc, 0);
			} else {
				EXPECT_TRUE(rc == 0 || rc == ZELK_E_NO_MEMORY) << rc;
			}
			// Each record has to account for both certificates of the path: one that could not be
			// checked for lack of memory is counted as ignored and does not vanish.
			for (auto &st : reported)
				EXPECT_EQ(st.nvalid + st.nrevoked + st.nignored, 2);
			// If the host was stored as valid, the record has to show two good verdicts, so a
			// half-finished check cannot leave a host entry that spares later connections their
			// queries.
			if (rc == 0 && zelk_ocsp_hostname_is_valid(cache, "localhost")) {
				ASSERT_EQ(reported.size(), 1u);
				EXPECT_EQ(reported[0].nvalid, 2);
			}
			if (!failed) {
				// In the round without a failure there is no excuse: the first case has to succeed
				// and store the host, and the second has to fail with the certificate error.
				EXPECT_EQ(rc, c.leaf_revoked_in_cache ? ZELK_E_CERTIFICATE : 0);
				if (!c.leaf_revoked_in_cache) {
					EXPECT_EQ(zelk_ocsp_hostname_is_valid(cache, "localhost"), 1);
				}
			}
			zelk_ssl_set_config_object(ZELK_SSL_OCSP_CACHE, nullptr);
			zelk_ssl_set_config_object(ZELK_SSL_HPKP_CACHE, nullptr);
			zelk_ssl_deinit();
			zelk_ocsp_db_free(&cache);
			zelk_hpkp_db_free(&pins);
			if (!failed)
				break;
		}
		// Guards against a loop that ended early: with a handful of rounds, little of the OCSP and
		// pin code would have been reached.
		EXPECT_GT(runs, 20);
	}
	zelk_ssl_set_config_string(ZELK_SSL_OCSP_SERVER, nullptr);
	zelk_ssl_set_config_int(ZELK_SSL_OCSP, 0);
	zelk_tcp_set_timeout(nullptr, -1);
	zelk_ssl_set_stats_callback_ocsp(nullptr, nullptr);
}

// The responder comes from the setting, else from the certificate's first OCSP entry (a
// caIssuers entry before it is skipped), else from its issuer's; the request is a SHA-1 CertID
// with a 23-byte nonce.
TEST_F(ssl, ocsp_responder_and_request)
{
	using zelk_test::servers_detail::read_file;
	using zelk_test::servers_detail::write_file;
	scripted_peer from_aia, from_setting;
	// Expects the leaf's query only, in the run without the setting; the other responder expects
	// two, since the setting applies to the leaf and the intermediate alike.
	from_aia.expect("\r\n\r\n").close().start();
	from_setting.expect("\r\n\r\n").close().expect("\r\n\r\n").close().start();
	zelk_test::temp_dir dir;
	test_pki::leaf aia = pki.localhost;
	aia.cert = dir.file("aia.pem");
	aia.chain = dir.file("aia-chain.pem");
	// The caIssuers entry comes first and points to port 9, so a client that took the first
	// address of any kind would ask in the wrong place.
	write_file(dir.file("ext"), "subjectAltName=DNS:localhost\nauthorityInfoAccess=caIssuers;URI:http://"
	                            "127.0.0.1:9/ca.der,OCSP;URI:http://127.0.0.1:" +
	                                    std::to_string(from_aia.port()) + "/\n");
	std::string out = ocsp_answers::run(
	        "openssl req -new -key " + aia.key + " -subj /CN=localhost -out " + dir.file("csr") +
	        " && openssl x509 -req -in " + dir.file("csr") + " -CA " + pki.intermediate + " -CAkey " +
	        pki.dir() + "/intermediate-key.pem -set_serial 77 -days 30 -extfile " + dir.file("ext") +
	        " -out " + aia.cert);
	ASSERT_EQ(out.rfind("failed", 0), std::string::npos) << out;
	write_file(aia.chain, read_file(aia.cert) + read_file(pki.intermediate));
	zelk_ssl_set_config_int(ZELK_SSL_OCSP, 1);
	zelk_tcp_set_timeout(nullptr, 2000);
	// Without the setting the leaf is asked about at its own address, and for the intermediate no
	// address is found, which the log has to say. With the setting, the address in the certificate
	// is no longer used.
	for (bool setting : {false, true}) {
		SCOPED_TRACE(setting ? "setting" : "certificate");
		std::string url = "http://127.0.0.1:" + std::to_string(from_setting.port()) + "/";
		zelk_ssl_set_config_string(ZELK_SSL_OCSP_SERVER, setting ? url.c_str() : nullptr);
		auto peer = serve(aia);
		log_capture log;
		{
			tls_client client(peer->port());
			EXPECT_EQ(client.rc, 0) << log.errors();
		}
		if (!setting) {
			EXPECT_NE(log.debug().find("Cannot find URL from issuer: "), std::string::npos)
			        << log.debug();
		}
		zelk_ssl_deinit();
	}
	EXPECT_TRUE(from_aia.wait());
	EXPECT_TRUE(from_setting.wait());
	EXPECT_EQ(from_aia.connections(), 1);
	EXPECT_EQ(from_setting.connections(), 2);

	std::string req = from_aia.received();
	size_t body = req.find("\r\n\r\n");
	ASSERT_NE(body, std::string::npos);
	// This responder got a single request, so everything after the blank line is its body.
	write_file(dir.file("req.der"), req.substr(body + 4));
	std::string info = ocsp_answers::run("ocsptool --request-info --infile=" + dir.file("req.der"));
	EXPECT_NE(info.find("Hash Algorithm: SHA1"), std::string::npos) << info;
	// The leaf was made with serial 77, which is 4d in hex; this shows that the request is about
	// the leaf.
	EXPECT_NE(info.find("Serial Number: 4d\n"), std::string::npos) << info;
	size_t nonce = info.find("Nonce: ");
	ASSERT_NE(nonce, std::string::npos) << info;
	// The label is 7 characters long, so the difference is the length of the hex text alone: 46
	// digits for 23 bytes.
	EXPECT_EQ(info.find('\n', nonce) - nonce - 7, 46u) << info;
	zelk_ssl_set_config_string(ZELK_SSL_OCSP_SERVER, nullptr);
	zelk_tcp_set_timeout(nullptr, -1);
}

// An https responder that is the TLS server itself: the query's own handshake runs no query, so
// the handshake ends after one query per certificate instead of recursing.
TEST_F(ssl, no_ocsp_query_inside_an_ocsp_query)
{
	zelk_test::gnutls_server server({pki.localhost.chain, pki.localhost.key, {}, "", ""});
	ASSERT_TRUE(server.ok()) << server.error();
	// The address leads back to the server under test, with the same certificate, so checking the
	// query's own connection by OCSP would lead to the next query, and so on.
	std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
	zelk_ssl_set_config_int(ZELK_SSL_OCSP, 1);
	zelk_ssl_set_config_string(ZELK_SSL_OCSP_SERVER, url.c_str());
	// the echoing server never answers as HTTP: each query ends at the read time-out
	zelk_tcp_set_timeout(nullptr, 500);
	static std::atomic<int> records;
	records = 0;
	zelk_ssl_set_stats_callback_ocsp([](zelk_ocsp_stats_data *, void *) { records++; }, nullptr);
	log_capture log;
	{
		tls_client client(server.port());
		EXPECT_EQ(client.rc, 0) << log.errors();
	}
	// The outer handshake reports its statistics and the ones made for the queries do not.
	EXPECT_EQ(records, 1);
	size_t queries = 0;
	for (size_t at = 0;
	     (at = log.debug().find("check_ocsp_response() returned", at)) != std::string::npos; at++)
		queries++;
	// One for the leaf and one for the intermediate; nested queries would raise the number.
	EXPECT_EQ(queries, 2u) << log.debug();
	zelk_ssl_set_stats_callback_ocsp(nullptr, nullptr);
	zelk_tcp_set_timeout(nullptr, -1);
}

TEST_F(ssl, session_details_are_printed_on_request)
{
	zelk_ssl_set_config_int(ZELK_SSL_PRINT_INFO, 1);
	std::string info;
	// The logger takes a plain function, so the lambda reaches the local string through this
	// static pointer, which is set anew on each run.
	static std::string *sink;
	sink = &info;
	zelk_logger *logger = zelk_get_logger(ZELK_LOGGER_INFO);
	// The logger belongs to the process, so its function is kept and put back below, before the
	// checks and before info goes out of scope.
	zelk_logger_func saved = zelk_logger_get_func(logger);
	zelk_logger_set_func(logger, [](const char *text, size_t n) { sink->append(text, n); });
	{
		// The server is held to TLS 1.2, because the lines compared below name that version and
		// its key exchange.
		auto peer = serve(pki.localhost, "NORMAL:-VERS-TLS1.3");
		tls_client client(peer->port());
		EXPECT_EQ(client.rc, 0);
	}
	zelk_logger_set_func(logger, saved);
	for (const char *line : {"Certificate info [0]:\n", "Certificate info [1]:\n", "  DN: CN=localhost\n",
	                         "  Issuer's DN: CN=zelk test intermediate\n", "Ephemeral ECDH using curve ",
	                         "Protocol: TLS1.2\n", "Certificate Type: X.509\n"})
		EXPECT_NE(info.find(line), std::string::npos) << line << info;
	EXPECT_NE(info.find("  Valid since: "), std::string::npos);
}

// ---- through the HTTP client ----

TEST_F(ssl, certificate_error_gives_the_server_statistics_no_response)
{
	static int calls;
	static bool null_response;
	calls = 0;
	// Notes whether a response was passed. The callback has no context argument, hence the static
	// variables, which are reset above.
	zelk_server_set_stats_callback([](zelk_http_connection *, zelk_http_response *resp) {
		calls++;
		null_response = resp == nullptr;
	});
	auto peer = serve(pki.self_signed);
	zelk_iri *iri =
	        zelk_iri_parse(("https://localhost:" + std::to_string(peer->port()) + "/").c_str(), nullptr);
	zelk_http_connection *conn = nullptr;
	log_capture log;
	// The failed open gives back the error and leaves conn at NULL, so there is nothing to close;
	// the request itself is never sent.
	EXPECT_EQ(zelk_http_open(&conn, iri), ZELK_E_CERTIFICATE);
	EXPECT_EQ(conn, nullptr);
	EXPECT_EQ(calls, 1);
	EXPECT_TRUE(null_response);
	zelk_server_set_stats_callback(nullptr);
	zelk_iri_free(&iri);
}

TEST_F(ssl, https_directly_and_through_a_tunnel)
{
	zelk_test::nginx_server::options opt;
	opt.tls_chain = pki.localhost.chain;
	opt.tls_key = pki.localhost.key;
	zelk_test::nginx_server nginx(opt);
	ASSERT_TRUE(nginx.ok()) << nginx.error();
	zelk_test::tinyproxy_server proxy;
	ASSERT_TRUE(proxy.ok()) << proxy.error();
	nginx.put("f.txt", "over TLS\n");
	zelk_tcp_set_timeout(nullptr, 5000);
	// The direct request has to come first, because the proxy set in the second round stays in
	// force until it is cleared after the loop.
	for (bool tunnel : {false, true}) {
		SCOPED_TRACE(tunnel ? "tunnel" : "direct");
		if (tunnel) {
			ASSERT_EQ(zelk_http_set_https_proxy(proxy.url().c_str(), nullptr), 1);
		}
		zelk_iri *iri = zelk_iri_parse(nginx.url("f.txt").c_str(), nullptr);
		zelk_http_request *req = zelk_http_create_request(iri, "GET");
		zelk_http_connection *conn = nullptr;
		log_capture log;
		ASSERT_EQ(zelk_http_open(&conn, iri), 0) << log.errors();
		// ASSERT is used up to the response, since each step needs the object from the one before.
		ASSERT_EQ(zelk_http_send_request(conn, req), 0);
		zelk_http_response *resp = zelk_http_get_response(conn);
		ASSERT_NE(resp, nullptr) << log.errors();
		EXPECT_EQ(resp->code, 200);
		ASSERT_NE(resp->body, nullptr);
		EXPECT_EQ(std::string(resp->body->data, resp->body->length), "over TLS\n");
		zelk_http_free_response(&resp);
		zelk_http_close(&conn);
		zelk_http_free_request(&req);
		zelk_iri_free(&iri);
	}
	// The contents are the same in both rounds, so the proxy's log is what proves that the second
	// one went through the tunnel.
	EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos);
	zelk_http_set_https_proxy(nullptr, nullptr);
	zelk_tcp_set_timeout(nullptr, -1);
}

TEST_F(ssl, body_until_close_is_complete_only_after_close_notify)
{
	struct {
		const char *name;
		bool notify;
		bool complete;
	} cases[] = {
	        // the FIN comes later than the close-notify: the close-notify alone decides
	        {"close-notify, then the TCP close", true, true},
	        {"bare TCP close", false, false},
	};
	zelk_tcp_set_timeout(nullptr, 5000);
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		tls_peer peer(pki.localhost.chain, pki.localhost.key, [&](gnutls_session_t s, int fd) {
			std::string request;
			char buf[4096];
			// A request may arrive in several records, so reading goes on until the blank line
			// that ends the headers.
			while (request.find("\r\n\r\n") == std::string::npos) {
				ssize_t n = gnutls_record_recv(s, buf, sizeof(buf));
				if (n <= 0)
					return;
				request.append(buf, (size_t)n);
			}
			// Without a Content-Length the body lasts until the stream ends, so its completeness
			// depends entirely on how the end is announced.
			tls_peer::send_all(s, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nthe whole body");
			if (c.notify)
				gnutls_bye(s, GNUTLS_SHUT_WR);
			else
				shutdown(fd, SHUT_WR);
			// Keeps the TCP connection open for a while after the close-notify. A client that
			// waited for the end of TCP would still be right in the end, but it is the alert that
			// has to settle the matter.
			std::this_thread::sleep_for(std::chrono::milliseconds(300));
		});
		zelk_iri *iri = zelk_iri_parse(
		        ("https://localhost:" + std::to_string(peer.port()) + "/").c_str(), nullptr);
		zelk_http_request *req = zelk_http_create_request(iri, "GET");
		zelk_http_connection *conn = nullptr;
		log_capture log;
		ASSERT_EQ(zelk_http_open(&conn, iri), 0) << log.errors();
		ASSERT_EQ(zelk_http_send_request(conn, req), 0);
		int64_t start = now_ms();
		zelk_http_response *resp = zelk_http_get_response(conn);
		// the end is known at once, not after the read time-out
		EXPECT_LT(now_ms() - start, 2000);
		ASSERT_NE(resp, nullptr);
		ASSERT_NE(resp->body, nullptr);
		EXPECT_EQ(std::string(resp->body->data, resp->body->length), "the whole body");
		// The body is handed over in both cases, since it may still be useful; the flag alone says
		// that it could have been cut short.
		EXPECT_EQ(!resp->length_inconsistent, c.complete) << log.errors();
		zelk_http_free_response(&resp);
		zelk_http_close(&conn);
		zelk_http_free_request(&req);
		zelk_iri_free(&iri);
	}
	zelk_tcp_set_timeout(nullptr, -1);
}

} // namespace

namespace
{

// ---- session resumption ----

struct resumption_stats {
	// One entry per handshake in order, 1 if it was resumed, so a whole sequence can be compared
	// at once.
	std::vector<int> resumed;
};

void record_resumed(zelk_tls_stats_data *s, void *ctx)
{
	static_cast<resumption_stats *>(ctx)->resumed.push_back(s->resumed);
}

size_t count_of(const std::string &text, const std::string &what)
{
	size_t n = 0;
	// The search goes on one character after each hit, so overlapping matches count too; the lines
	// looked for here do not overlap themselves.
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

struct session_cache {
	// The destructor frees the store, so a test has to take it out of the settings before the
	// object goes out of scope.
	zelk_tls_session_db *db = zelk_tls_session_db_init(nullptr);
	~session_cache() { zelk_tls_session_db_free(&db); }
};

// One echo round trip: under TLS 1.3 the ticket arrives with the first records after the
// handshake, and a False Start session keeps its data for the first read.
bool echo(tls_client &c)
{
	// The conditions stop at the first that fails, so nothing is written on a connection that was
	// not opened. Reading the reply is the part that brings in the ticket; without it the next
	// connection would have nothing to resume.
	return c.rc == 0 && zelk_tcp_write(c.tcp, "ping\n", 5) == 5 && c.read(5) == "ping\n";
}

// Each allows a single version, so the server decides which kind of resumption a test goes
// through.
const char tls12[] = "NORMAL:-VERS-ALL:+VERS-TLS1.2", tls13[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

TEST_F(ssl, second_connection_resumes_from_the_cache)
{
	struct {
		const char *name;
		const char *priority;
		bool false_start;
	} cases[] = {
	        {"TLS 1.2", tls12, false},
	        {"TLS 1.2, False Start", tls12, true},
	        {"TLS 1.3", tls13, false},
	        {"TLS 1.3, False Start", tls13, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		zelk_test::gnutls_server server({pki.localhost.chain, pki.localhost.key, {}, c.priority, ""});
		ASSERT_TRUE(server.ok()) << server.error();
		session_cache cache;
		zelk_ssl_set_config_object(ZELK_SSL_SESSION_CACHE, cache.db);
		resumption_stats seen;
		zelk_ssl_set_stats_callback_tls(record_resumed, &seen);
		log_capture log;
		// The first round makes a full handshake and stores the session, and the second has to
		// resume it; each client is destroyed before the next one connects.
		for (int round = 0; round < 2; round++) {
			tls_client client(server.port(), "localhost", "127.0.0.1", 5000, 5000, c.false_start);
			EXPECT_TRUE(echo(client)) << log.errors();
			// Returns 0 when there is an entry for the host. The two NULL arguments skip the data,
			// as only its presence matters.
			EXPECT_EQ(zelk_tls_session_get(cache.db, "localhost", nullptr, nullptr), 0);
		}
		EXPECT_EQ(seen.resumed, (std::vector<int>{0, 1}));
		EXPECT_EQ(count_of(log.debug(), "Handshake completed (resumed session)\n"), 1u);
		EXPECT_EQ(count_of(log.debug(), "found cached session data for localhost\n"), 1u);
		// the resumed session stored nothing new
		EXPECT_EQ(count_of(log.debug(), "add TLS session data for localhost"), 1u);
		EXPECT_EQ(zelk_hashmap_size(cache.db->entries), 1);
		zelk_ssl_set_config_object(ZELK_SSL_SESSION_CACHE, nullptr);
		// gnutls-serv writes its log when the connection is over
		for (int i = 0; i < 100 && !count_of(server.log(), "This is a resumed session"); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		EXPECT_EQ(count_of(server.log(), "*** This is a resumed session"), 1u) << server.log();
		zelk_ssl_deinit();
	}
}

// A resumed handshake shows GnuTLS no certificate to verify: the chain the session carries gets
// the checks of a full handshake all the same.
TEST_F(ssl, resumed_sessions_get_the_checks_of_a_full_handshake)
{
	ocsp_answers a;
	std::string root = pki.root, intermediate = pki.intermediate;
	const std::string leaf_good = a.make("leaf-good", "good", "-ndays 1", ""),
	                  leaf_revoked = a.make("leaf-revoked", "revoked", "-ndays 1", ""),
	                  ca_good = a.make("ca-good", "good", "-ndays 1", "", "root", &intermediate, &root);
	ASSERT_EQ(a.error, "");
	const std::string wrong_pin = pin_of(pki.wrong_name.cert);
	ASSERT_EQ(wrong_pin.size(), 44u);
	auto answer = [](const std::string &body) {
		return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
		       body;
	};
	// the first connection, with OCSP and pins off, stores the session; these apply to the second
	struct {
		// Each row says what the second connection meets and whether it has to pass. With OCSP off
		// a revoked leaf passes, exactly as it would in a full handshake, and with the certificate
		// check off neither queries nor pins are looked at. Two queries stand for the leaf and the
		// intermediate.
		const char *name;
		const std::string *leaf_answer; // NULL: OCSP off
		bool pin_mismatch;
		int check_certificate;
		int rc;
		int queries, nrevoked; // nrevoked -1: no OCSP statistics
		zelk_hpkp_result hpkp;
		const char *report; // in the errors or the debug log
	} cases[] = {
	        {"revoked, OCSP on", &leaf_revoked, false, 1, ZELK_E_CERTIFICATE, 2, 1, HPKP_NO,
	         "ERROR: Certificate[0] of 'localhost' has been revoked (via OCSP)\n"},
	        {"revoked, OCSP off", nullptr, false, 1, 0, 0, -1, HPKP_NO, ""},
	        {"good, OCSP on", &leaf_good, false, 1, 0, 2, 0, HPKP_NO,
	         "Certificate[0] of 'localhost' is valid (via OCSP)\n"},
	        {"pin mismatch", nullptr, true, 1, ZELK_E_CERTIFICATE, 0, -1, HPKP_NOMATCH,
	         "ERROR: Pubkey pinning mismatch!\n"},
	        {"revoked and pin mismatch, checks off", &leaf_revoked, true, 0, 0, 0, -1, HPKP_NO, ""},
	};
	static std::vector<zelk_ocsp_stats_data> reported;
	zelk_ssl_set_stats_callback_ocsp([](zelk_ocsp_stats_data *st, void *) { reported.push_back(*st); },
	                                 nullptr);
	for (const char *priority : {tls12, tls13})
		for (auto &c : cases) {
			SCOPED_TRACE(std::string(c.name) + (priority == tls12 ? ", TLS 1.2" : ", TLS 1.3"));
			zelk_test::gnutls_server server(
			        {pki.localhost.chain, pki.localhost.key, {}, priority, ""});
			ASSERT_TRUE(server.ok()) << server.error();
			session_cache sessions;
			zelk_ssl_set_config_object(ZELK_SSL_SESSION_CACHE, sessions.db);
			resumption_stats seen;
			zelk_ssl_set_stats_callback_tls(record_resumed, &seen);
			{
				tls_client first(server.port());
				// A successful handshake is not enough: the echo brings in the ticket, and the
				// check after this block makes sure that a session was stored.
				ASSERT_TRUE(echo(first));
			}
			ASSERT_EQ(zelk_tls_session_get(sessions.db, "localhost", nullptr, nullptr), 0);

			scripted_peer responder;
			if (c.leaf_answer)
				responder.expect("\r\n\r\n")
				        .send(answer(*c.leaf_answer))
				        .close()
				        .expect("\r\n\r\n")
				        .send(answer(ca_good))
				        .close();
			// Started even if no query is expected, so the count of 0 below is a real observation.
			responder.start();
			std::string url = "http://127.0.0.1:" + std::to_string(responder.port()) + "/";
			zelk_ocsp_db *ocsp = zelk_ocsp_db_init(nullptr, nullptr);
			// From here on the settings change while the library stays set up: there is no deinit
			// between the two connections, so the second one has to pick these up as they are now.
			zelk_ssl_set_config_object(ZELK_SSL_OCSP_CACHE, ocsp);
			zelk_ssl_set_config_int(ZELK_SSL_OCSP, c.leaf_answer != nullptr);
			zelk_ssl_set_config_string(ZELK_SSL_OCSP_SERVER, url.c_str());
			zelk_hpkp_db *pins = zelk_hpkp_db_init(nullptr, nullptr);
			if (c.pin_mismatch) {
				zelk_hpkp *h = zelk_hpkp_new();
				zelk_hpkp_set_host(h, "localhost");
				zelk_hpkp_set_maxage(h, 3600);
				zelk_hpkp_pin_add(h, "sha256", wrong_pin.c_str());
				zelk_hpkp_db_add(pins, &h);
				zelk_hpkp_free(h);
			}
			zelk_ssl_set_config_object(ZELK_SSL_HPKP_CACHE, pins);
			zelk_ssl_set_config_int(ZELK_SSL_CHECK_CERTIFICATE, c.check_certificate);
			reported.clear();
			log_capture log;
			{
				tls_client second(server.port());
				EXPECT_EQ(second.rc, c.rc) << log.errors() << log.debug();
				if (c.rc == 0) {
					EXPECT_TRUE(echo(second));
				}
				EXPECT_EQ(zelk_tcp_get_hpkp(second.tcp), c.hpkp);
			}
			EXPECT_NE((log.errors() + log.debug()).find(c.report), std::string::npos)
			        << log.errors() << log.debug();
			EXPECT_EQ(responder.connections(), c.queries);
			ASSERT_EQ(reported.size(), c.nrevoked < 0 ? 0u : 1u);
			if (c.nrevoked >= 0) {
				EXPECT_EQ(reported[0].nrevoked, c.nrevoked);
				// The path has two certificates and each gets a verdict, so the valid ones are 2
				// less the revoked ones.
				EXPECT_EQ(reported[0].nvalid, 2 - c.nrevoked);
			}
			for (int i = 0; i < 100 && !count_of(server.log(), "This is a resumed session"); i++)
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
			// The server's view: the handshake was resumed in all rows, so the refusals come from
			// the client's own checks and not from falling back to a full handshake.
			EXPECT_EQ(count_of(server.log(), "*** This is a resumed session"), 1u)
			        << server.log();
			// The client reports a resumed session only if its checks passed; a refused one is
			// recorded as 0.
			EXPECT_EQ(seen.resumed, (std::vector<int>{0, c.rc == 0}));
			// a session that failed its checks is not offered again
			EXPECT_EQ(zelk_tls_session_get(sessions.db, "localhost", nullptr, nullptr),
			          c.rc ? 1 : 0);

			zelk_ssl_set_config_object(ZELK_SSL_SESSION_CACHE, nullptr);
			zelk_ssl_set_config_object(ZELK_SSL_OCSP_CACHE, nullptr);
			zelk_ssl_set_config_object(ZELK_SSL_HPKP_CACHE, nullptr);
			zelk_ssl_set_config_string(ZELK_SSL_OCSP_SERVER, nullptr);
			zelk_ssl_set_config_int(ZELK_SSL_OCSP, 0);
			zelk_ssl_set_config_int(ZELK_SSL_CHECK_CERTIFICATE, 1);
			zelk_ssl_deinit();
			zelk_ocsp_db_free(&ocsp);
			zelk_hpkp_db_free(&pins);
		}
	zelk_ssl_set_stats_callback_ocsp(nullptr, nullptr);
}

TEST_F(ssl, saved_expired_and_unusable_session_data)
{
	zelk_test::gnutls_server server({pki.localhost.chain, pki.localhost.key, {}, tls13, ""});
	ASSERT_TRUE(server.ok()) << server.error();
	zelk_test::temp_dir dir;
	std::string file = dir.file("sessions");
	// another process makes the session and saves it
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		session_cache first;
		zelk_ssl_set_config_object(ZELK_SSL_SESSION_CACHE, first.db);
		tls_client client(server.port());
		bool ok = echo(client) && zelk_tls_session_db_save(first.db, file.c_str()) == 0;
		// _exit leaves at once without running destructors or exit handlers. The child has copies
		// of the server object and the temporary directory, and cleaning those up would pull them
		// away from the parent. The result travels back as the exit code.
		_exit(ok ? 0 : 1);
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	resumption_stats seen;
	zelk_ssl_set_stats_callback_tls(record_resumed, &seen);

	// a cache loaded from the file that another run saved resumes
	session_cache loaded;
	ASSERT_EQ(zelk_tls_session_db_load(loaded.db, file.c_str()), 0);
	zelk_ssl_set_config_object(ZELK_SSL_SESSION_CACHE, loaded.db);
	{
		tls_client client(server.port());
		EXPECT_TRUE(echo(client));
	}

	// 18 hours later the entry is expired: a full handshake, which stores new data
	int64_t later = time(nullptr) + 64801;
	// The clock hook captures nothing, so the value it returns has to be static.
	static int64_t clock_value;
	clock_value = later;
	zelk_store_clock = [] { return clock_value; };
	session_cache expired;
	ASSERT_EQ(zelk_tls_session_db_load(expired.db, file.c_str()), 0);
	EXPECT_EQ(zelk_hashmap_size(expired.db->entries), 0); // the load drops the expired row
	ASSERT_EQ(zelk_tls_session_db_load(loaded.db, file.c_str()), 0);
	{
		tls_client client(server.port());
		EXPECT_TRUE(echo(client));
	}
	// The real clock has to be back before the next entry is made, and for later tests as well.
	zelk_store_clock = [] { return (int64_t)time(nullptr); };

	// data the TLS library refuses costs a full handshake only
	session_cache garbage;
	// 13 bytes that are no session, with a life of 1000 s, so the entry is current and gets
	// offered; it is then GnuTLS that turns it down.
	zelk_tls_session_db_add(garbage.db, zelk_tls_session_new("localhost", 1000, "not a session", 13));
	zelk_ssl_set_config_object(ZELK_SSL_SESSION_CACHE, garbage.db);
	log_capture log;
	{
		tls_client client(server.port());
		EXPECT_TRUE(echo(client)) << log.errors();
	}
	EXPECT_EQ(count_of(log.errors(), "GnuTLS: Failed to set session data: "), 1u) << log.errors();
	// The three connections of this process in order: resumed from the file, full after the
	// expiry, full with the useless data. The child's handshake ran in another process and is not
	// in the list.
	EXPECT_EQ(seen.resumed, (std::vector<int>{1, 0, 0}));
	zelk_ssl_set_config_object(ZELK_SSL_SESSION_CACHE, nullptr);
}

} // namespace
