#pragma once
// The app's side of its media decoder: pictures and video that an ad host or a creative supplies
// are decoded only in a child process (the program in child/), never in the app's own. The child
// runs in a bubblewrap sandbox (no network, none of the player's files, a read-only view of the
// system's libraries) under limits the kernel enforces: its data (what decoders allocate), its CPU
// time, no core dump. What crosses is DecoderProtocol.h.
//
// How many decoders run at once is bounded per kind; a caller waits its turn (waitForTurn), starts
// a decoder with the descriptors it needs, and ends it when done (destroying it kills what is
// left). A decoder that ends early says how (endedHow), for the caller's one line.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brimvale::mediadecoder {

enum class DecoderKind {
  Image,  // one picture
  Video,  // one clip, played
  Probe,  // tries to leave its sandbox, for the tests that show it cannot
};

struct DecoderLimits {
  std::uint64_t dataBytes;   // RLIMIT_DATA: heap and every private writable mapping
  std::chrono::seconds cpu;  // RLIMIT_CPU, all its threads together
  int atOnce;                // decoders of the kind running at one time
};

// Image: 384 MiB, 30 s, 6 at once; Video: 768 MiB, 600 s, 2 at once (a probe counts as a picture).
DecoderLimits limitsFor(DecoderKind kind);

// A descriptor of the app's that the decoder gets as `childFd` (0, 1, 3, ...). The app keeps its
// own copy; start() duplicates it.
struct ChildFd {
  int childFd;
  int appFd;
};

class DecoderProcess {
public:
  // Starts the decoder in its sandbox, in the mode of `kind`, with `arguments` after the mode and
  // only the descriptors given (its stderr goes nowhere: a decoder's words reach the app only as
  // protocol messages). Null, with the reason in `why`, when the program or the sandbox is not
  // there. Any thread that outlives the decoder: the sandbox is ended with the thread that started
  // it (the kernel ties --die-with-parent to that thread, not to the process).
  static std::unique_ptr<DecoderProcess> start(DecoderKind kind, const std::vector<std::string>& arguments,
                                               const std::vector<ChildFd>& fds, std::string* why = nullptr);

  // Kills it if it still runs, and reaps it.
  ~DecoderProcess();
  DecoderProcess(const DecoderProcess&) = delete;
  DecoderProcess& operator=(const DecoderProcess&) = delete;

  pid_t pid() const { return pid_; }
  void kill();
  // Waits for it to end; then how it ended, in English: "" for a clean exit, else e.g. "it used up
  // its CPU time" or "it stopped (out of memory or a fault: signal 6)". Any thread, once.
  std::string endedHow();

private:
  explicit DecoderProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  bool reaped_ = false;
  std::string how_;
};

// Where the decoder program is (libexec/ beside the executable, else the installed folder), or ""
// with the reason in `why`: not found, or its folder refused by the rules that judge the web-process
// extension's (someone else may write to it or to a folder above).
std::string decoderProgram(std::string* why = nullptr);

// A turn to run one decoder of a kind; the next waiting caller gets it when this is destroyed.
class DecoderTurn {
public:
  explicit DecoderTurn(DecoderKind kind) : kind_(kind) {}
  ~DecoderTurn();
  DecoderTurn(const DecoderTurn&) = delete;
  DecoderTurn& operator=(const DecoderTurn&) = delete;

private:
  DecoderKind kind_;
};

// Calls `then` with a turn once fewer than limitsFor(kind).atOnce decoders of that kind hold one:
// at once (on this thread) when there is room, else later on the main queue, in the order asked.
void waitForTurn(DecoderKind kind, std::function<void(std::shared_ptr<DecoderTurn>)> then);

}  // namespace brimvale::mediadecoder
