// A banner in the real app whose ad host and creative send what they should not: intervals below
// a millisecond (pushed by the host now and stored from an earlier run, and the creative's own
// refresh rate), MRAID and video sizes that are no finite numbers, and console text with line
// breaks and terminal controls. Afterwards the app's main thread is idle (it is on the CPU or
// waiting for it only a small part of the time: a main loop that spins on a 0 ms timer is there
// all the time, however loaded the machine), the creative got "onError" for its resize, and the
// console holds the creative's text escaped, with no raw control byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "e2e/BannerRuns.h"

namespace brimvale::e2e {
namespace {

using testing::TestAdHost;
using namespace std::chrono_literals;

std::string hostileCreative(const std::string& host) {
  return R"html(<!DOCTYPE html><html><head><meta charset="utf-8">
<style>html,body{margin:0;height:100%;background:#6b1d48;color:#fff;font:bold 16px sans-serif}</style>
<script>
function say(what) { new Image().src = ")html" +
         host + R"html(/hostilelog/" + encodeURIComponent(what) + "?n=" + Math.random(); }
// Each message in a navigation of its own.
function send(url) { var f = document.createElement("iframe"); f.style.display = "none"; f.src = url; document.body.appendChild(f); }
</script>
<script src="mraid.js" onerror="say('script-error')"></script></head><body>hostile numbers<script>
function hostile() {
  send("vmsg://log?string=" + encodeURIComponent("\u001b[31mHIJACK\u0007\n<Deviri> forged line\r\u009b2J"));
  send("vmsg://mraid?a=resize&width=NaN&height=Infinity&offsetX=0&offsetY=-Infinity&customClosePosition=top-right&allowOffscreen=true");
  send("vmsg://video?a=position&x=Infinity&y=NaN&w=1e999&h=-Infinity");
  send("vmsg://video?a=rotation&degrees=NaN");
  setTimeout(function () { say("sent"); }, 500);
}
mraid.addEventListener("error", function (message, action) { say("error-" + action); });
if (mraid.getState() === "loading") mraid.addEventListener("ready", hostile); else hostile();
</script></body></html>)html";
}

bool logged(TestAdHost& host, const std::string& what) {
  auto log = pathsBelow(host, "/hostilelog/");
  return std::find(log.begin(), log.end(), what) != log.end();
}

// The time the thread `pid` spent on the CPU or runnable and waiting for it, in nanoseconds.
std::optional<std::uint64_t> busyNanoseconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  std::uint64_t running = 0, waiting = 0;
  if (!(in >> running >> waiting)) return std::nullopt;
  return running + waiting;
}

// User and system CPU time of the process, in clock ticks.
std::optional<std::uint64_t> cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  std::uint64_t user = 0, system = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return user + system;
}

TEST(HostileNumbersE2E, SubMillisecondIntervalsAndNonFiniteSizesLeaveTheAppIdleAndTheConsoleClean) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  TestAdHost host;
  const std::string base = host.baseURL();
  // A refresh rate below a millisecond, and content capture switched on (it runs at the
  // traversal interval).
  serveBanner(host, "/creative/hostile", hostileCreative(base),
              {{"x-vaza-refresh-rate", "0.0004"}, {"x-vaza-content-url-opted-out", "false"}});
  const std::string tiny = "0.0001";
  // The host's own settings (the MRAID scripts among them), with hostile intervals.
  foundation::Dictionary constants = host.house().constants();
  constants["ping_interval"] = tiny;
  constants["first_ping_interval"] = tiny;
  constants["traversal_interval"] = tiny;
  constants["refresh_intervals"] = R"({"radivi_vazu_sampling_interval":0.0001,"swipe_to_view_sampling_interval":0.0001})";
  host.setConstants(constants);

  AppHome home(kDemo);
  seedPort(home);
  {
    // What the host pushed in an earlier run: read at start, before this run's page answers.
    foundation::UserDefaults defaults(home.defaultsFile(kDemoId));
    for (const char* key : {"ping_interval", "first_ping_interval", "traversal_interval"})
      defaults.set(std::string("/deviri/ads/") + key, foundation::Value(tiny));
    ASSERT_TRUE(defaults.synchronize());
  }
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", base}});

  ASSERT_TRUE(waitFor([&] { return logged(host, "sent") || logged(host, "script-error"); }, 60s))
      << dump(home.events());
  ASSERT_FALSE(logged(host, "script-error"));
  ASSERT_TRUE(waitFor([&] { return logged(host, "error-resize"); }, 10s))
      << "the resize with sizes that are no finite numbers was answered with an error";

  // The app process itself (not xvfb-run, when the test runs without a display of its own).
  std::vector<pid_t> apps = processesNamed("brimvale", getpgid(app.pid()));
  ASSERT_EQ(apps.size(), 1u);
  const pid_t pid = apps[0];
  std::this_thread::sleep_for(2s);  // what the page load itself costs is over
  auto busyBefore = busyNanoseconds(pid);
  auto ticksBefore = cpuTicks(pid);
  auto start = Clock::now();
  std::this_thread::sleep_for(5s);
  auto busyAfter = busyNanoseconds(pid);
  auto ticksAfter = cpuTicks(pid);
  const double window = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(busyBefore && busyAfter && ticksBefore && ticksAfter) << "the app ended";
  const double busyShare = static_cast<double>(*busyAfter - *busyBefore) / 1e9 / window;
  const double cpuSeconds = static_cast<double>(*ticksAfter - *ticksBefore) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::cout << "main thread on the CPU or waiting for it: " << busyShare * 100 << "% of " << window
            << " s; process CPU time: " << cpuSeconds << " s\n";
  // A main loop spinning on a 0 ms timer is there 100% of the time.
  EXPECT_LT(busyShare, 0.5);

  // The creative's text reached the console, escaped; none of its control bytes did.
  app.stop();
  std::ifstream in(home.console(), std::ios::binary);
  std::string console((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(console.find("\\x1b[31mHIJACK\\x07\\n<Deviri> forged line\\r\\u009b2J"), std::string::npos) << console;
  for (char raw : {'\x1b', '\x07', '\r'}) EXPECT_EQ(console.find(raw), std::string::npos) << static_cast<int>(raw);
  EXPECT_EQ(console.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(console.find("\n<Deviri> forged line"), std::string::npos);
  // Each refused or clamped number was named once, for the publisher.
  for (const char* line : {"<Deviri> Raised /deviri/ads/ping_interval of 0.0001 s to the least allowed, 0.05 s.",
                           "<Deviri> Raised /deviri/ads/traversal_interval of 0.0001 s to the least allowed, 1 s."})
    EXPECT_NE(console.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace brimvale::e2e
