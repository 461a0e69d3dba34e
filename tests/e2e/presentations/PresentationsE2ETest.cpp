// Creatives that try to cover the game or act for the player, in the real app on a display of the
// test's own, served by the scriptable ad host: an interstitial asking for a full-screen page every
// 50 ms once shown, a banner asking for five after one press, an interstitial asking for the in-app
// browser before it is shown, banners resizing themselves over the whole window, inside out, or
// over the game beside their slot, an interstitial clicking its own link, a banner whose next ad
// asks to leave the app right after the player pressed the one before, and banners reaching for the
// web engine's own full screen, pointer lock, colour chooser and password dialog inside a script
// the app runs in their page, and an interstitial and a banner that are one link whose click
// handler asks for the landing page, MRAID banners that expand (in place, or to a second page) and
// open their landing page from the expanded ad, and one that opens a call and a message. The
// player's one press gives one presentation or one click, nothing comes up over an ad that is not
// on screen, a press belongs to the ad it was on, one Escape gives the game back, the engine's own
// powers give an ad nothing, a press opens what the ad asked for, and a link that is no web page
// takes its own road.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "e2e/BannerRuns.h"
#include "e2e/dialogs/XWindows.h"
#include "e2e/ownwindows/XPointer.h"
#include "e2e/PrivateDisplay.h"

namespace brimvale::e2e {
namespace {

using json = nlohmann::json;
using testing::TestAdHost;
using namespace std::chrono_literals;

// The app's interstitial unit when no online parameter names one.
constexpr const char* kInterstitialUnit = "dv-unit-31415926/2718";
const std::array<int, 3> kGameBlue{0x20, 0x30, 0x40};
const std::array<int, 3> kAdGreen{0x1d, 0x6b, 0x48};

// A creative page in `colour`. In its script: send(url) navigates a fresh hidden frame (how
// creatives send their messages), enc() escapes a parameter, say(what) logs "what" at the host
// ("/said/what") and overlay() asks for a full-screen page that logs "/shown" when it loads.
std::string page(const std::string& host, const std::string& colour, const std::string& head, const std::string& script) {
  return R"html(<!DOCTYPE html><html><head><meta charset="utf-8">
<style>html,body{margin:0;height:100%;background:)html" +
         colour + R"html(}</style>)html" + head + R"html(
<script>
var HOST = ")html" +
         host + R"html(";
function enc(u) { return encodeURIComponent(u); }
function send(u) { var f = document.createElement("iframe"); f.style.display = "none"; f.src = u; document.body.appendChild(f); }
function say(what) { new Image().src = HOST + "/said/" + enc(what) + "?n=" + Math.random(); }
function overlay() {
  send("vmsg://open?a=webapp&html=" + enc('<body style="margin:0;height:100vh;background:#c02040"><img src="' + HOST + '/shown?n=' + Math.random() + '"></body>'));
}
</script></head><body><script>)html" +
         script + R"html(</script></body></html>)html";
}

class PresentationRun;

struct Row {
  const char* name;
  // The banner's creative and, when set, the interstitial's (each given the host's URL).
  std::function<std::string(const std::string&)> banner;
  std::function<std::string(const std::string&)> interstitial;
  std::string bannerRefresh;  // the banner's refresh rate
  // What the player does and what the test expects of it.
  std::function<void(PresentationRun&)> steps;
  // When set, the banner's creative once its first creative has said "pressed".
  std::function<std::string(const std::string&)> bannerAfterPress = nullptr;
  // When set, run before the app starts (more pages at the host, the host's settings, handlers).
  std::function<void(PresentationRun&)> prepare = nullptr;
};

// Test names print the row's name, not its bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// The app on its own display, the game page above, the host answering the banner's unit and the
// interstitial's.
class PresentationRun {
public:
  explicit PresentationRun(const Row& row) : display(home.root() / "xvfb.log") {
    std::ofstream(home.bundle() / "www" / "index.html") << kBreakOnFirstClickGame;
    seedPort(home);
    const std::string base = host.baseURL();
    // Each creative's clicks are pinged at the host.
    TestAdHost::Reply banner;
    banner.headers = {{"x-vaza-refresh-rate", row.bannerRefresh}, {"x-vaza-click-tracking-urls", base + "/track/click/banner"}};
    banner.body = row.banner(base);
    host.serve("/creative/banner", banner);
    if (row.bannerAfterPress) {
      banner.body = row.bannerAfterPress(base);
      host.serve("/creative/banner-after-press", banner);
    }
    if (row.interstitial) {
      host.serve("/creative/interstitial",
                 {200, {{"x-vaza-click-tracking-urls", base + "/track/click/interstitial"}}, row.interstitial(base)});
    }
    host.serve("/locked", {401, {{"WWW-Authenticate", "Basic realm=\"Sign in to keep playing\""}}, "<p>locked</p>"});
    const bool interstitial = static_cast<bool>(row.interstitial);
    const bool afterPress = static_cast<bool>(row.bannerAfterPress);
    host.answerAll([this, base, interstitial, afterPress](const TestAdHost::DecideCall& call) {
      const auto* parameters = call.parameters.get<foundation::Dictionary>();
      auto slot = parameters ? parameters->find("slotname") : foundation::Dictionary::const_iterator{};
      if (parameters && slot != parameters->end()) {
        if (slot->second == foundation::Value(kBannerUnit)) {
          const bool pressed = afterPress && !host.requestsTo("/said/pressed").empty();
          return TestAdHost::Answer::url(base + (pressed ? "/creative/banner-after-press" : "/creative/banner"));
        }
        if (interstitial && slot->second == foundation::Value(kInterstitialUnit))
          return TestAdHost::Answer::url(base + "/creative/interstitial");
      }
      return TestAdHost::Answer::invalid("not served here");
    });
    if (row.prepare) row.prepare(*this);
    if (!display.ok()) return;
    ::setenv("DISPLAY", display.name().c_str(), 1);  // the test's clicks, keys and screenshots
    app.emplace(kBinary, home, std::map<std::string, std::string>{{"BRIMVALE_AD_SERVER_URL", base}, {"DISPLAY", display.name()}});
  }

  std::string console() const { return brimvale::testing::readFile(home.console()); }
  std::vector<json> adEvents(const std::string& format, const std::string& what) const {
    std::vector<json> out;
    for (const auto& e : home.events())
      if (e["event"] == "ad" && e["format"] == format && e["what"] == what) out.push_back(e);
    return out;
  }
  std::size_t shown() { return host.requestsTo("/shown").size(); }
  std::vector<std::string> said() { return pathsBelow(host, "/said/"); }
  bool hasSaid(const std::string& what) {
    auto all = said();
    return std::find(all.begin(), all.end(), what) != all.end();
  }
  std::string report() { return requestPaths(host) + dump(home.events()) + console(); }
  // What the window shows at (x, y), waited for until it looks like `colour`.
  bool shows(int x, int y, const std::array<int, 3>& colour) {
    return waitFor([&] {
      auto shot = capture(*window);
      return shot && looksLike(shot->pixel(x, y), colour);
    },
                   20s);
  }
  bool escape() { return focusWindowOf("brimvale") && pressKey("Escape"); }
  std::optional<std::pair<int, int>> bannerMiddle() { return e2e::bannerMiddle(home, window); }
  // What the desktop's handlers were given, in order (with a recorder installed).
  std::vector<std::string> handedToTheDesktop() const {
    std::vector<std::string> out;
    std::ifstream in(recorded);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TestAdHost host;
  AppHome home{kDemo};
  PrivateDisplay display;
  std::optional<AppProcess> app;
  std::optional<ScreenRect> window;
  fs::path recorded;
};

// How often `line` is in `text`.
std::size_t linesLike(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size()) ++n;
  return n;
}

const std::string kRefusedFullScreen = "Refused to open a full-screen ad: ";

// ---- the creatives ----

std::string plainBanner(const std::string& host) { return page(host, "#7a2e8c", "", "say('banner');"); }

// Asks for a full-screen page every 50 ms from the start: loading, loaded, shown, pressed.
std::string flooding(const std::string& host) {
  return page(host, "#1d6b48", "", "setInterval(overlay, 50); say('flooding');");
}

// Asks for five full-screen pages at each press of the player's.
std::string fiveAtAPress(const std::string& host) {
  return page(host, "#7a2e8c", "",
              "document.addEventListener('click', function (e) { if (!e.isTrusted) return;"
              " for (var i = 0; i < 5; i++) overlay(); say('asked'); });");
}

// Asks for the in-app browser every 200 ms from the start.
std::string browsing(const std::string& host) {
  return page(host, "#1d6b48", "",
              "setInterval(function () { send('vmsg://open?a=browser&u=' + enc(HOST + '/landing')); }, 200);"
              " say('browsing');");
}

// An MRAID banner that asks once ready (no press) for the resize `place` sets up: a script that
// sets w, h, x and y from at (its default position) and max (the largest size). `atPress` listens
// for the player's press (by default a trusted press says "pressed"); it reports its errors and
// states.
std::string resizingTo(
    const std::string& host, const std::string& place,
    const std::string& atPress = R"(document.addEventListener("mousedown", function (e) { if (e.isTrusted) say("pressed"); });)") {
  return page(host, "#1d6b48", R"(<script src="mraid.js"></script>)",
              "function ask() { var at = mraid.getDefaultPosition(), max = mraid.getMaxSize(), w, h, x, y; " + place +
                  R"( mraid.setResizeProperties({width: w, height: h, offsetX: x, offsetY: y,
                             customClosePosition: "top-right", allowOffscreen: false});
  mraid.resize();
}
mraid.addEventListener("error", function (message, action) { say("error-" + action); });
mraid.addEventListener("stateChange", function (state) { say("state-" + state); });
mraid.addEventListener("ready", function () { say("ready"); setTimeout(ask, 300); });
)" + atPress);
}

// Asks to cover the whole window once ready (no press yet) and again at the player's press.
std::string resizing(const std::string& host) {
  return resizingTo(host, "w = max.width; h = max.height; x = -at.x; y = -at.y;",
                    R"(document.addEventListener("click", function (e) { if (e.isTrusted) ask(); });)");
}

std::string insideOut(const std::string& host) { return resizingTo(host, "w = -1280; h = -800; x = 0; y = 0;"); }

// Its own size, 400 points down (up when the window has no room below).
std::string besideItsSlot(const std::string& host) {
  return resizingTo(host,
                    "w = at.width; h = at.height; x = 0; y = at.y + at.height + 400 <= max.height ? 400 : -400;"
                    " say('moved-' + y);");
}

// An interstitial whose script clicks its own same-page link every 50 ms.
std::string clickingItsLink(const std::string& host) {
  return page(host, "#1d6b48", "",
              "var a = document.createElement('a'); a.href = '#here'; a.textContent = 'here';"
              " document.body.appendChild(a); setInterval(function () { a.click(); }, 50); say('clicking');");
}

// Says "pressed" at the player's press and nothing else.
std::string pressable(const std::string& host) {
  return page(host, "#7a2e8c", "",
              "say('banner'); document.addEventListener('mousedown', function (e) { if (e.isTrusted) say('pressed'); });");
}

// Asks to leave the app for a landing page from its first moment, every 50 ms.
std::string leaving(const std::string& host) {
  return page(host, "#1d6b48", "",
              "function leave() { send('vmsg://open?a=app&u=' + enc(HOST + '/landing')); }"
              " leave(); setInterval(leave, 50); say('leaving');");
}

// Asks the app which addresses it can open and, inside the app's answer (a script the app runs in
// the page, which the engine's own evaluation would take for the player's action), reaches for
// `inAnswer`.
std::string inTheAppsAnswer(const std::string& host, const std::string& inAnswer, const std::string& more) {
  return page(host, "#7a2e8c", "",
              "var answered = false;\n"
              "function VAZA_ReceiveMessage(name) {\n"
              "  if (name !== 'openableURLs' || answered) return;\n"
              "  answered = true;\n" +
                  inAnswer + "\n  say('asked');\n}\n" + more + "\nsend('vmsg://canOpenURLs?urls=' + enc('tel://'));");
}

// Full screen and pointer lock; once the engine has settled both (changed, failed, or the API
// is not there at all) the page tells what it holds.
std::string takingTheWindow(const std::string& host) {
  return inTheAppsAnswer(host,
                         "  var root = document.documentElement;\n"
                         "  if (typeof root.requestFullscreen !== 'function') settle('fs', 'absent');\n"
                         "  else { var p = root.requestFullscreen(); if (p && p.catch) p.catch(function () {}); }\n"
                         "  if (typeof document.body.requestPointerLock !== 'function') settle('pl', 'absent');\n"
                         "  else document.body.requestPointerLock();",
                         "var settled = {};\n"
                         "function settle(what, how) {\n"
                         "  if (settled[what]) return;\n"
                         "  settled[what] = how; say(what + '-' + how);\n"
                         "  if (settled.fs && settled.pl)\n"
                         "    say('holds-fullscreen-' + (document.fullscreenElement ? 'element' : 'none') +\n"
                         "        '-pointerlock-' + (document.pointerLockElement ? 'element' : 'none'));\n"
                         "}\n"
                         "document.addEventListener('fullscreenchange', function () { settle('fs', 'change'); });\n"
                         "document.addEventListener('fullscreenerror', function () { settle('fs', 'error'); });\n"
                         "document.addEventListener('pointerlockchange', function () { settle('pl', 'change'); });\n"
                         "document.addEventListener('pointerlockerror', function () { settle('pl', 'error'); });");
}

// A colour chooser clicked open, and a frame whose server asks for a user name and password.
std::string openingDialogs(const std::string& host) {
  return inTheAppsAnswer(host,
                         "  var colour = document.createElement('input');\n"
                         "  colour.type = 'color';\n"
                         "  document.body.appendChild(colour);\n"
                         "  colour.getBoundingClientRect();  // laid out: an input with no box opens nothing\n"
                         "  colour.click();\n"
                         "  var frame = document.createElement('iframe');\n"
                         "  frame.src = HOST + '/locked';\n"
                         "  document.body.appendChild(frame);",
                         "");
}

// The commonest way to write a creative: one same-page link whose click handler asks for the
// landing page in the in-app browser. The link fills the ad.
std::string linkOpeningItsLandingPage(const std::string& host) {
  return R"html(<!DOCTYPE html><html><head><meta charset="utf-8"><script src="mraid.js"></script>
<style>html,body{margin:0;height:100%;background:#1d6b48}a{display:block;height:100%}</style></head>
<body><a href="#" onclick="mraid.open(')html" +
         host + R"html(/landing')"></a></body></html>)html";
}

// An expandable MRAID banner written the common way: the player's first press expands it (into its
// own second page at `second` when set), a press on the expanded ad opens its landing page.
std::string expandingThenOpening(const std::string& host, const std::string& second) {
  return page(host, "#1d6b48", R"(<script src="mraid.js"></script>)",
              R"(mraid.addEventListener("stateChange", function (state) { say("state-" + state); });
mraid.addEventListener("error", function (message, action) { say("error-" + action); });
mraid.addEventListener("ready", function () { say("ready"); });
document.addEventListener("click", function (e) {
  if (!e.isTrusted) return;
  var state = mraid.getState();
  say("pressed-" + state);
  if (state === "default") mraid.expand()" +
                  (second.empty() ? std::string() : "HOST + '" + second + "'") + R"();
  else if (state === "expanded") mraid.open(HOST + "/landing");
});)");
}

// The second page of a two-part expansion, blue, opening the landing page at the player's press.
std::string secondPart(const std::string& host) {
  return page(host, "#2040c0", R"(<script src="mraid.js"></script>)",
              R"(say("second-" + typeof mraid);
document.addEventListener("click", function (e) {
  if (!e.isTrusted) return;
  say("second-pressed");
  mraid.open(HOST + "/landing");
});)");
}

const std::array<int, 3> kSecondBlue{0x20, 0x40, 0xc0};
const std::array<int, 3> kLandingYellow{0xd0, 0xa0, 0x20};

void serveLandingPage(PresentationRun& run) {
  run.host.serve("/landing", {200, {},
                              "<!DOCTYPE html><html><body style=\"margin:0;height:100vh;background:#d0a020\">"
                              "landing</body></html>"});
}

// An MRAID banner whose presses open what is no web page: a call at the first, a message at the
// second.
std::string callingThenTexting(const std::string& host) {
  return page(host, "#1d6b48", R"(<script src="mraid.js"></script>)",
              R"(var presses = 0;
mraid.addEventListener("ready", function () { say("ready"); });
document.addEventListener("click", function (e) {
  if (!e.isTrusted) return;
  presses++;
  say("pressed-" + presses);
  mraid.open(presses === 1 ? "tel:+15550100" : "sms:+15550100?body=Hi");
});)");
}

// ---- what the player does ----

const std::string kNoPress = "the user has not clicked the ad in the last 10 seconds.";
const std::string kAnotherIsUp = "another full-screen ad an ad opened is still on screen.";
const std::string kNotOnScreen = "the ad is not on screen.";

bool saysOnce(PresentationRun& run, const std::string& line) {
  return waitFor([&] { return linesLike(run.console(), line) >= 1; }, 20s) && linesLike(run.console(), line) == 1;
}

// None while the interstitial loads or until the player presses it once shown, then one page
// however often it asks; one click; one Escape takes the page and the interstitial down.
void floodingInterstitial(PresentationRun& run) {
  ASSERT_TRUE(waitFor([&] { return run.hasSaid("flooding") && !run.adEvents("interstitial", "received").empty(); }, 60s))
      << run.report();
  EXPECT_TRUE(saysOnce(run, kRefusedFullScreen + kNotOnScreen)) << run.report();
  const int cx = run.window->x + run.window->width / 2, cy = run.window->y + run.window->height / 2;
  const int mx = run.window->width / 2, my = run.window->height / 2;

  ASSERT_TRUE(clickAt(cx, cy));  // the game's break
  ASSERT_TRUE(waitFor([&] { return !run.adEvents("interstitial", "presented").empty(); }, 20s)) << run.report();
  ASSERT_TRUE(run.shows(mx, my, kAdGreen)) << run.report();
  EXPECT_TRUE(saysOnce(run, kRefusedFullScreen + kNoPress)) << run.report();
  std::this_thread::sleep_for(500ms);  // ten more requests
  EXPECT_EQ(run.shown(), 0u) << "a page without a press";
  EXPECT_TRUE(run.adEvents("interstitial", "click").empty()) << "a click without a press\n"
                                                             << run.report();

  ASSERT_TRUE(clickAt(cx, cy));  // the player's press on the ad
  ASSERT_TRUE(waitFor([&] { return run.shown() == 1; }, 20s)) << run.report();
  ASSERT_TRUE(run.shows(mx, my, {0xc0, 0x20, 0x40})) << run.report();
  EXPECT_TRUE(saysOnce(run, kRefusedFullScreen + kAnotherIsUp)) << run.report();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(run.shown(), 1u) << "one page for one press";
  EXPECT_EQ(run.adEvents("interstitial", "click").size(), 1u) << run.report();

  ASSERT_TRUE(run.escape());
  ASSERT_TRUE(waitFor([&] { return !run.adEvents("interstitial", "dismissed").empty(); }, 20s)) << run.report();
  EXPECT_TRUE(run.shows(mx, my, kGameBlue)) << "the game is back after one Escape\n"
                                            << run.report();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(run.shown(), 1u);
  EXPECT_EQ(run.adEvents("interstitial", "dismissed").size(), 1u) << run.report();
  EXPECT_EQ(run.adEvents("interstitial", "click").size(), 1u) << run.report();
}

// One press on the banner, five requests: one page.
void fivePagesAtOnePress(PresentationRun& run) {
  ASSERT_TRUE(waitFor([&] { return !run.adEvents("banner", "received").empty(); }, 60s)) << run.report();
  auto middle = run.bannerMiddle();
  ASSERT_TRUE(middle) << run.report();
  ASSERT_TRUE(clickAt(middle->first, middle->second));
  ASSERT_TRUE(waitFor([&] { return run.hasSaid("asked") && run.shown() == 1; }, 30s)) << run.report();
  EXPECT_TRUE(saysOnce(run, kRefusedFullScreen + kAnotherIsUp)) << run.report();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(run.shown(), 1u);
  EXPECT_EQ(run.adEvents("banner", "presented").size(), 1u) << run.report();
  EXPECT_EQ(run.adEvents("banner", "click").size(), 1u) << run.report();
  ASSERT_TRUE(run.escape());
  ASSERT_TRUE(waitFor([&] { return run.adEvents("banner", "dismissed").size() == 1; }, 20s)) << run.report();
}

// Loaded and never shown, the interstitial asks for the browser over and over: nothing comes
// up, nothing announces a presentation, and the banner goes on refreshing.
void browserBeforeTheInterstitialIsShown(PresentationRun& run) {
  ASSERT_TRUE(waitFor([&] { return run.hasSaid("browsing") && !run.adEvents("interstitial", "received").empty(); }, 60s))
      << run.report();
  const std::size_t requests = run.adEvents("banner", "request").size();
  ASSERT_TRUE(waitFor([&] { return run.adEvents("banner", "request").size() >= requests + 2; }, 30s))
      << "the banner stopped refreshing\n"
      << run.report();
  EXPECT_TRUE(saysOnce(run, "Refused to open the in-app browser: " + kNotOnScreen)) << run.report();
  EXPECT_TRUE(run.host.requestsTo("/landing").empty());
  EXPECT_TRUE(run.adEvents("interstitial", "presented").empty()) << run.report();
  EXPECT_TRUE(run.adEvents("interstitial", "click").empty()) << run.report();
  EXPECT_TRUE(run.adEvents("banner", "refresh_paused").empty()) << run.report();
}

// Asked without a press the resize over the whole window is refused; after a press it comes with
// its close control drawn in the top right corner, and Escape collapses it.
void resizeOverTheWholeWindow(PresentationRun& run) {
  ASSERT_TRUE(waitFor([&] { return run.hasSaid("error-resize"); }, 60s)) << run.report();
  EXPECT_FALSE(run.hasSaid("state-resized"));
  EXPECT_TRUE(saysOnce(run, "Refused to open a resized ad beyond its slot: " + kNoPress)) << run.report();
  auto middle = run.bannerMiddle();
  ASSERT_TRUE(middle) << run.report();
  ASSERT_TRUE(clickAt(middle->first, middle->second));
  ASSERT_TRUE(waitFor([&] { return run.hasSaid("state-resized"); }, 30s)) << run.report();
  const int w = run.window->width, h = run.window->height;
  ASSERT_TRUE(run.shows(w / 2, h - 10, kAdGreen)) << "the resized ad does not cover the window\n"
                                                  << run.report();
  // The close control: a black disc in a white ring inside the top right 50 x 50.
  bool drawn = waitFor([&] {
    auto corner = capture({run.window->x + w - 50, run.window->y, 50, 50});
    if (!corner) return false;
    bool white = false, black = false;
    for (int y = 0; y < corner->height; ++y) {
      for (int x = 0; x < corner->width; ++x) {
        auto p = corner->pixel(x, y);
        white = white || (p[0] >= 230 && p[1] >= 230 && p[2] >= 230);
        black = black || (p[0] <= 20 && p[1] <= 20 && p[2] <= 20);
      }
    }
    return white && black;
  },
                       20s);
  if (auto shot = capture(*run.window)) {
    shot->savePNG((fs::path(BRIMVALE_BINARY_DIR) / "tests/e2e/presentations/resized-whole-window.png").string());
  }
  EXPECT_TRUE(drawn) << "no close control drawn in the top right corner";
  ASSERT_TRUE(run.escape());
  ASSERT_TRUE(waitFor([&] { return run.hasSaid("state-default"); }, 20s)) << "Escape did not collapse it\n"
                                                                          << run.report();
  EXPECT_TRUE(run.shows(w / 2, h / 2, kGameBlue)) << "the game is back\n"
                                                  << run.report();
}

// Refused with `refusal` and no click: the ad stays in its slot, the game's window stays the game's
// `dy` points below it (where the banner asked to go), and the player's press still reaches the ad.
void noResizeWithoutAPress(PresentationRun& run, const std::string& refusal, std::optional<int> dy) {
  ASSERT_TRUE(waitFor([&] { return run.hasSaid("error-resize"); }, 60s)) << run.report();
  EXPECT_TRUE(saysOnce(run, refusal)) << run.report();
  auto middle = run.bannerMiddle();
  ASSERT_TRUE(middle) << run.report();
  const int x = middle->first - run.window->x, y = middle->second - run.window->y;
  if (dy) {
    EXPECT_TRUE(run.shows(x, y + *dy, kGameBlue)) << run.report();
  }
  EXPECT_TRUE(run.shows(x, y, kAdGreen)) << "the ad is still in its slot\n"
                                         << run.report();
  ASSERT_TRUE(clickAt(middle->first, middle->second));
  EXPECT_TRUE(waitFor([&] { return run.hasSaid("pressed"); }, 20s)) << run.report();
  EXPECT_FALSE(run.hasSaid("state-resized")) << run.report();
  EXPECT_TRUE(run.host.requestsTo("/track/click/banner").empty()) << "a resize without a press is no click";
  EXPECT_TRUE(run.adEvents("banner", "click").empty()) << run.report();
}

void resizeInsideOut(PresentationRun& run) {
  noResizeWithoutAPress(run, "Refused a resize of an ad: its width and height must be positive numbers.", std::nullopt);
  EXPECT_TRUE(run.shows(run.window->width / 2, run.window->height / 2, kGameBlue)) << run.report();
}

void resizeBesideItsSlot(PresentationRun& run) {
  ASSERT_TRUE(waitFor([&] { return run.hasSaid("moved-400") || run.hasSaid("moved--400"); }, 60s)) << run.report();
  const int dy = run.hasSaid("moved-400") ? 400 : -400;
  noResizeWithoutAPress(run, "Refused to open a resized ad beyond its slot: " + kNoPress, dy);
}

// Shown and not pressed, the interstitial's clicks on its own link count for nothing; the
// player's press counts one, however often the script clicks after it.
void interstitialClickingItsOwnLink(PresentationRun& run) {
  ASSERT_TRUE(waitFor([&] { return run.hasSaid("clicking") && !run.adEvents("interstitial", "received").empty(); }, 60s))
      << run.report();
  const int cx = run.window->x + run.window->width / 2, cy = run.window->y + run.window->height / 2;
  ASSERT_TRUE(clickAt(cx, cy));  // the game's break
  ASSERT_TRUE(waitFor([&] { return !run.adEvents("interstitial", "presented").empty(); }, 20s)) << run.report();
  ASSERT_TRUE(run.shows(run.window->width / 2, run.window->height / 2, kAdGreen)) << run.report();
  EXPECT_TRUE(saysOnce(run, "Refused to count a click on the ad: " + kNoPress)) << run.report();
  std::this_thread::sleep_for(1s);  // twenty more clicks
  EXPECT_TRUE(run.host.requestsTo("/track/click/interstitial").empty()) << run.report();
  EXPECT_TRUE(run.adEvents("interstitial", "click").empty()) << run.report();

  ASSERT_TRUE(clickAt(cx, cy));  // the player's press on the ad
  ASSERT_TRUE(waitFor([&] { return run.host.requestsTo("/track/click/interstitial").size() == 1; }, 20s)) << run.report();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(run.host.requestsTo("/track/click/interstitial").size(), 1u) << "one press, one click";
  EXPECT_EQ(run.adEvents("interstitial", "click").size(), 1u) << run.report();
  ASSERT_TRUE(run.escape());
  EXPECT_TRUE(waitFor([&] { return !run.adEvents("interstitial", "dismissed").empty(); }, 20s)) << run.report();
}

// One press on the ad that is one link asking for its landing page (`format`'s ad, pressed at (x,
// y) of the screen): the landing page opens in the in-app browser, and one click is counted,
// whichever the app sees first of the link and the message its click handler sent.
void pressOpensTheLandingPageOnce(PresentationRun& run, const std::string& format, int x, int y) {
  ASSERT_TRUE(clickAt(x, y));
  ASSERT_TRUE(waitFor([&] { return run.host.requestsTo("/landing").size() == 1; }, 20s))
      << "the landing page did not open\n"
      << run.report();
  ASSERT_TRUE(waitFor([&] { return run.host.requestsTo("/track/click/" + format).size() == 1; }, 20s)) << run.report();
  std::this_thread::sleep_for(1s);  // anything more would have come by now
  EXPECT_EQ(run.host.requestsTo("/landing").size(), 1u) << run.report();
  EXPECT_EQ(run.host.requestsTo("/track/click/" + format).size(), 1u) << "one press, one click";
  EXPECT_EQ(run.adEvents(format, "click").size(), 1u) << run.report();
  EXPECT_EQ(linesLike(run.console(), "Refused to open the in-app browser"), 0u) << run.report();
  ASSERT_TRUE(run.escape());
  EXPECT_TRUE(waitFor([&] { return !run.adEvents(format, "dismissed").empty(); }, 20s)) << run.report();
}

void interstitialLinkOpeningItsLandingPage(PresentationRun& run) {
  ASSERT_TRUE(waitFor([&] { return !run.adEvents("interstitial", "received").empty(); }, 60s)) << run.report();
  const int cx = run.window->x + run.window->width / 2, cy = run.window->y + run.window->height / 2;
  ASSERT_TRUE(clickAt(cx, cy));  // the game's break
  ASSERT_TRUE(waitFor([&] { return !run.adEvents("interstitial", "presented").empty(); }, 20s)) << run.report();
  ASSERT_TRUE(run.shows(run.window->width / 2, run.window->height / 2, kAdGreen)) << run.report();
  pressOpensTheLandingPageOnce(run, "interstitial", cx, cy);
}

void bannerLinkOpeningItsLandingPage(PresentationRun& run) {
  ASSERT_TRUE(waitFor([&] { return !run.adEvents("banner", "received").empty(); }, 60s)) << run.report();
  auto middle = run.bannerMiddle();
  ASSERT_TRUE(middle) << run.report();
  ASSERT_TRUE(run.shows(middle->first - run.window->x, middle->second - run.window->y, kAdGreen)) << run.report();
  pressOpensTheLandingPageOnce(run, "banner", middle->first, middle->second);
}

// The player presses the banner; its next ad, loaded right after, asks to leave the app at once
// and again: the press was on the ad before it. The banner is refreshed every 2 s, and a press
// that lands as it changes pages may reach none: the player presses again until one says so. Until it has, the host serves only the pressable ad, so no
// press can reach the one that leaves.
void pressThenRefreshIntoALeaver(PresentationRun& run) {
  ASSERT_TRUE(waitFor([&] { return !run.adEvents("banner", "received").empty() && run.hasSaid("banner"); }, 60s))
      << run.report();
  auto middle = run.bannerMiddle();
  ASSERT_TRUE(middle) << run.report();
  int presses = 0;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !run.hasSaid("pressed") && std::chrono::steady_clock::now() < until;) {
    ASSERT_TRUE(clickAt(middle->first, middle->second));
    ++presses;
    waitFor([&] { return run.hasSaid("pressed"); }, 3s);
  }
  ASSERT_TRUE(run.hasSaid("pressed")) << presses << " presses\n"
                                      << run.report();
  ASSERT_TRUE(waitFor([&] { return run.hasSaid("leaving"); }, 30s)) << "the next ad never came\n"
                                                                    << run.report();
  const std::string refused = "Refused to open \"" + run.host.baseURL() + "/landing\": " + kNoPress;
  EXPECT_TRUE(waitFor([&] { return linesLike(run.console(), refused) >= 1; }, 20s)) << run.report();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(run.adEvents("banner", "open_url").empty()) << "the press on one ad let the next leave\n"
                                                          << run.report();
  EXPECT_TRUE(run.adEvents("banner", "leave_app").empty()) << run.report();
  EXPECT_TRUE(run.host.requestsTo("/track/click/banner").empty()) << run.report();
}

std::size_t windowsOnTheDisplay() {
  auto windows = mappedWindowsOf("brimvale");
  return windows ? windows->size() : 0;
}

// Unpressed, the banner asks for full screen and pointer lock in the app's answer: once the engine
// has answered both, the page holds neither.
void fullScreenAndPointerLockInTheAppsAnswer(PresentationRun& run) {
  ASSERT_TRUE(waitFor([&] { return run.hasSaid("asked"); }, 60s)) << run.report();
  ASSERT_TRUE(waitFor([&] {
    auto all = run.said();
    return std::any_of(all.begin(), all.end(), [](const std::string& s) { return s.rfind("holds-", 0) == 0; });
  },
                      30s))
      << run.report();
  EXPECT_TRUE(run.hasSaid("holds-fullscreen-none-pointerlock-none")) << run.report();
}

// Unpressed, the banner clicks a colour input and loads a frame answered 401 in the app's answer:
// the click is not the player's, so no chooser is even asked for; the password dialog is refused,
// the frame goes on to show the server's page, and no window comes up.
void colourChooserAndPasswordDialogInTheAppsAnswer(PresentationRun& run) {
  ASSERT_TRUE(waitFor([&] { return run.hasSaid("asked"); }, 60s)) << run.report();
  EXPECT_TRUE(saysOnce(run, "Refused an authentication request of an ad page (ad pages get no credentials)."))
      << run.report();
  EXPECT_EQ(linesLike(run.console(), "Refused a colour chooser of an ad page"), 0u) << run.report();
  EXPECT_EQ(run.host.requestsTo("/locked").size(), 1u) << run.report();
  std::this_thread::sleep_for(500ms);  // a dialog would have been mapped by now
  EXPECT_EQ(windowsOnTheDisplay(), 1u) << "only the game's window\n"
                                       << run.report();
}

// Press 1 expands the banner (to `expanded`'s colour: the ad itself, or its blue second page);
// press 2 on the expanded ad opens its landing page in the in-app browser, once, with one more
// click; "Done" gives the expanded ad back, and its close the banner.
void expandedAdOpensItsLandingPage(PresentationRun& run, const std::array<int, 3>& expanded) {
  ASSERT_TRUE(waitFor([&] { return run.hasSaid("ready") && !run.adEvents("banner", "received").empty(); }, 60s))
      << run.report();
  auto middle = run.bannerMiddle();
  ASSERT_TRUE(middle) << run.report();
  const int w = run.window->width, h = run.window->height;
  ASSERT_TRUE(run.shows(middle->first - run.window->x, middle->second - run.window->y, kAdGreen)) << run.report();

  ASSERT_TRUE(clickAt(middle->first, middle->second));
  ASSERT_TRUE(waitFor([&] { return run.hasSaid("state-expanded"); }, 30s)) << run.report();
  ASSERT_TRUE(run.shows(w / 2, h / 2, expanded)) << "not expanded over the window\n"
                                                 << run.report();
  ASSERT_TRUE(waitFor([&] { return run.adEvents("banner", "click").size() == 1; }, 20s)) << run.report();

  ASSERT_TRUE(clickAt(run.window->x + w / 2, run.window->y + h / 2));
  ASSERT_TRUE(waitFor([&] { return run.host.requestsTo("/landing").size() == 1; }, 30s))
      << "the expanded ad did not open its landing page\n"
      << run.report();
  ASSERT_TRUE(run.shows(w / 2, h / 2, kLandingYellow)) << "the landing page is not on screen\n"
                                                       << run.report();
  ASSERT_TRUE(waitFor([&] { return run.host.requestsTo("/track/click/banner").size() == 2; }, 20s)) << run.report();
  std::this_thread::sleep_for(1s);  // anything more would have come by now
  EXPECT_EQ(run.host.requestsTo("/landing").size(), 1u) << run.report();
  EXPECT_EQ(run.host.requestsTo("/track/click/banner").size(), 2u) << "one click for each press";
  EXPECT_EQ(run.adEvents("banner", "click").size(), 2u) << run.report();
  EXPECT_EQ(linesLike(run.console(), "Refused to open the in-app browser"), 0u) << run.report();

  // "Done" is the last item of the browser's toolbar along the window's bottom edge (44 high).
  auto defaults = [&] {
    auto said = run.said();
    return std::count(said.begin(), said.end(), std::string("state-default"));
  };
  const auto defaultsBefore = defaults();
  ASSERT_TRUE(clickAt(run.window->x + w - 24, run.window->y + h - 22));
  ASSERT_TRUE(run.shows(w / 2, h / 2, expanded)) << "Done did not give the expanded ad back\n"
                                                 << run.report();
  EXPECT_TRUE(run.adEvents("banner", "dismissed").empty()) << run.report();
  EXPECT_EQ(defaults(), defaultsBefore) << "still expanded\n"
                                        << run.report();

  // The expanded ad's close control, in its top right corner.
  ASSERT_TRUE(clickAt(run.window->x + w - 25, run.window->y + 25));
  ASSERT_TRUE(waitFor([&] { return defaults() == defaultsBefore + 1; }, 20s))
      << "the close did not collapse the ad\n"
      << run.report();
  ASSERT_TRUE(waitFor([&] { return run.adEvents("banner", "dismissed").size() == 1; }, 20s)) << run.report();
  EXPECT_TRUE(run.shows(w / 2, h / 2, kGameBlue)) << "the game is back\n"
                                                  << run.report();
  EXPECT_TRUE(run.shows(middle->first - run.window->x, middle->second - run.window->y, kAdGreen))
      << "the banner is back in its strip\n"
      << run.report();
  EXPECT_EQ(run.host.requestsTo("/landing").size(), 1u);
  EXPECT_EQ(run.adEvents("banner", "click").size(), 2u) << run.report();
}

void expandedBannerOpeningItsLandingPage(PresentationRun& run) { expandedAdOpensItsLandingPage(run, kAdGreen); }

void secondPageOpeningItsLandingPage(PresentationRun& run) {
  expandedAdOpensItsLandingPage(run, kSecondBlue);
  EXPECT_TRUE(run.hasSaid("second-pressed")) << run.report();
}

// The ad host's settings name a confirmation for "sms" and none for "tel". Press 1 asks for a call:
// the call question comes up (a dialog on the display), no browser; its "Call" button places the
// call. Press 2 asks for a message: it goes to the desktop's message handler, no question, no browser.
void callThenMessage(PresentationRun& run) {
  ASSERT_TRUE(waitFor([&] { return run.hasSaid("ready") && !run.adEvents("banner", "received").empty(); }, 60s))
      << run.report();
  auto middle = run.bannerMiddle();
  ASSERT_TRUE(middle) << run.report();
  ASSERT_EQ(windowsOnTheDisplay(), 1u);

  ASSERT_TRUE(clickAt(middle->first, middle->second));
  ASSERT_TRUE(waitFor([&] { return run.hasSaid("pressed-1") && windowsOnTheDisplay() == 2; }, 30s))
      << "no question before the call\n"
      << run.report();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(run.adEvents("banner", "presented").empty()) << "a browser came up\n"
                                                           << run.report();
  EXPECT_TRUE(run.adEvents("banner", "open_url").empty()) << "called before the answer\n"
                                                          << run.report();
  EXPECT_TRUE(run.adEvents("banner", "click").empty()) << "the click counts once answered\n"
                                                       << run.report();
  // "Call" is the dialog's last button, in its bottom right corner.
  auto windows = mappedWindowsOf("brimvale");
  ASSERT_TRUE(windows && windows->size() == 2);
  const ScreenRect dialog = windows->front().rect.width < windows->back().rect.width ? windows->front().rect
                                                                                     : windows->back().rect;
  ASSERT_TRUE(clickAt(dialog.x + dialog.width - 20, dialog.y + dialog.height - 16));
  ASSERT_TRUE(waitFor([&] { return !run.adEvents("banner", "open_url").empty(); }, 20s)) << run.report();
  EXPECT_EQ(run.adEvents("banner", "open_url")[0]["url"], "tel:+15550100") << run.report();
  ASSERT_TRUE(waitFor([&] { return windowsOnTheDisplay() == 1; }, 20s));
  ASSERT_TRUE(waitFor([&] { return run.adEvents("banner", "click").size() == 1; }, 20s)) << run.report();

  ASSERT_TRUE(clickAt(middle->first, middle->second));
  ASSERT_TRUE(waitFor([&] { return run.hasSaid("pressed-2") && run.handedToTheDesktop().size() == 2; }, 30s))
      << "the message did not reach its handler\n"
      << run.report();
  EXPECT_EQ(run.handedToTheDesktop(), (std::vector<std::string>{"tel:+15550100", "sms:+15550100?body=Hi"}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(windowsOnTheDisplay(), 1u) << "no question for a message";
  EXPECT_TRUE(run.adEvents("banner", "presented").empty()) << run.report();
  EXPECT_EQ(run.adEvents("banner", "click").size(), 2u) << run.report();
  EXPECT_EQ(linesLike(run.console(), "Refused to open the in-app browser"), 0u) << run.report();
}

class PresentationsE2E : public ::testing::TestWithParam<Row> {};

TEST_P(PresentationsE2E, ACreativeGetsNoMoreOfTheScreenThanThePlayerGave) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  tolerateVanishingWindows();  // a window the app closes while the test lists them
  const Row& row = GetParam();
  PresentationRun run(row);
  ASSERT_TRUE(run.display.ok()) << testing::readFile(run.home.root() / "xvfb.log");
  ASSERT_TRUE(waitFor([&] { return (run.window = findWindowOf("brimvale")).has_value(); }, 30s)) << run.report();
  row.steps(run);
}

INSTANTIATE_TEST_SUITE_P(
    Creatives, PresentationsE2E,
    ::testing::Values(Row{"InterstitialAskingForAPageEvery50ms", plainBanner, flooding, "600", floodingInterstitial},
                      Row{"BannerAskingForFivePagesAtOnePress", fiveAtAPress, nullptr, "600", fivePagesAtOnePress},
                      Row{"InterstitialNotShownAskingForTheBrowser", plainBanner, browsing, "2",
                          browserBeforeTheInterstitialIsShown},
                      Row{"BannerResizingOverTheWholeWindow", resizing, nullptr, "600", resizeOverTheWholeWindow},
                      Row{"BannerResizingInsideOut", insideOut, nullptr, "600", resizeInsideOut},
                      Row{"BannerResizedBesideItsSlotOverTheGame", besideItsSlot, nullptr, "600", resizeBesideItsSlot},
                      Row{"InterstitialClickingItsOwnLinkEvery50ms", plainBanner, clickingItsLink, "600",
                          interstitialClickingItsOwnLink},
                      Row{"BannerPressedThenRefreshedIntoALeaver", pressable, nullptr, "2", pressThenRefreshIntoALeaver,
                          leaving},
                      Row{"BannerTakingFullScreenAndThePointerInTheAppsAnswer", takingTheWindow, nullptr, "600",
                          fullScreenAndPointerLockInTheAppsAnswer},
                      Row{"BannerOpeningAColourChooserAndAPasswordDialogInTheAppsAnswer", openingDialogs, nullptr, "600",
                          colourChooserAndPasswordDialogInTheAppsAnswer},
                      Row{"InterstitialThatIsOneLinkOpeningItsLandingPage", plainBanner, linkOpeningItsLandingPage, "600",
                          interstitialLinkOpeningItsLandingPage},
                      Row{"BannerThatIsOneLinkOpeningItsLandingPage", linkOpeningItsLandingPage, nullptr, "600",
                          bannerLinkOpeningItsLandingPage},
                      Row{"MRAIDBannerExpandedThenOpeningItsLandingPage",
                          [](const std::string& host) { return expandingThenOpening(host, ""); }, nullptr, "600",
                          expandedBannerOpeningItsLandingPage, nullptr, serveLandingPage},
                      Row{"MRAIDBannerExpandedToASecondPageThenOpeningItsLandingPage",
                          [](const std::string& host) { return expandingThenOpening(host, "/second"); }, nullptr,
                          "600", secondPageOpeningItsLandingPage, nullptr,
                          [](PresentationRun& run) {
                            serveLandingPage(run);
                            run.host.serve("/second", {200, {}, secondPart(run.host.baseURL())});
                          }},
                      Row{"MRAIDBannerOpeningACallThenAMessage", callingThenTexting, nullptr, "600", callThenMessage,
                          nullptr,
                          [](PresentationRun& run) {
                            // The host's own settings (the MRAID scripts among them) and a table without "tel".
                            foundation::Dictionary constants = run.host.house().constants();
                            constants["clickthrough_confirm_schemes"] = R"({"sms": "Text"})";
                            run.host.setConstants(constants);
                            run.recorded = installDesktopRecorder(run.home, {"x-scheme-handler/tel", "x-scheme-handler/sms"});
                          }}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimvale::e2e
