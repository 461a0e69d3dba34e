#pragma once
// How a decoder's sandbox is made, one way at a time, apart from a decoder process's life
// (DecoderProcess.h). Which way this run's decoders get is found once, by a trial run of each in
// order:
//   Namespaces  the app's child makes a user and pid namespace of its own (a pid namespace alone
//               as root), and bubblewrap makes the rest inside it (SandboxBubblewrap.cpp): a
//               mount namespace with the system's programs and libraries only, an empty network
//               of its own, no namespace to be made inside;
//   Landlock    where the system refuses user namespaces (or lets one be made but not mapped, as
//               AppArmor's restriction does for a program without a profile of its own): no
//               namespace at all. The app's child runs the decoder itself under no_new_privs, the
//               same system-call filter with a few more refusals (no socket but a connected pair),
//               a second filter that lets it signal itself only, and Landlock's rules
//               (SandboxLandlock.cpp): it may read its program, its libraries and plugins and
//               what the system's alternatives point at, write nothing, reach no TCP port (where
//               the kernel's Landlock knows the network) and no abstract socket nor other process
//               (where it knows scopes). As root it runs as an account with no rights.
// Where neither can be made no decoder starts, and the one line says why and what would help.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mediadecoder/DecoderProcess.h"

struct sock_filter;

namespace brimvale::mediadecoder {

struct DecoderSandboxFacts {
  SandboxWay way = SandboxWay::None;
  int landlockAbi = 0;        // the kernel's Landlock ABI (0: none)
  std::string namespacesWhy;  // why the namespaces' way was not taken ("" when it was)
  std::string landlockWhy;    // why Landlock's was not, when it was tried and failed
  std::string line;           // the one line the app says of it
};

// The way this run's decoders are sandboxed: found by the first caller, which runs a trial of
// each way in order (a decoder started and ended: call it where a decoder may start, never on the
// main thread), and says its line on the console; the others wait for it.
const DecoderSandboxFacts& decoderSandbox();
// Starts finding it on a thread of its own, once, so that a decoder started on the main thread (a
// clip's) finds it known: called as the first picture or clip asks for its turn, well before its
// bytes are there. Where no thread can start, the first decoder's start finds it.
void startFindingDecoderSandbox();
// Told once, on the thread that found it, which way the decoders have (the app traces it). Set
// before the first decoder starts.
void setDecoderSandboxObserver(std::function<void(const DecoderSandboxFacts&)> observer);

namespace detail {

// What a trial of `way` found: "" when a decoder started and ended cleanly in it, else why not in
// words a player understands (DecoderProcess.cpp: a trial is a decoder's start).
std::string trialRun(SandboxWay way);

// The way decoders start in now: a test's choice, else decoderSandbox()'s.
SandboxWay sandboxWayNow();
// Whether a test has the namespaces' maps refused (testing::refuseNamespaceMaps).
bool namespaceMapsRefused();

// Why a namespace could not be made or mapped, from the failing step's errno.
std::string namespacesRefusedBecause(bool mapping, int error);
// What a trial's program said on its stderr, as one short line safe for the console.
std::string saidInOneLine(const std::string& said);
// Bubblewrap's own words when it could not make the sandbox, turned into a cause.
std::string bubblewrapFailedBecause(const std::string& said);

// The decoder's environment, whichever way it runs: NAME=VALUE entries.
std::vector<std::string> decoderEnvironment(DecoderKind kind, int tasks, std::uint64_t addressBytes, int lifelineFd);

// A program that goes into the sandbox: by its path, or (`fd` >= 0) as a copy of the file open there
// (a sandbox made as nobody may not reach a program in a folder only root may enter).
struct ProgramFile {
  std::string path;
  int fd = -1;
};
// Where the decoder program and a test's stand-in are inside bubblewrap's sandbox.
inline constexpr const char* kInsideProgram = "/decoder/brimvale-media-decoder";
inline constexpr const char* kInsideStandIn = "/decoder/stand-in";
inline constexpr const char* kBubblewrap = "/usr/bin/bwrap";
// The system's choice among libraries that can stand in for one another (the BLAS among them).
inline constexpr const char* kAlternatives = "/etc/alternatives";

// Bubblewrap's command for a decoder: its sandbox, then the program with `programArguments`.
// With `filterFd` >= 0, bubblewrap loads the system-call filter from it.
std::vector<std::string> bubblewrapCommand(const ProgramFile& program, const ProgramFile& standIn,
                                           const std::string& alternatives, const std::vector<std::string>& environment,
                                           const std::vector<std::string>& programArguments, int filterFd);

// The kernel's Landlock ABI, 0 where it has none (or it is off).
int landlockAbi();
// A Landlock ruleset for a decoder that runs `program` (and `standIn`, if any): read and run
// beneath /usr (and /lib* where they are folders of their own), read the loader's cache, the
// programs and what `alternatives`' links point at outside /usr; nothing else, no TCP (ABI 4), no
// abstract socket nor signal out of it (ABI 6). Its descriptor (close-on-exec), or -1 with `why`.
int makeLandlockRuleset(const std::string& program, const std::string& standIn, const std::string& alternatives,
                        std::string* why);
// The same, made once per run for each set of programs and kept open: the caller does not close it.
int landlockRulesetFor(const std::string& program, const std::string& standIn, const std::string& alternatives,
                       std::string* why);
// The Landlock way's second filter, for process `pid`: it may signal only itself (kill, tgkill
// and the queued kinds name it or fail; tkill and pidfds fail). Written into `out` (room for
// kSignalFilterLength); the count written. Only stores: the spawned child calls it on its stack.
inline constexpr unsigned kSignalFilterLength = 24;
unsigned writeSignalFilter(pid_t pid, sock_filter* out);

}  // namespace detail

namespace testing {
// The way decoders are sandboxed from now on, whatever the trials found (tests of a way as root);
// SandboxWay::None goes back to the trials' answer.
void useSandboxWay(SandboxWay way);
// The spawned child's maps of its user namespace are refused as AppArmor's restriction refuses
// them (EPERM), so that the trials fall to Landlock: set before the first decoder starts.
void refuseNamespaceMaps(bool refuse);
}  // namespace testing

}  // namespace brimvale::mediadecoder
