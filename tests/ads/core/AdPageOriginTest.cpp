// A creative's origin is never ours: the base-URL rule of every ad page, and where ad pages keep
// their website data.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ads/core/DVAAdPageOrigin.h"
#include "ads/core/DVAAdWebData.h"
#include "foundation/Bundle.h"
#include "support/Environment.h"

namespace brimvale::ads {
namespace {

constexpr const char* kGame = "http://127.0.0.1:8123";
constexpr const char* kGameReason = "it is the game's own origin";
constexpr const char* kLoopbackReason = "it is a loopback address, and the ad host is not on one";

TEST(AdPageOriginTest, BaseURLsAreWebPagesNeverTheGamesOriginAndLoopbackOnlyWithALoopbackAdHost) {
  struct Case {
    std::string baseURL;
    std::string adHost;
    std::optional<std::string> refusal;  // nothing: allowed
  };
  const std::string house = "http://127.0.0.1:40001";
  const std::string remote = "https://ads.example.com";
  const std::vector<Case> cases = {
      // Web pages of the ad host or elsewhere.
      {"https://cdn.example.net/creative/", remote, std::nullopt},
      {"http://cdn.example.net:8080/a?b#c", remote, std::nullopt},
      {"HTTPS://CDN.Example.NET/", remote, std::nullopt},
      {"", remote, std::nullopt},  // no base: a page with no origin of its own
      {"about:blank", remote, std::nullopt},
      // No web page.
      {"file:///home/player/", remote, "only http and https pages may be ad pages"},
      {"file:///home/player/", house, "only http and https pages may be ad pages"},
      {"javascript:alert(1)", remote, "only http and https pages may be ad pages"},
      {"brimvale-mraid://script/", house, "only http and https pages may be ad pages"},
      {"data:text/html,x", remote, "only http and https pages may be ad pages"},
      {"about:srcdoc", remote, "only http and https pages may be ad pages"},
      {"http:///path", remote, "it names no host"},
      {"not a url", remote, "it is not a valid absolute URL"},
      {"http://999.1.1.1/", remote, "its host is not a valid host name or address"},
      {"http://1.2.3.4.5/", remote, "its host is not a valid host name or address"},
      // The game's origin, under any name of this machine at the game server's port, whatever
      // the ad host is.
      {"http://127.0.0.1:8123/games/", house, kGameReason},
      {"http://127.0.0.1:8123/games/", remote, kGameReason},
      {"http://localhost:8123/", house, kGameReason},
      {"http://LOCALHOST.:8123/", house, kGameReason},
      {"http://127.0.0.2:8123/", house, kGameReason},
      {"http://[::1]:8123/", house, kGameReason},
      {"http://[::ffff:127.0.0.1]:8123/", house, kGameReason},
      {"http://0.0.0.0:8123/", house, kGameReason},
      {"http://2130706433:8123/", house, kGameReason},
      {"http://0x7f.1:8123/", house, kGameReason},
      {"http://0177.0.0.1:8123/", house, kGameReason},
      {"http://127.1:8123/", house, kGameReason},
      {"http://%31%32%37.0.0.1:8123/", house, kGameReason},
      {"http://game.localhost:8123/", house, kGameReason},
      {"https://127.0.0.1:8123/", house, kGameReason},
      // Loopback elsewhere: only with an ad host on loopback itself.
      {"http://127.0.0.1:40001/vzs/creative/", house, std::nullopt},
      {"http://localhost:9999/", house, std::nullopt},
      {"http://127.0.0.1:40001/vzs/creative/", remote, kLoopbackReason},
      {"http://localhost/", remote, kLoopbackReason},
      {"http://2130706433/", remote, kLoopbackReason},
      {"http://[::1]/", remote, kLoopbackReason},
      {"http://[::]/", remote, kLoopbackReason},
      {"http://0/", remote, kLoopbackReason},
      {"http://127.0.0.1./", remote, kLoopbackReason},
      {"http://127.0.0.1:40001/", "", std::nullopt},  // no ad host set: the house ads' own
      {"http://127.0.0.1:8123/", "", kGameReason},
      {"http://127.0.0.1/", "https://[::1", kLoopbackReason},  // an ad host that is no URL
      // Names that only look like this machine are other hosts.
      {"http://127.0.0.1.example.com:8123/", remote, std::nullopt},
      {"http://localhost.example.com:8123/", remote, std::nullopt},
      {"http://notlocalhost:8123/", remote, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DVAAdPageBaseURLRefusal(c.baseURL, c.adHost, {kGame}), c.refusal) << c.baseURL << " with " << c.adHost;
  }
  // A game on another port leaves this one free.
  EXPECT_EQ(DVAAdPageBaseURLRefusal("http://127.0.0.1:8124/", house, {kGame}), std::nullopt);
  // Before any game page is known only the loopback rule holds.
  EXPECT_EQ(DVAAdPageBaseURLRefusal("http://127.0.0.1:8123/", house, {}), std::nullopt);
}

TEST(AdPageOriginTest, AdPagesKeepNothingWhileTrackingIsLimitedAndOwnFoldersWhenItIsAllowed) {
  brimvale::testing::ScopedXdgHome home;
  const std::string id = foundation::Bundle::main().identifier();
  const auto data = home.data() / "brimvale" / "ad-web" / id;
  const auto cache = home.cache() / "brimvale" / "ad-web" / id;

  webkit::AdWebsiteData allowed = DVAAdWebsiteDataFor(/*limitAdTracking=*/false);
  EXPECT_FALSE(allowed.ephemeral);
  EXPECT_EQ(allowed.dataFolder, data);
  EXPECT_EQ(allowed.cacheFolder, cache);

  // What a run with tracking allowed kept is gone once tracking is limited.
  std::filesystem::create_directories(data / "localstorage");
  std::ofstream(data / "localstorage" / "http_ads.example.com_0.localstorage") << "id";
  std::filesystem::create_directories(cache);
  webkit::AdWebsiteData limited = DVAAdWebsiteDataFor(/*limitAdTracking=*/true);
  EXPECT_TRUE(limited.ephemeral);
  EXPECT_TRUE(limited.dataFolder.empty());
  EXPECT_FALSE(std::filesystem::exists(data));
  EXPECT_FALSE(std::filesystem::exists(cache));
  EXPECT_TRUE(std::filesystem::exists(home.data() / "brimvale")) << "only the ad pages' own folders go";
}

}  // namespace
}  // namespace brimvale::ads
