// The container controller as root of a real window, its banner showing a creative in a real
// WebKitGTK view (the core page stays a stand-in): where the banner lands on screen, with a
// screenshot beside the test binary (banner-container.png). Kept out of the request side's
// ThreadSanitizer pass by living here.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <array>
#include <filesystem>

#include "ads/render/DVAAdView.h"
#include "ads/request/DVAAdViewController.h"
#include "ads/request/DVASDKCoreController.h"
#include "ads/request/DVASDKCoreWebView.h"
#include "dispatch/Dispatch.h"
#include "support/webkit/FakeAdWebView.h"
#include "uikit/Window.h"
#include "WindowShot.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;

class AdViewControllerWindowTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
  void SetUp() override {
    env.coreController = DVASDKCoreController::make(DVASDKCoreWebView::make(brimvale::testing::FakeAdWebView::factory()));
    env.timerMaker = [](double, std::function<void()>) -> std::unique_ptr<DVASlotTimer> { return nullptr; };
  }
  DVASlotEnvironment env;
  uikit::View appView;
};

TEST_F(AdViewControllerWindowTest, TheBannerShowsOnTheWindowsBottomEdgeBelowTheApplication) {
  uikit::Window window({0, 0, 360, 640});
  auto vc = DVAAdViewController::init(env);
  window.setRootViewController(vc);
  vc->setAnimatesVisibility(false);
  appView.setBackgroundColor(uikit::Color{0.1, 0.5, 0.2, 1});
  vc->setView(appView);
  vc->setAdViewAdUnitID("unit-1");
  window.makeKeyAndVisible();
  DVABannerView* banner = vc->bannerView();
  ASSERT_NE(banner, nullptr);
  banner->slotDidReceiveAdView(banner->slot(), banner->adView());
  double h = banner->frame().height;
  banner->adView()->setFrame({0, 0, banner->frame().width, h});
  // What the slot does once the ad is valid.
  banner->adView()->setHidden(false);
  banner->adView()->loadHTMLStringBaseURL(
      "<html><body style='margin:0;background:#f0c020;font:bold 22px sans-serif;display:flex;"
      "align-items:center;justify-content:center;height:100vh'>Star Basket Pro</body></html>",
      "http://127.0.0.1:9/");
  vc->adViewDidReceiveAd(*banner);
  ASSERT_GT(h, 0);
  GtkWidget* top = GTK_WIDGET(window.native());
  // Laid out and painted: the banner's widget sits on the window's bottom edge, whatever size the
  // window was given.
  auto bannerTop = [&] {
    int x = 0, y = -1;
    gtk_widget_translate_coordinates(banner->widget(), top, 0, 0, &x, &y);
    return y;
  };
  auto settled = [&] {
    int height = gtk_widget_get_allocated_height(top);
    return gtk_widget_get_mapped(top) && bannerTop() == height - int(h) && appView.frame().height == height - h;
  };
  ASSERT_TRUE(dispatch::runMainUntil([&] { return settled() && !banner->adView()->isLoading(); }, 10s));

  // The web process paints the loaded page some time after the load: the window is captured
  // until it shows the application's green above and the creative's yellow in the bottom strip
  // (the window may also still be growing to the screen).
  WindowShot shot;
  std::array<int, 3> app{}, ad{};
  bool shown = shot.waitUntil(
      gtk_widget_get_window(top),
      [&](const WindowShot& s) {
        if (!settled()) return false;
        app = s.pixel(s.width() / 2, 40);
        ad = s.pixel(4, bannerTop() + int(h) / 2);
        return app[1] > app[0] + 40 && ad[0] > 200 && ad[1] > 150 && ad[2] < 100;
      },
      30s);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shot.saveBesideTheProgram("banner-container.png"));
  EXPECT_TRUE(settled()) << "the banner left the window's bottom edge";
  EXPECT_TRUE(shown) << "the application's green " << app[0] << "," << app[1] << "," << app[2]
                     << " above the creative's yellow " << ad[0] << "," << ad[1] << "," << ad[2];
}

}  // namespace
}  // namespace brimvale::ads
