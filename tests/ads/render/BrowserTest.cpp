/*
 * Exercises the in-app browser from two sides. One test opens it through a DVAOpener on a loopback
 * HTTP server and works its toolbar with clicks sent through the X server; the other two build the
 * controller on a fake web view and fire navigations and loads by hand. The browser runs on the
 * main loop, so a step that starts something is followed by a bounded wait for its result.
 * Counters are read from one statistics dictionary, which the fixture shares with the slot's ad.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "XInput.h"
#include "ads/core/DVAStatistics.h"
#include "ads/model/DVAAd.h"
#include "ads/render/DVABrowserViewController.h"
#include "ads/render/DVAOpener.h"
#include "ads/request/TestSupport.h"
#include "dispatch/Dispatch.h"
#include "support/LoopbackHttpServer.h"
#include "support/Wait.h"
#include "support/webkit/FakeAdWebView.h"
#include "uikit/Window.h"
#include "MainLoop.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeAdWebView;
using brimvale::testing::LoopbackHttpServer;

using testing::turnMainLoop;

// Turns the main loop until `done` holds (at most 10 s).
bool waitOnMain(const std::function<bool()>& done) {
  // False means the ten seconds ran out, so callers assert the result; going on without it would
  // test a browser that is still loading.
  return dispatch::runMainUntil(done, 10s);
}

// The least a slot must answer for the opener and browser. ad() returns a reference to a
// shared_ptr, so the ad has to be a member here and not a temporary.
struct BrowserSlot : DVAOpenerSlot {
  bool isMRAIDEnabled() const override { return true; }
  std::string adTraceFormat() const override { return "banner"; }
  std::string adUnitID() const override { return "unit-1"; }
  const std::shared_ptr<DVAAd>& ad() const override { return currentAd; }
  void adWasClicked() override { events.push_back("clicked"); }
  void adWillLeaveApplication() override { events.push_back("willLeave"); }
  std::shared_ptr<DVAAd> currentAd = std::make_shared<DVAAd>();
  std::vector<std::string> events;
};

std::string accessibleName(GtkWidget* widget) {
  // ATK gives null for a widget without a name, and a std::string must not be built from null, so
  // such a widget counts as having an empty name.
  const char* name = atk_object_get_name(gtk_widget_get_accessible(widget));
  return name ? name : "";
}

// Searches depth first and tests a widget before its children, so with duplicate names the
// outermost, earliest one wins. Returns null when nothing matches.
GtkWidget* findByAccessibleName(GtkWidget* root, const std::string& name) {
  if (accessibleName(root) == name) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  // The loop stops at the first match instead of returning, so that the list, which belongs to the
  // caller, is freed on both outcomes.
  for (GList* it = children; it && !found; it = it->next) found = findByAccessibleName(GTK_WIDGET(it->data), name);
  g_list_free(children);
  return found;
}

// A real click in the middle of the widget, through the X server.
void click(GtkWidget* widget) {
  // A hidden or insensitive button would ignore the press; checking first reports that under the
  // button's name instead of as a timeout in a later wait.
  ASSERT_TRUE(gtk_widget_is_sensitive(widget) && gtk_widget_get_visible(widget)) << accessibleName(widget);
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int x = 0, y = 0;
  ASSERT_TRUE(gtk_widget_translate_coordinates(widget, top, gtk_widget_get_allocated_width(widget) / 2,
                                               gtk_widget_get_allocated_height(widget) / 2, &x, &y));
  // The point is relative to the toplevel's window, which is why the widget's middle was
  // translated into the toplevel's coordinates first.
  brimvale::testing::xClick(gtk_widget_get_window(top), x, y);
  turnMainLoop(50ms);
}

// The script in the toolbar test finds the link by its id, "next", so the id and the "/two" target
// must stay in step with that test.
const char* kPageOne =
    "<!doctype html><title>one</title><body style='font:20px sans-serif'><h1>Landing page one</h1>"
    "<a id='next' href='/two'>to page two</a></body>";
const char* kPageTwo = "<!doctype html><title>two</title><body style='font:20px sans-serif'><h1>Page two</h1></body>";

class BrowserTest : public ::testing::Test {
protected:
  // gtk_init_check reports a missing display as false, where gtk_init would end the program, so
  // the suite fails with a message.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  void SetUp() override {
    server_.on("/one", {200, "text/html", kPageOne});
    server_.on("/two", {200, "text/html", kPageTwo});
    // The ad gets the same dictionary the fixture keeps; what the browser counts on the ad can
    // therefore be read back through statistic().
    statistics_ = std::make_shared<DVAStatisticDictionary>();
    slot_->currentAd->setStatistics(statistics_);
  }
  // Lets work still queued on the main loop run while the server, slot and statistics exist.
  void TearDown() override { turnMainLoop(); }

  int requestsFor(const std::string& path) {
    int n = 0;
    for (const auto& r : server_.requests()) n += r.path == path;
    return n;
  }
  // An absent key gives nullopt, a bool gives 1 or 0, and a value of another type gives -1. A bare
  // EXPECT_TRUE on the result therefore checks presence, not value: a stored 0 passes.
  std::optional<std::int64_t> statistic(const std::string& key) {
    auto value = statistics_->objectForKeyedSubscript(key);
    if (!value) return std::nullopt;
    if (auto i = value->get<std::int64_t>()) return *i;
    if (auto b = value->get<bool>()) return *b ? 1 : 0;
    return -1;
  }

  LoopbackHttpServer server_{LoopbackHttpServer::Reply{404, "text/plain", "no"}};
  std::shared_ptr<BrowserSlot> slot_ = std::make_shared<BrowserSlot>();
  std::shared_ptr<DVAStatisticDictionary> statistics_;
};

TEST_F(BrowserTest, ToolbarDrivesTheRealPageAndDoneCloses) {
  auto app = std::make_shared<uikit::ViewController>();
  uikit::Window window(uikit::Rect{0, 0, 800, 600});
  window.setRootViewController(app);
  window.makeKeyAndVisible();
  // Wait for the window to be on screen before anything is presented over it or clicked in it.
  ASSERT_TRUE(waitOnMain([&] { return gtk_widget_get_mapped(app->view().widget()); }));
  DVAOpener opener;
  opener.setViewController(app);
  opener.setSlot(slot_);
  // The port, path and query are there to be dropped: the Referer check below expects the bare
  // host.
  opener.setReferringURL("https://ads.example.test:8443/creative/page.html?x=1");
  // The banner the user just clicked.
  auto banner = DVAAdView::initWithFrame({0, 0, 320, 50}, FakeAdWebView::factory());
  banner->pressLedger().recordPress(std::chrono::steady_clock::now());
  opener.setAdView(banner.get());
  // Weak, so the test does not keep the browser alive; its expiry at the end is the proof that
  // closing released it.
  std::weak_ptr<DVABrowserViewController> shown;
  std::vector<std::string> outside;
  opener.setBrowserPresenter([&](const std::shared_ptr<DVABrowserViewController>& browser, uikit::ViewController& from) {
    shown = browser;
    // The open-outside button must work even where the ad's protection would block a click.
    browser->setOutsideOpenerConfigurator([&](DVAOpener& o) {
      // Records the address and reports success, so no outside browser is started by the test.
      o.setURLLauncher([&](const std::string& url) {
        outside.push_back(url);
        return true;
      });
    });
    browser->presentFromViewControllerCompletion(&from, {});
  });
  ASSERT_TRUE(opener.openBrowserToURLSupportedOrientations(server_.baseURL() + "/one", 30));
  auto browser = shown.lock();
  ASSERT_TRUE(browser);
  DVABrowserAdView* page = browser->adView();
  ASSERT_TRUE(page);
  // Both halves are needed: before the load begins isLoading() may already be false, and once the
  // request has arrived the page may still be loading.
  ASSERT_TRUE(waitOnMain([&] { return requestsFor("/one") == 1 && !page->isLoading(); }))
      << server_.requests().size() << " " << page->isLoading() << " " << page->request();

  // Only the referring page's host goes out.
  EXPECT_EQ(server_.requests()[0].headers["referer"], "ads.example.test");
  EXPECT_TRUE(statistic("tlanding_page_load_start"));
  EXPECT_TRUE(statistic("tlanding_page_load_end"));

  GtkWidget* toolbar = browser->toolbar();
  GtkWidget* back = findByAccessibleName(toolbar, "Back");
  GtkWidget* forward = findByAccessibleName(toolbar, "Forward");
  GtkWidget* reload = findByAccessibleName(toolbar, "Reload");
  GtkWidget* outsideButton = findByAccessibleName(toolbar, "View in Browser");
  GtkWidget* done = findByAccessibleName(toolbar, "Done");
  // A lookup that fails gives null, so all are checked before use. The spinner is just looked up
  // by name here; its visibility is read through browser->spinner().
  ASSERT_TRUE(back && forward && reload && outsideButton && done && findByAccessibleName(toolbar, "Spinner"));
  EXPECT_TRUE(GTK_IS_BUTTON(back) && GTK_IS_BUTTON(forward) && GTK_IS_BUTTON(reload) && GTK_IS_BUTTON(done));
  // This is the first page, so there is no history in either direction yet.
  EXPECT_FALSE(gtk_widget_is_sensitive(back));
  EXPECT_FALSE(gtk_widget_is_sensitive(forward));
  EXPECT_TRUE(gtk_widget_get_visible(reload));
  EXPECT_FALSE(gtk_widget_get_visible(browser->spinner()));
  EXPECT_TRUE(gtk_widget_is_sensitive(outsideButton));

  // A link the user follows is counted once as a plain-http landing-page navigation.
  page->webView().evaluateJavaScript("document.getElementById('next').click()");
  // The address alone changes before the page has finished, so the wait also asks for the end of
  // the load.
  ASSERT_TRUE(waitOnMain([&] { return page->request().ends_with("/two") && !page->isLoading(); }));
  EXPECT_EQ(statistic("plpnc"), 1);
  // nullopt, not 0: the secure counter's key must not have been written at all by a plain-http
  // link.
  EXPECT_EQ(statistic("plpsnc"), std::nullopt);
  EXPECT_TRUE(gtk_widget_is_sensitive(back));

  // Screenshot of the browser window, toolbar included, as GTK draws it.
  GtkWidget* top = gtk_widget_get_toplevel(toolbar);
  // The end of the load does not mean the page is painted; give it time to reach the window before
  // drawing.
  turnMainLoop(300ms);
  const int width = gtk_widget_get_allocated_width(top), height = gtk_widget_get_allocated_height(top);
  cairo_surface_t* shot = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(shot);
  gtk_widget_draw(top, cr);
  cairo_destroy(cr);
  const std::string png = std::string(BRIMVALE_BINARY_DIR) + "/browser-screenshot.png";
  EXPECT_EQ(cairo_surface_write_to_png(shot, png.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(shot);

  // Page and toolbar share the window: the toolbar's bottom is the window's.
  GtkAllocation bar;
  gtk_widget_get_allocation(toolbar, &bar);
  // With a 44 high bar in the 600 high window, bar.y has to be 556.
  EXPECT_EQ(bar.y + bar.height, 600);
  EXPECT_EQ(bar.height, 44);
  click(back);
  ASSERT_TRUE(waitOnMain([&] { return page->request().ends_with("/one") && !page->isLoading(); }));
  EXPECT_TRUE(gtk_widget_is_sensitive(forward));
  EXPECT_EQ(statistic("plpnc"), 1);  // back and forward are not link clicks
  click(forward);
  ASSERT_TRUE(waitOnMain([&] { return page->request().ends_with("/two") && !page->isLoading(); }));

  // Going back and forward may or may not have fetched the page again, so the reload is measured
  // against the count just before it, not against a fixed number.
  const int before = requestsFor("/two");
  click(reload);
  ASSERT_TRUE(waitOnMain([&] { return requestsFor("/two") > before && !page->isLoading(); }));

  // Open outside: a user's button, so the ad's click protection does not refuse it.
  slot_->currentAd->setAutoClickProtection(foundation::Dictionary{{"enable_protection", true}});
  click(outsideButton);
  // Exactly one launch, with the page now showing rather than the one the browser was opened on.
  EXPECT_EQ(outside, std::vector<std::string>{server_.baseURL() + "/two"});
  EXPECT_EQ(statistic("pcbo"), 1);

  // Drop the test's own strong reference first; while it is held, shown cannot expire and the wait
  // below would time out.
  browser.reset();
  click(done);
  ASSERT_TRUE(waitOnMain([&] { return shown.expired(); }));
  EXPECT_EQ(app->presentedViewController(), nullptr);
}

TEST_F(BrowserTest, LoadsKeptUntilShownAndTheToolbarFollowsTheDevice) {
  std::vector<FakeAdWebView*> made;
  auto browser = std::make_shared<DVABrowserViewController>(FakeAdWebView::factory(&made));
  // Two loads are asked for before there is a web view to run them. None is made until
  // viewWillAppear, and then just the later request is carried out.
  browser->loadReferringURL("", "https://x.example/");
  browser->loadReferringURL("https://127.0.0.1/landing", "https://ads.example.test/page");
  EXPECT_TRUE(made.empty());
  browser->viewWillAppear(false);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->loads, (std::vector<FakeAdWebView::Load>{{"", "", "https://127.0.0.1/landing"}}));
  // A page view takes only a browser as its controller.
  browser->adView()->setViewController(std::make_shared<uikit::ViewController>());
  // The plain controller passed above was refused, so the page still points to its browser.
  EXPECT_EQ(browser->adView()->browserViewController(), browser);
  EXPECT_EQ(DVABrowserAdViewDelegate::browserControllerForAdView(*browser->adView()), browser);

  struct Case {
    bool phone;
    long orientation;
    double height;
  };
  // The bar is 30 high in one case, a phone in orientation 3. The same orientation on a device
  // that is not a phone keeps 44, so both conditions count.
  for (const auto& c : std::vector<Case>{{true, 1, 44}, {true, 3, 30}, {false, 3, 44}, {false, 1, 44}}) {
    testing::ScreenDevice device(320, 480, c.phone, "9.0.0", c.orientation);
    EXPECT_EQ(DVABrowserViewController::toolbarHeight(*device.device), c.height)
        << c.phone << " " << c.orientation;
  }
}

TEST_F(BrowserTest, LandingPageCountersFollowTheScheme) {
  std::vector<FakeAdWebView*> made;
  auto browser = std::make_shared<DVABrowserViewController>(FakeAdWebView::factory(&made));
  browser->setOpenerSlot(slot_);
  browser->viewWillAppear(false);
  ASSERT_EQ(made.size(), 1u);
  // Link clicks and form submissions count, by scheme: the first goes to plpsnc and the second to
  // plpnc, its upper-case scheme notwithstanding. The Other and BackForward navigations add
  // nothing, which leaves both counters at 1.
  made[0]->navigate("https://127.0.0.1/a", webkit::NavigationType::LinkClicked);
  made[0]->navigate("HTTP://127.0.0.1/b", webkit::NavigationType::FormSubmitted);
  made[0]->navigate("https://127.0.0.1/c", webkit::NavigationType::Other);
  made[0]->navigate("https://127.0.0.1/d", webkit::NavigationType::BackForward);
  EXPECT_EQ(statistic("plpsnc"), 1);
  EXPECT_EQ(statistic("plpnc"), 1);

  // The start time is kept from the first load; the end time follows every load.
  made[0]->startLoad();
  auto start = statistic("tlanding_page_load_start");
  ASSERT_TRUE(start);
  made[0]->finishLoad();
  EXPECT_TRUE(statistic("tlanding_page_load_end"));
  // A negative mark no real time would leave. If the second load did not write the end time again,
  // the -5 would still be there and fail the last check, as would a missing value through
  // value_or(-1).
  statistics_->setObjectForKey(std::int64_t(-5), "tlanding_page_load_end", false);
  made[0]->startLoad();
  made[0]->finishLoad();
  EXPECT_EQ(statistic("tlanding_page_load_start"), start);
  EXPECT_GE(statistic("tlanding_page_load_end").value_or(-1), 0);
}

}  // namespace
}  // namespace brimvale::ads
