#pragma once
// Runs tools/decode_envelope.py (Python's Thrift library and zlib) on an envelope file and
// returns its JSON result parsed. The IDL is compiled to Python once per test process, into a
// temporary folder removed at exit.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "analytics/text/BKANJson.h"
#include "support/Files.h"

namespace brimvale::analytics::testing {

inline std::string runCommand(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  status = pclose(pipe);
  return out;
}

// Python code for the IDL, generated once per test process into a folder removed at exit.
struct GeneratedPython {
  brimvale::testing::TempDir folder{"brimvale-idl"};
  std::string error;  // what the Thrift compiler said when it failed
  GeneratedPython() {
    int status = 0;
    std::string out = runCommand(std::string(BRIMVALE_THRIFT_COMPILER) + " --gen py -out " + folder.path().string() +
                                     " " BRIMVALE_SOURCE_DIR "/tests/analytics/idl/beacon.thrift 2>&1",
                                 status);
    if (status != 0)
      error = "the Thrift compiler failed (status " + std::to_string(status) + "): " + out;
  }
};

inline const GeneratedPython& generatedPython() {
  static GeneratedPython generated;
  return generated;
}

// The decoded envelope, or nullopt with `error` holding what the decoder printed.
inline std::optional<foundation::Value> decodeEnvelope(const std::filesystem::path& envelope,
                                                       const std::optional<std::filesystem::path>& entity,
                                                       std::string& error) {
  const auto& generated = generatedPython();
  if (!generated.error.empty()) {
    error = generated.error;
    return std::nullopt;
  }
  int status = 0;
  std::string command = std::string(BRIMVALE_PYTHON3) + " " BRIMVALE_SOURCE_DIR "/tests/analytics/tools/decode_envelope.py " +
                        generated.folder.path().string() + " " + envelope.string() + (entity ? " " + entity->string() : "") + " 2>&1";
  std::string out = runCommand(command, status);
  if (status != 0) {
    error = out;
    return std::nullopt;
  }
  BKANJsonParser parser;
  auto value = parser.objectWithString(out);
  if (!value) error = out;
  return value;
}

// value["a"]["b"]... for dictionaries; a null value when a step is missing.
inline foundation::Value at(const foundation::Value& v, std::initializer_list<const char*> keys) {
  const foundation::Value* cur = &v;
  static const foundation::Value null;
  for (const char* k : keys) {
    auto d = cur->get<foundation::Dictionary>();
    if (!d || !d->count(k)) return null;
    cur = &d->at(k);
  }
  return *cur;
}

}  // namespace brimvale::analytics::testing
