#include "support/Ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

#include "network/RestrictedPorts.h"

namespace brimvale::testing {
namespace {

// A loopback TCP socket bound to `port` (0: the system chooses); -1 when the port is taken.
int bindLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace

std::uint16_t freeLoopbackPort() {
  int fd = bindLoopback(0);
  if (fd < 0) throw std::runtime_error("cannot bind a loopback socket");
  std::uint16_t port = boundPort(fd);
  ::close(fd);
  return port;
}

std::uint16_t closedLoopbackPort() {
  // Bound but never listened on, then closed: nothing accepts there.
  return freeLoopbackPort();
}

std::uint16_t freePortInRange() {
  constexpr int kFirst = 1024, kCount = 9999 - 1024 + 1;
  static int calls = 0;
  const long long start = static_cast<long long>(::getpid()) * 7919 + 131LL * calls++;
  for (int i = 0; i < kCount; ++i) {
    // 13 and kCount share no factor, so the walk visits every port once.
    auto port = static_cast<std::uint16_t>(kFirst + (start + i * 13LL) % kCount);
    if (network::isRestrictedPort(port)) continue;  // the app would never use it
    // The claim: an abstract local socket named after the port (nothing on disk; the system
    // drops it when the program ends, however it ends). Kept open, so test programs running side
    // by side never get the same port, although the app binds it only later.
    int claim = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    const std::string tag = "brimvale-test-port-" + std::to_string(port);
    std::memcpy(name.sun_path + 1, tag.data(), tag.size());  // sun_path[0] == 0: abstract
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + tag.size());
    if (::bind(claim, reinterpret_cast<sockaddr*>(&name), length) != 0) {
      ::close(claim);  // another test program has it
      continue;
    }
    int fd = bindLoopback(port);
    if (fd < 0) {
      ::close(claim);
      continue;
    }
    ::close(fd);
    return port;
  }
  throw std::runtime_error("no free port from 1024 to 9999");
}

PortHolder::PortHolder(std::uint16_t port) : fd_(bindLoopback(port)) {
  if (fd_ < 0 || ::listen(fd_, 1) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot hold port " + std::to_string(port));
  }
}

PortHolder::~PortHolder() { ::close(fd_); }

}  // namespace brimvale::testing
