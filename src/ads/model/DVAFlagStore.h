#pragma once
// The ad flag store: settings the ad server pushes, one user-defaults entry per setting under
// "/deviri/ads/" (for example "/deviri/ads/ping_interval"). The core page's constants are written
// here; every reader supplies its own default and never takes a value that would make no sense
// (an interval of 0 or less, a count out of range, text that is no number).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ads/core/DVABounds.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"

namespace brimvale::ads {

inline constexpr const char* kDVAFlagStorePrefix = "/deviri/ads/";

class DVAFlagStore {
public:
  // The per-game user defaults.
  static DVAFlagStore standard();
  explicit DVAFlagStore(foundation::UserDefaults& defaults) : defaults_(&defaults) {}

  // "/deviri/ads/" followed by the name, character for character.
  static std::string keyFor(const std::string& name);

  // Writes the core page's constants in their stored forms:
  // - plain strings only when present and not empty (else the stored entry stays);
  // - string arrays from JSON text: the string elements of a JSON array (possibly none);
  // - string dictionaries from JSON text: the entries of a JSON object whose key and value are
  //   both strings, only when there is at least one;
  // - comma lists: the text split at every ",", stored every time, and removed when the
  //   constants do not have the key.
  // A value of the wrong form leaves that key as it was.
  void storeConstants(const std::map<std::string, std::string>& constants);

  // ---- readers (names without the prefix) ----
  bool contains(const std::string& name) const;
  void set(const std::string& name, foundation::Value value);
  void remove(const std::string& name);
  std::optional<std::string> string(const std::string& name) const;
  // Text as a number or Boolean: leading blanks, an optional sign and digits ("12abc" is 12);
  // Booleans: true when the first significant character is Y, T or a digit 1-9 ("YES", "true",
  // "1"). A missing entry gives the default.
  std::int64_t integer(const std::string& name, std::int64_t fallback) const;
  double doubleValue(const std::string& name, double fallback) const;
  bool boolean(const std::string& name, bool fallback) const;
  // A time in seconds: the default unless the stored value is a finite number above 0.
  double positiveInterval(const std::string& name, double fallback) const;
  // A pushed interval in seconds: the default when missing, not a number above 0 or not finite;
  // otherwise the stored value kept within `limits` (a clamp is logged once, with the flag's name).
  double interval(const std::string& name, double fallback, DVALimits limits) const;
  // A count: the default unless the stored value is from 1 to `maximum`.
  std::int64_t count(const std::string& name, std::int64_t fallback, std::int64_t maximum) const;
  std::optional<std::vector<std::string>> stringArray(const std::string& name) const;
  std::optional<std::map<std::string, std::string>> stringDictionary(const std::string& name) const;

private:
  foundation::UserDefaults* defaults_;
};

}  // namespace brimvale::ads
