#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/Dispatch.h"
#include "support/LoopbackHttpServer.h"
#include "support/Ports.h"
#include "webkit/AdWebContext.h"
#include "webkit/AdWebView.h"
#include "webkit/PageLoadOrder.h"
#include "webkit/ScriptInterception.h"

namespace brimvale::webkit {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::LoopbackHttpServer;

LoopbackHttpServer::Reply html(std::string body, std::chrono::milliseconds delay = 0ms) {
  return {200, "text/html", std::move(body), delay};
}

struct Decision {
  std::string url;
  NavigationType type;
  std::optional<bool> mainFrame;
  std::optional<std::string> userAgent;
};

// Refuses every "vmsg" navigation and records everything.
struct Recorder : AdWebViewDelegate {
  bool webViewShouldStartLoadWithRequestNavigationType(AdWebView&, const URLRequest& request,
                                                       NavigationType type) override {
    decisions.push_back({request.url, type, request.mainFrame, request.valueForHTTPHeaderField("user-agent")});
    return request.url.rfind("vmsg:", 0) != 0;
  }
  void webViewDidStartLoad(AdWebView&) override { ++started; }
  void webViewDidFinishLoad(AdWebView&) override { ++finished; }
  void webViewDidFailLoadWithError(AdWebView&, const NavigationError& error) override {
    failed.push_back(error);
  }
  std::vector<std::string> vmsgURLs() const {
    std::vector<std::string> urls;
    for (const auto& d : decisions) {
      if (d.url.rfind("vmsg:", 0) == 0) urls.push_back(d.url);
    }
    return urls;
  }
  std::vector<Decision> decisions;
  int started = 0, finished = 0;
  std::vector<NavigationError> failed;
};

class AdWebViewTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  void SetUp() override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 320, 240);
    view_ = AdWebView::make({0, 0, 320, 240});
    view_->setDelegate(&recorder_);
    gtk_container_add(GTK_CONTAINER(window_), view_->widget());
    gtk_widget_show_all(window_);
  }
  void TearDown() override {
    view_.reset();
    gtk_widget_destroy(window_);
  }

  JavaScriptResult evaluate(const std::string& script) {
    std::optional<JavaScriptResult> result;
    view_->evaluateJavaScript(script, [&](const JavaScriptResult& r) { result = r; });
    EXPECT_TRUE(dispatch::runMainUntil([&] { return result.has_value(); }, 10s));
    return result.value_or(JavaScriptResult{});
  }

  LoopbackHttpServer server_;
  Recorder recorder_;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<AdWebView> view_;
};

TEST_F(AdWebViewTest, RefusedNavigationsReachTheDelegateInOrderAndNeverFailTheLoad) {
  server_.on("/ad", html(R"(<!DOCTYPE html><html><body><a id="link" href="vmsg://click">x</a><script>
      function send(url) {
        var f = document.createElement('iframe');
        f.style.display = 'none';
        f.src = url;
        document.body.appendChild(f);
      }
      window.onload = function() {
        for (var i = 0; i < 3; i++) send('vmsg://event?i=' + i + '&v=a%20b');
        setTimeout(function() { document.getElementById('link').click(); }, 50);
        setTimeout(function() { location.href = 'vmsg://main'; }, 100);
        setTimeout(function() { window.open('vmsg://popup'); document.title = 'still here'; }, 150);
      };
    </script></body></html>)"));
  std::string url = server_.baseURL() + "/ad";
  view_->loadRequest(url);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder_.vmsgURLs().size() >= 6; }, 20s))
      << ::testing::PrintToString(recorder_.vmsgURLs());
  dispatch::runMainUntil([] { return false; }, 300ms);  // room for a stray failure

  ASSERT_GE(recorder_.decisions.size(), 7u);
  const Decision& first = recorder_.decisions[0];
  EXPECT_EQ(first.url, url);
  EXPECT_EQ(first.mainFrame, std::optional<bool>(true));
  ASSERT_TRUE(first.userAgent.has_value());
  EXPECT_NE(first.userAgent->find("AppleWebKit"), std::string::npos);

  // The messages and the link come in the page's order. The page's own navigation and its new
  // window are decided by two parts of the engine, which on a busy machine may answer either way
  // round, 50 ms apart as the page asked them.
  auto urls = recorder_.vmsgURLs();
  ASSERT_EQ(urls.size(), 6u) << ::testing::PrintToString(urls);
  EXPECT_EQ(std::vector<std::string>(urls.begin(), urls.begin() + 4),
            (std::vector<std::string>{"vmsg://event?i=0&v=a%20b", "vmsg://event?i=1&v=a%20b",
                                      "vmsg://event?i=2&v=a%20b", "vmsg://click"}));
  std::sort(urls.begin() + 4, urls.end());
  EXPECT_EQ(std::vector<std::string>(urls.begin() + 4, urls.end()),
            (std::vector<std::string>{"vmsg://main", "vmsg://popup"}));
  for (const auto& d : recorder_.decisions) {
    if (d.url.rfind("vmsg://event", 0) == 0 || d.url == "vmsg://main") {
      EXPECT_EQ(d.type, NavigationType::Other) << d.url;
      EXPECT_NE(d.mainFrame, std::optional<bool>(true)) << d.url;  // the page's own navigations
      EXPECT_FALSE(d.userAgent.has_value()) << d.url;
    }
    if (d.url == "vmsg://click") {
      EXPECT_EQ(d.type, NavigationType::LinkClicked);
    }
    if (d.url == "vmsg://popup") {
      EXPECT_EQ(d.mainFrame, std::optional<bool>(false));
    }
  }
  EXPECT_TRUE(recorder_.failed.empty()) << recorder_.failed[0].message;
  EXPECT_EQ(recorder_.started, 1);
  EXPECT_EQ(recorder_.finished, 1);
  // Refused, so the page was not replaced.
  EXPECT_EQ(view_->requestURL(), url);
  EXPECT_EQ(view_->stringByEvaluatingJavaScriptFromString("document.title"), "still here");
}

TEST_F(AdWebViewTest, AViewThatMayNotScrollKeepsTheWheelFromItsPage) {
  // The page counts the wheel events that reach it, and says when it has drawn a frame after its
  // load: only then does the engine know what there is to scroll.
  view_->loadHTMLString(R"(<!DOCTYPE html><html><body style='margin:0'><div style='height:5000px'></div><script>
      var wheels = 0, drawn = false;
      addEventListener('wheel', function() { wheels++; }, {passive: true});
      addEventListener('load', function() {
        requestAnimationFrame(function() { requestAnimationFrame(function() { drawn = true; }); });
      });
    </script></body></html>)",
                        server_.baseURL() + "/");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder_.finished == 1; }, 60s));
  auto wheel = [&] {
    GdkEvent* event = gdk_event_new(GDK_SCROLL);
    event->scroll.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view_->widget())));
    event->scroll.x = 100;
    event->scroll.y = 100;
    event->scroll.direction = GDK_SCROLL_DOWN;
    event->scroll.time = GDK_CURRENT_TIME;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    bool handled = gtk_widget_event(view_->widget(), event);
    gdk_event_free(event);
    return handled;
  };
  auto page = [&](const char* script) { return evaluate(script).value; };
  ASSERT_TRUE(dispatch::runMainUntil(
      [&] { return page("drawn && innerHeight > 0 && document.documentElement.scrollHeight > innerHeight") == "true"; }, 60s))
      << "laid out at " << page("innerWidth + 'x' + innerHeight");

  // Connected after the view's own handler, this one sees the wheel events that go on to the
  // engine's handler: the events the page will get.
  auto* passedOn = new int(0);
  g_signal_connect_data(
      view_->widget(), "scroll-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer count) -> gboolean {
        ++*static_cast<int*>(count);
        return FALSE;
      }),
      passedOn, +[](gpointer count, GClosure*) { delete static_cast<int*>(count); }, GConnectFlags{});

  EXPECT_TRUE(view_->isScrollEnabled()) << "views scroll unless told otherwise";
  view_->setScrollEnabled(false);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(wheel()) << "the wheel is taken";
  EXPECT_EQ(*passedOn, 0) << "the wheel is taken before the engine sees it";
  EXPECT_EQ(page("wheels + ',' + scrollY"), "0,0");

  // The same wheel reaches the page and scrolls it once the view may scroll.
  view_->setScrollEnabled(true);
  wheel();
  EXPECT_EQ(*passedOn, 1);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return page("wheels") != "0"; }, 60s)) << "the wheel never reached the page";
  EXPECT_EQ(page("wheels"), "1");
  EXPECT_TRUE(dispatch::runMainUntil([&] { return page("scrollY") != "0"; }, 60s));
}

TEST_F(AdWebViewTest, HTMLWithAnHttpBaseLoadsRelativeResourcesAndRunsScripts) {
  server_.on("/img/logo.svg", {200, "image/svg+xml",
                               R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>)"});
  std::string base = server_.baseURL() + "/img/";
  view_->setOpaque(false);
  EXPECT_FALSE(view_->isOpaque());
  view_->loadHTMLString(R"(<html><body><img id="logo" src="logo.svg"
      onload="document.title = 'loaded ' + this.naturalWidth"><p>hello</p></body></html>)",
                        base);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder_.finished == 1; }, 20s));
  EXPECT_EQ(view_->requestURL(), base);
  EXPECT_FALSE(view_->isLoading());

  bool fetched = false;
  for (const auto& r : server_.requests()) fetched = fetched || r.path == "/img/logo.svg";
  EXPECT_TRUE(fetched);

  struct Case {
    const char* script;
    bool ok;
    const char* value;
  };
  for (const Case& c : std::vector<Case>{{"document.baseURI", true, nullptr},
                                         {"document.title", true, "loaded 4"},
                                         {"1 + 2", true, "3"},
                                         {"undefined", true, ""},
                                         {"document.querySelector('p').textContent", true, "hello"},
                                         {"throw new Error('boom')", false, nullptr}}) {
    JavaScriptResult r = evaluate(c.script);
    EXPECT_EQ(r.ok, c.ok) << c.script;
    if (c.value) {
      EXPECT_EQ(r.value, c.value) << c.script;
    }
    if (!c.ok) {
      EXPECT_NE(r.error.find("boom"), std::string::npos) << r.error;
    }
  }
  EXPECT_EQ(evaluate("document.baseURI").value, base);
  EXPECT_EQ(view_->stringByEvaluatingJavaScriptFromString("document.body.innerHTML.length > 0"), "true");
  EXPECT_EQ(view_->stringByEvaluatingJavaScriptFromString("throw 1"), "");

  std::optional<std::string> png;
  std::string why = "pending";
  view_->snapshotPNG([&](std::optional<std::string> p, const std::string& e) {
    png = std::move(p);
    why = e;
  });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return why != "pending"; }, 10s));
  ASSERT_TRUE(png.has_value()) << why;
  EXPECT_EQ(png->substr(0, 4), "\x89PNG");
}

// Two pages at one address ask for "mraid.js", one after the other: each request names the web
// view whose page made it, which the address alone cannot tell, and the second is asked of the app
// again rather than answered from what the first got.
TEST_F(AdWebViewTest, AScriptRequestNamesThePageThatMadeIt) {
  auto second = AdWebView::make({0, 0, 320, 50});
  std::vector<InterceptedScriptRequest> seen;
  setInterceptedScriptHandler([&](const InterceptedScriptRequest& request, std::shared_ptr<InterceptedScriptReply> reply) {
    seen.push_back(request);
    reply->respond("document.title = 'served " + std::to_string(seen.size()) + "';", "application/javascript");
  });
  const std::string base = server_.baseURL() + "/ad/";
  const char* page = R"(<html><head><script src="mraid.js"></script></head><body>ad</body></html>)";
  auto titleOf = [](AdWebView& view) { return view.stringByEvaluatingJavaScriptFromString("document.title"); };
  view_->loadHTMLString(page, base);
  bool first = dispatch::runMainUntil([&] { return titleOf(*view_) == "served 1"; }, 20s);
  second->loadHTMLString(page, base);
  bool both = first && dispatch::runMainUntil([&] { return titleOf(*second) == "served 2"; }, 20s);
  setInterceptedScriptHandler({});
  ASSERT_TRUE(both) << seen.size() << " requests; titles \"" << titleOf(*view_) << "\" and \"" << titleOf(*second) << "\"";
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(view_->pageID(), 0u);
  EXPECT_NE(view_->pageID(), second->pageID());
  EXPECT_EQ(seen[0].pageID, view_->pageID());
  EXPECT_EQ(seen[1].pageID, second->pageID());
  for (const auto& request : seen) {
    EXPECT_EQ(request.url, base + "mraid.js");
    EXPECT_EQ(request.referer, base);
  }
  // Nothing reached the server: the app answered both.
  for (const auto& r : server_.requests()) EXPECT_NE(r.path, "/ad/mraid.js");
}

TEST_F(AdWebViewTest, FailedAndStoppedLoadsCarryTheirURL) {
  std::string closed = "http://127.0.0.1:" + std::to_string(brimvale::testing::closedLoopbackPort()) + "/";
  view_->loadRequest(closed);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !recorder_.failed.empty(); }, 20s));
  EXPECT_EQ(recorder_.failed[0].url, closed);
  EXPECT_FALSE(recorder_.failed[0].cancelled);
  EXPECT_FALSE(recorder_.failed[0].message.empty());

  server_.on("/slow", html("<p>late</p>", 3s));
  std::string slow = server_.baseURL() + "/slow";
  view_->loadRequest(slow);
  int startedBefore = recorder_.started;
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder_.started > startedBefore; }, 10s));
  view_->stopLoading();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder_.failed.size() == 2; }, 10s));
  EXPECT_EQ(recorder_.failed[1].url, slow);
  EXPECT_TRUE(recorder_.failed[1].cancelled);
  EXPECT_EQ(recorder_.finished, 0);
}

// A status read while a new load is on its way is never the page that load replaces.
TEST_F(AdWebViewTest, TheStatusIsThePageOfTheLoadAskedForOnceItCommits) {
  server_.on("/broken", {500, "text/html", "<p>broken</p>"});
  server_.on("/next", html("<p>next</p>", 2s));
  view_->loadRequest(server_.baseURL() + "/broken");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder_.finished == 1; }, 20s));
  EXPECT_EQ(view_->mainFrameStatusCode(), 500);
  view_->loadRequest(server_.baseURL() + "/next");
  EXPECT_EQ(view_->mainFrameStatusCode(), 0) << "the broken page is still shown, but no longer the one asked for";
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder_.started == 2; }, 20s));
  EXPECT_EQ(view_->mainFrameStatusCode(), 0);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder_.finished == 2; }, 20s));
  EXPECT_EQ(view_->mainFrameStatusCode(), 200);
}

TEST_F(AdWebViewTest, ASynchronousEvaluationOfAPageThatNeverAnswersIsBounded) {
  view_->loadHTMLString("<p>x</p>", server_.baseURL() + "/");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder_.finished == 1; }, 20s));
  // Returns (empty) instead of waiting for ever; the pending callback outlives the call.
  EXPECT_EQ(view_->stringByEvaluatingJavaScriptFromString("while (true) {}"), "");
  webkit_web_view_terminate_web_process(view_->native());  // the page never stops on its own
}

// What a page's script gives back is the page's choice: the reply carries a few KiB of it at most,
// cut where a character starts, and nothing at all when nobody asked for the result (the page's
// own conversion to text is not even run then).
TEST_F(AdWebViewTest, AScriptsResultIsBoundedAndNotMadeWhenNotWanted) {
  view_->loadHTMLString("<p>x</p>", server_.baseURL() + "/");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder_.finished == 1; }, 20s));
  struct Case {
    const char* script;
    std::string prefix;  // of what comes back
  } cases[] = {
      {"'ab'.repeat(1 << 20)", "abababab"},
      {"'\u00e9'.repeat(1 << 20)", "\u00e9\u00e9"},  // two bytes each: a cut never splits one
      {"throw new Error('x'.repeat(1 << 20))", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const JavaScriptResult result = evaluate(c.script);
    const std::string& text = result.ok ? result.value : result.error;
    EXPECT_GT(text.size(), kMaxEvaluationReplyBytes / 2);
    EXPECT_LE(text.size(), kMaxEvaluationReplyBytes);
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u);
    EXPECT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr));
  }
  EXPECT_EQ(evaluate("'short'").value, "short");

  view_->evaluateJavaScript("({ toString: function() { window.converted = true; return 'x'.repeat(1 << 20); } })");
  EXPECT_EQ(evaluate("String(window.converted)").value, "undefined");
  view_->evaluateJavaScript("({ toString: function() { window.converted = true; return 'x'; } })",
                            [](const JavaScriptResult&) {});
  EXPECT_EQ(evaluate("String(window.converted)").value, "true") << "a completion asks for the result";
}

// A synchronous evaluation turns the main loop while it waits; what runs meanwhile (here a block
// queued before the call, as a page's message would be) may not start a second wait on the same
// view: that one answers "" at once, instead of nesting another loop on the main thread's stack.
// Another view still evaluates.
TEST_F(AdWebViewTest, OnlyOneSynchronousEvaluationWaitsPerView) {
  // What comes back is decided by the refusal alone, not by how fast this machine answers.
  detail::setSynchronousEvaluationTimeout(60s);
  struct Restore {
    ~Restore() { detail::setSynchronousEvaluationTimeout({}); }
  } restore;
  auto other = AdWebView::make({0, 0, 10, 10});
  Recorder otherRecorder;
  other->setDelegate(&otherRecorder);
  view_->loadHTMLString("<title>outer</title>", server_.baseURL() + "/");
  other->loadHTMLString("<title>other</title>", server_.baseURL() + "/");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder_.finished == 1 && otherRecorder.finished == 1; }, 20s));

  // The outer page answers only after a request the server holds until the queued block lets it
  // go: the block surely runs while the outer call waits. A second wait, were it let nest, would
  // get the page's answer.
  server_.on("/busy", {200, "text/plain", "", 0ms, {}, false, true});
  std::optional<std::string> inner, beside;
  dispatch::main().async([&] {
    server_.release("/busy");
    inner = view_->stringByEvaluatingJavaScriptFromString("'inner'");
    beside = other->stringByEvaluatingJavaScriptFromString("document.title");
  });
  const std::string outer = view_->stringByEvaluatingJavaScriptFromString(
      "var r = new XMLHttpRequest(); r.open('GET', '/busy', false); r.send(); document.title");
  ASSERT_TRUE(beside.has_value());
  EXPECT_EQ(outer, "outer");
  EXPECT_EQ(inner, "") << "a second wait on a view that already waits is refused";
  EXPECT_EQ(beside, "other");
  // Once the first wait is over the view evaluates synchronously again.
  EXPECT_EQ(view_->stringByEvaluatingJavaScriptFromString("'again'"), "again");
}

// A page stuck in an endless loop holds every ad page of its process: once the process has not
// answered for the bound, it is ended with a line, and each view whose page it ran fails its load
// (the page given as HTML is not shown again: it may be the stuck one). The views load again after.
TEST_F(AdWebViewTest, AnAdWebProcessThatStopsAnsweringIsEndedAndItsViewsFail) {
  std::vector<std::string> lines;
  setAdPageRefusalLog([&](const std::string& line) { lines.push_back(line); });
  detail::setUnansweringProcessBound(1500ms);
  struct Restore {
    ~Restore() {
      detail::setUnansweringProcessBound({});
      setAdPageRefusalLog({});
    }
  } restore;
  server_.on("/page", html("<p>from the host</p>"));
  view_->loadHTMLString("<p>given as HTML</p>", server_.baseURL() + "/");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder_.finished == 1; }, 20s));
  Recorder urlRecorder;
  auto urlView = AdWebView::make({0, 0, 320, 50});
  urlView->setDelegate(&urlRecorder);
  urlView->loadRequest(server_.baseURL() + "/page");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return urlRecorder.finished == 1; }, 20s));
  // Answering pages are left alone for several bounds.
  dispatch::runMainUntil([] { return false; }, 4s);
  EXPECT_TRUE(recorder_.failed.empty());
  EXPECT_TRUE(urlRecorder.failed.empty());
  EXPECT_TRUE(lines.empty());

  view_->evaluateJavaScript("setTimeout(function() { for (;;) {} }, 0)");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !recorder_.failed.empty() && !urlRecorder.failed.empty(); }, 30s))
      << "failed: HTML " << recorder_.failed.size() << ", address " << urlRecorder.failed.size();
  for (const auto* failed : {&recorder_.failed, &urlRecorder.failed}) {
    EXPECT_EQ(failed->size(), 1u);
    EXPECT_NE(failed->front().message.find("stopped answering"), std::string::npos) << failed->front().message;
  }
  EXPECT_TRUE(view_->webProcessEnded());
  EXPECT_TRUE(urlView->webProcessEnded());
  dispatch::runMainUntil([] { return false; }, 500ms);
  EXPECT_EQ(recorder_.finished, 1) << "the HTML is not shown again";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Ended the web process of ad pages"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("had not answered for 1500 ms"), std::string::npos) << lines[0];

  view_->loadHTMLString("<title>again</title>", server_.baseURL() + "/");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder_.finished == 2; }, 20s));
  EXPECT_EQ(evaluate("document.title").value, "again");
}

// The app's own wait on the main thread, longer than the bound, is no silence of the page's: a ping
// left unanswered as it began (the page busy for a moment) is answered once the main loop runs
// again, and nothing is ended.
TEST_F(AdWebViewTest, AMainLoopBlockedLongerThanTheBoundEndsNoAnsweringPage) {
  std::vector<std::string> lines;
  setAdPageRefusalLog([&](const std::string& line) { lines.push_back(line); });
  detail::setUnansweringProcessBound(4000ms);
  struct Restore {
    ~Restore() {
      detail::setUnansweringProcessBound({});
      setAdPageRefusalLog({});
    }
  } restore;
  server_.on("/busy", {200, "text/plain", "", 0ms, {}, false, true});
  view_->loadHTMLString("<title>busy</title>", server_.baseURL() + "/");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder_.finished == 1; }, 20s));
  // The page is busy (on a request the server holds) past a tick of the watch, which so sends a
  // ping; the page is let go as the main thread begins to wait two and a half bounds, and so
  // answers while nothing on this side can hear it.
  view_->evaluateJavaScript("var r = new XMLHttpRequest(); r.open('GET', '/busy', false); r.send();");
  dispatch::runMainUntil([] { return false; }, 1200ms);
  server_.release("/busy");
  std::this_thread::sleep_for(10s);
  dispatch::runMainUntil([] { return false; }, 2s);
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_TRUE(recorder_.failed.empty());
  EXPECT_FALSE(view_->webProcessEnded());
  EXPECT_EQ(evaluate("document.title").value, "busy");
}

// The game's own view: hears when its web process ends.
struct GameViewWatcher : NavigationDelegate {
  void didFinishNavigation(WebView&) override { ++finished; }
  void webContentProcessDidTerminate(WebView&, WebProcessTermination) override { ++terminated; }
  int finished = 0, terminated = 0;
};

// Ad views share one web process and the game's view does not: ending one ad view's process
// ends every ad page and leaves the game alone. A page the app gave as HTML comes back; a page
// loaded from an address fails as a failed load would, and loads again afterwards; a view made
// afterwards works.
TEST_F(AdWebViewTest, AdViewsShareOneWebProcessThatCanEndWithoutTouchingTheGame) {
  server_.on("/page", html("<p id='p'>from the host</p>"));
  server_.on("/game", html("<p id='g'>game</p>"));
  std::string page = server_.baseURL() + "/page";

  // The ad pages' web process and network process start with the first ad page, which is waited
  // for first. Two first loads sent while both processes were still starting have had, on a
  // loaded machine, the network process take the second page's request for an invalid message
  // and have the shared process ended; the engine then dropped the hidden view's load without a
  // word and fetched the base address in place of the HTML.
  view_->loadHTMLString("<p id='p'>given as HTML</p>", server_.baseURL() + "/");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder_.finished == 1 || !recorder_.failed.empty(); }, 60s));
  ASSERT_TRUE(recorder_.failed.empty()) << recorder_.failed[0].message;
  Recorder urlRecorder;
  auto urlView = AdWebView::make({0, 0, 320, 50});
  urlView->setDelegate(&urlRecorder);
  urlView->loadRequest(page);
  GameViewWatcher game;
  WebView gameView({0, 0, 320, 240}, WebViewConfiguration{});
  gameView.setNavigationDelegate(&game);
  gameView.loadRequest(server_.baseURL() + "/game");
  // For the failure message.
  auto addressesAsked = [&] {
    std::string urls;
    for (const auto& d : urlRecorder.decisions) urls += d.url + " ";
    return urls;
  };
  auto requestsTheHostGot = [&] {
    std::string requests;
    for (const auto& r : server_.requests()) {
      auto site = r.headers.find("sec-fetch-site");
      requests += r.path + " (" + (site == r.headers.end() ? "-" : site->second) + ") ";
    }
    return requests;
  };
  ASSERT_TRUE(dispatch::runMainUntil(
      [&] { return recorder_.finished == 1 && urlRecorder.finished == 1 && game.finished == 1; }, 60s))
      << "started: HTML " << recorder_.started << ", address " << urlRecorder.started << "; finished: HTML "
      << recorder_.finished << ", address " << urlRecorder.finished << ", game " << game.finished
      << "; failed: HTML " << recorder_.failed.size() << ", address " << urlRecorder.failed.size()
      << "; address view's process ended: " << urlView->webProcessEnded()
      << ", still loading: " << webkit_web_view_is_loading(urlView->native())
      << ", progress: " << webkit_web_view_get_estimated_load_progress(urlView->native())
      << ", decisions: " << addressesAsked() << "at: " << urlView->requestURL()
      << "; HTML view at: " << view_->requestURL()
      << ", showing: " << view_->stringByEvaluatingJavaScriptFromString("document.body ? document.body.innerText : ''")
      << "; requests the host got: " << requestsTheHostGot();

  webkit_web_view_terminate_web_process(urlView->native());

  // The page given as HTML loads again, in a new process.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder_.finished == 2; }, 20s));
  EXPECT_TRUE(recorder_.failed.empty());
  EXPECT_FALSE(view_->webProcessEnded());
  EXPECT_EQ(evaluate("document.getElementById('p').textContent").value, "given as HTML");
  // The page loaded from an address failed, with that address.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !urlRecorder.failed.empty(); }, 20s));
  EXPECT_EQ(urlRecorder.failed[0].url, page);
  EXPECT_FALSE(urlRecorder.failed[0].cancelled);
  EXPECT_NE(urlRecorder.failed[0].message.find("terminated_by_api"), std::string::npos) << urlRecorder.failed[0].message;
  EXPECT_TRUE(urlView->webProcessEnded());
  EXPECT_EQ(urlRecorder.finished, 1);
  // The game's page never noticed.
  EXPECT_EQ(game.terminated, 0);
  std::optional<std::string> text;
  webkit_web_view_evaluate_javascript(
      gameView.native(), "document.getElementById('g').textContent", -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
          char* s = jsc_value_to_string(v);
          *static_cast<std::optional<std::string>*>(data) = s;
          g_free(s);
          g_object_unref(v);
        }
      },
      &text);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return text.has_value(); }, 10s));
  EXPECT_EQ(*text, "game");

  // Both the failed view and a new one load again.
  urlView->loadRequest(page);
  Recorder freshRecorder;
  auto fresh = AdWebView::make({0, 0, 320, 50});
  fresh->setDelegate(&freshRecorder);
  fresh->loadRequest(page);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return urlRecorder.finished == 2 && freshRecorder.finished == 1; }, 20s));
  EXPECT_FALSE(urlView->webProcessEnded());
  EXPECT_EQ(fresh->stringByEvaluatingJavaScriptFromString("document.getElementById('p').textContent"),
            "from the host");
}

// Notes whether the game's first page had arrived when the ad page started loading.
struct StartWatcher : AdWebViewDelegate {
  explicit StartWatcher(const GameViewWatcher& g) : game(g) {}
  void webViewDidStartLoad(AdWebView&) override {
    if (!gameFinishedAtStart) gameFinishedAtStart = game.finished > 0;
  }
  void webViewDidFinishLoad(AdWebView&) override { ++finished; }
  const GameViewWatcher& game;
  std::optional<bool> gameFinishedAtStart;
  int finished = 0;
};

// While the game view's first page loads, ad pages wait for it, but never longer than a bound: a
// game page that does not come does not hold the ads back. Afterwards ad pages load at once.
TEST_F(AdWebViewTest, AdPagesWaitForTheGamesFirstPageABoundedWhile) {
  struct Case {
    const char* name;
    bool gameLoads;  // else the game view never gets a page
    std::chrono::milliseconds bound;
    bool adStartsAfterTheGame;
  };
  server_.on("/game", html("<p>game</p>"));
  for (const Case& c : {Case{"the game's page first", true, 10min, true},
                        Case{"no game page: the bound", false, 300ms, false}}) {
    SCOPED_TRACE(c.name);
    detail::resetPageLoadOrderForTesting(c.bound);
    GameViewWatcher game;
    auto gameView = std::make_unique<WebView>(uikit::Rect{0, 0, 320, 240}, WebViewConfiguration{});
    gameView->setNavigationDelegate(&game);
    if (c.gameLoads) gameView->loadRequest(server_.baseURL() + "/game");
    StartWatcher ad(game);
    auto adView = AdWebView::make({0, 0, 320, 50});
    adView->setDelegate(&ad);
    adView->loadHTMLString("<p>ad</p>", server_.baseURL() + "/");
    EXPECT_FALSE(adView->isLoading()) << "held";
    ASSERT_TRUE(dispatch::runMainUntil([&] { return ad.finished == 1; }, 60s));
    ASSERT_TRUE(ad.gameFinishedAtStart.has_value());
    EXPECT_EQ(*ad.gameFinishedAtStart, c.adStartsAfterTheGame);
    EXPECT_EQ(game.finished, c.gameLoads ? 1 : 0);
    adView->loadHTMLString("<p>again</p>", server_.baseURL() + "/");
    EXPECT_TRUE(adView->isLoading()) << "started at once";
    ASSERT_TRUE(dispatch::runMainUntil([&] { return ad.finished == 2; }, 30s));
  }
}

// The ads' web process has a memory ceiling and the game's has not. An ad page that takes more than
// the ceiling ends its process, with one line, and every ad view whose page it ran fails (the page
// given as HTML is not shown again: it may be the one that grew); a game page that takes as much
// runs on. The views load again afterwards, in a new process. The ceiling is set before the ad
// pages' context is made, so this test needs a program of its own (as ctest runs it).
TEST(AdWebProcessCeilingTest, AnAdPagePastTheCeilingEndsItsProcessWhileTheGamesPageHasNoCeiling) {
  constexpr unsigned kCeiling = 192;
  if (!detail::setAdWebProcessMemoryCeilingMiB(kCeiling)) {
    GTEST_SKIP() << "an earlier test of this program made the ad pages' context: run this test on its own";
  }
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  std::vector<std::string> lines;
  setAdPageRefusalLog([&](const std::string& line) { lines.push_back(line); });
  struct Restore {
    ~Restore() { setAdPageRefusalLog({}); }
  } restore;
  LoopbackHttpServer server;
  server.on("/page", html("<p>from the host</p>"));
  server.on("/game", html("<p>game</p>"));
  const std::string base = server.baseURL() + "/";
  // Fills 32 MiB more every tenth of a second, up to `most` MiB: what a page keeps, the engine
  // cannot free.
  auto grow = [](int most) {
    return "window.kept = []; (function more() { var b = new Uint8Array(32 << 20); b.fill(1); kept.push(b);"
           " if (kept.length * 32 < " +
           std::to_string(most) + ") setTimeout(more, 100); })();";
  };

  Recorder htmlRecorder, urlRecorder;
  auto htmlView = AdWebView::make({0, 0, 320, 50});
  htmlView->setDelegate(&htmlRecorder);
  htmlView->loadHTMLString("<p>given as HTML</p>", base);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return htmlRecorder.finished == 1; }, 60s));
  auto urlView = AdWebView::make({0, 0, 320, 50});
  urlView->setDelegate(&urlRecorder);
  urlView->loadRequest(server.baseURL() + "/page");
  GameViewWatcher game;
  WebView gameView({0, 0, 320, 240}, WebViewConfiguration{});
  gameView.setNavigationDelegate(&game);
  gameView.loadRequest(server.baseURL() + "/game");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return urlRecorder.finished == 1 && game.finished == 1; }, 60s));
  auto gameSays = [&](const char* script) {
    std::optional<std::string> text;
    webkit_web_view_evaluate_javascript(
        gameView.native(), script, -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          char* s = v ? jsc_value_to_string(v) : nullptr;
          *static_cast<std::optional<std::string>*>(data) = s ? s : "(failed)";
          g_free(s);
          if (v) g_object_unref(v);
        },
        &text);
    EXPECT_TRUE(dispatch::runMainUntil([&] { return text.has_value(); }, 20s));
    return text.value_or("");
  };

  // The game's page keeps twice the ceiling over several of the engine's measurements.
  gameSays(grow(2 * kCeiling).c_str());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return gameSays("kept.length") == std::to_string(2 * kCeiling / 32); }, 30s));
  dispatch::runMainUntil([] { return false; }, 4 * kAdWebProcessMemoryPoll);
  EXPECT_EQ(game.terminated, 0);
  EXPECT_TRUE(htmlRecorder.failed.empty() && urlRecorder.failed.empty() && lines.empty());

  // An ad page that does the same ends the ads' process.
  htmlView->evaluateJavaScript(grow(4 * kCeiling));
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !htmlRecorder.failed.empty() && !urlRecorder.failed.empty(); }, 60s))
      << "failed: HTML " << htmlRecorder.failed.size() << ", address " << urlRecorder.failed.size();
  for (const auto* failed : {&htmlRecorder.failed, &urlRecorder.failed}) {
    EXPECT_EQ(failed->size(), 1u);
    EXPECT_NE(failed->front().message.find("exceeded_memory_limit"), std::string::npos) << failed->front().message;
  }
  EXPECT_TRUE(htmlView->webProcessEnded());
  EXPECT_TRUE(urlView->webProcessEnded());
  dispatch::runMainUntil([] { return false; }, 500ms);
  EXPECT_EQ(htmlRecorder.finished, 1) << "the HTML is not shown again";
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("the ad's web process"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("passed its memory ceiling of 192 MiB"), std::string::npos) << lines[0];
  EXPECT_EQ(game.terminated, 0);
  EXPECT_EQ(gameSays("kept.length"), std::to_string(2 * kCeiling / 32)) << "the game's page kept all it had";

  // The views load again, in a new process.
  htmlView->loadHTMLString("<title>again</title>", base);
  urlView->loadRequest(server.baseURL() + "/page");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return htmlRecorder.finished == 2 && urlRecorder.finished == 2; }, 60s));
  EXPECT_EQ(htmlView->stringByEvaluatingJavaScriptFromString("document.title"), "again");
  EXPECT_FALSE(urlView->webProcessEnded());
}

}  // namespace
}  // namespace brimvale::webkit
