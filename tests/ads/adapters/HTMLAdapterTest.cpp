// The HTML adapter with scripted web views: the credentials' errors, the passback rule, and the
// render check that waits for a creative to draw, gives up, and starts afresh for each load.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ads/adapters/FakeConnector.h"
#include "ads/core/DVAApplication.h"
#include "ads/mediation/adapters/DVAMAdapterHTML.h"
#include "dispatch/Dispatch.h"
#include "support/Console.h"
#include "support/webkit/FakeAdWebView.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeAdWebView;
using testing::FakeConnector;

// A picture of `width` x `height` pixels, the first `drawn` of them opaque red, the rest clear.
webkit::PixelSnapshot picture(int width, int height, int drawn) {
  // Rows are packed, so pixel i starts at byte i * 4 and the buffer holds width * height * 4
  // bytes. `drawn` must not exceed width * height, or the copy below runs past the end.
  webkit::PixelSnapshot pixels{width, height, width * 4, std::vector<std::uint8_t>(width * height * 4, 0)};
  for (int i = 0; i < drawn; ++i) {
    std::uint32_t red = 0xFFFF0000u;
    std::memcpy(pixels.bytes.data() + i * 4, &red, 4);
  }
  return pixels;
}

// Connector, views and adapter are new for each test, but one adapter serves several loads within
// a test, and a load that passes its checks appends a view. Members are destroyed in reverse
// order, so the fixture drops its adapter before the vector that the factory writes to.
class HTMLAdapterTest : public ::testing::Test {
protected:
  // gtk_init_check returns false when there is no display, where gtk_init would end the process,
  // so the suite can fail with a message.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
  void SetUp() override {
    DVAMAdapterHTMLEnvironment env;
    env.webViewFactory = FakeAdWebView::factory(&views);
    // A check every millisecond lets the tests run through the whole check limit within their
    // time-outs.
    env.renderCheckInterval = 0.001;
    env.adExchangeBaseURL = [] { return std::string("https://127.0.0.1:4443/"); };
    adapter = DVAMAdapterHTML::initWithDVAMAdNetworkConnector(connector, env);
    connector->data = {{"vztym_html", "<div>ad</div>"}, {"vztym_passback_url", "https://pb.example/no-ad/"}};
  }
  FakeAdWebView* view() { return views.empty() ? nullptr : views.back(); }

  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::vector<FakeAdWebView*> views;
  std::shared_ptr<DVAMAdapterHTML> adapter;
};

TEST_F(HTMLAdapterTest, CredentialsAreCheckedBeforeAnythingLoads) {
  struct Case {
    foundation::Dictionary data;
    std::string failure;
  };
  // The first case has no HTML either, yet reports the passback URL, so that check comes first.
  // The last two have no passback key and get as far as the HTML check: an absent URL is accepted
  // where an empty one is not. A number under the HTML key counts as missing.
  const std::vector<Case> cases = {
      {{{"vztym_passback_url", ""}}, "fail com.deviri.ads 2 Empty passback URL in TYM response."},
      {{{"vztym_html", "<p>x</p>"}, {"vztym_passback_url", "not a url"}},
       "fail com.deviri.ads 2 Invalid passback URL in TYM response."},
      {{{"vztym_html", ""}}, "fail com.deviri.ads 2 Missing HTML in TYM response."},
      {{{"vztym_html", std::int64_t{1}}}, "fail com.deviri.ads 2 Missing HTML in TYM response."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    connector->data = c.data;
    adapter->getBannerWithSize(kDVAAdSizeBanner);
    EXPECT_EQ(connector->take(), std::vector<std::string>{c.failure});
    // A refused load must not even create a web view, so the factory has recorded nothing.
    EXPECT_TRUE(views.empty());
  }
  adapter->getInterstitial();
  adapter->presentInterstitialFromRootViewController(nullptr);
  EXPECT_EQ(connector->take(), (std::vector<std::string>{"fail com.deviri.ads 0 Interstitials not supported.",
                                                         "fail com.deviri.ads 0 Interstitials not supported."}));
}

TEST_F(HTMLAdapterTest, TheCreativeLoadsTransparentFromTheExchangeHost) {
  adapter->getBannerWithSize(kDVAAdSizeMediumRectangle);
  ASSERT_NE(view(), nullptr);
  EXPECT_EQ(view()->loads, (std::vector<FakeAdWebView::Load>{{"<div>ad</div>", "https://127.0.0.1:4443/", ""}}));
  EXPECT_FALSE(view()->isOpaque());
  EXPECT_EQ(view()->frame().width, 300);
  EXPECT_EQ(view()->frame().height, 250);
  // The fake page was not told to finish loading, so the render check starts with the load itself.
  EXPECT_TRUE(adapter->isCheckingRendering());
}

// The creative is an ad page: it neither is shown as nor goes to a loopback service's origin while
// the ad host is not on loopback.
TEST_F(HTMLAdapterTest, TheCreativeNeverTakesALoopbackServicesOrigin) {
  // The ad server base outlives the fixture, so it is put back at the end for the tests that
  // follow.
  const std::string saved = DVAAdServerBaseURL();
  DVASetAdServerBaseURL("https://ads.example.test/");
  adapter->getBannerWithSize(kDVAAdSizeBanner);  // its exchange base is on loopback
  auto failures = connector->take();
  ASSERT_EQ(failures.size(), 1u);
  // rfind with position 0 can match only at the start, which makes this a prefix test and leaves
  // the rest of the message free.
  EXPECT_EQ(failures[0].rfind("fail com.deviri.ads 0 Refused the creative's base URL \"https://127.0.0.1:4443/\"", 0), 0u)
      << failures[0];
  EXPECT_TRUE(views.empty());

  DVAMAdapterHTMLEnvironment env;
  env.webViewFactory = FakeAdWebView::factory(&views);
  env.renderCheckInterval = 0.001;
  env.adExchangeBaseURL = [] { return std::string("https://exchange.example.test/"); };
  auto elsewhere = DVAMAdapterHTML::initWithDVAMAdNetworkConnector(connector, env);
  brimvale::testing::CapturedLog log;
  elsewhere->getBannerWithSize(kDVAAdSizeBanner);
  ASSERT_NE(view(), nullptr);
  EXPECT_TRUE(view()->navigate("https://exchange.example.test/frame.html"));
  EXPECT_FALSE(view()->navigate("http://127.0.0.1:631/admin"));
  EXPECT_FALSE(view()->navigate("http://localhost:8080/"));
  EXPECT_TRUE(connector->take().empty()) << "a refused navigation fails no ad";
  std::string said;
  const std::string line = "Refused a navigation of an ad page to \"http://127.0.0.1:631/admin\"";
  // The text is rebuilt on each poll because lines may have arrived since. The result of the wait
  // is not checked here; the expectation on `first` reports a missing line along with what was
  // logged.
  dispatch::runMainUntil([&] {  // the log writes on a later turn of the main loop
    said.clear();
    for (const auto& written : log.lines()) said += written + "\n";
    return said.find(line) != std::string::npos;
  },
                         2s);
  // The predicate is never true, so this just turns the main loop for 50 ms and gives an unwanted
  // second line time to show up.
  dispatch::runMainUntil([] { return false; }, 50ms);
  said.clear();
  for (const auto& written : log.lines()) said += written + "\n";
  const auto first = said.find(line);
  EXPECT_NE(first, std::string::npos) << said;
  // Searching from first + 1 with the shorter text, without a URL, also catches a line about the
  // localhost navigation.
  EXPECT_EQ(said.find("Refused a navigation of an ad page", first + 1), std::string::npos) << "once";
  elsewhere->stopBeingDelegate();
  DVASetAdServerBaseURL(saved);
}

TEST_F(HTMLAdapterTest, PassbacksFailTheAttemptAlsoOnceTheAdIsDeliveredButOnlyOnce) {
  struct Case {
    std::string url;
    bool passback;
  };
  const std::vector<Case> cases = {
      {"PASSBACK://anything", true},
      {"passback:", true},
      {"https://pb.example/no-ad", true},
      {"https://PB.example/no-ad/", true},
      {"http://pb.example/no-ad?x=1", true},
      {"https://pb.example/no-ad/more", false},
      {"https://other.example/no-ad/", false},
      {"https://127.0.0.1:4443/creative.js", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A new load per case gives a new view and clears the failed state that the previous passback
    // left behind.
    adapter->getBannerWithSize(kDVAAdSizeBanner);
    bool allowed = view()->navigate(c.url);
    EXPECT_EQ(allowed, !c.passback);
    EXPECT_EQ(connector->take(), c.passback ? std::vector<std::string>{"fail com.deviri.ads 1 Ad network returned no ad."}
                                            : std::vector<std::string>{});
    // A passback ends the render check along with the attempt; an allowed navigation leaves it
    // running.
    EXPECT_EQ(adapter->isCheckingRendering(), !c.passback);
  }
  // Once the creative has drawn and was handed over, a passback takes the ad back: the
  // connector hears the failure (once).
  adapter->getBannerWithSize(kDVAAdSizeBanner);
  view()->pixels = picture(10, 10, 50);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !connector->log.empty(); }, 5s));
  EXPECT_EQ(connector->take(), std::vector<std::string>{"view"});
  EXPECT_FALSE(view()->navigate("passback://late"));
  EXPECT_FALSE(view()->navigate("passback://later"));
  EXPECT_EQ(connector->take(), std::vector<std::string>{"fail com.deviri.ads 1 Ad network returned no ad."});
  // Nor does a second passback after the first one failed the attempt.
  adapter->getBannerWithSize(kDVAAdSizeBanner);
  EXPECT_FALSE(view()->navigate("passback://1"));
  EXPECT_FALSE(view()->navigate("passback://2"));
  EXPECT_EQ(connector->take().size(), 1u);
}

TEST_F(HTMLAdapterTest, ACreativeThatDrawsLateIsDeliveredAtTheNextCheck) {
  adapter->getBannerWithSize(kDVAAdSizeBanner);
  FakeAdWebView* creative = view();
  creative->pixels = picture(10, 10, 0);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return adapter->checkRenderingCount() >= 5; }, 5s));
  EXPECT_TRUE(connector->log.empty()) << "an empty page is never delivered";
  creative->pixels = picture(10, 10, 9);  // 9 % drawn: still background
  // Waiting for three checks beyond the current count ensures that the new picture has been looked
  // at before silence is taken as a result.
  auto count = adapter->checkRenderingCount();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return adapter->checkRenderingCount() >= count + 3; }, 5s));
  EXPECT_TRUE(connector->log.empty());
  // 11 of 100 pixels leave a background share of 0.89, which passes, while the 9 above left 0.91,
  // which did not.
  creative->pixels = picture(10, 10, 11);  // just over a tenth
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !connector->log.empty(); }, 5s));
  EXPECT_EQ(connector->take(), std::vector<std::string>{"view"});
  EXPECT_EQ(connector->receivedView.get(), creative);
  EXPECT_FALSE(adapter->isCheckingRendering());
}

TEST_F(HTMLAdapterTest, ACreativeThatNeverDrawsIsGivenUpAfterTheCheckLimitEachLoadAfresh) {
  // The second pass shows that the count restarts: carried over, it would end well past the limit.
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    adapter->getBannerWithSize(kDVAAdSizeBanner);
    view()->pixels = picture(0, 0, 0);  // no size: never drawn
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !adapter->isCheckingRendering(); }, 10s));
    // The check that gives up is itself counted and still takes its snapshot, hence one more than
    // the limit in both numbers.
    EXPECT_EQ(adapter->checkRenderingCount(), kDVAMRenderCheckLimit + 1);
    EXPECT_EQ(view()->snapshotCount, static_cast<int>(kDVAMRenderCheckLimit) + 1);
    EXPECT_EQ(connector->take(), std::vector<std::string>{"fail com.deviri.ads 1 Ad check timed out."});
  }
}

TEST(RenderedCheckerTest, TheShareOfBackgroundIsCountedOnTheSnapshotsBytes) {
  EXPECT_EQ(DVAMWebViewRenderedChecker::percentOfSnapshotOfColor(picture(10, 10, 0), 0), 1.0);
  // 25 of 100 pixels are red, so clear makes up 0.75 and, in the next line, red 0.25.
  EXPECT_DOUBLE_EQ(DVAMWebViewRenderedChecker::percentOfSnapshotOfColor(picture(10, 10, 25), 0), 0.75);
  EXPECT_DOUBLE_EQ(DVAMWebViewRenderedChecker::percentOfSnapshotOfColor(picture(10, 10, 25), 0xFFFF0000u), 0.25);
  // Row padding beyond the width is not looked at.
  auto padded = picture(2, 2, 0);
  // Each 12-byte row holds two pixels in 8 bytes and 4 bytes of padding. Only bytes 0-7 and 12-19
  // are cleared, so a reader that ignored the stride would take the 0xAB bytes at 8-11 for a pixel
  // and return 0.75.
  padded.stride = 12;
  padded.bytes.assign(24, 0xAB);
  std::memset(padded.bytes.data(), 0, 8);
  std::memset(padded.bytes.data() + 12, 0, 8);
  EXPECT_EQ(DVAMWebViewRenderedChecker::percentOfSnapshotOfColor(padded, 0), 1.0);
  // Nothing to look at counts as all background; a short buffer is never read past.
  EXPECT_EQ(DVAMWebViewRenderedChecker::percentOfSnapshotOfColor(webkit::PixelSnapshot{}, 0), 1.0);
  // Ten bytes remain of the 400 that the size calls for. The result is all background, although
  // what is left is red.
  auto truncated = picture(10, 10, 100);
  truncated.bytes.resize(10);
  EXPECT_EQ(DVAMWebViewRenderedChecker::percentOfSnapshotOfColor(truncated, 0), 1.0);
  // Without a snapshot the page counts as not yet drawn.
  EXPECT_FALSE(DVAMWebViewRenderedChecker::isRendered(std::nullopt));
}

TEST(AdExchangeHostTest, CreativesLoadFromTheAdServingHostsOrigin) {
  auto saved = DVAAdServerBaseURL();
  // Scheme, host and port are kept; path and query give way to a single slash.
  DVASetAdServerBaseURL("https://ads.example.test:8443/serve/v1?x=1");
  EXPECT_EQ(DVAMAdExchangeBaseURL(), "https://ads.example.test:8443/");
  DVASetAdServerBaseURL("http://127.0.0.1:5000");
  EXPECT_EQ(DVAMAdExchangeBaseURL(), "http://127.0.0.1:5000/");
  // An empty base stays empty and does not become a lone slash.
  DVASetAdServerBaseURL("");
  EXPECT_EQ(DVAMAdExchangeBaseURL(), "");
  DVASetAdServerBaseURL(saved);
}

}  // namespace
}  // namespace brimvale::ads
