#pragma once
// When a banner slot reloads. The interval: below one second (or NaN) it is off, else bounded.
// The one-shot timer armed for one interval at a time. Its pause while the app is inactive or a
// full-screen ad covers the screen: a refresh due then is held back, traced once as
// "refresh_paused" (with the reason) and once as "refresh_resumed" when the timer runs again. And
// what a due reload does while a request is still under way: it waits one more interval. No
// display: the timer comes from the maker given, the trace lines go to the sink given.
#include <functional>
#include <memory>
#include <string>

#include "ads/request/DVASlotEnvironment.h"

namespace brimvale::ads {

class DVASlotReloadPolicy {
public:
  // `paused` true: "refresh_paused" with `reason` ("app_inactive" or "full_screen_ad"); false:
  // "refresh_resumed" (no reason).
  using PauseTrace = std::function<void(bool paused, const std::string& reason)>;
  // `due` runs when an armed interval has passed; the timer is dropped by then.
  DVASlotReloadPolicy(DVASlotTimerMaker makeTimer, std::function<void()> due, PauseTrace trace);
  ~DVASlotReloadPolicy();
  DVASlotReloadPolicy(const DVASlotReloadPolicy&) = delete;
  DVASlotReloadPolicy& operator=(const DVASlotReloadPolicy&) = delete;

  // Seconds; 60 until set.
  double interval() const { return interval_; }
  // A value below 1.0 (or NaN) is stored as 0: off.
  void setInterval(double seconds);
  bool isArmed() const { return timer_ != nullptr; }
  bool isPaused() const { return paused_; }

  // Drops any armed timer, then arms one for the interval when `allowed` (the slot is reloadable
  // and has made a request) and the interval is on; while paused, nothing is armed.
  void schedule(bool allowed);
  void deactivate();
  // The app went inactive or came back; a full-screen ad appeared or went (they may nest). The
  // timer stops at once; the slot schedules again when a cause ends.
  void appWillBecomeInactive();
  void appDidBecomeActive();
  void fullScreenAdWillPresent();
  void fullScreenAdDidDismiss();

  // What a due reload does: true reloads now, false waits one more interval. A reload due while
  // a request is in progress waits unless the owner lets it preempt; otherwise the owner decides.
  // The questions are asked only when needed, in this order.
  static bool reloadsWhenDue(bool makingRequest, const std::function<bool()>& ownerPreempts,
                             const std::function<bool()>& ownerWantsReload);

private:
  void setPaused(bool paused);

  DVASlotTimerMaker makeTimer_;
  std::function<void()> due_;
  PauseTrace trace_;
  std::unique_ptr<DVASlotTimer> timer_;
  double interval_ = 60.0;
  bool appInactive_ = false;
  int fullScreenAds_ = 0;
  bool paused_ = false;
};

}  // namespace brimvale::ads
