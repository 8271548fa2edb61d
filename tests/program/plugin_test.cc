// Module loading and the plugin database, with the test plugin loaded in-process.
#include "plugin_db.h"

#include "failmalloc.h"
#include "log_capture.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using zelk_test::failing_allocator;
using zelk_test::for_each_failing_allocation;
using zelk_test::log_capture;
using zelk_test::temp_dir;

// The tests below rely on this tree holding libx.so, a directory named liby.so, and d/liba.so.
const std::string tree = PLUGIN_TREE;

// Takes ownership of text and frees it with zelk_free, so a result can be checked in a single
// expression. Null becomes "(null)", which the tables use as the expected value for no result.
std::string take(char *text)
{
	std::string s = text ? text : "(null)";
	zelk_free(text);
	return s;
}

// Owns a vector of zelk_strdup copies; the element destructor frees the strings when the vector
// goes. Pass v to the functions under test and do not copy the struct, since both copies would
// free the same vector.
struct texts {
	zelk_vector *v = zelk_vector_create(4, nullptr);
	texts(std::initializer_list<std::string> items)
	{
		zelk_vector_set_destructor(v, [](void *t) { zelk_free(t); });
		for (const std::string &s : items)
			zelk_vector_add(v, zelk_strdup(s.c_str()));
	}
	~texts() { zelk_vector_free(&v); }
};

// Pairs dl_error_init with a final dl_error_set to null, which drops any message still held. msg()
// gives "(none)" for an empty slot, so a table can list success and failure in one column.
struct error_slot {
	dl_error e;
	error_slot() { dl_error_init(&e); }
	~error_slot() { dl_error_set(&e, nullptr); }
	std::string msg() const { return dl_error_get_msg(&e) ? dl_error_get_msg(&e) : "(none)"; }
};

TEST(dl, name_from_path)
{
	// Strict mode demands the .so suffix, in lower case, and gives null without it; otherwise the
	// bare file name is the fallback. The lib prefix is dropped only if something remains:
	// "libx.so" gives "x", but "lib.so" gives "lib". A backslash separates directories just as a
	// slash does.
	struct {
		const char *path;
		int strict;
		const char *name;
	} cases[] = {
	        {"libx.so", 1, "x"},       {"x.so", 1, "x"},      {"./d/liba.so", 1, "a"},
	        {"x.txt", 1, "(null)"},    {"x.txt", 0, "x.txt"}, {"/p/q\\libz.so", 1, "z"},
	        {"./d/x.txt", 0, "x.txt"}, {"lib.so", 1, "lib"},  {".so", 1, "(null)"},
	        {"libx.SO", 1, "(null)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.path) + (c.strict ? " strict" : ""));
		EXPECT_EQ(take(dl_get_name_from_path(c.path, c.strict)), c.name);
	}
}

TEST(dl, search_prefers_the_lib_pattern_and_skips_directories)
{
	// The directory that does not exist comes first, so each search has to carry on past it.
	texts dirs{"/nonexistent", tree, tree + "/d"};
	EXPECT_EQ(take(dl_search("x", dirs.v)), tree + "/libx.so");
	EXPECT_EQ(take(dl_search("a", dirs.v)), tree + "/d/liba.so");
	EXPECT_EQ(take(dl_search("y", dirs.v)), "(null)"); // «liby.so» is a directory
	// The tree has a directory called d, but a bare name without the .so suffix is no match.
	EXPECT_EQ(take(dl_search("d", dirs.v)), "(null)");

	// an empty entry names files relative to the current directory
	char *cwd = getcwd(nullptr, 0);
	// The working directory belongs to the whole process, so it is put back below before other
	// tests run.
	ASSERT_EQ(chdir(tree.c_str()), 0);
	texts here{""};
	// The result has no leading slash: joining the empty entry with "/" would have named a file in
	// the root directory.
	EXPECT_EQ(take(dl_search("x", here.v)), "libx.so");
	ASSERT_EQ(chdir(cwd), 0);
	// getcwd allocated this buffer with malloc, so it goes back through free and not zelk_free.
	free(cwd);
}

TEST(dl, list)
{
	texts dirs{tree, "/nonexistent", tree + "/d"};
	// Starts empty and receives the names. Its destructor calls zelk_free on each entry, so
	// dl_list has to add strings that it hands over.
	texts names{};
	dl_list(dirs.v, names.v);
	std::vector<std::string> got;
	for (int i = 0; i < zelk_vector_size(names.v); i++)
		got.push_back(static_cast<const char *>(zelk_vector_get(names.v, i)));
	// Directory entries come in no fixed order, so the names are sorted before comparing.
	std::sort(got.begin(), got.end());
	// "x" is expected twice: a name found more than once is not merged.
	EXPECT_EQ(got, (std::vector<std::string>{"a", "x", "x"}));
}

TEST(dl, error_slot_piles_up)
{
	log_capture log;
	error_slot slot;
	EXPECT_EQ(dl_error_get_msg(&slot.e), nullptr);
	dl_error_set(&slot.e, "first");
	// Filling an empty slot logs nothing; only overwriting a message that is still there does.
	EXPECT_EQ(log.errors(), "");
	dl_error_set_printf(&slot.e, "second %d", 2);
	EXPECT_EQ(slot.msg(), "second 2");
	EXPECT_EQ(log.errors(), "Piling up error 'second 2' over error 'first'");
	// Null empties the slot, so "third" has nothing to pile up on and the log keeps its single
	// line.
	dl_error_set(&slot.e, nullptr);
	EXPECT_EQ(dl_error_get_msg(&slot.e), nullptr);
	dl_error_set(&slot.e, "third");
	EXPECT_EQ(log.errors(), "Piling up error 'second 2' over error 'first'");
}

TEST(dl, open_and_lookup)
{
	temp_dir dir;
	// 200 bytes are more than an ELF header needs, so the loader gets as far as checking the
	// header instead of complaining that the file is too short.
	std::string text = dir.write("notes.so", std::string(200, '#'));
	// The expected texts are fragments of the dynamic loader's own messages, searched for with
	// find, because the full message also carries paths.
	struct {
		std::string file, error; // error: a part of the loader's text, or empty for success
	} cases[] = {
	        {tree + "/libx.so", ""},
	        {text, "invalid ELF header"},
	        {tree + "/liby.so", "cannot read file data"},
	        {"libx.so", "./libx.so: cannot open shared object file"}, // never the loader's path
	        {MISSING_SYMBOL_PLUGIN, "undefined symbol: zelk_plugin_test_no_such_function"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.file);
		error_slot slot;
		dl_file *dm = dl_file_open(c.file.c_str(), &slot.e);
		if (c.error.empty()) {
			// A null handle must end the test here, as the lookups and the close below need a real
			// one.
			ASSERT_NE(dm, nullptr) << slot.msg();
			EXPECT_NE(dl_file_lookup(dm, "zelk_plugin_initializer", &slot.e), nullptr);
			EXPECT_EQ(dl_file_lookup(dm, "nothing_here", &slot.e), nullptr);
			EXPECT_NE(slot.msg().find("undefined symbol: nothing_here"), std::string::npos)
			        << slot.msg();
			dl_file_close(dm);
		} else {
			EXPECT_EQ(dm, nullptr);
			EXPECT_NE(slot.msg().find(c.error), std::string::npos) << slot.msg();
		}
	}
	EXPECT_EQ(dl_supported(), 1);
}

// Each case starts with an empty database searching the plugin tree; the test plugin's log goes to
// one file.
class plugin_db_test : public ::testing::Test
{
      protected:
	// Also called directly by environment_list to start over after a finalize, so it must leave a
	// complete, fresh database each time.
	void SetUp() override
	{
		plugin_db_init();
		// The tree is listed before its d directory, so a name present in both resolves to the
		// tree.
		plugin_db_add_search_paths((tree + ";" + tree + "/d").c_str(), ';');
	}
	// Runs even after a test has finalized the database itself, so a second finalize has to be
	// harmless.
	void TearDown() override { plugin_db_finalize(0); }

	plugin *load(const char *name)
	{
		error_slot slot;
		plugin *p = plugin_db_load_from_name(name, &slot.e);
		// A function that returns a value cannot use ASSERT_NE, so a failed load is recorded and
		// null is returned.
		EXPECT_NE(p, nullptr) << slot.msg();
		return p;
	}
	void option(const std::string &text)
	{
		error_slot slot;
		EXPECT_EQ(plugin_db_forward_option(text.c_str(), &slot.e), 0) << slot.msg();
	}
	// loads the two copies x and a, both logging
	void load_x_and_a()
	{
		// Load order is call order: x sees each URL and file before a, and the expected logs
		// depend on that. Options are addressed by plugin name, so both loads come before them.
		load("x");
		load("a");
		option("x.log=" + log_);
		option("a.log=" + log_);
	}
	// A file that does not exist reads as "", so a case in which no plugin logged anything
	// compares equal to an empty expectation.
	std::string log() const { return access(log_.c_str(), F_OK) ? "" : temp_dir::read(log_); }

	// Must stay above log_, whose initializer uses it; members are initialized in declaration
	// order.
	temp_dir dir_;
	std::string log_ = dir_.file("calls.log");
};

TEST_F(plugin_db_test, load_failures)
{
	temp_dir dir;
	std::string text = dir.write("libtext.so", std::string(200, '#'));
	// by_name chooses between a search for a plugin name and opening the given path directly.
	struct {
		std::string path;
		bool by_name;
		std::string error; // a part of the error text
	} cases[] = {
	        {"nothere", true, "Plugin 'nothere' not found in any of the plugin search paths."},
	        {"y", true, "Plugin 'y' not found in any of the plugin search paths."},
	        {text, false, "invalid ELF header"},
	        {NO_INIT_PLUGIN, false, "undefined symbol: zelk_plugin_initializer"},
	        {FAIL_INIT_PLUGIN, false, "Plugin failed to initialize"},
	        {MISSING_SYMBOL_PLUGIN, false, "undefined symbol: zelk_plugin_test_no_such_function"},
	        {tree + "/liby.so", false, "liby.so"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		error_slot slot;
		plugin *p = c.by_name ? plugin_db_load_from_name(c.path.c_str(), &slot.e)
		                      : plugin_db_load_from_path(c.path.c_str(), &slot.e);
		EXPECT_EQ(p, nullptr);
		EXPECT_NE(slot.msg().find(c.error), std::string::npos) << slot.msg();
	}
	// none of them was kept
	error_slot slot;
	// This plugin got as far as running its initializer, so a record left behind after the failure
	// would show up here as a loaded plugin.
	EXPECT_LT(plugin_db_forward_option("fail_init_plugin.x=1", &slot.e), 0);
	EXPECT_EQ(slot.msg(), "Plugin 'fail_init_plugin' is not loaded.");
}

TEST_F(plugin_db_test, loaded_record)
{
	// The error argument may be null. The name checked below comes from the file name: liba.so
	// gives "a".
	plugin *p = plugin_db_load_from_path((tree + "/d/liba.so").c_str(), nullptr);
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(p->vtable->get_name(p), "a");
	EXPECT_NE(p->plugin_data, nullptr); // the plugin's own, set by its initializer
}

TEST_F(plugin_db_test, environment_list)
{
	// Empty items are skipped. The first failure ends the list with -1 but keeps what was loaded
	// before it: "a;nothere;x" leaves a loaded and never reaches x.
	struct {
		const char *value;
		int result;
		const char *errors; // what is logged
		const char *loaded; // the plugins whose filters then run, in order
	} cases[] = {
	        {"x;;a", 0, "", "x a"},
	        {PLUGIN_TREE "/d/liba.so;x", 0, "", "a x"}, // a path, named «a»
	        {FAIL_INIT_PLUGIN ";x", -1,
	         "Plugin '" FAIL_INIT_PLUGIN "' failed to load: Plugin failed to initialize", ""},
	        {"a;nothere;x", -1,
	         "Plugin 'nothere' failed to load: Plugin 'nothere' not found in any of the plugin "
	         "search paths.",
	         "a"},
	};
	const char *saved = getenv("ZELK2_PLUGINS");
	// Copied because setenv below may invalidate the pointer from getenv; after that, saved only
	// tells whether the variable was set.
	std::string saved_value = saved ? saved : "";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		// The fixture, or the previous row, has already set up a database, so it is torn down
		// first and each row starts with no plugins.
		plugin_db_finalize(0);
		SetUp();
		unlink(log_.c_str());
		setenv("ZELK2_PLUGINS", c.value, 1);
		{
			log_capture log;
			EXPECT_EQ(plugin_db_load_from_envvar(), c.result);
			EXPECT_EQ(log.errors(), c.errors);
		}
		std::string expected;
		// Both names are tried whatever the row loaded. The result is ignored, because the option
		// fails for a plugin that is not there.
		for (const char *name : {"a", "x"}) {
			error_slot slot;
			plugin_db_forward_option((std::string(name) + ".log=" + log_).c_str(), &slot.e);
		}
		std::string order = c.loaded;
		zelk_iri *iri = zelk_iri_parse("http://h/", nullptr);
		url_verdict v;
		plugin_db_forward_url(iri, &v);
		plugin_db_forward_url_verdict_free(&v);
		zelk_iri_free(&iri);
		// The names are one letter each with a space between, so steps of two pick them out: "x a"
		// gives i = 0 for x and i = 2 for a. An empty list expects an empty log.
		for (size_t i = 0; i < order.size(); i += 2)
			expected += std::string("filter ") + order[i] + " http://h/\n";
		EXPECT_EQ(log(), expected);
	}
	// The environment is shared by the whole process, so the variable is restored, or removed if
	// it was not set before.
	if (saved)
		setenv("ZELK2_PLUGINS", saved_value.c_str(), 1);
	else
		unsetenv("ZELK2_PLUGINS");
}

TEST_F(plugin_db_test, forward_option)
{
	load("x");
	ASSERT_NE(plugin_db_load_from_path(NO_ARGP_PLUGIN, nullptr), nullptr);
	// The first '.' ends the plugin name, so the one in "x.bogus=1.2" stays part of the value.
	// Names are case-sensitive, and syntax errors are reported before the plugin is looked up. An
	// empty value is accepted where a missing one is not.
	struct {
		const char *text;
		int result;
		const char *error;
	} cases[] = {
	        {"foo", -1, "'foo': '.' is missing (separates plugin name and option)"},
	        {".x", -1, "'.x': Plugin name is missing."},
	        {"foo.", -1, "'foo.': An option is required (after '.', and before '=' if present)"},
	        {"foo.=1", -1, "'foo.=1': An option is required (after '.', and before '=' if present)"},
	        {"x.help=1", -1, "'help' option does not accept arguments\n"},
	        {"foo.bar", -1, "Plugin 'foo' is not loaded."},
	        {"X.reject=a", -1, "Plugin 'X' is not loaded."},
	        {"no_argp_plugin.a=1", -1, "Plugin 'no_argp_plugin' does not accept options."},
	        {"x.bogus=1.2", -1, "Plugin 'x' did not accept option '.bogus=1.2'"},
	        {"x.reject", -1, "Plugin 'x' did not accept option '.reject'"}, // no value: NULL
	        {"x.reject=a=b", 0, "(none)"},
	        {"x.reject=", 0, "(none)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// A new slot for each row, so that one row's message cannot pile up on the last.
		error_slot slot;
		EXPECT_EQ(plugin_db_forward_option(c.text, &slot.e), c.result);
		EXPECT_EQ(slot.msg(), c.error);
	}
	error_slot slot;
	EXPECT_EQ(plugin_db_forward_option("x.help", &slot.e), 0);
	EXPECT_TRUE(plugin_db_help_forwarded());
}

TEST_F(plugin_db_test, show_help)
{
	load("x");
	// Loaded between x and a to show that a plugin without options gets no heading in the help
	// text.
	ASSERT_NE(plugin_db_load_from_path(NO_ARGP_PLUGIN, nullptr), nullptr);
	load("a");
	testing::internal::CaptureStdout();
	plugin_db_show_help();
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
	          "Options for x:\n"
	          "  reject=TEXT accept=TEXT replace=TEXT,URL name=TEXT,NAME\n"
	          "  stop=TEXT add=URL read=1 log=FILE\n"
	          "\n"
	          "Options for a:\n"
	          "  reject=TEXT accept=TEXT replace=TEXT,URL name=TEXT,NAME\n"
	          "  stop=TEXT add=URL read=1 log=FILE\n"
	          "\n");
	// Printing the help sets the same flag as forwarding "x.help" does.
	EXPECT_TRUE(plugin_db_help_forwarded());
}

TEST_F(plugin_db_test, no_plugin_no_verdict)
{
	zelk_iri *iri = zelk_iri_parse("http://h/a", nullptr);
	url_verdict v{};
	plugin_db_forward_url(iri, &v);
	EXPECT_EQ(v.alt_iri, nullptr);
	EXPECT_EQ(v.alt_local_filename, nullptr);
	EXPECT_EQ(v.flags, 0);
	// 1 is also the result when plugins ran and none stopped the file. The path, the body and the
	// vector may all be null.
	EXPECT_EQ(plugin_db_forward_downloaded_file(iri, 0, nullptr, nullptr, nullptr), 1);
	zelk_iri_free(&iri);
}

TEST_F(plugin_db_test, filter_chain)
{
	load_x_and_a();
	option("x.replace=old,http://h/new");
	option("x.name=page,local.html");
	option("x.reject=bad");
	option("x.accept=good");
	// None of the URLs below contains "new", so this can only match after x has replaced the URL.
	option("a.accept=new");
	struct {
		const char *url;
		const char *alt; // the verdict's
		const char *name;
		int flags;
		const char *log;
	} cases[] = {
	        {"http://h/plain", nullptr, nullptr, 0, "filter x http://h/plain\nfilter a http://h/plain\n"},
	        // the replacement reaches the next plugin, which accepts it
	        {"http://h/old", "http://h/new", nullptr, URL_FLAG_ACCEPT,
	         "filter x http://h/old\nfilter a http://h/new\n"},
	        {"http://h/bad", nullptr, nullptr, URL_FLAG_REJECT, "filter x http://h/bad\n"},
	        {"http://h/good/page", nullptr, "local.html", URL_FLAG_ACCEPT,
	         "filter x http://h/good/page\n"},
	        {"http://h/old/bad", "http://h/new", nullptr, URL_FLAG_REJECT, "filter x http://h/old/bad\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		unlink(log_.c_str());
		zelk_iri *iri = zelk_iri_parse(c.url, nullptr);
		// Deliberately passed without initialization: plugin_db_forward_url has to fill in every
		// field that is read below.
		url_verdict v;
		plugin_db_forward_url(iri, &v);
		// The std::string on the right makes this compare text; two char pointers would be
		// compared by address.
		EXPECT_EQ(v.alt_iri ? v.alt_iri->uri : "(null)", std::string(c.alt ? c.alt : "(null)"));
		EXPECT_EQ(v.alt_local_filename ? v.alt_local_filename : "(null)",
		          std::string(c.name ? c.name : "(null)"));
		EXPECT_EQ(v.flags, c.flags);
		EXPECT_EQ(log(), c.log);
		plugin_db_forward_url_verdict_free(&v);
		EXPECT_EQ(v.alt_iri, nullptr);
		zelk_iri_free(&iri);
	}
}

TEST_F(plugin_db_test, post_processors)
{
	load_x_and_a();
	option("x.stop=stop");
	// Makes a ask for the contents and log their length and text, which shows where the data came
	// from.
	option("a.read=1");
	option("a.add=http://h/added");
	temp_dir files;
	std::string hello = files.write("hello.txt", "hello");
	// Its parent directory does not exist either, so opening it fails and the contents are logged
	// with length -1.
	std::string missing = files.file("missing/file");
	// The result is 0 when a plugin stops the file, which also keeps later plugins from seeing it,
	// and 1 otherwise. added counts the URLs put into the recurse vector, and stays 0 when no
	// vector is passed.
	struct {
		const char *url;
		uint64_t size;
		const std::string *file;
		const char *data;
		bool recurse;
		int result;
		const char *log;
		int added;
	} cases[] = {
	        {"http://h/stop", 5, &hello, nullptr, true, 0, "post x http://h/stop 5\n", 0},
	        // read lazily from the file
	        {"http://h/f", 5, &hello, nullptr, true, 1,
	         "post x http://h/f 5\npost a http://h/f 5\ncontents a 5 hello\n", 1},
	        // the body in memory wins over the file
	        {"http://h/m", 5, &hello, "inmem", false, 1,
	         "post x http://h/m 5\npost a http://h/m 5\ncontents a 5 inmem\n", 0},
	        {"http://h/u", 5, &missing, nullptr, false, 1,
	         "post x http://h/u 5\npost a http://h/u 5\ncontents a -1\n", 0},
	        // a file shorter than the size given is not read past its end
	        {"http://h/s", 64, &hello, nullptr, true, 1,
	         "post x http://h/s 64\npost a http://h/s 64\ncontents a 5 hello\n", 1},
	        // neither a body nor a file: no size without data behind it
	        {"http://h/n", 5, nullptr, nullptr, false, 1,
	         "post x http://h/n 5\npost a http://h/n 5\ncontents a 0 \n", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		unlink(log_.c_str());
		zelk_iri *iri = zelk_iri_parse(c.url, nullptr);
		zelk_vector *recurse = nullptr;
		if (c.recurse) {
			recurse = zelk_vector_create(16, nullptr);
			// The vector owns the added IRIs. zelk_iri_free takes the address of a pointer, so the
			// element is first put into a typed local.
			zelk_vector_set_destructor(recurse, [](void *e) {
				auto *i = static_cast<zelk_iri *>(e);
				zelk_iri_free(&i);
			});
		}
		EXPECT_EQ(plugin_db_forward_downloaded_file(iri, c.size, c.file ? c.file->c_str() : nullptr,
		                                            c.data, recurse),
		          c.result);
		EXPECT_EQ(log(), c.log);
		// Without a vector recurse is still null here, and its size is expected to be 0.
		EXPECT_EQ(zelk_vector_size(recurse), c.added);
		if (c.added) {
			EXPECT_STREQ(static_cast<zelk_iri *>(zelk_vector_get(recurse, 0))->uri,
			             "http://h/added");
		}
		zelk_vector_free(&recurse);
		zelk_iri_free(&iri);
	}
}

TEST_F(plugin_db_test, finalizers_in_load_order)
{
	load_x_and_a();
	ASSERT_NE(plugin_db_load_from_path(NO_ARGP_PLUGIN, nullptr), nullptr); // logs nowhere
	// The 8 is handed on to each finalizer and appears in both log lines.
	plugin_db_finalize(8);
	EXPECT_EQ(log(), "final x 8 filters=0 posts=0\nfinal a 8 filters=0 posts=0\n");
	EXPECT_EQ(plugin_db_search_paths(), nullptr);
	// the database is gone: nothing is loaded any more
	error_slot slot;
	EXPECT_LT(plugin_db_forward_option("x.log=1", &slot.e), 0);
	EXPECT_EQ(slot.msg(), "Plugin 'x' is not loaded.");
}

// Under every failing allocation of loading, forwarding and finalizing, each step either works or
// fails cleanly; nothing leaks (LSan) and nothing is freed twice.
TEST(plugin_db, failed_allocations)
{
	// Created once outside the callback, so all the runs share the same body file.
	temp_dir files;
	std::string body = files.write("body.txt", "body");
	log_capture log;
	long runs = for_each_failing_allocation([&](long fail_at) {
		SCOPED_TRACE(fail_at);
		// Declared before the slot and so destroyed after it: releasing the slot's message still
		// happens under this allocator.
		failing_allocator fail(fail_at);
		plugin_db_init();
		plugin_db_add_search_paths(PLUGIN_TREE, 0);
		error_slot slot;
		// Options make sense only once x is loaded. Their results are ignored, since any of them
		// may be the step that fails in this run.
		if (plugin_db_load_from_name("x", &slot.e)) {
			plugin_db_forward_option("x.replace=old,http://h/new", &slot.e);
			// Matches "old" just as the replacement does, so the URL below makes the verdict carry
			// both an IRI and a file name, each with allocations that can fail.
			plugin_db_forward_option("x.name=old,local.html", &slot.e);
			plugin_db_forward_option("x.read=1", &slot.e);
			plugin_db_forward_option("x.add=http://h/added", &slot.e);
		}
		zelk_iri *iri = zelk_iri_parse("http://h/old", nullptr);
		if (iri) {
			url_verdict v;
			plugin_db_forward_url(iri, &v);
			// Called whether or not forwarding met a failure, so the verdict must be fit for
			// freeing even when it is only partly filled.
			plugin_db_forward_url_verdict_free(&v);
			zelk_vector *recurse = zelk_vector_create(16, nullptr);
			// Creating the vector may itself fail; the null is then passed on, which means that
			// added URLs are not collected.
			if (recurse)
				zelk_vector_set_destructor(recurse, [](void *e) {
					auto *i = static_cast<zelk_iri *>(e);
					zelk_iri_free(&i);
				});
			// With no body in memory, read=1 makes x fetch the 4 bytes from the file, which brings
			// the reading path under test too.
			plugin_db_forward_downloaded_file(iri, 4, body.c_str(), nullptr, recurse);
			zelk_vector_free(&recurse);
			zelk_iri_free(&iri);
		}
		// Runs in every round, even if loading failed, so that the next one starts from a clean
		// database.
		plugin_db_finalize(0);
	});
	// Guards against a test that passes without testing: a loop ending after a few rounds would
	// mean that hardly any allocation was made to fail.
	EXPECT_GT(runs, 10);
}

} // namespace
