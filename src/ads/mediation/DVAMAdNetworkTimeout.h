#pragma once
// What both waterfalls (banner and interstitial ads, rewarded ads) share about one try of one ad
// network: how long it is waited for, the time-out of that try, and how the adapter's messages
// reach the main thread.
#include <cstdint>
#include <functional>
#include <memory>

#include "ads/core/DVALog.h"
#include "ads/mediation/DVAMConfig.h"
#include "dispatch/MainThread.h"

namespace brimvale::ads {

// The longest a single network is waited for, whatever the response says.
inline constexpr double kDVAMMaximumAdNetworkTimeout = 60.0;

// The configuration's ad-network time-out within 0 to kDVAMMaximumAdNetworkTimeout seconds, its
// default when it is not a number: a silent network never holds the slot, whatever the response
// says.
double DVAMBoundedAdNetworkTimeout(const DVAMConfig& config);

// Whether a set-up that began at `startedMilliseconds` has taken longer than the bounded
// time-out by `nowMilliseconds`.
bool DVAMAdNetworkSetUpIsStale(const DVAMConfig& config, std::uint64_t startedMilliseconds,
                               std::uint64_t nowMilliseconds);

// The time-out of the try being made. Arming it for a new try disarms the one before, so a try
// only ever ends by its own time-out, also when the next try asks the same connector. Main
// thread; the handler runs there once, unless the time-out is disarmed or armed again first.
class DVAMAdNetworkTimeout {
public:
  DVAMAdNetworkTimeout() = default;
  DVAMAdNetworkTimeout(const DVAMAdNetworkTimeout&) = delete;
  DVAMAdNetworkTimeout& operator=(const DVAMAdNetworkTimeout&) = delete;
  ~DVAMAdNetworkTimeout() { disarm(); }

  // After the bounded time-out of `config` (tolerance 0.01 s).
  void arm(const DVAMConfig& config, std::function<void()> handler);
  void disarm();
  bool isArmed() const { return timer_ && timer_->isValid(); }

private:
  std::shared_ptr<DVABlockTimer> timer_;
};

// The longest a whole waterfall may take, whatever its networks and their time-outs say: when it
// has passed, the try being made ends as by its own time-out, the networks not yet asked are left
// out, and the load fails with the time-out error.
inline constexpr double kDVAMMaximumWaterfallDuration = 120.0;

// The total deadline of one waterfall. Main thread; the handler runs there once, unless the
// deadline is stopped or started again first.
class DVAMWaterfallDeadline {
public:
  DVAMWaterfallDeadline() = default;
  DVAMWaterfallDeadline(const DVAMWaterfallDeadline&) = delete;
  DVAMWaterfallDeadline& operator=(const DVAMWaterfallDeadline&) = delete;
  ~DVAMWaterfallDeadline() { stop(); }

  void start(std::function<void()> handler);
  void stop();
  // Whether the deadline of the waterfall started last has passed.
  bool passed() const { return passed_; }

  // The duration of every waterfall started afterwards (kDVAMMaximumWaterfallDuration when 0 or
  // less): tests make it short.
  static void setDuration(double seconds);

private:
  std::shared_ptr<DVABlockTimer> timer_;
  bool passed_ = false;
};

// Moves an adapter's message to the main thread (runs it at once when already there); it acts
// there only while the connector lives and `adapter` is still the connector's own adapter (any
// adapter when `anyAdapter`).
template <class Connector, class Adapter>
void DVAMOnMainFromAdapter(std::weak_ptr<Connector> connector, const Adapter* adapter,
                           std::function<void(Connector&)> action, bool anyAdapter = false) {
  dispatch::runOnMain([connector = std::move(connector), adapter, action = std::move(action), anyAdapter] {
    auto self = connector.lock();
    if (!self || (!anyAdapter && self->adapter().get() != adapter)) return;
    action(*self);
  });
}

}  // namespace brimvale::ads
