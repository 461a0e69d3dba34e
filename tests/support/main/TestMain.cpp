// Every test program's main: gtest's, except for a suite whose set-up failed (no display, a host
// that did not start). gtest then reports each of its tests as skipped and ctest, which reads
// "[  SKIPPED ]" in the output, counts them as skipped: a failure nobody sees. Here the program
// ends with a failure at the first such test instead, before the skip is written.
//
// It also loads GIO's modules before any test runs, as the app has long done by the time it exits.
// The code under test first needs them on a worker thread (the network monitor). A test that ends
// first exits while that thread may be inside dlopen: once the exit handlers have finalised
// GObject's library, the loader runs its constructor again for the module that needs it, and that
// aborts the process. Asking for the default file system loads them and starts no thread, so tests
// that fork still fork a single-threaded process.
//
// A death test's statement runs in this program started again for its case alone ("threadsafe"),
// never in a fork: a case's process may have threads of earlier cases (CI runs a whole suite in one
// process), and a forked child inherits each lock they held. The command line may still choose.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class FailedSuiteSetUpEndsTheRun : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    if (!suite || !suite->ad_hoc_test_result().Failed()) return;
    std::printf("[  FAILED  ] %s.%s: the set-up of its suite failed (above)\n", test.test_suite_name(), test.name());
    std::fflush(nullptr);
    std::_Exit(1);
  }
};

}  // namespace

int main(int argc, char** argv) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::testing::InitGoogleTest(&argc, argv);
  g_vfs_get_default();
  ::testing::UnitTest::GetInstance()->listeners().Append(new FailedSuiteSetUpEndsTheRun);
  return RUN_ALL_TESTS();
}
