#pragma once
// Date formatters over ICU, and the process-wide cache that shares them. A formatter is made
// once per (pattern, time zone, locale) or (date style, time style, relative flag, time zone,
// locale) and kept for the life of the process. Formatters are shared between threads: each one
// serialises its own use, and the cache is guarded.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::util {

class Date;

// The formatter styles: none 0, short 1, medium 2, long 3, full 4.
enum class DateStyle : int { None = 0,
                             Short = 1,
                             Medium = 2,
                             Long = 3,
                             Full = 4 };

class DateFormatter {
public:
  static std::shared_ptr<DateFormatter> withPattern(std::string pattern, std::string timeZone, std::string locale);
  static std::shared_ptr<DateFormatter> withStyles(DateStyle dateStyle, DateStyle timeStyle, bool doesRelativeDateFormatting,
                                                   std::string timeZone, std::string locale);
  ~DateFormatter();
  DateFormatter(const DateFormatter&) = delete;
  DateFormatter& operator=(const DateFormatter&) = delete;

  // The date a whole text stands for; absent when the text is not (entirely) a date.
  std::optional<Date> dateFromString(std::string_view text) const;
  std::string stringFromDate(const Date& date) const;

  std::string dateFormat() const;
  void setDateFormat(std::string pattern);
  std::string timeZone() const;  // an ICU/Olson zone identifier, such as "Europe/Berlin"
  void setTimeZone(std::string timeZone);
  std::string locale() const;  // a locale identifier, such as "en_US_POSIX"
  void setLocale(std::string locale);

  // Symbol lists in calendar order (weekdays from the calendar's weekday 1, months from 1).
  std::vector<std::string> weekdaySymbols() const;
  std::vector<std::string> shortWeekdaySymbols() const;
  std::vector<std::string> veryShortWeekdaySymbols() const;
  std::vector<std::string> monthSymbols() const;
  std::vector<std::string> shortMonthSymbols() const;
  std::vector<std::string> veryShortMonthSymbols() const;

private:
  struct Impl;
  explicit DateFormatter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The identifier of the local time zone (ICU's default zone, which follows TZ) and of the
// current locale (ICU's default locale, which follows LANG / LC_ALL).
std::string localTimeZone();
std::string currentLocale();

// Shared formatters from the process-wide cache. The caller gets the cached object itself, so
// settings it changes stay on it.
std::shared_ptr<DateFormatter> cachedDateFormatter(std::string_view pattern, std::string_view timeZone,
                                                   std::string_view locale);
std::shared_ptr<DateFormatter> cachedStyleDateFormatter(DateStyle dateStyle, DateStyle timeStyle,
                                                        bool doesRelativeDateFormatting, std::string_view timeZone,
                                                        std::string_view locale);

}  // namespace brimvale::util
