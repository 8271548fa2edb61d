// The known-URL set and the local file names, on the real configuration record.
// test-labels: threads
#include "blacklist.h"
#include "options.h"

#include "failmalloc.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using zelk_test::log_capture;

// Returns NULL after recording the failure, so the test goes on. The caller owns the result until
// blacklist_add accepts it.
zelk_iri *parse(const char *url)
{
	zelk_iri *iri = zelk_iri_parse(url, "utf-8");
	EXPECT_NE(iri, nullptr) << url;
	return iri;
}

// Each case starts on the static defaults (texts as literals, restored afterwards) with an
// empty set; names are made in UTF-8.
class blacklist_test : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// Taken before the first change, so that TearDown and the table tests can go back to the
		// defaults.
		saved_ = config;
		config.local_encoding = "utf-8";
		ASSERT_EQ(blacklist_init(), 0);
	}
	void TearDown() override
	{
		// The entries go first, then the set itself; the options are restored only when nothing
		// uses them any more.
		blacklist_free();
		blacklist_exit();
		config = saved_;
	}

	// Makes the name and frees both it and the URL. A missing name becomes "(null)", since a
	// std::string cannot be built from a NULL pointer.
	static std::string name_of(const char *url)
	{
		zelk_iri *iri = parse(url);
		char *name = iri ? get_local_filename_real(iri) : nullptr;
		std::string result = name ? name : "(null)";
		zelk_free(name);
		zelk_iri_free(&iri);
		return result;
	}

	config_record saved_;
};

// ---- the set ----

TEST_F(blacklist_test, a_url_is_known_once)
{
	config.recursive = true;
	zelk_iri *first = parse("http://h/x?q#one");
	// On success the entry keeps this very pointer, so the URL now belongs to the set. On NULL it
	// stays with the caller, who must free it.
	blacklist_entry *entry = blacklist_add(first);
	ASSERT_NE(entry, nullptr);
	EXPECT_EQ(entry->iri, first);
	// The '?' is escaped as %3F and the fragment is left out of the name.
	EXPECT_STREQ(entry->local_filename, "h/x%3Fq");

	struct {
		const char *url;
		bool known;
	} offers[] = {
	        {"http://h/x?q#two", true},     // the fragment takes no part
	        {"http://user:pw@h/x?q", true}, // nor the user info
	        {"http://h:80/x?q", true},      // the default port is the same port
	        {"https://h/x?q", false},       // another scheme
	        {"http://h:8080/x?q", false},   // another port
	        {"http://h/x?Q", false},        // the query's bytes count
	        {"http://h/x", false},          // no query is another URL
	        {"http://other/x?q", false},    // another host
	};
	for (const auto &offer : offers) {
		SCOPED_TRACE(offer.url);
		log_capture log;
		zelk_iri *iri = parse(offer.url);
		blacklist_entry *added = blacklist_add(iri);
		// A known URL leads to the first entry, a new one to the entry just made.
		EXPECT_EQ(blacklist_get(iri), offer.known ? entry : added);
		if (offer.known) {
			EXPECT_EQ(added, nullptr);
			// The message is compared before the URL is freed, because the expected text is read
			// from it.
			EXPECT_NE(log.debug().find(std::string("not requesting '") + iri->safe_uri +
			                           "'. (Already Seen)\n"),
			          std::string::npos)
			        << log.debug();
			zelk_iri_free(&iri);
		} else {
			EXPECT_NE(added, nullptr);
		}
	}

	// ports 80 and 8080 share the host directory
	zelk_iri *on_8080 = parse("http://h:8080/x?q");
	// The entry was added in the loop above. Its name equals that of port 80, so two different
	// URLs can share one local name.
	EXPECT_STREQ(blacklist_get(on_8080)->local_filename, "h/x%3Fq");
	zelk_iri_free(&on_8080);

	// A fresh log, so that only the output of blacklist_print is searched.
	log_capture log;
	blacklist_print();
	EXPECT_NE(log.debug().find("blacklist http://h/x?q#one\n"), std::string::npos) << log.debug();
	EXPECT_NE(log.debug().find("blacklist http://h:8080/x?q\n"), std::string::npos);
	EXPECT_EQ(log.debug().find("pw"), std::string::npos);
}

TEST_F(blacklist_test, entries_without_a_file)
{
	// Three options leave an entry without a name. Continuing a download brings the name back for
	// spider and output-document, but not for delete-after.
	struct {
		const char *what;
		std::function<void()> set;
		bool named;
	} cases[] = {
	        {"delete-after", [] { config.delete_after = true; }, false},
	        {"delete-after with continue", [] { config.delete_after = config.continue_download = true; },
	         false},
	        {"spider", [] { config.spider = true; }, false},
	        {"output-document", [] { config.output_document = "out"; }, false},
	        {"spider with continue", [] { config.spider = config.continue_download = true; }, true},
	        {"output-document with continue",
	         [] {
		         config.output_document = "out";
		         config.continue_download = true;
	         },
	         true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Options of the previous case must not carry over. The encoding is set again because
		// saved_ was copied before SetUp chose it.
		config = saved_;
		config.local_encoding = "utf-8";
		c.set();
		// Each case needs a URL of its own: the set lives through the loop, and a repeated URL
		// would make blacklist_add return NULL.
		zelk_iri *iri = parse(std::string("http://h/" + std::string(c.what)).c_str());
		char *name = get_local_filename(iri);
		EXPECT_EQ(name != nullptr, c.named);
		zelk_free(name);
		blacklist_entry *entry = blacklist_add(iri);
		ASSERT_NE(entry, nullptr);
		// The entry follows the same rule as get_local_filename, and a URL without a name is still
		// entered as seen.
		EXPECT_EQ(entry->local_filename != nullptr, c.named);
	}
}

// A job in flight may share an entry whose name another thread replaces: the text it loaded
// stays readable until the set is freed.
TEST_F(blacklist_test, replaced_names_stay_valid)
{
	blacklist_entry *entry = blacklist_add(parse("http://h/f"));
	ASSERT_NE(entry, nullptr);
	// The pointer is kept, not a copy of the text, so later checks can tell an unchanged name from
	// an equal new one.
	const char *first = entry->local_filename;
	ASSERT_STREQ(first, "f");

	log_capture log;
	blacklist_set_filename(entry, "f");
	EXPECT_EQ(entry->local_filename, first); // equal names change nothing
	EXPECT_EQ(log.debug(), "");

	blacklist_set_filename(entry, "f.1");
	EXPECT_STREQ(entry->local_filename, "f.1");
	EXPECT_EQ(log.debug(), "blacklist set filename: f -> f.1\n");
	EXPECT_STREQ(first, "f"); // ASan: not freed
	blacklist_set_filename(entry, nullptr);
	EXPECT_EQ(entry->local_filename, nullptr);
	blacklist_set_filename(entry, nullptr); // two NULLs are equal
	// The name takes no part in the lookup, so the entry is found by its URL even without one.
	EXPECT_EQ(blacklist_get(entry->iri), entry);

	std::thread reader([entry] {
		for (int i = 0; i < 2000; i++) {
			// The pointer is loaded once and only that copy is used; a second load could return
			// another name or NULL between the check and the access.
			const char *name = __atomic_load_n(&entry->local_filename, __ATOMIC_ACQUIRE);
			EXPECT_TRUE(!name || name[0] == 'n');
		}
	});
	// The buffer is overwritten in each round, so the set has to keep its own copy of each name.
	// The longest, "n199", fits easily.
	char name[16];
	for (int i = 0; i < 200; i++) {
		snprintf(name, sizeof(name), "n%d", i);
		blacklist_set_filename(entry, name);
	}
	// The reader has to finish before TearDown frees the names it may be looking at.
	reader.join();
}

TEST_F(blacklist_test, threads_adding_one_url_make_one_entry)
{
	constexpr int threads = 8;
	blacklist_entry *added[threads] = {};
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++)
		pool.emplace_back([&added, t] {
			zelk_iri *iri = zelk_iri_parse("http://h/same.html", nullptr);
			// Each thread writes only its own slot, so the array needs no lock. The threads that
			// get NULL still own their URL and free it.
			if (!(added[t] = blacklist_add(iri)))
				zelk_iri_free(&iri);
		});
	for (std::thread &t : pool)
		t.join();
	int entries = 0;
	for (blacklist_entry *e : added)
		entries += e != nullptr;
	// Exactly one thread may win; the other seven must find the URL already there.
	EXPECT_EQ(entries, 1);
	zelk_iri *iri = parse("http://h/same.html");
	blacklist_entry *entry = blacklist_get(iri);
	ASSERT_NE(entry, nullptr);
	EXPECT_STREQ(entry->local_filename, "same.html");
	zelk_iri_free(&iri);
}

// Three outcomes are allowed when memory runs out: no URL at all, a refused entry that leaves no
// trace in the set, or an entry with its complete name. An entry whose name is missing or cut
// fails the test.
TEST_F(blacklist_test, failing_allocations_keep_the_set_whole)
{
	config.recursive = true;
	config.directory_prefix = "out";
	zelk_test::for_each_failing_allocation([](long fail_at) {
		// a new URL each run, so that every run enters it
		std::string query = std::to_string(fail_at);
		// Calls the library directly, as the helper parse() would report the expected NULL as a
		// failure.
		zelk_iri *iri = zelk_iri_parse(("http://h/a/b/c.html?" + query).c_str(), nullptr);
		if (!iri)
			return;
		// When fail_at is 3 the name is "out/h/a/b/c.html%3F3".
		std::string name = "out/h/a/b/c.html%3F" + query;
		if (blacklist_entry *entry = blacklist_add(iri)) {
			EXPECT_EQ(entry->local_filename, name);
			blacklist_set_filename(entry, "other");
			// If memory for the new name is refused, the old one has to stay; no third state is
			// allowed.
			EXPECT_TRUE(entry->local_filename == std::string("other") ||
			            entry->local_filename == name);
		} else {
			EXPECT_EQ(blacklist_get(iri), nullptr);
			// The refused URL was not taken over, so it is freed here.
			zelk_iri_free(&iri);
		}
	});
}

// ---- local file names ----

TEST_F(blacklist_test, names_from_url_and_directory_options)
{
	struct {
		const char *what;
		std::function<void()> set;
		const char *url;
		const char *name;
	} cases[] = {
	        {"recursive", [] { config.recursive = true; }, "http://h:8080/a/b/?x=1/2",
	         "h/a/b/index.html%3Fx=1%2F2"},
	        {"plain", [] {}, "http://h/a/b.html?q", "b.html%3Fq"},
	        {"prefix", [] { config.directory_prefix = "out"; }, "http://h/a/b.html?q", "out/b.html%3Fq"},
	        {"empty prefix", [] { config.directory_prefix = ""; }, "http://h/a/b.html", "b.html"},
	        {"no path", [] {}, "http://h", "index.html"},
	        {"no path, recursive", [] { config.recursive = true; }, "http://h", "h/index.html"},
	        {"cut-dirs 0", [] { config.recursive = true; }, "http://h/a/b/c/d/f.html",
	         "h/a/b/c/d/f.html"},
	        {"cut-dirs 1",
	         [] {
		         // Cutting removes leading directories of the URL's path, never the host directory
		         // or the file name. Of a/b/c/d/f.html, 1 leaves b/c/d/f.html, 3 leaves d/f.html
		         // and 10 only f.html.
		         config.recursive = true;
		         config.cut_dirs = 1;
	         },
	         "http://h/a/b/c/d/f.html", "h/b/c/d/f.html"},
	        {"cut-dirs 3",
	         [] {
		         config.recursive = true;
		         config.cut_dirs = 3;
	         },
	         "http://h/a/b/c/d/f.html", "h/d/f.html"},
	        {"cut-dirs 10",
	         [] {
		         config.recursive = true;
		         config.cut_dirs = 10;
	         },
	         "http://h/a/b/c/d/f.html", "h/f.html"},
	        {"cut-dirs 3, one directory",
	         [] {
		         config.recursive = true;
		         config.cut_dirs = 3;
	         },
	         "http://h/a/f.html", "h/f.html"},
	        {"cut-dirs 3, no path",
	         [] {
		         config.recursive = true;
		         config.cut_dirs = 3;
	         },
	         "http://h", "h/index.html"},
	        {"cut-dirs 1, directory",
	         [] {
		         // The trailing slash makes b a directory, so index.html is the file name and only
		         // a is cut.
		         config.recursive = true;
		         config.cut_dirs = 1;
	         },
	         "http://h/a/b/?q", "h/b/index.html%3Fq"},
	        {"cut-dirs 1 without host directory",
	         [] {
		         config.recursive = true;
		         config.host_directories = false;
		         config.cut_dirs = 1;
	         },
	         "http://h/a/b/f", "b/f"},
	        {"query with '/'",
	         [] {
		         config.recursive = true;
		         // Even with all restrictions off, the '/' of a query becomes %2F, otherwise it
		         // would create a directory named "p?a".
		         config.restrict_file_names = 0;
	         },
	         "http://h/p?a/b", "h/p?a%2Fb"},
	        {"cut-file-get-vars",
	         [] {
		         config.recursive = true;
		         config.cut_file_get_vars = true;
	         },
	         "http://h/p?a/b", "h/p"},
	        {"cut-file-get-vars, plain", [] { config.cut_file_get_vars = true; }, "http://h/p?a", "p"},
	        {"protocol directories",
	         [] {
		         config.recursive = true;
		         config.protocol_directories = true;
	         },
	         "https://h/x", "https/h/x"},
	        {"no host directories",
	         [] {
		         config.recursive = true;
		         config.host_directories = false;
	         },
	         "http://h/a/b.html", "a/b.html"},
	        {"no directories wins over recursive",
	         [] {
		         // Directories switched off win over recursive, and in the next case
		         // force_directories wins over both.
		         config.recursive = true;
		         config.directories = false;
	         },
	         "http://h/a/b.html", "b.html"},
	        {"force directories wins",
	         [] {
		         config.directories = false;
		         config.force_directories = true;
	         },
	         "http://h/a/b.html", "h/a/b.html"},
	        {"prefix restricted too", [] { config.directory_prefix = "D:/x"; }, "http://h/b", "D%3A/x/b"},
	        {"UTF-8 escaped", [] {}, "http://h/%C3%A9", "%C3%A9"},
	        {"UTF-8 kept", [] { config.restrict_file_names = 0; }, "http://h/%C3%A9", "\xC3\xA9"},
	        {"lower case", [] { config.restrict_file_names = RESTRICT_NAMES_LOWERCASE; },
	         "http://h/A%01B", "a%01b"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Each row starts from the defaults; a row sets only what it names.
		config = saved_;
		config.local_encoding = "utf-8";
		c.set();
		EXPECT_EQ(name_of(c.url), c.name);
	}
}

TEST_F(blacklist_test, debug_line_names_the_file)
{
	log_capture log;
	EXPECT_EQ(name_of("http://h/a/b.html"), "b.html");
	EXPECT_NE(log.debug().find("local filename = 'b.html'\n"), std::string::npos) << log.debug();
}

// Names of up to 341 bytes are restricted on the stack; one byte more costs one allocation.
TEST_F(blacklist_test, long_names_restricted_on_the_heap)
{
	// Lower-casing makes each name need a change. An escaped byte takes three, so 341 bytes can
	// grow to 1023, or 1024 with the NUL, while 342 could need 1027.
	config.restrict_file_names = RESTRICT_NAMES_LOWERCASE;
	long allocations[2];
	for (size_t length : {341, 342}) {
		SCOPED_TRACE(length);
		std::string url = "http://h/" + std::string(length, 'A');
		zelk_iri *iri = parse(url.c_str());
		char *name;
		{
			// With 0 no allocation fails here and the object only counts. It lives in a block of
			// its own so that the checks and frees below stay outside the count.
			zelk_test::failing_allocator counting(0);
			name = get_local_filename_real(iri);
			// Index 0 is the name of 341 bytes, index 1 the one of 342.
			allocations[length - 341] = counting.allocations();
		}
		EXPECT_EQ(name, std::string(length, 'a'));
		zelk_free(name);
		zelk_iri_free(&iri);
	}
	EXPECT_EQ(allocations[1], allocations[0] + 1);
}

// With nocontrol the byte 0x7f is kept while 0x1f is still escaped. The '/' and '%' are left alone
// even in windows mode, so directories and existing escapes survive.
TEST_F(blacklist_test, restriction_modes)
{
	struct {
		const char *what;
		int mode;
		const char *in;
		const char *out; // NULL: the name itself comes back
	} cases[] = {
	        {"off", 0, "a\x01:?\xC3\xA9", nullptr},
	        {"nocontrol alone", RESTRICT_NAMES_NOCONTROL, "a\x01\x7f:?\xC3\xA9", nullptr},
	        {"windows, plain name", RESTRICT_NAMES_WINDOWS, "a/b%20c.html", nullptr},
	        {"windows", RESTRICT_NAMES_WINDOWS, "\\<>:\"|?*/%", "%5C%3C%3E%3A%22%7C%3F%2A/%"},
	        {"windows, UTF-8", RESTRICT_NAMES_WINDOWS, "\xC3\xA9", "%C3%A9"},
	        {"windows, controls", RESTRICT_NAMES_WINDOWS, "a\x1f\x7f", "a%1F%7F"},
	        {"windows with nocontrol", RESTRICT_NAMES_WINDOWS | RESTRICT_NAMES_NOCONTROL, "a\x1f\x7f",
	         "a%1F\x7f"},
	        {"unix", RESTRICT_NAMES_UNIX, "a\x1f:\x7f\xC3\xA9", "a%1F:%7F\xC3\xA9"},
	        {"unix with nocontrol", RESTRICT_NAMES_UNIX | RESTRICT_NAMES_NOCONTROL, "a\x1f\x7f",
	         "a%1F\x7f"},
	        {"ascii", RESTRICT_NAMES_ASCII | RESTRICT_NAMES_NOCONTROL, "\xC3\xA9\x7f:", "%C3%A9\x7f:"},
	        {"lower case alone", RESTRICT_NAMES_LOWERCASE, "AbZ\x01[", "abz%01["},
	        {"upper case", RESTRICT_NAMES_UPPERCASE | RESTRICT_NAMES_NOCONTROL, "azA{", "AZA{"},
	        {"upper case, nothing to change", RESTRICT_NAMES_UPPERCASE, "AB1", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Each input byte can become three, so the longest input of 10 bytes needs at most 31 with
		// its NUL.
		char out[64];
		const char *result = zelk_restrict_file_name(c.in, out, c.mode);
		if (c.out) {
			// Which pointer comes back matters: out when the name was changed, the input itself
			// when it was not and out is to be ignored.
			EXPECT_EQ(result, out);
			EXPECT_STREQ(result, c.out);
		} else {
			EXPECT_EQ(result, c.in);
		}
	}
	char out[4];
	// Without an output buffer the name is returned as it is, even though it holds a forbidden
	// character.
	EXPECT_EQ(zelk_restrict_file_name("?", nullptr, RESTRICT_NAMES_WINDOWS), std::string("?"));
	EXPECT_EQ(zelk_restrict_file_name(nullptr, out, RESTRICT_NAMES_WINDOWS), nullptr);
}

// Only a '~' at the very start is replaced. A user who does not exist leaves the text as it was.
TEST_F(blacklist_test, shell_expand_of_a_leading_tilde)
{
	const char *home = getenv("HOME");
	ASSERT_NE(home, nullptr);
	struct {
		const char *in;
		std::string out;
	} cases[] = {
	        {"~/x", std::string(home) + "/x"},
	        {"~", home},
	        {"a~b", "a~b"},
	        {"/x/~", "/x/~"},
	        {"~no-such-user-here/x", "~no-such-user-here/x"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		char *expanded = shell_expand(c.in);
		ASSERT_NE(expanded, nullptr);
		EXPECT_EQ(expanded, c.out);
		// The result is freed even where the text did not change, so the function returns a new
		// copy in these cases as well.
		zelk_free(expanded);
	}
	EXPECT_EQ(shell_expand(nullptr), nullptr);
}

} // namespace
