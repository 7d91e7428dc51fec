// The main of every test program: GoogleTest's own, except that a program
// some of whose tests were skipped (a tool, a privilege or a build missing
// here) and none failed exits with the code its CTest entry reports as
// skipped, and names those tests: otherwise CTest calls it passed, as if
// they had run.
#include <gtest/gtest.h>

#include <cstdio>

#ifndef VAULT_TEST_SKIPPED
#error "VAULT_TEST_SKIPPED, the exit code CTest reads as skipped, comes from the build"
#endif

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (failed != 0 || unit.skipped_test_count() == 0) return failed;
    std::printf("tolvek-test: %d of %d tests skipped here:", unit.skipped_test_count(), unit.test_to_run_count());
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const testing::TestInfo& test = *suite.GetTestInfo(t);
            if (test.should_run() && test.result()->Skipped()) std::printf(" %s.%s", suite.name(), test.name());
        }
    }
    std::printf("\n");
    std::fflush(stdout);
    return VAULT_TEST_SKIPPED;
}
