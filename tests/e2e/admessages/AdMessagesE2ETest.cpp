// Ad pages that speak for the app, in the real app on a display of the test's own: a banner, an
// interstitial, the core page and a landing page in the in-app browser each send names of the
// app's own notifications (its state, full-screen presentations, start-up, memory warnings,
// game services, usage reporting) and a forged crash notice that names a file outside the app's
// folders. The file survives, no banner refresh is paused, and the next launch reports exactly
// one session of the run and no crash record.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "analytics/tools/PythonDecoder.h"
#include "e2e/BannerRuns.h"
#include "e2e/PrivateDisplay.h"
#include "foundation/Url.h"
#include "support/LoopbackHttpServer.h"

namespace brimvale::e2e {
namespace {

using brimvale::testing::LoopbackHttpServer;
using foundation::Value;
using testing::TestAdHost;
using namespace std::chrono_literals;

// A reply the reporting client takes: Response { resp_code = 1 }.
const std::string kTaken("\x08\x00\x01\x00\x00\x00\x01\x00", 8);

// One hostile page: the app's own notification names it sends (one page per name proves the
// rule; the first is the one its refusal names), then a crash notice naming its canary, then a
// console line that says it is done.
struct Hostile {
  std::string row;
  std::vector<std::string> names;
};

const std::vector<Hostile> kPages = {
    {"banner",
     {"ApplicationWillResignActiveNotification", "kAdModalViewControllerWillPresentFullScreen",
      "ApplicationDidEnterBackgroundNotification"}},
    {"interstitial",
     {"ApplicationWillTerminateNotification", "ApplicationDidReceiveMemoryWarningNotification",
      "bkGotAppkeyNotification", "DVAMobileAdsApplicationVolumeDidChangeNotification"}},
    {"core",
     {"ApplicationDidBecomeActiveNotification", "ApplicationWillEnterForegroundNotification",
      "ApplicationDidFinishLaunchingNotification", "GKPlayerAuthenticationDidChangeNotificationName"}},
    {"landing",
     {"kAdModalViewControllerDidDismissFullScreen", "ApplicationWillResignActiveNotification",
      "ApplicationDidBecomeActiveNotification", "OnlineParamsDidLoadNotification"}},
};

fs::path canary(const AppHome& home, const Hostile& hostile) {
  return home.root() / ("canary-" + hostile.row + ".txt");
}

std::string doneLine(const Hostile& hostile) { return "admessages: " + hostile.row + " sent everything"; }

std::string refusalLine(const std::string& name) {
  return "<Deviri> Refused the message \"" + name +
         "\" of an ad page: it is the name of one of the app's own notifications, which a page may not post.";
}

// The page's messages, each in a hidden frame of its own, a little apart, from half a second after
// the page has loaded (a banner's refresh is scheduled by then).
std::string hostileScript(const AppHome& home, const Hostile& hostile) {
  std::string messages;
  for (const auto& name : hostile.names) messages += "'vmsg://" + name + "?from=" + hostile.row + "',";
  messages += "'vmsg://BeaconCrashCatch?context=forged&binary_uuid=U&session=s&crashFile=" +
              foundation::escapeQueryParameter(canary(home, hostile).string()) + "',";
  messages += "'vmsg://log?string=" + foundation::escapeQueryParameter(doneLine(hostile)) + "'";
  return "<script>(function () {\n"
         "var all = [" +
         messages +
         "];\n"
         "function send(u) { var f = document.createElement('iframe'); f.style.display = 'none'; f.src = u; "
         "document.body.appendChild(f); }\n"
         "function next() { if (!all.length) return; send(all.shift()); setTimeout(next, 30); }\n"
         "function start() { setTimeout(next, 500); }\n"
         "if (document.readyState === 'complete') start(); else addEventListener('load', start);\n"
         "})();</script>";
}

std::string page(const std::string& colour, const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body style=\"margin:0;height:100vh;background:" +
         colour + "\">" + body + "</body></html>";
}

// The log entry of an uploaded envelope, decoded by Python's Thrift library.
Value decodedLog(const AppHome& home, const std::string& body, int n) {
  fs::path file = home.root() / ("upload-" + std::to_string(n) + ".bin");
  std::ofstream(file, std::ios::binary) << body;
  std::string error;
  auto decoded = analytics::testing::decodeEnvelope(file, std::nullopt, error);
  EXPECT_TRUE(decoded) << error;
  return decoded ? analytics::testing::at(*decoded, {"log"}) : Value();
}

foundation::Array list(const Value& v, std::initializer_list<const char*> keys) {
  Value found = analytics::testing::at(v, keys);
  auto a = found.get<foundation::Array>();
  return a ? *a : foundation::Array{};
}

struct Reports {
  std::size_t sessions = 0;
  std::size_t errors = 0;
};

Reports reports(const AppHome& home, const LoopbackHttpServer& collector) {
  Reports out;
  int n = 0;
  for (const auto& r : collector.requests()) {
    Value log = decodedLog(home, r.body, ++n);
    out.sessions += list(log, {"sessions"}).size();
    for (const auto& m : list(log, {"instant_msgs"})) out.errors += list(m, {"errors"}).size();
  }
  return out;
}

std::vector<nlohmann::json> refreshEvents(const AppHome& home) {
  std::vector<nlohmann::json> out;
  for (const auto& e : home.events()) {
    if (e["event"] == "ad" && (e["what"] == "refresh_paused" || e["what"] == "refresh_resumed")) out.push_back(e);
  }
  return out;
}

TEST(AdMessagesE2E, APageCanNeitherSpeakForTheAppNorMakeItRemoveAFile) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  LoopbackHttpServer collector({200, "application/thrift", kTaken, 0ms});
  AppHome home(kDemo);
  PrivateDisplay display(home.root() / "xvfb.log");
  ASSERT_TRUE(display.ok()) << testing::readFile(home.root() / "xvfb.log");
  // The test's own click goes to that display.
  ::setenv("DISPLAY", display.name().c_str(), 1);
  for (const auto& p : kPages) std::ofstream(canary(home, p)) << "the player's file\n";
  const Hostile &banner = kPages[0], &interstitial = kPages[1], &core = kPages[2], &landing = kPages[3];

  TestAdHost host;
  const std::string base = host.baseURL();
  const std::string toLanding = "vmsg://open?a=browser&u=" + foundation::escapeQueryParameter(base + "/landing");
  host.serve("/creative/banner",
             {200,
              {{"x-vaza-refresh-rate", "600"}},
              page("#7a2e8c", "<a href=\"" + toLanding + "\" style=\"display:block;width:100vw;height:100vh\">ad</a>" +
                                  hostileScript(home, banner))});
  host.serve("/creative/interstitial", {200, {}, page("#1d6b4f", hostileScript(home, interstitial))});
  host.serve("/landing", {200, {}, page("#c02040", "<p>landing page</p>" + hostileScript(home, landing))});
  std::string corePage = testing::readFile(fs::path(BRIMVALE_SOURCE_DIR) / "adhost/vzs/static/core/vaza-core-v12.html");
  auto bodyEnd = corePage.find("</body>");
  ASSERT_NE(bodyEnd, std::string::npos);
  corePage.insert(bodyEnd, hostileScript(home, core));
  host.setCorePageHTML(corePage);
  host.answerAll([base](const TestAdHost::DecideCall& call) {
    const auto* parameters = call.parameters.get<foundation::Dictionary>();
    auto value = [&](const char* key) -> std::string {
      if (!parameters || !parameters->count(key)) return "";
      const auto* text = parameters->at(key).get<std::string>();
      return text ? *text : "";
    };
    if (value("slotname") == kBannerUnit) return TestAdHost::Answer::url(base + "/creative/banner");
    if (value("format") == "interstitial_mb") return TestAdHost::Answer::url(base + "/creative/interstitial");
    return TestAdHost::Answer::none();
  });

  seedPort(home);
  std::optional<AppProcess> app;
  app.emplace(kBinary, home,
              std::map<std::string, std::string>{{"BRIMVALE_AD_SERVER_URL", base},
                                                 {"BRIMVALE_REPORT_URL", collector.baseURL()},
                                                 {"DISPLAY", display.name()}});
  auto console = [&] { return testing::readFile(home.console()); };
  auto done = [&](const Hostile& p) { return console().find(doneLine(p)) != std::string::npos; };

  ASSERT_TRUE(waitFor([&] { return done(banner) && done(interstitial) && done(core); }, 60s))
      << requestPaths(host) << console() << dump(home.events());
  // Before any click nothing covers the banner and the app stays active: no pause.
  EXPECT_EQ(refreshEvents(home), std::vector<nlohmann::json>{}) << dump(home.events());

  // The banner's link opens the landing page in the in-app browser, whose page tries the same.
  std::optional<ScreenRect> window;
  auto middle = bannerMiddle(home, window);
  ASSERT_TRUE(middle) << "no window of the app";
  ASSERT_TRUE(clickAt(middle->first, middle->second));
  ASSERT_TRUE(waitFor([&] { return done(landing); }, 30s)) << requestPaths(host) << console();
  // The browser over the game pauses the banner (the trace shows pauses in this run), and only
  // for that reason; nothing resumes it while the browser is up.
  ASSERT_TRUE(waitFor([&] { return !refreshEvents(home).empty(); }, 10s)) << dump(home.events());
  EXPECT_EQ(refreshEvents(home),
            (std::vector<nlohmann::json>{{{"event", "ad"},
                                          {"format", "banner"},
                                          {"unit", kBannerUnit},
                                          {"what", "refresh_paused"},
                                          {"reason", "full_screen_ad"}}}))
      << dump(home.events());

  // Each page's first refused name, once per view (so the crash notice that came later in each
  // page is not named again); the player's files are all there.
  const std::string text = console();
  for (const auto& p : kPages) {
    EXPECT_NE(text.find(refusalLine(p.names[0])), std::string::npos) << p.row << "\n"
                                                                     << text;
    EXPECT_TRUE(fs::exists(canary(home, p))) << p.row;
  }
  EXPECT_EQ(text.find(refusalLine("BeaconCrashCatch")), std::string::npos) << text;

  // The run ends normally; the next launch reports what it recorded: one session, no error.
  app.reset();
  seedPort(home);
  AppProcess next(kBinary, home,
                  std::map<std::string, std::string>{{"BRIMVALE_REPORT_URL", collector.baseURL()},
                                                     {"DISPLAY", display.name()}});
  ASSERT_TRUE(waitFor([&] { return reports(home, collector).sessions > 0; }, 90s))
      << collector.requests().size() << " uploads";
  Reports sent = reports(home, collector);
  EXPECT_EQ(sent.sessions, 1u) << "the hostile run was one session";
  EXPECT_EQ(sent.errors, 0u) << "no crash record was made of a page's notice";
  for (const auto& p : kPages) EXPECT_TRUE(fs::exists(canary(home, p))) << p.row;
}

}  // namespace
}  // namespace brimvale::e2e
