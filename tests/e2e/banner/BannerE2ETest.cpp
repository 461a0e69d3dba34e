// The strip banner of the real app against a scriptable ad host: what its request carries, the
// creative it renders, the impression and refresh (a playing clip stops with its ad), a failing
// host, a mediated banner served by the built-in HTML adapter, a real pointer click, clips whose
// stream is larger than their container says, and clips that behave played, paused and sought.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "e2e/BannerRuns.h"
#include "e2e/PrivateDisplay.h"
#include "support/Files.h"
#include "support/adhost/TestAdHost.h"
#include "support/media/TestClip.h"
#include "support/Memory.h"

namespace brimvale::e2e {
namespace {

using nlohmann::json;
using testing::TestAdHost;
using namespace std::chrono_literals;

// A 320x50 creative that is one link to `landing` and asks the host for `loadedPath` once its
// page has loaded.
std::string creativeHTML(const std::string& host, const std::string& loadedPath, const std::string& landing) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>html,body{margin:0;height:100%}"
         "a{display:block;width:100%;height:100%;background:#263e75}</style></head><body>"
         "<a href=\"" +
         landing +
         "\">ad</a><script>addEventListener('load', function () {"
         "new Image().src = '" +
         host + loadedPath + "'; });</script></body></html>";
}

// Serves creative `n` at /creative/N with an impression and a click URL of its own.
void serveCreative(TestAdHost& host, int n, const std::string& refresh, const std::string& landing) {
  std::string id = std::to_string(n);
  TestAdHost::Reply reply;
  reply.headers = {{"x-vaza-refresh-rate", refresh},
                   {"x-vaza-tracking-urls", host.baseURL() + "/track/impression/" + id},
                   {"x-vaza-click-tracking-urls", host.baseURL() + "/track/click/" + id}};
  reply.body = creativeHTML(host.baseURL(), "/loaded/" + id, landing);
  host.serve("/creative/" + id, reply);
}

// Each banner request gets the next creative.
void answerWithCreativesInTurn(TestAdHost& host) {
  auto next = std::make_shared<std::atomic<int>>(0);
  answerTheBannerOnly(host, [next, base = host.baseURL()] { return base + "/creative/" + std::to_string(++*next); });
}

TEST(BannerE2E, TheBannerRendersCountsOneImpressionPerAdAndRefreshes) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  TestAdHost host;
  answerWithCreativesInTurn(host);
  serveCreative(host, 1, "2", host.baseURL() + "/landing");
  serveCreative(host, 2, "60", host.baseURL() + "/landing");
  AppHome home(kDemo);
  seedPort(home);
  PrivateDisplay display(home.root() / "xvfb.log");
  ASSERT_TRUE(display.ok()) << testing::readFile(home.root() / "xvfb.log");
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", host.baseURL()}, {"DISPLAY", display.name()}});

  ASSERT_TRUE(waitFor([&] { return !bannerEvents(home, "received").empty() || !bannerEvents(home, "failed").empty(); }))
      << dump(home.events());
  // Another window takes the keyboard, deliberately, as soon as the first banner is there: the
  // app stays active, since its window is still shown.
  FocusedWindow other(display.name());
  ASSERT_TRUE(other.ok()) << "the test's own window did not get the focus";
  if (bannerEvents(home, "request").size() > 1) std::printf("the refresh came before the focus moved\n");
  ASSERT_TRUE(bannerEvents(home, "failed").empty()) << dump(home.events());
  EXPECT_EQ(bannerEvents(home, "received")[0]["unit"], kBannerUnit);

  // The request the core page got for the banner.
  auto calls = host.decideCalls();
  auto banner = std::find_if(calls.begin(), calls.end(), [](const TestAdHost::DecideCall& c) {
    return c.parameters.get<foundation::Dictionary>() &&
           c.parameters.get<foundation::Dictionary>()->contains("slotname") &&
           c.parameters.get<foundation::Dictionary>()->at("slotname") == foundation::Value(kBannerUnit);
  });
  ASSERT_NE(banner, calls.end()) << "no decide call for the banner unit";
  EXPECT_EQ(banner->call, "VAZA_getAd");
  const auto& parameters = *banner->parameters.get<foundation::Dictionary>();
  for (const char* key : {"js", "request_id", "ad_frame", "ad_bounds", "strip_w", "strip_h", "u_w", "u_h",
                          "view_hierarchy", "quality_signals", "_request_object_properties"})
    EXPECT_TRUE(parameters.contains(key)) << key;
  if (parameters.contains("js")) {
    EXPECT_EQ(parameters.at("js"), foundation::Value("vaza-lib-ios-3.2.0"));
  }
  if (parameters.contains("ad_frame")) {
    const auto* frame = parameters.at("ad_frame").get<foundation::Dictionary>();
    ASSERT_NE(frame, nullptr);
    for (const char* key : {"x", "y", "w", "h"}) EXPECT_TRUE(frame->contains(key)) << key;
  }

  // The creative was fetched and its page ran; its impression was pinged.
  EXPECT_EQ(host.requestsTo("/creative/1").size(), 1u);
  EXPECT_TRUE(waitFor([&] { return !host.requestsTo("/loaded/1").empty(); }, 10s)) << "the creative's page never loaded";
  EXPECT_TRUE(waitFor([&] { return !host.requestsTo("/track/impression/1").empty(); }, 10s));

  // Two seconds later the banner refreshes to the second creative, although the app lost the
  // keyboard just after the first one came.
  ASSERT_TRUE(waitFor([&] { return bannerEvents(home, "received").size() >= 2 || bannerEvents(home, "failed").size(); }))
      << dump(home.events());
  ASSERT_TRUE(bannerEvents(home, "failed").empty()) << dump(home.events());
  EXPECT_EQ(host.requestsTo("/creative/2").size(), 1u);
  EXPECT_TRUE(waitFor([&] { return !host.requestsTo("/loaded/2").empty(); }, 10s));
  EXPECT_TRUE(waitFor([&] { return !host.requestsTo("/track/impression/2").empty(); }, 10s));
  std::this_thread::sleep_for(500ms);  // room for a wrong second ping to arrive
  EXPECT_EQ(host.requestsTo("/track/impression/1").size(), 1u) << "one impression per ad";
  EXPECT_EQ(host.requestsTo("/track/impression/2").size(), 1u);
  EXPECT_EQ(bannerEvents(home, "impression").size(), 2u) << dump(home.events());
  auto line = [](const char* what) {
    return json{{"event", "ad"}, {"format", "banner"}, {"unit", kBannerUnit}, {"what", what}};
  };
  // The impression is counted as the page finishes; "received" reaches the owner a turn later.
  EXPECT_TRUE(inOrder(home.events(), {line("request"), line("impression"), line("received"), line("request"),
                                      line("impression"), line("received")}))
      << dump(home.events());
  EXPECT_TRUE(host.requestsTo("/track/click/1").empty()) << "no click happened";
  // The app became active as its window showed, stayed so, and never held the refresh back.
  std::vector<std::string> states;
  for (const auto& e : home.events())
    if (e["event"] == "app_state") states.push_back(e["state"]);
  EXPECT_EQ(states, std::vector<std::string>{"active"}) << dump(home.events());
  EXPECT_TRUE(bannerEvents(home, "refresh_paused").empty()) << dump(home.events());
}

// A host that fails the banner: its failure reaches the trace with the public error code, and
// the game goes on.
TEST(BannerE2E, AFailingHostFailsTheBannerButNotTheGame) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  struct Case {
    const char* name;
    const char* path;
    int status;
    int code;  // the public error
  };
  for (const Case& c : {Case{"the decide endpoint answers 500", "/vzs/decide", 500, 0},
                        Case{"the creative answers 503", "/creative/1", 503, 3}}) {
    SCOPED_TRACE(c.name);
    TestAdHost host;
    answerWithCreativesInTurn(host);
    TestAdHost::Reply failure;
    failure.status = c.status;
    failure.body = "unavailable";
    host.serve(c.path, failure);
    AppHome home(kDemo);
    seedPort(home);
    AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", host.baseURL()}});

    ASSERT_TRUE(waitFor([&] { return !bannerEvents(home, "failed").empty() || !bannerEvents(home, "received").empty(); }))
        << dump(home.events());
    auto failed = bannerEvents(home, "failed");
    ASSERT_FALSE(failed.empty()) << dump(home.events());
    EXPECT_EQ(failed[0]["unit"], kBannerUnit);
    EXPECT_EQ(failed[0]["code"], c.code) << failed[0].dump();
    EXPECT_FALSE(failed[0]["message"].get<std::string>().empty());
    EXPECT_TRUE(bannerEvents(home, "impression").empty());

    // The game still runs: its page answers and it reports itself loaded.
    ASSERT_TRUE(waitFor([&] { return eventNamed(home, "page").has_value(); }));
    EXPECT_EQ(get((*eventNamed(home, "page"))["url"]).status, 200);
    EXPECT_TRUE(waitFor([&] {
      for (const auto& e : home.events())
        if (e["event"] == "message" && e["name"] == "loaded") return true;
      return false;
    })) << dump(home.events());
    EXPECT_FALSE(app.wait(0ms).has_value()) << "the app is still running";
  }
}

// A mediation response for the banner, served by the app's own built-in HTML adapter (the app
// links no other networks): the first network's creative passes back, the second one renders.
// The banner is received, and the impression ping at the host records both networks' exit codes.
TEST(BannerE2E, AMediatedBannerFallsThroughToTheNextNetworkAndIsShown) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  TestAdHost host;
  const std::string base = host.baseURL();
  answerTheBannerOnly(host, [base] { return base + "/mediation"; });
  const std::string passback = base + "/passback/1";
  json response = {
      {"ad_type", "banner"},
      {"qdata", "e2e&q 1"},
      {"settings", {{"ad_network_timeout_millis", 20000}, {"refresh", 600}}},
      {"ad_networks",
       json::array({{{"id", "passes"},
                     {"adapters", json::array({"DVAMAdapterHTML"})},
                     {"data", {{"vztym_html", "<script>location.href = '" + passback + "';</script>"}, {"vztym_passback_url", passback}}}},
                    {{"id", "renders"},
                     {"adapters", json::array({"DVAMAdapterHTML"})},
                     {"data", {{"vztym_html", creativeHTML(base, "/loaded/m", base + "/landing")}}}}})}};
  TestAdHost::Reply mediation;
  mediation.headers = {{"Content-Type", "application/json"}, {"x-vaza-mediation", "1"}};
  mediation.body = response.dump();
  host.serve("/mediation", mediation);
  AppHome home(kDemo);
  seedPort(home);
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", base}});

  ASSERT_TRUE(waitFor([&] { return !bannerEvents(home, "received").empty() || !bannerEvents(home, "failed").empty(); },
                      30s))
      << dump(home.events());
  ASSERT_TRUE(bannerEvents(home, "failed").empty()) << dump(home.events());
  EXPECT_EQ(bannerEvents(home, "received")[0]["unit"], kBannerUnit);
  EXPECT_EQ(host.requestsTo("/mediation").size(), 1u);
  EXPECT_TRUE(waitFor([&] { return !host.requestsTo("/loaded/m").empty(); }, 10s)) << "the second creative never ran";
  EXPECT_TRUE(host.requestsTo("/passback/1").empty()) << "the passback is caught, not followed";

  ASSERT_TRUE(waitFor([&] { return !host.requestsTo("/imp").empty(); }, 10s)) << "no impression ping";
  auto impression = host.requestsTo("/imp")[0];
  std::map<std::string, std::string> query(impression.query.begin(), impression.query.end());
  EXPECT_EQ(query["aec"], "1,0") << "no fill from the first network, an ad from the second";
  EXPECT_EQ(query["ad_network_id"], "renders");
  EXPECT_EQ(query["ad_loc"], kBannerUnit);
  EXPECT_EQ(query["qdata"], "e2e&q 1");
  EXPECT_TRUE(host.requestsTo("/nofill").empty());
}

// Runs a command; its standard output, or nothing when it failed.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

TEST(BannerE2E, AClickOnTheBannerOpensItsLandingPage) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  ASSERT_TRUE(run("command -v xdotool >/dev/null")) << "xdotool is missing (scripts/bootstrap installs it)";
  TestAdHost host;
  answerWithCreativesInTurn(host);
  std::string landing = host.baseURL() + "/landing?from=banner";
  serveCreative(host, 1, "60", landing);
  AppHome home(kDemo);
  seedPort(home);
  // A stand-in desktop browser: the app's "open this URL" lands in a file.
  fs::path opened = installDesktopRecorder(home, {"x-scheme-handler/http", "x-scheme-handler/https"});
  PrivateDisplay display(home.root() / "xvfb.log");
  ASSERT_TRUE(display.ok()) << testing::readFile(home.root() / "xvfb.log");
  const std::string xdotool = "DISPLAY=" + display.name() + " xdotool ";
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", host.baseURL()}, {"DISPLAY", display.name()}});

  ASSERT_TRUE(waitFor([&] { return !bannerEvents(home, "received").empty() && eventNamed(home, "banner"); }))
      << dump(home.events());
  ASSERT_TRUE(waitFor([&] { return !host.requestsTo("/loaded/1").empty(); }, 10s));
  std::this_thread::sleep_for(300ms);  // a click right after the load is not the user's

  // The banner's middle, in the window's coordinates.
  auto frame = (*eventNamed(home, "banner"))["banner"];
  int x = static_cast<int>(frame["x"].get<double>() + frame["width"].get<double>() / 2);
  int y = static_cast<int>(frame["y"].get<double>() + frame["height"].get<double>() / 2);
  std::optional<std::string> window;
  waitFor([&] {
    window = run(xdotool + "search --onlyvisible --pid " + std::to_string(app.pid()) + " 2>/dev/null | head -n 1");
    return window && !window->empty();
  },
          10s);
  ASSERT_TRUE(window && !window->empty()) << "no window of the app";
  window->erase(window->find_last_not_of("\n") + 1);
  ASSERT_TRUE(run(xdotool + "mousemove --window " + *window + " " + std::to_string(x) + " " + std::to_string(y) +
                  " click 1"));

  ASSERT_TRUE(waitFor([&] { return !bannerEvents(home, "open_url").empty(); }, 10s)) << dump(home.events());
  auto open = bannerEvents(home, "open_url")[0];
  EXPECT_EQ(open["unit"], kBannerUnit);
  EXPECT_EQ(open["url"], landing);
  EXPECT_EQ(open["opened"], true) << "the test browser took it";
  EXPECT_TRUE(waitFor([&] { return testing::readFile(opened) == landing + "\n"; }, 10s)) << testing::readFile(opened);
  EXPECT_TRUE(host.requestsTo("/landing").empty()) << "the ad view itself never follows the click";
  // The click counts once the desktop took the page: the click URL is pinged and traced.
  EXPECT_TRUE(waitFor([&] { return host.requestsTo("/track/click/1").size() == 1; }, 10s));
  EXPECT_TRUE(waitFor([&] { return bannerEvents(home, "click").size() == 1; }, 10s)) << dump(home.events());
}

// Gives the demo app in `home` longer waits for the core page's answers (60 s, usually 10 s) and for
// a creative to render (90 s, usually 15 s): on two loaded cores a behaving banner can take longer.
bool waitLongerOnALoadedMachine(const AppHome& home) {
  foundation::UserDefaults defaults(home.defaultsFile(kDemoId));
  defaults.set("/deviri/ads/core_page_answer_timeout", foundation::Value("60"));
  defaults.set("/deviri/ads/slot_render_timeout", foundation::Value("90"));
  return defaults.synchronize();
}

// A banner creative that plays `clip` natively under its page, and tells the host at
// /video/ID/EVENT each video event it hears; a second creative with no video tells the same.
std::string videoCreativeHTML(const std::string& host, const std::string& id, bool plays,
                              const std::string& clip = "/clip.webm") {
  std::string html = R"html(<!DOCTYPE html><html><head><meta charset="utf-8"><style>
html,body{margin:0;height:100%;background:transparent}</style></head><body><script>
function tell(what) { new Image().src = ")html" +
                     host + "/video/" + id + R"html(/" + what + "?n=" + Math.random(); }
function vmsg(query) {
  var frame = document.createElement("iframe");
  frame.style.display = "none";
  frame.src = "vmsg://video?" + query;
  document.body.appendChild(frame);
}
function VAZA_ReceiveMessage(name, info) {
  if (name !== "onVideoEvent") return;
  tell(info.event);
  if (info.event === "canplaythrough") vmsg("action=play");
}
addEventListener("load", function () { new Image().src = ")html" +
                     host + "/loaded/" + id + R"html("; });
)html";
  if (plays) {
    html += R"html(vmsg("action=new&x=0&y=0&w=320&h=50");
setTimeout(function () { vmsg("action=src&src=" + encodeURIComponent(")html" +
            host + clip + R"html(")); }, 100);
)html";
  }
  return html + "</script></body></html>";
}

// A banner whose clip is playing refreshes: the clip stops with its ad, and the new creative
// hears none of its events (no "timeupdate" after the new ad is received).
TEST(BannerE2E, ARefreshStopsThePreviousCreativesClip) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  testing::TempDir dir;
  std::string clip = testing::makeTestClip(dir.path() / "clip.webm", 1800);  // 60 s
  ASSERT_FALSE(clip.empty());
  TestAdHost host;
  const std::string base = host.baseURL();
  // The first ad refreshes after 20 s, and its refresh is answered only once the first clip plays,
  // so that the refresh finds it playing: the clip may take that long to start on a loaded machine
  // (its decoders' sandbox is found as it asks for one). The answer is held for 8 s at most, within
  // the core page's own 10 s bound on the host's answer.
  auto playing = std::make_shared<std::atomic<bool>>(false);
  auto next = std::make_shared<std::atomic<int>>(0);
  host.answerAll([next, base, playing](const TestAdHost::DecideCall& call) {
    const auto* parameters = call.parameters.get<foundation::Dictionary>();
    auto slot = parameters ? parameters->find("slotname") : foundation::Dictionary::const_iterator{};
    if (!parameters || slot == parameters->end() || slot->second != foundation::Value(kBannerUnit))
      return TestAdHost::Answer::invalid("this host only serves the banner");
    int n = ++*next;
    if (n == 2) {
      for (auto until = std::chrono::steady_clock::now() + 8s; !*playing && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    }
    return TestAdHost::Answer::url(base + "/creative/" + std::to_string(n));
  });
  for (int n : {1, 2}) {
    TestAdHost::Reply reply;
    reply.headers = {{"x-vaza-refresh-rate", n == 1 ? "20" : "600"}};
    reply.body = videoCreativeHTML(base, std::to_string(n), n == 1);
    host.serve("/creative/" + std::to_string(n), reply);
  }
  TestAdHost::Reply video;
  video.headers = {{"Content-Type", "video/webm"}};
  video.body = clip;
  host.serve("/clip.webm", video);
  AppHome home(kDemo);
  seedPort(home);
  // The app waits for the page's answer to the held refresh longer than its usual 10 s: what this
  // test guards is the clip after the refresh, not the load's speed.
  ASSERT_TRUE(waitLongerOnALoadedMachine(home));
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", base}});

  ASSERT_TRUE(waitFor([&] { return !host.requestsTo("/video/1/timeupdate").empty() || !bannerEvents(home, "failed").empty(); }, 120s))
      << dump(home.events());
  ASSERT_TRUE(bannerEvents(home, "failed").empty()) << dump(home.events());
  *playing = true;
  ASSERT_TRUE(waitFor([&] {
    return (bannerEvents(home, "received").size() >= 2 && !host.requestsTo("/loaded/2").empty()) ||
           !bannerEvents(home, "failed").empty();
  },
                      120s))
      << dump(home.events());
  ASSERT_TRUE(bannerEvents(home, "failed").empty()) << dump(home.events());
  // A clip still playing would tell the new page its time four times a second.
  std::this_thread::sleep_for(2s);
  for (const auto& r : host.requests()) EXPECT_NE(r.path.rfind("/video/2/", 0), 0u) << r.path;
  EXPECT_EQ(host.requestsTo("/creative/1").size(), 1u);
}

// A banner creative that plays `clip` and then, once it has ended or failed, `next`; it tells
// the host each event at /video/first/EVENT and /video/next/EVENT. A player sends
// "canplaythrough" once, for its first ready item, so the creative plays the next clip as soon as
// it sets it (a player paused at the end stays paused on a new item).
std::string twoClipCreativeHTML(const std::string& host, const std::string& clip, const std::string& next) {
  return R"html(<!DOCTYPE html><html><head><meta charset="utf-8"><style>
html,body{margin:0;height:100%;background:transparent}</style></head><body><script>
var which = "first";
function tell(what) { new Image().src = ")html" +
         host + R"html(/video/" + which + "/" + what + "?n=" + Math.random(); }
function vmsg(query) {
  var frame = document.createElement("iframe");
  frame.style.display = "none";
  frame.src = "vmsg://video?" + query;
  document.body.appendChild(frame);
}
function VAZA_ReceiveMessage(name, info) {
  if (name !== "onVideoEvent") return;
  tell(info.event);
  if (info.event === "canplaythrough") vmsg("action=play");
  if (which === "first" && (info.event === "ended" || info.event === "error")) {
    which = "next";
    vmsg("action=src&src=" + encodeURIComponent(")html" +
         host + next + R"html("));
    vmsg("action=play");
  }
}
vmsg("action=new&x=0&y=0&w=320&h=50");
setTimeout(function () { vmsg("action=src&src=" + encodeURIComponent(")html" +
         host + clip + R"html(")); }, 100);
</script></body></html>)html";
}

// A banner plays, with no press, clips whose headers tell a different story from what their
// decoders make of them: a VP9 stream coded 8192 x 8192 whose frame headers say "render at 640 x
// 360", an H.264 sequence parameter set that readers take two ways, a 4:4:4 10-bit clip with many
// reference frames, an MP4 whose container says 640 x 360 over an 8192 x 8192 stream (and the
// like in WebM, and a stream that grows midway). They are decoded in the app's decoder process:
// each plays or fails with one line and the "error" event, the clip after it plays, and the app's
// own peak memory stays within 100 MiB of its peak with a true 640 x 360 clip.
TEST(BannerE2E, AClipIsJudgedByTheSizeItsStreamDecodesTo) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  testing::TempDir dir;
  const std::string h264 = testing::gunzipFile(testing::committedClip(/*webm=*/false));
  const std::string vp9 = testing::gunzipFile(testing::committedClip(/*webm=*/true));
  const std::string small = testing::makeClip(dir.path() / "small.mp4",
                                              "videotestsrc num-buffers=15 pattern=black ! video/x-raw,width=640,height=360,"
                                              "framerate=30/1 ! x264enc speed-preset=ultrafast ! mp4mux faststart=true");
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"640x360.mp4", small},
      {"renders-640x360.webm", testing::vp9ClipRenderingAt(dir.path() / "renders.webm", vp9, 640, 360)},
      {"sps-read-two-ways.mp4",
       testing::h264ClipWithSequence(dir.path() / "sps.mp4", std::string("\x67\x86\x00\x33\xf3\x40\x10\x00\x02\x00\xc4", 11))},
      {"many-references-444.mp4", testing::gunzipFile(testing::committedManyReferenceClip())},
      {"claims-640x360.mp4", testing::remuxClaimingSize(dir.path() / "claims.mp4", h264, false, 640, 360)},
      {"claims-640x360.webm", testing::remuxClaimingSize(dir.path() / "claims.webm", vp9, true, 640, 360)},
      {"grows-midway.mp4", testing::h264ClipGrowingMidway(dir.path() / "grows.mp4", h264)},
  };
  // One app per row, all at once: each process's peak is its own.
  struct Run {
    TestAdHost host;
    AppHome home{kDemo};
    std::unique_ptr<AppProcess> app;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& [name, clip] : rows) {
    ASSERT_GT(clip.size(), 100u) << name;
    auto& run = *runs.emplace_back(std::make_unique<Run>());
    const std::string base = run.host.baseURL();
    serveBanner(run.host, "/creative/1", twoClipCreativeHTML(base, "/" + name, "/next.mp4"));
    TestAdHost::Reply video;
    video.headers = {{"Content-Type", name.ends_with(".webm") ? "video/webm" : "video/mp4"}};
    video.body = clip;
    run.host.serve("/" + name, video);
    TestAdHost::Reply next;
    next.headers = {{"Content-Type", "video/mp4"}};
    next.body = small;
    run.host.serve("/next.mp4", next);
    seedPort(run.home);
    // Seven apps start at once: what this test guards is each clip's verdict, not the load's speed.
    ASSERT_TRUE(waitLongerOnALoadedMachine(run.home));
    run.app = std::make_unique<AppProcess>(kBinary, run.home, std::map<std::string, std::string>{{"BRIMVALE_AD_SERVER_URL", base}});
  }
  std::vector<std::uint64_t> peaks;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].first);
    auto& run = *runs[i];
    ASSERT_TRUE(waitFor([&] { return !run.host.requestsTo("/video/next/ended").empty(); }, 90s))
        << requestPaths(run.host) << run.home.report();
    const bool ended = !run.host.requestsTo("/video/first/ended").empty();
    const bool failed = !run.host.requestsTo("/video/first/error").empty();
    EXPECT_NE(ended, failed) << requestPaths(run.host);
    EXPECT_TRUE(run.host.requestsTo("/video/next/error").empty()) << requestPaths(run.host);
    const auto peak = testing::peakResidentBytes(run.app->pid());
    ASSERT_TRUE(peak) << "the app's peak memory cannot be read";
    peaks.push_back(*peak);
    // A clip that fails says why in one line; one that plays says nothing.
    std::istringstream console(testing::readFile(run.home.console()));
    std::vector<std::string> mediaLines;
    for (std::string line; std::getline(console, line);) {
      if (line.find("media: ") != std::string::npos) mediaLines.push_back(line);
    }
    EXPECT_EQ(mediaLines.size(), failed ? 1u : 0u) << run.home.report();
    if (i == 0) {
      EXPECT_TRUE(ended) << "the true 640 x 360 clip plays";
    }
    std::cout << rows[i].first << (failed ? " failed (" + (mediaLines.empty() ? "" : mediaLines.front()) + ")" : " played")
              << "; the app's peak resident memory " << *peak / (1024 * 1024) << " MiB\n";
    EXPECT_LE(*peak, peaks.front() + 100u * 1024 * 1024)
        << "the app's peak is " << *peak / (1024 * 1024) << " MiB, with the true 640 x 360 clip " << peaks.front() / (1024 * 1024)
        << " MiB";
  }
}

// A banner creative that plays `clip` (or, with `precache`, the copy of it the app precached),
// pauses it at its first time update, seeks to `seekTo` seconds and plays it to its end. It tells
// the host each video event at /video/EVENT?i=ORDER&t=TIME (the pictures' requests may arrive in
// any order) and the clip's size at canplaythrough.
std::string playSeekPauseCreativeHTML(const std::string& host, const std::string& clip, bool precache, double seekTo) {
  return R"html(<!DOCTYPE html><html><head><meta charset="utf-8"><style>
html,body{margin:0;height:100%;background:transparent}</style></head><body><script>
var told = 0, step = "start";
function tell(what, time) { new Image().src = ")html" +
         host + R"html(/video/" + what + "?i=" + (++told) + "&t=" + (time || "") + "&n=" + Math.random(); }
function vmsg(name, query) {
  var frame = document.createElement("iframe");
  frame.style.display = "none";
  frame.src = "vmsg://" + name + "?" + query;
  document.body.appendChild(frame);
}
function VAZA_ReceiveMessage(name, info) {
  if (name === "onPrecacheEvent" && info.event === "precacheComplete") {
    tell("precached");
    vmsg("video", "action=src&src=" + encodeURIComponent(info.cachedSrc));
  }
  if (name !== "onVideoEvent") return;
  if (info.event === "canplaythrough") {
    tell("canplaythrough", info.videoWidth + "x" + info.videoHeight);
    vmsg("video", "action=play");
  } else if (info.event === "timeupdate") {
    tell("timeupdate", info.time);
    if (step === "start") { step = "pausing"; vmsg("video", "action=pause"); }
  } else if (info.event === "pause" && step === "pausing") {
    step = "sought";
    tell("pause");
    vmsg("video", "action=currentTime&time=)html" +
         std::to_string(seekTo) + R"html(");
    vmsg("video", "action=play");
  } else {
    tell(info.event);
  }
}
vmsg("video", "action=new&x=0&y=0&w=320&h=50");
var clip = ")html" +
         host + clip + R"html(";
setTimeout(function () {
  if ()html" +
         (precache ? "true" : "false") + R"html() vmsg("precache", "src=" + encodeURIComponent(clip));
  else vmsg("video", "action=src&src=" + encodeURIComponent(clip));
}, 100);
</script></body></html>)html";
}

// What the creative above told, in the order it told it: the event and its time; empty while a
// request told earlier than the last one that arrived has not arrived yet.
std::vector<std::pair<std::string, std::string>> toldVideoEvents(const TestAdHost& host) {
  std::map<int, std::pair<std::string, std::string>> byOrder;
  for (const auto& request : host.requests()) {
    if (!request.path.starts_with("/video/")) continue;
    int order = 0;
    std::string time;
    for (const auto& [key, value] : request.query) {
      if (key == "i") order = std::atoi(value.c_str());
      if (key == "t") time = value;
    }
    byOrder[order] = {request.path.substr(7), time};
  }
  std::vector<std::pair<std::string, std::string>> out;
  if (byOrder.empty() || byOrder.begin()->first != 1 || byOrder.rbegin()->first != int(byOrder.size())) return out;
  for (auto& [order, event] : byOrder) out.push_back(event);
  return out;
}

// Clips that behave play in the whole app with sound: a 1280 x 720 H.264 clip with AAC sound and
// a 640 x 360 VP9 clip with Opus sound from the ad host (smaller: encoding and decoding VP9 at
// 1280 x 720 beside a parallel test run took this test past its time), and the H.264 one from the copy the creative
// precached. Each is ready at its own size, pauses, seeks to the time asked (no time between where
// it paused and there is ever reported) and plays to its end, which pauses it, with no console
// line. The machine may have no sound card, so the sound is not heard; but a clip whose sound did
// not flow through the app's pipeline would never end: the pipeline waits for both streams.
TEST(BannerE2E, BehavingClipsPlayPauseSeekAndEnd) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  testing::TempDir dir;
  constexpr double kSeekTo = 4.5;  // of 6 s
  const auto picture = [](const char* size) {
    return "videotestsrc num-buffers=90 pattern=ball ! video/x-raw," + std::string(size) + ",framerate=15/1 ! ";
  };
  const std::string sound = "audiotestsrc num-buffers=60 samplesperbuffer=4800 ! audio/x-raw,rate=48000,channels=2 ! audioconvert ! ";
  const std::string h264 = testing::makeClip(dir.path() / "h264.mp4", picture("width=1280,height=720") + "x264enc speed-preset=ultrafast ! mux. " + sound +
                                                                          "avenc_aac ! mux. mp4mux name=mux faststart=true");
  const std::string vp9 = testing::makeClip(dir.path() / "vp9.webm", picture("width=640,height=360") + "vp9enc deadline=1 cpu-used=8 ! mux. " + sound +
                                                                         "opusenc ! mux. webmmux name=mux");
  struct Row {
    std::string name;
    const std::string& clip;
    bool precache;
    std::string size;
  };
  const std::vector<Row> rows = {
      {"clip.mp4", h264, false, "1280x720"}, {"clip.webm", vp9, false, "640x360"}, {"clip.mp4", h264, true, "1280x720"}};
  struct Run {
    TestAdHost host;
    AppHome home{kDemo};
    std::unique_ptr<AppProcess> app;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& row : rows) {
    ASSERT_GT(row.clip.size(), 10000u) << row.name;
    auto& run = *runs.emplace_back(std::make_unique<Run>());
    const std::string base = run.host.baseURL();
    serveBanner(run.host, "/creative/1", playSeekPauseCreativeHTML(base, "/" + row.name, row.precache, kSeekTo));
    TestAdHost::Reply video;
    video.headers = {{"Content-Type", row.name.ends_with(".webm") ? "video/webm" : "video/mp4"}};
    video.body = row.clip;
    run.host.serve("/" + row.name, video);
    seedPort(run.home);
    run.app = std::make_unique<AppProcess>(kBinary, run.home, std::map<std::string, std::string>{{"BRIMVALE_AD_SERVER_URL", base}});
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name + (rows[i].precache ? " precached" : ""));
    auto& run = *runs[i];
    ASSERT_TRUE(waitFor([&] { return !run.host.requestsTo("/video/ended").empty(); }, 90s))
        << requestPaths(run.host) << run.home.report();
    // Requests told before the end may still be on their way.
    std::vector<std::pair<std::string, std::string>> events;
    waitFor([&] {
      events = toldVideoEvents(run.host);
      return events.size() >= 2 && events.back().first == "pause" && events[events.size() - 2].first == "ended";
    },
            10s);
    std::string seen;
    for (const auto& [event, time] : events) seen += " " + event + (time.empty() ? "" : "@" + time);
    SCOPED_TRACE("told:" + seen);
    if (rows[i].precache) {
      EXPECT_EQ(run.host.requestsTo("/" + rows[i].name).size(), 1u) << "played from the copy";
      EXPECT_FALSE(run.host.requestsTo("/video/precached").empty());
    }
    ASSERT_FALSE(events.empty()) << requestPaths(run.host);
    const auto ready = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.first == "canplaythrough"; });
    ASSERT_NE(ready, events.end());
    EXPECT_EQ(ready->second, rows[i].size);
    EXPECT_TRUE(run.host.requestsTo("/video/error").empty());
    // The time where it paused, and every time reported after it: none between there and the seek.
    const auto paused = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.first == "pause"; });
    ASSERT_NE(paused, events.end());
    double pausedAt = 0;
    for (auto it = events.begin(); it != paused; ++it)
      if (it->first == "timeupdate") pausedAt = std::max(pausedAt, std::atof(it->second.c_str()));
    ASSERT_LT(pausedAt, kSeekTo - 1) << "paused too late to show the seek";
    bool reachedSeek = false;
    for (auto it = paused; it != events.end(); ++it) {
      if (it->first != "timeupdate") continue;
      const double time = std::atof(it->second.c_str());
      EXPECT_TRUE(time <= pausedAt + 0.5 || time >= kSeekTo - 0.05) << time;
      reachedSeek = reachedSeek || time >= kSeekTo - 0.05;
    }
    EXPECT_TRUE(reachedSeek);
    // The end, then the pause it brings.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].first, "ended");
    EXPECT_EQ(events.back().first, "pause");
    const std::string console = testing::readFile(run.home.console());
    EXPECT_EQ(console.find("media: "), std::string::npos) << console;
    EXPECT_TRUE(saysItsDecodersSandboxOnce(console)) << console;
  }
}

}  // namespace
}  // namespace brimvale::e2e
