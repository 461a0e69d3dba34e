#include "server/HttpServer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "foundation/Log.h"
#include "foundation/Regex.h"
#include "foundation/Text.h"
#include "foundation/Url.h"

namespace brimvale::server {

namespace {

// Bodies up to this size go out in the same write as the headers.
constexpr std::uint64_t kInlineBodyLimit = 64 * 1024;

// The pause after a failed accept: 50 ms, growing by half while failures go on, at most 500 ms.
// Without it a failure that repeats at once (no descriptor left while clients wait) would spin.
constexpr std::chrono::milliseconds kFirstAcceptPause{50};
constexpr std::chrono::milliseconds kLongestAcceptPause{500};

// After a refusal, what of the unread request is read and dropped before the connection closes.
constexpr std::size_t kDiscardedAfterRefusal = 1024 * 1024;
constexpr std::chrono::milliseconds kDiscardTimeAfterRefusal{1000};

// The most of a client's text (a "Host" value) that a console line repeats.
constexpr std::size_t kShownClientText = 120;

std::thread startStdThread(std::function<void()> body) { return std::thread(std::move(body)); }

struct Route {
  std::shared_ptr<const foundation::Regex> expression;
  HttpHandler handler;
  RequestBody body = RequestBody::Read;
  std::size_t maxBodyBytes = 0;  // 0: the parser's bound
};
using RouteList = std::vector<Route>;

bool isAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// A client's text for a console line: printable ASCII kept, quotes, backslashes and every other
// byte as \xHH, cut at kShownClientText bytes.
std::string clientTextForConsole(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < kShownClientText; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  if (text.size() > kShownClientText) out += "...";
  return out;
}

// Writes a console line; a failure to do so (no memory) is dropped, never thrown.
void logQuietly(const std::function<std::string()>& text) noexcept {
  try {
    foundation::log::error(text());
  } catch (...) {
  }
}

// The decoded path of a request target ("/a%20b?x" gives "/a b"), read the way a URL parser
// reads a reference: nullopt when the target is not a well-formed URL, has no path, or its path
// does not decode. A trailing slash is dropped.
std::optional<std::string> requestPath(std::string_view url) {
  std::optional<foundation::Url> parsed = foundation::Url::parseReference(url);
  if (!parsed || parsed->path.empty()) return std::nullopt;
  std::optional<std::string> decoded = parsed->decodedPath();
  if (!decoded || decoded->empty()) return std::nullopt;
  if (decoded->size() > 1 && decoded->back() == '/') decoded->pop_back();
  return decoded;
}

// True when `host` (a "Host" value) names this server: "127.0.0.1:PORT" or "localhost:PORT" in
// any letter case. The server listens on 127.0.0.1 alone, so no other name or address of the
// machine can be its own.
bool isOwnHost(std::string_view host, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  std::string name = foundation::text::toLower(host.substr(0, host.size() - suffix.size()));
  return name == "127.0.0.1" || name == "localhost";
}

// ---- state ----

struct Run;
thread_local const Run* currentRun = nullptr;

// One accepted connection and the thread that serves it. Made before its thread starts, so
// recording the thread afterwards allocates nothing and cannot fail.
struct Connection {
  std::shared_ptr<Socket> socket;
  std::thread thread;
  bool finished = false;  // its thread has nothing left to do (guarded by Run::mutex)
};
using ConnectionList = std::list<Connection>;

// One start of the server: its listening socket, its clients and its threads. A later start
// makes a new Run, so an old accept loop's final clean-up can only touch its own sockets.
struct Run {
  std::shared_ptr<HttpServer::State> server;
  std::shared_ptr<Socket> listener;
  std::uint16_t port = 0;
  HttpServer::ThreadStarter startThread;
  HttpServer::FaultInjector injectFault;

  std::mutex mutex;
  std::condition_variable changed;
  ConnectionList connections;
  std::size_t active = 0;
  bool stopping = false;
  std::thread acceptThread;

  // Refusals and failures already on the console in this run.
  std::atomic<bool> hostRefusalLogged{false};
  std::atomic<bool> bodyRefusalLogged{false};
  std::atomic<bool> bodySizeRefusalLogged{false};
  std::atomic<bool> deadlineLogged{false};
  std::atomic<bool> connectionFailureLogged{false};

  ~Run() {
    // Only reached with a thread nobody will wait for any more (the server object was dropped).
    if (acceptThread.joinable()) acceptThread.detach();
  }

  void fault(HttpServer::FaultPoint point) const {
    if (injectFault) injectFault(point);
  }

  // Closes the listening socket and every client; wakes every thread of this run.
  void stop() {
    std::lock_guard lock(mutex);
    stopping = true;
    listener->closeSocket();
    for (Connection& c : connections) c.socket->closeSocket();
    changed.notify_all();
  }

  // Joins the connections' threads that have ended since the last call.
  void reapFinished() noexcept {
    ConnectionList ended;
    {
      std::lock_guard lock(mutex);
      for (auto it = connections.begin(); it != connections.end();) {
        auto next = std::next(it);
        if (it->finished && it->thread.joinable()) ended.splice(ended.end(), connections, it);
        it = next;
      }
    }
    joinAll(ended);
  }

  static void joinAll(ConnectionList& list) noexcept {
    for (Connection& c : list) {
      if (!c.thread.joinable()) continue;
      try {
        c.thread.join();
      } catch (...) {
        c.thread.detach();  // cannot be waited for: let it end on its own
      }
    }
  }
};

}  // namespace

struct HttpServer::State {
  HttpServerLimits limits;
  std::mutex mutex;
  std::shared_ptr<const RouteList> routes = std::make_shared<RouteList>();
  std::shared_ptr<Run> current;
  HttpServer::ThreadStarter threadStarter = startStdThread;
  HttpServer::FaultInjector faultInjector;

  std::shared_ptr<const RouteList> routeSnapshot() {
    std::lock_guard lock(mutex);
    return routes;
  }
};

namespace {

// The route that takes a request: the first whose expression matches its decoded path, with the
// match's groups, percent-decoded.
struct RouteMatch {
  const Route* route = nullptr;
  std::vector<std::string> groups;
};

std::optional<RouteMatch> findRoute(const RouteList& routes, const HttpRequest& request) {
  std::optional<std::string> path = requestPath(request.url);
  if (!path) return std::nullopt;
  // A path that is not pure ASCII is searched as empty text, so only a route that matches the
  // empty string can take it.
  std::string_view text = isAscii(*path) ? std::string_view(*path) : std::string_view();
  for (const Route& r : routes) {
    std::optional<foundation::Regex::Match> match;
    try {
      match = r.expression->firstMatch(text);
    } catch (const std::exception&) {
      continue;
    }
    if (!match) continue;
    RouteMatch found;
    found.route = &r;
    for (std::size_t i = 1; i < match->groups.size(); ++i) {
      const foundation::Regex::Group& group = match->groups[i];
      if (!group.matched) continue;
      if (std::optional<std::string> decoded = foundation::percentDecode(group.text))
        found.groups.push_back(std::move(*decoded));
    }
    return found;
  }
  return std::nullopt;
}

// The handler's answer; 500 when it throws anything at all.
HttpResponse callHandler(const RouteMatch& match, HttpRequest& request,
                         const std::optional<std::string>& address) {
  try {
    request.address = address;
    request.capturedUrlGroups = match.groups;
    return match.route->handler(request);
  } catch (...) {
    return HttpResponse::InternalServerError();
  }
}

// Status line, "Content-Length", "Connection" when kept alive, the response's own headers, the
// empty line and the body. A header line that is not ASCII stops the writing there: the lines
// before it are sent and WriteFailed is thrown.
void writeResponse(Socket& socket, const HttpResponse& response, bool keepAlive, bool headOnly) {
  const std::shared_ptr<const FileContent>& file = response.fileBody();
  std::optional<Bytes> bytes;
  std::uint64_t length = 0;
  if (file) {
    length = file->size();
  } else {
    bytes = response.bodyBytes();
    length = bytes ? bytes->size() : 0;
  }

  std::string head;
  auto addLine = [&](std::string line) {
    if (!isAscii(line)) {
      socket.sendBytes(head);
      throw SocketError(SocketError::Kind::WriteFailed, "dataUsingEncoding(1) failed");
    }
    head += line;
  };
  addLine("HTTP/1.1 " + std::to_string(response.numericStatus()) + " " +
          response.reasonPhrase() + "\r\n");
  addLine("Content-Length: " + std::to_string(length) + "\r\n");
  if (keepAlive) addLine("Connection: keep-alive\r\n");
  for (const auto& [name, value] : response.headerFields()) addLine(name + ": " + value + "\r\n");
  head += "\r\n";

  if (headOnly || length == 0) {
    socket.sendBytes(head);
    return;
  }
  if (file) {
    if (length <= kInlineBodyLimit) {
      std::optional<Bytes> content = file->readAll();
      if (!content)
        throw SocketError(SocketError::Kind::WriteFailed, "The file could not be read");
      head.append(content->begin(), content->end());
      socket.sendBytes(head);
    } else {
      socket.sendBytesMore(head.data(), head.size());
      socket.sendFile(file->descriptor(), 0, length);
    }
    return;
  }
  if (length <= kInlineBodyLimit) {
    head.append(bytes->begin(), bytes->end());
    socket.sendBytes(head);
  } else {
    socket.sendBytesMore(head.data(), head.size());
    socket.sendBytes(bytes->data(), bytes->size());
  }
}

// Answers a request whose body is not read and ends the connection. What the client still
// sends is dropped for a moment, so that the answer reaches it before the connection closes.
void answerUnread(Socket& socket, const HttpResponse& response, bool headOnly) {
  writeResponse(socket, response, false, headOnly);
  socket.setReceiveDeadline(std::nullopt);
  socket.shutdownAndDiscard(kDiscardedAfterRefusal, kDiscardTimeAfterRefusal);
}

// Answers a refused request as answerUnread does; the first refusal of its kind is logged.
void refuse(Socket& socket, const HttpResponse& response, std::atomic<bool>& logged,
            const std::function<std::string()>& reason) {
  if (!logged.exchange(true)) logQuietly(reason);
  answerUnread(socket, response, false);
}

// Serves the requests of one connection until it ends.
void serveConnection(Run& run, Socket& client) {
  const HttpServerLimits& limits = run.server->limits;
  client.setTimeouts(static_cast<int>(limits.idleTimeout.count()),
                     static_cast<int>(limits.sendTimeout.count()));
  std::optional<std::string> address;
  try {
    address = client.peerAddress();
  } catch (const ServerError&) {
  }
  HttpParser parser(limits.request);
  for (;;) {
    // The first byte within the idle time, then the whole request within its own time.
    if (!client.awaitData(limits.idleTimeout)) return;
    const auto deadline = std::chrono::steady_clock::now() + limits.requestTimeout;
    client.setReceiveDeadline(deadline);
    HttpRequest request;
    std::shared_ptr<const RouteList> routes = run.server->routeSnapshot();
    std::optional<RouteMatch> match;
    try {
      run.fault(HttpServer::FaultPoint::ReadRequest);
      request = parser.readHead(client);
      if (limits.ownHostOnly) {
        auto host = request.headers.find("host");
        if (host == request.headers.end() || !isOwnHost(host->second, run.port)) {
          const std::string shown = host == request.headers.end() ? std::string("(none)")
                                                                  : "\"" + clientTextForConsole(host->second) + "\"";
          refuse(client, HttpResponse::RAW(421, "Misdirected Request"), run.hostRefusalLogged, [&] {
            return "HttpServer: refused a request for the host " + shown + " (421): only 127.0.0.1:" +
                   std::to_string(run.port) + " and localhost:" + std::to_string(run.port) + " are served here";
          });
          return;
        }
      }
      match = findRoute(*routes, request);
      if (HttpParser::announcesBody(request.headers)) {
        if (!match) {
          answerUnread(client, HttpResponse::NotFound(), request.method == "HEAD");
          return;
        }
        if (match->route->body == RequestBody::Refused) {
          refuse(client, HttpResponse::RAW(413, "Content Too Large"), run.bodyRefusalLogged, [&] {
            return "HttpServer: refused a request body (413): the route " + match->route->expression->pattern() +
                   " takes none";
          });
          return;
        }
        const std::size_t most = match->route->maxBodyBytes;
        const auto length = HttpParser::announcedLength(request.headers);
        if (most && length && static_cast<std::uint64_t>(*length) > most) {
          refuse(client, HttpResponse::RAW(413, "Content Too Large"), run.bodySizeRefusalLogged, [&] {
            return "HttpServer: refused a request body (413): the route " + match->route->expression->pattern() +
                   " takes at most " + std::to_string(most) + " bytes";
          });
          return;
        }
      }
      parser.readBody(client, request);
    } catch (const ServerError&) {
      // A bad or cut request, a timeout or a closed socket: no answer.
      if (std::chrono::steady_clock::now() >= deadline && !run.deadlineLogged.exchange(true)) {
        logQuietly([&] {
          return "HttpServer: closed a connection whose request did not arrive whole within " +
                 std::to_string(limits.requestTimeout.count()) + " ms";
        });
      }
      return;
    }
    client.setReceiveDeadline(std::nullopt);

    bool keepAlive = HttpParser::isKeepAlive(request.headers);
    HttpResponse response = match ? callHandler(*match, request, address) : HttpResponse::NotFound();
    try {
      run.fault(HttpServer::FaultPoint::WriteResponse);
      writeResponse(client, response, keepAlive, request.method == "HEAD");
    } catch (const ServerError&) {
      return;
    }
    if (!keepAlive) return;
  }
}

// The body of a connection's thread. Whatever happens, the connection is closed and marked
// finished, and nothing leaves the thread (which would end the process).
void handleConnection(const std::shared_ptr<Run>& run, ConnectionList::iterator connection) noexcept {
  currentRun = run.get();
  Socket& client = *connection->socket;
  try {
    serveConnection(*run, client);
  } catch (const std::exception& e) {
    if (!run->connectionFailureLogged.exchange(true))
      logQuietly([&] { return std::string("HttpServer: a connection ended on an error: ") + e.what(); });
  } catch (...) {
    if (!run->connectionFailureLogged.exchange(true))
      logQuietly([] { return std::string("HttpServer: a connection ended on an error"); });
  }
  client.closeSocket();
  std::lock_guard lock(run->mutex);
  connection->finished = true;
  --run->active;
  run->changed.notify_all();
}

// Records an accepted connection and starts its thread. Whatever fails costs this connection
// only: it is closed unserved and false is returned. `failing` tells whether the last connection
// failed too: a run of failures is logged once.
bool addConnection(const std::shared_ptr<Run>& run, const std::shared_ptr<Socket>& client, bool& failing) noexcept {
  auto closeUnserved = [&](const char* why) {
    client->closeSocket();
    if (!failing)
      logQuietly([&] { return std::string("HttpServer: a connection was closed unserved: ") + why; });
    failing = true;
    return false;
  };
  ConnectionList::iterator connection;
  {
    std::unique_lock lock(run->mutex);
    try {
      run->fault(HttpServer::FaultPoint::AddConnection);
      connection = run->connections.emplace(run->connections.end());
    } catch (const std::exception& e) {
      lock.unlock();
      return closeUnserved(e.what());
    } catch (...) {
      lock.unlock();
      return closeUnserved("it could not be recorded");
    }
    connection->socket = client;  // shares ownership: no allocation
    ++run->active;
  }

  std::thread worker;
  // Once its thread runs, the connection is served whatever else fails here.
  auto keepThread = [&] {
    if (worker.joinable()) {
      std::lock_guard lock(run->mutex);
      connection->thread = std::move(worker);
    }
    return connection->thread.joinable();
  };
  const char* why = "no thread was started";
  try {
    worker = run->startThread([run, connection] { handleConnection(run, connection); });
    if (keepThread()) {
      run->fault(HttpServer::FaultPoint::ThreadStarted);
      failing = false;
      return true;
    }
  } catch (const std::exception& e) {
    if (keepThread()) return true;
    // No thread for this connection (the system's thread limit, say): close only this one.
    {
      std::lock_guard lock(run->mutex);
      run->connections.erase(connection);
      --run->active;
    }
    return closeUnserved(e.what());
  } catch (...) {
    if (keepThread()) return true;
    // Whatever the starter throws costs this connection only, never the process.
    why = "the thread starter failed";
  }
  {
    std::lock_guard lock(run->mutex);
    run->connections.erase(connection);
    --run->active;
  }
  return closeUnserved(why);
}

void acceptLoop(const std::shared_ptr<Run>& run) noexcept {
  currentRun = run.get();
  const std::size_t maxConnections = std::max<std::size_t>(1, run->server->limits.maxConnections);
  std::chrono::milliseconds pause{0};  // 0 while accepts succeed
  bool threadFailing = false;
  for (;;) {
    run->reapFinished();
    {
      // At the cap, further clients wait in the listen backlog until a connection ends.
      std::unique_lock lock(run->mutex);
      run->changed.wait(lock, [&] { return run->stopping || run->active < maxConnections; });
      if (run->stopping) break;
    }
    std::shared_ptr<Socket> client;
    std::string failure;
    try {
      client = run->listener->acceptClient();
    } catch (const std::exception& e) {
      try {
        failure = e.what();
      } catch (...) {
      }
    } catch (...) {
    }
    if (!client) {
      if (run->listener->isClosed()) break;  // stopped
      // Out of descriptors or memory, say: the server goes on once the pause is over.
      if (pause.count() == 0)
        logQuietly([&] { return "HttpServer: accept failed, retrying: " + failure; });
      pause = pause.count() == 0 ? kFirstAcceptPause
                                 : std::min(kLongestAcceptPause, pause + pause / 2);
      std::unique_lock lock(run->mutex);
      if (run->changed.wait_for(lock, pause, [&] { return run->stopping; })) break;
      continue;
    }
    if (pause.count() != 0) {
      logQuietly([] { return std::string("HttpServer: accepting connections again"); });
      pause = std::chrono::milliseconds(0);
    }
    {
      std::lock_guard lock(run->mutex);
      if (run->stopping) {
        client->closeSocket();
        break;
      }
    }
    addConnection(run, client, threadFailing);
  }
  // However the loop ended, this start is over: close everything and wait for the connections.
  run->stop();
  ConnectionList connections;
  {
    std::lock_guard lock(run->mutex);
    connections.swap(run->connections);
  }
  Run::joinAll(connections);
}

}  // namespace

// ---- public interface ----

HttpServer::HttpServer(HttpServerLimits limits) : state_(std::make_shared<State>()) {
  state_->limits = limits;
}

HttpServer::~HttpServer() = default;

HttpServer::RouteSlot& HttpServer::RouteSlot::operator=(HttpHandler handler) {
  server_.addRoute(pattern_, std::move(handler), RequestBody::Read);
  return *this;
}

void HttpServer::addRoute(std::string_view pattern, HttpHandler handler, RequestBody body, std::size_t maxBodyBytes) {
  std::shared_ptr<const foundation::Regex> expression;
  try {
    expression = std::make_shared<const foundation::Regex>(std::string(pattern));
  } catch (const std::exception&) {
    return;  // a pattern that does not compile adds nothing
  }
  if (!handler) return;
  State& state = *state_;
  std::lock_guard lock(state.mutex);
  auto routes = std::make_shared<RouteList>(*state.routes);
  routes->push_back({std::move(expression), std::move(handler), body, maxBodyBytes});
  state.routes = std::move(routes);
}

std::vector<std::string> HttpServer::routePatterns() const {
  std::vector<std::string> patterns;
  for (const Route& r : *state_->routeSnapshot()) patterns.push_back(r.expression->pattern());
  return patterns;
}

void HttpServer::startServer(std::uint16_t port) {
  stopServer();
  std::shared_ptr<Socket> listener = Socket::openListeningSocket(port, 128);
  std::shared_ptr<Run> run;
  try {
    run = std::make_shared<Run>();
  } catch (...) {
    listener->closeSocket();
    throw;
  }
  run->server = state_;
  run->listener = listener;
  {
    std::lock_guard lock(state_->mutex);
    run->startThread = state_->threadStarter;
    run->injectFault = state_->faultInjector;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener->socketFileDescriptor(), reinterpret_cast<sockaddr*>(&bound),
                    &length) == 0)
    run->port = ntohs(bound.sin_port);
  {
    std::lock_guard lock(state_->mutex);
    state_->current = run;
  }
  std::unique_lock lock(run->mutex);
  try {
    run->acceptThread = std::thread([run] { acceptLoop(run); });
  } catch (...) {
    // Without its accept thread the server stays stopped.
    lock.unlock();
    stopServer();
    throw;
  }
}

void HttpServer::stopServer() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(state_->mutex);
    run = std::move(state_->current);
  }
  if (!run) return;
  run->stop();
  std::thread acceptThread;
  {
    std::lock_guard lock(run->mutex);
    acceptThread = std::move(run->acceptThread);
  }
  if (!acceptThread.joinable()) return;
  if (currentRun == run.get()) {
    // Called from one of this run's own connections: the accept thread waits for that
    // connection to end, so it cannot be waited for here.
    acceptThread.detach();
    return;
  }
  acceptThread.join();
}

void HttpServer::setThreadStarter(ThreadStarter starter) {
  std::lock_guard lock(state_->mutex);
  state_->threadStarter = starter ? std::move(starter) : ThreadStarter(startStdThread);
}

void HttpServer::setFaultInjector(FaultInjector injector) {
  std::lock_guard lock(state_->mutex);
  state_->faultInjector = std::move(injector);
}

std::uint16_t HttpServer::port() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->current) return 0;
  std::lock_guard runLock(state_->current->mutex);
  return state_->current->stopping ? 0 : state_->current->port;
}

}  // namespace brimvale::server
