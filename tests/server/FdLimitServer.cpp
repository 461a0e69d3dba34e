// A server that runs out of file descriptors: it starts on an ephemeral loopback port, lowers its
// descriptor limit so that only four more connections fit, prints the port on a line of its own
// and serves until its standard input is closed. "GET /" answers "up".
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "server/HttpServer.h"

using namespace brimvale::server;

namespace {

int highestOpenDescriptor() {
  int highest = -1;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  const int own = ::dirfd(folder);
  while (dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own && fd > highest) highest = fd;
  }
  ::closedir(folder);
  return highest;
}

}  // namespace

int main() {
  HttpServerLimits limits;
  limits.idleTimeout = std::chrono::minutes(2);  // idle clients hold their descriptors
  HttpServer server(limits);
  server["^/$"] = [](const HttpRequest&) { return HttpResponse::OK(HttpResponseBody::STRING("up")); };
  server.startServer(0);

  const int highest = highestOpenDescriptor();
  if (highest < 0) return 2;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  limit.rlim_cur = static_cast<rlim_t>(highest + 1 + 4);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;

  std::printf("%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  server.stopServer();
  return 0;
}
