// Three ads' clips in one app run share its two clip decoders. The app shows one banner and one
// interstitial at a time and a creative has one player, so the third clip is a full-screen ad the
// banner's creative opens at the player's press. At that press the banner's clip is playing and the
// preloaded interstitial's clip, set while the ad is unseen, is still being fetched from a slow
// host, without a decoder (a turn is for decoding). The full-screen ad's clip, played on screen,
// gets a decoder at once and plays to its end with its sound; once it is closed, the banner plays
// on from where it paused, on a fresh decoder and from the bytes it kept, to its end.
// Beside a banner whose clip plays on throughout, the app's interstitial pool preloads creatives
// that set their clips as they load, from a slow host: every preload's clip gets ready, and each
// clip shown and played later, the interstitial's and a full-screen ad's, plays at once.
// Then a banner's clip sought back to its middle twenty times in one run: each seek back plays on a
// fresh decoder, the one started ahead, and the clip ends every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/BannerRuns.h"
#include "e2e/PrivateDisplay.h"
#include "support/Files.h"
#include "support/LoopbackHttpServer.h"
#include "support/adhost/TestAdHost.h"
#include "support/media/TestClip.h"

namespace brimvale::e2e {
namespace {

using testing::TestAdHost;
using namespace std::chrono_literals;

// The app's interstitial unit when no online parameter names one.
constexpr const char* kInterstitialUnit = "dv-unit-31415926/2718";
// How long the host takes to answer for the interstitial's clip: long enough to be fetching at the
// press, well within the 15 s a fetch may stay silent.
constexpr auto kSlowClip = 10s;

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

// The clips of the rows that show a banner, an interstitial and a full-screen ad: the banner's of
// `bannerSeconds`, the interstitial's of 2 s, the full-screen one's of 4 s at twice the size.
struct RowClips {
  std::string banner, interstitial, full;
};
RowClips rowClips(const fs::path& dir, int bannerSeconds) {
  return {clipWithSound(dir / "banner.mp4", bannerSeconds, "width=320,height=180"),
          clipWithSound(dir / "interstitial.mp4", 2, "width=320,height=180"),
          clipWithSound(dir / "full.mp4", 4, "width=640,height=360")};
}

// The demo app on an X display of the test's own, asking the test's ad host for its ads.
struct DemoOnItsDisplay {
  AppHome home{kDemo};
  PrivateDisplay display{home.root() / "xvfb.log"};
  std::optional<DisplayForTest> ours;
  std::optional<AppProcess> app;

  ::testing::AssertionResult start(const std::string& adServer) {
    seedPort(home);
    if (!display.ok()) return ::testing::AssertionFailure() << testing::readFile(home.root() / "xvfb.log");
    ours.emplace(display.name());
    app.emplace(kBinary, home,
                std::map<std::string, std::string>{{"BRIMVALE_AD_SERVER_URL", adServer}, {"DISPLAY", display.name()}});
    return ::testing::AssertionSuccess();
  }
};

// A clip's failure is said on a "media: " line, in the console or the trace.
::testing::AssertionResult saidNoMediaFailure(const AppHome& home) {
  for (const auto& file : {home.console(), home.trace()}) {
    const std::string text = testing::readFile(file);
    if (text.find("media: ") != std::string::npos) return ::testing::AssertionFailure() << file << ":\n"
                                                                                        << text;
  }
  return ::testing::AssertionSuccess();
}

// The app's video decoders, as /proc shows them while the test runs: those below the app whose
// command line is "brimvale-media-decoder video", with "-" for one started ahead. A decoder holds
// its clip (the app's sealed memory file) on fd 3; one started ahead that holds none and sleeps
// reading its command socket has said it is ready and waits for a clip.
class VideoDecodersSeen {
public:
  struct Decoder {
    bool startedAhead = false;
    bool heldClip = false;
    int firstSeenInRound = 0;
  };

  explicit VideoDecodersSeen(pid_t app) : app_(app) {}

  // Looks at /proc once; returns the decoders started ahead waiting for a clip now.
  std::vector<pid_t> look() {
    std::map<pid_t, std::pair<pid_t, std::string>> processes;  // parent, command name
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = readSmall(entry.path() / "stat");
      const auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
      processes[std::stoi(name)] = {std::atoi(stat.c_str() + close + 4), stat.substr(open + 1, close - open - 1)};
    }
    std::vector<pid_t> waiting;
    for (const auto& [pid, process] : processes) {
      if (process.second != "brimvale-media-" || !below(pid, processes)) continue;  // the name cut to 15
      const fs::path proc = "/proc/" + std::to_string(pid);
      std::vector<std::string> arguments;
      std::istringstream line(readSmall(proc / "cmdline"));
      for (std::string argument; std::getline(line, argument, '\0');) arguments.push_back(argument);
      if (arguments.size() < 2 || fs::path(arguments[0]).filename() != "brimvale-media-decoder" || arguments[1] != "video")
        continue;
      Decoder& seen = seen_.try_emplace(pid, Decoder{arguments.size() == 3 && arguments[2] == "-", false, round_}).first->second;
      const bool holdsClip = fs::read_symlink(proc / "fd/3", ec).string().starts_with("/memfd:brimvale-clip");
      seen.heldClip = seen.heldClip || holdsClip;
      if (seen.startedAhead && !holdsClip && readSmall(proc / "wchan").starts_with("unix_stream")) waiting.push_back(pid);
    }
    return waiting;
  }

  // Decoders seen from now on are seen in `round`.
  void startRound(int round) { round_ = round; }
  const std::map<pid_t, Decoder>& seen() const { return seen_; }

  std::string line() const {
    std::string out = "video decoders seen (pid, started ahead, held a clip, round first seen):";
    for (const auto& [pid, d] : seen_)
      out += " " + std::to_string(pid) + (d.startedAhead ? "/ahead" : "/plain") + (d.heldClip ? "/clip" : "/-") + "/" +
             std::to_string(d.firstSeenInRound);
    return out + "\n";
  }

private:
  static std::string readSmall(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text(4096, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(std::size_t(in.gcount()));
    return text;
  }

  // Whether `pid` descends from the app (through the sandbox's own processes).
  bool below(pid_t pid, const std::map<pid_t, std::pair<pid_t, std::string>>& processes) const {
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
      auto it = processes.find(pid);
      if (it == processes.end()) return false;
      pid = it->second.first;
      if (pid == app_) return true;
    }
    return false;
  }

  pid_t app_;
  int round_ = 0;
  std::map<pid_t, Decoder> seen_;
};

// The machine may have no sound card and the app has no other sink, so the sound is not heard:
// but the app's pipeline ends a clip only once both its picture and its sound have run out, so a
// clip with a sound track that reaches "ended" had its sound played through.
TEST(ClipDecodersE2E, AClipShownOverTwoHeldDecodersPlaysAndThePausedBannerGoesOnWhereItWas) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  testing::TempDir dir;
  const RowClips clips = rowClips(dir.path(), 10);
  for (const auto* clip : {&clips.banner, &clips.interstitial, &clips.full}) ASSERT_GT(clip->size(), 10000u);

  TestAdHost host;
  const std::string base = host.baseURL();
  host.serve("/creative/banner", {200, {{"x-vaza-refresh-rate", "600"}}, bannerCreative(base)});
  host.serve("/creative/interstitial", {200, {}, interstitialCreative(base)});
  host.serve("/creative/full", {200, {}, fullScreenCreative(base)});
  host.serve("/clip/banner.mp4", {200, {{"Content-Type", "video/mp4"}}, clips.banner});
  host.serve("/clip/interstitial.mp4", {200, {{"Content-Type", "video/mp4"}}, clips.interstitial, kSlowClip});
  host.serve("/clip/full.mp4", {200, {{"Content-Type", "video/mp4"}}, clips.full});
  host.answerAll([base](const TestAdHost::DecideCall& call) {
    const auto* parameters = call.parameters.get<foundation::Dictionary>();
    auto slot = parameters ? parameters->find("slotname") : foundation::Dictionary::const_iterator{};
    if (parameters && slot != parameters->end()) {
      if (slot->second == foundation::Value(kBannerUnit)) return TestAdHost::Answer::url(base + "/creative/banner");
      if (slot->second == foundation::Value(kInterstitialUnit)) return TestAdHost::Answer::url(base + "/creative/interstitial");
    }
    return TestAdHost::Answer::invalid("not served here");
  });
  DemoOnItsDisplay run;
  ASSERT_TRUE(run.start(base));
  const AppHome& home = run.home;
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
  // Its clip is fetched, holding no decoder while the slow host holds its bytes.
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

  // Shown and played, the full-screen ad's clip is ready within a decoder's start (a paused
  // banner's decoder is taken at once); 40 s leaves room for a loaded machine, and the 15 s wait
  // would end in "error".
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
  // Its decoder went back while it was paused, and it kept its clip's bytes: fetched once.
  EXPECT_EQ(host.requestsTo("/clip/banner.mp4").size(), 1u) << report();

  // The interstitial, never shown, got its slow clip ready without an error.
  EXPECT_TRUE(waitFor([&] { return hasTold(host, "interstitial", "canplaythrough"); }, 20s)) << report();
  EXPECT_FALSE(hasTold(host, "interstitial", "error")) << report();
  EXPECT_TRUE(bannerEvents(home, "failed").empty()) << report();
  for (const auto& e : home.events())
    EXPECT_FALSE(e["event"] == "ad" && e["format"] == "interstitial" && e["what"] == "presented") << e.dump();
  EXPECT_TRUE(saidNoMediaFailure(home));
}

// Plays its clip at once and again from the start at each end, never pausing it; at the player's
// press it opens the full-screen ad.
std::string playingBannerCreative(const std::string& host) {
  return creative(host, "banner", R"js(
var pressed = false;
function VAZA_ReceiveMessage(name, info) {
  if (name !== "onVideoEvent") return;
  heard(info);
  if (info.event === "canplaythrough") video("action=play");
  if (info.event === "ended") { video("action=currentTime&time=0"); video("action=play"); }
}
document.addEventListener("click", function (e) {
  if (!e.isTrusted || pressed) return;
  pressed = true;
  send("vmsg://open?a=webapp&u=" + enc(HOST + "/creative/full"));
  tell("pressed");
});
video("action=new&x=0&y=0&w=320&h=50");
setTimeout(function () { video("action=src&src=" + enc(HOST + "/clip/banner.mp4")); }, 100);
)js");
}

// The interstitials' page colour, #1d6b48.
const std::array<int, 3> kInterstitialGreen{0x1d, 0x6b, 0x48};

// An interstitial in kInterstitialGreen that sets its clip as it loads, unseen, and plays it at the player's
// press once shown; "started" carries the seconds from that press to the first time the clip told
// it had played past its start.
std::string clipOnLoadInterstitialCreative(const std::string& host, const std::string& who) {
  return creative(host, who, R"js(
document.body.style.background = "#1d6b48";
var asked = 0, pressed = false;
function VAZA_ReceiveMessage(name, info) {
  if (name !== "onVideoEvent") return;
  heard(info);
  if (asked && info.event === "timeupdate" && Number(info.time) > 0) {
    tell("started", ((performance.now() - asked) / 1000).toFixed(3));
    asked = 0;
  }
}
document.addEventListener("click", function (e) {
  if (!e.isTrusted || pressed) return;
  pressed = true;
  asked = performance.now();
  tell("pressed");
  video("action=volume&volume=1");
  video("action=muted&muted=0");
  video("action=play");
});
video("action=new&x=0&y=40&w=160&h=90");
tell("loaded");
video("action=src&src=" + enc(HOST + "/clip/" + who + ".mp4"));
)js");
}

// The value `who`'s page told with its first `what`, as seconds.
std::optional<double> toldSeconds(const TestAdHost& host, const std::string& who, const std::string& what) {
  const auto reports = host.requestsTo("/video/" + who + "/" + what);
  if (reports.empty()) return std::nullopt;
  for (const auto& [key, value] : reports.front().query)
    if (key == "t") return std::atof(value.c_str());
  return std::nullopt;
}

// The app's interstitial pool at its default depth preloads creatives that set their clips as they
// load, each from a host that takes 10 s to answer, beside a banner whose clip plays on throughout.
// Every preload's clip gets ready, none failing for want of a decoder. The game's break shows one
// and the player plays its clip; later the banner opens a full-screen ad whose clip plays as it
// loads, while the pool loads the next interstitial's clip. Each clip played on screen gets a
// decoder within the 3 s the others take to give theirs back, plus a decoder's start.
TEST(ClipDecodersE2E, ThePoolsPreloadedClipsAllGetReadyAndEachClipShownPlaysAtOnceBesideAPlayingBanner) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  // A clip shown and asked to play waits at most 3 s for a decoder to come back, plus a start: 12 s
  // leaves room for a loaded machine, and a clip failing or waiting its 15 s passes it.
  constexpr auto kShownClipBound = 12.0;
  constexpr int kMostInterstitials = 8;
  testing::TempDir dir;
  const RowClips clips = rowClips(dir.path(), 30);
  for (const auto* clip : {&clips.banner, &clips.interstitial, &clips.full}) ASSERT_GT(clip->size(), 10000u);

  TestAdHost host;
  const std::string base = host.baseURL();
  host.serve("/creative/banner", {200, {{"x-vaza-refresh-rate", "600"}}, playingBannerCreative(base)});
  host.serve("/creative/full", {200, {}, fullScreenCreative(base)});
  host.serve("/clip/banner.mp4", {200, {{"Content-Type", "video/mp4"}}, clips.banner});
  host.serve("/clip/full.mp4", {200, {{"Content-Type", "video/mp4"}}, clips.full});
  // Each interstitial the app asks for is another creative, "interstitial1", "interstitial2", ...
  for (int n = 1; n <= kMostInterstitials; ++n) {
    const std::string who = "interstitial" + std::to_string(n);
    host.serve("/creative/" + who, {200, {}, clipOnLoadInterstitialCreative(base, who)});
    host.serve("/clip/" + who + ".mp4", {200, {{"Content-Type", "video/mp4"}}, clips.interstitial, kSlowClip});
  }
  auto interstitialsAnswered = std::make_shared<std::atomic<int>>(0);
  host.answerAll([base, interstitialsAnswered](const TestAdHost::DecideCall& call) {
    const auto* parameters = call.parameters.get<foundation::Dictionary>();
    auto slot = parameters ? parameters->find("slotname") : foundation::Dictionary::const_iterator{};
    if (parameters && slot != parameters->end()) {
      if (slot->second == foundation::Value(kBannerUnit)) return TestAdHost::Answer::url(base + "/creative/banner");
      if (slot->second == foundation::Value(kInterstitialUnit)) {
        const int n = ++*interstitialsAnswered;
        if (n <= kMostInterstitials) return TestAdHost::Answer::url(base + "/creative/interstitial" + std::to_string(n));
      }
    }
    return TestAdHost::Answer::invalid("not served here");
  });

  DemoOnItsDisplay run;
  const AppHome& home = run.home;
  // The game's first click asks for its break; the interstitials come from the app's pool; a
  // creative may take longer than the usual 15 s to load on a loaded machine.
  std::ofstream(home.bundle() / "www" / "index.html") << kBreakOnFirstClickGame;
  {
    foundation::UserDefaults defaults(home.defaultsFile(kDemoId));
    defaults.set("/deviri/ads/dads:interstitial_ad_pool:enabled", foundation::Value(true));
    defaults.set("/deviri/ads/slot_render_timeout", foundation::Value("90"));
    ASSERT_TRUE(defaults.synchronize());
  }
  ASSERT_TRUE(run.start(base));
  // The interstitial creatives whose pages loaded, in the order they were answered.
  auto loadedInterstitials = [&] {
    std::vector<std::string> out;
    for (int n = 1; n <= kMostInterstitials; ++n)
      if (hasTold(host, "interstitial" + std::to_string(n), "loaded")) out.push_back("interstitial" + std::to_string(n));
    return out;
  };
  auto report = [&] {
    std::string out = requestPaths(host) + "banner told:" + toldLine(told(host, "banner")) + "\nfull-screen ad told:" +
                      toldLine(told(host, "full")) + "\n";
    for (const auto& who : loadedInterstitials()) out += who + " told:" + toldLine(told(host, who)) + "\n";
    return out + home.report();
  };
  auto anyError = [&] {
    for (const auto& who : loadedInterstitials())
      if (hasTold(host, who, "error")) return true;
    return hasTold(host, "banner", "error") || hasTold(host, "full", "error");
  };

  // The banner's clip plays on screen; the app's interstitial and the pool's two preloads load,
  // each asking for its slow clip as it loads.
  ASSERT_TRUE(waitFor([&] {
    auto events = told(host, "banner");
    return std::any_of(events.begin(), events.end(),
                       [](const auto& e) { return e.first == "timeupdate" && std::atof(e.second.c_str()) >= 1.0; });
  },
                      60s))
      << report();
  ASSERT_TRUE(waitFor([&] { return loadedInterstitials().size() >= 3; }, 60s)) << report();
  const auto preloads = loadedInterstitials();
  std::printf("%zu interstitials loaded unseen\n", preloads.size());

  // Every preload's clip gets ready, one after the other on the decoder the banner leaves, and none
  // fails: 120 s is far more than 10 s of fetching and a few decoders' starts.
  ASSERT_TRUE(waitFor([&] {
    return anyError() || std::all_of(preloads.begin(), preloads.end(),
                                     [&](const auto& who) { return hasTold(host, who, "canplaythrough"); });
  },
                      120s))
      << report();
  ASSERT_FALSE(anyError()) << report();

  // The game's break shows one of them; the player presses it once it is on screen and its clip
  // plays.
  std::optional<ScreenRect> window;
  ASSERT_TRUE(waitFor([&] { return (window = findWindowOf("brimvale")).has_value(); }, 20s));
  const int cx = window->x + window->width / 2, cy = window->y + window->height / 2;
  ASSERT_TRUE(clickAt(cx, cy));
  auto interstitialEvents = [&](const std::string& what) {
    std::size_t count = 0;
    for (const auto& e : home.events())
      if (e["event"] == "ad" && e["format"] == "interstitial" && e["what"] == what) ++count;
    return count;
  };
  ASSERT_TRUE(waitFor([&] { return interstitialEvents("presented") == 1; }, 20s)) << report();
  ASSERT_TRUE(waitFor([&] {
    auto shot = capture(*window);
    return shot && looksLike(shot->pixel(window->width / 2, window->height / 2), kInterstitialGreen);
  },
                      20s))
      << report();
  ASSERT_TRUE(clickAt(cx, cy));
  std::string shown;
  ASSERT_TRUE(waitFor([&] {
    for (const auto& who : loadedInterstitials())
      if (hasTold(host, who, "pressed")) shown = who;
    return !shown.empty();
  },
                      20s))
      << report();
  ASSERT_TRUE(waitFor([&] { return hasTold(host, shown, "ended") || hasTold(host, shown, "error"); }, 60s)) << report();
  ASSERT_FALSE(hasTold(host, shown, "error")) << report();
  const auto interstitialStarted = toldSeconds(host, shown, "started");
  ASSERT_TRUE(interstitialStarted) << report();
  std::printf("the shown interstitial (%s) played %.3f s after the press\n", shown.c_str(), *interstitialStarted);
  EXPECT_LT(*interstitialStarted, kShownClipBound) << report();

  // Escape takes it down; the pool loads the next interstitial, whose clip is fetched unseen.
  ASSERT_TRUE(focusWindowOf("brimvale") && pressKey("Escape"));
  ASSERT_TRUE(waitFor([&] { return interstitialEvents("dismissed") == 1; }, 20s)) << report();

  // The player's press on the banner, whose clip plays on, brings up the full-screen ad; its clip,
  // set as it loads and played once ready, is ready within the bound.
  auto middle = bannerMiddle(home, window);
  ASSERT_TRUE(middle) << report();
  ASSERT_TRUE(clickAt(middle->first, middle->second));
  ASSERT_TRUE(waitFor([&] { return hasTold(host, "banner", "pressed"); }, 20s)) << report();
  ASSERT_TRUE(waitFor([&] { return !bannerEvents(home, "presented").empty(); }, 20s)) << report();
  ASSERT_TRUE(waitFor([&] { return hasTold(host, "full", "canplaythrough") || hasTold(host, "full", "error"); }, 40s))
      << report();
  ASSERT_FALSE(hasTold(host, "full", "error")) << report();
  const auto fullReady = toldSeconds(host, "full", "canplaythrough");
  ASSERT_TRUE(fullReady) << report();
  std::printf("the full-screen ad's clip was ready %.3f s after it was asked for; interstitials loaded by then: %zu\n",
              *fullReady, loadedInterstitials().size());
  EXPECT_LT(*fullReady, kShownClipBound) << report();
  ASSERT_TRUE(waitFor([&] { return hasTold(host, "full", "ended") || hasTold(host, "full", "error"); }, 40s)) << report();
  EXPECT_FALSE(hasTold(host, "full", "error")) << report();

  // Once the full-screen ad is down, the banner's clip, uncovered, plays on.
  ASSERT_TRUE(focusWindowOf("brimvale") && pressKey("Escape"));
  ASSERT_TRUE(waitFor([&] { return !bannerEvents(home, "dismissed").empty(); }, 20s)) << report();
  std::size_t toldBefore = 0;
  ASSERT_TRUE(waitFor([&] { return (toldBefore = told(host, "banner").size()) > 0; }, 20s)) << report();
  EXPECT_TRUE(waitFor([&] {
    auto events = told(host, "banner");
    if (events.size() <= toldBefore) return false;
    double first = -1;
    for (auto it = events.begin() + std::ptrdiff_t(toldBefore); it != events.end(); ++it) {
      if (it->first != "timeupdate") continue;
      const double t = std::atof(it->second.c_str());
      if (first < 0) first = t;
      if (std::abs(t - first) >= 1.0) return true;
    }
    return false;
  },
                      60s))
      << "the banner's clip did not play on once uncovered\n"
      << report();

  // Every interstitial loaded since, unseen, gets its clip ready too, and nothing failed.
  const auto all = loadedInterstitials();
  EXPECT_TRUE(waitFor([&] {
    return anyError() ||
           std::all_of(all.begin(), all.end(), [&](const auto& who) { return hasTold(host, who, "canplaythrough"); });
  },
                      120s))
      << report();
  EXPECT_FALSE(anyError()) << report();
  for (const auto& who : all) EXPECT_EQ(host.requestsTo("/clip/" + who + ".mp4").size(), 1u) << who << "\n"
                                                                                             << report();
  EXPECT_EQ(host.requestsTo("/clip/full.mp4").size(), 1u) << report();
  EXPECT_TRUE(bannerEvents(home, "failed").empty()) << report();
  EXPECT_EQ(interstitialEvents("failed"), 0u) << report();
  EXPECT_TRUE(saidNoMediaFailure(home));
}

// Plays its clip at once; at each "ended", up to `rounds` times, it seeks back to the clip's
// middle and plays again, once the host serves "/go/ROUND" (it tells "seek" with the round).
std::string seekingBackCreative(const std::string& host, const std::string& clip, int rounds) {
  return creative(host, "banner", "var CLIP = \"" + clip + "\", ROUNDS = " + std::to_string(rounds) + R"js(, rounds = 0, playing = false;
function VAZA_ReceiveMessage(name, info) {
  if (name !== "onVideoEvent") return;
  heard(info);
  if (info.event === "canplaythrough" && !playing) {
    playing = true;
    video("action=play");
  }
  if (info.event !== "ended" || rounds === ROUNDS) return;
  var round = ++rounds;
  whenServed("/go/" + round, function () {
    tell("seek", round);
    video("action=currentTime&time=2");
    video("action=play");
  });
}
video("action=new&x=0&y=0&w=320&h=50");
setTimeout(function () { video("action=src&src=" + enc(CLIP)); }, 100);
)js");
}

// A seek back starts a fresh decoder for the clip, and that is the one started ahead: each round
// takes a new one (one that took a clip is never used again) and asks for the next. Each round
// starts only once /proc shows the next waiting, so the spare's start, slow on a loaded machine,
// never decides which kind of decoder plays; the round must then play on that very process.
TEST(ClipDecodersE2E, ABannersClipSoughtBackTwentyTimesEndsEachTimeOnDecodersStartedAhead) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  constexpr int kRounds = 20;
  testing::TempDir dir;
  const std::string clip = clipWithSound(dir.path() / "banner.mp4", 4, "width=320,height=180");
  ASSERT_GT(clip.size(), 10000u);
  testing::LoopbackHttpServer clips;
  clips.on("/banner.mp4", {200, "video/mp4", clip, 0ms, {}, /*byteRanges=*/true});

  TestAdHost host;
  const std::string base = host.baseURL();
  serveBanner(host, "/creative/banner", seekingBackCreative(base, clips.baseURL() + "/banner.mp4", kRounds));
  DemoOnItsDisplay run;
  ASSERT_TRUE(run.start(base));
  VideoDecodersSeen decoders(run.app->pid());
  auto report = [&] {
    return requestPaths(host) + "banner told:" + toldLine(told(host, "banner")) + "\n" + decoders.line() +
           run.home.report();
  };
  auto ended = [&] { return host.requestsTo("/video/banner/ended").size(); };
  auto failed = [&] { return hasTold(host, "banner", "error"); };

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] {
    decoders.look();
    return ended() >= 1 || failed();
  },
                      60s))
      << report();
  ASSERT_FALSE(failed()) << report();
  std::vector<pid_t> spares;  // the one waiting as each round started
  double longestWait = 0;
  for (int round = 1; round <= kRounds; ++round) {
    const auto asked = std::chrono::steady_clock::now();
    pid_t spare = 0;
    ASSERT_TRUE(waitFor([&] {
      const auto waiting = decoders.look();
      if (!waiting.empty()) spare = waiting.front();
      return spare != 0;
    },
                        30s))
        << "no decoder started ahead waited for round " << round << "\n"
        << report();
    longestWait = std::max(longestWait, std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    spares.push_back(spare);
    decoders.startRound(round);
    host.serve("/go/" + std::to_string(round), {200, {}, "go"});
    ASSERT_TRUE(waitFor([&] {
      decoders.look();
      return ended() >= std::size_t(round) + 1 || failed();
    },
                        30s))
        << "round " << round << " did not end\n"
        << report();
    ASSERT_FALSE(failed()) << report();
  }
  std::printf("%d rounds in %.1f s (the longest wait for a decoder started ahead: %.2f s)\n", kRounds,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), longestWait);

  // In the page's order: one "ended" before the first seek and one in each round, whose times go
  // back near the seek's 2 s and then on past it to the clip's end.
  std::vector<std::pair<std::string, std::string>> events;
  ASSERT_TRUE(waitFor([&] {
    events = told(host, "banner");
    return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.first == "ended"; }) == kRounds + 1;
  },
                      20s))
      << report();
  std::vector<int> endedIn(kRounds + 1, 0);
  std::vector<std::vector<double>> times(kRounds + 1);
  int round = 0;
  std::string wrong;
  for (const auto& [event, value] : events) {
    if (event == "seek") {
      if (std::atoi(value.c_str()) != round + 1) wrong += " seek " + value + " after round " + std::to_string(round) + ";";
      round = std::atoi(value.c_str());
      if (round < 0 || round > kRounds) break;
    } else if (event == "ended") {
      ++endedIn[std::size_t(round)];
    } else if (event == "timeupdate") {
      times[std::size_t(round)].push_back(std::atof(value.c_str()));
    }
  }
  for (int r = 0; r <= kRounds; ++r) {
    const auto& t = times[std::size_t(r)];
    if (endedIn[std::size_t(r)] != 1) wrong += " round " + std::to_string(r) + " ended " + std::to_string(endedIn[std::size_t(r)]) + " times;";
    if (r == 0) continue;
    const auto back = std::find_if(t.begin(), t.end(), [](double s) { return s >= 1.9 && s <= 2.75; });
    if (back == t.end() || std::none_of(back, t.end(), [](double s) { return s >= 3.5; }))
      wrong += " round " + std::to_string(r) + "'s times did not go from 2 s to the end;";
  }
  EXPECT_EQ(wrong, "") << "banner told:" << toldLine(events);
  EXPECT_FALSE(failed()) << report();
  EXPECT_TRUE(saidNoMediaFailure(run.home));

  // Each round played on the decoder started ahead that waited as it began, and no decoder
  // started for a seek was a plain one (only the first clip's may be, if it came before a spare).
  std::string notPlayed, plain;
  for (std::size_t i = 0; i < spares.size(); ++i)
    if (!decoders.seen().at(spares[i]).heldClip) notPlayed += " " + std::to_string(spares[i]) + " (round " + std::to_string(i + 1) + ")";
  int playedAhead = 0;
  for (const auto& [pid, d] : decoders.seen()) {
    if (!d.startedAhead && d.firstSeenInRound > 0) plain += " " + std::to_string(pid);
    if (d.startedAhead && d.heldClip) ++playedAhead;
  }
  EXPECT_EQ(std::set<pid_t>(spares.begin(), spares.end()).size(), spares.size()) << decoders.line();
  EXPECT_EQ(notPlayed, "") << "decoders started ahead that waited for a round but never held its clip\n"
                           << decoders.line();
  EXPECT_EQ(plain, "") << "plain decoders started for a seek back\n"
                       << decoders.line();
  EXPECT_GE(playedAhead, kRounds) << decoders.line();
  std::printf("%d decoders started ahead held a clip; %s", playedAhead, decoders.line().c_str());
}

}  // namespace
}  // namespace brimvale::e2e
