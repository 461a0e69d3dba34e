#pragma once
// Which kind of link the machine reaches the network by, for the "net" and "net_last" request
// parameters. A desktop has no cellular radio: a metered link counts as cellular ("ed"), any
// other reachable link as Wi-Fi ("wi"). The flags come from network::Reachability (tests install
// their own source there).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dispatch/Dispatch.h"
#include "network/Reachability.h"

namespace brimvale::ads {

enum DVANetworkType : std::uint64_t {
  kDVANetworkTypeUnknown = 0,  // not determined (monitoring off)
  kDVANetworkTypeNotReachable = 1,
  kDVANetworkTypeWiFi = 2,
  kDVANetworkTypeCellular = 3,
};

// Make with std::make_shared: the change observer holds the object weakly.
class DVANetwork : public std::enable_shared_from_this<DVANetwork> {
public:
  // The shared monitor, started on first use.
  static DVANetwork& sharedInstance();
  DVANetwork() = default;
  ~DVANetwork();
  DVANetwork(const DVANetwork&) = delete;
  DVANetwork& operator=(const DVANetwork&) = delete;

  // Starts and stops watching; a second start (or stop) changes nothing. The current flags are
  // read once at the start, then again after every change.
  void enableNetworkChecking();
  void disableNetworkChecking();

  DVANetworkType networkType() const;
  void setNetworkType(DVANetworkType type);
  // Cellular when IsWWAN is set, else Wi-Fi when Reachable is set, else not reachable.
  void setNetworkTypeFromFlags(std::optional<network::Flags> flags);
  // "wi", "ed", or nothing.
  std::optional<std::string> networkTypeString() const;
  // Of the last Wi-Fi or cellular type; nothing when there never was one.
  std::optional<std::string> lastKnownNetworkTypeString() const;
  // How many times the type changed to a known one.
  std::uint64_t changeCount() const;

private:
  void readFlags();
  // A reading of the flags, applied only while checking is on.
  void applyReading(std::optional<network::Flags> flags);
  void applyNetworkType(DVANetworkType type);  // with lock_ held

  mutable std::mutex lock_;  // guards the four below
  std::uint64_t changeCount_ = 0;
  DVANetworkType networkType_ = kDVANetworkTypeUnknown;
  DVANetworkType lastKnownNetworkType_ = kDVANetworkTypeUnknown;
  std::optional<network::Reachability::Token> observer_;
  dispatch::SerialQueue enableCheckingQueue_{"com.deviri.daraz.network-enable"};
};

}  // namespace brimvale::ads
