#include "mediadecoder/DecoderSandbox.h"

#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "dispatch/Dispatch.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "mediadecoder/DecoderSpawn.h"
#include "mediadecoder/DecoderTrials.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <utility>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace brimvale::mediadecoder {
namespace {

// The allocator's arenas in a decoder (MALLOC_ARENA_MAX).
constexpr int kMallocArenas = 2;
// Libraries the decoders load that size a pool of threads by the machine's CPUs: the system's BLAS
// that libav's codecs link (its threaded builds start one thread per CPU as they are loaded, each
// with a buffer of its own), OpenMP's pool. Each is held to one thread, so that a decoder's threads
// and memory are the same on any machine and within its bounds.
constexpr const char* kOneThreadEach[] = {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"};

struct SandboxState {
  std::mutex mutex;
  std::function<void(const DecoderSandboxFacts&)> observer;
  bool mapsRefused = false;
  SandboxWay forced = SandboxWay::None;
  int failTrials = 0, failTrialsError = 0;
  bool hideDisableUserns = false;
  std::vector<std::string> trialClipWithout;
  std::vector<std::string> hiddenPluginFiles;
};

SandboxState& state() {
  static auto* s = new SandboxState;  // never destroyed: a decoder may start while the app ends
  return *s;
}

// Tries of one way's trial while its failure may pass, and the pause between them.
constexpr int kTrialTries = 3;
constexpr auto kTrialPause = std::chrono::milliseconds(500);
// How long a None answer stands before the next asker finds the way again.
constexpr auto kRefindAfter = std::chrono::minutes(1);

// The way, once found: each answer is kept for the run (a caller may hold it), the latest in `facts`.
struct Finding {
  std::mutex mutex;
  std::condition_variable done;
  const DecoderSandboxFacts* facts = nullptr;
  std::chrono::steady_clock::time_point foundAt;
  bool finding = false;
  std::string lastLine;  // said once: a None found again says nothing new
  std::chrono::milliseconds refindAfter = kRefindAfter;
  std::vector<std::function<void()>> waiting;  // whenDecoderSandboxKnown's, run on the main queue
  bool held = false;                           // testing::holdFinding
};

Finding& finding() {
  static auto* f = new Finding;  // never destroyed: a decoder may start while the app ends
  return *f;
}

// A way's trial, tried again while its failure may pass.
std::string tryWay(SandboxWay way, std::string* clipsWhy) {
  std::string why;
  for (int tried = 1;; ++tried) {
    why = detail::trialRun(way, clipsWhy);
    if (why.empty() || tried == kTrialTries || !detail::mayPass(why)) return why;
    std::this_thread::sleep_for(kTrialPause);
  }
}

DecoderSandboxFacts findSandbox() {
  DecoderSandboxFacts facts;
  facts.landlockAbi = detail::landlockAbi();
  facts.namespacesWhy = tryWay(SandboxWay::Namespaces, &facts.clipsWhy);
  facts.withoutDisableUserns = !detail::bubblewrapDisablesUserns();
  if (facts.namespacesWhy.empty()) {
    facts.way = SandboxWay::Namespaces;
  } else {
    facts.namespacesRemedy = detail::remedyFor(facts.namespacesWhy);
    facts.withoutDisableUserns = false;
    facts.landlockWhy = facts.landlockAbi == 0 ? detail::landlockMissingBecause(detail::systemSettings())
                                               : tryWay(SandboxWay::Landlock, &facts.clipsWhy);
    facts.landlockRemedy = detail::remedyFor(facts.landlockWhy);
    facts.way = facts.landlockWhy.empty() ? SandboxWay::Landlock : SandboxWay::None;
  }
  facts.line = detail::sandboxLine(facts);
  if (facts.way != SandboxWay::None && !facts.clipsWhy.empty()) facts.line += "; no clip can play: " + facts.clipsWhy;
  // As root, the accounts they run as, where they are not the usual ones.
  if (facts.way == SandboxWay::Landlock && ::getuid() == 0) {
    if (const std::string accounts = detail::decoderAccountsInWords(); !accounts.empty()) facts.line += "; " + accounts;
  }
  return facts;
}

// Whether `f`'s answer stands (a None one for a minute). Called with its lock held.
bool answerStands(const Finding& f) {
  return f.facts && (f.facts->way != SandboxWay::None || std::chrono::steady_clock::now() - f.foundAt < f.refindAfter);
}

// Finds the way on this thread, unless another finds it meanwhile.
const DecoderSandboxFacts& findNow() {
  Finding& f = finding();
  {
    std::unique_lock lock(f.mutex);
    f.done.wait(lock, [&] { return !f.finding; });
    if (answerStands(f)) return *f.facts;
    f.finding = true;
    f.done.wait(lock, [&] { return !f.held; });
  }
  const auto* facts = new DecoderSandboxFacts(findSandbox());
  std::vector<std::function<void()>> waiting;
  bool say;
  {
    std::lock_guard lock(f.mutex);
    f.facts = facts;
    f.foundAt = std::chrono::steady_clock::now();
    f.finding = false;
    say = std::exchange(f.lastLine, facts->line) != facts->line;
    waiting.swap(f.waiting);
  }
  f.done.notify_all();
  if (say && !detail::appEnding()) {
    foundation::log::line(facts->line);
    std::function<void(const DecoderSandboxFacts&)> observer;
    {
      std::lock_guard lock(state().mutex);
      observer = state().observer;
    }
    if (observer) observer(*facts);
  }
  for (auto& then : waiting) dispatch::main().async(std::move(then));
  return *facts;
}

// Finds it on a thread of its own; false where none can start.
bool findOnAThread() {
  try {
    std::thread([] { findNow(); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Starts finding the way on a thread unless it is known or being found: false where it is neither
// and no thread can start.
bool startFinding() {
  Finding& f = finding();
  std::lock_guard lock(f.mutex);
  return f.finding || answerStands(f) || findOnAThread();
}

}  // namespace

const DecoderSandboxFacts& decoderSandbox() {
  Finding& f = finding();
  if (dispatch::isMainThread()) {
    // The main thread never waits for the trials of a None answer found again.
    std::lock_guard lock(f.mutex);
    if (f.facts && !answerStands(f)) {
      if (!f.finding) findOnAThread();
      return *f.facts;
    }
  }
  return findNow();
}

const DecoderSandboxFacts* decoderSandboxIfKnown() {
  Finding& f = finding();
  std::lock_guard lock(f.mutex);
  if (f.facts && !answerStands(f) && !f.finding) findOnAThread();
  return f.facts;
}

void startFindingDecoderSandbox() { startFinding(); }

void whenDecoderSandboxKnown(std::function<void()> then) {
  Finding& f = finding();
  {
    std::lock_guard lock(f.mutex);
    if (!f.facts) {
      f.waiting.push_back(std::move(then));
      then = nullptr;
    }
  }
  if (then) return then();
  if (startFinding()) return;
  // No thread to find it: the waiting are told now, and their starts say it is not known yet.
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(f.mutex);
    waiting.swap(f.waiting);
  }
  for (auto& each : waiting) each();
}

void setDecoderSandboxObserver(std::function<void(const DecoderSandboxFacts&)> observer) {
  std::lock_guard lock(state().mutex);
  state().observer = std::move(observer);
}

namespace detail {

SandboxWay sandboxWayNow(bool* known) {
  {
    std::lock_guard lock(state().mutex);
    if (state().forced != SandboxWay::None) return state().forced;
  }
  if (!known) return decoderSandbox().way;
  const DecoderSandboxFacts* facts = decoderSandboxIfKnown();
  *known = facts != nullptr;
  return facts ? facts->way : SandboxWay::None;
}

int trialFailureForTesting() {
  std::lock_guard lock(state().mutex);
  if (state().failTrials <= 0) return 0;
  --state().failTrials;
  return state().failTrialsError;
}

bool namespaceMapsRefused() {
  std::lock_guard lock(state().mutex);
  return state().mapsRefused;
}

std::vector<std::string> trialClipWithoutForTesting() {
  std::lock_guard lock(state().mutex);
  return state().trialClipWithout;
}

std::vector<std::string> hiddenPluginFilesForTesting() {
  std::lock_guard lock(state().mutex);
  return state().hiddenPluginFiles;
}

namespace {

// The remedies a line names, each for its cause.
constexpr const char* kInstallBubblewrap = "bubblewrap installed (its package)";
constexpr const char* kNewerBubblewrap = "a newer bubblewrap";
constexpr const char* kAllowAppArmor = "user namespaces allowed for this app (its AppArmor profile, see the README)";
constexpr const char* kContainerNamespaces = "a container whose options let the app make namespaces";
constexpr const char* kContainerLandlock = "a container whose options let the app use Landlock";
constexpr const char* kLandlockKernel = "a kernel with Landlock (Linux 5.13 or later, with Landlock enabled)";
constexpr const char* kOutsideFlatpak = "the app run outside Flatpak";
constexpr const char* kOutsideSnap = "the app run outside Snap";

// The causes a trial's failure names: the words that say it, and what would take it away. The
// words are those the functions below (and DecoderProcess.cpp's start) write.
struct KnownCause {
  const char* words;
  std::string remedy;
};
const std::vector<KnownCause>& knownCauses() {
  static const auto* causes = new std::vector<KnownCause>{
      {"(Flatpak's)", kOutsideFlatpak},
      {"(Snap's)", kOutsideSnap},
      {"Landlock is refused to the app", kContainerLandlock},
      {"Landlock is", kLandlockKernel},
      {"bubblewrap (", kInstallBubblewrap},
      {"bubblewrap is too old", kNewerBubblewrap},
      {"(user.max_user_namespaces = 0)", "user.max_user_namespaces set above 0 (sysctl)"},
      {"user namespaces are used up", "user.max_user_namespaces set higher (sysctl)"},
      {"(kernel.unprivileged_userns_clone = 0)", "kernel.unprivileged_userns_clone set to 1 (sysctl)"},
      {"AppArmor", kAllowAppArmor},
      {"(a container's)", kContainerNamespaces},
      {"as root, is refused a pid namespace", kContainerNamespaces},
      {"security module", "user namespaces allowed for this app by the system's security policy"},
  };
  return *causes;
}

// A number from a file of /proc/sys, -1 where it is not there.
int sysctlNumber(const char* path) {
  std::ifstream file(path);
  int value = -1;
  return file >> value ? value : -1;
}

// Whose system-call filter the app runs under, for a line.
std::string filterOf(const SystemSettings& settings) {
  switch (settings.confinement) {
    case Confinement::Flatpak: return "Flatpak's";
    case Confinement::Snap: return "Snap's";
    case Confinement::Container:
    case Confinement::None: break;
  }
  return "a container's";
}

bool onDisk(const char* path) { return ::access(path, F_OK) == 0; }

}  // namespace

SystemSettings systemSettings() {
  SystemSettings settings;
  settings.root = ::geteuid() == 0;
  settings.maxUserNamespaces = sysctlNumber("/proc/sys/user/max_user_namespaces");
  settings.unprivilegedClone = sysctlNumber("/proc/sys/kernel/unprivileged_userns_clone");
  settings.apparmorRestricts = sysctlNumber("/proc/sys/kernel/apparmor_restrict_unprivileged_userns");
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Seccomp:", 0) == 0) settings.filtered = line.find('2') != std::string::npos;
  }
  settings.confinement = onDisk("/.flatpak-info")                                ? Confinement::Flatpak
                         : std::getenv("SNAP_NAME")                              ? Confinement::Snap
                         : onDisk("/run/.containerenv") || onDisk("/.dockerenv") ? Confinement::Container
                                                                                 : Confinement::None;
  std::ifstream lsm("/sys/kernel/security/lsm");
  std::string modules;
  utsname kernel{};
  int major = 0, minor = 0;
  if (std::getline(lsm, modules)) {
    settings.kernelHasLandlock = modules.find("landlock") != std::string::npos ? 1 : 0;
  } else if (::uname(&kernel) == 0 && std::sscanf(kernel.release, "%d.%d", &major, &minor) == 2 &&
             std::pair(major, minor) < std::pair(5, 13)) {
    settings.kernelHasLandlock = 0;
  }
  if (landlockAbi() == 0) {
    ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u /* its ABI version */);
    settings.landlockError = errno;
  }
  return settings;
}

std::string namespacesRefusedBecause(bool mapping, int error, const SystemSettings& settings) {
  const std::string cause = std::strerror(error);
  const bool refused = error == EPERM || error == EACCES;
  const std::string byAppArmor =
      "user namespaces are restricted by the system's AppArmor (kernel.apparmor_restrict_unprivileged_userns = 1)";
  if (mapping) {
    if (refused && settings.apparmorRestricts == 1) {
      return byAppArmor + ": one is made but cannot be mapped by a program without a profile of its own";
    }
    if (refused) {
      return "user namespaces are restricted by the system: one is made but cannot be mapped, as AppArmor does for a "
             "program without a profile of its own: " +
             cause;
    }
    return "its account could not be mapped into its user namespace: " + cause;
  }
  // As root the child makes a pid namespace only: what refuses it is the container the app runs in.
  if (settings.root && (refused || error == ENOSPC)) {
    return "the app, run as root, is refused a pid namespace (as a container without the right to make namespaces "
           "refuses it): " +
           cause;
  }
  // The filter of a sandbox the app was started in refuses before the host's settings are asked.
  if (refused && settings.filtered && settings.confinement != Confinement::None) {
    return "user namespaces are refused to the app by the system-call filter it runs under (" + filterOf(settings) + "): " + cause;
  }
  if (error == ENOSPC) {
    if (settings.maxUserNamespaces == 0) return "user namespaces are turned off by the system (user.max_user_namespaces = 0)";
    if (settings.maxUserNamespaces > 0) {
      return "user namespaces are used up (user.max_user_namespaces = " + std::to_string(settings.maxUserNamespaces) + ")";
    }
    return "user namespaces are refused by the system: " + cause;
  }
  if (refused && settings.unprivilegedClone == 0) {
    return "user namespaces are turned off for ordinary accounts (kernel.unprivileged_userns_clone = 0)";
  }
  if (refused && settings.apparmorRestricts == 1) return byAppArmor;
  if (refused && settings.filtered) {
    return "user namespaces are refused to the app by the system-call filter it runs under (" + filterOf(settings) + "): " + cause;
  }
  if (error == EACCES) return "user namespaces are refused by a security module of the system: " + cause;
  if (error == EPERM || error == EUSERS) return "user namespaces are refused by the system: " + cause;
  return "no user namespace could be made: " + cause;
}

std::string landlockMissingBecause(const SystemSettings& settings) {
  const bool refused = settings.landlockError == ENOSYS || settings.landlockError == EPERM;
  // A kernel without it refuses its calls too, filter or none.
  if (refused && (settings.kernelHasLandlock == 1 || (settings.filtered && settings.kernelHasLandlock != 0))) {
    return "Landlock is refused to the app by the system-call filter it runs under (" + filterOf(settings) +
           "): " + std::string(std::strerror(settings.landlockError));
  }
  if (settings.landlockError == EOPNOTSUPP) return "Landlock is built into this kernel but not enabled (its lsm= boot option)";
  return "Landlock is missing (a Linux 5.13 or later kernel with Landlock enabled has it)";
}

std::string remedyFor(const std::string& why) {
  for (const KnownCause& known : knownCauses()) {
    if (why.find(known.words) != std::string::npos) return known.remedy;
  }
  return "";
}

std::string sandboxLine(const DecoderSandboxFacts& facts) {
  switch (facts.way) {
    case SandboxWay::Namespaces:
      return facts.withoutDisableUserns
                 ? "brimvale: media decoders run in namespaces of their own (bubblewrap, older than 0.8, without "
                   "--disable-userns: their system-call filter alone keeps them from making one), held by their "
                   "system-call filter and their limits"
                 : "brimvale: media decoders run in namespaces of their own (bubblewrap), held by their system-call filter "
                   "and their limits";
    case SandboxWay::Landlock:
      return "brimvale: media decoders run without namespaces of their own (" + facts.namespacesWhy +
             "): held by their system-call filter, Landlock (ABI " + std::to_string(facts.landlockAbi) + ") and their limits" +
             (facts.namespacesRemedy.empty() ? "" : "; " + facts.namespacesRemedy + " would give them their own");
    case SandboxWay::None: break;
  }
  std::string remedies = facts.namespacesRemedy;
  if (!facts.landlockRemedy.empty() && facts.landlockRemedy != remedies) {
    remedies += (remedies.empty() ? "" : " or ") + facts.landlockRemedy;
  }
  return "brimvale: media decoders cannot be sandboxed, so ad pictures and clips will not decode: " + facts.namespacesWhy +
         "; and " + facts.landlockWhy + "." + (remedies.empty() ? "" : " " + remedies + " would let them decode.") +
         " The app tries again at the first picture or clip a minute from now";
}

bool mayPass(const std::string& why) {
  for (const int error : {EAGAIN, EMFILE, ENFILE, ENOMEM}) {
    if (why.find(std::strerror(error)) != std::string::npos) return true;
  }
  return why.find(kTrialTooSlow) != std::string::npos;
}

std::string saidInOneLine(const std::string& said) {
  // Its lines joined, its last line end dropped, the rest escaped as any outside text is.
  std::string joined;
  for (std::size_t at = 0; at < said.size() && joined.size() < 200;) {
    const std::size_t end = std::min(said.find('\n', at), said.size());
    if (end > at) joined += (joined.empty() ? "" : "; ") + said.substr(at, end - at);
    at = end + 1;
  }
  if (joined.size() > 200) joined = joined.substr(0, 200) + "...";
  return foundation::text::escapedForConsole(joined);
}

std::string bubblewrapFailedBecause(const std::string& said, const SystemSettings& settings) {
  const std::string words = saidInOneLine(said);
  if (words.find("Unknown option") != std::string::npos || words.find("unrecognized option") != std::string::npos) {
    return "bubblewrap is too old for the decoders' sandbox (it said: " + words + ")";
  }
  if (words.find("namespace") != std::string::npos || words.find("uid map") != std::string::npos ||
      words.find("No permissions") != std::string::npos) {
    // What refused it, as the system's settings tell it.
    const int error = words.find(std::strerror(ENOSPC)) != std::string::npos   ? ENOSPC
                      : words.find(std::strerror(EACCES)) != std::string::npos ? EACCES
                                                                               : EPERM;
    // Bubblewrap makes its user namespace as the account the decoder runs as, an ordinary one even
    // where the app is root (whose child then makes a pid namespace alone).
    SystemSettings asDecoder = settings;
    asDecoder.root = false;
    return namespacesRefusedBecause(false, error, asDecoder) + " (bubblewrap said: " + words + ")";
  }
  return "bubblewrap could not make the sandbox (it said: " + (words.empty() ? std::string("nothing") : words) + ")";
}

std::string bubblewrapMissing() { return std::string("bubblewrap (") + kBubblewrap + ") is missing"; }

bool bubblewrapDisablesUserns() {
  {
    std::lock_guard lock(state().mutex);
    if (state().hideDisableUserns) return false;
  }
  // Its --version, once: "bubblewrap 0.8.0". One that says nothing is taken to know it (the
  // trial then says what it does not know).
  static const bool knows = [] {
    FILE* answer = ::popen((std::string(kBubblewrap) + " --version 2>/dev/null").c_str(), "re");
    if (!answer) return true;
    int major = 0, minor = 0;
    const int got = std::fscanf(answer, "bubblewrap %d.%d", &major, &minor);
    ::pclose(answer);
    return got != 2 || major > 0 || minor >= 8;
  }();
  return knows;
}

std::vector<std::string> decoderEnvironment(DecoderKind kind, int tasks, std::uint64_t addressBytes, int lifelineFd) {
  std::vector<std::string> environment = {
      "HOME=/tmp",
      "XDG_CACHE_HOME=/tmp",
      // Its bounds, which the decoder program takes before anything else (0 tasks: they are bounded
      // outside it).
      "BRIMVALE_DECODER_BOUNDS=" + std::to_string(tasks) + " " + std::to_string(addressBytes) + " " + std::to_string(lifelineFd),
      // The C library's allocator reserves 64 MiB of address space for each arena it makes for a
      // thread (up to eight per CPU): two hold what a decoder's few threads allocate.
      "MALLOC_ARENA_MAX=" + std::to_string(kMallocArenas),
  };
  for (const char* name : kOneThreadEach) environment.push_back(std::string(name) + "=1");
  if (kind == DecoderKind::Video) {
    // GStreamer starts without looking for plugins, and writes no registry: the program loads the
    // few it may use by path.
    for (const char* entry : {"GST_REGISTRY=/tmp/gstreamer-registry.bin", "GST_REGISTRY_UPDATE=no", "GST_REGISTRY_FORK=no",
                              "GST_PLUGIN_SYSTEM_PATH_1_0=", "GST_PLUGIN_PATH_1_0="}) {
      environment.emplace_back(entry);
    }
    if (const std::vector<std::string> hidden = hiddenPluginFilesForTesting(); !hidden.empty()) {
      std::string names;
      for (const std::string& name : hidden) names += (names.empty() ? "" : ",") + name;
      environment.push_back("BRIMVALE_DECODER_HIDDEN_PLUGINS=" + names);
    }
  }
  return environment;
}

}  // namespace detail

namespace testing {

void useSandboxWay(SandboxWay way) {
  std::lock_guard lock(state().mutex);
  state().forced = way;
}

void refuseNamespaceMaps(bool refuse) {
  std::lock_guard lock(state().mutex);
  state().mapsRefused = refuse;
}

void failNextTrials(int count, int error) {
  std::lock_guard lock(state().mutex);
  state().failTrials = count;
  state().failTrialsError = error;
}

void findDecoderSandboxAgain() {
  Finding& f = finding();
  std::unique_lock lock(f.mutex);
  f.done.wait(lock, [&] { return !f.finding; });
  f.facts = nullptr;
  f.lastLine.clear();
}

void holdFinding(bool hold) {
  Finding& f = finding();
  {
    std::lock_guard lock(f.mutex);
    f.held = hold;
  }
  f.done.notify_all();
}

std::size_t waitingForDecoderSandbox() {
  Finding& f = finding();
  std::lock_guard lock(f.mutex);
  return f.waiting.size();
}

void useRefindAfter(std::chrono::milliseconds after) {
  Finding& f = finding();
  std::lock_guard lock(f.mutex);
  f.refindAfter = after.count() > 0 ? after : std::chrono::duration_cast<std::chrono::milliseconds>(kRefindAfter);
}

void trialClipWithout(std::vector<std::string> elements) {
  std::lock_guard lock(state().mutex);
  state().trialClipWithout = std::move(elements);
}

void hidePluginFiles(std::vector<std::string> names) {
  std::lock_guard lock(state().mutex);
  state().hiddenPluginFiles = std::move(names);
}

void hideDisableUserns(bool hide) {
  std::lock_guard lock(state().mutex);
  state().hideDisableUserns = hide;
}

}  // namespace testing

}  // namespace brimvale::mediadecoder
