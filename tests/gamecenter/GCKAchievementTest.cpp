// The achievement caches, queries, progress reports with their banners, pending banners and reset.
#include "GCKTestSupport.h"

namespace brimvale::gamecenter::testing {
namespace {

using gamekit::FakeGameServices;

// Each row plays one whole sign-in, with the services answering on their own thread, and then
// reads the caches. A description alone is enough for a cache entry: its progress reads 0 until a
// loaded achievement supplies a real value.
TEST_F(GCKTest, SignInFillsTheCachesFromAnotherThread) {
  struct Case {
    const char* name;
    std::optional<std::vector<gamekit::AchievementDescriptionPtr>> descriptions;
    std::optional<std::vector<gamekit::AchievementPtr>> achievements;
    gamekit::OptError achievementsError;
    bool inCache;
    // No value here means the identifier has no cached progress at all, which differs from 0.0,
    // the answer for an achievement that has a description but no reported progress.
    std::optional<double> progressA;
    std::optional<double> progressB;
  };
  const gamekit::Error failure{gamekit::kErrorDomain, gamekit::kErrorUnknown, "load failed"};
  // In the first row only b has a loaded achievement, so a reads 0 and b reads 40. A failed
  // achievement load still gives the incache event and zeroes, while an empty description list
  // gives neither.
  const std::vector<Case> cases = {
      {"placeholder and loaded", std::vector{description("a"), description("b")},
       std::vector{achievement("b", 40)}, std::nullopt, true, 0.0, 40.0},
      {"nothing reported yet", std::vector{description("a"), description("b")},
       std::vector<gamekit::AchievementPtr>{}, std::nullopt, true, 0.0, 0.0},
      {"achievement load error", std::vector{description("a"), description("b")}, std::nullopt, failure, true, 0.0,
       0.0},
      {"no descriptions", std::vector<gamekit::AchievementDescriptionPtr>{}, std::nullopt, std::nullopt, false,
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is torn down and set up again inside the loop so that no row sees the instance,
    // caches or events of the row before. Doing it in this order also keeps the pairs balanced
    // with the framework's own SetUp before the body and TearDown after it.
    TearDown();
    SetUp();
    fake->setDelivery(FakeGameServices::Delivery::OtherThread);
    fake->descriptions = c.descriptions;
    fake->achievements = c.achievements;
    fake->achievementsError = c.achievementsError;
    // Creation must not complete the sign-in by itself: debug mode can only be turned on once the
    // instance exists, and it has to be on before the caching run prints the line checked below.
    fake->authAnswer = FakeGameServices::AuthAnswer::Nothing;
    GCK::sharedInstance(delegate);
    GCK::setDebugMode(true);
    fake->setAuthenticated(true);  // the rest of the sign-in comes from the services' thread
    // The answers come from another thread, so they must all have arrived before the events and
    // the progress are read.
    fake->drain();
    const auto events = delegate->events();
    // Only the incache events are counted, because the sign-in also records an authentication
    // event.
    EXPECT_EQ(std::count(events.begin(), events.end(), "incache"), c.inCache ? 1 : 0);
    EXPECT_EQ(GCK::achievementProgress("a"), c.progressA);
    EXPECT_EQ(GCK::achievementProgress("b"), c.progressB);
    if (!c.inCache) {
      // The empty list runs one network-and-player check; with the network up it ends at once.
      EXPECT_FALSE(GCK::sharedInstance(delegate).timerNetAndPlayer());
      const auto printed = lines();
      // Only the first line is compared. The two progress queries above find nothing in this row
      // and print lines of their own after it.
      ASSERT_GE(printed.size(), 1u);
      EXPECT_EQ(printed[0], "Can't caching GKAchievementDescription\n( Have you create achievements in ItuneConnect ? )");
    }
  }
}

// A lookup of an unknown identifier is silent, but an empty one is logged, and a progress query
// for an unknown one logs two lines. That is why the log is checked as empty after the first call
// and compared as a whole after the third.
TEST_F(GCKTest, QueriesAnswerFromTheCaches) {
  fake->descriptions = std::vector{description("a")};
  fake->achievements = std::vector{achievement("orphan", 10)};  // loaded without a description
  startSignedIn();

  EXPECT_EQ(GCK::getAchievementForIndentifier("missing"), nullptr);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(GCK::getAchievementForIndentifier(""), nullptr);
  EXPECT_EQ(GCK::achievementProgress("missing"), std::nullopt);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "\nThe parameter is empty", "No Achievement for achievementIdentifier : missing",
                         "No GKAchievement and GKAchievementDescription\n\n( Have you create achievements in "
                         "ItuneConnect ? )"}));

  int calls = 0;
  // An achievement loaded without a description is not handed out alone: the callback still runs,
  // with both pointers null.
  GCK::achievementWithDescription("orphan", [&](auto a, auto d) {
    ++calls;
    EXPECT_FALSE(a || d);
  });
  GCK::achievementWithDescription("a", [&](auto a, auto d) {
    ++calls;
    ASSERT_TRUE(a && d);
    EXPECT_EQ(d->title, "Title a");
  });
  // The count proves that both callbacks had run by now, so the expectations inside them were
  // really checked.
  EXPECT_EQ(calls, 2);

  std::optional<GCKDescriptionSet> all;
  GCK::getGKAllAchievementDescription([&](std::optional<GCKDescriptionSet> s) { all = s; });
  ASSERT_TRUE(all);
  // Only a has a description; the orphan adds nothing to the set.
  EXPECT_EQ(all->size(), 1u);
}

// The percent given here is added to the cached one: a goes from 70 to 100, and b from 80 to 110,
// which is cut to 100. The third call finds a at 100 already, so it leaves a log line but no third
// report.
TEST_F(GCKTest, ProgressIsAddedClampedAndCompletesOnceWithTheServicesBanner) {
  fake->descriptions = std::vector{description("a"), description("b")};
  fake->achievements = std::vector{achievement("a", 70), achievement("b", 80)};
  startSignedIn();

  GCK::reportAchievement(30, "a", true, true);
  GCK::reportAchievement(30, "b", true, true);  // 110 is kept at 100
  GCK::reportAchievement(10, "a", true, true);  // already completed: nothing sent
  const auto reported = fake->reportedAchievements();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].identifier, "a");
  EXPECT_EQ(reported[0].percent, 100.0);
  EXPECT_TRUE(reported[0].showsCompletionBanner);  // the services show their banner once
  EXPECT_EQ(reported[1].percent, 100.0);
  EXPECT_EQ(GCK::achievementProgress("b"), 100.0);
  EXPECT_EQ(lines(), (std::vector<std::string>{"Achievement a completed", "Achievement b completed",
                                               "Achievement is already completed"}));
  // The reports carried the completion banner flag, so a local banner as well would show the same
  // completion twice.
  EXPECT_TRUE(fake->banners().empty());
}

TEST_F(GCKTest, ProgressEdgesAndTheOfflineBanner) {
  fake->descriptions = std::vector{description("a"), description("n")};
  fake->achievements = std::vector<gamekit::AchievementPtr>{};
  startSignedIn();

  // The clamped value is still sent: it is the first of the two reports checked at the end, with
  // percent 0.
  GCK::reportAchievement(-20, "n");
  EXPECT_EQ(GCK::achievementProgress("n"), 0.0);  // negative progress is kept at 0
  // An unknown or empty identifier is logged and dropped, so neither of these calls adds to the
  // reports.
  GCK::reportAchievement(5, "unknown");
  GCK::reportAchievement(5, "");

  online = false;
  // Even offline the completion is handed to the services, as the second report. Its banner flag
  // is off because the local banner has already taken that role.
  GCK::reportAchievement(100, "a");
  ASSERT_EQ(fake->banners().size(), 1u);  // made locally from the cached description, once
  EXPECT_EQ(fake->banners()[0].title, "Title a");
  EXPECT_EQ(fake->banners()[0].message, "Done a");
  // The repeat stops at the check for a completed achievement, before any banner or report, so
  // both counts stay as they were.
  GCK::reportAchievement(100, "a");
  EXPECT_EQ(fake->banners().size(), 1u);
  const auto reported = fake->reportedAchievements();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].percent, 0.0);
  EXPECT_FALSE(reported[1].showsCompletionBanner);
  EXPECT_EQ(lines(), (std::vector<std::string>{"No Achievement for identifier", "\nThe parameter is empty",
                                               "Achievement a completed", "Achievement is already completed"}));
}

// A completion reported with the banner argument false goes into a pending map. Reading that map
// leaves it as it is; the show run makes one banner per entry, passes each achievement to the
// callback and empties the map.
TEST_F(GCKTest, CompletionsWithoutBannerWaitForTheShowRun) {
  fake->descriptions = std::vector{description("a"), description("b"), description("c")};
  fake->achievements = std::vector<gamekit::AchievementPtr>{};
  startSignedIn();

  std::vector<std::string> shown;
  // With nothing pending the callback still runs once, with a null achievement, so callers must
  // check the pointer before they use it.
  GCK::showAllBannerAchievementCompleteForBannerNotShowing(
      [&](gamekit::AchievementPtr a) { shown.push_back(a ? a->identifier() : "none"); });
  EXPECT_EQ(shown, (std::vector<std::string>{"none"}));  // nothing pending

  GCK::reportAchievement(100, "a", false);
  GCK::reportAchievement(100, "b", false);
  // Half progress is not a completion, so c stays out of the pending map and its size is 2, not 3.
  GCK::reportAchievement(50, "c", false);
  const auto pending = GCK::getAchievementCompleteAndBannerNotShowing();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2u);

  shown.clear();
  GCK::showAllBannerAchievementCompleteForBannerNotShowing(
      [&](gamekit::AchievementPtr a) { shown.push_back(a ? a->identifier() : "none"); });
  EXPECT_EQ(shown, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(fake->banners().size(), 2u);
  EXPECT_EQ(fake->banners()[1].title, "Title b");
  // An empty map is answered with no value rather than with an empty collection.
  EXPECT_FALSE(GCK::getAchievementCompleteAndBannerNotShowing());  // the pending map is empty again
}

// The cached values change only after the services accept the reset. On failure the callback is
// never called and a stays at 100.
TEST_F(GCKTest, ResetZeroesEveryCachedAchievementOrNothingOnError) {
  fake->descriptions = std::vector{description("a"), description("b"), description("c")};
  fake->achievements = std::vector{achievement("a", 100), achievement("b", 30)};
  startSignedIn();
  // Turns the flag on so that the later check for it being off shows that the reset cleared it.
  GCK::getAchievementForIndentifier("a")->setShowsCompletionBanner(true);

  fake->resetError = gamekit::Error{gamekit::kErrorDomain, gamekit::kErrorUnknown, "x"};
  int calls = 0;
  GCK::resetAllAchievements([&](gamekit::AchievementPtr) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(GCK::achievementProgress("a"), 100.0);
  EXPECT_EQ(lines(), (std::vector<std::string>{"Couldn't Reset achievement (Send data error)"}));
  // Drops the failure line so that the next comparison sees only what the successful reset prints.
  clearLines();

  fake->resetError.reset();
  std::vector<std::string> zeroed;
  GCK::resetAllAchievements([&](gamekit::AchievementPtr a) {
    EXPECT_EQ(a->percentComplete(), 0.0);
    EXPECT_FALSE(a->showsCompletionBanner());
    zeroed.push_back(a->identifier());
  });
  // c had no loaded achievement, only a description, yet its placeholder is reset and passed to
  // the callback like the others.
  EXPECT_EQ(zeroed, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"Reset achievement (a)", "Reset achievement (b)",
                                               "Reset achievement (c)"}));
  // The refused attempt counts too: one failed reset and one successful one.
  EXPECT_EQ(fake->resets(), 2);

  fake->setAuthenticated(false, false);
  // Signed out, the callback gets a single null achievement. A failed reset differs, as it gives
  // no callback at all.
  GCK::resetAllAchievements([&](gamekit::AchievementPtr a) { zeroed.push_back(a ? "?" : "none"); });
  EXPECT_EQ(zeroed.back(), "none");
}

}  // namespace
}  // namespace brimvale::gamecenter::testing
