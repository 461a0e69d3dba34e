// The whole app with its house-ad host: the interstitial loads at start, "modal" shows it over
// the game, a real click on "Close Advertisement" takes it away, the game gets its input back and
// the next interstitial loads. Clicks are XTest events on the display the test and the app share.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "XScreen.h"
#include "e2e/E2ETest.h"
#include "foundation/UserDefaults.h"

namespace brimvale::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kBundleId = "com.brimvale.e2e";
constexpr const char* kUnit = "dv-unit-31415926/2718";
const fs::path kBinary = fs::path(BRIMVALE_BINARY_DIR) / "brimvale";
const fs::path kFixture = fs::path(BRIMVALE_SOURCE_DIR) / "tests/e2e/fixture";
const fs::path kDemoAds = fs::path(BRIMVALE_SOURCE_DIR) / "bundle/ads";

// The game: its first click asks for the ad break, every later one is ordinary game input.
constexpr const char* kGamePage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8">
<style>html, body { margin: 0; height: 100%; background: #203040; }</style></head>
<body><script>
var h = window.webkit.messageHandlers, clicks = 0;
window.addEventListener("load", function () { h.loaded.postMessage(null); });
document.addEventListener("mousedown", function () {
  clicks++;
  if (clicks === 1) h.modal.postMessage("round_over");
  else h.push.postMessage("input " + clicks);
});
</script></body></html>
)";

int count(const std::vector<json>& events, const json& like) {
  int n = 0;
  for (const auto& e : events) {
    bool match = true;
    for (const auto& [k, v] : like.items()) match = match && e.contains(k) && e[k] == v;
    n += match;
  }
  return n;
}

json interstitialAd(const char* what) {
  return {{"event", "ad"}, {"format", "interstitial"}, {"unit", kUnit}, {"what", what}};
}

TEST(InterstitialE2E, ModalShowsTheHouseInterstitialAndCloseAdvertisementGivesTheGameBack) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "run under xvfb-run: the test clicks on the app's display";
  AppHome home(kFixture);
  fs::copy(kDemoAds, home.bundle() / "ads", fs::copy_options::recursive);
  std::ofstream(home.bundle() / "www" / "index.html") << kGamePage;
  {
    foundation::UserDefaults defaults(home.defaultsFile(kBundleId));
    defaults.set("port", foundation::Value(freePortInRange()));
    ASSERT_TRUE(defaults.synchronize());
  }
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", ""}});
  auto seen = [&](const json& like, int times = 1) { return waitFor([&] { return count(home.events(), like) >= times; }); };

  ASSERT_TRUE(seen({{"event", "message"}, {"name", "loaded"}})) << dump(home.events());
  ASSERT_TRUE(seen(interstitialAd("received"))) << dump(home.events());
  std::optional<ScreenRect> window;
  ASSERT_TRUE(waitFor([&] { return (window = findWindowOf("brimvale")).has_value(); }, 10s));
  const int centreX = window->x + window->width / 2, centreY = window->y + window->height / 2;

  // The game asks for its break: the ad covers it.
  ASSERT_TRUE(clickAt(centreX, centreY));
  ASSERT_TRUE(seen(interstitialAd("presented"))) << dump(home.events());
  // The close button sits in the ad's top left corner (32 x 32).
  ASSERT_TRUE(clickAt(window->x + 16, window->y + 16));
  ASSERT_TRUE(seen(interstitialAd("dismissed"))) << dump(home.events());
  // A new interstitial for the next break.
  ASSERT_TRUE(seen(interstitialAd("received"), 2)) << dump(home.events());
  // The game has its input back.
  ASSERT_TRUE(clickAt(centreX, centreY));
  ASSERT_TRUE(seen({{"event", "message"}, {"name", "push"}, {"body", "input 2"}})) << dump(home.events());

  auto events = home.events();
  EXPECT_TRUE(inOrder(events, {interstitialAd("request"),
                               {{"event", "interstitial_load"}, {"ad_unit", kUnit}},
                               interstitialAd("received"),
                               {{"event", "message"}, {"name", "modal"}, {"body", "round_over"}},
                               interstitialAd("presented"),
                               {{"event", "interstitial_present"}, {"ad_unit", kUnit}},
                               interstitialAd("dismissed"),
                               interstitialAd("request"),
                               {{"event", "interstitial_load"}, {"ad_unit", kUnit}},
                               interstitialAd("received"),
                               {{"event", "message"}, {"name", "push"}, {"body", "input 2"}}}))
      << dump(events);
  EXPECT_EQ(count(events, interstitialAd("presented")), 1) << dump(events);
  EXPECT_EQ(count(events, interstitialAd("failed")), 0) << dump(events);
  EXPECT_EQ(count(events, interstitialAd("click")), 0) << "the clicks reached the game and the close button only";
  EXPECT_FALSE(app.wait(0ms)) << "the app is still running";
}

}  // namespace
}  // namespace brimvale::e2e
