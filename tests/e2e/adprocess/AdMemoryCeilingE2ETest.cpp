// A banner creative whose <img> shows a grey PNG of 20000 x 20000 pixels (some 0.4 MB that the
// engine decodes to 1.6 GB), and one with five of them, in the real app: the ads' web process stays
// under its memory ceiling or is ended with a line, while the game's page beats on in its own
// process with no ceiling of the ads', and the banner's next ad loads in a new process. An
// interstitial whose page takes ever more memory once loaded, shown or not yet: a shown one closes
// as if the player closed it, an unshown one fails with the public error. A banner that fills
// IndexedDB and Cache Storage with no press: it meets the ads' quota, and no network process of
// the app grows past its bound. An expanded banner whose landing page holds some 1,200 MB of
// canvases, past the ads' ceiling, and whose own page then passes it: the landing page stays up
// and answers throughout, in a process of its own. Every process of the app is watched for its
// peak resident size.
#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "e2e/BannerRuns.h"
#include "e2e/PrivateDisplay.h"
#include "e2e/ownwindows/XPointer.h"
#include "support/Memory.h"
#include "webkit/AdWebContext.h"

namespace brimvale::e2e {
namespace {

using nlohmann::json;
using testing::TestAdHost;
using namespace std::chrono_literals;

constexpr int kSide = 20000;
constexpr std::uint64_t kMiB = 1024 * 1024;
// What the engine makes of one picture: four bytes a pixel.
constexpr std::uint64_t kDecodedPicture = std::uint64_t{kSide} * kSide * 4;

// A PNG of one grey, 8 bits a pixel, `side` x `side`, deflated row by row.
std::string greyPNG(int side) {
  auto chunk = [](std::string& out, const char* type, const std::string& data) {
    auto be32 = [&](std::uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
    };
    be32(static_cast<std::uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out += typed;
    be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
  };
  std::string header;
  for (std::uint32_t v : {static_cast<std::uint32_t>(side), static_cast<std::uint32_t>(side)})
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>((v >> shift) & 0xff));
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8 bits, grey, deflate, no filter, no interlace
  std::string row(static_cast<std::size_t>(side) + 1, '\x80');
  row[0] = 0;  // filter: none
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  std::string deflated;
  char buffer[1 << 16];
  for (int y = 0; y < side; ++y) {
    z.next_in = reinterpret_cast<Bytef*>(row.data());
    z.avail_in = static_cast<uInt>(row.size());
    const int flush = y + 1 == side ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      deflated.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", deflated);
  chunk(png, "IEND", "");
  return png;
}

// The game beats ("push") five times a second: the app hears its page as long as both run.
constexpr const char* kGamePage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><script>
var h = window.webkit.messageHandlers, beats = 0;
window.addEventListener("load", function () { h.loaded.postMessage(null); });
setInterval(function () { h.push.postMessage("beat " + (++beats)); }, 200);
</script></body></html>
)";

std::string creativeWithPictures(int count) {
  std::string html = R"(<!DOCTYPE html><html><head><meta charset="utf-8">
<style>html,body{margin:0;height:100%;background:#1d486b;overflow:hidden} img{width:60px;height:50px}</style>
</head><body>)";
  // Addresses of their own, all in sight: the engine decodes each.
  for (int i = 0; i < count; ++i) html += "<img src=\"/huge.png?n=" + std::to_string(i) + "\">";
  return html + "</body></html>";
}

constexpr const char* kSmallCreative = R"(<!DOCTYPE html><html><head><meta charset="utf-8">
<style>html,body{margin:0;height:100%;background:#2a6b1d}</style></head><body>small<script>
addEventListener("load", function () { new Image().src = "/small-shown?n=" + Math.random(); });
</script></body></html>)";

// The peak resident size of every process of a group, read every few milliseconds on a thread of
// its own: a process's last reading before it ended is its peak (the kernel keeps the peak).
class GroupPeaks {
public:
  explicit GroupPeaks(pid_t group) : thread_([this, group] {
                                       while (!stop_) {
                                         for (const char* name : {"brimvale", "WebKitWebProces", "WebKitNetworkPr"}) {
                                           for (pid_t pid : processesNamed(name, group)) {
                                             if (auto peak = testing::peakResidentBytes(pid)) {
                                               std::lock_guard lock(mutex_);
                                               auto& entry = peaks_[pid];
                                               entry.first = name;
                                               entry.second = std::max(entry.second, *peak);
                                             }
                                           }
                                         }
                                         std::this_thread::sleep_for(10ms);
                                       }
                                     }) {}
  ~GroupPeaks() {
    stop_ = true;
    thread_.join();
  }
  std::map<pid_t, std::pair<std::string, std::uint64_t>> peaks() const {
    std::lock_guard lock(mutex_);
    return peaks_;
  }

private:
  mutable std::mutex mutex_;
  std::map<pid_t, std::pair<std::string, std::uint64_t>> peaks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class AdMemoryCeilingE2E : public ::testing::TestWithParam<int> {};

TEST_P(AdMemoryCeilingE2E, ACreativeOfHugePicturesEndsItsProcessAndTheGameAndTheNextAdGoOn) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  const int pictures = GetParam();
  TestAdHost host;
  TestAdHost::Reply png;
  png.headers = {{"Content-Type", "image/png"}};
  png.body = greyPNG(kSide);
  ASSERT_LT(png.body.size(), 1024u * 1024u) << "a small file that decodes large";
  host.serve("/huge.png", png);
  // The huge creative until the test has seen what became of it, then a small one. Each refreshes
  // soon, so a banner whose ad failed (or was shown and then lost) asks again.
  std::atomic<bool> huge{true};
  const std::string refresh = "8";
  host.serve("/creative/huge", {200, {{"x-vaza-refresh-rate", refresh}}, creativeWithPictures(pictures), 0ms});
  host.serve("/creative/small", {200, {{"x-vaza-refresh-rate", "600"}}, kSmallCreative, 0ms});
  answerTheBannerOnly(host, [&, base = host.baseURL()] { return base + (huge ? "/creative/huge" : "/creative/small"); });

  AppHome home(kFixture);
  std::ofstream(home.bundle() / "www" / "index.html") << kGamePage;
  seedPort(home, kFixtureId);
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", host.baseURL()}});
  GroupPeaks peaks(app.pid());
  auto console = [&] { return testing::readFile(home.console()); };
  auto beats = [&] { return countLike(home.events(), {{"event", "message"}, {"name", "push"}}); };
  const std::string ceilingLine =
      "the ad's web process passed its memory ceiling of " + std::to_string(webkit::kAdWebProcessMemoryCeilingMiB) + " MiB";

  ASSERT_TRUE(waitFor([&] { return beats() >= 1; }, 60s)) << dump(home.events());
  auto gameTrace = gameWebProcess(home.events());
  ASSERT_TRUE(gameTrace) << dump(home.events());
  const pid_t game = *gameTrace;
  ASSERT_TRUE(waitFor([&] { return !host.requestsTo("/huge.png").empty(); }, 60s)) << requestPaths(host);

  // The creative's process passes the ceiling and is ended, with a line; its ad (received already,
  // as the engine decodes the picture once the page is shown) fails with the public error.
  ASSERT_TRUE(waitFor([&] { return console().find(ceilingLine) != std::string::npos; }, 60s)) << console();
  auto networkErrors = [&] { return countLike(bannerEvents(home, "failed"), {{"code", 2}}); };
  ASSERT_TRUE(waitFor([&] { return networkErrors() >= 1; }, 10s)) << "the public network error\n"
                                                                  << dump(home.events());
  const int beatsAtEnd = beats();
  huge = false;

  // The game beats on in its own process, and the banner's next ad loads.
  ASSERT_TRUE(waitFor([&] { return beats() >= beatsAtEnd + 10; }, 20s)) << dump(home.events());
  // Its page runs (it tells the host), and the banner's last word is "received".
  auto lastOutcome = [&] {
    std::string last;
    for (const auto& e : home.events())
      if (e["event"] == "ad" && e["format"] == "banner" && (e["what"] == "received" || e["what"] == "failed"))
        last = e["what"];
    return last;
  };
  ASSERT_TRUE(waitFor([&] { return !host.requestsTo("/small-shown").empty() && lastOutcome() == "received"; }, 60s))
      << requestPaths(host) << dump(home.events());
  EXPECT_EQ(::kill(game, 0), 0) << "the game's web process ended";
  EXPECT_EQ(gameWebProcess(home.events()), game) << "the game's page stayed in its process";
  EXPECT_EQ(countLike(home.events(), {{"event", "web_process_terminated"}}), 0) << dump(home.events());

  // What each process took at its peak. The engine measures the ads' process every so often, and
  // decodes pictures on several threads at once, so every picture in flight may be decoded before
  // the measure that ends the process: on a machine with many cores two or three of five were (seen
  // at 3.3 to 4.4 GiB). (The resident size also counts shared libraries that the engine's measure
  // leaves out.)
  std::uint64_t tree = 0;
  std::string report;
  for (const auto& [pid, entry] : peaks.peaks()) {
    tree += entry.second;
    report += entry.first + " " + std::to_string(pid) + (pid == game ? " (game)" : "") + ": " +
              std::to_string(entry.second / kMiB) + " MiB\n";
  }
  std::cout << "peak resident sizes:\n"
            << report << "sum: " << tree / kMiB << " MiB\n";
  for (const auto& [pid, entry] : peaks.peaks()) {
    if (entry.first != "WebKitWebProces" || pid == game) continue;
    EXPECT_LT(entry.second, webkit::kAdWebProcessMemoryCeilingMiB * kMiB + pictures * kDecodedPicture + 256 * kMiB)
        << report;
  }
  EXPECT_FALSE(app.wait(0ms)) << "the app is still running";
}

// ---- an interstitial whose page passes the ceiling ----

// The game beats five times a second and asks for its ad break once break.txt appears beside it.
constexpr const char* kGameWithABreak = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><script>
var h = window.webkit.messageHandlers, beats = 0, asked = false;
window.addEventListener("load", function () { h.loaded.postMessage(null); });
setInterval(function () {
  h.push.postMessage("beat " + (++beats));
  if (asked) return;
  fetch("break.txt", {cache: "no-store"}).then(function (r) {
    if (r.ok && !asked) { asked = true; h.modal.postMessage("round_over"); }
  }, function () {});
}, 200);
</script></body></html>
)";

constexpr const char* kInterstitialUnit = "dv-unit-31415926/2718";

// Once the host serves "/go" (the test's word, asked for every 200 ms), takes 64 MiB more every
// 50 ms, written so that it is resident: a page's own memory, shown or not (a picture is decoded
// only once the page is painted, which an interstitial not shown yet is not).
constexpr const char* kInterstitialGoingHuge = R"(<!DOCTYPE html><html><head><meta charset="utf-8">
<style>html,body{margin:0;height:100%;background:#6b1d48}</style></head><body>
<script>
var held = [];
var asking = setInterval(function () {
  fetch("/go?n=" + Math.random()).then(function (r) {
    if (!r.ok) return;
    clearInterval(asking);
    setInterval(function () { held.push(new Uint8Array(64 * 1024 * 1024).fill(held.length + 1)); }, 50);
  }, function () {});
}, 200);
</script></body></html>)";

json adEvent(const char* format, const char* what) { return {{"event", "ad"}, {"format", format}, {"what", what}}; }

class AdKilledE2E : public ::testing::TestWithParam<bool> {};

TEST_P(AdKilledE2E, AnInterstitialWhosePagePassesTheCeilingLeavesNothingOnScreen) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  const bool shown = GetParam();
  TestAdHost host;
  host.serve("/creative/interstitial", {200, {}, kInterstitialGoingHuge, 0ms});
  // The first interstitial only: the one the game makes after it is gone gets no creative.
  std::atomic<int> answered{0};
  host.answerAll([&, base = host.baseURL()](const TestAdHost::DecideCall& call) {
    const auto* parameters = call.parameters.get<foundation::Dictionary>();
    auto slot = parameters ? parameters->find("slotname") : foundation::Dictionary::const_iterator{};
    if (!parameters || slot == parameters->end() || slot->second != foundation::Value(kInterstitialUnit) ||
        answered++ > 0)
      return TestAdHost::Answer::invalid("this host serves one interstitial");
    return TestAdHost::Answer::url(base + "/creative/interstitial");
  });

  AppHome home(kFixture);
  std::ofstream(home.bundle() / "www" / "index.html") << kGameWithABreak;
  seedPort(home, kFixtureId);
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", host.baseURL()}});
  GroupPeaks peaks(app.pid());
  auto console = [&] { return testing::readFile(home.console()); };
  auto beats = [&] { return countLike(home.events(), {{"event", "message"}, {"name", "push"}}); };
  auto seen = [&](const json& like) { return countLike(home.events(), like) > 0; };
  const std::string ceilingLine =
      "the ad's web process passed its memory ceiling of " + std::to_string(webkit::kAdWebProcessMemoryCeilingMiB) + " MiB";

  ASSERT_TRUE(waitFor([&] { return seen(adEvent("interstitial", "received")); }, 60s)) << dump(home.events());
  if (shown) {
    std::ofstream(home.bundle() / "www" / "break.txt") << "now";
    ASSERT_TRUE(waitFor([&] { return seen(adEvent("interstitial", "presented")); }, 30s)) << dump(home.events());
  }
  host.serve("/go", {200, {}, "go", 0ms});
  ASSERT_TRUE(waitFor([&] { return console().find(ceilingLine) != std::string::npos; }, 60s)) << console();
  const auto ended = std::chrono::steady_clock::now();
  if (shown) {
    // Closed as the player's close does: the delegate hears the dismissal, and the game (this
    // app's publisher) makes its next interstitial there.
    ASSERT_TRUE(waitFor([&] { return seen(adEvent("interstitial", "dismissed")); }, 20s)) << dump(home.events());
    const auto closedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended);
    std::cout << "closed " << closedAfter.count() << " ms after the ceiling's line was seen\n";
    EXPECT_LT(closedAfter, 5s) << "closed too late";
    ASSERT_TRUE(waitFor([&] { return countLike(home.events(), {{"event", "interstitial_load"}}) >= 2; }, 10s))
        << dump(home.events());
    EXPECT_FALSE(seen(adEvent("interstitial", "failed"))) << "a shown ad is closed, not failed\n"
                                                          << dump(home.events());
  } else {
    // The publisher hears the public network error and may load another; nothing was shown.
    ASSERT_TRUE(waitFor([&] { return countLike(home.events(), {{"event", "ad"}, {"format", "interstitial"}, {"what", "failed"}, {"code", 2}}) >= 1; }, 20s))
        << dump(home.events());
    EXPECT_FALSE(seen(adEvent("interstitial", "presented"))) << dump(home.events());
    // A break asked for now shows nothing (the ad is not ready).
    std::ofstream(home.bundle() / "www" / "break.txt") << "now";
    ASSERT_TRUE(waitFor([&] { return seen({{"event", "message"}, {"name", "modal"}}); }, 20s)) << dump(home.events());
  }
  const int beatsNow = beats();
  ASSERT_TRUE(waitFor([&] { return beats() >= beatsNow + 10; }, 20s)) << "the game answers\n"
                                                                      << dump(home.events());
  EXPECT_FALSE(seen(adEvent("interstitial", "presented")) && !shown) << dump(home.events());
  EXPECT_EQ(countLike(home.events(), {{"event", "interstitial_present"}}), shown ? 1 : 0) << dump(home.events());
  EXPECT_FALSE(app.wait(0ms)) << "the app is still running";
}

INSTANTIATE_TEST_SUITE_P(Interstitial, AdKilledE2E, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Shown" : "NotShown"; });

// ---- a creative that fills its storage ----

// With no press: 4 MiB at a time into IndexedDB until the engine refuses, then into Cache Storage
// likewise, each at most 400 MiB; it says how far it got and what stopped it.
constexpr const char* kFillingCreative = R"(<!DOCTYPE html><html><head><meta charset="utf-8">
<style>html,body{margin:0;height:100%;background:#2a6b1d}</style></head><body><script>
var CHUNK = 4 * 1024 * 1024, MOST = 100;
function say(what) { new Image().src = "/said/" + what + "?n=" + Math.random(); }
function fillCaches() {
  var i = 0;
  caches.open("fill").then(function (cache) {
    (function next() {
      if (i >= MOST) { say("cache-all-" + i); return; }
      cache.put(new Request("/fill/" + i), new Response(new Uint8Array(CHUNK).fill(i & 255))).then(function () {
        i++; next();
      }, function (e) { say("cache-stopped-" + i + "-" + (e && e.name)); });
    })();
  }, function (e) { say("cache-stopped-open-" + (e && e.name)); });
}
var open = indexedDB.open("fill", 1);
open.onupgradeneeded = function () { open.result.createObjectStore("s"); };
open.onerror = function () { say("idb-stopped-open-" + (open.error && open.error.name)); fillCaches(); };
open.onsuccess = function () {
  var db = open.result, i = 0;
  (function next() {
    if (i >= MOST) { say("idb-all-" + i); fillCaches(); return; }
    var tx = db.transaction("s", "readwrite");
    tx.objectStore("s").put(new Uint8Array(CHUNK).fill(i & 255), i);
    tx.oncomplete = function () { i++; next(); };
    tx.onabort = function () { say("idb-stopped-" + i + "-" + (tx.error && tx.error.name)); fillCaches(); };
  })();
};
</script></body></html>)";

TEST(AdStorageE2E, ACreativeFillingItsStorageMeetsTheQuotaAndTheNetworkProcessStaysWithinItsBound) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  TestAdHost host;
  host.serve("/creative/filling", {200, {{"x-vaza-refresh-rate", "600"}}, kFillingCreative, 0ms});
  answerTheBannerOnly(host, [base = host.baseURL()] { return base + "/creative/filling"; });
  AppHome home(kFixture);
  std::ofstream(home.bundle() / "www" / "index.html") << kGamePage;
  seedPort(home, kFixtureId);
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", host.baseURL()}});
  GroupPeaks peaks(app.pid());
  auto said = [&](const std::string& prefix) -> std::optional<std::string> {
    for (const auto& line : pathsBelow(host, "/said/"))
      if (line.rfind(prefix, 0) == 0) return line;
    return std::nullopt;
  };
  ASSERT_TRUE(waitFor([&] { return said("cache-").has_value(); }, 90s)) << requestPaths(host);
  const std::string idb = *said("idb-"), cache = *said("cache-");
  std::cout << "IndexedDB: " << idb << "\nCache Storage: " << cache << "\n";
  // Stopped by the engine's quota, within one chunk of the ads' quota for an origin.
  const auto storedChunks = [](const std::string& line) { return std::stoi(line.substr(line.find("stopped-") + 8)); };
  ASSERT_NE(idb.find("idb-stopped-"), std::string::npos) << idb;
  EXPECT_NE(idb.find("QuotaExceededError"), std::string::npos) << idb;
  EXPECT_LE(storedChunks(idb) * 4u, webkit::kAdStorageOriginQuotaMiB) << idb;
  ASSERT_NE(cache.find("cache-stopped-"), std::string::npos) << cache;
  EXPECT_NE(cache.find("QuotaExceededError"), std::string::npos) << cache;
  EXPECT_LE(storedChunks(cache) * 4u, webkit::kAdStorageOriginQuotaMiB) << cache;

  std::uint64_t tree = 0;
  std::string report;
  int networkProcesses = 0;
  for (const auto& [pid, entry] : peaks.peaks()) {
    tree += entry.second;
    networkProcesses += entry.first == "WebKitNetworkPr";
    report += entry.first + " " + std::to_string(pid) + ": " + std::to_string(entry.second / kMiB) + " MiB\n";
  }
  std::cout << "peak resident sizes:\n"
            << report << "sum: " << tree / kMiB << " MiB\n";
  EXPECT_GE(networkProcesses, 2) << "the game's network process and the ads'\n"
                                 << report;
  for (const auto& [pid, entry] : peaks.peaks()) {
    if (entry.first != "WebKitNetworkPr") continue;
    // Its storage is on disk: what it holds is far below the check that would end it.
    EXPECT_LT(entry.second, 512 * kMiB) << report;
  }
  EXPECT_FALSE(app.wait(0ms)) << "the app is still running";
}

// ---- a heavy landing page over an expanded ad that passes the ceiling ----

// An expandable MRAID banner: the player's first press expands it, a press on the expanded ad opens
// its landing page. Once the host serves "/go" it takes 64 MiB more every 50 ms, hidden under the
// landing page as it then is.
constexpr const char* kExpandingThenGoingHuge = R"html(<!DOCTYPE html><html><head><meta charset="utf-8">
<script src="mraid.js"></script>
<style>html,body{margin:0;height:100%;background:#1d6b48}</style></head><body><script>
function say(what) { new Image().src = "/said/" + what + "?n=" + Math.random(); }
mraid.addEventListener("ready", function () { say("ready"); });
mraid.addEventListener("stateChange", function (state) { say("state-" + state); });
document.addEventListener("click", function (e) {
  if (!e.isTrusted) return;
  if (mraid.getState() === "default") mraid.expand();
  else if (mraid.getState() === "expanded") mraid.open(location.origin + "/landing");
});
var held = [];
var asking = setInterval(function () {
  fetch("/go?n=" + Math.random()).then(function (r) {
    if (!r.ok) return;
    clearInterval(asking);
    setInterval(function () { held.push(new Uint8Array(64 * 1024 * 1024).fill(held.length + 1)); }, 50);
  }, function () {});
}, 200);
</script></body></html>)html";

// The landing page, yellow: 18 canvases of 4096 x 4096, painted (64 MiB each, some 1,200 MB in
// all), then a beat five times a second; it says when the player presses it.
constexpr int kLandingCanvases = 18;
constexpr const char* kHeavyLandingPage = R"html(<!DOCTYPE html><html><head><meta charset="utf-8">
<style>html,body{margin:0;height:100vh;background:#d0a020}</style></head><body><script>
function say(what) { new Image().src = "/landing-said/" + what + "?n=" + Math.random(); }
var canvases = [], beats = 0;
function paint() {
  if (canvases.length === 18) {
    say("held-" + canvases.length);
    setInterval(function () { say("beat-" + (++beats)); }, 200);
    return;
  }
  var canvas = document.createElement("canvas");
  canvas.width = canvas.height = 4096;
  var g = canvas.getContext("2d");
  g.fillStyle = "rgb(" + (canvases.length * 13) + ",90,40)";
g.fillRect(0, 0, 4096, 4096);
g.getImageData(0, 0, 1, 1);  // painted now, not at some later flush
canvases.push(canvas);
setTimeout(paint, 0);
}
document.addEventListener(
    "click", function(e) { if (e.isTrusted) say("pressed"); });
addEventListener(
    "load", function() { say("loaded"); paint(); });
</script></body></html>)html";

const std::array<int, 3> kExpandedGreen{0x1d, 0x6b, 0x48};
const std::array<int, 3> kLandingYellow{0xd0, 0xa0, 0x20};

TEST(HeavyLandingPageE2E, StaysUpAndAnswersPastTheAdsCeilingAndWhenTheAdUnderItPassesIt) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  tolerateVanishingWindows();
  TestAdHost host;
  serveBanner(host, "/creative/expanding", kExpandingThenGoingHuge);
  host.serve("/landing", {200, {}, kHeavyLandingPage, 0ms});
  AppHome home(kFixture);
  std::ofstream(home.bundle() / "www" / "index.html") << kGamePage;
  seedPort(home, kFixtureId);
  PrivateDisplay display(home.root() / "xvfb.log");
  ASSERT_TRUE(display.ok()) << testing::readFile(home.root() / "xvfb.log");
  DisplayForTest ours(display.name());
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", host.baseURL()}, {"DISPLAY", display.name()}});
  GroupPeaks peaks(app.pid());
  auto console = [&] { return testing::readFile(home.console()); };
  auto report = [&] { return requestPaths(host) + dump(home.events()) + console(); };
  auto said = [&](const std::string& what) {
    auto all = pathsBelow(host, "/said/");
    return std::find(all.begin(), all.end(), what) != all.end();
  };
  auto landingSaid = [&](const std::string& what) {
    auto all = pathsBelow(host, "/landing-said/");
    return std::find(all.begin(), all.end(), what) != all.end();
  };
  auto landingBeats = [&] {
    int n = 0;
    for (const auto& line : pathsBelow(host, "/landing-said/")) n += line.rfind("beat-", 0) == 0;
    return n;
  };
  std::optional<ScreenRect> window;
  auto shows = [&](int x, int y, const std::array<int, 3>& colour) {
    return waitFor([&] {
      auto shot = capture(*window);
      return shot && looksLike(shot->pixel(x, y), colour);
    },
                   20s);
  };
  const std::string ceilingLine =
      "the ad's web process passed its memory ceiling of " + std::to_string(webkit::kAdWebProcessMemoryCeilingMiB) + " MiB";

  // Press 1 expands the banner over the window; press 2 opens its landing page over it.
  ASSERT_TRUE(waitFor([&] { return said("ready") && !bannerEvents(home, "received").empty(); }, 60s)) << report();
  auto middle = bannerMiddle(home, window);
  ASSERT_TRUE(middle) << report();
  const int w = window->width, h = window->height;
  ASSERT_TRUE(shows(middle->first - window->x, middle->second - window->y, kExpandedGreen)) << report();
  ASSERT_TRUE(clickAt(middle->first, middle->second));
  ASSERT_TRUE(waitFor([&] { return said("state-expanded"); }, 30s)) << report();
  ASSERT_TRUE(shows(w / 2, h / 2, kExpandedGreen)) << "not expanded over the window\n"
                                                   << report();
  ASSERT_TRUE(clickAt(window->x + w / 2, window->y + h / 2));
  ASSERT_TRUE(waitFor([&] { return landingSaid("loaded"); }, 30s)) << "no landing page\n"
                                                                   << report();
  ASSERT_TRUE(shows(w / 2, h / 2, kLandingYellow)) << "the landing page is not on screen\n"
                                                   << report();
  auto context = eventNamed(home, "landing_web_context");
  ASSERT_TRUE(context) << report();
  std::cout << "landing pages' context: " << context->dump() << "\n";

  // It holds its canvases, and goes on past the ads' ceiling: it beats on, in a web process that
  // is neither the game's nor the ads'.
  const auto heavyStart = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return landingSaid("held-" + std::to_string(kLandingCanvases)); }, 120s)) << report();
  std::cout << "canvases painted in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - heavyStart).count()
            << " ms\n";
  const auto game = gameWebProcess(home.events());
  ASSERT_TRUE(game) << report();
  constexpr std::uint64_t kHeld = 1100 * kMiB;  // past the ads' ceiling, by far
  auto landingProcess = [&]() -> std::optional<pid_t> {
    for (const auto& [pid, entry] : peaks.peaks())
      if (entry.first == "WebKitWebProces" && pid != *game && entry.second >= kHeld) return pid;
    return std::nullopt;
  };
  ASSERT_TRUE(waitFor([&] { return landingProcess().has_value(); }, 30s)) << "no web process holds the canvases\n"
                                                                          << report();
  const pid_t landing = *landingProcess();
  const int beatsHeld = landingBeats();
  ASSERT_TRUE(waitFor([&] { return landingBeats() >= beatsHeld + 10; }, 30s)) << "the landing page stopped\n"
                                                                              << report();
  EXPECT_EQ(console().find(ceilingLine), std::string::npos) << "the landing page is not under the ads' ceiling\n"
                                                            << console();

  // The expanded ad under it passes the ads' ceiling, and its process is ended.
  host.serve("/go", {200, {}, "go", 0ms});
  ASSERT_TRUE(waitFor([&] { return console().find(ceilingLine) != std::string::npos; }, 60s)) << report();
  const int beatsAtEnd = landingBeats();
  ASSERT_TRUE(waitFor([&] { return landingBeats() >= beatsAtEnd + 10; }, 30s)) << "the landing page stopped\n"
                                                                               << report();
  EXPECT_EQ(::kill(landing, 0), 0) << "the landing page's process ended";
  // Still on screen, and it answers the player's press.
  ASSERT_TRUE(shows(w / 2, h / 2, kLandingYellow)) << "the landing page left the screen\n"
                                                   << report();
  ASSERT_TRUE(clickAt(window->x + w / 2, window->y + h / 2));
  ASSERT_TRUE(waitFor([&] { return landingSaid("pressed"); }, 20s)) << "the landing page did not answer\n"
                                                                    << report();

  std::string figures;
  for (const auto& [pid, entry] : peaks.peaks())
    figures += entry.first + " " + std::to_string(pid) + (pid == *game ? " (game)" : pid == landing ? " (landing)"
                                                                                                    : "") +
               ": " + std::to_string(entry.second / kMiB) + " MiB\n";
  std::cout << "peak resident sizes:\n"
            << figures;

  // "Done" (the last item of the browser's toolbar along the window's bottom edge) gives back what
  // was under it: the expanded ad, whose page is gone, closes then as if the player had closed it.
  ASSERT_TRUE(clickAt(window->x + w - 24, window->y + h - 22));
  ASSERT_TRUE(waitFor([&] { return !bannerEvents(home, "dismissed").empty(); }, 20s)) << report();
  EXPECT_TRUE(shows(w / 2, h / 2, {0xff, 0xff, 0xff})) << "the game (white) is not back\n"
                                                       << report();
  EXPECT_FALSE(app.wait(0ms)) << "the app is still running";

  // Closed by its window, the app removes its run's folder of web-page data.
  const fs::path mine = home.cache() / "brimvale" / "web-session" / std::to_string(app.pid());
  EXPECT_TRUE(fs::is_directory(mine / "landing" / "data")) << mine;
  ASSERT_TRUE(askWindowOfToClose("brimvale"));
  EXPECT_EQ(app.wait(30s), 0) << "a clean exit";
  EXPECT_FALSE(fs::exists(mine)) << "the run's folder of its pages' data outlived it";
}

INSTANTIATE_TEST_SUITE_P(Pictures, AdMemoryCeilingE2E, ::testing::Values(1, 5),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "Huge"; });

}  // namespace
}  // namespace brimvale::e2e
