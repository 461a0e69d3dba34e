// Score reporting (online, offline, signed out, refused), kept scores, leaderboard and score
// loading, and the game-services views.
#include <algorithm>
#include <numeric>
#include <thread>

#include "GCKTestSupport.h"

namespace brimvale::gamecenter::testing {
namespace {

using gamekit::FakeGameServices;

// Checks what becomes of a score (reported, kept for later or dropped) and how the wrapper answers
// requests for scores, leaderboards, views, banners and player details. Most tests sign in first
// and then switch the network or the player underneath the wrapper, so each refusal is met by the
// call under test and not during sign-in. Kept scores go out when a player signs in or when the
// retry timer sees the network again, and just for the player who reached them. Where order
// matters, the tests compare whole lists of events and log lines.
TEST_F(GCKTest, ScoreReportDependsOnNetworkAndSignIn) {
  struct Case {
    const char* name;
    bool online;
    bool signedIn;
    bool refused;
    // Numbers of scores expected with the services and in the kept list after the one report; both
    // 0 means that the score was dropped.
    size_t reported;
    size_t kept;
    std::vector<std::string> lines;
    std::vector<std::string> events;
  };
  const std::string board = kBoard;
  // The last two rows both have the services refuse the score. A communications failure may pass,
  // so that score is kept; an invalid parameter would fail again, so that one is dropped.
  const std::vector<Case> cases = {
      {"online", true, true, false, 1, 0, {"Score 42 reported to " + board}, {}},
      {"offline", false, true, false, 0, 1, {"No internet connection", "Score 42 kept to report later to " + board}, {}},
      {"signed out", true, false, false, 0, 0, {"User is not identified to game center", "Score 42 not kept for " + board + ": no player is signed in"}, {"auth:0"}},
      {"refused", true, true, true, 0, 1, {"Score 42 not reported to " + board + ": store down", "Score 42 kept to report later to " + board}, {}},
      {"invalid", true, true, true, 0, 0, {"Score 42 not reported to " + board + ": no such leaderboard"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture has already been set up for the first case, so each case tears down first and
    // then starts with a fresh fake, log and delegate. The test framework's own TearDown() matches
    // the last SetUp().
    TearDown();
    SetUp();
    fake->setDelivery(FakeGameServices::Delivery::OtherThread);
    startSignedIn();
    // Changed after startSignedIn(), which asserts that a player is identified and clears the
    // lines and events of the sign-in.
    online = c.online;
    fake->setAuthenticated(c.signedIn, false);
    // The expected kept count picks the error: 1 gives the communications failure, 0 the invalid
    // identifier.
    if (c.refused)
      fake->reportError = c.kept ? gamekit::Error{gamekit::kErrorDomain, gamekit::kErrorCommunicationsFailure, "store down"}
                                 : gamekit::Error{gamekit::kErrorDomain, gamekit::kErrorInvalidParameter,
                                                  "no such leaderboard"};

    GCK::reportScoreLeaderboard(kBoard, 42);
    // Has to come before the other checks: lines() drains the fake's thread and the main queue, so
    // the events and score lists below are complete.
    EXPECT_EQ(lines(), c.lines);
    EXPECT_EQ(delegate->events(), c.events);
    const auto reported = fake->reportedScores();
    ASSERT_EQ(reported.size(), c.reported);
    if (!reported.empty()) {
      EXPECT_EQ(reported[0].leaderboardIdentifier, kBoard);
      EXPECT_EQ(reported[0].value, 42);
      EXPECT_TRUE(reported[0].shouldSetDefaultLeaderboard);
    }
    const auto kept = fake->keptScores();
    ASSERT_EQ(kept.size(), c.kept);
    for (const auto& k : kept) EXPECT_EQ(k.playerID, "G:1");
  }
}

// A score for no leaderboard is refused alike whether it is reported at once or would be kept:
// one line, nothing reported, nothing kept (and nothing reported to "" once back online).
TEST_F(GCKTest, AScoreWithoutALeaderboardIsDroppedWithItsLineOnlineOrOffline) {
  const std::string refused = "Score 42 not reported to : The leaderboard identifier is empty.";
  for (const bool isOnline : {true, false}) {
    SCOPED_TRACE(isOnline ? "online" : "offline");
    TearDown();
    SetUp();
    startSignedIn();
    online = isOnline;
    GCK::reportScoreLeaderboard("", 42);
    std::vector<std::string> expected{refused};
    // Offline, the network line is printed before the refusal, so it goes to the front of the
    // expected list.
    if (!isOnline) expected.insert(expected.begin(), "No internet connection");
    EXPECT_EQ(lines(), expected);
    EXPECT_TRUE(fake->keptScores().empty());
    online = true;
    fake->setAuthenticated(true);  // signing in again reports what is kept
    fake->drain();
    EXPECT_TRUE(fake->reportedScores().empty());
  }
}

TEST_F(GCKTest, KeptScoresAreReportedOnceOnlineAndSignedIn) {
  startSignedIn();
  online = false;
  GCK::reportScoreLeaderboard(kBoard, 7);
  GCK::reportScoreLeaderboard(kBoard, -3);  // negative scores are reported unchanged
  EXPECT_EQ(fake->keptScores().size(), 2u);
  online = true;  // the retry timer started by the offline report notices within a second
  // Nothing signs in again here, so it is the timer alone that empties the list; four seconds
  // leave room for several of its ticks.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return fake->keptScores().empty(); }, std::chrono::seconds(4)));
  // Lets outstanding deliveries finish before the reported list is read.
  fake->drain();
  const auto reported = fake->reportedScores();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].value, 7);
  EXPECT_EQ(reported[1].value, -3);
  EXPECT_EQ(reported[0].player.playerID, "G:1");
  EXPECT_GT(reported[0].dateMs, 0);  // when it was reached, not when it was sent
}

TEST_F(GCKTest, KeptScoresAreReportedOnlyForThePlayerWhoReachedThem) {
  startSignedIn();
  online = false;
  GCK::reportScoreLeaderboard(kBoard, 7);  // reached by G:1
  // Changes the player without a sign-in notification, so G:1's score stays in the list while G:2
  // adds one.
  fake->setPlayer("G:2", "Bob");
  GCK::reportScoreLeaderboard(kBoard, 8);  // reached by G:2
  online = true;

  // G:2 signs in again: only G:2's score goes, as G:2.
  fake->setAuthenticated(true);
  fake->drain();
  auto reported = fake->reportedScores();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].value, 8);
  EXPECT_EQ(reported[0].player.playerID, "G:2");
  auto kept = fake->keptScores();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].playerID, "G:1");

  // G:1 comes back: their score goes, once.
  fake->setPlayer("G:1", "Ann");
  fake->setAuthenticated(true);
  // The second sign-in finds nothing left to send: the total below is 2, one score for each
  // player, and not 3.
  fake->setAuthenticated(true);
  fake->drain();
  reported = fake->reportedScores();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[1].value, 7);
  EXPECT_EQ(reported[1].player.playerID, "G:1");
  EXPECT_TRUE(fake->keptScores().empty());
}

TEST_F(GCKTest, TwoFlushesAtOnceReportEachKeptScoreOnce) {
  fake->setDelivery(FakeGameServices::Delivery::OtherThread);
  startSignedIn();
  online = false;
  // Distinct values from 1 to 20 make a lost or doubled score visible in the comparison below.
  for (int value = 1; value <= 20; ++value) GCK::reportScoreLeaderboard(kBoard, value);
  ASSERT_EQ(fake->keptScores().size(), 20u);
  online = true;
  // Two sign-in notifications on two threads: each flushes the kept scores.
  std::thread first([&] { fake->setAuthenticated(true); });
  std::thread second([&] { fake->setAuthenticated(true); });
  first.join();
  second.join();
  fake->drain();
  std::vector<std::int64_t> values;
  for (const auto& score : fake->reportedScores()) values.push_back(score.value);
  // The two flushes may interleave, so the order of arrival is not fixed; just the set of values
  // and their number are checked.
  std::sort(values.begin(), values.end());
  std::vector<std::int64_t> expected(20);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(values, expected);
  EXPECT_TRUE(fake->keptScores().empty());
}

TEST_F(GCKTest, KeptScoresAreBoundedOldestFirst) {
  startSignedIn();
  online = false;
  const auto limit = static_cast<std::int64_t>(gamekit::kMaxPendingScoresPerPlayer);
  // The bound is inclusive, so limit + 1 scores are offered. The last one pushes out value 0,
  // which leaves 1 to limit.
  for (std::int64_t value = 0; value <= limit; ++value) GCK::reportScoreLeaderboard(kBoard, value);
  const auto kept = fake->keptScores();
  ASSERT_EQ(kept.size(), gamekit::kMaxPendingScoresPerPlayer);
  EXPECT_EQ(kept.front().value, 1);
  EXPECT_EQ(kept.back().value, limit);
  const auto printed = lines();
  const std::string dropped = "Kept score 0 for " + std::string(kBoard) + " dropped: no more than " +
                              std::to_string(limit) + " scores are kept for a player";
  // Exactly one drop is logged, since just one score went over the limit.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), dropped), 1);
  // Another player's list is apart: their first score drops nothing.
  fake->setPlayer("G:2", "Bob");
  GCK::reportScoreLeaderboard(kBoard, -1);
  // G:1's full list plus one score of G:2, so the limit counts per player and not over the whole
  // store.
  EXPECT_EQ(fake->keptScores().size(), gamekit::kMaxPendingScoresPerPlayer + 1);
}

TEST_F(GCKTest, LocalScoreAndHighScoreComeFromTheLoadedLeaderboard) {
  fake->setDelivery(FakeGameServices::Delivery::OtherThread);
  startSignedIn();
  gamekit::Score mine;
  mine.value = 50;
  mine.rank = 3;
  fake->scores = std::vector<gamekit::Score>{};  // a present list, even empty, means success
  // No alias is set on this score; the "Ann" expected below is the signed-in player's.
  fake->localPlayerScore = mine;

  std::optional<GCKHighScore> high;
  GCK::localPlayerHighScore(kBoard, [&](std::optional<GCKHighScore> h) { high = h; });
  // The answer comes on the fake's thread and writes to a local variable, so it must have arrived
  // before the variable is read.
  fake->drain();
  ASSERT_TRUE(high);
  EXPECT_EQ(high->alias, "Ann");
  EXPECT_EQ(high->value, 50);
  EXPECT_EQ(high->rank, 3);
  ASSERT_EQ(fake->scoreRequests().size(), 1u);
  EXPECT_EQ(fake->scoreRequests()[0]->identifier, kBoard);

  // An error, even with a list, gives no score; nothing is logged for score loads.
  fake->scoresError = gamekit::Error{gamekit::kErrorDomain, gamekit::kErrorUnknown, "x"};
  // Starts out filled, so the check below passes only if the completion ran and handed over no
  // score.
  std::optional<gamekit::Score> score = mine;
  GCK::getGKScoreLeaderboard(kBoard, [&](std::optional<gamekit::Score> s) { score = s; });
  fake->drain();
  EXPECT_FALSE(score);
  EXPECT_TRUE(lines().empty());
}

TEST_F(GCKTest, ScoreLoadChecksTheIdentifierFirst) {
  startSignedIn();
  // Offline on purpose: the single log line below is about the empty parameter, which shows that
  // the identifier is checked before the network.
  online = false;
  std::vector<std::string> order;
  GCK::getGKScoreLeaderboard("", [&](std::optional<gamekit::Score> s) { order.push_back(s ? "score" : "nil"); });
  // Read without draining, because the completion has already run when the call returns.
  EXPECT_EQ(order, (std::vector<std::string>{"nil"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"\nThe parameter is empty"}));
  EXPECT_TRUE(fake->scoreRequests().empty());
}

TEST_F(GCKTest, LeaderboardListCollapsesDuplicatesAndNoticesASignOutDuringTheLoad) {
  startSignedIn();
  auto board = std::make_shared<gamekit::Leaderboard>();
  board->identifier = kBoard;
  // The same board twice: two entries in the list, one in the resulting set.
  fake->leaderboards = std::vector{board, board};
  std::optional<GCKLeaderboardSet> set;
  GCK::getGKLeaderboard([&](std::optional<GCKLeaderboardSet> s) { set = s; });
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 1u);

  // Neither list nor error: nil, and the log says "nil".
  fake->leaderboards.reset();
  GCK::getGKLeaderboard([&](std::optional<GCKLeaderboardSet> s) { set = s; });
  EXPECT_FALSE(set);
  EXPECT_EQ(lines(), (std::vector<std::string>{"nil"}));

  // The player signs out before the answer: nil first, then the delegate hears of it.
  fake->leaderboards = std::vector{board};
  // Runs between the request and its answer, so the player is signed in when the load begins and
  // gone when it ends.
  fake->beforeLeaderboardsAnswer = [&] { fake->setAuthenticated(false, false); };
  std::vector<std::string> order;
  GCK::getGKLeaderboard([&](std::optional<GCKLeaderboardSet> s) {
    order.push_back(s ? "set" : "nil");
    // Copies the events known at the moment of the completion. Since "auth:0" is missing from
    // order but present afterwards, the delegate was told after the completion.
    for (const auto& e : delegate->events()) order.push_back(e);
  });
  EXPECT_EQ(order, (std::vector<std::string>{"nil"}));
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"auth:0"}));
}

TEST_F(GCKTest, LeaderboardViewOpensOnTheBoardAndClosesThroughTheWrapper) {
  startSignedIn();
  std::optional<bool> shown;
  GCK::showGameCenterLeaderboard(kBoard, [&](bool ok) { shown = ok; });
  EXPECT_EQ(shown, true);
  auto vcs = fake->gameCenterViewControllers();
  ASSERT_EQ(vcs.size(), 1u);
  EXPECT_EQ(vcs[0]->leaderboardIdentifier(), kBoard);
  EXPECT_EQ(vcs[0]->viewState(), gamekit::GameCenterViewState::Leaderboards);
  EXPECT_EQ(vcs[0]->record().presented, 1);
  EXPECT_TRUE(vcs[0]->record().lastAnimated);
  EXPECT_TRUE(lines().empty());

  // Closing the view: the wrapper, its delegate, dismisses it.
  auto closer = vcs[0]->gameCenterDelegate();
  ASSERT_TRUE(closer);
  // Plays the part of the user closing the view; the wrapper is expected to answer with a single
  // dismissal.
  closer->gameCenterViewControllerDidFinish(vcs[0]);
  EXPECT_EQ(vcs[0]->record().dismissed, 1);
}

TEST_F(GCKTest, ViewFailuresAnswerFalseInTheirOrder) {
  startSignedIn();
  struct Case {
    const char* name;
    std::function<void(std::function<void(bool)>)> show;
    bool online;
    bool signedIn;
    std::vector<std::string> order;  // completion, delegate events and log lines as they came
  };
  const std::vector<Case> cases = {
      {"empty leaderboard", [](auto c) { GCK::showGameCenterLeaderboard("", c); }, false, true, {"false"}},
      {"leaderboard signed out", [](auto c) { GCK::showGameCenterLeaderboard(kBoard, c); }, true, false, {"auth:0", "false"}},
      {"achievements signed out", [](auto c) { GCK::showGameCenterAchievements(c); }, true, false, {"false", "auth:0"}},
      {"challenges offline", [](auto c) { GCK::showGameCenterChallenges(c); }, false, true, {"false"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    online = c.online;
    fake->setAuthenticated(c.signedIn, false);
    // Cleared after the sign-in state is set, so the order holds just what the show call itself
    // causes.
    delegate->clear();
    std::vector<std::string> order;
    c.show([&](bool ok) {
      // Events already recorded when the completion runs go before its answer, and later ones are
      // appended after the call. For achievements signed out, none are there yet, so "false" comes
      // first and "auth:0" follows; for the leaderboard it is the reverse.
      for (const auto& e : delegate->events()) order.push_back(e);
      order.push_back(ok ? "true" : "false");
    });
    for (const auto& e : delegate->events())
      if (std::find(order.begin(), order.end(), e) == order.end()) order.push_back(e);
    EXPECT_EQ(order, c.order);
  }
  EXPECT_TRUE(fake->gameCenterViewControllers().empty());
  // One line for each case, in the order of the table. The first case is offline as well, yet logs
  // just the empty parameter.
  EXPECT_EQ(lines(), (std::vector<std::string>{"\nThe parameter is empty", "User is not identified to game center",
                                               "User is not identified to game center", "No internet connection"}));
}

TEST_F(GCKTest, BannersNeedASignedInPlayerButNoNetwork) {
  startSignedIn();
  online = false;
  int finished = 0;
  GCK::showCustomBanner("Hello", "World", [&] { ++finished; });
  ASSERT_EQ(fake->banners().size(), 1u);
  EXPECT_EQ(fake->banners()[0].title, "Hello");
  EXPECT_EQ(fake->banners()[0].message, "World");
  EXPECT_EQ(finished, 1);

  fake->setAuthenticated(false, false);
  GCK::showCustomBanner("Again", "", [&] { ++finished; });
  EXPECT_EQ(fake->banners().size(), 1u);
  // Still 1: the completion of a banner that is not shown is not called.
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"auth:0"}));
}

TEST_F(GCKTest, PlayerInformationKeepsIdentityWhenThePhotoFails) {
  startSignedIn();
  fake->photo = gamekit::Image{1, 1, {1, 2, 3}};
  // Photo and error are set together; the error wins, so the photo is left out while the ID and
  // alias are still delivered.
  fake->photoError = gamekit::Error{gamekit::kErrorDomain, gamekit::kErrorUnknown, "no photo"};
  std::optional<GCKPlayerInformation> info;
  GCK::localPlayerInformation([&](std::optional<GCKPlayerInformation> i) { info = i; });
  ASSERT_TRUE(info);
  EXPECT_EQ(info->playerID, "G:1");
  EXPECT_EQ(info->alias, "Ann");
  EXPECT_FALSE(info->photo);

  // The photo is still set from above, so removing the error is enough for it to be delivered.
  fake->photoError.reset();
  GCK::localPlayerInformation([&](std::optional<GCKPlayerInformation> i) { info = i; });
  ASSERT_TRUE(info && info->photo);
  EXPECT_EQ(info->photo->png, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(GCKTest, AuthenticationScreenOpensOnlyWithACompletion) {
  GCK::showGameCenterAuthentication();  // works before the shared instance exists
  EXPECT_EQ(fake->openURLCalls(), 0);
  // Makes opening the screen fail, so the completion must pass on false; an untouched optional
  // would not equal false.
  fake->openURLAnswer = false;
  std::optional<bool> opened;
  GCK::showGameCenterAuthentication([&](bool ok) { opened = ok; });
  EXPECT_EQ(fake->openURLCalls(), 1);
  EXPECT_EQ(opened, false);
}

}  // namespace
}  // namespace brimvale::gamecenter::testing
