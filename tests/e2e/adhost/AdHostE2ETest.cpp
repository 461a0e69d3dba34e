// The demo app starts its own house-ad host when no ad host is configured, and only then.
#include <gtest/gtest.h>

#include "e2e/DemoApp.h"
#include "support/Files.h"

namespace brimvale::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(AdHostE2E, WithoutAnAdHostTheAppServesItsHouseAds) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  AppHome home(kDemo);
  seedPort(home);
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", ""}});
  ASSERT_TRUE(waitFor([&] { return eventNamed(home, "house_ad_host").has_value(); }));
  std::string url = (*eventNamed(home, "house_ad_host"))["url"];
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_NE(testing::readFile(home.console()).find("brimvale: house-ad host started at " + url + "\n"),
            std::string::npos);

  auto page = get(url + "/vzs/static/core/vaza-core-v12.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("function VAZA_getAd("), std::string::npos);

  // The demo's banners name the portal setting's address and refresh every 30 s.
  auto banner = get(url + "/vzs/creative?format=banner&sz=320x50");
  EXPECT_EQ(banner.status, 200);
  EXPECT_EQ(banner.header("x-vaza-refresh-rate"), "30");
  EXPECT_NE(banner.body.find("href=\"https://games.vandoli.example/\""), std::string::npos) << banner.body;
  auto interstitial = get(url + "/vzs/creative?format=interstitial");
  EXPECT_EQ(interstitial.status, 200);
  EXPECT_EQ(get(url + "/vzs/creative?format=banner&sz=728x90").status, 204);

  app.stop();
  EXPECT_FALSE(get(url + "/vzs/ping").ok()) << "the host ends with the app";
}

// The strip banner above the game asks the house-ad host and shows its banner; each step is a
// line of the ad trace.
TEST(AdHostE2E, TheBannerLoadsAHouseAd) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  AppHome home(kDemo);
  seedPort(home);
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", ""}});
  auto bannerAd = [&](const char* what) -> std::optional<json> {
    for (const auto& e : home.events())
      if (e["event"] == "ad" && e["format"] == "banner" && e["what"] == what) return e;
    return std::nullopt;
  };
  ASSERT_TRUE(waitFor([&] { return bannerAd("received") || bannerAd("failed"); })) << dump(home.events());
  EXPECT_FALSE(bannerAd("failed")) << dump(home.events());
  EXPECT_EQ((*bannerAd("request"))["unit"], "dv-unit-31415926/1618");
  EXPECT_EQ((*bannerAd("received"))["unit"], "dv-unit-31415926/1618");
}

TEST(AdHostE2E, AConfiguredAdHostIsUsedInstead) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  AppHome home(kDemo);
  seedPort(home);
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", "http://127.0.0.1:9"}});
  ASSERT_TRUE(waitFor([&] { return eventNamed(home, "page").has_value(); }));
  EXPECT_FALSE(eventNamed(home, "house_ad_host")) << dump(home.events());
  EXPECT_EQ(testing::readFile(home.console()).find("house-ad host"), std::string::npos);
}

}  // namespace
}  // namespace brimvale::e2e
