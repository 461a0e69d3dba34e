#pragma once
// The one rule for the base URL of a service the application talks to (usage reports, online
// parameters, ad host): https to any host, or plain http only to a loopback address; a host is
// required; no user information ("user:password@"), no query and no fragment, since the client
// appends its own paths.
//
// Loopback means 127.0.0.0/8, ::1 (written "[::1]" in a URL) or the name "localhost" in any case.
// Names that merely start like an address ("127.0.0.1.example.test") are not loopback.
#include <string>
#include <string_view>

namespace brimvale::network {

// True for a literal loopback address (IPv4 127.0.0.0/8, IPv6 ::1, without brackets) or
// "localhost" in any case. Host names are never resolved.
bool isLoopbackHost(std::string_view host);

struct ServiceUrl {
  std::string base;     // when accepted: the text without trailing "/", ready for paths
  std::string refusal;  // when refused: why, in English; never repeats user information

  bool accepted() const { return refusal.empty(); }
  static ServiceUrl check(std::string_view text);
};

}  // namespace brimvale::network
