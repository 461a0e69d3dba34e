/*
 * Reads five text values from a creative's dictionary and parses the two times through one shared
 * formatter; a value that is not a string counts as absent, so a bad field never spoils the
 * others.
 */
#include "ads/render/DVAMRAIDCalendarProperties.h"

#include "util/DateFormatter.h"

namespace brimvale::ads {
namespace {

std::optional<std::string> text(const foundation::Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (const auto* s = it->second.get<std::string>()) return *s;
  return std::nullopt;
}

}  // namespace

std::optional<util::Date> DVAMRAIDCalendarProperties::dateFromString(const std::string& value) {
  // Built once, on the first call, and shared by later ones; the POSIX locale keeps fixed-format
  // parsing independent of the user's regional settings.
  static const auto formatter =
      util::DateFormatter::withPattern("yyyy-MM-dd'T'HH:mm:ssZZZZZ", "UTC", "en_US_POSIX");
  return formatter->dateFromString(value);
}

DVAMRAIDCalendarProperties::DVAMRAIDCalendarProperties(const foundation::Dictionary& dictionary) {
  if (auto start = text(dictionary, "start")) startTime_ = dateFromString(*start);
  if (auto end = text(dictionary, "end")) endTime_ = dateFromString(*end);
  summary_ = text(dictionary, "summary");
  eventDescription_ = text(dictionary, "description");
  location_ = text(dictionary, "location");
}

}  // namespace brimvale::ads
