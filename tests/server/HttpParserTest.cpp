/*
 * Checks how the bytes of a request become an HttpRequest, and which error comes out when they
 * cannot. A helper feeds the bytes through a connected socket pair, so the parser reads from a
 * real descriptor and meets a real end of stream. The table-driven tests compare fields or error
 * kinds, with cases on both sides of the size limits. The keep-alive and form-body tests need no
 * socket and work on values built by hand.
 */
#include "server/HttpParser.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace brimvale::server {
namespace {

// Parses `sent` as one request read from a socket whose peer sent it and closed.
HttpRequest parse(const std::string& sent, HttpParserLimits limits = {}) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  // Sending needs its own thread: a request larger than the socket buffer blocks send() until the
  // parser has read some of it.
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < sent.size()) {
      // With MSG_NOSIGNAL a write to an end that is already closed returns an error and leaves the
      // loop; SIGPIPE would end the whole test program.
      ssize_t n = ::send(fds[1], sent.data() + at, sent.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
  });
  Socket socket(fds[0]);
  // Runs on a normal return and also when readRequest() throws. Being declared last it is
  // destroyed first, so the thread is joined before its own destructor runs; destroying a joinable
  // std::thread calls std::terminate.
  struct Cleanup {
    Socket& s;
    std::thread& w;
    int peer;
    ~Cleanup() {
      s.closeSocket();  // unblocks the writer when the parser stopped early
      w.join();
      ::close(peer);
    }
  } cleanup{socket, writer, fds[1]};
  return HttpParser(limits).readRequest(socket);
}

TEST(HttpParser, ReadsRequestLineQueryHeadersAndBody) {
  struct Case {
    const char* name;
    std::string sent;
    std::string method, url;
    // A URL without '?' still gives one empty pair. A piece that lacks '=' or does not decode,
    // such as b or %zz=1, also becomes an empty pair and keeps its place in the list.
    ParamList params;
    HeaderMap headers;
    // nullopt is no body, unlike an empty string, which Content-Length: 0 gives. Each body byte
    // becomes one character held as UTF-8, so the 4 bytes h C3 A9 ! come out as 6.
    std::optional<std::string> body;
  } cases[] = {
      {"plain get", "GET /a HTTP/1.1\r\n\r\n", "GET", "/a", {{"", ""}}, {}, std::nullopt},
      {"query pairs, missing '=' gives empty pair", "GET /x?a=1&b HTTP/1.1\r\n\r\n", "GET", "/x?a=1&b", {{"a", "1"}, {"", ""}}, {}, std::nullopt},
      {"query: plus kept, decoded, third piece dropped, last '?' wins",
       "GET /x?y?a=1+2&b=%41&c=d=e&%zz=1 HTTP/1.1\r\n\r\n",
       "GET",
       "/x?y?a=1+2&b=%41&c=d=e&%zz=1",
       {{"a", "1+2"}, {"b", "A"}, {"c", "d"}, {"", ""}},
       {},
       std::nullopt},
      {"method case kept, extra words ignored", "get /a HTTP/1.0 extra\n\n", "get", "/a", {{"", ""}}, {}, std::nullopt},
      {"names lower-cased, values trimmed, later line wins, no-colon and empty lines skipped",
       "GET / HTTP/1.1\r\nAccept: a\r\nACCEPT:  b \r\nnocolon\r\nX-Empty:\r\n\r\n",
       "GET",
       "/",
       {{"", ""}},
       {{"accept", "b"}},
       std::nullopt},
      {"value keeps everything after the first colon",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nX-Test: a: b\r\n\r\n",
       "GET",
       "/",
       {{"", ""}},
       {{"host", "127.0.0.1:8080"}, {"x-test", "a: b"}},
       std::nullopt},
      {"content-length 0 gives an empty body", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "POST", "/", {{"", ""}}, {{"content-length", "0"}}, std::string()},
      {"non-numeric content-length gives no body",
       "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello",
       "POST",
       "/",
       {{"", ""}},
       {{"content-length", "5x"}},
       std::nullopt},
      {"body read as latin-1", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nh\xC3\xA9!", "POST", "/", {{"", ""}}, {{"content-length", "4"}}, std::string("h\u00C3\u00A9!")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = parse(c.sent);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(r.urlParams, c.params);
    EXPECT_EQ(r.headers, c.headers);
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(r.capturedUrlGroups.empty());
    EXPECT_FALSE(r.address.has_value());
  }
}

TEST(HttpParser, MalformedOversizedOrCutRequestsAreErrors) {
  const std::string longLine(8 * 1024 + 1, 'a');
  std::string manyHeaders, enoughHeaders;
  for (int i = 0; i < 101; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  for (int i = 0; i < 100; ++i) enoughHeaders += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string sent;
    HttpParserError::Kind kind;
    std::string payload;  // checked when not empty
  } cases[] = {
      {"two words", "GET /a\r\n\r\n", HttpParserError::Kind::InvalidStatusLine, "GET /a"},
      {"empty line", "\r\n", HttpParserError::Kind::InvalidStatusLine, ""},
      {"closed before any byte", "", HttpParserError::Kind::InvalidStatusLine, ""},
      {"body cut short by end of stream",
       "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", HttpParserError::Kind::ReadBodyFailed,
       ""},
      {"request line over 8 KiB", "GET /" + longLine + " HTTP/1.1\r\n\r\n",
       HttpParserError::Kind::RequestTooLarge, ""},
      {"header line over 8 KiB", "GET / HTTP/1.1\r\nX: " + longLine + "\r\n\r\n",
       HttpParserError::Kind::RequestTooLarge, ""},
      {"more than 100 header lines", "GET / HTTP/1.1\r\n" + manyHeaders + "\r\n",
       HttpParserError::Kind::RequestTooLarge, ""},
      {"content-length over 16 MiB", "POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n",
       HttpParserError::Kind::RequestTooLarge, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse(c.sent);
      ADD_FAILURE() << "no error";
    } catch (const HttpParserError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.code(), static_cast<int>(c.kind));
      // Only this kind has its message compared, and an empty message counts as an expectation
      // too.
      if (c.kind == HttpParserError::Kind::InvalidStatusLine) {
        EXPECT_EQ(e.message(), c.payload);
      }
    }
  }
  // Right at the bounds is still a request.
  EXPECT_EQ(parse("GET / HTTP/1.1\r\n" + enoughHeaders + "\r\n").headers.size(), 100u);
  // The line is 5 characters of "GET /", 8178 of 'a' and 9 of " HTTP/1.1": 8192 in all, not
  // counting its line end.
  EXPECT_EQ(parse("GET /" + std::string(8 * 1024 - 14, 'a') + " HTTP/1.1\r\n\r\n").method, "GET");
}

TEST(HttpParser, KeepAliveOnlyForExactlyKeepAlive) {
  struct Case {
    std::optional<std::string> value;
    bool keepAlive;
  } cases[] = {
      {"keep-alive", true},
      {"Keep-Alive", true},
      {" KEEP-ALIVE\t", true},
      {"keep-alive, Upgrade", false},
      {"close", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    HeaderMap headers;
    // The name is lower case because the parser stores names that way. Without a value the map
    // stays empty.
    if (c.value) headers["connection"] = *c.value;
    EXPECT_EQ(HttpParser::isKeepAlive(headers), c.keepAlive) << c.value.value_or("(none)");
  }
}

TEST(HttpParser, FormBodyReadsPlusAsSpace) {
  HttpRequest r;
  EXPECT_TRUE(r.parseFormBody().empty());
  // Plus turns into a space here, while the query of a URL keeps it. Both %zz=1 and c give an
  // empty pair, so four pieces give four pairs.
  r.body = "a=1+2&b=%41&%zz=1&c";
  EXPECT_EQ(r.parseFormBody(), (ParamList{{"a", "1 2"}, {"b", "A"}, {"", ""}, {"", ""}}));
}

}  // namespace
}  // namespace brimvale::server
