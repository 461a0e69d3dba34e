// Creation, login and its retry, authentication changes, the debug log and the caller's mistakes.
#include "GCKTestSupport.h"

namespace brimvale::gamecenter::testing {
namespace {

using gamekit::FakeGameServices;

// A second call with another delegate returns the same object and ignores the argument; replacing
// the delegate takes setDelegate. The number of installed handlers stands for the number of logins
// begun.
TEST_F(GCKTest, CreationSignsInOnceAndKeepsTheFirstDelegate) {
  GCK& first = GCK::sharedInstance(delegate);
  fake->drain();
  EXPECT_EQ(fake->handlersInstalled(), 1);
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"auth:1"}));

  auto other = std::make_shared<RecordingDelegate>();
  GCK& second = GCK::sharedInstance(other);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(GCK::delegate(), delegate);
  EXPECT_EQ(fake->handlersInstalled(), 1);  // no second login
}

// With no network the login installs no handler and starts a repeating timer instead. Once the
// network is back, a later tick logs in and the timer ends.
TEST_F(GCKTest, LoginWaitsForTheNetworkAndRetriesEverySecond) {
  online = false;
  GCK& gck = GCK::sharedInstance(delegate);
  flushMain();
  EXPECT_EQ(fake->handlersInstalled(), 0);
  EXPECT_TRUE(gck.timerNetAndPlayer());  // started by the login that found no network

  // Further checks while waiting keep the one timer.
  gck.checkupNetAndPlayer();
  flushMain();
  EXPECT_TRUE(gck.timerNetAndPlayer());
  EXPECT_EQ(fake->handlersInstalled(), 0);

  online = true;
  // The wait must run the main loop, or the timer could not fire. Four seconds leave room for
  // several one-second ticks, and the wait ends as soon as the handler is installed.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return fake->handlersInstalled() == 1; }, std::chrono::seconds(4)));
  EXPECT_FALSE(gck.timerNetAndPlayer());
  EXPECT_TRUE(GCK::isPlayerIdentified());
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"auth:1"}));
}

// The services give no answer to the login, so the player remains unidentified and the check has a
// reason to log in again. The count goes from 1 at creation to 2, and no timer is left behind.
TEST_F(GCKTest, CheckWithTheNetworkUpStopsItsTimerAtOnceAndLogsInOnce) {
  fake->authAnswer = FakeGameServices::AuthAnswer::Nothing;
  GCK& gck = GCK::sharedInstance(delegate);
  EXPECT_EQ(fake->handlersInstalled(), 1);
  gck.checkupNetAndPlayer();
  flushMain();
  EXPECT_FALSE(gck.timerNetAndPlayer());
  EXPECT_EQ(fake->handlersInstalled(), 2);
}

TEST_F(GCKTest, AuthenticationChangesReachTheDelegateAndSignInsFillTheCaches) {
  fake->descriptions = std::vector{description("a")};
  fake->achievements = std::vector<gamekit::AchievementPtr>{};
  startSignedIn();
  // Signing in at the start may already have loaded descriptions, so the later checks compare
  // against this count instead of a fixed number.
  const int loadsBefore = fake->descriptionLoads();

  fake->setAuthenticated(false);
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"auth:0"}));
  EXPECT_EQ(fake->descriptionLoads(), loadsBefore);  // no caching run when signed out

  fake->setAuthenticated(true);
  // The incache event depends on the answers to the loads, so these must be delivered before the
  // events are compared. It comes after auth:1.
  fake->drain();
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"auth:0", "auth:1", "incache"}));
  EXPECT_EQ(fake->descriptionLoads(), loadsBefore + 1);
}

// The handler is called directly, so each mix of view and error can be tried without a real
// sign-in. An error wins over a view: the first call passes both, and the view is not presented.
TEST_F(GCKTest, LoginHandlerLogsErrorsAndPresentsTheSignInViewOnlyWhenAllowed) {
  fake->authAnswer = FakeGameServices::AuthAnswer::Nothing;
  GCK::sharedInstance(delegate);
  GCK::setDebugMode(true);
  auto handler = fake->lastHandler();
  ASSERT_TRUE(handler);

  auto login = std::make_shared<gamekit::FakeLoginViewController>();
  handler(login, gamekit::Error{gamekit::kErrorDomain, gamekit::kErrorCancelled, "cancelled"});
  EXPECT_EQ(lines(), (std::vector<std::string>{"User has canceled authentication"}));
  EXPECT_EQ(login->presented, 0);

  handler(login, std::nullopt);
  // The presentation is queued on the main loop, so the count is right only after a flush.
  flushMain();
  EXPECT_EQ(login->presented, 1);

  GCK::setShowLoginPage(false);
  handler(login, std::nullopt);
  // Flushed here too, although nothing should happen: without it, a wrongly queued presentation
  // would go unnoticed and the count would still read 1.
  flushMain();
  EXPECT_EQ(login->presented, 1);
}

// Debug mode is never turned on here. Both calls are made offline, where they cannot succeed, and
// they must fail without a line in the debug log or an event for the delegate.
TEST_F(GCKTest, DebugModeOffPrintsNothing) {
  online = false;
  GCK::sharedInstance(delegate);
  GCK::reportScoreLeaderboard(kBoard, 5);
  GCK::showGameCenterAchievements();
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(delegate->events().empty());
}

TEST_F(GCKTest, ErrorMessagesMatchTheTable) {
  struct Case {
    GCKError error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {GCKError::error("abc"), "abc"},
      {GCKError::error(std::nullopt), "nil"},
      {GCKError::Code::CantCachingGKAchievementDescription,
       "Can't caching GKAchievementDescription\n( Have you create achievements in ItuneConnect ? )"},
      {GCKError::Code::CantCachingGKAchievement,
       "Can' t caching GKAchievement\n( Have you create achievements in ItuneConnect ? )"},
      {GCKError::Code::NoAchievement,
       "No GKAchievement and GKAchievementDescription\n\n( Have you create achievements in ItuneConnect ? )"},
      {GCKError::Code::Empty, "\nThe parameter is empty"},
      {GCKError::Code::NoConnection, "No internet connection"},
      {GCKError::Code::NotLogin, "User is not identified to game center"},
      {GCKError::Code::NoDelegate, "\nDelegate UIViewController not added"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].error.message(), cases[i].message);
    // The first two rows are free-text errors, which share code 0. The others count up from 1 in
    // the order of the table: row 2 gives 1 and row 8 gives 7. Rows must therefore keep the order
    // of the codes.
    EXPECT_EQ(cases[i].error.numericCode(), i < 2 ? 0 : static_cast<int>(i - 1));
  }
}

// Without an instance the static calls still answer their callbacks, so a caller is not left
// waiting. The complaint goes to stderr, since the debug log stays empty even after the attempt to
// turn debug mode on.
TEST_F(GCKTest, UseBeforeCreationIsReportedAndDoesNothing) {
  EXPECT_FALSE(GCK::debugMode());
  GCK::setDebugMode(true);
  bool answered = false;
  // Starts without a value so that a callback that never ran cannot be mistaken for one that
  // answered false.
  std::optional<bool> shown;
  GCK::showGameCenterLeaderboard(kBoard, [&](bool ok) { shown = ok; });
  GCK::getGKScoreLeaderboard(kBoard, [&](std::optional<gamekit::Score> s) { answered = !s; });

  EXPECT_EQ(shown, false);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(lines().empty());
  const auto errors = errorLines();
  // The calls above may each complain, so only the first line is compared, after making sure there
  // is one.
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], "[Game Center Kit] No Instance, please sharedInstance of GameCenterKit");

  // A signed-in player's score reached offline is not lost.
  fake->setAuthenticated(true, false);
  online = false;
  GCK::reportScoreLeaderboard(kBoard, 9);
  const auto kept = fake->keptScores();
  // The score is kept together with its player, so it can still be matched to the right one later.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].value, 9);
  EXPECT_EQ(kept[0].playerID, "G:1");
}

// A call that needs the delegate after it is gone gives up and says so: one line on stderr
// whatever the debug mode, and the debug-log line only in debug mode.
TEST_F(GCKTest, MissingDelegateIsSaidOnceOnTheConsoleAndTheCallGivesUp) {
  fake->setAuthenticated(true, false);  // already signed in: no login handler holds the delegate
  {
    // The only owner of this delegate is the block, so it is destroyed at the closing brace. The
    // instance does not keep its delegate alive, which is why the caller has to.
    auto shortLived = std::make_shared<RecordingDelegate>();
    GCK::sharedInstance(shortLived);
  }
  EXPECT_EQ(fake->handlersInstalled(), 0);
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  std::optional<bool> shown;
  const std::vector<Case> calls = {
      {"show a leaderboard",
       [&] {
         GCK::showGameCenterLeaderboard(kBoard, [&](bool ok) { shown = ok; });
         // The answer to the show call arrives through the main loop, so it is flushed before the
         // result is read.
         flushMain();
         EXPECT_EQ(shown, false);
         // Cleared because the row runs again with debug mode on, and a value left from the first
         // pass would hide a missing answer.
         shown.reset();
       }},
      {"read the delegate", [] { EXPECT_EQ(GCK::delegate(), nullptr); }},
      {"find a match",
       [&] {
         GCK::findMatchWithMinPlayers(2, 2);
         EXPECT_TRUE(fake->matchmakers().empty());
       }},
      {"a signed-out player's score load",
       [&] {
         // Only a signed-out player's load needs the delegate here. The player is signed in again
         // below so that the second pass starts from the same state.
         fake->setAuthenticated(false, false);
         bool answered = false;
         GCK::getGKScoreLeaderboard(kBoard, [&](std::optional<gamekit::Score> s) { answered = !s; });
         EXPECT_TRUE(answered);
         fake->setAuthenticated(true, false);
       }},
  };
  // The four rows run twice, making eight checks. The stderr line must appear in all of them, the
  // debug-log line only in the four with debug mode on.
  for (const bool debug : {false, true}) {
    GCK::setDebugMode(debug);
    for (const Case& c : calls) {
      SCOPED_TRACE(std::string(c.name) + (debug ? ", debug mode on" : ", debug mode off"));
      // Clears both outputs, so the exact comparisons below see one call's lines and nothing from
      // the rows before.
      clearLines();
      c.call();
      EXPECT_EQ(errorLines(), (std::vector<std::string>{"[Game Center Kit] Dont workNoDelegate"}));
      std::vector<std::string> expected;
      if (debug) expected.push_back("\nDelegate UIViewController not added");
      EXPECT_EQ(lines(), expected);
    }
  }
}

TEST_F(GCKTest, ChangingTheDelegateLogsTheNewType) {
  startSignedIn();
  // Setting the delegate that is already in place counts as no change and logs nothing.
  GCK::setDelegate(delegate);
  EXPECT_TRUE(lines().empty());
  // This local pointer keeps the new delegate alive until the end of the test; passed as a
  // temporary, it would be gone before the comparison.
  auto other = std::make_shared<RecordingDelegate>();
  GCK::setDelegate(other);
  EXPECT_EQ(GCK::delegate(), other);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "New delegate UIViewController is brimvale::gamecenter::testing::RecordingDelegate\n"}));
}

}  // namespace
}  // namespace brimvale::gamecenter::testing
