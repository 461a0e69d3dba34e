/*
 * Supplies the lock-guarded accessors of achievements and view controllers, the common check on a
 * leaderboard identifier, and the process-wide services object. An accessor here holds its
 * object's mutex for a single field, so one read or write is atomic, but a read followed by a
 * write is not. The services object has its own mutex and is made on first use unless one was
 * installed before.
 */
#include "gamekit/GameKit.h"

#include <algorithm>

#include "gamekit/LocalGameServices.h"

namespace brimvale::gamekit {

OptError scoreRefusal(const std::string& leaderboardIdentifier) {
  if (!leaderboardIdentifier.empty()) return std::nullopt;
  return Error{kErrorDomain, kErrorInvalidParameter, "The leaderboard identifier is empty."};
}

double Achievement::percentComplete() const {
  std::lock_guard lock(mutex_);
  return percent_;
}

void Achievement::setPercentComplete(double percent) {
  // NaN fails every comparison, so the negated test catches it where percent < 0.0 would not. -5
  // and NaN become 0; 130 becomes 100 below.
  if (!(percent >= 0.0)) percent = 0.0;  // also NaN
  std::lock_guard lock(mutex_);
  percent_ = std::min(percent, 100.0);
}

bool Achievement::showsCompletionBanner() const {
  std::lock_guard lock(mutex_);
  return showsBanner_;
}

void Achievement::setShowsCompletionBanner(bool shows) {
  std::lock_guard lock(mutex_);
  showsBanner_ = shows;
}

std::int64_t Achievement::lastReportedDateMs() const {
  std::lock_guard lock(mutex_);
  return lastReportedMs_;
}

void Achievement::setLastReportedDateMs(std::int64_t ms) {
  std::lock_guard lock(mutex_);
  lastReportedMs_ = ms;
}

void GameCenterViewController::setGameCenterDelegate(std::weak_ptr<GameCenterControllerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<GameCenterControllerDelegate> GameCenterViewController::gameCenterDelegate() const {
  std::lock_guard lock(mutex_);
  // Null once the delegate is gone; otherwise the result keeps it alive while the caller uses it.
  return delegate_.lock();
}

void GameCenterViewController::setLeaderboardIdentifier(std::string identifier) {
  std::lock_guard lock(mutex_);
  leaderboardIdentifier_ = std::move(identifier);
}

std::string GameCenterViewController::leaderboardIdentifier() const {
  std::lock_guard lock(mutex_);
  return leaderboardIdentifier_;
}

void GameCenterViewController::setViewState(GameCenterViewState state) {
  std::lock_guard lock(mutex_);
  viewState_ = state;
}

GameCenterViewState GameCenterViewController::viewState() const {
  std::lock_guard lock(mutex_);
  return viewState_;
}

void MatchmakerViewController::setMatchmakerDelegate(std::weak_ptr<MatchmakerViewControllerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<MatchmakerViewControllerDelegate> MatchmakerViewController::matchmakerDelegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

namespace {
std::mutex sharedMutex;
std::shared_ptr<GameServices> sharedServices;
}  // namespace

std::shared_ptr<GameServices> GameServices::shared() {
  std::lock_guard lock(sharedMutex);
  // Tested and created under one lock, so simultaneous first callers get the same object. It must
  // be owned by a shared_ptr because its methods call shared_from_this().
  if (!sharedServices) sharedServices = std::make_shared<LocalGameServices>();
  return sharedServices;
}

void GameServices::setShared(std::shared_ptr<GameServices> services) {
  std::lock_guard lock(sharedMutex);
  // Callers that already hold the previous object keep it alive and go on using it.
  sharedServices = std::move(services);
}

}  // namespace brimvale::gamekit
