#pragma once
// One BSD stream socket: the server's listening socket and each accepted client connection.
//
// Every failing system call becomes a SocketError carrying the system's text for errno. Reads are
// buffered inside the object (receiveByte/readLine consume from the buffer); what a caller sees is
// the same as reading one byte per call. A Socket is shared by reference (std::shared_ptr) and is
// used by one thread at a time, except closeSocket, which may come from any thread: it wakes a
// thread blocked in accept/recv/send on the socket and the descriptor is closed exactly once, when
// no call on it is still running, so a recycled descriptor number is never touched by mistake.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::server {

// The one error type of the server: a domain (the type's qualified name), a numeric code (the
// case's position) and a message (may be empty).
class ServerError : public std::runtime_error {
public:
  ServerError(std::string domain, int code, std::string caseName, std::string message);
  const std::string& domain() const { return domain_; }
  int code() const { return code_; }
  const std::string& caseName() const { return caseName_; }
  const std::string& message() const { return message_; }

private:
  std::string domain_;
  int code_;
  std::string caseName_;
  std::string message_;
};

class SocketError : public ServerError {
public:
  enum class Kind {
    SocketCreationFailed = 0,
    SocketSettingReUseAddrFailed = 1,
    BindFailed = 2,
    ListenFailed = 3,
    WriteFailed = 4,
    GetPeerNameFailed = 5,
    ConvertingPeerNameFailed = 6,  // no message
    GetNameInfoFailed = 7,
    AcceptFailed = 8,
    RecvFailed = 9,
  };
  static constexpr const char* kDomain = "brimvale::server::SocketError";

  explicit SocketError(Kind kind, std::string message = {});
  Kind kind() const { return kind_; }

  // The message for a failed system call: strerror(err) when it is valid UTF-8, else
  // "Error: " followed by err in decimal.
  static std::string messageForErrno(int err);

private:
  Kind kind_;
};

// Text encodings of sendString, with their fixed numbers (UTF-8 is 4).
enum class StringEncoding : unsigned { ASCII = 1,
                                       UTF8 = 4,
                                       ISOLatin1 = 5 };

class Socket {
public:
  // Opens an IPv4 stream socket listening on 127.0.0.1:port with SO_REUSEADDR.
  static std::shared_ptr<Socket> openListeningSocket(std::uint16_t port = 8080,
                                                     std::int32_t maxPendingConnection = 128);

  // Wraps a descriptor; no system call. -1 stands for a socket that was never opened.
  explicit Socket(std::int32_t descriptor);
  // Releasing the last reference closes nothing; only closeSocket closes.
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  std::int32_t socketFileDescriptor() const { return socketFileDescriptor_; }
  std::intptr_t hashValue() const { return socketFileDescriptor_; }
  // Equal when the descriptors are equal.
  friend bool operator==(const Socket& a, const Socket& b) {
    return a.socketFileDescriptor_ == b.socketFileDescriptor_;
  }

  // shutdown(SHUT_RDWR) then close. Only the first call on an object does anything; the
  // descriptor value stays readable afterwards.
  void closeSocket();
  bool isClosed() const;

  // Blocks until a client connects. Throws AcceptFailed.
  std::shared_ptr<Socket> acceptClient();

  // Encodes the text (given as UTF-8) and writes it; WriteFailed with the message
  // "dataUsingEncoding(N) failed" when it cannot be encoded, nothing written then.
  void sendString(std::string_view text);  // UTF-8 form
  void sendString(std::string_view text, StringEncoding encoding);
  // Writes the whole buffer; WriteFailed when a write returns 0 or less.
  void sendBytes(const void* bytes, std::size_t length);
  void sendBytes(std::string_view bytes) { sendBytes(bytes.data(), bytes.size()); }
  // Like sendBytes, with more data announced to follow (the kernel may hold a partial packet).
  void sendBytesMore(const void* bytes, std::size_t length);
  // Sends `length` bytes of the open file `fileDescriptor` from `offset`; WriteFailed on an error
  // or when the file ends early.
  void sendFile(int fileDescriptor, std::uint64_t offset, std::uint64_t length);

  // The next byte (0-255), 0 at end of stream, -1 on an error (a receive timeout included).
  int receiveByte();
  // Up to `length` bytes into `out`: the count, 0 at end of stream, -1 on an error.
  long receiveBytes(void* out, std::size_t length);
  // One line: bytes above 13 are kept, each as the ISO 8859-1 character of that value (returned
  // in UTF-8); line feed, end of stream or a 0 byte ends the line; bytes 1-9, 11, 12, 13 are
  // dropped. Throws RecvFailed on an error.
  std::string readLine();
  // The same with a bound: nullopt when more than `maxLength` bytes arrive before the line ends.
  std::optional<std::string> readLine(std::size_t maxLength);

  // The numeric text of the peer's address ("127.0.0.1").
  std::string peerAddress();

  // Receive and send timeouts (SO_RCVTIMEO / SO_SNDTIMEO); 0 means none. Returns false when the
  // system refuses.
  bool setTimeouts(int receiveMilliseconds, int sendMilliseconds);

  // Waits until a read would not block (bytes buffered or arrived, the stream ended, the socket
  // closed) or `timeout` passes: false on time-out.
  bool awaitData(std::chrono::milliseconds timeout);
  // Once `deadline` has passed, every read that would wait fails as a receive time-out does
  // (-1 with errno EAGAIN; readLine throws RecvFailed), however the bytes trickle in before it.
  // nullopt lifts it.
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  // Ends the sending side (the peer reads to the end of what was sent), then reads and drops what
  // the peer still sends, up to `maxBytes` or `maxWait`, so that closing afterwards does not reset
  // the connection under an answer the peer has not read yet. Allocates nothing.
  void shutdownAndDiscard(std::size_t maxBytes, std::chrono::milliseconds maxWait);
  void setReceiveDeadline(Deadline deadline) { receiveDeadline_ = deadline; }

private:
  struct Use;
  bool beginUse();
  void endUse();
  int fillBuffer();
  // With a receive deadline: waits for bytes until it; false (errno EAGAIN) when it passes first.
  bool waitForDeadline();

  const std::int32_t socketFileDescriptor_;
  mutable std::mutex mutex_;
  int users_ = 0;
  bool closeRequested_ = false;
  bool descriptorClosed_ = false;

  std::vector<unsigned char> buffer_;
  std::size_t bufferStart_ = 0;
  std::size_t bufferEnd_ = 0;
  Deadline receiveDeadline_;
};

// Hash and equality through the descriptor, for containers of shared sockets.
struct SocketHash {
  std::size_t operator()(const std::shared_ptr<Socket>& s) const {
    return std::hash<std::intptr_t>()(s ? s->hashValue() : -1);
  }
};

}  // namespace brimvale::server
