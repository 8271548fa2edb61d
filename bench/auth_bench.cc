// Authentication, in one run:
// - answers to a Basic, a Digest MD5 (qop auth) and a Digest SHA-256-sess challenge through
//   zelk_http_add_credentials, beside a floor that makes the same texts with GnuTLS alone on the
//   stack (the Base64 for Basic, the three or four digests for Digest) and adds no header;
// - zelk_netrc_db_load of a 10,000-machine file (freeing the database not timed), beside
//   zelk_getline alone over the same file.
#include "private.h"

#include "tempdir.h"

#include <benchmark/benchmark.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdio>
#include <string>

namespace
{

// Realm and nonce repeat the text of the Digest challenges below, and path repeats the fixture's
// URL without its leading slash, which the floor's format adds. Change them together, or the two
// sides hash different texts.
const char *user = "Mufasa", *password = "Circle Of Life", *realm = "testrealm@host.com",
           *nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093", *path = "dir/index.html";

// Members are initialised in the order they are declared, so iri must stay above req, which is
// created from it.
struct challenge_fixture {
	zelk_iri *iri = zelk_iri_parse("http://h/dir/index.html", nullptr);
	zelk_http_request *req = zelk_http_create_request(iri, "GET");
	zelk_http_challenge challenge{};

	explicit challenge_fixture(const char *value)
	{
		zelk_random_init();
		zelk_http_parse_challenge(value, &challenge);
	}
	~challenge_fixture()
	{
		zelk_free((void *)challenge.auth_scheme);
		zelk_stringmap_free(&challenge.params);
		zelk_http_free_request(&req);
		zelk_iri_free(&iri);
	}
	void run(benchmark::State &state)
	{
		for (auto _ : state) {
			zelk_http_add_credentials(req, &challenge, user, password, 0);
			// The request must hold one header before each round, so a successful answer makes
			// two. Removing index 1 afterwards restores that count; without it the second round
			// would find three and stop with the error.
			if (zelk_vector_size(req->headers) != 2) {
				state.SkipWithError("no answer");
				break;
			}
			zelk_vector_remove(req->headers, 1);
		}
		state.SetItemsProcessed(state.iterations());
	}
};

void BM_basic(benchmark::State &state)
{
	challenge_fixture("Basic realm=\"zone\"").run(state);
}

void BM_digest_md5_auth(benchmark::State &state)
{
	challenge_fixture(
	        "Digest realm=\"testrealm@host.com\", qop=\"auth\", "
	        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"")
	        .run(state);
}

void BM_digest_sha256_sess(benchmark::State &state)
{
	challenge_fixture(
	        "Digest realm=\"testrealm@host.com\", qop=\"auth\", algorithm=SHA-256-sess, "
	        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"")
	        .run(state);
}

// The floor: the same digests over texts formatted on the stack.
void hex_digest(gnutls_digest_algorithm_t algorithm, char *hex, const char *fmt, ...)
{
	// Callers must keep the text under 512 bytes, as n is the full formatted length even when the
	// text is cut. The longest one here, the SHA-256 response text, takes 64 + 1 + 34 + 10 + 8 + 6
	// + 64 = 187.
	char text[512];
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	// Room for SHA-256, the longest digest asked for; MD5 fills the first 16 bytes. The hex buffer
	// needs two characters per byte and a terminator, hence the 65 in floor_digest.
	unsigned char digest[32];
	gnutls_hash_fast(algorithm, text, n, digest);
	static const char digits[] = "0123456789abcdef";
	unsigned len = gnutls_hash_get_len(algorithm);
	for (unsigned i = 0; i < len; i++) {
		hex[2 * i] = digits[digest[i] >> 4];
		hex[2 * i + 1] = digits[digest[i] & 15];
	}
	hex[2 * len] = 0;
}

void floor_digest(benchmark::State &state, gnutls_digest_algorithm_t algorithm, bool sess)
{
	char ha1[65], ha2[65], response[65], sess_ha1[65];
	for (auto _ : state) {
		char cnonce[16];
		// A fixed number yields 0a4f113b each round, so the floor pays for formatting a cnonce but
		// not for drawing a random one.
		snprintf(cnonce, sizeof(cnonce), "%08x", 0x0a4f113bu);
		hex_digest(algorithm, ha1, "%s:%s:%s", user, realm, password);
		if (sess) {
			hex_digest(algorithm, sess_ha1, "%s:%s:%s", ha1, nonce, cnonce);
			memcpy(ha1, sess_ha1, sizeof(ha1));
		}
		hex_digest(algorithm, ha2, "GET:/%s", path);
		hex_digest(algorithm, response, "%s:%s:00000001:%s:auth:%s", ha1, nonce, cnonce, ha2);
		benchmark::DoNotOptimize(response);
	}
	state.SetItemsProcessed(state.iterations());
}

void BM_floor_basic(benchmark::State &state)
{
	for (auto _ : state) {
		char text[128];
		int n = snprintf(text, sizeof(text), "%s:%s", user, password);
		// The length leaves out the terminator: 6 + 1 + 14 = 21 bytes, which become 28 Base64
		// characters. The library allocates the output, so releasing it is part of the timed work.
		gnutls_datum_t in = {(unsigned char *)text, (unsigned)n}, out;
		gnutls_base64_encode2(&in, &out);
		benchmark::DoNotOptimize(out.data);
		gnutls_free(out.data);
	}
	state.SetItemsProcessed(state.iterations());
}

void BM_floor_digest_md5_auth(benchmark::State &state)
{
	floor_digest(state, GNUTLS_DIG_MD5, false);
}
void BM_floor_digest_sha256_sess(benchmark::State &state)
{
	floor_digest(state, GNUTLS_DIG_SHA256, true);
}

struct netrc_file {
	zelk_test::temp_dir dir;
	std::string path;
	netrc_file()
	{
		std::string text = "# generated\n";
		for (int i = 0; i < 10000; i++) {
			std::string n = std::to_string(i);
			// Record 7 reads: machine host7.example.com login user7 password "pass\"7", so each
			// password carries an escaped quote. Every tenth record goes on over a second line.
			text += "machine host" + n + ".example.com login user" + n + " password \"pass\\\"" +
			        n + "\"\n";
			if (i % 10 == 0)
				text += "  port 21 force yes\n";
		}
		text += "default login anonymous password me@example.com\n";
		path = dir.write("netrc", text);
	}
};

netrc_file &netrc() // one file for both benchmarks
{
	// Built on the first call, which both benchmarks make before their timed loop, so writing the
	// file is not measured.
	static netrc_file file;
	return file;
}

void BM_netrc_load(benchmark::State &state)
{
	const char *fname = netrc().path.c_str();
	for (auto _ : state) {
		zelk_netrc_db *db = zelk_netrc_db_init(nullptr);
		int n = zelk_netrc_db_load(db, fname);
		state.PauseTiming(); // freeing is not loading
		zelk_netrc_db_free(&db);
		state.ResumeTiming();
		// 10,000 machines and the default entry.
		if (n != 10001) {
			state.SkipWithError("load failed");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations() * 10001);
}

void BM_floor_netrc_getline(benchmark::State &state)
{
	const char *fname = netrc().path.c_str();
	for (auto _ : state) {
		FILE *fp = fopen(fname, "r");
		char *buf = nullptr;
		size_t size = 0;
		int64_t bytes = 0, n;
		while ((n = zelk_getline(&buf, &size, fp)) >= 0)
			bytes += n;
		benchmark::DoNotOptimize(bytes);
		zelk_free(buf);
		fclose(fp);
	}
	// Counts records as the load benchmark does, not the 11,002 lines read, so that both rates
	// divide by the same number.
	state.SetItemsProcessed(state.iterations() * 10001);
}

} // namespace

BENCHMARK(BM_basic);
BENCHMARK(BM_floor_basic);
BENCHMARK(BM_digest_md5_auth);
BENCHMARK(BM_floor_digest_md5_auth);
BENCHMARK(BM_digest_sha256_sess);
BENCHMARK(BM_floor_digest_sha256_sess);
BENCHMARK(BM_netrc_load)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_floor_netrc_getline)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
