/*
 * Wraps stream sockets: opens and accepts them, moves bytes both ways and closes them, reporting a
 * failed system call as a SocketError, or as -1 or false where the method returns a result. Work
 * on the descriptor runs under a Use, which counts the call in and out under mutex_. closeSocket
 * refuses new uses, wakes blocked calls through shutdown and leaves the close to the last running
 * Use. receiveByte and readLine take bytes from a buffer that fillBuffer refills, and receiveBytes
 * drains that buffer before it reads from the system. A receive deadline, when set, is waited on
 * before each recv of these reads.
 */
#include "server/Socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "foundation/Text.h"

namespace brimvale::server {

namespace {

// The most that one recv in fillBuffer can return, which also keeps its count well within an int.
constexpr std::size_t kReadBufferSize = 16 * 1024;

const char* socketCaseName(SocketError::Kind kind) {
  switch (kind) {
    case SocketError::Kind::SocketCreationFailed: return "SocketCreationFailed";
    case SocketError::Kind::SocketSettingReUseAddrFailed: return "SocketSettingReUseAddrFailed";
    case SocketError::Kind::BindFailed: return "BindFailed";
    case SocketError::Kind::ListenFailed: return "ListenFailed";
    case SocketError::Kind::WriteFailed: return "WriteFailed";
    case SocketError::Kind::GetPeerNameFailed: return "GetPeerNameFailed";
    case SocketError::Kind::ConvertingPeerNameFailed: return "ConvertingPeerNameFailed";
    case SocketError::Kind::GetNameInfoFailed: return "GetNameInfoFailed";
    case SocketError::Kind::AcceptFailed: return "AcceptFailed";
    case SocketError::Kind::RecvFailed: return "RecvFailed";
  }
  // Reached only by a value outside the enum. With no default label, a compiler can warn when a
  // new Kind has no case here.
  return "?";
}

// Appends the byte as the ISO 8859-1 character of its value, in UTF-8.
inline void appendLatin1(std::string& out, unsigned char byte) {
  if (byte < 0x80) {
    out.push_back(static_cast<char>(byte));
  } else {
    // Two bytes are enough for 0x80 to 0xFF. For 0xE9 the top two bits give 0xC0 | 3 = 0xC3 and
    // the low six give 0x80 | 0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  }
}

// Converts UTF-8 text to bytes of the encoding; nullopt when a character has no byte form.
std::optional<std::string> encode(std::string_view text, StringEncoding encoding) {
  switch (encoding) {
    case StringEncoding::UTF8:
      if (!foundation::text::isValidUtf8(text)) return std::nullopt;
      return std::string(text);
    case StringEncoding::ASCII:
      for (unsigned char c : text)
        if (c >= 0x80) return std::nullopt;
      return std::string(text);
    case StringEncoding::ISOLatin1: {
      if (!foundation::text::isValidUtf8(text)) return std::nullopt;
      std::string out;
      out.reserve(text.size());
      for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
          out.push_back(static_cast<char>(c));
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
          // Reverses appendLatin1: 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9. Lead bytes 0xC2 and
          // 0xC3 cover exactly U+0080 to U+00FF, and the validity check above ensures that a
          // continuation byte follows.
          out.push_back(static_cast<char>(((c & 0x03) << 6) | (text[i + 1] & 0x3F)));
          ++i;
        } else {
          // A different lead byte means a character above U+00FF, which has no Latin-1 byte, so
          // the whole text is refused.
          return std::nullopt;
        }
      }
      return out;
    }
  }
  return std::nullopt;
}

// Closes a half-made descriptor after a failed set-up call, keeping errno's message first.
[[noreturn]] void failOpen(int fd, SocketError::Kind kind) {
  std::string message = SocketError::messageForErrno(errno);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  throw SocketError(kind, std::move(message));
}

}  // namespace

// The base class is initialised before the members, so what() is built from the strings before
// they are moved away. It reads domain.caseName, followed by a colon and the message when there is
// one.
ServerError::ServerError(std::string domain, int code, std::string caseName, std::string message)
    : std::runtime_error(domain + "." + caseName + (message.empty() ? "" : ": " + message)),
      domain_(std::move(domain)),
      code_(code),
      caseName_(std::move(caseName)),
      message_(std::move(message)) {}

SocketError::SocketError(Kind kind, std::string message)
    : ServerError(kDomain, static_cast<int>(kind), socketCaseName(kind), std::move(message)),
      kind_(kind) {}

std::string SocketError::messageForErrno(int err) {
  char buffer[256];
  // The GNU form of strerror_r may return a pointer to a fixed string and leave buffer untouched,
  // so only the returned pointer is read.
  const char* text = ::strerror_r(err, buffer, sizeof buffer);
  if (text != nullptr && foundation::text::isValidUtf8(text)) return text;
  return "Error: " + std::to_string(err);
}

// ---- life cycle ----

std::shared_ptr<Socket> Socket::openListeningSocket(std::uint16_t port,
                                                    std::int32_t maxPendingConnection) {
  // SOCK_CLOEXEC sets the flag together with the creation, leaving no gap in which another
  // thread's fork and exec could inherit the descriptor.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) throw SocketError(SocketError::Kind::SocketCreationFailed,
                                  SocketError::messageForErrno(errno));
  int one = 1;
  // Must come before bind: it lets a restarted server take the port again while old connections on
  // it are still in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == -1)
    failOpen(fd, SocketError::Kind::SocketSettingReUseAddrFailed);
  // Writes use MSG_NOSIGNAL (and sendFile blocks SIGPIPE), so a closed peer never raises SIGPIPE.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Loopback only: the one client is the application's own web view.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1)
    failOpen(fd, SocketError::Kind::BindFailed);
  if (::listen(fd, maxPendingConnection) == -1) failOpen(fd, SocketError::Kind::ListenFailed);
  return std::make_shared<Socket>(fd);
}

Socket::Socket(std::int32_t descriptor) : socketFileDescriptor_(descriptor) {}

Socket::~Socket() = default;

// The test and the count happen under one lock, so closeSocket either sees this user or has
// already turned it away. After a false result endUse must not be called.
bool Socket::beginUse() {
  std::lock_guard lock(mutex_);
  if (closeRequested_) return false;
  ++users_;
  return true;
}

// When closeSocket arrived during a call, the last user to leave does the close that was put off.
// descriptorClosed_ keeps it from happening twice.
void Socket::endUse() {
  std::lock_guard lock(mutex_);
  --users_;
  if (closeRequested_ && users_ == 0 && !descriptorClosed_) {
    descriptorClosed_ = true;
    if (socketFileDescriptor_ >= 0) ::close(socketFileDescriptor_);
  }
}

// Holds the descriptor open for the length of one call.
struct Socket::Use {
  // The result of beginUse is remembered so that the destructor gives back only a use that was
  // granted. The Socket must outlive this object.
  explicit Use(Socket& s) : socket(s), ok(s.beginUse()) {}
  ~Use() {
    if (ok) socket.endUse();
  }
  Socket& socket;
  bool ok;
};

void Socket::closeSocket() {
  std::lock_guard lock(mutex_);
  if (closeRequested_) return;
  // Set before the shutdown, and under the lock, so no new call can begin on the descriptor from
  // here on.
  closeRequested_ = true;
  if (socketFileDescriptor_ < 0) {
    descriptorClosed_ = true;
    return;
  }
  // Wakes any thread blocked in accept, recv or send on this socket.
  ::shutdown(socketFileDescriptor_, SHUT_RDWR);
  // With users still counted, closing now would free a number that their calls are about to use,
  // and the kernel could give it to a new connection. endUse closes it instead.
  if (users_ == 0) {
    descriptorClosed_ = true;
    ::close(socketFileDescriptor_);
  }
}

// True from the moment closing is requested, even while a running call still keeps the descriptor
// open.
bool Socket::isClosed() const {
  std::lock_guard lock(mutex_);
  return closeRequested_;
}

// Closing the listener from another thread wakes accept4 and surfaces here as AcceptFailed. A
// caller can tell that from a real failure by asking isClosed.
std::shared_ptr<Socket> Socket::acceptClient() {
  Use use(*this);
  if (!use.ok)
    throw SocketError(SocketError::Kind::AcceptFailed, SocketError::messageForErrno(EBADF));
  for (;;) {
    int fd = ::accept4(socketFileDescriptor_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // TCP_NODELAY sends small writes at once instead of holding them for earlier
      // acknowledgements. The result is ignored because the connection works without it.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      try {
        return std::make_shared<Socket>(fd);
      } catch (...) {
        ::close(fd);  // no object owns it yet
        throw;
      }
    }
    // A signal or a client that gave up before being accepted is not a failure of the listener.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    throw SocketError(SocketError::Kind::AcceptFailed, SocketError::messageForErrno(errno));
  }
}

bool Socket::setTimeouts(int receiveMilliseconds, int sendMilliseconds) {
  auto toTimeval = [](int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    // The remainder is turned into microseconds: 1500 ms becomes 1 s and 500 * 1000 = 500000 us.
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
  };
  timeval rcv = toTimeval(receiveMilliseconds), snd = toTimeval(sendMilliseconds);
  Use use(*this);
  // The calls run in order and stop at the first refusal, so after false the receive timeout may
  // already be in force without the send timeout.
  return use.ok &&
         ::setsockopt(socketFileDescriptor_, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) == 0 &&
         ::setsockopt(socketFileDescriptor_, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) == 0;
}

// ---- writing ----

void Socket::sendString(std::string_view text) { sendString(text, StringEncoding::UTF8); }

void Socket::sendString(std::string_view text, StringEncoding encoding) {
  std::optional<std::string> bytes = encode(text, encoding);
  if (!bytes)
    throw SocketError(SocketError::Kind::WriteFailed,
                      "dataUsingEncoding(" + std::to_string(static_cast<unsigned>(encoding)) +
                          ") failed");
  sendBytes(bytes->data(), bytes->size());
}

namespace {
// Repeats send until everything is taken, since one call may accept only part: of 100000 bytes, a
// first call taking 60000 leaves 40000 to send from offset 60000. The caller must hold a Use. On
// an exception, earlier parts may already have gone out.
void sendAll(int fd, const void* bytes, std::size_t length, int flags) {
  const char* p = static_cast<const char*>(bytes);
  std::size_t sent = 0;
  while (sent < length) {
    ssize_t n = ::send(fd, p + sent, length - sent, flags | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) {
      // A return of 0 does not set errno, so EPIPE stands in for it. A send timeout arrives here
      // as EAGAIN and also becomes WriteFailed.
      int err = n == 0 ? EPIPE : errno;
      throw SocketError(SocketError::Kind::WriteFailed, SocketError::messageForErrno(err));
    }
    sent += static_cast<std::size_t>(n);
  }
}
}  // namespace

void Socket::sendBytes(const void* bytes, std::size_t length) {
  // Tested before the Use, so an empty write succeeds even on a closed socket.
  if (length == 0) return;
  Use use(*this);
  if (!use.ok)
    throw SocketError(SocketError::Kind::WriteFailed, SocketError::messageForErrno(EBADF));
  sendAll(socketFileDescriptor_, bytes, length, 0);
}

void Socket::sendBytesMore(const void* bytes, std::size_t length) {
  if (length == 0) return;
  Use use(*this);
  if (!use.ok)
    throw SocketError(SocketError::Kind::WriteFailed, SocketError::messageForErrno(EBADF));
  // MSG_MORE lets the kernel hold back a partial segment, so the last piece of a message should go
  // through a call without the flag, such as sendBytes.
  sendAll(socketFileDescriptor_, bytes, length, MSG_MORE);
}

void Socket::sendFile(int fileDescriptor, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  Use use(*this);
  if (!use.ok)
    throw SocketError(SocketError::Kind::WriteFailed, SocketError::messageForErrno(EBADF));

  // sendfile has no MSG_NOSIGNAL: hold SIGPIPE blocked on this thread for the call and consume
  // one that the call raised, so a client that went away is a WriteFailed like any other.
  sigset_t pipeOnly, previous, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE that was already pending was not raised by this call and must be left for its own
  // receiver.
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;

  // sendfile reads from position and advances it, leaving the file's own offset alone, so one open
  // file can serve several sends.
  off_t position = static_cast<off_t>(offset);
  std::uint64_t remaining = length;
  int err = 0;
  bool endedEarly = false;
  while (remaining > 0) {
    // Caps each call at 1 GiB, so a length beyond one call's reach goes in steps: 2.5 GiB is sent
    // as 1, 1 and 0.5.
    std::size_t chunk = remaining > (1u << 30) ? (1u << 30) : static_cast<std::size_t>(remaining);
    ssize_t n = ::sendfile(socketFileDescriptor_, fileDescriptor, &position, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved at once, because the signal calls below may overwrite errno before the exception is
      // built.
      err = errno;
      break;
    }
    if (n == 0) {
      endedEarly = true;
      break;
    }
    remaining -= static_cast<std::uint64_t>(n);
  }

  if (err == EPIPE && !wasPending) {
    timespec zero{};
    // The zero timeout takes the pending signal without waiting. This must precede restoring the
    // mask, or the signal would be delivered then and by default end the process.
    sigtimedwait(&pipeOnly, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  // Thrown only after the signal mask is restored, so a failure does not leave SIGPIPE blocked on
  // the thread.
  if (err != 0) throw SocketError(SocketError::Kind::WriteFailed, SocketError::messageForErrno(err));
  if (endedEarly)
    throw SocketError(SocketError::Kind::WriteFailed, "The file ended before its announced length");
}

// ---- reading ----

bool Socket::awaitData(std::chrono::milliseconds timeout) {
  // poll knows nothing of bytes already moved into buffer_, so they are checked first.
  if (bufferStart_ < bufferEnd_) return true;
  Use use(*this);
  if (!use.ok) return true;  // closed: the read that follows ends at once
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed after each interruption so that signals do not stretch the wait. Rounding up
    // turns 0.4 ms left into 1 ms instead of giving up early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{socketFileDescriptor_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
    if (n < 0 && errno == EINTR) continue;
    // Only 0 is a time-out. A poll error also gives true, and the read that follows meets the
    // problem itself.
    return n != 0;
  }
}

void Socket::shutdownAndDiscard(std::size_t maxBytes, std::chrono::milliseconds maxWait) {
  Use use(*this);
  if (!use.ok) return;
  ::shutdown(socketFileDescriptor_, SHUT_WR);
  // Drops what is already buffered too, so a later read cannot return it.
  bufferStart_ = bufferEnd_;
  const auto end = std::chrono::steady_clock::now() + maxWait;
  std::size_t dropped = 0;
  char sink[4096];
  // The bound is tested between reads, so it can be passed by part of one sink: with 5000 allowed,
  // two full reads drop 8192 bytes.
  while (dropped < maxBytes) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{socketFileDescriptor_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // MSG_DONTWAIT keeps recv from blocking past maxWait if poll reported readiness but nothing is
    // there to read.
    ssize_t got = ::recv(socketFileDescriptor_, sink, sizeof sink, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
    dropped += static_cast<std::size_t>(got);
  }
}

bool Socket::waitForDeadline() {
  // Without a deadline recv does the waiting itself, bounded only by a timeout set through
  // setTimeouts. The caller must already hold a Use.
  if (!receiveDeadline_) return true;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*receiveDeadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = EAGAIN;
      return false;
    }
    // Waits in slices of at most a minute, so that a far deadline fits poll's argument.
    pollfd p{socketFileDescriptor_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the read that follows reports the error
  }
}

// Call only when the buffer is used up, since new bytes overwrite it from the beginning. On end of
// stream or an error the indices stay equal, so the buffer still counts as empty.
int Socket::fillBuffer() {
  if (buffer_.empty()) buffer_.resize(kReadBufferSize);
  Use use(*this);
  if (!use.ok) {
    errno = EBADF;
    return -1;
  }
  if (!waitForDeadline()) return -1;
  for (;;) {
    ssize_t n = ::recv(socketFileDescriptor_, buffer_.data(), buffer_.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return static_cast<int>(n);
    bufferStart_ = 0;
    bufferEnd_ = static_cast<std::size_t>(n);
    return static_cast<int>(n);
  }
}

int Socket::receiveByte() {
  if (bufferStart_ == bufferEnd_) {
    int n = fillBuffer();
    if (n <= 0) return n < 0 ? -1 : 0;
  }
  // The elements are unsigned, so a 0xFF byte comes back as 255 and cannot be taken for the error
  // value -1.
  return buffer_[bufferStart_++];
}

long Socket::receiveBytes(void* out, std::size_t length) {
  if (length == 0) return 0;
  if (bufferStart_ < bufferEnd_) {
    // Buffered bytes are returned on their own, without waiting to fill the rest: with 10 buffered
    // and 100 asked for, the result is 10.
    std::size_t n = std::min(length, bufferEnd_ - bufferStart_);
    std::memcpy(out, buffer_.data() + bufferStart_, n);
    bufferStart_ += n;
    return static_cast<long>(n);
  }
  Use use(*this);
  if (!use.ok) {
    errno = EBADF;
    return -1;
  }
  if (!waitForDeadline()) return -1;
  for (;;) {
    ssize_t n = ::recv(socketFileDescriptor_, out, length, 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<long>(n);
  }
}

std::string Socket::readLine() {
  std::optional<std::string> line = readLine(std::string::npos);
  // No count can exceed npos, so the bounded form never returns nullopt here and the dereference
  // is valid.
  return std::move(*line);
}

std::optional<std::string> Socket::readLine(std::size_t maxLength) {
  std::string line;
  std::size_t consumed = 0;
  for (;;) {
    if (bufferStart_ == bufferEnd_) {
      int n = fillBuffer();
      if (n < 0)
        throw SocketError(SocketError::Kind::RecvFailed, SocketError::messageForErrno(errno));
      // A stream that ends before any byte gives an empty string, the same result as a blank line.
      if (n == 0) return line;  // end of stream ends the line
    }
    while (bufferStart_ < bufferEnd_) {
      unsigned char byte = buffer_[bufferStart_++];
      if (byte == 10 || byte == 0) return line;
      // The bound is on the line's content: a carriage return right at the bound is its ending.
      if (++consumed > maxLength && !(byte == 13 && consumed - 1 == maxLength)) return std::nullopt;
      if (byte > 13) appendLatin1(line, byte);
    }
  }
}

std::string Socket::peerAddress() {
  Use use(*this);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // On a closed socket -1 makes getpeername fail with EBADF, which gives the usual
  // GetPeerNameFailed.
  int fd = use.ok ? socketFileDescriptor_ : -1;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw SocketError(SocketError::Kind::GetPeerNameFailed, SocketError::messageForErrno(errno));
  char host[NI_MAXHOST + 1] = {};
  // getnameinfo reports most failures through its return value and not errno, so clearing errno
  // keeps an unrelated older error out of the message.
  errno = 0;
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, NI_MAXHOST, nullptr, 0,
                    NI_NUMERICHOST) != 0)
    throw SocketError(SocketError::Kind::GetNameInfoFailed, SocketError::messageForErrno(errno));
  if (!foundation::text::isValidUtf8(host))
    throw SocketError(SocketError::Kind::ConvertingPeerNameFailed);
  return host;
}

}  // namespace brimvale::server
