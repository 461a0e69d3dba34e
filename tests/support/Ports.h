#pragma once
// Loopback ports for tests: free ones to listen on, closed ones to fail against, and holding one.
#include <cstdint>

namespace brimvale::testing {

// A port the system just gave out on 127.0.0.1 and that nothing holds now.
std::uint16_t freeLoopbackPort();
// A port on 127.0.0.1 with nothing listening: a connection to it is refused.
std::uint16_t closedLoopbackPort();

// A free loopback port in the app's range 1024..9999 that a web view may load from, claimed for this test program until it ends:
// no other test program gets it from here, though nothing stops anyone else binding it. The
// search starts from a point that depends on the process, so programs rarely try the same ports
// first. Throws std::runtime_error when the whole range is taken.
std::uint16_t freePortInRange();

// A listening loopback socket on `port`: while it lives, that port is taken. Throws
// std::runtime_error when the port cannot be had.
class PortHolder {
public:
  explicit PortHolder(std::uint16_t port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

private:
  int fd_ = -1;
};

}  // namespace brimvale::testing
