#include "server/HttpServer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "foundation/Log.h"
#include "foundation/Regex.h"
#include "foundation/Url.h"

namespace brimvale::server {

namespace {

// Bodies up to this size go out in the same write as the headers.
constexpr std::uint64_t kInlineBodyLimit = 64 * 1024;

// The pause after a failed accept: 50 ms, growing by half while failures go on, at most 500 ms.
// Without it a failure that repeats at once (no descriptor left while clients wait) would spin.
constexpr std::chrono::milliseconds kFirstAcceptPause{50};
constexpr std::chrono::milliseconds kLongestAcceptPause{500};

std::thread startStdThread(std::function<void()> body) { return std::thread(std::move(body)); }

struct Route {
  std::shared_ptr<const foundation::Regex> expression;
  HttpHandler handler;
};
using RouteList = std::vector<Route>;

bool isAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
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

// ---- state ----

struct Run;
thread_local const Run* currentRun = nullptr;

// One start of the server: its listening socket, its clients and its threads. A later start
// makes a new Run, so an old accept loop's final clean-up can only touch its own sockets.
struct Run {
  std::shared_ptr<HttpServer::State> server;
  std::shared_ptr<Socket> listener;
  std::uint16_t port = 0;
  HttpServer::ThreadStarter startThread;

  std::mutex mutex;
  std::condition_variable changed;
  std::unordered_set<std::shared_ptr<Socket>> clients;  // by object: descriptors get reused
  std::map<std::thread::id, std::thread> workers;
  std::vector<std::thread::id> finished;
  std::size_t active = 0;
  bool stopping = false;
  std::thread acceptThread;

  ~Run() {
    // Only reached with a thread nobody will wait for any more (the server object was dropped).
    if (acceptThread.joinable()) acceptThread.detach();
  }

  // Closes the listening socket and every client; wakes every thread of this run.
  void stop() {
    std::lock_guard lock(mutex);
    stopping = true;
    listener->closeSocket();
    for (const auto& client : clients) client->closeSocket();
    clients.clear();
    changed.notify_all();
  }

  // Joins the workers that have ended since the last call.
  void reapFinished() {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex);
      for (std::thread::id id : finished) {
        auto it = workers.find(id);
        if (it == workers.end()) continue;
        ended.push_back(std::move(it->second));
        workers.erase(it);
      }
      finished.clear();
    }
    for (std::thread& t : ended) t.join();
  }
};

}  // namespace

struct HttpServer::State {
  HttpServerLimits limits;
  std::mutex mutex;
  std::shared_ptr<const RouteList> routes = std::make_shared<RouteList>();
  std::shared_ptr<Run> current;
  HttpServer::ThreadStarter threadStarter = startStdThread;

  std::shared_ptr<const RouteList> routeSnapshot() {
    std::lock_guard lock(mutex);
    return routes;
  }
};

namespace {

HttpResponse route(HttpServer::State& server, const HttpRequest& request,
                   const std::optional<std::string>& address) {
  std::optional<std::string> path = requestPath(request.url);
  if (!path) return HttpResponse::NotFound();
  // A path that is not pure ASCII is searched as empty text, so only a route that matches the
  // empty string can take it.
  std::string_view text = isAscii(*path) ? std::string_view(*path) : std::string_view();
  std::shared_ptr<const RouteList> routes = server.routeSnapshot();
  for (const Route& r : *routes) {
    std::optional<foundation::Regex::Match> match;
    try {
      match = r.expression->firstMatch(text);
    } catch (const std::exception&) {
      continue;
    }
    if (!match) continue;
    HttpRequest routed = request;
    routed.address = address;
    for (std::size_t i = 1; i < match->groups.size(); ++i) {
      const foundation::Regex::Group& group = match->groups[i];
      if (!group.matched) continue;
      if (std::optional<std::string> decoded = foundation::percentDecode(group.text))
        routed.capturedUrlGroups.push_back(std::move(*decoded));
    }
    try {
      return r.handler(routed);
    } catch (const std::exception&) {
      return HttpResponse::InternalServerError();
    }
  }
  return HttpResponse::NotFound();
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

void handleConnection(const std::shared_ptr<Run>& run, const std::shared_ptr<Socket>& client) {
  currentRun = run.get();
  const HttpServerLimits& limits = run->server->limits;
  client->setTimeouts(static_cast<int>(limits.idleTimeout.count()),
                      static_cast<int>(limits.sendTimeout.count()));
  std::optional<std::string> address;
  try {
    address = client->peerAddress();
  } catch (const ServerError&) {
  }
  HttpParser parser(limits.request);
  for (;;) {
    HttpRequest request;
    try {
      request = parser.readRequest(*client);
    } catch (const ServerError&) {
      break;  // a bad or cut request, a timeout or a closed socket: no answer
    }
    bool keepAlive = HttpParser::isKeepAlive(request.headers);
    HttpResponse response = route(*run->server, request, address);
    try {
      writeResponse(*client, response, keepAlive, request.method == "HEAD");
    } catch (const ServerError&) {
      break;
    }
    if (!keepAlive) break;
  }
  client->closeSocket();
  std::lock_guard lock(run->mutex);
  run->clients.erase(client);
  --run->active;
  run->finished.push_back(std::this_thread::get_id());
  run->changed.notify_all();
}

void acceptLoop(const std::shared_ptr<Run>& run) {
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
    try {
      client = run->listener->acceptClient();
    } catch (const SocketError& e) {
      if (run->listener->isClosed()) break;  // stopped
      // Out of descriptors or memory, say: the server goes on once the pause is over.
      if (pause.count() == 0)
        foundation::log::error(std::string("HttpServer: accept failed, retrying: ") + e.what());
      pause = pause.count() == 0 ? kFirstAcceptPause
                                 : std::min(kLongestAcceptPause, pause + pause / 2);
      std::unique_lock lock(run->mutex);
      if (run->changed.wait_for(lock, pause, [&] { return run->stopping; })) break;
      continue;
    }
    if (pause.count() != 0) {
      foundation::log::error("HttpServer: accepting connections again");
      pause = std::chrono::milliseconds(0);
    }
    std::unique_lock lock(run->mutex);
    if (run->stopping) {
      client->closeSocket();
      break;
    }
    run->clients.insert(client);
    ++run->active;
    std::thread worker;
    std::string failure = "no thread was started";
    try {
      worker = run->startThread([run, client] { handleConnection(run, client); });
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      // Whatever the starter throws costs this connection only, never the process.
      failure = "the thread starter failed";
    }
    if (!worker.joinable()) {
      // No thread for this connection (the system's thread limit, say): close only this one.
      run->clients.erase(client);
      --run->active;
      client->closeSocket();
      lock.unlock();
      if (!threadFailing)
        foundation::log::error("HttpServer: a connection was closed unserved: " + failure);
      threadFailing = true;
      continue;
    }
    threadFailing = false;
    std::thread::id id = worker.get_id();
    run->workers.emplace(id, std::move(worker));
  }
  // However the loop ended, this start is over: close everything and wait for the connections.
  run->stop();
  std::map<std::thread::id, std::thread> workers;
  {
    std::lock_guard lock(run->mutex);
    workers.swap(run->workers);
    run->finished.clear();
  }
  for (auto& [id, t] : workers) t.join();
}

}  // namespace

// ---- public interface ----

HttpServer::HttpServer(HttpServerLimits limits) : state_(std::make_shared<State>()) {
  state_->limits = limits;
}

HttpServer::~HttpServer() = default;

HttpServer::RouteSlot& HttpServer::RouteSlot::operator=(HttpHandler handler) {
  std::shared_ptr<const foundation::Regex> expression;
  try {
    expression = std::make_shared<const foundation::Regex>(pattern_);
  } catch (const std::exception&) {
    return *this;  // a pattern that does not compile adds nothing
  }
  if (!handler) return *this;
  State& state = *server_.state_;
  std::lock_guard lock(state.mutex);
  auto routes = std::make_shared<RouteList>(*state.routes);
  routes->push_back({std::move(expression), std::move(handler)});
  state.routes = std::move(routes);
  return *this;
}

std::vector<std::string> HttpServer::routePatterns() const {
  std::vector<std::string> patterns;
  for (const Route& r : *state_->routeSnapshot()) patterns.push_back(r.expression->pattern());
  return patterns;
}

void HttpServer::startServer(std::uint16_t port) {
  stopServer();
  std::shared_ptr<Socket> listener = Socket::openListeningSocket(port, 128);
  auto run = std::make_shared<Run>();
  run->server = state_;
  run->listener = listener;
  {
    std::lock_guard lock(state_->mutex);
    run->startThread = state_->threadStarter;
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
  } catch (const std::system_error&) {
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

std::uint16_t HttpServer::port() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->current) return 0;
  std::lock_guard runLock(state_->current->mutex);
  return state_->current->stopping ? 0 : state_->current->port;
}

}  // namespace brimvale::server
