// test-labels: threads
// The HSTS and HPKP stores and the OCSP and TLS session caches while threads add, look up and
// save at once.
#include "private.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Lets threads write, read and save one shared store at once, and checks only what holds under
// every interleaving. Writers and readers each loop over a small set of hosts so that they keep
// meeting on the same entries, while one more thread saves five times. Workers count wrong answers
// in an atomic, which is judged after the joins. The stores and shared buffers are freed only
// then, since the lambdas capture them by reference.
constexpr int rounds = 2000;

TEST(StoreThreads, HstsMatchesWhileThreadsAdd)
{
	zelk_test::temp_dir dir;
	zelk_hsts_db *db = zelk_hsts_db_init(nullptr, dir.file("hsts").c_str());
	// Stored before any thread starts and touched by none of the writers, so every lookup below it
	// must match. It includes subdomains, which is what makes x0.stable.test match.
	zelk_hsts_db_add(db, "stable.test", 443, 100000, true);
	std::atomic<int> misses{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 3; t++)
		threads.emplace_back([&, t] {
			for (int i = 0; i < rounds; i++) {
				// Fifty hosts against a cycle of three max-ages: thread 0 removes h0.test at i = 0
				// and adds it again with 1000 at i = 50.
				std::string host = "h" + std::to_string(i % 50) + ".test";
				// adds, updates and removals of the same hosts from every thread
				zelk_hsts_db_add(db, host.c_str(), 443, (i + t) % 3 ? 1000 + t : 0, i & 1);
			}
		});
	for (int t = 0; t < 3; t++)
		threads.emplace_back([&] {
			for (int i = 0; i < rounds; i++) {
				std::string host = "x" + std::to_string(i % 50) + ".stable.test";
				if (!zelk_hsts_host_match(db, host.c_str(), 80))
					misses++;
				// The answer is ignored because these hosts come and go; the call is here to read
				// entries while they change.
				zelk_hsts_host_match(db, ("h" + std::to_string(i % 50) + ".test").c_str(),
				                     443);
			}
		});
	threads.emplace_back([&] {
		for (int i = 0; i < 5; i++)
			EXPECT_EQ(zelk_hsts_db_save(db), 0);
	});
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(misses, 0);
	zelk_hsts_db_free(&db);
}

TEST(StoreThreads, HpkpChecksWhileThreadsReplaceThePins)
{
	zelk_test::temp_dir dir;
	zelk_hpkp_db *db = zelk_hpkp_db_init(nullptr, dir.file("hpkp").c_str());
	const std::string key = "DER key";
	unsigned char digest[32];
	// The pin is the Base64 text of the key's SHA-256 digest, so the raw key bytes given to the
	// check must match it.
	ASSERT_EQ(zelk_hash_fast(ZELK_DIGEST_SHA256, key.data(), key.size(), digest), 0);
	char *pin = zelk_base64_encode_alloc(digest, sizeof(digest));
	std::atomic<int> wrong{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 3; t++)
		threads.emplace_back([&] {
			for (int i = 0; i < rounds; i++) {
				// every add replaces the set whose pins the checkers are comparing
				zelk_hpkp *h = zelk_hpkp_new();
				zelk_hpkp_set_host(h, "h.test");
				zelk_hpkp_set_maxage(h, 1000);
				zelk_hpkp_set_include_subdomains(h, true);
				// This pin is not the key's, so a check has to find the other one in the set.
				zelk_hpkp_pin_add(h, "sha256", "AAAA");
				zelk_hpkp_pin_add(h, "sha256", pin);
				zelk_hpkp_db_add(db, &h);
			}
		});
	for (int t = 0; t < 3; t++)
		threads.emplace_back([&] {
			for (int i = 0; i < rounds; i++) {
				int rc = zelk_hpkp_db_check_pubkey(db, "www.h.test", key.data(), key.size());
				// before the first add no pins apply; afterwards every set holds the key's
				// pin
				if (rc != 1 && rc != 0)
					wrong++;
			}
		});
	threads.emplace_back([&] {
		for (int i = 0; i < 5; i++)
			EXPECT_EQ(zelk_hpkp_db_save(db), 0);
	});
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(wrong, 0);
	// All adds are done, so 0 is no longer acceptable here.
	EXPECT_EQ(zelk_hpkp_db_check_pubkey(db, "h.test", key.data(), key.size()), 1);
	zelk_free(pin);
	zelk_hpkp_db_free(&db);
}

TEST(StoreThreads, SessionsAndOcspAnswersFromEightThreads)
{
	zelk_test::temp_dir dir;
	std::string sessions = dir.file("sessions");
	zelk_tls_session_db *cache = zelk_tls_session_db_init(nullptr);
	zelk_ocsp_db *ocsp = zelk_ocsp_db_init(nullptr, dir.file("ocsp").c_str());
	int64_t expiry = time(nullptr) + 3600;
	std::atomic<int> wrong{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++)
		threads.emplace_back([&, t] {
			for (int i = 0; i < rounds; i++) {
				std::string host = "h" + std::to_string(i % 40) + ".test";
				// The text names host and writer, as in "h3.test/5". A reader checks just the host
				// part, because any of the eight threads may have written last.
				std::string data = host + "/" + std::to_string(t);
				// replacements and removals of the hosts the others are reading
				zelk_tls_session_db_add(cache,
				                        zelk_tls_session_new(host.c_str(), i % 7 ? 1000 : 0,
				                                             data.data(), data.size()));
				void *got = nullptr;
				size_t size = 0;
				// A failed lookup is no error: another thread may have just removed the host with
				// max-age 0.
				if (zelk_tls_session_get(cache, host.c_str(), &got, &size) == 0) {
					// whichever thread stored it, the data belongs to this host
					if (std::string(static_cast<char *>(got), size)
					            .rfind(host + "/", 0) != 0)
						wrong++;
					zelk_free(got);
				}
				zelk_ocsp_db_add_fingerprint(ocsp, host.c_str(), i % 5 ? expiry : 0, t & 1);
				zelk_ocsp_db_add_host(ocsp, host.c_str(), expiry);
				// Not checked, as threads with odd and even t store opposite values for the same
				// fingerprint.
				int revoked;
				zelk_ocsp_fingerprint_in_cache(ocsp, host.c_str(), &revoked);
				// Host entries are only ever added with an expiry an hour ahead, and this thread
				// has just added one, so it must be valid.
				if (!zelk_ocsp_hostname_is_valid(ocsp, host.c_str()))
					wrong++;
			}
		});
	threads.emplace_back([&] {
		for (int i = 0; i < 5; i++) {
			EXPECT_EQ(zelk_tls_session_db_save(cache, sessions.c_str()), 0);
			EXPECT_EQ(zelk_ocsp_db_save(ocsp), 0);
		}
	});
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(wrong, 0);
	zelk_tls_session_db_free(&cache);
	zelk_ocsp_db_free(&ocsp);
}

} // namespace
