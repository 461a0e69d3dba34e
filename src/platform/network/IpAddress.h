#pragma once
// A numeric IPv4 or IPv6 address and the part of the network it belongs to, for rules about where
// a request may connect (after name resolution: the address a socket really goes to).
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::network {

// Where an address leads. Only Public reaches the internet at large; every other scope is this
// machine, the local network, or nowhere a request should go.
enum class AddressScope {
  Public,
  Loopback,     // 127.0.0.0/8, ::1
  Unspecified,  // 0.0.0.0/8, :: (a connection to it reaches this machine)
  LinkLocal,    // 169.254.0.0/16, fe80::/10
  Private,      // 10/8, 172.16/12, 192.168/16, 100.64/10, 198.18/15, fc00::/7, fec0::/10
  Multicast,    // 224.0.0.0/4, ff00::/8
  Reserved,     // documentation, future use, broadcast, IPv6 outside 2000::/3
};

// "public", "loopback", "unspecified", "link-local", "private", "multicast" or "reserved".
std::string_view addressScopeName(AddressScope scope);

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four, in network order

  // Dotted IPv4 or IPv6 text, also in brackets ("[::1]"); nothing for a name or anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  // From a socket address of family AF_INET or AF_INET6; nothing for any other family.
  static std::optional<IpAddress> fromSocketAddress(const sockaddr* address, socklen_t length);

  std::string text() const;  // "127.0.0.1", "::1"
  // IPv4 addresses carried in IPv6 (mapped ::ffff:0:0/96, NAT64 64:ff9b::/96, 6to4 2002::/16,
  // the old compatible ::/96) take the scope of the IPv4 address they carry.
  AddressScope scope() const;
  bool isPublic() const { return scope() == AddressScope::Public; }

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

}  // namespace brimvale::network
