// MRAID on a real window under Xvfb: an expanded banner fills the window and goes back into its
// strip when it closes; a resized banner sits at its offset inside the window, is moved back onto
// the window when it may not leave it, and closes.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "ads/render/DisplayKeys.h"
#include "ads/render/DVAAdAppViewController.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVAAppNotifications.h"
#include "ads/render/DVAIntrinsicImages.h"
#include "ads/render/DVAMRAIDResizeOverlayPresenter.h"
#include "ads/render/DVAMobileAdsAdditions.h"
#include "ads/request/DVABannerAdViewDelegate.h"
#include "ads/request/DVABannerView.h"
#include "ads/request/DVASlot.h"
#include "ads/core/DVALog.h"
#include "dispatch/Dispatch.h"
#include "foundation/NotificationCenter.h"
#include "support/Console.h"
#include "support/Files.h"
#include "support/webkit/FakeAdWebView.h"
#include "uikit/Window.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using uikit::Rect;

Rect allocationOf(const uikit::View& view) {
  GtkAllocation a;
  gtk_widget_get_allocation(view.widget(), &a);
  return {double(a.x), double(a.y), double(a.width), double(a.height)};
}

uikit::Size allocatedSize(const uikit::View& view) {
  Rect a = allocationOf(view);
  return {a.width, a.height};
}

class MRAIDScreenTest : public ::testing::Test {
protected:
  static constexpr Rect kBannerFrame{0, 100, 320, 50};

  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  void SetUp() override {
    // Full screen, as the app's window: the allowed area of a resize is the screen.
    window = std::make_unique<uikit::Window>(uikit::Window::mainScreenBounds());
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    ASSERT_TRUE(dispatch::runMainUntil([&] {
      Rect screen = uikit::Window::mainScreenBounds();
      return gtk_widget_get_mapped(root->view().widget()) && windowSize() == uikit::Size{screen.width, screen.height};
    },
                                       5s));
    DVASlotEnvironment env;
    env.flagDefaults = &defaults;
    env.timerMaker = [](double, std::function<void()>) -> std::unique_ptr<DVASlotTimer> { return nullptr; };
    if (!realWebViews()) env.webViewFactory = brimvale::testing::FakeAdWebView::factory(&made);
    banner = DVABannerView::initWithFrameAdSize(kBannerFrame, DVAAdSizeFromCGSize({kBannerFrame.width, kBannerFrame.height}), env);
    banner->setRootViewController(root);
    root->view().addSubview(*banner);
    adView = banner->adView();
    ASSERT_TRUE(adView);
    // As when its ad turns out valid: the banner shows the slot's ad view.
    banner->slotDidReceiveAdView(banner->slot(), adView);
    adView->setHidden(false);
    opener = banner->slot().adViewDelegate()->opener();
    opener->setViewController(root);
    opener->setAdView(adView);
    ASSERT_TRUE(waitForSize(*adView, {320, 50})) << allocatedSize(*adView).width << "x" << allocatedSize(*adView).height
                                                 << " banner " << allocatedSize(*banner).width << "x"
                                                 << allocatedSize(*banner).height;
  }

  void TearDown() override {
    if (auto shown = presented()) {
      shown->relinquishScreenWithCompletion({});
      dispatch::runMainUntil([&] { return !root->presentedViewController() && !presentedLayerUp(); }, 3s);
    }
    banner.reset();
    window.reset();
    dispatch::runMainUntil([] { return false; }, 30ms);
  }

  virtual bool realWebViews() const { return true; }

  // The full-screen ad controller now showing the ad, if any.
  std::shared_ptr<DVAExpandedAdAppViewController> presented() const {
    return std::dynamic_pointer_cast<DVAExpandedAdAppViewController>(adView->viewController());
  }
  bool presentedLayerUp() const {
    auto shown = presented();
    return shown && shown->isViewLoaded() && gtk_widget_get_mapped(shown->view().widget());
  }

  // True once `view` is allocated `size` and keeps it for a few main-loop turns.
  static bool waitForSize(const uikit::View& view, uikit::Size size) {
    bool reached = dispatch::runMainUntil([&] { return allocatedSize(view) == size; }, 5s);
    dispatch::runMainUntil([] { return false; }, 300ms);  // anything that would shrink it again runs now
    return reached && allocatedSize(view) == size;
  }

  uikit::Size windowSize() const { return window->size(); }

  brimvale::testing::TempDir dir;
  foundation::UserDefaults defaults{dir.path() / "flags.plist"};
  std::shared_ptr<uikit::ViewController> root = std::make_shared<uikit::ViewController>();
  std::unique_ptr<uikit::Window> window;
  std::shared_ptr<DVABannerView> banner;
  DVAAdView* adView = nullptr;
  std::shared_ptr<DVAOpener> opener;
  std::vector<brimvale::testing::FakeAdWebView*> made;
};

// The colour at (x, y) of a picture, as 8-bit RGB.
std::array<int, 3> pixelOf(GdkPixbuf* picture, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture) +
                    x * gdk_pixbuf_get_n_channels(picture);
  return {p[0], p[1], p[2]};
}

TEST_F(MRAIDScreenTest, AnExpandedBannerFillsTheWindowAndGoesBackIntoItsStripOnClose) {
  adView->loadHTMLStringBaseURL("<body style='margin:0;background:#1d6b48'>ad</body>", "http://127.0.0.1/");
  // The banner shows its green page before it expands.
  const std::array<int, 3> green{0x1d, 0x6b, 0x48};
  std::array<int, 3> seen{};
  ASSERT_TRUE(dispatch::runMainUntil(
      [&] { return adView->stringByEvaluatingJavaScriptFromString("document.readyState") == "complete"; }, 20s));
  ASSERT_TRUE(dispatch::runMainUntil([&] {
    auto picture = dva_render(*adView);
    if (picture) seen = pixelOf(picture->pixbuf(), 300, 25);
    return seen == green;
  },
                                     10s))
      << seen[0] << "," << seen[1] << "," << seen[2];
  adView->pressLedger().recordPress(std::chrono::steady_clock::now());  // a banner expands at the user's click
  opener->expandToWebAppWithSupportedOrientationsUsingCustomClose(30, false);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return presentedLayerUp(); }, 3s));
  auto controller = presented();
  ASSERT_TRUE(controller);
  EXPECT_EQ(adView->superview(), &controller->view());

  uikit::Size full = windowSize();
  EXPECT_TRUE(waitForSize(controller->view(), full)) << allocatedSize(controller->view()).width << "x"
                                                     << allocatedSize(controller->view()).height;
  EXPECT_TRUE(waitForSize(*adView, full)) << "ad view " << allocatedSize(*adView).width << "x" << allocatedSize(*adView).height;
  EXPECT_TRUE(waitForSize(adView->webView(), full))
      << "web view " << allocatedSize(adView->webView()).width << "x" << allocatedSize(adView->webView()).height;
  EXPECT_EQ(adView->frame(), (Rect{0, 0, full.width, full.height}));
  // The page itself lays out at the window's size, once the new size has reached its web process.
  const std::string fullText = std::to_string(int(full.width)) + "x" + std::to_string(int(full.height));
  std::string laidOut;
  dispatch::runMainUntil([&] {
    laidOut = adView->stringByEvaluatingJavaScriptFromString("window.innerWidth + 'x' + window.innerHeight");
    return laidOut == fullText;
  },
                         20s);
  EXPECT_EQ(laidOut, fullText);
  // The banner keeps its place and size while its ad is away.
  EXPECT_EQ(banner->frame(), kBannerFrame);
  ASSERT_TRUE(controller->renderedBanner());
  EXPECT_EQ(controller->renderedBanner()->superview(), banner.get());
  // Its place shows a picture of the ad as it was, at the banner's size.
  EXPECT_EQ(controller->renderedBanner()->frame(), (Rect{0, 0, 320, 50}));
  GtkWidget* still = controller->renderedBanner()->widget();
  ASSERT_TRUE(GTK_IS_IMAGE(still));
  GdkPixbuf* picture = gtk_image_get_pixbuf(GTK_IMAGE(still));
  ASSERT_TRUE(picture);
  EXPECT_EQ(gdk_pixbuf_get_width(picture), 320);
  EXPECT_EQ(gdk_pixbuf_get_height(picture), 50);
  EXPECT_EQ(pixelOf(picture, 300, 25), green);

  controller->relinquishScreenWithCompletion({});
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !presentedLayerUp(); }, 3s));
  EXPECT_EQ(adView->superview(), banner.get());
  EXPECT_EQ(adView->frame(), (Rect{0, 0, 320, 50}));
  EXPECT_TRUE(waitForSize(*adView, {320, 50})) << allocatedSize(*adView).width << "x" << allocatedSize(*adView).height;
  EXPECT_TRUE(waitForSize(adView->webView(), {320, 50}))
      << allocatedSize(adView->webView()).width << "x" << allocatedSize(adView->webView()).height;
  EXPECT_EQ(allocatedSize(*banner), (uikit::Size{320, 50}));
  Rect inWindow = allocationOf(*adView);
  EXPECT_EQ(inWindow.y, kBannerFrame.y);
}

// With a scripted page: the creative's MRAID state and the errors it is told about.
class MRAIDResizeScreenTest : public MRAIDScreenTest {
protected:
  bool realWebViews() const override { return false; }

  void SetUp() override {
    MRAIDScreenTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(made.empty());
    page = made.back();
    adView->loadHTMLStringBaseURL("<p>ad</p>", "http://127.0.0.1/ad");
    page->startLoad();
    page->finishLoad();
    banner->slot().finishedLoadingAdResponse(std::make_shared<DVABannerAd>());
    banner->slot().MRAIDAdDidLoad();  // what the page's "mraidLoaded" does
    ASSERT_TRUE(banner->slot().isMRAIDEnabled());
  }

  // The scripts the page got since `from` that carry `text`.
  std::vector<std::string> scriptsWith(std::size_t from, const std::string& text) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < page->scripts.size(); i++)
      if (page->scripts[i].find(text) != std::string::npos) out.push_back(page->scripts[i]);
    return out;
  }

  static DVAMRAIDResizeProperties properties(double x, double y, double width, double height, const std::string& close,
                                             bool allowOffscreen) {
    auto text = [](double v) { return std::to_string(v); };
    auto parsed = DVAMRAIDResizeProperties::MRAIDResizePropertiesWithDictionary(
        {{"width", text(width)}, {"height", text(height)}, {"offsetX", text(x)}, {"offsetY", text(y)}, {"customClosePosition", close}, {"allowOffscreen", allowOffscreen ? "true" : "false"}});
    EXPECT_TRUE(parsed);
    return *parsed;
  }

  // Where a view is drawn in the window.
  Rect inWindow(const uikit::View& view) const {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(view.widget(), GTK_WIDGET(window->native()), 0, 0, &x, &y);
    Rect a = allocationOf(view);
    return {double(x), double(y), a.width, a.height};
  }

  // True once `view` is drawn at `rect` of the window (and stays there a few turns).
  bool waitForPlace(const uikit::View& view, Rect rect) const {
    bool reached = dispatch::runMainUntil([&] { return inWindow(view) == rect; }, 5s);
    dispatch::runMainUntil([] { return false; }, 200ms);
    return reached && inWindow(view) == rect;
  }

  // The creative's messages go to whichever delegate its ad view has now (the full-screen
  // controller's while it is resized). A resize beyond the banner's slot follows a press on it
  // unless `pressed` is false.
  void resize(const DVAMRAIDResizeProperties& properties, bool pressed = true) {
    auto delegate = std::dynamic_pointer_cast<DVAAdViewDelegate>(adView->delegate());
    ASSERT_TRUE(delegate);
    if (pressed) adView->pressLedger().recordPress(std::chrono::steady_clock::now());
    delegate->opener()->openWebAppWithResizeProperties(properties);
  }

  // Escape as GTK gets it from the display for the window.
  void pressEscape() {
    pressKeyFromDisplay(GTK_WIDGET(window->native()), GDK_KEY_Escape);
  }

  brimvale::testing::FakeAdWebView* page = nullptr;
};

std::string describe(Rect r) {
  return "(" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.width) + ", " +
         std::to_string(r.height) + ")";
}

TEST_F(MRAIDResizeScreenTest, TheResizedAdSitsAtItsOffsetIsMovedBackOntoTheWindowAndCloses) {
  const uikit::Size screen = windowSize();
  const double bx = kBannerFrame.x, by = kBannerFrame.y;
  struct Case {
    const char* what;
    DVAMRAIDResizeProperties properties;
    Rect ad;     // in the window
    Rect close;  // the close region, in the window
  };
  const std::vector<Case> cases = {
      {"inside the window, above the banner", properties(10, -70, 300, 120, "top-right", false), {bx + 10, by - 70, 300, 120}, {bx + 260, by - 70, 50, 50}},
      {"hanging off the right edge: moved back", properties(screen.width - 200, 0, 300, 100, "bottom-left", false), {screen.width - 300, by, 300, 100}, {screen.width - 300, by + 50, 50, 50}},
      {"hanging off the top: moved down", properties(0, -150, 320, 100, "center", false), {bx, 0, 320, 100}, {bx + 135, 25, 50, 50}},
      {"off screen allowed: stays where asked", properties(-250, 0, 300, 100, "top-right", true), {bx - 250, by, 300, 100}, {bx, by, 50, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t before = page->scripts.size();
    resize(c.properties);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return presentedLayerUp(); }, 3s));
    auto controller = presented();
    EXPECT_TRUE(waitForPlace(*adView, c.ad)) << describe(inWindow(*adView)) << " instead of " << describe(c.ad);
    EXPECT_TRUE(waitForPlace(adView->webView(), c.ad)) << describe(inWindow(adView->webView()));
    EXPECT_TRUE(waitForPlace(controller->closeButton(), c.close))
        << describe(inWindow(controller->closeButton())) << " instead of " << describe(c.close);
    EXPECT_EQ(scriptsWith(before, "'onStateChanged'").size(), 1u);
    EXPECT_EQ(scriptsWith(before, "\"resized\"").size(), 1u);
    EXPECT_TRUE(scriptsWith(before, "onError").empty()) << scriptsWith(before, "onError")[0];
    // The banner's own place stays.
    EXPECT_EQ(controller->renderedBanner()->superview(), banner.get());

    before = page->scripts.size();
    controller->closeButtonPressed();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !presented(); }, 3s));
    EXPECT_EQ(adView->superview(), banner.get());
    EXPECT_TRUE(waitForPlace(*adView, {bx, by, 320, 50})) << describe(inWindow(*adView));
    EXPECT_TRUE(waitForPlace(adView->webView(), {bx, by, 320, 50})) << describe(inWindow(adView->webView()));
    EXPECT_EQ(scriptsWith(before, "\"default\"").size(), 1u);
  }
}

TEST_F(MRAIDResizeScreenTest, PropertiesThatCannotFitAreRefusedAndAResizeMovesTheShownAd) {
  const uikit::Size screen = windowSize();
  struct Case {
    const char* what;
    DVAMRAIDResizeProperties properties;
  };
  const std::vector<Case> refused = {
      {"wider than the window", properties(0, 0, screen.width + 10, 100, "top-right", false)},
      {"off screen allowed, but the close region is off screen too", properties(-300, 0, 300, 100, "top-left", true)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    std::size_t before = page->scripts.size();
    resize(c.properties);
    dispatch::runMainUntil([] { return false; }, 100ms);
    EXPECT_FALSE(presented());
    EXPECT_EQ(adView->superview(), banner.get());
    EXPECT_EQ(scriptsWith(before, "Received invalid resize properties").size(), 1u);
    EXPECT_TRUE(scriptsWith(before, "\"resized\"").empty());
  }

  // A second resize of the shown ad moves it; one that does not fit is refused and it stays.
  resize(properties(0, 60, 200, 100, "top-left", false));
  ASSERT_TRUE(dispatch::runMainUntil([&] { return presentedLayerUp(); }, 3s));
  EXPECT_TRUE(waitForPlace(*adView, {kBannerFrame.x, kBannerFrame.y + 60, 200, 100}));
  resize(properties(40, 0, 250, 150, "bottom-right", false));
  EXPECT_TRUE(waitForPlace(*adView, {kBannerFrame.x + 40, kBannerFrame.y, 250, 150})) << describe(inWindow(*adView));
  EXPECT_TRUE(waitForPlace(presented()->closeButton(), {kBannerFrame.x + 240, kBannerFrame.y + 100, 50, 50}))
      << describe(inWindow(presented()->closeButton()));
  std::size_t before = page->scripts.size();
  resize(properties(0, 0, screen.width * 2, 100, "top-left", false));
  dispatch::runMainUntil([] { return false; }, 100ms);
  EXPECT_EQ(scriptsWith(before, "Received invalid resize properties").size(), 1u);
  EXPECT_TRUE(waitForPlace(*adView, {kBannerFrame.x + 40, kBannerFrame.y, 250, 150})) << describe(inWindow(*adView));
}

// A resize beyond the banner's slot covers the game: it needs the player's press on the ad;
// while it covers more than the slot its close control is drawn and Escape collapses it. One
// within the slot needs no press and leaves Escape to the game.
TEST_F(MRAIDResizeScreenTest, AResizeBeyondTheSlotNeedsAPressShowsItsCloseAndCollapsesOnEscape) {
  const uikit::Size screen = windowSize();
  const auto whole = properties(0, -kBannerFrame.y, screen.width, screen.height, "top-right", false);
  brimvale::testing::CapturedLog log;
  std::size_t before = page->scripts.size();
  resize(whole, false);
  dispatch::runMainUntil([] { return false; }, 100ms);
  EXPECT_FALSE(presented()) << "the whole window without a press";
  EXPECT_EQ(scriptsWith(before, "Resizing an ad is not allowed until the user interacts with the ad.").size(), 1u);
  DVALoggingQueue().sync([] {});
  auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "<Deviri> Refused to open a resized ad beyond its slot: the user has not clicked the ad "
                       "in the last 10 seconds."),
            1)
      << ::testing::PrintToString(lines);

  // Within the slot: no press needed, the creative draws its own close, Escape stays the game's.
  resize(properties(10, 0, 200, 40, "top-left", false), false);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return presentedLayerUp(); }, 3s));
  auto small = presented();
  EXPECT_TRUE(small->useCustomClose());
  EXPECT_EQ(DVAViewController::escapeTarget(), nullptr);
  small->closeButtonPressed();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !presented(); }, 3s));

  // With a press: up, its close button drawn in the window, and Escape collapses it.
  before = page->scripts.size();
  resize(whole);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return presentedLayerUp(); }, 3s));
  auto controller = presented();
  EXPECT_FALSE(controller->useCustomClose());
  EXPECT_EQ(controller->closeButton().image(), DVAIntrinsicImages::sharedInstance().closeButton());
  EXPECT_TRUE(waitForPlace(controller->closeButton(), {screen.width - 50, 0, 50, 50}))
      << describe(inWindow(controller->closeButton()));
  EXPECT_EQ(DVAViewController::escapeTarget(), controller.get());
  pressEscape();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !presented(); }, 3s)) << "Escape collapses it";
  EXPECT_EQ(adView->superview(), banner.get());
  EXPECT_EQ(scriptsWith(before, "\"default\"").size(), 1u);
}

// A resize within its slot covers none of the game: no full-screen presentation, so no banner's
// refresh waits for it. Moved beyond its slot it is one until it is back within or closes, and its
// close control is drawn as long as it is beyond, whatever the creative said meanwhile.
TEST_F(MRAIDResizeScreenTest, OnlyAResizeBeyondItsSlotIsAFullScreenPresentation) {
  std::vector<std::string> notes;
  auto& center = foundation::NotificationCenter::defaultCenter();
  std::vector<foundation::ObserverToken> tokens;
  for (const char* name : {kAdModalViewControllerWillPresentFullScreen, kAdModalViewControllerDidDismissFullScreen}) {
    tokens.push_back(center.addObserver(name, [&notes](const foundation::Notification& n) {
      notes.push_back(n.name == kAdModalViewControllerWillPresentFullScreen ? "presents" : "dismissed");
    }));
  }
  const double x = kBannerFrame.x, y = kBannerFrame.y, w = kBannerFrame.width, h = kBannerFrame.height;
  const auto inside = properties(10, 0, 200, 40, "top-left", false);
  const auto below = properties(0, 400, w, h, "top-right", false);
  const auto& drawn = DVAIntrinsicImages::sharedInstance().closeButton();
  const auto& transparent = DVAIntrinsicImages::sharedInstance().transparentImage();
  using Notes = std::vector<std::string>;

  resize(inside, false);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return presented() && presented()->isOnScreen(); }, 3s));
  auto controller = presented();
  EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);
  EXPECT_EQ(controller->closeButton().image(), transparent);

  resize(below);  // the ad on show, moved beyond its slot after a press
  EXPECT_TRUE(waitForPlace(*adView, {x, y + 400, w, h})) << describe(inWindow(*adView));
  EXPECT_EQ(notes, Notes{"presents"});
  EXPECT_EQ(controller->closeButton().image(), drawn);
  controller->setUseCustomClose(true);
  EXPECT_EQ(controller->closeButton().image(), drawn);

  resize(inside, false);
  EXPECT_TRUE(waitForPlace(*adView, {x + 10, y, 200, 40})) << describe(inWindow(*adView));
  EXPECT_EQ(notes, (Notes{"presents", "dismissed"}));
  EXPECT_EQ(controller->closeButton().image(), transparent);
  controller->closeButtonPressed();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !presented(); }, 3s));
  EXPECT_EQ(notes, (Notes{"presents", "dismissed"})) << "closed within its slot";

  resize(below);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return presentedLayerUp(); }, 3s));
  presented()->closeButtonPressed();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !presented(); }, 3s));
  EXPECT_EQ(notes, (Notes{"presents", "dismissed", "presents", "dismissed"}));
  for (auto token : tokens) center.removeObserver(token);
}

// Judged by where it lands, not by its size: a slot-sized resize moved off the slot covers the game
// as much as a larger one. It needs the press; while any of it lies outside the slot its close
// control is drawn whatever the creative asks (its custom close again included) and Escape
// collapses it. A move within the slot needs none.
TEST_F(MRAIDResizeScreenTest, AResizeMovedOutOfItsSlotNeedsAPressAndKeepsItsCloseDrawn) {
  const double w = kBannerFrame.width, h = kBannerFrame.height;
  const auto below = properties(0, 400, w, h, "top-right", false);
  brimvale::testing::CapturedLog log;
  std::size_t before = page->scripts.size();
  resize(below, false);
  resize(properties(0, -1, w, h, "top-right", false), false);  // a point above is outside too
  dispatch::runMainUntil([] { return false; }, 100ms);
  EXPECT_FALSE(presented()) << "moved over the game without a press";
  EXPECT_EQ(scriptsWith(before, "Resizing an ad is not allowed until the user interacts with the ad.").size(), 2u);
  EXPECT_TRUE(scriptsWith(before, "\"resized\"").empty());

  // Half a point off is still in place: no press needed, the creative's own close, Escape the game's.
  resize(properties(0.4, 0, w, h - 0.4, "top-left", false), false);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return presentedLayerUp(); }, 3s));
  EXPECT_FALSE(presented()->drawsCloseControl());
  EXPECT_EQ(DVAViewController::escapeTarget(), nullptr);
  presented()->closeButtonPressed();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !presented(); }, 3s));

  resize(below);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return presentedLayerUp(); }, 3s));
  auto controller = presented();
  EXPECT_TRUE(waitForPlace(*adView, {kBannerFrame.x, kBannerFrame.y + 400, w, h})) << describe(inWindow(*adView));
  // The creative asks for its own close again: ours stays drawn while the ad is outside its slot.
  controller->setUseCustomClose(true);
  EXPECT_TRUE(controller->drawsCloseControl());
  EXPECT_EQ(controller->closeButton().image(), DVAIntrinsicImages::sharedInstance().closeButton());
  EXPECT_EQ(DVAViewController::escapeTarget(), controller.get());
  pressEscape();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !presented(); }, 3s)) << "Escape collapses it";
  EXPECT_EQ(adView->superview(), banner.get());
}

// Placing the resized ad: a frame within half a point counts as in place, and a frame that
// keeps being moved elsewhere is put back a few times, then left.
TEST_F(MRAIDResizeScreenTest, RepositioningToleratesRoundingAndStopsAfterAFewTries) {
  resize(properties(10, 0, 200, 40, "top-left", false), false);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return presentedLayerUp(); }, 3s));
  auto controller = presented();
  auto presenter = std::dynamic_pointer_cast<DVAMRAIDResizeOverlayPresenter>(controller->presenter());
  ASSERT_TRUE(presenter);
  const Rect target = presenter->contentFrame();
  auto shifted = [&](double by) { return Rect{target.x + by, target.y, target.width, target.height}; };

  controller->view().setFrame(shifted(0.3));
  presenter->repositionContentIfNeeded();
  EXPECT_EQ(controller->view().frame(), shifted(0.3)) << "near enough";
  EXPECT_EQ(presenter->repositionAttempts(), 0);

  // Something moves it away again whenever it is back in place.
  struct Mover {
    DVAExpandedAdAppViewController* shown;
    Rect place;
    int putBack = 0;
  } mover{controller.get(), target};
  guint source = g_timeout_add(
      10, +[](gpointer data) -> gboolean {
        auto* m = static_cast<Mover*>(data);
        if (m->shown->view().frame() == m->place) {
          ++m->putBack;
          m->shown->view().setFrame({m->place.x + 7, m->place.y, m->place.width, m->place.height});
        }
        return G_SOURCE_CONTINUE;
      },
      &mover);
  controller->view().setFrame(shifted(7));
  presenter->repositionContentIfNeeded();
  dispatch::runMainUntil([] { return false; }, 2s);
  g_source_remove(source);
  // How often it was put back before giving up depends on how the two timers meet on a loaded
  // machine; that it gave up does not.
  EXPECT_GE(mover.putBack, 1);
  EXPECT_LE(mover.putBack, DVAMRAIDResizeOverlayPresenter::kMaximumRepositionAttempts + 1) << "it gave up";
  struct Case {
    Rect a, b;
    bool match;
  } cases[] = {
      {{0, 0, 10, 10}, {0.5, -0.5, 10.5, 9.5}, true},
      {{0, 0, 10, 10}, {0.6, 0, 10, 10}, false},
      {{0, 0, 10, 10}, {0, 0, 10, 11}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(DVAMRAIDResizeOverlayPresenter::framesMatch(c.a, c.b), c.match);
}

}  // namespace
}  // namespace brimvale::ads
