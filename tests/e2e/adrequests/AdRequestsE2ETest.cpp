// A hostile ad host and creative in the real app. The creative asks for thousands of "mraid.js"
// scripts at a server that never answers (and writes the app's own script scheme itself); the ad
// host has the core page fetch a loopback service that is not the ad host. The app holds only a
// few connections to the silent server at once (its open descriptors stay bounded), nothing
// written on its scheme is fetched, and the loopback service is never reached.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "e2e/BannerRuns.h"
#include "support/LoopbackHttpServer.h"
#include "support/SilentServer.h"

namespace brimvale::e2e {
namespace {

using testing::SilentServer;
using testing::TestAdHost;
using namespace std::chrono_literals;

std::string floodingCreative(const std::string& host, const std::string& silent, const std::string& other) {
  return R"html(<!DOCTYPE html><html><head><meta charset="utf-8">
<style>html,body{margin:0;height:100%;background:#224466;color:#fff;font:bold 16px sans-serif}</style>
</head><body>many scripts<script>
var failed = 0;
function say(what) { new Image().src = ")html" +
         host + R"html(/floodlog/" + what + "?n=" + Math.random(); }
for (var i = 0; i < 3000; i++) {
  var s = document.createElement("script");
  s.onerror = function () { failed++; };
  s.src = ")html" +
         silent + R"html(/n" + i + "/mraid.js";
  document.head.appendChild(s);
}
// The app's own scheme, written by the page.
var forged = document.createElement("script");
forged.src = "brimvale-mraid://script?url=" + encodeURIComponent(")html" +
         other + R"html(/forged") + "&page=1";
document.head.appendChild(forged);
say("started");
// All but the page's share fail at once; the count is told when they have, or after 20 s.
var waited = 0;
var timer = setInterval(function () {
  waited += 100;
  if (failed < 2990 && waited < 20000) return;
  clearInterval(timer);
  say("failed-" + (failed >= 2990 ? "most" : failed));
}, 100);
</script></body></html>)html";
}

std::size_t openDescriptors(pid_t pid) {
  std::error_code error;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != fs::directory_iterator(); it.increment(error))
    ++n;
  return n;
}

TEST(AdRequestsE2E, ThousandsOfScriptRequestsHoldFewConnectionsAndTheCorePageReachesNoOtherLoopbackService) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  SilentServer silent;
  brimvale::testing::LoopbackHttpServer other;
  TestAdHost host;
  const std::string base = host.baseURL();
  testing::TestAdHost::Reply creative;
  creative.headers = {{"x-vaza-refresh-rate", "600"}};
  creative.body = floodingCreative(base, silent.baseURL(), other.baseURL());
  host.serve("/creative/flood", creative);
  // The banner gets the creative; every other request (the interstitial's) is answered with a
  // fetch the core page asks the app to make, of a loopback service that is not the ad host.
  host.answerAll([&](const TestAdHost::DecideCall& call) {
    const auto* parameters = call.parameters.get<foundation::Dictionary>();
    auto slot = parameters ? parameters->find("slotname") : foundation::Dictionary::const_iterator{};
    if (parameters && slot != parameters->end() && slot->second == foundation::Value(kBannerUnit))
      return TestAdHost::Answer::url(base + "/creative/flood");
    TestAdHost::Answer answer;
    answer.decision = foundation::Dictionary{{"answer", foundation::Value("fetch")},
                                             {"url", foundation::Value(other.baseURL() + "/private")}};
    return answer;
  });
  // Every "mraid.js" is fetched where the page pointed it: no implementation script stands in.
  foundation::Dictionary constants = host.house().constants();
  constants["mraid_disable_redirect"] = "1";
  host.setConstants(constants);

  AppHome home(kDemo);
  seedPort(home);
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", base}});
  ASSERT_TRUE(waitFor([&] { return !pathsBelow(host, "/floodlog/started").empty(); }, 60s))
      << dump(home.events()) << requestPaths(host);
  std::vector<pid_t> apps = processesNamed("brimvale", getpgid(app.pid()));
  ASSERT_EQ(apps.size(), 1u);
  const pid_t pid = apps[0];

  // The descriptors while the page's requests are refused or held.
  std::size_t least = SIZE_MAX, most = 0;
  const auto sampleUntil = Clock::now() + 4s;
  while (Clock::now() < sampleUntil) {
    const std::size_t n = openDescriptors(pid);
    if (n) {
      least = std::min(least, n);
      most = std::max(most, n);
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(waitFor([&] { return !pathsBelow(host, "/floodlog/failed-").empty(); }, 30s));
  std::cout << "app descriptors while the page asked for 3000 scripts: " << least << " to " << most
            << "; connections to the silent server: " << silent.accepted() << " in all, at most "
            << silent.mostHeld() << " at once; page saw " << pathsBelow(host, "/floodlog/failed-")[0]
            << " of them fail at once\n";
  EXPECT_LE(silent.mostHeld(), 4) << "one page's share of script requests at once";
  EXPECT_LT(most, 256u) << "open descriptors of the app";
  EXPECT_EQ(pathsBelow(host, "/floodlog/failed-")[0], "most");

  // The core page's fetch of the other loopback service was refused before anything was sent.
  ASSERT_TRUE(waitFor(
      [&] {
        std::ifstream in(home.console());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("<Deviri> Refused the core page's fetch of " + other.baseURL() +
                         "/private: the address 127.0.0.1 is loopback, and only the ad host may be there.") !=
               std::string::npos;
      },
      30s))
      << "the refusal is logged for the publisher";
  EXPECT_TRUE(other.requests().empty()) << "neither the core page's fetch nor the forged script reached it";
  std::ifstream in(home.console());
  std::string console((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(console.find("<Deviri> Refused a script request of page "), std::string::npos) << "logged once";
  EXPECT_EQ(console.find("<Deviri> Refused a script request of page "),
            console.rfind("<Deviri> Refused a script request of page "))
      << "once per page";
}

}  // namespace
}  // namespace brimvale::e2e
