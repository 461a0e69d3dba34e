// A creative in a real ad view plays a real clip through the "video" message, and tells the host
// which events it received, in order.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVADevice.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVAAdViewDelegate.h"
#include "ads/render/DVAPrecacheVMSGHandler.h"
#include "dispatch/Dispatch.h"
#include "support/Console.h"
#include "support/Files.h"
#include "support/LoopbackHttpServer.h"
#include "support/media/TestClip.h"
#include "MainLoop.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::LoopbackHttpServer;

using testing::turnMainLoop;

// The creative: a caption over a transparent page, the video under it at (20, 40, 280, 180);
// it plays once the video can play through and reports every event, numbered, to its host.
constexpr const char* kCreative = R"(<!DOCTYPE html><html><head><style>
  html, body { margin: 0; background: transparent; }
  #caption { position: absolute; left: 0; top: 0; width: 320px; height: 34px; line-height: 34px;
             background: rgba(20, 40, 120, 0.85); color: white; font: bold 16px sans-serif; text-align: center; }
</style></head><body><div id="caption">Sponsored clip</div><script>
  var sent = 0;
  function vmsg(query) {
    var frame = document.createElement('iframe');
    frame.style.display = 'none';
    frame.src = 'vmsg://video?' + query;
    document.body.appendChild(frame);
  }
  function report(text) { fetch('/report?n=' + (++sent) + '&e=' + encodeURIComponent(text)); }
  function VAZA_ReceiveMessage(name, info) {
    if (name !== 'onVideoEvent') return;
    if (info.event === 'canplaythrough') {
      report('canplaythrough ' + info.duration + ' ' + info.videoWidth + 'x' + info.videoHeight);
      vmsg('action=play');
    } else {
      report(info.event);
    }
  }
  vmsg('action=new&x=20&y=40&w=280&h=180');
  setTimeout(function () { vmsg('action=src&src=' + encodeURIComponent(location.origin + '/clip.webm')); }, 200);
</script></body></html>)";

// The events the page reported, in the order it sent them.
std::vector<std::string> reported(const LoopbackHttpServer& server) {
  std::map<int, std::string> byNumber;
  for (const auto& request : server.requests()) {
    if (!request.path.starts_with("/report?")) continue;
    std::string query = request.path.substr(8);
    auto amp = query.find("&e=");
    if (amp == std::string::npos) continue;
    std::string text = query.substr(amp + 3);
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        decoded.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        decoded.push_back(text[i]);
      }
    }
    byNumber[std::atoi(query.c_str() + 2)] = decoded;
  }
  std::vector<std::string> events;
  for (auto& [n, e] : byNumber) events.push_back(e);
  return events;
}

TEST(VideoPlaybackTest, ACreativePlaysAClipAndHearsItsEvents) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  brimvale::testing::TempDir dir;
  std::string clip = brimvale::testing::makeTestClip(dir.path() / "clip.webm", 45);  // 1.5 s
  ASSERT_FALSE(clip.empty());

  LoopbackHttpServer server;
  server.on("/creative/index.html", {200, "text/html", kCreative});
  server.on("/clip.webm", {200, "video/webm", clip});
  server.on("/report", {204, std::nullopt, ""});

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 250);
  GtkWidget* backdrop = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(window), backdrop);
  {
    auto ad = DVAAdView::initWithFrame({0, 0, 320, 250});
    auto delegate = std::make_shared<DVAAdViewDelegate>();
    ad->setDelegate(delegate);
    gtk_fixed_put(GTK_FIXED(backdrop), ad->widget(), 0, 0);
    gtk_widget_show_all(window);
    ad->loadRequest(server.baseURL() + "/creative/index.html");

    auto has = [&](const std::string& event) {
      auto events = reported(server);
      return std::find(events.begin(), events.end(), event) != events.end();
    };
    ASSERT_TRUE(dispatch::runMainUntil([&] { return has("timeupdate"); }, 30s)) << ::testing::PrintToString(reported(server));
    ASSERT_NE(ad->videoPlayerLayer(), nullptr);
    EXPECT_EQ(ad->videoPlayerLayer()->frame(), (uikit::Rect{20, 40, 280, 180}));
    EXPECT_EQ(ad->subviews().front(), ad->videoPlayerLayer()->superview());  // under the page

    // On screen: the picture shows through the page's transparent body, under its caption. The
    // clip is the test pattern, fitted into the creative's frame: at (90, 100) its yellow bar,
    // at (190, 60) its magenta one.
    // Drawn by GTK into a picture of our own, not read back from the display that other tests'
    // windows may be covering.
    struct Shot {
      cairo_surface_t* surface;
      explicit Shot(cairo_surface_t* s) : surface(s) {}
      Shot(Shot&& other) noexcept : surface(std::exchange(other.surface, nullptr)) {}
      Shot& operator=(Shot&& other) noexcept {
        std::swap(surface, other.surface);
        return *this;
      }
      ~Shot() {
        if (surface) cairo_surface_destroy(surface);
      }
      std::vector<int> at(int x, int y) const {
        const unsigned char* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
        std::uint32_t pixel = reinterpret_cast<const std::uint32_t*>(row)[x];
        return {int((pixel >> 16) & 0xff), int((pixel >> 8) & 0xff), int(pixel & 0xff)};
      }
    };
    auto screenshot = [&](const std::string& name) {
      turnMainLoop(300ms);
      Shot shot{cairo_image_surface_create(CAIRO_FORMAT_RGB24, 320, 250)};
      cairo_t* cr = cairo_create(shot.surface);
      gtk_widget_draw(window, cr);
      cairo_destroy(cr);
      cairo_surface_flush(shot.surface);
      if (const char* dir = std::getenv("BRIMVALE_SCREENSHOT_DIR")) {
        cairo_surface_write_to_png(shot.surface, (std::filesystem::path(dir) / name).c_str());
      }
      return shot;
    };
    auto isYellow = [](const std::vector<int>& c) { return c[0] > 180 && c[1] > 180 && c[2] < 80; };
    auto isMagenta = [](const std::vector<int>& c) { return c[0] > 180 && c[1] < 80 && c[2] > 180; };
    auto isCaption = [](const std::vector<int>& c) { return c[2] > 100 && c[0] < 60; };
    {
      // The page's own drawing may lag on a busy machine: wait for its caption.
      Shot shot = screenshot("video-ad.png");
      for (auto deadline = std::chrono::steady_clock::now() + 10s;
           !isCaption(shot.at(5, 17)) && std::chrono::steady_clock::now() < deadline;)
        shot = screenshot("video-ad.png");
      EXPECT_PRED1(isYellow, shot.at(90, 100));
      EXPECT_PRED1(isMagenta, shot.at(190, 60));
      EXPECT_PRED1(isCaption, shot.at(5, 17));
    }
    // Turned a quarter clockwise about its centre (160, 130): the yellow bar comes to (190, 60).
    ad->stringByEvaluatingJavaScriptFromString("vmsg('action=rotation&degrees=90')");
    ASSERT_TRUE(dispatch::runMainUntil([&] { return ad->videoPlayerLayer()->rotation() != 0; }, 5s));
    {
      Shot shot = screenshot("video-ad-turned.png");
      EXPECT_PRED1(isYellow, shot.at(190, 60));
    }

    ASSERT_TRUE(dispatch::runMainUntil([&] { return has("ended"); }, 30s)) << ::testing::PrintToString(reported(server));
    // The pause that follows the end.
    dispatch::runMainUntil([&] { return reported(server).back() == "pause"; }, 10s);
    auto events = reported(server);
    // Repeated time updates count once.
    events.erase(std::unique(events.begin(), events.end()), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"canplaythrough 1.500000 160x120", "play", "timeupdate", "ended",
                                                "pause"}));
    gtk_container_remove(GTK_CONTAINER(backdrop), ad->widget());
  }
  gtk_widget_destroy(window);
  turnMainLoop();
}

// The creative precaches its clip, then plays what the app answered ("cachedSrc") through the
// "video" message; it reports every message it hears, whole.
constexpr const char* kPrecachingCreative = R"(<!DOCTYPE html><html><body><script>
  var sent = 0;
  function vmsg(name, query) {
    var frame = document.createElement('iframe');
    frame.style.display = 'none';
    frame.src = 'vmsg://' + name + '?' + query;
    document.body.appendChild(frame);
  }
  function report(text) { fetch('/report?n=' + (++sent) + '&e=' + encodeURIComponent(text)); }
  function VAZA_ReceiveMessage(name, info) {
    report(name + ' ' + JSON.stringify(info || {}));
    if (name === 'onPrecacheEvent' && info.event === 'precacheComplete') {
      vmsg('video', 'action=new&x=0&y=0&w=160&h=120');
      vmsg('video', 'action=src&src=' + encodeURIComponent(info.cachedSrc));
    } else if (name === 'onVideoEvent' && info.event === 'canplaythrough') {
      vmsg('video', 'action=play');
    }
  }
  vmsg('precache', 'src=' + encodeURIComponent(location.origin + '/clip.webm'));
</script></body></html>)";

// What a creative precached is what it plays: the clip is fetched once, plays from the ad's copy,
// and nothing the page hears (nor any console line) names where that copy is. The copy goes with
// the ad.
TEST(VideoPlaybackTest, ACreativePlaysTheClipItPrecachedWithoutLearningWhereItIs) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  brimvale::testing::TempDir dir;
  const std::string clip = brimvale::testing::makeTestClip(dir.path() / "clip.webm", 30);  // 1 s
  ASSERT_FALSE(clip.empty());
  LoopbackHttpServer server;
  server.on("/creative/index.html", {200, "text/html", kPrecachingCreative});
  server.on("/clip.webm", {200, "video/webm", clip});
  server.on("/report", {204, std::nullopt, ""});
  const std::string savedAdHost = DVAAdServerBaseURL();
  DVASetAdServerBaseURL(server.baseURL());  // a precache may reach a loopback host only as the ad host
  const std::string temporary = DVADevice::sharedInstance().temporaryPathWithCreation(true).string();
  ASSERT_FALSE(temporary.empty());
  const std::string clipURL = server.baseURL() + "/clip.webm";
  brimvale::testing::CapturedLog log;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 250);
  {
    auto ad = DVAAdView::initWithFrame({0, 0, 320, 250});
    auto delegate = std::make_shared<DVAAdViewDelegate>();
    ad->setDelegate(delegate);
    gtk_container_add(GTK_CONTAINER(window), ad->widget());
    gtk_widget_show_all(window);
    ad->loadRequest(server.baseURL() + "/creative/index.html");

    // The first message the page heard with that event, whole.
    auto event = [&](const std::string& name) {
      for (const auto& text : reported(server))
        if (text.find("\"event\":\"" + name + "\"") != std::string::npos) return text;
      return std::string();
    };
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !event("ended").empty(); }, 30s))
        << ::testing::PrintToString(reported(server));
    EXPECT_NE(event("precacheComplete").find("\"cachedSrc\":\"" + clipURL + "\""), std::string::npos)
        << "the page may play the URL it asked for: " << event("precacheComplete");
    EXPECT_NE(event("canplaythrough").find("\"videoWidth\":160"), std::string::npos) << event("canplaythrough");
    ASSERT_NE(ad->videoPlayer(), nullptr);
    EXPECT_EQ(ad->videoPlayer()->sourceURL(), clipURL) << "the page names only the URL";
    std::size_t fetched = 0;
    for (const auto& request : server.requests()) fetched += request.path == "/clip.webm";
    EXPECT_EQ(fetched, 1u) << "played from the copy, not fetched again";

    const auto copy = ad->precachedFileForURL(clipURL);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->string().starts_with(temporary));
    for (const auto& text : reported(server)) {
      EXPECT_EQ(text.find(temporary), std::string::npos) << text;
      EXPECT_EQ(text.find("file:"), std::string::npos) << text;
    }
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(temporary), std::string::npos) << line;

    ad->loadHTMLStringBaseURL("<p>the next ad</p>", server.baseURL() + "/");
    EXPECT_FALSE(std::filesystem::exists(*copy)) << "the copy goes with its ad";
    gtk_container_remove(GTK_CONTAINER(window), ad->widget());
  }
  gtk_widget_destroy(window);
  turnMainLoop();
  DVASetAdServerBaseURL(savedAdHost);
}

}  // namespace
}  // namespace brimvale::ads
