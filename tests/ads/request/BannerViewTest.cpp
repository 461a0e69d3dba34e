// The public banner: its refusals, size logic, reload decision, view-hierarchy description,
// callbacks and trace lines, over a slot whose web views are scripted stand-ins.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "ads/core/DVAAdTrace.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/request/DVABannerView.h"
#include "dispatch/Dispatch.h"
#include "support/webkit/FakeAdWebView.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeAdWebView;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
using testing::BannerDelegateRecorder;

class BannerViewTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  void SetUp() override {
    // Trace lines are kept parsed and in order of arrival, so tests can check both their fields
    // and their sequence.
    DVAAdTraceSetSink([this](const std::string& line) { trace.push_back(nlohmann::json::parse(line)); });
    coreWebView = DVASDKCoreWebView::make(FakeAdWebView::factory());
    env.coreController = DVASDKCoreController::make(coreWebView);
    env.webViewFactory = FakeAdWebView::factory();
  }
  void TearDown() override {
    // Both the sink and the standard flag store outlive the fixture. The sink captures this
    // object, and a leftover flag would change the parent limit in later tests.
    DVAAdTraceSetSink(nullptr);
    DVAFlagStore::standard().remove("ad_key_parent_view_count");
  }

  // Leaves out the root view controller, without which a load is refused; tests that want a
  // request to start must set one first.
  std::shared_ptr<DVABannerView> banner(DVAAdSize size = kDVAAdSizeBanner) {
    auto view = DVABannerView::initWithFrameAdSize({}, size, env);
    view->setAdUnitID("unit-1");
    view->setDelegate(recorder);
    return view;
  }
  // The condition is never true, so the main loop runs for the full 30 ms. That gives delayed work
  // a chance to happen before a test concludes that it did not.
  void settle() {
    dispatch::runMainUntil([] { return false; }, 30ms);
  }
  std::vector<std::string> traced(const std::string& what) {
    std::vector<std::string> out;
    for (const auto& line : trace)
      if (line["what"] == what) out.push_back(line.dump());
    return out;
  }

  DVASlotEnvironment env;
  std::shared_ptr<DVASDKCoreWebView> coreWebView;
  std::shared_ptr<BannerDelegateRecorder> recorder = std::make_shared<BannerDelegateRecorder>();
  // The fixture owns the controller because a banner does not keep its root view controller alive.
  std::shared_ptr<uikit::ViewController> controller = std::make_shared<uikit::ViewController>();
  std::vector<nlohmann::json> trace;
};

TEST_F(BannerViewTest, SizeAndFrameFollowTheAdSizeAndAlphaIsAllOrNothing) {
  auto view = banner();
  EXPECT_TRUE(DVAAdSizeEqualToSize(view->adSize(), kDVAAdSizeBanner));
  EXPECT_EQ(view->frame(), (uikit::Rect{0, 0, 320, 50}));
  EXPECT_EQ(view->intrinsicContentSize(), (uikit::Size{320, 50}));
  // The ad view is shown once the slot hands it over with an ad.
  ASSERT_NE(view->adView(), nullptr);
  // Having an ad view is not the same as showing it: it exists from the start but becomes the root
  // ad view only when the slot hands it over. Handing over null takes it out of the banner again.
  EXPECT_EQ(view->rootAdView(), nullptr);
  view->slotDidReceiveAdView(view->slot(), view->adView());
  EXPECT_EQ(view->rootAdView(), view->adView());
  EXPECT_EQ(view->adView()->superview(), view.get());
  view->slotDidReceiveAdView(view->slot(), nullptr);
  EXPECT_EQ(view->adView()->superview(), nullptr);

  view->setAdSize(kDVAAdSizeMediumRectangle);
  EXPECT_EQ(view->frame(), (uikit::Rect{0, 0, 300, 250}));
  // A size that fits no screen is refused; the old one stays.
  view->setAdSize(DVAAdSizeFromCGSize({40000, 40000}));
  EXPECT_TRUE(DVAAdSizeEqualToSize(view->adSize(), kDVAAdSizeMediumRectangle));
  // A frame of another size changes the ad size; bounds always pass through the size logic.
  view->setFrame({10, 20, 320, 50});
  EXPECT_TRUE(DVAAdSizeEqualToSize(view->adSize(), kDVAAdSizeBanner));
  EXPECT_EQ(view->frame(), (uikit::Rect{10, 20, 320, 50}));
  view->setBounds({0, 0, 728, 90});
  EXPECT_TRUE(DVAAdSizeEqualToSize(view->adSize(), kDVAAdSizeLeaderboard));

  auto fluid = banner(kDVAAdSizeFluid);
  EXPECT_EQ(fluid->intrinsicContentSize().width, kDVANoIntrinsicMetric);

  // Only an exact 0 stays transparent. Any other value becomes 1, so 0.3 and even -2 make the
  // banner fully opaque.
  for (auto [given, kept] : std::vector<std::pair<double, double>>{{0.3, 1.0}, {0, 0}, {1, 1}, {-2, 1}}) {
    view->setAlpha(given);
    EXPECT_EQ(view->alpha(), kept) << given;
  }
}

// Whether a size change reloads: counted by the requests the slot starts after the first.
TEST_F(BannerViewTest, ASizeChangeReloadsOnlyWhenItMatters) {
  struct Case {
    DVAAdSize from, to;
    bool reloads;
  };
  // These two have the same width and height and differ only in flags, which shows that flags
  // alone can cause a reload.
  DVAAdSize zeroWidthSmart{{0, 50}, 0x2}, zeroWidthSmartOtherFlags{{0, 50}, 0x12};
  // The last row is the opposite case: the kind of size changes to fluid but the dimensions stay
  // 320 x 50, and no reload follows.
  for (const Case& c : std::vector<Case>{{kDVAAdSizeBanner, kDVAAdSizeBanner, false},
                                         {kDVAAdSizeBanner, kDVAAdSizeMediumRectangle, true},
                                         {zeroWidthSmart, zeroWidthSmartOtherFlags, true},
                                         {kDVAAdSizeBanner, DVAAdSizeMakeFluid({320, 50}), false}}) {
    // Each row starts with an empty trace, so the count below is 1 for its own first load, plus 1
    // if the size change reloads.
    trace.clear();
    auto view = banner(c.from);
    view->setRootViewController(controller);
    view->loadRequest(nullptr);
    ASSERT_EQ(traced("request").size(), 1u);
    view->setAdSize(c.to);
    // A reload may come later through the main loop, so the rows expecting none need this wait as
    // much as the others.
    settle();
    EXPECT_EQ(traced("request").size(), c.reloads ? 2u : 1u)
        << DVAAdSizeDescription(c.from) << " -> " << DVAAdSizeDescription(c.to);
  }
}

TEST_F(BannerViewTest, ALoadWithoutARootViewControllerIsRefusedWithCodeZero) {
  auto view = banner();
  view->loadRequest(nullptr);
  // Runs the main loop until the delegate has been told, so the test does not depend on whether
  // the failure is reported at once or a little later.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !recorder->calls.empty(); }, 2s));
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"failed"});
  ASSERT_TRUE(recorder->error);
  EXPECT_EQ(recorder->error->code(), kDVAErrorInvalidRequest);
  EXPECT_EQ(recorder->error->localizedDescription(),
            "You must set the rootViewController property of " + view->description() + " before loading a request.");
  // The refusal comes before any request is started: the trace has a failed line but no request
  // line.
  EXPECT_TRUE(traced("request").empty());
  auto failed = traced("failed");
  ASSERT_EQ(failed.size(), 1u);
  auto line = nlohmann::json::parse(failed[0]);
  EXPECT_EQ(line["format"], "banner");
  EXPECT_EQ(line["unit"], "unit-1");
  EXPECT_EQ(line["code"], 0);

  // A controller that is gone counts as none.
  view->setRootViewController(std::make_shared<uikit::ViewController>());
  // The temporary controller had no other owner and was gone when the statement above ended.
  EXPECT_EQ(view->rootViewController(), nullptr);
  view->setRootViewController(controller);
  EXPECT_EQ(view->rootViewController(), controller.get());
  view->loadRequest(nullptr);
  // One request in all, since the refused load traced none. The earlier failure does not stop the
  // banner from loading once it has a controller.
  EXPECT_EQ(traced("request").size(), 1u);
}

TEST_F(BannerViewTest, ReloadsOnlyWhileTheAdCanBeSeen) {
  auto view = banner();
  DVASlot& slot = view->slot();
  EXPECT_EQ(view->slotShouldReloadCurrentRequest(slot), true) << "always before the first ad";
  view->slotDidReceiveAdView(slot, view->adView());
  view->adView()->setHidden(false);  // as a valid ad shows it
  // This is the step that marks the ad as loaded and tells the delegate; handing over the ad view
  // did neither. From here on, reloading depends on whether the ad can be seen.
  view->slotFinishedLoadingAdContent(slot);
  EXPECT_TRUE(view->hasLoadedAd());
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"received"});
  EXPECT_EQ(traced("received").size(), 1u);
  EXPECT_EQ(view->slotShouldReloadCurrentRequest(slot), false) << "in no window";

  uikit::View root({0, 0, 400, 400}), middle({0, 0, 400, 400});
  root.addSubview(middle);
  middle.addSubview(*view);
  // An offscreen window gives the views a top-level window without putting anything on the screen.
  // That alone turns the answer from false to true.
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), root.widget());
  EXPECT_EQ(view->slotShouldReloadCurrentRequest(slot), true);
  // One hidden ancestor is enough to refuse, although the banner and its ad view are not hidden
  // themselves. Each later step breaks one condition and, where needed, restores the one before.
  middle.setHidden(true);
  EXPECT_EQ(view->slotShouldReloadCurrentRequest(slot), false);
  middle.setHidden(false);
  view->adView()->setHidden(true);
  EXPECT_EQ(view->slotShouldReloadCurrentRequest(slot), false);
  view->adView()->setHidden(false);
  // The banner is still inside its parent, but that parent no longer leads to a window, so the
  // whole chain must be followed and not just the nearest step.
  middle.removeFromSuperview();
  EXPECT_EQ(view->slotShouldReloadCurrentRequest(slot), false);
  // The root view lives on the stack and still uses its widget. Destroying a GTK container
  // destroys its children too, so the widget has to be taken out first.
  gtk_container_remove(GTK_CONTAINER(window), root.widget());
  gtk_widget_destroy(window);
}

TEST_F(BannerViewTest, ViewHierarchyListsTheNearestAncestorsFirst) {
  auto view = banner();
  DVASlot& slot = view->slot();
  EXPECT_TRUE(view->viewHierarchyInformationForSlot(slot).empty()) << "nothing before the first description";

  // The banner goes in after the sibling, so it is child 1 of the inner view, while the inner view
  // is child 0 of the outer one.
  uikit::View outer({0, 0, 400, 400}), inner({0, 0, 400, 400}), sibling({0, 0, 1, 1});
  outer.addSubview(inner);
  inner.addSubview(sibling);
  inner.addSubview(*view);
  inner.setHidden(true);
  // The description is a stored snapshot, so the views must be arranged and hidden before this
  // call.
  view->cacheViewHierarchyInformationForSlot(slot);
  auto parent = [](const char* type, std::int64_t index, bool hidden) {
    return Value(Dictionary{{"type", type}, {"index_of_child", index}, {"is_hidden", hidden}, {"clips_to_bounds", false}});
  };
  // Each index tells where the next view down sits in that parent, not where the parent itself
  // sits. The hidden inner view comes first with 1, then the outer view with 0.
  EXPECT_EQ(view->viewHierarchyInformationForSlot(slot),
            (Dictionary{{"creator_class", "DVABannerView"},
                        {"parents", Array{parent("View", 1, true), parent("View", 0, false)}}}));

  // With two ancestors present, a limit of 1 keeps only the nearest. Zero and negative limits give
  // an empty list, but the creator class is still reported.
  for (auto [limit, count] : std::vector<std::pair<std::int64_t, std::size_t>>{{1, 1}, {0, 0}, {-3, 0}}) {
    DVAFlagStore::standard().set("ad_key_parent_view_count", Value(limit));
    // Described anew for each limit, since the slot is given the stored description.
    view->cacheViewHierarchyInformationForSlot(slot);
    auto hierarchy = view->viewHierarchyInformationForSlot(slot);
    EXPECT_EQ(hierarchy.at("parents").get<Array>()->size(), count) << limit;
    EXPECT_EQ(hierarchy.at("creator_class"), Value("DVABannerView"));
  }
}

TEST_F(BannerViewTest, SlotEventsReachTheDelegateAndTheTrace) {
  auto view = banner();
  DVASlot& slot = view->slot();
  view->setRootViewController(controller);
  // Starts a real request first, so the trace opens with its line; the slot events after it are
  // called by hand.
  view->loadRequest(nullptr);
  view->slotWillPresentScreen(slot);
  view->slotDidDismissScreen(slot);
  view->slotDidReceiveAdClick(slot);
  slot.didMakeAdImpression();
  view->slotDidFailToLoadAdContentWithError(slot, DVARequestError::errorWithCode(kDVAErrorNoFill));
  // The recorder hears of three events only. The click and the impression show up in the trace
  // alone, between the dismissal and the failure.
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{"present", "dismissed", "failed"}));
  std::vector<std::string> whats;
  for (const auto& line : trace) whats.push_back(line["what"]);
  EXPECT_EQ(whats, (std::vector<std::string>{"request", "presented", "dismissed", "click", "impression", "failed"}));
  EXPECT_EQ(trace.back()["code"], kDVAErrorNoFill);
  EXPECT_EQ(trace.back()["message"], DVARequestError::messageForCode(kDVAErrorNoFill));
  EXPECT_TRUE(slot.isReloadTimerArmed()) << "a failed banner tries again at its interval";
  EXPECT_EQ(view->slotShouldChangeAudioSessionCategoryTo(slot, "ambient"), true);
}

TEST_F(BannerViewTest, ACustomRenderedAdCountsClicksOnlyOnceRendered) {
  struct Handler : VURCustomRenderedAdEventHandler {
    std::vector<std::string> calls;
    void recordClick() override { calls.push_back("click"); }
    void recordCustomAdImpression() override { calls.push_back("impression"); }
    void finishedRenderingAdView(uikit::View*) override { calls.push_back("rendered"); }
  };
  auto handler = std::make_shared<Handler>();
  VURCustomRenderedAd ad("<p>x</p>", "http://127.0.0.1:9/", handler);
  // Clicks and impressions before rendering are dropped, not saved up: after rendering, the list
  // holds just one of each.
  ad.recordClick();
  ad.recordImpression();
  EXPECT_TRUE(handler->calls.empty());
  ad.finishedRenderingAdView(nullptr);
  ad.recordClick();
  ad.recordImpression();
  EXPECT_EQ(handler->calls, (std::vector<std::string>{"rendered", "click", "impression"}));

  // Without a custom-rendering delegate the banner declines with code 12.
  auto view = VURBannerView::initWithFrameAdSize({}, kDVAAdSizeBanner, env);
  auto dictionary = Dictionary{{"ad_html", "<p>x</p>"}, {"ad_base_url", "http://127.0.0.1:9/a/b"}};
  std::optional<DVARequestError> error;
  // The refusal is reported twice over, by the false result and through the error argument, so a
  // caller can pass the reason on.
  EXPECT_EQ(view->slotNotifyPublisherToRenderCustomRenderingAdError(view->slot(), std::make_shared<DVAAd>(dictionary),
                                                                    &error),
            false);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kDVAErrorInvalidArgument);

  struct Renderer : VURCustomRenderedBannerViewDelegate {
    std::shared_ptr<VURCustomRenderedAd> ad;
    void bannerViewDidReceiveCustomRenderedAd(VURBannerView&, std::shared_ptr<VURCustomRenderedAd> a) override {
      ad = std::move(a);
    }
  };
  auto renderer = std::make_shared<Renderer>();
  // With a delegate in place the same ad dictionary is accepted and handed over as a custom
  // rendered ad.
  view->setCustomRenderedBannerViewDelegate(renderer);
  EXPECT_EQ(view->slotNotifyPublisherToRenderCustomRenderingAdError(view->slot(), std::make_shared<DVAAd>(dictionary),
                                                                    &error),
            true);
  ASSERT_TRUE(renderer->ad);
  EXPECT_EQ(renderer->ad->adHTML(), "<p>x</p>");
  // The base URL is cut back to the root of its host: the path "/a/b" from the dictionary is gone
  // and a single slash remains.
  EXPECT_EQ(renderer->ad->adBaseURL(), "http://127.0.0.1:9/");
  EXPECT_EQ(view->slotShouldPreemptInProgressRequest(view->slot()), false);
}

TEST_F(BannerViewTest, AVURBannersCorrelatorIsItsSlotsAndARunningRequestGivesWayOnceItIsReset) {
  auto view = VURBannerView::initWithFrameAdSize({}, kDVAAdSizeBanner, env);
  view->setAdUnitID("unit-1");
  view->setRootViewController(controller);
  EXPECT_EQ(view->correlator(), nullptr);
  // With no correlator and no earlier load there is nothing to compare, so the answer is no.
  EXPECT_EQ(view->slotShouldPreemptInProgressRequest(view->slot()), false) << "never started a request";
  auto correlator = std::make_shared<DVACorrelator>();
  view->setCorrelator(correlator);
  EXPECT_EQ(view->slot().correlator(), correlator);
  view->loadRequest(nullptr);
  ASSERT_TRUE(view->slot().isMakingRequest());
  // Loading remembers the correlator's ID of that moment. Later questions about giving way compare
  // this remembered ID with the current one.
  EXPECT_EQ(view->previousCorrelationID(), correlator->correlationID());
  EXPECT_EQ(view->slotShouldPreemptInProgressRequest(view->slot()), false);
  // The loop below resets until the ID really differs, so the test does not rely on a single reset
  // giving a new value.
  const auto started = correlator->correlationID();
  while (correlator->correlationID() == started) correlator->reset();
  EXPECT_EQ(view->slotShouldPreemptInProgressRequest(view->slot()), true);
  // So a new load replaces the running one instead of being turned away.
  view->loadRequest(nullptr);
  // The second load was accepted while the first was still running, and it remembered the new ID.
  // The two match again, so this request is not asked to give way.
  EXPECT_EQ(view->previousCorrelationID(), correlator->correlationID());
  EXPECT_EQ(view->slotShouldPreemptInProgressRequest(view->slot()), false);
}

}  // namespace
}  // namespace brimvale::ads
