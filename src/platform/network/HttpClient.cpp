#include "network/HttpClient.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/Url.h"
#include "network/CurlLibrary.h"

namespace brimvale::network {

struct HttpBodyValve::Link {
  std::mutex mutex;
  std::weak_ptr<HttpClient::Engine> engine;  // the client of the request it holds, once started
  std::uint64_t id = 0;
};

struct HttpTask::State {
  std::uint64_t id = 0;
  std::atomic<bool> cancelled{false};
  std::weak_ptr<HttpClient::Engine> engine;
};

namespace {

using Clock = std::chrono::steady_clock;

const CurlLibrary& lib() { return curlLibrary(); }

[[noreturn]] void programmingError(const std::string& what) {
  std::fprintf(stderr, "brimvale network: programming error: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string_view trimmed(std::string_view text) {
  const char* blanks = " \t\r\n";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// RFC 9110 token characters: what a method or a header name may consist of.
bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A header value may hold tabs but no other control character: a line break would let the
// value start a header (or a request) of its own.
bool isSafeValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

std::chrono::milliseconds orDefault(std::chrono::milliseconds value, std::chrono::milliseconds fallback) {
  return value.count() > 0 ? value : fallback;
}

bool sendsBody(const std::string& method, const std::string& body) {
  return !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
}

// The system's answer for `host`, each address once.
std::vector<IpAddress> systemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<IpAddress> addresses;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    auto ip = IpAddress::fromSocketAddress(a->ai_addr, a->ai_addrlen);
    if (ip && std::find(addresses.begin(), addresses.end(), *ip) == addresses.end()) addresses.push_back(*ip);
  }
  ::freeaddrinfo(found);
  return addresses;
}

// The host and port (as curl will use them) of a web URL whose host is a name; nothing for a
// numeric host, and for a URL curl will refuse before looking anything up. `fails` is set for a
// web URL whose host cannot be told.
struct NamedTarget {
  std::string host;
  std::string port;
};
std::optional<NamedTarget> namedTarget(const std::string& url, bool& fails) {
  fails = false;
  CURLU* u = lib().curl_url();
  if (!u) return std::nullopt;
  std::optional<NamedTarget> target;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  // As curl reads a transfer's URL.
  if (lib().curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      lib().curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0)) {
    if (lib().curl_url_get(u, CURLUPART_HOST, &host, CURLU_PUNYCODE) != CURLUE_OK ||
        lib().curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK || !*host) {
      fails = true;
    } else if (!IpAddress::parse(host)) {
      std::string name = host;
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      target = NamedTarget{std::move(name), port};
    }
  }
  lib().curl_free(scheme);
  lib().curl_free(host);
  lib().curl_free(port);
  lib().curl_url_cleanup(u);
  return target;
}

// One request, owned by the network thread from start to delivery.
struct Transfer {
  std::shared_ptr<HttpTask::State> state;
  HttpRequest request;
  HttpClient::Completion completion;
  dispatch::Queue* queue = nullptr;  // null: the completion runs on the network thread (perform)

  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  bool inMulti = false;
  std::string method;  // of the current hop: a redirect may turn a POST into a GET
  std::string body;
  std::string url;
  Clock::time_point deadline;
  // This hop's start: curl counts its own time-out from a moment after it.
  Clock::time_point curlClockFrom;
  // Since when it has been held back with its time-out stopped (HttpBodyValve::stopTimeOutWhileHeld).
  std::optional<Clock::time_point> timeOutStoppedAt;
  int redirects = 0;

  HttpResponse response;
  std::size_t headerLines = 0;
  bool tooLarge = false;
  bool truncated = false;  // truncateBody: the body reached maxBodyBytes and the rest was left
  std::size_t sunk = 0;    // bytes handed to request.bodySink
  bool sinkRefused = false;
  bool paused = false;  // its body is held back (bodyValve): curl keeps the piece it offered
  bool tooManyHeaders = false;
  bool setsCookies = false;     // this hop's reply has a "Set-Cookie" header
  bool holdsGuestTurn = false;  // a guest counted against the guest share
  bool lookingUp = false;       // a guest waiting for its hop's name to be looked up
  std::string lookupName;       // of the current or last lookup: "host:port"
  std::string resolvedName;     // the "host:port" resolveList answers for
  curl_slist* resolveList = nullptr;
  std::string refusedAddress;  // this hop: the last address allowConnection refused, as text
  bool openedSocket = false;   // this hop: allowConnection let a socket open
  char errorText[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (easy) lib().curl_easy_cleanup(easy);
    lib().curl_slist_free_all(headerList);
    lib().curl_slist_free_all(resolveList);
  }
};

}  // namespace

struct HttpClient::Engine {
  // Curl is opened with the first request and set up by the network thread: a client made while
  // the program starts costs that start nothing.
  Engine(std::size_t maxConnections, std::size_t maxGuestConnections) {
    // Transfers beyond the bound wait inside curl (holding no socket) until a connection is free;
    // an idle kept-alive connection is closed to make room.
    mostConnections = static_cast<long>(std::min<std::size_t>(maxConnections ? maxConnections : kDefaultMaxConnections,
                                                              std::numeric_limits<int>::max()));
    const auto total = static_cast<std::size_t>(mostConnections);
    guestShare = maxGuestConnections ? std::min(maxGuestConnections, total) : std::max<std::size_t>(1, total / 2);
  }

  ~Engine() {
    stop();
    if (!multi) return;  // no request ever came: curl was never opened
    lib().curl_multi_cleanup(multi);
    lib().curl_easy_cleanup(guestJar);  // before its share, which it holds
    lib().curl_share_cleanup(share);
    lib().curl_share_cleanup(guestCookies);
  }

  void setUpCurl() {
    multi = lib().curl_multi_init();
    lib().curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, mostConnections);
    // Two cookie stores: the application's own requests share one, guests another, so that no
    // cookie a page's answer set (or a network attacker planted on plain HTTP through a page's
    // request) rides the application's own requests, and no page reads answers sent with the
    // application's cookies. Only the network thread uses the easy handles: no locking.
    share = lib().curl_share_init();
    lib().curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    guestCookies = lib().curl_share_init();
    lib().curl_share_setopt(guestCookies, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    // Never sent: it reads and changes the guests' store.
    guestJar = lib().curl_easy_init();
    if (guestJar) lib().curl_easy_setopt(guestJar, CURLOPT_SHARE, guestCookies);
  }

  // Ends the open requests and joins the network thread. Any thread, as often as it likes: each
  // call returns once the thread is gone (but for one made on the network thread itself).
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake();
    std::lock_guard lock(joining);
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }

  // Queues a transfer for the network thread, started with the first; leaves it with the caller
  // when the engine is stopping. A thread that cannot be started (the player's tasks used up) fails
  // the transfer, and the next request tries again.
  bool submit(std::unique_ptr<Transfer>& transfer) {
    // The library is opened on the caller's thread (at once when it is open already): the TLS
    // library frees what its set-up made from an exit handler, so a program must not end while
    // another thread, one it never waits for, is still opening it. For the same reason the
    // network thread is stopped at exit by a handler registered after that set-up.
    curlLibrary();
    if (!stoppedAtExit.exchange(true)) stopAtExit(self);
    std::string noThread;
    {
      std::lock_guard lock(mutex);
      if (stopping) return false;
      if (!thread.joinable()) {
        try {
          thread = std::thread([this] { run(); });
        } catch (const std::system_error& error) {
          noThread = error.what();
        }
      }
      if (noThread.empty()) incoming.push_back(std::move(transfer));
    }
    if (!noThread.empty()) {
      transfer->response.url = transfer->request.url;
      transfer->response.error = HttpError{HttpError::Code::Transfer, "cannot start the network thread: " + noThread};
      deliver(std::move(transfer));
      return true;
    }
    wake();
    return true;
  }

  void clearGuestCookies() {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      clearGuests = true;
    }
    wake();
  }

  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      cancels.push_back(id);
    }
    wake();
  }

  void valveMoved(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      valvesMoved.push_back(id);
    }
    wake();
  }

  // Wakes the network thread: through curl once it has set curl up, before that from its wait for
  // the first request.
  void wake() {
    {
      std::lock_guard lock(mutex);
      if (!curlSetUp) {
        firstWork.notify_one();
        return;
      }
    }
    lib().curl_multi_wakeup(multi);
  }

  bool onNetworkThread() {
    std::lock_guard lock(mutex);
    return std::this_thread::get_id() == thread.get_id();
  }

  static void stopAtExit(const std::weak_ptr<Engine>& engine);
  void run();
  void begin(std::unique_ptr<Transfer> transfer);
  std::optional<HttpError> configure(Transfer& t);
  void completed(CURL* easy, CURLcode code);
  void finish(std::uint64_t id, std::optional<HttpError> error);
  void resumeBody(std::uint64_t id);
  static void timeHeldBody(Transfer& t);
  void startWaitingGuests();
  bool mayTakeTurn(std::uint64_t page) const;
  void releaseGuestTurn(std::uint64_t page);
  std::optional<HttpError> startLookup(Transfer& t, const NamedTarget& target);
  void lookupEnded(std::uint64_t id, std::vector<IpAddress> addresses);
  void boundGuestCookies();
  void emptyGuestCookies();
  std::chrono::milliseconds expireOverdue();
  static void deliver(std::unique_ptr<Transfer> t);
  static HttpError errorFor(const Transfer& t, CURLcode code);
  static size_t onBody(char* data, size_t size, size_t count, void* context);
  static size_t onHeader(char* data, size_t size, size_t count, void* context);
  static curl_socket_t onOpenSocket(void* context, curlsocktype purpose, curl_sockaddr* address);

  long mostConnections = 0;
  CURLM* multi = nullptr;          // these three: set by the network thread before `curlSetUp`
  CURLSH* share = nullptr;         // the application's own cookies
  CURLSH* guestCookies = nullptr;  // the cookies of guest requests
  CURL* guestJar = nullptr;        // a handle on guestCookies alone, set up with them
  std::atomic<std::uint64_t> nextId{1};
  std::atomic<bool> stoppedAtExit{false};  // registered with stopAtExit()
  std::mutex joining;                      // held while the thread is joined

  std::weak_ptr<Engine> self;         // set before the first request
  HttpClient::NameLookup nameLookup;  // empty: systemLookup; set before the first request
  // A test's certificate authorities (a PEM file); empty: the system's. Set before the first request.
  std::string certificateAuthorities;

  struct LookedUp {
    std::uint64_t id;
    std::vector<IpAddress> addresses;
  };
  std::mutex mutex;    // guards the eight below
  std::thread thread;  // the network thread, started with the first request
  std::deque<std::unique_ptr<Transfer>> incoming;
  std::vector<std::uint64_t> cancels;
  std::vector<std::uint64_t> valvesMoved;  // requests whose body valve was released or set
  std::vector<LookedUp> lookedUp;
  bool clearGuests = false;
  bool stopping = false;
  bool curlSetUp = false;
  std::condition_variable firstWork;  // the network thread's wait before curl is set up

  // Network thread only.
  std::map<std::uint64_t, std::unique_ptr<Transfer>> active;
  std::size_t guestShare = 1;
  std::atomic<std::size_t> guestsRunning{0};          // read by guestConnectionsForTests() too
  std::map<std::uint64_t, std::size_t> turnsOfPage;   // guestPage (not 0) -> turns it holds
  std::list<std::uint64_t> waitingGuests;             // in `active`, not yet handed to curl
  std::map<std::uint64_t, std::uint64_t> lookupsOut;  // request -> its page, for every lookup not yet ended
  std::list<std::string> guestCookieOrder;            // the guests' cookies, longest held first
  bool startingGuests = false;
  bool draining = false;
};

namespace {

// The clients whose network thread may run, stopped by one exit handler: a thread left running
// then would drive curl while the exit handlers tear the TLS library and GLib down.
struct ClientsAtExit {
  std::mutex mutex;
  std::vector<std::weak_ptr<HttpClient::Engine>> engines;
  bool registered = false;
  pid_t owner = 0;       // the process whose exit stops them (not a forked child)
  bool exiting = false;  // requests started from now on end at once, cancelled
};

ClientsAtExit& clientsAtExit() {
  static auto* clients = new ClientsAtExit;  // never destroyed: used by the exit handler
  return *clients;
}

bool programExiting() {
  ClientsAtExit& clients = clientsAtExit();
  std::lock_guard lock(clients.mutex);
  return clients.exiting;
}

}  // namespace

void HttpClient::Engine::stopAtExit(const std::weak_ptr<Engine>& engine) {
  ClientsAtExit& clients = clientsAtExit();
  std::lock_guard lock(clients.mutex);
  std::erase_if(clients.engines, [](const auto& e) { return e.expired(); });
  clients.engines.push_back(engine);
  if (std::exchange(clients.registered, true)) return;
  clients.owner = ::getpid();
  // Before the pool's threads are joined: a block waiting in perform() then ends.
  dispatch::stopAtExit([] {
    std::vector<std::shared_ptr<Engine>> engines;
    {
      ClientsAtExit& clients = clientsAtExit();
      std::lock_guard lock(clients.mutex);
      if (::getpid() != clients.owner) return;  // the threads are the parent's
      clients.exiting = true;
      for (const auto& e : clients.engines) {
        if (auto engine = e.lock()) engines.push_back(std::move(engine));
      }
      clients.engines.clear();
    }
    for (const auto& engine : engines) engine->stop();
  });
}

void HttpClient::Engine::run() {
  pthread_setname_np(pthread_self(), "http-client");
  {
    std::unique_lock lock(mutex);
    firstWork.wait(lock, [&] { return stopping || !incoming.empty() || !cancels.empty(); });
    if (incoming.empty() && cancels.empty()) return;  // stopped before any request
  }
  setUpCurl();
  {
    std::lock_guard lock(mutex);
    curlSetUp = true;
  }
  for (;;) {
    std::deque<std::unique_ptr<Transfer>> added;
    std::vector<std::uint64_t> cancelled, moved;
    std::vector<LookedUp> names;
    bool stop, clear;
    {
      std::lock_guard lock(mutex);
      added.swap(incoming);
      cancelled.swap(cancels);
      moved.swap(valvesMoved);
      names.swap(lookedUp);
      stop = stopping;
      clear = std::exchange(clearGuests, false);
    }
    if (clear) emptyGuestCookies();  // before the requests started after the call
    for (auto& t : added) begin(std::move(t));
    for (auto id : cancelled) finish(id, HttpError{HttpError::Code::Cancelled, "cancelled"});
    for (auto id : moved) resumeBody(id);
    for (auto& name : names) lookupEnded(name.id, std::move(name.addresses));
    if (stop) break;

    int running = 0;
    lib().curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = lib().curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) completed(message->easy_handle, message->data.result);
    }
    // Out of curl's callbacks: the transfers it has just paused.
    for (const auto& [id, t] : active) {
      if (t->paused) timeHeldBody(*t);
    }
    const auto wait = expireOverdue();
    // Returns early for curl's own timers, socket activity and lib().curl_multi_wakeup().
    lib().curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  draining = true;
  while (!active.empty()) finish(active.begin()->first, HttpError{HttpError::Code::Cancelled, "cancelled"});
}

// Ends the requests whose time is up. Curl times out the transfers it runs, but not those waiting
// for a connection: those end here, shortly after their deadline (the grace lets curl report its
// own time-outs first). Returns how long the loop may sleep.
std::chrono::milliseconds HttpClient::Engine::expireOverdue() {
  constexpr auto kGrace = std::chrono::milliseconds(250);
  const auto now = Clock::now();
  auto next = now + std::chrono::milliseconds(60'000);
  std::vector<std::uint64_t> overdue;
  for (const auto& [id, t] : active) {
    if (t->timeOutStoppedAt) continue;  // its deadline stands still
    const auto end = t->deadline + kGrace;
    if (end <= now)
      overdue.push_back(id);
    else
      next = std::min(next, end);
  }
  for (auto id : overdue) {
    auto it = active.find(id);  // finishing one may have started, and failed, another
    if (it == active.end()) continue;
    const Transfer& t = *it->second;
    finish(id, HttpError{HttpError::Code::Timeout, t.lookingUp ? "timed out looking up " + t.lookupName
                                                   : t.paused  ? std::string("timed out with its body held back")
                                                               : std::string("timed out waiting for a connection")});
  }
  return std::chrono::ceil<std::chrono::milliseconds>(next - now);
}

void HttpClient::Engine::begin(std::unique_ptr<Transfer> transfer) {
  Transfer& t = *transfer;
  const std::uint64_t id = t.state->id;
  active.emplace(id, std::move(transfer));
  t.method = t.request.method;
  t.body = std::move(t.request.body);  // kept for the hops of 307 and 308
  t.url = t.request.url;
  t.deadline = Clock::now() + orDefault(t.request.timeout, kDefaultTimeout);
  t.response.url = t.url;
  if (!isToken(t.method)) {
    finish(id, HttpError{HttpError::Code::BadRequest, "bad method \"" + t.method + "\""});
    return;
  }
  for (const auto& h : t.request.headers) {
    if (!isToken(h.name) || !isSafeValue(h.value)) {
      finish(id, HttpError{HttpError::Code::BadRequest, "bad header \"" + h.name + "\""});
      return;
    }
  }
  if (!isSafeValue(t.request.userAgent)) {
    finish(id, HttpError{HttpError::Code::BadRequest, "bad user agent"});
    return;
  }
  t.easy = lib().curl_easy_init();
  if (!t.easy) {
    finish(id, HttpError{HttpError::Code::Transfer, "cannot create a transfer"});
    return;
  }
  for (const auto& h : t.request.headers) {
    // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t.headerList = lib().curl_slist_append(t.headerList, line.c_str());
  }
  const bool hasExpect = std::any_of(t.request.headers.begin(), t.request.headers.end(),
                                     [](const HttpHeader& h) { return equalsIgnoringCase(h.name, "Expect"); });
  if (!hasExpect) t.headerList = lib().curl_slist_append(t.headerList, "Expect:");
  if (t.request.guest) {
    waitingGuests.push_back(id);
    startWaitingGuests();
    return;
  }
  if (auto error = configure(t)) finish(id, std::move(error));
}

// Whether a waiting guest of `page` may take a free turn of the guest share: a page holds at most
// a quarter of the share, and the last quarter goes only to a page holding none.
bool HttpClient::Engine::mayTakeTurn(std::uint64_t page) const {
  if (guestsRunning >= guestShare) return false;
  if (page == 0) return true;
  auto it = turnsOfPage.find(page);
  const std::size_t held = it == turnsOfPage.end() ? 0 : it->second;
  if (held == 0) return true;
  return held < std::max<std::size_t>(1, guestShare / 4) && guestsRunning + guestShare / 4 < guestShare;
}

void HttpClient::Engine::releaseGuestTurn(std::uint64_t page) {
  --guestsRunning;
  if (auto it = turnsOfPage.find(page); it != turnsOfPage.end() && --it->second == 0) turnsOfPage.erase(it);
  startWaitingGuests();
}

// Hands waiting guests to curl, in order, as turns of the guest share are free for their pages.
void HttpClient::Engine::startWaitingGuests() {
  if (startingGuests || draining) return;  // a failure below finishes a guest and calls back here
  startingGuests = true;
  for (bool started = true; started && guestsRunning < guestShare;) {
    started = false;
    for (auto it = waitingGuests.begin(); it != waitingGuests.end() && guestsRunning < guestShare;) {
      const std::uint64_t id = *it;
      auto found = active.find(id);
      if (found == active.end()) {
        it = waitingGuests.erase(it);
        continue;
      }
      Transfer& t = *found->second;
      if (!mayTakeTurn(t.request.guestPage)) {
        ++it;
        continue;
      }
      it = waitingGuests.erase(it);  // finish() below leaves the list alone
      t.holdsGuestTurn = true;
      ++guestsRunning;
      if (t.request.guestPage) ++turnsOfPage[t.request.guestPage];
      started = true;
      if (auto error = configure(t)) finish(id, std::move(error));
    }
  }
  startingGuests = false;
}

// Looks up the hop's name on a thread of its own; the guest waits, out of curl, for lookupEnded.
std::optional<HttpError> HttpClient::Engine::startLookup(Transfer& t, const NamedTarget& target) {
  const std::uint64_t id = t.state->id;
  try {
    std::thread([weak = self, lookup = nameLookup, host = target.host, id] {
      std::vector<IpAddress> addresses;
      try {
        addresses = lookup ? lookup(host) : systemLookup(host);
      } catch (...) {
        addresses.clear();
      }
      auto engine = weak.lock();
      if (!engine) return;
      {
        std::lock_guard lock(engine->mutex);
        if (engine->stopping) return;
        engine->lookedUp.push_back({id, std::move(addresses)});
      }
      lib().curl_multi_wakeup(engine->multi);
    }).detach();
  } catch (const std::system_error&) {
    return HttpError{HttpError::Code::ConnectionFailed, "cannot start a name lookup"};
  }
  t.lookingUp = true;
  t.lookupName = target.host + ":" + target.port;
  lookupsOut[id] = t.request.guestPage;
  return std::nullopt;
}

void HttpClient::Engine::lookupEnded(std::uint64_t id, std::vector<IpAddress> addresses) {
  auto out = lookupsOut.find(id);
  if (out == lookupsOut.end()) return;
  const std::uint64_t page = out->second;
  lookupsOut.erase(out);
  auto it = active.find(id);
  if (it == active.end() || !it->second->lookingUp) {
    releaseGuestTurn(page);  // the guest ended while its lookup ran: the lookup kept its turn
    return;
  }
  Transfer& t = *it->second;
  t.lookingUp = false;
  if (addresses.empty()) {
    finish(id, HttpError{HttpError::Code::ConnectionFailed, "connection failed: could not resolve " + t.lookupName});
    return;
  }
  // Curl takes these as its own lookup's answer ("+": kept no longer than one of its own), for the
  // name as written and without a final dot, whichever it looks for.
  std::string list;
  for (const auto& address : addresses) list += (list.empty() ? "" : ",") + (address.v6 ? "[" + address.text() + "]" : address.text());
  lib().curl_slist_free_all(t.resolveList);
  t.resolveList = lib().curl_slist_append(nullptr, ("+" + t.lookupName + ":" + list).c_str());
  if (const auto colon = t.lookupName.rfind(':'); colon > 0 && t.lookupName[colon - 1] == '.') {
    std::string undotted = t.lookupName;
    undotted.erase(colon - 1, 1);
    t.resolveList = lib().curl_slist_append(t.resolveList, ("+" + undotted + ":" + list).c_str());
  }
  t.resolvedName = t.lookupName;
  if (auto error = configure(t)) finish(id, std::move(error));
}

// Sets up the easy handle for the current hop and hands it to the multi handle.
std::optional<HttpError> HttpClient::Engine::configure(Transfer& t) {
  t.curlClockFrom = Clock::now();
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - t.curlClockFrom);
  if (remaining.count() <= 0) return HttpError{HttpError::Code::Timeout, "timed out"};
  // A guest's name is never looked up by curl, which would wait for its lookup on this thread
  // when the guest ends first.
  bool resolved = false;
  if (t.request.guest) {
    bool fails = false;
    auto target = namedTarget(t.url, fails);
    if (fails) return HttpError{HttpError::Code::BadUrl, "bad URL \"" + t.url + "\": no host to look up"};
    if (target && target->host + ":" + target->port != t.resolvedName) return startLookup(t, *target);
    resolved = target.has_value();
  }
  CURL* c = t.easy;
  lib().curl_easy_reset(c);
  if (resolved) lib().curl_easy_setopt(c, CURLOPT_RESOLVE, t.resolveList);
  lib().curl_easy_setopt(c, CURLOPT_PRIVATE, &t);
  lib().curl_easy_setopt(c, CURLOPT_URL, t.url.c_str());
  lib().curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib().curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  lib().curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!certificateAuthorities.empty()) lib().curl_easy_setopt(c, CURLOPT_CAINFO, certificateAuthorities.c_str());
  lib().curl_easy_setopt(c, CURLOPT_SHARE, t.request.guest ? guestCookies : share);
  lib().curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // the cookie engine on, with no file to read
  if (t.method == "HEAD") {
    lib().curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (sendsBody(t.method, t.body)) {
    lib().curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    lib().curl_easy_setopt(c, CURLOPT_POSTFIELDS, t.body.data());
    if (t.method != "POST") lib().curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  } else if (t.method != "GET") {
    lib().curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  }
  lib().curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.headerList);
  if (!t.request.userAgent.empty()) lib().curl_easy_setopt(c, CURLOPT_USERAGENT, t.request.userAgent.c_str());
  const auto connect = std::min(orDefault(t.request.connectTimeout, kDefaultConnectTimeout), remaining);
  lib().curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  lib().curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  if (!t.request.truncateBody) {
    const auto maxFileSize = std::min<std::size_t>(t.request.maxBodyBytes, std::numeric_limits<curl_off_t>::max());
    lib().curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxFileSize));
  }
  lib().curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Engine::onBody);
  lib().curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  lib().curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
  lib().curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // A held HTTP/2 stream is still sent what its window allows, and the reads of the other streams
  // on its connection leave that with curl; over HTTP/1.1 a held transfer's connection is not read.
  if (t.request.bodyValve) lib().curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (t.request.allowConnection) {
    lib().curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &Engine::onOpenSocket);
    lib().curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    lib().curl_easy_setopt(c, CURLOPT_PROXY, "");  // straight to the address that was checked
    lib().curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    lib().curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }
  t.errorText[0] = '\0';
  t.refusedAddress.clear();
  t.openedSocket = false;
  lib().curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.errorText);
  if (lib().curl_multi_add_handle(multi, c) != CURLM_OK) return HttpError{HttpError::Code::Transfer, "cannot start a transfer"};
  t.inMulti = true;
  return std::nullopt;
}

size_t HttpClient::Engine::onBody(char* data, size_t size, size_t count, void* context) {
  auto& t = *static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  if (t.request.bodySink) {
    lib().curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.response.status);
    const long status = t.response.status;
    // The body of a redirect that will be followed is no part of the answer: kept as usual (and
    // dropped with its hop).
    const bool followed = status >= 300 && status <= 399 && t.request.allowRedirect && t.response.header("Location");
    if (!followed && t.request.bodyValve && t.request.bodyValve->held()) {
      // Curl keeps this piece, reads no more and offers it again once resumed (resumeBody).
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (!followed) {
      std::size_t taken = bytes;
      if (t.sunk + bytes > t.request.maxBodyBytes) {
        if (!t.request.truncateBody) {
          t.tooLarge = true;
          return 0;
        }
        taken = t.request.maxBodyBytes - t.sunk;
        t.truncated = true;
      }
      if (taken > 0 && !t.request.bodySink(t.response, std::string_view(data, taken))) {
        t.sinkRefused = true;
        return 0;
      }
      t.sunk += taken;
      return t.truncated ? 0 : bytes;
    }
  }
  if (t.response.body.size() + bytes > t.request.maxBodyBytes) {
    if (t.request.truncateBody) {
      t.response.body.append(data, t.request.maxBodyBytes - t.response.body.size());
      t.truncated = true;
    } else {
      t.tooLarge = true;
    }
    return 0;  // abandons the transfer
  }
  t.response.body.append(data, bytes);
  return bytes;
}

size_t HttpClient::Engine::onHeader(char* data, size_t size, size_t count, void* context) {
  auto& t = *static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {  // a new reply: an interim 1xx, or the next hop
    t.response.headers.clear();
    t.headerLines = 0;
    return bytes;
  }
  if (trimmed(line).empty()) return bytes;  // the blank line that ends the headers
  if (++t.headerLines > t.request.maxHeaders) {
    t.tooManyHeaders = true;
    return 0;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.response.headers.empty()) {
    t.response.headers.back().value += " " + std::string(trimmed(line));  // a folded continuation line
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  if (equalsIgnoringCase(trimmed(line.substr(0, colon)), "Set-Cookie")) t.setsCookies = true;
  t.response.headers.push_back({std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1)))});
  return bytes;
}

// Opens the socket for a connection the request's rule allows; refuses the others.
curl_socket_t HttpClient::Engine::onOpenSocket(void* context, curlsocktype purpose, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(context);
  auto ip = IpAddress::fromSocketAddress(&address->addr, address->addrlen);
  std::uint16_t port = 0;
  if (ip && address->family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, &address->addr, sizeof in);
    port = ntohs(in.sin_port);
  } else if (ip && address->family == AF_INET6) {
    sockaddr_in6 in;
    std::memcpy(&in, &address->addr, sizeof in);
    port = ntohs(in.sin6_port);
  }
  if (purpose != CURLSOCKTYPE_IPCXN || !ip || !t.request.allowConnection(t.url, *ip, port)) {
    t.refusedAddress = ip ? ip->text() : "an address of family " + std::to_string(address->family);
    return CURL_SOCKET_BAD;
  }
  t.openedSocket = true;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

HttpError HttpClient::Engine::errorFor(const Transfer& t, CURLcode code) {
  using Code = HttpError::Code;
  const std::string detail = t.errorText[0] ? t.errorText : lib().curl_easy_strerror(code);
  if (t.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
    return {Code::TooLarge, "reply larger than " + std::to_string(t.request.maxBodyBytes) + " bytes"};
  if (t.sinkRefused) return {Code::Transfer, "the body's receiver refused it"};
  if (t.tooManyHeaders) return {Code::TooManyHeaders, "reply with more than " + std::to_string(t.request.maxHeaders) + " headers"};
  if (!t.refusedAddress.empty() && !t.openedSocket && code == CURLE_COULDNT_CONNECT)
    return {Code::AddressRefused, "connection to " + t.refusedAddress + " refused"};
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return {Code::Timeout, "timed out: " + detail};
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return {Code::BadUrl, "bad URL \"" + t.url + "\": " + detail};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return {Code::ConnectionFailed, "connection failed: " + detail};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return {Code::Tls, "TLS failure: " + detail};
    default:
      return {Code::Transfer, "transfer failed: " + detail};
  }
}

void HttpClient::Engine::completed(CURL* easy, CURLcode code) {
  Transfer* t = nullptr;
  lib().curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
  const std::uint64_t id = t->state->id;
  lib().curl_multi_remove_handle(multi, easy);
  t->inMulti = false;
  if (t->request.guest && std::exchange(t->setsCookies, false)) boundGuestCookies();
  // A body cut short on purpose ends the exchange as if it had ended there.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t->truncated)) {
    finish(id, errorFor(*t, code));
    return;
  }
  lib().curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t->response.status);
  const char* effective = nullptr;
  if (lib().curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) t->response.url = effective;
  const long status = t->response.status;
  // An absolute "Location" is taken as written (curl would normalise "market://x?y" into
  // "market://x/?y"); a relative one is resolved against the current URL by curl.
  std::optional<std::string> next = t->response.header("Location");
  if (next && !foundation::Url::parse(*next)) {
    const char* resolved = nullptr;
    lib().curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &resolved);
    if (resolved) next = resolved;
  }
  if (status < 300 || status > 399 || !next || !t->request.allowRedirect) {
    finish(id, std::nullopt);
    return;
  }
  if (++t->redirects > kMaxRedirects) {
    finish(id, HttpError{HttpError::Code::RedirectRefused, "more than " + std::to_string(kMaxRedirects) + " redirects"});
    return;
  }
  if (!t->request.allowRedirect(*next)) {
    finish(id, HttpError{HttpError::Code::RedirectRefused, "redirect to \"" + *next + "\" refused"});
    return;
  }
  if (status == 303 ? t->method != "HEAD" : ((status == 301 || status == 302) && t->method == "POST")) {
    t->method = "GET";
    t->body.clear();
  }
  t->url = *next;
  t->response = HttpResponse{};
  t->response.url = *next;
  t->headerLines = 0;
  t->truncated = false;
  if (!t->request.guest && t->request.guestFromRedirect && t->request.guestFromRedirect(*next)) {
    // From here on it is a guest's: its cookies, its turn of the guest share, its name looked up
    // off this thread.
    t->request.guest = true;
    t->setsCookies = false;  // the last hop's went to the application's store
    waitingGuests.push_back(id);
    startWaitingGuests();
    return;
  }
  if (auto error = configure(*t)) finish(id, std::move(error));
}

// Ends the request `id` if it is still open: takes it out of curl and delivers its response.
void HttpClient::Engine::finish(std::uint64_t id, std::optional<HttpError> error) {
  auto it = active.find(id);
  if (it == active.end()) return;  // already delivered
  std::unique_ptr<Transfer> t = std::move(it->second);
  active.erase(it);
  if (t->inMulti) lib().curl_multi_remove_handle(multi, t->easy);
  t->inMulti = false;
  if (t->request.guest && std::exchange(t->setsCookies, false)) boundGuestCookies();
  t->response.error = std::move(error);
  // A lookup still running keeps the guest's turn until it ends (lookupEnded).
  const bool freesGuestTurn = t->holdsGuestTurn && !t->lookingUp;
  const std::uint64_t page = t->request.guestPage;
  deliver(std::move(t));
  if (freesGuestTurn) releaseGuestTurn(page);
}

// Lets a transfer whose body was held back go on, when its valve is still released: curl offers the
// piece it kept at once, and pauses again if the valve was held meanwhile. Its clock follows the
// valve either way.
void HttpClient::Engine::resumeBody(std::uint64_t id) {
  auto it = active.find(id);
  if (it == active.end()) return;
  Transfer& t = *it->second;
  if (t.paused && t.inMulti && !t.request.bodyValve->held()) {
    t.paused = false;
    lib().curl_easy_pause(t.easy, CURLPAUSE_CONT);
  }
  timeHeldBody(t);
}

// Stops the deadline of a transfer held back while its valve says the wait is the receiver's own,
// and moves it on by the time it stood still once the transfer goes on or the valve says otherwise.
// Curl's own time-out, counted from curlClockFrom, is lifted meanwhile and then set to the deadline.
void HttpClient::Engine::timeHeldBody(Transfer& t) {
  const bool stopped = t.paused && t.inMulti && t.request.bodyValve->stopsTimeOut();
  if (stopped == t.timeOutStoppedAt.has_value()) return;
  const auto now = Clock::now();
  if (stopped) {
    t.timeOutStoppedAt = now;
    lib().curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, 0L);
    return;
  }
  t.deadline += now - *std::exchange(t.timeOutStoppedAt, std::nullopt);
  const auto fromCurlClock = std::chrono::ceil<std::chrono::milliseconds>(t.deadline - t.curlClockFrom);
  lib().curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, fromCurlClock.count())));
}

// Keeps the guests' store within its bounds, letting go of the cookies held longest first. Each
// cookie is known by its domain, path and name, as the store replaces them.
void HttpClient::Engine::boundGuestCookies() {
  if (!guestJar) return;
  curl_slist* list = nullptr;
  if (lib().curl_easy_getinfo(guestJar, CURLINFO_COOKIELIST, &list) != CURLE_OK) return;
  std::map<std::string, std::string> lines;  // key -> the cookie's line, as the store reads it back
  std::size_t bytes = 0;
  for (const curl_slist* item = list; item; item = item->next) {
    // domain, tail match, path, secure, expiry, name, value
    std::string_view line = item->data;
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
      const auto tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (fields.size() < 7) continue;
    std::string_view domain = fields[0];
    if (domain.starts_with("#HttpOnly_")) domain.remove_prefix(10);
    auto [it, added] = lines.emplace(std::string(domain) + '\t' + std::string(fields[2]) + '\t' + std::string(fields[5]),
                                     std::string(line));
    if (added) bytes += line.size();
  }
  lib().curl_slist_free_all(list);
  guestCookieOrder.remove_if([&](const std::string& key) { return !lines.count(key); });
  std::set<std::string_view> known(guestCookieOrder.begin(), guestCookieOrder.end());
  std::vector<std::string> fresh;
  for (const auto& [key, line] : lines) {
    if (!known.count(key)) fresh.push_back(key);
  }
  guestCookieOrder.insert(guestCookieOrder.end(), fresh.begin(), fresh.end());
  if (lines.size() <= kMaxGuestCookies && bytes <= kMaxGuestCookieBytes) return;
  while (!guestCookieOrder.empty() && (lines.size() > kMaxGuestCookies || bytes > kMaxGuestCookieBytes)) {
    auto it = lines.find(guestCookieOrder.front());
    bytes -= it->second.size();
    lines.erase(it);
    guestCookieOrder.pop_front();
  }
  // The store cannot drop one cookie: it is emptied and given back the rest.
  lib().curl_easy_setopt(guestJar, CURLOPT_COOKIELIST, "ALL");
  for (const auto& key : guestCookieOrder) lib().curl_easy_setopt(guestJar, CURLOPT_COOKIELIST, lines[key].c_str());
}

void HttpClient::Engine::emptyGuestCookies() {
  if (guestJar) lib().curl_easy_setopt(guestJar, CURLOPT_COOKIELIST, "ALL");
  guestCookieOrder.clear();
}

void HttpClient::Engine::deliver(std::unique_ptr<Transfer> t) {
  if (!t->queue) {
    t->completion(std::move(t->response));
    return;
  }
  t->queue->async([state = t->state, completion = std::move(t->completion), response = std::move(t->response)]() mutable {
    if (state->cancelled && !(response.error && response.error->code == HttpError::Code::Cancelled)) {
      HttpResponse cancelled;
      cancelled.url = std::move(response.url);
      cancelled.error = HttpError{HttpError::Code::Cancelled, "cancelled"};
      response = std::move(cancelled);
    }
    completion(std::move(response));
  });
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (equalsIgnoringCase(it->name, name)) return it->value;
  }
  return std::nullopt;
}

HttpBodyValve::HttpBodyValve() : link_(std::make_shared<Link>()) {}

void HttpBodyValve::release() {
  held_ = false;
  tellClient();
}

void HttpBodyValve::stopTimeOutWhileHeld(bool stop) {
  if (stopsTimeOut_.exchange(stop) != stop) tellClient();
}

void HttpBodyValve::tellClient() {
  std::shared_ptr<HttpClient::Engine> engine;
  std::uint64_t id;
  {
    std::lock_guard lock(link_->mutex);
    engine = link_->engine.lock();
    id = link_->id;
  }
  if (engine) engine->valveMoved(id);
}

void HttpTask::cancel() const {
  if (!state_) return;
  state_->cancelled = true;
  if (auto engine = state_->engine.lock()) engine->cancel(state_->id);
}

namespace {

// A request started on a stopped client: while the program exits (from an exit handler, or a
// thread still at work) it ends at once, cancelled; on a client being destroyed it is a bug.
void refuseStopped(std::unique_ptr<Transfer> transfer) {
  if (!programExiting()) programmingError("request started on a client being destroyed");
  transfer->response.url = transfer->request.url;
  transfer->response.error = HttpError{HttpError::Code::Cancelled, "cancelled: the program is ending"};
  HttpClient::Engine::deliver(std::move(transfer));
}

}  // namespace

HttpClient::HttpClient(std::size_t maxConnections, std::size_t maxGuestConnections)
    : engine_(std::make_shared<Engine>(maxConnections, maxGuestConnections)) {
  engine_->self = engine_;
}

void HttpClient::setGuestNameLookup(NameLookup lookup) { engine_->nameLookup = std::move(lookup); }

void HttpClient::setCertificateAuthoritiesForTests(std::string path) { engine_->certificateAuthorities = std::move(path); }

void HttpClient::clearGuestCookies() { engine_->clearGuestCookies(); }

std::size_t HttpClient::guestConnectionsForTests() const { return engine_->guestsRunning; }

HttpClient::~HttpClient() { engine_->stop(); }

HttpClient& HttpClient::shared() {
  static auto* client = new HttpClient;  // never destroyed: requests may be open until exit
  return *client;
}

HttpTask HttpClient::start(HttpRequest request, Completion completion, dispatch::Queue& queue) {
  auto transfer = std::make_unique<Transfer>();
  auto state = std::make_shared<HttpTask::State>();
  state->id = engine_->nextId++;
  state->engine = engine_;
  transfer->state = state;
  if (request.bodyValve) {
    std::lock_guard lock(request.bodyValve->link_->mutex);
    request.bodyValve->link_->engine = engine_;
    request.bodyValve->link_->id = state->id;
  }
  transfer->request = std::move(request);
  transfer->completion = std::move(completion);
  transfer->queue = &queue;
  if (!engine_->submit(transfer)) refuseStopped(std::move(transfer));
  HttpTask task;
  task.state_ = std::move(state);
  return task;
}

HttpResponse HttpClient::perform(HttpRequest request) {
  if (dispatch::isMainThread()) programmingError("HttpClient::perform() called on the main thread");
  if (engine_->onNetworkThread()) programmingError("HttpClient::perform() called on the client's network thread");
  // Shared with the completion: the waiting thread may return before set_value() has.
  auto promise = std::make_shared<std::promise<HttpResponse>>();
  auto transfer = std::make_unique<Transfer>();
  transfer->state = std::make_shared<HttpTask::State>();
  transfer->state->id = engine_->nextId++;
  transfer->state->engine = engine_;
  if (request.bodyValve) {
    std::lock_guard lock(request.bodyValve->link_->mutex);
    request.bodyValve->link_->engine = engine_;
    request.bodyValve->link_->id = transfer->state->id;
  }
  transfer->request = std::move(request);
  transfer->completion = [promise](HttpResponse response) { promise->set_value(std::move(response)); };
  auto future = promise->get_future();
  if (!engine_->submit(transfer)) refuseStopped(std::move(transfer));
  return future.get();
}

}  // namespace brimvale::network
