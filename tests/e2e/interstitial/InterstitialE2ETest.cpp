// The whole app with its house-ad host: the interstitial loads at start, "modal" shows it over
// the game, a real click on "Close Advertisement" takes it away, the game gets its input back and
// the next interstitial loads; hiding the window and showing it again closes it too; a click on an
// ad that asks for the in-app browser opens it over the ad, and the browser's "Done" gives the
// screen back to the ad. Clicks are XTest events on an X server of the test's own, which the test
// and its app share.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "XScreen.h"
#include "support/adhost/TestAdHost.h"
#include "e2e/E2ETest.h"
#include "e2e/PrivateDisplay.h"
#include "support/Files.h"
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
  void SetUp() override {
    ASSERT_TRUE(display.ok()) << testing::readFile(home.root() / "xvfb.log");
    pointed.emplace(display.name());
  }

  // `adServer`: the ad host the app uses; empty: its own house-ad host.
  void start(const std::string& adServer = "") {
    ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
    fs::copy(kDemoAds, home.bundle() / "ads", fs::copy_options::recursive);
    std::ofstream(home.bundle() / "www" / "index.html") << kGamePage;
    seedPort(home, kFixtureId);
    app.emplace(kBinary, home,
                std::map<std::string, std::string>{{"BRIMVALE_AD_SERVER_URL", adServer}, {"DISPLAY", display.name()}});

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
  PrivateDisplay display{home.root() / "xvfb.log"};
  std::optional<DisplayForTest> pointed;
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

// An MRAID creative for `who` at the host `host`: it says "loaded-WHO" at once and keeps its page
// loading a while (an image the host answers late), waits until the host serves "/go/WHO", then
// loads "mraid.js" and says "ready-WHO-PLACEMENT" and, once its maximum size is known,
// "size-WHO-WxH".
std::string waitingMraidCreative(const std::string& host, const std::string& who) {
  return R"html(<!DOCTYPE html><html><head><meta charset="utf-8">
<style>html,body{margin:0;height:100%;background:#1d6b4f}</style><script>
var who = ")html" +
         who + R"html(";
function say(what) { new Image().src = ")html" +
         host + R"html(/mraidlog/" + encodeURIComponent(what) + "?n=" + Math.random(); }
say("loaded-" + who);
function go() {
  fetch(")html" +
         host + R"html(/go/" + who + "?n=" + Math.random()).then(function (r) {
    if (r.status !== 200) return setTimeout(go, 100);
    var s = document.createElement("script");
    s.src = "mraid.js";
    s.onerror = function () { say("script-error-" + who); };
    s.onload = function () {
      mraid.addEventListener("ready", function () {
        say("ready-" + who + "-" + mraid.getPlacementType());
        var poll = setInterval(function () {
          var m = mraid.getMaxSize();
          if (m.width > 0 && m.height > 0) { clearInterval(poll); say("size-" + who + "-" + m.width + "x" + m.height); }
        }, 100);
      });
    };
    document.head.appendChild(s);
  }, function () { setTimeout(go, 100); });
}
go();
</script></head><body><img src=")html" +
         host + R"html(/hold/)html" + who + R"html(" alt=""></body></html>)html";
}

// A banner and an interstitial get inline MRAID creatives at one base URL (as an ad host that
// answers with the ad's HTML does), and both pages are there before either asks for "mraid.js":
// each still gets its own script, so each reports its own placement type and, once on screen, a
// maximum size.
TEST_F(InterstitialE2E, ABannerAndAnInterstitialAtOneAddressEachGetTheirOwnMRAIDScript) {
  testing::TestAdHost host;
  const std::string base = host.baseURL();
  const std::string creativeBase = base + "/creative/inline";
  host.answerAll([base, creativeBase](const testing::TestAdHost::DecideCall& call) {
    const auto* parameters = call.parameters.get<foundation::Dictionary>();
    auto format = parameters && parameters->count("format") ? parameters->at("format").get<std::string>() : nullptr;
    std::string who = format && *format == "interstitial_mb" ? "interstitial" : "banner";
    return testing::TestAdHost::Answer::ad({{"ad_html", waitingMraidCreative(base, who)}, {"ad_base_url", creativeBase}});
  });
  // Each page stays loading long enough for both to ask for their scripts while loading.
  testing::TestAdHost::Reply held;
  held.headers = {{"Content-Type", "image/gif"}};
  held.delay = 10s;
  host.serve("/hold/banner", held);
  host.serve("/hold/interstitial", held);
  auto log = [&] {
    std::vector<std::string> out;
    for (const auto& r : host.requests())
      if (r.path.rfind("/mraidlog/", 0) == 0) out.push_back(r.path.substr(10));
    return out;
  };
  auto logged = [&](const std::string& prefix) -> std::optional<std::string> {
    for (const auto& entry : log())
      if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size());
    return std::nullopt;
  };
  auto requests = [&] {
    std::string out = "requests to the host:";
    for (const auto& r : host.requests()) out += " " + r.path;
    return out;
  };

  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  std::ofstream(home.bundle() / "www" / "index.html") << kGamePage;
  {
    foundation::UserDefaults defaults(home.defaultsFile(kFixtureId));
    defaults.set("port", foundation::Value(freePortInRange()));
    defaults.set("/deviri/ads/slot_render_timeout", foundation::Value("60"));
    ASSERT_TRUE(defaults.synchronize());
  }
  app.emplace(kBinary, home, std::map<std::string, std::string>{{"BRIMVALE_AD_SERVER_URL", base}, {"DISPLAY", display.name()}});

  ASSERT_TRUE(waitFor([&] { return logged("loaded-banner") && logged("loaded-interstitial"); }, 40s))
      << requests() << dump(home.events());
  // Only now may the pages ask for their scripts, one after the other: WebKit lets the pages of
  // one web process share a load of one address that is still under way, before the app is
  // asked, so two requests in the same instant would get one answer.
  testing::TestAdHost::Reply go;
  go.body = "go";
  for (const char* who : {"banner", "interstitial"}) {
    host.serve(std::string("/go/") + who, go);
    ASSERT_TRUE(waitFor([&] { return logged(std::string("ready-") + who + "-") || logged("script-error-"); }, 40s))
        << requests() << dump(home.events());
  }
  EXPECT_EQ(logged("ready-banner-"), "inline");
  EXPECT_EQ(logged("ready-interstitial-"), "interstitial");
  // The app answered both pages' "mraid.js" itself, each with its own script.
  EXPECT_TRUE(host.requestsTo("/creative/mraid.js").empty()) << requests();
  EXPECT_FALSE(host.requestsTo("/vzs/static/native/mraid/v2/mraid_app_banner.js").empty());
  EXPECT_FALSE(host.requestsTo("/vzs/static/native/mraid/v2/mraid_app_interstitial.js").empty());

  // On screen, each learns its maximum size: the banner in its strip, the interstitial once the
  // game's break shows it.
  ASSERT_TRUE(seen(interstitialAd("received"))) << dump(home.events());
  ASSERT_TRUE(waitFor([&] { return (window = findWindowOf("brimvale")).has_value(); }, 10s));
  ASSERT_TRUE(clickAt(window->x + window->width / 2, window->y + window->height / 2));
  ASSERT_TRUE(seen(interstitialAd("presented"))) << dump(home.events());
  ASSERT_TRUE(waitFor([&] { return logged("size-banner-") && logged("size-interstitial-"); }, 30s))
      << requests() << dump(home.events());
  for (const char* who : {"banner", "interstitial"}) {
    std::string size = *logged(std::string("size-") + who + "-");
    auto x = size.find('x');
    ASSERT_NE(x, std::string::npos) << who << " " << size;
    EXPECT_GT(std::atoi(size.c_str()), 0) << who << " " << size;
    EXPECT_GT(std::atoi(size.c_str() + x + 1), 0) << who << " " << size;
  }
}

// The window is hidden (as minimising it does) while the interstitial shows, then shown again:
// the app goes to the background and comes back, and coming back closes the ad, as returning to
// a phone app does; the game has its input back.
TEST_F(InterstitialE2E, ShowingTheHiddenWindowAgainClosesTheInterstitial) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto hidden = hideWindowOf("brimvale");
  ASSERT_TRUE(hidden);
  ASSERT_TRUE(seen({{"event", "app_state"}, {"state", "background"}})) << dump(home.events());
  EXPECT_EQ(countLike(home.events(), interstitialAd("dismissed")), 0) << "hiding alone closes nothing";
  ASSERT_TRUE(showWindow(*hidden));
  ASSERT_TRUE(seen({{"event", "app_state"}, {"state", "foreground"}})) << dump(home.events());
  ASSERT_TRUE(seen(interstitialAd("dismissed"))) << dump(home.events());
  ASSERT_TRUE(waitFor([&] { return (window = findWindowOf("brimvale")).has_value(); }, 10s));
  ASSERT_TRUE(seen(interstitialAd("received"), 2)) << dump(home.events());
  ASSERT_TRUE(clickAt(window->x + window->width / 2, window->y + window->height / 2));
  ASSERT_TRUE(seen({{"event", "message"}, {"name", "push"}, {"body", "input 2"}})) << dump(home.events());
  EXPECT_TRUE(inOrder(home.events(), {interstitialAd("presented"),
                                      {{"event", "app_state"}, {"state", "background"}},
                                      {{"event", "app_state"}, {"state", "foreground"}},
                                      interstitialAd("dismissed")}))
      << dump(home.events());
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
