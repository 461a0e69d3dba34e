// The demo app starts its own house-ad host when no ad host is configured, and only then.
#include <gtest/gtest.h>

#include "e2e/DemoApp.h"
#include "server/ServerTestSupport.h"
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

  // Both loopback servers answer only requests addressed to them, as a page of another site
  // that made its name resolve to the loopback address would not be: the game's page and its
  // script, the core page, the banner and everything the app's own client asked for were.
  ASSERT_TRUE(eventNamed(home, "page"));
  const std::string page = (*eventNamed(home, "page"))["url"];
  const int gamePort = (*eventNamed(home, "page"))["port"];
  const std::string houseUrl = (*eventNamed(home, "house_ad_host"))["url"];
  const int housePort = std::stoi(houseUrl.substr(houseUrl.rfind(':') + 1));
  auto gameLoaded = [&] {
    bool finished = false, loaded = false;
    for (const auto& e : home.events()) {
      finished = finished || (e["event"] == "navigation_finished" && e["url"] == page);
      loaded = loaded || (e["event"] == "message" && e["name"] == "loaded");  // its script ran
    }
    return finished && loaded;
  };
  ASSERT_TRUE(waitFor(gameLoaded)) << dump(home.events());
  const std::string refusal = "HttpServer: refused a request for the host ";
  EXPECT_EQ(testing::readFile(home.console()).find(refusal), std::string::npos) << testing::readFile(home.console());
  auto status = [](int port, const std::string& host) {
    server::testing::Client client(static_cast<std::uint16_t>(port));
    client.send("GET /games/index.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    std::string answer = client.readToEnd();
    return answer.substr(0, answer.find("\r\n"));
  };
  EXPECT_EQ(status(gamePort, "evil.example"), "HTTP/1.1 421 Misdirected Request");
  EXPECT_EQ(status(gamePort, "evil.example:" + std::to_string(gamePort)), "HTTP/1.1 421 Misdirected Request");
  EXPECT_EQ(status(gamePort, "127.0.0.1:" + std::to_string(gamePort)), "HTTP/1.1 200 OK");
  EXPECT_EQ(status(housePort, "evil.example"), "HTTP/1.1 421 Misdirected Request");
  auto refusals = [&] {
    std::string text = testing::readFile(home.console());
    std::size_t n = 0;
    for (std::size_t at = text.find(refusal); at != std::string::npos; at = text.find(refusal, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(waitFor([&] { return refusals() == 2; })) << "one line per server\n"
                                                        << testing::readFile(home.console());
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
