// Serves FOLDER under "/games/(.+)" on 127.0.0.1:PORT with the application's HTTP server and
// file handler until SIGINT or SIGTERM.   bench_http_server FOLDER PORT
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "server/HttpHandlers.h"
#include "server/HttpServer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FOLDER PORT\n", argv[0]);
    return 2;
  }
  // Blocked before the server starts its threads, so only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  using namespace brimvale::server;
  HttpServer server;
  server["/games/(.+)"] = HttpHandlers::fileServer(argv[1]);
  try {
    server.startServer(static_cast<std::uint16_t>(std::atoi(argv[2])));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_http_server: %s\n", e.what());
    return 1;
  }
  std::printf("serving %s on 127.0.0.1:%u\n", argv[1], server.port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  server.stopServer();
  return 0;
}
