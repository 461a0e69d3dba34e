/*
 * Turns reachability flags into a link type and keeps the current type, the last usable one and a
 * count of changes, all under one mutex. Readings come from the change observer and from one
 * initial read on a private queue, and both pass through applyReading, which drops them once
 * checking is off. Public setters and readings alike end in applyNetworkType, the one place where
 * the three values change.
 */
#include "ads/model/DVANetwork.h"

namespace brimvale::ads {

namespace {

// Unknown and not reachable both give nothing, so callers can't tell them apart by the text.
std::optional<std::string> stringForType(DVANetworkType type) {
  if (type == kDVANetworkTypeWiFi) return std::string("wi");
  if (type == kDVANetworkTypeCellular) return std::string("ed");
  return std::nullopt;
}

// Absent flags count as 0 and so give not reachable, not unknown. The WWAN bit is tested first
// because a link with both bits set must come out as cellular.
DVANetworkType typeForFlags(std::optional<network::Flags> flags) {
  network::Flags f = flags.value_or(0);
  if (f & network::kFlagIsWWAN) return kDVANetworkTypeCellular;
  if (f & network::kFlagReachable) return kDVANetworkTypeWiFi;
  return kDVANetworkTypeNotReachable;
}

}  // namespace

DVANetwork& DVANetwork::sharedInstance() {
  static std::shared_ptr<DVANetwork>* shared = [] {
    // The shared_ptr must own the object before checking starts, since weak_from_this() would
    // otherwise be empty. It is never deleted, so the returned reference stays good until the
    // process ends.
    auto* p = new std::shared_ptr<DVANetwork>(std::make_shared<DVANetwork>());
    (*p)->enableNetworkChecking();
    return p;
  }();
  return **shared;
}

DVANetwork::~DVANetwork() {
  disableNetworkChecking();
  enableCheckingQueue_.shutdown();
}

void DVANetwork::enableNetworkChecking() {
  std::lock_guard lock(lock_);
  if (observer_) return;
  applyNetworkType(kDVANetworkTypeUnknown);
  // Changes are reported on the main queue; the observer holds this object weakly, so it never
  // keeps it alive past the main thread's use of it.
  std::weak_ptr<DVANetwork> weak = weak_from_this();
  observer_ = network::Reachability::addObserver([weak](std::optional<network::Flags> flags) {
    if (auto self = weak.lock()) self->applyReading(flags);
  });
  // Read on the private queue, so the caller doesn't wait for the flags with the lock held.
  enableCheckingQueue_.async([this] { readFlags(); });
}

void DVANetwork::disableNetworkChecking() {
  std::lock_guard lock(lock_);
  if (!observer_) return;
  network::Reachability::removeObserver(*observer_);
  observer_.reset();
  applyNetworkType(kDVANetworkTypeUnknown);
}

void DVANetwork::readFlags() { applyReading(network::Reachability::flags()); }

void DVANetwork::applyReading(std::optional<network::Flags> flags) {
  // Checked where the type is set: a reading still under way when checking stops is dropped.
  const DVANetworkType type = typeForFlags(flags);
  std::lock_guard lock(lock_);
  if (observer_) applyNetworkType(type);
}

DVANetworkType DVANetwork::networkType() const {
  std::lock_guard lock(lock_);
  return networkType_;
}

void DVANetwork::setNetworkType(DVANetworkType type) {
  std::lock_guard lock(lock_);
  applyNetworkType(type);
}

// Repeating the current type counts nothing. Going Wi-Fi, unknown, Wi-Fi from a fresh object gives
// a count of 2, and not reachable counts too but leaves the last known type alone.
void DVANetwork::applyNetworkType(DVANetworkType type) {
  if (type == networkType_) return;
  if (type != kDVANetworkTypeUnknown) {
    ++changeCount_;
    if (type == kDVANetworkTypeWiFi || type == kDVANetworkTypeCellular) lastKnownNetworkType_ = type;
  }
  networkType_ = type;
}

void DVANetwork::setNetworkTypeFromFlags(std::optional<network::Flags> flags) { setNetworkType(typeForFlags(flags)); }

std::optional<std::string> DVANetwork::networkTypeString() const { return stringForType(networkType()); }

std::optional<std::string> DVANetwork::lastKnownNetworkTypeString() const {
  DVANetworkType type = kDVANetworkTypeUnknown;
  {
    std::lock_guard lock(lock_);
    type = lastKnownNetworkType_;
  }
  return stringForType(type);
}

std::uint64_t DVANetwork::changeCount() const {
  std::lock_guard lock(lock_);
  return changeCount_;
}

}  // namespace brimvale::ads
