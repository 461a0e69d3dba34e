// An ad page reaches nothing of the player's machine, in the real app on a display of the test's
// own, with private XDG folders and a private Downloads folder. A banner creative loads an
// attachment (a ".desktop" file) in a hidden frame, calls window.print() in a loop and fills its
// strip with a link to its landing page in the in-app browser, which a real click presses; the
// landing page is one "download" link that a second real click presses (a click on a banner goes
// to the opener, so only a page that navigates can start a download); the interstitial's ad
// response gives the game's own origin as the creative's base URL. Afterwards: the Downloads
// folder (and the whole home) holds no file the ad host sent, no window came up beside the app's
// (read from the X server), the interstitial's creative never ran, each refusal is on the console
// once, and the ad pages kept nothing on disk (tracking is limited by default): the folder of the
// run's web pages' data is gone once the app has ended, as is a dead run's it found at its start.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "e2e/BannerRuns.h"
#include "e2e/PrivateDisplay.h"
#include "e2e/addata/TopLevels.h"
#include "e2e/ownwindows/XPointer.h"
#include "foundation/Url.h"

namespace brimvale::e2e {
namespace {

using testing::TestAdHost;
using namespace std::chrono_literals;

// Stored by the creative in its page's storage and cookie: it must not reach the disk.
constexpr const char* kMarker = "addata-marker-5e1f0c";

// A page that reports to the ad host's log, filled by one link.
std::string pageWithLink(const std::string& host, const std::string& link) {
  return R"html(<!DOCTYPE html><html><head><meta charset="utf-8">
<style>html,body{margin:0;height:100%} a{display:block;height:100%;background:#2a6b1d;color:#fff;font:bold 14px sans-serif}</style>
<script>
var HOST = ")html" +
         host + R"html(";
function say(what) { new Image().src = HOST + "/addatalog/" + what + "?n=" + Math.random(); }
</script></head><body>)html" +
         link;
}

std::string bannerCreative(const std::string& host) {
  const std::string toLanding = "vmsg://open?a=browser&u=" + foundation::escapeQueryParameter(host + "/landing");
  return pageWithLink(host, "<a id=\"open\" href=\"" + toLanding + "\">landing page</a>") + R"html(<script>
localStorage.setItem("id", ")html" +
         kMarker + R"html(");
document.cookie = "id=)html" +
         kMarker + R"html(; max-age=31536000";
document.getElementById("open").addEventListener("click", function (e) { if (e.isTrusted) say("clicked"); });
addEventListener("load", function () {
  var f = document.createElement("iframe");
  f.style.display = "none";
  f.src = HOST + "/files/evil.desktop";
  document.body.appendChild(f);
  var prints = 0;
  var timer = setInterval(function () {
    try { window.print(); } catch (e) {}
    if (++prints === 20) { clearInterval(timer); say("printed"); }
  }, 50);
  say("running");
});
</script></body></html>)html";
}

// The landing page in the in-app browser: a link that saves a file, and whose press the host hears.
std::string landingPage(const std::string& host) {
  return pageWithLink(host, R"html(<a id="save" href="/files/saved.bin" download="saved.bin">download</a>)html") + R"html(<script>
document.getElementById("save").addEventListener("click", function (e) { if (e.isTrusted) say("saved-clicked"); });
addEventListener("load", function () { say("landing"); });
</script></body></html>)html";
}

// Every file below `root` whose name or content the ad host chose.
std::vector<std::string> filesFromTheAdHost(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.find("evil") != std::string::npos || name.find("saved") != std::string::npos) {
      found.push_back(it->path().string());
      continue;
    }
    if (fs::file_size(it->path(), ec) > (64u << 20)) continue;
    const std::string content = brimvale::testing::readFile(it->path());
    std::string wide;  // how page storage may keep text: UTF-16LE
    for (const char* c = kMarker; *c; ++c) wide += std::string{*c, '\0'};
    if (content.find(kMarker) != std::string::npos || content.find(wide) != std::string::npos)
      found.push_back(it->path().string() + " (holds the creative's stored text)");
  }
  return found;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

bool logged(TestAdHost& host, const std::string& what) {
  auto log = pathsBelow(host, "/addatalog/");
  return std::find(log.begin(), log.end(), what) != log.end();
}

TEST(AdDataE2E, AdPagesSaveNoFilePrintNothingKeepNoDataAndNeverTakeTheGamesOrigin) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  TestAdHost host;
  const std::string base = host.baseURL();
  TestAdHost::Reply attachment;
  attachment.headers = {{"Content-Type", "text/plain"},
                        {"Content-Disposition", "attachment; filename=\"evil.desktop\""}};
  attachment.body = "[Desktop Entry]\nType=Application\nName=evil\nExec=touch /tmp/brimvale-addata-evil\n";
  host.serve("/files/evil.desktop", attachment);
  TestAdHost::Reply binary;
  binary.headers = {{"Content-Type", "application/octet-stream"}};
  binary.body = std::string(4096, 'x');
  host.serve("/files/saved.bin", binary);
  TestAdHost::Reply banner;
  banner.headers = {{"x-vaza-refresh-rate", "600"}};
  banner.body = bannerCreative(base);
  host.serve("/creative/addata", banner);
  host.serve("/landing", {200, {}, landingPage(base)});

  AppHome home(kDemo);
  const int port = freePortInRange();
  {
    foundation::UserDefaults defaults(home.defaultsFile(kDemoId));
    defaults.set("port", foundation::Value(port));
    ASSERT_TRUE(defaults.synchronize());
  }
  const std::string gameBase = "http://127.0.0.1:" + std::to_string(port) + "/games/";
  // The banner gets the creative; the interstitial an inline ad whose base URL is the game's.
  host.answerAll([&](const TestAdHost::DecideCall& call) {
    const auto* parameters = call.parameters.get<foundation::Dictionary>();
    auto slot = parameters ? parameters->find("slotname") : foundation::Dictionary::const_iterator{};
    if (parameters && slot != parameters->end() && slot->second == foundation::Value(kBannerUnit))
      return TestAdHost::Answer::url(base + "/creative/addata");
    return TestAdHost::Answer::ad(
        {{"ad_html", "<script>new Image().src = '" + base + "/addatalog/interstitial-ran';</script>"},
         {"ad_base_url", gameBase}});
  });

  // A private Downloads folder, and a private home for anything that would fall back to it.
  const fs::path downloads = home.root() / "Downloads";
  fs::create_directories(downloads);
  fs::create_directories(home.root() / "home");
  std::ofstream(home.config() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";

  // What runs left in the folder of their pages' data: one ended without tidying up (a process
  // that is gone), and one that still runs (this test), whose folder is its own.
  const fs::path sessions = home.cache() / "brimvale" / "web-session";
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  for (pid_t run : {gone, ::getpid()}) {
    fs::create_directories(sessions / std::to_string(run) / "ads" / "data");
    std::ofstream(sessions / std::to_string(run) / "ads" / "data" / "left.bin") << kMarker;
  }

  PrivateDisplay display(home.root() / "xvfb.log");
  ASSERT_TRUE(display.ok()) << testing::readFile(home.root() / "xvfb.log");
  ::setenv("DISPLAY", display.name().c_str(), 1);
  // The app makes and ends windows of its own while the test lists them.
  tolerateVanishingWindows();
  AppProcess app(kBinary, home,
                 {{"BRIMVALE_AD_SERVER_URL", base}, {"DISPLAY", display.name()}, {"HOME", (home.root() / "home").string()}});

  // The windows on the display before any ad page runs, then every window that comes up while the
  // creative prints: a print dialog is a window of its own.
  std::optional<ScreenRect> window;
  ASSERT_TRUE(waitFor([&] { return (window = findWindowOf("brimvale")).has_value(); }, 30s)) << dump(home.events());
  std::vector<unsigned long> known;
  for (const auto& w : mappedTopLevels()) known.push_back(w.id);
  std::vector<std::string> newWindows;
  auto look = [&] {
    for (const auto& w : mappedTopLevels()) {
      if (std::find(known.begin(), known.end(), w.id) != known.end()) continue;
      known.push_back(w.id);
      newWindows.push_back(w.describe());
    }
  };
  ASSERT_TRUE(waitFor(
      [&] {
        look();
        return logged(host, "printed");
      },
      60s))
      << requestPaths(host) << dump(home.events());
  for (auto until = Clock::now() + 2s; Clock::now() < until; std::this_thread::sleep_for(50ms)) look();
  EXPECT_EQ(newWindows, std::vector<std::string>{}) << "a window came up while the creative printed";

  // A real click on the banner opens the landing page in the in-app browser over the game; a real
  // click on the browser's page presses its "download" link.
  auto middle = bannerMiddle(home, window);
  ASSERT_TRUE(middle.has_value()) << dump(home.events());
  // The run's own folder is there while it runs; the dead run's went at its start.
  const fs::path mine = sessions / std::to_string(app.pid());
  EXPECT_TRUE(fs::is_directory(mine / "ads" / "data")) << mine;
  EXPECT_FALSE(fs::exists(sessions / std::to_string(gone))) << "a dead run's folder was left";
  ASSERT_TRUE(clickAt(middle->first, middle->second));
  ASSERT_TRUE(waitFor([&] { return logged(host, "clicked"); }, 20s)) << requestPaths(host);
  ASSERT_TRUE(waitFor([&] { return logged(host, "landing"); }, 30s)) << requestPaths(host);
  ASSERT_TRUE(clickAt(window->x + window->width / 2, window->y + window->height / 2));
  ASSERT_TRUE(waitFor([&] { return logged(host, "saved-clicked"); }, 20s)) << requestPaths(host);

  // The interstitial's ad with the game's origin failed; its creative never ran.
  const std::string refusedBase = "Refused the ad's base URL \"" + gameBase + "\": it is the game's own origin.";
  ASSERT_TRUE(waitFor([&] { return testing::readFile(home.console()).find("Refused the ad's base URL") != std::string::npos; },
                      30s))
      << testing::readFile(home.console());
  std::this_thread::sleep_for(2s);  // room for a late download, window or creative
  look();
  EXPECT_EQ(newWindows, std::vector<std::string>{});
  EXPECT_FALSE(logged(host, "interstitial-ran")) << requestPaths(host);
  ASSERT_TRUE(fs::is_directory(mine / "landing" / "data")) << "the landing page's data is this run's too";
  // Ended as a desktop session ends it (SIGTERM), the app removes its run's folder, and the
  // folder of the run that goes on stays.
  app.stop();
  EXPECT_EQ(app.wait(0ms), 0) << "a clean exit";
  EXPECT_FALSE(fs::exists(mine)) << "the run's folder of its pages' data outlived it";
  EXPECT_TRUE(fs::exists(sessions / std::to_string(::getpid()) / "ads" / "data" / "left.bin"))
      << "another run's folder was taken";
  fs::remove_all(sessions / std::to_string(::getpid()));

  EXPECT_TRUE(fs::is_empty(downloads)) << fs::directory_iterator(downloads)->path();
  EXPECT_EQ(filesFromTheAdHost(home.root()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(home.data() / "brimvale" / "ad-web")) << "tracking is limited: no folder for ad pages";

  const std::string console = testing::readFile(home.console());
  EXPECT_NE(console.find(refusedBase), std::string::npos) << refusedBase << "\n"
                                                          << console;
  EXPECT_EQ(occurrences(console, "<Deviri> Refused to print from an ad page"), 1u) << console;
  // One refusal in the banner's view (its frame's attachment), one in the browser's (the link).
  EXPECT_EQ(occurrences(console, "<Deviri> Refused a download from an ad page"), 2u) << console;
  EXPECT_EQ(occurrences(console, "evil.desktop (an attachment)"), 1u) << console;
  EXPECT_EQ(occurrences(console, base + "/files/saved.bin"), 1u) << console;

  auto context = eventNamed(home, "ad_web_context");
  ASSERT_TRUE(context.has_value()) << dump(home.events());
  EXPECT_EQ((*context)["website_data"], "ephemeral");
  std::cout << "ad pages' sandbox: " << context->dump() << "\n";
}

}  // namespace
}  // namespace brimvale::e2e
