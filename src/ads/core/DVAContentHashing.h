#pragma once
// Page-content hashing: while it is on, every interval the key window's view tree is walked, the
// text of the views that offer it is captured as a DVAContent, and the captures wait in a
// DVAContentQueue until an ad request takes the best one's fingerprint.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ads/core/DVAContent.h"
#include "dispatch/Dispatch.h"
#include "foundation/UserDefaults.h"
#include "uikit/View.h"

namespace brimvale::ads {

// What a view implements to have its text captured: ad web views answer with the page's text
// (kDVAContentTextScript), text views with their text. Views that do not implement it (the game's
// own page among them) are never read.
class DVAContentTextSource {
public:
  virtual ~DVAContentTextSource() = default;
  // Called on the main thread; calls `completion` once, on the main thread, with the text (""
  // when there is none), at once or later.
  virtual void contentTextWithCompletion(std::function<void(std::string text)> completion) = 0;
};

inline constexpr const char* kDVAContentTextScript = "document.body.innerText";

// Walks a view tree depth-first, visiting each view on the main thread with the walk's number.
// The visits pass through a low-priority serial queue one at a time, so a large tree does not
// hold the main thread; a view freed before its visit is skipped. One walk at a time.
class DVAViewHierarchyTraverser : public std::enable_shared_from_this<DVAViewHierarchyTraverser> {
public:
  using TraversalBlock = std::function<void(uikit::View& view, std::uint64_t sequenceNumber)>;
  using CompletionBlock = std::function<void(bool finished)>;

  static std::shared_ptr<DVAViewHierarchyTraverser> make();

  // Main thread. Without a view or a block, or while a walk runs, the completion gets false
  // (asynchronously, on the main queue) and nothing is walked; otherwise it gets true after the
  // last visit.
  void traverseView(uikit::View* root, TraversalBlock traversal, CompletionBlock completion);
  bool traversing() const { return traversing_; }                   // main thread
  std::uint64_t sequenceNumber() const { return sequenceNumber_; }  // main thread

private:
  DVAViewHierarchyTraverser() = default;
  dispatch::SerialQueue SDKLowPrioritySerialQueue_{"com.deviri.daraz.view-hierarchy"};
  bool traversing_ = false;
  std::uint64_t sequenceNumber_ = 0;
};

// Runs `task` on the main queue every `intervalSeconds`, the first time one interval after the
// call, until the returned function is called (from any thread).
using DVAPeriodicTrigger = std::function<std::function<void()>(double intervalSeconds, dispatch::Block task)>;

// The state and operations DVAApplication's content hashing needs. start, stop and the serving
// call may come from any thread.
class DVAContentHashing {
public:
  struct Environment {
    foundation::UserDefaults* defaults = nullptr;  // the ad flags; null: the standard store
    // The view the captures start from; default: the key window's root view controller's view.
    std::function<uikit::View*()> rootView;
    // Default: a DVAScheduler whose task runs on the main queue.
    DVAPeriodicTrigger periodicTrigger;
    // How long a tick waits for views that answer their text late before it takes what it has.
    std::chrono::milliseconds textTimeout{5000};
  };

  explicit DVAContentHashing(Environment environment);
  ~DVAContentHashing();
  DVAContentHashing(const DVAContentHashing&) = delete;
  DVAContentHashing& operator=(const DVAContentHashing&) = delete;

  // Nothing while on. Otherwise a new serial queue, an empty content queue, a new traverser
  // (walks numbered from 1 again) and a periodic capture every "traversal_interval" seconds.
  void startContentHashing();
  // Stops the captures. The captures already queued can still be served until the next start.
  void stopContentHashing();
  bool isContentHashingOn() const;
  // The fingerprint of the queued capture with the highest score, whose score then drops by
  // the served penalty; nothing when no capture has a score above 0. Waits for the captures
  // already being taken; must not be called from the content-hashing queue.
  std::optional<std::string> fingerprintWithServedPenaltyDeduction();

  // One capture now, as a tick of the trigger does (main thread); for tests and diagnostics.
  // `done` runs on the main thread once the capture has been queued or dropped (true), or when
  // the tick was skipped because a walk was still running (false).
  void captureContent(std::function<void(bool captured)> done = {});
  // Waits until the work queued so far on the content-hashing queue has run.
  void waitForContentQueue();
  // A copy of what the content queue holds, read on its queue: sequence number, score,
  // fingerprint, oldest first.
  struct QueuedContent {
    std::uint64_t sequenceNumber;
    std::int64_t score;
    std::string fingerprint;
  };
  std::vector<QueuedContent> queuedContents();

  struct State;

private:
  std::shared_ptr<State> state_;
};

}  // namespace brimvale::ads
