/*
 * Reads, writes, compares and shifts moments kept as a count of microseconds since 1970. Calendar
 * questions go to an ICU calendar made for the purpose in the local time zone, and text goes
 * through formatters from a shared cache, except for the slash form, which is parsed and written
 * by hand. Arithmetic in seconds passes through fromMicros, which clamps results to the
 * representable range. The tests and texts relative to the present take it from Date::now, so a
 * clock installed with setClock changes them all together.
 */
#include "util/Date.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>

#include <unicode/brkiter.h>
#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace brimvale::util {

namespace {

// Fixed lengths in seconds. A calendar day with a clock change lasts 23 or 25 hours, which is why
// addDays asks the calendar first.
constexpr double kDay = 86400.0;
constexpr double kWeek = 604800.0;

// ---- moments -------------------------------------------------------------------------------

Date fromMicros(long double micros) {
  // Out-of-range values end at the earliest or latest moment instead of overflowing, so callers
  // can add very large amounts without checking them.
  constexpr long double lo = static_cast<long double>(std::numeric_limits<std::int64_t>::min());
  constexpr long double hi = static_cast<long double>(std::numeric_limits<std::int64_t>::max());
  // NaN fails both range comparisons below and would reach llroundl, whose result for it is
  // unspecified, so it becomes 1970 here.
  if (std::isnan(micros)) micros = 0;
  if (micros <= lo) return Date(Date::TimePoint(Date::Duration(std::numeric_limits<std::int64_t>::min())));
  if (micros >= hi) return Date(Date::TimePoint(Date::Duration(std::numeric_limits<std::int64_t>::max())));
  return Date(Date::TimePoint(Date::Duration(static_cast<std::int64_t>(std::llroundl(micros)))));
}

long double micros(const Date& date) { return static_cast<long double>(date.timePoint().time_since_epoch().count()); }

// The sum is formed in long double and only then converted, so a huge shift is clamped and does
// not wrap around. Adding 0.5 s adds 500000 us.
Date addSeconds(const Date& date, long double seconds) { return fromMicros(micros(date) + seconds * 1e6L); }

// ICU counts milliseconds as a double, so dividing by 1000 keeps the microseconds as a fraction.
UDate toUDate(const Date& date) { return static_cast<double>(micros(date) / 1000.0L); }
Date fromUDate(UDate millis) { return fromMicros(static_cast<long double>(millis) * 1000.0L); }

// Drops the fraction toward zero, so -1.9 gives -1. Converting a double outside the int64 range is
// undefined, hence the saturation at both ends and 0 for NaN.
std::int64_t truncated(double value) {
  if (std::isnan(value)) return 0;
  // The literal is 2^63, one more than the largest int64, and is exact as a double. The upper test
  // must therefore include equality, while the lower one need not.
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// ---- the current calendar ------------------------------------------------------------------

// The current calendar in the local time zone, set to `date`. Made anew for each use.
std::unique_ptr<icu::Calendar> calendarAt(const Date& date) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(
      icu::Calendar::createInstance(icu::TimeZone::createDefault(), icu::Locale::getDefault(), status));
  if (U_FAILURE(status) || !calendar) {
    status = U_ZERO_ERROR;
    // Falls back to GMT and the root locale when the default calendar cannot be made.
    // createInstance takes ownership of the zone, so the shared GMT object has to be cloned.
    calendar.reset(icu::Calendar::createInstance(icu::TimeZone::getGMT()->clone(), icu::Locale::getRoot(), status));
  }
  calendar->setTime(toUDate(date), status);
  return calendar;
}

// Builds a new calendar on every call and gives 0 when ICU fails.
std::int64_t field(const Date& date, UCalendarDateFields name) {
  UErrorCode status = U_ZERO_ERROR;
  const int32_t value = calendarAt(date)->get(name, status);
  return U_SUCCESS(status) ? value : 0;
}

// Setting fields on a calendar only records them; getTime does the calculation, so an error shows
// up here and the fallback is returned.
Date timeOf(icu::Calendar& calendar, const Date& fallback) {
  UErrorCode status = U_ZERO_ERROR;
  const UDate millis = calendar.getTime(status);
  return U_SUCCESS(status) ? fromUDate(millis) : fallback;
}

// The date moved by whole calendar days; out of the calendar's range it moves by fixed days.
Date addDays(const Date& date, std::int64_t days) {
  if (days >= std::numeric_limits<int32_t>::min() && days <= std::numeric_limits<int32_t>::max()) {
    auto calendar = calendarAt(date);
    UErrorCode status = U_ZERO_ERROR;
    // Adding calendar days keeps the local time of day: noon plus one day is noon, even when a
    // clock change leaves only 23 hours between them.
    calendar->add(UCAL_DATE, static_cast<int32_t>(days), status);
    if (U_SUCCESS(status)) {
      const UDate millis = calendar->getTime(status);
      if (U_SUCCESS(status)) return fromUDate(millis);
    }
  }
  // Also reached when ICU reports an error, not just when the count does not fit the int32_t that
  // add takes.
  return addSeconds(date, static_cast<long double>(days) * kDay);
}

void setTimeOfDay(icu::Calendar& calendar, int32_t hour, int32_t minute, int32_t second) {
  calendar.set(UCAL_HOUR_OF_DAY, hour);
  calendar.set(UCAL_MINUTE, minute);
  calendar.set(UCAL_SECOND, second);
  calendar.set(UCAL_MILLISECOND, 0);
}

// ---- text ----------------------------------------------------------------------------------

std::size_t characterCount(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Without a break iterator the code points are counted instead, which gives the same number for
  // plain ASCII dates.
  if (U_FAILURE(status)) return static_cast<std::size_t>(unicode.countChar32());
  characters->setText(unicode);
  std::size_t count = 0;
  while (characters->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

// "/Date(1455301815250+0800)/" and the older "/Date(1455301815250.08)/": the leading integer in
// the parentheses is milliseconds since 1970; what follows it (a zone, a fraction) is ignored.
std::optional<Date> parseSlashDate(std::string_view text) {
  // For "/Date(1455301815250+0800)/" the digits stop at the plus sign, and 1455301815250 ms is
  // stored as that many thousand microseconds. The text around the parentheses is not checked.
  const auto open = text.find('(');
  const auto close = text.find(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  std::string_view inner = text.substr(open + 1, close - open - 1);
  while (!inner.empty() && (inner.front() == ' ' || inner.front() == '\t')) inner.remove_prefix(1);
  bool negative = false;
  if (!inner.empty() && (inner.front() == '+' || inner.front() == '-')) {
    negative = inner.front() == '-';
    inner.remove_prefix(1);
  }
  std::int64_t millis = 0;
  std::size_t digits = 0;
  // The largest number of milliseconds that still fits in int64 after multiplying by 1000. Testing
  // it after each digit also keeps millis * 10 from overflowing on the next one.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
  while (digits < inner.size() && inner[digits] >= '0' && inner[digits] <= '9') {
    millis = millis * 10 + (inner[digits] - '0');
    if (millis > limit) return std::nullopt;  // beyond the range of a date
    ++digits;
  }
  // Empty parentheses, or a sign with no number after it, are not a date.
  if (digits == 0) return std::nullopt;
  return Date(Date::TimePoint(Date::Duration((negative ? -millis : millis) * 1000)));
}

std::string writeSlashDate(const Date& date) {
  const std::int64_t us = date.timePoint().time_since_epoch().count();
  std::int64_t millis = us / 1000;
  // Division truncates toward zero, so moments before 1970 need a step down: -1500 us gives -1
  // with remainder -500, which becomes -2 ms.
  if (us % 1000 < 0) --millis;  // floor
  auto calendar = calendarAt(date);
  UErrorCode status = U_ZERO_ERROR;
  // The standard offset and the daylight saving part are separate fields, and their sum is the
  // offset in force at this moment. It only labels the text; the milliseconds stay in UTC.
  const int32_t offsetMillis = calendar->get(UCAL_ZONE_OFFSET, status) + calendar->get(UCAL_DST_OFFSET, status);
  const int32_t offsetMinutes = U_SUCCESS(status) ? offsetMillis / 60000 : 0;
  char zone[16];
  // The sign is written apart from the digits, so both parts use the absolute value: -210 minutes
  // gives "-", 210 / 60 = 3 and 210 % 60 = 30, hence "-0330".
  std::snprintf(zone, sizeof zone, "%c%02d%02d", offsetMinutes < 0 ? '-' : '+', std::abs(offsetMinutes) / 60,
                std::abs(offsetMinutes) % 60);
  return "/Date(" + std::to_string(millis) + zone + ")/";
}

// Only a capital Z in the very last place is replaced: "10:00 Z" becomes "10:00 GMT", and other
// text passes through unchanged.
std::string rewriteTrailingZ(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out.back() == 'Z') {
    out.pop_back();
    out += "GMT";
  }
  return out;
}

// The format must take exactly one double. Results longer than 63 characters are cut.
std::string formatted(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// Numbers begin at 1, as weekday() and month() count them. A number outside the list, such as the
// 0 of a failed weekday lookup, gives an empty string.
std::string symbolAt(const std::vector<std::string>& list, std::int64_t number) {
  if (number < 1 || number > static_cast<std::int64_t>(list.size())) return std::string();
  return list[static_cast<std::size_t>(number - 1)];
}

}  // namespace

// ---- formats -------------------------------------------------------------------------------

std::string_view rawValue(ISO8601Format format) {
  // The views point at string literals, so they stay valid for the whole run of the program.
  switch (format) {
    case ISO8601Format::Year: return "yyyy";
    case ISO8601Format::YearMonth: return "yyyy-MM";
    case ISO8601Format::Date: return "yyyy-MM-dd";
    case ISO8601Format::DateTime: return "yyyy-MM-dd'T'HH:mmZ";
    case ISO8601Format::DateTimeSec: return "yyyy-MM-dd'T'HH:mm:ssZ";
    case ISO8601Format::DateTimeMilliSec: return "yyyy-MM-dd'T'HH:mm:ss.SSSZ";
  }
  return "yyyy-MM-dd'T'HH:mm:ss.SSSZ";
}

std::optional<ISO8601Format> iso8601FormatFromRawValue(std::string_view pattern) {
  // Searches through rawValue, so the two directions cannot disagree. A new format has to be added
  // to this list as well, or its pattern will not be found.
  for (auto format : {ISO8601Format::Year, ISO8601Format::YearMonth, ISO8601Format::Date, ISO8601Format::DateTime,
                      ISO8601Format::DateTimeSec, ISO8601Format::DateTimeMilliSec}) {
    if (rawValue(format) == pattern) return format;
  }
  return std::nullopt;
}

// A nullopt format is meaningful: reading then chooses the pattern by the length of the text, and
// writing uses the form with milliseconds.
DateFormat DateFormat::iso8601(std::optional<ISO8601Format> format) {
  DateFormat f;
  f.kind_ = Kind::ISO8601;
  f.iso8601_ = format;
  return f;
}

DateFormat DateFormat::custom(std::string pattern) {
  DateFormat f;
  f.kind_ = Kind::Custom;
  f.pattern_ = std::move(pattern);
  return f;
}

DateFormat DateFormat::slashDate() {
  DateFormat f;
  f.kind_ = Kind::SlashDate;
  return f;
}

DateFormat DateFormat::rss() {
  DateFormat f;
  f.kind_ = Kind::RSS;
  return f;
}

DateFormat DateFormat::altRSS() {
  DateFormat f;
  f.kind_ = Kind::AltRSS;
  return f;
}

// ---- moments -------------------------------------------------------------------------------

namespace {
std::mutex clockMutex;
Date::Clock clockOverride;                 // guarded by clockMutex
std::atomic<bool> clockOverridden{false};  // spares the lock while the system clock is in use
}  // namespace

Date Date::now() {
  // The acquire load pairs with the release store in setClock.
  if (clockOverridden.load(std::memory_order_acquire)) {
    Clock clock;
    {
      std::lock_guard lock(clockMutex);
      // Copied under the lock but called after it is released, so a clock that itself calls
      // Date::now or setClock does not deadlock.
      clock = clockOverride;
    }
    // The override may have been removed between the flag test and the copy. An empty clock then
    // falls through to the system time.
    if (clock) return Date(clock());
  }
  return Date(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()));
}

// An empty clock brings the system clock back. The flag is stored while the lock is held, so
// concurrent calls cannot leave it out of step with clockOverride.
void Date::setClock(Clock clock) {
  std::lock_guard lock(clockMutex);
  clockOverride = std::move(clock);
  clockOverridden.store(static_cast<bool>(clockOverride), std::memory_order_release);
}

Date Date::fromTimeIntervalSince1970(double seconds) { return fromMicros(static_cast<long double>(seconds) * 1e6L); }

double Date::timeIntervalSince1970() const { return static_cast<double>(micros(*this) / 1e6L); }

double Date::timeIntervalSinceDate(const Date& other) const {
  // Subtracts in long double, since the distance between two extreme dates would not fit in int64.
  return static_cast<double>((micros(*this) - micros(other)) / 1e6L);
}

// ---- reading -------------------------------------------------------------------------------

std::optional<Date> Date::parseDateString(std::string_view text, const DateFormat& format) {
  if (text.empty()) return std::nullopt;
  switch (format.kind()) {
    case DateFormat::Kind::Custom:
      return cachedDateFormatter(format.pattern(), localTimeZone(), currentLocale())->dateFromString(text);
    case DateFormat::Kind::RSS:
      return cachedDateFormatter(rssFormat, localTimeZone(), currentLocale())->dateFromString(rewriteTrailingZ(text));
    case DateFormat::Kind::AltRSS:
      return cachedDateFormatter(altRSSFormat, localTimeZone(), currentLocale())->dateFromString(rewriteTrailingZ(text));
    case DateFormat::Kind::SlashDate: return parseSlashDate(text);
    case DateFormat::Kind::ISO8601: {
      ISO8601Format chosen = ISO8601Format::DateTimeMilliSec;
      if (format.iso8601Format()) {
        chosen = *format.iso8601Format();
      } else {
        // The lengths match forms such as "2016" (4), "2016-02" (7), "2016-02-12" (10),
        // "2016-02-12T10:30+08:00" (22) and the same with seconds (25). Text of a different length
        // is read with the millisecond pattern.
        switch (characterCount(text)) {
          case 4: chosen = ISO8601Format::Year; break;
          case 7: chosen = ISO8601Format::YearMonth; break;
          case 10: chosen = ISO8601Format::Date; break;
          case 22: chosen = ISO8601Format::DateTime; break;
          case 25: chosen = ISO8601Format::DateTimeSec; break;
          default: break;
        }
      }
      const std::string_view pattern = rawValue(chosen);
      const std::string zone = localTimeZone();
      auto formatter = cachedDateFormatter(pattern, zone, currentLocale());
      // ISO 8601 text is read with fixed, locale-independent rules; the setting stays on the
      // shared formatter.
      formatter->setLocale("en_US_POSIX");
      // Zone and pattern are set again on each read, so the text is parsed by the chosen pattern
      // even if another holder of the shared formatter has changed them.
      formatter->setTimeZone(zone);
      formatter->setDateFormat(std::string(pattern));
      return formatter->dateFromString(text);
    }
  }
  return std::nullopt;
}

// ---- writing -------------------------------------------------------------------------------

std::string Date::toStringWithFormat(const DateFormat& format) const {
  std::string pattern;
  switch (format.kind()) {
    // The slash form returns directly because it needs no formatter. The other kinds only choose a
    // pattern here and share the call at the end.
    case DateFormat::Kind::SlashDate: return writeSlashDate(*this);
    case DateFormat::Kind::Custom: pattern = format.pattern(); break;
    case DateFormat::Kind::RSS: pattern = rssFormat; break;
    case DateFormat::Kind::AltRSS: pattern = altRSSFormat; break;
    case DateFormat::Kind::ISO8601:
      pattern = rawValue(format.iso8601Format().value_or(ISO8601Format::DateTimeMilliSec));
      break;
  }
  return cachedDateFormatter(pattern, localTimeZone(), currentLocale())->stringFromDate(*this);
}

std::string Date::toStringWithDateStyleTimeStyleDoesRelativeDateFormatting(DateStyle dateStyle, DateStyle timeStyle,
                                                                           bool relative) const {
  return cachedStyleDateFormatter(dateStyle, timeStyle, relative, localTimeZone(), currentLocale())->stringFromDate(*this);
}

std::string Date::toString() const {
  return toStringWithDateStyleTimeStyleDoesRelativeDateFormatting(DateStyle::Short, DateStyle::Short, false);
}

std::string Date::relativeTimeToString() const {
  const double s = Date::now().timeIntervalSinceDate(*this);
  // Each unit is rounded from the one before, not from the seconds: 5370 s is 89.5 minutes, which
  // rounds to 90 and then to 2 hours, although 5370 / 3600 is below 1.5.
  const double m = std::round(s / 60.0);
  const double h = std::round(m / 60.0);
  // A date in the future gives a negative s and so also reads "just now".
  if (s < 10) return "just now";
  if (s < 60) return formatted("%.f seconds ago", s);
  if (m < 60) return m == 1 ? "1 minute ago" : formatted("%.f minutes ago", m);
  if (h < 24) return h == 1 ? "1 hour ago" : formatted("%.f hours ago", h);
  const double d = std::round(h / 24.0);
  // Because of the rounding, the switch to a full date comes at about six and a half days: 156
  // hours / 24 = 6.5 rounds to 7.
  if (d >= 7) return toString();
  return d == 1 ? "1 day ago" : formatted("%.f days ago", d);
}

namespace {
// Used only for its lists of weekday and month names, so its date pattern has no effect on the
// results.
std::shared_ptr<DateFormatter> namesFormatter() {
  return cachedDateFormatter(defaultFormat, localTimeZone(), currentLocale());
}
}  // namespace

std::string Date::weekdayToString() const { return symbolAt(namesFormatter()->weekdaySymbols(), weekday()); }
std::string Date::shortWeekdayToString() const { return symbolAt(namesFormatter()->shortWeekdaySymbols(), weekday()); }
std::string Date::veryShortWeekdayToString() const {
  return symbolAt(namesFormatter()->veryShortWeekdaySymbols(), weekday());
}
std::string Date::monthToString() const { return symbolAt(namesFormatter()->monthSymbols(), month()); }
std::string Date::shortMonthToString() const { return symbolAt(namesFormatter()->shortMonthSymbols(), month()); }
std::string Date::veryShortMonthToString() const { return symbolAt(namesFormatter()->veryShortMonthSymbols(), month()); }

// ---- comparison ----------------------------------------------------------------------------

bool Date::isEqualToDateIgnoringTime(const Date& date) const {
  // Each part is taken in the local time zone, so the same two moments can fall on one day in one
  // zone and on two days in another.
  return year() == date.year() && month() == date.month() && day() == date.day();
}
bool Date::isToday() const { return isEqualToDateIgnoringTime(Date::now()); }
// Moves the present by a calendar day and not by 24 hours, so a clock change near midnight does
// not skip a date.
bool Date::isTomorrow() const { return isEqualToDateIgnoringTime(Date::now().dateByAddingDays(1)); }
bool Date::isYesterday() const { return isEqualToDateIgnoringTime(Date::now().dateBySubtractingDays(1)); }
bool Date::isSameWeekAsDate(const Date& date) const {
  // Week numbers repeat every year, so equal numbers count only when the moments are also less
  // than seven days apart.
  return week() == date.week() && std::fabs(timeIntervalSinceDate(date)) < kWeek;
}
bool Date::isThisWeek() const { return isSameWeekAsDate(Date::now()); }
// Shifts the present by exactly 604800 s and then compares weeks, so the locale's own week
// boundaries decide the answer.
bool Date::isNextWeek() const { return isSameWeekAsDate(addSeconds(Date::now(), kWeek)); }
bool Date::isLastWeek() const { return isSameWeekAsDate(addSeconds(Date::now(), -kWeek)); }
bool Date::isSameYearAsDate(const Date& date) const { return year() == date.year(); }
bool Date::isThisYear() const { return isSameYearAsDate(Date::now()); }
bool Date::isNextYear() const { return year() == Date::now().year() + 1; }
bool Date::isLastYear() const { return year() == Date::now().year() - 1; }
// Equality is included: two equal moments are each both earlier and later than the other by these
// tests, and isInPast and isInFuture inherit that.
bool Date::isEarlierThanDate(const Date& date) const { return timePoint_ <= date.timePoint_; }
bool Date::isLaterThanDate(const Date& date) const { return timePoint_ >= date.timePoint_; }
bool Date::isInFuture() const { return isLaterThanDate(Date::now()); }
bool Date::isInPast() const { return isEarlierThanDate(Date::now()); }

// ---- arithmetic ----------------------------------------------------------------------------

Date Date::dateByAddingDays(std::int64_t days) const { return addDays(*this, days); }
Date Date::dateBySubtractingDays(std::int64_t days) const {
  // The smallest int64 has no positive counterpart, so negating it as an integer would overflow.
  // It is negated as a long double instead, and the result is clamped.
  return days == std::numeric_limits<std::int64_t>::min() ? addSeconds(*this, -static_cast<long double>(days) * kDay)
                                                          : addDays(*this, -days);
}
// Hours, minutes and seconds are elapsed time, unlike days: adding 24 hours across a clock change
// moves the local time of day by an hour.
Date Date::dateByAddingHours(std::int64_t hours) const { return addSeconds(*this, static_cast<long double>(hours) * 3600); }
Date Date::dateBySubtractingHours(std::int64_t hours) const {
  return addSeconds(*this, -static_cast<long double>(hours) * 3600);
}
Date Date::dateByAddingMinutes(std::int64_t minutes) const {
  return addSeconds(*this, static_cast<long double>(minutes) * 60);
}
Date Date::dateBySubtractingMinutes(std::int64_t minutes) const {
  return addSeconds(*this, -static_cast<long double>(minutes) * 60);
}
Date Date::dateByAddingSeconds(std::int64_t seconds) const { return addSeconds(*this, static_cast<long double>(seconds)); }
Date Date::dateBySubtractingSeconds(std::int64_t seconds) const {
  return addSeconds(*this, -static_cast<long double>(seconds));
}

Date Date::dateAtStartOfDay() const {
  auto calendar = calendarAt(*this);
  setTimeOfDay(*calendar, 0, 0, 0);
  return timeOf(*calendar, *this);
}

Date Date::dateAtEndOfDay() const {
  auto calendar = calendarAt(*this);
  // The result is 23:59:59.000, so moments in the last second's fraction lie after it. An upper
  // bound built on it has to allow for that.
  setTimeOfDay(*calendar, 23, 59, 59);
  return timeOf(*calendar, *this);
}

Date Date::dateAtStartOfWeek() const {
  auto calendar = calendarAt(*this);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t weekdayNow = calendar->get(UCAL_DAY_OF_WEEK, status);
  const int32_t first = calendar->getFirstDayOfWeek(status);
  // Steps back to the locale's first weekday. Adding 7 keeps the remainder from going negative: on
  // a Sunday (1) in a week that begins on Monday (2), (1 - 2 + 7) % 7 = 6 days back.
  calendar->add(UCAL_DATE, -((weekdayNow - first + 7) % 7), status);
  setTimeOfDay(*calendar, 0, 0, 0);
  return timeOf(*calendar, *this);
}

Date Date::dateAtEndOfWeek() const {
  auto calendar = calendarAt(dateAtStartOfWeek());
  UErrorCode status = U_ZERO_ERROR;
  calendar->add(UCAL_DATE, 6, status);
  // Gives midnight at the beginning of the week's last day, unlike dateAtEndOfDay, which gives the
  // last second.
  setTimeOfDay(*calendar, 0, 0, 0);
  return timeOf(*calendar, *this);
}

Date Date::dateAtTheStartOfMonth() const {
  auto calendar = calendarAt(*this);
  // Only the day and the milliseconds change; hour, minute and second stay. 15 March 10:20:30.500
  // becomes 1 March 10:20:30.
  calendar->set(UCAL_DATE, 1);
  calendar->set(UCAL_MILLISECOND, 0);
  return timeOf(*calendar, *this);
}

Date Date::dateAtTheEndOfMonth() const {
  auto calendar = calendarAt(*this);
  UErrorCode status = U_ZERO_ERROR;
  // The actual maximum depends on the month and year the calendar is set to, so February gives 28
  // or 29. The time of day is kept here too, down to the second.
  calendar->set(UCAL_DATE, calendar->getActualMaximum(UCAL_DATE, status));
  calendar->set(UCAL_MILLISECOND, 0);
  return timeOf(*calendar, *this);
}

// Moves by a day first and cuts to midnight afterwards, so the result is the local start of that
// date even when a day is shorter or longer than 24 hours.
Date Date::tomorrow() { return Date::now().dateByAddingDays(1).dateAtStartOfDay(); }
Date Date::yesterday() { return Date::now().dateBySubtractingDays(1).dateAtStartOfDay(); }

// ---- differences ---------------------------------------------------------------------------

std::int64_t Date::secondsAfterDate(const Date& date) const { return truncated(timeIntervalSinceDate(date)); }
std::int64_t Date::secondsBeforeDate(const Date& date) const { return truncated(date.timeIntervalSinceDate(*this)); }
// Whole units only, cut toward zero: 119 s after gives 1, and 119 s before gives -1.
std::int64_t Date::minutesAfterDate(const Date& date) const { return truncated(timeIntervalSinceDate(date) / 60); }
std::int64_t Date::minutesBeforeDate(const Date& date) const { return truncated(date.timeIntervalSinceDate(*this) / 60); }
std::int64_t Date::hoursAfterDate(const Date& date) const { return truncated(timeIntervalSinceDate(date) / 3600); }
std::int64_t Date::hoursBeforeDate(const Date& date) const { return truncated(date.timeIntervalSinceDate(*this) / 3600); }
// Counts fixed spans of 86400 s and not calendar dates, so 23:00 to 01:00 the next day is 0 days.
std::int64_t Date::daysAfterDate(const Date& date) const { return truncated(timeIntervalSinceDate(date) / kDay); }
std::int64_t Date::daysBeforeDate(const Date& date) const { return truncated(date.timeIntervalSinceDate(*this) / kDay); }

// ---- components ----------------------------------------------------------------------------

std::int64_t Date::nearestHour() const { return addSeconds(*this, 1800).hour(); }
std::int64_t Date::year() const { return field(*this, UCAL_YEAR); }
// ICU numbers months from 0, so January becomes 1 here, as symbolAt expects.
std::int64_t Date::month() const { return field(*this, UCAL_MONTH) + 1; }
// The locale's calendar rules decide which day begins a week and which week is the first of the
// year.
std::int64_t Date::week() const { return field(*this, UCAL_WEEK_OF_YEAR); }
std::int64_t Date::day() const { return field(*this, UCAL_DATE); }
std::int64_t Date::hour() const { return field(*this, UCAL_HOUR_OF_DAY); }
std::int64_t Date::minute() const { return field(*this, UCAL_MINUTE); }
std::int64_t Date::seconds() const { return field(*this, UCAL_SECOND); }
std::int64_t Date::weekday() const { return field(*this, UCAL_DAY_OF_WEEK); }
// Tells which occurrence of its weekday the date is within the month: days 1 to 7 give 1, days 8
// to 14 give 2.
std::int64_t Date::nthWeekday() const { return field(*this, UCAL_DAY_OF_WEEK_IN_MONTH); }

std::int64_t Date::monthDays() const {
  UErrorCode status = U_ZERO_ERROR;
  const int32_t days = calendarAt(*this)->getActualMaximum(UCAL_DATE, status);
  return U_SUCCESS(status) ? days : 0;
}

// Gives a day of the month, counted back to Sunday (weekday 1) whatever the locale's first weekday
// is, unlike dateAtStartOfWeek. Wednesday 2 October 2024 has weekday 4, so it goes back 3 days and
// gives 29, from September.
std::int64_t Date::firstDayOfWeek() const { return addDays(*this, -(weekday() - 1)).day(); }
// The Saturday of the same Sunday-based week: from 2 October 2024 the shift is -3 + 6 = 3 days,
// giving 5.
std::int64_t Date::lastDayOfWeek() const { return addDays(*this, -(weekday() - 1) + 6).day(); }

bool Date::isWeekend() const {
  auto calendar = calendarAt(*this);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t weekdayNow = calendar->get(UCAL_DAY_OF_WEEK, status);
  const int32_t location = calendar->getMinimum(UCAL_DAY_OF_WEEK);
  // With weekdays running from 1 to 7, location is 1 and length is 7 - 1 + 1 = 7, so the test
  // below matches Sunday and Saturday in every locale.
  const int32_t length = calendar->getMaximum(UCAL_DAY_OF_WEEK) - location + 1;
  return weekdayNow == location || weekdayNow == length;
}

}  // namespace brimvale::util
