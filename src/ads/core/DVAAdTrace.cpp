/*
 * Passes each ad event as one JSON line to a sink shared by the whole process.
 */
#include "ads/core/DVAAdTrace.h"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "foundation/ValueJson.h"

namespace brimvale::ads {
namespace {

std::mutex sinkMutex;
std::shared_ptr<const DVAAdTraceSink> currentSink;

// Hands out a shared copy, so the sink runs outside the lock and lives through a call during which
// it is replaced.
std::shared_ptr<const DVAAdTraceSink> sink() {
  std::lock_guard lock(sinkMutex);
  return currentSink;
}

}  // namespace

void DVAAdTraceSetSink(DVAAdTraceSink newSink) {
  std::lock_guard lock(sinkMutex);
  currentSink = newSink ? std::make_shared<const DVAAdTraceSink>(std::move(newSink)) : nullptr;
}

bool DVAAdTraceEnabled() { return sink() != nullptr; }

void DVAAdTraceRecord(const std::string& format, const std::string& unit, const std::string& what,
                      const std::vector<std::pair<std::string, foundation::Value>>& extra) {
  auto out = sink();
  if (!out) return;
  // Keeps the keys in the order they are added; a plain json object would sort them.
  nlohmann::ordered_json line;
  line["event"] = "ad";
  if (!format.empty()) line["format"] = format;
  if (!unit.empty()) line["unit"] = unit;
  line["what"] = what;
  for (const auto& [key, value] : extra) line[key] = value;
  (*out)(line.dump());
}

}  // namespace brimvale::ads
