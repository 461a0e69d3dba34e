#include "support/gamekit/FakeGameServices.h"

#include "foundation/NotificationCenter.h"

namespace brimvale::gamekit {

namespace {
// The return value is constructed before the guard is destroyed, so the copy is complete while the
// lock is held. Callers get a snapshot that later calls don't change.
template <class T>
T locked(std::mutex& mutex, const T& value) {
  std::lock_guard lock(mutex);
  return value;
}
}  // namespace

void FakeLoginViewController::present(bool, std::function<void()> completion) {
  ++presented;
  if (completion) completion();
}

// Unlike present(), this leaves no count behind; it only runs the completion.
void FakeLoginViewController::dismiss(bool, std::function<void()> completion) {
  if (completion) completion();
}

// ---- FakeMatch ----

FakeMatch::FakeMatch(FakeGameServices& services, std::vector<Player> players, std::int64_t expected)
    : services_(services), players_(std::move(players)), expected_(expected) {}

std::vector<Player> FakeMatch::players() const { return locked(mutex_, players_); }
std::int64_t FakeMatch::expectedPlayerCount() const { return locked(mutex_, expected_); }

void FakeMatch::setDelegate(std::weak_ptr<MatchDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

// Promotes the weak pointer, so the caller holds the delegate alive while using it, or gets null
// once the delegate is gone or was never set.
std::shared_ptr<MatchDelegate> FakeMatch::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

OptError FakeMatch::sendDataToAllPlayers(const std::vector<std::uint8_t>& data, MatchSendDataMode) {
  std::lock_guard lock(mutex_);
  // A scripted error returns before the data is recorded, so sent() holds accepted sends only.
  if (sendError_) return sendError_;
  sent_.push_back(data);
  return std::nullopt;
}

void FakeMatch::disconnect() {
  std::lock_guard lock(mutex_);
  ++disconnects_;
}

void FakeMatch::setExpectedPlayerCount(std::int64_t expected) {
  std::lock_guard lock(mutex_);
  expected_ = expected;
}

void FakeMatch::setSendError(OptError error) {
  std::lock_guard lock(mutex_);
  sendError_ = std::move(error);
}

std::vector<std::vector<std::uint8_t>> FakeMatch::sent() const { return locked(mutex_, sent_); }
int FakeMatch::disconnects() const { return locked(mutex_, disconnects_); }

// The match must be owned by a shared_ptr for shared_from_this() to work, and the captured pointer
// keeps it alive until the block runs. The delegate is looked up inside the block, so a queued
// event reaches whichever delegate is set at that moment and is dropped if there is none.
// delegate() has released the mutex by the time the callback runs, so the delegate may call back
// into the match. changeState() and fail() work the same way.
void FakeMatch::receive(std::vector<std::uint8_t> data, std::string fromPlayerID) {
  auto self = shared_from_this();
  services_.deliver([self, data = std::move(data), from = std::move(fromPlayerID)] {
    if (auto d = self->delegate()) d->matchDidReceiveData(self, data, from);
  });
}

void FakeMatch::changeState(std::string playerID, PlayerConnectionState state) {
  auto self = shared_from_this();
  services_.deliver([self, playerID = std::move(playerID), state] {
    if (auto d = self->delegate()) d->matchPlayerDidChangeState(self, playerID, state);
  });
}

void FakeMatch::fail(OptError error) {
  auto self = shared_from_this();
  services_.deliver([self, error = std::move(error)] {
    if (auto d = self->delegate()) d->matchDidFailWithError(self, error);
  });
}

// ---- FakeGameServices ----

FakeGameServices::FakeGameServices() : queue_(std::make_unique<dispatch::SerialQueue>("fake-game-services")) {}

// Queued blocks use outstanding_ and other members that are declared after queue_ and would
// therefore be destroyed before it. Shutting the queue down here happens while they all still
// exist.
FakeGameServices::~FakeGameServices() { queue_->shutdown(); }

void FakeGameServices::setDelivery(Delivery delivery) { delivery_ = delivery; }

void FakeGameServices::deliver(std::function<void()> block) {
  if (delivery_ == Delivery::Inline) {
    block();
    return;
  }
  // Counted before queueing, so drain() can't see zero while a block is waiting to start.
  ++outstanding_;
  queue_->async([this, block = std::move(block)] {
    block();
    // Lowered only after the block returns. If a block delivers another, the count goes 1, 2, 1
    // and then 0, so drain() also waits for the follow-up.
    --outstanding_;
  });
}

// Each pass queues an empty block and waits for it; the loop repeats because a running block may
// have queued more work behind that one. Inline delivery never raises the count, so this returns
// at once. It must not be called from a delivered block, whose own count stays up until it
// returns.
void FakeGameServices::drain() {
  while (outstanding_ > 0) queue_->sync([] {});
}

void FakeGameServices::setAuthenticated(bool authenticated, bool notify) {
  // Stored before posting, so observers that ask isAuthenticated() see the new state.
  authenticated_ = authenticated;
  if (notify)
    foundation::NotificationCenter::defaultCenter().post(kPlayerAuthenticationDidChangeNotificationName,
                                                         static_cast<const GameServices*>(this));
}

void FakeGameServices::setPlayer(std::string playerID, std::optional<std::string> alias) {
  std::lock_guard lock(mutex_);
  playerID_ = std::move(playerID);
  alias_ = std::move(alias);
}

int FakeGameServices::handlersInstalled() const { return locked(mutex_, handlersInstalled_); }
LocalPlayer::AuthenticateHandler FakeGameServices::lastHandler() const { return locked(mutex_, handler_); }
std::vector<Score> FakeGameServices::reportedScores() const { return locked(mutex_, reported_); }
std::vector<LeaderboardPtr> FakeGameServices::scoreRequests() const { return locked(mutex_, scoreRequests_); }
std::vector<FakeGameServices::ReportedAchievement> FakeGameServices::reportedAchievements() const {
  return locked(mutex_, reportedAchievements_);
}
int FakeGameServices::resets() const { return locked(mutex_, resets_); }
int FakeGameServices::descriptionLoads() const { return locked(mutex_, descriptionLoads_); }
std::vector<FakeGameServices::Banner> FakeGameServices::banners() const { return locked(mutex_, banners_); }
std::vector<std::shared_ptr<FakeGameCenterViewController>> FakeGameServices::gameCenterViewControllers() const {
  return locked(mutex_, gameCenterVCs_);
}
int FakeGameServices::openURLCalls() const { return locked(mutex_, openURLCalls_); }
std::vector<std::shared_ptr<FakeMatchmakerViewController>> FakeGameServices::matchmakers() const {
  return locked(mutex_, matchmakers_);
}
std::vector<MatchPtr> FakeGameServices::finishedMatches() const { return locked(mutex_, finished_); }
std::vector<std::vector<std::string>> FakeGameServices::playerLoads() const { return locked(mutex_, playerLoads_); }

bool FakeGameServices::isAuthenticated() const { return authenticated_; }
// The stored ID survives a sign-out but is hidden until the player is signed in again; alias()
// does the same.
std::optional<std::string> FakeGameServices::playerID() const {
  std::lock_guard lock(mutex_);
  return authenticated_ ? std::optional<std::string>(playerID_) : std::nullopt;
}
std::optional<std::string> FakeGameServices::alias() const {
  std::lock_guard lock(mutex_);
  return authenticated_ ? alias_ : std::nullopt;
}

void FakeGameServices::setAuthenticateHandler(AuthenticateHandler handler) {
  {
    std::lock_guard lock(mutex_);
    ++handlersInstalled_;
    // Stored before any answer goes out, so lastHandler() already returns it when the answer runs.
    handler_ = handler;
  }
  switch (authAnswer.load()) {
    case AuthAnswer::SignIn:
      // Signing in doesn't call the handler; the change shows through the flag and the posted
      // notification.
      deliver([this] { setAuthenticated(true); });
      break;
    case AuthAnswer::OfferLogin:
      deliver([handler] { handler(std::make_shared<FakeLoginViewController>(), std::nullopt); });
      break;
    case AuthAnswer::Fail:
      deliver([handler] { handler(nullptr, Error{kErrorDomain, kErrorCancelled, "The user cancelled."}); });
      break;
    case AuthAnswer::Nothing:
      break;
  }
}

void FakeGameServices::loadPhotoForSize(PhotoSize, std::function<void(std::optional<Image>, OptError)> completion) {
  // The photo and error are copied now, so changing the fields afterwards doesn't alter an answer
  // already queued.
  deliver([completion, image = photo, error = photoError] { completion(image, error); });
}

// The batch is taken whole or not at all, and the first error found is the one reported. A
// scripted reportError comes before the checks on the scores themselves.
void FakeGameServices::reportScores(std::vector<Score> scores, std::function<void(OptError)> completion) {
  OptError error = reportError;
  {
    std::lock_guard lock(mutex_);
    for (const Score& score : scores) {
      if (!error) error = scoreRefusal(score.leaderboardIdentifier);
      // A score without a player ID skips this check. With "G:1" signed in, scores for "" and
      // "G:1" pass it, but adding one for "G:2" keeps the whole batch out of reported_.
      if (!error && !score.player.playerID.empty() && (!authenticated_ || score.player.playerID != playerID_))
        error = Error{kErrorDomain, kErrorNotAuthenticated, "Another player is signed in."};
    }
    if (!error) reported_.insert(reported_.end(), scores.begin(), scores.end());
  }
  if (completion) deliver([completion, error] { completion(error); });
}

void FakeGameServices::loadLeaderboards(
    std::function<void(std::optional<std::vector<LeaderboardPtr>>, OptError)> completion) {
  deliver([this, completion, list = leaderboards, error = leaderboardsError] {
    // The list and error were captured before this hook runs, so a hook that changes those fields
    // affects later requests, not this answer.
    if (beforeLeaderboardsAnswer) beforeLeaderboardsAnswer();
    completion(list, error);
  });
}

void FakeGameServices::loadScores(LeaderboardPtr request,
                                  std::function<void(std::optional<std::vector<Score>>, OptError)> completion) {
  {
    std::lock_guard lock(mutex_);
    scoreRequests_.push_back(request);
  }
  deliver([request, completion, list = scores, local = localPlayerScore, error = scoresError] {
    // The request object is filled in before the completion runs, so the completion can read the
    // results from either place. Until delivery the request is left as it was.
    request->scores = list;
    request->localPlayerScore = local;
    completion(list, error);
  });
}

namespace {
// Adding, reporting and listing kept scores must all use this same key to see the same entries.
constexpr const char* kFakeGame = "fake.game";
}  // namespace

void FakeGameServices::addPendingScore(const PendingScore& score,
                                       std::function<void(std::vector<PendingScore> dropped)> completion) {
  // The score is stored before this returns, even with queued delivery or no completion; only the
  // list of dropped scores travels through deliver().
  auto dropped = kept_.addPendingScore(kFakeGame, score, kMaxPendingScoresPerPlayer);
  if (completion) deliver([completion, dropped] { completion(dropped); });
}

// On a scripted error or a player who isn't signed in, the store isn't touched, so the scores stay
// kept and the completion gets two empty lists with the error. Unlike reportScores(), an empty
// player ID gets no exemption.
void FakeGameServices::reportPendingScores(const std::string& playerID, PendingReportCompletion completion) {
  OptError error = reportError;
  std::vector<PendingScore> reported;
  std::vector<PendingScore> refused;
  {
    std::lock_guard lock(mutex_);
    if (!error && (!authenticated_ || playerID != playerID_))
      error = Error{kErrorDomain, kErrorNotAuthenticated, "Another player is signed in."};
    if (!error) {
      reported = kept_.reportPendingScores(kFakeGame, playerID, &refused);
      // Reported kept scores are turned into ordinary ones and appended to reported_, so
      // reportedScores() shows them alongside those sent directly.
      for (const PendingScore& kept : reported) {
        Score score;
        score.leaderboardIdentifier = kept.leaderboardIdentifier;
        score.value = kept.value;
        score.dateMs = kept.dateMs;
        score.player.playerID = kept.playerID;
        score.shouldSetDefaultLeaderboard = true;
        reported_.push_back(score);
      }
    }
  }
  if (completion) deliver([completion, reported, refused, error] { completion(reported, refused, error); });
}

std::vector<PendingScore> FakeGameServices::keptScores() { return kept_.pendingScores(kFakeGame); }

void FakeGameServices::loadAchievementDescriptions(
    std::function<void(std::optional<std::vector<AchievementDescriptionPtr>>, OptError)> completion) {
  {
    std::lock_guard lock(mutex_);
    ++descriptionLoads_;
  }
  deliver([completion, list = descriptions, error = descriptionsError] { completion(list, error); });
}

void FakeGameServices::loadAchievements(
    std::function<void(std::optional<std::vector<AchievementPtr>>, OptError)> completion) {
  deliver([completion, list = achievements, error = achievementsError] { completion(list, error); });
}

void FakeGameServices::reportAchievements(std::vector<AchievementPtr> list, std::function<void(OptError)> completion) {
  {
    std::lock_guard lock(mutex_);
    // Copies the values out of the shared achievement objects, so later changes to those objects
    // don't alter the record.
    for (const auto& a : list)
      reportedAchievements_.push_back({a->identifier(), a->percentComplete(), a->showsCompletionBanner()});
  }
  if (completion) deliver([completion] { completion(std::nullopt); });
}

void FakeGameServices::resetAchievements(std::function<void(OptError)> completion) {
  {
    std::lock_guard lock(mutex_);
    ++resets_;
  }
  deliver([completion, error = resetError] { completion(error); });
}

void FakeGameServices::showBanner(const std::string& title, const std::string& message,
                                  std::function<void()> completion) {
  {
    std::lock_guard lock(mutex_);
    banners_.push_back({title, message});
  }
  if (completion) deliver(completion);
}

std::shared_ptr<GameCenterViewController> FakeGameServices::makeGameCenterViewController() {
  auto vc = std::make_shared<FakeGameCenterViewController>();
  std::lock_guard lock(mutex_);
  // The fake shares ownership, so a test can still read the presentation record after the code
  // under test has let go of the controller.
  gameCenterVCs_.push_back(vc);
  return vc;
}

bool FakeGameServices::openGameCenterURL() {
  std::lock_guard lock(mutex_);
  ++openURLCalls_;
  return openURLAnswer;
}

std::shared_ptr<MatchmakerViewController> FakeGameServices::makeMatchmakerViewController(const MatchRequest& request) {
  // A declined request returns null and leaves no entry in matchmakers().
  if (!offerMatchmaker) return nullptr;
  auto vc = std::make_shared<FakeMatchmakerViewController>();
  vc->request = request;
  std::lock_guard lock(mutex_);
  matchmakers_.push_back(vc);
  return vc;
}

std::shared_ptr<MatchmakerViewController> FakeGameServices::makeMatchmakerViewController(const Invite& invite) {
  if (!offerMatchmaker) return nullptr;
  auto vc = std::make_shared<FakeMatchmakerViewController>();
  // Only the invite is set here and only the request in the other overload, so a test can tell
  // which way the controller was made.
  vc->invite = invite;
  std::lock_guard lock(mutex_);
  matchmakers_.push_back(vc);
  return vc;
}

void FakeGameServices::finishMatchmakingForMatch(const MatchPtr& match) {
  std::lock_guard lock(mutex_);
  finished_.push_back(match);
}

void FakeGameServices::loadPlayersForIdentifiers(
    const std::vector<std::string>& playerIDs,
    std::function<void(std::optional<std::vector<Player>>, OptError)> completion) {
  {
    std::lock_guard lock(mutex_);
    playerLoads_.push_back(playerIDs);
  }
  // The answer is the scripted list whatever IDs were asked for; the IDs are only recorded.
  deliver([completion, list = loadedPlayers, error = playersError] { completion(list, error); });
}

}  // namespace brimvale::gamekit
