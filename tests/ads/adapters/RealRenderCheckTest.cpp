// The render check on real WebKitGTK views, through the HTML adapter: its web view is not placed
// in any window while it is checked, as in the app.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ads/adapters/FakeConnector.h"
#include "ads/mediation/adapters/DVAMAdapterHTML.h"
#include "dispatch/Dispatch.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnector;

class RealRenderCheckTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
  std::shared_ptr<DVAMAdapterHTML> load(const std::string& html) {
    DVAMAdapterHTMLEnvironment env;
    env.renderCheckInterval = 0.05;
    env.adExchangeBaseURL = [] { return std::string("http://127.0.0.1:9/"); };
    auto adapter = DVAMAdapterHTML::initWithDVAMAdNetworkConnector(connector, env);
    connector->data = {{"vztym_html", html}};
    adapter->getBannerWithSize(kDVAAdSizeBanner);
    return adapter;
  }
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
};

TEST_F(RealRenderCheckTest, ATransparentPageIsNotRenderedAndAColouredBoxIs) {
  auto empty = load("<html><body style='margin:0;background:transparent'></body></html>");
  // Enough checks for the page to have loaded and been drawn several times.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return empty->checkRenderingCount() >= 15; }, 30s));
  EXPECT_TRUE(connector->take().empty()) << "a transparent page counts as not drawn";
  EXPECT_TRUE(empty->isCheckingRendering());
  // The snapshots themselves work: the page is there, and every pixel of it is clear.
  std::optional<webkit::PixelSnapshot> pixels;
  bool answered = false;
  empty->webView()->snapshotPixels([&](std::optional<webkit::PixelSnapshot> p, const std::string&) {
    pixels = std::move(p);
    answered = true;
  });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return answered; }, 10s));
  ASSERT_TRUE(pixels.has_value());
  EXPECT_EQ(pixels->width, 320);
  EXPECT_EQ(pixels->height, 50);
  EXPECT_EQ(DVAMWebViewRenderedChecker::percentOfSnapshotOfColor(*pixels, 0), 1.0);
  empty->stopBeingDelegate();

  auto boxed = load(
      "<html><body style='margin:0;background:transparent'>"
      "<div style='width:320px;height:50px;background:#2a7'></div></body></html>");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !connector->log.empty(); }, 30s));
  EXPECT_EQ(connector->take(), std::vector<std::string>{"view"});
  EXPECT_EQ(connector->receivedView.get(), boxed->webView());
  EXPECT_FALSE(boxed->isCheckingRendering());
}

}  // namespace
}  // namespace brimvale::ads
