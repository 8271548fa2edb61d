// Jobs, their pieces and the validation of downloaded files.
#include "job.h"

#include "blacklist.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Every caller creates jobs under downloader_mutex.
int64_t jobid;

// Destructor for both the parts and the pieces list made by add_whole_piece; their entries are
// single blocks.
void free_part(void *p)
{
	zelk_free(p);
}

// The fixed-size texts of a description may come from anywhere: never read past them.
template <size_t N> void copy_text(char (&dst)[N], const char *src, size_t src_size)
{
	zelk_strmemcpy(dst, N, src, strnlen(src, src_size));
}

bool has_digest(const zelk_metalink_hash &hash)
{
	return hash.type[0] && hash.hash_hex[0];
}

// 1 when the digest of the range equals the expected one, 0 when it differs, -1 without one.
int compare_digest(const zelk_metalink_hash &hash, int fd, int64_t position, int64_t length)
{
	if (!has_digest(hash))
		return -1;
	// The local copies are terminated even when the description's arrays are not. The comparison
	// ignores case because hex digits may come in either.
	char type[sizeof hash.type], expected[sizeof hash.hash_hex], hex[sizeof hash.hash_hex];
	copy_text(type, hash.type, sizeof hash.type);
	copy_text(expected, hash.hash_hex, sizeof hash.hash_hex);
	if (zelk_hash_file_fd(type, fd, hex, sizeof hex, (off_t)position, (off_t)length))
		return -1;
	return zelk_strcasecmp_ascii(hex, expected) == 0;
}

// Creates parts with room for n, or empties it.
bool reset_parts(job *job, int n)
{
	if (job->parts) {
		zelk_vector_clear(job->parts);
		return true;
	}
	if (!(job->parts = zelk_vector_create(std::max(n, 1), nullptr)))
		return false;
	zelk_vector_set_destructor(job->parts, free_part);
	return true;
}

bool add_part(job *job, int64_t position, int64_t length, int id)
{
	void *block = zelk_malloc(sizeof(part));
	if (!block)
		return false;
	// The list owns the block once it is added; only a failed add leaves it to be freed here. The
	// members after id start at 0.
	part *p = new (block) part{position, length, id, 0, 0, 0, 0, 0};
	if (zelk_vector_add(job->parts, p) < 0) {
		zelk_free(block);
		return false;
	}
	return true;
}

const zelk_metalink_piece *piece_at(const zelk_metalink *m, int index)
{
	return static_cast<const zelk_metalink_piece *>(zelk_vector_get(m->pieces, index));
}

// A description without pieces becomes one piece over the whole size, with the first
// whole-file digest or none.
bool add_whole_piece(zelk_metalink *m)
{
	// Zeroed members mean "no digest" to has_digest, so a description without hashes gives a piece
	// judged by size alone.
	zelk_metalink_piece piece{};
	piece.length = m->size;
	if (auto hash = static_cast<const zelk_metalink_hash *>(zelk_vector_get(m->hashes, 0))) {
		copy_text(piece.hash.type, hash->type, sizeof hash->type);
		copy_text(piece.hash.hash_hex, hash->hash_hex, sizeof hash->hash_hex);
	}
	if (!m->pieces) {
		if (!(m->pieces = zelk_vector_create(1, nullptr)))
			return false;
		zelk_vector_set_destructor(m->pieces, free_part);
	}
	return zelk_vector_add_memdup(m->pieces, &piece, sizeof piece) >= 0;
}

// One run of job_validate_file.
class validation
{
      public:
	explicit validation(job *j) : job_(j), m_(j->metalink), name_(m_->name) {}
	~validation()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	validation(const validation &) = delete;
	validation &operator=(const validation &) = delete;

	int run();

      private:
	void look_at_file();
	bool has_piece_digests() const;
	// True only for a regular file of exactly the described size, with no check interrupted and no
	// whole-file digest mismatched. Every result of 1 rests on this test or on a matching
	// whole-file digest.
	bool complete() const { return regular_ && fsize_ == m_->size && !interrupted_ && !digest_failed_; }
	bool add(int64_t position, int64_t length, int id);
	int check_whole_file();
	int list_bad_pieces();
	int list_missing_pieces();
	int nothing_listed();

	job *job_;
	zelk_metalink *m_;
	const char *name_;
	// Stays -1 until run opens the file; the destructor closes it on whichever path run returns.
	int fd_ = -1;
	int64_t fsize_ = 0;
	bool exists_ = false, regular_ = false, interrupted_ = false, digest_failed_ = false;
};

int validation::run()
{
	// Without a known size no range can be listed. complete() is false too, so this gives -1.
	if (m_->size < 0)
		return nothing_listed();
	if (zelk_vector_size(m_->pieces) == 0 && !add_whole_piece(m_))
		return -1;
	if (!reset_parts(job_, zelk_vector_size(m_->pieces)))
		return -1;

	look_at_file();
	if (exists_ && !regular_)
		return nothing_listed();

	// With no digest anywhere, the size is all there is to compare.
	bool whole_digests = zelk_vector_size(m_->hashes) > 0;
	if (!whole_digests && !has_piece_digests() && complete())
		return 1;

	if (regular_)
		fd_ = open(name_, O_RDONLY | O_CLOEXEC);
	if (whole_digests && fd_ >= 0) {
		// 1, 0 and -1 are final; -2 falls through to the listing by size.
		if (int rc = check_whole_file(); rc >= -1)
			return rc;
	}
	return list_missing_pieces();
}

// Takes the file's size, cutting bytes past the described size.
void validation::look_at_file()
{
	struct stat st;
	if (!name_ || stat(name_, &st))
		return;
	exists_ = true;
	regular_ = S_ISREG(st.st_mode);
	fsize_ = st.st_size;
	if (fsize_ > m_->size) {
		// After a failed truncation fsize_ keeps the larger value, so complete() stays false.
		if (zelk_truncate(name_, (off_t)m_->size))
			zelk_error_printf("Failed to truncate %s\n from %llu to %llu bytes\n", name_,
			                  (unsigned long long)fsize_, (unsigned long long)m_->size);
		else
			fsize_ = m_->size;
	}
}

bool validation::has_piece_digests() const
{
	for (int i = 0, n = zelk_vector_size(m_->pieces); i < n; i++)
		if (has_digest(piece_at(m_, i)->hash))
			return true;
	return false;
}

bool validation::add(int64_t position, int64_t length, int id)
{
	return add_part(job_, position, length, id);
}

// 1 or 0 when the whole-file digests decide, -2 when the pieces are to be listed by size.
int validation::check_whole_file()
{
	errno = 0;
	int r = -1;
	// The first digest that can be computed decides, match or not; an entry that gives -1 passes
	// the question to the next one.
	for (int i = 0, n = zelk_vector_size(m_->hashes); i < n && errno != EINTR; i++) {
		r = check_file_fd(static_cast<const zelk_metalink_hash *>(zelk_vector_get(m_->hashes, i)),
		                  fd_);
		if (r != -1)
			break;
	}
	interrupted_ = errno == EINTR;

	if (r == 1) {
		zelk_info_printf("Checksum OK for '%s'\n", name_);
		return 1;
	}
	if (r == -1) {
		// Only a whole file vouches for itself when no digest can be computed.
		if (!complete())
			return -2;
		zelk_info_printf("Failed to build checksum, assuming file to be OK\n");
		return 1;
	}
	zelk_info_printf("Bad checksum for '%s'\n", name_);
	// Set before the pieces are checked: if all of them match, nothing_listed must still return -1
	// for the bad whole-file digest.
	digest_failed_ = true;
	return list_bad_pieces();
}

// After a wrong whole-file digest: every piece whose own digest does not match.
int validation::list_bad_pieces()
{
	int64_t remaining = m_->size, position = 0;
	for (int j = 0, n = zelk_vector_size(m_->pieces); j < n && errno != EINTR && remaining > 0; j++) {
		const zelk_metalink_piece *piece = piece_at(m_, j);
		// Skipped pieces still count in the numbering, since j + 1 is the piece's place in the
		// description.
		if (piece->length <= 0)
			continue;
		// The last piece is cut to the described size: with size 250 and pieces of 100 the ranges
		// are 0-100, 100-200 and 200-250.
		int64_t length = std::min(piece->length, remaining);
		// A piece without a usable digest yields -1 and is fetched again as well, since the file
		// is known to be bad.
		if (check_piece_hash(piece, fd_, position, length) != 1) {
			zelk_info_printf("Piece %d/%d not OK - requeuing\n", j + 1, n);
			if (!add(position, length, j + 1))
				return -1;
			zelk_debug_printf("  need to download %llu bytes from pos=%llu\n",
			                  (unsigned long long)length, (unsigned long long)position);
		}
		position += length;
		remaining -= piece->length;
	}
	if (errno == EINTR)
		interrupted_ = true;
	return zelk_vector_size(job_->parts) ? 0 : nothing_listed();
}

// What the file lacks past its end, and the pieces inside it whose digest differs.
int validation::list_missing_pieces()
{
	int64_t remaining = m_->size, position = 0;
	for (int k = 0, n = zelk_vector_size(m_->pieces); k < n && remaining > 0; k++) {
		const zelk_metalink_piece *piece = piece_at(m_, k);
		if (piece->length <= 0)
			continue;
		int64_t length = std::min(piece->length, remaining);
		if (fsize_ < position + length) {
			// Only bytes past the end of the file are listed. With 130 bytes on disk, size 250 and
			// pieces of 100, piece 2 becomes 70 bytes from 130 and piece 3 becomes 50 bytes from
			// 200.
			int64_t start = std::max(fsize_, position);
			if (!add(start, position + length - start, k + 1))
				return -1;
		} else if (fd_ >= 0 && !interrupted_ && has_digest(piece->hash)) {
			errno = 0;
			int r = check_piece_hash(piece, fd_, position, length);
			interrupted_ = errno == EINTR;
			// Only a proven mismatch requeues here; a digest that cannot be computed leaves the
			// piece alone.
			if (r == 0) {
				zelk_info_printf("Piece %d/%d not OK - requeuing\n", k + 1, n);
				if (!add(position, length, k + 1))
					return -1;
			}
		}
		position += length;
		remaining -= piece->length;
	}
	return zelk_vector_size(job_->parts) ? 0 : nothing_listed();
}

// Nothing to fetch: the file is done only when it has the described size.
int validation::nothing_listed()
{
	if (complete())
		return 1;
	zelk_error_printf("Failed to validate '%s': it does not match its description\n", name_ ? name_ : "");
	return -1;
}

} // namespace

job *job_init(job *job, blacklist_entry *entry, bool http_fallback)
{
	// A given record is zeroed without releasing anything, so a used one must go through job_free
	// first.
	if (job)
		memset(job, 0, sizeof *job);
	else if (!(job = static_cast<struct job *>(zelk_calloc(1, sizeof *job))))
		return nullptr;
	job->blacklist_entry = entry;
	// Borrowed from the entry; job_free leaves both alone.
	job->iri = entry ? entry->iri : nullptr;
	job->may_fall_back_to_http = http_fallback;
	job->id = ++jobid;
	return job;
}

// Releases the members but not the record itself, which may be the caller's own storage.
// challenges are freed only when the job owns them.
void job_free(job *job)
{
	if (!job)
		return;
	if (job->owns_challenges)
		zelk_http_free_challenges(&job->challenges);
	zelk_http_free_challenges(&job->proxy_challenges);
	zelk_metalink_free(&job->metalink);
	zelk_vector_free(&job->parts);
	zelk_free(job->saved_filename);
	job->saved_filename = nullptr;
}

// Splits the whole size without looking at the file on disk, unlike job_validate_file. A
// description without pieces leaves an empty list and returns 0.
int job_create_parts(job *job)
{
	const zelk_metalink *m = job->metalink;
	if (!m)
		return ZELK_E_INVALID_VALUE;
	if (!reset_parts(job, zelk_vector_size(m->pieces)))
		return ZELK_E_NO_MEMORY;
	int64_t remaining = m->size, position = 0;
	for (int i = 0, n = zelk_vector_size(m->pieces); i < n && remaining > 0; i++) {
		const zelk_metalink_piece *piece = piece_at(m, i);
		if (piece->length <= 0)
			continue;
		int64_t length = std::min(piece->length, remaining);
		if (!add_part(job, position, length, i + 1))
			return ZELK_E_NO_MEMORY;
		position += length;
		remaining -= piece->length;
	}
	return 0;
}

int check_piece_hash(const zelk_metalink_piece *piece, int fd, int64_t position, int64_t length)
{
	return compare_digest(piece->hash, fd, position, length);
}

int check_file_fd(const zelk_metalink_hash *hash, int fd)
{
	// Position 0 and length 0 ask for the whole file.
	return compare_digest(*hash, fd, 0, 0);
}

int job_validate_file(job *job)
{
	// Must be tested before validation is built, whose constructor reads the description's name.
	// From run, 1 means the file is accepted, 0 that job->parts lists what to fetch, and -1 a
	// failure.
	if (!job->metalink)
		return 0;
	return validation(job).run();
}
