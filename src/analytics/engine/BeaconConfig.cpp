/*
 * Reads and writes the client's values in the user defaults, converting whatever type is stored
 * into the one asked for. The typed getters go through configureWithKey and return nullopt for an
 * absent key. Counters and post dates are written through setConfigure, which saves after each
 * change.
 */
#include "analytics/engine/BeaconConfig.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "analytics/engine/BeaconClient.h"
#include "foundation/UserDefaults.h"

namespace brimvale::analytics {

using foundation::Value;

std::int64_t integerValueOf(std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  // Parsing stops at the first character that does not fit, so "12ab" gives 12; a number out of
  // range is clamped to the nearest limit.
  long long v = std::strtoll(s.c_str(), &end, 10);
  return end == s.c_str() ? 0 : v;
}

double doubleValueOf(std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Text such as "nan", "inf" or the overflowing "1e999" also gives 0, so callers get a finite
  // number.
  return end == s.c_str() || !std::isfinite(v) ? 0 : v;
}

std::optional<Value> BeaconConfig::configureWithKey(const std::string& key) const {
  return client_.env().defaults->object(key);
}

std::optional<std::string> BeaconConfig::stringWithKey(const std::string& key) const {
  auto v = configureWithKey(key);
  if (!v) return std::nullopt;
  if (auto s = v->get<std::string>()) return *s;
  if (auto i = v->get<std::int64_t>()) return std::to_string(*i);
  if (v->is<double>()) return foundation::describe(*v);
  if (auto b = v->get<bool>()) return *b ? "1" : "0";
  // A value of another type reads as absent here, while the numeric getters return 0 for it.
  return std::nullopt;
}

std::optional<std::int64_t> BeaconConfig::integerWithKey(const std::string& key) const {
  auto v = configureWithKey(key);
  if (!v) return std::nullopt;
  if (auto i = v->get<std::int64_t>()) return *i;
  if (auto d = v->get<double>()) return truncatedInt64(*d);
  if (auto b = v->get<bool>()) return *b ? 1 : 0;
  // A stored "3.7" gives 3, since parsing ends at the point.
  if (auto s = v->get<std::string>()) return integerValueOf(*s);
  return 0;
}

std::optional<double> BeaconConfig::doubleWithKey(const std::string& key) const {
  auto v = configureWithKey(key);
  if (!v) return std::nullopt;
  if (auto d = v->get<double>()) return *d;
  if (auto i = v->get<std::int64_t>()) return static_cast<double>(*i);
  if (auto s = v->get<std::string>()) return doubleValueOf(*s);
  return 0.0;
}

void BeaconConfig::setConfigure(Value value, const std::string& key) {
  if (value.isNull() || key.empty()) return;
  auto* defaults = client_.env().defaults;
  defaults->set(key, std::move(value));
  defaults->synchronize();
}

void BeaconConfig::removeConfigureWithKey(const std::string& key) {
  if (key.empty()) return;
  auto* defaults = client_.env().defaults;
  defaults->remove(key);
  defaults->synchronize();
}

void BeaconConfig::incrementRequest(bool success, std::int64_t usedMs) {
  const char* key = success ? "bkSuccessfulRequests" : "bkFailedRequests";
  // A missing counter counts as 0, so the first request stores 1.
  setConfigure(Value(integerWithKey(key).value_or(0) + 1), key);
  // A time below 1 ms leaves the previously stored duration in place.
  if (usedMs >= 1) setConfigure(Value(usedMs), "bkLastRequestSpentMS");
}

void BeaconConfig::setLastPostDate() {
  // One clock reading serves both entries, so the date and the interval describe the same moment.
  double now = client_.now();
  setConfigure(Value(localDateString(now)), "lastPostDate");
  setConfigure(Value(now), "lastPostInterval");
}

void BeaconConfig::accumulateCount(std::int32_t count, const std::string& key) {
  // The sum is made in 64 bits, and a negative count lowers the total: 5 stored and -2 passed
  // leaves 3.
  setConfigure(Value(integerWithKey(key).value_or(0) + count), key);
}

}  // namespace brimvale::analytics
