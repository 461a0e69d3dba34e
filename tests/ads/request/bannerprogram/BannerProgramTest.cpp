// The program beside this test uses only the public banner view and never calls the ad code's
// start-up: its pinger must still run, retrying a report that an earlier run could not send.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "foundation/Paths.h"
#include "foundation/UserDefaults.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/LoopbackHttpServer.h"
#include "support/Process.h"
#include "support/Wait.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::LoopbackHttpServer;
using foundation::Array;
using foundation::Dictionary;
using Reply = LoopbackHttpServer::Reply;

constexpr const char* kGroup = "/deviri/ads/crash_reporting";

TEST(BannerProgramTest, ThePingerOfAProgramWithOnlyABannerRetriesAFailedPing) {
  brimvale::testing::ScopedXdgHome home;
  LoopbackHttpServer server;  // the ad host: every page but the report is missing
  server.on("/report", Reply{503, "text/plain", ""});
  const std::string retryURL = server.baseURL() + "/report?crash=1";

  // An empty bundle: the program's defaults are those of the default identifier.
  const std::filesystem::path bundle = home.root() / "bundle";
  std::filesystem::create_directories(bundle);
  const std::filesystem::path file = foundation::paths::config() / "com.brimvale.game.plist";
  auto stored = [&] {
    foundation::UserDefaults defaults(file);
    auto group = defaults.dictionary(kGroup).value_or(Dictionary{});
    return group.count(retryURL) > 0;
  };
  {
    // What an earlier run left: a report to retry, and passes every half second.
    foundation::UserDefaults defaults(file);
    defaults.set("/deviri/ads/retry_group_keys", Array{kGroup});
    defaults.set(kGroup, Dictionary{{retryURL, Dictionary{{"/deviri/ads/retry_count", std::int64_t{10}}}}});
    defaults.set("/deviri/ads/first_ping_interval", "0.2");
    defaults.set("/deviri/ads/ping_interval", "0.5");
    ASSERT_TRUE(defaults.synchronize());
  }
  ASSERT_TRUE(stored());

  auto hits = [&] {
    std::size_t n = 0;
    for (const auto& request : server.requests()) n += request.path == "/report?crash=1";
    return n;
  };
  brimvale::testing::ChildProcess::Options options;
  options.argv = {BRIMVALE_BANNER_PROGRAM};
  options.env = {{"BRIMVALE_BUNDLE", bundle.string()}, {"BRIMVALE_AD_SERVER_URL", server.baseURL()}};
  brimvale::testing::ChildProcess program(options);
  // The first try fails; the report stays stored for the next pass.
  ASSERT_TRUE(brimvale::testing::waitFor([&] { return hits() >= 1; }, 60s)) << "the pinger never ran";
  server.on("/report", Reply{200, "text/plain", ""});
  ASSERT_TRUE(brimvale::testing::waitFor([&] { return !stored(); }, 60s)) << "the retry never succeeded";
  EXPECT_GE(hits(), 2u);
  EXPECT_FALSE(program.wait(0ms).has_value()) << "the program runs on";
  program.stop();
}

}  // namespace
}  // namespace brimvale::ads
