#pragma once
// Ports that web engines refuse to load from (the "bad ports" of the web's fetch rules: mail,
// news, IRC, X11, SIP and the like). A page addressed to one never loads: WebKitGTK shows
// "about:blank" instead and reports no failure, so a server meant for a web view must not use one.
#include <cstdint>

namespace brimvale::network {

bool isRestrictedPort(std::uint16_t port);

}  // namespace brimvale::network
