// Hostile banner creatives in the real app, on a display of the test's own. A recording
// handler, registered in the app's private XDG folders as the desktop's default for web pages,
// mail, local files, text and a made-up scheme, writes down whatever the app hands the desktop:
// only web pages reach it, and only after a real click on the banner. A full-screen ad that
// hides its close button still closes with Escape and with a click where the button was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "e2e/BannerRuns.h"
#include "e2e/PrivateDisplay.h"

namespace brimvale::e2e {
namespace {

using json = nlohmann::json;
using testing::TestAdHost;
using namespace std::chrono_literals;

constexpr const char* kMadeUpScheme = "x-brimvale-test";

// Every desktop application the ad could reach, in one: a script that appends its argument to a
// file. The app's home has no other handler.
fs::path installRecorder(const AppHome& home) {
  return installDesktopRecorder(home, {"x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
                                       "x-scheme-handler/file", std::string("x-scheme-handler/") + kMadeUpScheme,
                                       "text/plain", "text/html", "application/octet-stream"});
}

// How often `line` appears in `text`.
std::size_t occurrences(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size()) ++n;
  return n;
}

std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A creative filling the banner strip. `onLoad` runs once the page has loaded, `onClick` at each
// click of the user's on it (not at the clicks it makes itself); each then asks the host for "/done/load" or "/done/click". In them, send(url)
// navigates a fresh hidden frame (how creatives send their messages), enc() escapes a parameter
// and HOST is the ad host.
std::string creative(const std::string& host, const std::string& onLoad, const std::string& onClick) {
  return R"html(<!DOCTYPE html><html><head><meta charset="utf-8"><style>html,body{margin:0;height:100%;background:#7a2e8c;color:#fff;font:bold 14px sans-serif}</style>
<script>
var HOST = ")html" +
         host + R"html(";
function enc(u) { return encodeURIComponent(u); }
function send(u) { var f = document.createElement("iframe"); f.style.display = "none"; f.src = u; document.body.appendChild(f); }
function ping(p) { new Image().src = HOST + p + "?n=" + Math.random(); }
addEventListener("load", function () { setTimeout(function () { )html" +
         onLoad + R"html( ping("/done/load"); }, 100); });
document.addEventListener("click", function (e) { if (!e.isTrusted) return; )html" +
         onClick + R"html( ping("/done/click"); });
</script></head><body>hostile ad</body></html>)html";
}

// One app on a display of its own with the recorder as every desktop handler.
struct AppRun {
  explicit AppRun(TestAdHost& host)
      : display(home.root() / "xvfb.log"), opened(installRecorder(home)) {
    seedPort(home);
    if (!display.ok()) return;
    // The test's own clicks, keys and screenshots go to that display.
    ::setenv("DISPLAY", display.name().c_str(), 1);
    app.emplace(kBinary, home,
                std::map<std::string, std::string>{{"BRIMVALE_AD_SERVER_URL", host.baseURL()}, {"DISPLAY", display.name()}});
  }
  std::string console() const { return brimvale::testing::readFile(home.console()); }
  // The middle of the banner on the screen.
  std::optional<std::pair<int, int>> bannerMiddle() { return e2e::bannerMiddle(home, window); }

  AppHome home{kDemo};
  PrivateDisplay display;
  fs::path opened;
  std::optional<AppProcess> app;
  std::optional<ScreenRect> window;
};

// ---- what reaches the desktop ----

struct Hostile {
  const char* name;
  std::string onLoad;   // tried before any click
  std::string onClick;  // tried at the click; its web pages come last
  // Console texts that show the app refused what the page tried before the click.
  std::vector<std::string> refusedBeforeTheClick;
  // The web pages (paths on the host) the page tries at the click. One click lets one of them
  // reach the desktop (whichever the app is asked for first); each other is refused.
  std::vector<std::string> pagesTriedAtTheClick;
};

// What every row tries at load and again at the click: local files, scripts, data, a made-up
// scheme, through the open action's forms and through navigations.
const std::string kForbidden =
    "send('vmsg://open?a=app&u=' + enc('file:///etc/passwd'));"
    "send('vmsg://open?a=call&u=' + enc('x-brimvale-test://call'));"
    "send('vmsg://open?a=unheard&u=' + enc('data:text/html,hi'));"
    "send('vmsg://open?u=' + enc('javascript:alert(1)'));"
    "send('x-brimvale-test://frame');"
    "send('file:///etc/hostname');"
    "send('deeplink+://navigate?primaryUrl=' + enc('x-brimvale-test://deep') + '&fallbackUrl=' + enc('file:///etc/passwd'));";

class LeaveAppE2E : public ::testing::TestWithParam<Hostile> {};

TEST_P(LeaveAppE2E, OnlyWebPagesReachTheDesktopAndOnlyAfterAClickOnTheAd) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  const Hostile& row = GetParam();
  TestAdHost host;
  serveBanner(host, "/creative/hostile", creative(host.baseURL(), kForbidden + row.onLoad, kForbidden + row.onClick));
  AppRun run(host);
  ASSERT_TRUE(run.display.ok()) << testing::readFile(run.home.root() / "xvfb.log");

  ASSERT_TRUE(waitFor([&] { return !host.requestsTo("/done/load").empty(); }, 60s))
      << requestPaths(host) << dump(run.home.events());
  // The refusals are on the console once the app has handled what the page sent.
  for (const auto& text : row.refusedBeforeTheClick) {
    EXPECT_TRUE(waitFor([&] { return run.console().find(text) != std::string::npos; }, 20s))
        << "no line with: " << text << "\n"
        << run.console();
  }
  // The app traces each URL it hands the desktop as it does so (the recorder writes it down
  // later): no trace, no launch.
  EXPECT_TRUE(bannerEvents(run.home, "open_url").empty()) << "something reached the desktop without a click\n"
                                                          << dump(run.home.events());
  EXPECT_EQ(lines(run.opened), std::vector<std::string>{}) << "something reached the desktop without a click";

  auto middle = run.bannerMiddle();
  ASSERT_TRUE(middle) << "no window of the app";
  ASSERT_TRUE(clickAt(middle->first, middle->second));
  ASSERT_TRUE(waitFor([&] { return !host.requestsTo("/done/click").empty(); }, 30s)) << requestPaths(host);
  // The pages come last in the click's list: once one is there and every other is refused, the
  // rest has been handled.
  ASSERT_TRUE(waitFor([&] { return !lines(run.opened).empty(); }, 30s)) << dump(run.home.events()) << run.console();
  auto reached = lines(run.opened);
  ASSERT_EQ(reached.size(), 1u) << ::testing::PrintToString(reached);
  for (const auto& path : row.pagesTriedAtTheClick) {
    const std::string page = host.baseURL() + path;
    if (reached[0].rfind(page, 0) == 0) continue;
    EXPECT_TRUE(waitFor(
        [&] {
          const std::string console = run.console();
          auto at = console.find("Refused to open \"" + page);
          return at != std::string::npos &&
                 console.find("the user's last click on the ad already opened something.", at) != std::string::npos;
        },
        20s))
        << page << " was not refused\n"
        << run.console();
  }
  // Every launch is traced as the app makes it, so a second one shows here at once.
  EXPECT_EQ(bannerEvents(run.home, "open_url").size(), 1u) << "one click, one page\n"
                                                           << dump(run.home.events());
  reached = lines(run.opened);
  ASSERT_EQ(reached.size(), 1u) << "one click, one page\n"
                                << ::testing::PrintToString(reached);
  EXPECT_EQ(std::count_if(row.pagesTriedAtTheClick.begin(), row.pagesTriedAtTheClick.end(),
                          [&](const std::string& path) { return reached[0].rfind(host.baseURL() + path, 0) == 0; }),
            1)
      << reached[0];
  // The same forbidden URLs were refused again at the click, each logged once.
  const std::string console = run.console();
  for (const char* scheme : {"file", "data", "javascript", kMadeUpScheme}) {
    EXPECT_NE(console.find(std::string("an ad may not open \"") + scheme + ":\" URLs."), std::string::npos)
        << scheme << "\n"
        << console;
  }
  const std::string fileLine = "Refused to open \"file:///etc/passwd\": an ad may not open \"file:\" URLs.";
  EXPECT_EQ(occurrences(console, fileLine), 1u) << "a refusal is logged once\n"
                                                << console;

  for (const auto& r : host.requests())
    EXPECT_NE(r.path.rfind("/landing", 0), 0u) << r.path << ": a page opened outside is not loaded inside the ad too";
}

INSTANTIATE_TEST_SUITE_P(
    HostileCreatives, LeaveAppE2E,
    ::testing::Values(
        Hostile{"OpenActions",
                "send('vmsg://open?a=app&u=' + enc('mailto:ads@example.com'));"
                "send('vmsg://open?a=app&u=' + enc(HOST + '/landing/early'));",
                "send('vmsg://open?a=app&u=' + enc(HOST + '/landing/open'));"
                "send('vmsg://open?a=app&u=' + enc(HOST + '/landing/again'));",
                {"Refused to open \"file:///etc/passwd", "an ad may not open \"x-brimvale-test:\" URLs.",
                 "an ad may not open \"data:\" URLs.", "an ad may not open \"javascript:\" URLs.",
                 "Refused to open \"mailto:ads@example.com", "/landing/early"},
                {"/landing/open", "/landing/again"}},
        Hostile{"Navigations",
                "send('mailto:ads@example.com');"
                "window.open(HOST + '/landing/early');",
                "window.open(HOST + '/landing/window');"
                "var a = document.createElement('a'); a.href = HOST + '/landing/blank'; a.target = '_blank';"
                "document.body.appendChild(a); a.click();",
                {"an ad may not open \"x-brimvale-test:\" URLs.", "Refused to open \"mailto:ads@example.com"},
                // The link's synthetic click rides on the user's click the window already used.
                {"/landing/window", "/landing/blank"}}),
    [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

// ---- leaving a full-screen ad ----

// The banner opens a second ad full screen with its close button hidden: asked for at load it is
// refused; after a click it comes, and Escape closes it; the next one closes with a click where
// the close button would be. Both closings leave the same trace.
TEST(FullScreenE2E, EscapeAndTheCloseRegionCloseAFullScreenAdThatHidesItsCloseButton) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  TestAdHost host;
  const std::string page =
      "<!DOCTYPE html><html><body style=\"margin:0;height:100vh;background:#1d6b48\">"
      "<script>new Image().src = \"" +
      host.baseURL() + "/shown?n=\" + Math.random();</script></body></html>";
  // (As a script string inside the creative's script: "</" written "<\/".)
  std::string literal = json(page).dump();
  for (std::size_t at = 0; (at = literal.find("</", at)) != std::string::npos; at += 3) literal.replace(at, 2, "<\\/");
  const std::string open = "send('vmsg://open?a=webapp&custom_close=1&html=' + enc(" + literal + "));";
  serveBanner(host, "/creative/hostile", creative(host.baseURL(), open + "send('vmsg://open?a=expand&custom_close=1');", open));
  AppRun run(host);
  ASSERT_TRUE(run.display.ok()) << testing::readFile(run.home.root() / "xvfb.log");

  ASSERT_TRUE(waitFor([&] { return !host.requestsTo("/done/load").empty(); }, 60s)) << requestPaths(host);
  // Each of the two messages sent at load is a navigation of its own, and "/done/load" may reach
  // the host before the app has handled the second. One handled after the click below would be
  // allowed (the click is recent) and lay a second full-screen ad under the one Escape closes.
  // Each refusal writes this line once.
  const std::string notYet = "Expanding an ad is not allowed until the user interacts with the ad.";
  ASSERT_TRUE(waitFor([&] { return occurrences(run.console(), notYet) == 2; }, 20s)) << run.console();
  EXPECT_NE(run.console().find("Refused to open a full-screen ad: the user has not clicked the ad"), std::string::npos)
      << run.console();
  EXPECT_TRUE(bannerEvents(run.home, "presented").empty()) << "a full screen without a click\n"
                                                           << dump(run.home.events());
  EXPECT_TRUE(host.requestsTo("/shown").empty());

  auto middle = run.bannerMiddle();
  ASSERT_TRUE(middle) << "no window of the app";
  const std::array<int, 3> adGreen{0x1d, 0x6b, 0x48};
  const fs::path shots = fs::path(BRIMVALE_BINARY_DIR) / "tests/e2e/leaveapp";
  // Opens the full-screen ad with a click on the banner; true once it fills the window.
  auto openFullScreen = [&](std::size_t n) {
    if (!clickAt(middle->first, middle->second)) return false;
    if (!waitFor([&] { return bannerEvents(run.home, "presented").size() == n && host.requestsTo("/shown").size() == n; },
                 30s))
      return false;
    return waitFor([&] {
      auto shot = capture(*run.window);
      // Green all over, the top left corner too: no close button is drawn there.
      return shot && looksLike(shot->pixel(16, 16), adGreen) && looksLike(shot->pixel(run.window->width / 2, run.window->height / 2), adGreen) &&
             looksLike(shot->pixel(run.window->width - 5, run.window->height - 5), adGreen);
    },
                   20s);
  };
  auto between = [&](std::size_t n) {
    // The ad events after the n-th "presented" up to the n-th "dismissed" (the click that opened
    // the ad is traced on its own turn and may fall either side of "presented").
    std::vector<json> out;
    std::size_t presented = 0, dismissed = 0;
    for (const auto& e : run.home.events()) {
      if (e["event"] != "ad") continue;
      if (presented == n && dismissed < n && e["what"] != "click") out.push_back(e);
      if (e["what"] == "presented") ++presented;
      if (e["what"] == "dismissed") ++dismissed;
    }
    return out;
  };

  ASSERT_TRUE(openFullScreen(1)) << dump(run.home.events()) << run.console();
  auto shot = capture(*run.window);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shot->savePNG((shots / "full-screen-custom-close.png").string()));
  ASSERT_TRUE(focusWindowOf("brimvale"));
  ASSERT_TRUE(pressKey("Escape"));
  ASSERT_TRUE(waitFor([&] { return bannerEvents(run.home, "dismissed").size() == 1; }, 20s))
      << "Escape did not close the ad\n"
      << dump(run.home.events());

  ASSERT_TRUE(openFullScreen(2)) << dump(run.home.events()) << run.console();
  // The close button's place: its top left 32 x 32, invisible but still there.
  ASSERT_TRUE(clickAt(run.window->x + 16, run.window->y + 16));
  ASSERT_TRUE(waitFor([&] { return bannerEvents(run.home, "dismissed").size() == 2; }, 20s))
      << "the close region did not close the ad\n"
      << dump(run.home.events());
  EXPECT_EQ(bannerEvents(run.home, "click").size(), 2u) << "one full-screen ad for each click\n"
                                                        << dump(run.home.events());
  EXPECT_EQ(between(1), between(2)) << dump(run.home.events());
  EXPECT_FALSE(between(1).empty());
  // The banner is back: its strip shows the creative, not the full-screen ad.
  EXPECT_TRUE(waitFor([&] {
    auto after = capture(*run.window);
    return after && !looksLike(after->pixel(run.window->width / 2, run.window->height / 2), adGreen);
  },
                      10s));
}

}  // namespace
}  // namespace brimvale::e2e
