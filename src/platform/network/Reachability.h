#pragma once
// Whether the machine can reach the network, as reachability flags (Reachable, ConnectionRequired,
// IsWWAN, ...).
//
// The answer comes from GLib's network monitor (GNetworkMonitor: netlink on Linux). Tests and
// demos install their own source with setSourceForTesting(). Flags are read afresh on every call;
// nothing is cached. Observers hear of changes on the main queue.
#include <cstdint>
#include <functional>
#include <optional>

namespace brimvale::network {

using Flags = std::uint32_t;

inline constexpr Flags kFlagTransientConnection = 1u << 0;
inline constexpr Flags kFlagReachable = 1u << 1;
inline constexpr Flags kFlagConnectionRequired = 1u << 2;
inline constexpr Flags kFlagIsWWAN = 1u << 18;  // a cellular (here: metered) link

class Reachability {
public:
  // The flags for reaching any address (reachability of the address "0.0.0.0"), or nullopt when they
  // cannot be read. Mapping of the system monitor: network available -> Reachable; a captive
  // portal -> ConnectionRequired; a metered network -> IsWWAN.
  static std::optional<Flags> flags();

  // True exactly when the flags can be read, Reachable is set and ConnectionRequired is clear.
  static bool isConnectedToNetwork();
  static bool isConnected(std::optional<Flags> flags);

  // Replaces the system monitor by `source` (called on whatever thread asks); an empty function
  // restores the system monitor. Call notifyChanged() after the source's answer changes.
  using Source = std::function<std::optional<Flags>()>;
  static void setSourceForTesting(Source source);

  // Observers get the new flags on the main queue after each change reported by the system
  // monitor or by notifyChanged().
  using Observer = std::function<void(std::optional<Flags>)>;
  using Token = std::uint64_t;
  static Token addObserver(Observer observer);
  static void removeObserver(Token token);
  static void notifyChanged();
};

}  // namespace brimvale::network
