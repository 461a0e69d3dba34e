// Whole-app runs on a display of the test's own. A banner creative asking to store pictures with
// no press on it puts no window on the display (the X server's list of top-level windows says
// so), and after one real press it gets one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "e2e/BannerRuns.h"
#include "e2e/PrivateDisplay.h"
#include "e2e/dialogs/XWindows.h"

namespace brimvale::e2e {
namespace {

using testing::TestAdHost;
using namespace std::chrono_literals;

std::string consoleOf(const AppHome& home) {
  std::ifstream in(home.console(), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

std::size_t windowCount() {
  auto windows = mappedWindowsOf("brimvale");
  return windows ? windows->size() : 0;
}

// A banner that asks to store five pictures as soon as it is ready, with nobody having pressed
// it, and three more at the first click on it.
std::string pictureCreative(const std::string& host) {
  return R"html(<!DOCTYPE html><html><head><meta charset="utf-8">
<style>html,body{margin:0;height:100%;background:#6b4a1d;color:#fff;font:bold 16px sans-serif}</style>
<script>
function say(what) { new Image().src = ")html" +
         host + R"html(/picturelog/" + encodeURIComponent(what) + "?n=" + Math.random(); }
function ask(n) { mraid.storePicture(")html" +
         host + R"html(/pictures/p" + n + ".png"); }
</script>
<script src="mraid.js" onerror="say('script-error')"></script></head><body>picture ad<script>
mraid.addEventListener("error", function (message, action) { say("error-" + action); });
function unpressed() {
  for (var i = 0; i < 5; i++) ask(i);
  setTimeout(function () { say("asked"); }, 500);
}
if (mraid.getState() === "loading") mraid.addEventListener("ready", unpressed); else unpressed();
document.addEventListener("click", function () { ask(10); ask(11); ask(12); say("asked-after-press"); });
</script></body></html>)html";
}

bool logged(TestAdHost& host, const std::string& what) {
  auto log = pathsBelow(host, "/picturelog/");
  return std::find(log.begin(), log.end(), what) != log.end();
}

TEST(DialogsE2E, APictureRequestPutsNoWindowOnTheDisplayWithoutAPressAndOneAfterIt) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  TestAdHost host;
  const std::string base = host.baseURL();
  serveBanner(host, "/creative/picture", pictureCreative(base));
  AppHome home(kDemo);
  seedPort(home);
  PrivateDisplay display(home.root() / "xvfb.log");
  ASSERT_TRUE(display.ok()) << testing::readFile(home.root() / "xvfb.log");
  DisplayForTest pointed(display.name());
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", base}, {"DISPLAY", display.name()}});

  ASSERT_TRUE(waitFor([&] { return logged(host, "asked") || logged(host, "script-error"); }, 60s))
      << requestPaths(host) << dump(home.events());
  ASSERT_FALSE(logged(host, "script-error"));
  const std::string refusal =
      "<Deviri> Refused to open the picture's permission dialog: the user has not clicked the ad in the last 10 "
      "seconds.";
  ASSERT_TRUE(waitFor([&] { return consoleOf(home).find(refusal) != std::string::npos; }, 10s)) << consoleOf(home);
  // The five questions were refused, each told to the creative, the refusal named once; no
  // window came up, and no picture was fetched.
  ASSERT_TRUE(waitFor([&] { return pathsBelow(host, "/picturelog/error-storePicture").size() == 5; }, 10s))
      << requestPaths(host);
  std::this_thread::sleep_for(500ms);  // a window would have been mapped by now
  EXPECT_EQ(windowCount(), 1u) << "only the game's window";
  EXPECT_EQ(occurrences(consoleOf(home), refusal), 1u) << consoleOf(home);
  EXPECT_TRUE(pathsBelow(host, "/pictures/").empty());

  // One real press on the banner: one question comes up, however many the creative asks.
  std::optional<ScreenRect> window;
  auto middle = bannerMiddle(home, window);
  ASSERT_TRUE(middle && clickAt(middle->first, middle->second));
  ASSERT_TRUE(waitFor([&] { return logged(host, "asked-after-press"); }, 10s)) << requestPaths(host);
  ASSERT_TRUE(waitFor([&] { return windowCount() == 2; }, 10s)) << "the permission dialog did not come up";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(windowCount(), 2u) << "one dialog for one press";
  EXPECT_TRUE(pathsBelow(host, "/pictures/").empty()) << "nothing is fetched before the player says yes";
}

}  // namespace
}  // namespace brimvale::e2e
