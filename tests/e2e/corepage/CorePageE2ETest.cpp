// The real app against an ad host whose core page, once it has answered a banner, reloads itself
// and never finishes loading again (it waits for an image the host holds back). The core page's
// answer time-out and load bound are set short in the game's user defaults. Every banner and
// interstitial request then ends: answered, or failed with the public time-out error within both
// bounds together; and a request after the page's load ran out loads the page again.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/BannerRuns.h"
#include "support/adhost/TestAdHost.h"

namespace brimvale::e2e {
namespace {

using nlohmann::json;
using testing::TestAdHost;
using namespace std::chrono_literals;

// Shorter than the defaults, but long enough for a cold web process on a loaded machine (all
// whole-app tests at once on two cores) to load the page the first time: a banner that fails
// before its first ad has no refresh rate and would never ask again.
constexpr int kAnswerSeconds = 5;
constexpr int kLoadSeconds = 15;
// Room for a loaded machine's timers and the test's own polling; below the defaults (40 s).
constexpr auto kSlack = 10s;

// The real core page with one change: its first load reloads itself a second after it has given
// the app an ad URL, and every later load in the same view waits for ever for an image.
std::string selfReloadingCorePage() {
  std::ifstream in(fs::path(BRIMVALE_SOURCE_DIR) / "adhost/vzs/static/core/vaza-core-v12.html");
  std::stringstream page;
  page << in.rdbuf();
  std::string html = page.str();
  const std::string change = R"html(<script>
(function () {
  if (window.name === "reloaded") {
    document.write('<img src="/held.png">');
    return;
  }
  var sendMessage = send, reloading = false;
  send = function (name, params) {
    sendMessage(name, params);
    if (name !== "loadAdURL" || reloading) return;
    reloading = true;
    setTimeout(function () { window.name = "reloaded"; location.reload(); }, 1000);
  };
})();
</script>
)html";
  auto head = html.find("</head>");
  if (head == std::string::npos) return "";
  return html.insert(head, change);
}

bool isUnit(const TestAdHost::DecideCall& call, const char* unit) {
  const auto* parameters = call.parameters.get<foundation::Dictionary>();
  if (!parameters) return false;
  auto slot = parameters->find("slotname");
  return slot != parameters->end() && slot->second == foundation::Value(unit);
}

// An ad event of the banner or the interstitial, with the time the test first saw it.
struct SeenAdEvent {
  json event;
  Clock::time_point seen;
};

TEST(CorePageE2E, ACorePageThatReloadsItselfAndNeverFinishesEndsEveryWaitingRequest) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  TestAdHost host;
  const std::string page = selfReloadingCorePage();
  ASSERT_FALSE(page.empty());
  host.setCorePageHTML(page);
  TestAdHost::Reply held;
  held.delay = 10min;  // cut short when the host stops
  held.headers = {{"Content-Type", "image/png"}};
  host.serve("/held.png", held);
  TestAdHost::Reply creative;
  creative.headers = {{"x-vaza-refresh-rate", "1"}};
  creative.body = "<!DOCTYPE html><html><body style=\"margin:0;background:#2a6\">banner</body></html>";
  host.serve("/creative/banner", creative);
  // The banner gets its creative (and asks again every second); the interstitial's request is
  // never answered.
  host.answerAll([url = host.baseURL() + "/creative/banner"](const TestAdHost::DecideCall& call) {
    return isUnit(call, kBannerUnit) ? TestAdHost::Answer::url(url) : TestAdHost::Answer::none();
  });

  AppHome home(kDemo);
  seedPort(home);
  {
    foundation::UserDefaults defaults(home.defaultsFile(kDemoId));
    defaults.set("/deviri/ads/core_page_answer_timeout", foundation::Value(std::to_string(kAnswerSeconds)));
    defaults.set("/deviri/ads/core_page_load_timeout", foundation::Value(std::to_string(kLoadSeconds)));
    ASSERT_TRUE(defaults.synchronize());
  }
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", host.baseURL()}});

  std::vector<SeenAdEvent> seen;
  auto look = [&] {
    std::size_t index = 0;
    for (auto& e : home.events()) {
      if (e["event"] != "ad" || (e["format"] != "banner" && e["format"] != "interstitial")) continue;
      if (index++ < seen.size()) continue;
      seen.push_back({std::move(e), Clock::now()});
    }
  };
  auto count = [&](const char* format, const char* what, std::size_t from = 0) {
    std::size_t n = 0;
    for (std::size_t i = from; i < seen.size(); ++i)
      n += seen[i].event["format"] == format && seen[i].event["what"] == what;
    return n;
  };
  const std::string corePage(adhost::kCorePagePath);
  // The page answered the banner and reloaded itself; a banner request made after that failed;
  // and a later request had the page loaded again.
  std::size_t reloadedAt = 0;
  bool reloaded = false;
  ASSERT_TRUE(waitFor([&] {
    look();
    if (!reloaded && host.requestsTo(corePage).size() >= 2) {
      reloaded = true;
      reloadedAt = seen.size();
    }
    return reloaded && count("banner", "failed", reloadedAt) >= 1 && count("interstitial", "failed") >= 1 &&
           host.requestsTo(corePage).size() >= 3;
  },
                      100s))
      << "core page loads: " << host.requestsTo(corePage).size() << "\n"
      << requestPaths(host);
  look();
  EXPECT_GE(count("banner", "received"), 1u) << "the page answered before it reloaded itself";

  // Each request ended before the next of its format began, none waited longer than both
  // bounds, and every failure is the time-out.
  const auto bound = std::chrono::seconds(kAnswerSeconds + kLoadSeconds) + kSlack;
  for (const char* format : {"banner", "interstitial"}) {
    SCOPED_TRACE(format);
    bool open = false;
    Clock::time_point openedAt{};
    for (const auto& s : seen) {
      if (s.event["format"] != format) continue;
      const auto& what = s.event["what"];
      if (what == "request") {
        EXPECT_FALSE(open) << "a request began while the last one was still waiting";
        open = true;
        openedAt = s.seen;
      } else if (what == "received" || what == "failed") {
        ASSERT_TRUE(open) << s.event.dump();
        EXPECT_LT(s.seen - openedAt, bound) << s.event.dump();
        open = false;
        if (what == "failed") {
          EXPECT_EQ(s.event["code"], 5) << s.event.dump();
        }
      }
    }
    // The last request, if it still waits, has not waited too long either.
    if (open) {
      EXPECT_LT(Clock::now() - openedAt, bound);
    }
  }
  // The page's own reload was bounded by the load time-out set for it.
  std::ifstream console(home.console());
  std::string text((std::istreambuf_iterator<char>(console)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("The core page did not load within " + std::to_string(kLoadSeconds) + " s"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace brimvale::e2e
