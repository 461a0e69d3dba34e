#pragma once
// HTTP and HTTPS requests for the whole application, over libcurl.
//
// Each client has one network thread that drives all its transfers, started with its first
// request; completions run on the queue the caller names (the main queue by default). When the
// program exits, an exit handler ends every client's open requests with Cancelled and joins its
// thread, before the libraries it uses are torn down; a request started after that ends at once,
// cancelled. TLS certificates are always verified.
// A client keeps two in-memory cookie stores (nothing is written to disk): one that all its
// requests share, and one apart that only its guest requests (HttpRequest::guest) share.
// shared() is the process's client; tests make their own.
//
// A request whose body goes to a sink may be held back by the sink's owner (HttpBodyValve): the
// transfer then reads nothing more from its connection until it is released, its time-out running
// unless the owner stopped it for a wait of its own. Such a request goes over HTTP/1.1, whose
// connection nobody reads while it is held: a held HTTP/2 stream could still be sent what its window
// allows (tens of MiB), which the reads of other streams on its connection would leave with the
// client, counted nowhere.
//
// Completion rule: every request started ends in exactly one call of its completion, with the
// response or with an error. cancel() makes a request that has not yet been delivered end with
// HttpError::Code::Cancelled instead (even when its reply has already arrived); once the
// completion has started to run, cancel() changes nothing.
//
// A client holds at most a set number of connections at once (kDefaultMaxConnections unless
// given): further requests wait their turn inside the client, their time-out running, and hold
// no socket while they wait. Guest requests (HttpRequest::guest) hold at most a share of those
// (half unless given), so the rest are always there for the application's own requests. Within
// that share one page (HttpRequest::guestPage) holds at most a quarter, and the last quarter is
// kept for pages that hold none: a page's first request never waits for other pages' many.
//
// A guest's host name is looked up by the client, on a thread of that lookup's own, never by the
// network thread: a guest that ends (time-out, cancel) while its name is still being looked up
// leaves the lookup behind, and the application's requests go on meanwhile. Such a lookup keeps
// the guest's turn until it ends, so names that never resolve cost a page its own turns and never
// more threads than the guest share.
//
// The guests' cookie store is bounded: at most kMaxGuestCookies cookies and kMaxGuestCookieBytes
// of them; when a reply takes it past either, the cookies it has held longest go first.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/Dispatch.h"
#include "network/IpAddress.h"

namespace brimvale::network {

struct HttpError {
  enum class Code {
    BadUrl,            // malformed URL, or a scheme other than http and https
    BadRequest,        // a method or header that cannot be sent (e.g. a line break in a value)
    ConnectionFailed,  // the host was not found or refused the connection
    Timeout,           // the connect or total time-out passed
    Tls,               // TLS handshake or certificate verification failed
    TooLarge,          // the reply body is longer than maxBodyBytes
    TooManyHeaders,    // the reply has more than maxHeaders header lines
    RedirectRefused,   // allowRedirect said no, or the chain was longer than kMaxRedirects
    AddressRefused,    // allowConnection refused every address the host has
    Cancelled,
    Transfer,  // any other failure of the exchange (connection reset, malformed reply)
  };
  Code code;
  std::string message;  // English, for logs, e.g. "reply larger than 65536 bytes"
};

struct HttpResponse;

// Holds back the body of a request that goes to a sink (HttpRequest::bodyValve), for a receiver that
// can take no more for now: while it is held, the transfer reads nothing more from its connection
// and the sink is given nothing, the request's time-out running. One request per valve; any thread.
class HttpBodyValve {
public:
  HttpBodyValve();
  // The sink is given no piece after the one it is being given, if any, until release().
  void hold() { held_ = true; }
  // The body goes on, with the piece held back first (on the client's network thread, as ever).
  void release();
  bool held() const { return held_; }
  // For a receiver whose wait is its own, not the host's (a turn it waits for): while set, the time
  // the transfer is held back does not count against the request's time-out; its deadline moves on
  // again when the transfer goes on or this is set back. The time the host takes always counts: a
  // transfer that is not held back (yet) runs its clock as ever.
  void stopTimeOutWhileHeld(bool stop);
  bool stopsTimeOut() const { return stopsTimeOut_; }

  struct Link;  // the request it holds, set as that request starts

private:
  friend class HttpClient;
  void tellClient();  // wakes the request's client to look at the valve again
  std::atomic<bool> held_{false};
  std::atomic<bool> stopsTimeOut_{false};
  std::shared_ptr<Link> link_;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kDefaultTimeout{30'000};
inline constexpr std::size_t kDefaultMaxBodyBytes = 8 << 20;
inline constexpr std::size_t kDefaultMaxHeaders = 100;
inline constexpr int kMaxRedirects = 10;
inline constexpr std::size_t kDefaultMaxConnections = 32;
inline constexpr std::size_t kMaxGuestCookies = 1000;
inline constexpr std::size_t kMaxGuestCookieBytes = 512 << 10;  // as the cookies' lines count them

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order; no "Expect: 100-continue" is added
  std::string body;                 // sent when not empty, and always for POST, PUT and PATCH
  std::string userAgent;            // empty: no User-Agent header
  // A value of zero or less means the default: no request waits for ever. `timeout` covers
  // the whole exchange, redirects included.
  std::chrono::milliseconds connectTimeout = kDefaultConnectTimeout;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::size_t maxBodyBytes = kDefaultMaxBodyBytes;
  std::size_t maxHeaders = kDefaultMaxHeaders;
  // Without it, a 3xx reply is returned as it is (status, headers with "Location", body).
  // With it, each redirect is put to it with the new absolute URL (any scheme), on the client's
  // network thread, so it must be quick and thread-safe: true follows it, false ends the request
  // with RedirectRefused (the response then holds the 3xx reply). Headers and cookies go to the
  // new URL too; 301, 302 and 303 turn a POST into a GET without body, 307 and 308 repeat it.
  std::function<bool(const std::string& url)> allowRedirect;
  // For an application's own request that follows redirects: each redirect allowRedirect lets
  // through is put to it too (same thread and speed rules), and true makes that hop and all after
  // it a guest's (with guestPage), e.g. once the chain leaves the host the application trusts.
  std::function<bool(const std::string& url)> guestFromRedirect;
  // With it, every connection the request opens (one per hop; each address a name resolves to is
  // tried in turn) is put to it first with the hop's URL and the numeric address and port the
  // socket would go to, on the client's network thread (quick and thread-safe, as above): false
  // refuses that address, and a request left with no address ends with AddressRefused. Such a
  // request neither goes through a proxy nor shares a connection with any other request, so the
  // address it is asked about is the one it talks to.
  std::function<bool(const std::string& url, const IpAddress& address, std::uint16_t port)> allowConnection;
  // A request that content from outside made the application send (a page's script, tracker or
  // fetch), or one to a host that content chose (an ad's tracker or picture). Guests beyond the
  // client's guest share wait their turn, in order, their time-out running, however many
  // connections are free. Guests keep their cookies in a store of their own: they neither send
  // nor set the application's.
  bool guest = false;
  // The page a guest request is for: any number that names that page, the same for all its
  // requests; 0 when no page is known, and then only the guest share holds it.
  std::uint64_t guestPage = 0;
  // Reads at most maxBodyBytes of the body and then ends the exchange as a success with what it
  // has (the connection is closed), where a longer body would otherwise fail with TooLarge.
  bool truncateBody = false;
  // With it, the body of the reply that ends the request (never that of a redirect it follows)
  // goes to it piece by piece, as it arrives, instead of into the response, whose body then stays
  // empty. It is called on the client's network thread (quick and thread-safe, as above) with
  // that reply's status and headers; maxBodyBytes still bounds the whole, and false ends the
  // request with Transfer.
  std::function<bool(const HttpResponse& reply, std::string_view piece)> bodySink;
  // With bodySink: lets the sink's owner hold the body back while it can take no more (the request
  // then goes over HTTP/1.1, as above).
  std::shared_ptr<HttpBodyValve> bodyValve;
};

struct HttpResponse {
  long status = 0;                  // 0 when no reply arrived
  std::vector<HttpHeader> headers;  // of the final reply, in the order received
  std::string body;
  std::string url;                 // where the final reply came from
  std::optional<HttpError> error;  // set when the request failed; the fields above may be partial

  bool ok() const { return !error; }
  // The value of the last header called `name`, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// A started request. Copies refer to the same request; an empty task ignores cancel().
class HttpTask {
public:
  HttpTask() = default;
  void cancel() const;

  struct State;  // opaque

private:
  friend class HttpClient;
  std::shared_ptr<State> state_;
};

class HttpClient {
public:
  using Completion = std::function<void(HttpResponse)>;

  // `maxConnections` of 0 means the default; `maxGuestConnections` of 0 means half of them (at
  // least one), and is never more than they.
  explicit HttpClient(std::size_t maxConnections = kDefaultMaxConnections, std::size_t maxGuestConnections = 0);
  // Ends every request still open with Cancelled (delivered as usual) and joins the thread.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The process's client, made on first use and never destroyed (its thread is stopped at exit).
  static HttpClient& shared();

  // Starts `request`; `completion` runs on `queue`, which must accept blocks until it has run.
  HttpTask start(HttpRequest request, Completion completion, dispatch::Queue& queue = dispatch::main());

  // Runs `request` and waits for its response. For code that already runs on a worker queue of
  // its own; calling it on the main thread (it would freeze the window) or on the network thread
  // (from allowRedirect: it would never return) is a programming error and aborts.
  HttpResponse perform(HttpRequest request);

  // Looks up a host name: its addresses, none when it has none. Runs on a thread of its own and
  // may take as long as it likes.
  using NameLookup = std::function<std::vector<IpAddress>(const std::string& host)>;
  // Replaces the system's lookup (getaddrinfo) of guests' host names, for tests. Set it before
  // the first request.
  void setGuestNameLookup(NameLookup lookup);

  // Verifies servers against the certificate authorities in the PEM file at `path` (a test's own)
  // in place of the system's bundle, for tests. Set it before the first request.
  void setCertificateAuthoritiesForTests(std::string path);

  // The guest requests that hold a turn of the guest share now (a connection, or a name lookup on
  // the way to one), for tests. Any thread.
  std::size_t guestConnectionsForTests() const;

  // Empties the guests' cookie store; the application's own stays. Any thread: a request started
  // after it returns sends none of the cookies guests had before.
  void clearGuestCookies();

  struct Engine;

private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace brimvale::network
