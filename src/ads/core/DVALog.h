#pragma once
// The ad code's smallest shared services: the ads log, the main-thread rule, weak holders that can
// stand in a set, and block timers on the main loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "dispatch/Dispatch.h"

namespace brimvale::ads {

// Prints one line on the console. The text is taken as it is (never read as a format), with its
// control characters and line breaks escaped (DVAEscapedForConsole): text from an ad host or a
// creative can neither forge console lines nor send terminal controls. Printing runs on one
// serial queue, "com.deviri.daraz.logging", so this returns at once and lines keep the order of
// the calls.
void DVALog(std::string message);
// For the few lines of the ad code's own making whose line breaks belong to the text: printed as
// given, so every piece of it that came from an ad host or a creative must already be escaped
// (DVAEscapedForConsole).
void DVALogVerbatim(std::string message);
// `text` with line breaks and tabs as \n, \r and \t, other control bytes (C0 and DEL) as \xHH,
// C1 controls as \u00HH and the Unicode line and paragraph separators as \u2028 and \u2029.
std::string DVAEscapedForConsole(std::string_view text);
// The logging queue, for callers (tests) that must wait until queued lines are out.
dispatch::Queue& DVALoggingQueue();

class DVALogger {
public:
  static DVALogger& sharedInstance();
  // Prints "<Deviri> " followed by the message: the lines meant for the application's developer.
  void logPublicMessage(const std::string& message);
  // The same through DVALogVerbatim.
  void logPublicMessageVerbatim(const std::string& message);
};

// Runs the block at once on the main thread; from any other thread posts it to the main queue
// and returns without waiting.
void DVARunOnMainThread(dispatch::Block block);

// A weak holder of an object. Two holders are equal when they were made for the same object
// (same owner and address), also after the object is gone; a new object that happens to get a
// freed object's address is a different object.
template <class T>
class DVAWeakReference {
public:
  explicit DVAWeakReference(const std::shared_ptr<T>& object)
      : weakObject_(object), uniqueID_(object.get()) {}

  // Nothing for a null object.
  static std::unique_ptr<DVAWeakReference> initWithObject(const std::shared_ptr<T>& object) {
    if (!object) return nullptr;
    return std::make_unique<DVAWeakReference>(object);
  }

  std::shared_ptr<T> weakObject() const { return weakObject_.lock(); }
  const void* uniqueID() const { return uniqueID_; }
  std::size_t hash() const { return std::hash<const void*>()(uniqueID_); }

  friend bool operator==(const DVAWeakReference& a, const DVAWeakReference& b) {
    return a.uniqueID_ == b.uniqueID_ && !a.weakObject_.owner_before(b.weakObject_) &&
           !b.weakObject_.owner_before(a.weakObject_);
  }

  struct Hash {
    std::size_t operator()(const DVAWeakReference& r) const { return r.hash(); }
  };
  using Set = std::unordered_set<DVAWeakReference, Hash>;

  static bool setContainsObject(const Set& set, const std::shared_ptr<T>& object) {
    return object && set.count(DVAWeakReference(object)) > 0;
  }

private:
  std::weak_ptr<T> weakObject_;
  const void* uniqueID_;
};

// A timer on the main loop that calls its block, whatever thread scheduled it. The main loop holds
// the timer until it is invalidated (or, when it does not repeat, until it has fired); the timer
// holds only its block, so callers capture themselves weakly.
class DVABlockTimer : public std::enable_shared_from_this<DVABlockTimer> {
public:
  using Block = std::function<void(DVABlockTimer&)>;
  // `interval` in seconds; a tolerance of 0 or less means none.
  static std::shared_ptr<DVABlockTimer> scheduledTimerWithTimeInterval(double interval, bool repeats,
                                                                       double tolerance, Block block);
  ~DVABlockTimer();
  void invalidate();
  bool isValid() const;
  double timeInterval() const { return interval_; }
  double tolerance() const { return tolerance_; }

  DVABlockTimer(double interval, bool repeats, double tolerance, Block block);

private:
  static int fire(void* state);
  void schedule();

  double interval_;
  bool repeats_;
  double tolerance_ = 0;
  Block block_;
  struct Source;
  std::shared_ptr<Source> source_;
};

}  // namespace brimvale::ads
