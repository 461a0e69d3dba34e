/*
 * Turns the comings and goings of overlapping participants into one begin and one end of a screen
 * takeover, and tells the slot about both. A participant moves from the active list to the
 * deactivating list when it starts leaving, and out of that one when it has left. The takeover
 * begins when a participant joins while both lists are empty, and ends when both are empty again.
 * A queue of foreground dismissals is suspended when a departure starts and resumes once the
 * deactivating list is empty.
 */
#include "ads/render/DVAIntermission.h"

#include <algorithm>

#include "ads/render/DVARenderSlot.h"
#include "dispatch/Dispatch.h"
#include "uikit/Application.h"

namespace brimvale::ads {

namespace {

using References = std::vector<DVAIntermission::Reference>;

// Matches by address alone; the participant is not dereferenced here.
References::iterator find(References& set, const DVAIntermitting* participant) {
  return std::find_if(set.begin(), set.end(), [&](const auto& r) { return r.uniqueID() == participant; });
}

bool contains(References& set, const DVAIntermitting* participant) { return find(set, participant) != set.end(); }

// True when a reference whose object is gone was dropped.
bool dropGone(References& set) {
  return std::erase_if(set, [](const auto& r) { return !r.weakObject(); }) > 0;
}

}  // namespace

// The queue and the foreground observer rely on weak_from_this(), which yields nothing unless a
// shared_ptr owns the object.
std::shared_ptr<DVAIntermission> DVAIntermission::initWithSlot(const std::shared_ptr<DVARenderSlot>& slot) {
  if (!slot) return nullptr;
  return std::make_shared<DVAIntermission>(slot);
}

DVAIntermission::DVAIntermission(std::weak_ptr<DVARenderSlot> slot) : slot_(std::move(slot)) {}

// With active participants left, both closing events are still due. With only deactivating ones,
// willEnd() already ran when the last active one moved over, so just didEnd() remains.
DVAIntermission::~DVAIntermission() {
  cleanUpDeallocatedParticipants();
  if (!activeParticipants_.empty()) {
    willEnd();
    didEnd();
  } else if (!deactivatingParticipants_.empty()) {
    didEnd();
  }
  if (foregroundObserver_) foundation::NotificationCenter::defaultCenter().removeObserver(foregroundObserver_);
}

// Stands in for the calls that destroyed participants can no longer make. Both lists are purged
// before any event goes out. If the last active one is gone but another is still deactivating,
// only willEnd() runs here; didEnd() waits for that other one.
void DVAIntermission::cleanUpDeallocatedParticipants() {
  bool activeDropped = dropGone(activeParticipants_);
  bool deactivatingDropped = dropGone(deactivatingParticipants_);
  if (activeDropped && activeParticipants_.empty()) willEnd();
  // Without a drop the queue must stay as it is, since resuming it is the business of the
  // departure in progress.
  if (!activeDropped && !deactivatingDropped) return;
  if (deactivatingParticipants_.empty()) {
    resumeQueue();
    if (activeParticipants_.empty()) didEnd();
  }
}

void DVAIntermission::addParticipant(const std::shared_ptr<DVAIntermitting>& participant) {
  // Purging first lets a takeover whose participants all died end before this one begins;
  // otherwise the dead entries would suppress begin().
  cleanUpDeallocatedParticipants();
  if (!participant) return;
  if (activeParticipants_.empty() && deactivatingParticipants_.empty()) begin();
  // A participant that presents again while leaving becomes active again, within the same
  // takeover. If B joins while A is leaving, the slot hears no second begin, but it does hear
  // adWillDismissScreen again when B leaves.
  if (auto it = find(deactivatingParticipants_, participant.get()); it != deactivatingParticipants_.end()) {
    deactivatingParticipants_.erase(it);
  }
  if (!contains(activeParticipants_, participant.get())) activeParticipants_.emplace_back(participant);
}

void DVAIntermission::participantWillRelinquishScreen(const DVAIntermitting* participant) {
  cleanUpDeallocatedParticipants();
  queueSuspended_ = true;
  auto it = find(activeParticipants_, participant);
  if (it == activeParticipants_.end()) return;
  deactivatingParticipants_.push_back(*it);
  activeParticipants_.erase(it);
  if (activeParticipants_.empty()) willEnd();
}

void DVAIntermission::participantDidRelinquishScreen(const DVAIntermitting* participant) {
  cleanUpDeallocatedParticipants();
  // Makes up for a skipped "will" call, so that adWillDismissScreen still precedes
  // adDidDismissScreen.
  if (contains(activeParticipants_, participant)) participantWillRelinquishScreen(participant);
  if (auto it = find(deactivatingParticipants_, participant); it != deactivatingParticipants_.end()) {
    deactivatingParticipants_.erase(it);
    if (activeParticipants_.empty() && deactivatingParticipants_.empty()) didEnd();
  }
  if (deactivatingParticipants_.empty()) resumeQueue();
}

void DVAIntermission::participantWillOverrideStatusBarVisibility(const DVAIntermitting*) {
  statusBarOverridden_ = true;
}

void DVAIntermission::begin() {
  began_ = true;
  if (auto slot = slot_.lock()) slot->adWillPresentScreen();
  // The screen saver is left alone: only an ad's playing video holds it off
  // (DVAVideoScreenSaverHold), never a presentation that merely stays up.
  uikit::Application& app = uikit::Application::shared();
  // Read at the start, before a participant joins the list, so that willEnd() can put this state
  // back.
  statusBarWasOriginallyHidden_ = app.statusBarHidden();
  if (!foregroundObserver_) {
    std::weak_ptr<DVAIntermission> weak = weak_from_this();
    foregroundObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
        uikit::kApplicationWillEnterForegroundNotification, [weak](const foundation::Notification& n) {
          if (auto self = weak.lock()) self->applicationWillEnterForegroundWithNotification(n);
        },
        foundation::applicationSender());
  }
}

void DVAIntermission::willEnd() {
  if (!began_) return;
  uikit::Application& app = uikit::Application::shared();
  if (statusBarOverridden_) app.setStatusBarHidden(statusBarWasOriginallyHidden_);
  if (auto slot = slot_.lock()) slot->adWillDismissScreen();
}

void DVAIntermission::didEnd() {
  // began_ makes repeated calls harmless. It is cleared, and the observer removed, before the slot
  // is told, so a takeover started from that callback begins afresh.
  if (!began_) return;
  began_ = false;
  if (foregroundObserver_) foundation::NotificationCenter::defaultCenter().removeObserver(foregroundObserver_);
  foregroundObserver_ = 0;
  if (auto slot = slot_.lock()) slot->adDidDismissScreen();
}

void DVAIntermission::applicationWillEnterForegroundWithNotification(const foundation::Notification&) {
  std::weak_ptr<DVAIntermission> weakSelf = weak_from_this();
  for (const Reference& reference : activeParticipants_) {
    auto participant = reference.weakObject();
    if (!participant || !participant->shouldDismissOnApplicationEnteringForeground()) continue;
    std::weak_ptr<DVAIntermitting> weakParticipant = participant;
    // Holds weak references and checks again when run, because the participant may have left or
    // died while its dismissal waited in the queue.
    deactivations_.push_back([weakSelf, weakParticipant] {
      auto self = weakSelf.lock();
      auto participant = weakParticipant.lock();
      if (self && participant && contains(self->activeParticipants_, participant.get())) {
        participant->relinquishScreenWithCompletion({});
      }
    });
  }
  runNextDeactivation();
}

void DVAIntermission::resumeQueue() {
  queueSuspended_ = false;
  runNextDeactivation();
}

// One dismissal per main-loop turn, and none while a participant is still leaving.
void DVAIntermission::runNextDeactivation() {
  // At most one block is pending on the main loop; a call made meanwhile relies on that block to
  // carry on.
  if (deactivationScheduled_ || queueSuspended_ || deactivations_.empty()) return;
  deactivationScheduled_ = true;
  std::weak_ptr<DVAIntermission> weak = weak_from_this();
  dispatch::main().async([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->deactivationScheduled_ = false;
    // Checked again because a participant may have started leaving after this block was posted.
    if (self->queueSuspended_ || self->deactivations_.empty()) return;
    auto operation = std::move(self->deactivations_.front());
    // Taken off the queue before it runs, since the dismissal can re-enter this object. If it
    // suspends the queue, the call below returns at once and the next dismissal waits for
    // resumeQueue(); if it did nothing, the next one is scheduled right away.
    self->deactivations_.pop_front();
    operation();
    self->runNextDeactivation();
  });
}

}  // namespace brimvale::ads
