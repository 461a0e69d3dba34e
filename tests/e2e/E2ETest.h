#pragma once
// What every whole-app test program shares: each test gets a deadline a little before ctest would
// end it (waits stop there), and a test's first failure prints the trace and console of every app
// home still open, so a slow or broken run shows what it saw.
#include <gtest/gtest.h>

#include <iostream>

#include "support/app/AppProcess.h"

namespace brimvale::e2e {

// Room left after the deadline for stopping the apps (up to 10 s each) and cleaning up.
constexpr std::chrono::seconds kTeardownRoom{25};

class E2EListener : public ::testing::EmptyTestEventListener {
public:
  void OnTestStart(const ::testing::TestInfo&) override {
    reported_ = false;
    testDeadline() = Clock::now() + std::chrono::seconds(BRIMVALE_TEST_TIMEOUT_SECONDS) - kTeardownRoom;
  }
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed() || reported_) return;
    reported_ = true;
    if (testDeadline() && Clock::now() >= *testDeadline()) {
      std::cout << "The test ran out of time (it must end before ctest's limit of "
                << BRIMVALE_TEST_TIMEOUT_SECONDS << " s).\n";
    }
    for (const AppHome* home : liveHomes()) std::cout << home->report();
    std::cout.flush();
  }
  void OnTestEnd(const ::testing::TestInfo&) override { testDeadline().reset(); }

private:
  bool reported_ = false;
};

inline bool installE2EListener() {
  ::testing::UnitTest::GetInstance()->listeners().Append(new E2EListener);
  return true;
}

// Installed once per test program, before its tests run.
inline const bool kE2EListenerInstalled = installE2EListener();

}  // namespace brimvale::e2e
