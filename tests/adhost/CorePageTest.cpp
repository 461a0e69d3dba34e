// Our core page in a real WebKitGTK view (under Xvfb), loaded from a test ad host and driven the
// way the app drives it: calls evaluated in the page, "vmsg" navigations caught and ignored.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ValueJson.h"
#include "support/adhost/TestAdHost.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;
using foundation::Dictionary;
using foundation::Value;

// Drives a page in a real web view through its JavaScript calls and checks what it sends back. A
// test queues answers on host_ and calls a page function through run; the page asks the host and
// replies by navigating to a vmsg URI. onDecidePolicy catches that navigation, parse turns it into
// a Message, and messages_ collects it. All of this happens on the GLib main loop, so nothing
// arrives unless runUntil or waitForMessages is turning it. The page must be loaded before a test
// calls into it.
struct Message {
  std::string raw;
  std::string name;
  std::map<std::string, std::string> params;
};

// vmsg://NAME?k=v&...: split at "&" and "=" before decoding, as the app does, so a value that
// was not encoded would show up as extra or broken pairs.
Message parse(const std::string& uri) {
  Message m{uri, {}, {}};
  std::string rest = uri.substr(std::strlen("vmsg://"));
  auto q = rest.find('?');
  m.name = rest.substr(0, q);
  if (q == std::string::npos) return m;
  std::string query = rest.substr(q + 1);
  std::size_t start = 0;
  // The bound includes query.size(), so a trailing "&" still yields one last empty pair, which is
  // recorded as broken instead of passing unnoticed.
  while (start <= query.size()) {
    auto end = query.find('&', start);
    std::string pair = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto eq = pair.find('=');
    if (eq != std::string::npos && pair.find('=', eq + 1) == std::string::npos) {
      // g_uri_unescape_string returns null for a malformed escape such as "%h", which becomes "?"
      // here. It leaves "+" as it is, so a page that wrote spaces as "+" would fail the
      // comparisons. The caller owns the returned strings.
      char* k = g_uri_unescape_string(pair.substr(0, eq).c_str(), nullptr);
      char* v = g_uri_unescape_string(pair.substr(eq + 1).c_str(), nullptr);
      m.params[k ? k : "?"] = v ? v : "?";
      g_free(k);
      g_free(v);
    } else {
      m.params["<broken pair>"] = pair;
    }
    // Leaves before end + 1 is computed: npos + 1 wraps to 0 and the loop would start over.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return m;
}

class CorePageTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A failure leaves SetUp at once with window_ still null; gtest then skips the test body but
    // still runs TearDown.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
    window_ = gtk_offscreen_window_new();
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_window_set_default_size(GTK_WINDOW(window_), 320, 480);
    gtk_widget_show_all(window_);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
  }

  void TearDown() override {
    // Destroying the window destroys the view inside it. The loop is then drained while the
    // fixture still exists, because callbacks still queued may hold a pointer to it.
    if (window_) gtk_widget_destroy(window_);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
    // Response decisions are of another class; the cast below holds only for navigation and
    // new-window decisions. Returning FALSE leaves the decision to WebKit's default.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri.starts_with("vmsg:")) return FALSE;
    static_cast<CorePageTest*>(self)->messages_.push_back(parse(uri));
    // Ignoring the decision cancels the navigation, so the page stays loaded and can go on
    // sending. TRUE tells WebKit that the decision was made here.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // WebKit also reports a finished load after a failed one, so loaded_ means that loading has
    // ended, not that it worked; loadError_ tells the two apart.
    if (event == WEBKIT_LOAD_FINISHED) static_cast<CorePageTest*>(self)->loaded_ = true;
  }
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, char*, GError* error, gpointer self) {
    static_cast<CorePageTest*>(self)->loadError_ = error ? error->message : "failed";
    return FALSE;
  }

  // Runs the main loop until `done` or the time-out.
  template <class F>
  bool runUntil(F done, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < end) {
      // The iteration does not block, so the deadline is checked even when no event comes; the
      // short sleep keeps an idle loop from spinning.
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }
    return done();
  }

  void loadCorePage() {
    webkit_web_view_load_uri(view_, host_.corePageURL().c_str());
    ASSERT_TRUE(runUntil([&] { return loaded_; })) << "the core page did not load";
    ASSERT_TRUE(loadError_.empty()) << loadError_;
  }

  void run(const std::string& script) {
    // Only starts the script; its effects show once the loop turns. With no callback, its result
    // and exceptions are not reported, so a test sees them only through messages_ or the host's
    // records.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Waits for `count` messages in all; returns them.
  std::vector<Message> waitForMessages(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    // A time-out is not reported here. The caller gets a copy of whatever has arrived since
    // messages_ was last empty, perhaps fewer than `count`, and has to check the size.
    runUntil([&] { return messages_.size() >= count; }, timeout);
    return messages_;
  }

  TestAdHost host_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
  std::string loadError_;
  std::vector<Message> messages_;
};

// Values the page must encode: query syntax, a fragment mark, spaces, non-ASCII.
const std::string kAwkward = "a&b=c?d#e f+g%h é中";

// The four queued answers go to the four requests in order. Encoding matters in each: a raw
// "errors=" followed by kAwkward would split at its "&" into errors = "a" and a second pair b,
// whose malformed "%h" would make its value "?".
TEST_F(CorePageTest, EachAnswerReachesTheAppWithItsRequestId) {
  loadCorePage();
  const std::string creative = host_.baseURL() + "/creative?x=" + "1&y=2";
  host_.answerNext(TestAdHost::Answer::url(creative, {{"request_scenario", "online_request"}}));
  host_.answerNext(TestAdHost::Answer::ad({{"ad_html", "<p>" + kAwkward + "</p>"}, {"ad_base_url", host_.baseURL()}}, true));
  host_.answerNext(TestAdHost::Answer::invalid(kAwkward));
  host_.answerNext(TestAdHost::Answer::reload());

  // One at a time, so the messages come in the order of the answers.
  const char* ids[] = {"11", "12", "13", "14"};
  for (std::size_t i = 0; i < 4; ++i) {
    run(std::string("VAZA_getAd({\"request_id\":\"") + ids[i] +
        "\",\"slotname\":\"dv-unit/1\",\"ad_frame\":{\"x\":0,\"y\":0,\"w\":320,\"h\":50}});");
    ASSERT_EQ(waitForMessages(i + 1).size(), i + 1) << "no answer to request " << ids[i];
  }

  const auto& m = messages_;
  EXPECT_EQ(m[0].name, "loadAdURL") << m[0].raw;
  EXPECT_EQ(m[0].params, (std::map<std::string, std::string>{
                             {"request_id", "11"}, {"url", creative}, {"request_scenario", "online_request"}}));

  EXPECT_EQ(m[1].name, "loadAd") << m[1].raw;
  EXPECT_EQ(m[1].params.size(), 2u) << m[1].raw;
  EXPECT_EQ(m[1].params.at("request_id"), "12");
  auto ad = foundation::valueFromJsonText(m[1].params.at("fetched_ad"));
  ASSERT_TRUE(ad && ad->is<Dictionary>()) << m[1].raw;
  EXPECT_EQ(*ad, Value(Dictionary{{"ad_html", "<p>" + kAwkward + "</p>"},
                                  {"ad_base_url", host_.baseURL()},
                                  {"is_mediation", true}}));

  EXPECT_EQ(m[2].name, "invalidRequest") << m[2].raw;
  EXPECT_EQ(m[2].params, (std::map<std::string, std::string>{{"request_id", "13"}, {"errors", kAwkward}}));

  EXPECT_EQ(m[3].name, "requestReload") << m[3].raw;
  EXPECT_TRUE(m[3].params.empty()) << m[3].raw;

  // The host got exactly what the page was given.
  auto calls = host_.decideCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].call, "VAZA_getAd");
  EXPECT_EQ(calls[0].parameters,
            Value(Dictionary{{"request_id", "11"},
                             {"slotname", "dv-unit/1"},
                             {"ad_frame", Dictionary{{"x", 0}, {"y", 0}, {"w", 320}, {"h", 50}}}}));
}

TEST_F(CorePageTest, NoneSendsNothingAndMediationCallsAreNamed) {
  loadCorePage();
  host_.answerNext(TestAdHost::Answer::none());
  host_.answerNext(TestAdHost::Answer::url(host_.baseURL() + "/c"));
  run(R"(VAZA_getAd({"request_id":"1"});)");
  // Request 1 must have reached the host before request 2 is sent; otherwise request 2 could take
  // the queued "none" answer.
  runUntil([&] { return host_.decideCalls().size() == 1; });
  run(R"(VAZA_getAdapterLessMediationAd({"request_id":"2","deviri-ad-url-mediation":true});)");
  auto messages = waitForMessages(1);
  runUntil([] { return false; }, 300ms);  // room for a stray answer to request 1
  // Reads messages_, not the copy in `messages`, which was taken before the extra wait.
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].name, "loadAdURL");
  EXPECT_EQ(messages_[0].params.at("request_id"), "2");
  auto calls = host_.decideCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].call, "VAZA_getAdapterLessMediationAd");
}

// A host that fails, is slow or answers nonsense still gets the request answered.
TEST_F(CorePageTest, AFailedDecisionIsAnInvalidRequestWithTheReason) {
  loadCorePage();
  // Lowers the page's own limit far below the 3 s delay of the first case, so that case ends in
  // the time-out reason.
  run("DECIDE_TIMEOUT_MS = 300;");
  struct Case {
    std::function<void()> arrange;
    const char* reason;  // a part of "errors"
  } cases[] = {
      {[&] { host_.answerNext(TestAdHost::Answer::url("http://127.0.0.1:9/").after(3s)); }, "within 300 ms"},
      {[&] { host_.answerNext({Value(Dictionary{{"answer", "later"}})}); }, "unknown answer"},
      {[&] { host_.answerNext({Value(Dictionary{{"answer", "url"}})}); }, "no ad URL"},
      {[&] { host_.serve("/vzs/decide", {.status = 500, .headers = {}, .body = "down", .delay = {}}); }, "500"},
      {[&] { host_.serve("/vzs/decide", {.status = 200, .headers = {}, .body = "not json", .delay = {}}); }, ""},
  };
  int id = 20;
  for (const Case& c : cases) {
    c.arrange();
    // Taken just before the call, so before + 1 means one answer for this case. The ids run from
    // 21 to 25.
    std::size_t before = messages_.size();
    run("VAZA_getAd({\"request_id\":\"" + std::to_string(++id) + "\"});");
    auto messages = waitForMessages(before + 1);
    ASSERT_EQ(messages.size(), before + 1) << "no answer for " << c.reason;
    const Message& m = messages.back();
    EXPECT_EQ(m.name, "invalidRequest") << m.raw;
    EXPECT_EQ(m.params.at("request_id"), std::to_string(id));
    EXPECT_NE(m.params.at("errors").find(c.reason), std::string::npos) << m.raw;
  }
}

// Several messages in one turn of the page: each in its own frame, so none is lost.
TEST_F(CorePageTest, MessagesSentTogetherAllArriveInOrder) {
  loadCorePage();
  run("for (var i = 1; i <= 5; i++) send('loadAdURL', {request_id: String(i), url: 'http://127.0.0.1:9/' + i});");
  auto messages = waitForMessages(5);
  ASSERT_EQ(messages.size(), 5u);
  // The page's loop counts from 1, so message 0 must carry id "1"; a lost or swapped message would
  // break the match.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(messages[i].params.at("request_id"), std::to_string(i + 1));
}

TEST_F(CorePageTest, ConstantsComeFromTheHostAsQueryParameters) {
  host_.setConstants({{"ping_interval", "60"},
                      {"clickthrough_confirm_schemes", R"({"itms":"Open & go"})"},
                      {"as_domains", kAwkward}});
  loadCorePage();
  run(R"(VAZA_getSdkConstants({"js":"vaza-lib-ios-3.2.0"});)");
  auto messages = waitForMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].name, "loadSdkConstants");
  // The whole map is compared, so the JSON value with its quotes and " & " must arrive as one
  // parameter, and nothing may be added.
  EXPECT_EQ(messages[0].params, (std::map<std::string, std::string>{
                                    {"ping_interval", "60"},
                                    {"clickthrough_confirm_schemes", R"({"itms":"Open & go"})"},
                                    {"as_domains", kAwkward}}));
  auto asked = host_.requestsTo("/vzs/constants");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, (std::vector<std::pair<std::string, std::string>>{{"js", "vaza-lib-ios-3.2.0"}}));
}

// The page can have the app fetch for it; the app's reply comes back through VAZA_ReceiveMessage.
TEST_F(CorePageTest, AnAppFetchEndsInAnAdOrAnInvalidRequest) {
  loadCorePage();
  const std::string url = host_.baseURL() + "/fetched";
  for (bool success : {true, false}) {
    SCOPED_TRACE(success);
    messages_.clear();
    host_.answerNext({Value(Dictionary{{"answer", "fetch"}, {"url", url}})});
    run(R"(VAZA_getAd({"request_id":"31"});)");
    auto messages = waitForMessages(1);
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_EQ(messages[0].name, "fetchHttpRequest");
    auto request = foundation::valueFromJsonText(messages[0].params.at("http_request"));
    ASSERT_TRUE(request && request->is<Dictionary>());
    const Dictionary& r = *request->get<Dictionary>();
    EXPECT_EQ(r.at("url"), Value(url));
    // The page picks this id and the reply has to repeat it. The pointer leads into `request`, not
    // into `messages`, so it stays valid when `messages` is assigned again below.
    const auto* id = r.at("http_request_id").get<std::string>();
    ASSERT_NE(id, nullptr);

    // A reply for another request changes nothing; the right one ends the request.
    run("VAZA_ReceiveMessage('fetchHttpRequestCompleted', {success: 'true', response: {http_request_id: 'other', body: 'x'}});");
    std::string reply = success ? "{success: 'true', response: {response_code: 200, body: '<p>ad</p>', http_request_id: '" + *id + "', headers: []}}"
                                : "{success: 'false', reason: 'Request Error: No ad to show.', response: {response_code: 0, body: '', http_request_id: '" + *id + "', headers: []}}";
    run("VAZA_ReceiveMessage('fetchHttpRequestCompleted', " + reply + ");");
    messages = waitForMessages(2);
    // Had the reply for 'other' been taken, the second message would be an ad with the body "x",
    // and the checks below would fail in both passes.
    ASSERT_EQ(messages.size(), 2u);
    if (success) {
      EXPECT_EQ(messages[1].name, "loadAd");
      EXPECT_EQ(foundation::valueFromJsonText(messages[1].params.at("fetched_ad")),
                Value(Dictionary{{"ad_html", "<p>ad</p>"}, {"ad_base_url", url}}));
    } else {
      EXPECT_EQ(messages[1].name, "invalidRequest");
      EXPECT_EQ(messages[1].params.at("errors"), "Request Error: No ad to show.");
    }
    EXPECT_EQ(messages[1].params.at("request_id"), "31");
  }
}

TEST_F(CorePageTest, VisibilityReportsAreAnsweredWhenAUnitsVisibilityChangesAndWhenItEnds) {
  loadCorePage();
  auto report = [&](const std::string& units) { run("VAZA_updateRadiviVazu({\"units\":[" + units + "]});"); };
  // Unit 7 first seen hidden, then visible twice (one answer), then its final report; unit 8
  // visible; a unit without a usable hashCode is ignored.
  report(R"({"hashCode":7,"isVisible":"0"})");
  ASSERT_EQ(waitForMessages(1).size(), 1u);
  report(R"({"hashCode":7,"isVisible":"1"},{"hashCode":"8","isVisible":"1"},{"isVisible":"1"},{"hashCode":"x y","isVisible":"1"})");
  // Two more messages, for 7 and 8, make 3. A hashCode may be a number or a string and is sent on
  // as text either way; the entries without one and with "x y" add nothing.
  ASSERT_EQ(waitForMessages(3).size(), 3u);
  report(R"({"hashCode":7,"isVisible":"1"})");
  report(R"({"hashCode":7,"isVisible":"1","doneReasonCode":"u"})");
  // One message for two reports: had the unchanged one been answered, the fourth entry would be a
  // visibilityChanged instead of the untrack message that `want` lists.
  ASSERT_EQ(waitForMessages(4).size(), 4u);
  // After its end unit 7 is new again.
  report(R"({"hashCode":7,"isVisible":"1"})");
  auto m = waitForMessages(5);
  ASSERT_EQ(m.size(), 5u);
  using Params = std::map<std::string, std::string>;
  std::vector<std::pair<std::string, Params>> got;
  for (const auto& message : m) got.emplace_back(message.name, message.params);
  std::vector<std::pair<std::string, Params>> want{
      {"visibilityChanged", {{"hashCode", "7"}, {"isVisible", "0"}}},
      {"visibilityChanged", {{"hashCode", "7"}, {"isVisible", "1"}}},
      {"visibilityChanged", {{"hashCode", "8"}, {"isVisible", "1"}}},
      {"untrackRadiviVazuUnit", {{"hashCode", "7"}}},
      {"visibilityChanged", {{"hashCode", "7"}, {"isVisible", "1"}}},
  };
  EXPECT_EQ(got, want);
  runUntil([] { return false; }, 300ms);
  EXPECT_EQ(messages_.size(), 5u) << "nothing more";
}

}  // namespace
}  // namespace brimvale::testing
