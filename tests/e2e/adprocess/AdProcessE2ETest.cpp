// The ad pages of the whole app (core page, banner, interstitial) share one web process, apart
// from the game's. Killing it leaves the game running; the banner loads again at its next
// refresh and the game's next "modal" still shows an interstitial. The app traces which process
// runs the game's page; the ad pages' is the app's other web process. Ad pages are painted on the
// CPU and the game's page on the GPU: the engine reads which from each web process's environment.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>

#include "e2e/E2ETest.h"
#include "foundation/UserDefaults.h"
#include "support/Files.h"

namespace brimvale::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The game beats ("push") five times a second, and asks for its ad break ("modal") once the
// file break.txt appears beside it.
constexpr const char* kGamePage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><script>
var h = window.webkit.messageHandlers, beats = 0, asked = false;
window.addEventListener("load", function () { h.loaded.postMessage(null); });
setInterval(function () {
  beats++;
  h.push.postMessage("beat " + beats);
  if (asked) return;
  fetch("break.txt", {cache: "no-store"}).then(function (r) {
    if (r.ok && !asked) { asked = true; h.modal.postMessage("round_over"); }
  }, function () {});
}, 200);
</script></body></html>
)";

json ad(const char* format, const char* what) {
  return {{"event", "ad"}, {"format", format}, {"what", what}};
}

int beats(const AppHome& home) { return countLike(home.events(), {{"event", "message"}, {"name", "push"}}); }

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// The value of `name` in the environment the process started with; "(unset)" when it has none.
std::string startEnvironment(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
  }
  return "(unset)";
}

// The app's web processes other than the game's.
std::vector<pid_t> adWebProcesses(pid_t app, pid_t game) {
  auto webProcesses = processesNamed("WebKitWebProces", app);
  std::erase(webProcesses, game);
  return webProcesses;
}

TEST(AdProcessE2E, KillingTheSharedAdProcessLeavesTheGameAndTheNextAdsWork) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  AppHome home(kFixture);
  fs::copy(kDemoAds, home.bundle() / "ads", fs::copy_options::recursive);
  {
    // Banners that refresh every 5 s instead of 30, so the test sees a refresh soon.
    std::string manifest = testing::readFile(home.bundle() / "ads" / "manifest.json");
    for (auto at = manifest.find("\"x-vaza-refresh-rate\": \"30\""); at != std::string::npos;
         at = manifest.find("\"x-vaza-refresh-rate\": \"30\"", at))
      manifest.replace(at, 27, "\"x-vaza-refresh-rate\": \"5\"");
    std::ofstream(home.bundle() / "ads" / "manifest.json", std::ios::trunc) << manifest;
    ASSERT_NE(manifest.find("\"x-vaza-refresh-rate\": \"5\""), std::string::npos) << manifest;
  }
  std::ofstream(home.bundle() / "www" / "index.html") << kGamePage;
  seedPort(home, kFixtureId);
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", ""}});
  auto seen = [&](const json& like, int times = 1, std::chrono::milliseconds timeout = kWholeTest) {
    return waitFor([&] { return countLike(home.events(), like) >= times; }, timeout);
  };
  ASSERT_TRUE(seen({{"event", "message"}, {"name", "loaded"}})) << dump(home.events());
  ASSERT_TRUE(seen(ad("banner", "received"))) << dump(home.events());
  ASSERT_TRUE(seen(ad("interstitial", "received"))) << dump(home.events());

  // The game's view and the ad pages: two web processes, the game's the one the app names.
  auto gameTrace = gameWebProcess(home.events());
  ASSERT_TRUE(gameTrace) << dump(home.events());
  const pid_t gameProcess = *gameTrace;
  auto webProcesses = processesNamed("WebKitWebProces", app.pid());
  ASSERT_EQ(webProcesses.size(), 2u) << "the game's and the one the ad pages share";
  ASSERT_NE(std::find(webProcesses.begin(), webProcesses.end(), gameProcess), webProcesses.end())
      << gameProcess << " is not a web process of the app";
  const pid_t adProcess = adWebProcesses(app.pid(), gameProcess).at(0);
  // A painting choice set before the app's start holds for every process, and is not tested here.
  const bool paintingChosenHere = !std::getenv(kCpuPainting);
  if (paintingChosenHere) {
    EXPECT_EQ(startEnvironment(adProcess, kCpuPainting), "1");
    EXPECT_EQ(startEnvironment(gameProcess, kCpuPainting), "0");
  }

  int bannersBefore = countLike(home.events(), ad("banner", "received"));
  int beatsBefore = beats(home);
  ASSERT_EQ(::kill(adProcess, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return !alive(adProcess); }, 10s));

  // The game runs on in its own process and never hears of it.
  ASSERT_TRUE(waitFor([&] { return beats(home) >= beatsBefore + 10; })) << dump(home.events());
  EXPECT_TRUE(alive(gameProcess));
  EXPECT_EQ(countLike(home.events(), {{"event", "web_process_terminated"}}), 0) << dump(home.events());
  EXPECT_EQ(countLike(home.events(), {{"event", "web_process"}}), 1) << "the game's page stayed in its process";

  // The banner loads again at its next refresh.
  ASSERT_TRUE(seen(ad("banner", "received"), bannersBefore + 1)) << dump(home.events());
  // In new ad processes, painted on the CPU as the first was.
  const auto nextAdProcesses = adWebProcesses(app.pid(), gameProcess);
  ASSERT_FALSE(nextAdProcesses.empty());
  for (pid_t next : nextAdProcesses) {
    EXPECT_NE(next, adProcess);
    if (paintingChosenHere) {
      EXPECT_EQ(startEnvironment(next, kCpuPainting), "1") << next;
    }
  }

  // The game's next break shows an interstitial.
  std::ofstream(home.bundle() / "www" / "break.txt") << "now";
  ASSERT_TRUE(seen({{"event", "message"}, {"name", "modal"}, {"body", "round_over"}})) << dump(home.events());
  ASSERT_TRUE(seen(ad("interstitial", "presented"))) << dump(home.events());
  // The app traces its own line right after the ad's "presented", which may reach the file first.
  ASSERT_TRUE(seen({{"event", "interstitial_present"}})) << dump(home.events());
  EXPECT_EQ(countLike(home.events(), {{"event", "interstitial_present"}}), 1) << dump(home.events());
  EXPECT_FALSE(app.wait(0ms)) << "the app is still running";
}

}  // namespace
}  // namespace brimvale::e2e
