// Search ads: the classic request's "search" parameters, the dynamic-height request's page
// address, and the dynamic-height banner driven by its page's "vmsg" links (scripted web view).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "ads/core/DVABounds.h"
#include "ads/core/DVAApplication.h"
#include "ads/core/DVALog.h"
#include "ads/request/DVASearchBannerView.h"
#include "dispatch/Dispatch.h"
#include "messageui/Composer.h"
#include "uikit/Alert.h"
#include "support/Console.h"
#include "support/LoopbackHttpServer.h"
#include "support/webkit/FakeAdWebView.h"
#include "ads/render/TouchInput.h"
#include "TestSupport.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeAdWebView;
using brimvale::testing::LoopbackHttpServer;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
using testing::BannerDelegateRecorder;
using webkit::NavigationType;

// Each expected page address joins this text in as its SDKVersion value, so a change of the
// library's version string needs only this one edit here.
const std::string kSDK = "vaza-lib-ios-3.2.0";

// Puts the ad-serving host and the run-time builder back as they were.
class SearchTest : public ::testing::Test {
protected:
  // The address in force is read before it is replaced, otherwise TearDown would put the test's
  // own address back. Most banner tests pair this loopback address with a scripted web view, which
  // records a load instead of connecting, so nothing has to listen there.
  void SetUp() override {
    savedBase_ = DVAAdServerBaseURL();
    DVASetAdServerBaseURL("http://127.0.0.1:9/");
  }
  void TearDown() override {
    DVASetAdServerBaseURL(savedBase_);
    DVASetRuntimeParameterBuilder(nullptr, nullptr);
  }
  // The lambda holds its own copy of the text, because it runs later, when a page address or an
  // outgoing link is put together. The builder stays in place until the next call or TearDown, so
  // a test can change it between two steps.
  static void useRuntimeParameter(std::string text) {
    DVASetRuntimeParameterBuilder(nullptr, [text](std::string& out) {
      out = text;
      return true;
    });
  }

private:
  std::string savedBase_;
};

// ---- the classic request ----

TEST(SearchRequestTest, SearchParametersAlwaysCarryTheWordsAndNumbersAndOnlyTheColoursSet) {
  // A request nobody has touched leaves out the query, the colours and the channel altogether,
  // while sizes and choices go out as "0" or their default words. Numbers travel as text.
  DVASearchRequest request;
  Dictionary defaults{{"headersize", "0"}, {"btype", "none"}, {"bthick", "0"}, {"callbuttoncolor", "light"}};
  EXPECT_EQ(request.searchParameters(), defaults);

  request.query = "red shoes";
  // Colour parts are cut, not rounded, on their way to hex: 0.5 of 255 is 127.5, which goes out as
  // 7f and not 80. The green part of the header colour below shows the same. A colour made by
  // other() goes out as black.
  request.setBackgroundSolid(DVASearchColor::grey(0.5));
  request.headerColor = DVASearchColor::fromRGB(1, 0.5, 0);
  request.anchorTextColor = DVASearchColor::other();
  request.borderType = DVASearchRequest::kBorderTypeSolid;
  request.callButtonColor = DVASearchRequest::kCallButtonColorDark;
  request.borderThickness = 2;
  request.customChannels = "c1+c2";
  Dictionary expected{{"q", "red shoes"}, {"bgcolor", "#7f7f7f"}, {"hcolor", "#ff7f00"}, {"acolor", "#000000"}, {"headersize", "0"}, {"btype", "solid"}, {"bthick", "2"}, {"channel", "c1+c2"}, {"callbuttoncolor", "dark"}};
  EXPECT_EQ(request.searchParameters(), expected);
  // An out-of-range choice goes out as the default word rather than reading past the table.
  request.borderType = 9;
  EXPECT_EQ(request.searchParameters()["btype"], Value("none"));
}

TEST(SearchRequestTest, BackgroundIsEitherSolidOrAFullGradient) {
  DVASearchRequest request;
  request.setBackgroundSolid(DVASearchColor::grey(1));
  // A gradient with one end absent is ignored as a whole: the solid colour set before it stays,
  // and no half gradient is stored.
  request.setBackgroundGradientFromToColor(DVASearchColor::grey(0), std::nullopt);
  EXPECT_EQ(request.backgroundColor, DVASearchColor::grey(1));
  EXPECT_FALSE(request.gradientFrom);

  // With both ends given, the gradient takes the place of the solid colour. The reverse holds
  // further down, where a new solid colour clears both ends, so the two kinds are not set
  // together.
  request.setBackgroundGradientFromToColor(DVASearchColor::grey(0), DVASearchColor::grey(1));
  EXPECT_FALSE(request.backgroundColor);
  EXPECT_EQ(request.searchParameters()["gradientfrom"], Value("#000000"));
  EXPECT_EQ(request.searchParameters()["gradientto"], Value("#ffffff"));

  request.setBackgroundSolid(DVASearchColor::fromRGB(0, 0, 1));
  EXPECT_FALSE(request.gradientFrom);
  EXPECT_FALSE(request.gradientTo);
}

TEST(SearchRequestTest, StoredFormReadsBackAsASearchRequestThatIsNeverCached) {
  DVASearchRequest request;
  request.query = "tents";
  request.setBackgroundSolid(DVASearchColor::fromRGB(1, 0, 0));
  request.borderType = DVASearchRequest::kBorderTypeDotted;
  request.callButtonColor = DVASearchRequest::kCallButtonColorMedium;
  request.headerTextSize = 14;
  request.setTestDevices({"Simulator"});
  EXPECT_FALSE(request.cacheable());

  auto stored = request.persistentParameters();
  // The base class's reader has to choose the class from the stored dictionary alone. The cast
  // checks that choice, and it is asserted first because the lines below use the pointer.
  auto read = DVARequest::initWithParameters(stored);
  auto* search = dynamic_cast<DVASearchRequest*>(read.get());
  ASSERT_NE(search, nullptr) << read->className();
  EXPECT_EQ(search->query, "tents");
  EXPECT_EQ(search->backgroundColor, DVASearchColor::fromRGB(1, 0, 0));
  EXPECT_EQ(search->borderType, DVASearchRequest::kBorderTypeDotted);
  EXPECT_EQ(search->callButtonColor, DVASearchRequest::kCallButtonColorMedium);
  EXPECT_EQ(search->headerTextSize, 14u);
  EXPECT_EQ(search->testDevices(), std::vector<std::string>{"Simulator"});

  // Unknown words leave 0; colour text that does not read gives nothing.
  stored["search"] = Dictionary{{"btype", "Solid"}, {"callbuttoncolor", "dim"}, {"bgcolor", "#zz"}, {"hcolor", "ff0000"}};
  // Words are matched with their case, so "Solid" is not "solid" and the border falls back to 0. A
  // colour reads with or without its leading "#": "ff0000" gives red, while "#zz" has no hex
  // digits and leaves the colour unset.
  auto odd = DVASearchRequest::initWithParameters(stored);
  EXPECT_EQ(odd->borderType, 0u);
  EXPECT_EQ(odd->callButtonColor, 0u);
  EXPECT_FALSE(odd->backgroundColor);
  EXPECT_EQ(odd->headerColor, DVASearchColor::fromRGB(1, 0, 0));

  // copy() hands back the base type, so the cast also proves that the copy kept its class.
  // Comparing the built parameters covers the search fields in one step.
  auto copy = request.copy();
  EXPECT_EQ(dynamic_cast<DVASearchRequest&>(*copy).searchParameters(), request.searchParameters());
}

// ---- the dynamic-height request ----

TEST_F(SearchTest, FragmentKeysComeInByteOrderWithTheRuntimeParameterAtItsPlace) {
  DVADynamicHeightSearchRequest request;
  request.setQuery("cats & dogs");
  request.setAdTestEnabled(true);
  request.setNumberOfAds(3);
  // In byte order capitals come before small letters, which puts OSType and SDKVersion ahead of
  // adTest. Values are percent-encoded: the slash of the unit becomes %2F, and a space becomes %20
  // rather than a plus sign.
  EXPECT_EQ(request.dynamicHeightAdURLFragmentsWithAdUnitID("unit/1"),
            "OSType=iOS&SDKVersion=" + kSDK + "&adTest=on&number=3&pubId=unit%2F1&query=cats%20%26%20dogs");

  // The builder's text is a finished pair, already encoded. It is sorted in by its key, between
  // adTest and number, and is not encoded a second time: %2B stays %2B and does not become %252B.
  useRuntimeParameter("ms=a%2Bb");
  EXPECT_EQ(request.dynamicHeightAdURLFragmentsWithAdUnitID("u"),
            "OSType=iOS&SDKVersion=" + kSDK + "&adTest=on&ms=a%2Bb&number=3&pubId=u&query=cats%20%26%20dogs");
}

TEST_F(SearchTest, OptionsStoreTextsAndNumbersOnlyAndFixedKeysWin) {
  DVADynamicHeightSearchRequest request;
  // An array and a null value are both dropped without an error, so neither key appears among the
  // parameters checked below.
  request.setAdvancedOptionValueForKey(Value(Array{Value("x")}), "list");
  request.setAdvancedOptionValueForKey(Value(), "none");
  request.setQuery("first");
  request.setQuery(std::nullopt);  // the field clears, the parameter stays
  request.setBoldTitleEnabled(true);
  request.setTitleFontSize(12.5);
  // The ad unit given when the address is built wins over an option stored under the same key, so
  // "theirs" is replaced by "mine". The option after it shows that keys are encoded like values:
  // "x y" becomes x%20y.
  request.setAdvancedOptionValueForKey(Value("theirs"), "pubId");
  request.setAdvancedOptionValueForKey(Value("a b"), "x y");
  EXPECT_FALSE(request.query());
  EXPECT_FALSE(request.requestParameters().count("list"));
  EXPECT_FALSE(request.requestParameters().count("none"));
  EXPECT_EQ(request.dynamicHeightAdURLFragmentsWithAdUnitID("mine"),
            "OSType=iOS&SDKVersion=" + kSDK + "&fontSizeTitle=12.5&pubId=mine&query=first&titleBold=1&x%20y=a%20b");
}

TEST_F(SearchTest, CustomDomainChoosesTheHostAndIsNeverSent) {
  // Each row is one way to settle the host. A trailing slash on the base is not doubled, and an
  // empty custom domain counts as none. A real one is reached over https and needs no base at all.
  // With neither there is no address, so the result is empty.
  struct Case {
    std::optional<std::string> customDomain;
    std::string base;
    std::optional<std::string> url;
  };
  const std::string tail = "/search/ads/i/webview.html#OSType=iOS&SDKVersion=" + kSDK + "&pubId=u";
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "http://127.0.0.1:9/", "http://127.0.0.1:9" + tail},
           {"", "http://127.0.0.1:9", "http://127.0.0.1:9" + tail},
           {"search.example.org", "http://127.0.0.1:9", "https://search.example.org" + tail},
           {"search.example.org", "", "https://search.example.org" + tail},
           {std::nullopt, "", std::nullopt},
       }) {
    // The base is set again for each row because the address is worked out from the global
    // setting, which the row before has changed.
    DVASetAdServerBaseURL(c.base);
    DVADynamicHeightSearchRequest request;
    if (c.customDomain) request.setAdvancedOptionValueForKey(Value(*c.customDomain), "customDomain");
    EXPECT_EQ(request.dynamicHeightSearchRequestURLWithAdUnitID("u"), c.url) << c.customDomain.value_or("-") << " " << c.base;
  }
}

TEST_F(SearchTest, CopyKeepsTheOptionsButNotThePlainRequestFields) {
  DVADynamicHeightSearchRequest request;
  request.setQuery("q");
  request.setNumberOfAds(2);
  request.setTestDevices({"Simulator"});
  // The copy carries the options and the fields behind them, but it starts with an empty list of
  // test devices although the original has one.
  auto copy = request.copy();
  auto& dynamic = dynamic_cast<DVADynamicHeightSearchRequest&>(*copy);
  EXPECT_EQ(dynamic.query(), "q");
  EXPECT_EQ(dynamic.numberOfAds(), 2);
  EXPECT_EQ(dynamic.requestParameters(), request.requestParameters());
  EXPECT_TRUE(dynamic.testDevices().empty());
  // Changing the original after the copy shows that the two do not share one dictionary: the copy
  // still holds "q".
  request.setQuery("changed");
  EXPECT_EQ(dynamic.requestParameters().at("query"), Value("q"));
}

// ---- the banner ----

struct SizeRecorder : DVAAdSizeDelegate {
  // Sizes pile up in the order they are announced. Tests empty the list before a step, so that its
  // length tells how many announcements that step caused.
  std::vector<uikit::Size> sizes;
  void adViewWillChangeAdSizeTo(DVABannerView&, DVAAdSize size) override { sizes.push_back(size.size); }
};

class SearchBannerTest : public SearchTest {
protected:
  // gtk_init_check reports a failure where gtk_init would end the process, so a machine without a
  // display gives a readable test failure.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  // This override hides the base fixture's SetUp, so it has to call it. Without that call the
  // inherited TearDown would restore an address that was never saved.
  void SetUp() override {
    SearchTest::SetUp();
    coreWebView = DVASDKCoreWebView::make(FakeAdWebView::factory());
    env.coreController = DVASDKCoreController::make(coreWebView);
    env.webViewFactory = FakeAdWebView::factory(&made);
  }

  // A fluid search banner 300 wide, loaded with a query; `page` is its search page's web view.
  std::shared_ptr<DVASearchBannerView> fluidBanner() {
    // The frame gives only a width. The height starts at 0 and later follows what the page
    // reports, which is why the tests compare sizes such as 300 by 0 and 300 by 120.
    auto view = DVASearchBannerView::initWithFrameAdSize({0, 0, 300, 0}, kDVAAdSizeFluid, env);
    view->setAdUnitID("unit-7");
    view->setDelegate(recorder);
    view->setAdSizeDelegate(sizes);
    // Answering true says that the desktop took the URL, which uses the press up and tells the
    // delegate "leave". A test that needs a refusal puts its own launcher in place of this one.
    view->setURLLauncher([this](const std::string& url) {
      launched.push_back(url);
      return true;
    });
    return view;
  }
  // The cast is unchecked and holds only while the environment's factory makes scripted views.
  // Tests that empty the factory get WebKit's own view and must not call this.
  FakeAdWebView& page(DVASearchBannerView& view) {
    return static_cast<FakeAdWebView&>(view.dynamicHeightAdView()->adWebView());
  }

  // fluidBanner() hands this to the banner it makes, so a test that wants another kind of web view
  // has to change it before that call.
  DVASlotEnvironment env;
  std::shared_ptr<DVASDKCoreWebView> coreWebView;
  std::vector<FakeAdWebView*> made;
  // One recorder serves all banners a test makes. Loops over cases therefore clear its calls and
  // its error first, or a case could pass on what an earlier banner reported.
  std::shared_ptr<BannerDelegateRecorder> recorder = std::make_shared<BannerDelegateRecorder>();
  std::shared_ptr<SizeRecorder> sizes = std::make_shared<SizeRecorder>();
  std::vector<std::string> launched;
};

TEST_F(SearchBannerTest, FluidBannerLoadsTheSearchPageInItsOwnWebView) {
  auto view = fluidBanner();
  // The inner view exists because the size is fluid; a banner of a fixed size gives null here. It
  // already has the unit and the width before any load, and it stays idle until a request comes.
  auto* inner = view->dynamicHeightAdView();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->adUnitID(), "unit-7");
  EXPECT_EQ(inner->currentAdSize(), (uikit::Size{300, 0}));
  EXPECT_EQ(inner->adState(), DVADynamicHeightSearchBannerView::kIdle);

  DVADynamicHeightSearchRequest request;
  request.setQuery("tea");
  view->loadRequest(request);
  EXPECT_EQ(inner->adState(), DVADynamicHeightSearchBannerView::kLoading);
  ASSERT_EQ(page(*view).loads.size(), 1u);
  // The unit set on the outer banner arrives as pubId, so it has to be set before the load that
  // sends it.
  EXPECT_EQ(page(*view).loads[0].url, "http://127.0.0.1:9/search/ads/i/webview.html#OSType=iOS&SDKVersion=" + kSDK +
                                          "&pubId=unit-7&query=tea");
  // The banner's own slot never asked for an ad.
  EXPECT_EQ(view->slot().loadingRequest(), nullptr);

  // A zero-sized banner hides the search view.
  view->setFrame({0, 0, 0, 0});
  EXPECT_TRUE(inner->isHidden());
  view->setFrame({0, 0, 280, 90});
  EXPECT_FALSE(inner->isHidden());
  // Only the width is compared, since the height of the search view comes from its page and not
  // from the frame.
  EXPECT_EQ(inner->currentAdSize().width, 280);
}

TEST_F(SearchBannerTest, PageMessagesDriveStateSizeAndCallbacks) {
  // Each step is one message from the page, with what must hold right after it. The height is
  // compared only in steps that count; a message after a failure is checked against 0 instead.
  struct Step {
    std::string url;
    std::int64_t state;
    double height;
    std::vector<std::string> calls;  // the banner delegate's, this step only
  };
  const auto showing = DVADynamicHeightSearchBannerView::kShowingAd;
  const auto failed = DVADynamicHeightSearchBannerView::kFailed;
  struct Script {
    const char* name;
    std::vector<Step> steps;
  };
  // "received" goes out only when the first report already has a height above 0. In "zero first"
  // the report of 0 moves the state to showing without a call, and the later 120 changes the size
  // but still calls nobody. A height that is unreadable or not finite counts as 0, while a finite
  // one that is too large is cut to the maximum and still counts as an ad.
  for (const Script& script : std::vector<Script>{
           {"zero first",
            {{"vmsg://adResized?height=0", showing, 0, {}}, {"vmsg://adResized?height=120", showing, 120, {}}}},
           {"grow then shrink",
            {{"vmsg://adResized?height=120", showing, 120, {"received"}},
             {"vmsg://adResized?height=80", showing, 80, {}}}},
           {"no ad, then an ad too late: the load has failed",
            {{"vmsg://noAdLoaded", failed, 0, {"failed"}}, {"vmsg://adResized?height=60", failed, 0, {}}}},
           {"script failure after an ad",
            {{"vmsg://adResized?height=60", showing, 60, {"received"}},
             {"vmsg://scriptLoadFailed", failed, 0, {"failed"}},
             {"vmsg://somethingElse?height=9", failed, 0, {}}}},
           {"the scheme in capitals",
            {{"VMSG://adResized?height=70", showing, 70, {"received"}},
             {"Vmsg://scriptLoadFailed", failed, 0, {"failed"}}}},
           {"unreadable height",
            {{"vmsg://adResized?height=tall", showing, 0, {}}}},
           {"height beyond any screen",
            {{"vmsg://adResized?height=1e300", showing, kDVAMaximumViewExtent, {"received"}}}},
           {"height that is no finite number",
            {{"vmsg://adResized?height=inf", showing, 0, {}}, {"vmsg://adResized?height=nan", showing, 0, {}}}},
       }) {
    SCOPED_TRACE(script.name);
    recorder->calls.clear();
    sizes->sizes.clear();
    auto view = fluidBanner();
    DVADynamicHeightSearchRequest request;
    view->loadRequest(request);
    // Messages count only from the committed page of the current load. Without this line the steps
    // below would be taken as coming from an earlier page and change nothing.
    page(*view).commitLoad();
    for (const Step& step : script.steps) {
      SCOPED_TRACE(step.url);
      recorder->calls.clear();
      sizes->sizes.clear();
      // False means that the web view must not follow the URL. Messages are consumed this way even
      // when their name is unknown or the load has already failed.
      EXPECT_FALSE(page(*view).navigate(step.url, NavigationType::Other));
      EXPECT_EQ(view->dynamicHeightAdView()->adState(), step.state);
      EXPECT_EQ(recorder->calls, step.calls);
      // After a failure the page changes nothing more.
      if (step.state == failed && step.calls.empty()) {
        // This is a message after the failure, so the collapse to height 0 was announced by an
        // earlier step and must not be announced again.
        EXPECT_TRUE(sizes->sizes.empty());
        EXPECT_EQ(view->dynamicHeightAdView()->currentAdSize(), (uikit::Size{300, 0}));
        continue;
      }
      // The step that fails also comes here: the view shrinks to 300 by 0 and says so once. A
      // resize message likewise gives exactly one announcement, even when its height is 0 and the
      // size stays as it was.
      EXPECT_EQ(view->dynamicHeightAdView()->currentAdSize(), (uikit::Size{300, step.height}));
      EXPECT_EQ(view->dynamicHeightAdView()->frame(), (uikit::Rect{0, 0, 300, step.height}));
      ASSERT_EQ(sizes->sizes.size(), 1u);
      EXPECT_EQ(sizes->sizes[0], (uikit::Size{300, step.height}));
    }
  }
}

TEST_F(SearchBannerTest, FailuresReachTheBannerDelegateAsInternalErrorsWithThePagesReasonUnderneath) {
  struct Case {
    std::string url;
    long code;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{"vmsg://noAdLoaded", 1, "No ads are available"},
                                         {"vmsg://scriptLoadFailed", 2, "Failed to load resources over the network"}}) {
    // The error is emptied for each page message, so that the assertion below cannot be met by the
    // error of the case before.
    recorder->error.reset();
    auto view = fluidBanner();
    view->loadRequest(DVADynamicHeightSearchRequest());
    page(*view).commitLoad();
    page(*view).navigate(c.url);
    ASSERT_TRUE(recorder->error) << c.url;
    // The delegate sees one general code. What the page said is one level down, in the private
    // domain, where 1 stands with the text for no ads and 2 with the one for a failed script.
    EXPECT_EQ(recorder->error->code(), kDVAErrorInternalError);
    ASSERT_TRUE(recorder->error->underlyingError());
    EXPECT_EQ(recorder->error->underlyingError()->domain, kDVAPrivateErrorDomain);
    EXPECT_EQ(recorder->error->underlyingError()->code, c.code);
    EXPECT_EQ(recorder->error->underlyingError()->localizedDescription, c.text);
  }
}

TEST_F(SearchBannerTest, LoadFailuresFailTheAdButALoadWeCancelledDoesNot) {
  auto view = fluidBanner();
  view->loadRequest(DVADynamicHeightSearchRequest());
  // A cancelled load leaves the state at loading, and the same view can still fail properly
  // afterwards. The second call shows this, and its message comes through as the failure reason of
  // the underlying error.
  page(*view).failLoad("http://127.0.0.1:9/search/ads/i/webview.html", /*cancelled=*/true);
  EXPECT_EQ(view->dynamicHeightAdView()->adState(), DVADynamicHeightSearchBannerView::kLoading);
  EXPECT_TRUE(recorder->calls.empty());
  page(*view).failLoad("http://127.0.0.1:9/search/ads/i/webview.html", false, "Could not connect");
  EXPECT_EQ(view->dynamicHeightAdView()->adState(), DVADynamicHeightSearchBannerView::kFailed);
  ASSERT_TRUE(recorder->error);
  EXPECT_EQ(recorder->error->underlyingError()->localizedFailureReason, "Could not connect");
}

TEST_F(SearchBannerTest, APageThatNeverReportsFailsWithTheTimeOutError) {
  // The flag means failing at the time-out. A height of 0 or one that does not read puts the view
  // in the showing state, yet it does not stop the clock. A height above 0 does, and so does a
  // failure already reported.
  struct Case {
    const char* what;
    const char* report;  // what the page says before the time-out, if anything
    bool fails;
  } cases[] = {
      {"silent page", nullptr, true},
      {"page that reports only a height of 0", "vmsg://adResized?height=0", true},
      {"page whose height does not read", "vmsg://adResized?height=tall", true},
      {"page that reports a height", "vmsg://adResized?height=50", false},
      {"page without an ad", "vmsg://noAdLoaded", false},  // failed already, not twice
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recorder->calls.clear();
    recorder->error.reset();
    auto view = fluidBanner();
    view->dynamicHeightAdView()->setLoadTimeoutSeconds(0.2);
    view->loadRequest(DVADynamicHeightSearchRequest());
    page(*view).commitLoad();
    if (c.report) page(*view).navigate(c.report, NavigationType::Other);
    auto callsBefore = recorder->calls;
    // A condition that is never true keeps the main loop running for the whole 600 ms, three times
    // the time-out of 0.2 s, so a late failure would have come by then.
    dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(600));
    if (!c.fails) {
      EXPECT_EQ(recorder->calls, callsBefore) << "nothing more after the page reported";
      continue;
    }
    EXPECT_EQ(view->dynamicHeightAdView()->adState(), DVADynamicHeightSearchBannerView::kFailed);
    EXPECT_EQ(recorder->calls, std::vector<std::string>{"failed"});
    ASSERT_TRUE(recorder->error && recorder->error->underlyingError());
    // The time-out is reported in the public error domain, unlike the page's own reasons, which
    // use the private one. Code that tells the two apart has to look at the domain as well as the
    // code.
    EXPECT_EQ(recorder->error->underlyingError()->domain, kDVAErrorDomain);
    EXPECT_EQ(recorder->error->underlyingError()->code, kDVAErrorTimeout);
  }
}

// Once its load has failed (here at the time-out), the page may go on running: nothing it says or
// does changes the banner or reaches the delegate. The next load is heard again.
TEST_F(SearchBannerTest, NothingFromThePageOfAFailedLoadCountsAnyMore) {
  auto view = fluidBanner();
  auto* inner = view->dynamicHeightAdView();
  inner->setLoadTimeoutSeconds(0.2);
  view->loadRequest(DVADynamicHeightSearchRequest());
  // The page never commits here, so the time-out must run without waiting for a commit. The five
  // seconds are only a limit for the test; the wait ends as soon as the state changes.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return inner->adState() == DVADynamicHeightSearchBannerView::kFailed; },
                                     std::chrono::seconds(5)));
  ASSERT_EQ(recorder->calls, std::vector<std::string>{"failed"});
  recorder->calls.clear();
  sizes->sizes.clear();
  // A press is on record before the late link is tried. If the link is refused, it is because the
  // load has failed and not because nobody pressed the ad.
  inner->pressLedger().recordPress();
  for (const char* late : {"vmsg://adResized?height=50", "vmsg://noAdLoaded", "vmsg://scriptLoadFailed"}) {
    EXPECT_FALSE(page(*view).navigate(late, NavigationType::Other)) << late;
  }
  EXPECT_FALSE(page(*view).navigate("https://shop.example/", NavigationType::LinkClicked));
  // A late network failure and then a late end with status 500 would each fail a running load.
  // Here the state is already failed, so neither may call the delegate a second time.
  page(*view).failLoad("https://search.example/late", false);
  page(*view).statusCode = 500;
  page(*view).finishLoad();
  dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(inner->adState(), DVADynamicHeightSearchBannerView::kFailed);
  EXPECT_EQ(inner->currentAdSize().height, 0);
  EXPECT_TRUE(recorder->calls.empty()) << ::testing::PrintToString(recorder->calls);
  EXPECT_TRUE(sizes->sizes.empty());
  EXPECT_TRUE(launched.empty());

  // The next load is judged by its own page only: until the new page commits, the failed page
  // still runs (its messages announce nothing of the new load) and its 500 still reads (and fails
  // nothing of the new load).
  inner->setLoadTimeoutSeconds(600);
  // The time-out was raised to 600 seconds just before this, so the old limit of 0.2 s cannot end
  // the new load while the early messages are tried.
  view->loadRequest(DVADynamicHeightSearchRequest());
  // The same messages are sent twice, before the new page starts and after it has started without
  // committing. Starting is not enough: until the commit, the old page may still be the one that
  // speaks.
  for (bool started : {false, true}) {
    if (started) page(*view).startLoad();
    for (const char* early : {"vmsg://adResized?height=50", "vmsg://noAdLoaded", "vmsg://scriptLoadFailed"}) {
      EXPECT_FALSE(page(*view).navigate(early, NavigationType::Other)) << early;
    }
  }
  EXPECT_EQ(inner->adState(), DVADynamicHeightSearchBannerView::kLoading);
  EXPECT_TRUE(recorder->calls.empty()) << ::testing::PrintToString(recorder->calls);
  EXPECT_TRUE(sizes->sizes.empty());
  // The status is replaced before the commit, so the report that follows is judged by 200. With
  // the old 500 still in place, that report would fail the load.
  page(*view).statusCode = 200;
  page(*view).commitLoad();
  EXPECT_FALSE(page(*view).navigate("vmsg://adResized?height=50", NavigationType::Other));
  EXPECT_EQ(inner->adState(), DVADynamicHeightSearchBannerView::kShowingAd);
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"received"});
  // The end of the page adds nothing to a load that has already shown its ad, so "received" stays
  // a single call.
  page(*view).finishLoad();
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"received"});
}

// A real search page that answers 404: the error page loads, and the banner fails at once with
// the network failure (not the time-out, which is far off). A real web view's own threads are
// WebKit's, so this suite stays out of the ThreadSanitizer pass.
using SearchBannerPageTest = SearchBannerTest;
TEST_F(SearchBannerPageTest, ASearchPageThatAnswers404FailsAtOnce) {
  LoopbackHttpServer server;  // every path answers 404
  DVASetAdServerBaseURL(server.baseURL());
  // The environment is copied, and only the copy loses the scripted factory. fluidBanner() uses
  // the fixture's own environment, so this banner is made by hand.
  DVASlotEnvironment real = env;
  real.webViewFactory = {};  // WebKit's own view
  auto view = DVASearchBannerView::initWithFrameAdSize({0, 0, 300, 0}, kDVAAdSizeFluid, real);
  view->setDelegate(recorder);
  // Ten minutes is far more than the 60 seconds the test waits, so a failure seen in that time
  // must come from the answer and not from the clock.
  view->dynamicHeightAdView()->setLoadTimeoutSeconds(600);
  view->loadRequest(DVADynamicHeightSearchRequest());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !recorder->calls.empty(); }, 60s)) << "the banner waits";
  ASSERT_FALSE(server.requests().empty()) << "the page was never asked for";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // options after the "#" are not part of what a browser sends, so the server sees only the path.
  EXPECT_EQ(server.requests()[0].path.rfind("/search/ads/i/webview.html", 0), 0u) << server.requests()[0].path;
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"failed"});
  EXPECT_EQ(view->dynamicHeightAdView()->adState(), DVADynamicHeightSearchBannerView::kFailed);
  ASSERT_TRUE(recorder->error && recorder->error->underlyingError());
  EXPECT_EQ(recorder->error->underlyingError()->domain, kDVAPrivateErrorDomain);
  EXPECT_EQ(recorder->error->underlyingError()->code, 2);
  EXPECT_EQ(recorder->error->underlyingError()->localizedFailureReason,
            "The search page answered with the HTTP status 404.");
  // Nothing more comes of it later.
  dispatch::runMainUntil([] { return false; }, 200ms);
  // The error page goes on loading after the failure was reported. Its end must not produce a
  // second "failed".
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"failed"});
}

// A touchscreen's tap on the search page's real web view (touch events that the toolkit does not
// also deliver as a button press) is the press its links need to leave the app, as a click is.
TEST_F(SearchBannerPageTest, ATapOnTheRealSearchPageIsThePressALinkNeeds) {
  env.webViewFactory = {};  // WebKit's own view
  auto view = fluidBanner();
  auto* inner = view->dynamicHeightAdView();
  // The web view has to sit in a shown top-level window, so that its widget is realized and has a
  // place to receive touch events.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), view->widget());
  gtk_widget_show_all(window);
  // The same open is tried before and after the tap, so the tap is the only difference between
  // refusal and success.
  EXPECT_FALSE(inner->opener().openApp("https://shop.example/a")) << "no press yet";
  GtkWidget* web = inner->adWebView().widget();
  brimvale::testing::sendTouch(web, GDK_TOUCH_BEGIN, 1, false, 10, 0, 1000);
  brimvale::testing::sendTouch(web, GDK_TOUCH_END, 1, false, 10, 0, 1080);
  EXPECT_TRUE(inner->pressLedger().lastPress());
  EXPECT_TRUE(inner->opener().openApp("https://shop.example/a"));
  EXPECT_EQ(launched, std::vector<std::string>{"https://shop.example/a"});
  // Destroying a GTK container destroys its children too. The banner's widget is taken out first,
  // because the banner still owns it and outlives the window.
  gtk_container_remove(GTK_CONTAINER(window), view->widget());
  gtk_widget_destroy(window);
}

TEST_F(SearchBannerTest, AnyOtherRequestOrNoHostFailsOnTheNextTurnOfTheMainLoop) {
  struct Case {
    std::string base;
    std::unique_ptr<DVARequest> request;
    long code;
    std::string text;
  };
  // A case owns its request through a unique_ptr and cannot be copied. An initializer list copies
  // its elements, so the cases are pushed one by one.
  std::vector<Case> cases;
  cases.push_back({"http://127.0.0.1:9", std::make_unique<DVASearchRequest>(), 12,
                   "Unexpected request type while expecting a request of type: DVADynamicHeightSearchRequest"});
  // No request at all is treated like one of the wrong class and gets the same code and text.
  cases.push_back({"http://127.0.0.1:9", nullptr, 12,
                   "Unexpected request type while expecting a request of type: DVADynamicHeightSearchRequest"});
  // The class is right here, but without a host no address can be built. The delegate is told the
  // same as when the page has no ad.
  cases.push_back({"", std::make_unique<DVADynamicHeightSearchRequest>(), 1, "No ads are available"});
  for (const Case& c : cases) {
    DVASetAdServerBaseURL(c.base);
    recorder->calls.clear();
    recorder->error.reset();
    auto view = fluidBanner();
    view->loadRequest(c.request.get());
    // The failure must not arrive inside loadRequest itself: a caller may still be setting things
    // up at that point. It comes on a later turn, and the page is not loaded at all.
    EXPECT_TRUE(recorder->calls.empty()) << "told at once";
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !recorder->calls.empty(); }, 2s)) << c.text;
    EXPECT_EQ(recorder->error->underlyingError()->code, c.code);
    EXPECT_EQ(recorder->error->underlyingError()->localizedDescription, c.text);
    EXPECT_TRUE(page(*view).loads.empty());
  }
  // A view released before its turn tells nobody.
  recorder->calls.clear();
  // The banner is a temporary and is gone at the end of this statement, before the loop runs
  // again. The failure waiting for that turn must therefore not keep it alive or call its
  // delegate.
  fluidBanner()->loadRequest(nullptr);
  dispatch::runMainUntil([] { return false; }, 30ms);
  EXPECT_TRUE(recorder->calls.empty());
}

// The search page is an ad page: neither its address nor a page it goes to may be a loopback
// service's while the ad host is not on loopback.
TEST_F(SearchBannerTest, TheSearchPageNeverTakesALoopbackServicesOrigin) {
  // The fixture's usual host is itself on loopback, where the other tests load and navigate
  // freely. A public host has to be set for the refusals below to apply.
  DVASetAdServerBaseURL("https://ads.example.test/");
  brimvale::testing::CapturedLog log;
  auto view = fluidBanner();
  DVADynamicHeightSearchRequest aimed;
  aimed.setAdvancedOptionValueForKey(Value(std::string("127.0.0.1:631")), "customDomain");
  view->loadRequest(aimed);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !recorder->calls.empty(); }, 2s));
  EXPECT_EQ(recorder->error->underlyingError()->localizedDescription, "The search page may not have this origin");
  EXPECT_TRUE(page(*view).loads.empty());

  recorder->calls.clear();
  // The same view loads again after the refusal, so a refused address does not leave it unusable.
  view->loadRequest(DVADynamicHeightSearchRequest());
  ASSERT_EQ(page(*view).loads.size(), 1u);
  EXPECT_TRUE(page(*view).navigate("https://ads.example.test/search/ads/i/frame.html", NavigationType::Other));
  // Loopback is tried in three spellings, the IPv4 address, the name and the bracketed IPv6
  // address, and with and without a port.
  for (const char* url : {"http://127.0.0.1:631/admin", "http://localhost:8080/", "http://[::1]/"}) {
    EXPECT_FALSE(page(*view).navigate(url, NavigationType::Other)) << url;
  }
  EXPECT_TRUE(launched.empty());
  std::string said;
  // The text is rebuilt from nothing on each call, so the same lambda serves as the condition of
  // the wait and as a plain refresh afterwards.
  const auto read = [&] {
    said.clear();
    for (const auto& line : log.lines()) said += line + "\n";
    return said.find("Refused a navigation of the search banner") != std::string::npos;
  };
  dispatch::runMainUntil(read, 2s);  // the log writes on a later turn of the main loop
  // The wait above ends at the first matching line. This further 50 ms gives the other two
  // refusals time to be logged, so that the check for a single line means something.
  dispatch::runMainUntil([] { return false; }, 50ms);
  read();
  EXPECT_NE(said.find("Refused the search banner's address \"https://127.0.0.1:631/search"), std::string::npos) << said;
  const auto first = said.find("Refused a navigation of the search banner to \"http://127.0.0.1:631/admin\"");
  EXPECT_NE(first, std::string::npos) << said;
  // The search goes on just past the first hit. Three navigations were refused, but one line
  // stands for all of them.
  EXPECT_EQ(said.find("Refused a navigation of the search banner", first + 1), std::string::npos) << "once per view";
}

TEST_F(SearchBannerTest, TappedLinksLeaveTheAppWithTheRuntimeParameterOtherLoadsProceed) {
  auto view = fluidBanner();
  view->loadRequest(DVADynamicHeightSearchRequest());
  // A navigation that is not a click stays in the web view: the answer is true and the launcher
  // hears nothing.
  EXPECT_TRUE(page(*view).navigate("http://127.0.0.1:9/search/ads/i/frame.html", NavigationType::Other));
  EXPECT_TRUE(launched.empty());

  // Each link is a tap of its own on the ad.
  auto tap = [&] { view->dynamicHeightAdView()->pressLedger().recordPress(DVALeaveAppGate::Clock::now()); };
  tap();
  // Without a builder the link goes out as it is. With "sig=abc" a link that has no query gets it
  // after a "?", and a text without "=" is no pair and is left off.
  EXPECT_FALSE(page(*view).navigate("https://shop.example/?ai=xyz", NavigationType::LinkClicked));
  useRuntimeParameter("sig=abc");
  tap();
  EXPECT_FALSE(page(*view).navigate("https://shop.example/p", NavigationType::LinkClicked));
  useRuntimeParameter("not-a-pair");
  tap();
  EXPECT_FALSE(page(*view).navigate("https://shop.example/q?x=1", NavigationType::LinkClicked));
  // A second link on the same tap goes nowhere.
  EXPECT_FALSE(page(*view).navigate("https://shop.example/again", NavigationType::LinkClicked));
  EXPECT_EQ(launched, (std::vector<std::string>{"https://shop.example/?ai=xyz", "https://shop.example/p?sig=abc",
                                                "https://shop.example/q?x=1"}));
  // Four links were followed on three taps. The delegate hears "leave" once for each open that
  // happened, and nothing for the refused one.
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{"leave", "leave", "leave"}));
}

// A tapped link leaves only for a web page, and only right after the user's press on the ad.
TEST_F(SearchBannerTest, ATappedLinkLeavesOnlyForAWebPageRightAfterAPress) {
  brimvale::testing::CapturedLog log;
  auto view = fluidBanner();
  view->loadRequest(DVADynamicHeightSearchRequest());
  auto* inner = view->dynamicHeightAdView();
  struct Case {
    std::string url;
    std::optional<DVALeaveAppGate::Clock::time_point> press;
    bool leaves;
  };
  const auto now = DVALeaveAppGate::Clock::now();
  // The first two rows fail on the press, one for having none and one for being 11 seconds old
  // against a limit of 10. The next two have a fresh press and fail on their scheme alone. Only
  // the last row meets both conditions.
  const std::vector<Case> cases = {
      {"https://shop.example/a", std::nullopt, false},
      {"https://shop.example/b", now - 11s, false},
      {"file:///etc/passwd", now, false},
      {"x-shop://open", now, false},
      {"https://shop.example/c", now, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    launched.clear();
    recorder->calls.clear();
    // The press of the row before is forgotten first. A refusal does not use a press up, so it
    // would otherwise let a later row through.
    inner->pressLedger().forget();
    if (c.press) inner->pressLedger().recordPress(*c.press);
    EXPECT_FALSE(page(*view).navigate(c.url, NavigationType::LinkClicked));
    EXPECT_EQ(launched, c.leaves ? std::vector<std::string>{c.url} : std::vector<std::string>{});
    EXPECT_EQ(recorder->calls, c.leaves ? std::vector<std::string>{"leave"} : std::vector<std::string>{});
  }
  // Log lines are written on a queue. Running an empty block there and waiting for it makes sure
  // that the lines queued earlier are in before they are compared.
  DVALoggingQueue().sync([] {});
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "<Deviri> Refused to open \"https://shop.example/a\": the user has not clicked the ad "
                             "in the last 10 seconds.",
                             "<Deviri> Refused to open \"https://shop.example/b\": the user has not clicked the ad "
                             "in the last 10 seconds.",
                             "<Deviri> Refused to open \"file:///etc/passwd\": an ad may not open \"file:\" URLs.",
                             "<Deviri> Refused to open \"x-shop://open\": an ad may not open \"x-shop:\" URLs.",
                         }));
}

// A main frame the search host answered with an error status fails the load as soon as that is
// known: when the page finishes, or when it reports a height first. Statuses below 400 do not.
TEST_F(SearchBannerTest, AnErrorStatusOfTheSearchPageFailsTheLoadAtOnce) {
  struct Case {
    int status;
    const char* first;  // "finish" or a page message
    std::vector<std::string> calls;
  };
  // 400 is the lowest status that fails, and 304 passes. A 500 turns even a good height report
  // into a failure. A page that ends with 200 but reports nothing causes no call, since the end of
  // a page is not yet an ad.
  for (const Case& c : std::vector<Case>{{404, "finish", {"failed"}},
                                         {500, "vmsg://adResized?height=50", {"failed"}},
                                         {400, "finish", {"failed"}},
                                         {200, "finish", {}},
                                         {304, "vmsg://adResized?height=50", {"received"}}}) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.first);
    recorder->calls.clear();
    recorder->error.reset();
    auto view = fluidBanner();
    view->loadRequest(DVADynamicHeightSearchRequest());
    // The status is set before the load starts, so it is already known at the commit and at
    // whichever event comes first after it.
    page(*view).statusCode = c.status;
    page(*view).startLoad();
    page(*view).commitLoad();
    if (std::string(c.first) == "finish")
      page(*view).finishLoad();
    else
      EXPECT_FALSE(page(*view).navigate(c.first));
    EXPECT_EQ(recorder->calls, c.calls);
    if (c.status < 400) continue;
    EXPECT_EQ(view->dynamicHeightAdView()->adState(), DVADynamicHeightSearchBannerView::kFailed);
    ASSERT_TRUE(recorder->error && recorder->error->underlyingError());
    EXPECT_EQ(recorder->error->underlyingError()->code, 2);
    EXPECT_EQ(recorder->error->underlyingError()->localizedFailureReason,
              "The search page answered with the HTTP status " + std::to_string(c.status) + ".");
    // Once failed, the page's later messages and its end change nothing.
    page(*view).finishLoad();
    EXPECT_EQ(recorder->calls, c.calls);
  }
}

// Records what the search banner's composers were given, as the URL the desktop would get.
struct RecordingComposers : messageui::Composers {
  // Both answers are yes, so the links below reach the composers whatever mail or message programs
  // the machine has.
  bool canSendMail() const override { return true; }
  bool canSendText() const override { return true; }
  bool composeMail(const messageui::MailComposition& mail) override {
    composed.push_back(mail.mailtoURL());
    return true;
  }
  bool composeMessage(const messageui::MessageComposition& message) override {
    composed.push_back(message.smsURL());
    return true;
  }
  // Mail and messages share one list, so a test can check their order as well as their text.
  std::vector<std::string> composed;
};

// A tapped link takes the opener's road: a phone number is confirmed first, mail and messages go
// to the composers with only the fields they know, and only an open that happened uses the press
// up. A new page forgets the last press.
TEST_F(SearchBannerTest, TappedLinksTakeTheOpenersRoadAndANewPageForgetsThePress) {
  auto view = fluidBanner();
  view->loadRequest(DVADynamicHeightSearchRequest());
  auto* inner = view->dynamicHeightAdView();
  RecordingComposers composers;
  std::vector<std::shared_ptr<uikit::AlertController>> alerts;
  inner->opener().setComposers(&composers);
  // The alert is presented without a parent and kept, so that the test can read its message and
  // press its button later, as a user would.
  inner->opener().setAlertPresenter([&](const std::shared_ptr<uikit::AlertController>& alert) {
    alert->present(nullptr);
    alerts.push_back(alert);
  });
  // The launcher holds this by reference, so changing it between two links changes what the
  // desktop answers. It replaces the launcher that fluidBanner() set.
  bool desktopTakesIt = true;
  view->setURLLauncher([&](const std::string& url) {
    launched.push_back(url);
    return desktopTakesIt;
  });
  auto tap = [&] { inner->pressLedger().recordPress(DVALeaveAppGate::Clock::now()); };
  auto link = [&](const std::string& url) { EXPECT_FALSE(page(*view).navigate(url, NavigationType::LinkClicked)); };

  // Mail and messages: compositions of the known fields, never the URL as the page wrote it.
  tap();
  // The unknown "attach" field is dropped and the subject kept. Each of the two links has a tap of
  // its own, because an opened composer uses the press up.
  link("mailto:ads@example.com?subject=Hi&attach=%2Fetc%2Fpasswd");
  tap();
  link("sms:+15550100?body=Hello&attach=x");
  EXPECT_EQ(composers.composed,
            (std::vector<std::string>{"mailto:ads@example.com?subject=Hi", "sms:+15550100?body=Hello"}));
  EXPECT_TRUE(launched.empty());

  // A phone number: the question uses the press up; the answer "Call" is the user's own.
  tap();
  link("tel:+15550100");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]->message(), std::optional<std::string>("+15550100"));
  link("tel:+15550100");  // the same press asks nothing more
  EXPECT_EQ(alerts.size(), 1u);
  // No press is recorded between the question and this button. The launch must follow from the
  // answer alone, since the question has already used the press up.
  ASSERT_TRUE(alerts[0]->tapButtonTitled("Call"));
  EXPECT_EQ(launched, std::vector<std::string>{"tel:+15550100"});

  // An open the desktop did not take uses nothing up: the same press lets the next link go.
  launched.clear();
  recorder->calls.clear();
  desktopTakesIt = false;
  tap();
  link("https://shop.example/a");
  desktopTakesIt = true;
  link("https://shop.example/b");
  link("https://shop.example/c");  // that press is spent now
  // The list holds attempts, so the first link appears although the desktop refused it. Only the
  // second counts as an open: it gives the single "leave" and spends the press, which stops the
  // third.
  EXPECT_EQ(launched, (std::vector<std::string>{"https://shop.example/a", "https://shop.example/b"}));
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"leave"});

  // A new page (the page's own navigation, or a new load) forgets the press on the last one.
  launched.clear();
  tap();
  // Starting a page is enough to forget the press, before any commit. The second tap is lost in
  // the same way through loadRequest, so a press on one page cannot open a link of the next.
  page(*view).startLoad();
  link("https://shop.example/d");
  tap();
  view->loadRequest(DVADynamicHeightSearchRequest());
  link("https://shop.example/e");
  EXPECT_TRUE(launched.empty());
  EXPECT_FALSE(inner->pressLedger().lastPress());
}

TEST_F(SearchBannerTest, OtherSizesAreOrdinaryBannersSendingTheSearchParameters) {
  // A fixed size makes no inner search view. The request then goes through the banner's own slot,
  // which in the fluid case stayed without a request.
  auto view = DVASearchBannerView::initWithFrameAdSize({}, kDVAAdSizeBanner, env);
  EXPECT_EQ(view->dynamicHeightAdView(), nullptr);
  EXPECT_TRUE(DVAAdSizeEqualToSize(view->adSize(), kDVAAdSizeBanner));
  auto controller = std::make_shared<uikit::ViewController>();
  view->setRootViewController(controller);
  view->setAdUnitID("unit-8");
  DVASearchRequest request;
  request.query = "boots";
  view->loadRequest(request);
  auto* loading = dynamic_cast<const DVASearchRequest*>(view->slot().loadingRequest());
  ASSERT_NE(loading, nullptr);
  auto parameters = view->slot().requestParameters();
  ASSERT_TRUE(parameters);
  // The search parameters travel as a dictionary of their own under "search", the same key the
  // stored form of the request uses. A null result means the key is absent or holds another type.
  auto* search = dva_objectForKeyIfIsKindOf<Dictionary>(*parameters, "search");
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->at("q"), Value("boots"));
}

}  // namespace
}  // namespace brimvale::ads
