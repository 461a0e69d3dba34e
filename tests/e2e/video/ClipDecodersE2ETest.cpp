// Three ads' clips in one app run share its two clip decoders. The app shows one banner and one
// interstitial at a time and a creative has one player, so the third clip is a full-screen ad the
// banner's creative opens at the player's press. At that press the banner's clip is playing and the
// preloaded interstitial's clip, set while the ad is unseen, is still being fetched from a slow
// host: both decoders are taken. The full-screen ad's clip, played on screen, waits for the decoder
// the paused banner gives back 3 s later and plays to its end with its sound; once it is closed,
// the banner plays on from where it paused, on a fresh decoder, to its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/BannerRuns.h"
#include "e2e/PrivateDisplay.h"
#include "support/Files.h"
#include "support/adhost/TestAdHost.h"
#include "support/media/TestClip.h"

namespace brimvale::e2e {
namespace {

using testing::TestAdHost;
using namespace std::chrono_literals;

// The app's interstitial unit when no online parameter names one.
constexpr const char* kInterstitialUnit = "dv-unit-31415926/2718";
// How long the host takes to answer for the interstitial's clip: long enough to keep its decoder's
// turn past the banner's give-back, well within the 15 s a fetch may stay silent.
constexpr auto kSlowClip = 8s;

// A creative page for `who`. Its script has tell(what, t), which reports "/video/WHO/WHAT" to the
// host with the page's own order ("i") and a value ("t"); video(query), a "vmsg://video" message;
// send(url), any message; and whenServed(path, then), which calls `then` once the host answers
// `path`.
std::string creative(const std::string& host, const std::string& who, const std::string& script) {
  return R"html(<!DOCTYPE html><html><head><meta charset="utf-8"><style>
html,body{margin:0;height:100%;background:transparent}</style></head><body><script>
var HOST = ")html" +
         host + R"html(", who = ")html" + who + R"html(", told = 0;
function enc(u) { return encodeURIComponent(u); }
function tell(what, t) {
  new Image().src = HOST + "/video/" + who + "/" + what + "?i=" + (++told) + "&t=" + (t === undefined ? "" : t) +
                    "&n=" + Math.random();
}
function send(u) { var f = document.createElement("iframe"); f.style.display = "none"; f.src = u; document.body.appendChild(f); }
function video(query) { send("vmsg://video?" + query); }
function whenServed(path, then) {
  var again = function () { setTimeout(function () { whenServed(path, then); }, 200); };
  fetch(HOST + path + "?n=" + Math.random()).then(function (r) { if (r.status === 200) then(); else again(); }, again);
}
function heard(info) { tell(info.event, info.event === "timeupdate" ? info.time : undefined); }
)html" + script +
         "</script></body></html>";
}

// Plays its clip at once; at the player's press it pauses it and opens the full-screen ad, and it
// plays it again once the host serves "/go/banner".
std::string bannerCreative(const std::string& host) {
  return creative(host, "banner", R"js(
var pressed = false;
function VAZA_ReceiveMessage(name, info) {
  if (name !== "onVideoEvent") return;
  heard(info);
  if (info.event === "canplaythrough") video("action=play");
}
document.addEventListener("click", function (e) {
  if (!e.isTrusted || pressed) return;
  pressed = true;
  video("action=pause");
  send("vmsg://open?a=webapp&u=" + enc(HOST + "/creative/full"));
  tell("pressed");
  whenServed("/go/banner", function () { tell("again"); video("action=play"); });
});
video("action=new&x=0&y=0&w=320&h=50");
setTimeout(function () { video("action=src&src=" + enc(HOST + "/clip/banner.mp4")); }, 100);
)js");
}

// Loaded unseen, it sets its clip (and never plays it) once the host serves "/go/interstitial".
std::string interstitialCreative(const std::string& host) {
  return creative(host, "interstitial", R"js(
function VAZA_ReceiveMessage(name, info) { if (name === "onVideoEvent") heard(info); }
video("action=new&x=0&y=0&w=320&h=480");
tell("loaded");
whenServed("/go/interstitial", function () {
  tell("asked");
  video("action=src&src=" + enc(HOST + "/clip/interstitial.mp4"));
});
)js");
}

// Sets its clip as it loads and plays it with sound, full volume and not muted, as soon as it is
// ready; "canplaythrough" carries the seconds since the clip was asked for.
std::string fullScreenCreative(const std::string& host) {
  return creative(host, "full", R"js(
var asked = 0;
function VAZA_ReceiveMessage(name, info) {
  if (name !== "onVideoEvent") return;
  if (info.event !== "canplaythrough") return heard(info);
  tell("canplaythrough", ((performance.now() - asked) / 1000).toFixed(3));
  video("action=volume&volume=1");
  video("action=muted&muted=0");
  video("action=play");
}
video("action=new&x=0&y=0&w=320&h=480");
setTimeout(function () {
  asked = performance.now();
  tell("asked");
  video("action=src&src=" + enc(HOST + "/clip/full.mp4"));
}, 100);
)js");
}

// What `who`'s page told, in its order: the event and its value; empty while a report told before
// the last one that arrived is still on its way.
std::vector<std::pair<std::string, std::string>> told(const TestAdHost& host, const std::string& who) {
  const std::string prefix = "/video/" + who + "/";
  std::map<int, std::pair<std::string, std::string>> byOrder;
  for (const auto& request : host.requests()) {
    if (!request.path.starts_with(prefix)) continue;
    int order = 0;
    std::string value;
    for (const auto& [key, v] : request.query) {
      if (key == "i") order = std::atoi(v.c_str());
      if (key == "t") value = v;
    }
    byOrder[order] = {request.path.substr(prefix.size()), value};
  }
  std::vector<std::pair<std::string, std::string>> out;
  if (byOrder.empty() || byOrder.begin()->first != 1 || byOrder.rbegin()->first != int(byOrder.size())) return out;
  for (auto& [order, event] : byOrder) out.push_back(event);
  return out;
}

bool hasTold(const TestAdHost& host, const std::string& who, const std::string& what) {
  return !host.requestsTo("/video/" + who + "/" + what).empty();
}

std::string toldLine(const std::vector<std::pair<std::string, std::string>>& events) {
  std::string line;
  for (const auto& [event, value] : events) line += " " + event + (value.empty() ? "" : "@" + value);
  return line;
}

// A clip of `seconds` at `size` (a caps fragment) with a sound track: H.264 and AAC in MP4.
std::string clipWithSound(const fs::path& file, int seconds, const std::string& size) {
  return testing::makeClip(file, "videotestsrc num-buffers=" + std::to_string(seconds * 15) + " pattern=ball ! video/x-raw," +
                                     size + ",framerate=15/1 ! x264enc speed-preset=ultrafast ! mux. audiotestsrc num-buffers=" +
                                     std::to_string(seconds * 10) +
                                     " samplesperbuffer=4800 ! audio/x-raw,rate=48000,channels=2 ! audioconvert ! avenc_aac ! mux. "
                                     "mp4mux name=mux faststart=true");
}

// The machine may have no sound card and the app has no other sink, so the sound is not heard:
// but the app's pipeline ends a clip only once both its picture and its sound have run out, so a
// clip with a sound track that reaches "ended" had its sound played through.
TEST(ClipDecodersE2E, AClipShownOverTwoHeldDecodersPlaysAndThePausedBannerGoesOnWhereItWas) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  testing::TempDir dir;
  const std::string bannerClip = clipWithSound(dir.path() / "banner.mp4", 10, "width=320,height=180");
  const std::string interstitialClip = clipWithSound(dir.path() / "interstitial.mp4", 2, "width=320,height=180");
  const std::string fullClip = clipWithSound(dir.path() / "full.mp4", 4, "width=640,height=360");
  for (const auto* clip : {&bannerClip, &interstitialClip, &fullClip}) ASSERT_GT(clip->size(), 10000u);

  TestAdHost host;
  const std::string base = host.baseURL();
  host.serve("/creative/banner", {200, {{"x-vaza-refresh-rate", "600"}}, bannerCreative(base)});
  host.serve("/creative/interstitial", {200, {}, interstitialCreative(base)});
  host.serve("/creative/full", {200, {}, fullScreenCreative(base)});
  host.serve("/clip/banner.mp4", {200, {{"Content-Type", "video/mp4"}}, bannerClip});
  host.serve("/clip/interstitial.mp4", {200, {{"Content-Type", "video/mp4"}}, interstitialClip, kSlowClip});
  host.serve("/clip/full.mp4", {200, {{"Content-Type", "video/mp4"}}, fullClip});
  host.answerAll([base](const TestAdHost::DecideCall& call) {
    const auto* parameters = call.parameters.get<foundation::Dictionary>();
    auto slot = parameters ? parameters->find("slotname") : foundation::Dictionary::const_iterator{};
    if (parameters && slot != parameters->end()) {
      if (slot->second == foundation::Value(kBannerUnit)) return TestAdHost::Answer::url(base + "/creative/banner");
      if (slot->second == foundation::Value(kInterstitialUnit)) return TestAdHost::Answer::url(base + "/creative/interstitial");
    }
    return TestAdHost::Answer::invalid("not served here");
  });
  AppHome home(kDemo);
  seedPort(home);
  PrivateDisplay display(home.root() / "xvfb.log");
  ASSERT_TRUE(display.ok()) << testing::readFile(home.root() / "xvfb.log");
  DisplayForTest ours(display.name());
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", base}, {"DISPLAY", display.name()}});
  auto report = [&] {
    return requestPaths(host) + "banner told:" + toldLine(told(host, "banner")) + "\ninterstitial told:" +
           toldLine(told(host, "interstitial")) + "\nfull-screen ad told:" + toldLine(told(host, "full")) + "\n" +
           home.report();
  };

  // The banner's clip plays on screen (one decoder); the interstitial is loaded, not shown.
  ASSERT_TRUE(waitFor([&] {
    auto events = told(host, "banner");
    return std::any_of(events.begin(), events.end(),
                       [](const auto& e) { return e.first == "timeupdate" && std::atof(e.second.c_str()) >= 1.0; });
  },
                      60s))
      << report();
  ASSERT_TRUE(waitFor([&] { return hasTold(host, "interstitial", "loaded"); }, 60s)) << report();
  // Its clip takes the other decoder's turn, and keeps it while the slow host holds its bytes.
  host.serve("/go/interstitial", {200, {}, "go"});
  ASSERT_TRUE(waitFor([&] { return !host.requestsTo("/clip/interstitial.mp4").empty(); }, 30s)) << report();
  const auto interstitialFetched = std::chrono::steady_clock::now();

  // The player's press on the banner: its clip pauses and the full-screen ad comes up.
  std::optional<ScreenRect> window;
  auto middle = bannerMiddle(home, window);
  ASSERT_TRUE(middle) << report();
  ASSERT_TRUE(clickAt(middle->first, middle->second));
  const auto pressed = std::chrono::steady_clock::now();
  std::printf("pressed %.1f s after the interstitial's clip was asked for (its bytes come %lld s after)\n",
              std::chrono::duration<double>(pressed - interstitialFetched).count(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kSlowClip).count()));
  ASSERT_TRUE(waitFor([&] { return hasTold(host, "banner", "pressed") && hasTold(host, "banner", "pause"); }, 20s))
      << report();
  ASSERT_FALSE(hasTold(host, "banner", "ended")) << "the banner's clip ended before the press\n"
                                                 << report();
  ASSERT_TRUE(waitFor([&] { return !bannerEvents(home, "presented").empty(); }, 20s)) << report();

  // Shown and played, the full-screen ad's clip is ready within the banner's 3 s grace plus a
  // decoder's start; 40 s leaves room for a loaded machine, and the 15 s wait would end in "error".
  ASSERT_TRUE(waitFor([&] { return hasTold(host, "full", "canplaythrough") || hasTold(host, "full", "error"); }, 40s))
      << report();
  const auto ready = std::chrono::steady_clock::now();
  ASSERT_FALSE(hasTold(host, "full", "error")) << report();
  const auto readyReport = host.requestsTo("/video/full/canplaythrough").front();
  std::string waited;
  for (const auto& [key, value] : readyReport.query)
    if (key == "t") waited = value;
  std::printf(
      "the full-screen ad's clip was ready %s s after it was asked for (%.1f s after the press); the "
      "interstitial's clip was %s\n",
      waited.c_str(), std::chrono::duration<double>(ready - pressed).count(),
      hasTold(host, "interstitial", "canplaythrough") ? "ready by then" : "still loading");
  ASSERT_TRUE(waitFor([&] { return hasTold(host, "full", "ended") || hasTold(host, "full", "error"); }, 40s)) << report();
  EXPECT_FALSE(hasTold(host, "full", "error")) << report();
  EXPECT_EQ(host.requestsTo("/clip/full.mp4").size(), 1u) << report();

  // Escape closes the full-screen ad; then the banner plays again.
  ASSERT_TRUE(focusWindowOf("brimvale") && pressKey("Escape"));
  ASSERT_TRUE(waitFor([&] { return !bannerEvents(home, "dismissed").empty(); }, 20s)) << report();
  host.serve("/go/banner", {200, {}, "go"});
  ASSERT_TRUE(waitFor([&] { return hasTold(host, "banner", "ended") || hasTold(host, "banner", "error"); }, 60s))
      << report();
  EXPECT_FALSE(hasTold(host, "banner", "error")) << report();

  // It went on from where it paused, never from the start: every time it told after playing again
  // is at the last one before its pause or past it (within a frame or two).
  std::vector<std::pair<std::string, std::string>> events;
  waitFor([&] {
    events = told(host, "banner");
    return !events.empty() && events.back().first == "pause";
  },
          10s);
  SCOPED_TRACE("banner told:" + toldLine(events));
  const auto pause = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.first == "pause"; });
  const auto again = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.first == "again"; });
  ASSERT_NE(pause, events.end());
  ASSERT_NE(again, events.end());
  double pausedAt = 0;
  for (auto it = events.begin(); it != pause; ++it)
    if (it->first == "timeupdate") pausedAt = std::max(pausedAt, std::atof(it->second.c_str()));
  ASSERT_GE(pausedAt, 1.0);
  std::vector<double> after;
  for (auto it = again; it != events.end(); ++it)
    if (it->first == "timeupdate") after.push_back(std::atof(it->second.c_str()));
  ASSERT_FALSE(after.empty());
  std::printf("the banner paused at %.2f s and went on at %.2f s\n", pausedAt, after.front());
  EXPECT_GE(*std::min_element(after.begin(), after.end()), pausedAt - 0.25);
  EXPECT_LE(after.front(), pausedAt + 1.0);
  EXPECT_GE(after.back(), 9.0) << "it played to its end (10 s)";
  EXPECT_EQ(std::count_if(again, events.end(), [](const auto& e) { return e.first == "ended"; }), 1);
  // Its decoder went back while it was paused: the fresh one had its clip fetched again.
  EXPECT_EQ(host.requestsTo("/clip/banner.mp4").size(), 2u) << report();

  // The interstitial, never shown, got its slow clip ready without an error.
  EXPECT_TRUE(waitFor([&] { return hasTold(host, "interstitial", "canplaythrough"); }, 20s)) << report();
  EXPECT_FALSE(hasTold(host, "interstitial", "error")) << report();
  EXPECT_TRUE(bannerEvents(home, "failed").empty()) << report();
  for (const auto& e : home.events())
    EXPECT_FALSE(e["event"] == "ad" && e["format"] == "interstitial" && e["what"] == "presented") << e.dump();
  const std::string console = testing::readFile(home.console());
  EXPECT_EQ(console.find("media: "), std::string::npos) << console;
}

}  // namespace
}  // namespace brimvale::e2e
