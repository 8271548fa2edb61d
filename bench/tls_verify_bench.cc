// Certificate verification in one run, on the test PKI's localhost chain (leaf and intermediate
// below the root, served by gnutls-serv on loopback), in these settings: chain and name only
// (the floor); OCSP on, answered from a warm cache (both certificates and the host known good);
// 1,000 pinned hosts (localhost's pin on the root); a stapled good answer for the leaf; OCSP on
// with an empty cache, asking an openssl responder on loopback. First the check itself, repeated
// on one open session, beside GnuTLS's own verification of the same chain and name on the same
// session; then whole handshakes, beside a bare GnuTLS client that verifies the chain itself.
// Baseline and library alternate within each iteration; each benchmark runs five times, and the
// medians are printed as ratios at the end, with each handshake row's time over the floor. One
// responder exchange (a ready request posted, the answer read) is timed alone, and 30 threads
// handshake at once beside one thread doing the same. Resumed handshakes, which get the same
// checks, are timed beside full ones and beside resumed ones with the checks off.
#include "private.h"

#include "http_servers.h"
#include "test_pki.h"

#include <benchmark/benchmark.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

enum class setting { chain, ocsp_cache, pins, stapled, ocsp_cold };

bool import(gnutls_x509_crt_t *crt, const std::string &file)
{
	std::string pem = zelk_test::servers_detail::read_file(file);
	gnutls_datum_t d = {reinterpret_cast<unsigned char *>(pem.data()), (unsigned)pem.size()};
	if (gnutls_x509_crt_init(crt))
		return false;
	return gnutls_x509_crt_import(*crt, &d, GNUTLS_X509_FMT_PEM) == 0;
}

// The OCSP cache's key of a certificate file: SHA-256 in lower-case hex.
std::string fingerprint(const std::string &file)
{
	gnutls_x509_crt_t crt;
	std::string hex;
	if (import(&crt, file)) {
		unsigned char digest[32];
		size_t n = sizeof(digest);
		char text[65];
		if (gnutls_x509_crt_get_fingerprint(crt, GNUTLS_DIG_SHA256, digest, &n) == 0) {
			zelk_memtohex(digest, n, text, sizeof(text));
			hex = text;
		}
	}
	gnutls_x509_crt_deinit(crt);
	return hex;
}

// The pin of a certificate file's public key: Base64 of the SHA-256 of its DER form.
std::string pin(const std::string &file)
{
	gnutls_x509_crt_t crt;
	gnutls_pubkey_t key;
	gnutls_datum_t der = {};
	std::string out;
	if (import(&crt, file) && gnutls_pubkey_init(&key) == 0) {
		unsigned char digest[32];
		if (gnutls_pubkey_import_x509(key, crt, 0) == 0 &&
		    gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &der) == 0 &&
		    gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data, der.size, digest) == 0) {
			char b64[64];
			out.assign(b64, zelk_base64_encode(b64, digest, sizeof(digest)));
		}
		gnutls_free(der.data);
		gnutls_pubkey_deinit(key);
	}
	gnutls_x509_crt_deinit(crt);
	return out;
}

// A good answer for the leaf, to staple; "" when openssl fails.
std::string staple_file(zelk_test::ocsp_responder &responder, const zelk_test::test_pki &pki)
{
	std::string path = pki.dir() + "/bench-staple.der";
	return responder.answer_file(path) ? path : "";
}

struct target {
	const zelk_test::test_pki &pki = zelk_test::test_pki::get();
	zelk_test::gnutls_server server{{pki.localhost.chain, pki.localhost.key, {}, "", ""}};
	zelk_test::ocsp_responder responder{pki, pki.localhost.cert, false};
	std::string staple = staple_file(responder, pki);
	zelk_test::gnutls_server stapled{{pki.localhost.chain, pki.localhost.key, {}, "", ""}, staple};
	std::string responder_url;
	zelk_ocsp_db *cache = zelk_ocsp_db_init(nullptr, nullptr);
	zelk_hpkp_db *pins = zelk_hpkp_db_init(nullptr, nullptr);
	gnutls_certificate_credentials_t credentials = nullptr;
	bool ok = false;

	target()
	{
		if (!pki.ok() || !server.ok() || staple.empty() || !stapled.ok() || !responder.serve())
			return;
		responder_url = responder.url() + "/";
		zelk_ssl_set_config_string(ZELK_SSL_CA_DIRECTORY, "");
		zelk_ssl_set_config_string(ZELK_SSL_CA_CERTIFICATE, pki.root.c_str());
		zelk_ssl_set_config_string(ZELK_SSL_ALPN, nullptr);
		std::string leaf = fingerprint(pki.localhost.cert), ca = fingerprint(pki.intermediate),
		            root_pin = pin(pki.root);
		if (leaf.empty() || ca.empty() || root_pin.empty())
			return;
		// a whole day, so that no entry expires during the run
		int64_t until = time(nullptr) + 86400;
		zelk_ocsp_db_add_fingerprint(cache, leaf.c_str(), until, true);
		zelk_ocsp_db_add_fingerprint(cache, ca.c_str(), until, true);
		zelk_ocsp_db_add_host(cache, "localhost", until);
		for (int i = 0; i < 1000; i++) {
			zelk_hpkp *h = zelk_hpkp_new();
			char host[32];
			snprintf(host, sizeof(host), "h%d.example.com", i);
			zelk_hpkp_set_host(h, i == 0 ? "localhost" : host);
			zelk_hpkp_set_maxage(h, 86400);
			// the others' pins are the root's too: each host has a set of the same size
			zelk_hpkp_pin_add(h, "sha256", root_pin.c_str());
			zelk_hpkp_pin_add(h, "sha256", "E9CZ9INDbd+2eRQozYqqbQ2yXLVKB9+xcprMF+44U1g=");
			zelk_hpkp_db_add(pins, &h);
		}
		ok = gnutls_certificate_allocate_credentials(&credentials) == 0 &&
		     gnutls_certificate_set_x509_trust_file(credentials, pki.root.c_str(),
		                                            GNUTLS_X509_FMT_PEM) == 1;
	}
	~target()
	{
		zelk_ocsp_db_free(&cache);
		zelk_hpkp_db_free(&pins);
		if (credentials)
			gnutls_certificate_free_credentials(credentials);
	}

	// A cold row sets a fresh cache before each handshake.
	void use(setting s)
	{
		zelk_ssl_set_config_int(ZELK_SSL_OCSP, s == setting::ocsp_cache || s == setting::ocsp_cold);
		zelk_ssl_set_config_string(ZELK_SSL_OCSP_SERVER,
		                           s == setting::ocsp_cold ? responder_url.c_str() : nullptr);
		zelk_ssl_set_config_object(ZELK_SSL_OCSP_CACHE, s == setting::ocsp_cache ? cache : nullptr);
		zelk_ssl_set_config_object(ZELK_SSL_HPKP_CACHE, s == setting::pins ? pins : nullptr);
	}

	uint16_t port(setting s) { return s == setting::stapled ? stapled.port() : server.port(); }

	// The queries the responder has answered so far: "-text" logs each request.
	size_t queries()
	{
		std::string log = responder.log();
		size_t n = 0;
		for (size_t at = 0; (at = log.find("OCSP Request Data:", at)) != std::string::npos; at++)
			n++;
		return n;
	}
};

target &the_target()
{
	static target t;
	return t;
}

zelk_tcp *connect_zelk(uint16_t port)
{
	zelk_tcp *tcp = zelk_tcp_init();
	zelk_tcp_set_ssl(tcp, true);
	zelk_tcp_set_ssl_hostname(tcp, "localhost");
	zelk_tcp_set_connect_timeout(tcp, 5000);
	zelk_tcp_set_timeout(tcp, 5000);
	if (zelk_tcp_connect(tcp, "127.0.0.1", port) != 0)
		zelk_tcp_deinit(&tcp);
	return tcp;
}

// Each iteration runs the baseline and then the library's check or handshake, timed apart, so
// that both meet the same load; the time reported is the library's, with the baseline's beside
// it ("gnutls_us") and their ratio.
// A handshake row also times the library's floor (chain and name only) in each iteration
// ("floor_us"), so that the time over the floor meets the same load as the row.
template <typename Base, typename Ours>
void paired(benchmark::State &state, Base base, Ours ours, bool (*floor)() = nullptr)
{
	using clock = std::chrono::steady_clock;
	double base_s = 0, ours_s = 0, floor_s = 0;
	for (auto _ : state) {
		auto a = clock::now();
		bool ok = base();
		auto b = clock::now();
		ok = ours() && ok;
		auto c = clock::now();
		ok = (!floor || floor()) && ok;
		auto d = clock::now();
		if (!ok) {
			state.SkipWithError("refused");
			break;
		}
		double t = std::chrono::duration<double>(c - b).count();
		base_s += std::chrono::duration<double>(b - a).count();
		ours_s += t;
		floor_s += std::chrono::duration<double>(d - c).count();
		state.SetIterationTime(t);
	}
	if (base_s > 0) {
		state.counters["gnutls_us"] = base_s * 1e6 / (double)state.iterations();
		state.counters["ratio"] = ours_s / base_s;
	}
	if (floor && floor_s > 0) {
		state.counters["floor_us"] = floor_s * 1e6 / (double)state.iterations();
		state.counters["over_floor_us"] = (ours_s - floor_s) * 1e6 / (double)state.iterations();
	}
}

// ---- the check on one open session ----

// The settings hold from the handshake on: with OCSP from the cache the host is known valid at
// open already, as on a second visit.
void verify(benchmark::State &state, setting s)
{
	target &t = the_target();
	if (!t.ok) {
		state.SkipWithError("no gnutls-serv, certtool or PKI");
		return;
	}
	t.use(s);
	zelk_tcp *tcp = connect_zelk(t.server.port());
	if (!tcp) {
		state.SkipWithError("handshake failed");
		return;
	}
	auto session = static_cast<gnutls_session_t>(tcp->ssl_session);
	paired(
	        state,
	        [&] {
		        unsigned status = 0;
		        return gnutls_certificate_verify_peers3(session, "localhost", &status) == 0 &&
		               status == 0;
	        },
	        [&] { return zelk_ssl_verify_session(session) == 0; });
	zelk_tcp_deinit(&tcp);
	t.use(setting::chain);
}

// ---- whole handshakes ----

// A bare GnuTLS client that lets GnuTLS check the chain and name, asking for a stapled status as
// the library does.
bool handshake_gnutls(gnutls_certificate_credentials_t credentials, uint16_t port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(port);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr))) {
		if (fd >= 0)
			close(fd);
		return false;
	}
	gnutls_session_t session;
	bool ok = false;
	if (gnutls_init(&session, GNUTLS_CLIENT) == 0) {
		gnutls_set_default_priority(session);
		gnutls_server_name_set(session, GNUTLS_NAME_DNS, "localhost", 9);
		gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
		gnutls_session_set_verify_cert(session, "localhost", 0);
		gnutls_ocsp_status_request_enable_client(session, nullptr, 0, nullptr);
		gnutls_transport_set_int(session, fd);
		gnutls_handshake_set_timeout(session, 5000);
		int rc;
		do
			rc = gnutls_handshake(session);
		while (rc < 0 && !gnutls_error_is_fatal(rc));
		ok = rc == 0;
		if (ok)
			gnutls_bye(session, GNUTLS_SHUT_WR);
		gnutls_deinit(session);
	}
	close(fd);
	return ok;
}

setting row_setting = setting::chain;

bool floor_handshake()
{
	target &t = the_target();
	t.use(setting::chain);
	zelk_tcp *tcp = connect_zelk(t.server.port());
	bool ok = tcp != nullptr;
	zelk_tcp_deinit(&tcp);
	t.use(row_setting);
	return ok;
}

void handshakes(benchmark::State &state, setting s)
{
	target &t = the_target();
	if (!t.ok) {
		state.SkipWithError("no gnutls-serv, certtool or PKI");
		return;
	}
	row_setting = s;
	t.use(s);
	size_t queries = t.queries();
	paired(
	        state, [&] { return handshake_gnutls(t.credentials, t.port(s)); },
	        [&] {
		        zelk_ocsp_db *cold = nullptr;
		        if (s == setting::ocsp_cold) {
			        cold = zelk_ocsp_db_init(nullptr, nullptr);
			        zelk_ssl_set_config_object(ZELK_SSL_OCSP_CACHE, cold);
		        }
		        zelk_tcp *tcp = connect_zelk(t.port(s));
		        bool ok = tcp != nullptr;
		        zelk_tcp_deinit(&tcp);
		        if (cold) {
			        zelk_ssl_set_config_object(ZELK_SSL_OCSP_CACHE, nullptr);
			        zelk_ocsp_db_free(&cold);
		        }
		        return ok;
	        },
	        s == setting::chain ? nullptr : floor_handshake);
	if (s == setting::ocsp_cold && state.iterations())
		state.counters["queries"] = (double)(t.queries() - queries) / (double)state.iterations();
	t.use(setting::chain);
}

// ---- resumed handshakes ----

// A resumed session gets the checks of a full handshake, here with OCSP from the warm cache and
// the host known valid. Each iteration times a full handshake in the same settings
// ("full_us"), the resumed one with its checks (the time reported) and a resumed one with the
// checks off, which skips them ("unchecked_us").
bool resumed_handshake(uint16_t port, bool resume)
{
	zelk_tcp *tcp = connect_zelk(port);
	bool ok = tcp &&
	          (gnutls_session_is_resumed(static_cast<gnutls_session_t>(tcp->ssl_session)) != 0) == resume;
	zelk_tcp_deinit(&tcp);
	return ok;
}

void resumed(benchmark::State &state)
{
	target &t = the_target();
	if (!t.ok) {
		state.SkipWithError("no gnutls-serv, certtool or PKI");
		return;
	}
	t.use(setting::ocsp_cache);
	zelk_tls_session_db *sessions = zelk_tls_session_db_init(nullptr);
	zelk_ssl_set_config_object(ZELK_SSL_SESSION_CACHE, sessions);
	// under TLS 1.3 the ticket comes after the handshake: one echo takes it
	zelk_tcp *first = connect_zelk(t.server.port());
	char echo[5];
	bool stored = first && zelk_tcp_write(first, "ping\n", 5) == 5 &&
	              zelk_tcp_read(first, echo, sizeof(echo)) > 0;
	zelk_tcp_deinit(&first);
	if (!stored || zelk_tls_session_get(sessions, "localhost", nullptr, nullptr) != 0) {
		state.SkipWithError("no session stored");
		zelk_ssl_set_config_object(ZELK_SSL_SESSION_CACHE, nullptr);
		zelk_tls_session_db_free(&sessions);
		return;
	}
	using clock = std::chrono::steady_clock;
	double full_s = 0, checked_s = 0, unchecked_s = 0;
	for (auto _ : state) {
		zelk_ssl_set_config_object(ZELK_SSL_SESSION_CACHE, nullptr);
		auto a = clock::now();
		bool ok = resumed_handshake(t.server.port(), false);
		zelk_ssl_set_config_object(ZELK_SSL_SESSION_CACHE, sessions);
		auto b = clock::now();
		ok = resumed_handshake(t.server.port(), true) && ok;
		auto c = clock::now();
		zelk_ssl_set_config_int(ZELK_SSL_CHECK_CERTIFICATE, 0);
		auto d = clock::now();
		ok = resumed_handshake(t.server.port(), true) && ok;
		auto e = clock::now();
		zelk_ssl_set_config_int(ZELK_SSL_CHECK_CERTIFICATE, 1);
		if (!ok) {
			state.SkipWithError("a handshake failed or did not resume as it should");
			break;
		}
		double checked = std::chrono::duration<double>(c - b).count();
		full_s += std::chrono::duration<double>(b - a).count();
		checked_s += checked;
		unchecked_s += std::chrono::duration<double>(e - d).count();
		state.SetIterationTime(checked);
	}
	if (state.iterations()) {
		double n = (double)state.iterations();
		state.counters["full_us"] = full_s * 1e6 / n;
		state.counters["unchecked_us"] = unchecked_s * 1e6 / n;
		state.counters["check_us"] = (checked_s - unchecked_s) * 1e6 / n;
	}
	zelk_ssl_set_config_object(ZELK_SSL_SESSION_CACHE, nullptr);
	zelk_tls_session_db_free(&sessions);
	t.use(setting::chain);
}

// ---- one responder exchange alone ----

// A ready request (made once by openssl) posted to the responder and the whole answer read: the
// part of a cold handshake that a cache saves, per queried certificate.
void ocsp_exchange(benchmark::State &state)
{
	target &t = the_target();
	if (!t.ok) {
		state.SkipWithError("no gnutls-serv, certtool, openssl or PKI");
		return;
	}
	std::string req_file = t.pki.dir() + "/bench-exchange.req";
	std::string cmd = "openssl ocsp -issuer " + t.pki.intermediate + " -cert " + t.pki.localhost.cert +
	                  " -reqout " + req_file + " >/dev/null 2>&1";
	std::string der;
	if (std::system(cmd.c_str()) == 0)
		der = zelk_test::servers_detail::read_file(req_file);
	if (der.empty()) {
		state.SkipWithError("openssl ocsp made no request");
		return;
	}
	std::string port = t.responder_url.substr(t.responder_url.rfind(':') + 1);
	std::string message = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + port.substr(0, port.size() - 1) +
	                      "\r\nContent-Type: application/ocsp-request\r\nContent-Length: " +
	                      std::to_string(der.size()) + "\r\nConnection: close\r\n\r\n" + der;
	uint16_t p = (uint16_t)std::stoi(port);
	using clock = std::chrono::steady_clock;
	for (auto _ : state) {
		auto a = clock::now();
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in addr = {};
		addr.sin_family = AF_INET;
		addr.sin_port = htons(p);
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
		          send(fd, message.data(), message.size(), 0) == (ssize_t)message.size();
		// the answer ends at its Content-Length or when the responder closes
		std::string in;
		char buf[4096];
		size_t want = std::string::npos;
		while (ok && in.size() < want) {
			ssize_t n = recv(fd, buf, sizeof(buf), 0);
			if (n <= 0)
				break;
			in.append(buf, (size_t)n);
			size_t head = in.find("\r\n\r\n"), cl = in.find("Content-Length: ");
			if (head != std::string::npos && cl != std::string::npos && cl < head)
				want = head + 4 + std::stoul(in.substr(cl + 16));
		}
		if (fd >= 0)
			close(fd);
		auto b = clock::now();
		if (!ok || in.rfind("HTTP/1.", 0) != 0 || (want != std::string::npos && in.size() < want)) {
			state.SkipWithError("no answer from the responder");
			break;
		}
		state.SetIterationTime(std::chrono::duration<double>(b - a).count());
	}
}

// The library's own share of a query beside the exchange: building the request and checking
// the answer (its signature and status), each on PEM certificates imported every time.
void ocsp_work(benchmark::State &state)
{
	target &t = the_target();
	if (!t.ok) {
		state.SkipWithError("no gnutls-serv, certtool, openssl or PKI");
		return;
	}
	using zelk_test::servers_detail::read_file;
	std::string leaf = read_file(t.pki.localhost.cert), issuer = read_file(t.pki.intermediate),
	            answer = read_file(t.staple);
	unsigned char nonce[23] = {};
	using clock = std::chrono::steady_clock;
	double request_s = 0;
	for (auto _ : state) {
		auto a = clock::now();
		zelk_buffer *req = zelk_buffer_alloc(256);
		bool ok = req && zelk_ssl_generate_ocsp_request(leaf.c_str(), issuer.c_str(), nonce,
		                                                sizeof(nonce), req) == 0;
		zelk_buffer_free(&req);
		auto b = clock::now();
		ok = zelk_ssl_check_ocsp_response(leaf.c_str(), issuer.c_str(), answer.data(), answer.size(),
		                                  nullptr, 0) == 1 &&
		     ok;
		auto c = clock::now();
		if (!ok) {
			state.SkipWithError("request or check failed");
			break;
		}
		request_s += std::chrono::duration<double>(b - a).count();
		state.SetIterationTime(std::chrono::duration<double>(c - b).count());
	}
	if (state.iterations())
		state.counters["request_us"] = request_s * 1e6 / (double)state.iterations();
}

// ---- threads handshaking at once ----

// Each thread opens and closes handshakes (chain and name only) against its own gnutls-serv, so
// that one server's single thread does not serialise them; the cost of a handshake is the
// calling thread's CPU time, as the wall time of 30 threads on fewer cores says more about the
// machine than about the library. Both are reported, per handshake.
struct servers {
	std::vector<std::unique_ptr<zelk_test::gnutls_server>> all;
	bool ok = true;
	explicit servers(const zelk_test::test_pki &pki, int n)
	{
		for (int i = 0; i < n && ok; i++) {
			all.push_back(
			        std::make_unique<zelk_test::gnutls_server>(zelk_test::gnutls_server::options{
			                pki.localhost.chain, pki.localhost.key, {}, "", ""}));
			ok = all.back()->ok();
		}
	}
};

double thread_cpu_s()
{
	timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

void threads(benchmark::State &state)
{
	const int n = (int)state.range(0), per_thread = 20;
	target &t = the_target();
	static servers peers(t.pki, 10);
	if (!t.ok || !peers.ok) {
		state.SkipWithError("no gnutls-serv, certtool or PKI");
		return;
	}
	t.use(setting::chain);
	using clock = std::chrono::steady_clock;
	double cpu_s = 0, wall_s = 0;
	int64_t done = 0;
	for (auto _ : state) {
		std::atomic<int> failed{0}, ready{0};
		std::atomic<bool> go{false};
		std::vector<double> cpu((size_t)n), wall((size_t)n);
		std::vector<std::thread> pool;
		for (int i = 0; i < n; i++)
			pool.emplace_back([&, i] {
				uint16_t port = peers.all[(size_t)i % peers.all.size()]->port();
				ready++;
				while (!go)
					std::this_thread::yield();
				double c0 = thread_cpu_s();
				auto w0 = clock::now();
				for (int k = 0; k < per_thread; k++) {
					zelk_tcp *tcp = connect_zelk(port);
					if (!tcp)
						failed++;
					zelk_tcp_deinit(&tcp);
				}
				wall[(size_t)i] = std::chrono::duration<double>(clock::now() - w0).count();
				cpu[(size_t)i] = thread_cpu_s() - c0;
			});
		while (ready < n)
			std::this_thread::yield();
		auto start = clock::now();
		go = true;
		for (auto &th : pool)
			th.join();
		double elapsed = std::chrono::duration<double>(clock::now() - start).count();
		if (failed) {
			state.SkipWithError("a handshake failed");
			break;
		}
		for (int i = 0; i < n; i++) {
			cpu_s += cpu[(size_t)i];
			wall_s += wall[(size_t)i];
		}
		done += (int64_t)n * per_thread;
		// the time reported: wall time per handshake as one thread sees it
		state.SetIterationTime(elapsed / per_thread);
	}
	if (done) {
		state.counters["cpu_us"] = cpu_s * 1e6 / (double)done;
		state.counters["wall_us"] = wall_s * 1e6 / (double)done;
	}
}

#define PAIRED(name, run, s)                                                                                 \
	void name(benchmark::State &state)                                                                   \
	{                                                                                                    \
		run(state, s);                                                                               \
	}                                                                                                    \
	BENCHMARK(name)                                                                                      \
	        ->Unit(benchmark::kMicrosecond)                                                              \
	        ->UseManualTime()                                                                            \
	        ->Repetitions(5)                                                                             \
	        ->ReportAggregatesOnly(true)

PAIRED(BM_verify_chain, verify, setting::chain);
PAIRED(BM_verify_ocsp_cache, verify, setting::ocsp_cache);
PAIRED(BM_verify_pins, verify, setting::pins);
PAIRED(BM_handshake_chain, handshakes, setting::chain);
PAIRED(BM_handshake_ocsp_cache, handshakes, setting::ocsp_cache);
PAIRED(BM_handshake_pins, handshakes, setting::pins);
PAIRED(BM_handshake_stapled, handshakes, setting::stapled);
PAIRED(BM_handshake_ocsp_cold, handshakes, setting::ocsp_cold)->Iterations(50);
BENCHMARK(resumed)
        ->Name("BM_handshake_resumed")
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime()
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
BENCHMARK(ocsp_exchange)
        ->Name("BM_ocsp_exchange")
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime()
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
BENCHMARK(ocsp_work)
        ->Name("BM_ocsp_check")
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime()
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
BENCHMARK(threads)
        ->Name("BM_handshake_threads")
        ->Arg(1)
        ->Arg(30)
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime()
        ->Iterations(5)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);

// Prints the medians of the repetitions as ratios at the end.
class ratio_reporter : public benchmark::ConsoleReporter
{
      public:
	std::vector<std::string> lines;
	struct median {
		double us;
		std::map<std::string, double> counters;
	};
	std::map<std::string, median> medians;
	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &r : runs) {
			if (r.error_occurred || r.run_type != Run::RT_Aggregate ||
			    r.aggregate_name != "median")
				continue;
			median &m = medians[r.run_name.function_name +
			                    (r.run_name.args.empty() ? "" : "/" + r.run_name.args)];
			m.us = r.GetAdjustedRealTime();
			for (auto &c : r.counters)
				m.counters[c.first] = c.second.value;
			auto base = r.counters.find("gnutls_us"), ratio = r.counters.find("ratio");
			if (base == r.counters.end() || ratio == r.counters.end())
				continue;
			char line[256];
			snprintf(line, sizeof(line), "%s: %.1f us, GnuTLS alone %.1f us, ratio %.2f",
			         r.run_name.function_name.c_str(), r.GetAdjustedRealTime(),
			         base->second.value, ratio->second.value);
			lines.push_back(line);
		}
		ConsoleReporter::ReportRuns(runs);
	}
};

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	for (auto &line : reporter.lines)
		printf("%s\n", line.c_str());
	// each handshake row over the library's floor (chain and name only) timed in the same
	// iterations, against its aim; GnuTLS's own client against the same server beside it
	auto &m = reporter.medians;
	for (const char *row : {"BM_handshake_stapled", "BM_handshake_pins", "BM_handshake_ocsp_cache",
	                        "BM_handshake_ocsp_cold"}) {
		if (!m.count(row))
			continue;
		auto &c = m[row].counters;
		double ms = m[row].us / 1000, floor = c["floor_us"] / 1000, over = c["over_floor_us"] / 1000;
		printf("%s: %.3f ms, floor %.3f ms, %+.3f ms over it (%+.1f %%), GnuTLS alone %.3f ms\n", row,
		       ms, floor, over, over / floor * 100, c["gnutls_us"] / 1000);
		if (!strcmp(row, "BM_handshake_ocsp_cold") && m.count("BM_ocsp_exchange")) {
			double exchange = m["BM_ocsp_exchange"].us / 1000, queries = c["queries"];
			printf("  %.1f queries per handshake, one exchange alone %.3f ms: aim %.3f ms "
			       "over the floor, measured %.2f times it\n",
			       queries, exchange, queries * exchange, over / (queries * exchange));
			if (m.count("BM_ocsp_check"))
				printf("  per query beside the exchange: answer check %.3f ms, request %.3f "
				       "ms\n",
				       m["BM_ocsp_check"].us / 1000,
				       m["BM_ocsp_check"].counters["request_us"] / 1000);
		}
	}
	if (m.count("BM_handshake_resumed")) {
		auto &c = m["BM_handshake_resumed"].counters;
		double ms = m["BM_handshake_resumed"].us / 1000, full = c["full_us"] / 1000;
		printf("BM_handshake_resumed (OCSP from the warm cache): %.3f ms, a full handshake %.3f ms, "
		       "ratio %.2f; resumed with the checks off %.3f ms, the checks %+.3f ms\n",
		       ms, full, ms / full, c["unchecked_us"] / 1000, c["check_us"] / 1000);
	}
	if (m.count("BM_handshake_threads/1") && m.count("BM_handshake_threads/30")) {
		auto &one = m["BM_handshake_threads/1"].counters,
		     &many = m["BM_handshake_threads/30"].counters;
		printf("30 threads: CPU %.3f ms per handshake against one thread's %.3f ms, ratio %.2f "
		       "(aim 1.2); wall %.3f against %.3f ms, ratio %.2f\n",
		       many["cpu_us"] / 1000, one["cpu_us"] / 1000, many["cpu_us"] / one["cpu_us"],
		       many["wall_us"] / 1000, one["wall_us"] / 1000, many["wall_us"] / one["wall_us"]);
	}
	benchmark::Shutdown();
	the_target().use(setting::chain);
	zelk_ssl_deinit();
	return 0;
}
