// The dynamic-height search banner in a real WebKitGTK view (Xvfb): a small search page served by
// a loopback host reads its fragment and answers through hidden iframes, one "vmsg" link each.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "ads/core/DVAApplication.h"
#include "ads/request/DVASearchBannerView.h"
#include "dispatch/Dispatch.h"
#include "support/Environment.h"
#include "support/LoopbackHttpServer.h"
#include "../TestSupport.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using testing::BannerDelegateRecorder;

// Answers by query: "none" has no ads, "broken" fails to load its script, anything else shows
// `number` ads of 40 points each.
constexpr const char* kSearchPage = R"html(<!DOCTYPE html>
<html><body><script>
function send(url) {
  var frame = document.createElement('iframe');
  frame.style.display = 'none';
  frame.src = url;
  document.body.appendChild(frame);
}
var options = {};
location.hash.substring(1).split('&').forEach(function (pair) {
  var eq = pair.indexOf('=');
  options[pair.substring(0, eq)] = decodeURIComponent(pair.substring(eq + 1));
});
if (options.query === 'none') {
  send('vmsg://noAdLoaded');
} else if (options.query === 'broken') {
  var script = document.createElement('script');
  script.onerror = function () { send('vmsg://scriptLoadFailed'); };
  script.src = 'missing.js';
  document.body.appendChild(script);
} else {
  send('vmsg://adResized?height=' + 40 * Number(options.number));
}
</script></body></html>)html";

class SearchPageRoadTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
  }
  void SetUp() override {
    savedBase_ = DVAAdServerBaseURL();
    server.on("/search/ads/i/webview.html", {200, "text/html", kSearchPage});
    DVASetAdServerBaseURL(server.baseURL());
  }
  void TearDown() override {
    DVASetAdServerBaseURL(savedBase_);
    DVASetRuntimeParameterBuilder(nullptr, nullptr);
  }

  brimvale::testing::ScopedXdgHome home;
  brimvale::testing::LoopbackHttpServer server;
  std::shared_ptr<BannerDelegateRecorder> recorder = std::make_shared<BannerDelegateRecorder>();

private:
  std::string savedBase_;
};

TEST_F(SearchPageRoadTest, ThePageReadsItsFragmentAndEachOfItsMessagesReachesTheBanner) {
  DVASetRuntimeParameterBuilder(nullptr, [](std::string& out) {
    out = "ms=z9";
    return true;
  });
  struct Case {
    std::string query;
    std::string call;
    double height;
    long underlyingCode;  // of a failure
  };
  for (const Case& c : std::vector<Case>{{"tea & cake", "received", 120, 0},
                                         {"none", "failed", 0, 1},
                                         {"broken", "failed", 0, 2}}) {
    SCOPED_TRACE(c.query);
    recorder->calls.clear();
    recorder->error.reset();
    auto view = DVASearchBannerView::initWithFrameAdSize({0, 0, 320, 0}, kDVAAdSizeFluid);
    view->setAdUnitID("unit-9");
    view->setDelegate(recorder);
    DVADynamicHeightSearchRequest request;
    request.setQuery(c.query);
    request.setAdTestEnabled(true);
    request.setNumberOfAds(3);
    view->loadRequest(request);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !recorder->calls.empty(); }, 15s));
    dispatch::runMainUntil([] { return false; }, 100ms);  // nothing more follows
    EXPECT_EQ(recorder->calls, std::vector<std::string>{c.call});
    auto* inner = view->dynamicHeightAdView();
    EXPECT_EQ(inner->currentAdSize(), (uikit::Size{320, c.height}));
    if (c.underlyingCode) {
      ASSERT_TRUE(recorder->error && recorder->error->underlyingError());
      EXPECT_EQ(recorder->error->underlyingError()->code, c.underlyingCode);
      EXPECT_EQ(inner->adState(), DVADynamicHeightSearchBannerView::kFailed);
      continue;
    }
    EXPECT_EQ(inner->adState(), DVADynamicHeightSearchBannerView::kShowingAd);
    // What the page itself sees: the keys in byte order, the run-time pair at its place.
    std::string keys = inner->adWebView().stringByEvaluatingJavaScriptFromString(
        "location.hash.substring(1).split('&').map(function (p) { return p.split('=')[0]; }).join(',')");
    EXPECT_EQ(keys, "OSType,SDKVersion,adTest,ms,number,pubId,query");
    EXPECT_EQ(inner->adWebView().stringByEvaluatingJavaScriptFromString("decodeURIComponent(location.hash)"),
              "#OSType=iOS&SDKVersion=vaza-lib-ios-3.2.0&adTest=on&ms=z9&number=3&pubId=unit-9&query=tea & cake");
  }
  // The fragment stays in the client: the host saw only the page's path (and the missing script).
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.path.find('#'), std::string::npos);
    EXPECT_EQ(request.path.find("query"), std::string::npos) << request.path;
  }
}

}  // namespace
}  // namespace brimvale::ads
