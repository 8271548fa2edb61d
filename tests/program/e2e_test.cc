// zelk2 end to end: each file in cases/ is one test, played by the case runner against the
// built program (tests/program/cases/README.md describes the files).
// test-labels: threads e2e
#include "e2e_case.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace
{

#if defined(__SANITIZE_THREAD__)
// GCC defines a macro under ThreadSanitizer, Clang answers through __has_feature, which needs its
// own nested #if because other compilers can't parse the call.
constexpr bool under_tsan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool under_tsan = true;
#else
constexpr bool under_tsan = false;
#endif
#else
constexpr bool under_tsan = false;
#endif

// Runs while tests are being registered. Under ThreadSanitizer only cases marked for threads are
// kept. Directory order is unspecified, so sorting keeps the test order stable.
std::vector<std::string> case_files()
{
	std::vector<std::string> files;
	for (auto &entry : std::filesystem::directory_iterator(ZELK_CASES_DIR))
		if (entry.path().extension() == ".case" &&
		    (!under_tsan || zelk_test::case_marked_threads(zelk_test::temp_dir::read(entry.path()))))
			files.push_back(entry.path().stem().string());
	std::sort(files.begin(), files.end());
	return files;
}

class e2e : public testing::TestWithParam<std::string>
{
};

TEST_P(e2e, holds)
{
	const std::string file = std::string(ZELK_CASES_DIR "/") + GetParam() + ".case";
	auto outcome = zelk_test::run_case(zelk_test::temp_dir::read(file), ZELK2_NOINSTALL,
	                                   {{"{plugins}", PLUGIN_TREE}});
	std::string report;
	for (auto &d : outcome.differences)
		report += "  " + d + "\n";
	EXPECT_TRUE(outcome.differences.empty()) << file << " differs:\n"
	                                         << report << "status " << outcome.status << "\n--- out:\n"
	                                         << outcome.out << "--- err:\n"
	                                         << outcome.err;
}

// Test names may hold only letters, digits and underscores, so "a-b" becomes "a_b"; two files
// differing only in such characters would clash. The cast keeps isalnum defined for negative
// chars.
INSTANTIATE_TEST_SUITE_P(cases, e2e, testing::ValuesIn(case_files()), [](const auto &info) {
	std::string name = info.param;
	std::replace_if(
	        name.begin(), name.end(), [](char c) { return !isalnum((unsigned char)c); }, '_');
	return name;
});
// Without this, an empty case list, possible after the ThreadSanitizer filter, would be reported
// as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(e2e);

} // namespace
