#include "mediadecoder/DecoderSandbox.h"

#include "foundation/Log.h"
#include "foundation/Text.h"
#include "mediadecoder/DecoderSpawn.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
};

SandboxState& state() {
  static auto* s = new SandboxState;  // never destroyed: a decoder may start while the app ends
  return *s;
}

DecoderSandboxFacts findSandbox() {
  DecoderSandboxFacts facts;
  facts.landlockAbi = detail::landlockAbi();
  facts.namespacesWhy = detail::trialRun(SandboxWay::Namespaces);
  if (facts.namespacesWhy.empty()) {
    facts.way = SandboxWay::Namespaces;
    facts.line = "brimvale: media decoders run in namespaces of their own (bubblewrap), held by their system-call filter and their limits";
    return facts;
  }
  facts.landlockWhy = facts.landlockAbi == 0 ? std::string("Landlock is missing (a Linux 5.13 or later kernel with Landlock enabled has it)")
                                             : detail::trialRun(SandboxWay::Landlock);
  if (facts.landlockWhy.empty()) {
    facts.way = SandboxWay::Landlock;
    facts.line = "brimvale: media decoders run without namespaces of their own (" + facts.namespacesWhy +
                 "): held by their system-call filter, Landlock (ABI " + std::to_string(facts.landlockAbi) +
                 ") and their limits; user namespaces allowed for this app (its AppArmor profile, see the README) would give them their own";
    // As root, the accounts they run as, where they are not the usual ones.
    if (const std::string accounts = ::getuid() == 0 ? detail::decoderAccountsInWords() : ""; !accounts.empty()) {
      facts.line += "; " + accounts;
    }
    return facts;
  }
  facts.way = SandboxWay::None;
  facts.line = "brimvale: media decoders cannot be sandboxed, so ad pictures and clips will not decode: " + facts.namespacesWhy +
               "; and " + facts.landlockWhy +
               ". User namespaces allowed for this app (its AppArmor profile, see the README) or a kernel with Landlock would let them decode";
  return facts;
}

}  // namespace

const DecoderSandboxFacts& decoderSandbox() {
  static std::once_flag once;
  static DecoderSandboxFacts* facts = nullptr;  // never destroyed: a decoder may start at exit
  std::call_once(once, [] {
    facts = new DecoderSandboxFacts(findSandbox());
    foundation::log::line(facts->line);
    std::function<void(const DecoderSandboxFacts&)> observer;
    {
      std::lock_guard lock(state().mutex);
      observer = state().observer;
    }
    if (observer) observer(*facts);
  });
  return *facts;
}

void startFindingDecoderSandbox() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      std::thread([] { decoderSandbox(); }).detach();
    } catch (const std::system_error&) {
    }
  });
}

void setDecoderSandboxObserver(std::function<void(const DecoderSandboxFacts&)> observer) {
  std::lock_guard lock(state().mutex);
  state().observer = std::move(observer);
}

namespace detail {

SandboxWay sandboxWayNow() {
  {
    std::lock_guard lock(state().mutex);
    if (state().forced != SandboxWay::None) return state().forced;
  }
  return decoderSandbox().way;
}

bool namespaceMapsRefused() {
  std::lock_guard lock(state().mutex);
  return state().mapsRefused;
}

std::string namespacesRefusedBecause(bool mapping, int error) {
  const std::string cause = std::strerror(error);
  if (mapping) {
    if (error == EPERM || error == EACCES) {
      return "user namespaces are restricted by the system: one is made but cannot be mapped, as AppArmor does for a "
             "program without a profile of its own: " +
             cause;
    }
    return "its account could not be mapped into its user namespace: " + cause;
  }
  if (error == EPERM || error == ENOSPC || error == EUSERS || error == EACCES) {
    return "user namespaces are refused by the system: " + cause;
  }
  return "no user namespace could be made: " + cause;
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

std::string bubblewrapFailedBecause(const std::string& said) {
  const std::string words = saidInOneLine(said);
  if (words.find("Unknown option") != std::string::npos || words.find("unrecognized option") != std::string::npos) {
    return "bubblewrap is too old for the decoders' sandbox (it said: " + words + ")";
  }
  if (words.find("namespace") != std::string::npos || words.find("uid map") != std::string::npos ||
      words.find("No permissions") != std::string::npos) {
    return "user namespaces are refused by the system to bubblewrap (it said: " + words + ")";
  }
  return "bubblewrap could not make the sandbox (it said: " + (words.empty() ? std::string("nothing") : words) + ")";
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

}  // namespace testing

}  // namespace brimvale::mediadecoder
