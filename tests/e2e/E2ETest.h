#pragma once
// What every whole-app test program shares: each test gets a deadline a little before ctest would
// end it (waits stop there), and a test's first failure prints the trace and console of every app
// home still open, so a slow or broken run shows what it saw. Also where the app and the tests'
// own game bundle are, a free port for an app's game server, and the first trace event of a kind.
// Programs that include it link platform_foundation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "foundation/UserDefaults.h"
#include "support/app/AppProcess.h"

namespace brimvale::e2e {

inline const fs::path kBinary = fs::path(BRIMVALE_BINARY_DIR) / "brimvale";
// The tests' own game (tests/e2e/fixture) and the identifier its Info.plist gives.
inline const fs::path kFixture = fs::path(BRIMVALE_SOURCE_DIR) / "tests/e2e/fixture";
inline constexpr const char* kFixtureId = "com.brimvale.e2e";
// The demo's house ads, for a bundle that has none of its own.
inline const fs::path kDemoAds = fs::path(BRIMVALE_SOURCE_DIR) / "bundle/ads";

// Gives the app of bundle `bundleId` a port of its own for the game server (a drawn one may be
// taken).
inline void seedPort(const AppHome& home, const std::string& bundleId) {
  foundation::UserDefaults defaults(home.defaultsFile(bundleId));
  defaults.set("port", foundation::Value(freePortInRange()));
  ASSERT_TRUE(defaults.synchronize());
}

inline std::optional<nlohmann::json> eventNamed(const AppHome& home, const char* name) {
  for (const auto& e : home.events())
    if (e["event"] == name) return e;
  return std::nullopt;
}

// An app's console says once which sandbox its media decoders have, and where the run says which
// this system allows (tests/platform/mediadecoder/as-player), it is that one.
inline ::testing::AssertionResult saysItsDecodersSandboxOnce(const std::string& console) {
  const std::string start = "brimvale: media decoders ";
  std::size_t count = 0;
  std::string said;
  std::istringstream lines(console);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(start, 0) == 0) ++count, said = line;
  }
  if (count != 1) return ::testing::AssertionFailure() << count << " lines say the decoders' sandbox";
  const char* way = std::getenv("BRIMVALE_TEST_DECODER_SANDBOX");
  const std::string wanted = !way                             ? ""
                             : std::string(way) == "landlock" ? "run without namespaces of their own"
                                                              : "run in namespaces of their own";
  if (said.find(wanted) == std::string::npos) return ::testing::AssertionFailure() << "not \"" << wanted << "\": " << said;
  return ::testing::AssertionSuccess() << said;
}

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
