#include "ads/model/DVANetwork.h"

namespace brimvale::ads {

namespace {

std::optional<std::string> stringForType(DVANetworkType type) {
  if (type == kDVANetworkTypeWiFi) return std::string("wi");
  if (type == kDVANetworkTypeCellular) return std::string("ed");
  return std::nullopt;
}

DVANetworkType typeForFlags(std::optional<network::Flags> flags) {
  network::Flags f = flags.value_or(0);
  if (f & network::kFlagIsWWAN) return kDVANetworkTypeCellular;
  if (f & network::kFlagReachable) return kDVANetworkTypeWiFi;
  return kDVANetworkTypeNotReachable;
}

}  // namespace

DVANetwork& DVANetwork::sharedInstance() {
  static std::shared_ptr<DVANetwork>* shared = [] {
    auto* p = new std::shared_ptr<DVANetwork>(std::make_shared<DVANetwork>());
    (*p)->enableNetworkChecking();
    return p;
  }();
  return **shared;
}

DVANetwork::~DVANetwork() {
  disableNetworkChecking();
  enableCheckingQueue_.shutdown();
  lockQueue_.shutdown();
}

void DVANetwork::enableNetworkChecking() {
  lockQueue_.sync([this] {
    if (observer_) return;
    setNetworkType(kDVANetworkTypeUnknown);
    // Changes are reported on the main queue; the type itself is kept on the lock queue, so the
    // observer never keeps this object alive past the main thread's use of it.
    std::weak_ptr<DVANetwork> weak = weak_from_this();
    observer_ = network::Reachability::addObserver([weak](std::optional<network::Flags> flags) {
      if (auto self = weak.lock()) self->applyReading(flags);
    });
    enableCheckingQueue_.async([this] { readFlags(); });
  });
}

void DVANetwork::disableNetworkChecking() {
  lockQueue_.sync([this] {
    if (!observer_) return;
    network::Reachability::removeObserver(*observer_);
    observer_.reset();
    setNetworkType(kDVANetworkTypeUnknown);
  });
}

void DVANetwork::readFlags() { applyReading(network::Reachability::flags()); }

void DVANetwork::applyReading(std::optional<network::Flags> flags) {
  // Checked where the type is set: a reading still under way when checking stops is dropped.
  lockQueue_.async([this, type = typeForFlags(flags)] {
    if (observer_) applyNetworkType(type);
  });
}

DVANetworkType DVANetwork::networkType() const {
  DVANetworkType type = kDVANetworkTypeUnknown;
  lockQueue_.sync([&] { type = networkType_; });
  return type;
}

void DVANetwork::setNetworkType(DVANetworkType type) {
  lockQueue_.async([this, type] { applyNetworkType(type); });
}

// On the lock queue.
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
  lockQueue_.sync([&] { type = lastKnownNetworkType_; });
  return stringForType(type);
}

std::uint64_t DVANetwork::changeCount() const {
  std::uint64_t count = 0;
  lockQueue_.sync([&] { count = changeCount_; });
  return count;
}

}  // namespace brimvale::ads
