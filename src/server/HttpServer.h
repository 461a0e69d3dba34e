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
// The server listens on the loopback address only, and answers only requests addressed to it:
// a request whose "Host" is not "127.0.0.1:PORT" or "localhost:PORT" (any letter case) gets 421
// "Misdirected Request" and the connection ends, so a page of another site that made its own
// name resolve to the loopback address reads nothing (with `ownHostOnly`, the default). A request
// must arrive whole, body included, within `requestTimeout` of its first byte, however slowly its
// bytes trickle in. A route either reads request bodies or refuses them: a request that announces
// a body to a route that refuses bodies gets 413 "Content Too Large" before any of it is read,
// and to no route at all 404; the connection then ends. Each kind of refusal is logged once per
// start of the server.
//
// A failed accept (out of descriptors, say) is logged once per run of failures and retried after
// a short pause that grows while the failures last; only stopping the server ends the accept
// loop. Whatever is thrown while adding, starting or serving one connection (no thread for it,
// no memory, a handler that throws anything at all) costs that connection only: it is closed
// (a throwing handler's request gets 500 first) and the server goes on.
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
  HttpParserLimits request;                         // line, header and body bounds
  std::size_t maxConnections = 64;                  // connections served at once
  std::chrono::milliseconds idleTimeout{5000};      // wait for a request's first byte
  std::chrono::milliseconds requestTimeout{10000};  // from its first byte to its last
  std::chrono::milliseconds sendTimeout{30000};     // a client that stops reading
  bool ownHostOnly = true;                          // 421 for any other "Host"
};

// Whether a route reads the body a request announces.
enum class RequestBody { Read,
                         Refused };

class HttpServer {
public:
  explicit HttpServer(HttpServerLimits limits = {});
  // Destroying the server stops nothing: a running server keeps serving until stopServer.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // server[pattern] = handler adds a route that reads bodies (a pattern that does not compile,
  // or an empty handler, adds nothing). Reading server[pattern] always gives an empty handler.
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

  // Adds a route as server[pattern] = handler does, choosing whether it reads request bodies.
  // A route that reads them takes at most `maxBodyBytes` (0: the parser's bound): a request that
  // announces a longer body gets 413 before any of it is read, as a route that refuses bodies.
  void addRoute(std::string_view pattern, HttpHandler handler, RequestBody body, std::size_t maxBodyBytes = 0);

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

  // Points where serving one connection can fail, for tests that make it fail there (by
  // throwing from the injector). Takes effect at the next startServer.
  enum class FaultPoint {
    AddConnection,  // an accepted connection is about to be recorded
    ThreadStarted,  // its thread has started
    ReadRequest,    // a request is about to be read
    WriteResponse,  // an answer is about to be written
  };
  using FaultInjector = std::function<void(FaultPoint)>;
  void setFaultInjector(FaultInjector injector);

  struct State;  // shared with the server's threads

private:
  std::shared_ptr<State> state_;
};

}  // namespace brimvale::server
