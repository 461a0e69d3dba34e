#pragma once
// One slot's screen takeover. From the first participant that starts to present until the last
// one has given the screen back, however they overlap, the slot hears one adWillPresentScreen at
// the start and one adDidDismissScreen at the end, with adWillDismissScreen whenever the last
// active participant starts leaving. The desktop's idle sleep is not held off for it (only a
// playing ad video does that, DVAVideoScreenSaverHold). On a return to the foreground, the participants that ask for it are dismissed one after another.
//
// The slot refers to its intermission weakly; participants hold it strongly, so it lives while
// some participant still does. Participants are held weakly. Main thread only.
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "ads/core/DVALog.h"
#include "foundation/NotificationCenter.h"
#include "uikit/ViewController.h"

namespace brimvale::ads {

class DVAIntermission;
class DVARenderSlot;

// Anything that takes the screen for an ad: the full-screen controllers, the browser, the proxy
// of a system controller.
class DVAIntermitting {
public:
  virtual ~DVAIntermitting() = default;
  virtual void presentFromViewControllerCompletion(uikit::ViewController* controller,
                                                   std::function<void()> completion) = 0;
  virtual void relinquishScreenWithCompletion(std::function<void()> completion) = 0;
  virtual bool shouldDismissOnApplicationEnteringForeground() = 0;
  virtual std::shared_ptr<DVAIntermission> intermission() const = 0;
};

class DVAIntermission : public std::enable_shared_from_this<DVAIntermission> {
public:
  using Reference = DVAWeakReference<DVAIntermitting>;

  // Null for a null slot.
  static std::shared_ptr<DVAIntermission> initWithSlot(const std::shared_ptr<DVARenderSlot>& slot);
  explicit DVAIntermission(std::weak_ptr<DVARenderSlot> slot);
  // Ends a takeover that was begun and not ended, so the slot always hears its closing events.
  ~DVAIntermission();
  DVAIntermission(const DVAIntermission&) = delete;
  DVAIntermission& operator=(const DVAIntermission&) = delete;

  void addParticipant(const std::shared_ptr<DVAIntermitting>& participant);
  void participantWillRelinquishScreen(const DVAIntermitting* participant);
  void participantDidRelinquishScreen(const DVAIntermitting* participant);
  void participantWillOverrideStatusBarVisibility(const DVAIntermitting* participant);
  void applicationWillEnterForegroundWithNotification(const foundation::Notification& notification);

  // In the order they joined.
  const std::vector<Reference>& activeParticipants() const { return activeParticipants_; }
  const std::vector<Reference>& deactivatingParticipants() const { return deactivatingParticipants_; }
  std::shared_ptr<DVARenderSlot> slot() const { return slot_.lock(); }
  // True while foreground dismissals wait for a participant that is still leaving.
  bool isDeactivationQueueSuspended() const { return queueSuspended_; }

private:
  void cleanUpDeallocatedParticipants();
  void begin();
  void willEnd();
  void didEnd();
  void resumeQueue();
  void runNextDeactivation();

  std::weak_ptr<DVARenderSlot> slot_;
  std::vector<Reference> activeParticipants_;
  std::vector<Reference> deactivatingParticipants_;
  // The deactivation queue: one dismissal at a time, each only while no participant is leaving.
  std::deque<std::function<void()>> deactivations_;
  bool queueSuspended_ = false;
  bool deactivationScheduled_ = false;
  bool statusBarWasOriginallyHidden_ = false;
  bool statusBarOverridden_ = false;
  bool began_ = false;
  foundation::ObserverToken foregroundObserver_ = 0;
};

}  // namespace brimvale::ads
