// Visibility reporting: a slot's ad view in a real GTK window under Xvfb (inside a scrolled,
// clipping container), the reports it sends to a lent core web view or to the creative, and the
// messages of the creative and the core page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ads/core/DVADevice.h"
#include "ads/core/DVAJSON.h"
#include "ads/model/DVARequest.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVAMobileAdsAdditions.h"
#include "ads/render/DVARadiviVazuMonitor.h"
#include "ads/request/DVABannerAdViewDelegate.h"
#include "ads/request/DVABannerView.h"
#include "ads/request/DVAInterstitial.h"
#include "ads/request/DVASDKCoreController.h"
#include "ads/request/DVASlot.h"
#include "dispatch/Dispatch.h"
#include "support/Files.h"
#include "support/webkit/FakeAdWebView.h"
#include "uikit/Window.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeAdWebView;
using foundation::Dictionary;
using foundation::Value;

// Both the core page's pending commands and the creative's scripts are searched for this call, and
// unitOf takes its length to find where the JSON starts.
constexpr const char* kReportPrefix = "VAZA_updateRadiviVazu(";

// The condition never holds, so the main loop runs for the whole time given. Use it to let queued
// work happen, or to give something unwanted the chance to show up.
void settle(std::chrono::milliseconds time = 30ms) {
  dispatch::runMainUntil([] { return false; }, time);
}

// The one unit of a report command; empty when the text is no report.
Dictionary unitOf(const std::string& command) {
  std::string prefix = kReportPrefix;
  if (!command.starts_with(prefix) || !command.ends_with(")")) return {};
  // The closing parenthesis is cut off along with the prefix. For
  // VAZA_updateRadiviVazu({"units":[{}]}) that is 37 - 22 - 1 = 14 characters, which leaves
  // {"units":[{}]}.
  auto json = dva_decodedJSONObject(command.substr(prefix.size(), command.size() - prefix.size() - 1));
  const Dictionary* report = json ? json->get<Dictionary>() : nullptr;
  // A report with a second key, or with more than one unit, counts as no report at all. Callers
  // skip empty results, so a changed format shows up as missing reports rather than as a parse
  // error.
  if (!report || report->size() != 1 || !report->count("units")) return {};
  const auto* units = report->at("units").get<foundation::Array>();
  if (!units || units->size() != 1 || !units->front().get<Dictionary>()) return {};
  return *units->front().get<Dictionary>();
}

// Takes a size but stores edges: box(60, 70, 150, 100) holds right 210 and bottom 170.
Value box(double left, double top, double width, double height) {
  return Value(Dictionary{{"left", Value(left)}, {"top", Value(top)}, {"right", Value(left + width)}, {"bottom", Value(top + height)}});
}

// A box read back from JSON, where whole numbers come back as integers.
Value numeric(const Value& v) {
  // Converts one level only and hands anything but a dictionary back as it is, so strings, plain
  // numbers and null pass through. Comparisons run both sides through it, as box() holds doubles.
  const Dictionary* d = v.get<Dictionary>();
  if (!d) return v;
  Dictionary out;
  for (const auto& [k, x] : *d) out[k] = x.get<std::int64_t>() ? Value(double(*x.get<std::int64_t>())) : x;
  return Value(out);
}

// Keeps the visibility verdicts in the order they arrive, so a test can check both their values
// and that no others came. Of position updates only the number is kept.
struct MRAIDHandler : DVAMRAIDEventHandling {
  std::vector<bool> visibility;
  int positions = 0;
  void handleErrorAction(const std::string&, const std::string&) override {}
  void updateVisibility(bool visible) override { visibility.push_back(visible); }
  void updatePositionFromView(const uikit::View&) override { ++positions; }
};

// Each case starts with a slot whose ad view already sits in a widget tree that is not yet shown.
// The usual order is showWindow(), then impression() to start the monitoring, then pageReports()
// to read what was sent. Both kinds of web view are fakes.
class RadiviVazuTest : public ::testing::Test {
protected:
  // The checking form returns false without a display, where gtk_init would end the whole test
  // process.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  void SetUp() override {
    DVASetAdServerBaseURL("http://127.0.0.1:9");
    // The flag is read at each call, so a test switches the application to inactive just by
    // setting it. The lambda holds this fixture, which is why TearDown has to replace it.
    DVASetApplicationActiveSource([this] { return active; });
    controller = DVASDKCoreController::make(DVASDKCoreWebView::make(FakeAdWebView::factory(&pages)),
                                            [] { return std::uint64_t{1}; });
    controller->setCoreWebViewMaker([this] { return DVASDKCoreWebView::make(FakeAdWebView::factory(&pages)); });
    env.coreController = controller;
    env.webViewFactory = FakeAdWebView::factory(&creatives);
    env.center = &center;
    env.flagDefaults = &defaults;
    env.application = application;
    // A clock that stands still lets the timestamp of a report be compared exactly.
    env.clock = [] { return std::uint64_t{1'234'567}; };
    // An ad view grows to its web view's first size and never shrinks below it: make it at its size.
    slot = DVASlot::make({0, 0, 150, 100}, env);
    slot->setAdTypeAndReloadRequest(DVAAdType::bannerAdTypeForSize(kDVAAdSizeBanner), false);

    // Window 400x300; a 200x150 scroller at (50, 50) clips a 400x400 content view; the ad view
    // sits at (10, 20) in the content, 150x100.
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    // The tests expect a viewBox of exactly 400 by 300, which a window manager could otherwise
    // change.
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_container_add(GTK_CONTAINER(window), root.widget());
    scroller = gtk_scrolled_window_new(nullptr, nullptr);
    // This policy shows no scrollbars, which could take room from the clip, and still lets the
    // content be larger than the scroller. With GTK_POLICY_NEVER the scroller would grow to its
    // content and clip nothing.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_EXTERNAL, GTK_POLICY_EXTERNAL);
    gtk_widget_set_size_request(scroller, 200, 150);
    gtk_fixed_put(GTK_FIXED(root.widget()), scroller, 50, 50);
    gtk_container_add(GTK_CONTAINER(scroller), content.widget());
    gtk_widget_show(scroller);
    // In window coordinates this is (50 + 10, 50 + 20) = (60, 70), reaching to (210, 170). The
    // clip spans 50 to 250 across and 50 to 200 down, so the whole view is visible at first.
    slot->adView()->setFrame({10, 20, 150, 100});
    content.addSubview(*slot->adView());
  }

  void TearDown() override {
    // Reporting ends first because a running monitor holds the slot, and resetting the pointer
    // alone would then not free it.
    if (slot) slot->finishRadiviVazuReporting();
    slot.reset();
    if (window) gtk_widget_destroy(window);
    // Work queued by the teardown runs here, while the members it may use are still alive.
    settle();
    DVASetApplicationActiveSource({});
  }

  void showWindow() {
    gtk_widget_show(window);
    // Being mapped is not enough: until the ad view has been allocated its 150 pixels, its
    // position and size can't be measured.
    ASSERT_TRUE(dispatch::runMainUntil(
        [&] { return gtk_widget_get_mapped(window) && gtk_widget_get_allocated_width(slot->adView()->widget()) == 150; },
        5s));
  }

  void scrollTo(double y) {
    // Raising the adjustment by y moves the content up by y. The new positions come with a later
    // layout pass, so the main loop has to run before they are read.
    gtk_adjustment_set_value(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller)), y);
    settle();
  }

  // An ad with a visibility configuration, shown and counted.
  void impression(Dictionary configuration = {{"r", Value(1)}}) {
    auto ad = std::make_shared<DVABannerAd>();
    // The configuration has to be on the ad before the slot gets it, and the impression comes
    // last: the slot starts monitoring only once it has both.
    ad->setRadiviVazuConfigurations(configuration);
    slot->finishedLoadingAdResponse(ad);
    slot->didMakeAdImpression();
  }

  // Every report sent so far to the lent core web view.
  std::vector<Dictionary> pageReports() {
    std::vector<Dictionary> out;
    // The slot lets go of its core web view when reporting ends, so the first one seen is kept in
    // lent and the final report can still be read. Later calls stay with that view even if the
    // slot has been lent another. Reading does not empty the commands, so the list grows over a
    // test.
    if (auto view = lent ? lent : slot->radiviVazu().SDKCoreWebView()) {
      lent = view;
      for (const auto& command : view->pendingJSCommands())
        if (auto unit = unitOf(command); !unit.empty()) out.push_back(unit);
    }
    return out;
  }
  Dictionary sampleReport() {
    // Samples at once instead of waiting for the timer. There must be a monitor, so call this only
    // after an impression has started one.
    slot->radiviVazu().radiviVazuMonitor()->sample();
    auto reports = pageReports();
    return reports.empty() ? Dictionary{} : reports.back();
  }

  bool active = true;
  // Order matters from here: defaults needs the directory, and application needs defaults and
  // center. Members are built from top to bottom and destroyed the other way round.
  brimvale::testing::TempDir dir;
  foundation::UserDefaults defaults{dir.path() / "flags.plist"};
  foundation::NotificationCenter center;
  std::shared_ptr<DVAApplication> application =
      std::make_shared<DVAApplication>("1", "com.example.visibility", defaults, center);
  std::vector<FakeAdWebView*> pages, creatives;
  std::shared_ptr<DVASDKCoreController> controller;
  DVASlotEnvironment env;
  std::shared_ptr<DVASlot> slot;
  std::shared_ptr<DVASDKCoreWebView> lent;
  GtkWidget* window = nullptr;
  GtkWidget* scroller = nullptr;
  uikit::View root{{0, 0, 400, 300}};
  uikit::View content{{0, 0, 400, 400}};
};

TEST_F(RadiviVazuTest, ReportHoldsEveryKeyOfTheUnit) {
  showWindow();
  impression({{"vendor", Value("v")}, {"n", Value(2)}});
  ASSERT_NE(slot->radiviVazu().radiviVazuMonitor(), nullptr);
  // The application is made anew for each case, so the numbering starts over and the tests can
  // rely on hash code 1.
  EXPECT_EQ(slot->radiviVazu().radiviVazuID(), 1u) << "the first unit of the application";
  auto reports = pageReports();
  // The main loop has not run since the impression, so no timer can have added a second report.
  ASSERT_EQ(reports.size(), 1u) << "the impression samples at once";
  Dictionary unit = reports[0];

  // The screen depends on the display the tests run on, so its size is asked for rather than
  // written down.
  uikit::Rect screen = uikit::Window::mainScreenBounds();
  // The whole dictionary is compared, so an extra key fails just like a missing one. The yes-or-no
  // entries are the strings "1" and "0", while hashCode and timestamp are numbers.
  Dictionary expected{
      {"adBox", box(60, 70, 150, 100)},
      {"globalVisibleBox", box(60, 70, 150, 100)},
      {"viewBox", box(0, 0, 400, 300)},
      {"screenDimension", box(screen.x, screen.y, screen.width, screen.height)},
      {"screenOrientation", Value(static_cast<std::int64_t>(DVADevice::sharedInstance().statusBarOrientation()))},
      {"isSubViewOfVisibleWindow", Value("1")},
      {"isVisible", Value("1")},
      {"ad_type_mraid", Value("0")},
      {"vazaVersion", Value(DVARequest::sdkVersion())},
      {"adFormat", Value("banner_mb")},
      {"radiviVazuJSON", Value(Dictionary{{"vendor", Value("v")}, {"n", Value(2)}})},
      {"timestamp", Value(1'234'567)},
      {"hashCode", Value(1)},
  };
  for (auto& [key, value] : unit) value = numeric(value);
  for (auto& [key, value] : expected) value = numeric(value);
  EXPECT_EQ(unit, expected);

  // The final report: the same unit with the reason, sent before the core web view goes back.
  auto view = slot->radiviVazu().SDKCoreWebView();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->isRadiviVazuRunning());
  slot->finishRadiviVazuReporting();
  // The slot has given its core web view back by now; this still works because the call before the
  // end kept the view in lent.
  reports = pageReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].at("doneReasonCode"), Value("u"));
  EXPECT_EQ(reports[1].at("hashCode"), Value(1));
  EXPECT_FALSE(reports[0].count("doneReasonCode"));
  EXPECT_EQ(slot->radiviVazu().radiviVazuMonitor(), nullptr);
  EXPECT_EQ(slot->radiviVazu().SDKCoreWebView(), nullptr);
}

TEST_F(RadiviVazuTest, BoxesAndFormats) {
  // In the second case the negative size reaches back from the origin: left is 10 - 4 = 6 and top
  // is 20 - 8 = 12, so the box ends at (10, 20).
  struct Case {
    uikit::Rect rect;
    Value box;
  } cases[] = {
      {{10, 20, 30, 40}, box(10, 20, 30, 40)},
      {{10, 20, -4, -8}, box(6, 12, 4, 8)},  // standardised first
      {{}, box(0, 0, 0, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(DVASlotRadiviVazu::dictionaryForBounds(c.rect)), c.box);

  EXPECT_EQ(slot->radiviVazu().adFormat(), "banner_mb");
  // The format follows the slot's current type, so changing the type is enough and no ad has to be
  // loaded.
  slot->setAdTypeAndReloadRequest(DVAAdType::interstitialAdType(), false);
  EXPECT_EQ(slot->radiviVazu().adFormat(), "interstitial_mb");
}

// The visible rectangle follows the real widget tree: scrolling inside a clipping container,
// hiding the view or an ancestor, hiding the window, the application going inactive.
TEST_F(RadiviVazuTest, VisibleRectangleFollowsTheWindow) {
  showWindow();
  impression();
  // Steps build on each other: each starts from what the one before left behind, which is why most
  // changes are followed by their undoing. A null adBox is not compared.
  struct Step {
    const char* what;
    std::function<void()> change;
    Value visibleBox;
    Value adBox;
    const char* visible;
    const char* inVisibleWindow;
  };
  auto hide = [](GtkWidget* w, bool hidden) { gtk_widget_set_visible(w, !hidden); settle(); };
  // Scrolled by 60, the ad view spans 70 - 60 = 10 to 110 down the window, and the clip starts at
  // 50, so 60 of its 100 pixels remain. Scrolled by 200, it spans -130 to -30 and nothing is left.
  // The ad box itself is never clipped. Hiding a view leaves isSubViewOfVisibleWindow at "1"; an
  // inactive application turns it to "0".
  Step steps[] = {
      {"fully visible", [] {}, box(60, 70, 150, 100), box(60, 70, 150, 100), "1", "1"},
      {"scrolled partly out", [&] { scrollTo(60); }, box(60, 50, 150, 60), box(60, 10, 150, 100), "1", "1"},
      {"scrolled fully out", [&] { scrollTo(200); }, box(0, 0, 0, 0), box(60, -130, 150, 100), "0", "1"},
      {"back in", [&] { scrollTo(0); }, box(60, 70, 150, 100), box(60, 70, 150, 100), "1", "1"},
      {"view hidden", [&] { slot->adView()->setHidden(true); }, box(0, 0, 0, 0), box(60, 70, 150, 100), "0", "1"},
      {"view shown", [&] { slot->adView()->setHidden(false); }, box(60, 70, 150, 100), box(60, 70, 150, 100), "1", "1"},
      {"ancestor hidden", [&] { hide(scroller, true); }, box(0, 0, 0, 0), box(60, 70, 150, 100), "0", "1"},
      {"ancestor shown", [&] { hide(scroller, false); }, box(60, 70, 150, 100), box(60, 70, 150, 100), "1", "1"},
      {"inactive", [&] { active = false; }, box(0, 0, 0, 0), box(60, 70, 150, 100), "0", "0"},
      {"active", [&] { active = true; }, box(60, 70, 150, 100), box(60, 70, 150, 100), "1", "1"},
      // An unmapped window's widgets keep stale positions: only what is seen counts.
      {"window hidden", [&] { hide(window, true); }, box(0, 0, 0, 0), Value(), "0", "0"},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Allocations settle on the next frame; wait for them rather than for a time.
    Dictionary unit;
    // Takes a fresh sample on each turn until the boxes fit. The result is ignored on purpose:
    // after a timeout the expectations below show which value was wrong. Indexing makes a missing
    // key null instead of throwing.
    dispatch::runMainUntil([&] {
      unit = sampleReport();
      return numeric(unit["globalVisibleBox"]) == numeric(step.visibleBox) &&
             (step.adBox.isNull() || numeric(unit["adBox"]) == numeric(step.adBox));
    },
                           2s);
    EXPECT_EQ(numeric(unit["globalVisibleBox"]), numeric(step.visibleBox));
    if (!step.adBox.isNull()) {
      EXPECT_EQ(numeric(unit["adBox"]), numeric(step.adBox)) << foundation::describe(unit["adBox"]);
    }
    EXPECT_EQ(unit["isVisible"], Value(step.visible));
    EXPECT_EQ(unit["isSubViewOfVisibleWindow"], Value(step.inVisibleWindow));
  }
}

TEST_F(RadiviVazuTest, WithoutAWindowOneSampleAndNoMonitoring) {
  GtkWidget* viewport = gtk_widget_get_parent(content.widget());
  // The container's reference goes with the removal, so this extra one keeps the content widget
  // alive until it is put back below.
  g_object_ref(content.widget());
  gtk_container_remove(GTK_CONTAINER(viewport), content.widget());
  impression();
  auto reports = pageReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].at("isVisible"), Value("0"));
  EXPECT_EQ(numeric(reports[0].at("globalVisibleBox")), numeric(box(0, 0, 0, 0)));
  EXPECT_EQ(numeric(reports[0].at("viewBox")), numeric(box(0, 0, 0, 0)));
  EXPECT_EQ(numeric(reports[0].at("adBox")), numeric(box(10, 20, 150, 100))) << "placed by its frames";
  // The monitor exists and has taken its one sample, but no timer runs: without a window there is
  // nothing to follow.
  EXPECT_FALSE(slot->radiviVazu().radiviVazuMonitor()->isMonitoring());
  gtk_container_add(GTK_CONTAINER(viewport), content.widget());
  g_object_unref(content.widget());
}

TEST_F(RadiviVazuTest, NoMonitoringWithoutImpressionOrConfiguration) {
  showWindow();
  slot->finishedLoadingAdResponse(std::make_shared<DVABannerAd>());
  slot->didMakeAdImpression();
  EXPECT_EQ(slot->radiviVazu().radiviVazuMonitor(), nullptr) << "no configuration, no MRAID, no creative asking";
  auto ad = std::make_shared<DVABannerAd>();
  ad->setRadiviVazuConfigurations(Dictionary{{"r", Value(1)}});
  // The impression counted above belonged to the ad before. Loading this one clears it, so the
  // direct start on the next line must do nothing.
  slot->finishedLoadingAdResponse(ad);
  slot->radiviVazu().startRadiviVazuReportingIfEnabled();
  EXPECT_EQ(slot->radiviVazu().radiviVazuMonitor(), nullptr) << "no impression yet";
  slot->didMakeAdImpression();
  EXPECT_NE(slot->radiviVazu().radiviVazuMonitor(), nullptr);
  slot->finishedLoadingAdResponse(std::make_shared<DVABannerAd>());
  EXPECT_EQ(slot->radiviVazu().radiviVazuMonitor(), nullptr) << "a new ad ends the old one's reporting";
}

TEST_F(RadiviVazuTest, SamplesPeriodicallyAtASaneInterval) {
  // Zero, negative and NaN settings fall back to 0.4, while usable ones are held between 0.1 and
  // 86400: 0.001 is raised and 1e12 is lowered. NaN needs care because each ordered comparison
  // with it is false.
  struct Case {
    double pushed, used;
  } cases[] = {{0.25, 0.25}, {0, 0.4}, {-1, 0.4}, {std::nan(""), 0.4}, {0.001, 0.1}, {2, 2}, {1e12, 86400}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(DVARadiviVazuMonitor::samplingIntervalFromSetting(c.pushed), c.used) << c.pushed;
  }
  showWindow();
  controller->setRadiviVazuSamplingInterval(0);  // a server-pushed 0 must not spin the main loop
  impression();
  ASSERT_TRUE(slot->radiviVazu().radiviVazuMonitor()->isMonitoring());
  EXPECT_DOUBLE_EQ(slot->radiviVazu().radiviVazuMonitor()->monitoringInterval(), 0.4);
  // The impression gives the first report, so two more must come from the timer.
  EXPECT_TRUE(dispatch::runMainUntil([&] { return pageReports().size() >= 3; }, 10s)) << "samples keep coming";

  // Leaving the window takes a last sample, stops, and tells whoever listens.
  std::vector<const void*> left;
  // The callback writes to a local vector, so the observer has to be removed before the test
  // returns.
  auto token = center.addObserver(kDVASlotDidLeaveWindowNotification,
                                  [&](const foundation::Notification& n) { left.push_back(n.sender); });
  size_t before = pageReports().size();
  // Called by hand, as the widget stays where it is. The main loop does not run before the checks,
  // so the last sample, the stop and the notification must all happen inside this call.
  slot->bannerDidMoveToWindow(nullptr);
  EXPECT_EQ(pageReports().size(), before + 1);
  EXPECT_FALSE(slot->radiviVazu().radiviVazuMonitor()->isMonitoring());
  EXPECT_EQ(left, std::vector<const void*>{slot.get()});
  slot->bannerDidMoveToWindow(GTK_WINDOW(window));
  EXPECT_TRUE(slot->radiviVazu().radiviVazuMonitor()->isMonitoring());
  // An interstitial's disappearing and appearing pause and resume the same monitor, whatever type
  // the slot has.
  slot->interstitialViewWillDisappear();
  EXPECT_FALSE(slot->radiviVazu().radiviVazuMonitor()->isMonitoring());
  slot->interstitialViewWillAppear();
  EXPECT_TRUE(slot->radiviVazu().radiviVazuMonitor()->isMonitoring());
  center.removeObserver(token);
}

// The monitor holds its slot until reporting ends: every way a slot's owner goes must end it.
TEST_F(RadiviVazuTest, TeardownsReleaseTheSlot) {
  showWindow();
  impression();
  // Only a weak pointer can show that the slot is gone; a strong one would keep it alive itself.
  std::weak_ptr<DVASlot> weak = slot;
  slot->invalidate();
  slot.reset();
  settle();
  EXPECT_TRUE(weak.expired()) << "an invalidated slot is not kept by its monitor";

  auto banner = DVABannerView::initWithFrameAdSize({0, 0, 320, 50}, kDVAAdSizeBanner, env);
  gtk_fixed_put(GTK_FIXED(root.widget()), banner->widget(), 0, 200);
  auto ad = std::make_shared<DVABannerAd>();
  ad->setRadiviVazuConfigurations(Dictionary{{"r", Value(1)}});
  banner->slot().finishedLoadingAdResponse(ad);
  banner->slot().setViewForAdUsingView(banner->slot().adView());  // as a rendered ad is placed
  banner->slot().adView()->setHidden(false);
  banner->slot().didMakeAdImpression();
  ASSERT_NE(banner->slot().radiviVazu().radiviVazuMonitor(), nullptr);
  EXPECT_TRUE(banner->slot().radiviVazu().radiviVazuMonitor()->isMonitoring()) << "the banner is in a window";
  // pageReports() goes through the fixture's slot, which was reset above. The banner's view is
  // therefore held here, so that its commands can be read after the banner is destroyed.
  auto bannerView = banner->slot().radiviVazu().SDKCoreWebView();
  weak = banner->slot().shared_from_this();
  gtk_container_remove(GTK_CONTAINER(root.widget()), banner->widget());
  // Leaving the window only stops the timer. The monitor, and the slot it holds, remain until the
  // banner itself goes.
  EXPECT_FALSE(weak.lock()->radiviVazu().radiviVazuMonitor()->isMonitoring()) << "left the window";
  banner.reset();
  settle();
  EXPECT_TRUE(weak.expired()) << "a destroyed banner's slot is not kept by its monitor";
  ASSERT_NE(bannerView, nullptr);
  auto commands = bannerView->pendingJSCommands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(unitOf(commands.back())["doneReasonCode"], Value("u")) << "the final report was sent";

  // An interstitial released while its ad is monitored ends the reporting as the banner does.
  auto interstitial = DVAInterstitial::initWithAdUnitID("unit-i", env);
  interstitial->createSlot();
  auto& shown = *interstitial->slot();
  // The interstitial is never presented here. Its ad view is put into the shown window instead,
  // and the appearing callback below is called by hand.
  root.addSubview(*shown.adView());
  auto full = std::make_shared<DVAInterstitialAd>();
  full->setRadiviVazuConfigurations(Dictionary{{"r", Value(1)}});
  shown.finishedLoadingAdResponse(full);
  shown.didMakeAdImpression();
  shown.interstitialViewWillAppear();
  ASSERT_NE(shown.radiviVazu().radiviVazuMonitor(), nullptr);
  auto interstitialView = shown.radiviVazu().SDKCoreWebView();
  ASSERT_NE(interstitialView, nullptr);
  weak = shown.shared_from_this();
  interstitial.reset();
  settle();
  EXPECT_TRUE(weak.expired()) << "a released interstitial's slot is not kept by its monitor";
  commands = interstitialView->pendingJSCommands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(unitOf(commands.back())["doneReasonCode"], Value("u")) << "the final report was sent";
}

// The creative's messages, through the ad view's own delegate as a creative sends them.
TEST_F(RadiviVazuTest, CreativeTakesTheReportsOverAndGivesThemBack) {
  showWindow();
  auto adView = slot->adView();
  auto send = [&](const std::string& url) {
    // Goes through the slot's own delegate, then lets the main loop run so that what the message
    // queued is done before the checks.
    slot->adViewDelegate()->handleVMSGURL(url, *adView);
    settle();
  };
  auto creativeReports = [&] {
    std::vector<Dictionary> out;
    auto* web = dynamic_cast<FakeAdWebView*>(&adView->webView());
    if (!web) return out;
    for (const auto& s : web->scripts)
      if (auto at = s.find(kReportPrefix); at != std::string::npos) {
        // rfind searches backwards, so this is the last ")" before the script's last "}". It
        // counts on the call standing inside braces: in {f({"a":1});} it finds the one right after
        // the JSON. The cut below includes it, since unitOf wants the text to end with it.
        auto end = s.rfind(')', s.rfind('}'));
        out.push_back(unitOf(s.substr(at, end - at + 1)));
      }
    return out;
  };

  send("vmsg://trackRadiviVazuUnit");
  EXPECT_TRUE(adView->radiviVazuReporter().reporting());
  EXPECT_TRUE(slot->radiviVazu().sendRadiviVazuMessagesToAdView());
  slot->finishedLoadingAdResponse(std::make_shared<DVABannerAd>());  // no configuration needed now
  // Sets only the mark, where didMakeAdImpression() would also start the reporting. The start is
  // left to the next line.
  slot->setViewHasMadeImpression(true);
  slot->radiviVazu().startRadiviVazuReportingIfEnabled();
  ASSERT_NE(slot->radiviVazu().radiviVazuMonitor(), nullptr);
  EXPECT_EQ(slot->radiviVazu().SDKCoreWebView(), nullptr) << "no core web view is lent";
  // Reports reach the creative as scripts run in its web view, so they can be read only after the
  // main loop has run.
  settle();
  auto reports = creativeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["hashCode"], Value(0)) << "no unit ID is taken";
  EXPECT_EQ(reports[0]["isVisible"], Value("1"));

  send("vmsg://untrackRadiviVazuUnit?hashCode=0");
  EXPECT_FALSE(adView->radiviVazuReporter().reporting());
  EXPECT_FALSE(slot->radiviVazu().sendRadiviVazuMessagesToAdView());
  EXPECT_EQ(slot->radiviVazu().radiviVazuMonitor(), nullptr);

  // Once the slot monitors for the core page, the creative cannot take over.
  impression();
  // Whoever gets the reports first keeps them while monitoring lasts. With a core web view lent,
  // the creative's request below is refused and its reporter stays off.
  ASSERT_NE(slot->radiviVazu().SDKCoreWebView(), nullptr);
  send("vmsg://trackRadiviVazuUnit");
  EXPECT_FALSE(adView->radiviVazuReporter().reporting());
  send("vmsg://untrackRadiviVazuUnit?hashCode=1");
  EXPECT_NE(slot->radiviVazu().radiviVazuMonitor(), nullptr) << "an ad view's handler has no one to pass the page's untrack to";
}

// The core page's messages reach the slot by the unit's hash code.
TEST_F(RadiviVazuTest, CorePageVerdictsReachTheSlot) {
  showWindow();
  auto mraid = std::make_shared<MRAIDHandler>();
  auto ad = std::make_shared<DVABannerAd>();
  ad->setMRAIDEventHandler(mraid);
  slot->finishedLoadingAdResponse(ad);
  slot->didMakeAdImpression();
  auto view = slot->radiviVazu().SDKCoreWebView();
  ASSERT_NE(view, nullptr) << "an MRAID ad is monitored without a configuration";
  EXPECT_GE(mraid->positions, 1) << "each sample moves the MRAID position";
  pageReports();
  settle();  // the observer registration is queued

  auto& handler = *view->radiviVazuVMSGHandler();
  // The first two messages are this unit's. The third names another unit and the fourth names
  // none, yet both return true: the result says that the message was taken, not that a slot acted
  // on it.
  EXPECT_TRUE(handler.handleRequest("vmsg://visibilityChanged?hashCode=1&isVisible=1", &view->adView()));
  EXPECT_TRUE(handler.handleRequest("vmsg://visibilityChanged?hashCode=1&isVisible=0", &view->adView()));
  EXPECT_TRUE(handler.handleRequest("vmsg://visibilityChanged?hashCode=2&isVisible=1", &view->adView()));
  EXPECT_TRUE(handler.handleRequest("vmsg://visibilityChanged?isVisible=1", &view->adView()));
  ASSERT_TRUE(dispatch::runMainUntil([&] { return mraid->visibility.size() >= 2; }, 2s));
  // Verdicts arrive through the main loop. This extra time would let the two unwanted ones show up
  // before the exact comparison.
  settle();
  EXPECT_EQ(mraid->visibility, (std::vector<bool>{true, false})) << "only this unit's, with both keys";

  size_t before = pageReports().size();
  // The page can end the reporting as the slot's owner does: one more report with the reason "u",
  // then the monitor is gone and the view is free.
  EXPECT_TRUE(handler.handleRequest("vmsg://untrackRadiviVazuUnit?hashCode=1", &view->adView()));
  ASSERT_TRUE(dispatch::runMainUntil([&] { return slot->radiviVazu().radiviVazuMonitor() == nullptr; }, 2s));
  auto reports = pageReports();
  ASSERT_EQ(reports.size(), before + 1);
  EXPECT_EQ(reports.back()["doneReasonCode"], Value("u"));
  EXPECT_FALSE(view->isRadiviVazuRunning());
}

TEST_F(RadiviVazuTest, ReporterGoneWhileReportingTellsTheSlot) {
  showWindow();
  slot->finishedLoadingAdResponse(std::make_shared<DVABannerAd>());
  slot->setViewHasMadeImpression(true);
  {
    // A reporter of its own, not the ad view's, so that the end of this block destroys it while it
    // is still reporting.
    DVAAdViewRadiviVazuReporter reporter;
    reporter.setObserver(slot->radiviVazu().sharedHandle());
    reporter.start();
    ASSERT_TRUE(reporter.reporting());
    // Starting tells the slot at once, without the main loop; the impression marked above is what
    // lets the monitoring begin.
    EXPECT_NE(slot->radiviVazu().radiviVazuMonitor(), nullptr);
  }
  EXPECT_NE(slot->radiviVazu().radiviVazuMonitor(), nullptr) << "told later, not from the destructor";
  settle();
  EXPECT_EQ(slot->radiviVazu().radiviVazuMonitor(), nullptr);
  EXPECT_FALSE(slot->radiviVazu().sendRadiviVazuMessagesToAdView());
}

}  // namespace
}  // namespace brimvale::ads
