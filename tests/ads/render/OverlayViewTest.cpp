// The overlay view: a second web view beside an ad's main one, driven by the main ad's messages,
// with messages relayed both ways. Scripted web views for the relay's rules; real pages for a
// round trip through both creatives' scripts.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ads/render/DVAAdView.h"
#include "ads/render/DVAAdViewDelegate.h"
#include "ads/render/DVAOverlayView.h"
#include "dispatch/Dispatch.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Url.h"
#include "support/LoopbackHttpServer.h"
#include "support/webkit/FakeAdWebView.h"
#include "MainLoop.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeAdWebView;
using foundation::Dictionary;

using testing::turnMainLoop;

// Builds the message URL that a page navigates to. Keys and values are escaped so that HTML or a
// nested URL survives as one parameter, but the name goes in as it is and must already be
// URL-safe. With {{"a", "1"}, {"b", "2"}} the result ends in ?a=1&b=2; with no parameters there is
// no question mark.
std::string vmsg(const std::string& name, std::initializer_list<std::pair<std::string, std::string>> parameters) {
  std::string url = "vmsg://" + name;
  char separator = '?';
  for (const auto& [key, value] : parameters) {
    url += separator + foundation::escapeQueryParameter(key) + "=" + foundation::escapeQueryParameter(value);
    separator = '&';
  }
  return url;
}

class OverlayViewTest : public ::testing::Test {
protected:
  // gtk_init_check reports a missing display as false, where gtk_init would end the whole process.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  void SetUp() override {
    main = DVAAdView::initWithFrame({0, 0, 320, 50}, FakeAdWebView::factory());
    // A borrowed pointer into main, valid only while main lives. The reference cast throws if the
    // factory ever makes another kind of web view.
    mainPage = &dynamic_cast<FakeAdWebView&>(main->webView());
    main->setDelegate(mainDelegate);
    overlay->setAdView(main.get());
  }
  void TearDown() override {
    // The overlay goes before the ad view it is bound to. The loop then turns once more so that
    // work still queued runs here and not inside the next test.
    overlay.reset();
    main.reset();
    turnMainLoop();
  }

  // Null until the overlay has made its web view. The pointer dies with that view, so fetch it
  // again after anything that drops the view, such as setAdView.
  FakeAdWebView* overlayPage() {
    return overlay->overlayView() ? &dynamic_cast<FakeAdWebView&>(overlay->overlayView()->webView()) : nullptr;
  }

  // The events named `name` that reached `page` so far.
  static std::vector<std::string> events(FakeAdWebView* page, const std::string& name) {
    std::vector<std::string> out;
    if (!page) return out;
    // The prefix includes the quote that closes the name, so a longer name with the same beginning
    // does not match. Scripts keep the order in which they were run, so comparing the result also
    // checks the order of delivery.
    for (const auto& script : page->scripts)
      if (script.starts_with("VAZA_ReceiveMessage('" + name + "'")) out.push_back(script);
    return out;
  }
  // Expected scripts come from the ad view's own formatter, so the tests compare names and
  // parameters without repeating its quoting rules.
  static std::string event(const std::string& name, const Dictionary& info) {
    return DVAAdView::JSCommandForNotificationName(name, info);
  }
  // Waits until `page` has heard `count` events named `name`.
  static bool heard(FakeAdWebView*& page, const std::string& name, std::size_t count) {
    // At least `count` is enough to stop waiting, so a surplus event does not show up here; the
    // exact comparisons that follow catch it. `page` is a reference and is read afresh on each
    // poll.
    return dispatch::runMainUntil([&] { return events(page, name).size() >= count; }, 3s);
  }

  std::shared_ptr<DVAAdViewDelegate> mainDelegate = std::make_shared<DVAAdViewDelegate>();
  std::unique_ptr<DVAAdView> main;
  FakeAdWebView* mainPage = nullptr;
  // Built with the fixture, before SetUp binds it. The frame matters: the inner web view is
  // expected to fill it exactly.
  std::unique_ptr<DVAOverlayView> overlay = std::make_unique<DVAOverlayView>(uikit::Rect{0, 0, 320, 50},
                                                                             FakeAdWebView::factory());
};

TEST_F(OverlayViewTest, MessagesAreRelayedBothWaysAndTheLoadedOverlayStampsItsId) {
  EXPECT_TRUE(overlay->isHidden()) << "binding hides the view";
  EXPECT_EQ(overlay->overlayView(), nullptr) << "no overlay web view before it is needed";

  mainPage->navigate(vmsg("loadHtml", {{"overlayHtml", "<p>overlay</p>"}, {"baseUrl", "http://127.0.0.1:9/o/"}, {"id", "ov1"}}));
  ASSERT_TRUE(dispatch::runMainUntil([&] { return overlay->overlayView() != nullptr; }, 3s));
  FakeAdWebView* page = overlayPage();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->loads, (std::vector<FakeAdWebView::Load>{{"<p>overlay</p>", "http://127.0.0.1:9/o/", ""}}));
  EXPECT_EQ(overlay->overlayView()->superview(), overlay.get());
  EXPECT_FALSE(overlay->overlayView()->isHidden());
  EXPECT_EQ(overlay->overlayView()->frame(), (uikit::Rect{0, 0, 320, 50}));
  // The request's parameters are kept while the load is pending and dropped once it finishes or
  // fails; the check after finishLoad sees them gone.
  ASSERT_TRUE(overlay->loadOverlayUserInfo());
  EXPECT_EQ(overlay->overlayView()->delegate().get(), overlay.get());

  // Shown and hidden by the main ad; hidden by the overlay page.
  mainPage->navigate(vmsg("showOverlay", {}));
  // Each change is awaited before the next message is sent. Without this, the wait for a hidden
  // overlay could be met by the state before it was shown.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !overlay->isHidden(); }, 3s));
  page->navigate(vmsg("hideOverlay", {}));
  ASSERT_TRUE(dispatch::runMainUntil([&] { return overlay->isHidden(); }, 3s));
  mainPage->navigate(vmsg("showOverlay", {}));
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !overlay->isHidden(); }, 3s));
  mainPage->navigate(vmsg("hideOverlay", {}));
  ASSERT_TRUE(dispatch::runMainUntil([&] { return overlay->isHidden(); }, 3s));

  // Before the overlay has loaded, its messages pass unchanged.
  page->navigate(vmsg("sendMessageToSdk", {{"step", "early"}}));
  // The name changes on the way: what the overlay page sends as sendMessageToSdk arrives in the
  // main page as sendMessageToNativeJs, and the other direction swaps them back. This wait must
  // come before the load finishes, or the early message could be relayed late and gain an id.
  ASSERT_TRUE(heard(mainPage, "sendMessageToNativeJs", 1));

  page->startLoad();
  page->finishLoad();
  // The second event is not sent by the page: finishing the load itself tells the main ad
  // htmlLoaded, with the id given in loadHtml.
  ASSERT_TRUE(heard(mainPage, "sendMessageToNativeJs", 2));
  EXPECT_EQ(overlay->overlayIdentifier(), "ov1");
  EXPECT_FALSE(overlay->loadOverlayUserInfo());

  page->navigate(vmsg("sendMessageToSdk", {{"step", "late"}}));
  // A message that names its own id keeps it; only one without an id is stamped with ov1.
  page->navigate(vmsg("sendMessageToSdk", {{"step", "own"}, {"id", "mine"}}));
  ASSERT_TRUE(heard(mainPage, "sendMessageToNativeJs", 4));
  EXPECT_EQ(events(mainPage, "sendMessageToNativeJs"),
            (std::vector<std::string>{event("sendMessageToNativeJs", {{"step", "early"}}),
                                      event("sendMessageToNativeJs", {{"messageType", "htmlLoaded"}, {"id", "ov1"}}),
                                      event("sendMessageToNativeJs", {{"step", "late"}, {"id", "ov1"}}),
                                      event("sendMessageToNativeJs", {{"step", "own"}, {"id", "mine"}})}));

  // The main ad's messages reach the overlay page.
  mainPage->navigate(vmsg("sendMessageToNativeJs", {{"say", "hi"}}));
  ASSERT_TRUE(heard(page, "sendMessageToSdk", 1));
  EXPECT_EQ(events(page, "sendMessageToSdk"), std::vector<std::string>{event("sendMessageToSdk", {{"say", "hi"}})});
  // Checked after the overlay has heard the message, so an echo sent along with it would already
  // be in the list.
  EXPECT_TRUE(events(page, "sendMessageToNativeJs").empty()) << "nothing echoes back into the overlay";
  EXPECT_EQ(events(mainPage, "sendMessageToSdk"), std::vector<std::string>{});
}

TEST_F(OverlayViewTest, BadLoadsDoNothingAndAFailedLoadForgetsTheOverlay) {
  struct Case {
    const char* what;
    Dictionary userInfo;
    std::optional<std::string> baseURL;  // loaded with, or nothing loaded
  } cases[] = {
      {"no HTML", {{"baseUrl", "http://127.0.0.1:9/"}}, std::nullopt},
      {"not a URL", {{"overlayHtml", "<p>x</p>"}, {"baseUrl", "not a url"}}, std::nullopt},
      {"local files", {{"overlayHtml", "<p>x</p>"}, {"baseUrl", "file:///etc/"}}, std::nullopt},
      {"no base URL", {{"overlayHtml", "<p>x</p>"}}, "about:blank"},
      {"https", {{"overlayHtml", "<p>x</p>"}, {"baseUrl", "https://127.0.0.1:9/a"}}, "https://127.0.0.1:9/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Unbinding drops the web view left by the previous case. Otherwise a rejected load could not
    // be told from an earlier accepted one.
    overlay->setAdView(nullptr);
    overlay->setAdView(main.get());
    ASSERT_EQ(overlay->overlayView(), nullptr);
    // Called directly, without a message, so the outcome can be checked at once with no wait.
    overlay->loadOverlayWithUserInfo(c.userInfo);
    if (!c.baseURL) {
      EXPECT_EQ(overlay->overlayView(), nullptr);
      EXPECT_FALSE(overlay->loadOverlayUserInfo());
      continue;
    }
    ASSERT_TRUE(overlayPage());
    EXPECT_EQ(overlayPage()->loads, (std::vector<FakeAdWebView::Load>{{"<p>x</p>", *c.baseURL, ""}}));
  }

  // A load that fails leaves no identifier behind: later messages pass unchanged.
  overlay->loadOverlayWithUserInfo({{"overlayHtml", "<p>1</p>"}, {"id", "first"}});
  FakeAdWebView* page = overlayPage();
  page->startLoad();
  page->finishLoad();
  ASSERT_EQ(overlay->overlayIdentifier(), "first");
  // The second load reuses the same web view, so `page` stays valid. Its failure must clear the
  // identifier altogether, leaving neither "first" nor "second".
  overlay->loadOverlayWithUserInfo({{"overlayHtml", "<p>2</p>"}, {"id", "second"}});
  page->startLoad();
  page->failLoad("about:blank", false);
  EXPECT_FALSE(overlay->overlayIdentifier());
  EXPECT_FALSE(overlay->loadOverlayUserInfo());
  page->navigate(vmsg("sendMessageToSdk", {{"k", "v"}}));
  // Two events in all: htmlLoaded from the first load, then this message. The failed load reports
  // nothing to the main ad.
  ASSERT_TRUE(heard(mainPage, "sendMessageToNativeJs", 2));
  EXPECT_EQ(events(mainPage, "sendMessageToNativeJs").back(), event("sendMessageToNativeJs", {{"k", "v"}}));
}

TEST_F(OverlayViewTest, OnlyTheBoundAdViewIsHeard) {
  // No loadHtml has been sent: a message for the overlay is enough to create its web view.
  mainPage->navigate(vmsg("sendMessageToNativeJs", {{"n", "1"}}));
  ASSERT_TRUE(dispatch::runMainUntil([&] { return overlayPage() != nullptr; }, 3s)) << "made on demand";
  FakeAdWebView* first = overlayPage();
  ASSERT_TRUE(heard(first, "sendMessageToSdk", 1));
  first->startLoad();
  first->finishLoad();

  auto other = DVAAdView::initWithFrame({0, 0, 320, 50}, FakeAdWebView::factory());
  auto* otherPage = &dynamic_cast<FakeAdWebView&>(other->webView());
  other->setDelegate(mainDelegate);
  // The overlay is shown first so that finding it hidden after the rebinding proves that setAdView
  // hid it.
  mainPage->navigate(vmsg("showOverlay", {}));
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !overlay->isHidden(); }, 3s));

  // `first` points into the web view dropped here and must not be used from now on.
  overlay->setAdView(other.get());
  EXPECT_TRUE(overlay->isHidden());
  EXPECT_EQ(overlay->overlayView(), nullptr) << "the old ad's overlay goes";
  EXPECT_EQ(overlay->adView(), other.get());

  // The old ad is no longer heard, the new one is.
  mainPage->navigate(vmsg("showOverlay", {}));
  mainPage->navigate(vmsg("loadHtml", {{"overlayHtml", "<p>old</p>"}}));
  // There is no change to wait for when nothing should happen, so the loop runs for a fixed time
  // to let a stray message arrive.
  turnMainLoop(150ms);
  EXPECT_TRUE(overlay->isHidden());
  EXPECT_EQ(overlay->overlayView(), nullptr);
  otherPage->navigate(vmsg("loadHtml", {{"overlayHtml", "<p>new</p>"}}));
  ASSERT_TRUE(dispatch::runMainUntil([&] { return overlayPage() != nullptr; }, 3s));
  EXPECT_EQ(overlayPage()->loads.at(0).html, "<p>new</p>");

  // A bound ad view that goes away is not heard through its old address.
  const void* gone = other.get();
  other.reset();
  EXPECT_EQ(overlay->adView(), nullptr);
  foundation::NotificationCenter::defaultCenter().post("showOverlay", gone);
  EXPECT_TRUE(overlay->isHidden());

  // Nor does anything reach an overlay view that has gone.
  overlay.reset();
  mainPage->navigate(vmsg("showOverlay", {}));
  turnMainLoop(150ms);
}

// Both creatives' scripts on real pages: the main ad loads an overlay page, which answers the main
// ad's message; the main ad then reports what it heard.
TEST_F(OverlayViewTest, ARoundTripBetweenTwoRealPages) {
  // Both pages are passed as strings; the server supplies the base URL, from which the main page
  // takes location.origin for the overlay's own base.
  brimvale::testing::LoopbackHttpServer server;
  // One hidden frame per message, so none is lost.
  const std::string send = R"(
    function send(name, params) {
      var q = Object.keys(params).map(function (k) {
        return encodeURIComponent(k) + "=" + encodeURIComponent(params[k]);
      }).join("&");
      var f = document.createElement("iframe");
      f.style.display = "none";
      f.src = "vmsg://" + name + (q ? "?" + q : "");
      document.body.appendChild(f);
    })";
  const std::string overlayHtml = "<html><body><script>" + send + R"(
    function VAZA_ReceiveMessage(name, info) {
      if (name === "sendMessageToSdk") send("sendMessageToSdk", {answer: info.question + "!"});
    }
    </script></body></html>)";
  // The overlay's HTML is embedded percent-escaped, since its quotes and closing script tag would
  // otherwise end this script early. decodeURIComponent leaves a plus sign alone, so spaces must
  // be escaped as %20. On htmlLoaded the script shows the overlay and asks "ready"; the next
  // message makes it report everything heard.
  const std::string mainHtml = "<html><body><script>" + send + R"(
    var heard = [];
    function VAZA_ReceiveMessage(name, info) {
      if (name !== "sendMessageToNativeJs") return;
      heard.push(JSON.stringify(info));
      if (info.messageType === "htmlLoaded") {
        send("showOverlay", {});
        send("sendMessageToNativeJs", {question: "ready"});
      } else {
        send("testHeard", {all: heard.join(" ")});
      }
    }
    window.addEventListener("load", function () {
      send("loadHtml", {overlayHtml: )" +
                               "decodeURIComponent(\"" + foundation::escapeQueryParameter(overlayHtml) + "\")" + R"(,
                        baseUrl: location.origin + "/overlay/", id: "ov7"});
    });
    </script></body></html>)";

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 100);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  {
    auto real = DVAAdView::initWithFrame({0, 0, 320, 50});
    auto delegate = std::make_shared<DVAAdViewDelegate>();
    real->setDelegate(delegate);
    // Declared after `real`, so it is destroyed first, the same order as in TearDown.
    DVAOverlayView shown({0, 0, 320, 50});
    shown.setAdView(real.get());
    gtk_box_pack_start(GTK_BOX(box), real->widget(), TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), shown.widget(), TRUE, TRUE, 0);
    gtk_widget_show_all(window);

    std::string reported;
    // Filtered by sender, so only this ad view's testHeard is taken.
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        "testHeard",
        [&](const foundation::Notification& n) {
          if (const std::string* all = n.userInfo.at("all").get<std::string>()) reported = *all;
        },
        real.get());
    real->loadHTMLStringBaseURL(mainHtml, server.baseURL() + "/creative/");
    bool done = dispatch::runMainUntil([&] { return !reported.empty(); }, 20s);
    // Removed before the assertion can return, because the callback holds a reference to the local
    // `reported`.
    foundation::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_TRUE(done) << "the main ad never heard the overlay's answer";
    // The answer is "ready" plus the overlay's "!". Its script sent no id, so ov7 was stamped on
    // by the relay.
    EXPECT_EQ(reported, R"({"id":"ov7","messageType":"htmlLoaded"} {"answer":"ready!","id":"ov7"})");
    EXPECT_FALSE(shown.isHidden()) << "the main ad showed the overlay";
    ASSERT_TRUE(shown.overlayView());
    EXPECT_EQ(shown.overlayView()->stringByEvaluatingJavaScriptFromString("document.baseURI"),
              server.baseURL() + "/overlay/");
    // Both widgets leave the box while their views are alive, so that destroying the window later
    // does not reach them.
    gtk_container_remove(GTK_CONTAINER(box), shown.widget());
    gtk_container_remove(GTK_CONTAINER(box), real->widget());
  }
  gtk_widget_destroy(window);
  turnMainLoop();
}

}  // namespace
}  // namespace brimvale::ads
