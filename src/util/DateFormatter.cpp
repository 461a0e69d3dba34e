/*
 * Turns text into dates and dates into text through ICU, from either an explicit pattern or a pair
 * of date and time styles. A formatter starts as plain settings; the ICU object is built from them
 * on first use and then kept until a change of pattern or locale discards it. Reading, writing and
 * symbol lookups share that one object, so they run under the formatter's own mutex. The cache at
 * the end maps a string made from the requested settings to a shared formatter, under a separate
 * mutex.
 */
#include "util/DateFormatter.h"

#include <mutex>
#include <unordered_map>

#include <unicode/datefmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "util/Date.h"

namespace brimvale::util {

namespace {

// toUTF8String appends to its target, so the string has to start out empty.
std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The length is passed along because a string_view need not end in a null character. Bytes that
// are not valid UTF-8 become replacement characters instead of causing an error.
icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// The mapping is spelled out because ICU numbers its styles the other way round: Full is 4 here
// but 0 in ICU, so a plain cast would pick the wrong style.
icu::DateFormat::EStyle icuStyle(DateStyle style) {
  switch (style) {
    case DateStyle::None: return icu::DateFormat::kNone;
    case DateStyle::Short: return icu::DateFormat::kShort;
    case DateStyle::Medium: return icu::DateFormat::kMedium;
    case DateStyle::Long: return icu::DateFormat::kLong;
    case DateStyle::Full: return icu::DateFormat::kFull;
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return icu::DateFormat::kNone;
}

// Copies entries first to count - 1, so the result stays valid after ICU's list is gone. With a
// count of 8 and first 1, entries 1 to 7 give seven names.
std::vector<std::string> symbols(const icu::UnicodeString* list, int32_t count, int32_t first) {
  std::vector<std::string> out;
  for (int32_t i = first; i < count; ++i) out.push_back(toUtf8(list[i]));
  return out;
}

}  // namespace

// The settings are the source of truth and format is derived from them. While styled is true the
// two styles and relative apply; otherwise pattern does.
struct DateFormatter::Impl {
  mutable std::mutex mutex;
  bool styled = false;
  std::string pattern;
  DateStyle dateStyle = DateStyle::None;
  DateStyle timeStyle = DateStyle::None;
  bool relative = false;
  std::string timeZone;
  std::string locale;
  mutable std::unique_ptr<icu::DateFormat> format;  // made from the settings when first needed

  // The caller must hold the mutex, since this may build and store format even though it is const.
  // A failed build stores nothing, so null is returned and the next call tries again.
  icu::DateFormat* get() const {
    if (format) return format.get();
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale icuLocale(locale.c_str());
    if (styled) {
      int date = icuStyle(dateStyle);
      // Relative wording such as "today" is a flag added to the date style, so it has no meaning
      // when there is no date part.
      if (relative && dateStyle != DateStyle::None) date |= icu::DateFormat::kRelative;
      format.reset(icu::DateFormat::createDateTimeInstance(static_cast<icu::DateFormat::EStyle>(date),
                                                           icuStyle(timeStyle), icuLocale));
    } else {
      auto simple = std::make_unique<icu::SimpleDateFormat>(fromUtf8(pattern), icuLocale, status);
      if (U_FAILURE(status)) {
        // A pattern the formatter does not understand reads nothing and writes nothing.
        return nullptr;
      }
      format = std::move(simple);
    }
    if (!format) return nullptr;
    // The formatter takes ownership of the zone. ICU answers an unknown identifier with a zone
    // that behaves as GMT, not with null.
    format->adoptTimeZone(icu::TimeZone::createTimeZone(fromUtf8(timeZone)));
    // Text is read as written, field values are checked (a 13th month is no date).
    format->setLenient(true);
    // This must follow setLenient, which also makes the calendar lenient; in the reverse order a
    // 13th month would roll over into the next year.
    format->setCalendarLenient(false);
    return format.get();
  }

  // The returned symbols belong to the ICU formatter, so they may be used only while the mutex is
  // held. The cast gives null when the build failed or when ICU chose another class, as it does
  // for relative dates.
  const icu::DateFormatSymbols* symbols() const {
    auto* simple = dynamic_cast<icu::SimpleDateFormat*>(get());
    return simple ? simple->getDateFormatSymbols() : nullptr;
  }
};

DateFormatter::DateFormatter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
DateFormatter::~DateFormatter() = default;

std::shared_ptr<DateFormatter> DateFormatter::withPattern(std::string pattern, std::string timeZone, std::string locale) {
  auto impl = std::make_unique<Impl>();
  impl->pattern = std::move(pattern);
  impl->timeZone = std::move(timeZone);
  impl->locale = std::move(locale);
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<DateFormatter>(new DateFormatter(std::move(impl)));
}

std::shared_ptr<DateFormatter> DateFormatter::withStyles(DateStyle dateStyle, DateStyle timeStyle, bool relative,
                                                         std::string timeZone, std::string locale) {
  auto impl = std::make_unique<Impl>();
  impl->styled = true;
  impl->dateStyle = dateStyle;
  impl->timeStyle = timeStyle;
  impl->relative = relative;
  impl->timeZone = std::move(timeZone);
  impl->locale = std::move(locale);
  return std::shared_ptr<DateFormatter>(new DateFormatter(std::move(impl)));
}

std::optional<Date> DateFormatter::dateFromString(std::string_view text) const {
  std::lock_guard lock(impl_->mutex);
  icu::DateFormat* format = impl_->get();
  if (!format) return std::nullopt;
  const icu::UnicodeString source = fromUtf8(text);
  icu::ParsePosition position(0);
  const UDate millis = format->parse(source, position);
  // The error index stays at -1 when parsing succeeds. The returned number cannot signal failure,
  // because 0 is also a valid moment, the start of 1970.
  if (position.getErrorIndex() >= 0) return std::nullopt;
  // The whole text has to be a date; only white space may be left, which the reader does not
  // take even where the pattern itself ends in spaces.
  for (int32_t i = position.getIndex(); i < source.length(); ++i) {
    // With the pattern "yyyy-MM-dd", parsing "2024-01-05 x" stops at index 10; the space passes
    // and the x rejects the whole text.
    if (!u_isUWhiteSpace(source.char32At(i))) return std::nullopt;
  }
  // ICU counts milliseconds as a double and Date whole microseconds, so 1500.0 becomes 1500000.
  return Date(Date::TimePoint(std::chrono::duration_cast<Date::Duration>(std::chrono::duration<double, std::milli>(millis))));
}

std::string DateFormatter::stringFromDate(const Date& date) const {
  std::lock_guard lock(impl_->mutex);
  icu::DateFormat* format = impl_->get();
  if (!format) return std::string();
  // Dividing as a double keeps the fraction: 1500 microseconds are 1.5 milliseconds.
  const double millis = static_cast<double>(date.timePoint().time_since_epoch().count()) / 1000.0;
  icu::UnicodeString out;
  format->format(millis, out);
  return toUtf8(out);
}

std::string DateFormatter::dateFormat() const {
  std::lock_guard lock(impl_->mutex);
  // A pattern is returned as it was set, without building anything, so even one ICU rejects comes
  // back unchanged.
  if (!impl_->styled) return impl_->pattern;
  auto* simple = dynamic_cast<icu::SimpleDateFormat*>(impl_->get());
  // Relative formatters have no single pattern, so the result for them is empty.
  if (!simple) return std::string();
  icu::UnicodeString pattern;
  simple->toPattern(pattern);
  return toUtf8(pattern);
}

void DateFormatter::setDateFormat(std::string pattern) {
  std::lock_guard lock(impl_->mutex);
  // The styled check matters: a styled formatter may hold an equal pattern string that is not in
  // use, and it still has to switch over.
  if (!impl_->styled && impl_->pattern == pattern) return;
  impl_->styled = false;
  impl_->pattern = std::move(pattern);
  impl_->format.reset();
}

std::string DateFormatter::timeZone() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->timeZone;
}

void DateFormatter::setTimeZone(std::string timeZone) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->timeZone == timeZone) return;
  impl_->timeZone = std::move(timeZone);
  // The zone can be swapped in place because neither pattern nor symbols depend on it. If nothing
  // is built yet, get() applies the stored identifier later.
  if (impl_->format) impl_->format->adoptTimeZone(icu::TimeZone::createTimeZone(fromUtf8(impl_->timeZone)));
}

std::string DateFormatter::locale() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->locale;
}

void DateFormatter::setLocale(std::string locale) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->locale == locale) return;
  impl_->locale = std::move(locale);
  // Style patterns and symbol names come from the locale, so the ICU object has to be rebuilt.
  impl_->format.reset();
}

// Each generated method copies its list while holding the lock, because a later change of pattern
// or locale frees the original. Without symbols the result is an empty vector.
#define BRIMVALE_SYMBOLS(name, getter, context, width, first)                            \
  std::vector<std::string> DateFormatter::name() const {                                 \
    std::lock_guard lock(impl_->mutex);                                                  \
    const icu::DateFormatSymbols* all = impl_->symbols();                                \
    if (!all) return {};                                                                 \
    int32_t count = 0;                                                                   \
    const icu::UnicodeString* list = all->getter(count, icu::DateFormatSymbols::context, \
                                                 icu::DateFormatSymbols::width);         \
    return symbols(list, count, first);                                                  \
  }
// ICU's weekday lists keep an empty entry 0 and start with weekday 1 at index 1.
BRIMVALE_SYMBOLS(weekdaySymbols, getWeekdays, FORMAT, WIDE, 1)
BRIMVALE_SYMBOLS(shortWeekdaySymbols, getWeekdays, FORMAT, ABBREVIATED, 1)
BRIMVALE_SYMBOLS(veryShortWeekdaySymbols, getWeekdays, STANDALONE, NARROW, 1)
BRIMVALE_SYMBOLS(monthSymbols, getMonths, FORMAT, WIDE, 0)
BRIMVALE_SYMBOLS(shortMonthSymbols, getMonths, FORMAT, ABBREVIATED, 0)
BRIMVALE_SYMBOLS(veryShortMonthSymbols, getMonths, STANDALONE, NARROW, 0)
#undef BRIMVALE_SYMBOLS

std::string localTimeZone() {
  // createDefault hands over a new object, which the unique_ptr frees.
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  icu::UnicodeString id;
  zone->getID(id);
  return toUtf8(id);
}

std::string currentLocale() { return icu::Locale::getDefault().getName(); }

namespace {

// The mutex guards only the map; the formatters in it do their own locking once handed out.
struct FormatterCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<DateFormatter>> formatters;
};

FormatterCache& formatterCache() {
  static FormatterCache* cache = new FormatterCache();  // lives until the process ends
  return *cache;
}

// Keys hold the settings themselves, so two different requests never share a formatter.
std::string keyPart(std::string_view text) { return std::to_string(text.size()) + ":" + std::string(text); }

}  // namespace

std::shared_ptr<DateFormatter> cachedDateFormatter(std::string_view pattern, std::string_view timeZone,
                                                   std::string_view locale) {
  // The leading "p" keeps pattern keys apart from style keys, which start with "s". For
  // "yyyy-MM-dd", "UTC" and "en" the key is "p10:yyyy-MM-dd3:UTC2:en".
  const std::string key = "p" + keyPart(pattern) + keyPart(timeZone) + keyPart(locale);
  FormatterCache& cache = formatterCache();
  std::lock_guard lock(cache.mutex);
  auto& entry = cache.formatters[key];
  // Indexing has already inserted an empty pointer for a new key, which is filled here. The lock
  // covers both steps, so two threads asking at once get the same formatter; it is held briefly,
  // as ICU work waits until first use.
  if (!entry) entry = DateFormatter::withPattern(std::string(pattern), std::string(timeZone), std::string(locale));
  return entry;
}

std::shared_ptr<DateFormatter> cachedStyleDateFormatter(DateStyle dateStyle, DateStyle timeStyle,
                                                        bool doesRelativeDateFormatting, std::string_view timeZone,
                                                        std::string_view locale) {
  // The styles and the flag are one digit each, so they need no length prefix: Short, None,
  // relative, "UTC" and "en" give "s1013:UTC2:en".
  const std::string key = "s" + std::to_string(static_cast<int>(dateStyle)) + std::to_string(static_cast<int>(timeStyle)) +
                          (doesRelativeDateFormatting ? "1" : "0") + keyPart(timeZone) + keyPart(locale);
  FormatterCache& cache = formatterCache();
  std::lock_guard lock(cache.mutex);
  auto& entry = cache.formatters[key];
  if (!entry) {
    entry = DateFormatter::withStyles(dateStyle, timeStyle, doesRelativeDateFormatting, std::string(timeZone),
                                      std::string(locale));
  }
  return entry;
}

}  // namespace brimvale::util
