#include "network/IpAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace brimvale::network {
namespace {

TEST(IpAddress, ScopesOfAddressesAPageMightAimAt) {
  struct Case {
    const char* text;
    AddressScope scope;
  } cases[] = {
      {"93.184.216.34", AddressScope::Public},
      {"8.8.8.8", AddressScope::Public},
      {"127.0.0.1", AddressScope::Loopback},
      {"127.255.3.4", AddressScope::Loopback},
      {"0.0.0.0", AddressScope::Unspecified},
      {"10.1.2.3", AddressScope::Private},
      {"172.16.0.1", AddressScope::Private},
      {"172.31.255.255", AddressScope::Private},
      {"172.32.0.1", AddressScope::Public},
      {"192.168.1.1", AddressScope::Private},
      {"100.64.0.1", AddressScope::Private},
      {"100.128.0.1", AddressScope::Public},
      {"169.254.169.254", AddressScope::LinkLocal},
      {"198.18.0.1", AddressScope::Private},
      {"192.0.2.1", AddressScope::Reserved},
      {"224.0.0.1", AddressScope::Multicast},
      {"255.255.255.255", AddressScope::Reserved},
      {"2606:2800:220:1::1", AddressScope::Public},
      {"::1", AddressScope::Loopback},
      {"[::1]", AddressScope::Loopback},
      {"::", AddressScope::Unspecified},
      {"fe80::1", AddressScope::LinkLocal},
      {"fd00::1", AddressScope::Private},
      {"fc12::1", AddressScope::Private},
      {"ff02::1", AddressScope::Multicast},
      {"2001:db8::1", AddressScope::Reserved},
      // IPv4 carried inside IPv6 is judged by the IPv4 address.
      {"::ffff:127.0.0.1", AddressScope::Loopback},
      {"::ffff:10.0.0.1", AddressScope::Private},
      {"::ffff:93.184.216.34", AddressScope::Public},
      {"64:ff9b::a9fe:a9fe", AddressScope::LinkLocal},
      {"2002:c0a8:0101::1", AddressScope::Private},
      {"::127.0.0.1", AddressScope::Loopback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = IpAddress::parse(c.text);
    ASSERT_TRUE(address);
    EXPECT_EQ(addressScopeName(address->scope()), addressScopeName(c.scope));
    EXPECT_EQ(address->isPublic(), c.scope == AddressScope::Public);
  }
  // Names and shorthand forms are no numeric address: they are resolved, never guessed at.
  for (const char* text : {"", "localhost", "127.1", "0x7f000001", "2130706433", "127.0.0.1.example", "[::1", "1.2.3.4 "})
    EXPECT_FALSE(IpAddress::parse(text)) << text;
}

TEST(IpAddress, FromSocketAddresses) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "10.0.0.7", &v4.sin_addr);
  auto a = IpAddress::fromSocketAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text(), "10.0.0.7");
  EXPECT_EQ(a, IpAddress::parse("10.0.0.7"));

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr);
  auto b = IpAddress::fromSocketAddress(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->scope(), AddressScope::Loopback);

  EXPECT_FALSE(IpAddress::fromSocketAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4 - 1));
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_FALSE(IpAddress::fromSocketAddress(&other, sizeof other));
  EXPECT_FALSE(IpAddress::fromSocketAddress(nullptr, 0));
}

}  // namespace
}  // namespace brimvale::network
