// The whole app with its house-ad host: the interstitial loads at start, "modal" shows it over
// the game, a real click on "Close Advertisement" takes it away, the game gets its input back and
// the next interstitial loads; a click on an ad that asks for the in-app browser opens it over the
// ad, and the browser's "Done" gives the screen back to the ad. Clicks are XTest events on the
// display the test and the app share.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "XScreen.h"
#include "support/adhost/TestAdHost.h"
#include "e2e/E2ETest.h"
#include "foundation/Url.h"
#include "foundation/UserDefaults.h"

namespace brimvale::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kUnit = "dv-unit-31415926/2718";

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

json interstitialAd(const char* what) {
  return {{"event", "ad"}, {"format", "interstitial"}, {"unit", kUnit}, {"what", what}};
}

// The fixture game with the demo's house ads, its interstitial shown over the game by the game's
// first click. The game's portal setting is a loopback address where nothing answers.
class InterstitialE2E : public ::testing::Test {
protected:
  // `adServer`: the ad host the app uses; empty: its own house-ad host.
  void start(const std::string& adServer = "") {
    ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "run under xvfb-run: the test clicks on the app's display";
    fs::copy(kDemoAds, home.bundle() / "ads", fs::copy_options::recursive);
    std::ofstream(home.bundle() / "www" / "index.html") << kGamePage;
    seedPort(home, kFixtureId);
    app.emplace(kBinary, home, std::map<std::string, std::string>{{"BRIMVALE_AD_SERVER_URL", adServer}});

    ASSERT_TRUE(seen({{"event", "message"}, {"name", "loaded"}})) << dump(home.events());
    ASSERT_TRUE(seen(interstitialAd("received"))) << dump(home.events());
    ASSERT_TRUE(waitFor([&] { return (window = findWindowOf("brimvale")).has_value(); }, 10s));
    centreX = window->x + window->width / 2;
    centreY = window->y + window->height / 2;
    // The game asks for its break: the ad covers it.
    ASSERT_TRUE(clickAt(centreX, centreY));
    ASSERT_TRUE(seen(interstitialAd("presented"))) << dump(home.events());
    ASSERT_TRUE(closeButtonShown()) << dump(home.events());
  }

  // Whether the close button is drawn in the window's top left corner (a black disc in a white
  // ring), waited for. "presented" is said as the ad starts to present; a click sent before the
  // ad is on screen lands on a layer not yet laid out, as no player's click could.
  bool closeButtonShown() {
    return waitFor([&] {
      auto corner = capture({window->x, window->y, 32, 32});
      if (!corner) return false;
      bool white = false, black = false;
      for (int y = 0; y < corner->height; ++y) {
        for (int x = 0; x < corner->width; ++x) {
          auto p = corner->pixel(x, y);
          white = white || (p[0] >= 240 && p[1] >= 240 && p[2] >= 240);
          black = black || (p[0] <= 16 && p[1] <= 16 && p[2] <= 16);
        }
      }
      return white && black;
    },
                   20s);
  }

  bool seen(const json& like, int times = 1) {
    return waitFor([&] { return countLike(home.events(), like) >= times; });
  }

  AppHome home{kFixture};
  std::optional<AppProcess> app;
  std::optional<ScreenRect> window;
  int centreX = 0, centreY = 0;
};

TEST_F(InterstitialE2E, ModalShowsTheHouseInterstitialAndCloseAdvertisementGivesTheGameBack) {
  ASSERT_NO_FATAL_FAILURE(start());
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
  EXPECT_EQ(countLike(events, interstitialAd("presented")), 1) << dump(events);
  EXPECT_EQ(countLike(events, interstitialAd("failed")), 0) << dump(events);
  EXPECT_EQ(countLike(events, interstitialAd("click")), 0) << "the clicks reached the game and the close button only";
  EXPECT_FALSE(app->wait(0ms)) << "the app is still running";
}

// An interstitial whose whole page is a link asking for the in-app browser: a click opens the
// landing page over the ad, inside the app, and the browser's real "Done" button brings the ad
// back on top, where its own close button then works.
TEST_F(InterstitialE2E, AClickOnTheAdOpensTheInAppBrowserAndDoneReturnsToTheAd) {
  testing::TestAdHost host;
  const std::string landing = host.baseURL() + "/landing";
  const std::string encoded = foundation::escapeQueryParameter(landing);
  host.serve("/creative/interstitial",
             {200, {}, "<!DOCTYPE html><html><body style=\"margin:0\"><a href=\"vmsg://open?a=browser&u=" + encoded + "\" style=\"display:block;width:100vw;height:100vh;background:#1d6b4f\">Open</a></body></html>"});
  host.serve("/landing", {200, {},
                          "<!DOCTYPE html><html><body style=\"margin:0;height:100vh;background:#c02040\">"
                          "<p>landing page</p></body></html>"});
  host.answerAll([&](const testing::TestAdHost::DecideCall& call) {
    const auto* parameters = call.parameters.get<foundation::Dictionary>();
    auto format = parameters && parameters->count("format") ? parameters->at("format").get<std::string>() : nullptr;
    if (format && *format == "interstitial_mb") return testing::TestAdHost::Answer::url(host.baseURL() + "/creative/interstitial");
    return testing::TestAdHost::Answer::none();
  });
  ASSERT_NO_FATAL_FAILURE(start(host.baseURL()));

  // What the window shows, a little inside its edges: the ad's green, or the landing page's red
  // above the browser's toolbar.
  auto looksLike = [](const std::array<int, 3>& pixel, const std::array<int, 3>& colour) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(pixel[i] - colour[i]) > 24) return false;
    return true;
  };
  const std::array<int, 3> adGreen{0x1d, 0x6b, 0x4f}, landingRed{0xc0, 0x20, 0x40};
  std::optional<ScreenImage> shot;
  auto showing = [&](const std::array<int, 3>& middle, const std::array<int, 3>& bottom) {
    return waitFor([&] {
      shot = capture(*window);
      return shot && looksLike(shot->pixel(shot->width / 2, shot->height / 2), middle) &&
             looksLike(shot->pixel(shot->width / 2, shot->height - 5), bottom);
    },
                   20s);
  };
  const fs::path shots = fs::path(BRIMVALE_BINARY_DIR) / "tests/e2e/interstitial";

  ASSERT_TRUE(clickAt(centreX, centreY));
  ASSERT_TRUE(seen(interstitialAd("click"))) << dump(home.events());
  ASSERT_TRUE(waitFor([&] { return !host.requestsTo("/landing").empty(); }, 30s)) << dump(home.events());
  // The landing page fills the window above the toolbar, whose bottom edge is not the page's red.
  ASSERT_TRUE(waitFor([&] {
    shot = capture(*window);
    return shot && looksLike(shot->pixel(shot->width / 2, shot->height / 2), landingRed) &&
           !looksLike(shot->pixel(shot->width / 2, shot->height - 5), landingRed);
  },
                      20s))
      << "the in-app browser never showed the landing page";
  EXPECT_TRUE(shot->savePNG((shots / "interstitial-browser.png").string()));
  auto events = home.events();
  EXPECT_TRUE(inOrder(events, {interstitialAd("presented"), interstitialAd("click")})) << dump(events);
  EXPECT_EQ(countLike(events, interstitialAd("leave_app")), 0) << "the landing page opens inside the app\n"
                                                               << dump(events);
  EXPECT_EQ(countLike(events, {{"event", "ad"}, {"what", "open_url"}}), 0) << "nothing is handed to the desktop\n"
                                                                           << dump(events);
  EXPECT_EQ(countLike(events, interstitialAd("dismissed")), 0) << "the ad stays under the browser";
  const int clicks = countLike(events, interstitialAd("click"));

  // "Done" is the last item of the toolbar along the window's bottom edge (44 high).
  ASSERT_TRUE(clickAt(window->x + window->width - 24, window->y + window->height - 22));
  ASSERT_TRUE(showing(adGreen, adGreen)) << "the ad is not back on top after Done";
  EXPECT_TRUE(shot->savePNG((shots / "interstitial-after-done.png").string()));
  EXPECT_EQ(countLike(home.events(), interstitialAd("dismissed")), 0) << "Done closes the browser only\n"
                                                                      << dump(home.events());
  EXPECT_EQ(host.requestsTo("/landing").size(), 1u);

  // The ad is the top screen again: its close button takes it away, once.
  ASSERT_TRUE(closeButtonShown());
  ASSERT_TRUE(clickAt(window->x + 16, window->y + 16));
  ASSERT_TRUE(seen(interstitialAd("dismissed"))) << dump(home.events());
  events = home.events();
  EXPECT_TRUE(inOrder(events, {interstitialAd("presented"), interstitialAd("click"), interstitialAd("dismissed")}))
      << dump(events);
  EXPECT_EQ(countLike(events, interstitialAd("dismissed")), 1) << dump(events);
  EXPECT_EQ(countLike(events, interstitialAd("click")), clicks) << "the clicks after Done did not reach the ad's link\n"
                                                                << dump(events);
  EXPECT_FALSE(app->wait(0ms)) << "the app is still running";
}

}  // namespace
}  // namespace brimvale::e2e
