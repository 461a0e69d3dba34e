/*
 * Drives the script message bridge with in-memory fakes and checks which native action each
 * message leads to. A test sends a name and a body through the fixture; the bridge then calls the
 * fake host or the fake game center, which note the call, and writes JSON events to the trace,
 * which the fixture parses and keeps. Tests compare those records with the expected calls and
 * events. Records pile up for the length of a test, so the table tests clear them before each row.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/ScriptMessageBridge.h"

namespace brimvale::app {
namespace {

using foundation::Dictionary;
using foundation::Value;
using nlohmann::json;

class FakeGameCenter : public GameCenter {
public:
  void sharedInstance(std::weak_ptr<GameCenterDelegate>) override {}
  void setDebugMode(bool) override {}
  bool isPlayerIdentified() override { return signedIn; }
  // Board and score are joined into one string, so a single comparison checks both: score 1200
  // becomes "report com.vandoli.html5.Brimvale 1200".
  void reportScoreLeaderboard(const std::string& board, std::int64_t score) override {
    calls.push_back("report " + board + " " + std::to_string(score));
  }
  void showGameCenterLeaderboard(const std::string& board) override {
    calls.push_back("show " + board);
  }
  // Starts signed out, so showRank leads to the alert until a test sets this to true.
  bool signedIn = false;
  std::vector<std::string> calls;
};

class FakeHost : public BridgeHost {
public:
  void showModal() override { calls.push_back("showModal"); }
  void loaded() override { calls.push_back("loaded"); }
  void presentAlert(AlertRequest alert) override { alerts.push_back(std::move(alert)); }
  // Reports success for each address, which is why the traced open_url event carries "opened":
  // true.
  bool openURL(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  // A missing key gives nullopt while a stored empty string gives "". The refused-address test
  // relies on the difference: the first is traced as a null url, the second as "".
  std::optional<std::string> onlineParam(const std::string& key) override {
    auto it = params.find(key);
    return it == params.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::string> userDefaultString(const std::string& key) override {
    auto it = defaults.find(key);
    return it == defaults.end() ? std::nullopt : std::optional(it->second);
  }
  std::string gamesPortalUrl() override { return portal; }

  std::vector<std::string> calls;
  std::vector<AlertRequest> alerts;
  std::vector<std::string> opened;
  std::map<std::string, std::string> params, defaults;
  std::string portal = "https://games.vandoli.example/";
};

class BridgeTest : public ::testing::Test {
protected:
  // json::parse throws on malformed text, so each traced line must be a complete JSON document by
  // itself.
  BridgeTest() : trace_([this](const std::string& line) { lines_.push_back(json::parse(line)); }) {}

  // With no body given, the message carries a default-constructed Value, the same as the Value()
  // rows in the tables.
  void send(const std::string& name, Value body = {}) { bridge_.didReceiveScriptMessage({name, std::move(body)}); }

  // Every traced event except the "message" lines.
  std::vector<json> actions() const {
    std::vector<json> out;
    for (const auto& l : lines_)
      if (l["event"] != "message") out.push_back(l);
    return out;
  }

  // Members are built in this order and destroyed in reverse. The trace callback writes to lines_,
  // and the bridge is given the host, game center and trace, so each must be declared before what
  // uses it.
  std::vector<json> lines_;
  Trace trace_;
  FakeHost host_;
  FakeGameCenter gameCenter_;
  ScriptMessageBridge bridge_{host_, gameCenter_, trace_};
};

TEST_F(BridgeTest, HandlerNamesAreRegisteredInTheirOrder) {
  EXPECT_EQ(ScriptMessageBridge::handlerNames(),
            (std::vector<std::string>{"modal", "push", "postScore", "showRank", "moreGames", "rate",
                                      "loaded", "removeAd"}));
}

TEST_F(BridgeTest, EachNameReachesItsOneAction) {
  // Needed by the removeAd row, which opens this address. The rate row opens nothing, because its
  // address is used only when the button is tapped.
  host_.params["alert_url"] = "https://example.com/remove-ads";
  struct Case {
    const char* name;
    Value body;
    std::vector<std::string> hostCalls;
    std::vector<std::string> gameCenterCalls;
    std::vector<std::string> opened;
    std::size_t alerts;
  } cases[] = {
      {"push", Value("round"), {}, {}, {}, 0},
      {"modal", Value(), {"showModal"}, {}, {}, 0},
      {"postScore", Value(1200), {}, {"report com.vandoli.html5.Brimvale 1200"}, {}, 0},
      {"showRank", Value(), {}, {}, {}, 1},
      {"moreGames", Value(), {}, {}, {"https://games.vandoli.example/"}, 0},
      {"loaded", Value(), {"loaded"}, {}, {}, 0},
      {"rate", Value(Dictionary{{"title", Value("t")}}), {}, {}, {}, 1},
      {"removeAd", Value(), {}, {}, {"https://example.com/remove-ads"}, 0},
      // Exact, case-sensitive names only.
      {"Modal", Value(), {}, {}, {}, 0},
      {"loaded ", Value(), {}, {}, {}, 0},
      {"unknown", Value(), {}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.calls.clear();
    host_.alerts.clear();
    host_.opened.clear();
    gameCenter_.calls.clear();
    lines_.clear();
    send(c.name, c.body);
    EXPECT_EQ(host_.calls, c.hostCalls);
    EXPECT_EQ(gameCenter_.calls, c.gameCenterCalls);
    EXPECT_EQ(host_.opened, c.opened);
    EXPECT_EQ(host_.alerts.size(), c.alerts);
    // Stops here if nothing was traced, since lines_[0] would then be out of bounds. Even an
    // unknown name must leave a "message" line first.
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_[0]["event"], "message");
    EXPECT_EQ(lines_[0]["name"], c.name);
  }
}

TEST_F(BridgeTest, ScoresAreWholeNumbersAndOtherBodiesAreDropped) {
  // Fractions are cut, not rounded (99.9 gives 99), and negatives pass. 1 << 40 shows that scores
  // wider than 32 bits survive, while 1e300 fits no 64-bit integer and is dropped. The string
  // "1200" is not converted.
  struct Case {
    Value body;
    std::vector<std::string> calls;
  } cases[] = {
      {Value(0), {"report com.vandoli.html5.Brimvale 0"}},
      {Value(-3), {"report com.vandoli.html5.Brimvale -3"}},
      {Value(99.9), {"report com.vandoli.html5.Brimvale 99"}},
      {Value(std::int64_t{1} << 40), {"report com.vandoli.html5.Brimvale 1099511627776"}},
      {Value("1200"), {}},
      {Value(), {}},
      {Value(1e300), {}},
      {Value(Dictionary{{"score", Value(5)}}), {}},
  };
  for (const auto& c : cases) {
    gameCenter_.calls.clear();
    lines_.clear();
    send("postScore", c.body);
    EXPECT_EQ(gameCenter_.calls, c.calls) << foundation::describe(c.body);
    // One "message" line, then one outcome: "score" when reported, "ignored" when dropped.
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[1]["event"], c.calls.empty() ? "ignored" : "score");
  }
  // lines_ still holds the last row's events, so this checks that a dropped body is traced in
  // full.
  EXPECT_EQ(lines_.front()["body"], json::object({{"score", 5}}));
}

TEST_F(BridgeTest, ShowRankShowsTheLeaderboardOrTheNotSignedInAlert) {
  send("showRank");
  ASSERT_EQ(host_.alerts.size(), 1u);
  // This reference points into the vector and would dangle if another alert made it grow, so it is
  // used only before the second send.
  const AlertRequest& alert = host_.alerts[0];
  EXPECT_EQ(alert.title, "警告");
  EXPECT_EQ(alert.message, "未登录GameCenter");
  ASSERT_EQ(alert.buttons.size(), 1u);
  EXPECT_EQ(alert.buttons[0].title, "好");
  EXPECT_EQ(alert.buttons[0].style, uikit::AlertActionStyle::Cancel);
  EXPECT_FALSE(alert.buttons[0].handler) << "the button only closes the alert";
  EXPECT_TRUE(gameCenter_.calls.empty());

  gameCenter_.signedIn = true;
  send("showRank");
  EXPECT_EQ(gameCenter_.calls, (std::vector<std::string>{"show com.vandoli.html5.Brimvale"}));
  // Still the alert from the first send: signing in replaces the alert, it does not add to it.
  EXPECT_EQ(host_.alerts.size(), 1u);
  EXPECT_EQ(actions().back(), json({{"event", "leaderboard"}, {"leaderboard", "com.vandoli.html5.Brimvale"}}));
}

TEST_F(BridgeTest, RateAlertNeedsATitleAndOffersTwoButtons) {
  // Three bodies that yield no alert: no title, not a dictionary, and a title that is not a
  // string.
  send("rate", Value(Dictionary{{"message", Value("m")}}));
  send("rate", Value("not an object"));
  send("rate", Value(Dictionary{{"title", Value(5)}}));
  EXPECT_TRUE(host_.alerts.empty());

  send("rate", Value(Dictionary{{"title", Value("Like it?")}}));
  send("rate", Value(Dictionary{{"title", Value("Like it?")}, {"message", Value("Rate us")}}));
  ASSERT_EQ(host_.alerts.size(), 2u);
  // A message left out stays absent rather than turning into an empty string.
  EXPECT_EQ(host_.alerts[0].message, std::nullopt);
  const AlertRequest& alert = host_.alerts[1];
  EXPECT_EQ(alert.title, "Like it?");
  EXPECT_EQ(alert.message, "Rate us");
  ASSERT_EQ(alert.buttons.size(), 2u);
  EXPECT_EQ(alert.buttons[0].title, "去好评");
  EXPECT_EQ(alert.buttons[0].style, uikit::AlertActionStyle::Default);
  EXPECT_EQ(alert.buttons[1].title, "送也不要");
  EXPECT_EQ(alert.buttons[1].style, uikit::AlertActionStyle::Cancel);
  EXPECT_FALSE(alert.buttons[1].handler);
}

TEST_F(BridgeTest, RatingButtonReadsItsAddressWhenTapped) {
  send("rate", Value(Dictionary{{"title", Value("t")}}));
  ASSERT_EQ(host_.alerts.size(), 1u);
  // Calling the copied handler stands in for a tap, and it can be tapped repeatedly.
  auto accept = host_.alerts[0].buttons[0].handler;
  ASSERT_TRUE(accept);

  accept();  // neither the user default nor the online parameter: nothing is opened
  EXPECT_TRUE(host_.opened.empty());
  EXPECT_EQ(actions().back()["event"], "open_url_refused");

  host_.params["alert_url"] = "https://example.com/from-params";
  accept();
  // The online parameter is still set, so the second address proves that the user default wins and
  // that the lookup happens on each tap.
  host_.defaults["alert_url"] = "https://example.com/from-defaults";
  accept();
  EXPECT_EQ(host_.opened, (std::vector<std::string>{"https://example.com/from-params",
                                                    "https://example.com/from-defaults"}));
  EXPECT_EQ(actions().back(), json({{"event", "open_url"}, {"source", "rate"}, {"url", "https://example.com/from-defaults"}, {"opened", true}}));
}

TEST_F(BridgeTest, AddressesFromTheNetworkAreOpenedOnlyWhenTheyAreWebAddresses) {
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "", "not a url", "sms:123"}) {
    host_.params["alert_url"] = url;
    send("removeAd");
    EXPECT_EQ(actions().back(), json({{"event", "open_url_refused"}, {"source", "removeAd"}, {"url", url}}));
  }
  host_.params.erase("alert_url");
  send("removeAd");
  EXPECT_EQ(actions().back()["url"], nullptr);
  host_.portal = "ftp://games.example/";
  send("moreGames");
  // Nothing clears opened in this test, so this covers the removeAd addresses as well as the ftp
  // portal.
  EXPECT_TRUE(host_.opened.empty());
}

}  // namespace
}  // namespace brimvale::app
