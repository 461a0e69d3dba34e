// The native ad containers in real GTK windows under Xvfb: the attribution badge's layout and
// icon cycle, clicks by real pointer input routed to the publisher's asset views, impressions
// from the visible area (shown, scrolled away, hidden), the custom click that the page never
// answers, and a publisher-style content ad laid out in a window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ads/native/DVANativeArticleAdView.h"
#include "ads/native/DVANativeCustomTemplateAd.h"
#include "ads/native/DVANativeStoreAdView.h"
#include "ads/render/DVAMobileAdsAdditions.h"
#include "ads/render/XInput.h"
#include "dispatch/Dispatch.h"
#include "support/webkit/FakeAdWebView.h"
#include "uikit/Button.h"
#include "../FakeNetworkAds.h"
#include "../NativeTestSupport.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

// A PNG-free bitmap of one colour, `w` x `h` points at scale 1.
std::shared_ptr<uikit::Image> solid(int w, int h, guint32 rgba) {
  // The colour is 0xRRGGBBAA, so 0x3366ccff is red 0x33, green 0x66, blue 0xcc, fully opaque. The
  // channel argument TRUE asks for the alpha byte that the last two digits fill.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  gdk_pixbuf_fill(pixbuf, rgba);
  gchar* buffer = nullptr;
  gsize size = 0;
  // imageWithData takes encoded bytes, so the pixels make a round trip through an in-memory PNG.
  // GLib allocates the buffer, which is why it is released with g_free while the pixbuf is
  // released with g_object_unref.
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  auto image = uikit::Image::imageWithData({reinterpret_cast<const std::uint8_t*>(buffer), size}, 1.0);
  g_free(buffer);
  g_object_unref(pixbuf);
  return image;
}

// An attribution with `text` and one icon per size, each icon given its bitmap (as a load would).
Dictionary attributionObject(const std::string& text, std::size_t icons, double presentationMs = 4000,
                             double animationMs = 1000) {
  Dictionary d;
  d["text"] = Value(text);
  d["presentation_ms"] = Value(presentationMs);
  d["animation_ms"] = Value(animationMs);
  // With no icons the "images" key is left out altogether instead of being an empty list.
  if (icons) {
    Array images(icons);
    for (std::size_t i = 0; i < icons; ++i) {
      Dictionary image;
      // Each icon gets its own URL, but the pictures come from attribution(), which sets the
      // bitmaps directly.
      image["url"] = Value("http://127.0.0.1:9/i" + std::to_string(i));
      images[i] = Value(std::move(image));
    }
    d["images"] = Value(std::move(images));
  }
  return d;
}

// Parses the object, then gives the i-th icon a bitmap of the i-th size. The loop stops at the
// shorter list, so two icons with one size leave the second icon without a bitmap, which some
// tests rely on.
std::shared_ptr<DVANativeAdAttribution> attribution(const Dictionary& object, const std::vector<uikit::Size>& iconSizes) {
  auto a = DVANativeAdAttribution::initWithDictionary(&object);
  for (std::size_t i = 0; i < a->icons().size() && i < iconSizes.size(); ++i) {
    a->icons()[i]->setImage(solid(static_cast<int>(iconSizes[i].width), static_cast<int>(iconSizes[i].height), 0x3366ccff));
  }
  return a;
}

// Builds a template "1" ad from a literal server object with an empty list of impression URLs. The
// attribution object is used twice: once as part of the ad, then parsed again with bitmaps to
// replace the ad's own. The result is null if the ad does not parse.
std::shared_ptr<DVANativeArticleAd> articleAd(Dictionary attributionObj, std::vector<uikit::Size> iconSizes = {}) {
  Dictionary object{{"type", "native"}, {"template_id", "1"}, {"headline", "Star Basket"}, {"body", "Catch the falling stars."}, {"advertiser", "Vandoli"}, {"call_to_action", "Play"}, {"attribution", attributionObj}, {"tracking_urls_and_actions", Dictionary{{"impression_tracking_urls", Array{}}}}};
  auto ad = DVANativeArticleAd::initWithDictionaryOptions(object, nullptr);
  if (ad) ad->setAttribution(attribution(attributionObj, iconSizes));
  return ad;
}

// A toplevel window holding a plain root view; the views under test go into the root.
using testing::TestWindow;

// Shared set-up for the widget tests: GTK is initialised once per suite, and the main loop is
// drained after each test so that work queued by one does not run in the next.
class NativeAdViewsTestBase : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
    // Makes the application count as active for the whole suite, whatever the state of the
    // windows. TearDownTestSuite puts an empty source back, so the override does not reach other
    // suites.
    DVASetApplicationActiveSource([] { return true; });
  }
  static void TearDownTestSuite() { DVASetApplicationActiveSource({}); }
  void TearDown() override {
    // The predicate is never true, so this turns the main loop for the full 20 ms. By now the test
    // body's local views are destroyed, so callbacks still queued for them run here, while the
    // fixture's own members are still alive.
    dispatch::runMainUntil([] { return false; }, 20ms);
  }
};

class NativeAdViewsTest : public NativeAdViewsTestBase {};

// ---- the badge ----

class NativeAdAttributionViewTest : public NativeAdViewsTestBase {};

TEST_F(NativeAdAttributionViewTest, TheBadgeIsSizedByItsContentAndPinnedTopRight) {
  DVANativeArticleAdView container({0, 0, 300, 200});
  auto ad = articleAd(attributionObject("Ad", 2), {{16, 10}, {12, 14}});
  // The ad is kept in a local because its overlay view is compared further down.
  container.setNativeArticleAd(ad);
  auto& badge = container.nativeAdViewPolicy()->attributionView();
  ASSERT_FALSE(badge.isHidden());

  uikit::Size text = badge.textView().intrinsicContentSize();
  ASSERT_GT(text.height, 0);
  // Worked example: for text 30 x 20 the padding is 7.4, the width 7.4 + 30 + 7.4 + 16 = 60.8 and
  // the height 20. The badge then starts at x = 239.2 in the 300-wide container, and the icon sits
  // at y = (20 - 14) / 2 = 3.
  double padding = 0.37 * text.height;
  EXPECT_DOUBLE_EQ(badge.textPaddingLeftFrame().width, padding);
  EXPECT_DOUBLE_EQ(badge.textPaddingRightFrame().width, padding);
  // Width and height are maximised separately: 16 comes from the first icon and 14 from the
  // second, so the result matches neither icon.
  EXPECT_EQ(badge.iconSize(), (uikit::Size{16, 14})) << "the largest width and the largest height";
  double width = padding + text.width + padding + 16;
  double height = std::max(text.height, 14.0);
  EXPECT_EQ(badge.frame(), (uikit::Rect{300 - width, 0, width, height}));
  // Child frames are relative to the badge, so the container offset of the badge plays no part in
  // these numbers.
  EXPECT_EQ(badge.iconView().frame(), (uikit::Rect{padding + text.width + padding, (height - 14) / 2, 16, 14}));
  EXPECT_EQ(badge.textView().frame().x, padding);
  const auto& subviews = container.subviews();
  ASSERT_GE(subviews.size(), 2u);
  // The order matters for drawing and for the overlay: the last subview is topmost, so the badge
  // is second from the end while the overlay takes the last place.
  EXPECT_EQ(subviews[subviews.size() - 2], &badge) << "the badge is on top of the publisher's views";
  EXPECT_EQ(subviews.back(), ad->overlayView()) << "and the ad's (hidden) overlay above it";
  EXPECT_TRUE(ad->overlayView()->isHidden());
  EXPECT_EQ(ad->overlayView()->frame(), (uikit::Rect{0, 0, 300, 200})) << "the overlay covers the container";
}

TEST_F(NativeAdAttributionViewTest, ASecondAttributionReplacesTheIconSizeInsteadOfPilingUp) {
  DVANativeAdAttributionView badge;
  // The first size is deliberately the larger one. If the maximum were carried over from the
  // earlier attribution, the second check would still see 40 x 30.
  badge.setAttribution(attribution(attributionObject("Ad", 1), {{40, 30}}));
  EXPECT_EQ(badge.iconSize(), (uikit::Size{40, 30}));
  // Smaller icons, and one without a bitmap, which counts for nothing.
  badge.setAttribution(attribution(attributionObject("Sponsored", 2), {{10, 8}}));
  EXPECT_EQ(badge.iconSize(), (uikit::Size{10, 8}));
  // Two icons were described but only one has a bitmap, so only one view joins the cycle.
  EXPECT_EQ(badge.iconView().views().size(), 1u);
  uikit::Size text = badge.textView().intrinsicContentSize();
  EXPECT_EQ(badge.intrinsicContentSize().height, std::max(text.height, 8.0));
}

TEST_F(NativeAdAttributionViewTest, AnAttributionWithNoTextAndNoIconsHidesTheBadge) {
  DVANativeArticleAdView container({0, 0, 300, 200});
  // Neither text nor an "images" key is given, so the badge has nothing to show.
  container.setNativeArticleAd(articleAd(Dictionary{{"text", ""}}));
  EXPECT_TRUE(container.nativeAdViewPolicy()->attributionView().isHidden());
}

// The icon cycle, on a clock the test turns by hand.
struct ManualTimer {
  // One scheduled call: the delay that was asked for, which tests can check, and the work to run
  // when the test decides that the delay has passed.
  struct Step {
    double seconds;
    std::function<void()> run;
  };
  std::vector<Step> pending;
  // The returned callable records requests in this object's list instead of waiting. It holds a
  // plain pointer to the clock, so it must not be called after the clock is gone.
  DVAPushTransitionView::Timer timer() {
    return [this](double s, std::function<void()> run) { pending.push_back({s, std::move(run)}); };
  }
  // Runs the oldest pending step.
  void fire() {
    ASSERT_FALSE(pending.empty());
    // The step is moved out and erased before it runs, because running it usually schedules the
    // next step into the same vector, and that could invalidate a reference to the front element.
    auto step = std::move(pending.front());
    pending.erase(pending.begin());
    step.run();
  }
};

TEST_F(NativeAdAttributionViewTest, IconsTakeTurnsInListOrderEveryPresentationPlusAnimation) {
  DVANativeAdAttributionView badge;
  ManualTimer clock;
  // The timer is replaced before the attribution is set, since setting the icons is what schedules
  // the first step. In the other order that step would go to the real timer.
  badge.iconView().setTimer(clock.timer());
  badge.setAttribution(attribution(attributionObject("Ad", 3), {{10, 10}, {10, 10}, {10, 10}}));
  auto& icons = badge.iconView();
  ASSERT_EQ(icons.views().size(), 3u);
  EXPECT_EQ(icons.currentView(), icons.views()[0].get());
  ASSERT_EQ(clock.pending.size(), 1u);
  // 4000 ms of presentation plus 1000 ms of animation gives one delay of 5 seconds.
  EXPECT_DOUBLE_EQ(clock.pending.back().seconds, 5.0);

  // Starting from icon 0, the fires lead to 1, 2, back to 0, and 1 again, so the wrap at the end
  // of the list is covered as well as the plain advance.
  for (std::size_t expected : {1u, 2u, 0u, 1u}) {
    clock.fire();
    EXPECT_EQ(icons.currentViewIndex(), expected);
    EXPECT_EQ(icons.currentView(), icons.views()[expected].get());
    // An icon's direct parent is the clipping view, and the parent of that is the transition view,
    // hence the two steps up.
    EXPECT_EQ(icons.currentView()->superview()->superview(), &icons) << "shown inside the clipping view";
  }
  ASSERT_EQ(clock.pending.size(), 1u) << "each step schedules the next";

  // A new duration restarts the timing: the pending step is stale and does nothing.
  icons.setPresentationDuration(2.0);
  // The old step is not removed from the timer, so two are pending: the stale one in front and the
  // new one behind it, with a delay of 2 + 1 = 3 seconds.
  ASSERT_EQ(clock.pending.size(), 2u);
  EXPECT_DOUBLE_EQ(clock.pending.back().seconds, 3.0);
  // fire() takes the oldest step, which is the stale one. It must neither move the icon nor
  // schedule a successor, otherwise two cycles would run side by side. One pending step remains
  // afterwards.
  clock.fire();
  EXPECT_EQ(icons.currentViewIndex(), 1u) << "the older step did nothing";
  EXPECT_EQ(clock.pending.size(), 1u);
  clock.fire();
  EXPECT_EQ(icons.currentViewIndex(), 2u);
  EXPECT_EQ(icons.currentView(), icons.views()[2].get());
}

// Resized through its base class, as layout code does, the view lays its icon out again.
TEST_F(NativeAdAttributionViewTest, APushTransitionViewResizedAsAPlainViewCentresItsIconAgain) {
  DVAPushTransitionView icons({0, 0, 20, 20});
  auto icon = std::make_shared<uikit::View>(uikit::Rect{0, 0, 10, 10});
  icons.setViews({icon});
  // Centred in each direction: (20 - 10) / 2 = 5. After the resize to 40 x 30 the origin becomes
  // (40 - 10) / 2 = 15 and (30 - 10) / 2 = 10, with the icon's own size unchanged.
  EXPECT_EQ(icon->frame(), (uikit::Rect{5, 5, 10, 10}));
  // Calling through a uikit::View reference is the point of the test: a setFrame that was merely
  // redeclared in the derived class would not be reached this way.
  uikit::View& plain = icons;
  plain.setFrame({0, 0, 40, 30});
  EXPECT_EQ(icon->frame(), (uikit::Rect{15, 10, 10, 10}));
  ASSERT_NE(icon->superview(), nullptr);
  EXPECT_EQ(icon->superview()->frame(), (uikit::Rect{0, 0, 40, 30})) << "the clipping view follows";
}

TEST_F(NativeAdAttributionViewTest, OneIconNeverMovesAndARealTimerCyclesTwo) {
  DVANativeAdAttributionView one;
  ManualTimer clock;
  one.iconView().setTimer(clock.timer());
  one.setAttribution(attribution(attributionObject("Ad", 1), {{10, 10}}));
  // With a single icon there is nothing to turn to, so no step is scheduled at all.
  EXPECT_TRUE(clock.pending.empty());
  EXPECT_EQ(one.iconView().currentView(), one.iconView().views()[0].get());

  // The GLib timer: 50 ms presentation and 50 ms push.
  DVANativeAdAttributionView two;
  // Each turn takes about 100 ms, so the two-second limits below leave ample room on a slow
  // machine while the test normally finishes quickly.
  two.setAttribution(attribution(attributionObject("Ad", 2, 50, 50), {{10, 10}, {10, 10}}));
  auto& icons = two.iconView();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return icons.currentViewIndex() == 1; }, 2s));
  EXPECT_EQ(icons.currentView(), icons.views()[1].get());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return icons.currentViewIndex() == 0; }, 2s)) << "wraps round";
}

// ---- clicks by pointer ----

class NativeAdClickTest : public NativeAdViewsTestBase {
protected:
  // The factory notes each web view it creates in webViews, which lets the tests read the scripts
  // sent to the page. The list must outlive the slot, and it does: it is declared first and so
  // destroyed last.
  void SetUp() override {
    DVASlotEnvironment env;
    env.webViewFactory = brimvale::testing::FakeAdWebView::factory(&webViews);
    slot = DVASlot::make({0, 0, 320, 50}, env);
    ASSERT_EQ(webViews.size(), 1u);
  }
  // The asset of each click the ad handed to the native-ads page, and its environment.
  std::vector<nlohmann::json> clicks() const {
    std::vector<nlohmann::json> out;
    // A click is recognised by the text of the script. What lies between this prefix and the
    // closing bracket is parsed as JSON: a script ending in handleClickVmsg({"a":1}) yields
    // {"a":1}. The final - 1 in the length drops the bracket.
    const std::string prefix = "deviri.vaza.nativeAds.handleClickVmsg(";
    for (const auto& s : webViews[0]->scripts) {
      if (s.rfind(prefix, 0) == 0) out.push_back(nlohmann::json::parse(s.substr(prefix.size(), s.size() - prefix.size() - 1)));
    }
    return out;
  }
  // The count is a running total for the whole test and is never reset, so callers pass the number
  // of clicks expected so far, not the number of new ones.
  bool waitClicks(std::size_t n) {
    return dispatch::runMainUntil([&] { return clicks().size() >= n; }, 5s);
  }

  // Non-owning pointers, used only to read back the scripts.
  std::vector<brimvale::testing::FakeAdWebView*> webViews;
  std::shared_ptr<DVASlot> slot;
};

TEST_F(NativeAdClickTest, RealClicksReachTheAssetUnderThePointerFirstRegisteredFirst) {
  TestWindow window;
  // The container sits at (20, 30) in the window, so every pointer position below is a container
  // point with 20 and 30 added.
  DVANativeArticleAdView container({20, 30, 300, 200});
  window.root.addSubview(container);
  DVANativeAdLabel headline({10, 40, 200, 30});
  // Covers y 40 to 150 over the full width, so it contains the whole headline. Points inside the
  // headline therefore match two assets, and registration order has to decide.
  DVANativeAdImageView image(solid(300, 110, 0x88aa44ff), {0, 40, 300, 110});
  DVANativeAdLabel body({0, 160, 300, 40});
  uikit::Button callToAction({220, 160, 70, 30});  // takes input itself
  for (uikit::View* v : std::initializer_list<uikit::View*>{&headline, &image, &body, &callToAction}) container.addSubview(*v);
  headline.setText("Star Basket");
  // These three are made passive, so the click is left to the container to match by position. The
  // button is left out on purpose, to show that a view which handles input itself still reports
  // its asset.
  for (uikit::View* v : std::initializer_list<uikit::View*>{&headline, &image, &body}) v->setUserInteractionEnabled(false);
  container.setHeadlineView(&headline);  // first: wins where it overlaps the image
  container.setImageView(&image);
  container.setBodyView(&body);
  container.setCallToActionView(&callToAction);
  body.setHidden(true);
  auto ad = articleAd(attributionObject("Ad", 1), {{16, 16}});
  // The slot comes before the clicks, because its web view is where the click scripts end up.
  ad->setSlot(slot);
  container.setNativeArticleAd(ad);
  ASSERT_TRUE(window.show(container));
  auto& badge = container.nativeAdViewPolicy()->attributionView();

  struct Case {
    double x, y;
    const char* asset;
  };
  // This frame is relative to the badge, so the cases below add the badge's own origin to get
  // container points.
  uikit::Rect icon = badge.iconView().frame();
  const std::vector<Case> cases = {
      {20, 50, "1001"},                                                           // headline over the image
      {250, 100, "1005"},                                                         // image alone
      {50, 180, "1099"},                                                          // hidden body: background
      {badge.frame().x + icon.x + 4, badge.frame().y + icon.y + 4, "1007"},       // badge icon
      {badge.frame().x + 2, badge.frame().y + badge.frame().height / 2, "1008"},  // badge text
      {230, 170, "1003"},                                                         // a button still reports
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The cast drops the fraction of positions computed from the badge, so the reported point can
    // be up to one point off. That is why the checks below allow a tolerance of 1.
    brimvale::testing::xClick(window.gdkWindow(), static_cast<int>(20 + cases[i].x), static_cast<int>(30 + cases[i].y));
    ASSERT_TRUE(waitClicks(i + 1)) << "click " << i << " at " << cases[i].x << "," << cases[i].y << " badge "
                                   << badge.frame().x << "," << badge.frame().y << " " << badge.frame().width << "x"
                                   << badge.frame().height;
    auto click = clicks()[i];
    EXPECT_EQ(click["click"]["asset"], cases[i].asset) << "click " << i;
    EXPECT_EQ(click["click"]["template"], "1");
    // The expected values carry no 20 or 30 offset: the click point is reported in container
    // coordinates.
    EXPECT_NEAR(click["click_point"]["x"].get<double>(), cases[i].x, 1.0);
    EXPECT_NEAR(click["click_point"]["y"].get<double>(), cases[i].y, 1.0);
  }

  // The environment of the last click: the container in window coordinates, every registered
  // asset and the badge's two parts in container coordinates.
  auto env = clicks().back();
  EXPECT_EQ(env["native_view_rectangle"], (nlohmann::json{{"x", 20.0}, {"y", 30.0}, {"width", 300.0}, {"height", 200.0}}));
  EXPECT_EQ(env["view_rectangles"]["1001"], (nlohmann::json{{"x", 10.0}, {"y", 40.0}, {"width", 200.0}, {"height", 30.0}}));
  // The body "1002" is listed although it is hidden. Hiding a view stops it from winning a click
  // but does not take its rectangle out of the report.
  for (const char* key : {"1001", "1002", "1003", "1005", "1007", "1008"}) EXPECT_TRUE(env["view_rectangles"].contains(key)) << key;
  EXPECT_EQ(env["ad"]["headline"], "Star Basket");

  // Registered the other way round, the image wins where the two overlap.
  container.setHeadlineView(nullptr);
  // Clearing and setting the headline again moves it behind the image in the registration order.
  container.setHeadlineView(&headline);
  // Container point (20, 50) again, the same one that reported "1001" in the first case.
  brimvale::testing::xClick(window.gdkWindow(), 20 + 20, 30 + 50);
  ASSERT_TRUE(waitClicks(cases.size() + 1));
  EXPECT_EQ(clicks().back()["click"]["asset"], "1005");
}

TEST_F(NativeAdClickTest, AnAppInstallContainerNamesItsOwnAssetsAndReleasedViewsDropOut) {
  TestWindow window;
  DVANativeStoreAdView container({0, 0, 300, 120});
  window.root.addSubview(container);
  // Held by a unique_ptr so that the test can destroy the view while the container still has it
  // registered.
  auto icon = std::make_unique<DVANativeAdImageView>(solid(40, 40, 0xff0000ff), uikit::Rect{10, 10, 40, 40});
  container.addSubview(*icon);
  container.setIconView(icon.get());
  Dictionary object{{"type", "native"}, {"template_id", "2"}, {"headline", "Get it"}, {"call_to_action", "Install"}, {"app_icon", Dictionary{{"url", "http://127.0.0.1:9/icon.png"}}}};
  auto ad = DVANativeStoreAd::initWithDictionaryOptions(object, nullptr);
  ASSERT_TRUE(ad);
  ad->setSlot(slot);
  // The template number and the asset numbers checked below both follow from this container and ad
  // type: "2" and the 20xx keys, where the article container used "1" and 10xx.
  container.setNativeStoreAd(ad);
  EXPECT_EQ(container.nativeStoreAd(), ad);
  ASSERT_TRUE(window.show(container));

  brimvale::testing::xClick(window.gdkWindow(), 20, 20);
  ASSERT_TRUE(waitClicks(1));
  EXPECT_EQ(clicks()[0]["click"]["asset"], "2003");
  EXPECT_EQ(clicks()[0]["click"]["template"], "2");

  icon.reset();
  // Destroying the view is enough to clear it from the container and from the policy's asset list.
  // The publisher does not have to call setIconView(nullptr) first.
  EXPECT_EQ(container.iconView(), nullptr);
  EXPECT_TRUE(container.nativeAdViewPolicy()->assetViews().empty());
  // The same point as before now has no asset under it, so the click falls to the background
  // "2099" instead of touching the destroyed view.
  brimvale::testing::xClick(window.gdkWindow(), 20, 20);
  ASSERT_TRUE(waitClicks(2));
  EXPECT_EQ(clicks()[1]["click"]["asset"], "2099");
}

// ---- impressions ----

class NativeAdImpressionTest : public NativeAdViewsTestBase {
protected:
  std::shared_ptr<DVANativeArticleAd> ad = articleAd(attributionObject("Ad", 0));

  // Counts the visibility checks by counting the notifications the policy sends as it starts
  // tracking a view.
  struct Tracker : DVANativeAdViewPolicyDelegate {
    int calls = 0;
    void nativeAdViewPolicyDidStartedTrackingView(DVANativeAdViewPolicy&, uikit::View&) override { ++calls; }
  };
  static void fastMonitor(DVANativeAdView& container) {
    // Set before the container gets its ad, so that any monitor starts with the short interval and
    // the tests need not wait long for samples.
    container.nativeAdViewPolicy()->setSamplingInterval([] { return 0.1; });
  }
};

TEST_F(NativeAdImpressionTest, AContainerAlreadyOnScreenRecordsAtOnceWithoutMonitoring) {
  TestWindow window;
  DVANativeArticleAdView container({10, 10, 300, 200});
  window.root.addSubview(container);
  // The window is shown before the ad is set. The first layout pass then finds the container
  // visible and can record the impression synchronously, with no turn of the main loop.
  ASSERT_TRUE(window.show(container));
  auto tracker = std::make_shared<Tracker>();
  // The container makes the ad the policy's delegate; the tracker stands in for it here.
  container.nativeAdViewPolicy()->setNativeAd(ad);
  container.nativeAdViewPolicy()->setDelegate(tracker);
  container.layoutSubviews();
  EXPECT_TRUE(ad->hasRecordedImpression());
  EXPECT_EQ(container.nativeAdViewPolicy()->impressionMonitor(), nullptr);
  EXPECT_EQ(tracker->calls, 1);
  // A second layout pass must not start another check, hence the unchanged count of 1.
  container.layoutSubviews();
  EXPECT_EQ(tracker->calls, 1) << "no more checks once recorded";
}

TEST_F(NativeAdImpressionTest, ScrolledAwayItWaitsAndScrolledIntoViewItRecords) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_container_add(GTK_CONTAINER(window), scroller);
  uikit::View content({0, 0, 400, 2000});
  gtk_container_add(GTK_CONTAINER(scroller), content.widget());
  // The container covers y 1000 to 1200 of content 2000 high, while the window is 300 high, so at
  // scroll position 0 none of it can be seen.
  DVANativeArticleAdView container({0, 1000, 300, 200});
  fastMonitor(container);
  content.addSubview(container);
  auto tracker = std::make_shared<Tracker>();
  // The container makes the ad the policy's delegate; the tracker stands in for it here.
  container.nativeAdViewPolicy()->setNativeAd(ad);
  container.nativeAdViewPolicy()->setDelegate(tracker);
  container.layoutSubviews();
  gtk_widget_show_all(window);
  // The explicit layout above ran before the window was shown. Waiting for a mapped window and a
  // second check makes sure the measurements below describe a container that is really on screen
  // but scrolled out.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return gtk_widget_get_mapped(window) && tracker->calls >= 2; }, 5s));

  // Laid out a thousand points below the fold: measured empty, monitored, not recorded.
  EXPECT_TRUE(dva_visibleBounds(container) == uikit::Rect{});
  EXPECT_FALSE(ad->hasRecordedImpression());
  auto monitor = container.nativeAdViewPolicy()->impressionMonitor();
  ASSERT_NE(monitor, nullptr);
  container.layoutSubviews();
  EXPECT_EQ(container.nativeAdViewPolicy()->impressionMonitor(), monitor) << "one monitor at a time";
  // Gives the monitor time to sample. A monitor that ignored the scroll position would record the
  // impression during this wait.
  dispatch::runMainUntil([] { return false; }, 300ms);
  EXPECT_FALSE(ad->hasRecordedImpression());

  GtkAdjustment* v = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
  // At 950 a 300-high window shows roughly y 950 to 1250, which contains the whole container. The
  // test asks for no layout here, so it is up to the running monitor to notice.
  gtk_adjustment_set_value(v, 950);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return ad->hasRecordedImpression(); }, 5s));
  EXPECT_EQ(container.nativeAdViewPolicy()->impressionMonitor(), nullptr) << "monitoring ends with the impression";

  // The content view lives on the stack, so its widget is taken out before the window destroys
  // whatever it still holds. The scroller's direct child may be a viewport that GTK put around the
  // content, which is why it is looked up instead of named.
  content.removeFromSuperview();
  gtk_container_remove(GTK_CONTAINER(scroller), gtk_bin_get_child(GTK_BIN(scroller)));
  gtk_widget_destroy(window);
}

TEST_F(NativeAdImpressionTest, UnderAHiddenParentNothingIsRecordedUntilItShows) {
  TestWindow window;
  uikit::View parent({0, 0, 400, 300});
  window.root.addSubview(parent);
  DVANativeArticleAdView container({10, 10, 300, 200});
  fastMonitor(container);
  parent.addSubview(container);
  ASSERT_TRUE(window.show(container));
  // Only the parent is hidden. The container's own hidden flag stays clear, so visibility has to
  // be judged through its ancestors.
  parent.setHidden(true);
  container.setNativeArticleAd(ad);
  EXPECT_FALSE(ad->hasRecordedImpression());
  ASSERT_NE(container.nativeAdViewPolicy()->impressionMonitor(), nullptr);
  dispatch::runMainUntil([] { return false; }, 300ms);
  EXPECT_FALSE(ad->hasRecordedImpression());

  parent.setHidden(false);
  // Showing the parent is the only change made, so the impression must come from the monitor
  // started while it was hidden.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return ad->hasRecordedImpression(); }, 5s));
}

// ---- a custom click the page never answers ----

class NativeCustomClickTest : public NativeAdViewsTestBase {};

TEST_F(NativeCustomClickTest, APendingClickThePageNeverAnswersTimesOutSoLaterClicksWork) {
  Dictionary object{{"custom_template_id", "7"},
                    {"custom_assets", Array{Dictionary{{"name", "title"}, {"type", "string"}, {"string_value", "Hi"}}}}};
  auto ad = DVANativeCustomTemplateAd::initWithDictionaryOptions(object, nullptr);
  ASSERT_TRUE(ad);
  // Applies to the clicks that follow. The first handler therefore expires well before the 250 ms
  // pause below is over.
  ad->setCustomClickTimeout(100ms);
  int first = 0, second = 0, third = 0;
  ad->performClickOnAssetWithKeyCustomClickHandler("title", [&] { ++first; });
  ad->performClickOnAssetWithKeyCustomClickHandler("title", [&] { ++second; });  // pending: dropped

  bool waited = false;
  // The pause is driven by the main loop rather than a sleep, because the time-out needs the loop
  // to turn.
  dispatch::main().after(250ms, [&] { waited = true; });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return waited; }, 2s));
  ad->performClickOnAssetWithKeyCustomClickHandler("title", [&] { ++third; });
  ad->handleNativeAdCustomClick();  // the page answers this one
  // The handler is waited for through the main loop instead of being expected to have run when
  // handleNativeAdCustomClick returns.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return third == 1; }, 2s));
  // The answer belonged to the third click alone. Neither the expired handler nor the dropped one
  // may be called along with it.
  EXPECT_EQ(first, 0) << "the timed-out handler is gone";
  EXPECT_EQ(second, 0);

  // A click answered in time is not cut short by the time-out of an earlier one.
  ad->setCustomClickTimeout(10s);
  int fourth = 0;
  // With a limit of 10 seconds this click cannot expire by itself within the two-second wait, so a
  // lost handler would have to come from an earlier time-out.
  ad->performClickOnAssetWithKeyCustomClickHandler("title", [&] { ++fourth; });
  ad->handleNativeAdCustomClick();
  EXPECT_TRUE(dispatch::runMainUntil([&] { return fourth == 1; }, 2s));
}

// ---- a publisher's layout ----

TEST_F(NativeAdViewsTest, APublisherLaysOutAContentAdInAWindow) {
  // The container is inset by 10 on each side: 380 - 20 = 360 wide and 330 - 20 = 310 high. The
  // pixel checks below add the same 10.
  TestWindow window(380, 330);
  window.root.setBackgroundColor(uikit::Color{1, 1, 1, 1});
  DVANativeArticleAdView container({10, 10, 360, 310});
  container.setBackgroundColor(uikit::Color{0.96, 0.96, 0.93, 1});
  window.root.addSubview(container);

  auto ad = articleAd(attributionObject("Ad", 1), {{14, 14}});
  ASSERT_TRUE(ad);
  DVANativeAdImageView logo(solid(40, 40, 0xe8a33dff), {12, 12, 40, 40});
  DVANativeAdLabel headline({62, 12, 230, 22});
  headline.setText(ad->headline());
  headline.setFontSize(17);
  DVANativeAdLabel advertiser({62, 34, 230, 18});
  advertiser.setText(*ad->advertiser());
  advertiser.setTextColor({0.4, 0.4, 0.4, 1});
  DVANativeAdImageView image(solid(336, 170, 0x2f5d9eff), {12, 60, 336, 170});
  DVANativeAdLabel body({12, 238, 250, 60});
  body.setWrapsLines(true);
  body.setText(ad->body());
  body.setFontSize(14);
  uikit::View button({270, 250, 78, 34});
  button.setBackgroundColor(uikit::Color{0.15, 0.6, 0.3, 1});
  // Placed relative to the button, its parent, and not to the container. The whole button, not
  // this label, is registered as the call to action.
  DVANativeAdLabel callToAction({22, 8, 50, 20});
  callToAction.setText(*ad->callToAction());
  callToAction.setFontSize(14);
  callToAction.setTextColor({1, 1, 1, 1});
  button.addSubview(callToAction);
  for (uikit::View* v : std::initializer_list<uikit::View*>{&logo, &headline, &advertiser, &image, &body, &button}) {
    container.addSubview(*v);
    // All of them are passive, so input over the layout is left to the container.
    v->setUserInteractionEnabled(false);
  }
  container.setLogoView(&logo);
  container.setHeadlineView(&headline);
  container.setAdvertiserView(&advertiser);
  container.setImageView(&image);
  container.setBodyView(&body);
  container.setCallToActionView(&button);
  container.setNativeArticleAd(ad);
  ASSERT_TRUE(window.show(container));
  // Let it draw.
  dispatch::runMainUntil([] { return false; }, 300ms);

  // Drawn by GTK into a picture of its own: other tests' windows on the shared display may lie
  // over this one.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 380, 330);
  cairo_t* cr = cairo_create(surface);
  // Renders the widget tree straight into the surface. The checks then read what GTK drew rather
  // than what the display shows.
  gtk_widget_draw(window.window, cr);
  cairo_destroy(cr);
  GdkPixbuf* shot = gdk_pixbuf_get_from_surface(surface, 0, 0, 380, 330);
  cairo_surface_destroy(surface);
  ASSERT_NE(shot, nullptr);
  auto pixel = [&](int x, int y) {
    // Rows can be padded, so the row offset uses the rowstride and not width times channels. Alpha
    // is ignored, and the result is 0xRRGGBB, the solid() colour without its last two digits.
    const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
    return (guint32{p[0]} << 16) | (guint32{p[1]} << 8) | p[2];
  };
  // Container point (180, 140) is inside the image, which spans x 12 to 348 and y 60 to 230.
  // Likewise (30, 30) is inside the logo, which spans 12 to 52 both ways.
  EXPECT_EQ(pixel(10 + 180, 10 + 140), 0x2f5d9eu) << "the main image";
  EXPECT_EQ(pixel(10 + 30, 10 + 30), 0xe8a33du) << "the logo";
  const auto& badge = container.nativeAdViewPolicy()->attributionView().frame();
  EXPECT_EQ(badge.x + badge.width, 360);
  // The icon is 14 wide and ends at the badge's right edge, x = 360 in the container. The sample
  // at 357 is three points in from that edge, and half the badge height is the icon's vertical
  // centre.
  EXPECT_EQ(pixel(static_cast<int>(10 + badge.x + badge.width - 2 - 1), static_cast<int>(10 + badge.height / 2)), 0x3366ccu)
      << "the badge icon, top right";
  EXPECT_TRUE(ad->hasRecordedImpression());
  // Saving the picture is optional and depends on the environment variable. It has no effect on
  // the test result.
  if (const char* dir = std::getenv("BRIMVALE_SHOTS_DIR")) {
    std::filesystem::create_directories(dir);
    gdk_pixbuf_save(shot, (std::filesystem::path(dir) / "native-content-ad.png").c_str(), "png", nullptr, nullptr);
  }
  g_object_unref(shot);
}

// ---- a network's ad in a container ----

class NativeMediatedAdViewTest : public NativeAdViewsTestBase {};

// The container's impression, rendering and asset clicks reach the network; which clicks count
// depends on whether the network counts clicks itself.
TEST_F(NativeMediatedAdViewTest, AContainerReportsANetworksAdThroughTheNetwork) {
  struct Case {
    bool networkCountsClicks;
    bool delegateTakesAssetClicks;
    int clicksAfterTap;
    int clicksAfterNetworkClick;
  };
  // When the network does not count clicks, a tap counts only if its delegate takes the asset
  // click, and the network's own notice adds nothing: 1 then 1, or 0 then 0. When it does count
  // them, the tap adds nothing and the notice gives the one click.
  const std::vector<Case> cases = {{false, true, 1, 1}, {false, false, 0, 0}, {true, true, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "counts clicks " << c.networkCountsClicks << ", takes asset clicks "
                                      << c.delegateTakesAssetClicks);
    auto network = std::make_shared<testing::FakeNetworkArticleAd>();
    network->delegate_->takesAssetClicks = c.delegateTakesAssetClicks;
    auto wrapper = std::make_shared<DVAMediatedNativeAd>();
    wrapper->ad = network;
    wrapper->adapterHandlesUserClicks = c.networkCountsClicks;
    // Declared inside the loop, so each case starts from zero.
    int clicks = 0, impressions = 0;
    wrapper->addClickHandler([&] { ++clicks; });
    wrapper->addImpressionHandler([&] { ++impressions; });
    auto ad = DVANativeArticleAd::initWithMediatedNativeAdOptions(wrapper, nullptr);
    ASSERT_TRUE(ad);

    TestWindow window;
    DVANativeArticleAdView container({0, 0, 300, 200});
    uikit::View headline({10, 40, 200, 30});
    container.addSubview(headline);
    container.setHeadlineView(&headline);
    window.root.addSubview(container);
    ASSERT_TRUE(window.show(container));
    // Set after the window is shown, so the impression and the render notice have already happened
    // when the next lines check them, without turning the main loop.
    container.setNativeArticleAd(ad);
    EXPECT_TRUE(ad->hasRecordedImpression());
    EXPECT_EQ(impressions, 1);
    EXPECT_EQ(network->delegate_->count("impression"), 1u);
    EXPECT_EQ(network->delegate_->count("render"), 1u) << "the network hears where its ad is shown";
    EXPECT_EQ(ad->overlayView(), nullptr) << "a network's ad has no overlay";
    // With no overlay to add, the badge itself is the last subview, unlike for the ads above.
    EXPECT_EQ(container.subviews().back(), &container.nativeAdViewPolicy()->attributionView());

    // Calls the policy directly with a container point, with no real pointer input. (20, 50) lies
    // inside the headline, which spans x 10 to 210 and y 40 to 70, hence asset 1001.
    container.nativeAdViewPolicy()->handleTap({20, 50});
    // A network that counts clicks itself is not told about the asset click, so the same tap is
    // not reported to it twice.
    EXPECT_EQ(network->delegate_->count("click 1001"), c.networkCountsClicks ? 0u : 1u);
    EXPECT_EQ(clicks, c.clicksAfterTap);
    DVAMediatedNativeAdNotificationSource::mediatedNativeAdDidRecordClick(*network);
    // Lets queued work run before the final count, so a click counted late would show up as well.
    dispatch::runMainUntil([] { return false; }, 30ms);
    EXPECT_EQ(clicks, c.clicksAfterNetworkClick);
  }
}

}  // namespace
}  // namespace brimvale::ads
