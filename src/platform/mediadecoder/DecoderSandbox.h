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
//               namespace at all. The app's child runs the decoder itself under no_new_privs, a
//               system-call filter that lists what a decoder does to itself and refuses the rest
//               (SystemCallFilter.h; the app's warden answers what it does not list, and bounds its
//               threads: DecoderWarden.h), a second filter that lets it signal itself only, and
//               Landlock's rules
//               (SandboxLandlock.cpp): it may read its program, its libraries and plugins and
//               what the system's alternatives point at, write nothing, reach no TCP port (where
//               the kernel's Landlock knows the network) and no abstract socket nor other process
//               (where it knows scopes). As root it runs as an account with no rights.
// Where neither can be made no decoder starts, and the one line says why and what would help.
// A trial that fails for a cause that may pass (no tasks, descriptors or memory for a moment, or a
// machine too loaded to end it in time) is tried again before a weaker way is taken; a run that
// found none finds it again at the first ask after a minute.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mediadecoder/DecoderTypes.h"

struct sock_filter;

namespace brimvale::mediadecoder {

struct DecoderSandboxFacts {
  SandboxWay way = SandboxWay::None;
  int landlockAbi = 0;        // the kernel's Landlock ABI (0: none)
  std::string namespacesWhy;  // why the namespaces' way was not taken ("" when it was)
  std::string landlockWhy;    // why Landlock's was not, when it was tried and failed
  // What would give them the way not taken ("" where nothing the player can change would).
  std::string namespacesRemedy, landlockRemedy;
  // The namespaces' way without bubblewrap's --disable-userns (older than 0.8): their filter alone
  // keeps a decoder from making a namespace.
  bool withoutDisableUserns = false;
  // What this machine lacks that a clip's decoder loads (a plugin file, or a library one links),
  // with the package that gives it: pictures decode in the way, and each clip fails with this.
  std::string clipsWhy;
  std::string line;  // the one line the app says of it
};

// The way this run's decoders are sandboxed: found by the first caller, which runs a trial of
// each way in order (a decoder started, a picture and a short clip decoded and ended: call it
// where a decoder may start, never on the main thread), and says its line on the console; the
// others wait for it. A None answer is found again by the first caller a minute after it (on the
// main thread, by a thread it starts, the answer it had being returned meanwhile).
const DecoderSandboxFacts& decoderSandbox();
// The answer, if one was found; never waits.
const DecoderSandboxFacts* decoderSandboxIfKnown();
// Starts finding it on a thread of its own, once, so that a decoder started on the main thread (a
// clip's) finds it known: called as the ads start, and as the first picture or clip asks for its
// turn. Where no thread can start, the first decoder's start finds it.
void startFindingDecoderSandbox();
// Calls `then` on the main queue once the way is known (at once, on this thread, when it is): for a
// decoder started on the main thread, which never waits for the trials there.
void whenDecoderSandboxKnown(std::function<void()> then);
// Why a start on the main thread before the way is known fails (DecoderProcess::start).
inline constexpr const char* kSandboxNotYetKnown = "cannot start the media decoder: its sandbox is still being found";
// Told once, on the thread that found it, which way the decoders have (the app traces it). Set
// before the first decoder starts.
void setDecoderSandboxObserver(std::function<void(const DecoderSandboxFacts&)> observer);

namespace detail {

// Whether this process's exit has begun, when no decoder starts (DecoderProcess.cpp): what a trial
// found then is no answer to say.
bool appEnding();
// Whether a trial's failure `why` has a cause that may pass: the system short of tasks,
// descriptors or memory for a moment, or a trial that did not end in time.
bool mayPass(const std::string& why);
// The phrase a trial that did not end in time says.
inline constexpr const char* kTrialTooSlow = "its trial did not end within";

// The sandbox the app itself was started in, whose own system-call filter refuses before the
// host's settings are asked: told by /.flatpak-info, Snap's SNAP_NAME, /run/.containerenv or
// /.dockerenv.
enum class Confinement {
  None,
  Flatpak,
  Snap,
  Container,
};
// What the system says of user namespaces and Landlock, read from /proc and /sys (-1: not there).
struct SystemSettings {
  bool root = false;
  int maxUserNamespaces = -1;  // user.max_user_namespaces
  int unprivilegedClone = -1;  // kernel.unprivileged_userns_clone (Debian's kernels)
  int apparmorRestricts = -1;  // kernel.apparmor_restrict_unprivileged_userns
  bool filtered = false;       // the app runs under a system-call filter of its own
  Confinement confinement = Confinement::None;
  // 1: the kernel's security modules list Landlock; 0: they do not, or the kernel is older than
  // 5.13; -1: not known (no /sys/kernel/security in a container).
  int kernelHasLandlock = -1;
  int landlockError = 0;  // landlock_create_ruleset's errno when it has no ABI to give
};
SystemSettings systemSettings();
// What would give the decoders the way that `why` (a trial's failure) kept from them, "" if unknown.
std::string remedyFor(const std::string& why);
// Why Landlock cannot be used, as `settings` tell it.
std::string landlockMissingBecause(const SystemSettings& settings);
// The line said of `facts` (their way, whys and remedies).
std::string sandboxLine(const DecoderSandboxFacts& facts);

// The way decoders start in now: a test's choice, else decoderSandbox()'s. Given `known`, it never
// waits, and says whether the way is known yet.
SandboxWay sandboxWayNow(bool* known = nullptr);
// A test's error for this trial's start (testing::failNextTrials), 0 for none.
int trialFailureForTesting();
// Whether a test has the namespaces' maps refused (testing::refuseNamespaceMaps).
bool namespaceMapsRefused();
// The elements a test has the trial's clip decoder go without (testing::trialClipWithout).
std::vector<std::string> trialClipWithoutForTesting();
// The plugin files a test has the clip decoders and the machine's look go without
// (testing::hidePluginFiles).
std::vector<std::string> hiddenPluginFilesForTesting();

// Why a namespace could not be made or mapped, from the failing step's errno and what the system
// says of user namespaces.
std::string namespacesRefusedBecause(bool mapping, int error, const SystemSettings& settings = systemSettings());
// What a trial's program said on its stderr, as one short line safe for the console.
std::string saidInOneLine(const std::string& said);
// Bubblewrap's own words when it could not make the sandbox, turned into a cause.
std::string bubblewrapFailedBecause(const std::string& said, const SystemSettings& settings = systemSettings());
// Why the namespaces' way cannot be had where bubblewrap is not installed.
std::string bubblewrapMissing();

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
// Whether this run's bubblewrap knows --disable-userns (0.8 and later): asked once, by its --version.
bool bubblewrapDisablesUserns();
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
// The next `count` trials fail at their start with `error`, as a spawn short of tasks or memory would.
void failNextTrials(int count, int error);
// The way is found again by the next caller, and its line said again.
void findDecoderSandboxAgain();
// While held, the way's finding waits before its trials (as on a slow machine): a test sees what
// is asked of a way not yet known.
void holdFinding(bool hold);
// Callers of whenDecoderSandboxKnown waiting for the way now.
std::size_t waitingForDecoderSandbox();
// How long a None answer stands before it is found again (a minute; 0 s goes back to that).
void useRefindAfter(std::chrono::milliseconds after);
// The trials' clip decoders run as on a machine whose plugins lack `elements` ("video --without"),
// so that a way lets them start but not decode a clip; {} goes back to the usual.
void trialClipWithout(std::vector<std::string> elements);
// The clip decoders, and the app's look at what the machine has, take these plugin files (NAME of
// libgstNAME.so) as missing, as on a machine without their package; {} goes back to the usual.
void hidePluginFiles(std::vector<std::string> names);
// Bubblewrap is taken to lack --disable-userns, as before 0.8.
void hideDisableUserns(bool hide);
// Landlock's rules are made for at most this ABI from now on, as on an older kernel (0: the
// kernel's own).
void capLandlockAbi(int abi);
}  // namespace testing

}  // namespace brimvale::mediadecoder
