// The ad pages' own web context: apart from the game's (no shared storage or cookies), keeping
// nothing without a provider, and no page of it downloads, prints or loads a local file.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "support/FewTasks.h"
#include "support/LoopbackHttpServer.h"
#include "webkit/AdWebContext.h"
#include "webkit/AdWebView.h"
#include "webkit/WebView.h"

namespace brimvale::webkit {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::LoopbackHttpServer;

LoopbackHttpServer::Reply html(std::string body) { return {200, "text/html", std::move(body), 0ms}; }

struct Recorder : AdWebViewDelegate {
  bool webViewShouldStartLoadWithRequestNavigationType(AdWebView&, const URLRequest& request, NavigationType) override {
    asked.push_back(request.url);
    return request.url.rfind("vmsg:", 0) != 0;
  }
  void webViewDidFinishLoad(AdWebView&) override { ++finished; }
  void webViewDidFailLoadWithError(AdWebView&, const NavigationError& error) override { failed.push_back(error); }
  std::vector<std::string> asked;
  int finished = 0;
  std::vector<NavigationError> failed;
};

class AdWebContextTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  void SetUp() override {
    setAdPageRefusalLog([this](const std::string& line) { refusals.push_back(line); });
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 320, 240);
    view_ = AdWebView::make({0, 0, 320, 240});
    view_->setDelegate(&recorder_);
    gtk_container_add(GTK_CONTAINER(window_), view_->widget());
    gtk_widget_show_all(window_);
    // Every download the context starts, and every file one of them made.
    downloadSignal_ = g_signal_connect(detail::adWebContext(), "download-started",
                                       G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
                                         auto* self = static_cast<AdWebContextTest*>(data);
                                         ++self->downloadsStarted;
                                         g_signal_connect(download, "created-destination",
                                                          G_CALLBACK(+[](WebKitDownload*, gchar* where, gpointer data) {
                                                            static_cast<AdWebContextTest*>(data)->files.push_back(where);
                                                          }),
                                                          data);
                                       }),
                                       this);
  }
  void TearDown() override {
    g_signal_handler_disconnect(detail::adWebContext(), downloadSignal_);
    view_.reset();
    gtk_widget_destroy(window_);
    setAdPageRefusalLog({});
  }

  std::string evaluate(AdWebView& view, const std::string& script) {
    std::optional<JavaScriptResult> result;
    view.evaluateJavaScript(script, [&](const JavaScriptResult& r) { result = r; });
    EXPECT_TRUE(dispatch::runMainUntil([&] { return result.has_value(); }, 10s));
    return result ? result->value : "";
  }

  // The engine's own evaluation, which it runs as the user's action: in an ad view it stands in
  // for the player's press on the page, so that a page can ask for what only a press allows.
  std::string evaluateAsTheUser(WebKitWebView* view, const std::string& script) {
    std::optional<std::string> result;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* done, gpointer data) {
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), done, nullptr);
          char* text = value ? jsc_value_to_string(value) : nullptr;
          *static_cast<std::optional<std::string>*>(data) = text ? text : "";
          g_free(text);
          if (value) g_object_unref(value);
        },
        &result);
    EXPECT_TRUE(dispatch::runMainUntil([&] { return result.has_value(); }, 10s));
    return result.value_or("");
  }

  int refusalsContaining(const std::string& text) const {
    int n = 0;
    for (const auto& line : refusals) n += line.find(text) != std::string::npos;
    return n;
  }

  LoopbackHttpServer server_;
  Recorder recorder_;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<AdWebView> view_;
  gulong downloadSignal_ = 0;
  std::vector<std::string> refusals;
  int downloadsStarted = 0;
  std::vector<std::string> files;
};

TEST_F(AdWebContextTest, AdPagesHaveTheirOwnEphemeralContextApartFromTheGamesStorageAndCookies) {
  server_.on("/page", html("<!DOCTYPE html><p>page</p>"));
  const std::string url = server_.baseURL() + "/page";
  // The game's view sets its storage and a cookie at the origin...
  WebView game({0, 0, 100, 100}, WebViewConfiguration{});
  bool gameLoaded = false;
  struct Done : NavigationDelegate {
    bool* loaded;
    explicit Done(bool* l) : loaded(l) {}
    void didFinishNavigation(WebView&) override { *loaded = true; }
  } done(&gameLoaded);
  game.setNavigationDelegate(&done);
  game.loadRequest(url);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return gameLoaded; }, 20s));
  ASSERT_EQ(evaluateAsTheUser(game.native(),
                              "localStorage.setItem('who', 'game'); document.cookie = 'player=1'; localStorage.getItem('who')"),
            "game");
  game.setNavigationDelegate(nullptr);
  const std::vector<std::string> origins = gameOrigins();
  EXPECT_NE(std::find(origins.begin(), origins.end(), server_.baseURL()), origins.end()) << "the game's origin is known";

  // ...which a page of the ad context at the very same origin does not see.
  view_->loadRequest(url);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder_.finished > 0; }, 20s));
  EXPECT_EQ(evaluate(*view_, "String(localStorage.getItem('who')) + '|' + document.cookie"), "null|");

  WebKitWebContext* context = webkit_web_view_get_context(view_->native());
  EXPECT_EQ(context, detail::adWebContext());
  EXPECT_NE(context, webkit_web_view_get_context(game.native()));
  // No provider: nothing kept, its data in this run's own folder (on disk, where the engine holds
  // it to a quota), which goes when the run ends.
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context);
  const char* base = webkit_website_data_manager_get_base_data_directory(manager);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(std::string(base), (detail::sessionDataFolder() / "ads" / "data").string());
  EXPECT_EQ(detail::sessionDataFolder().filename(), std::to_string(::getpid()));
  auto facts = adWebContextFacts();
  ASSERT_TRUE(facts.has_value());
  EXPECT_TRUE(facts->ephemeral);
  EXPECT_EQ(facts->sandboxed, sandboxUnavailableReason().empty()) << sandboxUnavailableReason();
  EXPECT_EQ(facts->sandboxed, static_cast<bool>(webkit_web_context_get_sandbox_enabled(context)));
}

TEST_F(AdWebContextTest, ALandingPageHasAContextOfItsOwnApartFromTheAdsAndTheGames) {
  server_.on("/page", html("<!DOCTYPE html><p>page</p>"));
  const std::string url = server_.baseURL() + "/page";
  view_->loadRequest(url);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder_.finished > 0; }, 20s));
  ASSERT_EQ(evaluateAsTheUser(view_->native(), "localStorage.setItem('who', 'ad'); localStorage.getItem('who')"), "ad");

  auto landing = AdWebView::make({0, 0, 100, 100}, AdPageRole::LandingPage);
  Recorder landed;
  landing->setDelegate(&landed);
  WebKitWebContext* context = webkit_web_view_get_context(landing->native());
  EXPECT_EQ(context, detail::landingWebContext());
  EXPECT_NE(context, detail::adWebContext());
  EXPECT_NE(context, webkit_web_context_get_default());
  landing->loadRequest(url);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return landed.finished > 0; }, 20s));
  EXPECT_EQ(evaluate(*landing, "String(localStorage.getItem('who'))"), "null") << "the ads' storage is not the landing page's";
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context);
  const char* base = webkit_website_data_manager_get_base_data_directory(manager);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(std::string(base), (detail::sessionDataFolder() / "landing" / "data").string());
  auto facts = landingWebContextFacts();
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->role, AdPageRole::LandingPage);
  EXPECT_TRUE(facts->ephemeral);
  EXPECT_EQ(facts->sandboxed, static_cast<bool>(webkit_web_context_get_sandbox_enabled(context)));
  landing->setDelegate(nullptr);
}

// A landing page is a site the player browses: it may store more than an ad, but within quotas of
// its own, held by the engine because its store is on disk (in the run's folder, removed at the end).
TEST_F(AdWebContextTest, ALandingPageStoresWithinItsQuotas) {
  server_.on("/fill", html(R"(<!DOCTYPE html><script>
var CHUNK = 4 * 1024 * 1024, MOST = 100;
var open = indexedDB.open("fill", 1);
open.onupgradeneeded = function () { open.result.createObjectStore("s"); };
open.onerror = function () { window.result = "open-" + (open.error && open.error.name); };
open.onsuccess = function () {
  var db = open.result, i = 0;
  (function next() {
    if (i >= MOST) { window.result = "all-" + i; return; }
    var tx = db.transaction("s", "readwrite");
    tx.objectStore("s").put(new Uint8Array(CHUNK).fill(i & 255), i);
    tx.oncomplete = function () { i++; next(); };
    tx.onabort = function () { window.result = "stopped-" + i + "-" + (tx.error && tx.error.name); };
  })();
};
</script>)"));
  auto landing = AdWebView::make({0, 0, 100, 100}, AdPageRole::LandingPage);
  Recorder landed;
  landing->setDelegate(&landed);
  landing->loadRequest(server_.baseURL() + "/fill");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return landed.finished > 0; }, 20s));
  std::string result;
  ASSERT_TRUE(dispatch::runMainUntil(
      [&] {
        result = evaluate(*landing, "String(window.result)");
        return result != "undefined";
      },
      120s));
  ASSERT_EQ(result.rfind("stopped-", 0), 0u) << result;
  EXPECT_NE(result.find("QuotaExceededError"), std::string::npos) << result;
  const unsigned storedMiB = 4u * static_cast<unsigned>(std::stoi(result.substr(8)));
  EXPECT_LE(storedMiB, kLandingStorageOriginQuotaMiB) << result;
  EXPECT_GT(storedMiB, kAdStorageOriginQuotaMiB) << "a landing page's quota is its own, not an ad's: " << result;

  landing->setDelegate(nullptr);
}

TEST_F(AdWebContextTest, NoDownloadNoPrintNoLocalFileEachRefusalLoggedOncePerView) {
  LoopbackHttpServer::Reply attachment{200, "text/plain", "[Desktop Entry]\nExec=true\n", 0ms, {{"Content-Disposition", "attachment; filename=\"evil.desktop\""}}};
  server_.on("/evil.desktop", attachment);
  server_.on("/blob.bin", {200, "application/octet-stream", std::string(64, 'x'), 0ms});
  server_.on("/ad", html(R"(<!DOCTYPE html><html><body>
<a id="save" href="/blob.bin" download="saved.bin">save</a><script>
window.onload = function () {
  var f = document.createElement('iframe'); f.src = '/evil.desktop'; document.body.appendChild(f);
  var g = document.createElement('iframe'); g.src = '/blob.bin'; document.body.appendChild(g);
  document.getElementById('save').click();
  for (var i = 0; i < 3; i++) window.print();
  setTimeout(function () { location.href = 'vmsg://done'; }, 300);
};
</script></body></html>)"));
  const auto toplevels = [] {
    GList* list = gtk_window_list_toplevels();
    const guint n = g_list_length(list);
    g_list_free(list);
    return n;
  };
  const guint before = toplevels();
  view_->loadRequest(server_.baseURL() + "/ad");
  ASSERT_TRUE(dispatch::runMainUntil(
      [&] { return std::find(recorder_.asked.begin(), recorder_.asked.end(), "vmsg://done") != recorder_.asked.end(); },
      20s));
  dispatch::runMainUntil([] { return false; }, 500ms);  // room for a late download or dialog

  EXPECT_TRUE(files.empty()) << files.front();
  EXPECT_EQ(toplevels(), before) << "no print dialog";
  EXPECT_EQ(refusalsContaining("Refused a download from an ad page"), 1) << ::testing::PrintToString(refusals);
  EXPECT_EQ(refusalsContaining("Refused to print from an ad page"), 1) << ::testing::PrintToString(refusals);
  EXPECT_TRUE(recorder_.failed.empty()) << "a frame's refused download fails no load: " << recorder_.failed.front().message;

  // A page the view itself is asked to show that is a download fails to load, and is not saved.
  recorder_.failed.clear();
  view_->loadRequest(server_.baseURL() + "/evil.desktop");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !recorder_.failed.empty(); }, 20s));
  EXPECT_FALSE(recorder_.failed[0].cancelled);
  EXPECT_NE(recorder_.failed[0].message.find("download"), std::string::npos) << recorder_.failed[0].message;
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(refusalsContaining("Refused a download from an ad page"), 1) << "once per view";

  // A local file is refused before the delegate is asked (a page of the web cannot even try).
  view_->loadRequest("file:///etc/hostname");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return refusalsContaining("to a local file") == 1; }, 10s))
      << ::testing::PrintToString(refusals);
  for (const auto& url : recorder_.asked) EXPECT_NE(url.rfind("file:", 0), 0u) << "the delegate is never asked";

  // A scheme the delegate lets through but nobody handles is not loaded (it would blank the view).
  recorder_.finished = 0;
  view_->loadHTMLString("<p>x</p><script>location.href = 'brimvale-unknown://x';</script>", server_.baseURL() + "/");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return refusalsContaining("a scheme it may not load") == 1; }, 10s))
      << ::testing::PrintToString(refusals);
}

TEST_F(AdWebContextTest, AnAdPageRaisesNoScriptDialogAndNoFileChooser) {
  server_.on("/ad", html(R"(<!DOCTYPE html><html><body><input id="pick" type="file"><script>
window.onload = function () {
  var answers = [];
  for (var i = 0; i < 3; i++) { alert('a' + i); answers.push(confirm('c' + i), prompt('p' + i, 'default')); }
  location.href = 'vmsg://done?' + encodeURIComponent(answers.join(','));
};
</script></body></html>)"));
  const std::string done = "vmsg://done?" + std::string("false%2C%2Cfalse%2C%2Cfalse%2C");
  view_->loadRequest(server_.baseURL() + "/ad");
  ASSERT_TRUE(dispatch::runMainUntil(
      [&] { return std::find(recorder_.asked.begin(), recorder_.asked.end(), done) != recorder_.asked.end(); }, 20s))
      << "each dialog answered at once, confirm() with no and prompt() with an empty text: "
      << ::testing::PrintToString(recorder_.asked);
  EXPECT_EQ(refusalsContaining("Refused a dialog of an ad page"), 1) << ::testing::PrintToString(refusals);

  // Asked for as the user's action, the chooser is really asked for, and refused.
  EXPECT_EQ(evaluateAsTheUser(view_->native(), "document.getElementById('pick').click(); 'clicked'"), "clicked");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return refusalsContaining("Refused a file chooser of an ad page") == 1; }, 10s))
      << ::testing::PrintToString(refusals);
  GList* list = gtk_window_list_toplevels();
  for (GList* it = list; it; it = it->next)
    EXPECT_FALSE(GTK_IS_FILE_CHOOSER(it->data)) << "no file chooser window";
  g_list_free(list);
}

// The engine's powers, asked for from inside a script the app runs in the page (which the engine
// takes for the player's action): none is granted, no window or dialog comes up, and each kind
// of refusal is logged once for the view.
TEST_F(AdWebContextTest, AnAdPageGetsNoFullScreenPermissionColourChooserOrAuthenticationDialog) {
  server_.on("/secret", {401, "text/html", "<p>no</p>", 0ms, {{"WWW-Authenticate", "Basic realm=\"Enter your bank password\""}}});
  server_.on("/ad", html(R"(<!DOCTYPE html><html><body>
<div id="box" style="width:80px;height:80px;background:red"></div><input id="colour" type="color"><script>
function askForEverything() {
  var box = document.getElementById('box');
  var full = box.requestFullscreen || box.webkitRequestFullscreen;
  if (full) try { Promise.resolve(full.call(box)).catch(function () {}); } catch (e) {}
  box.requestPointerLock();
  navigator.geolocation.getCurrentPosition(function () {}, function () {});
  document.getElementById('colour').click();
  var f = document.createElement('iframe'); f.src = '/secret'; document.body.appendChild(f);
  return 'asked';
}
</script></body></html>)"));
  const auto toplevels = [] {
    GList* list = gtk_window_list_toplevels();
    const guint n = g_list_length(list);
    g_list_free(list);
    return n;
  };
  const auto childrenOf = [](WebKitWebView* view) {
    int n = 0;
    gtk_container_forall(
        GTK_CONTAINER(view), +[](GtkWidget*, gpointer n) { ++*static_cast<int*>(n); }, &n);
    return n;
  };
  const guint before = toplevels();
  const int childrenBefore = childrenOf(view_->native());
  // Pointer lock is asked for only by a page whose window has the focus: given here, not waited for.
  GdkEvent* focus = gdk_event_new(GDK_FOCUS_CHANGE);
  focus->focus_change.in = TRUE;
  focus->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window_)));
  gtk_widget_send_focus_change(window_, focus);
  gdk_event_free(focus);
  gtk_widget_grab_focus(view_->widget());
  view_->loadRequest(server_.baseURL() + "/ad");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder_.finished > 0; }, 20s));
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(evaluateAsTheUser(view_->native(), "askForEverything()"), "asked");
    const std::vector<std::string> expected = {
        "Refused an ad page's request for pointer lock",
        "Refused an ad page's request for the location",
        "Refused a colour chooser of an ad page",
        "Refused an authentication request of an ad page",
    };
    for (const auto& line : expected) {
      EXPECT_TRUE(dispatch::runMainUntil([&] { return refusalsContaining(line) > 0; }, 10s))
          << line << " in " << ::testing::PrintToString(refusals);
      EXPECT_EQ(refusalsContaining(line), 1) << "once per view: " << line;
    }
    EXPECT_EQ(evaluate(*view_,
                       "String(document.fullscreenElement == null) + '|' + "
                       "String(document.webkitFullscreenElement == null) + '|' + String(document.pointerLockElement)"),
              "true|true|null");
  }
  EXPECT_EQ(toplevels(), before) << "no colour chooser or other window";
  EXPECT_EQ(childrenOf(view_->native()), childrenBefore) << "no dialog inside the view";
}

// A script the app runs in an ad page runs as the page's own code, not as the player's action: a
// listener it calls may not write the player's clipboard nor open a file chooser.
TEST_F(AdWebContextTest, TheAppsScriptsInAnAdPageAreNotThePlayersAction) {
  server_.on("/ad", html(R"(<!DOCTYPE html><html><body><input id="text" value="x"><input id="pick" type="file">
<script>
function onAppMessage() {
  var text = document.getElementById('text');
  text.value = 'from the ad'; text.select();
  var copied = document.execCommand('copy');
  document.getElementById('pick').click();
  return String(copied);
}
</script></body></html>)"));
  view_->loadRequest(server_.baseURL() + "/ad");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder_.finished > 0; }, 20s));
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "the player's own", -1);
  EXPECT_EQ(evaluate(*view_, "onAppMessage()"), "false");
  dispatch::runMainUntil([] { return false; }, 300ms);  // room for a clipboard write or a chooser
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  EXPECT_STREQ(text, "the player's own");
  g_free(text);
  EXPECT_EQ(refusalsContaining("Refused a file chooser of an ad page"), 0) << "never even asked for";
  // The same script as the player's action copies: the check above can tell.
  EXPECT_EQ(evaluateAsTheUser(view_->native(), "onAppMessage()"), "true");
}

// The trial run that decides whether ad pages are sandboxed: what it says, and a run that does not
// end is ended and taken for "no sandbox".
TEST(SandboxProbe, ATrialRunIsJudgedByItsEndAndEndedWhenItTakesTooLong) {
  struct Case {
    std::vector<std::string> command;
    std::string expected;  // "" for a sandbox, else a part of the reason
  };
  const std::vector<Case> cases = {
      {{"/bin/sh", "-c", "exit 0"}, ""},
      {{"/bin/sh", "-c", "echo 'bwrap: No permissions to create new namespace' >&2; exit 1"},
       "bubblewrap cannot make a sandbox here: bwrap: No permissions to create new namespace"},
      {{"/bin/sh", "-c", "printf 'said\\033[2J\\n' >&2; exit 1"}, "said\\x1b[2J"},
      {{"/nonexistent/bwrap"}, "bubblewrap could not be started"},
      {{"/bin/sh", "-c", "exec sleep 60"}, "did not end within 500 ms"},
      {{"/bin/sh", "-c", "echo started >&2; exec sleep 60"}, "did not end within 500 ms"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::string why = detail::sandboxTrialRun(c.command, 500ms);
    if (c.expected.empty()) {
      EXPECT_EQ(why, "") << c.command.back();
    } else {
      EXPECT_NE(why.find(c.expected), std::string::npos) << c.command.back() << ": " << why;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "ended, not waited for: " << c.command.back();
  }
}

TEST(SandboxProbe, RunsOffTheCallingThreadAndAStuckRunMeansNoSandbox) {
  if (!detail::setSandboxProbeCommand({"/bin/sh", "-c", "exec sleep 60"})) GTEST_SKIP() << "the probe ran already";
  const auto start = std::chrono::steady_clock::now();
  startSandboxProbe();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kSandboxProbeTimeout) << "started, not waited for";
  const std::string why = sandboxUnavailableReason();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_NE(why.find("did not end within " + std::to_string(kSandboxProbeTimeout.count()) + " ms"), std::string::npos)
      << why;
  EXPECT_EQ(sandboxUnavailableReason(), why) << "asked once";
}

// With the player's tasks used up the trial's thread cannot start: the probe fails with a line that
// says so, as any failed trial does (ad pages then go without the engine's sandbox), and the
// program goes on.
TEST(SandboxProbe, ATrialWhoseThreadCannotStartMeansNoSandbox) {
  using brimvale::testing::allowTasks;
  if (brimvale::testing::checkedAgainWithFewTasks(60s)) return;
  // A trial that would succeed, had it run.
  ASSERT_TRUE(detail::setSandboxProbeCommand({"/bin/sh", "-c", "exit 0"}));
  allowTasks(0);
  startSandboxProbe();
  allowTasks(std::nullopt);
  const std::string why = sandboxUnavailableReason();
  EXPECT_EQ(why.rfind("bubblewrap's trial run could not start its thread: ", 0), 0u) << why;
  EXPECT_EQ(why.find('\n'), std::string::npos) << why;
  std::cout << "with no task to spare: " << why << std::endl;
  EXPECT_EQ(sandboxUnavailableReason(), why) << "asked once";
}

}  // namespace
}  // namespace brimvale::webkit
