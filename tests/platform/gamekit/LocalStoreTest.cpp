// The local game-services store: persistence, ranks with ties, two writing processes,
// achievements, kept scores and the game's declarations.
#include "gamekit/LocalStore.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>

#include "gamekit/LocalGameServices.h"
#include "support/Files.h"
#include "support/Process.h"

namespace brimvale::gamekit {
namespace {

namespace fs = std::filesystem;
constexpr const char* kBoard = "com.vandoli.html5.Brimvale";

using brimvale::testing::ChildProcess;
using brimvale::testing::TempDir;

// The part of a score that the ranking tests compare; context and date are checked separately
// where they matter.
struct Entry {
  std::string player;
  std::int64_t value;
  std::int64_t rank;
};

// Flattens a loaded board into comparable entries. A board without a score list gives an empty
// result, and a player without an alias shows up as "?".
std::vector<Entry> entries(const Leaderboard& board) {
  std::vector<Entry> out;
  for (const Score& s : board.scores.value_or(std::vector<Score>{}))
    out.push_back({s.player.alias.value_or("?"), s.value, s.rank});
  return out;
}

// Lets EXPECT_EQ compare whole vectors of entries. It must live in Entry's namespace to be found
// by argument-dependent lookup.
bool operator==(const Entry& a, const Entry& b) {
  return a.player == b.player && a.value == b.value && a.rank == b.rank;
}

// GoogleTest finds this by name and uses it in failure messages: Ann's 120 at rank 1 prints as
// "Ann:120#1".
void PrintTo(const Entry& e, std::ostream* os) { *os << e.player << ":" << e.value << "#" << e.rank; }

TEST(LocalStore, ScoresSurviveARestart) {
  TempDir temp;
  // The "nested" folder does not exist yet, so opening the store has to create it.
  const fs::path file = temp.path() / "nested" / "game-services.sqlite";
  {
    // The inner scope closes the first store before the file is opened again, so what is read
    // below comes from the file.
    LocalStore store(file);
    store.savePlayer("p1", "Ann");
    store.reportScore("p1", kBoard, 120, 7, 1000);
  }
  LocalStore reopened(file);
  Leaderboard board;
  board.identifier = kBoard;
  reopened.loadScores(board, "p1");
  EXPECT_EQ(entries(board), (std::vector<Entry>{{"Ann", 120, 1}}));
  ASSERT_TRUE(board.localPlayerScore);
  EXPECT_EQ(board.localPlayerScore->context, 7u);
  // Nothing declared this board here; reporting a score to it was enough to make it known.
  EXPECT_EQ(reopened.leaderboards().at(0).identifier, kBoard);
}

TEST(LocalStore, BestScoresRankedWithSharedRanksForTies) {
  TempDir temp;
  LocalStore store(temp.path() / "s.sqlite");
  for (auto [id, name] : {std::pair{"a", "Ann"}, {"b", "Ben"}, {"c", "Cid"}, {"d", "Dee"}, {"e", "Eve"}})
    store.savePlayer(id, name);
  // (player, value, time): Ann's best is her later 100; Cid reached 90 before Ben did.
  struct Report {
    const char* player;
    std::int64_t value;
    std::int64_t time;
  };
  // The reports are not in time order. Ann's 50 must give way to her 100, while Ben's later 10
  // must not replace his 90.
  for (const Report& r : std::vector<Report>{{"a", 50, 1}, {"b", 90, 5}, {"c", 90, 3}, {"a", 100, 6}, {"d", 80, 2}, {"e", -5, 4}, {"b", 10, 9}})
    store.reportScore(r.player, kBoard, r.value, 0, r.time);

  struct Case {
    // Counts from 1: a range of location 1 and length 25 asks for the first 25 places.
    std::int64_t location;
    std::int64_t length;
    std::string local;
    std::vector<Entry> expected;
    std::optional<std::int64_t> localRank;
  };
  // Cid and Ben share rank 2 and the next player gets 4, as two are tied ahead of her. Range {2,
  // 2} holds just those two, yet Eve's own rank 5 is still given although she lies outside it.
  // Range {9, 5} starts past the five players and is empty, and "nobody" has no score to rank.
  const std::vector<Case> cases = {
      {1, 25, "b", {{"Ann", 100, 1}, {"Cid", 90, 2}, {"Ben", 90, 2}, {"Dee", 80, 4}, {"Eve", -5, 5}}, 2},
      {2, 2, "e", {{"Cid", 90, 2}, {"Ben", 90, 2}}, 5},
      {9, 5, "nobody", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    Leaderboard board;
    board.identifier = kBoard;
    board.rangeLocation = c.location;
    board.rangeLength = c.length;
    store.loadScores(board, c.local);
    EXPECT_EQ(entries(board), c.expected);
    // Counts every ranked player and not the entries returned, so it is 5 even when the range is
    // empty.
    EXPECT_EQ(board.maxRange, 5);
    EXPECT_EQ(board.localPlayerScore ? std::optional(board.localPlayerScore->rank) : std::nullopt, c.localRank);
  }
}

// The cases with a second process run themselves again as a program, told by this variable (the
// store's file, and what that run does): a fork of this process could inherit a lock held by a
// thread of an earlier case.
constexpr const char* kStoreChild = "BRIMVALE_TEST_LOCAL_STORE_CHILD";

TEST(LocalStore, TwoProcessesReportingAtOnceLoseNothing) {
  constexpr int kReports = 60;
  if (const char* child = std::getenv(kStoreChild)) {
    // The variable holds the player and the store's file separated by a newline; the first newline
    // splits them, and the rest is the path.
    const std::string what = child, player = what.substr(0, what.find('\n'));
    LocalStore store(what.substr(what.find('\n') + 1));
    store.savePlayer(player, player);
    for (int i = 0; i < kReports; ++i) {
      // Both processes write to the same 60 boards, so they compete for the same rows' neighbours
      // and for the creation of each board.
      store.reportScore(player, "board-" + std::to_string(i), i, 0, i);
      // The limit equals the number of scores each player keeps, so none may be dropped and the
      // final count is exact.
      store.addPendingScore("game", {0, player, kBoard, i, i}, kReports);
    }
    // Ends the child's run before it reaches the parent's half, which would start children again.
    return;
  }
  TempDir temp;
  const fs::path file = temp.path() / "shared.sqlite";
  std::vector<ChildProcess> children;
  // Both children are started before either is waited for; otherwise they would write one after
  // the other.
  for (const char* player : {"p1", "p2"})
    children.push_back(testing::runCaseAgain({{kStoreChild, std::string(player) + "\n" + file.string()}}));
  for (ChildProcess& child : children) EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0);
  LocalStore store(file);
  // Sixty boards and not 120, because a board that both processes report to must be created once.
  EXPECT_EQ(store.leaderboards().size(), static_cast<size_t>(kReports));
  for (int i = 0; i < kReports; ++i) {
    Leaderboard board;
    board.identifier = "board-" + std::to_string(i);
    store.loadScores(board, "");
    // One score from each process on every board; a lost write would leave 1.
    EXPECT_EQ(board.maxRange, 2) << board.identifier;
  }
  // Kept scores are counted per player, so the two players have 60 each and the game has 120.
  EXPECT_EQ(store.pendingScores("game").size(), static_cast<size_t>(2 * kReports));
}

TEST(LocalStore, AchievementsAreClampedAndCompleteOnce) {
  TempDir temp;
  LocalStore store(temp.path() / "s.sqlite");
  // The -10 is stored as 0 and 60 is not complete, so no achievement is returned as newly
  // completed.
  EXPECT_EQ(store.reportAchievements("p", {{"a", 60}, {"b", -10}}, 1), std::vector<std::string>{});
  // 140 is cut to 100, which completes "a". The returned list names achievements that this very
  // report completed, which is what lets a caller announce each one once.
  EXPECT_EQ(store.reportAchievements("p", {{"a", 140}}, 2), std::vector<std::string>{"a"});
  EXPECT_EQ(store.reportAchievements("p", {{"a", 100}}, 3), std::vector<std::string>{});  // already complete
  const auto stored = store.achievements("p");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].percent, 100.0);
  // A report of an already complete achievement returns nothing but still moves its date, here
  // from 2 to 3.
  EXPECT_EQ(stored[0].lastReportedMs, 3);
  EXPECT_EQ(stored[1].percent, 0.0);
  EXPECT_TRUE(store.achievements("other").empty());
  store.resetAchievements("p");
  EXPECT_TRUE(store.achievements("p").empty());
}

TEST(LocalStore, KeptScoresAreBoundedPerGameAndPlayer) {
  TempDir temp;
  LocalStore store(temp.path() / "s.sqlite");
  EXPECT_TRUE(store.addPendingScore("g", {0, "p", kBoard, 1, 30}, 2).empty());
  EXPECT_TRUE(store.addPendingScore("g", {0, "p", kBoard, 2, 10}, 2).empty());  // reached earlier: older
  EXPECT_TRUE(store.addPendingScore("g", {0, "q", kBoard, 3, 5}, 2).empty());
  EXPECT_TRUE(store.addPendingScore("h", {0, "p", kBoard, 4, 5}, 2).empty());
  // This is the third score for game "g" and player "p", one over the limit of 2. The dates are
  // 30, 10 and 40, so the one dated 10 (value 2) goes, though it was not the first to be added.
  // The scores of "q" and of game "h" do not count towards the limit.
  const auto dropped = store.addPendingScore("g", {0, "p", "other", -5, 40}, 2);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].value, 2);

  // Reporting hands back what it took in date order: 30 before 40, hence values 1 and then -5.
  const auto taken = store.reportPendingScores("g", "p");
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].value, 1);
  EXPECT_EQ(taken[1].value, -5);
  EXPECT_EQ(taken[1].leaderboardIdentifier, "other");
  EXPECT_EQ(taken[1].playerID, "p");
  EXPECT_EQ(taken[1].dateMs, 40);
  EXPECT_TRUE(store.reportPendingScores("g", "p").empty());
  EXPECT_EQ(store.pendingScores("g").size(), 1u);  // q's
  EXPECT_EQ(store.pendingScores("h").size(), 1u);
  EXPECT_THROW(store.reportScore("p", "", 1, 0, 1), StoreError);
}

// A kept score without a leaderboard (kept by an earlier version) is refused as a live report of
// it is: forgotten in the same transaction, no "" leaderboard made. None is kept from now on.
TEST(LocalStore, AKeptScoreWithoutALeaderboardIsRefusedAndForgotten) {
  TempDir temp;
  const fs::path file = temp.path() / "s.sqlite";
  LocalStore store(file);
  EXPECT_THROW(store.addPendingScore("g", {0, "p", "", 5, 1}, 10), StoreError);
  EXPECT_TRUE(store.pendingScores("g").empty());
  store.addPendingScore("g", {0, "p", kBoard, 6, 2}, 10);
  {
    // Written through a plain SQLite connection, because addPendingScore has just been shown to
    // refuse such a score.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "INSERT INTO kept_scores(game, player_id, leaderboard, value, date_ms)"
                           " VALUES('g', 'p', '', 7, 3)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  ASSERT_EQ(store.pendingScores("g").size(), 2u);
  std::vector<PendingScore> refused;
  // Reported scores are returned and refused ones go to the last argument, so a caller can tell
  // them apart; both kinds leave the kept list.
  const auto reported = store.reportPendingScores("g", "p", &refused);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].value, 6);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].value, 7);
  EXPECT_EQ(refused[0].leaderboardIdentifier, "");
  EXPECT_TRUE(store.pendingScores("g").empty());
  for (const Leaderboard& board : store.leaderboards()) EXPECT_FALSE(board.identifier.empty());
  // The single board comes from the accepted score of 6.
  EXPECT_EQ(store.leaderboards().size(), 1u);
}

TEST(LocalStore, ReportersAtTheSameTimeReportEachKeptScoreOnce) {
  TempDir temp;
  const fs::path file = temp.path() / "s.sqlite";
  constexpr int kScores = 200;
  // Opened before the threads start, so the tables exist by the time they make their own
  // connections.
  LocalStore writer(file);
  std::mutex mutex;
  std::vector<std::int64_t> seen;
  std::atomic<bool> writing{true};
  auto take = [&] {
    LocalStore store(file);  // a connection of its own, as another process would have
    for (;;) {
      // The flag must be read before the scores are taken. Read afterwards, a score added between
      // an empty take and the end of writing would be missed, since the thread would leave without
      // looking again.
      const bool last = !writing;
      for (const PendingScore& s : store.reportPendingScores("g", "p")) {
        std::lock_guard lock(mutex);
        seen.push_back(s.value);
      }
      if (last) return;
    }
  };
  std::thread a(take);
  std::thread b(take);
  // The limit equals the total, so no score is dropped even if the readers fall far behind.
  for (int i = 0; i < kScores; ++i) writer.addPendingScore("g", {0, "p", kBoard, i, i}, kScores);
  writing = false;
  a.join();
  b.join();
  // The two threads take scores in no fixed order, so the values are sorted first. A lost score
  // then shows as a gap in 0 to 199 and one reported twice as a repeat.
  std::sort(seen.begin(), seen.end());
  std::vector<std::int64_t> expected(kScores);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen, expected);
}

// A process killed after it took a kept score and before its report was made (here: inside the
// transaction that does both) leaves the score kept; the next launch reports it, once.
TEST(LocalStore, AKeptScoreTakenButNotReportedIsReportedByTheNextLaunch) {
  if (const char* child = std::getenv(kStoreChild)) {
    // The hook is called with the name of a step inside the store's work. SIGKILL cannot be
    // caught, so no destructor and no rollback runs, and SQLite discards the uncommitted
    // transaction when the file is next used.
    LocalStore::setStepHook([](const char* step) {
      if (std::string(step) == "kept-scores-reported") ::raise(SIGKILL);
    });
    LocalStore store(child);
    store.reportPendingScores("g", "p");
    // Reached only if the hook did not fire; the child would then not die by the signal, and the
    // parent's check of its exit would fail.
    return;
  }
  TempDir temp;
  const fs::path file = temp.path() / "s.sqlite";
  {
    LocalStore store(file);
    store.addPendingScore("g", {0, "p", kBoard, 31, 7}, 10);
  }
  ChildProcess child = testing::runCaseAgain({{kStoreChild, file.string()}});
  // A child ended by a signal is reported as that signal's negative number, which tells it apart
  // from an ordinary exit code.
  ASSERT_EQ(child.wait(std::chrono::seconds(60)), std::optional<int>(-SIGKILL));

  auto scoresOf31 = [&] {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM scores WHERE value = 31", -1, &statement, nullptr);
    // -1 stands for a query that failed, so a failure cannot pass for zero scores.
    int count = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return count;
  };
  LocalStore store(file);
  // The killed transaction must have left no trace: no score made, and the kept one still there.
  EXPECT_EQ(scoresOf31(), 0);
  ASSERT_EQ(store.pendingScores("g").size(), 1u) << "still kept";
  const auto reported = store.reportPendingScores("g", "p");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].value, 31);
  EXPECT_TRUE(store.reportPendingScores("g", "p").empty());
  EXPECT_EQ(scoresOf31(), 1);
}

TEST(LocalStore, ScoresKeptByAnEarlierVersionAreDropped) {
  TempDir temp;
  const fs::path file = temp.path() / "s.sqlite";
  {
    // Builds the older table by hand. It has no column for a player, so its scores cannot be given
    // to anyone.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE pending_scores(id INTEGER PRIMARY KEY AUTOINCREMENT,"
                           " leaderboard TEXT NOT NULL, value INTEGER NOT NULL, date_ms INTEGER NOT NULL);"
                           "INSERT INTO pending_scores(leaderboard, value, date_ms) VALUES('b', 1, 1), ('b', 2, 2);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  {
    LocalStore store(file);
    EXPECT_EQ(store.droppedUnattributedScores(), 2);
    EXPECT_TRUE(store.pendingScores("g").empty());
  }
  LocalStore again(file);
  // The first open removed the old rows, so the second finds none to count; dropped scores are
  // announced once.
  EXPECT_EQ(again.droppedUnattributedScores(), 0);
}

TEST(LocalStore, TextIsStoredAsGivenNeverAsSql) {
  TempDir temp;
  LocalStore store(temp.path() / "s.sqlite");
  // Pasted into a statement, the quote would end the string and the rest would run as a second
  // statement. The same text serves as player, alias and board to cover each of these columns.
  const std::string tricky = "x'); DROP TABLE scores; --";
  store.savePlayer(tricky, tricky);
  store.reportScore(tricky, tricky, 3, 0, 1);
  Leaderboard board;
  board.identifier = tricky;
  store.loadScores(board, tricky);
  EXPECT_EQ(entries(board), (std::vector<Entry>{{tricky, 3, 1}}));
}

TEST(Declarations, TheDemoBundleDeclaresItsLeaderboardAndAchievements) {
  const auto declared = readDeclarations(BRIMVALE_SOURCE_DIR "/bundle/GameServices.plist");
  // Asserted rather than expected, as the next line reads the first element.
  ASSERT_FALSE(declared.leaderboards.empty());
  EXPECT_EQ(declared.leaderboards[0].identifier, kBoard);
  ASSERT_GE(declared.achievements.size(), 2u);
  for (const auto& a : declared.achievements) {
    EXPECT_FALSE(a.identifier.empty());
    EXPECT_FALSE(a.title.empty());
    EXPECT_FALSE(a.achievedDescription.empty());
  }
}

TEST(Declarations, MissingFileDeclaresNothingAndABrokenOneIsAnError) {
  TempDir temp;
  EXPECT_TRUE(readDeclarations(temp.path() / "none.plist").leaderboards.empty());
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // it is read.
  std::ofstream(temp.path() / "bad.plist") << "not a property list";
  EXPECT_THROW(readDeclarations(temp.path() / "bad.plist"), StoreError);
}

}  // namespace
}  // namespace brimvale::gamekit
