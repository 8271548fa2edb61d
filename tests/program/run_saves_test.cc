// The saves of the stores at the end of a run: which store is written when, each into its file.
// test-labels: threads
#include "downloader.h"
#include "options.h"
#include "run.h"

#include "cookies.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// One run of the main loop over one URL with every store holding one entry; the names of the
// store files that exist afterwards.
std::string files_after_run(const zelk_test::temp_dir &dir, bool hsts_change, bool hpkp_change,
                            bool session_change, bool save_cookies)
{
	// EXPECT_EQ rather than ASSERT_EQ: gtest's fatal assertions need a void function, and this one
	// returns a string.
	EXPECT_EQ(config_copy_defaults(), 0);
	program_init();
	// The work function does nothing, so the stores hold what is put in them below and not what a
	// download brought in.
	downloader_set_work_function([](downloader *, job *) {});
	config.progress = PROGRESS_TYPE_NONE;
	// These globals outlive a call, and the test calls this function once per row in one process.
	terminate = false;
	nthreads = 0;

	const std::string cookies = dir.file("cookies"), hsts = dir.file("hsts"), hpkp = dir.file("hpkp"),
	                  session = dir.file("session"), ocsp = dir.file("ocsp");
	// The rows share one directory, so a file left by the row before would be counted as saved by
	// this one.
	for (const std::string &f : {cookies, hsts, hpkp, session, ocsp, ocsp + "_hosts"})
		unlink(f.c_str());

	config.cookie_db = zelk_cookie_db_init(nullptr);
	zelk_test::store_cookie(config.cookie_db, "http://c.test/", "a=1; Max-Age=3600");
	// The store holds a cookie either way; only the file name depends on the row.
	if (save_cookies)
		config.save_cookies = zelk_strdup(cookies.c_str());

	config.hsts = true;
	config.hsts_file = zelk_strdup(hsts.c_str());
	config.hsts_db = zelk_hsts_db_init(nullptr, hsts.c_str());
	zelk_hsts_db_add(config.hsts_db, "h.test", 443, 3600, false);
	// Set after the add, so that the run starts with the row's value whatever the add did.
	hsts_changed = hsts_change;

	config.hpkp = true;
	config.hpkp_file = zelk_strdup(hpkp.c_str());
	config.hpkp_db = zelk_hpkp_db_init(nullptr, hpkp.c_str());
	zelk_hpkp *pins = zelk_hpkp_new();
	zelk_hpkp_set_host(pins, "p.test");
	zelk_hpkp_set_maxage(pins, 3600);
	zelk_hpkp_pin_add(pins, "sha256", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
	zelk_hpkp_db_add(config.hpkp_db, &pins);
	hpkp_changed = hpkp_change;

	config.tls_resume = true;
	config.tls_session_file = zelk_strdup(session.c_str());
	config.tls_session_db = zelk_tls_session_db_init(nullptr);
	// There is no flag to set here: the row adds a session or leaves the store empty. The 4 is the
	// length of "data" without its null byte.
	if (session_change)
		zelk_tls_session_db_add(config.tls_session_db,
		                        zelk_tls_session_new("s.test", 3600, "data", 4));

	config.ocsp = true;
	config.ocsp_file = zelk_strdup(ocsp.c_str());
	config.ocsp_db = zelk_ocsp_db_init(nullptr, ocsp.c_str());
	zelk_ocsp_db_add_host(config.ocsp_db, "o.test", 3600);

	char name[] = "zelk2", url[] = "http://localhost/a";
	char *argv[] = {name, url, nullptr};
	main_run(2, argv, 1);

	main_release();
	downloader_set_work_function(nullptr);
	program_deinit();
	// The stores are reached through config, so they are freed before config_release.
	zelk_cookie_db_free(&config.cookie_db);
	zelk_hsts_db_free(&config.hsts_db);
	zelk_hpkp_db_free(&config.hpkp_db);
	zelk_tls_session_db_free(&config.tls_session_db);
	zelk_ocsp_db_free(&config.ocsp_db);
	hsts_changed = hpkp_changed = 0;
	config_release();

	// Names are joined in the order of this list, which the expected strings must follow: cookies
	// and ocsp_hosts give "cookies ocsp_hosts".
	std::string found;
	for (const char *f : {"cookies", "hsts", "hpkp", "session", "ocsp_hosts"})
		if (access(dir.file(f).c_str(), F_OK) == 0)
			found += std::string(found.empty() ? "" : " ") + f;
	return found;
}

TEST(shut_down, saves_the_stores_asked_for_or_changed)
{
	zelk_test::temp_dir dir;
	const struct {
		const char *name;
		// Same order as the bool parameters of files_after_run.
		bool hsts, hpkp, session, cookies;
		const char *files;
	} cases[] = {
	        // the OCSP cache is saved whenever it is on
	        {"nothing changed", false, false, false, false, "ocsp_hosts"},
	        {"save-cookies", false, false, false, true, "cookies ocsp_hosts"},
	        {"HSTS changed", true, false, false, false, "hsts ocsp_hosts"},
	        {"HPKP changed", false, true, false, false, "hpkp ocsp_hosts"},
	        {"TLS session added", false, false, true, false, "session ocsp_hosts"},
	        {"all", true, true, true, true, "cookies hsts hpkp session ocsp_hosts"},
	};
	// The row that saves everything has to stay last: each call unlinks the files first, so the
	// contents read after the loop are those of the last row.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(files_after_run(dir, c.hsts, c.hpkp, c.session, c.cookies), c.files);
	}
	// what was saved is each store's one entry
	EXPECT_NE(zelk_test::temp_dir::read(dir.file("cookies")).find("c.test\tFALSE\t/\tFALSE\t"),
	          std::string::npos);
	// The leading newline ties the host to the start of a line that is not the file's first.
	EXPECT_NE(zelk_test::temp_dir::read(dir.file("hsts")).find("\nh.test 443 0 "), std::string::npos);
	EXPECT_NE(zelk_test::temp_dir::read(dir.file("hpkp")).find("\np.test "), std::string::npos);
	EXPECT_NE(zelk_test::temp_dir::read(dir.file("session")).find("\ns.test "), std::string::npos);
}

} // namespace
