#pragma once
// The event an MRAID creative asks to add to the calendar: "start" and "end" as ISO 8601 date
// and time to the second with a numeric offset ("2026-12-24T18:00:00+01:00", or "Z" for UTC),
// "summary", "description" and "location" as given. Missing or unparsable values stay empty;
// other parameters are ignored.
#include <optional>
#include <string>

#include "foundation/Value.h"
#include "util/Date.h"

namespace brimvale::ads {

class DVAMRAIDCalendarProperties {
public:
  explicit DVAMRAIDCalendarProperties(const foundation::Dictionary& dictionary);

  const std::optional<util::Date>& startTime() const { return startTime_; }
  const std::optional<util::Date>& endTime() const { return endTime_; }
  const std::optional<std::string>& summary() const { return summary_; }
  const std::optional<std::string>& eventDescription() const { return eventDescription_; }
  const std::optional<std::string>& location() const { return location_; }

  // The date of a "start" or "end" text, or nothing.
  static std::optional<util::Date> dateFromString(const std::string& text);

private:
  std::optional<util::Date> startTime_, endTime_;
  std::optional<std::string> summary_, eventDescription_, location_;
};

}  // namespace brimvale::ads
