/*
 * Runs a real web view in a GTK window and checks what it reports through script message handlers
 * and a navigation delegate. A test registers its handlers on the configuration, builds the view
 * from it, sets the delegate, puts the view in the fixture's window and only then loads a URL. The
 * callbacks append to locals of the test, and the main loop runs until those locals satisfy a
 * condition or a time limit passes. The frame test alone needs no window and no load.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "network/RestrictedPorts.h"
#include "support/Files.h"
#include "support/LoopbackHttpServer.h"
#include "support/Ports.h"
#include "webkit/WebView.h"

namespace brimvale::webkit {
namespace {

using foundation::Value;
using namespace std::chrono_literals;

class WebViewTest : public ::testing::Test {
protected:
  // gtk_init_check returns false when there is no display, where gtk_init would end the process,
  // so the cause shows up as a test failure.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  void SetUp() override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 320, 240);
  }
  void TearDown() override {
    // The views are locals of the test bodies, so they are already gone when the window is
    // destroyed here.
    gtk_widget_destroy(window_);
  }

  // Writes the script into index.html and returns its file URL. The stream is a temporary, so the
  // file is flushed and closed before the URL is used. A second call in the same test replaces the
  // first page, and a script containing a closing script tag would end early.
  std::string page(const std::string& script) {
    auto file = dir_.path() / "index.html";
    std::ofstream(file) << "<!DOCTYPE html><html><body><script>" << script << "</script></body></html>";
    return "file://" + file.string();
  }

  // Puts the view in a shown window, as the app does.
  void show(WebView& view) {
    gtk_container_add(GTK_CONTAINER(window_), view.widget());
    gtk_widget_show_all(window_);
  }

  brimvale::testing::TempDir dir_{"brimvale-webview"};
  GtkWidget* window_ = nullptr;
};

// Keeps what the delegate is told, in order of arrival. The lists grow across loads until a test
// resets them, so counts are totals and not per load.
struct Recorder : NavigationDelegate {
  // The URL is read from the view during the callback, so it can differ from the one requested, as
  // with "about:blank".
  void didCommitNavigation(WebView& view) override { committed.push_back(view.url()); }
  void didFinishNavigation(WebView& view) override { finished.push_back(view.url()); }
  void didFailNavigation(WebView&, const NavigationError& error) override { failed.push_back(error); }
  void webContentProcessDidTerminate(WebView&, WebProcessTermination reason) override {
    terminated.push_back(describe(reason));
  }
  void webContentProcessDidStart(WebView&, int pid) override { processes.push_back(pid); }
  std::vector<std::string> committed, finished, terminated;
  std::vector<NavigationError> failed;
  std::vector<int> processes;
};

TEST_F(WebViewTest, ScriptMessagesArriveInOrderWithTheirBodies) {
  WebViewConfiguration configuration;
  std::vector<ScriptMessage> got;
  for (const char* name : {"alpha", "beta"}) {
    ASSERT_TRUE(configuration.userContentController->addScriptMessageHandler(
        [&](const ScriptMessage& m) { got.push_back(m); }, name));
  }
  // Registering "alpha" again must return false and leave the first handler in place; the messages
  // checked below still reach that one.
  EXPECT_FALSE(configuration.userContentController->addScriptMessageHandler(
      [&](const ScriptMessage&) { ADD_FAILURE() << "a second handler for a name is refused"; },
      "alpha"));
  EXPECT_EQ(configuration.userContentController->handlerNames(),
            (std::vector<std::string>{"alpha", "beta"}));

  WebView view({0, 0, 320, 240}, configuration);
  show(view);
  // Five posts go to registered names. The guard on gamma matters: without a handler the property
  // is undefined, and calling through it would throw and stop the two posts after it.
  view.loadRequest(page(R"(
      var h = window.webkit.messageHandlers;
      h.alpha.postMessage(1200);
      h.beta.postMessage("text");
      h.alpha.postMessage({title: "t", n: 2.5, list: [true, null]});
      if (h.gamma) h.gamma.postMessage("unregistered");
      h.beta.postMessage(null);
      h.alpha.postMessage(-7);
  )"));
  // The assertion also protects the indexing of got[0] to got[4] below.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return got.size() >= 5; }, 20s));

  std::vector<std::string> names;
  for (const auto& m : got) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "alpha", "beta", "alpha"}));
  // JavaScript has a single number type, so the bodies show the conversion: 1200 and -7 arrive as
  // integers, 2.5 as a floating-point value.
  EXPECT_EQ(got[0].body, Value(std::int64_t{1200}));
  EXPECT_EQ(got[1].body, Value("text"));
  EXPECT_EQ(got[2].body, Value(foundation::Dictionary{
                             {"title", Value("t")},
                             {"n", Value(2.5)},
                             {"list", Value(foundation::Array{Value(true), Value()})}}));
  // Posting null still delivers a message, with a null body.
  EXPECT_TRUE(got[3].body.isNull());
  EXPECT_EQ(got[4].body, Value(std::int64_t{-7}));
  EXPECT_EQ(got[0].description(), R"(<ScriptMessage name="alpha" body=1200>)");
}

TEST_F(WebViewTest, NavigationDelegateHearsFinishedAndFailedLoads) {
  Recorder recorder;
  WebView view({0, 0, 320, 240}, WebViewConfiguration{});
  view.setNavigationDelegate(&recorder);
  show(view);
  std::string url = page("document.title = 'ok';");
  view.loadRequest(url);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !recorder.finished.empty(); }, 20s));
  EXPECT_EQ(recorder.finished, (std::vector<std::string>{url}));
  EXPECT_TRUE(recorder.failed.empty());

  // A loopback port with nothing listening: the load fails and is not reported as finished.
  std::string closed = "http://127.0.0.1:" + std::to_string(brimvale::testing::closedLoopbackPort()) + "/";
  view.loadRequest(closed);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !recorder.failed.empty(); }, 20s));
  // The condition never holds, so events are dispatched for the whole 300 ms. The finished count
  // must stay at 1, left from the first load.
  dispatch::runMainUntil([] { return false; }, 300ms);  // let a stray "finished" show up
  EXPECT_EQ(recorder.finished.size(), 1u);
  ASSERT_EQ(recorder.failed.size(), 1u);
  EXPECT_EQ(recorder.failed[0].url, closed);
  EXPECT_FALSE(recorder.failed[0].message.empty());
  EXPECT_FALSE(recorder.failed[0].cancelled);
  EXPECT_TRUE(recorder.terminated.empty());
}

// The engine refuses some ports outright: the view then commits and finishes "about:blank" and
// reports no failure. Every refused port of the app's range is in the list, and its neighbours
// outside the list are loaded (and fail when nothing listens there).
TEST_F(WebViewTest, RestrictedPortsLeaveTheViewBlankWithoutAFailure) {
  Recorder recorder;
  WebView view({0, 0, 320, 240}, WebViewConfiguration{});
  view.setNavigationDelegate(&recorder);
  show(view);
  int restricted = 0;
  for (int port = 1024; port <= 9999; ++port) {
    if (!network::isRestrictedPort(static_cast<std::uint16_t>(port))) continue;
    ++restricted;
    // The neighbour may be on the list too, so its expectation is looked up separately. With ports
    // p and p + 1 both listed, p + 1 is loaded twice and must be blank both times.
    for (int candidate : {port, port + 1}) {
      bool refused = network::isRestrictedPort(static_cast<std::uint16_t>(candidate));
      SCOPED_TRACE(candidate);
      // The view is reused, so old entries would end the next wait at once. Assigning to the same
      // object empties it while the delegate pointer stays valid.
      recorder = Recorder{};
      view.loadRequest("http://127.0.0.1:" + std::to_string(candidate) + "/");
      ASSERT_TRUE(dispatch::runMainUntil([&] { return !recorder.finished.empty() || !recorder.failed.empty(); }, 20s));
      if (refused) {
        EXPECT_EQ(recorder.committed, std::vector<std::string>{"about:blank"});
        EXPECT_EQ(recorder.finished, std::vector<std::string>{"about:blank"});
        EXPECT_TRUE(recorder.failed.empty());
      } else {  // nothing listens there, or something does: either way not blanked
        for (const auto& url : recorder.committed) EXPECT_NE(url, "about:blank");
        for (const auto& url : recorder.finished) EXPECT_NE(url, "about:blank");
      }
    }
  }
  // Pins how many ports from 1024 to 9999 are listed, so an empty list cannot pass by skipping the
  // loop body. Changing the list in that range means changing this number.
  EXPECT_EQ(restricted, 18);
}

TEST_F(WebViewTest, NavigationDelegateHearsTheEndOfTheWebProcessAndTheViewLoadsAgain) {
  Recorder recorder;
  WebViewConfiguration configuration;
  int pings = 0;
  configuration.userContentController->addScriptMessageHandler(
      [&](const ScriptMessage&) { ++pings; }, "ping");
  WebView view({0, 0, 320, 240}, configuration);
  view.setNavigationDelegate(&recorder);
  show(view);
  std::string url = page("window.webkit.messageHandlers.ping.postMessage(1);");
  view.loadRequest(url);
  // Waits for both signals, since the script's message and the end of the load are separate
  // callbacks.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return pings == 1 && recorder.finished.size() == 1; }, 20s));

  webkit_web_view_terminate_web_process(view.native());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !recorder.terminated.empty(); }, 20s));
  EXPECT_EQ(recorder.terminated, (std::vector<std::string>{"terminated_by_api"}));
  // The same view and configuration are used again. A second ping shows that the handler still
  // works after the process ended, and the finished list now holds both loads.
  view.loadRequest(url);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return pings == 2 && recorder.finished.size() == 2; }, 20s));
  EXPECT_EQ(recorder.finished, (std::vector<std::string>{url, url}));
}

// The game's page gets from the web-process extension only the report of its process: a script of
// its own named "mraid.js" comes from its server (the ad pages' rewrite would fetch it as an ad's,
// from public addresses only), and the app's script scheme is not there.
TEST_F(WebViewTest, TheGamesPageLoadsItsOwnMraidScriptAndItsProcessIsReported) {
  using brimvale::testing::LoopbackHttpServer;
  LoopbackHttpServer server;
  // The external script runs before the inline one, so window.fromServer is set when the message
  // is built. The two callbacks of the first then turn a fetch that resolves into "answered" and
  // one that rejects into "refused", giving "server refused" here.
  server.on("/game.html", {200, "text/html", R"(<!DOCTYPE html><html><body><script src="mraid.js"></script><script>
fetch("brimvale-mraid://script?url=" + encodeURIComponent(location.origin + "/mraid.js") + "&page=1")
  .then(function () { return "answered"; }, function () { return "refused"; })
  .then(function (scheme) { window.webkit.messageHandlers.ran.postMessage(String(window.fromServer) + " " + scheme); });
</script></body></html>)"});
  server.on("/mraid.js", {200, "text/javascript", "window.fromServer = 'server';"});
  Recorder recorder;
  WebViewConfiguration configuration;
  std::vector<std::string> ran;
  configuration.userContentController->addScriptMessageHandler(
      [&](const ScriptMessage& m) { ran.push_back(foundation::describe(m.body)); }, "ran");
  WebView view({0, 0, 320, 240}, configuration);
  view.setNavigationDelegate(&recorder);
  show(view);
  view.loadRequest(server.baseURL() + "/game.html");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !ran.empty() && !recorder.processes.empty(); }, 20s));
  // The expected text goes through the same describe call, so the check does not depend on how
  // strings are formatted.
  EXPECT_EQ(ran, (std::vector<std::string>{foundation::describe(Value("server refused"))}));
  int asked = 0;
  // Each matching request adds 1. A total of 1 means the script tag's request was the only one to
  // reach the server for this path.
  for (const auto& request : server.requests()) asked += request.path == "/mraid.js";
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(recorder.processes.size(), 1u);
  EXPECT_GT(recorder.processes[0], 0);
  // A different process id shows that the page runs outside the test's own process.
  EXPECT_NE(recorder.processes[0], ::getpid());
}

TEST_F(WebViewTest, ViewKeepsItsFrame) {
  WebView view({0, 55, 320, 185}, WebViewConfiguration{});
  EXPECT_EQ(view.frame(), (uikit::Rect{0, 55, 320, 185}));
  view.setFrame({0, 0, 320, 240});
  int w = 0, h = 0;
  // Reads the size asked for, not the allocated one, so the view need not be shown. The height
  // going from 185 to 240 proves that setFrame reached the widget.
  gtk_widget_get_size_request(view.widget(), &w, &h);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_EQ(view.url(), "");
}

}  // namespace
}  // namespace brimvale::webkit
