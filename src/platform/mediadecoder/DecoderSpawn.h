#pragma once
// The app's child that becomes a decoder's sandbox: everything it does between its start and the
// exec of bubblewrap (the namespaces' way) or of the decoder itself (Landlock's), all of it prepared
// by the app's thread, since the child borrows the app's memory and may only make system calls.
#include <linux/filter.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mediadecoder/DecoderTypes.h"
#include "mediadecoder/DecoderSandbox.h"

namespace brimvale::mediadecoder::detail {

inline constexpr std::size_t kMaxGivenFds = 15;                // the caller's
inline constexpr std::size_t kMaxChildFds = kMaxGivenFds + 4;  // with the app's lifeline, the filter and programs

struct SpawnPlan {
  SandboxWay way = SandboxWay::Namespaces;
  const char* path = nullptr;  // bubblewrap (the namespaces' way)
  int programFd = -1;          // the decoder program, executed from this descriptor (Landlock's way)
  char** argv = nullptr;
  char** envp = nullptr;
  const ChildFd* fds = nullptr;
  std::size_t count = 0;
  int stderrFd = -1;     // /dev/null, or a trial's pipe
  int failureFd = -1;    // where it writes the step it failed at and errno, when it cannot go on
  int cgroupProcs = -1;  // the decoder's own cgroup, joined before the exec, if there is one
  int app = -1;          // a pidfd of the app's, readable once it has ended
  // The app runs as root: the sandbox runs as this account and group, with no rights (0: as the app).
  unsigned account = 0;
  // The namespaces' way as the player: the maps of the user namespace it is alone in ("ID ID 1":
  // the player's account and group). A test may have them refused as AppArmor does.
  const char* uidMap = nullptr;
  const char* gidMap = nullptr;
  std::size_t uidMapBytes = 0, gidMapBytes = 0;
  bool mapsRefused = false;
  // Landlock's way: its ruleset, and the system-call filter it loads itself (none: len 0), whose
  // listener the child hands the app for the warden (DecoderWarden.h), with the decoder's task bound.
  int landlockRuleset = -1;
  sock_fprog filter{};
  int wardenTasks = 0;
  int listenerSocket = -1;  // the child's end, made by spawn()
  rlimit data{}, cpu{}, stack{}, nice{};
  // 0, or as root the programs' size, for bubblewrap's copies of them: the decoder program sets 0
  // itself before anything else.
  rlimit fileSize{};
  // Landlock's way as root, in an account of the decoder's own: its task bound. Else unset (0): a
  // user namespace of its own bounds them, or its cgroup does.
  rlim_t tasks = 0;
  sigset_t mask{};  // the parent's signal mask, the child's once it is safe
};

// Where the child stopped, for the reason the app gives.
enum class SpawnStep : int {
  Descriptors,
  CloseOthers,
  KilledFirst,
  UserNamespace,
  Limits,
  Priority,
  Cgroup,
  Account,
  Parent,
  Session,
  Landlock,
  Filter,
  Execute,
};
std::string spawnStepText(SandboxWay way, SpawnStep step, int error);
// Why the child could not be started at all (spawn()'s errno): in the namespaces' way, the cause
// of a namespace refused, as `settings` tell it.
std::string spawnFailedBecause(SandboxWay way, int error, const SystemSettings& settings = systemSettings());

struct SpawnFailure {
  SpawnStep step;
  int error;
};

// The account a decoder runs as when the app runs as root: the kernel checks no task bound for the
// root account. With namespaces, nobody (the bound is counted in its user namespace); without, an
// account of its own that owns nothing and that no other process uses, so that RLIMIT_NPROC counts
// its tasks alone: one of a run of them below the top of the accounts' range; or, where the app's
// user namespace does not map those (root in a rootless container, or under user remapping), an
// unused one of the highest it maps as account and group alike. 0 when it maps none.
inline constexpr unsigned kNobody = 65534;
unsigned decoderAccount();
// Which accounts decoderAccount() picks from, for the app's line: "" for the usual run of them.
std::string decoderAccountsInWords();

// The accounts a user namespace maps as both account and group (from its uid_map and gid_map),
// 0, nobody and those `exists` knows aside: the `most` highest, highest first.
std::vector<unsigned> mappedAccounts(std::string_view uidMap, std::string_view gidMap,
                                     const std::function<bool(unsigned)>& exists, std::size_t most);

// Starts the child as the plan says (a pid namespace of its own, and a user namespace as the player,
// in the namespaces' way; in Landlock's, its filter's listener handed to the warden, which must
// run). The pid, or -1 with errno set.
pid_t spawn(SpawnPlan& plan);

}  // namespace brimvale::mediadecoder::detail
