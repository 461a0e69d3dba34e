/*
 * Gives each decoder kind its fixed limits, whose CPU time a test may replace for later calls.
 */
#include "mediadecoder/DecoderTypes.h"

#include <algorithm>
#include <atomic>

namespace brimvale::mediadecoder {

namespace {
// Atomic, so one thread may set an override while another reads it.
std::atomic<std::int64_t> imageCpuForTesting{0}, videoCpuForTesting{0};
}  // namespace

DecoderLimits limitsFor(DecoderKind kind) {
  // Filled by position, so the values must keep the order of DecoderLimits' fields.
  DecoderLimits limits = kind == DecoderKind::Video ? DecoderLimits{768ull << 20, std::chrono::seconds(600), 2, 64, 3072ull << 20, 3}
                                                    : DecoderLimits{384ull << 20, std::chrono::seconds(30), 6, 16, 1024ull << 20, 8};
  const std::int64_t cpu = (kind == DecoderKind::Video ? videoCpuForTesting : imageCpuForTesting).load();
  if (cpu > 0) limits.cpu = std::chrono::seconds(cpu);
  return limits;
}

namespace testing {

// A negative time is stored as 0, so -5 s also lifts the override.
void useCpuLimit(DecoderKind kind, std::chrono::seconds cpu) {
  (kind == DecoderKind::Video ? videoCpuForTesting : imageCpuForTesting) = std::max<std::int64_t>(0, cpu.count());
}

}  // namespace testing

}  // namespace brimvale::mediadecoder
