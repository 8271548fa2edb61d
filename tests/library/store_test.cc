// What the HSTS and HPKP stores share: row fields and numbers, the version check of a load, an
// empty table, and loads that fail part way. The HSTS store carries the file cases.
#include "failing_stream.h"
#include "log_capture.h"
#include "private.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int64_t now = 1800000000;
int64_t fixed_clock()
{
	return now;
}

TEST(StoreRows, FieldsAndNumbers)
{
	const struct {
		const char *row;
		std::vector<std::string> fields;
	} field_cases[] = {
	        {"a b c", {"a", "b", "c"}},
	        {"a  b", {"a", "", "b"}},    // two blanks: an empty field, the rest shifted
	        {"a\tb c", {"a", "b", "c"}}, // any one white-space character separates
	        {"a b ", {"a", "b"}},        // nothing after the last separator is no field
	        {"", {}},
	        // long fields are scanned in words: a separator at any place in one, and control or
	        // high bytes that are no separators
	        {"abcdefghijklmnop qrstuvwxyzABCDEFG\tH", {"abcdefghijklmnop", "qrstuvwxyzABCDEFG", "H"}},
	        {"abcdefg\x01hijklmno\x7fp\xc3\xa9qrstuvw\rxyz",
	         {"abcdefg\x01hijklmno\x7fp\xc3\xa9qrstuvw", "xyz"}},
	        {"abcdefgh ijklmnop", {"abcdefgh", "ijklmnop"}},
	};
	for (const auto &c : field_cases) {
		SCOPED_TRACE(c.row);
		std::vector<std::string> got;
		std::string_view f;
		for (const char *p = c.row; zelk::store_field(p, c.row + strlen(c.row), f);)
			got.emplace_back(f);
		EXPECT_EQ(got, c.fields);
	}

	const struct {
		const char *text;
		int64_t value;
	} number_cases[] = {
	        {"443", 443},
	        {"", 0},
	        {"abc", 0},
	        {"12ab", 12},
	        {"-5", 0},
	        {"9223372036854775807", INT64_MAX},
	        {"1180591620717411303424", INT64_MAX}, // 2^70 saturates, never wraps into range
	};
	for (const auto &c : number_cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(zelk::store_number(c.text), c.value);
	}

	EXPECT_EQ(zelk::store_range(0, 1), 0);
	EXPECT_EQ(zelk::store_range(1, 1), 1);
	EXPECT_EQ(zelk::store_range(0, 0), 0);
	EXPECT_EQ(zelk::store_range(-1, 0), 0);
	EXPECT_EQ(zelk::store_range(0x3ffffffffffffffe, 1), 0x3ffffffffffffffe);
	EXPECT_EQ(zelk::store_range(0x3fffffffffffffff, 1), 0);
}

// The rows' writer without a format writes what "%lld" and "%s" would.
TEST(StoreRows, WriterNumbersAndTexts)
{
	char *out = nullptr;
	size_t size = 0;
	FILE *fp = open_memstream(&out, &size);
	ASSERT_TRUE(fp);
	std::string expect;
	{
		zelk::store_writer w(fp);
		for (int64_t n :
		     {(int64_t)0, (int64_t)7, (int64_t)-7, (int64_t)1800000000, INT64_MAX, INT64_MIN}) {
			char want[32];
			snprintf(want, sizeof(want), "%lld|", (long long)n);
			expect += want;
			EXPECT_TRUE(w.number(n) && w.character('|'));
		}
		// more than the writer holds at once
		std::string big(100000, 'b');
		expect += big;
		EXPECT_TRUE(w.text(big.c_str()) && w.finish());
	}
	fclose(fp);
	EXPECT_EQ(std::string(out, size), expect);
	free(out);
}

class StoreFile : public ::testing::Test
{
      protected:
	void SetUp() override { zelk_store_clock = fixed_clock; }

	zelk_test::temp_dir dir;
	zelk_test::log_capture log;
};

struct hsts_holder {
	zelk_hsts_db *db;
	explicit hsts_holder(const std::string &fname) : db(zelk_hsts_db_init(nullptr, fname.c_str())) {}
	~hsts_holder() { zelk_hsts_db_free(&db); }
};

int64_t maxage_of(zelk_hsts_db *db, const char *host)
{
	zelk_hsts key{};
	key.host = const_cast<char *>(host);
	key.port = 443;
	void *found;
	return zelk_hashmap_get(db->entries, &key, &found) ? static_cast<zelk_hsts *>(found)->maxage : -1;
}

std::string row(int64_t maxage)
{
	return "h.test 443 0 " + std::to_string(now - 10) + " " + std::to_string(maxage) + "\n";
}

struct timespec mtime_of(const std::string &path)
{
	struct stat st;
	EXPECT_EQ(stat(path.c_str(), &st), 0);
	return st.st_mtim;
}

void set_mtime(const std::string &path, struct timespec t)
{
	struct timespec times[2] = {t, t};
	ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Rewrites the file in place (same inode, same size) and gives it the time t.
void rewrite_in_place(const std::string &path, const std::string &text, struct timespec t)
{
	FILE *fp = fopen(path.c_str(), "r+");
	ASSERT_TRUE(fp);
	fputs(text.c_str(), fp);
	fclose(fp);
	set_mtime(path, t);
}

TEST_F(StoreFile, UnchangedFileIsNotReadAgainButAnyChangeIs)
{
	std::string f = dir.write("hsts", row(5000));
	hsts_holder h(f);
	ASSERT_EQ(zelk_hsts_db_load(h.db), 0);
	ASSERT_EQ(maxage_of(h.db, "h.test"), 5000);
	struct timespec t = mtime_of(f);
	t.tv_nsec = 100;
	set_mtime(f, t);
	ASSERT_EQ(zelk_hsts_db_load(h.db), 0); // the new nanoseconds make it another version
	EXPECT_EQ(maxage_of(h.db, "h.test"), 5000);

	// The same inode, size and time: the table has this file, so neither a load nor the merge of
	// a save reads it (an edit that hides itself this way is not seen).
	rewrite_in_place(f, row(6000), t);
	ASSERT_EQ(zelk_hsts_db_load(h.db), 0);
	EXPECT_EQ(maxage_of(h.db, "h.test"), 5000);

	// Within the same second but another nanosecond: read again, and the file's newer row wins.
	std::string newer = "h.test 443 0 " + std::to_string(now - 5) + " 7000\n";
	struct timespec same_second = t;
	same_second.tv_nsec = 200;
	rewrite_in_place(f, newer, same_second);
	ASSERT_EQ(zelk_hsts_db_load(h.db), 0);
	EXPECT_EQ(maxage_of(h.db, "h.test"), 7000);

	// A file another process renamed into place with the very same time and size is read too.
	std::string other = dir.write("other", "h.test 443 0 " + std::to_string(now - 4) + " 8000\n");
	set_mtime(other, same_second);
	ASSERT_EQ(rename(other.c_str(), f.c_str()), 0);
	ASSERT_EQ(zelk_hsts_db_save(h.db), 0);
	EXPECT_EQ(maxage_of(h.db, "h.test"), 8000);

	// After that save the file is ours; an unchanged copy is skipped by the save's merge.
	struct timespec saved = mtime_of(f);
	std::string text = zelk_test::temp_dir::read(f);
	size_t at = text.find(" 8000");
	ASSERT_NE(at, std::string::npos);
	ASSERT_EQ(zelk_hsts_db_load(h.db), 0);
	text.replace(at, 5, " 9000");
	rewrite_in_place(f, text, saved);
	ASSERT_EQ(zelk_hsts_db_save(h.db), 0);
	EXPECT_EQ(maxage_of(h.db, "h.test"), 8000);
	EXPECT_NE(zelk_test::temp_dir::read(f).find(" 8000"), std::string::npos);
}

// Rows of a file larger than a read block, some lying across a block's end, all load; a size
// that promises far more rows than the file holds (a long run of NUL bytes, sparse on disk)
// makes room for a bounded number only.
TEST_F(StoreFile, LargeFileAndASizeThatPromisesMoreRows)
{
	std::string text;
	constexpr int rows = 5000;
	for (int i = 0; i < rows; i++)
		text += "h" + std::to_string(i) + std::string((size_t)(i % 37), 'x') + ".test " +
		        std::to_string(1 + i % 3) + " 0 " + std::to_string(now - 5) + " " +
		        std::to_string(100 + i) + "\n";
	ASSERT_GT(text.size(), 3u * 65536);
	std::string f = dir.write("hsts", text);
	ASSERT_EQ(truncate(f.c_str(), 64 << 20), 0);
	hsts_holder h(f);
	ASSERT_EQ(zelk_hsts_db_load(h.db), 0);
	ASSERT_EQ(zelk_hashmap_size(h.db->entries), rows);
	for (int i = 0; i < rows; i++) {
		zelk_hsts key{};
		std::string host = "h" + std::to_string(i) + std::string((size_t)(i % 37), 'x') + ".test";
		key.host = host.data();
		key.port = (uint16_t)(1 + i % 3);
		void *found;
		ASSERT_TRUE(zelk_hashmap_get(h.db->entries, &key, &found)) << host;
		EXPECT_EQ(static_cast<zelk_hsts *>(found)->maxage, 100 + i) << host;
	}
	EXPECT_EQ(log.count_errors(f + ":" + std::to_string(rows + 1) + ": line too long, skipped\n"), 1);
	EXPECT_LE(h.db->entries->bucket_count, 4 << 20);
}

TEST_F(StoreFile, EmptyTableAndEmptyFile)
{
	hsts_holder missing(dir.file("missing"));
	EXPECT_EQ(zelk_hsts_db_load(missing.db), 0); // no file yet: nothing to load

	std::string f = dir.write("hsts", row(5000));
	{
		hsts_holder h(f);
		ASSERT_EQ(zelk_hsts_db_load(h.db), 0);
		zelk_hsts_db_add(h.db, "h.test", 443, 0, false);
		ASSERT_EQ(zelk_hashmap_size(h.db->entries), 0);
		log.clear();
		// the merge skips the unchanged file, so the table stays empty and the file is emptied
		ASSERT_EQ(zelk_hsts_db_save(h.db), 0);
		EXPECT_EQ(zelk_test::temp_dir::read(f), "");
		EXPECT_NE(log.debug().find("No HSTS entries to save. Table is empty.\n"), std::string::npos);
	}
	hsts_holder h(f);
	ASSERT_EQ(zelk_hsts_db_load(h.db), 0);
	EXPECT_EQ(zelk_hashmap_size(h.db->entries), 0);
	EXPECT_NE(log.debug().find("Fetched HSTS data from '" + f + "'\n"), std::string::npos);
}

TEST_F(StoreFile, ReadErrorFailsTheLoadAndTheSaveKeepsTheFile)
{
	hsts_holder h(dir.file("unused"));
	FILE *fp = zelk_test::open_failing_stream(row(5000) + "b.test 443 0 " + std::to_string(now) + " 50");
	ASSERT_TRUE(fp);
	h.db->load_time = {1, 2, 3, 4, 5};
	EXPECT_EQ(hsts_db_load(h.db, fp), -1);
	fclose(fp);
	EXPECT_EQ(h.db->load_time, zelk::store_stamp{}); // the next load reads the file again

	// A file that cannot be read fails the load, and a save writes nothing over it.
	std::string d = dir.file("dir");
	ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
	zelk_hsts_db_set_fname(h.db, d.c_str());
	zelk_hsts_db_add(h.db, "c.test", 443, 100, false);
	log.clear();
	EXPECT_EQ(zelk_hsts_db_load(h.db), -1);
	EXPECT_EQ(log.count_errors("Failed to read HSTS data\n"), 1);
	EXPECT_EQ(zelk_hsts_db_save(h.db), -1);
	EXPECT_EQ(log.count_errors("Failed to write HSTS file '" + d + "'\n"), 1);
	struct stat st;
	ASSERT_EQ(stat(d.c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
}

} // namespace
