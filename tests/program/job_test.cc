// Jobs and the validation of downloaded files against Metalink descriptions, on real files.
#include "job.h"

#include "blacklist.h"
#include "log_capture.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using zelk_test::log_capture;
using zelk_test::temp_dir;

// Int64_t keeps products such as 3 * MiB in the 64-bit type that sizes and positions use
// throughout.
constexpr int64_t MiB = 1024 * 1024;

// The described file: a pattern that differs from piece to piece.
std::string content(int64_t n)
{
	// A shorter result is a prefix of a longer one, because each byte depends only on its index.
	// That is what lets content(130) on disk stand for the first 130 bytes of a described file of
	// 250.
	std::string s((size_t)n, 0);
	// Within a block of 1000 the letters repeat every 26 bytes, and i / 1000 shifts the pattern
	// from block to block. Pieces of 100 start on different letters: 'a' at 0, 'y' at 100 (700 %
	// 26 = 24) and 'w' at 200 (1400 % 26 = 22), so their digests differ as well.
	for (int64_t i = 0; i < n; i++)
		s[(size_t)i] = (char)('a' + (i * 7 + i / 1000) % 26);
	return s;
}

std::string sha256_hex(const std::string &data)
{
	// A SHA-256 digest has 32 bytes, which makes 64 hex digits plus the terminating NUL in the
	// buffer below.
	unsigned char digest[32];
	EXPECT_EQ(zelk_hash_fast(ZELK_DIGEST_SHA256, data.data(), data.size(), digest), 0);
	char hex[65];
	zelk_memtohex(digest, sizeof digest, hex, sizeof hex);
	return hex;
}

std::string upper(std::string s)
{
	// The cast to unsigned char matters because toupper is undefined for negative values other
	// than EOF.
	for (char &c : s)
		c = (char)toupper((unsigned char)c);
	return s;
}

zelk_metalink_hash make_hash(const char *type, const std::string &hex)
{
	// Value initialisation zeroes what the bounded copies leave untouched, so two records made
	// from the same input are alike.
	zelk_metalink_hash h{};
	zelk_strlcpy(h.type, type, sizeof h.type);
	zelk_strlcpy(h.hash_hex, hex.c_str(), sizeof h.hash_hex);
	return h;
}

// Appends a bytewise copy of the record and creates the vector on first use. A list that gets no
// record therefore stays null instead of empty, which is how the "nothing described" rows look to
// the job. The copy is shallow: a pointer inside the record is shared, not duplicated. It returns
// void because ASSERT_GE needs that, and a failure there leaves only this helper, not the calling
// test.
template <class T> void add_record(zelk_vector **v, const T &record)
{
	if (!*v)
		*v = zelk_vector_create(4, nullptr);
	ASSERT_GE(zelk_vector_add_memdup(*v, &record, sizeof record), 0);
}

// How a digest relates to the described bytes. NONE leaves the record empty, GOOD and UPPER differ
// only in hex case, BAD is a well-formed SHA-256 of other data, and UNKNOWN names a type for which
// the rows expect no checksum to be computed.
enum digest_kind { NONE, GOOD, UPPER, BAD, UNKNOWN };

struct piece_spec {
	int64_t length;
	digest_kind digest;
};

// The id is the one-based number of the described piece, not the index in the list. With 130 of
// 250 bytes present, the first part is the rest of piece 2, (130, 70, id 2), followed by (200, 50,
// id 3).
struct expected_part {
	int64_t position, length;
	int id;
	// Comparing whole vectors of parts with EXPECT_EQ relies on this operator, so order and count
	// matter too.
	bool operator==(const expected_part &) const = default;
};

// Makes GoogleTest print readable parts when the lists differ. It has to stay in the namespace of
// expected_part to be found.
std::ostream &operator<<(std::ostream &os, const expected_part &p)
{
	return os << "(" << p.position << ", " << p.length << ", id " << p.id << ")";
}

// Both are negative so that they cannot collide with a real size, and the test writes a regular
// file only for sizes from 0 up.
constexpr int64_t MISSING = -1, DIRECTORY = -2;

// In the table, result 1 means the file is accepted, 0 means that parts remain to be downloaded,
// and -1 means failure. Only rows with result 0 expect parts.
struct validation_case {
	const char *name;
	int64_t file_size;              // bytes on disk, MISSING or DIRECTORY
	int64_t corrupt_at;             // one byte changed there, -1 for none
	int64_t size;                   // described size
	std::vector<piece_spec> pieces; // each piece's digest is of the described bytes
	digest_kind whole;              // the one whole-file digest
	int result;
	std::vector<expected_part> parts;
	const char *info;   // exact; {} stands for the file name
	const char *error;  // contained; {} stands for the file name
	int64_t size_after; // bytes on disk afterwards; -1 not checked
};

// A null text gives an empty string. The search starts from the front again after each
// replacement, so the name itself must not contain "{}".
std::string with_name(const char *text, const std::string &name)
{
	std::string s = text ? text : "";
	for (size_t at; (at = s.find("{}")) != std::string::npos;)
		s.replace(at, 2, name);
	return s;
}

// The length is the nominal one and is not cut at the described size: three pieces of 100 for a
// size of 250 leave the last one reaching past the end.
std::vector<piece_spec> pieces_of(int n, int64_t length, digest_kind digest)
{
	return std::vector<piece_spec>((size_t)n, piece_spec{length, digest});
}

// Corruption is located by piece: a changed byte at 1.5 MiB lies in the second of three 1 MiB
// pieces, so only (MiB, MiB, id 2) is requeued. Pieces without length take up an id but no space,
// which is why lengths 0, -5, 100, 100, 100 yield parts with ids 3, 4 and 5. New rows need names
// that remain unique once punctuation and spaces have become underscores.
const validation_case validation_cases[] = {
        // the five edge cases the design names
        {"whole digest matches",
         3 * MiB,
         -1,
         3 * MiB,
         pieces_of(3, MiB, GOOD),
         GOOD,
         1,
         {},
         "Checksum OK for '{}'\n",
         nullptr,
         3 * MiB},
        {"second piece corrupt",
         3 * MiB,
         MiB + MiB / 2,
         3 * MiB,
         pieces_of(3, MiB, GOOD),
         GOOD,
         0,
         {{MiB, MiB, 2}},
         "Bad checksum for '{}'\nPiece 2/3 not OK - requeuing\n",
         nullptr,
         3 * MiB},
        {"partial file continued",
         130,
         -1,
         250,
         pieces_of(3, 100, NONE),
         NONE,
         0,
         {{130, 70, 2}, {200, 50, 3}},
         "",
         nullptr,
         130},
        {"longer file truncated", 300, -1, 250, pieces_of(3, 100, NONE), NONE, 1, {}, "", nullptr, 250},
        {"no pieces: the whole digest is one piece",
         250,
         10,
         250,
         {},
         GOOD,
         0,
         {{0, 250, 1}},
         "Bad checksum for '{}'\nPiece 1/1 not OK - requeuing\n",
         nullptr,
         250},
        // hex case
        {"upper-case whole digest",
         250,
         -1,
         250,
         pieces_of(3, 100, NONE),
         UPPER,
         1,
         {},
         "Checksum OK for '{}'\n",
         nullptr,
         250},
        {"upper-case piece digests", 250, -1, 250, pieces_of(3, 100, UPPER), NONE, 1, {}, "", nullptr, 250},
        // a whole-file digest that fails while every piece matches lists nothing
        {"whole digest fails, pieces match",
         250,
         -1,
         250,
         pieces_of(3, 100, GOOD),
         BAD,
         -1,
         {},
         "Bad checksum for '{}'\n",
         "'{}'",
         250},
        // pieces that end short of the size
        {"pieces end short of the size",
         200,
         -1,
         250,
         pieces_of(2, 100, GOOD),
         NONE,
         -1,
         {},
         "",
         "'{}'",
         200},
        // more pieces than the size, and pieces of no length, never give empty parts
        {"more pieces than the size",
         MISSING,
         -1,
         250,
         pieces_of(5, 100, NONE),
         NONE,
         0,
         {{0, 100, 1}, {100, 100, 2}, {200, 50, 3}},
         "",
         nullptr,
         -1},
        {"pieces of zero and negative length",
         MISSING,
         -1,
         250,
         {{0, NONE}, {-5, NONE}, {100, NONE}, {100, NONE}, {100, NONE}},
         NONE,
         0,
         {{0, 100, 3}, {100, 100, 4}, {200, 50, 5}},
         "",
         nullptr,
         -1},
        {"negative size", 10, -1, -5, pieces_of(1, 100, NONE), NONE, -1, {}, "", "'{}'", 10},
        // whole-file digests that cannot be computed vouch only for a file of the full size
        {"unknown whole digest, complete file",
         250,
         -1,
         250,
         pieces_of(3, 100, NONE),
         UNKNOWN,
         1,
         {},
         "Failed to build checksum, assuming file to be OK\n",
         nullptr,
         250},
        {"unknown whole digest, partial file",
         130,
         -1,
         250,
         pieces_of(3, 100, NONE),
         UNKNOWN,
         0,
         {{130, 70, 2}, {200, 50, 3}},
         "",
         nullptr,
         130},
        // without a whole-file digest the pieces inside the file are checked
        {"corrupt piece inside, no whole digest",
         250,
         150,
         250,
         pieces_of(3, 100, GOOD),
         NONE,
         0,
         {{100, 100, 2}},
         "Piece 2/3 not OK - requeuing\n",
         nullptr,
         250},
        {"partial file, pieces inside checked",
         230,
         20,
         250,
         pieces_of(3, 100, GOOD),
         NONE,
         0,
         {{0, 100, 1}, {230, 20, 3}},
         "Piece 1/3 not OK - requeuing\n",
         nullptr,
         230},
        {"piece digests that cannot be computed",
         250,
         150,
         250,
         pieces_of(3, 100, UNKNOWN),
         NONE,
         1,
         {},
         "",
         nullptr,
         250},
        // neither pieces nor digests: one piece of the whole size
        {"nothing described, missing file", MISSING, -1, 250, {}, NONE, 0, {{0, 250, 1}}, "", nullptr, -1},
        {"nothing described, short file", 100, -1, 250, {}, NONE, 0, {{100, 150, 1}}, "", nullptr, 100},
        {"nothing described, complete file", 250, -1, 250, {}, NONE, 1, {}, "", nullptr, 250},
        // a directory cannot be truncated and keeps its size, so it never passes as the file
        {"directory in the file's place",
         DIRECTORY,
         -1,
         1,
         pieces_of(1, 100, NONE),
         NONE,
         -1,
         {},
         "",
         "Failed to truncate {}\n from ",
         -1},
};

// GoogleTest picks this up for the parameter and shows the row's name where it would otherwise
// dump the struct's bytes.
void PrintTo(const validation_case &c, std::ostream *os)
{
	*os << c.name;
}

// Each row gets its own fixture object and so its own directory, which keeps a file left by one
// row away from the next.
class validate_file : public ::testing::TestWithParam<validation_case>
{
      protected:
	temp_dir dir_;
};

// BAD hashes the data with one byte appended, so the hex is valid but cannot match. UNKNOWN
// carries a SHA-256 value under another type name; the value does not matter as long as the type
// is not computed.
zelk_metalink_hash digest_of(digest_kind kind, const std::string &data)
{
	switch (kind) {
	case GOOD: return make_hash("sha-256", sha256_hex(data));
	case UPPER: return make_hash("sha-256", upper(sha256_hex(data)));
	case BAD: return make_hash("sha-256", sha256_hex(data + "x"));
	case UNKNOWN: return make_hash("sha3-256", sha256_hex(data));
	default: return {};
	}
}

// Each row goes through the same steps: put the file on disk, build the description, validate
// once, then compare result, parts, log text and the size on disk.
TEST_P(validate_file, table)
{
	const validation_case &c = GetParam();
	std::string name = dir_.file("f.bin");
	// The negative size is clamped here only, so that content gets a valid length; the description
	// below still carries the raw value.
	std::string described = content(std::max<int64_t>(c.size, 0));

	if (c.file_size == DIRECTORY) {
		ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
	} else if (c.file_size >= 0) {
		std::string on_disk = content(c.file_size);
		// Flipping the lowest bit is certain to change the byte, whatever letter the pattern has
		// there.
		if (c.corrupt_at >= 0)
			on_disk[(size_t)c.corrupt_at] ^= 1;
		dir_.write("f.bin", on_disk);
	}
	struct stat before;
	// The size of a directory depends on the file system, so it is read beforehand and put into
	// the expected message later. The buffer is used only if stat succeeded.
	int64_t dir_size = c.file_size == DIRECTORY && !stat(name.c_str(), &before) ? before.st_size : 0;

	// The description and its strings come from the library's allocation functions because
	// job_free releases them together with the job.
	auto m = static_cast<zelk_metalink *>(zelk_calloc(1, sizeof(zelk_metalink)));
	m->name = zelk_strdup(name.c_str());
	m->size = c.size;
	int64_t position = 0;
	for (const piece_spec &p : c.pieces) {
		zelk_metalink_piece piece{};
		// The position check is needed because substr throws for a start beyond the end: with five
		// pieces of 100 and a size of 250, the fourth starts at 300. A length that runs past the
		// end is cut by substr, so the piece at 200 gets the digest of its 50 real bytes.
		if (p.length > 0 && position < (int64_t)described.size())
			piece.hash =
			        digest_of(p.digest, described.substr((size_t)position, (size_t)p.length));
		else
			piece.hash = digest_of(p.digest, "");
		piece.position = position;
		piece.length = p.length;
		add_record(&m->pieces, piece);
		// A negative length must not move the position back. After lengths 0 and -5 the next piece
		// still starts at 0.
		position += std::max<int64_t>(p.length, 0);
	}
	// With NONE no record is added at all, so the list stays null instead of holding an empty
	// digest.
	if (c.whole != NONE)
		add_record(&m->hashes, digest_of(c.whole, described));

	job job;
	job_init(&job, nullptr, false);
	job.metalink = m;
	// Has to exist before the call, since the info and error texts checked below are read from it.
	log_capture log;
	EXPECT_EQ(job_validate_file(&job), c.result);

	std::vector<expected_part> parts;
	for (int i = 0; i < zelk_vector_size(job.parts); i++) {
		auto p = static_cast<const part *>(zelk_vector_get(job.parts, i));
		parts.push_back({p->position, p->length, p->id});
		// Parts must come out fresh: no flags set and not claimed by any user.
		EXPECT_EQ(p->flags.load(), 0);
		EXPECT_EQ(p->used_by, 0u);
	}
	EXPECT_EQ(parts, c.parts);
	EXPECT_EQ(log.info(), with_name(c.info, name));
	// Rows without an expected error do not demand a silent error log, only that no "Failed"
	// message appears in it.
	if (c.error)
		EXPECT_NE(log.errors().find(with_name(c.error, name)), std::string::npos) << log.errors();
	else
		EXPECT_EQ(log.errors().find("Failed"), std::string::npos) << log.errors();
	if (c.file_size == DIRECTORY) {
		// Completes the truncation message of the directory row, whose described size is 1: old
		// size first, then the wanted one.
		EXPECT_NE(log.errors().find(std::to_string(dir_size) + " to 1 bytes\n"), std::string::npos);
		struct stat st;
		ASSERT_EQ(stat(name.c_str(), &st), 0);
		EXPECT_TRUE(S_ISDIR(st.st_mode));
	}
	if (c.size_after >= 0) {
		struct stat st;
		ASSERT_EQ(stat(name.c_str(), &st), 0);
		EXPECT_EQ(st.st_size, c.size_after);
	}
	// The job lives on the stack, so only what it holds is released here.
	job_free(&job);
}

INSTANTIATE_TEST_SUITE_P(job, validate_file, ::testing::ValuesIn(validation_cases),
                         [](const ::testing::TestParamInfo<validation_case> &info) {
	                         // GoogleTest accepts only letters, digits and underscores in test
	                         // names and requires them to be unique. "upper-case whole digest"
	                         // becomes upper_case_whole_digest.
	                         std::string s = info.param.name;
	                         for (char &ch : s)
		                         if (!isalnum((unsigned char)ch))
			                         ch = '_';
	                         return s;
                         });

TEST(job, without_description_nothing_changes)
{
	job job;
	job_init(&job, nullptr, false);
	EXPECT_EQ(job_validate_file(&job), 0);
	EXPECT_EQ(job.parts, nullptr);
}

TEST(job, create_parts_stops_at_the_size)
{
	job job;
	job_init(&job, nullptr, false);
	job.metalink = static_cast<zelk_metalink *>(zelk_calloc(1, sizeof(zelk_metalink)));
	job.metalink->size = 250;
	// Pieces start at 0, 100, 200, 300 and 400. With a size of 250 the third is cut to 50 bytes,
	// and the last two lie beyond the end and give no part.
	for (int i = 0; i < 5; i++)
		add_record(&job.metalink->pieces, zelk_metalink_piece{{}, i * 100, 100});
	for (int round = 0; round < 2; round++) { // the second rebuilds the same list
		ASSERT_EQ(job_create_parts(&job), 0);
		// If the second call appended instead of rebuilding, it would leave six parts here.
		ASSERT_EQ(zelk_vector_size(job.parts), 3);
		auto last = static_cast<const part *>(zelk_vector_get(job.parts, 2));
		EXPECT_EQ(last->position, 200);
		EXPECT_EQ(last->length, 50);
		EXPECT_EQ(last->id, 3);
	}
	job_free(&job);
}

// What a job owns goes with job_free; borrowed challenges stay with their owner.
TEST(job, free_releases_what_it_owns)
{
	for (bool owns : {true, false}) {
		SCOPED_TRACE(owns ? "owns challenges" : "borrows challenges");
		char header[] = "HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"a\""; // parsed in place
		zelk_http_response *resp = zelk_http_parse_response_header(header);
		ASSERT_NE(resp, nullptr);
		ASSERT_EQ(zelk_vector_size(resp->challenges), 1);

		// The address remains the test's own: the job only points to it, as the check on j->iri
		// shows, and it is freed at the end of the round.
		zelk_iri *iri = zelk_iri_parse("http://example.com/f", nullptr);
		blacklist_entry entry{iri, nullptr};
		// A null first argument makes job_init allocate the job, unlike the calls that pass a job
		// on the stack.
		job *j = job_init(nullptr, &entry, true);
		ASSERT_NE(j, nullptr);
		EXPECT_EQ(j->iri, iri);
		EXPECT_TRUE(j->may_fall_back_to_http);
		// Ids are handed out in sequence, so no other job may be initialised between these two
		// calls.
		job second;
		EXPECT_EQ(job_init(&second, &entry, false)->id, j->id + 1);

		j->challenges = resp->challenges;
		j->owns_challenges = owns;
		// When the job takes the challenges over, the response has to let go of them, or both
		// would free the same vector.
		if (owns)
			resp->challenges = nullptr;
		j->proxy_challenges = zelk_vector_create(2, nullptr);
		// Frees each challenge along with the vector; without it, the vector would know nothing of
		// what its elements hold.
		zelk_vector_set_destructor(j->proxy_challenges, [](void *c) {
			zelk_http_free_challenge(static_cast<zelk_http_challenge *>(c));
		});
		zelk_http_parse_challenges("Basic realm=\"p\"", j->proxy_challenges);
		j->metalink = static_cast<zelk_metalink *>(zelk_calloc(1, sizeof(zelk_metalink)));
		j->metalink->name = zelk_strdup("f");
		j->metalink->size = 10;
		add_record(&j->metalink->pieces, zelk_metalink_piece{{}, 0, 10});
		// The parsed address has no other owner: add_record copies just the pointer, and the test
		// never frees it itself.
		zelk_metalink_mirror mirror{zelk_iri_parse("http://mirror.example/f", nullptr), 1, "de"};
		add_record(&j->metalink->mirrors, mirror);
		add_record(&j->metalink->hashes, make_hash("sha-256", "00"));
		ASSERT_EQ(job_create_parts(j), 0);
		j->saved_filename = zelk_strdup("f");

		// Releases the contents and resets the pointers but leaves the job's own memory alone, so
		// the fields can still be read below and the struct needs its own zelk_free.
		job_free(j);
		EXPECT_EQ(j->metalink, nullptr);
		EXPECT_EQ(j->parts, nullptr);
		EXPECT_EQ(j->saved_filename, nullptr);
		if (!owns) { // still the response's: ASan sees a use after free otherwise
			EXPECT_EQ(zelk_vector_size(resp->challenges), 1);
		}
		zelk_free(j);
		zelk_http_free_response(&resp);
		zelk_iri_free(&iri);
	}
}

} // namespace
