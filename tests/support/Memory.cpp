#include "support/Memory.h"

#include <fstream>
#include <string>

namespace brimvale::testing {
namespace {

// A "Name:   N kB" line of /proc/PID/status, in bytes.
std::optional<std::uint64_t> statusBytes(const std::string& name, const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return std::nullopt;
}

}  // namespace

PeakMemory::PeakMemory() {
  // "5" resets the peak resident size (VmHWM) to the current one.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  if (clear) start_ = statusBytes("VmRSS");
}

std::optional<std::uint64_t> PeakMemory::growth() const {
  auto peak = statusBytes("VmHWM");
  if (!start_ || !peak) return std::nullopt;
  return *peak > *start_ ? *peak - *start_ : 0;
}

std::optional<std::uint64_t> peakResidentBytes(pid_t pid) { return statusBytes("VmHWM", std::to_string(pid)); }

}  // namespace brimvale::testing
