/*
 * Runs small .netrc texts through zelk_netrc_db_load by way of temporary files and checks which
 * entries end up in the database. The hash map is flattened into sorted strings, so a whole
 * database is compared with one expectation, and a small holder frees the database however a test
 * body ends. Further checks cover return codes, merging of several loads, debug output, records
 * added directly, and loads during which allocations fail.
 */
#include "zelk.h"

#include "failmalloc.h"
#include "log_capture.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

using entries = std::vector<std::string>;

// Every entry as "host login password port force", sorted, "-" for a NULL text.
entries contents(const zelk_netrc_db *db)
{
	entries out;
	// browsing allocates nothing, so it also works while allocations fail
	zelk_hashmap_browse(
	        db->entries,
	        [](void *ctx, const void *, void *value) {
		        auto e = static_cast<const zelk_netrc *>(value);
		        static_cast<entries *>(ctx)->push_back(
		                std::string(e->host) + " " + (e->login ? e->login : "-") + " " +
		                (e->password ? e->password : "-") + " " + std::to_string(e->port) + " " +
		                std::to_string(e->force));
		        // Zero lets the browse go on to the next entry.
		        return 0;
	        },
	        &out);
	// The map promises no order to these tests, so the result is sorted; expected lists have to be
	// written in the same order, as with "default anon - 0 0" before "h two - 0 0".
	std::sort(out.begin(), out.end());
	return out;
}

// Frees its database when the scope ends, also when an ASSERT macro returns early. Keep it a local
// and do not copy it, since two holders of one pointer would both free it.
struct db_holder {
	zelk_netrc_db *db = zelk_netrc_db_init(nullptr);
	~db_holder() { zelk_netrc_db_free(&db); }
};

// Each row gets a new database, so nothing leaks from one text into the next. A replaced entry is
// not counted twice: the row with "default", "h one" and "h two" has three blocks, but the load
// returns 2.
TEST(netrc, file_to_entries)
{
	const struct {
		const char *name, *text;
		// Written in the form contents() produces; its size is also the return value expected from
		// the load.
		entries expected;
	} cases[] = {
	        {"first login and password win",
	         "machine h login a login b password p password q\n",
	         {"h a p 0 0"}},
	        {"quoted password with an escaped quote, then a plain login",
	         "machine h password \"a\\\"b c\" login user x\n",
	         {"h user a\"b c 0 0"}},
	        {"a quoted value does not change later entries",
	         "machine a password \"x y\"\nmachine b password z w\n",
	         {"a - x y 0 0", "b - z 0 0"}},
	        {"macdef skips to the empty line",
	         "machine a login u macdef init\nmachine evil login e\ncd /\n  \nmachine b login v\n",
	         {"a u - 0 0", "b v - 0 0"}},
	        {"default, and a later block replaces an earlier one",
	         "default login anon\nmachine h login one\nmachine h login two\n",
	         {"default anon - 0 0", "h two - 0 0"}},
	        {"port and force", "machine h port 8080 force YES\n", {"h - - 8080 1"}},
	        {"port and force take the last value",
	         "machine h port 1 port 80abc force yes force no\n",
	         {"h - - 80 0"}},
	        {"a port beyond 65535 is none", "machine h port 99999\n", {"h - - 0 0"}},
	        {"no machine", "login u password p\n# machine h\n", {}},
	        {"synonyms and tabs", "\tmachine\th\tuser\tu\tpasswd\tp\r\n", {"h u p 0 0"}},
	        {"keywords before the first machine take no value",
	         "login x port machine h login u\n",
	         {"h u - 0 0"}},
	        {"keywords across lines", "machine h\n  login u\n\n  password p\n", {"h u p 0 0"}},
	        {"a backslash ending the line: kept by a login, dropped by a password",
	         "machine a login u\\\nmachine b password p\\\n",
	         {"a u\\ - 0 0", "b - p 0 0"}},
	        {"escaped blanks: undone in a password, kept in a login",
	         "machine h login a\\ b password c\\ d\\\\e\n",
	         {"h a\\ b c d\\e 0 0"}},
	        {"a quote without its end runs to the end of the line",
	         "machine h password \"abc def\n",
	         {"h - abc def 0 0"}},
	        {"a machine without a host is dropped", "machine\nlogin u\nmachine h\n", {"h - - 0 0"}},
	        {"unknown keywords take a value", "machine h account acc login u\n", {"h u - 0 0"}},
	        {"empty file", "", {}},
	};
	zelk_test::temp_dir dir;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		db_holder h;
		// contents() reads db->entries without a check, so a failed init has to end the test here.
		ASSERT_TRUE(h.db);
		int rc = zelk_netrc_db_load(h.db, dir.write("netrc", c.text).c_str());
		EXPECT_EQ(rc, (int)c.expected.size());
		EXPECT_EQ(contents(h.db), c.expected);
	}
}

// The rejected loads come first and use the same database as the later ones, so the final
// comparison also shows that they left no entries behind.
TEST(netrc, load_results)
{
	zelk_test::temp_dir dir;
	db_holder h;
	EXPECT_EQ(zelk_netrc_db_load(nullptr, dir.write("n", "machine h\n").c_str()), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_netrc_db_load(h.db, nullptr), ZELK_E_INVALID_VALUE);
	EXPECT_EQ(zelk_netrc_db_load(h.db, ""), ZELK_E_INVALID_VALUE);
	// file() only names a path inside the directory, so there is nothing to open.
	EXPECT_EQ(zelk_netrc_db_load(h.db, dir.file("missing").c_str()), ZELK_E_OPEN_FILE);
	// a directory opens but cannot be read: no silent empty load
	EXPECT_EQ(zelk_netrc_db_load(h.db, dir.path().c_str()), ZELK_E_OPEN_FILE);
	EXPECT_EQ(zelk_netrc_db_load(h.db, dir.write("empty", "").c_str()), 0);
	// loads merge
	EXPECT_EQ(zelk_netrc_db_load(h.db, dir.write("a", "machine a\n").c_str()), 1);
	// The new "a" replaces the one from the previous load: "a - - 0 0" becomes "a x - 0 0", and
	// the map holds two entries, not three.
	EXPECT_EQ(zelk_netrc_db_load(h.db, dir.write("b", "machine b\nmachine a login x\n").c_str()), 2);
	EXPECT_EQ(contents(h.db), (entries{"a x - 0 0", "b - - 0 0"}));
}

TEST(netrc, debug_lines_never_show_the_password)
{
	zelk_test::temp_dir dir;
	zelk_test::log_capture log;
	db_holder h;
	// The second machine has no host. It is dropped with a debug line rather than an error, and
	// the load still succeeds and returns 1.
	std::string path = dir.write("netrc", "machine h login u password secret\nmachine\n");
	EXPECT_EQ(zelk_netrc_db_load(h.db, path.c_str()), 1);
	EXPECT_NE(log.debug().find("add .netrc h (login=u, password=*)\n"), std::string::npos) << log.debug();
	EXPECT_NE(log.debug().find("loaded 1 .netrc entry\n"), std::string::npos) << log.debug();
	EXPECT_NE(log.debug().find("without a host"), std::string::npos) << log.debug();
	// Searches all captured debug text, not just the line about the added entry, where "*" stands
	// in for the password.
	EXPECT_EQ(log.debug().find("secret"), std::string::npos);
	EXPECT_EQ(log.errors(), "");
}

TEST(netrc, entries_and_lookups)
{
	db_holder h;
	// The database takes over every record passed to add, so the test frees none of them itself.
	zelk_netrc_db_add(h.db, zelk_netrc_new("h", "u", "p"));
	zelk_netrc_db_add(h.db, zelk_netrc_new("h", "u2", nullptr)); // replaces
	zelk_netrc_db_add(h.db, zelk_netrc_new(nullptr, "u", "p"));  // no host: dropped
	zelk_netrc_db_add(h.db, nullptr);
	zelk_netrc_db_add(nullptr, zelk_netrc_new("x", "u", "p")); // freed
	EXPECT_EQ(zelk_hashmap_size(h.db->entries), 1);
	const zelk_netrc *e = zelk_netrc_get(h.db, "h");
	ASSERT_TRUE(e);
	EXPECT_STREQ(e->login, "u2");
	// Replacing swaps the whole record: the earlier password "p" must not survive when the new
	// record has none.
	EXPECT_EQ(e->password, nullptr);
	// Hosts are compared with case, so "H" does not find "h".
	EXPECT_EQ(zelk_netrc_get(h.db, "H"), nullptr);
	EXPECT_EQ(zelk_netrc_get(h.db, nullptr), nullptr);
	EXPECT_EQ(zelk_netrc_get(nullptr, "h"), nullptr);

	zelk_netrc record;
	// A value other than zero beforehand proves that init resets the field instead of happening to
	// find it clear.
	record.port = 7;
	EXPECT_EQ(zelk_netrc_init(&record), &record);
	EXPECT_EQ(record.port, 0);
	EXPECT_EQ(record.host, nullptr);
	zelk_netrc_deinit(&record);
	zelk_netrc_free(nullptr);

	// With caller storage, init returns the pointer it was given. Such a database ends with
	// deinit, because free is for the ones init allocated itself.
	zelk_netrc_db stack;
	ASSERT_EQ(zelk_netrc_db_init(&stack), &stack);
	zelk_netrc_db_add(&stack, zelk_netrc_new("a", nullptr, nullptr));
	zelk_netrc_db_deinit(&stack);
	zelk_netrc_db *none = nullptr;
	zelk_netrc_db_free(&none);
}

// Where memory runs out the load says so, and what it stored stays whole.
TEST(netrc, failing_allocations)
{
	zelk_test::temp_dir dir;
	// The text holds a macdef, a default block and a quoted password, so failures can hit
	// different parts of the parser.
	std::string path = dir.write("netrc", "machine a login u password p\nmacdef m\nx\n\ndefault login d\n"
	                                      "machine b password \"q r\"\n");
	long runs = zelk_test::for_each_failing_allocation([&](long) {
		zelk_netrc_db *db = zelk_netrc_db_init(nullptr);
		// Here the failing allocation was one of init's own, so there is nothing to load or free.
		if (!db)
			return;
		int rc = zelk_netrc_db_load(db, path.c_str());
		// Three entries are stored: a, default and b; the macdef lines up to the empty one add
		// none.
		EXPECT_TRUE(rc == 3 || rc == ZELK_E_NO_MEMORY) << rc;
		if (rc == 3) {
			EXPECT_EQ(contents(db), (entries{"a u p 0 0", "b - q r 0 0", "default d - 0 0"}));
		}
		// Also runs after a load that gave up, so a partly filled database must be freed like a
		// full one.
		zelk_netrc_db_free(&db);
	});
	// Guards against a loop that ends at once and would let the test pass without having injected
	// failures.
	EXPECT_GT(runs, 5);
}

} // namespace
