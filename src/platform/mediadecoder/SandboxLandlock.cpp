// The Landlock way: a decoder without namespaces of its own, held by the access rules the kernel
// lets any program put on itself. The system's headers may be older than the kernels players run,
// so the few numbers of the kernel's interface are here, and what a kernel knows is asked of it
// (its ABI) at run time: each ABI only adds to what the one before could refuse.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>

#include "mediadecoder/DecoderSandbox.h"

namespace brimvale::mediadecoder::detail {
namespace {

struct RulesetAttributes {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;  // ABI 4
  std::uint64_t scoped;            // ABI 6
};
struct PathBeneath {
  std::uint64_t allowedAccess;
  std::int32_t parentFd;
} __attribute__((packed));

constexpr std::uint32_t kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

// Its access rights to files.
constexpr std::uint64_t kExecute = 1ull << 0;
constexpr std::uint64_t kReadFile = 1ull << 2;
constexpr std::uint64_t kReadDir = 1ull << 3;
constexpr std::uint64_t kEveryRightOfAbi1 = (1ull << 13) - 1;  // execute to make a symbolic link
constexpr std::uint64_t kRefer = 1ull << 13;                   // ABI 2
constexpr std::uint64_t kTruncate = 1ull << 14;                // ABI 3
constexpr std::uint64_t kIoctlDevice = 1ull << 15;             // ABI 5
// TCP (ABI 4): binding and connecting.
constexpr std::uint64_t kEveryTcpRight = (1ull << 0) | (1ull << 1);
// Scopes (ABI 6): abstract sockets and signals reach no process outside its domain.
constexpr std::uint64_t kEveryScope = (1ull << 0) | (1ull << 1);

// Every right the kernel of `abi` knows, all refused but where a rule allows one.
std::uint64_t handledFileRights(int abi) {
  std::uint64_t rights = kEveryRightOfAbi1;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDevice;
  return rights;
}

bool allow(int ruleset, const std::filesystem::path& path, std::uint64_t rights, std::string* why) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot open " + path.string() + " for Landlock's rules: " + std::strerror(errno);
    return false;
  }
  struct stat status {};
  // A rule for a file may hold only a file's rights.
  if (::fstat(fd, &status) == 0 && !S_ISDIR(status.st_mode)) rights &= ~kReadDir;
  const PathBeneath rule{rights, fd};
  const bool added = ::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0) == 0;
  if (!added) *why = "Landlock refused its rule for " + path.string() + ": " + std::strerror(errno);
  ::close(fd);
  return added;
}

// Whether `path` is /usr or beneath it.
bool beneathUsr(const std::filesystem::path& path) {
  const std::string text = path.string();
  return text == "/usr" || text.rfind("/usr/", 0) == 0;
}

}  // namespace

int landlockAbi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return abi > 0 ? int(abi) : 0;
}

namespace {
std::atomic<int> abiCap{0};  // a test's cap on the ABI the rules are made for (0: none)
}  // namespace

int makeLandlockRuleset(const std::string& program, const std::string& standIn, const std::string& alternatives,
                        std::string* why) {
  const int cap = abiCap;
  const int abi = cap > 0 ? std::min(landlockAbi(), cap) : landlockAbi();
  if (abi == 0) {
    *why = "Landlock is missing (a Linux 5.13 or later kernel with Landlock enabled has it)";
    return -1;
  }
  const RulesetAttributes attributes{handledFileRights(abi), abi >= 4 ? kEveryTcpRight : 0, abi >= 6 ? kEveryScope : 0};
  const int ruleset = int(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
  if (ruleset < 0) {
    *why = std::string("Landlock could not make a ruleset: ") + std::strerror(errno);
    return -1;
  }
  bool ok = allow(ruleset, "/usr", kReadFile | kReadDir | kExecute, why);
  // Where /lib and the like are folders of their own rather than links into /usr.
  for (const char* folder : {"/lib", "/lib32", "/lib64", "/libx32"}) {
    struct stat status {};
    if (ok && ::lstat(folder, &status) == 0 && S_ISDIR(status.st_mode)) ok = allow(ruleset, folder, kReadFile | kReadDir | kExecute, why);
  }
  struct stat cache {};
  if (ok && ::stat("/etc/ld.so.cache", &cache) == 0) ok = allow(ruleset, "/etc/ld.so.cache", kReadFile, why);
  if (ok) ok = allow(ruleset, program, kReadFile | kExecute, why);
  if (ok && !standIn.empty()) ok = allow(ruleset, standIn, kReadFile | kExecute, why);
  // The libraries the system's choices point at, where they are not beneath /usr already.
  std::error_code error;
  for (std::filesystem::directory_iterator entry(alternatives, error), end; ok && !error && entry != end;
       entry.increment(error)) {
    std::error_code unresolved;
    const auto target = std::filesystem::canonical(entry->path(), unresolved);
    if (unresolved || beneathUsr(target) || !std::filesystem::is_regular_file(target, unresolved)) continue;
    ok = allow(ruleset, target, kReadFile, why);
  }
  if (!ok) {
    ::close(ruleset);
    return -1;
  }
  return ruleset;
}

namespace {
// One instruction; the spawned child writes only its own stack, through no sanitizer's checks.
__attribute__((no_sanitize("address", "thread", "undefined"), always_inline)) inline void put(
    sock_filter* out, unsigned& at, std::uint16_t code, std::uint32_t k, std::uint8_t jt = 0, std::uint8_t jf = 0) {
  out[at].code = code;
  out[at].jt = jt;
  out[at].jf = jf;
  out[at].k = k;
  ++at;
}
}  // namespace

__attribute__((no_sanitize("address", "thread", "undefined"))) int landlockRulesetFor(const std::string& program, const std::string& standIn, const std::string& alternatives,
                                                                                      std::string* why) {
  // Made once for each set of programs: the rules walk the system's alternatives (hundreds of
  // links), too much for every picture's decoder. Kept open for the run.
  static std::mutex mutex;
  static auto* made = new std::map<std::string, int>;
  const std::string key = program + '\0' + standIn + '\0' + alternatives + '\0' + std::to_string(abiCap);
  std::lock_guard lock(mutex);
  if (const auto found = made->find(key); found != made->end()) return found->second;
  const int ruleset = makeLandlockRuleset(program, standIn, alternatives, why);
  if (ruleset >= 0) made->emplace(key, ruleset);
  return ruleset;
}

unsigned writeSignalFilter(pid_t pid, sock_filter* out) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "the signal filter needs this architecture's audit number"
#endif
  constexpr std::uint32_t kNumber = offsetof(seccomp_data, nr);
  constexpr std::uint32_t kArch = offsetof(seccomp_data, arch);
  // A pid is an int: the kernel reads the first argument's low half.
  constexpr std::uint32_t kFirstArgument = offsetof(seccomp_data, args);
  constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
  constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  unsigned at = 0;
  // Another architecture's calls are the main filter's to end.
  put(out, at, BPF_LD | BPF_W | BPF_ABS, kArch);
  put(out, at, BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0);
  put(out, at, BPF_RET | BPF_K, kAllow);
  put(out, at, BPF_LD | BPF_W | BPF_ABS, kNumber);
  // Calls that name a process: allowed for its own pid only (jumps counted from the next one).
  const long named[] = {SYS_kill, SYS_tgkill, SYS_rt_sigqueueinfo, SYS_rt_tgsigqueueinfo};
  const long refused[] = {SYS_tkill, SYS_pidfd_open, SYS_pidfd_send_signal};
  constexpr unsigned kNamed = std::size(named), kRefused = std::size(refused);
  for (unsigned i = 0; i < kNamed; ++i) {
    // To the pid check, past the rest of these, the refused ones and the allow.
    put(out, at, BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(named[i]), std::uint8_t(kNamed - 1 - i + kRefused + 1), 0);
  }
  for (unsigned i = 0; i < kRefused; ++i) {
    // To the refusal, past the rest of these, the allow and the pid check's three.
    put(out, at, BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(refused[i]), std::uint8_t(kRefused - 1 - i + 1 + 3), 0);
  }
  put(out, at, BPF_RET | BPF_K, kAllow);
  // The pid check.
  put(out, at, BPF_LD | BPF_W | BPF_ABS, kFirstArgument);
  put(out, at, BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(pid), 0, 1);
  put(out, at, BPF_RET | BPF_K, kAllow);
  put(out, at, BPF_RET | BPF_K, kRefuse);
  return at;
}

}  // namespace brimvale::mediadecoder::detail

namespace brimvale::mediadecoder::testing {
void capLandlockAbi(int abi) { detail::abiCap = abi; }
}  // namespace brimvale::mediadecoder::testing
