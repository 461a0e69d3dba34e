// The ad view's pointer observers: the zigzag that opens the debug dialog (its state table with
// synthetic moves, then through real GTK events on the ad view's web view), the touch recorder,
// the dialog's buttons, and a touchscreen's tap on a real web view as the player's press.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ads/core/DVAApplication.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVAAdViewGestureRecognizers.h"
#include "ads/render/DVABrowserViewController.h"
#include "ads/render/DVADefaultVMSGHandler.h"
#include "ads/render/DVAOpener.h"
#include "dispatch/Dispatch.h"
#include "support/LoopbackHttpServer.h"
#include "support/webkit/FakeAdWebView.h"
#include "uikit/View.h"
#include "TouchInput.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeAdWebView;
using State = DVAGestureRecognizerState;

// A drag through the given x positions at height y (each step one move).
struct Path {
  std::vector<double> xs;
  std::vector<double> ys{};  // empty: all at 10
};

struct RecognizerCase {
  const char* name;
  Path path;
  State afterMoves;
  State afterEnd;
  std::size_t touches = 1;
};

void play(DVAImpressionTicketGestureRecognizer& r, const Path& path) {
  for (std::size_t i = 1; i < path.xs.size(); ++i) {
    double y0 = path.ys.empty() ? 10 : path.ys[i - 1], y1 = path.ys.empty() ? 10 : path.ys[i];
    r.touchesMoved({path.xs[i], y1}, {path.xs[i - 1], y0});
  }
}

TEST(ImpressionTicketGestureTest, ZigzagStateTable) {
  const std::vector<RecognizerCase> cases = {
      {"right, left, right, left", {{0, 8, 16, 8, 0, 8, 16, 14}}, State::Possible, State::Recognized},
      {"exactly 15 on each leg", {{0, 15, 0, 15, 14}}, State::Possible, State::Recognized},
      {"the last leg may be one point", {{0, 20, 0, 20, 19}}, State::Possible, State::Recognized},
      {"first leg short", {{0, 14, 0}}, State::Failed, State::Failed},
      {"second leg short", {{0, 20, 6, 20}}, State::Failed, State::Failed},
      {"third leg short", {{0, 20, 0, 14, 0}}, State::Failed, State::Failed},
      {"starts leftward", {{20, 10, 30}}, State::Failed, State::Failed},
      {"turns again on the last leg", {{0, 20, 0, 20, 10, 12}}, State::Failed, State::Failed},
      {"only three legs (standing still adds to the third)", {{0, 20, 0, 20, 20}}, State::Possible, State::Failed},
      {"no move at all", {{0}}, State::Possible, State::Failed},
      {"a step of 5 up is fine", {{0, 20, 0, 20, 10}, {10, 15, 10, 5, 10}}, State::Possible, State::Recognized},
      {"a step of more than 5 up fails", {{0, 20, 0, 20, 10}, {10, 10, 15.5, 15.5, 15.5}}, State::Failed, State::Failed},
      {"two fingers", {{0, 20, 0, 20, 10}}, State::Failed, State::Failed, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int recognised = 0;
    DVAImpressionTicketGestureRecognizer r([&] { ++recognised; });
    r.touchesBegan(c.touches);
    play(r, c.path);
    EXPECT_EQ(r.state(), c.afterMoves);
    r.touchesEnded();
    EXPECT_EQ(r.state(), c.afterEnd);
    EXPECT_EQ(recognised, c.afterEnd == State::Recognized ? 1 : 0);
    if (c.afterEnd == State::Failed) {
      EXPECT_EQ(r.gestureState(), 0);
    }
  }
}

TEST(ImpressionTicketGestureTest, LegsCountTheirLengthAndCancelStartsOver) {
  DVAImpressionTicketGestureRecognizer r;
  r.touchesBegan(1);
  play(r, {{0, 10, 25}});
  EXPECT_EQ(r.gestureState(), 1);
  EXPECT_EQ(r.distanceMoved(), 25);
  play(r, {{25, 21}});  // the turn: the new leg starts with the turning step
  EXPECT_EQ(r.gestureState(), 2);
  EXPECT_EQ(r.distanceMoved(), 4);
  r.touchesCancelled();
  EXPECT_EQ(r.state(), State::Possible);
  EXPECT_EQ(r.gestureState(), 0);
  EXPECT_EQ(r.distanceMoved(), 0);
  // Moves after a failure change nothing.
  r.touchesBegan(2);
  play(r, {{0, 30}});
  EXPECT_EQ(r.gestureState(), 0);
}

TEST(AdViewTouchGestureTest, HandsOverPositionAndDuration) {
  std::vector<std::tuple<int, int, int>> seen;
  DVAAdViewTouchGestureRecognizer r([&](std::int32_t x, std::int32_t y, std::int32_t d) { seen.emplace_back(x, y, d); });
  r.touchesBegan(12500);
  r.touchesEnded(12750.5, {10.9, 20.2});
  r.touchesEnded(13000, {1, 2});  // no press seen since the last release
  r.touchesBegan(0);
  r.touchesEnded(1000, {3, 4});
  EXPECT_EQ(seen, (std::vector<std::tuple<int, int, int>>{{10, 20, 250}, {1, 2, -1}, {3, 4, -1}}));
}

// The ad view in a shown off-screen window, fed real GDK events on its web view's widget.
class AdViewPointerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  void SetUp() override {
    view_ = DVAAdView::initWithFrame({0, 0, 320, 50}, FakeAdWebView::factory(&made_));
    ASSERT_EQ(made_.size(), 1u);
    window_ = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window_), 320, 50);
    gtk_container_add(GTK_CONTAINER(window_), view_->widget());
    gtk_widget_show_all(window_);
    DVADefaultVMSGHandler::setTouchRecorder(
        [this](std::int32_t x, std::int32_t y, std::int32_t d) { touches_.emplace_back(x, y, d); });
  }
  void TearDown() override {
    DVADefaultVMSGHandler::setTouchRecorder({});
    if (auto alert = view_->alertView()) alert->tap(0);
    gtk_container_remove(GTK_CONTAINER(window_), view_->widget());
    view_.reset();
    gtk_widget_destroy(window_);
    dispatch::runMainUntil([] { return false; }, 50ms);
  }

  void send(GdkEventType type, double x, double y, guint32 time, guint state = 0) {
    GtkWidget* web = made_[0]->widget();
    GdkEvent* event = gdk_event_new(type);
    GdkWindow* window = gtk_widget_get_window(web);
    ASSERT_NE(window, nullptr);
    if (type == GDK_MOTION_NOTIFY) {
      event->motion.window = GDK_WINDOW(g_object_ref(window));
      event->motion.x = x;
      event->motion.y = y;
      event->motion.time = time;
      event->motion.state = state;
    } else {
      event->button.window = GDK_WINDOW(g_object_ref(window));
      event->button.x = x;
      event->button.y = y;
      event->button.time = time;
      event->button.button = 1;
      event->button.state = state;
    }
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(web, event);
    gdk_event_free(event);
  }
  // Press, drag through `xs` with the button held, release.
  void zigzag(const std::vector<double>& xs) {
    guint32 t = 1000;
    send(GDK_BUTTON_PRESS, xs.front(), 20, t);
    for (double x : xs) send(GDK_MOTION_NOTIFY, x, 20, t += 10, GDK_BUTTON1_MASK);
    send(GDK_BUTTON_RELEASE, xs.back(), 20, t += 10, GDK_BUTTON1_MASK);
  }

  std::vector<FakeAdWebView*> made_;
  std::unique_ptr<DVAAdView> view_;
  GtkWidget* window_ = nullptr;
  std::vector<std::tuple<int, int, int>> touches_;
};

TEST_F(AdViewPointerTest, APressAndReleaseIsATouchOnTheAd) {
  EXPECT_FALSE(view_->touched());
  send(GDK_BUTTON_PRESS, 30.4, 12.8, 5000);
  EXPECT_TRUE(view_->touched()) << "the click logic sees the touch as soon as the button goes down";
  EXPECT_TRUE(touches_.empty());
  send(GDK_BUTTON_RELEASE, 31, 13, 5180, GDK_BUTTON1_MASK);
  EXPECT_EQ(touches_, (std::vector<std::tuple<int, int, int>>{{31, 13, 180}}));
  // A release whose press this view never saw is not a touch.
  send(GDK_BUTTON_RELEASE, 1, 1, 6000);
  EXPECT_EQ(touches_.size(), 1u);
  // Plain pointer motion (no button) feeds nothing.
  send(GDK_MOTION_NOTIFY, 5, 5, 6100);
  EXPECT_EQ(view_->impressionTicketGestureRecognizer().gestureState(), 0);
}

// A finger whose end never reaches the view (the view moved while it was down: an ad that
// expands on "touchstart") holds it only until the view moves or gets a new frame, a new ad
// loads, or a touch begins that drives the pointer; then the next tap and click are presses and
// touches again, and the lost finger's late end is none.
TEST_F(AdViewPointerTest, AFingerThatNeverLiftsHoldsTheViewOnlyUntilItMovesOrANewAdOrTouchBegins) {
  using brimvale::testing::sendTouch;
  // As a banner: the ad view in a container, with another (an expansion's) beside it.
  gtk_container_remove(GTK_CONTAINER(window_), view_->widget());
  uikit::View root({0, 0, 320, 50}), banner({0, 0, 320, 50}), expansion({0, 0, 320, 50});
  root.addSubview(banner);
  root.addSubview(expansion);
  banner.addSubview(*view_);
  gtk_container_add(GTK_CONTAINER(window_), root.widget());
  gtk_widget_show_all(window_);

  struct Row {
    const char* name;
    std::function<void()> reset;  // none: the next touch drives the pointer
  };
  const std::vector<Row> rows = {
      {"the view moves", [&] { (view_->superview() == &banner ? expansion : banner).addSubview(*view_); }},
      {"the view gets a new frame", [&] { view_->setFrame({0, 0, 320, view_->frame().height == 50 ? 48.0 : 50.0}); }},
      {"a new ad loads", [&] { view_->loadHTMLStringBaseURL("<p>next</p>", "http://127.0.0.1:9/"); }},
      {"a touch begins that drives the pointer", nullptr},
  };
  std::uintptr_t finger = 10;
  guint32 t = 10'000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    touches_.clear();
    auto web = [&] { return made_[0]->widget(); };
    const std::uintptr_t lost = ++finger;
    sendTouch(web(), GDK_TOUCH_BEGIN, lost, true, 40, 20, t += 100);
    ASSERT_TRUE(view_->fingerIsDown());
    if (row.reset) {
      row.reset();
      gtk_widget_show_all(window_);
      EXPECT_FALSE(view_->fingerIsDown());
      // A click is a press again, and its release a touch.
      const auto before = view_->pressLedger().lastPress();
      send(GDK_BUTTON_PRESS, 12, 8, t += 100);
      EXPECT_NE(view_->pressLedger().lastPress(), before);
      send(GDK_BUTTON_RELEASE, 12, 8, t += 30, GDK_BUTTON1_MASK);
      EXPECT_EQ(touches_, (std::vector<std::tuple<int, int, int>>{{12, 8, 30}}));
      touches_.clear();
    }
    // A new tap is the press and the touch.
    const std::uintptr_t next = ++finger;
    const auto before = view_->pressLedger().lastPress();
    sendTouch(web(), GDK_TOUCH_BEGIN, next, true, 100, 30, t += 100);
    EXPECT_TRUE(view_->fingerIsDown());
    EXPECT_NE(view_->pressLedger().lastPress(), before);
    sendTouch(web(), GDK_TOUCH_END, lost, true, 40, 20, t += 10);
    EXPECT_TRUE(touches_.empty()) << "the lost finger's end is no release";
    sendTouch(web(), GDK_TOUCH_END, next, true, 101, 31, t += 50);
    EXPECT_EQ(touches_, (std::vector<std::tuple<int, int, int>>{{101, 31, 60}}));
    EXPECT_FALSE(view_->fingerIsDown());
  }

  view_->removeFromSuperview();
  gtk_container_remove(GTK_CONTAINER(window_), root.widget());
  gtk_container_add(GTK_CONTAINER(window_), view_->widget());
}

TEST_F(AdViewPointerTest, TheZigzagOpensTheDebugDialogWhoseButtonsCopyAndReport) {
  brimvale::testing::LoopbackHttpServer host(brimvale::testing::LoopbackHttpServer::Reply{204, std::nullopt, ""});
  DVASetAdServerBaseURL(host.baseURL());
  const std::vector<double> path = {10, 20, 30, 20, 10, 20, 30, 25};

  // A straight drag is no gesture.
  zigzag({10, 20, 30, 40});
  EXPECT_EQ(view_->alertView(), nullptr);

  zigzag(path);
  auto alert = view_->alertView();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->title(), "Debug Creative Info");
  EXPECT_EQ(alert->message(), "Creative information is not available");
  ASSERT_EQ(alert->actions().size(), 1u);
  EXPECT_EQ(alert->actions()[0].title, "OK");
  ASSERT_TRUE(alert->tapButtonTitled("OK"));
  EXPECT_EQ(view_->alertView(), nullptr);
  EXPECT_EQ(touches_.size(), 2u) << "each drag was also a touch";

  view_->setAdDebugDialog("creative 42\nline item 7");
  zigzag(path);
  alert = view_->alertView();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->message(), "creative 42\nline item 7");
  std::vector<std::string> titles;
  for (const auto& a : alert->actions()) titles.push_back(a.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"OK", "Copy", "Report"}));
  ASSERT_TRUE(alert->tapButtonTitled("Copy"));
  gchar* copied = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(copied, nullptr);
  EXPECT_STREQ(copied, "creative 42\nline item 7");
  g_free(copied);

  zigzag(path);
  ASSERT_NE(view_->alertView(), nullptr);
  ASSERT_TRUE(view_->alertView()->tapButtonTitled("Report"));
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !host.requests().empty(); }, 5s));
  auto report = host.requests().front();
  EXPECT_EQ(report.method, "POST");
  EXPECT_EQ(report.path, "/s/reportAd");
  EXPECT_NE(report.body.find(R"("debugHeader": "creative 42\nline item 7")"), std::string::npos) << report.body;

  // With debugging off the gesture shows nothing.
  view_->setShowDebug(false);
  zigzag(path);
  EXPECT_EQ(view_->alertView(), nullptr);
}

// A touchscreen's tap on an ad's real web view comes as touch events, which the engine takes
// itself: it is the player's press, for an ad view (a banner; an interstitial or an expanded ad is
// the same view) and for the in-app browser's page, whether or not the toolkit also delivers the
// finger as a button (as it may for the first finger). The open the ad asks for next gets through
// the ledger, once; none gets through without it. The first finger down is one pointer, never
// two; another finger meanwhile is not taken, and the page still gets every touch.
TEST(AdViewTouchTest, ATapOnTheRealWebViewIsThePressAnOpenNeeds) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  using brimvale::testing::sendTouch;
  brimvale::testing::LoopbackHttpServer server;
  const std::string landing = "https://landing.example.test/offer";
  struct Row {
    const char* name;
    std::function<std::unique_ptr<DVAAdView>()> make;
  };
  const std::vector<Row> rows = {
      {"an ad view", [] { return DVAAdView::initWithFrame({0, 0, 320, 50}); }},
      {"the in-app browser's page",
       [] { return std::unique_ptr<DVAAdView>(DVABrowserAdView::initWithFrame({0, 0, 320, 50})); }},
  };
  for (const auto& row : rows) {
    for (bool emulates : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (emulates ? ", the finger emulates the pointer" : ", a plain touch"));
      std::vector<std::tuple<int, int, int>> touches;
      DVADefaultVMSGHandler::setTouchRecorder(
          [&](std::int32_t x, std::int32_t y, std::int32_t d) { touches.emplace_back(x, y, d); });
      GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_default_size(GTK_WINDOW(window), 320, 50);
      {
        auto view = row.make();
        struct Loads : DVAAdViewDelegateProtocol {
          void adViewDidFinishLoad(DVAAdView&) override { ++finished; }
          int finished = 0;
        };
        auto loads = std::make_shared<Loads>();
        view->setDelegate(loads);
        gtk_container_add(GTK_CONTAINER(window), view->widget());
        gtk_widget_show_all(window);
        view->loadHTMLStringBaseURL(R"(<html><body style="margin:0;height:100vh"><script>
            window.seen = [];
            for (const type of ["touchstart", "touchend"])
              document.addEventListener(type, () => seen.push(type));
          </script></body></html>)",
                                    server.baseURL() + "/creative/");
        ASSERT_TRUE(dispatch::runMainUntil([&] { return loads->finished == 1; }, 20s));

        DVAOpener opener;
        opener.setAdView(view.get());
        std::vector<std::string> launched;
        opener.setURLLauncher([&](const std::string& url) {
          launched.push_back(url);
          return true;
        });
        EXPECT_FALSE(opener.openApp(landing)) << "no press yet";

        GtkWidget* web = view->webView().widget();
        sendTouch(web, GDK_TOUCH_BEGIN, 1, emulates, 40, 20, 1000);
        EXPECT_TRUE(view->pressLedger().lastPress()) << "the finger going down is the press";
        EXPECT_TRUE(view->touched());
        EXPECT_NE(view->impressionTicketGestureRecognizer().state(), State::Failed) << "one finger, not two";
        sendTouch(web, GDK_TOUCH_BEGIN, 2, false, 200, 30, 1010);
        sendTouch(web, GDK_TOUCH_END, 2, false, 200, 30, 1050);
        EXPECT_TRUE(touches.empty()) << "the second finger's end is no release";
        sendTouch(web, GDK_TOUCH_UPDATE, 1, emulates, 42, 21, 1060);
        sendTouch(web, GDK_TOUCH_END, 1, emulates, 42, 21, 1120);
        EXPECT_EQ(touches, (std::vector<std::tuple<int, int, int>>{{42, 21, 120}}));

        EXPECT_TRUE(opener.openApp(landing));
        EXPECT_FALSE(opener.openApp(landing)) << "one tap, one open";
        EXPECT_EQ(launched, std::vector<std::string>{landing});

        const std::string bothFingers = R"(["touchstart","touchstart","touchend","touchend"])";
        std::string seen;
        dispatch::runMainUntil([&] {
          seen = view->stringByEvaluatingJavaScriptFromString("JSON.stringify(window.seen)");
          return seen == bothFingers;
        },
                               10s);
        EXPECT_EQ(seen, bothFingers);
        gtk_container_remove(GTK_CONTAINER(window), view->widget());
      }
      gtk_widget_destroy(window);
      DVADefaultVMSGHandler::setTouchRecorder({});
      dispatch::runMainUntil([] { return false; }, 50ms);
    }
  }
}

}  // namespace
}  // namespace brimvale::ads
