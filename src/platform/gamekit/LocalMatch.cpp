/*
 * Connects two processes of one desktop user and carries their game data as frames. The matchmaker
 * runs rendezvous() on a search thread, where a process becomes host or guest and both sides
 * exchange greetings. The resulting descriptor is posted to the main thread, which wraps it in a
 * LocalMatch, hands that to the delegate and only then starts its reader thread. From then on the
 * match owns the descriptor, and its delegate is called on the reader thread. Cancelling works
 * through a pipe that the waits of the search watch, so the search thread can be joined before the
 * pipe is closed.
 */
#include "gamekit/LocalMatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "dispatch/Dispatch.h"
#include "dispatch/MainThread.h"
#include "foundation/Paths.h"
#include "gamekit/LocalGameServices.h"
#include "gamekit/LocalWindows.h"

namespace brimvale::gamekit {

namespace {

// These values travel on the wire, so both processes must agree on them; renumbering one breaks
// matches with a process that still uses the old numbers.
enum FrameKind : std::uint8_t { kHello = 1,
                                kData = 2,
                                kBye = 3 };
// The limit is 16 MiB (16,777,216) and counts the kind byte, so the largest payload is 16,777,215
// bytes.
constexpr std::uint32_t kMaxFrame = 16u << 20;
constexpr int kHandshakeMs = 5000;

Error communicationsError(const std::string& what) {
  return Error{kErrorDomain, kErrorCommunicationsFailure, what};
}

// Waits until `fd` is readable; false on cancel, timeout (timeoutMs >= 0) or error.
bool waitReadable(int fd, int cancelFd, int timeoutMs) {
  // With no cancel descriptor only the first entry is polled. A timeoutMs of -1 waits without end
  // and 0 just looks.
  pollfd fds[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
  const nfds_t count = cancelFd >= 0 ? 2 : 1;
  for (;;) {
    const int rc = poll(fds, count, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    // Cancel wins when both descriptors are ready. Any event on the cancel descriptor counts, a
    // hang-up included.
    if (count == 2 && fds[1].revents) return false;
    return true;
  }
}

// A stream socket may return fewer bytes than asked for, so this loops until `size` bytes are in.
// The timeout bounds each wait for more bytes, not the whole read. With neither a cancel
// descriptor nor a timeout the poll is skipped and recv itself blocks, which is how the match's
// reader uses it.
bool readFully(int fd, void* buffer, size_t size, int cancelFd, int timeoutMs) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    if (cancelFd >= 0 || timeoutMs >= 0)
      if (!waitReadable(fd, cancelFd, timeoutMs)) return false;
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed its end; a frame cut short that way is a failure too.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeFully(int fd, const std::uint8_t* p, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the process by default.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeFrame(int fd, FrameKind kind, const std::vector<std::uint8_t>& payload) {
  // Tested before the cast below, so the length always fits 32 bits.
  if (payload.size() + 1 > kMaxFrame) return false;
  // The length covers the kind byte and the payload but not itself: 3 bytes of data give length 4,
  // the header 0, 0, 0, 4, kind, and 8 bytes on the wire.
  const auto length = static_cast<std::uint32_t>(payload.size() + 1);
  std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                     static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), kind};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return writeFully(fd, frame.data(), frame.size());
}

// Reads one frame; false at the end of the connection, on a bad frame, a cancel or a timeout.
bool readFrame(int fd, FrameKind& kind, std::vector<std::uint8_t>& payload, int cancelFd, int timeoutMs) {
  std::uint8_t header[5];
  if (!readFully(fd, header, sizeof header, cancelFd, timeoutMs)) return false;
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // A length of 0 would leave no room for the kind byte. The upper limit keeps a garbled header
  // from making resize() ask for up to 4 GiB.
  if (length < 1 || length > kMaxFrame) return false;
  kind = static_cast<FrameKind>(header[4]);
  payload.resize(length - 1);
  return payload.empty() || readFully(fd, payload.data(), payload.size(), cancelFd, timeoutMs);
}

// The kernel records these credentials, so the peer does not get to state its own user. When they
// cannot be read the peer counts as a stranger.
bool samePeerUser(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == getuid();
}

// Greets the peer and reads its greeting: the peer's player, or nullopt.
std::optional<Player> handshake(int fd, const Player& me, int cancelFd) {
  // The payload is the identifier, a NUL and the alias: "p1" and "Ann" make 6 bytes. Both sides
  // send before they read, so neither waits for the other to begin. An absent alias arrives as an
  // empty one.
  std::vector<std::uint8_t> hello(me.playerID.begin(), me.playerID.end());
  hello.push_back(0);
  const std::string alias = me.alias.value_or("");
  hello.insert(hello.end(), alias.begin(), alias.end());
  if (!writeFrame(fd, kHello, hello)) return std::nullopt;
  FrameKind kind{};
  std::vector<std::uint8_t> payload;
  if (!readFrame(fd, kind, payload, cancelFd, kHandshakeMs) || kind != kHello) return std::nullopt;
  const auto nul = std::find(payload.begin(), payload.end(), std::uint8_t{0});
  // A greeting without a NUL, or with nothing before it, names no player and is refused.
  if (nul == payload.end() || nul == payload.begin()) return std::nullopt;
  return Player{std::string(payload.begin(), nul), std::string(nul + 1, payload.end())};
}

// The structure starts zeroed and at most size - 1 bytes are copied, so the path stays
// NUL-terminated. A longer path would be cut short, which is why rendezvous() checks the length
// first.
sockaddr_un unixAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// ---- The match ----

class LocalMatch final : public Match, public std::enable_shared_from_this<LocalMatch> {
public:
  // Takes ownership of `fd`; the destructor closes it.
  LocalMatch(int fd, Player peer) : fd_(fd), peer_(std::move(peer)) {}

  // Shutting the socket down first wakes a reader blocked in recv, so the join can finish. When
  // the reader itself dropped the last reference it cannot join itself and is detached instead.
  // The descriptor is closed last, so that its number is not reused while another thread may still
  // read it.
  ~LocalMatch() override {
    closeConnection(false);
    if (reader_.joinable()) {
      if (reader_.get_id() == std::this_thread::get_id())
        reader_.detach();
      else
        reader_.join();
    }
    ::close(fd_);
  }

  // Call once, on a match already held by a shared_ptr, since shared_from_this() needs one. The
  // thread holds only a weak reference plus copies of the descriptor and the peer's identifier, so
  // a running reader does not keep the match alive.
  void start() {
    std::weak_ptr<LocalMatch> weak = shared_from_this();
    reader_ = std::thread([weak, fd = fd_, peerID = peer_.playerID] {
      for (;;) {
        // The match may have ended with the last reference, dropped on this very thread: its
        // descriptor is closed then and must not be read again.
        if (weak.expired()) return;
        FrameKind kind{};
        std::vector<std::uint8_t> payload;
        const bool ok = readFrame(fd, kind, payload, -1, -1);
        // The strong reference lasts for one pass of the loop, which keeps the match alive during
        // the delegate call.
        auto self = weak.lock();
        if (!self) return;
        if (ok && kind == kData) {
          if (auto d = self->delegate()) d->matchDidReceiveData(self, payload, peerID);
          continue;
        }
        if (ok && kind != kBye) continue;  // unknown frames are skipped
        // The peer left (goodbye or end of the connection).
        if (!self->closed_.exchange(true)) {
          ::shutdown(fd, SHUT_RDWR);
          if (auto d = self->delegate()) d->matchPlayerDidChangeState(self, peerID, PlayerConnectionState::Disconnected);
        }
        return;
      }
    });
  }

  std::vector<Player> players() const override { return {peer_}; }
  // A match is created only once the other player has been greeted, so nobody is still awaited.
  std::int64_t expectedPlayerCount() const override { return 0; }

  void setDelegate(std::weak_ptr<MatchDelegate> delegate) override {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
  }

  // Returns a strong reference and releases the lock, so delegate methods run without it and may
  // call setDelegate() themselves.
  std::shared_ptr<MatchDelegate> delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
  }

  // The mode is ignored because a stream socket delivers everything in order anyway.
  OptError sendDataToAllPlayers(const std::vector<std::uint8_t>& data, MatchSendDataMode) override {
    if (closed_) return communicationsError("The match is disconnected.");
    // Checked here so that a false from writeFrame() below can only mean a failed send.
    if (data.size() + 1 > kMaxFrame) return Error{kErrorDomain, kErrorInvalidParameter, "The data is too large."};
    // A frame may take several sends; without this lock, frames from two threads could mix and the
    // peer would lose track of the frame borders.
    std::lock_guard lock(writeMutex_);
    if (!writeFrame(fd_, kData, data)) return communicationsError("The data could not be sent to the other player.");
    return std::nullopt;
  }

  void disconnect() override { closeConnection(true); }

private:
  void closeConnection(bool sayGoodbye) {
    // Whoever sets closed_ first ends the match. After a local disconnect() the reader finds it
    // set and reports nothing, and a peer that leaves is reported once at most.
    if (closed_.exchange(true)) return;
    if (sayGoodbye) {
      // Waits for a frame being sent, so the goodbye never lands in the middle of it.
      std::lock_guard lock(writeMutex_);
      writeFrame(fd_, kBye, {});
    }
    ::shutdown(fd_, SHUT_RDWR);
  }

  const int fd_;
  const Player peer_;
  mutable std::mutex mutex_;
  std::mutex writeMutex_;
  std::weak_ptr<MatchDelegate> delegate_;
  std::atomic<bool> closed_{false};
  std::thread reader_;
};

// ---- The matchmaker ----

class LocalMatchmakerViewController final : public MatchmakerViewController,
                                            public std::enable_shared_from_this<LocalMatchmakerViewController> {
public:
  LocalMatchmakerViewController(std::shared_ptr<LocalGameServices> services, MatchRequest request)
      : services_(std::move(services)), request_(request) {
    // Writing to cancel_[1] makes cancel_[0] readable, which wakes the search. Both stay -1 when
    // there is no pipe, and startSearch() then refuses to run.
    if (pipe2(cancel_, O_CLOEXEC) != 0) cancel_[0] = cancel_[1] = -1;
  }

  ~LocalMatchmakerViewController() override {
    // Joins the search thread before its cancel descriptor is closed.
    stopSearch();
    if (cancel_[0] >= 0) ::close(cancel_[0]);
    if (cancel_[1] >= 0) ::close(cancel_[1]);
  }

  void present(bool, std::function<void()> completion) override {
    auto self = shared_from_this();
    auto show = [self, completion = std::move(completion)] {
      // Already on screen: a second call leaves the window and the search alone and does not run
      // its completion.
      if (self->self_) return;
      self->self_ = self;
      self->showWindow();
      self->startSearch();
      if (completion) completion();
    };
    dispatch::runOnMain(std::move(show));
  }

  void dismiss(bool, std::function<void()> completion) override {
    auto self = shared_from_this();
    // Joining the search here does not deadlock, because the search thread only posts its result
    // to the main thread and never waits for it. self_ is dropped last; the captured `self` keeps
    // the object alive until the block is done.
    auto hide = [self, completion = std::move(completion)] {
      if (self->window_) gtk_widget_destroy(self->window_);
      self->window_ = nullptr;
      self->stopSearch();
      if (completion) completion();
      self->self_.reset();
    };
    dispatch::runOnMain(std::move(hide));
  }

private:
  // The player cancelled (button or window close); `data` is the weak pointer given to GTK.
  static void cancelledBy(gpointer data) {
    auto* weak = static_cast<std::weak_ptr<LocalMatchmakerViewController>*>(data);
    if (auto vc = weak->lock()) {
      if (auto d = vc->matchmakerDelegate())
        d->matchmakerViewControllerWasCancelled(vc);
      else
        vc->dismiss(true, {});
    }
  }

  void showWindow() {
    // Without a window the search still runs; only the delegate or dismiss() can then end it
    // early.
    if (!canShowWindows()) return;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_set_data(G_OBJECT(window_), "brimvale-game-services-window", GINT_TO_POINTER(1));
    gtk_window_set_title(GTK_WINDOW(window_), "Find a Match");
    gtk_window_set_default_size(GTK_WINDOW(window_), 320, 140);
    if (GtkWindow* parent = activeApplicationWindow()) {
      gtk_window_set_transient_for(GTK_WINDOW(window_), parent);
      gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER_ON_PARENT);
    }
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_container_set_border_width(GTK_CONTAINER(box), 16);
    GtkWidget* spinner = gtk_spinner_new();
    gtk_spinner_start(GTK_SPINNER(spinner));
    gtk_box_pack_start(GTK_BOX(box), spinner, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), gtk_label_new("Waiting for another player on this computer…"), FALSE, FALSE, 0);
    GtkWidget* cancel = gtk_button_new_with_label("Cancel");
    gtk_widget_set_halign(cancel, GTK_ALIGN_END);
    gtk_box_pack_end(GTK_BOX(box), cancel, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    // GTK calls this when a handler goes away with its widget. Each handler has its own
    // heap-allocated weak pointer, so each is freed once.
    auto freeWeak = +[](gpointer data, GClosure*) {
      delete static_cast<std::weak_ptr<LocalMatchmakerViewController>*>(data);
    };
    g_signal_connect_data(cancel, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) { cancelledBy(data); }),
                          new std::weak_ptr<LocalMatchmakerViewController>(shared_from_this()), freeWeak,
                          GConnectFlags(0));
    g_signal_connect_data(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                            cancelledBy(data);
                            // TRUE stops GTK from destroying the window itself; dismiss() does
                            // that and clears window_ with it.
                            return TRUE;
                          }),
                          new std::weak_ptr<LocalMatchmakerViewController>(shared_from_this()), freeWeak,
                          GConnectFlags(0));
    gtk_widget_show_all(window_);
  }

  void startSearch() {
    // The range must contain 2: a request for 2 to 4 players is served with a match of two, one
    // for 3 to 4 is refused.
    if (request_.minPlayers > 2 || request_.maxPlayers < 2 || request_.minPlayers > request_.maxPlayers) {
      fail(Error{kErrorDomain, kErrorInvalidParameter, "Only matches of two players can be made on this computer."});
      return;
    }
    // A search without the pipe could not be interrupted, and stopSearch() would hang in its join.
    if (cancel_[0] < 0) {
      fail(communicationsError("The matchmaker could not start."));
      return;
    }
    std::weak_ptr<LocalMatchmakerViewController> weak = shared_from_this();
    const auto& options = services_->options();
    const std::filesystem::path path = rendezvousPath(options.rendezvousFolder, options.gameIdentifier);
    const Player me{services_->playerID().value_or(""), services_->alias()};
    const int cancelFd = cancel_[0];
    // Everything the thread needs is copied in, so it does not touch the controller. cancelFd
    // stays open long enough because the destructor joins first.
    search_ = std::thread([weak, path, me, cancelFd] {
      std::string problem;
      auto found = rendezvous(path, me, cancelFd, problem);
      dispatch::main().async([weak, found, problem] {
        auto self = weak.lock();
        // Dismissed before the result arrived: no match will own the descriptor, so it is closed
        // here.
        if (!self || !self->self_) {
          if (found) ::close(found->first);
          return;
        }
        if (!found) {
          // An empty problem means the search was cancelled, which is not reported as a failure.
          if (!problem.empty()) self->fail(communicationsError(problem));
          return;
        }
        auto match = std::make_shared<LocalMatch>(found->first, found->second);
        self->services_->rememberPlayer(found->second);
        if (auto d = self->matchmakerDelegate())
          d->matchmakerViewControllerDidFindMatch(self, match);
        else
          match->disconnect();
        // Reading starts after the delegate has received the match, giving it the chance to set
        // the match's delegate before any data or disconnect is reported.
        match->start();
      });
    });
  }

  void stopSearch() {
    // False when no search was started or it was already joined, so dismiss() followed by the
    // destructor is harmless.
    if (!search_.joinable()) return;
    if (cancel_[1] >= 0) {
      // The byte is never read back, so the pipe stays readable and one write ends every later
      // wait of the search as well.
      const char byte = 1;
      [[maybe_unused]] ssize_t n = ::write(cancel_[1], &byte, 1);
    }
    search_.join();
  }

  void fail(const Error& error) {
    if (auto d = matchmakerDelegate())
      d->matchmakerViewControllerDidFailWithError(shared_from_this(), error);
    else
      dismiss(true, {});
  }

  // Finds the other player: the connection and the peer, or nullopt (cancelled or failed, with
  // `problem` set on failure).
  static std::optional<std::pair<int, Player>> rendezvous(const std::filesystem::path& path, const Player& me,
                                                          int cancelFd, std::string& problem) {
    if (!foundation::paths::ensureDirectory(path.parent_path())) {
      problem = "The matchmaking folder " + path.parent_path().string() + " cannot be created.";
      return std::nullopt;
    }
    // One byte is needed for the closing NUL. On Linux sun_path holds 108 bytes, so 107 fit and
    // 108 are refused.
    if (path.native().size() >= sizeof(sockaddr_un::sun_path)) {
      problem = "The matchmaking socket path is too long.";
      return std::nullopt;
    }
    const sockaddr_un address = unixAddress(path);
    // The lock has a file of its own because the socket file is removed and recreated. The kernel
    // releases the lock when its holder ends, so a crash does not block later searches.
    const std::string lockPath = path.string() + ".lock";
    for (;;) {
      if (waitReadable(cancelFd, -1, 0)) return std::nullopt;
      // Decide host or guest under a lock, so that two newcomers never both replace a stale socket.
      const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (lockFd < 0 || flock(lockFd, LOCK_EX) != 0) {
        if (lockFd >= 0) ::close(lockFd);
        problem = "The matchmaking lock cannot be taken.";
        return std::nullopt;
      }
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool guest = false;
      bool host = false;
      // Connecting succeeds as soon as the host listens, even before it accepts, so a guest still
      // has to pass the greeting below.
      if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        guest = true;
      } else if (fd >= 0 && errno != ECONNREFUSED && errno != ENOENT) {
        ::close(fd);  // a busy host: look again shortly
        fd = -1;
        // Released before the pause so that other newcomers can take their turn meanwhile.
        flock(lockFd, LOCK_UN);
        ::close(lockFd);
        if (waitReadable(cancelFd, -1, 100)) return std::nullopt;
        continue;
      } else if (fd >= 0) {
        ::close(fd);
        ::unlink(path.c_str());  // nobody listens there: a socket left by a process that ended
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Binding and listening both happen under the lock. A newcomer that connected between the
        // two would be refused, take the socket for a stale one and remove it.
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd, 4) == 0)
          host = true;
      }
      flock(lockFd, LOCK_UN);
      ::close(lockFd);
      if (!guest && !host) {
        if (fd >= 0) ::close(fd);
        problem = std::string("The matchmaking socket cannot be opened: ") + std::strerror(errno);
        return std::nullopt;
      }
      if (guest) {
        if (samePeerUser(fd))
          if (auto peer = handshake(fd, me, cancelFd)) return std::make_pair(fd, *peer);
        ::close(fd);
        if (waitReadable(cancelFd, -1, 100)) return std::nullopt;  // the host was taken; look again
        continue;
      }
      // Host: wait for a guest of the same user.
      for (;;) {
        // There is no time limit here: a host waits until a guest arrives or the search is
        // cancelled.
        if (!waitReadable(fd, cancelFd, -1)) {
          ::close(fd);
          ::unlink(path.c_str());
          return std::nullopt;
        }
        const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        if (samePeerUser(conn)) {
          // A failed greeting costs only that connection, and the host goes on waiting. A cancel
          // during the greeting also ends up here and is noticed by the next wait.
          if (auto peer = handshake(conn, me, cancelFd)) {
            ::close(fd);
            ::unlink(path.c_str());
            return std::make_pair(conn, *peer);
          }
        }
        ::close(conn);
      }
    }
  }

  std::shared_ptr<LocalGameServices> services_;
  MatchRequest request_;
  std::shared_ptr<LocalMatchmakerViewController> self_;  // kept alive while on screen
  GtkWidget* window_ = nullptr;
  int cancel_[2] = {-1, -1};
  std::thread search_;
};

}  // namespace

// Dropping the other characters, '/' among them, keeps the name a single file inside `folder`:
// "com.example/game 2" becomes "match-com.examplegame2.sock". Both processes must pass the same
// folder and identifier to meet.
std::filesystem::path rendezvousPath(const std::filesystem::path& folder, const std::string& gameIdentifier) {
  std::string name;
  for (char c : gameIdentifier)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') name += c;
  if (name.empty()) name = "game";
  return folder / ("match-" + name + ".sock");
}

std::shared_ptr<MatchmakerViewController> makeLocalMatchmaker(std::shared_ptr<LocalGameServices> services,
                                                              const MatchRequest& request,
                                                              const std::optional<Invite>& invite) {
  // Invitations are not served here; the caller gets null and must expect it.
  if (invite) return nullptr;
  return std::make_shared<LocalMatchmakerViewController>(std::move(services), request);
}

}  // namespace brimvale::gamekit
