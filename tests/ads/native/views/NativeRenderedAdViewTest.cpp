// The native rendered ad view: a creative served by a loopback test ad host shows in its inner
// banner in a real window, its delegate hears the banner's events under its own names (on the
// main thread, also when an event starts on another thread), and the ad loader configuration of
// a mediated network entry.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <thread>

#include "ads/mediation/DVAMediation.h"
#include "ads/native/DVANativeAd.h"
#include "ads/native/DVANativeRenderedAdView.h"
#include "ads/core/DVAAdTrace.h"
#include "ads/core/DVAApplication.h"
#include "ads/render/DVAAdView.h"
#include "ads/request/TestSupport.h"
#include "ads/request/DVASDKCoreController.h"
#include "ads/request/DVASDKCoreWebView.h"
#include "dispatch/Dispatch.h"
#include "foundation/ValueJson.h"
#include "support/adhost/TestAdHost.h"
#include "support/webkit/FakeAdWebView.h"
#include "../FakeNetworkAds.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::TestAdHost;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

// Turns the delegate's calls into short words kept in arrival order, so a test can wait for the
// list to fill and then compare it. view and error hold only the latest sender and the latest
// failure.
struct Recorder : DVANativeRenderedAdViewDelegate {
  std::vector<std::string> events;
  bool allOnMain = true;
  DVANativeRenderedAdView* view = nullptr;
  std::optional<DVARequestError> error;
  // The thread is checked inside the callback, the one place where the calling thread is known.
  // allOnMain is sticky: a single call from another thread leaves it false, however many later
  // calls come on the main thread.
  void note(DVANativeRenderedAdView& v, const char* what) {
    allOnMain = allOnMain && dispatch::isMainThread();
    view = &v;
    events.push_back(what);
  }
  void nativeRenderedAdViewDidReceiveAd(DVANativeRenderedAdView& v) override { note(v, "received"); }
  void nativeRenderedAdViewDidFailToReceiveAdWithError(DVANativeRenderedAdView& v, const DVARequestError& e) override {
    // Stored before the word is noted, so whoever finds "failed" in events also finds its error.
    error = e;
    note(v, "failed");
  }
  void nativeRenderedAdViewWillPresentScreen(DVANativeRenderedAdView& v) override { note(v, "present"); }
  void nativeRenderedAdViewWillLeaveApplication(DVANativeRenderedAdView& v) override { note(v, "leave"); }
};

// Each test gets a host, a core web view and an environment of its own. The members are destroyed
// in reverse order, so the environment with its controller goes before the core web view and the
// host.
class NativeRenderedAdViewTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // GTK has to be initialised before the first widget is made. gtk_init_check reports a missing
    // display by returning false, where gtk_init would end the program.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
    ASSERT_TRUE(testing::settleOnWifi());
  }
  static void TearDownTestSuite() { testing::noLongerOnWifi(); }
  void SetUp() override {
    DVASetAdServerBaseURL(host.baseURL());
    environment.coreController = DVASDKCoreController::make(coreWebView);
  }
  void TearDown() override {
    // The condition is never true, so this runs the main loop for the full 20 ms and gives work
    // still queued there a chance to run while the fixture's members exist.
    dispatch::runMainUntil([] { return false; }, 20ms);
  }

  TestAdHost host;
  std::shared_ptr<DVASDKCoreWebView> coreWebView = DVASDKCoreWebView::make();
  DVASlotEnvironment environment;
};

TEST_F(NativeRenderedAdViewTest, ACreativeFromTheAdHostShowsInTheViewAndTheDelegateHearsOfIt) {
  host.serve("/creative/express", {200, {},
                                   "<html><body style='margin:0;background:#2f5d9e'>"
                                   "<p id='t'>Rendered native ad</p></body></html>",
                                   0ms});
  // The ad request is answered with a URL and not with markup, so a load takes two fetches: the
  // request itself and then /creative/express, whose arrival is checked below.
  host.answerNext(TestAdHost::Answer::url(host.baseURL() + "/creative/express"));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  uikit::View content({0, 0, 400, 200});
  gtk_container_add(GTK_CONTAINER(window), content.widget());
  auto view = DVANativeRenderedAdView::initWithFrameAdSize({0, 0, 320, 100}, DVAAdSizeFromCGSize({320, 100}), environment);
  auto recorder = std::make_shared<Recorder>();
  view->setDelegate(recorder);
  auto root = std::make_shared<uikit::ViewController>();
  view->setRootViewController(root);
  view->setAdUnitID("express-unit");
  EXPECT_EQ(view->adUnitID(), "express-unit");
  EXPECT_EQ(view->bannerView()->frame(), (uikit::Rect{0, 0, 320, 100})) << "the banner fills the view";
  content.addSubview(*view);
  gtk_widget_show(window);

  // The trace names the rendered view's ad a native one, not a banner.
  auto traced = std::make_shared<std::vector<std::string>>();
  // The sink holds both shared pointers by value and takes the lock, so a line traced on another
  // thread neither races with the reading below nor outlives the list it is added to.
  auto tracedLock = std::make_shared<std::mutex>();
  DVAAdTraceSetSink([traced, tracedLock](const std::string& line) {
    std::lock_guard<std::mutex> hold(*tracedLock);
    traced->push_back(line);
  });
  view->loadRequest(DVARequest());
  // Waits for the first event of whatever kind. A failure therefore ends the wait at once, and the
  // next assertion prints its description instead of running into the 20 seconds.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !recorder->events.empty(); }, 20s));
  DVAAdTraceSetSink({});
  ASSERT_EQ(recorder->events.front(), "received") << (recorder->error ? recorder->error->localizedDescription().value_or("") : "");
  EXPECT_EQ(recorder->view, view.get()) << "the delegate gets the rendered view, not the banner";
  {
    std::lock_guard<std::mutex> hold(*tracedLock);
    std::string all;
    for (const auto& line : *traced) all += line + "\n";
    // Matches a run of neighbouring fields, so the order of format, unit and what in the line is
    // checked along with their values.
    EXPECT_NE(all.find(R"("format":"native","unit":"express-unit","what":"request")"), std::string::npos) << all;
    EXPECT_NE(all.find(R"("format":"native","unit":"express-unit","what":"received")"), std::string::npos) << all;
    EXPECT_EQ(all.find(R"("format":"banner")"), std::string::npos) << all;
  }
  EXPECT_TRUE(recorder->allOnMain);
  ASSERT_FALSE(host.requestsTo("/creative/express").empty());
  ASSERT_NE(view->bannerView()->adView(), nullptr);
  // Reads the text out of the live page, which shows that the creative was really loaded and
  // parsed, not only fetched.
  EXPECT_EQ(view->bannerView()->adView()->webView().stringByEvaluatingJavaScriptFromString(
                "document.getElementById('t').textContent"),
            "Rendered native ad");

  // Resized as a plain view, as layout code does: the banner follows.
  uikit::View& plain = *view;
  // A child's frame is in its parent's coordinates, so the banner takes the new size but not the
  // offset: {10, 20, 300, 90} gives it {0, 0, 300, 90}.
  plain.setFrame({10, 20, 300, 90});
  EXPECT_EQ(view->bannerView()->frame(), (uikit::Rect{0, 0, 300, 90}));
  view.reset();
  // Taken out before the window is destroyed, because destroying a GTK container destroys the
  // widgets inside it, and content lives on until the end of the test.
  gtk_container_remove(GTK_CONTAINER(window), content.widget());
  gtk_widget_destroy(window);
}

// No web process here (a scripted web view), so ThreadSanitizer can watch the hop.
class NativeRenderedAdViewThreadTest : public NativeRenderedAdViewTest {};

TEST_F(NativeRenderedAdViewThreadTest, EventsFromAnotherThreadReachTheDelegateOnTheMainThread) {
  // Set before the view is made, as the environment is handed over at that point.
  environment.webViewFactory = brimvale::testing::FakeAdWebView::factory();
  auto view = DVANativeRenderedAdView::initWithFrameAdSize({0, 0, 320, 50}, DVAAdSizeFromCGSize({320, 50}), environment);
  auto recorder = std::make_shared<Recorder>();
  view->setDelegate(recorder);
  std::thread network([&] {
    view->adViewWillPresentScreen(*view->bannerView());
    view->adViewWillLeaveApplication(*view->bannerView());
  });
  // The main loop has not run yet, so both calls must queue their work and return. A handover that
  // waited for the main thread would hang in this join.
  network.join();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder->events.size() == 2; }, 5s));
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"present", "leave"}));
  EXPECT_TRUE(recorder->allOnMain);

  // Events go to the delegate set now: after a delegate that implements nothing replaces the
  // recorder, an event from another thread reaches the main loop and the recorder hears nothing.
  auto silent = std::make_shared<DVANativeRenderedAdViewDelegate>();
  view->setDelegate(silent);
  std::thread later([&] { view->adViewDidDismissScreen(*view->bannerView()); });
  // The join makes sure the event's hop is in the queue before the marker below is added.
  // Otherwise the marker could run first and the last check would prove nothing.
  later.join();
  bool hopped = false;
  dispatch::main().async([&] { hopped = true; });  // queued behind the event's hop
  ASSERT_TRUE(dispatch::runMainUntil([&] { return hopped; }, 5s));
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"present", "leave"}));
}

TEST_F(NativeRenderedAdViewTest, AMediatedNetworkEntryGivesALoaderConfigurationWithoutImageLoading) {
  DVANativeAdInstallAdLoaderClassLookup();
  auto view = DVANativeRenderedAdView::initWithFrameAdSize({0, 0, 320, 50}, DVAAdSizeFromCGSize({320, 50}), environment);
  DVAAd ad;
  EXPECT_EQ(view->connectorClassForAd(ad), "DVAMAdNetworkConnectorNativeRenderedAd");
  auto mediated = std::make_shared<DVAAd>();
  EXPECT_TRUE(view->slotShouldProcessMediatedAdResponseError(view->bannerView()->slot(), mediated, nullptr));
  // The view has several base classes, so the address of one base may differ from that of the
  // view. The cast picks the base the getter returns before the two are compared.
  EXPECT_EQ(mediated->mediationDelegate().get(), static_cast<DVAAdMediationDelegate*>(view.get()));

  struct Case {
    Dictionary options;
    bool multiple;
    long orientation;
  };
  // No options give false and 0. "portrait" gives 1 and "horizonal", spelled just so, gives 2,
  // while "landscape" is not a known word and falls back to 0. The text "yes" does not count as
  // true for multiple_images.
  const std::vector<Case> cases = {
      {{}, false, 0},
      {{{"multiple_images", true}, {"native_image_orientation", "portrait"}, {"disable_image_loading", false}}, true, 1},
      {{{"native_image_orientation", "horizonal"}}, false, 2},
      {{{"native_image_orientation", "landscape"}, {"multiple_images", "yes"}}, false, 0},
  };
  for (const auto& c : cases) {
    std::optional<DVARequestError> error;
    auto network = DVAMAdNetworkConfig::initWithDictionaryError(
        Dictionary{{"id", "n"}, {"template_ids", Array{Value("1"), Value("2")}}, {"ad_loader_options", c.options}}, &error);
    ASSERT_TRUE(network);
    auto configuration = view->adLoaderConfigurationForAdNetworkConfiguration(ad, *network);
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->adTypes(), (std::set<std::string>{"1", "2"}));
    // The options are stored by type, and the cast gives null if the entry is of another class,
    // which the assertion then catches.
    auto options = std::dynamic_pointer_cast<DVANativeAdImageAdLoaderOptions>(
        configuration->options()->at(typeid(DVANativeAdImageAdLoaderOptions)));
    ASSERT_TRUE(options);
    // Holds for each row, also for the second, whose entry asks for false: the rendered view
    // overrides the network's own setting.
    EXPECT_TRUE(options->disableImageLoading());
    EXPECT_EQ(options->shouldRequestMultipleImages(), c.multiple);
    EXPECT_EQ(options->preferredImageOrientation(), c.orientation);
  }
}

// A mediation response to the rendered view goes through the rendered connector: the network is
// asked for the entry's template types, and its ad is rendered into the template and shown.
TEST_F(NativeRenderedAdViewTest, ANetworksNativeAdIsRenderedIntoTheEntrysTemplateAndShown) {
  using testing::FakeNativeAdapter;
  DVAMInstallMediation();
  // The response names its adapter only by text, so the class must be registered under that name
  // before the load. The registry is shared by the whole process, which is why the test takes the
  // name out again at its end.
  DVAMAdapterRegistry::sharedInstance().registerAdapterClass(
      FakeNativeAdapter::adapterClass("FakeRenderedStore", testing::FakeNativeBehaviour::Store));
  FakeNativeAdapter::reset();
  Dictionary network{{"id", "r"},
                     {"adapters", Array{Value("FakeRenderedStore")}},
                     {"template_ids", Array{Value("2")}},
                     {"html_template", "<html><body><p id='t'>Rendered from the network</p></body></html>"},
                     {"ad_base_url", host.baseURL() + "/"}};
  Dictionary response{{"ad_type", "banner"}, {"ad_networks", Array{network}}};
  host.serve("/mediation/rendered", {200, {{"Content-Type", "application/json"}, {"x-vaza-mediation", "1"}}, nlohmann::json(Value(response)).dump(), 0ms});
  host.answerNext(TestAdHost::Answer::url(host.baseURL() + "/mediation/rendered"));

  auto view = DVANativeRenderedAdView::initWithFrameAdSize({0, 0, 320, 50}, DVAAdSizeFromCGSize({320, 50}), environment);
  auto recorder = std::make_shared<Recorder>();
  view->setDelegate(recorder);
  auto root = std::make_shared<uikit::ViewController>();
  view->setRootViewController(root);
  view->setAdUnitID("express-unit");
  view->loadRequest(DVARequest());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !recorder->events.empty(); }, 20s));
  ASSERT_EQ(recorder->events.front(), "received") << (recorder->error ? recorder->error->localizedDescription().value_or("") : "");
  EXPECT_EQ(FakeNativeAdapter::asked(), (std::vector<std::string>{"2"}));
  EXPECT_EQ(view->adNetworkClassName(), "FakeRenderedStore");
  // The win counts its impression as a banner's does, with the try on record, and the timings
  // start afresh.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !host.requestsTo("/imp").empty(); }, 10s));
  std::map<std::string, std::string> impression;
  const auto pings = host.requestsTo("/imp");
  // Looking up a name the ping did not carry gives an empty string, so a missing parameter shows
  // up as a plain mismatch below.
  for (const auto& [name, value] : pings.front().query) impression[name] = value;
  EXPECT_EQ(impression["aec"], "0");
  EXPECT_EQ(impression["ad_network_id"], "r");
  EXPECT_EQ(view->bannerView()->slot().slotStats().adapterExitCodesParameter(), "");
  // The view goes first, while the adapter class it used is still registered.
  view.reset();
  DVAMAdapterRegistry::sharedInstance().unregisterAdapterClass("FakeRenderedStore");
}

}  // namespace
}  // namespace brimvale::ads
