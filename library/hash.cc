// Message digests through GnuTLS, file range digests and digests of formatted texts.
#include "private.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zelk;

// Holds one GnuTLS hash handle. zelk_hash_init allocates it, and zelk_hash_deinit finishes the
// handle and frees the block, so each successful init needs one deinit, on error paths too.
struct zelk_hash_context_st {
	gnutls_hash_hd_t handle;
};

namespace
{

// Indexed by the library's digest number.
constexpr std::array<gnutls_digest_algorithm_t, 9> algorithms = {
        GNUTLS_DIG_UNKNOWN, GNUTLS_DIG_MD5,    GNUTLS_DIG_SHA1,   GNUTLS_DIG_RMD160, GNUTLS_DIG_MD2,
        GNUTLS_DIG_SHA256,  GNUTLS_DIG_SHA384, GNUTLS_DIG_SHA512, GNUTLS_DIG_SHA224,
};

constexpr size_t max_digest_len = 256;

// Guards the table index, since an enum argument can carry any number. ZELK_DIGEST_UNKNOWN is not
// singled out here; check_type does that.
bool valid(zelk_digest_algorithm type)
{
	return type >= 0 && (size_t)type < algorithms.size();
}

// GnuTLS builds may name a digest yet refuse it (RIPEMD-160) or report no length for it and
// produce nothing (MD2), so each is tried once and the verdict kept: 0 untried, 1 yes, 2 no.
std::array<std::atomic<unsigned char>, 9> provided;

bool is_provided(zelk_digest_algorithm type)
{
	// Relaxed order is enough because the verdict is a lone byte that publishes no other data. Two
	// threads that both see 0 simply run the same trial twice.
	unsigned char verdict = provided[type].load(std::memory_order_relaxed);
	if (!verdict) {
		// a one-shot digest, since a refused gnutls_hash_init leaks its handle
		gnutls_digest_algorithm_t alg = algorithms[type];
		unsigned char digest[max_digest_len];
		size_t len = gnutls_hash_get_len(alg);
		// The length is tested before the trial call because that call writes into the 256-byte
		// buffer. A length of 0, a length above 256 and a failing digest all give verdict 2.
		verdict =
		        len > 0 && len <= max_digest_len && gnutls_hash_fast(alg, "", 0, digest) == 0 ? 1 : 2;
		provided[type].store(verdict, std::memory_order_relaxed);
	}
	return verdict == 1;
}

// The checks shared by the one-shot and the incremental digest.
int check_type(zelk_digest_algorithm type)
{
	// The range test has to come first: is_provided uses the type as an index without checking it.
	if (!valid(type))
		return ZELK_E_INVALID_VALUE;
	if (type == ZELK_DIGEST_UNKNOWN)
		return ZELK_E_UNSUPPORTED;
	if (!is_provided(type))
		return ZELK_E_GENERAL;
	return 0;
}

struct digest_name {
	const char *name;
	zelk_digest_algorithm type;
};

// zelk_hash_get_algorithm picks the table by the first letter alone. A name that starts with "s"
// must therefore be listed here and any other name in other_names, or it is never found.
constexpr digest_name sha_names[] = {
        {"sha-1", ZELK_DIGEST_SHA1},     {"sha1", ZELK_DIGEST_SHA1},      {"sha-256", ZELK_DIGEST_SHA256},
        {"sha256", ZELK_DIGEST_SHA256},  {"sha-384", ZELK_DIGEST_SHA384}, {"sha384", ZELK_DIGEST_SHA384},
        {"sha-512", ZELK_DIGEST_SHA512}, {"sha512", ZELK_DIGEST_SHA512},  {"sha-224", ZELK_DIGEST_SHA224},
        {"sha224", ZELK_DIGEST_SHA224},
};
constexpr digest_name other_names[] = {
        {"md5", ZELK_DIGEST_MD5},
        {"md2", ZELK_DIGEST_MD2},
        {"rmd160", ZELK_DIGEST_RMD160},
};

template <size_t N> zelk_digest_algorithm find_name(const digest_name (&names)[N], const char *name)
{
	for (const auto &n : names)
		if (!zelk_strcasecmp_ascii(n.name, name))
			return n.type;
	return ZELK_DIGEST_UNKNOWN;
}

} // namespace

// A null name and an unmatched one both print an error and give ZELK_DIGEST_UNKNOWN. Letter case
// does not matter: "SHA-256" selects sha_names by its "S" and matches "sha-256" there.
zelk_digest_algorithm zelk_hash_get_algorithm(const char *name)
{
	zelk_digest_algorithm type = ZELK_DIGEST_UNKNOWN;
	if (name)
		type = (*name == 's' || *name == 'S') ? find_name(sha_names, name)
		                                      : find_name(other_names, name);
	if (type == ZELK_DIGEST_UNKNOWN)
		zelk_error_printf(_("Unknown hash type '%s'\n"), name ? name : "(null)");
	return type;
}

// Returns 0 for every type check_type rejects, so 0 also tells a caller that the digest cannot be
// used.
size_t zelk_hash_get_len(zelk_digest_algorithm type)
{
	if (check_type(type))
		return 0;
	return gnutls_hash_get_len(algorithms[type]);
}

// The digest buffer has no size argument; it must hold at least zelk_hash_get_len(type) bytes.
int zelk_hash_fast(zelk_digest_algorithm type, const void *data, size_t n, void *digest)
{
	if (int rc = check_type(type))
		return rc;
	if (gnutls_hash_fast(algorithms[type], data, n, digest))
		return ZELK_E_GENERAL;
	return 0;
}

int zelk_hash_init(zelk_hash_context *ctx, zelk_digest_algorithm type)
{
	if (!ctx)
		return ZELK_E_INVALID_VALUE;
	*ctx = nullptr;
	if (int rc = check_type(type))
		return rc;
	// The holder owns the block until release() hands it to the caller, so a refused
	// gnutls_hash_init does not leak it and *ctx stays null.
	unique_ptr<zelk_hash_context_st> holder(
	        (zelk_hash_context_st *)zelk_malloc(sizeof(zelk_hash_context_st)));
	if (!holder)
		return ZELK_E_NO_MEMORY;
	if (gnutls_hash_init(&holder->handle, algorithms[type]))
		return ZELK_E_GENERAL;
	*ctx = holder.release();
	return 0;
}

int zelk_hash(zelk_hash_context ctx, const void *data, size_t n)
{
	if (!ctx)
		return ZELK_E_INVALID_VALUE;
	if (gnutls_hash(ctx->handle, data, n))
		return ZELK_E_GENERAL;
	return 0;
}

// Ends the context whether or not the result is wanted: zelk_hash_file_fd passes a null digest to
// drop a hash it gives up on.
int zelk_hash_deinit(zelk_hash_context *ctx, void *digest)
{
	if (!ctx || !*ctx)
		return ZELK_E_INVALID_VALUE;
	gnutls_hash_deinit((*ctx)->handle, digest);
	xfree(*ctx);
	return 0;
}

// Hashes a range of an open file in blocks and writes the digest as hex text. The text is emptied
// first, so with a nonzero hex_size each failure leaves an empty string. The descriptor stays open
// and belongs to the caller.
int zelk_hash_file_fd(const char *hash_name, int fd, char *hex, size_t hex_size, off_t offset, off_t length)
{
	if (hex_size)
		*hex = 0;

	struct stat st;
	if (fd == -1 || fstat(fd, &st))
		return ZELK_E_IO;
	if (length == 0)
		length = st.st_size;
	// Written as a subtraction so that offset + length is never computed and cannot overflow; the
	// earlier test keeps the difference from being negative. In a 1000-byte file, offset 400
	// accepts length 600 and refuses 601.
	if (offset < 0 || length < 0 || offset > st.st_size || length > st.st_size - offset)
		return ZELK_E_INVALID_VALUE;

	zelk_debug_printf("%s hashing pos %llu, length %llu...\n", hash_name, (unsigned long long)offset,
	                  (unsigned long long)length);

	zelk_digest_algorithm type = zelk_hash_get_algorithm(hash_name);
	if (type == ZELK_DIGEST_UNKNOWN)
		return ZELK_E_GENERAL;
	// A type that GnuTLS does not provide gives length 0 and passes the next test; zelk_hash_init
	// then rejects it through the same check_type.
	size_t digest_len = zelk_hash_get_len(type);
	if (digest_len > max_digest_len) {
		zelk_error_printf(_("%s: Unexpected hash len %zu > %zu\n"), "zelk_hash_file_fd", digest_len,
		                  max_digest_len);
		return ZELK_E_GENERAL;
	}

	zelk_hash_context ctx;
	if (int rc = zelk_hash_init(&ctx, type)) {
		zelk_error_printf(_("%s: Hash init failed for type '%s': %s\n"), "zelk_hash_file_fd",
		                  hash_name, zelk_strerror(rc));
		return rc;
	}

	// pread leaves the descriptor's position alone, so callers may share it.
	char block[65536];
	off_t left = length;
	bool read_failed = false;
	while (left > 0) {
		// Caps each read at the block size: 100000 bytes are read as 65536 and then 34464, if no
		// read comes back short. Short reads are fine, as offset and left advance by what was
		// really read.
		size_t want = left < (off_t)sizeof(block) ? (size_t)left : sizeof(block);
		ssize_t got = pread(fd, block, want, offset);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0) {
			read_failed = got < 0;
			break;
		}
		if (int rc = zelk_hash(ctx, block, (size_t)got)) {
			zelk_error_printf(_("%s: Hash update failed: %s\n"), "zelk_hash_file_fd",
			                  zelk_strerror(rc));
			zelk_hash_deinit(&ctx, nullptr);
			return rc;
		}
		offset += got;
		left -= got;
	}

	unsigned char digest[max_digest_len];
	// The context is finished before read_failed is looked at, so that a read error frees it as
	// well.
	if (int rc = zelk_hash_deinit(&ctx, digest)) {
		zelk_error_printf(_("%s: Hash finalization failed: %s\n"), "zelk_hash_file_fd",
		                  zelk_strerror(rc));
		return rc;
	}
	if (read_failed) {
		zelk_error_printf(_("%s: Failed to read %llu bytes\n"), "zelk_hash_file_fd",
		                  (unsigned long long)left);
		return ZELK_E_IO;
	}

	zelk_memtohex(digest, digest_len, hex, hex_size);
	return 0;
}

int zelk_hash_file_offset(const char *hash_name, const char *file_name, char *hex, size_t hex_size,
                          off_t offset, off_t length)
{
	// Emptied here too, because a failed open returns before zelk_hash_file_fd could do it.
	if (hex_size)
		*hex = 0;
	int fd = file_name ? open(file_name, O_RDONLY | O_CLOEXEC) : -1;
	if (fd == -1)
		return ZELK_E_OPEN_FILE;
	int rc = zelk_hash_file_fd(hash_name, fd, hex, hex_size, offset, length);
	close(fd);
	return rc;
}

int zelk_hash_file(const char *hash_name, const char *file_name, char *hex, size_t hex_size)
{
	return zelk_hash_file_offset(hash_name, file_name, hex, hex_size, 0, 0);
}

// Has no return value: on failure the caller sees only the empty string left in hex.
void zelk_hash_printf_hex(zelk_digest_algorithm type, char *hex, size_t hex_size, const char *fmt, ...)
{
	if (hex_size)
		*hex = 0;

	char storage[1024];
	zelk_buffer text;
	zelk_buffer_init(&text, storage, sizeof(storage));
	scope_exit release([&text] { zelk_buffer_deinit(&text); });
	va_list args;
	va_start(args, fmt);
	zelk_buffer_vprintf(&text, fmt, args);
	va_end(args);
	// Stops here because a text that could not be stored in full would give a digest of something
	// else.
	if (text.alloc_failed)
		return;

	// Every digest of the table fits the stack buffer; the heap path keeps longer ones safe.
	size_t digest_len = zelk_hash_get_len(type);
	unsigned char local[max_digest_len];
	// Declared outside the branch so that the block lives until the hex text has been written.
	unique_ptr<unsigned char> heap;
	unsigned char *digest = local;
	if (digest_len > sizeof(local)) {
		heap.reset((unsigned char *)zelk_malloc(digest_len));
		if (!heap) {
			zelk_error_printf(_("%s: Failed to malloc %zu bytes\n"), "zelk_hash_printf_hex",
			                  digest_len);
			return;
		}
		digest = heap.get();
	}

	if (int rc = zelk_hash_fast(type, text.data, text.length, digest)) {
		zelk_error_printf(_("Failed to hash (%d)\n"), rc);
		return;
	}
	zelk_memtohex(digest, digest_len, hex, hex_size);
}
