#pragma once
// Named notifications, each delivered synchronously to its observers on the posting thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/Value.h"

namespace brimvale::foundation {

struct Notification {
  std::string name;
  const void* sender = nullptr;  // identity only; never dereferenced by the center
  Dictionary userInfo;
};

using ObserverToken = std::uint64_t;
// Whether an observer takes a notification from this sender. Called on the posting thread, outside
// the center's lock; it must not post or change observers itself.
using SenderFilter = std::function<bool(const void* sender)>;

// The sender the application object posts its own notifications with (its state, start-up,
// termination, memory warnings, the status bar): one identity for the whole process, which layers
// that do not see the application object can filter on as well.
const void* applicationSender();

class NotificationCenter {
public:
  static NotificationCenter& defaultCenter();
  NotificationCenter();
  ~NotificationCenter();

  // Observes `name` (empty: every name) from `sender` (nullptr: any sender).
  ObserverToken addObserver(const std::string& name, std::function<void(const Notification&)> block,
                            const void* sender = nullptr);
  // Observes `name` from the senders `accepts` takes: for notifications that several objects post
  // (and no one else may).
  ObserverToken addObserverForSenders(const std::string& name, std::function<void(const Notification&)> block,
                                      SenderFilter accepts);
  // After this returns the observer is never called again, even by a post in progress on
  // another thread or further down the current post.
  void removeObserver(ObserverToken token);
  // How many observers are registered now (for diagnostics and tests).
  std::size_t observerCount() const;

  // Calls the matching observers on the caller's thread, in the order they were added.
  void post(const Notification& notification);
  void post(const std::string& name, const void* sender = nullptr, Dictionary userInfo = {});
  // Posts on the main queue (synchronously when already on the main thread).
  void postOnMain(Notification notification);

private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brimvale::foundation
