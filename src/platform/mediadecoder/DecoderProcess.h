#pragma once
// The app's side of its media decoder: pictures and video that an ad host or a creative supplies
// are decoded only in a child process (the program in child/), never in the app's own. The child
// runs in a sandbox (DecoderSandbox.h: no network, none of the player's files, a read-only view of
// the system's libraries, nothing written; in namespaces of its own made with bubblewrap where the
// system allows, else held by Landlock) under limits the kernel enforces: its data (what decoders
// allocate), its CPU time, no file written, no core dump, no real-time priority nor one above the
// app's, no memory locked;
// a system-call filter (SystemCallFilter.h) keeps it one process whose memory those limits count;
// and, where the desktop delegates a cgroup, one of the decoders' own bounds them all together
// (DecoderCgroup.h). Its oom_score_adj is the highest, so that the kernel ends a decoder before
// anything else of the player's when memory runs out. What crosses is DecoderProtocol.h, on the
// descriptors the caller gives only.
//
// How many decoders run at once is bounded per kind; a caller waits its turn (waitForTurn; a
// clip's turns follow ClipTurns.h's rule, within the same bound), starts a decoder with the
// descriptors it needs, and ends it when done (destroying it kills what is left). A decoder that
// ends early says how (endedHow), for the caller's one line. The decoder processes of a kind, idle
// and started ahead ones included, are bounded too (DecoderLimits::processes).
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mediadecoder/DecoderTypes.h"

namespace brimvale::mediadecoder {

namespace detail {
std::string trialRun(SandboxWay way, std::string* clipsWhy);
struct DecoderEnding;  // DecoderProcess.cpp's: what its reap needs and finds
}  // namespace detail

// What start() does when one more decoder would pass its kind's bound of processes.
enum class WhenFull {
  // Ends an idle decoder of the kind (one started ahead, or one kept between an ad's pictures), or
  // waits for one to end or come idle: for a picture or clip that holds its turn.
  EndAnIdleOne,
  // Starts none, with kDecodersFull as the reason: for a decoder started ahead.
  StartNone,
};
inline constexpr const char* kDecodersFull = "cannot start the media decoder: as many of its kind run as may";

// Sets what ends one idle decoder of `kind` to make room (WhenFull::EndAnIdleOne): true when it
// ended one. The clip's spare is ended by default; the picture decoders set theirs as they first
// start one.
void endIdleDecodersWith(DecoderKind kind, std::function<bool()> endOne);

class DecoderProcess {
public:
  // Starts the decoder in its sandbox, in the mode of `kind`, with `arguments` after the mode and
  // only the descriptors given, at most 15 (its stderr goes nowhere: a decoder's words reach the app
  // only as protocol messages). Null, with the reason in `why`, when the program or the sandbox is
  // not there, or when the app's other descriptors cannot all be kept from it. Call it on a thread
  // that outlives the decoder: the sandbox is ended with the thread that started it (the kernel
  // ties --die-with-parent to that thread, not to the process).
  // `ran`, if given, is told the program it runs: the decoder's, or the tests' stand-in chosen as
  // it started. A start that would pass the kind's bound of processes does as `whenFull` says; one
  // that finds no room within kRoomWait fails with its reason.
  static std::unique_ptr<DecoderProcess> start(DecoderKind kind, const std::vector<std::string>& arguments,
                                               const std::vector<ChildFd>& fds, std::string* why = nullptr,
                                               std::string* ran = nullptr, WhenFull whenFull = WhenFull::EndAnIdleOne);
  // How long a start waits for room when no idle decoder can be ended (those at work are ending, or
  // one being made comes idle soon): a fail-safe.
  static constexpr std::chrono::seconds kRoomWait{10};

  // Kills it if it still runs; the decoders' reaper, a thread of its own, reaps it once every
  // process of its sandbox has gone (its place among its kind's processes comes back then), so that
  // the thread that drops it never waits for its sandbox to go.
  ~DecoderProcess();
  DecoderProcess(const DecoderProcess&) = delete;
  DecoderProcess& operator=(const DecoderProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Never signals another process: once it is reaped, nothing.
  void kill();
  // Waits for it to end; then how it ended, in English: "" for a clean exit, else e.g. "it used up
  // its CPU time" or "it stopped (out of memory or a fault: signal 6)". Any thread, once.
  std::string endedHow();
  // Hands it to the reaper while it runs: `then` is told how it ended (endedHow's words) on the
  // reaper's thread once it is reaped, whether or not it was dropped meanwhile, so that no caller
  // waits for its end. Once; false when the reaper has no thread and none can start.
  bool whenEnded(std::function<void(const std::string& how)> then);

private:
  friend std::string detail::trialRun(SandboxWay way, std::string* clipsWhy);
  // start() in `way`; a trial (`trialStderr` >= 0, where its stderr goes) runs the decoder itself,
  // whatever a test chose: a picture's without `arguments` in its "probe" mode.
  static std::unique_ptr<DecoderProcess> startIn(SandboxWay way, DecoderKind kind, const std::vector<std::string>& arguments,
                                                 const std::vector<ChildFd>& fds, std::string* why, std::string* ran,
                                                 WhenFull whenFull, int trialStderr);
  // Its cgroup's folder is removed once it is reaped ("" when none); it is counted among its kind's
  // processes until then.
  DecoderProcess(pid_t pid, DecoderKind kind, std::string cgroup);
  pid_t pid_;
  std::shared_ptr<detail::DecoderEnding> ending_;  // shared with the reaper once it has it
};

// A clip's video decoder: its process and the app's end of its command socket (its descriptor 0),
// which the caller closes.
struct StartedVideoDecoder {
  std::unique_ptr<DecoderProcess> process;
  int commands = -1;
};

// One video decoder is kept started ahead ("video -": sandboxed, GStreamer and its plugins loaded,
// idle, holding no turn; in the decoders' cgroup like any other), so that a clip does not wait for
// its sandbox and libraries. The first call starts it (the first clip player); each use starts the
// next, on a thread of its own (a sandbox ends with the thread that started it).
void keepVideoSpareReady();

// A decoder for one clip, to be called with the clip's turn held (ClipTurns.h): `fds` are its
// events, clip, video and audio descriptors (kVideoStartFds' order), `boxWidth` x `boxHeight` its
// first box. The spare takes them when it is alive and was started as a decoder would be now (over
// its socket, as SCM_RIGHTS), and is never handed to another clip; else a fresh one starts. Null,
// with `why`, when none starts.
std::optional<StartedVideoDecoder> startVideoDecoder(const std::vector<int>& fds, int boxWidth, int boxHeight,
                                                     std::string* why = nullptr);

// Where the decoder program is (libexec/ beside the executable, else the installed folder), or ""
// with the reason in `why`: not found, or its folder refused by the rules that judge the web-process
// extension's (someone else may write to it or to a folder above). Found and judged once per run.
std::string decoderProgram(std::string* why = nullptr);

namespace testing {
// Runs `program` instead of the decoder, in the same sandbox under the same limits, with
// `leadingArguments` before the mode and its arguments: the tests' stand-ins for a decoder taken
// over by what it decodes (the leading words say which part it plays). "" goes back to the real one.
void useStandInDecoder(const std::string& program, std::vector<std::string> leadingArguments = {});
// The folder a decoder sees as the system's choices among libraries that stand in for one another
// (/etc/alternatives, where the BLAS that libav's codecs link is chosen): a test's own, so that a
// decoder can be given another library than the machine's choice. "" goes back to the system's.
void useAlternatives(const std::string& folder);
// Whether decoders start under the system-call filter (on unless a test or benchmark says otherwise),
// so that its cost can be measured beside the same run without it.
void useSystemCallFilter(bool on);
// The ready spare video decoder's process id, once one is ready within `wait` (0 if none).
pid_t readyVideoSpare(std::chrono::milliseconds wait);
// Spare video decoders handed to clips, and started, since the process began.
std::uint64_t videoSparesUsed();
std::uint64_t videoSparesStarted();
// Whether spares are kept (on unless a test or benchmark says otherwise); off ends the ready one.
void useVideoSpares(bool on);
// The most decoder processes of `kind` there were at once since the process began (counted as
// limitsFor's processes are).
int mostDecoderProcesses(DecoderKind kind);
// Callers waiting for a turn of `kind` (waitForTurn) now.
std::size_t waitingForTurns(DecoderKind kind);
}  // namespace testing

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
