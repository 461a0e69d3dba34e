#include "analytics/engine/BeaconCrash.h"

#include <cxxabi.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "analytics/device/FileLock.h"
#include "analytics/engine/BeaconClient.h"
#include "analytics/log/BKLog.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Lookup.h"
#include "foundation/UserDefaults.h"

namespace brimvale::analytics {

using foundation::Dictionary;
using foundation::Value;

namespace {

constexpr const char* kMagic = "BKCRASH 1";

// ---- what the handlers read: fixed buffers filled in advance --------------------------------

constexpr std::size_t kTextMax = 128;
char gSession[kTextMax];
char gVersion[kTextMax];
char gImages[32768];  // pre-formatted image lines
std::size_t gImagesLength = 0;
std::mutex gPrepareMutex;  // writers of the buffers above (never taken by a handler)

int gRecordFd = -1;
// Holds the record file locked for as long as the process runs: what tells another launch that
// the file is a running one's, even while this launch's journal is not open.
FileLock& recordLock() {
  static auto* lock = new FileLock();  // never closed: a crash at exit still writes the record
  return *lock;
}
std::atomic<bool> gHandling{false};
std::atomic<bool> gCapturing{true};  // crash reporting is on
std::terminate_handler gPreviousTerminate = nullptr;

constexpr int kSignals[] = {SIGABRT, SIGILL, SIGSEGV, SIGFPE, SIGBUS, SIGTRAP};

// The records install() found and posted, by client, until their notification claims them.
struct FoundRecords {
  std::mutex m;
  std::set<std::pair<const BeaconClient*, std::filesystem::path>> records;
};
FoundRecords& foundRecords() {
  static auto* found = new FoundRecords();  // lives for the process: claims may come at its end
  return *found;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGSEGV: return "SIGSEGV";
    case SIGTRAP: return "SIGTRAP";
    default: return "SIGNAL";
  }
}

void copyText(char* into, std::string_view text) {
  std::size_t n = std::min(text.size(), kTextMax - 1);
  std::memcpy(into, text.data(), n);
  into[n] = '\0';
}

// ---- async-signal-safe output ----------------------------------------------------------------

struct Out {
  char buf[65536];
  std::size_t len = 0;
  void put(const char* s, std::size_t n) {
    if (n > sizeof buf - len) n = sizeof buf - len;
    std::memcpy(buf + len, s, n);
    len += n;
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void hex(std::uint64_t v) {
    char digits[18] = "0x";
    for (int i = 0; i < 16; ++i) digits[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 0xF];
    put(digits, 18);
  }
  void dec(std::int64_t v) {
    char digits[24];
    int n = 0;
    bool negative = v < 0;
    std::uint64_t u = negative ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    if (negative) put("-", 1);
    while (n) put(&digits[--n], 1);
  }
};
Out gOut;

// One line per field, tab-separated; reasons have their line ends replaced.
void putClean(Out& out, const char* s) {
  for (; *s; ++s) {
    char c = (*s == '\n' || *s == '\r' || *s == '\t') ? ' ' : *s;
    out.put(&c, 1);
  }
}

void writeRecord(const char* kind, const char* name, const char* reason) {
  if (gRecordFd < 0 || !gCapturing.load()) return;
  Out& out = gOut;
  out.len = 0;
  out.put(kMagic);
  out.put("\nkind\t");
  out.put(kind);
  out.put("\nname\t");
  putClean(out, name);
  out.put("\nreason\t");
  putClean(out, reason);
  out.put("\nsession\t");
  out.put(gSession);
  out.put("\nversion\t");
  out.put(gVersion);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  out.put("\ntime\t");
  out.dec(now.tv_sec);
  out.put("\n");
  void* frames[64];
  int count = backtrace(frames, 64);
  for (int i = 0; i < count; ++i) {
    out.put("frame\t");
    out.hex(reinterpret_cast<std::uintptr_t>(frames[i]));
    out.put("\n");
  }
  out.put(gImages, gImagesLength);
  out.put("end\n");
  const char* p = out.buf;
  std::size_t left = out.len;
  while (left > 0) {
    ssize_t n = ::write(gRecordFd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::fsync(gRecordFd);
}

void restoreDefault(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

void onSignal(int sig, siginfo_t*, void*) {
  if (!gHandling.exchange(true)) {
    char reason[64] = "Application received signal ";
    std::strncat(reason, signalName(sig), sizeof reason - std::strlen(reason) - 1);
    writeRecord("signal", signalName(sig), reason);
  }
  // Die of the same signal: the default action, raised again (a fault re-raises itself when
  // the handler returns to the faulting instruction).
  restoreDefault(sig);
  raise(sig);
}

void onTerminate() {
  const bool first = !gHandling.exchange(true);
  if (first) {
    std::string type = "unknown exception";
    std::string what;
    if (auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
        type = status == 0 && demangled ? demangled : typeid(e).name();
        std::free(demangled);
        what = e.what();
      } catch (...) {
      }
    } else {
      type = "std::terminate";
    }
    writeRecord("exception", type.c_str(), what.c_str());
  }
  restoreDefault(SIGABRT);
  // Handlers installed before ours (the ad code's crash reports, the C++ library's message) still
  // see the exception; none of them returns.
  if (first && gPreviousTerminate) gPreviousTerminate();
  std::abort();
}

// ---- loaded images ---------------------------------------------------------------------------

struct ImageFacts {
  std::string path;
  std::uint64_t header = 0;
  std::uint64_t text = 0;
  std::string buildId;
  std::string arch;
};

std::string archName(unsigned machine) {
  switch (machine) {
    case EM_386: return "i386";
    case EM_X86_64: return "x86_64";
    case EM_AARCH64: return "arm64";
    case EM_PPC: return "powerpc";
    case EM_ARM: return "arm-unknown";
    default: return "???";
  }
}

int collectImage(dl_phdr_info* info, std::size_t, void* data) {
  auto& images = *static_cast<std::vector<ImageFacts>*>(data);
  ImageFacts facts;
  facts.path = info->dlpi_name ? info->dlpi_name : "";
  if (images.empty() && facts.path.empty()) {
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) facts.path.assign(exe, static_cast<std::size_t>(n));
  }
  if (facts.path.empty()) return 0;  // the vDSO and anonymous entries
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && ph.p_offset == 0 && facts.header == 0) facts.header = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) && facts.text == 0) facts.text = ph.p_vaddr;
    if (ph.p_type == PT_NOTE) {
      auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
      const unsigned char* end = p + ph.p_memsz;
      while (p + sizeof(ElfW(Nhdr)) <= end) {
        auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
        const unsigned char* name = p + sizeof(ElfW(Nhdr));
        const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
        if (desc + note->n_descsz > end) break;
        if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
          static const char* digits = "0123456789abcdef";
          for (unsigned k = 0; k < note->n_descsz; ++k) {
            facts.buildId.push_back(digits[desc[k] >> 4]);
            facts.buildId.push_back(digits[desc[k] & 0xF]);
          }
        }
        p = desc + ((note->n_descsz + 3) & ~3u);
      }
    }
  }
  if (facts.header) facts.arch = archName(reinterpret_cast<const ElfW(Ehdr)*>(facts.header)->e_machine);
  images.push_back(std::move(facts));
  return 0;
}

std::string hex16(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Upper case, with dashes after the 8th, 12th, 16th and 20th digit.
std::string uuidText(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i]))));
  }
  return out;
}

std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- preparing -------------------------------------------------------------------------------

void BeaconCrash::noteSession(std::string_view sessionId) {
  std::lock_guard lock(gPrepareMutex);
  copyText(gSession, sessionId);
}

void BeaconCrash::noteAppVersion(std::string_view version) {
  std::lock_guard lock(gPrepareMutex);
  copyText(gVersion, version);
}

void BeaconCrash::refreshImages() {
  std::vector<ImageFacts> images;
  dl_iterate_phdr(collectImage, &images);
  std::string text;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& img = images[i];
    if (i == 0) {
      text += "main\t" + lastComponent(img.path) + "\t" + hex16(img.header) + "\t" + hex16(img.text) + "\t" +
              uuidText(img.buildId) + "\t" + img.arch + "\n";
    }
    text += "image\t" + img.path + "\t" + hex16(img.header) + "\t" + img.buildId + "\n";
  }
  std::lock_guard lock(gPrepareMutex);
  // Only whole lines: a truncated list still parses.
  std::size_t n = std::min(text.size(), sizeof gImages);
  while (n > 0 && n < text.size() && text[n - 1] != '\n') --n;
  std::memcpy(gImages, text.data(), n);
  gImagesLength = n;
}

void BeaconCrash::setCapturing(bool on) { gCapturing = on; }

bool BeaconCrash::installHandlers(const std::filesystem::path& recordFile) {
  std::error_code ec;
  std::filesystem::create_directories(recordFile.parent_path(), ec);
  auto& current = recordLock();
  if (current.held() && current.path() == recordFile && current.namesItsFile()) {
    // Installed again (reporting turned off and on): the file and its lock stay, emptied. Opening
    // it again could drop the lock.
    if (::ftruncate(current.fd(), 0) != 0) return false;
  } else {
    // Open for reading and writing: some file systems lock only such a descriptor exclusively.
    int fd = ::open(recordFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    FileLock lock;
    lock.adopt(fd, recordFile);  // the handlers write to it, locked or not
    gRecordFd = fd;
    current = std::move(lock);  // closes the previous file
  }
  refreshImages();
  // The first backtrace() loads what it needs; later calls from a handler do not allocate.
  void* warm[4];
  backtrace(warm, 4);

  // An alternate stack, so that a stack overflow can still be recorded.
  static std::vector<char> altStack(1 << 16);
  stack_t ss{};
  ss.ss_sp = altStack.data();
  ss.ss_size = altStack.size();
  sigaltstack(&ss, nullptr);

  gHandling = false;
  for (int sig : kSignals) {
    struct sigaction action {};
    action.sa_sigaction = onSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
  std::terminate_handler previous = std::set_terminate(onTerminate);
  if (previous != onTerminate) gPreviousTerminate = previous;
  return true;
}

// ---- the next start ----------------------------------------------------------------------------

std::filesystem::path BeaconCrash::recordPath(BeaconClient& client) {
  return client.env().cacheDirectory / (".beacon_crash." + client.internal.journalName() + ".log");
}

std::optional<BeaconCrashRecord> BeaconCrash::readRecord(const std::filesystem::path& recordFile) {
  std::ifstream in(recordFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kMagic) return std::nullopt;
  BeaconCrashRecord record;
  bool ended = false;
  while (std::getline(lines, line)) {
    if (line == "end") {
      ended = true;
      break;
    }
    std::vector<std::string> fields;
    std::istringstream parts(line);
    std::string field;
    while (std::getline(parts, field, '\t')) fields.push_back(field);
    if (fields.size() < 2) continue;
    const auto& key = fields[0];
    if (key == "kind")
      record.kind = fields[1];
    else if (key == "name")
      record.name = fields[1];
    else if (key == "reason")
      record.reason = fields[1];
    else if (key == "session")
      record.session = fields[1];
    else if (key == "version")
      record.version = fields[1];
    else if (key == "time")
      record.image["time"] = Value(fields[1]);
    else if (key == "frame")
      record.frames.push_back(fields[1]);
    else if (key == "image" && fields.size() >= 4)
      record.images.push_back(fields[1] + " " + fields[2] + " " + fields[3]);
    else if (key == "main" && fields.size() >= 6) {
      record.image["image_name"] = Value(fields[1]);
      record.image["image_base_address"] = Value(fields[2]);
      record.image["slide_address"] = Value(fields[3]);
      record.image["binary_uuid"] = Value(fields[4]);
      record.image["cpu_arch"] = Value(fields[5]);
    }
  }
  // A record cut short (the process died while writing it) still tells what happened.
  (void)ended;
  if (record.kind.empty()) return std::nullopt;
  return record;
}

std::string BeaconCrash::crashText(const BeaconCrashRecord& record) {
  std::string stack = "(";
  for (const auto& frame : record.frames) stack += "\n\t" + frame;
  for (const auto& image : record.images) stack += "\n\t" + image;
  stack += "\n)";
  std::string reason = record.reason;
  if (record.kind == "exception") reason = record.name + ": " + record.reason;
  return reason + "\n(null)\n(" + stack;
}

void BeaconCrash::install(BeaconClient& client) {
  // The journal's lock marks this launch as running before its crash file exists.
  client.internal.journal();
  auto path = recordPath(client);
  // Every launch writes its own file (".beacon_crash.<journal name>.log"; the previous version
  // wrote ".beacon_crash.log"). Those of launches still running are theirs.
  std::error_code ec;
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(client.env().cacheDirectory, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(".beacon_crash") || !name.ends_with(".log") || entry.path() == path) continue;
    // One this process claimed is carried by a record in memory already; reading it again could
    // drop the claim.
    if (FileLock::heldHere(entry.path())) continue;
    if (name != ".beacon_crash.log") {
      std::string tag = name.substr(std::strlen(".beacon_crash."), name.size() - std::strlen(".beacon_crash.") - 4);
      if (BeaconJournal::writerAlive(client.internal.journalFolder(), tag)) continue;
    }
    // Its launch holds it: running, whether or not its journal is open.
    if (FileLock::heldElsewhere(entry.path())) continue;
    found.push_back(entry.path());
  }
  for (const auto& file : found) {
    auto record = readRecord(file);
    if (!record) {
      // A launch that ended without crashing leaves its file empty.
      std::filesystem::remove(file, ec);
      continue;
    }
    Dictionary info = record->image;
    info["context"] = Value(crashText(*record));
    info["session"] = Value(record->session);
    info["version"] = Value(record->version);
    info["crashFile"] = Value(file.string());
    {
      auto& found = foundRecords();
      std::lock_guard lock(found.m);
      found.records.emplace(&client, file);
    }
    foundation::NotificationCenter::defaultCenter().post(kBeaconCrashCatchNotification, &client, std::move(info));
  }
  if (client.env().crashHandlers) {
    noteAppVersion(client.app.appVersion());
    noteSession(client.internal.sessionID());
    if (!installHandlers(path)) bklog::log("could not open the crash record " + path.string());
  }
}

bool BeaconCrash::claimFoundRecord(const BeaconClient& client, const std::filesystem::path& file) {
  auto& found = foundRecords();
  std::lock_guard lock(found.m);
  return found.records.erase({&client, file}) > 0;
}

void BeaconCrash::saveCrashInfo(BeaconClient& client, const std::string& text, const Dictionary& info) {
  auto field = [&](const char* key) { return foundation::lookupString(info, key); };
  std::string version = field("version");
  const std::filesystem::path crashFile = field("crashFile");
  // A record that is not turned into an error is not read again either.
  auto drop = [&] {
    std::error_code ec;
    if (!crashFile.empty()) std::filesystem::remove(crashFile, ec);
  };
  client.config.setConfigure(Value(version.empty() ? client.app.appVersion() : version), "BKAppVersion");
  if (!client.app.crashReportEnabled()) return drop();
  if (!info.count("binary_uuid")) {
    bklog::log("Read binary image info failed!");
    return drop();
  }
  std::string session = field("session");
  double time = client.now();
  if (auto t = field("time"); !t.empty()) time = doubleValueOf(t);
  std::string context = text + "\n\ndSYM UUID: " + field("binary_uuid") + "\nCPU Type: " + field("cpu_arch") +
                        "\nSlide Address: " + field("slide_address") + "\nBinary Image: " + field("image_name") +
                        "\nBase Address: " + field("image_base_address") + "\n";
  client.onMain([&client, session, time, context, crashFile] {
    auto error = std::make_shared<BKANError>(time);
    error->context = context;
    if (session.empty())
      client.internal.setEventSessionID(*error);
    else
      error->session_id = session;
    // Journaled before its crash record file goes: a death in between reports it once.
    client.internal.addError(error, crashFile);
    error->outputBKLog();
  });
}

}  // namespace brimvale::analytics
