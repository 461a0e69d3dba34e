// Feeds arbitrary bytes to the request parser through a real socket, as a client would send
// them, then runs what the server does with a parsed request's fields.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/HttpParser.h"

using namespace brimvale::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The whole input must fit in the socket buffer: the parser reads on this same thread.
  if (size > 64 * 1024) return -1;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int buffer = 256 * 1024;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  Socket socket(fds[0]);
  // Small bounds so that every limit is reachable within one input.
  HttpParserLimits limits;
  limits.maxLineLength = 1024;
  limits.maxHeaderLines = 16;
  limits.maxContentLength = 4096;
  HttpParser parser(limits);
  // Several requests in one input, as on a kept-alive connection.
  for (int i = 0; i < 4; ++i) {
    try {
      HttpRequest request = parser.readRequest(socket);
      (void)HttpParser::isKeepAlive(request.headers);
      (void)request.parseFormBody();
    } catch (const ServerError& e) {
      (void)e.message();
      break;
    }
  }
  socket.closeSocket();
  ::close(fds[1]);
  return 0;
}
