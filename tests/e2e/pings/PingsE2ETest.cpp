// The real app with a banner creative that has it ping 200 loopback host names ("httpTrack"),
// each answering 200 with 1 MiB: every ping arrives, and the cache folder gains no file and no
// folder (a ping keeps nothing).
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "e2e/BannerRuns.h"
#include "e2e/pings/PingFarm.h"

namespace brimvale::e2e {
namespace {

using testing::TestAdHost;
using namespace std::chrono_literals;

TEST(PingsE2E, TwoHundredPingsWithLongAnswersLeaveTheCacheFolderAsItWas) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  PingFarm farm(200, 1u << 20);
  ASSERT_TRUE(farm.ok()) << "listeners on 127.0.0.2 to 127.0.0.201";
  TestAdHost host;
  serveBanner(host, "/creative/pings", pingingCreative(farm, host.baseURL()));

  AppHome home(kDemo);
  seedPort(home);
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", host.baseURL()}});
  ASSERT_TRUE(waitFor([&] { return !pathsBelow(host, "/pinglog/started").empty(); }, 60s))
      << dump(home.events()) << requestPaths(host);
  const auto before = cacheEntries(home.cache() / "brimvale", kDemoId);
  ASSERT_TRUE(waitFor([&] { return !pathsBelow(host, "/pinglog/all-served").empty(); }, 120s))
      << farm.pinged() << " of " << farm.size() << " hosts pinged";
  EXPECT_EQ(farm.pinged(), farm.size());
  // A ping that is still being answered would write after its last byte: give the app a moment.
  std::this_thread::sleep_for(1s);
  const auto after = cacheEntries(home.cache() / "brimvale", kDemoId);
  std::vector<std::string> gained;
  for (const auto& path : after)
    if (!before.count(path)) gained.push_back(path);
  EXPECT_TRUE(gained.empty()) << "first gained: " << (gained.empty() ? "" : gained[0]) << " (" << gained.size()
                              << " in all)";
  for (std::size_t i = 0; i < farm.size(); ++i)
    ASSERT_FALSE(fs::exists(home.cache() / "brimvale" / ("127.0.0." + std::to_string(i + 2))));
}

}  // namespace
}  // namespace brimvale::e2e
