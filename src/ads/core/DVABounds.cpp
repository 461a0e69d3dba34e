/*
 * Checks numbers against limits and writes the log line when one is changed or refused. The checks
 * join the name and a reason such as "/above" into a key, and DVALogBoundOnce remembers the
 * printed keys in one process-wide set under a mutex. A second bad value with the same name and
 * reason is still corrected, but prints nothing, even if the number differs.
 */
#include "ads/core/DVABounds.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>

#include "ads/core/DVALog.h"

namespace brimvale::ads {

namespace {

std::mutex gLoggedMutex;
// Never freed, so the set stays usable while static objects are destroyed at exit. Hold
// gLoggedMutex while using it.
std::set<std::string>& logged() {
  static auto* keys = new std::set<std::string>;
  return *keys;
}

std::string withUnit(double value, std::string_view unit) {
  std::string text = DVAFormatNumber(value);
  if (!unit.empty()) text += " " + std::string(unit);
  return text;
}

}  // namespace

std::string DVAFormatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "infinity" : "-infinity";
  char buffer[64];
  // Six significant digits: 0.05 stays "0.05", but 1234567 becomes "1.23457e+06".
  std::snprintf(buffer, sizeof buffer, "%.6g", value);
  return buffer;
}

void DVALogBoundOnce(const std::string& key, const std::string& line) {
  {
    // The lock ends before the logger is called, so printing never holds up other threads here.
    std::lock_guard lock(gLoggedMutex);
    if (!logged().insert(key).second) return;
  }
  DVALogger::sharedInstance().logPublicMessage(line);
}

void DVAResetBoundLog() {
  std::lock_guard lock(gLoggedMutex);
  logged().clear();
}

bool DVAIsFiniteNumber(std::string_view name, double value) {
  if (std::isfinite(value)) return true;
  std::string n(name);
  DVALogBoundOnce(n + "/non-finite", "Refused " + n + " of " + DVAFormatNumber(value) + ": not a finite number.");
  return false;
}

double DVABoundedNumber(std::string_view name, double value, DVALimits limits, double fallback,
                        std::string_view unit) {
  std::string n(name);
  // This must come first: NaN compares false with both limits and would be returned unchanged.
  // Infinity also gives the fallback, not the upper limit.
  if (!std::isfinite(value)) {
    DVALogBoundOnce(n + "/non-finite", "Refused " + n + " of " + DVAFormatNumber(value) +
                                           ": not a finite number; " + withUnit(fallback, unit) + " is used.");
    return fallback;
  }
  if (value < limits.least) {
    DVALogBoundOnce(n + "/below", "Raised " + n + " of " + withUnit(value, unit) + " to the least allowed, " +
                                      withUnit(limits.least, unit) + ".");
    return limits.least;
  }
  if (value > limits.most) {
    DVALogBoundOnce(n + "/above", "Lowered " + n + " of " + withUnit(value, unit) + " to the most allowed, " +
                                      withUnit(limits.most, unit) + ".");
    return limits.most;
  }
  return value;
}

std::int64_t DVABoundedCount(std::string_view name, std::int64_t count, std::int64_t most) {
  // A negative count becomes 0 without a log line.
  if (count < 0) return 0;
  if (count <= most) return count;
  std::string n(name);
  DVALogBoundOnce(n + "/above", "Kept " + std::to_string(most) + " of " + std::to_string(count) + " " + n +
                                    ": more are not allowed.");
  return most;
}

bool DVAHasRoom(std::string_view name, std::size_t size, std::int64_t most) {
  // A list already at the limit is full: with `most` 100, size 99 has room and size 100 has not.
  if (static_cast<std::int64_t>(size) < most) return true;
  std::string n(name);
  DVALogBoundOnce(n + "/full", "Dropped one of the " + n + ": at most " + std::to_string(most) + " are kept.");
  return false;
}

std::uint32_t DVASaturatingMilliseconds(double seconds) {
  if (std::isnan(seconds) || seconds <= 0) return 0;
  constexpr double kMost = std::numeric_limits<std::uint32_t>::max();
  double ms = seconds * 1000.0;
  // Compared before the cast, because converting a double too large for 32 bits is undefined.
  // Fractions are cut: 0.0015 s gives 1.
  return ms >= kMost ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(ms);
}

}  // namespace brimvale::ads
