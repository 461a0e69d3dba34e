// Matchmaking and match data with the scripted services, callbacks coming from another thread.
#include "GCKTestSupport.h"

namespace brimvale::gamecenter::testing {
namespace {

using gamekit::FakeGameServices;
using gamekit::FakeMatch;

// Drives the wrapper through finding, starting, using and ending a match, with the fake services
// playing the other side. startMatch() signs in, asks for a match and hands a FakeMatch to the
// wrapper through the matchmaker's delegate, as a real matchmaker would. From then on a test acts
// on that match (state changes, data, errors) and compares the delegate events and debug lines
// that follow. Callbacks in these tests run on the fake's thread, so drain() or lines() has to
// come before results are read; the cancel test calls the delegate directly instead.
class GCKMatchTest : public GCKTest {
protected:
  // Finds a match with Bob and waits until it has started.
  std::shared_ptr<FakeMatch> startMatch(std::int64_t expected = 0) {
    fake->setDelivery(FakeGameServices::Delivery::OtherThread);
    // The alias comes from this loaded list; the match itself names G:2 without one. Seeing "Bob"
    // later therefore proves that the players were loaded.
    fake->loadedPlayers = std::vector<gamekit::Player>{{"G:2", std::string("Bob")}};
    startSignedIn();
    GCK::findMatchWithMinPlayers(2, 4);
    auto matchmakers = fake->matchmakers();
    EXPECT_EQ(matchmakers.size(), 1u);
    if (matchmakers.empty()) return nullptr;
    EXPECT_EQ(matchmakers[0]->request->minPlayers, 2);
    EXPECT_EQ(matchmakers[0]->request->maxPlayers, 4);
    EXPECT_EQ(matchmakers[0]->record().presented, 1);
    auto match = std::make_shared<FakeMatch>(*fake, std::vector<gamekit::Player>{{"G:2", std::nullopt}}, expected);
    auto found = matchmakers[0]->matchmakerDelegate();
    // Captured by value, since the call runs on another thread; drain() below waits for it before
    // the dismissal is checked.
    fake->deliver([found, vc = matchmakers[0], match] { found->matchmakerViewControllerDidFindMatch(vc, match); });
    fake->drain();
    EXPECT_EQ(matchmakers[0]->record().dismissed, 1);
    return match;
  }
};

TEST_F(GCKMatchTest, FoundMatchStartsOnceItsPlayersAreLoaded) {
  auto match = startMatch();
  ASSERT_TRUE(match);
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"started"}));
  EXPECT_EQ(fake->playerLoads(), (std::vector<std::vector<std::string>>{{"G:2"}}));
  ASSERT_EQ(fake->finishedMatches().size(), 1u);
  // The matchmaking request is finished for this very match object, once.
  EXPECT_EQ(fake->finishedMatches()[0], match);
  EXPECT_EQ(GCK::getMatch(), match);
  const auto players = GCK::getPlayerInMatch();
  ASSERT_TRUE(players);
  EXPECT_EQ(players->begin()->alias, "Bob");
  EXPECT_EQ(lines(), (std::vector<std::string>{"Found player: Optional(\"Bob\")"}));
}

TEST_F(GCKMatchTest, MatchWaitingForPlayersStartsWhenTheyConnect) {
  auto match = startMatch(1);
  ASSERT_TRUE(match);
  EXPECT_TRUE(delegate->events().empty());
  EXPECT_FALSE(GCK::getPlayerInMatch());  // "No Match" until the players are loaded
  // A state change while one player is still expected must not start the match. The count drops to
  // 0 before the Connected change, which is the one that triggers the start.
  match->changeState("G:2", gamekit::PlayerConnectionState::Unknown);
  match->setExpectedPlayerCount(0);
  match->changeState("G:2", gamekit::PlayerConnectionState::Connected);
  fake->drain();
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"started"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"No Match", "Found player: Optional(\"Bob\")"}));
}

TEST_F(GCKMatchTest, DataReachesTheDelegateOnlyFromTheCurrentMatch) {
  auto match = startMatch();
  ASSERT_TRUE(match);
  match->receive({'h', 'i'}, "G:2");
  auto stranger = std::make_shared<FakeMatch>(*fake, std::vector<gamekit::Player>{}, 0);
  // The stranger reports to the same delegate, so its data does reach the wrapper. It has to be
  // dropped by comparing matches, not because nobody listens.
  stranger->setDelegate(match->delegate());
  stranger->receive({'n', 'o'}, "G:9");
  fake->drain();
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"started", "recept:hi:G:2"}));
  EXPECT_EQ(delegate->lastMatch, match);

  GCK::sendDataToAllPlayers({'o', 'k'}, gamekit::MatchSendDataMode::Reliable);
  EXPECT_EQ(match->sent(), (std::vector<std::vector<std::uint8_t>>{{'o', 'k'}}));
}

TEST_F(GCKMatchTest, DisconnectedPlayerEndsTheMatch) {
  auto match = startMatch();
  ASSERT_TRUE(match);
  clearLines();
  match->changeState("G:2", gamekit::PlayerConnectionState::Disconnected);
  fake->drain();
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"started", "ended"}));
  EXPECT_EQ(match->disconnects(), 1);
  EXPECT_EQ(GCK::getMatch(), nullptr);
  EXPECT_FALSE(GCK::getPlayerInMatch());  // the old players stay stored but are not handed out
  GCK::disconnectMatch();                 // no match: nothing at all
  EXPECT_EQ(delegate->events().size(), 2u);
  // The two "No Match" lines come from getMatch() and getPlayerInMatch(); the disconnectMatch()
  // call without a match adds none.
  EXPECT_EQ(lines(), (std::vector<std::string>{"Disconnect from match", "No Match", "No Match"}));
}

TEST_F(GCKMatchTest, FailedSendEndsTheMatchAndReportsItTwice) {
  auto match = startMatch();
  ASSERT_TRUE(match);
  clearLines();
  match->setSendError(gamekit::Error{gamekit::kErrorDomain, gamekit::kErrorCommunicationsFailure, "gone"});
  GCK::sendDataToAllPlayers({1}, gamekit::MatchSendDataMode::Reliable);
  // One "ended" belongs to the disconnect and one to the failed send, which is also the order of
  // the two log lines. No drain is needed before this check.
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"started", "ended", "ended"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"Disconnect from match", "Fail sending data all Player"}));
}

TEST_F(GCKMatchTest, MatchFailureAndPlayerLoadErrorDisconnect) {
  auto match = startMatch();
  ASSERT_TRUE(match);
  clearLines();
  match->fail(std::nullopt);  // no error object: ignored
  match->fail(gamekit::Error{gamekit::kErrorDomain, gamekit::kErrorUnknown, "lost \"link\""});
  fake->drain();
  // The message is printed as a quoted optional, so its inner quotes appear escaped: lost "link"
  // becomes Optional("lost \"link\"").
  EXPECT_EQ(lines(), (std::vector<std::string>{"Match failed with error: Optional(\"lost \\\"link\\\"\")",
                                               "Disconnect from match"}));
  EXPECT_EQ(match->disconnects(), 1);

  // A new search whose player load fails.
  delegate->clear();
  // The loaded players from startMatch() are still set, so this also shows that an error wins over
  // a list.
  fake->playersError = gamekit::Error{gamekit::kErrorDomain, gamekit::kErrorUnknown, "who?"};
  GCK::findMatchWithMinPlayers(2, 2);
  // The fake keeps the matchmaker of the first search too, so the new one is the last.
  auto vc = fake->matchmakers().back();
  auto second = std::make_shared<FakeMatch>(*fake, std::vector<gamekit::Player>{{"G:3", std::nullopt}}, 0);
  auto found = vc->matchmakerDelegate();
  fake->deliver([found, vc, second] { found->matchmakerViewControllerDidFindMatch(vc, second); });
  fake->drain();
  // The match expects no more players, yet without its players loaded it ends and never reports
  // "started".
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"ended"}));
  EXPECT_EQ(second->disconnects(), 1);
}

TEST_F(GCKMatchTest, CancelledOrFailedMatchmakerTellsTheDelegate) {
  startSignedIn();
  GCK::findMatchWithMinPlayers(2, 2);
  auto vc = fake->matchmakers().at(0);
  vc->matchmakerDelegate()->matchmakerViewControllerWasCancelled(vc);
  EXPECT_EQ(vc->record().dismissed, 1);
  GCK::findMatchWithMinPlayers(2, 2);
  auto vc2 = fake->matchmakers().at(1);
  vc2->matchmakerDelegate()->matchmakerViewControllerDidFailWithError(
      vc2, gamekit::Error{gamekit::kErrorDomain, gamekit::kErrorUnknown, "no peers"});
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"cancel", "cancel"}));
  EXPECT_EQ(GCK::getMatch(), nullptr);
  // The failure text carries a newline of its own: lines() strips the one of the frame and "no
  // peers\n" keeps the other. "No Match" comes from the getMatch() call above.
  EXPECT_EQ(lines(), (std::vector<std::string>{"Player cancels the matchmaking request",
                                               "Error finding match: no peers\n", "No Match"}));
}

TEST_F(GCKMatchTest, SignedOutPlayerCannotMatch) {
  startSignedIn();
  fake->setAuthenticated(false, false);
  GCK::findMatchWithMinPlayers(2, 2);
  EXPECT_TRUE(fake->matchmakers().empty());
  EXPECT_EQ(GCK::getMatch(), nullptr);
  // One "auth:0" for each of the two wrapper calls: both notice that the player is gone and tell
  // the delegate.
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"auth:0", "auth:0"}));
}

}  // namespace
}  // namespace brimvale::gamecenter::testing
