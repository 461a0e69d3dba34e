/*
 * Owns the one shared wrapper instance, signs the local player in and retries while the network is
 * down. sharedInstance() stores the instance and its weak delegate, then tries a login. An offline
 * login queues a check on the main queue, which repeats each second until the network is back and
 * then logs in again. Sign-in changes arrive separately as a notification, on which
 * authenticationChanged() tells the delegate and, for a signed-in player, sends pending scores and
 * loads achievements. Process-wide state has its own lock, apart from the instance's mutex_.
 */
#include "gamecenter/GCK.h"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <typeinfo>

#include "dispatch/Dispatch.h"
#include "dispatch/MainThread.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "gamecenter/GCKInternal.h"
#include "network/Reachability.h"

namespace brimvale::gamecenter {

using gamekit::OptError;

namespace {

constexpr const char* kNoInstance = "No Instance, please sharedInstance of GameCenterKit";

struct StaticState {
  // Recursive, so the creating thread can enter sharedInstance() again while the first login still
  // runs inside it. Where both locks are needed, this one is taken before mutex.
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

std::string typeName(const GCKDelegate& object) {
  const char* mangled = typeid(object).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // Copies the text before the buffer is freed: __cxa_demangle allocates it with malloc and leaves
  // it to the caller. On failure the mangled name is used.
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return name;
}

}  // namespace

std::shared_ptr<GCK> currentInstance() {
  std::lock_guard lock(statics().mutex);
  return statics().instance;
}

std::shared_ptr<GCKDelegate> currentDelegate() {
  std::lock_guard lock(statics().mutex);
  // The strong pointer keeps the delegate alive while the caller uses it; it is null once the
  // delegate is gone.
  return statics().delegate.lock();
}

std::shared_ptr<GCK> requireSharedInstance() {
  if (auto instance = currentInstance()) return instance;
  // Without an instance there is no debug flag to consult: the mistake always goes to stderr.
  foundation::log::error(std::string("[Game Center Kit] ") + kNoInstance);
  // Throwing instead of returning null lets callers use the result untested; the throw also ends
  // whatever they had left to do.
  throw Stop{};
}

void presentOnMain(std::shared_ptr<gamekit::ViewController> vc, std::function<void()> completion) {
  dispatch::runOnMain([vc, completion = std::move(completion)] { vc->present(true, completion); });
}

// ---- Creation, delegate, settings ----

struct GCK::RetryTimer {
  // Shared by the instance and the queued tick. A queued tick is not withdrawn; it reads this flag
  // when it fires and gives up if it is false.
  std::atomic<bool> valid{true};
};

std::shared_ptr<GCK> GCK::create() {
  std::shared_ptr<GCK> instance(new GCK());
  // The observer holds the instance weakly, so the registration alone does not keep it alive.
  std::weak_ptr<GCK> weak = instance;
  // Only the game services the application uses announce their player's sign-in.
  instance->observerToken_ = foundation::NotificationCenter::defaultCenter().addObserverForSenders(
      gamekit::kPlayerAuthenticationDidChangeNotificationName,
      [weak](const foundation::Notification&) {
        if (auto self = weak.lock()) self->authenticationChanged();
      },
      [](const void* sender) {
        return sender != nullptr && sender == static_cast<const gamekit::GameServices*>(gamekit::GameServices::shared().get());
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
  // Runs after the fields are stored and mutex is released: the login reads the delegate and, when
  // offline, the instance, and both reads take that non-recursive mutex.
  guarded([] { A::loginLocalPlayer(); });
  return *instance;
}

void GCK::resetForTesting() {
  std::lock_guard creation(statics().creation);
  std::shared_ptr<GCK> old;
  {
    std::lock_guard lock(statics().mutex);
    // Moved out so that the instance, if this was its last owner, is destroyed after mutex is
    // released.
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
  // Kept outside the instance, so the choice can be made before sharedInstance(), whose first
  // login may already need it.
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
      // Read when the services answer, not when the login starts, so a change made in between
      // still counts.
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
    // Without a delegate the pending scores and the achievement load are skipped too, not just the
    // message.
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
    // Example: offline checks run at 0, 1 and 2 seconds, and the one queued by the tick at 3
    // seconds finds the network. The tick due at 4 seconds is already queued, sees false here and
    // ends the chain.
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
    // Only the check that finds no timer starts one, so repeated calls to checkupNetAndPlayer()
    // share a single chain of ticks.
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
      // Cleared before the login below: if the network drops again by then, loginLocalPlayer()
      // queues another check, which must find this empty to start a new timer.
      timerNetAndPlayer_.reset();
    }
  }
  guarded([this] {
    requireSharedInstance();
    A::loginLocalPlayer();
    reportPendingScores();
  });
}

}  // namespace brimvale::gamecenter
