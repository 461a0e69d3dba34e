#pragma once
// What tests/platform/mediadecoder/as-player tells a test program of the system it runs on: the
// maps of a user namespace refused (applied before any test runs), and the sandbox the decoders
// should find there.
#include <cstdlib>
#include <cstring>
#include <optional>

#include "mediadecoder/DecoderSandbox.h"

namespace brimvale::testsupport {

inline const bool kDecoderMapsConditionApplied = [] {
  const char* maps = std::getenv("BRIMVALE_TEST_DECODER_MAPS");
  if (maps && std::strcmp(maps, "refused") == 0) mediadecoder::testing::refuseNamespaceMaps(true);
  return true;
}();

// The sandbox the decoders should have here, when the run says.
inline std::optional<mediadecoder::SandboxWay> expectedDecoderSandbox() {
  const char* way = std::getenv("BRIMVALE_TEST_DECODER_SANDBOX");
  if (!way) return std::nullopt;
  if (std::strcmp(way, "namespaces") == 0) return mediadecoder::SandboxWay::Namespaces;
  if (std::strcmp(way, "landlock") == 0) return mediadecoder::SandboxWay::Landlock;
  return mediadecoder::SandboxWay::None;
}

}  // namespace brimvale::testsupport
