#pragma once
// How much this process's peak resident memory grows over a stretch of a test, for checks that
// something large was never allocated.
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace brimvale::testing {

class PeakMemory {
public:
  // Starts the stretch: the kernel's peak is reset to what is resident now, so that what ran
  // before does not count.
  PeakMemory();
  // The peak since the start less what was resident then, in bytes; nothing when the kernel
  // does not tell or its peak could not be reset.
  std::optional<std::uint64_t> growth() const;

private:
  std::optional<std::uint64_t> start_;
};

// The peak resident size of process `pid` (its VmHWM) in bytes; nothing once it has ended.
std::optional<std::uint64_t> peakResidentBytes(pid_t pid);

}  // namespace brimvale::testing
