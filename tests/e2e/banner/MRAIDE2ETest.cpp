// An MRAID banner in the real app: the creative loads "mraid.js" (answered by the app with the
// ad host's banner script), waits for ready, expands, closes, resizes and closes again, and
// reports every state change to the ad host as a ping the test reads.
#include <gtest/gtest.h>

#include "e2e/DemoApp.h"
#include "support/adhost/TestAdHost.h"

namespace brimvale::e2e {
namespace {

using testing::TestAdHost;
using namespace std::chrono_literals;

constexpr const char* kBannerUnit = "dv-unit-31415926/1618";

std::string mraidCreative(const std::string& host) {
  return R"html(<!DOCTYPE html><html><head><meta charset="utf-8">
<style>html,body{margin:0;height:100%;background:#1d6b48;color:#fff;font:bold 16px sans-serif}
body{display:flex;align-items:center;justify-content:center}</style>
<script>
function say(what) { new Image().src = ")html" + host + R"html(/mraidlog/" + encodeURIComponent(what) + "?n=" + Math.random(); }
window.onerror = function (message) { say("page-error " + message); };
</script>
<script src="mraid.js" onerror="say('script-error')"></script></head><body>MRAID ad<script>
var defaults = 0;
mraid.addEventListener("error", function (message, action) { say("error-" + action); });
mraid.addEventListener("stateChange", function (state) {
  say("state-" + state);
  if (state === "expanded" || state === "resized") setTimeout(function () { mraid.close(); }, 700);
  if (state !== "default") return;
  defaults++;
  if (defaults === 2) {
    mraid.setResizeProperties({width: 300, height: 120, offsetX: 10, offsetY: -70, customClosePosition: "top-right", allowOffscreen: false});
    mraid.resize();
  }
  if (defaults === 3) say("done");
});
mraid.addEventListener("ready", function () {
  say("ready-" + mraid.getPlacementType() + "-" + mraid.getVersion());
  setTimeout(function () { mraid.expand(); }, 300);
});
</script></body></html>)html";
}

std::vector<std::string> mraidLog(TestAdHost& host) {
  std::vector<std::string> out;
  for (const auto& r : host.requests())
    if (r.path.rfind("/mraidlog/", 0) == 0) out.push_back(r.path.substr(10));
  return out;
}

std::string requestPaths(TestAdHost& host) {
  std::string out = "requests to the host:";
  for (const auto& r : host.requests()) out += " " + r.path;
  return out + "\n";
}

TEST(MRAIDE2E, ABannerLoadsTheScriptExpandsResizesAndClosesReportingEachState) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  TestAdHost host;
  std::string base = host.baseURL();
  host.answerAll([base](const TestAdHost::DecideCall& call) {
    const auto* parameters = call.parameters.get<foundation::Dictionary>();
    auto slot = parameters ? parameters->find("slotname") : foundation::Dictionary::const_iterator{};
    if (!parameters || slot == parameters->end() || slot->second != foundation::Value(kBannerUnit))
      return TestAdHost::Answer::invalid("this host only serves the banner");
    return TestAdHost::Answer::url(base + "/creative/mraid");
  });
  TestAdHost::Reply reply;
  reply.headers = {{"x-vaza-refresh-rate", "600"}};
  reply.body = mraidCreative(base);
  host.serve("/creative/mraid", reply);
  AppHome home(kDemo);
  seedPort(home);
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", base}});

  ASSERT_TRUE(waitFor([&] {
    auto log = mraidLog(host);
    return std::find(log.begin(), log.end(), "done") != log.end() ||
           std::find(log.begin(), log.end(), "script-error") != log.end();
  }, 40s)) << requestPaths(host) << dump(home.events());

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
  EXPECT_EQ(log.back(), "done");
}

}  // namespace
}  // namespace brimvale::e2e
