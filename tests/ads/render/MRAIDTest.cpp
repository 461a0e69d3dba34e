// MRAID: the resize geometry and its rules, orientation masks, calendar dates, the script
// interceptor's choices and its download rules, and the events a creative gets after
// "mraidLoaded"; storing a picture and adding a calendar event as a creative asks.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVABounds.h"
#include "ads/core/DVALog.h"
#include "ads/render/DVAAdAppViewController.h"
#include "ads/render/DVAMRAIDCalendarProperties.h"
#include "ads/render/DVAMRAIDInterceptor.h"
#include "ads/render/DVAMRAIDPicture.h"
#include "ads/render/DVAMRAIDResizeProperties.h"
#include "ads/render/DVAViewController.h"
#include "ads/request/DVABannerAdViewDelegate.h"
#include "ads/request/DVASlot.h"
#include "dispatch/Dispatch.h"
#include "eventkit/Calendar.h"
#include "foundation/Url.h"
#include "photos/PhotoAlbum.h"
#include "support/Console.h"
#include "support/Files.h"
#include "support/LoopbackHttpServer.h"
#include "support/SilentServer.h"
#include "support/webkit/FakeAdWebView.h"
#include "uikit/Image.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using uikit::Rect;

TEST(MRAIDResizeTest, CloseRegionAndMarginsForEachPosition) {
  struct Case {
    long position;
    Rect region;
    unsigned long mask;
  };
  const Rect content{10, 20, 320, 250};
  const std::vector<Case> cases = {
      {0, {280, 20, 50, 50}, 33},
      {1, {145, 20, 50, 50}, 37},
      {2, {10, 20, 50, 50}, 36},
      {3, {145, 120, 50, 50}, 45},
      {4, {280, 220, 50, 50}, 9},
      {5, {145, 220, 50, 50}, 13},
      {6, {10, 220, 50, 50}, 12},
      {7, {10, 20, 50, 50}, 0},
      {-1, {10, 20, 50, 50}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    EXPECT_EQ(DVAMRAIDResizeProperties::closeButtonRectForPositionContentFrame(c.position, content), c.region);
    EXPECT_EQ(DVAMRAIDResizeProperties::autoresizingMaskForClosePosition(c.position), c.mask);
  }
  EXPECT_EQ(DVAMRAIDResizeProperties::closeButtonRectForPositionContentFrame(3, {0, 0, 320, 50}),
            (Rect{135, 0, 50, 50}));
}

TEST(MRAIDResizeTest, ParsingNeedsEveryKeyAndUnknownCloseNamesAreTopRight) {
  DVANotificationParameters p{{"width", "300"}, {"height", "250"}, {"offsetX", "-5"}, {"offsetY", "12.5"}, {"customClosePosition", "bottom-left"}, {"allowOffscreen", "1"}};
  auto parsed = DVAMRAIDResizeProperties::MRAIDResizePropertiesWithDictionary(p);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->offsetRect(), (Rect{-5, 12.5, 300, 250}));
  EXPECT_EQ(parsed->customClosePosition(), 6);
  EXPECT_TRUE(parsed->allowOffscreen());
  p["customClosePosition"] = "upper-right";
  EXPECT_EQ(DVAMRAIDResizeProperties::MRAIDResizePropertiesWithDictionary(p)->customClosePosition(), 0);
  p.erase("allowOffscreen");
  EXPECT_FALSE(DVAMRAIDResizeProperties::MRAIDResizePropertiesWithDictionary(p));
}

TEST(MRAIDResizeTest, OffscreenRulesAndTheCorrectionBackOntoTheScreen) {
  const Rect bounds{0, 0, 320, 480};
  using P = DVAMRAIDResizeProperties;
  // Inside, or hanging 20 points off the right edge: moved back by exactly that much.
  EXPECT_TRUE(P::isContentFrameValidForBoundsAllowOffscreenCloseButtonPosition({0, 0, 300, 200}, bounds, false, 0));
  Rect hanging{40, 10, 300, 200};
  EXPECT_FALSE(P::isContentFrameValidForBoundsAllowOffscreenCloseButtonPosition(hanging, bounds, false, 0));
  EXPECT_EQ(P::adjustedContentFrameInBounds(hanging, bounds), (Rect{20, 10, 300, 200}));
  EXPECT_EQ(P::adjustedContentFrameInBounds({-30, 500, 100, 50}, bounds), (Rect{0, 430, 100, 50}));
  // Wider than the bounds: still outside after the move, so refused.
  Rect wide = P::adjustedContentFrameInBounds({50, 0, 400, 100}, bounds);
  EXPECT_EQ(wide, (Rect{-80, 0, 400, 100}));  // right edges aligned; left of the bounds now
  EXPECT_FALSE(P::isContentFrameValidForBoundsAllowOffscreenCloseButtonPosition(wide, bounds, false, 0));
  // Off screen allowed: only the close region has to stay inside.
  EXPECT_TRUE(P::isContentFrameValidForBoundsAllowOffscreenCloseButtonPosition({-250, 0, 300, 200}, bounds, true, 0));
  EXPECT_FALSE(P::isContentFrameValidForBoundsAllowOffscreenCloseButtonPosition({-250, 0, 300, 200}, bounds, true, 2));
}

TEST(MRAIDOrientationTest, NamesGiveMasksAndMasksHoldOrientations) {
  struct Case {
    std::optional<std::string> name;
    unsigned long mask;
  };
  for (const Case& c : std::vector<Case>{{"any", 30}, {"portrait", 6}, {"landscape", 24}, {"none", 0}, {"Portrait", 0}, {"", 0}, {std::nullopt, 0}}) {
    EXPECT_EQ(DVAInterfaceOrientationMaskFromMRAIDOrientation(c.name), c.mask) << c.name.value_or("(none)");
  }
  EXPECT_TRUE(DVAOrientationMaskContainsOrientation(6, 1));
  EXPECT_TRUE(DVAOrientationMaskContainsOrientation(6, 2));
  EXPECT_FALSE(DVAOrientationMaskContainsOrientation(6, 3));
  EXPECT_TRUE(DVAOrientationMaskContainsOrientation(24, 4));
  EXPECT_TRUE(DVAOrientationMaskContainsOrientation(24, 35));  // 35 mod 32 is 3
}

TEST(MRAIDCalendarTest, DatesToTheSecondWithANumericOffsetAreAccepted) {
  struct Case {
    std::string text;
    std::optional<double> seconds;  // since 1970
  };
  const std::vector<Case> cases = {
      {"2026-12-24T18:00:00+01:00", 1798131600},
      {"2026-12-24T17:00:00Z", 1798131600},
      {"2026-12-24T17:00:00-00:30", 1798133400},
      {"2026-12-24T18:00+01:00", std::nullopt},  // no seconds
      {"2026-12-24T18:00:00", std::nullopt},     // no offset
      {"2026-12-24", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto date = DVAMRAIDCalendarProperties::dateFromString(c.text);
    ASSERT_EQ(date.has_value(), c.seconds.has_value());
    if (date) {
      EXPECT_DOUBLE_EQ(date->timeIntervalSince1970(), *c.seconds);
    }
  }
  DVAMRAIDCalendarProperties properties({{"start", std::string("2026-12-24T18:00:00+01:00")},
                                         {"end", std::string("later")},
                                         {"summary", std::string("Party")},
                                         {"location", std::string("Hall")}});
  EXPECT_TRUE(properties.startTime());
  EXPECT_FALSE(properties.endTime());
  EXPECT_EQ(properties.summary(), std::optional<std::string>("Party"));
  EXPECT_FALSE(properties.eventDescription());
  EXPECT_EQ(properties.location(), std::optional<std::string>("Hall"));
}

TEST(MRAIDCalendarTest, TheICalendarTextEscapesWhatTheCreativeWrote) {
  eventkit::CalendarEvent event;
  event.title = "Sale; today, only";
  event.notes = "line one\nline two";
  event.start = std::chrono::system_clock::from_time_t(1798131600);
  event.end = event.start + 1h;
  std::string text = eventkit::iCalendarText(event, "u1@brimvale");
  EXPECT_NE(text.find("DTSTART:20261224T170000Z\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("DTEND:20261224T180000Z\r\n"), std::string::npos);
  EXPECT_NE(text.find("SUMMARY:Sale\\; today\\, only\r\n"), std::string::npos);
  EXPECT_NE(text.find("DESCRIPTION:line one\\nline two\r\n"), std::string::npos);
  EXPECT_EQ(text.find("LOCATION"), std::string::npos);
}

// Records the interceptor's one answer.
struct RecordedReply : webkit::InterceptedScriptReply {
  std::optional<std::string> body, failure;
  bool original = false;
  webkit::PageConnectionRule originalRule;
  void respond(const std::string& b, const std::string&) override { body = b; }
  void fail(const std::string& message) override { failure = message; }
  void loadOriginal(webkit::PageConnectionRule rule) override {
    original = true;
    originalRule = std::move(rule);
  }
};

// A "mraid.js" the app does not answer itself is fetched as the page's request, where the core
// page's fetches may go: a public address or the ad host, never another server of this machine
// or its network.
TEST(MRAIDInterceptorTest, AnOriginalScriptIsFetchedOnlyWhereThePagesFetchesMayGo) {
  const std::string savedHost = DVAAdServerBaseURL();
  DVASetAdServerBaseURL("http://127.0.0.1:8080");
  DVAMRAIDInterceptor::resetCanInitWithRequestCounter();  // no slot loading: the original is asked for
  auto reply = std::make_shared<RecordedReply>();
  DVAMRAIDInterceptor::handleRequest({"http://127.0.0.1:9/private/mraid.js", "http://127.0.0.1:8080/ad", 1}, reply);
  DVASetAdServerBaseURL(savedHost);
  ASSERT_TRUE(reply->original);
  ASSERT_TRUE(reply->originalRule);
  struct Case {
    const char* url;
    const char* address;
    std::uint16_t port;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{"http://127.0.0.1:9/private/mraid.js", "127.0.0.1", 9, false},
                                         {"http://router.test/mraid.js", "192.168.1.1", 80, false},
                                         {"http://printer.test/mraid.js", "::1", 80, false},
                                         {"http://127.0.0.1:8080/c/mraid.js", "127.0.0.1", 8080, true},
                                         {"http://cdn.test/mraid.js", "93.184.216.34", 80, true}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(reply->originalRule(c.url, *network::IpAddress::parse(c.address), c.port), c.allowed);
  }
}

TEST(MRAIDInterceptorTest, OnlyMraidJsThatIsNoImplementationPathIsAnswered) {
  DVAMRAIDInterceptor::setBannerImplementationPath("http://127.0.0.1:1/b/mraid.js");
  DVAMRAIDInterceptor::setInterstitialImplementationPath("http://127.0.0.1:1/i.js");
  DVAMRAIDInterceptor::setExpandedBannerImplementationPath("http://127.0.0.1:1/e.js");
  struct Case {
    std::string url;
    bool answered;
  };
  for (const Case& c : std::vector<Case>{{"http://ads.test/c/mraid.js", true},
                                         {"https://ads.test/mraid.js?v=2", true},
                                         {"http://ads.test/c/MRAID.js", false},
                                         {"http://ads.test/c/mraid.json", false},
                                         {"http://ads.test/mraid.js/x", false},
                                         {"http://127.0.0.1:1/b/mraid.js", false}}) {
    EXPECT_EQ(DVAMRAIDInterceptor::shouldRedirectForMRAID(c.url), c.answered) << c.url;
  }
  // A path set to nothing is stored, but the set of paths stays as it was.
  DVAMRAIDInterceptor::setBannerImplementationPath(std::nullopt);
  EXPECT_FALSE(DVAMRAIDInterceptor::bannerImplementationPath());
  EXPECT_TRUE(DVAMRAIDInterceptor::urlIsAnImplementationPath("http://127.0.0.1:1/b/mraid.js"));
  DVAMRAIDInterceptor::resetToDefaultPaths();

  // Switched off, or with the counter at zero, nothing is answered.
  DVAMRAIDInterceptor::resetCanInitWithRequestCounter();
  EXPECT_FALSE(DVAMRAIDInterceptor::canInitWithRequestIsEnabled());
  EXPECT_FALSE(DVAMRAIDInterceptor::canInitWithRequest({"http://ads.test/mraid.js", "http://ads.test/ad"}));
}

// The implementation script is fetched only where the core page's fetches may go (a public
// address or the ad host) and used only when its type is JavaScript; a refusal is one line.
TEST(MRAIDInterceptorTest, TheScriptIsServedOnlyFromTheWebAndFailuresReachThePage) {
  brimvale::testing::LoopbackHttpServer server;
  server.on("/ok.js", {200, "text/javascript", "window.ok = 1;"});
  server.on("/typed.js", {200, "application/javascript; charset=utf-8", "window.typed = 1;"});
  server.on("/missing.js", {404, "text/plain", "nope"});
  server.on("/page.js", {200, "text/html", "<p>a page</p>"});
  server.on("/untyped.js", {200, std::nullopt, "window.untyped = 1;"});
  // A server of this machine that is neither public nor the ad host.
  brimvale::testing::SilentServer elsewhere("127.0.0.2");
  ASSERT_TRUE(elsewhere.ok());
  const std::string savedHost = DVAAdServerBaseURL();
  DVASetAdServerBaseURL(server.baseURL());
  brimvale::testing::TempDir dir;
  brimvale::testing::CapturedLog console;
  struct Case {
    std::optional<std::string> location;
    std::optional<std::string> body;  // nothing: the request fails
    bool logged;                      // one line says why
  };
  const std::vector<Case> cases = {
      {server.baseURL() + "/ok.js", "window.ok = 1;", false},
      {server.baseURL() + "/typed.js", "window.typed = 1;", false},
      {server.baseURL() + "/missing.js", std::nullopt, false},  // an error status is no script
      {server.baseURL() + "/page.js", std::nullopt, true},      // nor is another type
      {server.baseURL() + "/untyped.js", std::nullopt, true},
      {elsewhere.baseURL() + "/mraid_app_banner.js", std::nullopt, true},
      {"file://" + (dir.path() / "secret").string(), std::nullopt, true},  // never a local file
      {"javascript:alert(1)", std::nullopt, true},
      {std::nullopt, std::nullopt, false},  // no path chosen
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location.value_or("(none)"));
    DVALoggingQueue().sync([] {});
    console.clear();
    DVAResetBoundLog();
    // Asked twice for the same ad: the second refusal is not said again.
    for (int ask = 0; ask < 2; ++ask) {
      DVAMRAIDInterceptor interceptor({"http://ads.test/mraid.js", ""});
      interceptor.setMraidLocationToLoad(c.location);
      auto reply = std::make_shared<RecordedReply>();
      interceptor.startLoading(reply);
      ASSERT_TRUE(dispatch::runMainUntil([&] { return reply->body || reply->failure; }, 10s));
      EXPECT_EQ(reply->body, c.body);
    }
    DVALoggingQueue().sync([] {});
    const auto lines = console.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("MRAID implementation script") != std::string::npos; }),
              c.logged ? 1 : 0);
  }
  DVASetAdServerBaseURL(savedHost);
  EXPECT_EQ(elsewhere.accepted(), 0) << "nothing reached the other server";
}

// A banner and an interstitial show pages at one address at once: each page's "mraid.js" gets
// its own view's script, found by the page. A page the web process cannot name (or a view that
// is gone) falls back on the address, which names the view that stashed it last.
TEST(MRAIDInterceptorTest, EachPageGetsTheScriptOfTheViewShowingIt) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  brimvale::testing::TempDir dir;
  foundation::UserDefaults defaults{dir.path() / "flags.plist"};
  DVASlotEnvironment env;
  env.webViewFactory = testing::FakeAdWebView::factory();
  env.flagDefaults = &defaults;
  env.timerMaker = [](double, std::function<void()>) -> std::unique_ptr<DVASlotTimer> { return nullptr; };
  auto banner = DVASlot::make({0, 0, 320, 50}, env);
  banner->setAdTypeAndReloadRequest(DVAAdType::bannerAdTypeForSize(DVAAdSizeFromCGSize({320, 50})), false);
  auto interstitial = DVASlot::make({0, 0, 320, 480}, env);
  interstitial->setAdTypeAndReloadRequest(DVAAdType::interstitialAdType(), false);
  dynamic_cast<testing::FakeAdWebView&>(banner->adView()->webView()).page = 11;
  dynamic_cast<testing::FakeAdWebView&>(interstitial->adView()->webView()).page = 22;
  const std::string base = "http://127.0.0.1:8/creative";
  banner->adView()->loadHTMLStringBaseURL("<p>banner</p>", base);
  interstitial->adView()->loadHTMLStringBaseURL("<p>interstitial</p>", base);

  DVAMRAIDInterceptor::resetToDefaultPaths();
  DVAMRAIDInterceptor::allow();
  DVAMRAIDInterceptor::resetCanInitWithRequestCounter();
  DVAMRAIDInterceptor::enableCanInitWithRequest();
  struct Case {
    std::uint64_t page;
    std::string referer;
    std::optional<std::string> script;  // nothing: not answered
  };
  const auto bannerScript = DVAMRAIDInterceptor::bannerImplementationPath();
  const auto interstitialScript = DVAMRAIDInterceptor::interstitialImplementationPath();
  for (const Case& c : std::vector<Case>{{11, base, bannerScript},
                                         {22, base, interstitialScript},
                                         {11, "", bannerScript},  // the page alone is enough
                                         {0, base, interstitialScript},
                                         {33, base, interstitialScript},
                                         {33, "http://127.0.0.1:8/elsewhere", std::nullopt},
                                         {0, "", std::nullopt}}) {
    SCOPED_TRACE("page " + std::to_string(c.page) + " at " + c.referer);
    webkit::InterceptedScriptRequest request{base + "/mraid.js", c.referer, c.page};
    ASSERT_EQ(DVAMRAIDInterceptor::canInitWithRequest(request), c.script.has_value());
    if (c.script) {
      EXPECT_EQ(DVAMRAIDInterceptor(request).mraidLocationToLoad(), c.script);
    }
  }
  DVAMRAIDInterceptor::resetCanInitWithRequestCounter();
}

// A full-screen ad's page raises the counter once while it loads, however often a load starts,
// and lowers it once: when the page finishes or fails, else when its view's delegate goes (a
// cancelled load tells nobody). Lowering never takes the counter below zero.
TEST(MRAIDInterceptorTest, AFullScreenPageRaisesTheCounterOnceAndLowersItOnce) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  DVAMRAIDInterceptor::resetCanInitWithRequestCounter();
  DVAMRAIDInterceptor::disableCanInitWithRequest();
  EXPECT_EQ(DVAMRAIDInterceptor::canInitWithRequestCounter(), 0);

  auto view = DVAAdView::initWithFrame({0, 0, 320, 480}, testing::FakeAdWebView::factory());
  auto controller = DVAAdAppViewController::initWithAdView(view.get());
  struct Case {
    const char* name;
    std::function<void(DVAAdAppAdViewDelegate&)> end;  // after two starts
  };
  for (const Case& c : std::vector<Case>{
           {"finished", [&](DVAAdAppAdViewDelegate& d) { d.adViewDidFinishLoad(*view); }},
           {"failed", [&](DVAAdAppAdViewDelegate& d) { d.adViewDidFailLoadWithError(*view, {"http://x/", "failed", false}); }},
           {"cancelled, then the delegate goes", [](DVAAdAppAdViewDelegate&) {}}}) {
    SCOPED_TRACE(c.name);
    {
      auto delegate = std::make_shared<DVAAdAppAdViewDelegate>(controller);
      delegate->adViewDidStartLoad(*view);
      delegate->adViewDidStartLoad(*view);
      EXPECT_EQ(DVAMRAIDInterceptor::canInitWithRequestCounter(), 1);
      c.end(*delegate);
      delegate->adViewDidFinishLoad(*view);  // a late finish lowers nothing more
    }
    EXPECT_EQ(DVAMRAIDInterceptor::canInitWithRequestCounter(), 0);
  }
}

struct ScriptedCalendar : eventkit::Calendar {
  bool available = false;
  std::vector<eventkit::CalendarEvent> added;
  bool canAddEvents() override { return available; }
  bool addEvent(const eventkit::CalendarEvent& event, std::string& error) override {
    if (!available) {
      error = "No calendar application takes events.";
      return false;
    }
    added.push_back(event);
    return true;
  }
};

struct ScriptedAlbum : photos::PhotoAlbum {
  std::vector<std::pair<std::string, std::string>> saved;  // name, bytes
  bool saveImage(const std::string& bytes, const std::string& name, std::string&) override {
    saved.emplace_back(name, bytes);
    return true;
  }
};

// A small real PNG, as the desktop's image loader reads it.
std::string pngBytes() {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 4, 3);
  std::string out = uikit::pngOfSurface(surface).value_or("");
  cairo_surface_destroy(surface);
  return out;
}

// The PNG of pngBytes() with its header claiming `width` by `height` pixels (its pixel data
// stays that of the small picture: nothing past the header may be read).
std::string pngClaiming(std::uint32_t width, std::uint32_t height) {
  std::string png = pngBytes();
  auto put = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
  };
  put(16, width);  // IHDR's data starts after the signature (8), its length (4) and its type (4)
  put(20, height);
  std::uint32_t crc = 0xffffffffu;  // over the chunk's type and data
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= static_cast<unsigned char>(png[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  put(29, crc ^ 0xffffffffu);
  return png;
}

// The headers of a WebP animation of `frames` frames of 2 x 2 pixels on a `side` x `side` canvas
// (its frames hold no picture data: nothing past the headers may be read).
std::string animatedWebPHeaders(std::uint32_t side, int frames) {
  auto le = [](std::uint32_t v, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  auto chunk = [&](const std::string& fourcc, const std::string& data) {
    return fourcc + le(static_cast<std::uint32_t>(data.size()), 4) + data + (data.size() % 2 ? std::string(1, '\0') : "");
  };
  const std::string keyFrame = std::string("\x50\x02\x00\x9d\x01\x2a", 6) + le(2, 2) + le(2, 2) + std::string(6, '\0');
  std::string chunks =
      chunk("VP8X", std::string("\x02\0\0\0", 4) + le(side - 1, 3) + le(side - 1, 3)) + chunk("ANIM", std::string(6, '\0'));
  for (int i = 0; i < frames; ++i) {
    // At 0, 0, its size less one, its duration and flags.
    chunks += chunk("ANMF", std::string(6, '\0') + le(1, 3) + le(1, 3) + le(100, 3) + std::string(1, '\0') +
                                chunk("VP8 ", keyFrame));
  }
  return "RIFF" + le(static_cast<std::uint32_t>(chunks.size() + 4), 4) + "WEBP" + chunks;
}

TEST(MRAIDPictureTest, APicturesPixelSizeIsBoundedBeforeItIsDecoded) {
  struct Case {
    int width, height;
    std::optional<std::string> refusal;
  };
  const std::string most = " pixels; at most 16777216 pixels are accepted.";
  for (const Case& c : std::vector<Case>{{4096, 4096, std::nullopt},
                                         {16384, 1024, std::nullopt},
                                         {4097, 4096, "The image is 4097 x 4096" + most},
                                         {16385, 1, "The image is 16385 x 1" + most},
                                         {1, 16385, "The image is 1 x 16385" + most},
                                         {65535, 65535, "The image is 65535 x 65535" + most},
                                         {0, 10, "The image has no size."}}) {
    EXPECT_EQ(DVAMRAIDPicture::sizeRefusal(c.width, c.height), c.refusal) << c.width << " x " << c.height;
  }
  // The header is read without decoding: a claimed size far beyond memory reads back as it is.
  auto header = photos::readImageHeader(pngClaiming(60000, 50000));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->format, "png");
  EXPECT_EQ(header->width, 60000);
  EXPECT_EQ(header->height, 50000);
  EXPECT_FALSE(photos::readImageHeader("<html>not a picture</html>"));
  EXPECT_FALSE(photos::readImageHeader(""));
}

class MRAIDSlotTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
  void SetUp() override {
    eventkit::Calendar::setShared(&calendar);
    photos::PhotoAlbum::setShared(&album);
    DVASlotEnvironment env;
    env.webViewFactory = brimvale::testing::FakeAdWebView::factory(&made);
    env.flagDefaults = &defaults;
    env.timerMaker = [](double, std::function<void()>) -> std::unique_ptr<DVASlotTimer> { return nullptr; };
    slot = DVASlot::make({0, 0, 320, 50}, env);
    ASSERT_FALSE(made.empty());
    // A loaded page: queued events go out at once.
    slot->adView()->loadHTMLStringBaseURL("<p>ad</p>", "http://127.0.0.1/ad");
    made.back()->startLoad();
    made.back()->finishLoad();
  }
  void TearDown() override {
    eventkit::Calendar::setShared(nullptr);
    photos::PhotoAlbum::setShared(nullptr);
  }

  // The names of the events the page got since `from`, in order.
  std::vector<std::string> eventsSince(std::size_t from) const {
    std::vector<std::string> names;
    const auto& scripts = made.back()->scripts;
    for (std::size_t i = from; i < scripts.size(); i++) {
      const std::string& s = scripts[i];
      auto start = s.find("VAZA_ReceiveMessage('");
      if (start == std::string::npos) continue;
      start += 21;
      names.push_back(s.substr(start, s.find('\'', start) - start));
    }
    return names;
  }
  void send(const std::string& url) {
    slot->adViewDelegate()->handleVMSGURL(url, *slot->adView());
    dispatch::runMainUntil([] { return false; }, 50ms);
  }

  brimvale::testing::TempDir dir;
  foundation::UserDefaults defaults{dir.path() / "flags.plist"};
  ScriptedCalendar calendar;
  ScriptedAlbum album;
  std::vector<brimvale::testing::FakeAdWebView*> made;
  std::shared_ptr<DVASlot> slot;
};

TEST_F(MRAIDSlotTest, MraidLoadedSendsScreenTwiceThenFeaturesThenReady) {
  slot->finishedLoadingAdResponse(std::make_shared<DVABannerAd>());
  ASSERT_FALSE(slot->isMRAIDEnabled());
  std::size_t before = made.back()->scripts.size();
  send("vmsg://mraidLoaded");
  EXPECT_TRUE(slot->isMRAIDEnabled());
  EXPECT_TRUE(slot->mraid().isListeningToDeviceOrientationChangeEvent());
  EXPECT_EQ(eventsSince(before), (std::vector<std::string>{"onScreenInfoChanged", "onScreenInfoChanged",
                                                           "onDeviceFeaturesReceived", "onReadyEventReceived"}));
  const std::string& features = made.back()->scripts[before + 2];
  EXPECT_NE(features.find("\"calendar\":false"), std::string::npos) << features;  // no calendar handler
  EXPECT_NE(features.find("\"storePicture\":true"), std::string::npos);

  // The ad goes: no more screen events, and errors still reach the page as "onError".
  slot->resetRequestState();
  EXPECT_FALSE(slot->mraid().isListeningToDeviceOrientationChangeEvent());
  before = made.back()->scripts.size();
  slot->mraid().notifyOrientationToMRAIDCreative();
  slot->mraid().handleErrorAction("bad", "resize");
  dispatch::runMainUntil([] { return false; }, 50ms);
  EXPECT_EQ(eventsSince(before), std::vector<std::string>{"onError"});
}

TEST_F(MRAIDSlotTest, UnknownOrientationIsRefusedAndTheMaskStays) {
  slot->finishedLoadingAdResponse(std::make_shared<DVABannerAd>());
  send("vmsg://mraidLoaded");
  auto controller = std::make_shared<DVAViewController>();
  controller->setSupportedInterfaceOrientations(6);
  slot->adViewDelegate()->opener()->setViewController(controller);
  struct Case {
    std::string query;
    std::uint64_t mask;
    bool error;
  };
  const std::vector<Case> cases = {
      {"allowOrientationChange=true&forceOrientation=landscape", 30, false},
      {"allowOrientationChange=false&forceOrientation=portrait", 6, false},
      {"allowOrientationChange=false&forceOrientation=sideways", 6, true},  // unknown: refused
      {"allowOrientationChange=false", 6, true},                            // no forceOrientation
      {"allowOrientationChange=false&forceOrientation=landscape", 24, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::size_t before = made.back()->scripts.size();
    send("vmsg://mraid?a=setOrientationProperties&" + c.query);
    EXPECT_EQ(controller->supportedInterfaceOrientations(), c.mask);
    auto events = eventsSince(before);
    EXPECT_EQ(std::count(events.begin(), events.end(), "onError"), c.error ? 1 : 0);
  }
}

// Numbers no window can hold never reach the toolkit: values that are not finite, sizes or
// offsets beyond the largest view extent, and a width or height that is not positive (a plain
// mraid.js passes any number on) get "onError" (and a console line), and nothing else.
TEST_F(MRAIDSlotTest, ResizeValuesThatAreNoFiniteNumbersOrBeyondAnyWindowGetAnError) {
  slot->finishedLoadingAdResponse(std::make_shared<DVABannerAd>());
  send("vmsg://mraidLoaded");
  DVAResetBoundLog();
  brimvale::testing::CapturedLog log;
  const std::string notFinite = "values that are not finite numbers";
  const std::string tooLarge = "its size or offset is beyond 16384 points";
  const std::string notPositive = "its width and height must be positive numbers";
  struct Case {
    const char* tail;
    std::string error;  // empty: passes the bounds
  } cases[] = {
      {"width=nan&height=100&offsetX=0&offsetY=0", notFinite},
      {"width=300&height=inf&offsetX=0&offsetY=0", notFinite},
      {"width=300&height=100&offsetX=-Infinity&offsetY=0", notFinite},
      {"width=300&height=100&offsetX=0&offsetY=1e999", notFinite},
      {"width=1e9&height=100&offsetX=0&offsetY=0", tooLarge},
      {"width=300&height=-1e9&offsetX=0&offsetY=0", tooLarge},
      {"width=300&height=100&offsetX=-20000&offsetY=0", tooLarge},
      {"width=300&height=100&offsetX=0&offsetY=16384.5", tooLarge},
      {"width=-1280&height=-800&offsetX=0&offsetY=0", notPositive},
      {"width=0&height=100&offsetX=0&offsetY=0", notPositive},
      {"width=300&height=-0.5&offsetX=0&offsetY=0", notPositive},
      {"width=16384&height=100&offsetX=-16384&offsetY=16384", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    std::size_t before = made.back()->scripts.size();
    send(std::string("vmsg://mraid?a=resize&customClosePosition=top-right&allowOffscreen=true&") + c.tail);
    dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(100));
    auto events = eventsSince(before);
    EXPECT_EQ(std::count(events.begin(), events.end(), "onError"), c.error.empty() ? 0 : 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "onStateChange"), 0);
    if (c.error.empty()) continue;
    std::size_t errors = 0;
    for (std::size_t i = before; i < made.back()->scripts.size(); ++i)
      errors += made.back()->scripts[i].find("Received invalid resize properties (" + c.error + ").") != std::string::npos;
    EXPECT_EQ(errors, 1u);
  }
  DVALoggingQueue().sync([] {});
  auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "<Deviri> Refused a resize of an ad: " + tooLarge + "."), 1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "<Deviri> Refused a resize of an ad: " + notPositive + "."), 1)
      << ::testing::PrintToString(lines);
}

TEST_F(MRAIDSlotTest, APictureIsSavedOnlyWhenTheUserSaysSoAndOnlyWhenItIsAnImage) {
  slot->finishedLoadingAdResponse(std::make_shared<DVABannerAd>());
  send("vmsg://mraidLoaded");
  std::vector<std::shared_ptr<uikit::AlertController>> alerts;
  slot->adViewDelegate()->opener()->setAlertPresenter([&](const std::shared_ptr<uikit::AlertController>& alert) {
    alert->present(nullptr);
    alerts.push_back(alert);
  });
  brimvale::testing::LoopbackHttpServer server;
  const std::string png = pngBytes();
  server.on("/cat.png", {200, "image/png", png});
  server.on("/refused.png", {200, "image/png", png});
  server.on("/page.png", {200, "text/html", "<html>not a picture</html>"});
  server.on("/huge.png", {200, "image/png", png + std::string(DVAMRAIDPicture::kMaxPictureBytes, 'x')});
  server.on("/gone.png", {404, "text/plain", "gone"});
  server.on("/wide.png", {200, "image/png", pngClaiming(60000, 50000)});
  server.on("/frames.webp", {200, "image/webp", animatedWebPHeaders(4096, 101)});
  server.on("/broken.png", {200, "image/png", png.substr(0, 40)});
  server.on("/vector.png", {200, "image/png", R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="2"/>)"});
  server.on("/pixmap.png", {200, "image/png", "/* XPM */\nstatic char * x[] = {\n\"1 1 1 1\",\n\". c #ff0000\",\n\".\"};\n"});
  // As the page sends it: a navigation the ad view's delegate is asked about.
  auto ask = [&](const std::string& url) {
    made.back()->navigate("vmsg://mraid?a=storePicture&iurl=" + foundation::escapeQueryParameter(url));
    dispatch::runMainUntil([] { return false; }, 50ms);
  };
  struct Case {
    std::string path;
    std::string answer;
    std::optional<std::string> error;  // what the creative is told after "Failed to load <url>. "
  };
  const std::vector<Case> cases = {
      {"/cat.png", "Save", std::nullopt},
      {"/refused.png", "Cancel", std::nullopt},
      {"/page.png", "Save", "The image is not a PNG, JPEG, GIF or WebP image."},
      // Formats the desktop could decode, which a picture from an ad may not be.
      {"/vector.png", "Save", "The image is not a PNG, JPEG, GIF or WebP image."},
      {"/pixmap.png", "Save", "The image is not a PNG, JPEG, GIF or WebP image."},
      {"/huge.png", "Save", ""},  // cut off at the size bound, whatever the client calls it
      {"/gone.png", "Save", "The server answered 404."},
      {"/wide.png", "Save", "The image is 60000 x 50000 pixels; at most 16777216 pixels are accepted."},
      // Each frame fits, but the decoder would keep 101 canvases.
      {"/frames.webp", "Save", "The image is 101 frames of 4096 x 4096 pixels; at most 16777216 pixels are accepted."},
      // Its header reads, its pixels do not: the media decoder says so.
      {"/broken.png", "Save", "The data is not an image (it does not decode as png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = server.baseURL() + c.path;
    std::size_t before = made.back()->scripts.size(), savedBefore = album.saved.size();
    std::size_t requestsBefore = server.requests().size();
    slot->adView()->pressLedger().recordPress(std::chrono::steady_clock::now());  // each question needs a press
    ask(url);
    ASSERT_FALSE(alerts.empty());
    auto alert = alerts.back();
    alerts.clear();
    EXPECT_EQ(alert->title(), std::optional<std::string>("Permission"));
    EXPECT_EQ(alert->message(), std::optional<std::string>("The ad is requesting to save an image in your photo album."));
    ASSERT_TRUE(alert->tapButtonTitled(c.answer));
    auto errors = [&] {
      std::vector<std::string> found;
      for (std::size_t i = before; i < made.back()->scripts.size(); i++)
        if (made.back()->scripts[i].find("'onError'") != std::string::npos) found.push_back(made.back()->scripts[i]);
      return found;
    };
    if (c.answer == "Cancel") {
      dispatch::runMainUntil([] { return false; }, 100ms);
      EXPECT_EQ(server.requests().size(), requestsBefore) << "nothing is downloaded";
      EXPECT_EQ(album.saved.size(), savedBefore);
      EXPECT_TRUE(errors().empty());
      continue;
    }
    ASSERT_TRUE(dispatch::runMainUntil([&] { return album.saved.size() > savedBefore || !errors().empty(); }, 20s));
    if (!c.error) {
      ASSERT_EQ(album.saved.size(), savedBefore + 1);
      EXPECT_EQ(album.saved.back(), (std::pair<std::string, std::string>{"cat", png}));
      EXPECT_TRUE(errors().empty());
      continue;
    }
    EXPECT_EQ(album.saved.size(), savedBefore);
    auto found = errors();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("Failed to load " + url + ". " + *c.error), std::string::npos) << found[0];
    EXPECT_NE(found[0].find("storePicture"), std::string::npos) << found[0];
  }
  // A picture the user refused is forgotten: after another press the creative may ask again, and
  // without one it may not.
  ask(server.baseURL() + "/refused.png");
  EXPECT_TRUE(alerts.empty());
  slot->adView()->pressLedger().recordPress(std::chrono::steady_clock::now());
  ask(server.baseURL() + "/refused.png");
  ASSERT_EQ(alerts.size(), 1u);
  alerts[0]->tapButtonTitled("Cancel");
}

TEST_F(MRAIDSlotTest, ACalendarEventGoesToTheCalendarWithTheCreativesFieldsOrIsCanceled) {
  slot->finishedLoadingAdResponse(std::make_shared<DVABannerAd>());
  send("vmsg://mraidLoaded");
  const std::string event =
      "vmsg://mraid?a=createCalendarEvent&start=2026-12-24T18%3A00%3A00%2B01%3A00&end=2026-12-24T20%3A30%3A00%2B01%3A00"
      "&summary=Doors%20at%206&description=Winter%20sale&location=Main%20hall";
  struct Case {
    bool available;
    std::string url;
    bool added;
    std::string told;  // the event the creative gets, if any
  };
  const std::vector<Case> cases = {
      {true, event, true, ""},
      {false, event, false, "onCalendarEventCanceled"},
      {true, "vmsg://mraid?a=createCalendarEvent&start=2026-12-24T18%3A00&description=Sale", false, "onError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    calendar.available = c.available;
    calendar.added.clear();
    slot->adView()->pressLedger().recordPress(std::chrono::steady_clock::now());  // the user clicked the ad
    std::size_t before = made.back()->scripts.size();
    // As the page sends it: a navigation the ad view's delegate is asked about.
    made.back()->navigate(c.url);
    dispatch::runMainUntil([] { return false; }, 50ms);
    ASSERT_EQ(calendar.added.size(), c.added ? 1u : 0u);
    auto events = eventsSince(before);
    EXPECT_EQ(events, c.told.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.told});
    if (!c.added) continue;
    // The creative's description is the event's title and its summary the notes.
    const auto& added = calendar.added[0];
    EXPECT_EQ(added.title, "Winter sale");
    EXPECT_EQ(added.notes, "Doors at 6");
    EXPECT_EQ(added.location, "Main hall");
    EXPECT_EQ(std::chrono::system_clock::to_time_t(added.start), 1798131600);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(added.end), 1798131600 + 2 * 3600 + 1800);
  }
}

}  // namespace
}  // namespace brimvale::ads
