/*
 * Checks Socket against real kernel sockets. Stream cases wrap one end of a Unix socket pair and
 * drive the other end as a plain descriptor, while listener cases use TCP on loopback. Failures
 * are matched by SocketError kind and, where it is stable, by message. Blocking calls are ended by
 * a timeout, a closed peer or a second thread, so a test that expects a failure need not hang.
 */
#include "server/Socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "server/ServerTestSupport.h"
#include "support/Files.h"

namespace brimvale::server {
namespace {

using testing::Client;

// A connected pair: `ours` wrapped in a Socket, `peer` a plain descriptor the test writes to.
struct Pair {
  Pair() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    ours = std::make_shared<Socket>(fds[0]);
    peer = fds[1];
  }
  ~Pair() {
    ours->closeSocket();
    if (peer >= 0) ::close(peer);
  }
  // Writes before anyone reads, which works on one thread because the kernel buffers these short
  // inputs.
  void send(const std::string& bytes) const { ::send(peer, bytes.data(), bytes.size(), 0); }
  void closePeer() {
    ::close(peer);
    // Marks the descriptor as gone, so the destructor does not close a number that may have been
    // handed out again.
    peer = -1;
  }
  std::shared_ptr<Socket> ours;
  int peer = -1;
};

TEST(Socket, ReadLineKeepsBytesAboveThirteenAsLatin1AndEndsAtLineFeedNulOrEnd) {
  struct Case {
    const char* name;
    std::string sent;
    std::vector<std::string> lines;  // read one after the other, the peer closed after sending
  } cases[] = {
      {"crlf and bare lf read alike", "GET / HTTP/1.1\r\nHost: x\n", {"GET / HTTP/1.1", "Host: x"}},
      {"stray carriage return and controls dropped",
       "a\rb\tc\x01"
       "d\n",
       {"abcd"}},
      {"utf-8 bytes become two latin-1 characters", "\xC3\xA9\n", {"\u00C3\u00A9"}},
      {"a 0 byte ends the line", std::string("ab\0cd\n", 6), {"ab", "cd"}},
      {"partial line at end of stream", "abc", {"abc", ""}},
      {"closed before any byte", "", {""}},
  };
  // The 0-byte input is built with an explicit length of 6, since a plain literal would stop at
  // "ab". In the control case "a\rb\tc\x01d\n" loses 13, 9 and 1 and leaves "abcd".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    pair.send(c.sent);
    pair.closePeer();
    // Calls continue on one socket: unterminated "abc" comes back whole, then the next call at end
    // of stream gives an empty line, not an error.
    for (const std::string& expected : c.lines) EXPECT_EQ(pair.ours->readLine(), expected);
  }
}

TEST(Socket, BoundedReadLineRefusesLongLinesAndReceiveByteReportsEnd) {
  struct Case {
    std::string sent;
    std::optional<std::string> line;
  } cases[] = {
      {std::string(8, 'y') + "\r\n", std::string(8, 'y')},
      {std::string(8, 'y') + "\n", std::string(8, 'y')},
      {std::string(9, 'y') + "\n", std::nullopt},
      {std::string(8, 'y') + "\r\r\n", std::nullopt},
  };
  // With a limit of 8, eight characters pass with either line ending and nine do not. Eight
  // followed by two carriage returns is refused too, so only one is tolerated past the limit.
  for (const Case& c : cases) {
    Pair pair;
    // The trailing "z" shows that an accepted line consumes its terminator and nothing after it;
    // the 0 that follows is the end of the stream.
    pair.send(c.sent + "z");
    pair.closePeer();
    EXPECT_EQ(pair.ours->readLine(8), c.line) << c.sent;
    if (c.line) {
      EXPECT_EQ(pair.ours->receiveByte(), 'z');
      EXPECT_EQ(pair.ours->receiveByte(), 0);
    }
  }
}

TEST(Socket, ReadLineOnAFailedReceiveThrowsRecvFailed) {
  Pair pair;
  // The peer stays open and silent, so only the receive timeout can end this read, and it surfaces
  // as EAGAIN.
  ASSERT_TRUE(pair.ours->setTimeouts(50, 0));
  try {
    pair.ours->readLine();
    FAIL() << "no error";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.kind(), SocketError::Kind::RecvFailed);
    EXPECT_EQ(e.code(), 9);
    EXPECT_EQ(e.domain(), "brimvale::server::SocketError");
    EXPECT_EQ(e.message(), std::strerror(EAGAIN));
  }
}

TEST(Socket, SendStringEncodesOrFailsWithoutWriting) {
  Pair pair;
  pair.ours->sendString("h\u00E9", StringEncoding::ISOLatin1);
  pair.ours->sendString("\u00E9");
  struct Case {
    std::string text;
    StringEncoding encoding;
    const char* message;
  } failing[] = {
      {"caf\u00E9", StringEncoding::ASCII, "dataUsingEncoding(1) failed"},
      {"\u20AC", StringEncoding::ISOLatin1, "dataUsingEncoding(5) failed"},
      {"\xFF", StringEncoding::UTF8, "dataUsingEncoding(4) failed"},
  };
  // These sends must leave no bytes behind; the single receive at the end would show them after
  // the good ones.
  for (const Case& c : failing) {
    try {
      pair.ours->sendString(c.text, c.encoding);
      ADD_FAILURE() << c.message;
    } catch (const SocketError& e) {
      EXPECT_EQ(e.kind(), SocketError::Kind::WriteFailed);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // Closing first means the receive below meets queued bytes or end of stream and cannot block.
  pair.ours->closeSocket();
  char buffer[16];
  ssize_t n = ::recv(pair.peer, buffer, sizeof buffer, 0);
  // "é" is the one byte E9 in Latin-1 but C3 A9 in the default encoding. The max keeps a failed
  // receive's -1 from becoming a huge length.
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
            "h\xE9\xC3\xA9");
}

TEST(Socket, WritingToAClosedPeerFailsWithoutSignal) {
  Pair pair;
  pair.closePeer();
  std::string big(1 << 20, 'x');
  try {
    pair.ours->sendBytes(big);
    FAIL() << "no error";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.kind(), SocketError::Kind::WriteFailed);
    EXPECT_EQ(e.message(), std::strerror(EPIPE));
  }
  // The file path too: sendfile to a closed peer is a WriteFailed, not a SIGPIPE.
  brimvale::testing::TempDir dir;
  dir.write("f", big);
  int file = ::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_THROW(pair.ours->sendFile(file, 0, big.size()), SocketError);
  ::close(file);
}

TEST(Socket, SocketsFromTheSameDescriptorAreEqualAndHashAlike) {
  Socket a(7), b(7), c(8);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_EQ(a.hashValue(), 7);
  EXPECT_EQ(a.hashValue(), b.hashValue());
}

TEST(Socket, SecondCloseIsANoOpEvenWhenTheNumberWasReused) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Socket first(fds[0]);
  first.closeSocket();
  // The number stays readable after closing, so it cannot serve as a sign that the socket is open.
  EXPECT_EQ(first.socketFileDescriptor(), fds[0]);
  // The lowest free number is the one just released.
  int reused = ::dup(fds[1]);
  // Without this reuse the check after the second close would prove nothing.
  ASSERT_EQ(reused, fds[0]);
  first.closeSocket();
  EXPECT_NE(::fcntl(reused, F_GETFD), -1) << "the second close closed someone else's descriptor";
  ::close(reused);
  ::close(fds[1]);
}

TEST(Socket, CloseFromAnotherThreadWakesABlockedRead) {
  Pair pair;
  std::thread closer([&] {
    // Gives the main thread time to block in the read before the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pair.ours->closeSocket();
  });
  // Returns (end of stream or an error) instead of blocking forever.
  try {
    EXPECT_EQ(pair.ours->readLine(), "");
  } catch (const SocketError& e) {
    EXPECT_EQ(e.kind(), SocketError::Kind::RecvFailed);
  }
  closer.join();
  EXPECT_TRUE(pair.ours->isClosed());
}

TEST(Socket, ListensOnLoopbackOnlyAndReportsThePeer) {
  // Port 0 lets the kernel pick a free port, which getsockname then reveals.
  std::shared_ptr<Socket> listener = Socket::openListeningSocket(0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(listener->socketFileDescriptor(), reinterpret_cast<sockaddr*>(&bound),
                          &length),
            0);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);

  // The kernel completes the connection from the listen queue, so connecting before accepting
  // needs no second thread.
  Client client(ntohs(bound.sin_port));
  ASSERT_TRUE(client.connected());
  std::shared_ptr<Socket> accepted = listener->acceptClient();
  EXPECT_EQ(accepted->peerAddress(), "127.0.0.1");
  accepted->closeSocket();
  listener->closeSocket();
}

TEST(Socket, PortInUseGivesBindFailedAndLeavesNoDescriptor) {
  std::shared_ptr<Socket> first = Socket::openListeningSocket(0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(first->socketFileDescriptor(), reinterpret_cast<sockaddr*>(&bound), &length);
  // Counted with the first listener already open, so any difference afterwards comes from the
  // failed attempt. The descriptor used to list the folder is in both counts and cancels out.
  std::size_t before = testing::openDescriptors();
  try {
    Socket::openListeningSocket(ntohs(bound.sin_port));
    FAIL() << "no error";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.kind(), SocketError::Kind::BindFailed);
    EXPECT_EQ(e.message(), std::strerror(EADDRINUSE));
  }
  EXPECT_EQ(testing::openDescriptors(), before);
  first->closeSocket();
}

TEST(Socket, AcceptOnAClosedListenerFails) {
  std::shared_ptr<Socket> listener = Socket::openListeningSocket(0);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    listener->closeSocket();
  });
  EXPECT_THROW(listener->acceptClient(), SocketError);
  closer.join();
}

}  // namespace
}  // namespace brimvale::server
