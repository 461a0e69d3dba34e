/*
 * Turns address text or a socket address into raw network-order bytes, then sorts those bytes into
 * a scope by comparing their leading bits with fixed ranges. parse() and fromSocketAddress() both
 * fill a zeroed IpAddress, and scope() picks the IPv4 or the IPv6 classifier by the v6 flag. The
 * IPv6 classifier hands over to the IPv4 one when the address embeds an IPv4 address. No state is
 * shared between calls.
 */
#include "network/IpAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace brimvale::network {
namespace {

// Reads the first three bytes only. Public is what remains when no test matches, so a range left
// out of this list counts as Public.
AddressScope scopeOfV4(const std::uint8_t* a) {
  const unsigned first = a[0], second = a[1], third = a[2];
  if (first == 0) return AddressScope::Unspecified;
  if (first == 127) return AddressScope::Loopback;
  if (first == 10) return AddressScope::Private;
  if (first == 100 && (second & 0xC0) == 64) return AddressScope::Private;  // shared (carrier) 100.64/10
  if (first == 169 && second == 254) return AddressScope::LinkLocal;
  // 172.31 gives 31 & 0xF0 = 16 and matches; 172.32 gives 32 and does not.
  if (first == 172 && (second & 0xF0) == 16) return AddressScope::Private;
  if (first == 192 && second == 168) return AddressScope::Private;
  if (first == 198 && (second & 0xFE) == 18) return AddressScope::Private;  // benchmarking 198.18/15
  if (first == 192 && second == 0 && (third == 0 || third == 2)) return AddressScope::Reserved;
  if (first == 198 && second == 51 && third == 100) return AddressScope::Reserved;
  if (first == 203 && second == 0 && third == 113) return AddressScope::Reserved;
  if ((first & 0xF0) == 224) return AddressScope::Multicast;
  if (first >= 240) return AddressScope::Reserved;  // future use and the broadcast address
  return AddressScope::Public;
}

bool allZero(const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (bytes[i]) return false;
  return true;
}

AddressScope scopeOfV6(const std::array<std::uint8_t, 16>& a) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(a.data(), kMapped, 12) == 0 || std::memcmp(a.data(), kNat64, 12) == 0) return scopeOfV4(&a[12]);
  if (allZero(a.data(), 15)) return a[15] == 1 ? AddressScope::Loopback : AddressScope::Unspecified;
  if (allZero(a.data(), 12)) return scopeOfV4(&a[12]);        // IPv4-compatible (deprecated)
  if (a[0] == 0x20 && a[1] == 0x02) return scopeOfV4(&a[2]);  // 6to4
  if (a[0] == 0xFF) return AddressScope::Multicast;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return AddressScope::LinkLocal;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return AddressScope::Private;                          // site-local (deprecated)
  if ((a[0] & 0xFE) == 0xFC) return AddressScope::Private;                                          // unique local
  // First bytes 0x20 to 0x3F get past this line. The multicast, link-local and private tests must
  // come earlier, since their addresses would otherwise be called Reserved here.
  if ((a[0] & 0xE0) != 0x20) return AddressScope::Reserved;                                         // not global unicast
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8) return AddressScope::Reserved;  // documentation
  return AddressScope::Public;
}

}  // namespace

std::string_view addressScopeName(AddressScope scope) {
  switch (scope) {
    case AddressScope::Public:
      return "public";
    case AddressScope::Loopback:
      return "loopback";
    case AddressScope::Unspecified:
      return "unspecified";
    case AddressScope::LinkLocal:
      return "link-local";
    case AddressScope::Private:
      return "private";
    case AddressScope::Multicast:
      return "multicast";
    case AddressScope::Reserved:
      return "reserved";
  }
  return "reserved";
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminating zero, which a string_view need not have.
  const std::string copy(text);
  IpAddress address;
  // An IPv4 parse writes four bytes and leaves the other twelve zero; the defaulted == compares
  // all sixteen and relies on that.
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) return address;
  address.v6 = true;
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::fromSocketAddress(const sockaddr* address, socklen_t length) {
  if (!address) return std::nullopt;
  IpAddress out;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4;
    // Copied into a local of the right type, so the caller's pointer need not be aligned for it.
    std::memcpy(&v4, address, sizeof v4);
    std::memcpy(out.bytes.data(), &v4.sin_addr, 4);
    return out;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    out.v6 = true;
    std::memcpy(out.bytes.data(), &v6.sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

AddressScope IpAddress::scope() const { return v6 ? scopeOfV6(bytes) : scopeOfV4(bytes.data()); }

}  // namespace brimvale::network
