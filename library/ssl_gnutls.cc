// TLS client sessions on GnuTLS: the process-wide settings, the one-time set-up of trust store,
// client key and priorities, handshakes and record I/O bounded by readiness waits, and the
// check of the server's chain and name inside the handshake.
#include "private.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/ocsp.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zelk;

namespace
{

// The switches of the settings, one bit each.
enum : uint8_t {
	check_certificate = 1,
	print_cert_errors = 2,
	check_hostname = 4,
	print_info = 8,
	ocsp = 0x10,
	ocsp_date = 0x20,
	ocsp_stapling = 0x40,
	ocsp_nonce = 0x80,
};

// One instance, config, holds the settings for the whole process. The strings and cache objects
// are kept as the caller's bare pointers and no lock guards them, so they must be set before
// sessions start and stay alive as long as sessions use them.
struct ssl_config {
	const char *secure_protocol = "AUTO";
	const char *ca_directory = "system";
	const char *ca_cert = "system";
	const char *cert = nullptr;
	const char *key = nullptr;
	const char *crl_file = nullptr;
	const char *ocsp_server = nullptr;
	const char *alpn = "h2,http/1.1";
	void *ocsp_cert_cache = nullptr;
	void *ocsp_host_cache = nullptr; // no key sets it
	void *session_cache = nullptr;
	void *hpkp_cache = nullptr;
	uint8_t ca_type = 0, cert_type = 0, key_type = 0;
	// By default the chain, the host name and stapling are checked and errors are printed: 1 + 2 +
	// 4 + 0x40 = 0x47. Separate OCSP queries, the date limit, the nonce match and the session
	// print-out are off until their keys turn them on.
	uint8_t flags = check_certificate | print_cert_errors | check_hostname | ocsp_stapling;
	bool flag_24 = false;
};

ssl_config config;

// Made by zelk_ssl_init and shared by the sessions opened after it. Either may be NULL when its
// set-up failed, which the code tests before it attaches or frees the credentials and before it
// frees the priorities.
gnutls_certificate_credentials_t credentials;
gnutls_priority_t priority_cache;
// 0 while GnuTLS is not set up, 1 once it is. It does not count callers: a second zelk_ssl_init
// leaves it at 1. The release store in zelk_ssl_init pairs with the acquire load in zelk_ssl_open,
// so a thread that reads 1 also sees the finished credentials and priorities.
std::atomic<int> init;
// Serialises set-up and tear-down only. It is created by tls_init, so whoever locks it has to run
// module_init first.
zelk_thread_mutex mutex;
pthread_once_t module_once = PTHREAD_ONCE_INIT;

zelk_tls_stats_callback tls_stats_callback;
void *tls_stats_ctx;
zelk_ocsp_stats_callback ocsp_stats_callback;
void *ocsp_stats_ctx;

// Owned here: computed once by tls_init, computed again when the path hooks change, and released
// at exit.
char *ssl_default_certdir_path, *ssl_default_certbundle_path;

const char *platform_getenv(const char *name)
{
	return getenv(name);
}
// Replaceable through zelk_ssl_set_path_hooks, so that the default paths can be computed against
// something other than the real file system and environment.
zelk_ssl_access_function access_hook = access;
zelk_ssl_getenv_function getenv_hook = platform_getenv;

// What one session needs beyond GnuTLS's own state. It hangs on the session as its user pointer,
// where the verify callback, the reads and the close pick it up. zelk_ssl_open allocates it
// zeroed, so the bits start as false; zelk_ssl_close or a failed open frees it.
struct session_context {
	char *hostname;
	zelk_hpkp_result hpkp;
	uint16_t port;
	bool stapling_requested : 1, host_valid : 1, session_data_pending : 1;
	// the peer's close-notify came in: the stream ended in order
	bool closed_in_order : 1;
};

// A TLS 1.3 ticket comes after the handshake: data taken before it is a dummy that resumes
// nothing.
bool ticket_pending(gnutls_session_t session)
{
	// Under TLS 1.2 and older this is false at once, as the data is complete when the handshake
	// ends. Under TLS 1.3 it stays true until GnuTLS has processed a ticket, which happens inside
	// a later record read.
	return gnutls_protocol_get_version(session) == GNUTLS_TLS1_3 &&
	       !(gnutls_session_get_flags(session) & GNUTLS_SFLAGS_SESSION_TICKET);
}

// Keeps the session's data in the cache for the next connection to the host.
bool store_session_data(gnutls_session_t session, const char *hostname, bool delayed)
{
	auto cache = static_cast<zelk_tls_session_db *>(config.session_cache);
	gnutls_datum_t data;
	// The datum is GnuTLS's memory and is released with gnutls_free after the cache entry is
	// built. On failure nothing was allocated, and false lets a delayed caller try again at its
	// next read.
	if (int rc = gnutls_session_get_data2(session, &data)) {
		if (delayed)
			zelk_debug_printf("No delayed session data%s\n", gnutls_strerror(rc));
		else
			zelk_debug_printf("Failed to get session data: %s\n", gnutls_strerror(rc));
		return false;
	}
	zelk_tls_session_db_add(cache, zelk_tls_session_new(hostname, 64800, data.data, data.size));
	gnutls_free(data.data);
	return true;
}

void free_context(session_context *ctx)
{
	if (ctx) {
		zelk_free(ctx->hostname);
		zelk_free(ctx);
	}
}

bool on(uint8_t bit)
{
	return config.flags & bit;
}

char *ssl_default_path(const char *suffix)
{
	// An existing /etc/ssl/certs wins whatever the suffix, so the directory path and the bundle
	// path are then the same string. Only without it is a path built from the ProgramData variable
	// or its fallback.
	if (access_hook("/etc/ssl/certs", F_OK) == 0)
		return zelk_strdup("/etc/ssl/certs");
	const char *base = getenv_hook("ProgramData");
	if (!base)
		base = "/ProgramData";
	size_t len = strlen(base);
	// Adds a slash only where the base lacks one: "/data" and "/data/" both give
	// "/data/ssl/certs/" for the suffix "certs/". An empty base has no last character to look at
	// and gets the slash, which gives "/ssl/certs/".
	const char *sep = len && (base[len - 1] == '/' || base[len - 1] == '\\') ? "" : "/";
	return zelk_aprintf("%s%s%s%s", base, sep, "ssl/", suffix);
}

void compute_default_paths()
{
	// Runs again when the hooks change, so the strings of the previous run are released before new
	// ones are stored.
	xfree(ssl_default_certdir_path);
	xfree(ssl_default_certbundle_path);
	ssl_default_certdir_path = ssl_default_path("certs/");
	ssl_default_certbundle_path = ssl_default_path("ca-bundle.pem");
}

void tls_exit()
{
	zelk_thread_mutex_destroy(&mutex);
	xfree(ssl_default_certdir_path);
	xfree(ssl_default_certbundle_path);
}

void tls_init()
{
	zelk_thread_mutex_init(&mutex);
	compute_default_paths();
	// Registered inside the once-routine, so the handler that destroys the mutex is installed a
	// single time.
	atexit(tls_exit);
}

void module_init()
{
	// Each entry point that needs the mutex or the default paths calls this first; after the first
	// call it costs next to nothing. It does not take the mutex, so the path getters can be called
	// while zelk_ssl_init holds it.
	pthread_once(&module_once, tls_init);
}

gnutls_x509_crt_fmt_t file_format(uint8_t type)
{
	// Any type other than DER is read as PEM, also a value that names no format at all.
	return type == ZELK_SSL_FORMAT_DER ? GNUTLS_X509_FMT_DER : GNUTLS_X509_FMT_PEM;
}

// ---- certificate check ----

void report(const char *fmt, ...) ZELK_GCC_PRINTF(1, 2);
void report(const char *fmt, ...)
{
	// Certificate messages go through here so that one switch silences them. Silence changes no
	// result: the callers still return their failure.
	if (!on(print_cert_errors))
		return;
	va_list args;
	va_start(args, fmt);
	zelk_error_vprintf(fmt, args);
	va_end(args);
}

// Frees the certificate on each way out of a scope. When gnutls_x509_crt_init fails, the user has
// to set crt back to NULL, as the destructor would otherwise release a handle that was never made;
// to hand the certificate over, set it to NULL as well.
struct crt_holder {
	gnutls_x509_crt_t crt = nullptr;
	~crt_holder()
	{
		if (crt)
			gnutls_x509_crt_deinit(crt);
	}
};

// The public key's pin check: 0 accepts, -1 a mismatch. The outcome goes to the context.
int cert_verify_hpkp(gnutls_x509_crt_t cert, const char *hostname, session_context *ctx)
{
	// Without a pin database there is nothing to compare and ctx->hpkp keeps the value it had.
	auto *db = static_cast<zelk_hpkp_db *>(config.hpkp_cache);
	if (!db)
		return 0;
	gnutls_pubkey_t key;
	if (int rc = gnutls_pubkey_init(&key)) {
		zelk_error_printf(_("Failed to import pubkey: %s\n"), gnutls_strerror(rc));
		return 0;
	}
	gnutls_datum_t der = {};
	int rc = gnutls_pubkey_import_x509(key, cert, 0);
	if (rc) {
		gnutls_pubkey_deinit(key);
		zelk_error_printf(_("Failed to import pubkey: %s\n"), gnutls_strerror(rc));
		return 0;
	}
	// Pins are made over the whole DER SubjectPublicKeyInfo, not over the certificate, so a
	// renewed certificate with the same key still matches.
	rc = gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &der);
	gnutls_pubkey_deinit(key);
	if (rc) {
		zelk_error_printf(_("Failed to export pubkey: %s\n"), gnutls_strerror(rc));
		return 0;
	}
	rc = zelk_hpkp_db_check_pubkey(db, hostname, der.data, der.size);
	gnutls_free(der.data);
	// Only the answer -2, pins exist but this key is none of them, counts as a mismatch. A host
	// without pins is accepted as 0 in the same way as a match; the difference is visible in
	// ctx->hpkp alone.
	switch (rc) {
	case -2: ctx->hpkp = HPKP_NOMATCH; return -1;
	case 0:
		zelk_debug_printf("host has no pubkey pinnings stored in hpkp db\n");
		ctx->hpkp = HPKP_NO;
		break;
	case 1:
		zelk_debug_printf("pubkey is matching a pinning\n");
		ctx->hpkp = HPKP_MATCH;
		break;
	default:
		zelk_debug_printf("Error while checking pubkey pinning\n");
		ctx->hpkp = HPKP_ERROR;
		break;
	}
	return 0;
}

// The chain as verified: certificate 0, then each sent certificate that issued the one before,
// until the trust list holds the issuer. Pins and OCSP look at this path only, so that a sent
// certificate off it (someone else's, appended) can neither pass a pin nor pick a responder.
struct verified_path {
	// Bounds the path and also the part of the sent list that is searched: certificates at
	// position 16 and later are not tried as issuers.
	static constexpr unsigned max = 16;
	// The first n entries are owned and freed by the destructor, which is why copying is deleted:
	// two copies would free the same handles.
	gnutls_x509_crt_t crt[max] = {};
	unsigned index[max] = {}; // position in the sent list
	unsigned n = 0;
	gnutls_x509_crt_t anchor = nullptr; // the trust list's: never freed here

	verified_path() = default;
	verified_path(const verified_path &) = delete;
	verified_path &operator=(const verified_path &) = delete;
	~verified_path()
	{
		for (unsigned i = 0; i < n; i++)
			gnutls_x509_crt_deinit(crt[i]);
	}

	// Takes first (certificate 0, imported) in every case.
	void walk(const gnutls_datum_t *chain, unsigned count, gnutls_x509_crt_t first, const char *tag)
	{
		// Example: the server sends leaf, B, A, where A issued the leaf and B issued A. The first
		// round finds A at 2, the second B at 1, so crt is leaf, A, B and index is 0, 2, 1. The
		// order in which the server sent them does not matter.
		crt[0] = first;
		n = 1;
		// Marks sent certificates that are done with, either on the path or unreadable. Since a
		// used one is not taken again, a pair of certificates that issued each other cannot make
		// the walk go round in circles.
		bool used[max] = {true};
		while (n < max) {
			gnutls_x509_crt_t last = crt[n - 1];
			// The trust list is asked before the sent list, so the path stops at the earliest
			// certificate whose issuer is trusted. anchor is then that issuer; if the walk ends in
			// any other way it is NULL.
			if (gnutls_certificate_get_issuer(credentials, last, &anchor, 0) == 0)
				break;
			anchor = nullptr;
			bool found = false;
			for (unsigned k = 1; k < count && k < max && !found; k++) {
				if (used[k])
					continue;
				gnutls_x509_crt_t c;
				if (gnutls_x509_crt_init(&c))
					continue;
				if (int rc = gnutls_x509_crt_import(c, &chain[k], GNUTLS_X509_FMT_DER)) {
					report(_("%s: Failed to parse certificate[%u]: %s\n"), tag, k,
					       gnutls_strerror(rc));
					// Marked as used so that later rounds neither parse it nor report it again.
					used[k] = true;
					gnutls_x509_crt_deinit(c);
					continue;
				}
				if (gnutls_x509_crt_check_issuer(last, c)) {
					used[k] = found = true;
					// Kept because messages name certificates by their place in the sent list,
					// which may differ from their place on the path.
					index[n] = k;
					crt[n++] = c;
				} else
					gnutls_x509_crt_deinit(c);
			}
			if (!found)
				break;
		}
		for (unsigned k = 1; k < count; k++)
			if (k >= max || !used[k])
				zelk_debug_printf(
				        "Certificate[%u] is not on the verified path: not checked\n", k);
	}
};

time_t platform_time()
{
	// Wrapped in a function of its own so that time_hook has a default of the right type to return
	// to when the hook is cleared.
	return time(nullptr);
}
std::atomic<zelk_ssl_time_function> time_hook{platform_time};

int cert_verify_ocsp(gnutls_x509_crt_t cert, gnutls_x509_crt_t issuer);

zelk_ocsp_db *ocsp_cache()
{
	// One database serves two kinds of entry: fingerprints of single certificates and names of
	// hosts whose whole path was found good.
	return static_cast<zelk_ocsp_db *>(config.ocsp_cert_cache);
}

// The OCSP cache key: the SHA-256 of the DER certificate in lower-case hex; "00" when GnuTLS
// cannot compute it.
char *_get_cert_fingerprint(gnutls_x509_crt_t cert, char *buf, size_t size)
{
	// SHA-256 gives 32 bytes, so the text is 64 hex digits; the callers' buffers of 129 leave
	// ample room for it and its end.
	unsigned char digest[32];
	size_t n = sizeof(digest);
	if (int rc = gnutls_x509_crt_get_fingerprint(cert, GNUTLS_DIG_SHA256, digest, &n)) {
		zelk_debug_printf("Failed to get fingerprint: %s\n", gnutls_strerror(rc));
		snprintf(buf, size, "00");
		return buf;
	}
	zelk_memtohex(digest, n, buf, size);
	return buf;
}

void add_cert_to_ocsp_cache(gnutls_x509_crt_t cert, bool valid)
{
	// The verdict holds for one hour (3600 seconds) by the hookable clock, for good and revoked
	// alike. Without a cache nothing is computed.
	if (zelk_ocsp_db *db = ocsp_cache()) {
		char fingerprint[129];
		zelk_ocsp_db_add_fingerprint(db,
		                             _get_cert_fingerprint(cert, fingerprint, sizeof(fingerprint)),
		                             time_hook.load()() + 3600, valid);
	}
}

// Set while this thread runs an OCSP query: the handshake of an https responder must not
// query again, or each responder leads to the next until stack or descriptors run out.
thread_local bool in_ocsp_query;

// 0 accepts the chain, -1 fails it.
int verify_chain(gnutls_session_t session, const char *tag)
{
	// The context is attached in zelk_ssl_open before the handshake starts, because GnuTLS calls
	// this check from within the handshake.
	auto *ctx = static_cast<session_context *>(gnutls_session_get_ptr(session));
	const char *hostname = ctx ? ctx->hostname : nullptr;

	// without the name check the chain alone is verified
	unsigned status = 0;
	// Two results come back: a non-zero return means the check could not be carried out, while
	// status carries the verdict as bits. Both have to be looked at, since a return of 0 alone
	// says nothing about the chain.
	if (gnutls_certificate_verify_peers3(session, on(check_hostname) ? hostname : nullptr, &status)) {
		report(_("%s: Certificate verification error\n"), tag);
		return -1;
	}
	// A revocation found by GnuTLS itself, from a stapled status or a CRL, ends the check below.
	// The caches are therefore updated here first, so that a host entry from an earlier good check
	// does not outlive it.
	if (status & GNUTLS_CERT_REVOKED) {
		// without a host name there is no host entry to clear
		if (ocsp_cache() && hostname)
			zelk_ocsp_db_add_host(ocsp_cache(), hostname, 0);
		unsigned n = 0;
		const gnutls_datum_t *chain = gnutls_certificate_get_peers(session, &n);
		crt_holder first;
		if (ctx->stapling_requested && chain && n && gnutls_x509_crt_init(&first.crt) == 0) {
			if (gnutls_x509_crt_import(first.crt, &chain[0], GNUTLS_X509_FMT_DER) == 0)
				add_cert_to_ocsp_cache(first.crt, false);
		} else
			first.crt = nullptr;
	}
	// Any bit fails the chain, and GnuTLS's own text for the bits is what the user reads. The pins
	// and the OCSP queries further down run only on a chain that passed.
	if (status) {
		gnutls_datum_t out = {};
		if (gnutls_certificate_verification_status_print(status, gnutls_certificate_type_get(session),
		                                                 &out, 0) == 0) {
			report("%s: %s\n", tag, reinterpret_cast<const char *>(out.data));
			gnutls_free(out.data);
		}
		return -1;
	}

	// The steps below work on X.509 structures; a session with another certificate type is refused
	// rather than passed without them.
	if (gnutls_certificate_type_get(session) != GNUTLS_CRT_X509) {
		report(_("%s: Certificate must be X.509\n"), tag);
		return -1;
	}
	crt_holder cert;
	if (gnutls_x509_crt_init(&cert.crt)) {
		cert.crt = nullptr;
		report(_("%s: Error initializing X.509 certificate\n"), tag);
		return -1;
	}
	unsigned n = 0;
	const gnutls_datum_t *chain = gnutls_certificate_get_peers(session, &n);
	if (!chain || n == 0) {
		report(_("%s: No certificate was found!\n"), tag);
		return -1;
	}
	if (int rc = gnutls_x509_crt_import(cert.crt, &chain[0], GNUTLS_X509_FMT_DER)) {
		report(_("%s: Failed to parse certificate: %s\n"), tag, gnutls_strerror(rc));
		return -1;
	}
	// a mismatch was reported by the chain check already
	if (on(check_hostname) && (!hostname || !gnutls_x509_crt_check_hostname(cert.crt, hostname)))
		return -1;

	verified_path path;
	path.walk(chain, n, cert.crt, tag);
	// From here on path.crt[0] is the handle to use. Without this line both destructors would free
	// certificate 0.
	cert.crt = nullptr; // the path owns it now

	// step 7: the stapled status of certificate 0
	int nvalid = 0, nrevoked = 0, nignored = 0;
	// Set once the handshake brought a status for certificate 0, so that the loop below does not
	// ask a responder about it too.
	bool stapled = false;
	if (on(ocsp_stapling)) {
		// Stapling is looked at only if it was asked for: zelk_ssl_open leaves the request out for
		// a host that the cache holds as valid, and then there is no answer to expect.
		if (!ctx->host_valid && ctx->stapling_requested) {
			if (gnutls_ocsp_status_request_is_checked(session, 0)) {
				zelk_debug_printf("Server certificate is valid regarding OCSP stapling\n");
				add_cert_to_ocsp_cache(path.crt[0], true);
				nvalid = 1;
				stapled = true;
			} else if (gnutls_ocsp_status_request_is_checked(session, GNUTLS_OCSP_SR_IS_AVAIL)) {
				report(_("WARNING: The certificate's (stapled) OCSP status is invalid\n"));
				stapled = true;
			} else if (on(ocsp)) {
				report(_("WARNING: OCSP stapling is not supported by '%s', but OCSP "
				         "validation has "
				         "been requested.\n"),
				       hostname);
				report(_("WARNING: This implies a privacy leak: the client sends the "
				         "certificate "
				         "serial ID over HTTP to the CA.\n"));
			} else
				zelk_debug_printf("OCSP stapling is not supported by '%s'\n", hostname);
		} else if (ctx->host_valid)
			zelk_debug_printf("OCSP: Host '%s' is valid (from cache)\n", hostname);
	}

	// step 8, along the path: pins and OCSP queries; the anchor is pin-checked, never queried.
	// Without a host name there are no pins to look up. Inside an OCSP query no further one runs.
	const bool check_pins = hostname && config.hpkp_cache;
	const bool query = on(ocsp) && !in_ocsp_query;
	// One accepted key is enough for the whole path, as a pin may name the leaf, an intermediate
	// or the anchor. With no pins to check it starts as true, so the final test passes.
	bool pin_accepted = !check_pins, pin_matched = false;
	// the report names a match when any key of the path matched, not the last key's outcome
	auto check_pin = [&](gnutls_x509_crt_t cert) {
		if (cert_verify_hpkp(cert, hostname, ctx) == 0)
			pin_accepted = true;
		// ctx->hpkp is overwritten by each key. With a match at the leaf and a mismatch at its
		// issuer it would end as a mismatch, so the match is remembered here and written back
		// after the last key.
		pin_matched |= ctx->hpkp == HPKP_MATCH;
	};
	// Goes from the leaf upwards. Pins are checked for each certificate, also where the OCSP part
	// is skipped by the continue below.
	for (unsigned i = 0; i < path.n; i++) {
		if (check_pins)
			check_pin(path.crt[i]);
		if (!query || (i == 0 && stapled))
			continue;
		unsigned k = path.index[i];
		char fingerprint[129];
		_get_cert_fingerprint(path.crt[i], fingerprint, sizeof(fingerprint));
		int revoked = 0;
		// A cached verdict, good or revoked, replaces the network query and counts exactly like a
		// fresh one.
		if (zelk_ocsp_fingerprint_in_cache(ocsp_cache(), fingerprint, &revoked)) {
			if (revoked) {
				zelk_debug_printf("Certificate[%u] of '%s' has been revoked (cached)\n", k,
				                  hostname);
				nrevoked++;
			} else {
				zelk_debug_printf("Certificate[%u] of '%s' is valid (cached)\n", k, hostname);
				nvalid++;
			}
			continue;
		}
		// The signer is the next certificate on the path, or the trust list's anchor for the last
		// one. For a path leaf, A with anchor R: the leaf is asked about with A, and A with R.
		gnutls_x509_crt_t issuer = i + 1 < path.n ? path.crt[i + 1] : path.anchor;
		// Happens when the path ended without an anchor. The certificate counts as neither good
		// nor revoked, so the host cannot be stored as valid.
		if (!issuer) {
			zelk_debug_printf("Cannot find issuer: %s\n",
			                  gnutls_strerror(GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE));
			continue;
		}
		int r = cert_verify_ocsp(path.crt[i], issuer);
		zelk_debug_printf("check_ocsp_response() returned %d\n", r);
		// Only the definite answers 1 and 0 go into the cache. An answer of -1 is not stored, so
		// the next connection asks again, and by itself it does not fail the chain.
		if (r == 1) {
			zelk_debug_printf("Certificate[%u] of '%s' is valid (via OCSP)\n", k, hostname);
			add_cert_to_ocsp_cache(path.crt[i], true);
			nvalid++;
		} else if (r == 0) {
			zelk_debug_printf("%s: Certificate[%u] of '%s' has been revoked (via OCSP)\n", tag, k,
			                  hostname);
			add_cert_to_ocsp_cache(path.crt[i], false);
			nrevoked++;
		} else {
			zelk_debug_printf("WARNING: OCSP response not available or ignored\n");
			nignored++;
		}
	}
	// a pin may name the anchor, which the server need not send
	if (check_pins && path.anchor)
		check_pin(path.anchor);
	if (pin_matched)
		ctx->hpkp = HPKP_MATCH;

	// The name and the data are on this stack or in the session's context, so the callback must
	// copy what it wants to keep. hostname can be NULL.
	if (query && ocsp_stats_callback) {
		zelk_ocsp_stats_data stats = {hostname, nvalid, nrevoked, nignored, ctx->stapling_requested};
		ocsp_stats_callback(&stats, ocsp_stats_ctx);
	}
	// Only a fully good path stores the host for an hour. With a path of 2 and nothing but a good
	// stapled status, nvalid is 1: the host entry is left as it is and the chain still passes. A
	// single revoked certificate clears the entry and fails the chain.
	if (on(ocsp_stapling) || on(ocsp)) {
		// without a host name the host cache is neither written nor cleared
		if (nvalid == (int)path.n) {
			if (hostname)
				zelk_ocsp_db_add_host(ocsp_cache(), hostname, time_hook.load()() + 3600);
		} else if (nrevoked) {
			if (hostname)
				zelk_ocsp_db_add_host(ocsp_cache(), hostname, 0);
			return -1;
		}
	}

	if (!pin_accepted) {
		report(_("%s: Pubkey pinning mismatch!\n"), tag);
		return -1;
	}
	return 0;
}

int verify_certificate_callback(gnutls_session_t session)
{
	// With checking off the whole check still runs, for its warnings, its cache entries and the
	// pin result, but the answer is turned into 0. A non-zero return makes GnuTLS end the
	// handshake with GNUTLS_E_CERTIFICATE_ERROR, which map_handshake_error turns into
	// ZELK_E_CERTIFICATE.
	const bool check = on(check_certificate);
	int rc = verify_chain(session, check ? _("ERROR") : _("WARNING"));
	return check ? rc : 0;
}

// ---- set-up ----

void load_ca_directory(const char *dir, int &count)
{
	DIR *d = opendir(dir);
	if (!d) {
		zelk_error_printf(_("Failed to opendir %s\n"), dir);
		return;
	}
	while (struct dirent *e = readdir(d)) {
		size_t len = strlen(e->d_name);
		// The length test keeps the pointer inside the name: for "a" the subtraction would lead to
		// before its start. A file called just ".pem" passes.
		if (len < 4 || zelk_strcasecmp_ascii(e->d_name + len - 4, ".pem"))
			continue;
		unique_ptr<char> path(zelk_aprintf("%s/%s", dir, e->d_name));
		if (!path) {
			zelk_error_printf(_("Failed to allocate file name for cert '%s/%s'\n"), dir,
			                  e->d_name);
			continue;
		}
		struct stat st;
		// stat follows symbolic links, so a link to a regular file is loaded, while directories
		// and dangling links are passed over.
		if (stat(path.get(), &st) || !S_ISREG(st.st_mode))
			continue;
		zelk_debug_printf("GnuTLS loading %s\n", path.get());
		// Returns the number of certificates taken, which may be more than one per file, or a
		// negative error. One bad file does not stop the others.
		int rc = gnutls_certificate_set_x509_trust_file(credentials, path.get(), GNUTLS_X509_FMT_PEM);
		if (rc > 0)
			count += rc;
		else
			zelk_debug_printf("Failed to load cert '%s': (%d)\n", path.get(), rc);
	}
	closedir(d);
}

void load_trust()
{
	// -1 stands for "not loaded yet". A directory other than "system" leaves it so and is read
	// below; so does a system store that reports an error. An empty system store gives 0 and does
	// not lead to the directory. With checking off no directory is read and the final message
	// shows -1.
	int count = -1;
	if (config.ca_directory && *config.ca_directory && on(check_certificate)) {
		if (!strcmp(config.ca_directory, "system")) {
			count = gnutls_certificate_set_x509_system_trust(credentials);
			if (count < 0)
				zelk_debug_printf("GnuTLS system certificate store error %d\n", count);
			else if (count == 0)
				zelk_debug_printf("GnuTLS system certificate store is empty\n");
		}
		if (count < 0) {
			if (!strcmp(config.ca_directory, "system"))
				config.ca_directory = zelk_ssl_default_cert_dir();
			// From here on it is a sum that load_ca_directory adds to, so it must not start at -1.
			count = 0;
			if (config.ca_directory)
				load_ca_directory(config.ca_directory, count);
		}
	}

	// The revocation list is loaded even when the CA directory was skipped; failure is reported
	// and set-up goes on.
	if (config.crl_file) {
		int rc = gnutls_certificate_set_x509_crl_file(credentials, config.crl_file,
		                                              GNUTLS_X509_FMT_PEM);
		if (rc < 1)
			zelk_error_printf(_("Failed to load CRL '%s': (%d)\n"), config.crl_file, rc);
	}

	// one file alone serves as both certificate and key
	const char *cert = config.cert, *key = config.key;
	uint8_t cert_type = config.cert_type, key_type = config.key_type;
	// The type has to follow the file, or a DER file given once would be read with the other
	// setting's format.
	if (cert && !key) {
		key = cert;
		key_type = cert_type;
	} else if (!cert && key) {
		cert = key;
		cert_type = key_type;
	}
	if (cert && key) {
		if (cert_type != key_type)
			zelk_error_printf(
			        _("GnuTLS requires the key and the cert to be of the same type.\n"));
		if (gnutls_certificate_set_x509_key_file(credentials, cert, key, file_format(key_type)))
			zelk_error_printf(_("No certificates or keys were found\n"));
	}

	const char *ca = config.ca_cert;
	// For "system" the default bundle path can be NULL, when no regular file is there. The step is
	// then skipped without a message, as the CA directory may have supplied the trust already.
	if (ca && !strcmp(ca, "system"))
		ca = zelk_ssl_default_ca_bundle_path();
	if (ca && gnutls_certificate_set_x509_trust_file(credentials, ca, file_format(config.ca_type)) < 1)
		zelk_error_printf(_("No CAs were found in '%s'\n"), ca);

	zelk_debug_printf("Certificates loaded: %d\n", count);
}

void set_priorities()
{
	const char *setting = config.secure_protocol;
	// NULL takes GnuTLS's default priorities, the same as "auto" or an empty string further down;
	// only the error text differs.
	if (!setting) {
		if (int rc = gnutls_priority_init(&priority_cache, nullptr, nullptr)) {
			priority_cache = nullptr;
			zelk_error_printf(_("GnuTLS: Unsupported default priority 'NULL': %s\n"),
			                  gnutls_strerror(rc));
		}
		return;
	}
	const char *prio;
	int rc;
	if (!zelk_strcasecmp_ascii(setting, "PFS")) {
		prio = "PFS:-VERS-SSL3.0";
		// The PFS keyword may be unknown to the GnuTLS in use. The second string comes close to it
		// by taking plain RSA key exchange out of NORMAL.
		if ((rc = gnutls_priority_init(&priority_cache, prio, nullptr))) {
			prio = "NORMAL:-RSA:-VERS-SSL3.0";
			rc = gnutls_priority_init(&priority_cache, prio, nullptr);
		}
	} else {
		// SSL is compared by its first three letters, so "SSLv3" matches too; the TLS names must
		// match whole, so "TLSv1_2" is not caught by "TLSv1". Each name sets a lowest version:
		// "TLSv1_2" removes SSL 3.0, TLS 1.0 and 1.1 and leaves 1.2 and 1.3. Anything unknown is
		// handed to GnuTLS as a priority string of its own.
		if (!zelk_strncasecmp_ascii(setting, "SSL", 3))
			prio = "NORMAL:-VERS-TLS-ALL:+VERS-SSL3.0";
		else if (!zelk_strcasecmp_ascii(setting, "TLSv1"))
			prio = "NORMAL:-VERS-SSL3.0:+VERS-TLS1.3";
		else if (!zelk_strcasecmp_ascii(setting, "TLSv1_1"))
			prio = "NORMAL:-VERS-SSL3.0:-VERS-TLS1.0:+VERS-TLS1.3";
		else if (!zelk_strcasecmp_ascii(setting, "TLSv1_2"))
			prio = "NORMAL:-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1:+VERS-TLS1.3";
		else if (!zelk_strcasecmp_ascii(setting, "TLSv1_3"))
			prio = "NORMAL:-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1:-VERS-TLS1.2:+VERS-TLS1.3";
		else if (!zelk_strcasecmp_ascii(setting, "auto") || !*setting)
			prio = nullptr;
		else
			prio = setting;
		rc = gnutls_priority_init(&priority_cache, prio, nullptr);
	}
	if (rc) {
		// Reset so that zelk_ssl_deinit does not free a handle that was never made.
		priority_cache = nullptr;
		zelk_error_printf(_("GnuTLS: Unsupported priority string '%s': %s\n"), prio ? prio : "(null)",
		                  gnutls_strerror(rc));
	}
}

// ---- handshake ----

int map_handshake_error(int rc, int err)
{
	// Separates a connection that failed underneath from a TLS failure: a refused or reset
	// connection can show up only at the first send or receive, and callers should see it as
	// ZELK_E_CONNECT. What is not listed, or comes with another errno, is ZELK_E_HANDSHAKE.
	switch (rc) {
	case GNUTLS_E_CERTIFICATE_ERROR: return ZELK_E_CERTIFICATE;
	case GNUTLS_E_PUSH_ERROR:
		if (err == ECONNREFUSED || err == ENOTCONN)
			return ZELK_E_CONNECT;
		break;
	case GNUTLS_E_PULL_ERROR:
		if (err == ECONNREFUSED || err == ECONNRESET)
			return ZELK_E_CONNECT;
		break;
	case GNUTLS_E_PREMATURE_TERMINATION:
	case GNUTLS_E_UNEXPECTED_PACKET_LENGTH:
		if (err == EAGAIN)
			return ZELK_E_CONNECT;
		break;
	}
	return ZELK_E_HANDSHAKE;
}

// Waits until fd is ready one way: 1 ready, 0 timed out (or an error or hang-up alone), -1 the
// connection's abort check said stop. With a check the wait runs in slices, to look at it.
int handshake_wait(const zelk_tcp *tcp, int fd, bool write, int timeout)
{
	// Without an abort check there is nothing to look at in between, so one plain wait covers the
	// whole time.
	if (!tcp || !tcp->abort_check)
		return write ? zelk_ready_2_write(fd, timeout) : zelk_ready_2_read(fd, timeout);
	short events = write ? POLLOUT : POLLIN;
	// The time left is computed from the start and not summed up from slices, so waits cut short
	// by a signal do not lengthen the total.
	int64_t start = zelk_get_timemillis();
	for (;;) {
		// Asked before each slice, so a stop that was requested earlier is seen before any
		// waiting.
		if (tcp->abort_check(tcp->abort_ctx))
			return -1;
		int64_t slice = zelk_tcp_abort_slice_ms;
		// The last slice shrinks to what is left: with slices of 100 ms, a time-out of 250 waits
		// 100, 100 and 50. A time-out of 0 polls once without waiting, and a negative one runs
		// until the socket is ready or the check says stop.
		if (timeout >= 0)
			slice = std::clamp<int64_t>(timeout - (zelk_get_timemillis() - start), 0, slice);
		struct pollfd pfd = {fd, events, 0};
		int rc = poll(&pfd, 1, (int)slice);
		// Error or hang-up bits can wake poll without the wanted event; that gives 0, which
		// do_handshake reports as a time-out.
		if (rc > 0)
			return (pfd.revents & events) ? 1 : 0;
		if (rc < 0 && errno != EINTR)
			return 0;
		// One last look at the abort check, so a stop that arrives during the final slice is
		// reported as a stop and not as a time-out.
		if (timeout >= 0 && zelk_get_timemillis() - start >= timeout)
			return tcp->abort_check(tcp->abort_ctx) ? -1 : 0;
	}
}

// tcp, when given, lends its abort check to the waits.
int do_handshake(gnutls_session_t session, int fd, int timeout, const zelk_tcp *tcp = nullptr)
{
	// The client speaks first, so the socket has to be writable before the first step. The
	// time-out applies to each wait anew, not to the handshake as a whole.
	int ready = handshake_wait(tcp, fd, true, timeout);
	while (ready > 0) {
		int rc = gnutls_handshake(session);
		if (rc == 0) {
			zelk_debug_printf(
			        "TLS False Start: %s\n",
			        gnutls_session_get_flags(session) & GNUTLS_SFLAGS_FALSE_START ? "on" : "off");
			return 0;
		}
		if (gnutls_error_is_fatal(rc)) {
			// Saved before the debug call, which could change errno; the mapping depends on it.
			int err = errno;
			zelk_debug_printf("gnutls_handshake: (%d) %s (errno=%d)\n", rc, gnutls_strerror(rc),
			                  err);
			return map_handshake_error(rc, err);
		}
		// The error was not fatal, so the handshake continues. GnuTLS tells which way it stopped,
		// 1 for writing; waiting for the other direction could last until the time-out.
		ready = handshake_wait(tcp, fd, gnutls_record_get_direction(session) == 1, timeout);
	}
	if (ready < 0) {
		// as an aborted connect: this address failed, and the walk stops at its abort check
		zelk_debug_printf("Handshake aborted\n");
		return ZELK_E_CONNECT;
	}
	return ZELK_E_TIMEOUT;
}

// A silent server must not hold the thread: without a connect time-out the read time-out bounds
// each wait.
int handshake_timeout(const zelk_tcp *tcp)
{
	// With a connect time-out of 0 and a read time-out of 5000 each wait gets 5000 ms; with
	// neither set, -1 waits without limit.
	if (tcp->connect_timeout > 0)
		return tcp->connect_timeout;
	return tcp->timeout > 0 ? tcp->timeout : -1;
}

void offer_alpn(gnutls_session_t session, const char *setting)
{
	// The entries point into the setting's string with a length each, so nothing is copied or
	// ended with a NUL here. "h2,http/1.1" gives two entries of 2 and 8 bytes. Empty items, as in
	// "h2,,", are left out, and reading stops after 16 entries.
	gnutls_datum_t protocols[16];
	unsigned n = 0;
	for (const char *p = setting; n < 16;) {
		const char *end = strchrnul(p, ',');
		if (end > p) {
			zelk_debug_printf("ALPN offering %.*s\n", (int)(end - p), p);
			protocols[n].data = reinterpret_cast<unsigned char *>(const_cast<char *>(p));
			protocols[n++].size = (unsigned)(end - p);
		}
		if (!*end)
			break;
		p = end + 1;
	}
	if (n == 0)
		return;
	if (int rc = gnutls_alpn_set_protocols(session, protocols, n, 0))
		zelk_debug_printf("GnuTLS: Set ALPN: %s\n", gnutls_strerror(rc));
}

// ---- session details ----

// Local time in the locale's form; "[error]" when it cannot be converted.
struct time_text {
	char text[64];
	explicit time_text(time_t t)
	{
		struct tm tm;
		// the locale's own form is what people read here
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
		if (t == (time_t)-1 || !localtime_r(&t, &tm) || !strftime(text, sizeof(text), "%c", &tm))
			strcpy(text, "[error]");
#pragma GCC diagnostic pop
	}
};

// Like crt_holder, for an OCSP response: resp must be NULL again if its init failed.
struct ocsp_resp_holder {
	gnutls_ocsp_resp_t resp = nullptr;
	~ocsp_resp_holder()
	{
		if (resp)
			gnutls_ocsp_resp_deinit(resp);
	}
};

struct ocsp_req_holder {
	gnutls_ocsp_req_t req = nullptr;
	~ocsp_req_holder()
	{
		if (req)
			gnutls_ocsp_req_deinit(req);
	}
};

// The DER request for cert (SHA-1 CertID), with a non-critical nonce when one is given: 0, or
// non-zero. request->data is GnuTLS's, for gnutls_free.
int _generate_ocsp_data(gnutls_x509_crt_t cert, gnutls_x509_crt_t issuer, gnutls_datum_t *request,
                        const gnutls_datum_t *nonce)
{
	ocsp_req_holder h;
	// On failure the handle is set to NULL inside, so that the holder does not free it. Later
	// returns leave the clean-up to the holder.
	if (int rc = gnutls_ocsp_req_init(&h.req)) {
		h.req = nullptr;
		zelk_debug_printf("ocsp_req_init: %s", gnutls_strerror(rc));
		return rc;
	}
	if (int rc = gnutls_ocsp_req_add_cert(h.req, GNUTLS_DIG_SHA1, issuer, cert)) {
		zelk_debug_printf("ocsp_req_add_cert: %s", gnutls_strerror(rc));
		return rc;
	}
	if (nonce) {
		if (int rc = gnutls_ocsp_req_set_nonce(h.req, 0, nonce)) {
			zelk_debug_printf("ocsp_req_set_nonce: %s", gnutls_strerror(rc));
			return rc;
		}
	}
	if (int rc = gnutls_ocsp_req_export(h.req, request)) {
		zelk_debug_printf("ocsp_req_export: %s", gnutls_strerror(rc));
		return rc;
	}
	return 0;
}

// 1 good, 0 revoked, -1 an answer that cannot be used: any failure before the status is read
// counts as no answer, and so does an unknown status.
int check_ocsp_response(gnutls_x509_crt_t cert, gnutls_x509_crt_t issuer, const gnutls_datum_t *answer,
                        const gnutls_datum_t *nonce)
{
	// Taken once, so the date tests below all compare against the same moment.
	time_t now = time_hook.load()();
	ocsp_resp_holder h;
	if (int rc = gnutls_ocsp_resp_init(&h.resp)) {
		h.resp = nullptr;
		zelk_debug_printf("importing response: %s", gnutls_strerror(rc));
		return -1;
	}
	if (int rc = gnutls_ocsp_resp_import(h.resp, answer)) {
		zelk_debug_printf("importing response: %s", gnutls_strerror(rc));
		return -1;
	}
	// An answer about another certificate says nothing here, however well it is signed, so it is
	// dropped before its status is read.
	if (int rc = gnutls_ocsp_resp_check_crt(h.resp, 0, cert)) {
		if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
			zelk_debug_printf("got OCSP response with no data (ignoring)\n");
		else
			zelk_debug_printf("got OCSP response on an unrelated certificate (ignoring)\n");
		return -1;
	}
	// The return value tells whether the check ran, verify what it found. Any bit makes the answer
	// unusable; the table below only turns the bits into text for the debug log.
	unsigned verify = 0;
	if (int rc = gnutls_ocsp_resp_verify_direct(h.resp, issuer, &verify, 0)) {
		zelk_debug_printf("gnutls_ocsp_resp_verify_direct: %s", gnutls_strerror(rc));
		return -1;
	}
	if (verify) {
		static constexpr struct {
			unsigned bit;
			const char *text;
		} reasons[] = {
		        {GNUTLS_OCSP_VERIFY_SIGNER_NOT_FOUND, ", Signer cert not found"},
		        {GNUTLS_OCSP_VERIFY_SIGNER_KEYUSAGE_ERROR, ", Signer cert keyusage error"},
		        {GNUTLS_OCSP_VERIFY_UNTRUSTED_SIGNER, ", Signer cert is not trusted"},
		        {GNUTLS_OCSP_VERIFY_INSECURE_ALGORITHM, ", Insecure algorithm"},
		        {GNUTLS_OCSP_VERIFY_SIGNATURE_FAILURE, ", Signature failure"},
		        {GNUTLS_OCSP_VERIFY_CERT_NOT_ACTIVATED, ", Signer cert not yet activated"},
		        {GNUTLS_OCSP_VERIFY_CERT_EXPIRED, ", Signer cert expired"},
		};
		char line[256];
		// snprintf returns the length it wanted to write, so len can grow past the buffer. The
		// test in the loop then stops further appends, as sizeof(line) - len would wrap to a huge
		// size.
		size_t len = (size_t)snprintf(line, sizeof(line), "*** Verifying OCSP Response: Failure");
		for (auto &r : reasons)
			if ((verify & r.bit) && len < sizeof(line))
				len += (size_t)snprintf(line + len, sizeof(line) - len, "%s", r.text);
		zelk_debug_printf("%s\n", line);
		return -1;
	}
	unsigned status = 0;
	time_t this_update, next_update, revoked_at;
	if (int rc = gnutls_ocsp_resp_get_single(h.resp, 0, nullptr, nullptr, nullptr, nullptr, &status,
	                                         &this_update, &next_update, &revoked_at, nullptr);
	    rc < 0) {
		zelk_debug_printf("reading response: %s", gnutls_strerror(rc));
		return -1;
	}
	// Decided before the dates and the nonce are looked at: a signed statement of revocation
	// counts even when its next-update time has passed.
	if (status == GNUTLS_OCSP_CERT_REVOKED) {
		zelk_debug_printf("*** Certificate was revoked at %s", time_text(revoked_at).text);
		return 0;
	}
	zelk_debug_printf("*** OCSP issued time: %s\n", time_text(this_update).text);
	zelk_debug_printf("*** OCSP update time  : %s\n", time_text(next_update).text);
	if (status != GNUTLS_OCSP_CERT_GOOD) {
		// the responder does not know the certificate: no verdict
		zelk_debug_printf("*** OCSP status unknown (ignoring)\n");
		return -1;
	}
	// -1 means the responder named no next update. The age is then limited only if ocsp_date is
	// on: 259200 seconds are three days, so an answer issued exactly three days ago still counts
	// and one a second older does not.
	if (next_update == (time_t)-1) {
		if (on(ocsp_date) && now - this_update > 259200) {
			zelk_debug_printf("*** The OCSP response is old (was issued at: %s) ignoring",
			                  time_text(this_update).text);
			return -1;
		}
	} else if (next_update < now) {
		zelk_debug_printf("*** The OCSP response was issued at: %s", time_text(this_update).text);
		zelk_debug_printf("    but there is a newer issue at %s", time_text(next_update).text);
		return -1;
	}
	// Many responders serve answers signed in advance, which hold no nonce, so a missing one is
	// accepted. One that cannot be read makes the answer unusable, and one that differs does so
	// only when ocsp_nonce is on.
	if (nonce) {
		gnutls_datum_t got = {};
		int rc = gnutls_ocsp_resp_get_nonce(h.resp, nullptr, &got);
		if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
			zelk_debug_printf("*** The OCSP reply did not include the requested nonce.\n");
		else if (rc) {
			zelk_debug_printf("could not read response's nonce: %s\n", gnutls_strerror(rc));
			return -1;
		} else {
			// The sizes are compared first, so memcmp never reads past the shorter of the two.
			bool same = got.size == nonce->size && !memcmp(got.data, nonce->data, got.size);
			gnutls_free(got.data);
			if (on(ocsp_nonce) && !same) {
				zelk_debug_printf("nonce in the response doesn't match\n");
				return -1;
			}
		}
	}
	zelk_debug_printf("OCSP server flags certificate not revoked as of %s", time_text(this_update).text);
	return 1;
}

// The first OCSP URI of the certificate's Authority Information Access, or NULL (rc: GnuTLS's
// last result).
char *aia_ocsp_uri(gnutls_x509_crt_t crt, int &rc)
{
	// Entries are asked for by number until GnuTLS reports an error other than "another kind",
	// which includes running past the last entry. So the loop ends without knowing the count.
	for (unsigned seq = 0;; seq++) {
		gnutls_datum_t uri = {};
		rc = gnutls_x509_crt_get_authority_info_access(crt, seq, GNUTLS_IA_OCSP_URI, &uri, nullptr);
		if (rc == GNUTLS_E_UNKNOWN_ALGORITHM)
			continue; // an entry of another kind
		if (rc < 0)
			return nullptr;
		// GnuTLS gives a length and memory of its own; the copy is a C string that the caller
		// frees.
		char *copy = zelk_strmemdup(uri.data, uri.size);
		gnutls_free(uri.data);
		return copy;
	}
}

// 0 with the answer body in *answer (NULL when none came), else -1.
int send_ocsp_request(const char *server, gnutls_x509_crt_t cert, gnutls_x509_crt_t issuer,
                      zelk_buffer **answer, const gnutls_datum_t *nonce)
{
	*answer = nullptr;
	unique_ptr<char> url;
	if (server)
		url.reset(zelk_strdup(server));
	else {
		// The configured server comes first, then the certificate's own entry, then the issuer's.
		// rc holds the result of the last attempt, for the message.
		int rc = 0;
		url.reset(aia_ocsp_uri(cert, rc));
		if (!url)
			url.reset(aia_ocsp_uri(issuer, rc));
		if (!url) {
			zelk_debug_printf("Cannot find URL from issuer: %s\n", gnutls_strerror(rc));
			return -1;
		}
	}
	if (!url)
		return -1;
	zelk_iri *iri = zelk_iri_parse(url.get(), nullptr);
	if (!iri)
		return -1;
	gnutls_datum_t der = {};
	if (_generate_ocsp_data(cert, issuer, &der, nonce)) {
		zelk_iri_free(&iri);
		return -1;
	}
	// Stays -1 until a response was received. All ways from here lead through the clean-up at the
	// end.
	int result = -1;
	zelk_http_request *req = zelk_http_create_request(iri, "POST");
	zelk_http_connection *conn = nullptr;
	// A copy, because the request takes over the body's memory while der.data belongs to GnuTLS
	// and is freed with its own function.
	char *body = req ? static_cast<char *>(zelk_malloc(der.size)) : nullptr;
	if (body && !zelk_http_add_header(req, "Accept-Encoding", "identity") &&
	    !zelk_http_add_header(req, "Accept", "*/*") &&
	    !zelk_http_add_header(req, "Connection", "close") && zelk_http_open(&conn, iri) == 0) {
		memcpy(body, der.data, der.size);
		zelk_http_request_set_body(req, "application/ocsp-request", body, der.size);
		// The request owns it now; without this the clean-up below would free it a second time.
		body = nullptr;
		req->debug_skip_body = 1;
		// an answer is small: a longer one is no answer, not a reason to run out of memory
		zelk_http_request_set_body_limit(req, 65536);
		if (zelk_http_send_request(conn, req) == 0) {
			if (zelk_http_response *resp = zelk_http_get_response(conn)) {
				// A body whose length does not fit what was announced is left out. The result is
				// still 0, so the caller reports a missing response and not an unreachable server.
				if (!resp->length_inconsistent) {
					*answer = resp->body;
					// Ownership moves to the caller, so the pointer is cleared before the response
					// is freed.
					resp->body = nullptr;
				}
				zelk_http_free_response(&resp);
				result = 0;
			}
		}
	}
	zelk_free(body);
	zelk_http_close(&conn);
	zelk_http_free_request(&req);
	zelk_iri_free(&iri);
	gnutls_free(der.data);
	return result;
}

// 1 good, 0 revoked, -1 no usable answer.
int cert_verify_ocsp(gnutls_x509_crt_t cert, gnutls_x509_crt_t issuer)
{
	// A fresh random value for each query, to tell this query's answer from an older one. It lives
	// on the stack and is needed until the response has been checked.
	unsigned char bytes[23];
	if (int rc = gnutls_rnd(GNUTLS_RND_NONCE, bytes, sizeof(bytes))) {
		zelk_debug_printf("gnutls_rnd: %s", gnutls_strerror(rc));
		return -1;
	}
	gnutls_datum_t nonce = {bytes, sizeof(bytes)};
	zelk_buffer *answer = nullptr;
	// Set around the request alone. An https responder makes this thread enter verify_chain again;
	// there the flag switches off further queries, while chain, name and pins are still checked.
	in_ocsp_query = true;
	int rc = send_ocsp_request(config.ocsp_server, cert, issuer, &answer, &nonce);
	in_ocsp_query = false;
	if (rc) {
		zelk_debug_printf("Cannot contact OCSP server\n");
		return -1;
	}
	if (!answer) {
		zelk_debug_printf("Missing response from OCSP server\n");
		return -1;
	}
	// Only borrows the buffer's bytes, so the buffer is freed after the check.
	gnutls_datum_t a = {reinterpret_cast<unsigned char *>(answer->data), (unsigned)answer->length};
	rc = check_ocsp_response(cert, issuer, &a, &nonce);
	zelk_buffer_free(&answer);
	return rc;
}

struct hex_text {
	// Sized for the longest input used, the 64 bytes of the issuer's unique ID: 128 digits and the
	// final NUL. Zero bytes of input are how the callers print a value they could not get.
	char text[2 * 64 + 1];
	hex_text(const unsigned char *data, size_t n) { zelk_memtohex(data, n, text, sizeof(text)); }
};

void print_certificates(gnutls_session_t session)
{
	unsigned n = 0;
	const gnutls_datum_t *chain = gnutls_certificate_get_peers(session, &n);
	// A certificate that cannot be read is skipped; this is output only and decides nothing.
	for (unsigned i = 0; chain && i < n; i++) {
		int type = gnutls_certificate_type_get(session);
		if (type != GNUTLS_CRT_X509) {
			zelk_info_printf(_("  Unknown certificate type %d\n"), type);
			continue;
		}
		crt_holder cert;
		if (gnutls_x509_crt_init(&cert.crt)) {
			cert.crt = nullptr;
			continue;
		}
		if (gnutls_x509_crt_import(cert.crt, &chain[i], GNUTLS_X509_FMT_DER))
			continue;
		zelk_info_printf(_("Certificate info [%u]:\n"), i);
		zelk_info_printf(_("  Valid since: %s\n"),
		                 time_text(gnutls_x509_crt_get_activation_time(cert.crt)).text);
		zelk_info_printf(_("  Expires: %s\n"),
		                 time_text(gnutls_x509_crt_get_expiration_time(cert.crt)).text);

		unsigned char digest[16];
		// Goes in as the room available and comes back as the bytes used. The later calls reuse
		// the variable, so it is set again before each.
		size_t size = sizeof(digest);
		if (gnutls_fingerprint(GNUTLS_DIG_MD5, &chain[i], digest, &size))
			size = 0;
		zelk_info_printf(_("  Fingerprint: %s\n"), hex_text(digest, size).text);

		unsigned char serial[40];
		size = sizeof(serial);
		if (gnutls_x509_crt_get_serial(cert.crt, serial, &size))
			size = 0;
		zelk_info_printf(_("  Serial number: %s\n"), hex_text(serial, size).text);

		unsigned bits = 0;
		int algo = gnutls_x509_crt_get_pk_algorithm(cert.crt, &bits);
		// A negative algorithm is an error code and not one to look up, so it is shown as
		// "Unknown".
		const char *name =
		        algo > 0 ? gnutls_pk_algorithm_get_name((gnutls_pk_algorithm_t)algo) : nullptr;
		const char *level = gnutls_sec_param_get_name(
		        gnutls_pk_bits_to_sec_param((gnutls_pk_algorithm_t)algo, bits));
		zelk_info_printf(_("  Public key: %s, %s (%u bits)\n"), name ? name : "Unknown",
		                 level ? level : "", bits);
		zelk_info_printf(_("  Version: #%d\n"), gnutls_x509_crt_get_version(cert.crt));

		// A name that does not fit makes GnuTLS return an error, and an empty text is printed in
		// its place, not a cut-off one.
		char text[128];
		size = sizeof(text);
		if (gnutls_x509_crt_get_dn(cert.crt, text, &size))
			*text = 0;
		zelk_info_printf(_("  DN: %s\n"), text);
		size = sizeof(text);
		if (gnutls_x509_crt_get_issuer_dn(cert.crt, text, &size))
			*text = 0;
		zelk_info_printf(_("  Issuer's DN: %s\n"), text);
		size = sizeof(text);
		if (gnutls_x509_crt_get_issuer_dn_oid(cert.crt, 0, text, &size))
			*text = 0;
		zelk_info_printf(_("  Issuer's OID: %s\n"), text);
		// a bit string, not text
		unsigned char uid[64];
		size = sizeof(uid);
		if (gnutls_x509_crt_get_issuer_unique_id(cert.crt, reinterpret_cast<char *>(uid), &size))
			size = 0;
		zelk_info_printf(_("  Issuer's UID: %s\n"), hex_text(uid, size).text);
	}
}

void print_session_info(gnutls_session_t session)
{
	zelk_info_printf("----\n");
	// Signed on purpose: the switch below also handles -1, which is outside the enumeration.
	int auth = gnutls_auth_get_type(session);
	switch (auth) {
	case GNUTLS_CRD_CERTIFICATE: print_certificates(session); break;
	case GNUTLS_CRD_ANON: zelk_info_printf(_("Anonymous authentication.\n")); break;
	case GNUTLS_CRD_SRP:
		zelk_info_printf(_("SRP session with username %s\n"),
		                 gnutls_srp_server_get_username(session));
		break;
	case GNUTLS_CRD_PSK:
		if (const char *hint = gnutls_psk_client_get_hint(session))
			zelk_info_printf(_("PSK authentication. PSK hint '%s'\n"), hint);
		if (const char *user = gnutls_psk_server_get_username(session))
			zelk_info_printf(_("PSK authentication. Connected as '%s'\n"), user);
		break;
	case GNUTLS_CRD_IA: zelk_info_printf(_("TLS/IA session\n")); break;
	case -1: zelk_info_printf(_("Transport authentication failure\n")); break;
	default: zelk_info_printf(_("Unsupported credential type %d.\n"), auth); break;
	}
	zelk_info_printf("----\n");

	gnutls_kx_algorithm_t kx = gnutls_kx_get(session);
	switch (kx) {
	case GNUTLS_KX_DHE_DSS:
	case GNUTLS_KX_DHE_RSA:
	case GNUTLS_KX_ANON_DH:
	case GNUTLS_KX_DHE_PSK:
		zelk_info_printf(_("Ephemeral DH using prime of %d bits\n"),
		                 gnutls_dh_get_prime_bits(session));
		break;
	case GNUTLS_KX_ECDHE_RSA:
	case GNUTLS_KX_ECDHE_ECDSA:
	case GNUTLS_KX_ANON_ECDH:
	case GNUTLS_KX_ECDHE_PSK: {
		const char *curve = gnutls_ecc_curve_get_name(gnutls_ecc_curve_get(session));
		zelk_info_printf(_("Ephemeral ECDH using curve %s\n"), curve ? curve : "");
		break;
	}
	default: break;
	}
	// GnuTLS returns NULL for values it has no name for, and passing that to %s is undefined.
	auto text = [](const char *s) { return s ? s : ""; };
	zelk_info_printf(_("Key Exchange: %s\n"), text(gnutls_kx_get_name(kx)));
	zelk_info_printf(_("Protocol: %s\n"),
	                 text(gnutls_protocol_get_name(gnutls_protocol_get_version(session))));
	zelk_info_printf(_("Certificate Type: %s\n"),
	                 text(gnutls_certificate_type_get_name(gnutls_certificate_type_get(session))));
	zelk_info_printf(_("Cipher: %s\n"), text(gnutls_cipher_get_name(gnutls_cipher_get(session))));
	zelk_info_printf(_("MAC: %s\n"), text(gnutls_mac_get_name(gnutls_mac_get(session))));
	zelk_info_printf("----\n");
}

int session_fd(gnutls_session_t session)
{
	// Gives back the socket that zelk_ssl_open stored in the session, so reads, writes and the
	// close need only the session pointer.
	return gnutls_transport_get_int(session);
}

} // namespace

// ---- settings ----

void zelk_ssl_set_config_string(int key, const char *value)
{
	// Just the pointer is stored, so the string has to outlive its use. The protocol, CA,
	// certificate, key and CRL settings take effect in zelk_ssl_init; changed afterwards they do
	// not reload anything. The ALPN list is read anew for each session.
	switch (key) {
	case ZELK_SSL_SECURE_PROTOCOL: config.secure_protocol = value; break;
	case ZELK_SSL_CA_DIRECTORY: config.ca_directory = value; break;
	case ZELK_SSL_CA_CERTIFICATE: config.ca_cert = value; break;
	case ZELK_SSL_CERTIFICATE: config.cert = value; break;
	case ZELK_SSL_PRIVATE_KEY: config.key = value; break;
	case ZELK_SSL_CRL_FILE: config.crl_file = value; break;
	case ZELK_SSL_OCSP_SERVER: config.ocsp_server = value; break;
	case ZELK_SSL_ALPN: config.alpn = value; break;
	default: zelk_error_printf(_("Unknown config key %d (or value must not be a string)\n"), key);
	}
}

void zelk_ssl_set_config_object(int key, void *value)
{
	// The object stays the caller's and is cast back without any check when used, so each key must
	// get the matching database type. NULL turns the feature off.
	switch (key) {
	case ZELK_SSL_OCSP_CACHE: config.ocsp_cert_cache = value; break;
	case ZELK_SSL_SESSION_CACHE: config.session_cache = value; break;
	case ZELK_SSL_HPKP_CACHE: config.hpkp_cache = value; break;
	default: zelk_error_printf(_("Unknown config key %d (or value must not be an object)\n"), key);
	}
}

void zelk_ssl_set_config_int(int key, int value)
{
	uint8_t bit = 0;
	switch (key) {
	// The three types are numbers and not switches, so they are stored and the function returns
	// before the flag code at the end.
	case ZELK_SSL_CA_CERTIFICATE_TYPE: config.ca_type = (uint8_t)value; return;
	case ZELK_SSL_CERTIFICATE_TYPE: config.cert_type = (uint8_t)value; return;
	case ZELK_SSL_PRIVATE_KEY_TYPE: config.key_type = (uint8_t)value; return;
	case ZELK_SSL_CHECK_CERTIFICATE: bit = check_certificate; break;
	case ZELK_SSL_PRINT_CERT_ERRORS: bit = print_cert_errors; break;
	case ZELK_SSL_CHECK_HOSTNAME: bit = check_hostname; break;
	case ZELK_SSL_PRINT_INFO: bit = print_info; break;
	case ZELK_SSL_OCSP: bit = ocsp; break;
	case ZELK_SSL_OCSP_DATE: bit = ocsp_date; break;
	case ZELK_SSL_OCSP_STAPLING: bit = ocsp_stapling; break;
	case ZELK_SSL_OCSP_NONCE:
		// the whole value counts here, not its low byte
		config.flags = value ? config.flags | ocsp_nonce : config.flags & ~ocsp_nonce;
		return;
	case ZELK_SSL_FLAG_24: config.flag_24 = (uint8_t)value != 0; return;
	default:
		zelk_error_printf(_("Unknown config key %d (or value must not be an integer)\n"), key);
		return;
	}
	// Only the low byte decides: 1 sets the bit, and 256, whose low byte is 0, clears it as 0
	// does.
	config.flags = (uint8_t)value ? config.flags | bit : config.flags & ~bit;
}

// ---- set-up ----

void zelk_ssl_init(void)
{
	// Must come before the lock, since it creates the mutex.
	module_init();
	zelk_thread_mutex_lock(mutex);
	// Tested under the lock, so that of several threads opening their first session at once one
	// does the work and the others wait and find it done.
	if (init.load() == 0) {
		zelk_debug_printf("GnuTLS init\n");
		gnutls_global_init();
		if (gnutls_certificate_allocate_credentials(&credentials) == 0) {
			// From here on each full handshake with these credentials runs verify_chain before any
			// application data is exchanged.
			gnutls_certificate_set_verify_function(credentials, verify_certificate_callback);
			load_trust();
		} else
			credentials = nullptr;
		set_priorities();
		// Stored last: a thread in zelk_ssl_open that sees 1 skips the lock and uses the results
		// directly. It is also set when parts of the set-up failed, so those are not tried again
		// until after zelk_ssl_deinit.
		init.store(1, std::memory_order_release);
		zelk_debug_printf("GnuTLS init done\n");
	}
	zelk_thread_mutex_unlock(mutex);
}

void zelk_ssl_deinit(void)
{
	module_init();
	zelk_thread_mutex_lock(mutex);
	// One call undoes the set-up, however many times zelk_ssl_init was called. Open sessions still
	// refer to the credentials, so they have to be closed before.
	if (init.load() == 1) {
		if (credentials)
			gnutls_certificate_free_credentials(credentials);
		if (priority_cache)
			gnutls_priority_deinit(priority_cache);
		credentials = nullptr;
		priority_cache = nullptr;
		gnutls_global_deinit();
	}
	if (init.load() > 0)
		init.fetch_sub(1);
	zelk_thread_mutex_unlock(mutex);
}

const char *zelk_ssl_default_cert_dir(void)
{
	module_init();
	// The string belongs to this module and is replaced when the path hooks are set, so callers
	// should not hold on to it.
	return ssl_default_certdir_path;
}

const char *zelk_ssl_default_ca_bundle_path(void)
{
	module_init();
	// the bundle is a file: a directory of that name (as on Debian) is no bundle
	struct stat st;
	if (!ssl_default_certbundle_path || stat(ssl_default_certbundle_path, &st) || !S_ISREG(st.st_mode))
		return nullptr;
	return ssl_default_certbundle_path;
}

void zelk_ssl_set_path_hooks(zelk_ssl_access_function access_fn, zelk_ssl_getenv_function getenv_fn)
{
	module_init();
	// NULL for either function brings back the platform's own. Both paths are computed anew at
	// once, but a trust store that is already loaded does not change.
	access_hook = access_fn ? access_fn : access;
	getenv_hook = getenv_fn ? getenv_fn : platform_getenv;
	compute_default_paths();
}

void zelk_ssl_set_stats_callback_tls(zelk_tls_stats_callback fn, void *ctx)
{
	tls_stats_callback = fn;
	tls_stats_ctx = ctx;
}

void zelk_ssl_set_stats_callback_ocsp(zelk_ocsp_stats_callback fn, void *ctx)
{
	ocsp_stats_callback = fn;
	ocsp_stats_ctx = ctx;
}

// ---- sessions ----

int zelk_ssl_open(zelk_tcp *tcp)
{
	if (!tcp)
		return ZELK_E_INVALID_VALUE;
	// a wait on no socket would never end
	if (tcp->sockfd < 0)
		return ZELK_E_CONNECT;
	auto *ctx = static_cast<session_context *>(zelk_calloc(1, sizeof(session_context)));
	if (!ctx)
		return ZELK_E_NO_MEMORY;
	// Set-up on first use; callers need not call zelk_ssl_init themselves, but settings have to be
	// made before the first session.
	if (init.load(std::memory_order_acquire) == 0)
		zelk_ssl_init();

	// no SIGPIPE from a peer that reset the connection
	unsigned flags = GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_POST_HANDSHAKE_AUTH | GNUTLS_AUTO_REAUTH |
	                 GNUTLS_NO_SIGNAL;
	if (tcp->tls_false_start) {
		flags |= GNUTLS_ENABLE_FALSE_START;
		zelk_debug_printf("TLS False Start requested\n");
	}
	gnutls_session_t session;
	if (gnutls_init(&session, flags)) {
		free_context(ctx);
		return ZELK_E_NO_MEMORY;
	}

	if (int rc = gnutls_priority_set(session, priority_cache))
		zelk_error_printf(_("GnuTLS: Failed to set priorities: %s\n"), gnutls_strerror(rc));
	// Compatibility mode gives up some strictness to get along with more servers, so it is used
	// only where the protocol choice was left to "auto".
	if (config.secure_protocol && !zelk_strcasecmp_ascii(config.secure_protocol, "auto"))
		gnutls_session_enable_compatibility_mode(session);

	const char *hostname = tcp->ssl_hostname;
	// an address is no server name (RFC 6066), but the certificate is still checked against it
	if (hostname && !zelk_ip_is_family(hostname, ZELK_NET_FAMILY_IPV4) &&
	    !zelk_ip_is_family(hostname, ZELK_NET_FAMILY_IPV6)) {
		gnutls_server_name_set(session, GNUTLS_NAME_DNS, hostname, strlen(hostname));
		zelk_debug_printf("SNI %s\n", hostname);
	}
	// Credentials can be NULL if their allocation failed during set-up; the session then goes
	// ahead without them.
	if (credentials)
		gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);

	ctx->port = tcp->remote_port;
	if (hostname) {
		// A copy of its own, as the context is used by reads long after this call and the
		// connection's string may change. On failure nothing has been attached to tcp yet, so both
		// objects are freed here.
		if (!(ctx->hostname = zelk_strdup(hostname))) {
			gnutls_deinit(session);
			free_context(ctx);
			return ZELK_E_NO_MEMORY;
		}
		// a host whose chain was found good lately needs no status
		ctx->host_valid = zelk_ocsp_hostname_is_valid(ocsp_cache(), hostname) == 1;
		if (!ctx->host_valid) {
			if (int rc = gnutls_ocsp_status_request_enable_client(session, nullptr, 0, nullptr))
				zelk_error_printf("GnuTLS: %s\n", gnutls_strerror(rc));
			else {
				zelk_debug_printf("OCSP stapling requested for %s\n", hostname);
				ctx->stapling_requested = true;
			}
		}
	}

	if (config.alpn)
		offer_alpn(session, config.alpn);

	tcp->ssl_session = session;
	// Has to happen before the handshake: the verify callback finds the host name and the stapling
	// state through this pointer.
	gnutls_session_set_ptr(session, ctx);
	gnutls_transport_set_int(session, tcp->sockfd);

	auto cache = static_cast<const zelk_tls_session_db *>(config.session_cache);
	void *data;
	size_t size;
	// Resumption data must be set before the handshake starts. If GnuTLS refuses it the error is
	// reported and a full handshake follows.
	if (cache && zelk_tls_session_get(cache, hostname, &data, &size) == 0) {
		zelk_debug_printf("found cached session data for %s\n", hostname);
		if (int err = gnutls_session_set_data(session, data, size))
			zelk_error_printf(_("GnuTLS: Failed to set session data: %s\n"),
			                  gnutls_strerror(err));
		zelk_free(data);
	}

	zelk_tls_stats_data stats = {};
	stats.hostname = tcp->ssl_hostname;
	// Remains -1 in the report when the handshake fails.
	stats.version = -1;
	stats.tfo = tcp->tcp_fastopen;
	// Read once, so that the start time and the final report depend on the same callback even if
	// the setting changes in between.
	zelk_tls_stats_callback cb = tls_stats_callback;
	int64_t start = cb ? zelk_get_timemillis() : 0;

	int rc = do_handshake(session, tcp->sockfd, handshake_timeout(tcp), tcp);
	// GnuTLS verifies the peer on a full handshake only. A resumed session carries the chain of
	// the handshake it came from: it gets the same checks here, before any data goes out. One
	// that carries no chain fails them, so a session never passes unchecked.
	if (rc == 0 && gnutls_session_is_resumed(session) && on(check_certificate) &&
	    verify_certificate_callback(session)) {
		rc = ZELK_E_CERTIFICATE;
		// the server may have a new certificate by now: the next connection asks for it
		zelk_tls_session_db_add(static_cast<zelk_tls_session_db *>(config.session_cache),
		                        zelk_tls_session_new(hostname, 0, nullptr, 0));
	}
	if (cb) {
		stats.duration_ms = zelk_get_timemillis() - start;
		stats.false_start = (gnutls_session_get_flags(session) & GNUTLS_SFLAGS_FALSE_START) != 0;
	}

	// Declared out here because stats points to its text until the callback has run. GnuTLS's
	// protocol name has a length but no final NUL, hence the copy. It is freed on return, so the
	// callback must not keep the pointer.
	unique_ptr<char> alpn_copy;
	if (config.alpn) {
		gnutls_datum_t proto;
		if (int err = gnutls_alpn_get_selected_protocol(session, &proto)) {
			zelk_debug_printf("GnuTLS: Get ALPN: %s\n", gnutls_strerror(err));
			// only a completed handshake can lack a protocol, or one the server ended because
			// it speaks none of those offered; any other failure keeps its error
			bool refused =
			        rc != 0 && gnutls_alert_get(session) == GNUTLS_A_NO_APPLICATION_PROTOCOL;
			// Without an agreed protocol the connection falls back to HTTP/1.1, if that was
			// offered. With the setting "h2" alone there is nothing to fall back to, so even a
			// completed handshake becomes ZELK_E_CONNECT; with "h2,http/1.1" it goes on.
			if ((rc == 0 || refused) && !strstr(config.alpn, "http/1.1"))
				rc = ZELK_E_CONNECT;
		} else {
			zelk_debug_printf("ALPN: Server accepted protocol '%.*s'\n", (int)proto.size,
			                  reinterpret_cast<const char *>(proto.data));
			if (cb) {
				alpn_copy.reset(static_cast<char *>(zelk_malloc(proto.size + 1)));
				if (alpn_copy) {
					memcpy(alpn_copy.get(), proto.data, proto.size);
					alpn_copy.get()[proto.size] = 0;
				}
				stats.alpn_protocol = alpn_copy.get();
			}
			if (proto.size >= 2 && !memcmp(proto.data, "h2", 2)) {
				tcp->protocol = ZELK_PROTOCOL_HTTP_2;
				stats.http_protocol = ZELK_PROTOCOL_HTTP_2;
			}
		}
	}

	if (on(print_info))
		print_session_info(session);

	if (rc == 0) {
		stats.resumed = gnutls_session_is_resumed(session) != 0;
		if (cb) {
			stats.version = gnutls_protocol_get_version(session);
			unsigned n = 0;
			gnutls_certificate_get_peers(session, &n);
			stats.cert_chain_size = (int)n;
		}
		zelk_debug_printf("Handshake completed%s\n", stats.resumed ? " (resumed session)" : "");
		// Only a checked chain and name are stored: a run with the checks off must not hand
		// later runs a session that nothing ever checked.
		if (!stats.resumed && config.session_cache && ctx->hostname && on(check_certificate) &&
		    on(check_hostname)) {
			// with False Start, and under TLS 1.3 before its ticket came, the data is taken at
			// a read
			if (tcp->tls_false_start || ticket_pending(session))
				ctx->session_data_pending = true;
			else
				store_session_data(session, ctx->hostname, false);
		}
	}

	// Called for failed handshakes as well, and before the session is torn down.
	if (cb)
		cb(&stats, tls_stats_ctx);
	// Copied out before the failure path frees the context, so the pin result is known to the
	// caller even when the handshake was refused.
	tcp->hpkp = ctx->hpkp;

	if (rc) {
		if (rc == ZELK_E_TIMEOUT)
			zelk_debug_printf("Handshake timed out\n");
		free_context(ctx);
		gnutls_deinit(session);
		// It was set before the handshake; cleared here so that a later close does not use the
		// freed session.
		tcp->ssl_session = nullptr;
		return rc;
	}
	return 0;
}

void zelk_ssl_close(void **session)
{
	if (!session || !*session)
		return;
	auto s = static_cast<gnutls_session_t>(*session);
	// Fetched while the session exists, for the waits in the loop.
	int fd = session_fd(s);
	// a peer that takes nothing must not hold the close: retry only while the socket drains
	int64_t until = zelk_get_timemillis() + 1000;
	int rc;
	// Sends the close-notify without waiting for the peer's. The deadline covers all retries
	// together: if the first wait took 300 ms, the next gets at most 700.
	while ((rc = gnutls_bye(s, GNUTLS_SHUT_WR)) == GNUTLS_E_INTERRUPTED || rc == GNUTLS_E_AGAIN) {
		int64_t left = until - zelk_get_timemillis();
		if (left <= 0 || !zelk_ready_2_write(fd, (int)left))
			break;
	}
	if (rc < 0)
		zelk_debug_printf("TLS shutdown failed: %s\n", gnutls_strerror(rc));
	// Read before gnutls_deinit, as the pointer is kept inside the session.
	auto *ctx = static_cast<session_context *>(gnutls_session_get_ptr(s));
	gnutls_deinit(s);
	*session = nullptr;
	free_context(ctx);
}

ssize_t zelk_ssl_read_timeout(void *session, char *buf, size_t count, int timeout)
{
	if (!session)
		return -1;
	auto s = static_cast<gnutls_session_t>(session);
	// Results: above 0 the bytes read, 0 for a time-out or the end of the stream, -1 for an error.
	// zelk_ssl_stream_ended tells the two meanings of 0 apart.
	auto *ctx = static_cast<session_context *>(gnutls_session_get_ptr(s));
	int fd = session_fd(s);
	ssize_t n;
	// Data that GnuTLS has already decrypted no longer shows on the socket, so waiting for
	// readability first could block although bytes are there.
	bool wait = gnutls_record_check_pending(s) == 0, want_write = false;
	for (;;) {
		if (wait && !(want_write ? zelk_ready_2_write(fd, timeout) : zelk_ready_2_read(fd, timeout)))
			return 0;
		n = gnutls_record_recv(s, buf, count);
		// Tried after each receive, because that is where GnuTLS processes a TLS 1.3 ticket. The
		// bit is cleared only when the data was stored; otherwise the next read tries again.
		if (ctx && ctx->session_data_pending && config.session_cache && !ticket_pending(s) &&
		    store_session_data(s, ctx->hostname, true)) {
			zelk_debug_printf("Got delayed session data\n");
			ctx->session_data_pending = false;
		}
		// The peer asked for a new handshake. If it succeeds the read is retried as if nothing had
		// come; if it fails n keeps its error and the caller gets -1.
		if (n == GNUTLS_E_REHANDSHAKE) {
			zelk_debug_printf("*** REHANDSHAKE while reading\n");
			if (do_handshake(s, fd, timeout) == 0)
				n = GNUTLS_E_AGAIN;
		}
		if (n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED)
			break;
		// a renegotiation that GnuTLS runs itself answers "again" before its first step, with
		// nothing to wait for: one more call at once, then wait the way GnuTLS went
		want_write = gnutls_record_get_direction(s) == 1;
		// Alternates: after a wait that brought only "again" the next receive runs at once, and if
		// that says "again" too, the loop waits, in the direction GnuTLS named. Data already held
		// by GnuTLS also skips the wait.
		wait = !wait && gnutls_record_check_pending(s) == 0;
	}

	if (n == 0 && ctx)
		ctx->closed_in_order = true;
	if (n <= 0)
		return n < 0 ? -1 : 0;
	// records GnuTLS holds already cost no system call: take them while there is room
	size_t total = (size_t)n;
	// Example: with count 10, a first receive of 4 and 20 bytes pending, this takes 6 more and
	// stops at 10. Whatever ends the loop, the bytes gathered so far are returned.
	while (total < count && gnutls_record_check_pending(s) > 0) {
		n = gnutls_record_recv(s, buf + total, count - total);
		if (n == 0 && ctx)
			ctx->closed_in_order = true;
		if (n <= 0)
			break;
		total += (size_t)n;
	}
	return (ssize_t)total;
}

ssize_t zelk_ssl_write_timeout(void *session, const char *buf, size_t count, int timeout)
{
	if (!session)
		return -1;
	auto s = static_cast<gnutls_session_t>(session);
	int fd = session_fd(s);
	for (;;) {
		if (!zelk_ready_2_write(fd, timeout))
			return 0;
		// May take fewer bytes than count, since a record has a size limit; the caller sends the
		// rest with further calls.
		ssize_t n = gnutls_record_send(s, buf, count);
		if (n >= 0)
			return n;
		// 0 means nothing was accepted for now, the same as the time-out above. GnuTLS may hold
		// the started record, so the retry has to pass the same data.
		if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
			return 0;
		if (n != GNUTLS_E_REHANDSHAKE)
			return -1;
		zelk_debug_printf("*** REHANDSHAKE while writing\n");
		// After a completed handshake the loop waits and sends the same data again, as none of it
		// was taken.
		if (do_handshake(s, fd, timeout))
			return -1;
	}
}

int zelk_ssl_stream_ended(void *session)
{
	if (!session)
		return 0;
	auto *ctx = static_cast<session_context *>(
	        gnutls_session_get_ptr(static_cast<gnutls_session_t>(session)));
	// True only after a read has met the peer's close-notify. A connection that was simply cut off
	// gives an error or a time-out instead and stays 0 here, which lets a caller detect a
	// shortened body.
	return ctx && ctx->closed_in_order;
}

void zelk_ssl_set_ocsp_time_hook(zelk_ssl_time_function fn)
{
	// Replaces the clock for the age tests of OCSP answers and the expiry times written to the
	// cache; NULL restores the system's.
	time_hook = fn ? fn : platform_time;
}

namespace
{
bool import_pem(crt_holder &c, const char *pem)
{
	gnutls_datum_t d = {reinterpret_cast<unsigned char *>(const_cast<char *>(pem)),
	                    (unsigned)strlen(pem)};
	// The holder is left NULL if init fails. If only the import fails, the empty certificate stays
	// in the holder and is freed with it.
	if (gnutls_x509_crt_init(&c.crt)) {
		c.crt = nullptr;
		return false;
	}
	return gnutls_x509_crt_import(c.crt, &d, GNUTLS_X509_FMT_PEM) == 0;
}
} // namespace

int zelk_ssl_generate_ocsp_request(const char *cert_pem, const char *issuer_pem, const void *nonce,
                                   size_t nonce_size, zelk_buffer *out)
{
	crt_holder cert, issuer;
	if (!import_pem(cert, cert_pem) || !import_pem(issuer, issuer_pem))
		return -1;
	// The cast only fits GnuTLS's non-const type. A NULL nonce is passed on as "no nonce", not as
	// an empty one.
	gnutls_datum_t n = {static_cast<unsigned char *>(const_cast<void *>(nonce)), (unsigned)nonce_size};
	gnutls_datum_t der = {};
	if (_generate_ocsp_data(cert.crt, issuer.crt, &der, nonce ? &n : nullptr))
		return -1;
	// Appends to out and leaves what it held before. Comparing the count with the size catches a
	// buffer that could not grow.
	size_t added = zelk_buffer_memcat(out, der.data, der.size);
	gnutls_free(der.data);
	return added == der.size ? 0 : -1;
}

int zelk_ssl_check_ocsp_response(const char *cert_pem, const char *issuer_pem, const void *answer,
                                 size_t answer_size, const void *nonce, size_t nonce_size)
{
	crt_holder cert, issuer;
	if (!import_pem(cert, cert_pem) || !import_pem(issuer, issuer_pem))
		return -1;
	gnutls_datum_t a = {static_cast<unsigned char *>(const_cast<void *>(answer)), (unsigned)answer_size};
	gnutls_datum_t n = {static_cast<unsigned char *>(const_cast<void *>(nonce)), (unsigned)nonce_size};
	// Returns check_ocsp_response's 1, 0 or -1. A PEM text that cannot be read gives -1 as well,
	// so it looks the same as an unusable answer.
	return check_ocsp_response(cert.crt, issuer.crt, &a, nonce ? &n : nullptr);
}

int zelk_ssl_verify_session(void *session)
{
	// Runs the same check as the handshake on the session's current chain. With certificate
	// checking switched off it returns 0 for any session; a NULL session gives -1.
	return session ? verify_certificate_callback(static_cast<gnutls_session_t>(session)) : -1;
}
