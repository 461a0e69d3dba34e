#pragma once
// Hands every recorded fact to the main thread, in the order it was sent.
#include <cstdint>
#include <functional>
#include <memory>

#include "analytics/engine/BKANRecords.h"
#include "foundation/Value.h"

namespace brimvale::analytics {

// What a dispatched event is, with the number the engine has always given it.
enum class BKEventType : std::int16_t {
  SessionBegin = 0,  // the application became active
  SessionEnd = 1,    // a session ended while a background task runs; its length in seconds
  Event = 2,         // a counted or timed event in one call
  Error = 3,
  KeyValue = 4,    // a key-value or game key-value event
  EventBegin = 5,  // a timed event begins
  EventEnd = 6,
  KeyValueBegin = 7,  // a timed key-value event begins
  KeyValueEnd = 8,
  PageDuration = 9,  // a page view with a known length: (name, seconds)
  PageBegin = 10,    // the page's name
  PageEnd = 11,
  ProfileSignIn = 12,  // "BKProfileProvider" and "BKProfilePUID"
  ProfileSignOff = 13,
};

struct BKDispatchEvent {
  BKEventType eEventType = BKEventType::SessionBegin;
  BKANRecord record;         // Event to KeyValueEnd
  foundation::Value object;  // the other types' values
};

class BKWorkDispatch {
public:
  explicit BKWorkDispatch(std::function<void(BKDispatchEvent&)> sink);
  ~BKWorkDispatch();
  // Any thread: queues the event for the main thread, in order.
  void sendEvent(BKANRecord record, foundation::Value object, BKEventType type);
  // Main thread: handles every queued event now (also used before the caches are written at
  // termination, so that nothing sent before it is lost).
  void drain();

private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brimvale::analytics
