#pragma once
// What the wrapper's files share: the shared instance and delegate, the checks that open the
// class methods, and small helpers. Only the wrapper's own files include this.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "dispatch/Dispatch.h"
#include "foundation/Log.h"
#include "gamecenter/GCK.h"

namespace brimvale::gamecenter {

// A precondition failed (no shared instance, no delegate): the message is out and the call
// gives up, handing back its "nothing" value.
struct Stop {};

std::shared_ptr<GCK> currentInstance();
std::shared_ptr<GCKDelegate> currentDelegate();
inline std::shared_ptr<gamekit::GameServices> services() { return gamekit::GameServices::shared(); }

// The shared instance; without one the mistake is written to stderr and Stop is thrown.
std::shared_ptr<GCK> requireSharedInstance();

// Presents on the main thread (at once when already there).
void presentOnMain(std::shared_ptr<gamekit::ViewController> vc, std::function<void()> completion);

// Calls a completion at most once, so that a call that gives up half-way can still hand back
// its "nothing" value without answering twice.
template <class... A>
class Once {
public:
  explicit Once(std::function<void(A...)> fn)
      : fn_(std::make_shared<std::function<void(A...)>>(std::move(fn))),
        called_(std::make_shared<std::atomic<bool>>(false)) {}
  // Not inlined: copies of an empty optional answer, inlined into their callers, make GCC's
  // sanitizer builds warn of a read of the (absent) value.
  [[gnu::noinline]] void operator()(A... args) const {
    if (*fn_ && !called_->exchange(true)) (*fn_)(std::forward<A>(args)...);
  }
  bool given() const { return static_cast<bool>(*fn_); }

private:
  std::shared_ptr<std::function<void(A...)>> fn_;
  std::shared_ptr<std::atomic<bool>> called_;
};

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

// Runs the checks that open a call. When one fails, or a precondition stops the call, `giveUp`
// hands back the call's "nothing" answer (after the failure was logged) and false is returned.
template <class Check, class GiveUp>
bool passes(Check&& check, GiveUp&& giveUp) {
  bool ok = false;
  try {
    ok = check();
  } catch (const Stop&) {
  }
  if (!ok) giveUp();
  return ok;
}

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
    noDelegate();
    throw Stop{};
  }

  // A call that needs the delegate found it gone: the debug-log line, and (since this is the
  // caller's mistake, like using the wrapper before creating it) one line on stderr whatever the
  // debug mode.
  static void noDelegate() {
    const GCKError error(GCKError::Code::NoDelegate);
    debugLog(error.message());
    foundation::log::error("[Game Center Kit] Dont work" + error.description());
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

  // The checks that open the class methods. On a failure, `giveUp` (the call's "nothing" answer,
  // for the methods that answer before they log) runs first, then the failure is handled: the
  // debug-log line, and for a signed-out player the delegate's GCKAuthentified(false).
  static bool requireNetwork(const std::function<void()>& giveUp = {}) {
    if (isConnectedToNetwork()) return true;
    if (giveUp) giveUp();
    handle(GCKError::Code::NoConnection);
    return false;
  }

  static bool requireIdentifiedPlayer(const std::function<void()>& giveUp = {}) {
    if (isPlayerIdentified()) return true;
    if (giveUp) giveUp();
    handle(GCKError::Code::NotLogin);
    return false;
  }

  // The network first, then the sign-in.
  static bool requireNetworkAndPlayer(const std::function<void()>& giveUp = {}) {
    return requireNetwork(giveUp) && requireIdentifiedPlayer(giveUp);
  }

  // The current match; without one the debug-log line "No Match".
  static gamekit::MatchPtr requireMatch() {
    auto instance = requireSharedInstance();
    gamekit::MatchPtr match;
    {
      std::lock_guard lock(instance->mutex_);
      match = instance->match_;
    }
    if (!match) debugLog("No Match");
    return match;
  }

  static void loginLocalPlayer();
  static void keepScore(const gamekit::PendingScore& score, const std::optional<std::string>& firstLine = {});
  // Logs the outcome of a score report and keeps a score that may pass later.
  static void reported(const gamekit::PendingScore& score, const gamekit::OptError& error);
  static void notifyAchievementsInCache();
};

using A = GCK::Access;

}  // namespace brimvale::gamecenter
