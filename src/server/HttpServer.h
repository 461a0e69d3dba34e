#pragma once
// The local HTTP/1.1 server that serves the game to the web view.
//
// Routes are regular expressions tried in registration order against the request path; the
// first that matches anywhere in the path wins and its capture groups, percent-decoded, become
// the request's capturedUrlGroups. One accept thread per start and one thread per connection,
// at most `maxConnections` at once (further clients wait in the listen backlog until one ends).
// Connections are kept alive only when the request says "Connection: keep-alive", and an idle
// kept-alive connection is closed after `idleTimeout`.
//
// A failed accept (out of descriptors, say) is logged once per run of failures and retried after
// a short pause that grows while the failures last; only stopping the server ends the accept
// loop. A connection that cannot get a thread is closed and the server goes on.
//
// Usage:
//   HttpServer server;
//   server["/games/(.+)"] = HttpHandlers::fileServer(wwwFolder);
//   server.startServer(port);   // throws SocketError
//   ...
//   server.stopServer();
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/HttpParser.h"
#include "server/HttpRequest.h"
#include "server/HttpResponse.h"
#include "server/Socket.h"

namespace brimvale::server {

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpServerLimits {
  HttpParserLimits request;                      // line, header and body bounds
  std::size_t maxConnections = 64;               // connections served at once
  std::chrono::milliseconds idleTimeout{5000};   // keep-alive wait for the next request
  std::chrono::milliseconds sendTimeout{30000};  // a client that stops reading
};

class HttpServer {
public:
  explicit HttpServer(HttpServerLimits limits = {});
  // Destroying the server stops nothing: a running server keeps serving until stopServer.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // server[pattern] = handler adds a route (a pattern that does not compile, or an empty
  // handler, adds nothing). Reading server[pattern] always gives an empty handler.
  class RouteSlot {
  public:
    RouteSlot& operator=(HttpHandler handler);
    operator HttpHandler() const { return {}; }

  private:
    friend class HttpServer;
    RouteSlot(HttpServer& server, std::string pattern)
        : server_(server), pattern_(std::move(pattern)) {}
    HttpServer& server_;
    std::string pattern_;
  };
  RouteSlot operator[](std::string_view pattern) { return RouteSlot(*this, std::string(pattern)); }

  // The patterns of the routes, in registration order.
  std::vector<std::string> routePatterns() const;

  // Stops a running server, then listens on 127.0.0.1:port and starts accepting. Throws the
  // SocketError of opening the listening socket, or the std::system_error of a thread that could
  // not be started (the server then stays stopped).
  void startServer(std::uint16_t port);
  // Closes the listening socket and every client connection, then waits for the server's
  // threads to end (except the calling thread when a handler calls it).
  void stopServer();

  // The port of the running server (useful after startServer(0)); 0 when stopped.
  std::uint16_t port() const;

  // Starts the thread that serves one connection; std::thread by default. Tests replace it to
  // make a start fail (by throwing std::system_error). Takes effect at the next startServer.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;
  void setThreadStarter(ThreadStarter starter);

  struct State;  // shared with the server's threads

private:
  std::shared_ptr<State> state_;
};

}  // namespace brimvale::server
