// Certificate verification in one run, on the test PKI's localhost chain (leaf and intermediate
// below the root, served by gnutls-serv on loopback), in three settings: chain and name only;
// OCSP on, answered from a warm cache (both certificates and the host known good); 1,000 pinned
// hosts (localhost's pin on the root). First the check itself, repeated on one open session,
// beside GnuTLS's own verification of the same chain and name on the same session; then whole
// handshakes, beside a bare GnuTLS client that verifies the chain itself. Baseline and library
// alternate within each iteration; each benchmark runs five times, and the medians are printed
// as ratios at the end.
#include "private.h"

#include "http_servers.h"
#include "test_pki.h"

#include <benchmark/benchmark.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

enum class setting { chain, ocsp_cache, pins };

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

struct target {
	const zelk_test::test_pki &pki = zelk_test::test_pki::get();
	zelk_test::gnutls_server server{{pki.localhost.chain, pki.localhost.key, {}, "", ""}};
	zelk_ocsp_db *cache = zelk_ocsp_db_init(nullptr, nullptr);
	zelk_hpkp_db *pins = zelk_hpkp_db_init(nullptr, nullptr);
	gnutls_certificate_credentials_t credentials = nullptr;
	bool ok = false;

	target()
	{
		if (!pki.ok() || !server.ok())
			return;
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

	void use(setting s)
	{
		zelk_ssl_set_config_int(ZELK_SSL_OCSP, s == setting::ocsp_cache);
		zelk_ssl_set_config_object(ZELK_SSL_OCSP_CACHE, s == setting::ocsp_cache ? cache : nullptr);
		zelk_ssl_set_config_object(ZELK_SSL_HPKP_CACHE, s == setting::pins ? pins : nullptr);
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
template <typename Base, typename Ours> void paired(benchmark::State &state, Base base, Ours ours)
{
	using clock = std::chrono::steady_clock;
	double base_s = 0, ours_s = 0;
	for (auto _ : state) {
		auto a = clock::now();
		bool ok = base();
		auto b = clock::now();
		ok = ours() && ok;
		auto c = clock::now();
		if (!ok) {
			state.SkipWithError("refused");
			break;
		}
		double t = std::chrono::duration<double>(c - b).count();
		base_s += std::chrono::duration<double>(b - a).count();
		ours_s += t;
		state.SetIterationTime(t);
	}
	if (base_s > 0) {
		state.counters["gnutls_us"] = base_s * 1e6 / (double)state.iterations();
		state.counters["ratio"] = ours_s / base_s;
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

void handshakes(benchmark::State &state, setting s)
{
	target &t = the_target();
	if (!t.ok) {
		state.SkipWithError("no gnutls-serv, certtool or PKI");
		return;
	}
	t.use(s);
	paired(
	        state, [&] { return handshake_gnutls(t.credentials, t.server.port()); },
	        [&] {
		        zelk_tcp *tcp = connect_zelk(t.server.port());
		        bool ok = tcp != nullptr;
		        zelk_tcp_deinit(&tcp);
		        return ok;
	        });
	t.use(setting::chain);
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

// Prints the medians of the repetitions as ratios at the end.
class ratio_reporter : public benchmark::ConsoleReporter
{
      public:
	std::vector<std::string> lines;
	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &r : runs) {
			if (r.error_occurred || r.run_type != Run::RT_Aggregate ||
			    r.aggregate_name != "median")
				continue;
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
	benchmark::Shutdown();
	the_target().use(setting::chain);
	zelk_ssl_deinit();
	return 0;
}
