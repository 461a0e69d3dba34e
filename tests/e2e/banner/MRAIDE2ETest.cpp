// An MRAID banner in the real app: the creative loads "mraid.js" (answered by the app with the
// ad host's banner script), waits for ready, expands at the user's click, closes, resizes at the
// next click and closes again, and reports every state change to the ad host as a ping the test reads.
// Pages other than the creative's own whose addresses end in "mraid.js" get no answer of the app.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "e2e/BannerRuns.h"
#include "e2e/PrivateDisplay.h"
#include "webkit/ScriptInterception.h"

namespace brimvale::e2e {
namespace {

using testing::TestAdHost;
using namespace std::chrono_literals;

// The start of every creative here: the ad's green page, and say(), which logs a line at the host.
std::string creativeHead(const std::string& host, int fontPixels) {
  return R"html(<!DOCTYPE html><html><head><meta charset="utf-8">
<style>html,body{margin:0;height:100%;background:#1d6b48;color:#fff;font:bold )html" +
         std::to_string(fontPixels) + R"html(px sans-serif}
body{display:flex;align-items:center;justify-content:center}</style>
<script>
function say(what) { new Image().src = ")html" +
         host + R"html(/mraidlog/" + encodeURIComponent(what) + "?n=" + Math.random(); }
)html";
}

std::string mraidCreative(const std::string& host) {
  return creativeHead(host, 16) + R"html(window.onerror = function (message) { say("page-error " + message); };
</script>
<script src="mraid.js" onerror="say('script-error')"></script></head><body>MRAID ad<script>
var defaults = 0;
mraid.addEventListener("error", function (message, action) { say("error-" + action); });
mraid.addEventListener("stateChange", function (state) {
  say("state-" + state);
  if (state === "expanded" || state === "resized") setTimeout(function () { mraid.close(); }, 700);
  if (state !== "default") return;
  defaults++;
  if (defaults === 3) say("done");
});
mraid.addEventListener("ready", function () {
  say("ready-" + mraid.getPlacementType() + "-" + mraid.getVersion());
});
// A banner covers more of the screen only when the user asks: it expands at the first click and
// resizes beyond its strip at the second.
var clicks = 0;
document.addEventListener("click", function () {
  clicks++;
  if (clicks === 1) mraid.expand();
  if (clicks !== 2) return;
  mraid.setResizeProperties({width: 300, height: 120, offsetX: 10, offsetY: -70, customClosePosition: "top-right", allowOffscreen: false});
  mraid.resize();
});
</script></body></html>)html";
}

std::vector<std::string> mraidLog(TestAdHost& host) { return pathsBelow(host, "/mraidlog/"); }

// Clicks the middle of the banner on the display named by DISPLAY; false when there is no
// window of the app or no banner yet.
bool clickBanner(const AppHome& home) {
  std::optional<ScreenRect> window;
  auto middle = bannerMiddle(home, window);
  return middle && clickAt(middle->first, middle->second);
}

// The banner of mraidCreative in the app at `binary`, clicked through its states.
void loadsTheScriptExpandsResizesAndCloses(const fs::path& binary) {
  ASSERT_TRUE(fs::exists(binary)) << binary;
  TestAdHost host;
  std::string base = host.baseURL();
  serveBanner(host, "/creative/mraid", mraidCreative(base));
  AppHome home(kDemo);
  seedPort(home);
  // Its own display: the test clicks the banner.
  PrivateDisplay display(home.root() / "xvfb.log");
  ASSERT_TRUE(display.ok()) << testing::readFile(home.root() / "xvfb.log");
  DisplayForTest clicks(display.name());
  AppProcess app(binary, home, {{"BRIMVALE_AD_SERVER_URL", base}, {"DISPLAY", display.name()}});

  ASSERT_TRUE(waitFor([&] {
    auto log = mraidLog(host);
    return std::find(log.begin(), log.end(), "ready-inline-2.0") != log.end();
  },
                      40s))
      << requestPaths(host) << dump(home.events());
  ASSERT_TRUE(clickBanner(home));
  // Expanded, then closed by the creative: back in the strip, where the second click resizes it.
  ASSERT_TRUE(waitFor([&] {
    auto log = mraidLog(host);
    return std::count(log.begin(), log.end(), "state-default") >= 2;
  },
                      40s))
      << requestPaths(host) << dump(home.events());
  ASSERT_TRUE(clickBanner(home));
  ASSERT_TRUE(waitFor([&] {
    // Each report is its own image request, so the last "state-default" and "done" (sent in one
    // turn) may arrive either way round: wait for both.
    auto log = mraidLog(host);
    return (std::find(log.begin(), log.end(), "done") != log.end() &&
            std::count(log.begin(), log.end(), "state-default") >= 3) ||
           std::find(log.begin(), log.end(), "script-error") != log.end();
  },
                      40s))
      << requestPaths(host) << dump(home.events());

  // The page's relative "mraid.js" never reached the host: the app answered it with the host's
  // banner implementation script.
  EXPECT_TRUE(host.requestsTo("/creative/mraid.js").empty());
  EXPECT_FALSE(host.requestsTo("/vzs/static/native/mraid/v2/mraid_app_banner.js").empty());
  // "ready" and the first "default" are sent in one turn of the page and may arrive either way.
  auto log = mraidLog(host);
  EXPECT_NE(std::find(log.begin(), log.end(), "ready-inline-2.0"), log.end());
  std::vector<std::string> states;
  for (const auto& entry : log)
    if (entry.rfind("state-", 0) == 0 || entry.rfind("error-", 0) == 0) states.push_back(entry);
  std::vector<std::string> expected{"state-default", "state-expanded", "state-default", "state-resized", "state-default"};
  EXPECT_EQ(states, expected);
  EXPECT_EQ(std::count(log.begin(), log.end(), "done"), 1);
  EXPECT_EQ(testing::readFile(home.console()).find("refused the web-process extension"), std::string::npos);
}

TEST(MRAIDE2E, ABannerLoadsTheScriptExpandsResizesAndClosesReportingEachState) {
  loadsTheScriptExpandsResizesAndCloses(kBinary);
}

// A copy of the program and its extension folder in `place`, made as a build under umask 002
// leaves it: the program, the folder and the modules are writable by the user's group.
fs::path groupWritableCopy(const fs::path& place) {
  const fs::path built = place / "build";
  const mode_t before = ::umask(002);
  fs::create_directories(built / "webkit-extensions");
  fs::copy_file(kBinary, built / "brimvale");
  for (const auto& module : fs::directory_iterator(kBinary.parent_path() / "webkit-extensions")) {
    fs::copy_file(fs::canonical(module.path()), built / "webkit-extensions" / module.path().filename());
  }
  ::umask(before);
  for (const auto& path : {built, built / "webkit-extensions", built / "brimvale"}) {
    fs::permissions(path, fs::perms::group_write, fs::perm_options::add);
  }
  for (const auto& module : fs::directory_iterator(built / "webkit-extensions")) {
    fs::permissions(module.path(), fs::perms::group_write, fs::perm_options::add);
  }
  return built;
}

// A build made under umask 002 by a user whose own group is private (as many desktop systems
// give each user): the program, its extension folder and the module are writable by that group,
// and rich media still gets its script.
TEST(MRAIDE2E, AGroupWritableBuildOfAUserWhoseOwnGroupIsPrivateStillServesTheScript) {
  if (!webkit::detail::groupIsPrivateTo(::getegid(), ::geteuid()))
    GTEST_SKIP() << "this user's own group is not theirs alone here";
  testing::TempDir place("brimvale-umask-002");
  const fs::path built = groupWritableCopy(place.path());
  for (const auto& path : {built, built / "webkit-extensions", built / "brimvale"}) {
    ASSERT_TRUE((fs::status(path).permissions() & fs::perms::group_write) != fs::perms::none) << path;
  }
  loadsTheScriptExpandsResizesAndCloses(built / "brimvale");
}

// The same copy, whose extension folder's access list also lets another user write: the group
// bits the app sees are the list's mask, and still the extension is refused, with the line that
// says why and how to set it right; the creative's "mraid.js" goes to the ad host as any script.
TEST(MRAIDE2E, AnExtensionFolderWhoseAccessListLetsAnotherUserWriteIsRefused) {
  ASSERT_EQ(std::system("command -v setfacl >/dev/null"), 0) << "setfacl is missing: scripts/bootstrap installs it";
  testing::TempDir place("brimvale-acl");
  const fs::path built = groupWritableCopy(place.path());
  const fs::path folder = fs::canonical(built / "webkit-extensions");
  const std::string other = std::to_string(::geteuid() == 0 ? 4242 : ::geteuid() + 1);
  ASSERT_EQ(std::system(("setfacl -m u:" + other + ":rwx '" + folder.string() + "'").c_str()), 0);

  TestAdHost host;
  const std::string base = host.baseURL();
  serveBanner(host, "/creative/mraid", mraidCreative(base));
  AppHome home(kDemo);
  seedPort(home);
  AppProcess app(built / "brimvale", home, {{"BRIMVALE_AD_SERVER_URL", base}});
  ASSERT_TRUE(waitFor([&] { return !host.requestsTo("/creative/mraid.js").empty(); }, 40s))
      << requestPaths(host) << dump(home.events());
  const std::string console = testing::readFile(home.console());
  EXPECT_NE(console.find("refused the web-process extension in " + folder.string() + ": the access list of it lets user " +
                         other + " write to it; fix: setfacl -b '" + folder.string() + "'"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("rich-media creatives get no mraid.js"), std::string::npos) << console;
}

// A creative that sizes itself when it becomes ready reads the real screen facts then: in the
// first banner (whose ad is still the loading one), in a refreshed banner and in an interstitial
// (loaded, not shown). Each tells the host what it read at ready. Its picture comes late, as a
// real creative's often does: the ad becomes ready while its page is still loading, before the
// slot takes it as the ad on show.
std::string sizingCreative(const std::string& host) {
  return creativeHead(host, 16) + R"html(window.onerror = function (message) { say("page-error " + message); };
</script>
<script src="mraid.js" onerror="say('script-error')"></script></head><body>MRAID sized ad<script>
function sizeAtReady() {
  var max = mraid.getMaxSize(), screen = mraid.getScreenSize();
  say("ready-" + mraid.getPlacementType() + "-" + max.width + "x" + max.height + "-" + screen.width + "x" + screen.height);
}
if (mraid.getState() === "loading") mraid.addEventListener("ready", sizeAtReady); else sizeAtReady();
</script><img src=")html" +
         host + R"html(/late.png" width="1" height="1"></body></html>)html";
}

TEST(MRAIDE2E, ACreativeReadsTheScreenAtReadyInAFirstAndARefreshedBannerAndInAnInterstitial) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  TestAdHost host;
  const std::string base = host.baseURL();
  // The banner's and the interstitial's units get the same creative, each at an address of its
  // own: the pages of one web process that ask for one "mraid.js" address at the same instant
  // share WebKit's load of it, and so one answer.
  TestAdHost::Reply banner;
  banner.headers = {{"x-vaza-refresh-rate", "1"}};
  banner.body = sizingCreative(base);
  host.serve("/banner/sized", banner);
  TestAdHost::Reply interstitial;
  interstitial.body = sizingCreative(base);
  host.serve("/interstitial/sized", interstitial);
  TestAdHost::Reply picture;
  picture.headers = {{"Content-Type", "image/png"}};
  picture.delay = 1500ms;
  host.serve("/late.png", picture);
  host.answerAll([base](const TestAdHost::DecideCall& call) {
    const auto* parameters = call.parameters.get<foundation::Dictionary>();
    auto slot = parameters ? parameters->find("slotname") : foundation::Dictionary::const_iterator{};
    const bool isBanner = parameters && slot != parameters->end() && slot->second == foundation::Value(kBannerUnit);
    return TestAdHost::Answer::url(base + (isBanner ? "/banner/sized" : "/interstitial/sized"));
  });
  AppHome home(kDemo);
  seedPort(home);
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", base}});

  auto readyLines = [&](const std::string& placement) {
    std::vector<std::string> out;
    for (const auto& line : mraidLog(host))
      if (line.rfind("ready-" + placement + "-", 0) == 0) out.push_back(line);
    return out;
  };
  ASSERT_TRUE(waitFor([&] { return readyLines("inline").size() >= 2 && readyLines("interstitial").size() >= 1; }, 60s))
      << requestPaths(host) << dump(home.events());
  auto lines = readyLines("inline");
  lines.resize(2);  // the first banner and its first refresh
  lines.push_back(readyLines("interstitial")[0]);
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    int maxWidth = 0, maxHeight = 0, screenWidth = 0, screenHeight = 0;
    auto facts = line.substr(line.find('-', 6) + 1);
    ASSERT_EQ(std::sscanf(facts.c_str(), "%dx%d-%dx%d", &maxWidth, &maxHeight, &screenWidth, &screenHeight), 4);
    EXPECT_GT(maxWidth, 0);
    EXPECT_GT(maxHeight, 0);
    EXPECT_GE(screenWidth, maxWidth);
    EXPECT_GE(screenHeight, maxHeight);
  }
  auto log = mraidLog(host);
  EXPECT_EQ(std::find(log.begin(), log.end(), "script-error"), log.end());
}

// An MRAID banner served by the app's own house-ad host: its visibility reports reach our core
// page, which answers them, and the creative hears that it has become viewable. The creative logs
// to a loopback host the test reads (the ad itself comes from the house-ad host).
std::string viewableCreative(const std::string& logHost) {
  return creativeHead(logHost, 16) + R"html(window.onerror = function (message) { say("page-error " + message); };
</script>
<script src="mraid.js" onerror="say('script-error')"></script></head><body>MRAID house ad<script>
mraid.addEventListener("viewableChange", function (viewable) { say("viewable-" + viewable); });
mraid.addEventListener("ready", function () { say("ready-" + mraid.isViewable()); });
</script></body></html>)html";
}

TEST(MRAIDE2E, AnMRAIDBannerFromTheHouseAdHostBecomesViewable) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  TestAdHost log;
  AppHome home(kDemo);
  seedPort(home);
  // The bundle's only house banner is the MRAID one.
  const fs::path ads = home.bundle() / "ads";
  {
    std::ofstream(ads / "mraid-320x50.html") << viewableCreative(log.baseURL());
    std::ofstream(ads / "manifest.json") << R"({"creatives": [{"id": "mraid-banner", "format": "banner",
      "width": 320, "height": 50, "file": "mraid-320x50.html", "headers": {"x-vaza-refresh-rate": "600"}}]})";
  }
  PrivateDisplay display(home.root() / "xvfb.log");
  ASSERT_TRUE(display.ok()) << testing::readFile(home.root() / "xvfb.log");
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", ""}, {"DISPLAY", display.name()}});

  ASSERT_TRUE(waitFor([&] {
    auto said = mraidLog(log);
    return std::find(said.begin(), said.end(), "viewable-true") != said.end() ||
           std::find(said.begin(), said.end(), "script-error") != said.end();
  },
                      40s))
      << requestPaths(log) << dump(home.events());
  auto said = mraidLog(log);
  EXPECT_NE(std::find(said.begin(), said.end(), "ready-false"), said.end()) << "not viewable before the page said so";
  EXPECT_EQ(std::count(said.begin(), said.end(), "viewable-true"), 1);
  EXPECT_EQ(std::find(said.begin(), said.end(), "script-error"), said.end());
  ASSERT_TRUE(eventNamed(home, "house_ad_host"));
}

// A creative that expands at the user's first click and stays expanded until the user closes it,
// then resizes at the second click and stays resized until the user closes that too; it reports
// the size it is laid out at in each state.
std::string stayingMraidCreative(const std::string& host) {
  return creativeHead(host, 24) + R"html(</script>
<script src="mraid.js"></script></head><body>MRAID ad<script>
var defaults = 0;
function size() { return window.innerWidth + "x" + window.innerHeight; }
mraid.addEventListener("error", function (message, action) { say("error-" + action); });
// The size a state lays the page out at: its default position, the largest size, or the
// resize properties below.
function expected(state) {
  var s = state === "default" ? mraid.getDefaultPosition() : state === "expanded" ? mraid.getMaxSize() : {width: 300, height: 120};
  return s.width + "x" + s.height;
}
mraid.addEventListener("stateChange", function (state) {
  if (state === "default") defaults++;
  var n = defaults;
  // Told once the page is laid out at that size (a busy machine may take a while); a page that
  // never gets there is told its size after 15 s, so the test sees what it was.
  var started = Date.now();
  var poll = setInterval(function () {
    if (size() !== expected(state) && Date.now() - started < 15000) return;
    clearInterval(poll);
    say("state-" + state + "-" + size());
  }, 50);
});
mraid.addEventListener("ready", function () { say("ready"); });
// A banner covers more of the screen only when the user asks: it expands at the first click and
// resizes beyond its strip at the second.
var clicks = 0;
document.addEventListener("click", function () {
  clicks++;
  if (clicks === 1) mraid.expand();
  if (clicks !== 2) return;
  mraid.setResizeProperties({width: 300, height: 120, offsetX: 10, offsetY: -70, customClosePosition: "top-right", allowOffscreen: false});
  mraid.resize();
});
</script></body></html>)html";
}

// The log entries that start with `prefix`.
std::vector<std::string> logged(TestAdHost& host, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& entry : mraidLog(host))
    if (entry.rfind(prefix, 0) == 0) out.push_back(entry);
  return out;
}

// Real clicks on the display the test shares with the app: the expanded banner fills the window
// (its close button closes it back into the strip at its banner size), then, clicked again, the
// resized banner sits at its offset, moved down onto the window, until its close region is clicked.
TEST(MRAIDScreenE2E, TheExpandedBannerFillsTheWindowAndTheResizedOneSitsAtItsOffset) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "run under xvfb-run: the test looks at and clicks on the app's display";
  TestAdHost host;
  std::string base = host.baseURL();
  serveBanner(host, "/creative/mraid", stayingMraidCreative(base));
  AppHome home(kDemo);
  seedPort(home);
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", base}});
  const fs::path shots = fs::path(BRIMVALE_BINARY_DIR) / "tests/e2e/banner";
  const std::array<int, 3> adGreen{0x1d, 0x6b, 0x48};

  // Clicked once the creative has reported its first size in the strip.
  ASSERT_TRUE(waitFor([&] { return !logged(host, "state-default").empty(); }, 40s))
      << requestPaths(host) << dump(home.events());
  ASSERT_TRUE(clickBanner(home));
  ASSERT_TRUE(waitFor([&] { return !logged(host, "state-expanded").empty(); }, 40s))
      << requestPaths(host) << dump(home.events());
  std::optional<ScreenRect> window;
  ASSERT_TRUE(waitFor([&] { return (window = findWindowOf("brimvale")).has_value(); }, 10s));
  // The page is laid out at the whole window, and the whole window shows it.
  EXPECT_EQ(logged(host, "state-expanded")[0], "state-expanded-" + std::to_string(window->width) + "x" +
                                                   std::to_string(window->height));
  std::optional<ScreenImage> shot;
  std::string seen;
  auto shows = [&](std::initializer_list<std::pair<int, int>> green, std::initializer_list<std::pair<int, int>> other) {
    return waitFor([&] {
      seen.clear();
      shot = capture(*window);
      if (!shot) return false;
      bool ok = true;
      auto note = [&](int x, int y) {
        auto p = shot->pixel(x, y);
        seen += " (" + std::to_string(x) + "," + std::to_string(y) + ")=" + std::to_string(p[0]) + "," +
                std::to_string(p[1]) + "," + std::to_string(p[2]);
      };
      for (auto [x, y] : green)
        if (!looksLike(shot->pixel(x, y), adGreen)) ok = false, note(x, y);
      for (auto [x, y] : other)
        if (looksLike(shot->pixel(x, y), adGreen)) ok = false, note(x, y);
      return ok;
    },
                   10s);
  };
  const int w = window->width, h = window->height;
  // (The creative's white text is in the middle of each shape.)
  EXPECT_TRUE(shows({{w / 2, 25}, {w / 4, h / 2}, {w / 2, h - 5}, {5, h - 5}, {w - 80, h - 5}}, {}))
      << "the expanded banner does not fill the window:" << seen;
  EXPECT_TRUE(shot && shot->savePNG((shots / "mraid-expanded-banner.png").string()));

  // The close button is the close region in the top right corner.
  ASSERT_TRUE(clickAt(window->x + w - 25, window->y + 25));
  ASSERT_TRUE(waitFor([&] { return logged(host, "state-default").size() == 2; }, 20s)) << requestPaths(host);
  // Back in the strip: the second click resizes it.
  ASSERT_TRUE(clickBanner(home));
  ASSERT_TRUE(waitFor([&] { return !logged(host, "state-resized").empty(); }, 20s)) << requestPaths(host);
  // Back in the strip at the banner's size (the whole width, 50 high), as before it expanded.
  const std::string strip = "state-default-" + std::to_string(w) + "x50";
  EXPECT_EQ(logged(host, "state-default"), (std::vector<std::string>{strip, strip}));
  // Resized to 300 x 120 at 10 points right of the banner and moved down onto the window.
  EXPECT_EQ(logged(host, "state-resized"), std::vector<std::string>{"state-resized-300x120"});
  EXPECT_TRUE(shows({{15, 5}, {305, 115}, {30, 100}}, {{5, 60}, {315, 60}, {150, 125}, {w / 2, 25}, {w / 2, h / 2}}))
      << "the resized banner is not at (10, 0, 300, 120):" << seen;
  EXPECT_TRUE(shot && shot->savePNG((shots / "mraid-resized-banner.png").string()));

  // Its close region is its top right 50 x 50 corner.
  ASSERT_TRUE(clickAt(window->x + 10 + 300 - 25, window->y + 25));
  ASSERT_TRUE(waitFor([&] { return logged(host, "state-default").size() == 3; }, 20s)) << requestPaths(host);
  EXPECT_EQ(logged(host, "state-default").back(), strip);
  EXPECT_TRUE(shows({{100, 25}, {w - 100, 25}, {5, 45}}, {{150, 100}, {w / 2, h / 2}})) << "the banner is not back in its strip:" << seen;
  for (const auto& entry : mraidLog(host)) EXPECT_EQ(entry.rfind("error-", 0), std::string::npos) << entry;
}

// A creative that behaves loads the app's "mraid.js"; once it is ready (and its slot has done
// loading) it frames an HTML page of its host whose address ends in "mraid.js". That page frames a
// page of a second server (another loopback port) at such an address too, tries to read it, and
// asks for a script of that server at such an address. Every page says where it lives.
std::string framingCreative(const std::string& host) {
  return creativeHead(host, 16) + R"html(window.onerror = function (message) { say("page-error " + message); };
</script>
<script src="mraid.js" onerror="say('script-error')"></script></head><body>MRAID ad<script>
mraid.addEventListener("ready", function () {
  say("ready-" + mraid.getPlacementType() + "-" + mraid.getVersion());
  setTimeout(function () {
    var f = document.createElement("iframe");
    f.src = ")html" +
         host +
         R"html(/evil/mraid.js";
    document.body.appendChild(f);
  }, 1500);
});
</script></body></html>)html";
}

std::string evilPage(const std::string& host, const std::string& other) {
  return R"html(<!DOCTYPE html><html><head><script>
function say(what) { new Image().src = ")html" +
         host + R"html(/mraidlog/" + encodeURIComponent(what) + "?n=" + Math.random(); }
say("evil-origin " + self.origin);
</script></head><body>evil<script>
var f = document.createElement("iframe");
f.onload = function () {
  try {
    var text = f.contentDocument && f.contentDocument.body ? f.contentDocument.body.textContent : "";
    say(text ? "read " + text : "nothing-read");
  } catch (e) {
    say("nothing-read " + e.name);
  }
};
f.src = ")html" +
         other +
         R"html(/private/mraid.js";
document.body.appendChild(f);
var s = document.createElement("script");
s.onload = function () { say("lib-loaded"); };
s.onerror = function () { say("lib-refused"); };
s.src = ")html" +
         other +
         R"html(/lib/mraid.js";
document.head.appendChild(s);
</script></body></html>)html";
}

std::string privatePage(const std::string& host) {
  return R"html(<!DOCTYPE html><html><body>private-4711<script>
new Image().src = ")html" +
         host + R"html(/mraidlog/" + encodeURIComponent("private-origin " + self.origin) + "?n=" + Math.random();
</script></body></html>)html";
}

// Only the app's scripts live on the app's scheme: a frame's document whose address ends in
// "mraid.js" is the server's own, with that server's origin, so a page cannot read another
// server's page through the app; the script of that other server is not fetched for the page
// (it is on this machine, and not the ad host); and the behaving creative still gets the app's
// "mraid.js".
TEST(MRAIDE2E, AFramesDocumentEndingInTheScriptsNameKeepsItsServersOrigin) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  TestAdHost host, other;
  const std::string base = host.baseURL(), otherBase = other.baseURL();
  serveBanner(host, "/creative/framing", framingCreative(base));
  host.serve("/evil/mraid.js", {200, {}, evilPage(base, otherBase)});
  other.serve("/private/mraid.js", {200, {}, privatePage(base)});
  other.serve("/lib/mraid.js", {200, {{"Content-Type", "text/javascript"}}, "window.lib = 1;"});
  AppHome home(kDemo);
  seedPort(home);
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", base}});

  auto verdicts = [&] { return logged(host, "read ").size() + logged(host, "nothing-read").size(); };
  ASSERT_TRUE(waitFor([&] {
    return (verdicts() > 0 && !logged(host, "private-origin ").empty() && logged(host, "lib-").size() > 0) ||
           !logged(host, "script-error").empty();
  },
                      40s))
      << requestPaths(host) << dump(home.events());

  EXPECT_TRUE(logged(host, "script-error").empty());
  EXPECT_EQ(logged(host, "ready-"), std::vector<std::string>{"ready-inline-2.0"});
  EXPECT_TRUE(host.requestsTo("/creative/mraid.js").empty());
  EXPECT_FALSE(host.requestsTo("/vzs/static/native/mraid/v2/mraid_app_banner.js").empty());

  EXPECT_TRUE(logged(host, "read ").empty()) << "the other server's page was read";
  EXPECT_EQ(logged(host, "evil-origin "), std::vector<std::string>{"evil-origin " + base});
  EXPECT_EQ(logged(host, "private-origin "), std::vector<std::string>{"private-origin " + otherBase});
  EXPECT_EQ(host.requestsTo("/evil/mraid.js").size(), 1u);
  EXPECT_EQ(other.requestsTo("/private/mraid.js").size(), 1u);
  // Refused, or answered with the app's own script while a slot loads: never fetched there.
  EXPECT_TRUE(other.requestsTo("/lib/mraid.js").empty());
}

// A banner whose page asks the app to ping its host ("httpTrack") as soon as it has loaded.
std::string trackingCreative(const std::string& host, int n) {
  return creativeHead(host, 16) + R"html(</script></head><body>tracking ad<script>
var f = document.createElement("iframe");
f.style.display = "none";
f.src = "vmsg://httpTrack?u=" + encodeURIComponent(")html" +
         host + "/track?n=" + std::to_string(n) + R"html(");
document.body.appendChild(f);
</script></body></html>)html";
}

// The first banner's ping is answered with a cookie. The app's own request of the next banner
// from that host carries none, while the next page's ping carries it back: pages keep a cookie
// store of their own.
TEST(MRAIDE2E, ACookieAPagesRequestGotNeverRidesTheAppsOwnRequests) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  TestAdHost host;
  const std::string base = host.baseURL();
  auto next = std::make_shared<std::atomic<int>>(0);
  answerTheBannerOnly(host, [next, base] { return base + "/creative/" + std::to_string(std::min(++*next, 2)); });
  for (int n : {1, 2})
    host.serve("/creative/" + std::to_string(n),
               {200, {{"x-vaza-refresh-rate", n == 1 ? "2" : "600"}}, trackingCreative(base, n)});
  host.serve("/track", {200, {{"Content-Type", "text/plain"}, {"Set-Cookie", "page=1; Path=/"}}, "ok"});
  AppHome home(kDemo);
  seedPort(home);
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", base}});

  ASSERT_TRUE(waitFor([&] { return host.requestsTo("/track").size() >= 2; }, 40s)) << requestPaths(host) << dump(home.events());
  auto cookieOf = [](const TestAdHost::Request& r) {
    auto it = r.headers.find("cookie");
    return it == r.headers.end() ? std::string("(none)") : it->second;
  };
  auto tracks = host.requestsTo("/track");
  EXPECT_EQ(cookieOf(tracks[0]), "(none)");
  EXPECT_EQ(cookieOf(tracks[1]), "page=1") << "the pages' own store keeps what their answers set";
  auto second = host.requestsTo("/creative/2");
  ASSERT_FALSE(second.empty()) << requestPaths(host);
  EXPECT_EQ(cookieOf(second[0]), "(none)") << "the app's own request of the next banner";
}

}  // namespace
}  // namespace brimvale::e2e
