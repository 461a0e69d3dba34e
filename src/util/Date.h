#pragma once
// Date helpers: reading and writing dates in several text formats, calendar arithmetic and
// comparison, component getters and relative time. Calendar work uses the current calendar of
// the current locale in the local time zone (ICU's defaults).
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/DateFormatter.h"

namespace brimvale::util {

enum class ISO8601Format { Year,
                           YearMonth,
                           Date,
                           DateTime,
                           DateTimeSec,
                           DateTimeMilliSec };
// The pattern of a format, such as "yyyy-MM-dd".
std::string_view rawValue(ISO8601Format format);
// Exact, case-sensitive match with one of the six patterns.
std::optional<ISO8601Format> iso8601FormatFromRawValue(std::string_view pattern);

// The kind of text a date is read from or written to.
class DateFormat {
public:
  enum class Kind { ISO8601,
                    Custom,
                    SlashDate,
                    RSS,
                    AltRSS };
  // ISO 8601 with a fixed pattern, or (absent) chosen by the length of the text when reading and
  // DateTimeMilliSec when writing.
  static DateFormat iso8601(std::optional<ISO8601Format> format = std::nullopt);
  static DateFormat custom(std::string pattern);
  // "/Date(milliseconds+hhmm)/".
  static DateFormat slashDate();
  static DateFormat rss();
  static DateFormat altRSS();

  Kind kind() const { return kind_; }
  const std::optional<ISO8601Format>& iso8601Format() const { return iso8601_; }
  const std::string& pattern() const { return pattern_; }
  friend bool operator==(const DateFormat&, const DateFormat&) = default;

private:
  Kind kind_ = Kind::ISO8601;
  std::optional<ISO8601Format> iso8601_;
  std::string pattern_;
};

inline constexpr std::string_view defaultFormat = "EEE MMM dd HH:mm:ss Z yyyy";
inline constexpr std::string_view rssFormat = "EEE, d MMM yyyy HH:mm:ss ZZZ";
inline constexpr std::string_view altRSSFormat = "d MMM yyyy HH:mm:ss ZZZ";

// A moment, in microseconds since 1970-01-01 00:00:00 UTC.
class Date {
public:
  using Duration = std::chrono::microseconds;
  using TimePoint = std::chrono::sys_time<Duration>;

  Date() = default;
  explicit Date(TimePoint timePoint) : timePoint_(timePoint) {}
  // The current moment, from the clock below. Every test against now (isToday, relative time,
  // tomorrow ...) reads it through here.
  static Date now();
  // Where now() comes from: the system clock, unless a test sets its own (a fixed moment just
  // before midnight, say). An empty function restores the system clock.
  using Clock = std::function<TimePoint()>;
  static void setClock(Clock clock);
  static Date fromTimeIntervalSince1970(double seconds);
  TimePoint timePoint() const { return timePoint_; }
  double timeIntervalSince1970() const;
  // Seconds from `other` to this date (positive when this date is later).
  double timeIntervalSinceDate(const Date& other) const;

  // ---- reading ----
  // The date a text stands for in a format; absent when the text is empty or unreadable.
  static std::optional<Date> parseDateString(std::string_view text, const DateFormat& format);

  // ---- writing ----
  std::string toStringWithFormat(const DateFormat& format) const;
  std::string toStringWithDateStyleTimeStyleDoesRelativeDateFormatting(DateStyle dateStyle, DateStyle timeStyle,
                                                                       bool doesRelativeDateFormatting) const;
  std::string toString() const;  // short date, short time
  std::string relativeTimeToString() const;
  std::string weekdayToString() const;
  std::string shortWeekdayToString() const;
  std::string veryShortWeekdayToString() const;
  std::string monthToString() const;
  std::string shortMonthToString() const;
  std::string veryShortMonthToString() const;

  // ---- comparison against other dates and now ----
  bool isEqualToDateIgnoringTime(const Date& date) const;
  bool isToday() const;
  bool isTomorrow() const;
  bool isYesterday() const;
  bool isSameWeekAsDate(const Date& date) const;
  bool isThisWeek() const;
  bool isNextWeek() const;
  bool isLastWeek() const;
  bool isSameYearAsDate(const Date& date) const;
  bool isThisYear() const;
  bool isNextYear() const;
  bool isLastYear() const;
  bool isEarlierThanDate(const Date& date) const;  // also true for the same moment
  bool isLaterThanDate(const Date& date) const;    // also true for the same moment
  bool isInFuture() const;
  bool isInPast() const;

  // ---- arithmetic ----
  // Days move by the calendar (the wall-clock time is kept across a daylight-saving change);
  // hours, minutes and seconds are elapsed time.
  Date dateByAddingDays(std::int64_t days) const;
  Date dateBySubtractingDays(std::int64_t days) const;
  Date dateByAddingHours(std::int64_t hours) const;
  Date dateBySubtractingHours(std::int64_t hours) const;
  Date dateByAddingMinutes(std::int64_t minutes) const;
  Date dateBySubtractingMinutes(std::int64_t minutes) const;
  Date dateByAddingSeconds(std::int64_t seconds) const;
  Date dateBySubtractingSeconds(std::int64_t seconds) const;
  Date dateAtStartOfDay() const;
  Date dateAtEndOfDay() const;         // 23:59:59
  Date dateAtStartOfWeek() const;      // the calendar's first weekday, 00:00:00
  Date dateAtEndOfWeek() const;        // six days after the start of the week, 00:00:00
  Date dateAtTheStartOfMonth() const;  // day 1, time of day kept
  Date dateAtTheEndOfMonth() const;    // last day, time of day kept
  static Date tomorrow();
  static Date yesterday();

  // ---- differences, truncated toward zero ----
  std::int64_t secondsAfterDate(const Date& date) const;
  std::int64_t secondsBeforeDate(const Date& date) const;
  std::int64_t minutesAfterDate(const Date& date) const;
  std::int64_t minutesBeforeDate(const Date& date) const;
  std::int64_t hoursAfterDate(const Date& date) const;
  std::int64_t hoursBeforeDate(const Date& date) const;
  std::int64_t daysAfterDate(const Date& date) const;
  std::int64_t daysBeforeDate(const Date& date) const;

  // ---- components ----
  std::int64_t nearestHour() const;  // the hour of the date rounded to the nearest hour
  std::int64_t year() const;
  std::int64_t month() const;
  std::int64_t week() const;
  std::int64_t day() const;
  std::int64_t hour() const;
  std::int64_t minute() const;
  std::int64_t seconds() const;
  std::int64_t weekday() const;  // Gregorian: 1 Sunday ... 7 Saturday
  std::int64_t nthWeekday() const;
  std::int64_t monthDays() const;
  std::int64_t firstDayOfWeek() const;  // day of the month of the week's weekday 1
  std::int64_t lastDayOfWeek() const;   // day of the month six days after it
  bool isWeekend() const;
  bool isWeekday() const { return !isWeekend(); }

  friend auto operator<=>(const Date&, const Date&) = default;

private:
  TimePoint timePoint_{};
};

}  // namespace brimvale::util
