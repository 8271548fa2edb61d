// Digests, file range digests and text digests.
#include "failmalloc.h"
#include "tempdir.h"

#include <zelk.h>

#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{

// Shared by the tests below. Text piles up here, so a check for an exact message needs a clear
// just before the call, while a check at the end of a test covers all its calls since the last
// clear.
std::string logged;
void capture(const char *text, size_t len)
{
	logged.append(text, len);
}

// Routes the error logger into `logged` for the length of one test and then takes the function out
// again, so `capture` does not stay installed after the test ends.
class HashTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		logged.clear();
		zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), capture);
	}
	void TearDown() override { zelk_logger_set_func(zelk_get_logger(ZELK_LOGGER_ERROR), nullptr); }
};

// Needs n to be at most 256, for 512 hex digits and the terminator. The result stops at the first
// NUL in the buffer.
std::string hex(const unsigned char *p, size_t n)
{
	char out[2 * 256 + 1];
	zelk_memtohex(p, n, out, sizeof(out));
	return out;
}

// Gives the expected value for the file and text tests, so they compare those calls with
// zelk_hash_fast, which is itself held to literal digests in the known answers test.
std::string digest_of(zelk_digest_algorithm type, const std::string &data)
{
	unsigned char d[256];
	EXPECT_EQ(zelk_hash_fast(type, data.data(), data.size(), d), 0);
	return hex(d, zelk_hash_get_len(type));
}

// Exactly 15625 blocks of 64 bytes, so for SHA-1 and SHA-256 the padding takes a further block of
// its own.
const std::string million_a(1000000, 'a');
const std::string digits80 =
        "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
// 56 bytes, or 448 bits. With the padding byte and the 8-byte length that makes 65, one more than
// a 64-byte block, so the padding of SHA-1 and SHA-256 spills into a second block.
const std::string abc448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// One of `data` and `literal` is set and the other is null. The long inputs are pointed to, so
// several algorithms share one string.
struct vector_case {
	zelk_digest_algorithm type;
	const std::string *data;
	const char *literal;
	const char *hex;
	// A literal is copied into one string per thread that all cases share, so the reference holds
	// until the next call for a case with a literal. Use one case at a time.
	const std::string &input() const
	{
		static thread_local std::string s;
		return data ? *data : (s = literal);
	}
};

const vector_case vectors[] = {
        {ZELK_DIGEST_MD5, nullptr, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {ZELK_DIGEST_MD5, nullptr, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {ZELK_DIGEST_MD5, nullptr, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {ZELK_DIGEST_MD5, &digits80, nullptr, "57edf4a22be3c955ac49da2e2107b67a"},
        {ZELK_DIGEST_SHA1, nullptr, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {ZELK_DIGEST_SHA1, &abc448, nullptr, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {ZELK_DIGEST_SHA1, &million_a, nullptr, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {ZELK_DIGEST_SHA224, nullptr, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {ZELK_DIGEST_SHA256, nullptr, "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {ZELK_DIGEST_SHA256, &abc448, nullptr,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {ZELK_DIGEST_SHA256, &million_a, nullptr,
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {ZELK_DIGEST_SHA384, nullptr, "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {ZELK_DIGEST_SHA512, nullptr, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
        // digests some crypto builds leave out
        {ZELK_DIGEST_MD2, nullptr, "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
        {ZELK_DIGEST_RMD160, nullptr, "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
};

// Case is ignored and the SHA names may carry a hyphen, but near misses count as unknown: "sha256
// " with its trailing space is not trimmed.
TEST_F(HashTest, AlgorithmNames)
{
	struct {
		const char *name;
		zelk_digest_algorithm type;
	} cases[] = {
	        {"md5", ZELK_DIGEST_MD5},        {"MD5", ZELK_DIGEST_MD5},
	        {"sha-1", ZELK_DIGEST_SHA1},     {"SHA1", ZELK_DIGEST_SHA1},
	        {"rmd160", ZELK_DIGEST_RMD160},  {"Md2", ZELK_DIGEST_MD2},
	        {"SHA-256", ZELK_DIGEST_SHA256}, {"Sha256", ZELK_DIGEST_SHA256},
	        {"sha-384", ZELK_DIGEST_SHA384}, {"sha384", ZELK_DIGEST_SHA384},
	        {"SHA-512", ZELK_DIGEST_SHA512}, {"sha512", ZELK_DIGEST_SHA512},
	        {"sha-224", ZELK_DIGEST_SHA224}, {"sha224", ZELK_DIGEST_SHA224},
	        {"sha-3", ZELK_DIGEST_UNKNOWN},  {"ripemd160", ZELK_DIGEST_UNKNOWN},
	        {"", ZELK_DIGEST_UNKNOWN},       {"sha256 ", ZELK_DIGEST_UNKNOWN},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		logged.clear();
		EXPECT_EQ(zelk_hash_get_algorithm(c.name), c.type);
		// Relies on ZELK_DIGEST_UNKNOWN being zero: a known name must log nothing, an unknown one
		// exactly this line with the name as it was given.
		EXPECT_EQ(logged, c.type ? "" : "Unknown hash type '" + std::string(c.name) + "'\n");
	}
	EXPECT_EQ(zelk_hash_get_algorithm(nullptr), ZELK_DIGEST_UNKNOWN);
}

TEST_F(HashTest, KnownAnswersOneShotInPiecesAndFormatted)
{
	for (const auto &v : vectors) {
		const std::string &in = v.input();
		SCOPED_TRACE(std::to_string(v.type) + " " + in.substr(0, 20));
		unsigned char d[256];
		char text_hex[257];
		// A length of zero marks an algorithm that this build cannot compute. Such a vector checks
		// the failure path instead of its digest.
		size_t len = zelk_hash_get_len(v.type);
		if (len == 0) {
			// a digest the crypto library lacks fails everywhere
			EXPECT_EQ(zelk_hash_fast(v.type, in.data(), in.size(), d), ZELK_E_GENERAL);
			// Starts as a non-null pointer, so the null found afterwards must have been written by
			// the failing init.
			zelk_hash_context ctx = (zelk_hash_context)&d;
			EXPECT_EQ(zelk_hash_init(&ctx, v.type), ZELK_E_GENERAL);
			EXPECT_EQ(ctx, nullptr);
			logged.clear();
			zelk_hash_printf_hex(v.type, text_hex, sizeof(text_hex), "%s", in.c_str());
			EXPECT_STREQ(text_hex, "");
			EXPECT_EQ(logged, "Failed to hash (-1)\n");
			// Drops the expected message, since the check after the loop wants an empty log.
			logged.clear();
			continue;
		}
		// Catches a mistyped table entry before its digest is compared.
		ASSERT_EQ(len * 2, strlen(v.hex));

		ASSERT_EQ(zelk_hash_fast(v.type, in.data(), in.size(), d), 0);
		EXPECT_EQ(hex(d, len), v.hex);

		// The sizes fall well below, just around and far above a 64-byte block, so the context has
		// to carry partial blocks from one call to the next.
		for (size_t piece : {1, 7, 63, 64, 65, 4099}) {
			SCOPED_TRACE(piece);
			// Spares the million-byte input the small pieces; size 1 alone would take a million
			// calls per algorithm.
			if (piece < 64 && in.size() > 1000)
				continue;
			zelk_hash_context ctx;
			ASSERT_EQ(zelk_hash_init(&ctx, v.type), 0);
			// An empty input makes no call at all, so init followed directly by deinit must give
			// the digest of the empty message.
			for (size_t pos = 0; pos < in.size(); pos += piece)
				ASSERT_EQ(zelk_hash(ctx, in.data() + pos, std::min(piece, in.size() - pos)),
				          0);
			// Wipes the digest of the previous round, which would otherwise pass for a result that
			// deinit failed to write.
			memset(d, 0, sizeof(d));
			ASSERT_EQ(zelk_hash_deinit(&ctx, d), 0);
			EXPECT_EQ(ctx, nullptr);
			EXPECT_EQ(hex(d, len), v.hex);
		}

		zelk_hash_printf_hex(v.type, text_hex, sizeof(text_hex), "%s", in.c_str());
		EXPECT_STREQ(text_hex, v.hex);
	}
	EXPECT_EQ(logged, "");
}

TEST_F(HashTest, InvalidNumbers)
{
	struct {
		// Held as int so the table can carry numbers outside the enum. ZELK_DIGEST_UNKNOWN has an
		// error code of its own, apart from numbers that name no algorithm.
		int type, rc;
	} cases[] = {
	        {ZELK_DIGEST_UNKNOWN, ZELK_E_UNSUPPORTED},
	        {9, ZELK_E_INVALID_VALUE},
	        {-1, ZELK_E_INVALID_VALUE},
	        {INT_MIN, ZELK_E_INVALID_VALUE},
	        {INT_MAX, ZELK_E_INVALID_VALUE},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.type);
		auto type = (zelk_digest_algorithm)c.type;
		unsigned char d[256];
		EXPECT_EQ(zelk_hash_get_len(type), 0u);
		EXPECT_EQ(zelk_hash_fast(type, "x", 1, d), c.rc);
		zelk_hash_context ctx = (zelk_hash_context)&d;
		EXPECT_EQ(zelk_hash_init(&ctx, type), c.rc);
		EXPECT_EQ(ctx, nullptr);

		// The old text must be gone after the failure, so a caller that ignores the log still sees
		// an empty string and not stale data.
		char text_hex[8] = "junk";
		logged.clear();
		zelk_hash_printf_hex(type, text_hex, sizeof(text_hex), "x");
		EXPECT_STREQ(text_hex, "");
		EXPECT_EQ(logged, "Failed to hash (" + std::to_string(c.rc) + ")\n");
	}
	zelk_hash_context ctx = nullptr;
	EXPECT_EQ(zelk_hash(nullptr, "x", 1), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_hash_deinit(&ctx, nullptr), ZELK_E_INVALID_VALUE);
}

// Two outcomes are allowed: a context that works and gives the right digest, or ZELK_E_NO_MEMORY
// with a null context.
TEST_F(HashTest, InitSurvivesFailingAllocations)
{
	zelk_test::for_each_failing_allocation([](long) {
		// Left unset on purpose: init has to store null itself when it fails.
		zelk_hash_context ctx;
		int rc = zelk_hash_init(&ctx, ZELK_DIGEST_SHA256);
		if (rc == 0) {
			ASSERT_EQ(zelk_hash(ctx, "abc", 3), 0);
			unsigned char d[32];
			ASSERT_EQ(zelk_hash_deinit(&ctx, d), 0);
			EXPECT_EQ(hex(d, 32),
			          "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
		} else {
			EXPECT_EQ(rc, ZELK_E_NO_MEMORY);
			EXPECT_EQ(ctx, nullptr);
		}
	});
}

class FileHashTest : public HashTest
{
      protected:
	zelk_test::temp_dir dir;
	std::string content;
	std::string path;
	int fd = -1;

	// Builds 3 * 65536 + 1234 = 197842 bytes. The i >> 9 term shifts the pattern, so each byte
	// differs by 128 from the one 65536 further on and a read from the neighbouring block changes
	// the digest.
	void SetUp() override
	{
		HashTest::SetUp();
		// spans several read blocks, with an odd tail
		for (size_t i = 0; content.size() < 3 * 65536 + 1234; i++)
			content += (char)(i * 131 + (i >> 9));
		path = dir.write("data", content);
		fd = open(path.c_str(), O_RDONLY);
		// If this fails, the test body is skipped but TearDown still runs; close then gets -1 and
		// merely returns an error.
		ASSERT_GE(fd, 0);
	}
	void TearDown() override
	{
		close(fd);
		HashTest::TearDown();
	}
};

// The range comes from the arguments alone: the descriptor's own position must neither affect the
// digest nor be moved by the call.
TEST_F(FileHashTest, RangesWhateverThePosition)
{
	struct {
		// Length 0 stands for the whole file. The range 65530+70000 starts 6 bytes before one
		// 65536 boundary and ends at 135530, beyond the next at 131072, so it touches three
		// blocks.
		off_t offset, length;
	} ranges[] = {
	        {0, 0}, {65536, 10}, {65530, 70000}, {1, 65536}, {(off_t)content.size() - 1, 1}, {0, 1},
	};
	for (const char *name : {"sha256", "SHA-1", "md5"}) {
		zelk_digest_algorithm type = zelk_hash_get_algorithm(name);
		for (const auto &r : ranges) {
			SCOPED_TRACE(std::string(name) + " " + std::to_string(r.offset) + "+" +
			             std::to_string(r.length));
			size_t n = r.length ? (size_t)r.length : content.size();
			std::string expected = digest_of(type, content.substr((size_t)r.offset, n));
			// twice, and with the descriptor left somewhere else
			for (off_t pos : {(off_t)0, (off_t)12345}) {
				ASSERT_EQ(lseek(fd, pos, SEEK_SET), pos);
				// Room for the 128 hex digits of a 64-byte digest and the terminator.
				char out[129];
				ASSERT_EQ(zelk_hash_file_fd(name, fd, out, sizeof(out), r.offset, r.length),
				          0);
				EXPECT_EQ(out, expected);
				EXPECT_EQ(lseek(fd, 0, SEEK_CUR), pos);
			}
		}
	}

	char out[129];
	ASSERT_EQ(zelk_hash_file("sha-256", path.c_str(), out, sizeof(out)), 0);
	EXPECT_EQ(out, digest_of(ZELK_DIGEST_SHA256, content));
	ASSERT_EQ(zelk_hash_file_offset("md5", path.c_str(), out, sizeof(out), 65536, 10), 0);
	EXPECT_EQ(out, digest_of(ZELK_DIGEST_MD5, content.substr(65536, 10)));

	// cut to the room given
	ASSERT_EQ(zelk_hash_file_fd("md5", fd, out, 9, 0, 0), 0);
	// Nine bytes of room hold eight digits and the terminator, and the call still reports success.
	EXPECT_EQ(out, digest_of(ZELK_DIGEST_MD5, content).substr(0, 8));

	std::string empty = dir.write("empty", "");
	ASSERT_EQ(zelk_hash_file("md5", empty.c_str(), out, sizeof(out)), 0);
	EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
	EXPECT_EQ(logged, "");
}

// The small file has 120 bytes. Offset 100 with length 50 would end at 150; offset 1 with length 0
// asks for all 120 bytes from there and ends at 121, so both are refused.
TEST_F(FileHashTest, Failures)
{
	std::string small = dir.write("small", std::string(120, 'x'));
	int small_fd = open(small.c_str(), O_RDONLY);
	ASSERT_GE(small_fd, 0);
	int dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
	ASSERT_GE(dir_fd, 0);

	struct {
		const char *what, *name;
		int fd;
		off_t offset, length;
		int rc;
		// Compared in full. An empty string means the caller learns of the failure from the return
		// code alone.
		const char *message;
	} cases[] = {
	        {"beyond the end", "sha256", small_fd, 100, 50, ZELK_E_INVALID_VALUE, ""},
	        {"offset with the whole size", "sha256", small_fd, 1, 0, ZELK_E_INVALID_VALUE, ""},
	        {"offset past the end", "sha256", small_fd, 121, 0, ZELK_E_INVALID_VALUE, ""},
	        {"negative offset", "sha256", small_fd, -1, 10, ZELK_E_INVALID_VALUE, ""},
	        {"no descriptor", "sha256", -1, 0, 0, ZELK_E_IO, ""},
	        {"closed descriptor", "sha256", 1 << 20, 0, 0, ZELK_E_IO, ""},
	        {"unknown name", "sha-3", small_fd, 0, 0, ZELK_E_GENERAL, "Unknown hash type 'sha-3'\n"},
	        // a directory has a size but cannot be read
	        {"read fails", "md5", dir_fd, 0, 1, ZELK_E_IO, "zelk_hash_file_fd: Failed to read 1 bytes\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		logged.clear();
		char out[129] = "junk";
		EXPECT_EQ(zelk_hash_file_fd(c.name, c.fd, out, sizeof(out), c.offset, c.length), c.rc);
		EXPECT_STREQ(out, "");
		EXPECT_EQ(logged, c.message);
	}

	if (zelk_hash_get_len(ZELK_DIGEST_MD2) == 0) {
		logged.clear();
		char out[129];
		EXPECT_EQ(zelk_hash_file_fd("md2", small_fd, out, sizeof(out), 0, 0), ZELK_E_GENERAL);
		// Searching backwards from position 0 matches only at the start, so this tests the prefix
		// and leaves the reason after it open.
		EXPECT_EQ(logged.rfind("zelk_hash_file_fd: Hash init failed for type 'md2': ", 0), 0u)
		        << logged;
	}

	// a file that cannot be opened is an error, not an empty success
	char out[129] = "junk";
	EXPECT_EQ(zelk_hash_file("md5", dir.file("missing").c_str(), out, sizeof(out)), ZELK_E_OPEN_FILE);
	EXPECT_STREQ(out, "");
	// The call before has emptied the buffer, so it is filled again to show that this one clears
	// it too.
	strcpy(out, "junk");
	EXPECT_EQ(zelk_hash_file_offset("md5", nullptr, out, sizeof(out), 0, 0), ZELK_E_OPEN_FILE);
	EXPECT_STREQ(out, "");

	close(dir_fd);
	close(small_fd);
}

TEST_F(HashTest, FormattedText)
{
	char out[129];
	zelk_hash_printf_hex(ZELK_DIGEST_MD5, out, sizeof(out), "%s:%s:%d", "Mufasa", "realm", 42);
	EXPECT_EQ(out, digest_of(ZELK_DIGEST_MD5, "Mufasa:realm:42"));

	// longer than the formatting buffer on the stack
	std::string big(5000, 'q');
	zelk_hash_printf_hex(ZELK_DIGEST_SHA256, out, sizeof(out), "%s", big.c_str());
	EXPECT_EQ(out, digest_of(ZELK_DIGEST_SHA256, big));

	zelk_test::for_each_failing_allocation([&big](long) {
		char hex_out[129] = "junk";
		zelk_hash_printf_hex(ZELK_DIGEST_SHA1, hex_out, sizeof(hex_out), "%s", big.c_str());
		// A failed allocation may leave the output empty, but text that is there must be the
		// digest of the whole input, not of a shortened one. The untouched "junk" would fail here
		// as well.
		if (*hex_out) {
			EXPECT_EQ(hex_out, digest_of(ZELK_DIGEST_SHA1, big));
		}
	});
	// Covers the failing runs too: running out of memory while formatting logs no error.
	EXPECT_EQ(logged, "");
}

} // namespace
