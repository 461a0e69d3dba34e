#include "gamecenter/GCK.h"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "dispatch/Dispatch.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "network/Reachability.h"

namespace brimvale::gamecenter {

using gamekit::AchievementDescriptionPtr;
using gamekit::AchievementPtr;
using gamekit::GameServices;
using gamekit::MatchPtr;
using gamekit::OptError;

namespace {

constexpr const char* kNoInstance = "No Instance, please sharedInstance of GameCenterKit";

// A precondition failed (no shared instance, no delegate): the message is out and the call
// gives up, handing back its "nothing" value.
struct Stop {};

struct StaticState {
  std::recursive_mutex creation;  // held while the shared instance is created
  std::mutex mutex;               // guards the fields below
  std::shared_ptr<GCK> instance;
  std::weak_ptr<GCKDelegate> delegate;
  bool showLoginPage = true;
};

StaticState& statics() {
  static auto* s = new StaticState;  // never destroyed: callbacks may run during exit
  return *s;
}

std::shared_ptr<GCK> currentInstance() {
  std::lock_guard lock(statics().mutex);
  return statics().instance;
}

std::shared_ptr<GCKDelegate> currentDelegate() {
  std::lock_guard lock(statics().mutex);
  return statics().delegate.lock();
}

std::shared_ptr<GameServices> services() { return GameServices::shared(); }

// Calls a completion at most once, so that a call that gives up half-way can still hand back
// its "nothing" value without answering twice.
template <class... A>
class Once {
public:
  explicit Once(std::function<void(A...)> fn)
      : fn_(std::make_shared<std::function<void(A...)>>(std::move(fn))),
        called_(std::make_shared<std::atomic<bool>>(false)) {}
  void operator()(A... args) const {
    if (*fn_ && !called_->exchange(true)) (*fn_)(std::forward<A>(args)...);
  }
  bool given() const { return static_cast<bool>(*fn_); }

private:
  std::shared_ptr<std::function<void(A...)>> fn_;
  std::shared_ptr<std::atomic<bool>> called_;
};

// ---- The checks ----

std::shared_ptr<GCK> requireSharedInstance() {
  if (auto instance = currentInstance()) return instance;
  // Without an instance there is no debug flag to consult: the mistake always goes to stderr.
  foundation::log::error(std::string("[Game Center Kit] ") + kNoInstance);
  throw Stop{};
}

}  // namespace

struct GCK::Access {
  // The debug-log line: printed on the main queue, only in debug mode.
  static void debugLog(const std::string& text) {
    auto instance = requireSharedInstance();
    bool on;
    {
      std::lock_guard lock(instance->mutex_);
      on = instance->debugModeGetSet_;
    }
    if (!on) return;
    dispatch::main().async([line = "\n[Game Center Kit] " + text + "\n"] { foundation::log::line(line); });
  }

  static std::shared_ptr<GCKDelegate> requireDelegate() {
    requireSharedInstance();
    if (auto d = currentDelegate()) return d;
    debugLog(GCKError(GCKError::Code::NoDelegate).message());
    debugLog("Dont work" + GCKError(GCKError::Code::NoDelegate).description());
    throw Stop{};
  }

  static void handle(const GCKError& error) {
    switch (error.code()) {
      case GCKError::Code::CantCachingGKAchievementDescription:
        requireSharedInstance()->checkupNetAndPlayer();
        break;
      case GCKError::Code::NotLogin: {
        requireSharedInstance();
        auto d = requireDelegate();
        d->GCKAuthentified(false);
        break;
      }
      default:
        break;
    }
    debugLog(error.message());
  }

  static bool requireNetwork() {
    if (isConnectedToNetwork()) return true;
    handle(GCKError::Code::NoConnection);
    return false;
  }

  static bool requireIdentifiedPlayer() {
    if (services()->localPlayer().isAuthenticated()) return true;
    handle(GCKError::Code::NotLogin);
    return false;
  }

  static void loginLocalPlayer();
  static void keepScore(const gamekit::PendingScore& score, const std::optional<std::string>& firstLine = {});
  // Logs the outcome of a score report and keeps a score that may pass later.
  static void reported(const gamekit::PendingScore& score, const OptError& error);
  static void notifyAchievementsInCache();
};

namespace {
using A = GCK::Access;

template <class Body>
void guarded(Body&& body) {
  try {
    body();
  } catch (const Stop&) {
  }
}

template <class R, class Body>
R guarded(R nothing, Body&& body) {
  try {
    return body();
  } catch (const Stop&) {
    return nothing;
  }
}

// How an optional text prints in debug form: Optional("text") with \ " and control characters
// escaped, or nil.
std::string optionalDebugForm(const std::optional<std::string>& text) {
  if (!text) return "nil";
  std::string out = "Optional(\"";
  for (unsigned char c : *text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\")";
}

std::string typeName(const GCKDelegate& object) {
  const char* mangled = typeid(object).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return name;
}

void presentOnMain(std::shared_ptr<gamekit::ViewController> vc, std::function<void()> completion) {
  auto present = [vc, completion = std::move(completion)] { vc->present(true, completion); };
  if (dispatch::isMainThread())
    present();
  else
    dispatch::main().async(present);
}

}  // namespace

// ---- Creation, delegate, settings ----

struct GCK::RetryTimer {
  std::atomic<bool> valid{true};
};

std::shared_ptr<GCK> GCK::create() {
  std::shared_ptr<GCK> instance(new GCK());
  std::weak_ptr<GCK> weak = instance;
  instance->observerToken_ = foundation::NotificationCenter::defaultCenter().addObserver(
      gamekit::kPlayerAuthenticationDidChangeNotificationName, [weak](const foundation::Notification&) {
        if (auto self = weak.lock()) self->authenticationChanged();
      });
  return instance;
}

GCK::~GCK() = default;

GCK& GCK::sharedInstance(std::weak_ptr<GCKDelegate> delegate) {
  std::lock_guard creation(statics().creation);  // concurrent first callers wait here
  if (auto instance = currentInstance()) return *instance;
  auto instance = create();
  {
    std::lock_guard lock(statics().mutex);
    statics().instance = instance;
    statics().delegate = std::move(delegate);
  }
  guarded([] { A::loginLocalPlayer(); });
  return *instance;
}

void GCK::resetForTesting() {
  std::lock_guard creation(statics().creation);
  std::shared_ptr<GCK> old;
  {
    std::lock_guard lock(statics().mutex);
    old = std::move(statics().instance);
    statics().delegate.reset();
    statics().showLoginPage = true;
  }
  if (old) {
    foundation::NotificationCenter::defaultCenter().removeObserver(old->observerToken_);
    std::lock_guard lock(old->mutex_);
    if (old->timerNetAndPlayer_) old->timerNetAndPlayer_->valid = false;
    old->timerNetAndPlayer_.reset();
  }
}

std::shared_ptr<GCKDelegate> GCK::delegate() {
  return guarded(std::shared_ptr<GCKDelegate>(), [] { return A::requireDelegate(); });
}

void GCK::setDelegate(const std::shared_ptr<GCKDelegate>& delegate) {
  guarded([&] {
    requireSharedInstance();
    auto current = A::requireDelegate();
    if (current == delegate) return;
    {
      std::lock_guard lock(statics().mutex);
      statics().delegate = delegate;
    }
    A::debugLog("New delegate UIViewController is " + (delegate ? typeName(*delegate) : std::string("nil")) + "\n");
  });
}

bool GCK::debugMode() {
  return guarded(false, [] {
    auto instance = requireSharedInstance();
    std::lock_guard lock(instance->mutex_);
    return instance->debugModeGetSet_;
  });
}

void GCK::setDebugMode(bool on) {
  guarded([on] {
    auto instance = requireSharedInstance();
    std::lock_guard lock(instance->mutex_);
    instance->debugModeGetSet_ = on;
  });
}

bool GCK::isPlayerIdentified() { return services()->localPlayer().isAuthenticated(); }

gamekit::LocalPlayer& GCK::localPayer() { return services()->localPlayer(); }

bool GCK::isConnectedToNetwork() { return network::Reachability::isConnectedToNetwork(); }

bool GCK::showLoginPage() {
  std::lock_guard lock(statics().mutex);
  return statics().showLoginPage;
}

void GCK::setShowLoginPage(bool show) {
  std::lock_guard lock(statics().mutex);
  statics().showLoginPage = show;
}

std::optional<gamekit::Player> GCK::invitedPlayer() const {
  std::lock_guard lock(mutex_);
  return invitedPlayer_;
}

void GCK::setInvitedPlayer(std::optional<gamekit::Player> player) {
  std::lock_guard lock(mutex_);
  invitedPlayer_ = std::move(player);
}

std::optional<gamekit::Invite> GCK::invite() const {
  std::lock_guard lock(mutex_);
  return invite_;
}

void GCK::setInvite(std::optional<gamekit::Invite> invite) {
  std::lock_guard lock(mutex_);
  invite_ = std::move(invite);
}

// ---- Login, authentication changes, retry ----

void GCK::Access::loginLocalPlayer() {
  auto& player = services()->localPlayer();
  if (player.isAuthenticated()) return;
  auto d = currentDelegate();
  if (!d) {
    debugLog(GCKError(GCKError::Code::NoDelegate).message());
    return;
  }
  if (!isConnectedToNetwork()) {
    debugLog(GCKError(GCKError::Code::NoConnection).message());
    // Retry once the network is back, so that the player is signed in then.
    requireSharedInstance()->checkupNetAndPlayer();
    return;
  }
  // The handler keeps the delegate of this moment alive for as long as the services keep it.
  player.setAuthenticateHandler([d](std::shared_ptr<gamekit::ViewController> vc, OptError error) {
    guarded([&] {
      const bool show = showLoginPage();
      if (error) {
        debugLog("User has canceled authentication");
        return;
      }
      if (vc && show) dispatch::main().async([d, vc] { vc->present(true, {}); });
    });
  });
}

void GCK::authenticationChanged() {
  guarded([this] {
    auto d = currentDelegate();
    if (!d) return;
    if (services()->localPlayer().isAuthenticated()) {
      d->GCKAuthentified(true);
      requireSharedInstance();
      reportPendingScores();
      cachingAchievements();
    } else {
      d->GCKAuthentified(false);
    }
  });
}

void GCK::checkupNetAndPlayer() {
  auto self = shared_from_this();
  dispatch::main().async([self] { self->runNetAndPlayerCheckup(); });
}

bool GCK::timerNetAndPlayer() const {
  std::lock_guard lock(mutex_);
  return timerNetAndPlayer_ != nullptr;
}

// A repeating one-second timer on the main queue: each tick runs the check again, until the
// check that finds the network invalidates it.
void GCK::scheduleRetryTick(std::weak_ptr<GCK> weak, std::shared_ptr<RetryTimer> timer) {
  dispatch::main().after(std::chrono::seconds(1), [weak, timer] {
    if (!timer->valid) return;
    auto self = weak.lock();
    if (!self) return;
    self->checkupNetAndPlayer();
    scheduleRetryTick(weak, timer);
  });
}

void GCK::runNetAndPlayerCheckup() {
  std::shared_ptr<RetryTimer> timer;
  {
    std::lock_guard lock(mutex_);
    if (!timerNetAndPlayer_) {
      timerNetAndPlayer_ = std::make_shared<RetryTimer>();
      timer = timerNetAndPlayer_;
    }
  }
  if (timer) scheduleRetryTick(weak_from_this(), timer);
  if (!isConnectedToNetwork()) return;
  {
    std::lock_guard lock(mutex_);
    if (timerNetAndPlayer_) {
      timerNetAndPlayer_->valid = false;
      timerNetAndPlayer_.reset();
    }
  }
  guarded([this] {
    requireSharedInstance();
    A::loginLocalPlayer();
    reportPendingScores();
  });
}

// ---- Scores ----

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Keeps a score that cannot be reported now for the player who reached it; it is reported when
// that player is online and signed in again. Without a player there is nobody to keep it for.
// The score is stored before anything is logged (`firstLine` first), so a log line that cannot be
// written loses nothing.
void GCK::Access::keepScore(const gamekit::PendingScore& score, const std::optional<std::string>& firstLine) {
  std::vector<gamekit::PendingScore> dropped;
  if (!score.playerID.empty()) dropped = services()->addPendingScore(score);
  if (firstLine) debugLog(*firstLine);
  const std::string what = "Score " + std::to_string(score.value);
  if (score.playerID.empty()) {
    debugLog(what + " not kept for " + score.leaderboardIdentifier + ": no player is signed in");
    return;
  }
  debugLog(what + " kept to report later to " + score.leaderboardIdentifier);
  for (const gamekit::PendingScore& old : dropped)
    debugLog("Kept score " + std::to_string(old.value) + " for " + old.leaderboardIdentifier +
             " dropped: no more than " + std::to_string(gamekit::kMaxPendingScoresPerPlayer) +
             " scores are kept for a player");
}

void GCK::reportScoreLeaderboard(const std::string& leaderboardIdentifier, std::int64_t score) {
  // Whose score this is, settled now: a kept score is reported for this player only.
  const gamekit::PendingScore keep{0, services()->localPlayer().playerID().value_or(""), leaderboardIdentifier,
                                   score, nowMs()};
  bool kept = false;
  const auto keepIt = [&] {
    kept = true;
    A::keepScore(keep);
  };
  try {
    if (!A::requireNetwork()) {
      keepIt();
      requireSharedInstance()->checkupNetAndPlayer();
      return;
    }
    if (!A::requireIdentifiedPlayer()) {
      keepIt();
      return;
    }
  } catch (const Stop&) {
    // Nothing can be logged before the shared instance exists, but the score is not lost.
    if (!kept) guarded(keepIt);
    return;
  }
  gamekit::Score report;
  report.leaderboardIdentifier = leaderboardIdentifier;
  report.value = score;
  report.shouldSetDefaultLeaderboard = true;
  services()->reportScores({report}, [keep](OptError error) { guarded([&] { A::reported(keep, error); }); });
}

void GCK::Access::reported(const gamekit::PendingScore& score, const OptError& error) {
  const std::string what = "Score " + std::to_string(score.value);
  if (!error) {
    debugLog(what + " reported to " + score.leaderboardIdentifier);
    return;
  }
  const std::string line = what + " not reported to " + score.leaderboardIdentifier + ": " + error->localizedDescription;
  // A score the services refuse outright (say, no leaderboard named) would be refused again.
  if (error->code == gamekit::kErrorInvalidParameter)
    debugLog(line);
  else
    keepScore(score, line);
}

void GCK::reportPendingScores() {
  if (!isConnectedToNetwork()) return;
  const std::optional<std::string> playerID = services()->localPlayer().playerID();
  if (!playerID) return;
  // Taken out of the store in one step, so that a flush running at the same time cannot report
  // them too; one that fails is kept again.
  for (const gamekit::PendingScore& kept : services()->takePendingScores(*playerID)) {
    gamekit::Score report;
    report.leaderboardIdentifier = kept.leaderboardIdentifier;
    report.value = kept.value;
    report.dateMs = kept.dateMs;
    report.player.playerID = kept.playerID;  // refused if another player signed in meanwhile
    report.shouldSetDefaultLeaderboard = true;
    services()->reportScores({report}, [kept](OptError error) { guarded([&] { A::reported(kept, error); }); });
  }
}

void GCK::getGKLeaderboard(std::function<void(std::optional<GCKLeaderboardSet>)> completion) {
  Once<std::optional<GCKLeaderboardSet>> done(std::move(completion));
  try {
    if (!isConnectedToNetwork()) {
      done(std::nullopt);
      A::debugLog(GCKError(GCKError::Code::NoConnection).message());
      return;
    }
    if (!isPlayerIdentified()) {
      done(std::nullopt);
      A::handle(GCKError::Code::NotLogin);
      return;
    }
  } catch (const Stop&) {
    done(std::nullopt);
    return;
  }
  services()->loadLeaderboards([done](std::optional<std::vector<gamekit::LeaderboardPtr>> list, OptError error) {
    try {
      if (!isPlayerIdentified()) {
        done(std::nullopt);
        A::handle(GCKError::Code::NotLogin);
        return;
      }
      if (!list) {
        done(std::nullopt);
        A::debugLog(GCKError::error(error ? std::optional(error->localizedDescription) : std::nullopt).message());
        return;
      }
      done(GCKLeaderboardSet(list->begin(), list->end()));
    } catch (const Stop&) {
      done(std::nullopt);
    }
  });
}

namespace {
// The common start of the two score loads: identifier, network and login checks, then the load.
void loadLocalScore(const std::string& leaderboardIdentifier,
                    const std::function<void(std::optional<gamekit::Score>)>& answer) {
  try {
    if (leaderboardIdentifier.empty()) {
      A::handle(GCKError::Code::Empty);
      answer(std::nullopt);
      return;
    }
    if (!A::requireNetwork() || !A::requireIdentifiedPlayer()) {
      answer(std::nullopt);
      return;
    }
  } catch (const Stop&) {
    answer(std::nullopt);
    return;
  }
  auto request = std::make_shared<gamekit::Leaderboard>();
  request->identifier = leaderboardIdentifier;
  services()->loadScores(request, [request, answer](std::optional<std::vector<gamekit::Score>> list, OptError error) {
    answer(list && !error ? request->localPlayerScore : std::nullopt);
  });
}
}  // namespace

void GCK::getGKScoreLeaderboard(const std::string& leaderboardIdentifier,
                                std::function<void(std::optional<gamekit::Score>)> completion) {
  Once<std::optional<gamekit::Score>> done(std::move(completion));
  loadLocalScore(leaderboardIdentifier, [done](std::optional<gamekit::Score> score) { done(std::move(score)); });
}

void GCK::localPlayerHighScore(const std::string& leaderboardIdentifier,
                               std::function<void(std::optional<GCKHighScore>)> completion) {
  Once<std::optional<GCKHighScore>> done(std::move(completion));
  loadLocalScore(leaderboardIdentifier, [done](std::optional<gamekit::Score> score) {
    if (!score) {
      done(std::nullopt);
      return;
    }
    GCKHighScore record;
    record.rank = score->rank;
    record.alias = services()->localPlayer().alias().value_or("");
    record.value = score->value;
    done(record);
  });
}

// ---- Views and banners ----

namespace {
void showGameCenterView(gamekit::GameCenterViewState state, const std::string* leaderboardIdentifier,
                        std::function<void(bool)> completion) {
  Once<bool> done(std::move(completion));
  try {
    if (leaderboardIdentifier) {
      // The leaderboard view logs first and answers after.
      if (leaderboardIdentifier->empty()) {
        A::handle(GCKError::Code::Empty);
        done(false);
        return;
      }
      if (!A::requireNetwork() || !A::requireIdentifiedPlayer()) {
        done(false);
        return;
      }
    } else {
      if (!GCK::isConnectedToNetwork()) {
        done(false);
        A::debugLog(GCKError(GCKError::Code::NoConnection).message());
        return;
      }
      if (!GCK::isPlayerIdentified()) {
        done(false);
        A::handle(GCKError::Code::NotLogin);
        return;
      }
    }
    auto vc = services()->makeGameCenterViewController();
    auto instance = requireSharedInstance();
    vc->setGameCenterDelegate(std::static_pointer_cast<gamekit::GameCenterControllerDelegate>(instance));
    if (leaderboardIdentifier) vc->setLeaderboardIdentifier(*leaderboardIdentifier);
    vc->setViewState(state);
    auto presenter = A::requireDelegate();  // the delegate must be alive to show anything
    presentOnMain(vc, [done, presenter] { done(true); });
  } catch (const Stop&) {
    done(false);
  }
}
}  // namespace

void GCK::showGameCenterLeaderboard(const std::string& leaderboardIdentifier, std::function<void(bool)> completion) {
  showGameCenterView(gamekit::GameCenterViewState::Leaderboards, &leaderboardIdentifier, std::move(completion));
}

void GCK::showGameCenterAchievements(std::function<void(bool)> completion) {
  showGameCenterView(gamekit::GameCenterViewState::Achievements, nullptr, std::move(completion));
}

void GCK::showGameCenterChallenges(std::function<void(bool)> completion) {
  showGameCenterView(gamekit::GameCenterViewState::Challenges, nullptr, std::move(completion));
}

void GCK::gameCenterViewControllerDidFinish(const std::shared_ptr<gamekit::GameCenterViewController>& vc) {
  vc->dismiss(true, {});
}

void GCK::showCustomBanner(const std::string& title, const std::string& description, std::function<void()> completion) {
  guarded([&] {
    if (!A::requireIdentifiedPlayer()) return;
    services()->showBanner(title, description, std::move(completion));
  });
}

void GCK::showGameCenterAuthentication(std::function<void(bool)> completion) {
  if (!completion) return;
  completion(services()->openGameCenterURL());
}

void GCK::localPlayerInformation(std::function<void(std::optional<GCKPlayerInformation>)> completion) {
  Once<std::optional<GCKPlayerInformation>> done(std::move(completion));
  try {
    if (!isConnectedToNetwork()) {
      done(std::nullopt);
      A::debugLog(GCKError(GCKError::Code::NoConnection).message());
      return;
    }
    if (!isPlayerIdentified()) {
      done(std::nullopt);
      A::handle(GCKError::Code::NotLogin);
      return;
    }
  } catch (const Stop&) {
    done(std::nullopt);
    return;
  }
  services()->localPlayer().loadPhotoForSize(
      gamekit::PhotoSize::Normal, [done](std::optional<gamekit::Image> image, OptError error) {
        auto& player = services()->localPlayer();
        GCKPlayerInformation info;
        info.playerID = player.playerID().value_or("");
        info.alias = player.alias().value_or("");
        if (!error) info.photo = std::move(image);
        done(std::move(info));
      });
}

// ---- Achievements ----

void GCK::cachingAchievements() {
  if (!A::requireNetwork()) return;
  if (!A::requireIdentifiedPlayer()) return;
  auto self = shared_from_this();
  services()->loadAchievementDescriptions(
      [self](std::optional<std::vector<AchievementDescriptionPtr>> list, OptError error) {
        guarded([&] {
          if (error) {
            A::debugLog(GCKError::error(error->localizedDescription).message());
            return;
          }
          if (!list) return;
          self->cacheDescriptionList(*list);
        });
      });
}

void GCK::cacheDescriptionList(const std::vector<AchievementDescriptionPtr>& list) {
  if (list.empty()) {
    A::handle(GCKError::Code::CantCachingGKAchievementDescription);
    return;
  }
  for (const auto& description : list) {
    if (!description || description->identifier.empty()) continue;
    auto instance = requireSharedInstance();
    std::lock_guard lock(instance->mutex_);
    const std::string& id = description->identifier;
    if (!instance->achievementsCache_.count(id))
      instance->achievementsCache_[id] = std::make_shared<gamekit::Achievement>(id);
    instance->achievementsDescriptionCache_[id] = description;
  }
  auto self = shared_from_this();
  services()->loadAchievements([self](std::optional<std::vector<AchievementPtr>> list, OptError error) {
    guarded([&] {
      if (error || !list || list->empty()) {
        A::notifyAchievementsInCache();
        return;
      }
      self->cacheAchievementList(*list);
    });
  });
}

void GCK::cacheAchievementList(const std::vector<AchievementPtr>& list) {
  for (const auto& achievement : list) {
    if (!achievement || achievement->identifier().empty()) continue;
    auto instance = requireSharedInstance();
    std::lock_guard lock(instance->mutex_);
    instance->achievementsCache_[achievement->identifier()] = achievement;
  }
  A::notifyAchievementsInCache();
}

void GCK::Access::notifyAchievementsInCache() {
  auto instance = requireSharedInstance();
  {
    std::lock_guard lock(instance->mutex_);
    if (instance->achievementsCache_.empty() || instance->achievementsDescriptionCache_.empty()) return;
  }
  if (auto d = currentDelegate()) d->GCKInCache();
}

AchievementPtr GCK::getAchievementForIndentifier(const std::string& identifierAchievement) {
  return guarded(AchievementPtr(), [&]() -> AchievementPtr {
    if (identifierAchievement.empty()) {
      A::handle(GCKError::Code::Empty);
      return nullptr;
    }
    if (!A::requireIdentifiedPlayer()) return nullptr;
    auto instance = requireSharedInstance();
    std::lock_guard lock(instance->mutex_);
    auto it = instance->achievementsCache_.find(identifierAchievement);
    return it == instance->achievementsCache_.end() ? nullptr : it->second;
  });
}

void GCK::achievementWithDescription(
    const std::string& identifier,
    const std::function<void(AchievementPtr, AchievementDescriptionPtr)>& completion) {
  Once<AchievementPtr, AchievementDescriptionPtr> done(completion);
  try {
    if (!A::requireIdentifiedPlayer()) {
      done(nullptr, nullptr);
      return;
    }
    auto instance = requireSharedInstance();
    AchievementPtr achievement;
    AchievementDescriptionPtr description;
    {
      std::lock_guard lock(instance->mutex_);
      auto a = instance->achievementsCache_.find(identifier);
      auto d = instance->achievementsDescriptionCache_.find(identifier);
      if (a != instance->achievementsCache_.end() && d != instance->achievementsDescriptionCache_.end()) {
        achievement = a->second;
        description = d->second;
      }
    }
    done(achievement, description);
  } catch (const Stop&) {
    done(nullptr, nullptr);
  }
}

void GCK::getGKAllAchievementDescription(const std::function<void(std::optional<GCKDescriptionSet>)>& completion) {
  guarded([&] {
    if (!A::requireIdentifiedPlayer()) return;
    auto instance = requireSharedInstance();
    GCKDescriptionSet set;
    {
      std::lock_guard lock(instance->mutex_);
      for (const auto& [id, description] : instance->achievementsDescriptionCache_) set.insert(description);
    }
    if (set.empty()) {
      A::debugLog(GCKError(GCKError::Code::NoAchievement).message());
      return;
    }
    if (completion) completion(std::move(set));
  });
}

std::optional<double> GCK::achievementProgress(const std::string& identifier) {
  return guarded(std::optional<double>(), [&]() -> std::optional<double> {
    if (identifier.empty()) {
      A::handle(GCKError::Code::Empty);
      return std::nullopt;
    }
    if (!A::requireIdentifiedPlayer()) return std::nullopt;
    auto instance = requireSharedInstance();
    AchievementPtr achievement;
    {
      std::lock_guard lock(instance->mutex_);
      auto it = instance->achievementsCache_.find(identifier);
      if (it != instance->achievementsCache_.end()) achievement = it->second;
    }
    if (achievement) return achievement->percentComplete();
    A::debugLog("No Achievement for achievementIdentifier : " + identifier);
    A::debugLog(GCKError(GCKError::Code::NoAchievement).message());
    return std::nullopt;
  });
}

void GCK::resetAllAchievements(std::function<void(AchievementPtr)> completion) {
  try {
    if (!A::requireIdentifiedPlayer()) {
      if (completion) completion(nullptr);
      return;
    }
  } catch (const Stop&) {
    if (completion) completion(nullptr);
    return;
  }
  services()->resetAchievements([completion](OptError error) {
    guarded([&] {
      if (error) {
        A::debugLog("Couldn't Reset achievement (Send data error)");
        return;
      }
      auto instance = requireSharedInstance();
      std::vector<std::pair<std::string, AchievementPtr>> entries;
      {
        std::lock_guard lock(instance->mutex_);
        entries.assign(instance->achievementsCache_.begin(), instance->achievementsCache_.end());
      }
      for (const auto& [id, achievement] : entries) {
        achievement->setPercentComplete(0.0);
        achievement->setShowsCompletionBanner(false);
        if (completion) completion(achievement);
        A::debugLog("Reset achievement (" + id + ")");
      }
    });
  });
}

bool GCK::isAchievementCompleted(const std::string& achievementIdentifier) {
  return guarded(false, [&] {
    if (!A::requireIdentifiedPlayer()) return false;
    auto achievement = getAchievementForIndentifier(achievementIdentifier);
    if (!achievement) return false;
    return achievement->completed() || achievement->percentComplete() == 100.0;
  });
}

void GCK::reportAchievement(double progress, const std::string& achievementIdentifier, bool showBannnerIfCompleted,
                            bool addToExisting) {
  guarded([&] {
    if (achievementIdentifier.empty()) {
      A::debugLog(GCKError(GCKError::Code::Empty).message());
      return;
    }
    if (!A::requireIdentifiedPlayer()) return;
    if (isAchievementCompleted(achievementIdentifier)) {
      A::debugLog("Achievement is already completed");
      return;
    }
    auto achievement = getAchievementForIndentifier(achievementIdentifier);
    if (!achievement) {
      A::debugLog("No Achievement for identifier");
      return;
    }
    auto instance = requireSharedInstance();
    {
      // Read, add and store as one step: reports from two threads both count.
      std::lock_guard lock(instance->mutex_);
      const double percent = addToExisting ? achievement->percentComplete() + progress : progress;
      achievement->setPercentComplete(percent);  // kept within 0..100
    }
    const bool completed = achievement->completed();
    if (completed && showBannnerIfCompleted) {
      A::debugLog("Achievement " + achievementIdentifier + " completed");
      if (isConnectedToNetwork()) {
        achievement->setShowsCompletionBanner(true);
      } else {
        achievementWithDescription(achievementIdentifier, [](AchievementPtr a, AchievementDescriptionPtr d) {
          if (a && d) showCustomBanner(d->title, d->achievedDescription, {});
        });
      }
    }
    if (!showBannnerIfCompleted && completed) {
      std::lock_guard lock(instance->mutex_);
      instance->achievementsCacheShowAfter_[achievementIdentifier] = achievementIdentifier;
    }
    services()->reportAchievements({achievement}, [](OptError) {});
  });
}

std::optional<std::vector<AchievementPtr>> GCK::getAchievementCompleteAndBannerNotShowing() {
  using Result = std::optional<std::vector<AchievementPtr>>;
  return guarded(Result(), [&]() -> Result {
    if (!A::requireIdentifiedPlayer()) return std::nullopt;
    auto instance = requireSharedInstance();
    std::map<std::string, std::string> pending;
    {
      std::lock_guard lock(instance->mutex_);
      pending = instance->achievementsCacheShowAfter_;
    }
    if (pending.empty()) return std::nullopt;
    std::vector<AchievementPtr> list;
    for (const auto& [key, identifier] : pending) {
      auto achievement = getAchievementForIndentifier(identifier);
      if (achievement && achievement->completed() && !achievement->showsCompletionBanner()) list.push_back(achievement);
    }
    return list;
  });
}

void GCK::showAllBannerAchievementCompleteForBannerNotShowing(std::function<void(AchievementPtr)> completion) {
  guarded([&] {
    try {
      if (!A::requireIdentifiedPlayer()) {
        if (completion) completion(nullptr);
        return;
      }
    } catch (const Stop&) {
      if (completion) completion(nullptr);
      return;
    }
    auto list = getAchievementCompleteAndBannerNotShowing();
    if (!list) {
      if (completion) completion(nullptr);
      return;
    }
    for (const AchievementPtr& pendingAchievement : *list) {
      const std::string identifier = pendingAchievement->identifier();
      achievementWithDescription(identifier, [&](AchievementPtr a, AchievementDescriptionPtr d) {
        if (!a || !d || identifier.empty()) {
          if (completion) completion(nullptr);
          return;
        }
        std::function<void()> bannerDone;
        if (completion) bannerDone = [completion, pendingAchievement] { completion(pendingAchievement); };
        showCustomBanner(d->title, d->achievedDescription, bannerDone);
      });
    }
    auto instance = requireSharedInstance();
    std::lock_guard lock(instance->mutex_);
    if (!instance->achievementsCacheShowAfter_.empty()) instance->achievementsCacheShowAfter_ = {};
  });
}

// ---- Matches ----

void GCK::findMatchWithMinPlayers(std::int64_t minPlayers, std::int64_t maxPlayers) {
  guarded([&] {
    if (!A::requireIdentifiedPlayer()) return;
    auto instance = requireSharedInstance();
    if (!currentDelegate()) {
      A::handle(GCKError::Code::NoDelegate);
      return;
    }
    disconnectMatch();
    gamekit::MatchRequest request;
    request.minPlayers = minPlayers;
    request.maxPlayers = maxPlayers;
    auto vc = services()->makeMatchmakerViewController(request);
    if (!vc) {
      A::debugLog("GKMatchmakerViewController to find a match nil");
      if (auto d = currentDelegate()) d->GCKMatchCancel();
      return;
    }
    vc->setMatchmakerDelegate(std::static_pointer_cast<gamekit::MatchmakerViewControllerDelegate>(instance));
    presentOnMain(vc, {});
  });
}

void GCK::matchmakerViewControllerDidFindMatch(const std::shared_ptr<gamekit::MatchmakerViewController>& vc,
                                               const MatchPtr& match) {
  vc->dismiss(true, {});
  {
    std::lock_guard lock(mutex_);
    match_ = match;
  }
  match->setDelegate(std::static_pointer_cast<gamekit::MatchDelegate>(shared_from_this()));
  if (match->expectedPlayerCount() == 0) guarded([this] { loadPlayersOfMatch(); });
}

void GCK::matchPlayerDidChangeState(const MatchPtr& match, const std::string&, gamekit::PlayerConnectionState state) {
  guarded([&] {
    {
      std::lock_guard lock(mutex_);
      if (!match_ || match_ != match) return;
    }
    switch (state) {
      case gamekit::PlayerConnectionState::Unknown:
        return;
      case gamekit::PlayerConnectionState::Disconnected:
        disconnectMatch();
        return;
      case gamekit::PlayerConnectionState::Connected: {
        bool current;
        {
          std::lock_guard lock(mutex_);
          current = match_ != nullptr;
        }
        if (current && match->expectedPlayerCount() == 0) loadPlayersOfMatch();
        return;
      }
    }
  });
}

void GCK::loadPlayersOfMatch() {
  auto instance = requireSharedInstance();
  MatchPtr match;
  {
    std::lock_guard lock(instance->mutex_);
    match = instance->match_;
  }
  if (!match) {
    A::debugLog("No Match");
    return;
  }
  std::vector<std::string> ids;
  for (const gamekit::Player& p : match->players())
    if (!p.playerID.empty()) ids.push_back(p.playerID);  // a player without an identifier is left out
  services()->loadPlayersForIdentifiers(
      ids, [instance, match](std::optional<std::vector<gamekit::Player>> players, OptError error) {
        guarded([&] {
          if (error) {
            A::debugLog("Error retrieving player info: " + error->localizedDescription);
            disconnectMatch();
            return;
          }
          if (!players) {
            A::debugLog("Error retrieving players; returned nil");
            return;
          }
          if (debugMode())
            for (const gamekit::Player& p : *players) A::debugLog("Found player: " + optionalDebugForm(p.alias));
          {
            std::lock_guard lock(instance->mutex_);
            instance->playersInMatch_ = GCKPlayerSet(players->begin(), players->end());
          }
          services()->finishMatchmakingForMatch(match);
          if (auto d = currentDelegate()) d->GCKMatchStarted();
        });
      });
}

void GCK::matchDidReceiveData(const MatchPtr& match, const std::vector<std::uint8_t>& data,
                              const std::string& playerID) {
  guarded([&] {
    auto instance = requireSharedInstance();
    {
      std::lock_guard lock(instance->mutex_);
      if (!instance->match_ || instance->match_ != match) return;
    }
    if (auto d = currentDelegate()) d->GCKMatchRecept(match, data, playerID);
  });
}

void GCK::sendDataToAllPlayers(const std::vector<std::uint8_t>& data, gamekit::MatchSendDataMode mode) {
  guarded([&] {
    if (!A::requireIdentifiedPlayer()) return;
    auto instance = requireSharedInstance();
    MatchPtr match;
    {
      std::lock_guard lock(instance->mutex_);
      match = instance->match_;
    }
    if (!match) {
      A::debugLog("No Match");
      return;
    }
    if (!match->sendDataToAllPlayers(data, mode)) {
      A::debugLog("Succes sending data all Player");
      return;
    }
    disconnectMatch();
    if (auto d = currentDelegate()) d->GCKMatchEnded();
    A::debugLog("Fail sending data all Player");
  });
}

void GCK::disconnectMatch() {
  guarded([] {
    if (!A::requireIdentifiedPlayer()) return;
    auto instance = requireSharedInstance();
    MatchPtr match;
    {
      // Taken out in one step, so that a match ends once even when two threads end it.
      std::lock_guard lock(instance->mutex_);
      match = std::move(instance->match_);
      instance->match_ = nullptr;
    }
    if (!match) return;
    A::debugLog("Disconnect from match");
    match->disconnect();
    A::requireDelegate()->GCKMatchEnded();
  });
}

MatchPtr GCK::getMatch() {
  return guarded(MatchPtr(), []() -> MatchPtr {
    if (!A::requireIdentifiedPlayer()) return nullptr;
    auto instance = requireSharedInstance();
    MatchPtr match;
    {
      std::lock_guard lock(instance->mutex_);
      match = instance->match_;
    }
    if (!match) A::debugLog("No Match");
    return match;
  });
}

std::optional<GCKPlayerSet> GCK::getPlayerInMatch() {
  using Result = std::optional<GCKPlayerSet>;
  return guarded(Result(), []() -> Result {
    if (!A::requireIdentifiedPlayer()) return std::nullopt;
    auto instance = requireSharedInstance();
    Result players;
    {
      std::lock_guard lock(instance->mutex_);
      if (instance->match_ && !instance->playersInMatch_.empty()) players = instance->playersInMatch_;
    }
    if (!players) A::debugLog("No Match");
    return players;
  });
}

void GCK::matchDidFailWithError(const MatchPtr& match, const OptError& error) {
  guarded([&] {
    {
      std::lock_guard lock(mutex_);
      if (!match_ || !error || match_ != match) return;
    }
    A::debugLog("Match failed with error: " + optionalDebugForm(error->localizedDescription));
    disconnectMatch();
  });
}

void GCK::matchmakerViewControllerWasCancelled(const std::shared_ptr<gamekit::MatchmakerViewController>& vc) {
  vc->dismiss(true, {});
  if (auto d = currentDelegate()) d->GCKMatchCancel();
  guarded([] { A::debugLog("Player cancels the matchmaking request"); });
}

void GCK::matchmakerViewControllerDidFailWithError(const std::shared_ptr<gamekit::MatchmakerViewController>& vc,
                                                   const gamekit::Error& error) {
  vc->dismiss(true, {});
  if (auto d = currentDelegate()) d->GCKMatchCancel();
  guarded([&] { A::debugLog("Error finding match: " + error.localizedDescription + "\n"); });
}

void GCK::playerDidAcceptInvite(const gamekit::Player&, const gamekit::Invite& invite) {
  guarded([&] {
    auto vc = services()->makeMatchmakerViewController(invite);
    if (!vc) {
      A::debugLog("GKMatchmakerViewController invite to accept nil");
      return;
    }
    vc->setMatchmakerDelegate(std::static_pointer_cast<gamekit::MatchmakerViewControllerDelegate>(shared_from_this()));
    requireSharedInstance();
    A::requireDelegate();
    presentOnMain(vc, {});
  });
}

void GCK::playerDidRequestMatchWithOtherPlayers(const gamekit::Player&, const std::vector<gamekit::Player>&) {}

void GCK::playerDidRequestMatchWithPlayers(const gamekit::Player&, const std::vector<std::string>&) {}

}  // namespace brimvale::gamecenter
