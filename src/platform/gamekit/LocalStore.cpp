/*
 * Keeps players, leaderboards, scores, achievements and scores not yet reported in one SQLite
 * database that several threads and processes may use at once. Within the process one connection
 * is shared under a recursive mutex, held by each Statement while it lives and by transaction()
 * for its whole body. Between processes SQLite's own locks decide, with waiting and retries while
 * the store is opened. Work that needs several statements goes through transaction(), so it takes
 * effect completely or not at all. SQLite errors surface as StoreError.
 */
#include "gamekit/LocalStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <map>

#include "foundation/Paths.h"

namespace brimvale::gamekit {

namespace {

// Shared by all stores of the process; atomic because it may be set while another thread runs a
// step.
std::atomic<LocalStore::StepHook> gStoreStepHook{nullptr};

// The text comes from the connection's latest error, so call this before any other SQLite call on
// `db` replaces it.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw StoreError(what + ": " + (db ? sqlite3_errmsg(db) : "no database"));
}
}  // namespace

// One prepared statement; values are always bound, never spliced into the SQL text. It holds the
// store's lock while it lives, so that it never runs inside another thread's transaction.
class LocalStore::Statement {
public:
  // The mutex is recursive, so a thread inside transaction() can create statements while other
  // threads wait. If preparing fails, the exception releases the lock again.
  Statement(LocalStore& store, const char* sql) : lock_(store.mutex_), db_(store.db_) {
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(db_, "prepare");
  }
  // The statement is finalized before lock_ is released, since members are destroyed after this
  // body.
  ~Statement() { sqlite3_finalize(stmt_); }
  // Parameters count from 1, while the columns read below count from 0. SQLITE_TRANSIENT makes
  // SQLite copy the text, so a temporary string may be passed.
  Statement& bind(int i, const std::string& text) {
    check(sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int i, std::int64_t v) {
    check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
  }
  Statement& bind(int i, double v) {
    check(sqlite3_bind_double(stmt_, i, v));
    return *this;
  }
  // True while a row is available.
  bool step() {
    // Whatever is neither a row nor the end, a busy database included, becomes a StoreError and,
    // inside transaction(), a rollback.
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "step");
  }
  void run() {
    while (step()) {
    }
  }
  // A NULL column reads as an empty string. The text is fetched before its size because fetching
  // may convert the value and change the byte count.
  std::string text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  double real(int col) const { return sqlite3_column_double(stmt_, col); }

private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail(db_, "bind");
  }
  std::unique_lock<std::recursive_mutex> lock_;
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs `body` and returns its result once the commit has succeeded. The body must return a value,
// hence the `return 0` in callers with nothing to say. Do not nest calls: the recursive mutex
// would let a second one through, but SQLite refuses a BEGIN inside a transaction.
template <class F>
auto LocalStore::transaction(F&& body) {
  // One connection serves every thread of the process: its transactions take turns.
  std::lock_guard lock(mutex_);
  exec("BEGIN IMMEDIATE");  // takes the write lock now (waiting for other writers)
  // BEGIN stands outside the try because a failed one leaves nothing to roll back.
  try {
    auto result = body();
    exec("COMMIT");
    return result;
  } catch (...) {
    // Calls SQLite directly rather than exec(), so that a failing rollback cannot replace the
    // exception being passed on.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::filesystem::path LocalStore::defaultPath() { return foundation::paths::data() / "game-services.sqlite"; }

// Opens the file, creating it and its folder if needed, and brings the tables up to date. A
// constructor that throws gets no destructor call, so each failing path closes the connection
// itself.
LocalStore::LocalStore(const std::filesystem::path& file) {
  if (file.has_parent_path()) foundation::paths::ensureDirectory(file.parent_path());
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a connection even when opening fails. The message belongs to it and
    // is copied before the close.
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError("cannot open " + file.string() + ": " + message);
  }
  // Lets a statement wait up to 5 seconds for another process's lock before it fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  // Switching to WAL and creating the tables need the database to themselves for a moment; a
  // second process opening the store at the same time waits and tries again.
  for (int attempt = 0;; ++attempt) {
    try {
      // With a write-ahead log, readers in one process do not block the writer in another.
      exec("PRAGMA journal_mode=WAL");
      exec("PRAGMA synchronous=NORMAL");
      transaction([&] {
        // IF NOT EXISTS makes this harmless on an existing store and on a retry. `scores` keeps
        // one row per report; the best score is worked out when a board is loaded.
        exec(
            "CREATE TABLE IF NOT EXISTS players(player_id TEXT PRIMARY KEY, alias TEXT NOT NULL);"
            "CREATE TABLE IF NOT EXISTS leaderboards(identifier TEXT PRIMARY KEY, title TEXT NOT NULL);"
            "CREATE TABLE IF NOT EXISTS scores(id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " leaderboard TEXT NOT NULL, player_id TEXT NOT NULL, value INTEGER NOT NULL,"
            " context INTEGER NOT NULL DEFAULT 0, date_ms INTEGER NOT NULL);"
            "CREATE INDEX IF NOT EXISTS scores_by_board ON scores(leaderboard, player_id, value);"
            "CREATE TABLE IF NOT EXISTS achievement_descriptions(identifier TEXT PRIMARY KEY,"
            " title TEXT NOT NULL, achieved_description TEXT NOT NULL, unachieved_description TEXT NOT NULL,"
            " maximum_points INTEGER NOT NULL, hidden INTEGER NOT NULL);"
            "CREATE TABLE IF NOT EXISTS achievements(player_id TEXT NOT NULL, identifier TEXT NOT NULL,"
            " percent REAL NOT NULL, last_reported_ms INTEGER NOT NULL, PRIMARY KEY(player_id, identifier));"
            "CREATE TABLE IF NOT EXISTS kept_scores(id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " game TEXT NOT NULL, player_id TEXT NOT NULL, leaderboard TEXT NOT NULL,"
            " value INTEGER NOT NULL, date_ms INTEGER NOT NULL);"
            "CREATE INDEX IF NOT EXISTS kept_scores_by_player ON kept_scores(game, player_id, date_ms);");
        // Earlier versions kept scores without saying whose they were; reporting them as whoever
        // plays next would credit the wrong player, so they are counted and let go.
        bool oldTable = false;
        {
          // The inner blocks end each statement before the DROP below; SQLite refuses to drop a
          // table while a SELECT on the connection is still open.
          Statement s(*this, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'pending_scores'");
          oldTable = s.step() && s.integer(0) > 0;
        }
        if (oldTable) {
          {
            Statement s(*this, "SELECT count(*) FROM pending_scores");
            // Assigned rather than added, so a retried attempt does not count the same rows twice.
            if (s.step()) droppedUnattributedScores_ = s.integer(0);
          }
          exec("DROP TABLE pending_scores");
        }
        return 0;
      });
      break;
    } catch (const StoreError&) {
      // The low byte holds the primary code: an extended 517 (busy snapshot) & 255 gives 5,
      // SQLITE_BUSY.
      const int code = sqlite3_errcode(db_) & 0xff;
      // Up to 100 retries 50 ms apart add 5 seconds of sleep to the time SQLite itself waits.
      // Other errors are passed on at once.
      if ((code == SQLITE_BUSY || code == SQLITE_LOCKED) && attempt < 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      sqlite3_close(db_);
      db_ = nullptr;
      throw;
    }
  }
}

// No Statement may outlive the store: SQLite will not close a connection that still has
// statements, and each one also refers to the store's mutex.
LocalStore::~LocalStore() { sqlite3_close(db_); }

// Takes no lock of its own. transaction() already holds it, and in the constructor no other thread
// knows the store yet. It binds no values, so pass fixed SQL only.
void LocalStore::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    // The message is allocated by SQLite: it is copied, then freed, before the throw.
    const std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw StoreError(std::string("exec: ") + message);
  }
}

// Declaring again just updates the title, also replacing the identifier that reportScore() uses as
// a title for a board it had to create. A single statement is its own transaction.
void LocalStore::declareLeaderboard(const std::string& identifier, const std::string& title) {
  Statement(*this,
            "INSERT INTO leaderboards(identifier, title) VALUES(?1, ?2)"
            " ON CONFLICT(identifier) DO UPDATE SET title = excluded.title")
      .bind(1, identifier)
      .bind(2, title)
      .run();
}

// The INSERT names no columns, so the six values must stay in the order of the CREATE TABLE above.
void LocalStore::declareAchievement(const AchievementDescription& d) {
  Statement(*this,
            "INSERT INTO achievement_descriptions VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(identifier) DO UPDATE SET"
            " title = excluded.title, achieved_description = excluded.achieved_description,"
            " unachieved_description = excluded.unachieved_description,"
            " maximum_points = excluded.maximum_points, hidden = excluded.hidden")
      .bind(1, d.identifier)
      .bind(2, d.title)
      .bind(3, d.achievedDescription)
      .bind(4, d.unachievedDescription)
      .bind(5, d.maximumPoints)
      .bind(6, std::int64_t{d.hidden ? 1 : 0})
      .run();
}

void LocalStore::savePlayer(const std::string& playerID, const std::string& alias) {
  Statement(*this, "INSERT INTO players VALUES(?1, ?2) ON CONFLICT(player_id) DO UPDATE SET alias = excluded.alias")
      .bind(1, playerID)
      .bind(2, alias)
      .run();
}

// nullopt means the player was never saved; a saved empty alias comes back as an empty string.
std::optional<std::string> LocalStore::alias(const std::string& playerID) {
  Statement s(*this, "SELECT alias FROM players WHERE player_id = ?1");
  s.bind(1, playerID);
  if (s.step()) return s.text(0);
  return std::nullopt;
}

// Adds a row even when the score is no improvement. An undeclared board is created with its
// identifier as title, and an existing title is left alone. Both inserts share a transaction, so a
// failure leaves neither behind.
void LocalStore::reportScore(const std::string& playerID, const std::string& leaderboardIdentifier,
                             std::int64_t value, std::uint64_t context, std::int64_t dateMs) {
  if (leaderboardIdentifier.empty()) throw StoreError("empty leaderboard identifier");
  transaction([&] {
    Statement(*this, "INSERT INTO leaderboards(identifier, title) VALUES(?1, ?1) ON CONFLICT DO NOTHING")
        .bind(1, leaderboardIdentifier)
        .run();
    Statement(*this, "INSERT INTO scores(leaderboard, player_id, value, context, date_ms) VALUES(?1, ?2, ?3, ?4, ?5)")
        .bind(1, leaderboardIdentifier)
        .bind(2, playerID)
        .bind(3, value)
        .bind(4, static_cast<std::int64_t>(context))
        .bind(5, dateMs)
        .run();
    return 0;
  });
}

std::vector<Leaderboard> LocalStore::leaderboards() {
  std::vector<Leaderboard> boards;
  Statement s(*this, "SELECT identifier, title FROM leaderboards ORDER BY identifier");
  while (s.step()) {
    Leaderboard board;
    board.identifier = s.text(0);
    board.title = s.text(1);
    boards.push_back(std::move(board));
  }
  return boards;
}

// Fills `board` for its identifier with one entry per player. The ranks, the local player's score
// and maxRange come from all entries; only `scores` is cut to the requested range. A player
// without a saved alias is shown by identifier.
void LocalStore::loadScores(Leaderboard& board, const std::string& localPlayerID) {
  // Each player's best score, with the time it was first reached and its context.
  Statement s(*this,
              "SELECT b.player_id, COALESCE(p.alias, b.player_id), b.best,"
              " (SELECT MIN(date_ms) FROM scores WHERE leaderboard = ?1 AND player_id = b.player_id AND value = b.best),"
              " (SELECT context FROM scores WHERE leaderboard = ?1 AND player_id = b.player_id AND value = b.best"
              "  ORDER BY date_ms, id LIMIT 1)"
              " FROM (SELECT player_id, MAX(value) AS best FROM scores WHERE leaderboard = ?1 GROUP BY player_id) b"
              " LEFT JOIN players p ON p.player_id = b.player_id");
  // The query uses ?1 four times, but it is one parameter and is bound once.
  s.bind(1, board.identifier);
  std::vector<Score> entries;
  while (s.step()) {
    Score score;
    score.leaderboardIdentifier = board.identifier;
    score.player.playerID = s.text(0);
    score.player.alias = s.text(1);
    score.value = s.integer(2);
    score.dateMs = s.integer(3);
    score.context = static_cast<std::uint64_t>(s.integer(4));
    entries.push_back(std::move(score));
  }
  // Highest value first, then whoever reached it earlier, then the identifier, so that the order
  // is the same on every load.
  std::sort(entries.begin(), entries.end(), [](const Score& a, const Score& b) {
    if (a.value != b.value) return a.value > b.value;
    if (a.dateMs != b.dateMs) return a.dateMs < b.dateMs;
    return a.player.playerID < b.player.playerID;
  });
  // Equal values share a rank and the next value skips ahead: 90, 80, 80, 70 get ranks 1, 2, 2, 4.
  for (size_t i = 0; i < entries.size(); ++i)
    entries[i].rank = (i > 0 && entries[i].value == entries[i - 1].value) ? entries[i - 1].rank
                                                                          : static_cast<std::int64_t>(i + 1);
  board.maxRange = static_cast<std::int64_t>(entries.size());
  // Clears a result left from an earlier load, so a player without a score, or an empty
  // identifier, ends up with none.
  board.localPlayerScore.reset();
  for (const Score& e : entries)
    if (!localPlayerID.empty() && e.player.playerID == localPlayerID) board.localPlayerScore = e;
  std::vector<Score> range;
  // rangeLocation counts from 1, and anything lower is treated as 1. Location 2 with length 2
  // gives first = 1 and the entries at index 1 and 2. A range past the end is cut short or empty.
  const std::int64_t first = std::max<std::int64_t>(board.rangeLocation, 1) - 1;
  for (std::int64_t i = first; i < static_cast<std::int64_t>(entries.size()) && i < first + board.rangeLength; ++i)
    range.push_back(entries[static_cast<size_t>(i)]);
  board.scores = std::move(range);
}

std::vector<AchievementDescription> LocalStore::achievementDescriptions() {
  std::vector<AchievementDescription> list;
  Statement s(*this,
              "SELECT identifier, title, achieved_description, unachieved_description, maximum_points, hidden"
              " FROM achievement_descriptions ORDER BY identifier");
  while (s.step()) {
    AchievementDescription d;
    d.identifier = s.text(0);
    d.title = s.text(1);
    d.achievedDescription = s.text(2);
    d.unachievedDescription = s.text(3);
    d.maximumPoints = s.integer(4);
    d.hidden = s.integer(5) != 0;
    list.push_back(std::move(d));
  }
  return list;
}

std::vector<LocalStore::StoredAchievement> LocalStore::achievements(const std::string& playerID) {
  std::vector<StoredAchievement> list;
  Statement s(*this,
              "SELECT identifier, percent, last_reported_ms FROM achievements WHERE player_id = ?1"
              " ORDER BY identifier");
  s.bind(1, playerID);
  while (s.step()) list.push_back({s.text(0), s.real(1), s.integer(2)});
  return list;
}

// Stores each percentage and returns the identifiers that reached 100 with this report. From 60 to
// 100 is listed; reporting 100 again is not, because `before` is then already 100. An identifier
// repeated in `progress` is compared with its previous entry, since the loop reads what it has
// just written.
std::vector<std::string> LocalStore::reportAchievements(const std::string& playerID,
                                                        const std::vector<std::pair<std::string, double>>& progress,
                                                        std::int64_t dateMs) {
  return transaction([&] {
    std::vector<std::string> completed;
    for (const auto& [identifier, rawPercent] : progress) {
      // Limits the value to 0 to 100: 120 becomes 100 and -5 becomes 0. NaN fails the comparison
      // and becomes 0 as well.
      const double percent = rawPercent >= 0.0 ? std::min(rawPercent, 100.0) : 0.0;
      // Stays 0 for an achievement this player has not reported yet.
      double before = 0.0;
      {
        Statement s(*this, "SELECT percent FROM achievements WHERE player_id = ?1 AND identifier = ?2");
        s.bind(1, playerID).bind(2, identifier);
        if (s.step()) before = s.real(0);
      }
      Statement(*this,
                "INSERT INTO achievements VALUES(?1, ?2, ?3, ?4) ON CONFLICT(player_id, identifier)"
                " DO UPDATE SET percent = excluded.percent, last_reported_ms = excluded.last_reported_ms")
          .bind(1, playerID)
          .bind(2, identifier)
          .bind(3, percent)
          .bind(4, dateMs)
          .run();
      if (percent >= 100.0 && before < 100.0) completed.push_back(identifier);
    }
    return completed;
  });
}

// The rows are removed, not set to zero, so reaching 100 afterwards counts as newly completed.
void LocalStore::resetAchievements(const std::string& playerID) {
  Statement(*this, "DELETE FROM achievements WHERE player_id = ?1").bind(1, playerID).run();
}

// Keeps a score for a later report and returns those pushed out by `limit`, oldest first. The
// limit applies per game and player. Insert and trim share a transaction, so other connections
// never see more than the insert allows.
std::vector<PendingScore> LocalStore::addPendingScore(const std::string& game, const PendingScore& score,
                                                      std::size_t limit) {
  // Refused before anything is written, so a rejected score pushes no other one out.
  if (const OptError refusal = scoreRefusal(score.leaderboardIdentifier))
    throw StoreError("score not kept: " + refusal->localizedDescription);
  return transaction([&] {
    Statement(*this, "INSERT INTO kept_scores(game, player_id, leaderboard, value, date_ms) VALUES(?1, ?2, ?3, ?4, ?5)")
        .bind(1, game)
        .bind(2, score.playerID)
        .bind(3, score.leaderboardIdentifier)
        .bind(4, score.value)
        .bind(5, score.dateMs)
        .run();
    std::vector<PendingScore> dropped;
    {
      // Everything past the newest `limit` of this player, oldest last.
      Statement s(*this,
                  "SELECT id, player_id, leaderboard, value, date_ms FROM kept_scores"
                  " WHERE game = ?1 AND player_id = ?2 ORDER BY date_ms DESC, id DESC LIMIT -1 OFFSET ?3");
      // The offset skips the newest `limit` rows: with limit 3 and four scores kept, only the
      // oldest is returned. LIMIT -1 means no limit and is there because SQLite accepts OFFSET
      // only after a LIMIT. The score just added can be the one dropped if its date is the oldest.
      s.bind(1, game).bind(2, score.playerID).bind(3, static_cast<std::int64_t>(limit));
      while (s.step()) dropped.push_back({s.integer(0), s.text(1), s.text(2), s.integer(3), s.integer(4)});
    }
    for (const PendingScore& old : dropped)
      Statement(*this, "DELETE FROM kept_scores WHERE id = ?1").bind(1, old.id).run();
    std::reverse(dropped.begin(), dropped.end());
    return dropped;
  });
}

// Covers all players of the game, oldest first; the id settles equal dates in the order of
// insertion.
std::vector<PendingScore> LocalStore::pendingScores(const std::string& game) {
  std::vector<PendingScore> list;
  Statement s(*this,
              "SELECT id, player_id, leaderboard, value, date_ms FROM kept_scores WHERE game = ?1"
              " ORDER BY date_ms, id");
  s.bind(1, game);
  while (s.step()) list.push_back({s.integer(0), s.text(1), s.text(2), s.integer(3), s.integer(4)});
  return list;
}

// Moves a player's kept scores to the leaderboards in a single transaction. If it fails or the
// process ends before the commit, they are all still kept and none is on a board, so a later call
// can neither lose nor double them. Returns the reported scores, oldest first.
std::vector<PendingScore> LocalStore::reportPendingScores(const std::string& game, const std::string& playerID,
                                                          std::vector<PendingScore>* refused) {
  return transaction([&] {
    std::vector<PendingScore> list;
    {
      Statement s(*this,
                  "SELECT id, player_id, leaderboard, value, date_ms FROM kept_scores"
                  " WHERE game = ?1 AND player_id = ?2 ORDER BY date_ms, id");
      s.bind(1, game).bind(2, playerID);
      while (s.step()) list.push_back({s.integer(0), s.text(1), s.text(2), s.integer(3), s.integer(4)});
    }
    // A score any report would refuse (kept by an earlier version) is forgotten, not reported.
    std::vector<PendingScore> refusedHere;
    // The predicate also does the work: it deletes the refused row and notes the score, while
    // erase_if takes it out of `list`, so the loop below sees only reportable ones.
    std::erase_if(list, [&](const PendingScore& kept) {
      if (!scoreRefusal(kept.leaderboardIdentifier)) return false;
      Statement(*this, "DELETE FROM kept_scores WHERE id = ?1").bind(1, kept.id).run();
      refusedHere.push_back(kept);
      return true;
    });
    for (const PendingScore& kept : list) {
      Statement(*this, "INSERT INTO leaderboards(identifier, title) VALUES(?1, ?1) ON CONFLICT DO NOTHING")
          .bind(1, kept.leaderboardIdentifier)
          .run();
      // The context is 0 because kept_scores has no column for one.
      Statement(*this, "INSERT INTO scores(leaderboard, player_id, value, context, date_ms) VALUES(?1, ?2, ?3, 0, ?4)")
          .bind(1, kept.leaderboardIdentifier)
          .bind(2, kept.playerID)
          .bind(3, kept.value)
          .bind(4, kept.dateMs)
          .run();
      Statement(*this, "DELETE FROM kept_scores WHERE id = ?1").bind(1, kept.id).run();
    }
    // Runs before the commit, so an exception from the hook undoes the whole move.
    stepHook("kept-scores-reported");
    // `refused` may be null. The scores are appended, so what the caller's list already holds
    // stays.
    if (refused) refused->insert(refused->end(), refusedHere.begin(), refusedHere.end());
    return list;
  });
}

// Passing null turns the hook off.
void LocalStore::setStepHook(StepHook hook) { gStoreStepHook = hook; }

void LocalStore::stepHook(const char* step) {
  // Loaded once into a local, so a change by another thread cannot turn it null between the test
  // and the call.
  if (auto hook = gStoreStepHook.load()) hook(step);
}

}  // namespace brimvale::gamekit
