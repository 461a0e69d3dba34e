/*
 * Runs real servers on loopback ports and talks to them through raw client sockets, so the exact
 * bytes, the end of a connection and the use of threads and descriptors can all be checked. Most
 * tests register routes, start on port 0, read back the port that was picked, send requests and
 * stop the server. Later tests set small limits, inject failures or starve a separate server
 * process of descriptors, then check that other connections are still served. State shared with
 * handlers is atomic or under a mutex, because handlers run on the server's threads.
 */
#include "server/HttpServer.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <new>
#include <system_error>
#include <thread>

#include "foundation/Log.h"
#include "server/HttpHandlers.h"
#include "server/ServerTestSupport.h"
#include "support/Console.h"
#include "support/Files.h"
#include "support/Wait.h"

namespace brimvale::server {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::TempDir;
using testing::Client;
using testing::withOwnHost;

// Answers with the captured groups joined by "|".
HttpResponse echoGroups(const HttpRequest& request) {
  // A separator is added only once there is text, so an optional group that matched nothing at the
  // start leaves no trace: ^/opt/(a)?(b)$ gives "b" for /opt/b and "a|b" for /opt/ab.
  std::string joined;
  for (const std::string& g : request.capturedUrlGroups) joined += (joined.empty() ? "" : "|") + g;
  return HttpResponse::OK(HttpResponseBody::STRING(joined));
}

// Asks for no keep-alive, so the server closes after its answer and reading to the end returns.
// Extra header lines must each bring their own CR LF, since only the final blank line is added
// here.
std::string get(std::uint16_t port, const std::string& target, const std::string& extra = "") {
  Client client(port);
  client.sendOwn("GET " + target + " HTTP/1.1\r\n" + extra + "\r\n");
  return client.readToEnd();
}

std::string statusLine(const std::string& response) {
  // When there is no line end, find() gives npos and the whole text is returned, so an empty
  // response gives an empty status line.
  return response.substr(0, response.find("\r\n"));
}

std::string bodyOf(const std::string& response) {
  std::size_t at = response.find("\r\n\r\n");
  // The marker keeps a response without a complete head from passing as one with an empty body.
  return at == std::string::npos ? "(no head)" : response.substr(at + 4);
}

// The secret file lies beside the served folder, not in it, so a request that climbs out of the
// root would find something to return. Members are destroyed in reverse order, which ends the
// server before its folder is removed.
class HttpServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    www_ = root_.path() / "www";
    root_.write("www/index.html", "hello");
    root_.write("secret.txt", "secret");
  }
  void TearDown() override { server_.stopServer(); }
  std::uint16_t start() {
    // Port 0 lets the system choose a free port, so tests that run at the same time do not
    // collide; the real number is known only after the start.
    server_.startServer(0);
    return server_.port();
  }

  TempDir root_;
  std::filesystem::path www_;
  HttpServer server_;
};

TEST_F(HttpServerTest, ExactBytesOfA200AndAKeptAlive404) {
  server_["/games/(.+)"] = HttpHandlers::fileServer(www_);
  std::uint16_t port = start();

  bool closed = false;
  Client client(port);
  client.sendOwn("GET /games/index.html HTTP/1.1\r\n\r\n");
  // Whole responses are compared, which fixes the order of the header lines too: Content-Length
  // first, then Connection if the connection is kept, then the response's own headers.
  EXPECT_EQ(client.readToEnd(&closed),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nServer: Lantern 0.4.0\r\n\r\nhello");
  EXPECT_TRUE(closed) << "no keep-alive asked: the server closes";

  Client kept(port);
  kept.sendOwn("GET /nothing HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(kept.readResponse(),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: keep-alive\r\n"
            "Server: Lantern 0.4.0\r\n\r\n");
  // Still open: a second request on the same connection is answered.
  kept.sendOwn("GET /games/index.html HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(kept.readResponse(),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n"
            "Server: Lantern 0.4.0\r\n\r\nhello");
}

TEST_F(HttpServerTest, HeadGivesTheHeadersOfGetWithoutBodyAndKeepsFraming) {
  server_["/games/(.+)"] = HttpHandlers::fileServer(www_);
  Client client(start());
  // Both requests go out in one write. If the answer to HEAD carried the 5 bytes it announces,
  // they would appear in front of the second status line and the comparison would fail. The second
  // request asks for no keep-alive, which ends the read.
  client.sendOwn(
      "HEAD /games/index.html HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
      "GET /games/index.html HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.readToEnd(),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n"
            "Server: Lantern 0.4.0\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nServer: Lantern 0.4.0\r\n\r\nhello");
}

TEST_F(HttpServerTest, RequestsThatCannotBeReadCloseWithZeroBytes) {
  server_["/games/(.+)"] = HttpHandlers::fileServer(www_);
  std::uint16_t port = start();
  std::string manyHeaders;
  for (int i = 0; i < 101; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"empty request line", "\r\n"},
      {"two words", "GET /games/index.html\r\n\r\n"},
      {"one word", "GET\r\n"},
      {"body cut short", "POST /games/index.html HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
      {"request line over 8 KiB", "GET /games/" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n"},
      {"too many header lines", "GET /games/index.html HTTP/1.1\r\n" + manyHeaders + "\r\n"},
      {"content-length over 16 MiB",
       "POST /games/index.html HTTP/1.1\r\nContent-Length: 17000000\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    client.sendOwn(c.sent);
    // Ending the write side lets the server see the end of the stream after "abc", where 10 bytes
    // were announced; otherwise it would go on waiting for the other 7. The read side stays open
    // to catch any answer.
    client.shutdownWrite();
    bool closed = false;
    EXPECT_EQ(client.readToEnd(&closed), "");
    EXPECT_TRUE(closed);
  }
}

TEST_F(HttpServerTest, RoutesMatchUnanchoredFirstWinsAndGroupsAreDecoded) {
  // Assigning through [] adds a route and does not replace an earlier one with the same pattern.
  // Both stay in the list, and the first one answers, so the Forbidden handler below is never
  // reached.
  server_["/games/(.+)"] = echoGroups;
  server_["/games/(.+)"] = [](const HttpRequest&) { return HttpResponse::Forbidden(); };
  server_["^/opt/(a)?(b)$"] = echoGroups;
  server_["/bad/(("] = echoGroups;   // does not compile: adds nothing
  server_["/none"] = HttpHandler();  // no handler: adds nothing
  EXPECT_EQ(server_.routePatterns(),
            (std::vector<std::string>{"/games/(.+)", "/games/(.+)", "^/opt/(a)?(b)$"}));
  std::uint16_t port = start();
  // Captured groups are decoded once more after the URL itself: a%2520b becomes a%20b, then "a b".
  // The query and fragment are gone before matching, and so is a trailing slash, which is why
  // /games/sub/ captures "sub" and /games/ has nothing left for (.+) to match.
  struct Case {
    std::string target;
    std::string status;
    std::string body;
  } cases[] = {
      {"/games/index.html", "HTTP/1.1 200 OK", "index.html"},
      {"/games/js/app.js?v=2#top", "HTTP/1.1 200 OK", "js/app.js"},
      {"/games/a%2520b", "HTTP/1.1 200 OK", "a b"},
      {"/x/games/y", "HTTP/1.1 200 OK", "y"},
      {"http://127.0.0.1/games/abs", "HTTP/1.1 200 OK", "abs"},
      {"/games/sub/", "HTTP/1.1 200 OK", "sub"},
      {"/opt/b", "HTTP/1.1 200 OK", "b"},
      {"/opt/ab", "HTTP/1.1 200 OK", "a|b"},
      {"/games/%C3%A9", "HTTP/1.1 404 Not Found", ""},
      {"/games/%zz", "HTTP/1.1 404 Not Found", ""},
      {"/games/a<b", "HTTP/1.1 404 Not Found", ""},
      {"/bad/((", "HTTP/1.1 404 Not Found", ""},
      {"/none", "HTTP/1.1 404 Not Found", ""},
      {"/games/", "HTTP/1.1 404 Not Found", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string response = get(port, c.target);
    EXPECT_EQ(statusLine(response), c.status);
    EXPECT_EQ(bodyOf(response), c.body);
  }
}

TEST_F(HttpServerTest, HandlerSeesPeerAddressAndAThrowingHandlerGives500) {
  std::string seen;
  std::mutex mutex;
  server_["^/who$"] = [&](const HttpRequest& r) {
    // The handler runs on a thread of the server while the test reads the same string, so both
    // sides take the lock.
    std::lock_guard lock(mutex);
    // at() throws if the header is missing, which would turn the expected 202 into a 500.
    seen = r.address.value_or("(none)") + " " + r.method + " " + r.headers.at("host");
    return HttpResponse::Accepted();
  };
  server_["^/throw$"] = [](const HttpRequest&) -> HttpResponse {
    throw std::runtime_error("handler bug");
  };
  server_["^/throw42$"] = [](const HttpRequest&) -> HttpResponse { throw 42; };
  std::uint16_t port = start();
  EXPECT_EQ(statusLine(get(port, "/who")), "HTTP/1.1 202 Accepted");
  {
    // The lock sits in a block of its own because the last request to /who runs the handler again;
    // if the test still held the mutex then, the handler would block and no answer would come.
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, "127.0.0.1 GET 127.0.0.1:" + std::to_string(port));
  }
  EXPECT_EQ(statusLine(get(port, "/throw")), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(statusLine(get(port, "/throw42")), "HTTP/1.1 500 Internal Server Error")
      << "whatever a handler throws";
  // Shows that the two exceptions before it cost only their own requests.
  EXPECT_EQ(statusLine(get(port, "/who")), "HTTP/1.1 202 Accepted");
}

TEST_F(HttpServerTest, AHeaderLineThatIsNotAsciiEndsTheAnswerThere) {
  server_["^/odd$"] = [](const HttpRequest&) {
    return HttpResponse::RAW(200, "OK", HeaderMap{{"X-Odd", "caf\u00E9"}}, Bytes{'b'});
  };
  bool closed = false;
  Client client(start());
  client.sendOwn("GET /odd HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  // The expected text stops before the X-Odd line, without the blank line that ends a head and
  // without the body. The client cannot find the end of such a response, so the connection has to
  // close even though keep-alive was asked for.
  EXPECT_EQ(client.readToEnd(&closed),
            "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n"
            "Server: Lantern 0.4.0\r\n");
  EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, FileServerServesFilesOnlyInsideTheRoot) {
  root_.write("www/img/a.png", "PNG");
  root_.write("www/a b.png", "space");
  root_.write("www/sub/x.js", "js");
  root_.write("outside/inner.txt", "outside");
  // Two of the links lead out of the root, one through a folder and one straight to a file, and
  // must not be followed to an answer. The third points to a file inside the root, which shows
  // that links as such are allowed.
  std::filesystem::create_symlink(root_.path() / "outside", www_ / "out");
  std::filesystem::create_symlink(root_.path() / "secret.txt", www_ / "secret-link");
  std::filesystem::create_symlink(www_ / "index.html", www_ / "alias.html");
  server_["/games/(.+)"] = HttpHandlers::fileServer(www_);
  std::uint16_t port = start();
  // Because names are decoded twice, the climbing paths are tried plain, encoded once and encoded
  // twice: %252e%252e%252f becomes %2e%2e%2f, then ../. Likewise %2500 ends as a zero byte, which
  // must not cut the name short to index.html. A folder is not a file and gives 404 as well.
  struct Case {
    std::string target;
    std::string status;
    std::string body;
  } cases[] = {
      {"/games/index.html", "HTTP/1.1 200 OK", "hello"},
      {"/games/img/a.png", "HTTP/1.1 200 OK", "PNG"},
      {"/games/a%20b.png", "HTTP/1.1 200 OK", "space"},
      {"/games/alias.html", "HTTP/1.1 200 OK", "hello"},
      {"/games/sub", "HTTP/1.1 404 Not Found", ""},
      {"/games/missing.js", "HTTP/1.1 404 Not Found", ""},
      {"/games/../secret.txt", "HTTP/1.1 404 Not Found", ""},
      {"/games/sub/../../secret.txt", "HTTP/1.1 404 Not Found", ""},
      {"/games/%2e%2e/secret.txt", "HTTP/1.1 404 Not Found", ""},
      {"/games/..%252fsecret.txt", "HTTP/1.1 404 Not Found", ""},
      {"/games/%252e%252e%252fsecret.txt", "HTTP/1.1 404 Not Found", ""},
      {"/games/out/inner.txt", "HTTP/1.1 404 Not Found", ""},
      {"/games/secret-link", "HTTP/1.1 404 Not Found", ""},
      {"/games/" + root_.path().string() + "/secret.txt", "HTTP/1.1 404 Not Found", ""},
      {"/games/index.html%2500", "HTTP/1.1 404 Not Found", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string response = get(port, c.target);
    EXPECT_EQ(statusLine(response), c.status);
    EXPECT_EQ(bodyOf(response), c.body);
    EXPECT_EQ(response.find("Content-Type"), std::string::npos);
  }
}

TEST_F(HttpServerTest, LargeFilesArriveWhole) {
  std::string big;
  // 393216 lines of 8 bytes make 3 MiB, far more than one 4 KiB or 64 KiB chunk, so the response
  // has to be put together from many reads.
  for (int i = 0; i < (3 << 20) / 8; ++i) big += "abcdefg\n";
  root_.write("www/big.bin", big);
  server_["/games/(.+)"] = HttpHandlers::fileServer(www_);
  Client client(start());
  client.sendOwn("GET /games/big.bin HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  std::string response = client.readResponse();
  EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
  // Compared inside EXPECT_TRUE so that a failure prints only the size; EXPECT_EQ would print both
  // texts of 3 MiB.
  EXPECT_TRUE(bodyOf(response) == big) << "body of " << bodyOf(response).size() << " bytes";
}

TEST_F(HttpServerTest, DirectoryListingListsEscapedNamesAndServesFiles) {
  root_.write("www/sub/x.js", "js");
  root_.write("www/sub/<b>&'.txt", "odd");
  // A file name on Linux may hold any byte but a slash or zero. 0xFF can never occur in UTF-8, so
  // the page has to show U+FFFD, the bytes EF BF BD, in its place.
  root_.write("www/sub/\xff.txt", "not UTF-8");
  std::filesystem::create_directories(www_ / "empty");
  server_["/games/(.+)"] = HttpHandlers::directoryListing(www_);
  std::uint16_t port = start();

  EXPECT_EQ(bodyOf(get(port, "/games/index.html")), "hello");
  EXPECT_EQ(statusLine(get(port, "/games/nothing")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(statusLine(get(port, "/games/../secret.txt")), "HTTP/1.1 404 Not Found");

  const std::string prefix = "<html><meta charset=\"UTF-8\"><body>";
  std::string empty = get(port, "/games/empty");
  EXPECT_NE(empty.find("Content-Type: text/html\r\n"), std::string::npos);
  // An empty folder still gives a complete page, with the path of the folder on disk as its
  // heading and a table without rows.
  EXPECT_EQ(bodyOf(empty), prefix + "<h3>" + (www_ / "empty").string() +
                               "</h3></br><table></table></body></html>");

  // Each link is the requested path, a slash and the escaped name. The path is used as it was
  // sent, so asking for /games/sub/ gives links with two slashes, as the last check expects.
  std::string listing = bodyOf(get(port, "/games/sub"));
  EXPECT_NE(listing.find("<tr><td><a href=\"/games/sub/x.js\">x.js</a></td></tr>"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("<a href=\"/games/sub/&lt;b&gt;&amp;&apos;.txt\">&lt;b&gt;&amp;&apos;.txt</a>"),
            std::string::npos)
      << listing;
  // The file name must not appear as markup in either of its two places, the link target and the
  // link text.
  EXPECT_EQ(listing.find("<b>"), std::string::npos);
  EXPECT_NE(listing.find(">\xEF\xBF\xBD.txt</a>"), std::string::npos) << "a stray byte is replaced";
  EXPECT_NE(bodyOf(get(port, "/games/sub/")).find("href=\"/games/sub//x.js\""), std::string::npos);
}

TEST(HttpHandlersTest, NoCapturedGroupIsNotFound) {
  HttpRequest request;
  request.url = "/games/index.html";
  // The handlers are called without a server on a request that has a URL but no groups. They take
  // the file name from the first captured group alone and do not fall back on the URL.
  EXPECT_EQ(HttpHandlers::fileServer("/")(request).numericStatus(), 404);
  EXPECT_EQ(HttpHandlers::directoryListing("/")(request).numericStatus(), 404);
}

TEST(HttpServerLimitsTest, IdleKeptAliveConnectionIsClosed) {
  HttpServerLimits limits;
  // Short enough to let the test finish quickly. It has to cover only the silence after the first
  // answer.
  limits.idleTimeout = 200ms;
  HttpServer server(limits);
  server["^/$"] = [](const HttpRequest&) { return HttpResponse::OK(HttpResponseBody::STRING("")); };
  server.startServer(0);
  Client client(server.port());
  client.sendOwn("GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(statusLine(client.readResponse()), "HTTP/1.1 200 OK");
  bool closed = false;
  // The server says nothing before it closes an idle connection, so the client reads an empty text
  // and then the end.
  EXPECT_EQ(client.readToEnd(&closed), "");
  EXPECT_TRUE(closed);
  server.stopServer();
}

TEST(HttpServerLimitsTest, ConnectionsBeyondTheCapWaitForAFreeSlot) {
  HttpServerLimits limits;
  limits.maxConnections = 2;
  HttpServer server(limits);
  server["^/$"] = [](const HttpRequest&) { return HttpResponse::OK(HttpResponseBody::STRING("ok")); };
  // Counted before the start, so that the accept thread is part of the difference checked below.
  std::size_t threadsBefore = testing::threadCountAfterWarmUp();
  server.startServer(0);
  std::uint16_t port = server.port();

  Client first(port), second(port);
  first.sendOwn("GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  second.sendOwn("GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  // Both answers are read before the third client appears. By then each of the two connections is
  // accepted and, being kept alive, holds its slot.
  EXPECT_EQ(bodyOf(first.readResponse()), "ok");
  EXPECT_EQ(bodyOf(second.readResponse()), "ok");

  Client third(port);
  third.sendOwn("GET / HTTP/1.1\r\n\r\n");
  // The system can complete the connection and hold the request in its queue, so connecting and
  // sending work; what must not come within 300 ms is an answer.
  EXPECT_FALSE(third.readable(300ms)) << "served beyond the cap";
  EXPECT_LE(testing::threadCount(), threadsBefore + 3) << "accept thread + two connections";

  first.close();
  // The request sent earlier is still waiting and is answered once the closed connection gives its
  // slot back.
  EXPECT_EQ(bodyOf(third.readToEnd()), "ok");
  server.stopServer();
}

TEST(HttpServerLifecycleTest, ParallelClientsThenStopWhileClientsAreBlocked) {
  TempDir root;
  root.write("www/index.html", "hello");
  std::size_t threadsBefore = testing::threadCountAfterWarmUp();
  // Both counts are taken outside the block below, so they can be compared after the server and
  // every client in it have been destroyed.
  std::size_t fdsBefore = testing::openDescriptors();
  {
    HttpServer server;
    server["/games/(.+)"] = HttpHandlers::fileServer(root.path() / "www");
    server.startServer(0);
    std::uint16_t port = server.port();

    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 24; ++i) {
      clients.emplace_back([&] {
        Client client(port);
        for (int r = 0; r < 20; ++r) {
          client.sendOwn("GET /games/index.html HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
          // Counted instead of asserted inside the threads: one comparison after the join then
          // covers all 24 * 20 = 480 answers.
          if (bodyOf(client.readResponse()) == "hello") ++good;
        }
      });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(good.load(), 24 * 20);

    // Clients blocked mid-request and idle ones, then a stop: all of them see the end.
    std::vector<std::unique_ptr<Client>> blocked;
    // Even-numbered clients send a head without its closing blank line, so the server waits for
    // the rest; odd-numbered ones send nothing at all. Stopping has to end both kinds of wait.
    for (int i = 0; i < 8; ++i) {
      blocked.push_back(std::make_unique<Client>(port));
      if (i % 2 == 0) blocked.back()->send("GET /games/index.html HTTP/1.1\r\nHost: x\r\n");
    }
    // The 9 threads are the accept thread and one for each of the 8 clients.
    ASSERT_TRUE(brimvale::testing::waitFor([&] { return testing::threadCount() >= threadsBefore + 9; }));
    server.stopServer();
    // Port 0 is how the server reports that it is not running.
    EXPECT_EQ(server.port(), 0);
    for (auto& client : blocked) {
      bool closed = false;
      EXPECT_EQ(client->readToEnd(&closed), "");
      EXPECT_TRUE(closed);
    }
    EXPECT_FALSE(Client(port).connected()) << "still listening after stop";
  }
  // Joined threads leave the task list as they finish exiting.
  EXPECT_TRUE(brimvale::testing::waitFor([&] { return testing::threadCount() == threadsBefore; }))
      << testing::threadCount() << " threads, " << threadsBefore << " before";
  EXPECT_EQ(testing::openDescriptors(), fdsBefore);
}

TEST(HttpServerLifecycleTest, RestartKeepsServingAndStartFailureLeavesItStopped) {
  HttpServer server;
  server["^/$"] = [](const HttpRequest&) { return HttpResponse::OK(HttpResponseBody::STRING("up")); };
  server.startServer(0);
  std::uint16_t firstPort = server.port();
  // Starting a running server stops it first and opens a new listener; the routes are kept, as the
  // answers on the second port show.
  server.startServer(0);
  std::uint16_t secondPort = server.port();
  EXPECT_FALSE(Client(firstPort).connected());
  // Asked twice on purpose: the first answer alone would not show that the new listener outlives
  // the end of the old accept loop.
  EXPECT_EQ(bodyOf(get(secondPort, "/")), "up");
  EXPECT_EQ(bodyOf(get(secondPort, "/")), "up") << "the old accept loop closed the new listener";

  HttpServer other;
  try {
    // The port is held by the server above, so binding it fails. The exception reaches the caller,
    // and the server that failed to start still reports port 0.
    other.startServer(secondPort);
    FAIL() << "started on a port in use";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.kind(), SocketError::Kind::BindFailed);
  }
  EXPECT_EQ(other.port(), 0);
  server.stopServer();
}

TEST(HttpServerLifecycleTest, StopFromInsideAHandlerEndsTheServer) {
  HttpServer server;
  server["^/stop$"] = [&server](const HttpRequest&) {
    // The call comes from the thread that serves this very connection. A stop that joined every
    // connection thread would wait for itself here and never return.
    server.stopServer();
    return HttpResponse::OK(HttpResponseBody::STRING("bye"));
  };
  server.startServer(0);
  std::uint16_t port = server.port();
  // Taken while the server runs, so a lower number later means that at least one of its threads
  // has ended.
  std::size_t threadsBefore = testing::threadCount();
  get(port, "/stop");
  EXPECT_EQ(server.port(), 0);
  EXPECT_FALSE(Client(port).connected());
  EXPECT_TRUE(brimvale::testing::waitFor([&] { return testing::threadCount() < threadsBefore; }));
}

// The helper server process of FdLimitServer.cpp, with pipes to its standard streams. Killed and
// reaped on destruction if the test has not ended it.
class FdLimitServerProcess {
public:
  FdLimitServerProcess() {
    char* argv[] = {const_cast<char*>(FD_LIMIT_SERVER_PATH), nullptr};
    GError* error = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child to this class; without it GLib would detach the
    // process and waitpid() could not fetch its exit status.
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                  nullptr, &pid_, &input_, &output_, &errors_, &error)) {
      // On failure GLib allocates the error and the caller has to free it. The process id goes
      // back to 0, so running() is false and the destructor has nothing to kill.
      ADD_FAILURE() << error->message;
      g_error_free(error);
      pid_ = 0;
    }
  }
  ~FdLimitServerProcess() {
    // The check matters beyond saving a call: kill() with process id 0 signals the caller's whole
    // process group, which includes the test itself.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // Descriptors that were never opened, or were closed by finish(), are -1 and skipped, so none
    // is closed twice.
    for (int fd : {input_, output_, errors_})
      if (fd >= 0) ::close(fd);
  }

  bool running() const { return pid_ > 0; }

  // Reads the stream until `done(text so far)` holds, the stream ends or 10 s pass.
  template <class F>
  static std::string readUntil(int fd, std::string& text, F done) {
    // A steady clock is not moved by changes of the system time, so the limit holds.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!done(text) && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      // Waits in slices of 100 ms so that the time limit is looked at again even if the child
      // writes nothing.
      if (::poll(&p, 1, 100) != 1) continue;
      char buffer[4096];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      // Text is added to what earlier calls collected, and the condition is tested before each
      // read. A phrase that has already arrived is therefore found without waiting.
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

  // The child prints its port as its first line. std::stoul stops at the line end, so text read
  // beyond it does no harm; if nothing arrives the result is 0, which no listening server has.
  std::uint16_t port() {
    std::string line;
    readUntil(output_, line, [](const std::string& t) { return t.find('\n') != std::string::npos; });
    return line.empty() ? 0 : static_cast<std::uint16_t>(std::stoul(line));
  }
  // The server's console output so far, read until it holds `wanted`.
  const std::string& errorsUntil(const std::string& wanted) {
    // The text is kept between calls, and the returned reference shows later output as well once
    // another call has read it.
    readUntil(errors_, errorText_,
              [&](const std::string& t) { return t.find(wanted) != std::string::npos; });
    return errorText_;
  }
  // Closes its standard input (the server stops and exits) and gives the exit status.
  int finish() {
    ::close(input_);
    // Together with the process id set to 0 below, this tells the destructor that nothing is left
    // to close or kill. Call this once: a second call would have no process to wait for.
    input_ = -1;
    int status = -1;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return status;
  }

private:
  GPid pid_ = 0;
  int input_ = -1, output_ = -1, errors_ = -1;
  std::string errorText_;
};

// Whether this program (and so the helper server, built alike) runs under a sanitizer: GCC
// defines __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang answers __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BRIMVALE_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRIMVALE_TEST_SANITIZED 1
#endif

TEST(HttpServerResilienceTest, AcceptsAgainOnceDescriptorsAreFree) {
#if defined(BRIMVALE_TEST_SANITIZED)
  // The sanitizer runtimes need descriptors of their own, and fail in the starved child before
  // the server does; the plain build runs this test.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  FdLimitServerProcess server;
  ASSERT_TRUE(server.running());
  const std::uint16_t port = server.port();
  ASSERT_NE(port, 0);

  // Idle clients: four are accepted and hold the last descriptors, the rest wait in the backlog
  // while every accept fails.
  std::vector<std::unique_ptr<Client>> held;
  // The system completes these connections by itself, so connected() holds even for those the
  // server has not been able to accept.
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(held.back()->connected());
  }
  const std::string& console = server.errorsUntil("Too many open files");
  EXPECT_NE(console.find("HttpServer: accept failed, retrying: "), std::string::npos) << console;
  EXPECT_NE(console.find("Too many open files"), std::string::npos) << console;

  Client waiting(port);
  // This client joins the queue while no descriptor is free, so its request is sent long before
  // anyone reads it.
  ASSERT_TRUE(waiting.sendOwn("GET / HTTP/1.1\r\n\r\n"));
  // Destroying the clients closes their sockets; the server then ends those connections and has
  // descriptors to accept with again.
  held.clear();
  EXPECT_EQ(bodyOf(waiting.readToEnd()), "up");
  EXPECT_EQ(bodyOf(get(port, "/")), "up");
  // The message about recovery may arrive later than the answers, so it is waited for and not
  // looked up in the text read so far.
  EXPECT_NE(server.errorsUntil("accepting connections again").find("accepting connections again"),
            std::string::npos);

  const int status = server.finish();
  // An exit by signal would also give a status, so both a normal end and the code 0 are required.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// What a thread starter may throw, and the reason the console gives for the closed connection.
struct StarterFailure {
  const char* name;
  // Throws when called. A function is stored, not an exception object, because the failures have
  // unrelated types and one of them is an int.
  std::function<void()> fail;
  const char* said;
};

class ThreadStarterFailureTest : public ::testing::TestWithParam<StarterFailure> {};

TEST_P(ThreadStarterFailureTest, AConnectionWithoutAThreadIsClosedAndOthersGoOn) {
  HttpServerLimits limits;
  // A cap of two makes a lost slot visible: if the failed connection kept its slot while the first
  // client stays open, the third would wait for ever.
  limits.maxConnections = 2;
  HttpServer server(limits);
  server["^/$"] = [](const HttpRequest&) { return HttpResponse::OK(HttpResponseBody::STRING("ok")); };
  std::atomic<int> starts{0};
  server.setThreadStarter([&starts](std::function<void()> body) {
    // Counts the threads asked for and fails only the second, so the first client is served before
    // the failure and the third after it.
    if (++starts == 2) GetParam().fail();
    return std::thread(std::move(body));
  });
  brimvale::testing::CapturedLog log;
  server.startServer(0);
  const std::uint16_t port = server.port();

  Client first(port);
  first.sendOwn("GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(bodyOf(first.readResponse()), "ok");

  Client second(port);  // its thread fails to start
  second.sendOwn("GET / HTTP/1.1\r\n\r\n");
  bool closed = false;
  // Nothing is written to a connection that never got a thread: the client sees only its end.
  EXPECT_EQ(second.readToEnd(&closed), "");
  EXPECT_TRUE(closed);

  // The first connection is still served, and the failed one left its slot free: with a cap of
  // two, a third client is served while the first stays open.
  first.sendOwn("GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(bodyOf(first.readResponse()), "ok");
  EXPECT_EQ(bodyOf(get(port, "/")), "ok");
  server.stopServer();
  std::string console;
  for (const auto& line : log.lines()) console += line + "\n";
  EXPECT_NE(console.find(std::string("HttpServer: a connection was closed unserved: ") + GetParam().said),
            std::string::npos)
      << console;
}

// Covers a system error, another standard exception and a thrown int. The first two are reported
// with their own what() text; the int has none, so a fixed phrase is expected. The last argument
// names each run after the case.
INSTANTIATE_TEST_SUITE_P(
    Thrown, ThreadStarterFailureTest,
    ::testing::Values(
        StarterFailure{"SystemError", [] { throw std::system_error(EAGAIN, std::generic_category(), "thread limit"); },
                       "thread limit"},
        StarterFailure{"BadAlloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
        StarterFailure{"NotAnException", [] { throw 42; }, "the thread starter failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The console lines written while `log` lived, one text.
std::string consoleText(const brimvale::testing::CapturedLog& log) {
  std::string text;
  for (const auto& line : log.lines()) text += line + "\n";
  return text;
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  // The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
  // twice in "aaa".
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// A page of another site that makes its name resolve to the loopback address reaches the server
// with its own name in "Host": only the server's own address and port are served.
TEST(HttpServerHostTest, OnlyRequestsForItsOwnAddressAndPortAreServed) {
  std::atomic<int> served{0};
  HttpServer server;
  server["^/$"] = [&](const HttpRequest&) {
    ++served;
    return HttpResponse::OK(HttpResponseBody::STRING("ok"));
  };
  brimvale::testing::CapturedLog log;
  server.startServer(0);
  const std::uint16_t port = server.port();
  const std::string p = std::to_string(port);
  struct Case {
    // nullopt sends no Host line at all, which is refused just like a wrong one.
    std::optional<std::string> host;
    bool served;
  };
  const std::vector<Case> cases{
      {"127.0.0.1:" + p, true},
      {"localhost:" + p, true},
      {"LocalHost:" + p, true},
      {"evil.example", false},
      {"evil.example:" + p, false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"127.0.0.1:" + std::to_string(port + 1), false},
      {"127.0.0.1:0" + p, false},
      {"127.0.0.2:" + p, false},
      {"[::1]:" + p, false},  // the server does not listen there
      {"localhost.evil.example:" + p, false},
      {"x127.0.0.1:" + p, false},
      {"\x1b[2J:" + p, false},
      {std::nullopt, false},
  };
  int expectedServed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.value_or("(no Host)"));
    Client client(port);
    // Kept alive and with a body announced: a refused request's connection ends unread.
    client.send("POST / HTTP/1.1\r\n" + (c.host ? "Host: " + *c.host + "\r\n" : std::string()) +
                "Connection: keep-alive\r\nContent-Length: 4\r\n\r\nbody");
    if (c.served) {
      ++expectedServed;
      EXPECT_EQ(bodyOf(client.readResponse()), "ok");
    } else {
      bool closed = false;
      EXPECT_EQ(client.readToEnd(&closed),
                "HTTP/1.1 421 Misdirected Request\r\nContent-Length: 0\r\nServer: Lantern 0.4.0\r\n\r\n");
      EXPECT_TRUE(closed);
    }
    // Checked after each case, so a refused request that still reached the handler is reported
    // under its own host.
    EXPECT_EQ(served.load(), expectedServed);
  }
  server.stopServer();
  const std::string console = consoleText(log);
  // Twelve of the fifteen cases are refused, yet only the first one writes a line. A client that
  // keeps trying therefore cannot fill the console.
  EXPECT_EQ(occurrences(console, "HttpServer: refused a request for the host "), 1u) << "logged once\n"
                                                                                     << console;
  EXPECT_NE(console.find("HttpServer: refused a request for the host \"evil.example\" (421): only 127.0.0.1:" + p +
                         " and localhost:" + p + " are served here"),
            std::string::npos)
      << console;

  // A server told to answer any name does.
  HttpServerLimits limits;
  // Switches the check off. The host refused above is then answered like any other.
  limits.ownHostOnly = false;
  HttpServer open(limits);
  open["^/$"] = [](const HttpRequest&) { return HttpResponse::OK(HttpResponseBody::STRING("any")); };
  open.startServer(0);
  Client client(open.port());
  client.send("GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  EXPECT_EQ(bodyOf(client.readToEnd()), "any");
  open.stopServer();
}

// A client that sends its request a byte at a time keeps each read short, but the request as a
// whole must arrive within its time; the time starts again with each request.
TEST(HttpServerDeadlineTest, ARequestMustArriveWholeWithinItsTime) {
  struct Case {
    const char* name;
    std::string head;  // sent a byte at a time, slowly
    std::string body;  // then this, a byte at a time
  };
  const std::vector<Case> cases{
      {"head", "GET / HTTP/1.1\r\nX-Slow: " + std::string(400, 'a') + "\r\n\r\n", ""},
      {"body", "POST / HTTP/1.1\r\nContent-Length: 400\r\n\r\n", std::string(400, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServerLimits limits;
    // At up to 20 ms a byte, the more than 400 bytes of either case need over 8 seconds, far
    // beyond these 300 ms.
    limits.requestTimeout = 300ms;
    HttpServer server(limits);
    std::atomic<int> served{0};
    server["^/$"] = [&](const HttpRequest&) {
      ++served;
      return HttpResponse::OK(HttpResponseBody::STRING("ok"));
    };
    brimvale::testing::CapturedLog log;
    server.startServer(0);
    Client client(server.port());
    // Far below the idle time between bytes, and far longer than the request's time in all:
    // the server ends the connection while the bytes are still coming.
    const std::string request = withOwnHost(c.head, server.port()) + c.body;
    bool cut = false;
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    std::size_t sent = 0;
    for (; sent < request.size() && std::chrono::steady_clock::now() < giveUp; ++sent) {
      // Does two jobs: it waits 20 ms between bytes, and it notices the end of the connection,
      // which makes a socket readable just as data does.
      if (client.readable(20ms)) {
        cut = true;
        break;
      }
      // A failed send is another way to learn that the server has closed, so it counts as cut too.
      if (sent + 1 < request.size() && !client.send(request.substr(sent, 1))) {
        cut = true;
        break;
      }
    }
    if (!cut) client.send(request.substr(sent));
    bool closed = false;
    EXPECT_EQ(client.readToEnd(&closed), "") << "no answer to a request that came too slowly";
    EXPECT_TRUE(closed);
    EXPECT_TRUE(cut) << "the connection lasted as long as the client kept sending";
    // The handler must not run on half a request.
    EXPECT_EQ(served.load(), 0);
    server.stopServer();
    EXPECT_NE(consoleText(log).find(
                  "HttpServer: closed a connection whose request did not arrive whole within 300 ms"),
              std::string::npos)
        << consoleText(log);
  }

  // Each request on a kept-alive connection has the whole time again.
  HttpServerLimits limits;
  limits.requestTimeout = 1s;
  HttpServer server(limits);
  server["^/$"] = [](const HttpRequest&) { return HttpResponse::OK(HttpResponseBody::STRING("ok")); };
  server.startServer(0);
  Client client(server.port());
  for (int i = 0; i < 2; ++i) {
    // If the time ran from the start of the connection, or counted the idle wait between requests,
    // the second request would come too late after 1.5 seconds.
    if (i > 0) std::this_thread::sleep_for(1500ms);  // longer than one request's time
    client.sendOwn("GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(bodyOf(client.readResponse()), "ok") << i;
  }
  server.stopServer();
}

// A route that takes no body refuses one before reading a byte of it: even a length of 16 MiB
// that is never sent is answered at once.
TEST(HttpServerBodyTest, ABodyToARouteThatTakesNoneIsRefusedUnread) {
  HttpServer server;
  std::atomic<int> calls{0};
  server.addRoute(
      "^/file$", [&](const HttpRequest&) {
        ++calls;
        return HttpResponse::OK(HttpResponseBody::STRING("file"));
      },
      RequestBody::Refused);
  server.addRoute(
      "^/post$", [&](const HttpRequest& r) {
        ++calls;
        return HttpResponse::OK(HttpResponseBody::STRING("got " + r.body.value_or("(none)")));
      },
      RequestBody::Read);
  brimvale::testing::CapturedLog log;
  server.startServer(0);
  const std::uint16_t port = server.port();
  const std::string refused = "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nServer: Lantern 0.4.0\r\n\r\n";
  const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nServer: Lantern 0.4.0\r\n\r\n";
  struct Case {
    std::string request;
    std::string answer;  // the whole answer, then the end of the connection; empty: "body" below
    std::string body;
  };
  // A body counts as announced by a length above 0, by a transfer encoding or by a length that is
  // not a number; Content-Length: 0 is the same as none. An unknown path gets its 404 first,
  // whatever length it announces.
  const std::vector<Case> cases{
      {"POST /file HTTP/1.1\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello", refused, ""},
      {"POST /file HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n", refused, ""},
      {"POST /file HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", refused, ""},
      {"GET /file HTTP/1.1\r\nContent-Length: five\r\n\r\n", refused, ""},
      {"POST /nowhere HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n", notFound, ""},
      {"POST /file HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "", "file"},
      {"GET /file HTTP/1.1\r\n\r\n", "", "file"},
      {"POST /post HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "", "got hello"},
  };
  int expectedCalls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(port);
    client.sendOwn(c.request);
    bool closed = false;
    std::string answer = client.readToEnd(&closed);
    // Closing is required even where keep-alive was asked for: the unread body would otherwise be
    // taken for the start of the next request.
    EXPECT_TRUE(closed);
    if (c.answer.empty()) {
      ++expectedCalls;
      EXPECT_EQ(bodyOf(answer), c.body);
    } else {
      EXPECT_EQ(answer, c.answer);
    }
    EXPECT_EQ(calls.load(), expectedCalls);
  }
  server.stopServer();
  const std::string console = consoleText(log);
  // Four of the requests are refused for their body, but only one line is written for the route.
  EXPECT_EQ(occurrences(console, "HttpServer: refused a request body (413): the route ^/file$ takes none"), 1u)
      << console;
}

// Whatever is thrown while adding or serving one connection costs that connection only: the
// server goes on serving the next, and the process (this test) goes on.
struct InjectedFault {
  const char* name;
  // The stage of handling a connection at which the failure is thrown; the injector lets all other
  // stages pass.
  HttpServer::FaultPoint point;
  std::function<void()> fail;
  bool stillServed;  // the failing connection is answered all the same
};

class HttpServerFaultTest : public ::testing::TestWithParam<InjectedFault> {};

TEST_P(HttpServerFaultTest, AFailureCostsOneConnectionOnly) {
  const InjectedFault& fault = GetParam();
  HttpServer server;
  server["^/$"] = [](const HttpRequest&) { return HttpResponse::OK(HttpResponseBody::STRING("ok")); };
  std::atomic<int> hits{0};
  server.setFaultInjector([&](HttpServer::FaultPoint point) {
    // The && counts only visits to the chosen stage. The first connection passes it, the second
    // fails there and later ones pass again.
    if (point == fault.point && ++hits == 2) fault.fail();  // the second connection's
  });
  // Threads and descriptors are counted before the start and compared after the stop, so a
  // connection lost halfway that left either behind is noticed.
  std::size_t threadsBefore = testing::threadCountAfterWarmUp();
  std::size_t fdsBefore = testing::openDescriptors();
  brimvale::testing::CapturedLog log;
  server.startServer(0);
  const std::uint16_t port = server.port();

  EXPECT_EQ(bodyOf(get(port, "/")), "ok");
  // Each call of get() opens a new connection and reads it to its end, so this one is the second
  // to reach the stage.
  std::string failing = get(port, "/");
  if (fault.stillServed)
    EXPECT_EQ(bodyOf(failing), "ok");
  else
    EXPECT_EQ(failing, "") << "closed unanswered";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bodyOf(get(port, "/")), "ok") << i;
  // A kept connection is tried as well, since the requests before it all ended with a close.
  Client kept(port);
  kept.sendOwn("GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(bodyOf(kept.readResponse()), "ok");
  kept.close();
  server.stopServer();
  // Without a second visit the failure would never have been thrown, and the checks above would
  // have shown nothing.
  EXPECT_GE(hits.load(), 2);
  // A finished thread may stay in the system's list for a moment, so the count is waited for.
  EXPECT_TRUE(brimvale::testing::waitFor([&] { return testing::threadCount() == threadsBefore; }))
      << testing::threadCount() << " threads, " << threadsBefore << " before";
  EXPECT_EQ(testing::openDescriptors(), fdsBefore);
  // Only a connection that was lost has to leave a line in the console. The text is searched for
  // the part that such messages share, since the rest depends on the failure.
  if (!fault.stillServed) {
    const std::string console = consoleText(log);
    EXPECT_NE(console.find("HttpServer: a connection "), std::string::npos) << console;
  }
}

// A failure after the thread has started leaves the connection served, because that thread already
// owns the work. Failures while adding, reading or writing end it without a byte. Memory errors
// and a thrown int are both used, so a handler for std::exception alone would not be enough.
INSTANTIATE_TEST_SUITE_P(
    Injected, HttpServerFaultTest,
    ::testing::Values(
        InjectedFault{"AddingItOutOfMemory", HttpServer::FaultPoint::AddConnection, [] { throw std::bad_alloc(); }, false},
        InjectedFault{"AddingItNotAnException", HttpServer::FaultPoint::AddConnection, [] { throw 42; }, false},
        InjectedFault{"AfterItsThreadStartedOutOfMemory", HttpServer::FaultPoint::ThreadStarted,
                      [] { throw std::bad_alloc(); }, true},
        InjectedFault{"AfterItsThreadStartedNotAnException", HttpServer::FaultPoint::ThreadStarted, [] { throw 42; }, true},
        InjectedFault{"ParsingOutOfMemory", HttpServer::FaultPoint::ReadRequest, [] { throw std::bad_alloc(); }, false},
        InjectedFault{"ParsingNotAnException", HttpServer::FaultPoint::ReadRequest, [] { throw 42; }, false},
        InjectedFault{"WritingOutOfMemory", HttpServer::FaultPoint::WriteResponse, [] { throw std::bad_alloc(); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimvale::server
