/*
 * Implements the game services on one machine, with players, scores and achievements kept in a
 * store file. Calls that need the store or the player's data queue a block on one worker; the
 * block holds a shared_ptr to the services object, checks sign-in where required, reaches the data
 * through store() and runs the completion on the worker. Exceptions from the store are caught
 * inside the block. Until setAuthenticateHandler() has signed the player in, reports and requests
 * for the player's data are answered with kErrorNotAuthenticated. mutex_ guards the signed-in flag
 * and the met players, while storeMutex_ guards opening the store and declaring the game's
 * content.
 */
#include "gamekit/LocalGameServices.h"

#include <gio/gio.h>
#include <glib.h>
#include <plist/plist.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>
#include <fstream>
#include <iterator>

#include "foundation/Bundle.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"
#include "gamekit/LocalMatch.h"
#include "gamekit/LocalWindows.h"

namespace brimvale::gamekit {

namespace {

// Uses the wall clock because the result is stored as a date counted from 1970; a steady clock has
// no such fixed origin.
std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Gives a store exception the communications-failure code, so callers can tell it from a refused
// score, which carries kErrorInvalidParameter or kErrorNotAuthenticated.
Error storeError(const std::exception& e) {
  return Error{kErrorDomain, kErrorCommunicationsFailure, std::string("The game-services store failed: ") + e.what()};
}

Error notAuthenticated() {
  return Error{kErrorDomain, kErrorNotAuthenticated,
               "The requested operation could not be completed because local "
               "player has not been authenticated."};
}

// Shares its code with notAuthenticated(); only the text tells the two apart.
Error otherPlayer() {
  return Error{kErrorDomain, kErrorNotAuthenticated, "The score belongs to a player who is not signed in."};
}

// A missing key and a value of another type both give an empty string, so readDeclarations() needs
// to test only for emptiness.
std::string dictString(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
  char* value = nullptr;
  // libplist returns an allocated copy that the caller must free. The node itself still belongs to
  // the dictionary and is not freed here.
  plist_get_string_val(node, &value);
  std::string out = value ? value : "";
  std::free(value);
  return out;
}

std::int64_t dictInteger(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  // Only integer nodes count: a number written as a string gives 0 and is not parsed.
  if (!node || plist_get_node_type(node) != PLIST_UINT) return 0;
  uint64_t value = 0;
  plist_get_uint_val(node, &value);
  return static_cast<std::int64_t>(value);
}

// A missing or differently typed value reads as false, so an achievement is hidden only when the
// file holds a true boolean.
bool dictBool(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

std::string defaultPlayerName() {
  const char* real = g_get_real_name();
  // GLib answers "Unknown" when it cannot find the real name. Taking that as a name would give
  // different people the same alias, so the login name is used then, as it is for an empty real
  // name.
  if (real && *real && std::string(real) != "Unknown") return real;
  return g_get_user_name();
}

}  // namespace

// Reads the game's leaderboards and achievements from a property list. A file that cannot be
// opened counts as declaring nothing, while one that opens but does not hold a dictionary throws
// StoreError. A list of the wrong type is treated as absent, and an unusable entry is skipped
// without losing the others.
Declarations readDeclarations(const std::filesystem::path& file) {
  Declarations out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root || plist_get_node_type(root) != PLIST_DICT) {
    // The root may exist and merely have the wrong type, so it is freed before the throw leaves
    // the function.
    if (root) plist_free(root);
    throw StoreError("cannot read " + file.string());
  }
  if (plist_t boards = plist_dict_get_item(root, "Leaderboards"); boards && plist_get_node_type(boards) == PLIST_ARRAY) {
    for (uint32_t i = 0; i < plist_array_get_size(boards); ++i) {
      plist_t item = plist_array_get_item(boards, i);
      if (plist_get_node_type(item) != PLIST_DICT) continue;
      Leaderboard board;
      board.identifier = dictString(item, "Identifier");
      board.title = dictString(item, "Title");
      // A board with the identifier "weekly" and no title gets the title "weekly".
      if (board.title.empty()) board.title = board.identifier;
      // Without an identifier a board could not receive scores, since scoreRefusal() turns an
      // empty one down.
      if (!board.identifier.empty()) out.leaderboards.push_back(std::move(board));
    }
  }
  if (plist_t list = plist_dict_get_item(root, "Achievements"); list && plist_get_node_type(list) == PLIST_ARRAY) {
    for (uint32_t i = 0; i < plist_array_get_size(list); ++i) {
      plist_t item = plist_array_get_item(list, i);
      if (plist_get_node_type(item) != PLIST_DICT) continue;
      AchievementDescription d;
      d.identifier = dictString(item, "Identifier");
      d.title = dictString(item, "Title");
      d.achievedDescription = dictString(item, "AchievedDescription");
      d.unachievedDescription = dictString(item, "UnachievedDescription");
      d.maximumPoints = dictInteger(item, "Points");
      d.hidden = dictBool(item, "Hidden");
      if (!d.identifier.empty()) out.achievements.push_back(std::move(d));
    }
  }
  // Everything in the result is a copy by now, so the tree can go together with the nodes borrowed
  // from it.
  plist_free(root);
  return out;
}

LocalGameServices::LocalGameServices() : LocalGameServices(LocalOptions{}) {}

// Fills in the options left unset from the bundle, the settings and the default paths. The store
// is not opened here but on the first use of store(), so a failure to open it reaches a completion
// and does not stop construction.
LocalGameServices::LocalGameServices(LocalOptions options)
    : options_(std::move(options)), worker_(std::make_unique<dispatch::SerialQueue>("com.brimvale.game-services")) {
  auto& bundle = foundation::Bundle::main();
  if (options_.storeFile.empty()) options_.storeFile = LocalStore::defaultPath();
  if (options_.declarationFile.empty()) options_.declarationFile = bundle.resourcePath("GameServices.plist");
  if (options_.rendezvousFolder.empty()) options_.rendezvousFolder = foundation::paths::runtime();
  if (options_.gameIdentifier.empty()) options_.gameIdentifier = bundle.identifier();
  // The name and the signed-out flag are optionals, so an explicit empty name or an explicit false
  // is kept. After these two steps both hold a value, which is why later code dereferences them
  // without a test.
  if (!options_.playerName)
    options_.playerName = bundle.setting("BrimvalePlayerName", "BRIMVALE_PLAYER_NAME", defaultPlayerName());
  // Only the exact text "signed-out" blocks sign-in; any other setting, or none, allows it.
  if (!options_.signedOut)
    options_.signedOut = bundle.setting("BrimvaleGameServices", "BRIMVALE_GAME_SERVICES", "") == "signed-out";
  // Set before the id, which is built from it: the login "sam" with the name "Red" gives
  // "L:sam:Red". A changed display name therefore makes a different player, with separate scores
  // and achievements.
  alias_ = *options_.playerName;
  // The desktop login and the display name make the player: two people sharing one login can
  // keep apart by their names.
  playerID_ = std::string("L:") + g_get_user_name() + ":" + alias_;
}

LocalGameServices::~LocalGameServices() {
  if (worker_->isCurrent()) {
    // The last reference went away inside one of our own blocks: the queue cannot wait for
    // itself, so another thread lets it finish and joins it.
    std::thread([queue = std::move(worker_)] { queue->shutdown(); }).detach();
    // The move left worker_ empty, so the shutdown below must not be reached.
    return;
  }
  // On any other thread the queue is shut down here, before the members are destroyed.
  worker_->shutdown();
}

void LocalGameServices::onWorker(std::function<void()> block) { worker_->async(std::move(block)); }

// Opens the store on the first call and declares the game's content in it once. Either step may
// throw, so callers keep the call inside a try block. The lock covers opening and declaring but
// not the use of the returned reference; the methods here use that on the worker.
LocalStore& LocalGameServices::store() {
  std::lock_guard lock(storeMutex_);
  if (!store_) {
    store_ = std::make_unique<LocalStore>(options_.storeFile);
    // Asked only right after opening, so one services object logs this at most once.
    if (const std::int64_t dropped = store_->droppedUnattributedScores())
      foundation::log::error("[Game Center Kit] " + std::to_string(dropped) +
                             " kept score(s) of an earlier version dropped: they do not say whose they are");
  }
  // Kept apart from the opening: if the declarations cannot be read, store_ stays open, declared_
  // stays false and the next call retries just this part. Entries declared before a failure are
  // then declared again.
  if (!declared_) {
    const Declarations declared = readDeclarations(options_.declarationFile);
    for (const auto& board : declared.leaderboards) store_->declareLeaderboard(board.identifier, board.title);
    for (const auto& d : declared.achievements) store_->declareAchievement(d);
    declared_ = true;
  }
  return *store_;
}

// ---- Local player ----

bool LocalGameServices::isAuthenticated() const {
  std::lock_guard lock(mutex_);
  return authenticated_;
}

std::optional<std::string> LocalGameServices::playerID() const {
  std::lock_guard lock(mutex_);
  // The id is known from construction on, but it is handed out only after sign-in; alias() follows
  // the same rule.
  return authenticated_ ? std::optional<std::string>(playerID_) : std::nullopt;
}

std::optional<std::string> LocalGameServices::alias() const {
  std::lock_guard lock(mutex_);
  return authenticated_ ? std::optional<std::string>(alias_) : std::nullopt;
}

// The handler is not stored: it runs once on the worker for each installation, with a null view
// controller whatever the outcome. An empty handler still signs the player in.
void LocalGameServices::setAuthenticateHandler(AuthenticateHandler handler) {
  auto self = shared_from_this();
  onWorker([self, handler = std::move(handler)] {
    // Ends before the store is touched and leaves authenticated_ false, so later reports are
    // refused as well.
    if (*self->options_.signedOut) {
      if (handler)
        handler(nullptr, Error{kErrorDomain, kErrorCancelled,
                               "The local player stays signed out (BRIMVALE_GAME_SERVICES=signed-out)."});
      return;
    }
    try {
      // Saved before the flag is set, so a store that fails here cannot turn a signed-out player
      // into a signed-in one.
      self->store().savePlayer(self->playerID_, self->alias_);
    } catch (const std::exception& e) {
      if (handler) handler(nullptr, storeError(e));
      return;
    }
    bool changed;
    {
      std::lock_guard lock(self->mutex_);
      // A second installation finds the flag already true, so the notification is posted only for
      // the first sign-in, although each handler still gets its call.
      changed = !self->authenticated_;
      self->authenticated_ = true;
    }
    // Runs after the lock is released, because the handler may call isAuthenticated(), which takes
    // the same lock. The flag is already set, so whoever is told here sees the player signed in.
    if (changed)
      foundation::NotificationCenter::defaultCenter().postOnMain(
          foundation::Notification{kPlayerAuthenticationDidChangeNotificationName,
                                   static_cast<const GameServices*>(self.get()),
                                   {}});
    if (handler) handler(nullptr, std::nullopt);
  });
}

void LocalGameServices::loadPhotoForSize(PhotoSize size,
                                         std::function<void(std::optional<Image>, OptError)> completion) {
  auto self = shared_from_this();
  onWorker([self, size, completion = std::move(completion)] {
    if (!self->isAuthenticated()) {
      completion(std::nullopt, notAuthenticated());
      return;
    }
    // Made from the alias without reading the store, with 48 for the small size and 96 otherwise.
    completion(makePlayerPhoto(self->alias_, size == PhotoSize::Small ? 48 : 96), std::nullopt);
  });
}

// ---- Scores ----

void LocalGameServices::reportScores(std::vector<Score> scores, std::function<void(OptError)> completion) {
  auto self = shared_from_this();
  // Taken on the caller's thread, so a score without a date of its own gets the time of the report
  // and not the later time at which the worker reaches it.
  const std::int64_t now = nowMs();
  onWorker([self, scores = std::move(scores), completion = std::move(completion), now] {
    OptError error;
    if (!self->isAuthenticated()) {
      error = notAuthenticated();
    } else {
      // Stops at the first score that is refused or fails. If the second of three is bad, the
      // first is already in the store, the third is not tried, and the completion gets the error
      // of the second.
      for (const Score& score : scores) {
        if ((error = scoreRefusal(score.leaderboardIdentifier))) break;
        // An empty player id stands for the signed-in player. A score naming someone else must
        // stop here, because the call below files every score under the signed-in player's id.
        if (!score.player.playerID.empty() && score.player.playerID != self->playerID_) {
          error = otherPlayer();
          break;
        }
        try {
          self->store().reportScore(self->playerID_, score.leaderboardIdentifier, score.value, score.context,
                                    score.dateMs ? score.dateMs : now);
        } catch (const std::exception& e) {
          error = storeError(e);
          break;
        }
      }
    }
    if (completion) completion(error);
  });
}

void LocalGameServices::loadLeaderboards(
    std::function<void(std::optional<std::vector<LeaderboardPtr>>, OptError)> completion) {
  auto self = shared_from_this();
  onWorker([self, completion = std::move(completion)] {
    if (!self->isAuthenticated()) return completion(std::nullopt, notAuthenticated());
    try {
      std::vector<LeaderboardPtr> list;
      // Each board becomes a shared object that the caller can hand to loadScores() as a request.
      for (Leaderboard& board : self->store().leaderboards())
        list.push_back(std::make_shared<Leaderboard>(std::move(board)));
      completion(std::move(list), std::nullopt);
    } catch (const std::exception& e) {
      completion(std::nullopt, storeError(e));
    }
  });
}

void LocalGameServices::loadScores(LeaderboardPtr request,
                                   std::function<void(std::optional<std::vector<Score>>, OptError)> completion) {
  auto self = shared_from_this();
  onWorker([self, request, completion = std::move(completion)] {
    if (!self->isAuthenticated()) return completion(std::nullopt, notAuthenticated());
    try {
      // Fills the caller's own request object on the worker, so the caller should leave it alone
      // until the completion runs. The completion receives a copy of its scores.
      self->store().loadScores(*request, self->playerID_);
      completion(request->scores, std::nullopt);
    } catch (const std::exception& e) {
      completion(std::nullopt, storeError(e));
    }
  });
}

void LocalGameServices::addPendingScore(const PendingScore& score,
                                        std::function<void(std::vector<PendingScore> dropped)> completion) {
  auto self = shared_from_this();
  // There is no sign-in check: the score names its player, who need not be signed in when it is
  // put aside.
  onWorker([self, score, completion = std::move(completion)] {
    std::vector<PendingScore> dropped;
    try {
      dropped = self->store().addPendingScore(self->options_.gameIdentifier, score, kMaxPendingScoresPerPlayer);
    } catch (const std::exception& e) {
      foundation::log::error(std::string("[Game Center Kit] a score could not be kept: ") + e.what());
    }
    if (completion) completion(std::move(dropped));
  });
}

void LocalGameServices::reportPendingScores(const std::string& playerID, PendingReportCompletion completion) {
  auto self = shared_from_this();
  onWorker([self, playerID, completion = std::move(completion)] {
    std::vector<PendingScore> reported;
    std::vector<PendingScore> refused;
    OptError error;
    // Checked when the block runs and not when it was queued, so the sign-in state of that moment
    // decides.
    if (!self->isAuthenticated()) {
      error = notAuthenticated();
    } else if (playerID != self->playerID_) {
      error = otherPlayer();
    } else {
      try {
        // If this throws, the assignment does not happen and the list of reported scores stays
        // empty beside the error.
        reported = self->store().reportPendingScores(self->options_.gameIdentifier, playerID, &refused);
      } catch (const std::exception& e) {
        error = storeError(e);
      }
    }
    if (completion) completion(std::move(reported), std::move(refused), error);
  });
}

// ---- Achievements ----

void LocalGameServices::loadAchievementDescriptions(
    std::function<void(std::optional<std::vector<AchievementDescriptionPtr>>, OptError)> completion) {
  auto self = shared_from_this();
  // Needs no sign-in, since the descriptions belong to the game and not to a player.
  onWorker([self, completion = std::move(completion)] {
    try {
      std::vector<AchievementDescriptionPtr> list;
      for (AchievementDescription& d : self->store().achievementDescriptions())
        list.push_back(std::make_shared<const AchievementDescription>(std::move(d)));
      completion(std::move(list), std::nullopt);
    } catch (const std::exception& e) {
      completion(std::nullopt, storeError(e));
    }
  });
}

void LocalGameServices::loadAchievements(
    std::function<void(std::optional<std::vector<AchievementPtr>>, OptError)> completion) {
  auto self = shared_from_this();
  onWorker([self, completion = std::move(completion)] {
    if (!self->isAuthenticated()) return completion(std::nullopt, notAuthenticated());
    try {
      std::vector<AchievementPtr> list;
      // Builds new objects on every load. Changes made to them reach the store only through
      // reportAchievements(), and their banner flag starts as false whatever an earlier object
      // had.
      for (const auto& stored : self->store().achievements(self->playerID_)) {
        auto a = std::make_shared<Achievement>(stored.identifier);
        a->setPercentComplete(stored.percent);
        a->setLastReportedDateMs(stored.lastReportedMs);
        list.push_back(std::move(a));
      }
      completion(std::move(list), std::nullopt);
    } catch (const std::exception& e) {
      completion(std::nullopt, storeError(e));
    }
  });
}

void LocalGameServices::reportAchievements(std::vector<AchievementPtr> achievements,
                                           std::function<void(OptError)> completion) {
  // The values of this moment are reported, whatever the caller changes afterwards.
  std::vector<std::pair<std::string, double>> progress;
  // For an achievement listed twice, both percentages go to the store, but the later banner flag
  // replaces the earlier one.
  std::map<std::string, bool> banner;
  for (const auto& a : achievements) {
    progress.emplace_back(a->identifier(), a->percentComplete());
    banner[a->identifier()] = a->showsCompletionBanner();
  }
  auto self = shared_from_this();
  const std::int64_t now = nowMs();
  onWorker([self, progress, banner, completion = std::move(completion), now] {
    if (!self->isAuthenticated()) {
      if (completion) completion(notAuthenticated());
      return;
    }
    try {
      const auto completed = self->store().reportAchievements(self->playerID_, progress, now);
      // The services' own banner, once, for an achievement completed by this report.
      for (const std::string& id : completed) {
        // The lookup with at() relies on the store naming only identifiers from this batch.
        if (!banner.at(id)) continue;
        // The store returns just identifiers, so the title and text for the banner are looked up
        // among the descriptions.
        for (const auto& d : self->store().achievementDescriptions())
          if (d.identifier == id) self->showBanner(d.title, d.achievedDescription, {});
      }
      if (completion) completion(std::nullopt);
    } catch (const std::exception& e) {
      if (completion) completion(storeError(e));
    }
  });
}

void LocalGameServices::resetAchievements(std::function<void(OptError)> completion) {
  auto self = shared_from_this();
  onWorker([self, completion = std::move(completion)] {
    if (!self->isAuthenticated()) return completion(notAuthenticated());
    try {
      self->store().resetAchievements(self->playerID_);
      completion(std::nullopt);
    } catch (const std::exception& e) {
      completion(storeError(e));
    }
  });
}

// ---- Windows ----

void LocalGameServices::showBanner(const std::string& title, const std::string& message,
                                   std::function<void()> completion) {
  showLocalBanner(title, message, std::move(completion));
}

std::shared_ptr<GameCenterViewController> LocalGameServices::makeGameCenterViewController() {
  return makeLocalGameCenterViewController(shared_from_this());
}

bool LocalGameServices::openGameCenterURL() {
  GError* error = nullptr;
  // On failure GLib allocates an error that the caller owns. It is freed unread because the
  // boolean already carries the outcome.
  const bool opened = g_app_info_launch_default_for_uri("gamecenter:", nullptr, &error);
  if (error) g_error_free(error);
  return opened;
}

// ---- Matches ----

std::shared_ptr<MatchmakerViewController> LocalGameServices::makeMatchmakerViewController(const MatchRequest& request) {
  return makeLocalMatchmaker(shared_from_this(), request, std::nullopt);
}

std::shared_ptr<MatchmakerViewController> LocalGameServices::makeMatchmakerViewController(const Invite& invite) {
  // Invitations between processes are not offered by the local rendezvous.
  (void)invite;
  // Null is the interface's answer when no matchmaker can be offered, so callers must test for it.
  return nullptr;
}

// Does nothing, so with these services it makes no difference whether or how often it is called.
void LocalGameServices::finishMatchmakingForMatch(const MatchPtr&) {}

void LocalGameServices::rememberPlayer(const Player& player) {
  std::lock_guard lock(mutex_);
  // Players are equal when their ids are, whatever their aliases. Meeting one again therefore
  // replaces the old entry, brings its alias up to date and keeps one entry for each id.
  std::erase(metPlayers_, player);
  metPlayers_.push_back(player);
}

void LocalGameServices::loadPlayersForIdentifiers(
    const std::vector<std::string>& playerIDs,
    std::function<void(std::optional<std::vector<Player>>, OptError)> completion) {
  auto self = shared_from_this();
  onWorker([self, playerIDs, completion = std::move(completion)] {
    std::vector<Player> found;
    // Results follow the order of the request, and an id asked for twice appears twice. An empty
    // request gives an empty list and no error.
    for (const std::string& id : playerIDs) {
      Player player{id, std::nullopt};
      {
        std::lock_guard lock(self->mutex_);
        // Players met in this process come first; the store is asked only if none matches or the
        // match has no alias. The lock ends before that, so it is not held during store access.
        for (const Player& met : self->metPlayers_)
          if (met.playerID == id) player = met;
      }
      if (!player.alias) {
        try {
          player.alias = self->store().alias(id);
        } catch (const std::exception&) {
        }
      }
      // One id without an alias fails the whole request: for a known, an unknown and another known
      // id, the caller gets only the error and the third is not looked up. A store failure above
      // ends here too.
      if (!player.alias) {
        completion(std::nullopt, Error{kErrorDomain, kErrorInvalidParameter, "Unknown player " + id});
        return;
      }
      found.push_back(std::move(player));
    }
    completion(std::move(found), std::nullopt);
  });
}

}  // namespace brimvale::gamekit
