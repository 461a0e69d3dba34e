// Date helpers in a named zone with daylight saving (Europe/Berlin) and the en_US locale.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include "util/Date.h"

namespace brimvale::util {
namespace {

using namespace std::chrono;

// Builds a moment from UTC fields with the chrono calendar alone, so expected values depend on
// neither ICU nor the default zone. Midnight of 1 February 2016 in Berlin, for example, is
// utc(2016, 1, 31, 23).
Date utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  const sys_days day = year_month_day{year{y}, month{mo}, std::chrono::day{d}};
  return Date(time_point_cast<Date::Duration>(day + hours{h} + minutes{mi} + std::chrono::seconds{s} + milliseconds{ms}));
}

// Wall-clock time in the local zone, resolved by ICU's own calendar.
Date local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  UErrorCode status = U_ZERO_ERROR;
  // The calendar takes the default zone, so this gives Berlin times only after SetUp has run. The
  // tests use utc() instead inside the hour that the autumn change repeats, where one wall-clock
  // time names two moments.
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
  // A new calendar holds the current time. Clearing it also drops the milliseconds, which set()
  // does not touch and which would otherwise make each result differ.
  calendar->clear();
  // ICU counts months from zero, so February goes in as 1.
  calendar->set(y, mo - 1, d, h, mi, s);
  return Date::fromTimeIntervalSince1970(calendar->getTime(status) / 1000.0);
}

// The default zone and locale belong to the whole process and are set again before each test. The
// clock is shared between tests as well, so TearDown removes a stopped one, or the next test would
// start with it.
class DateTest : public ::testing::Test {
protected:
  void SetUp() override {
    // ICU takes ownership of the zone object, so it is not deleted here.
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Europe/Berlin"));
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    ASSERT_TRUE(U_SUCCESS(status));
  }
  void TearDown() override { Date::setClock(nullptr); }

  // Stops the clock at `now` for the rest of the test.
  static void setNow(const Date& now) {
    // The lambda keeps its own copy of the time point, so now may be a temporary.
    Date::setClock([point = now.timePoint()] { return point; });
  }
};

// Each format has to come back from its own raw value. The refused texts show that the match is
// exact: case counts, and so does a trailing space.
TEST_F(DateTest, Iso8601FormatRawValues) {
  for (auto format : {ISO8601Format::Year, ISO8601Format::YearMonth, ISO8601Format::Date, ISO8601Format::DateTime,
                      ISO8601Format::DateTimeSec, ISO8601Format::DateTimeMilliSec}) {
    EXPECT_EQ(iso8601FormatFromRawValue(rawValue(format)), format);
  }
  EXPECT_EQ(iso8601FormatFromRawValue("yyyy-MM"), ISO8601Format::YearMonth);
  EXPECT_FALSE(iso8601FormatFromRawValue("YYYY").has_value());
  EXPECT_FALSE(iso8601FormatFromRawValue("yyyy ").has_value());
}

// Texts without an offset are read as Berlin time: 2016-02-01 starts at 23:00 UTC the day before
// (+0100), 2016-07-01 at 22:00 (+0200). In a slash date the number alone fixes the moment, as
// milliseconds since 1970, and the offset shifts nothing: 250+08 is still 250 ms after the epoch,
// and -999 is 23:59:59.001 on the last day of 1969.
TEST_F(DateTest, ParsingEveryFormat) {
  struct Case {
    const char* text;
    DateFormat format;
    Date expected;
  } cases[] = {
      {"2016", DateFormat::iso8601(), utc(2015, 12, 31, 23)},
      {"2016-02", DateFormat::iso8601(), utc(2016, 1, 31, 23)},
      {"2016-02-01", DateFormat::iso8601(), utc(2016, 1, 31, 23)},
      {"2016-07-01", DateFormat::iso8601(), utc(2016, 6, 30, 22)},
      {"2016-02-01T10:30+08:00", DateFormat::iso8601(), utc(2016, 2, 1, 2, 30)},
      {"2016-02-01T10:30:15+08:00", DateFormat::iso8601(), utc(2016, 2, 1, 2, 30, 15)},
      {"2016-02-01T10:30:15.250+08:00", DateFormat::iso8601(), utc(2016, 2, 1, 2, 30, 15, 250)},
      {"2016-02-01T10:30:15.250+0800", DateFormat::iso8601(), utc(2016, 2, 1, 2, 30, 15, 250)},
      {"2016-02-01", DateFormat::iso8601(ISO8601Format::Date), utc(2016, 1, 31, 23)},
      {"2016-02-01T10:30:15-0500", DateFormat::iso8601(ISO8601Format::DateTimeSec), utc(2016, 2, 1, 15, 30, 15)},
      {"Mon, 1 Feb 2016 10:30:00 Z", DateFormat::rss(), utc(2016, 2, 1, 10, 30)},
      {"Mon, 1 Feb 2016 10:30:00 +0100", DateFormat::rss(), utc(2016, 2, 1, 9, 30)},
      {"Mon, 01 Feb 2016 10:30:00 GMT", DateFormat::rss(), utc(2016, 2, 1, 10, 30)},
      {"1 Feb 2016 10:30:00 Z", DateFormat::altRSS(), utc(2016, 2, 1, 10, 30)},
      {"1 Feb 2016 10:30:00 -0200", DateFormat::altRSS(), utc(2016, 2, 1, 12, 30)},
      {"01.02.2016 10:30", DateFormat::custom("dd.MM.yyyy HH:mm"), utc(2016, 2, 1, 9, 30)},
      {"/Date(1454319015250+0100)/", DateFormat::slashDate(), utc(2016, 2, 1, 9, 30, 15, 250)},
      {"/Date(250+08)/", DateFormat::slashDate(), utc(1970, 1, 1, 0, 0, 0, 250)},
      {"/Date(250.08)/", DateFormat::slashDate(), utc(1970, 1, 1, 0, 0, 0, 250)},
      {"/Date(-999)/", DateFormat::slashDate(), utc(1969, 12, 31, 23, 59, 59, 1)},
      {"/Date(0.00)/", DateFormat::slashDate(), utc(1970, 1, 1)},
  };
  for (const auto& c : cases) {
    const auto parsed = Date::parseDateString(c.text, c.format);
    // Stops the test at the first unreadable text, as the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->timePoint(), c.expected.timePoint()) << c.text;
  }
}

// Bad input has to give an empty result in every format, not a guess: month 13 and day 32 are not
// carried over into the next unit, and text left over after the pattern is refused. The slash
// dates cover a missing number, brackets in the wrong order and twenty digits, which exceed 64
// bits.
TEST_F(DateTest, UnreadableTextGivesNoDate) {
  struct Case {
    const char* text;
    DateFormat format;
  } cases[] = {
      {"", DateFormat::iso8601()},
      {"", DateFormat::custom("yyyy")},
      {"", DateFormat::rss()},
      {"", DateFormat::altRSS()},
      {"", DateFormat::slashDate()},
      {"2016-02-01T10:30Z", DateFormat::iso8601()},  // 17 characters: read with the millisecond pattern
      {"yesterday", DateFormat::iso8601()},
      {"2016-02-01 trailing", DateFormat::iso8601(ISO8601Format::Date)},
      {"2016-13-01", DateFormat::iso8601(ISO8601Format::Date)},
      {"32.01.2016 10:30", DateFormat::custom("dd.MM.yyyy HH:mm")},
      {"2016", DateFormat::custom("'unterminated")},
      {"Mon, 1 Feb 2016", DateFormat::rss()},
      {"/Date(abc)/", DateFormat::slashDate()},
      {"/Date()/", DateFormat::slashDate()},
      {"Date 250", DateFormat::slashDate()},
      {")250(", DateFormat::slashDate()},
      {"/Date(99999999999999999999)/", DateFormat::slashDate()},
  };
  for (const auto& c : cases) EXPECT_FALSE(Date::parseDateString(c.text, c.format).has_value()) << '"' << c.text << '"';
}

TEST_F(DateTest, WritingEveryFormatAndReadingItBack) {
  const Date winter = utc(2016, 2, 1, 9, 30, 15, 250);  // 10:30:15.250 in Berlin, +0100
  const Date summer = utc(2016, 7, 1, 8, 5, 0);         // 10:05 in Berlin, +0200
  struct Case {
    Date date;
    DateFormat format;
    const char* text;
    // False where the pattern drops part of the value. winter loses its 250 ms in the formats that
    // end at seconds, while summer has no fraction and comes back whole from the same ones.
    bool readsBackExactly;
  } cases[] = {
      {winter, DateFormat::iso8601(), "2016-02-01T10:30:15.250+0100", true},
      {winter, DateFormat::iso8601(ISO8601Format::Year), "2016", false},
      {winter, DateFormat::iso8601(ISO8601Format::YearMonth), "2016-02", false},
      {winter, DateFormat::iso8601(ISO8601Format::Date), "2016-02-01", false},
      {winter, DateFormat::iso8601(ISO8601Format::DateTime), "2016-02-01T10:30+0100", false},
      {winter, DateFormat::iso8601(ISO8601Format::DateTimeSec), "2016-02-01T10:30:15+0100", false},
      {winter, DateFormat::rss(), "Mon, 1 Feb 2016 10:30:15 +0100", false},
      {winter, DateFormat::altRSS(), "1 Feb 2016 10:30:15 +0100", false},
      {winter, DateFormat::custom("yyyy/MM/dd HH:mm:ss.SSS"), "2016/02/01 10:30:15.250", true},
      {winter, DateFormat::slashDate(), "/Date(1454319015250+0100)/", true},
      {summer, DateFormat::slashDate(), "/Date(1467360300000+0200)/", true},
      {summer, DateFormat::rss(), "Fri, 1 Jul 2016 10:05:00 +0200", true},
      {summer, DateFormat::iso8601(ISO8601Format::DateTimeSec), "2016-07-01T10:05:00+0200", true},
      {utc(1970, 1, 1), DateFormat::slashDate(), "/Date(0+0100)/", true},
      {utc(1969, 12, 31, 23, 59, 59, 1), DateFormat::slashDate(), "/Date(-999+0100)/", true},
  };
  for (const auto& c : cases) {
    // The offset written is the zone's at that date, so winter ends in +0100 and summer in +0200.
    const std::string text = c.date.toStringWithFormat(c.format);
    EXPECT_EQ(text, c.text);
    const auto back = Date::parseDateString(text, c.format);
    // Even a shortened text has to be readable; only the comparison below is left out for it.
    ASSERT_TRUE(back.has_value()) << text;
    if (c.readsBackExactly) {
      EXPECT_EQ(back->timePoint(), c.date.timePoint()) << text;
    }
  }
  // Seconds precision formats read back to the whole second.
  EXPECT_EQ(Date::parseDateString("Mon, 1 Feb 2016 10:30:15 +0100", DateFormat::rss())->timePoint(),
            utc(2016, 2, 1, 9, 30, 15).timePoint());
}

// Formatters are shared by pattern, zone and locale. Reading an ISO text leaves the one it used on
// the en_US_POSIX locale, and whoever asks for the same key later gets it in that state; this test
// pins that down.
TEST_F(DateTest, IsoReadingLeavesTheSharedFormatterOnPosixLocale) {
  const std::string pattern(rawValue(ISO8601Format::DateTimeSec));
  // Has to come first: this read is what leaves the formatter in the state checked below.
  ASSERT_TRUE(Date::parseDateString("2016-02-01T10:30:15+0100", DateFormat::iso8601(ISO8601Format::DateTimeSec)));
  auto formatter = cachedDateFormatter(pattern, localTimeZone(), currentLocale());
  EXPECT_EQ(formatter->locale(), "en_US_POSIX");
  EXPECT_EQ(formatter, cachedDateFormatter(pattern, localTimeZone(), currentLocale()));
  // Another zone, or another setting for relative dates as in the next check, must not end up with
  // the same formatter.
  EXPECT_NE(formatter, cachedDateFormatter(pattern, "Asia/Tokyo", currentLocale()));
  EXPECT_NE(cachedStyleDateFormatter(DateStyle::Short, DateStyle::Short, false, "UTC", "en_US"),
            cachedStyleDateFormatter(DateStyle::Short, DateStyle::Short, true, "UTC", "en_US"));
}

// Six threads make 150 rounds each over the shared cache. A round writes and reads back a date
// with one formatter and parses a fixed text with another that all of them use, so a mix-up
// between threads shows as a wrong date.
TEST_F(DateTest, SharedFormattersServeManyThreads) {
  const Date date = utc(2016, 2, 1, 9, 30, 15, 250);
  const std::string zone = localTimeZone();
  // The threads only count their errors; the one check comes after they have been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // i % 5 gives patterns with zero to four trailing spaces, so five keys are made and then met
      // again. The milliseconds in the pattern let the date come back exactly.
      for (int i = 0; i < 150; ++i) {
        // Every thread makes its own keys too, so the cache grows while others read it.
        auto own = cachedDateFormatter("yyyy-MM-dd HH:mm:ss.SSS" + std::string(static_cast<std::size_t>(i % 5), ' '),
                                       zone, "en_US");
        const std::string text = own->stringFromDate(date);
        const auto back = own->dateFromString(text);
        auto shared = cachedDateFormatter(rssFormat, zone, "en_US");
        const auto rss = shared->dateFromString("Mon, 1 Feb 2016 10:30:15 +0100");
        if (!back || back->timePoint() != date.timePoint() || !rss || rss->timePoint() != utc(2016, 2, 1, 9, 30, 15).timePoint()) {
          ++wrong;
        }
        // Threads 0, 2 and 4 write the zone the formatter already has, so the write can disturb a
        // reader but never change the right answer.
        if (t % 2 == 0) shared->setTimeZone(zone);  // a settings write while others read
      }
    });
  }
  // A std::thread destroyed while still joinable ends the process, so each is joined before the
  // vector goes.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(DateTest, StylesNamesAndRelativeTime) {
  const Date date = local(2016, 2, 1, 10, 30);
  EXPECT_EQ(date.toString(), date.toStringWithDateStyleTimeStyleDoesRelativeDateFormatting(DateStyle::Short, DateStyle::Short, false));
  EXPECT_EQ(date.toStringWithDateStyleTimeStyleDoesRelativeDateFormatting(DateStyle::Medium, DateStyle::None, false), "Feb 1, 2016");
  // Looks for the date part alone, since the characters around the time depend on ICU's locale
  // data.
  EXPECT_NE(date.toString().find("2/1/16"), std::string::npos) << date.toString();
  // Relative styles name the day by the formatter's own clock, which is the system's: tried again
  // only when midnight passed during the call.
  std::string today;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Date before = Date::now();
    today = before.toStringWithDateStyleTimeStyleDoesRelativeDateFormatting(DateStyle::Medium, DateStyle::None, true);
    // Both calls fell on the same day, so the text was made on that day and needs no second try.
    if (Date::now().isEqualToDateIgnoringTime(before)) break;
  }
  EXPECT_EQ(today.size(), 5u) << today;  // "today" in some capitalisation

  EXPECT_EQ(date.weekdayToString(), "Monday");
  EXPECT_EQ(date.shortWeekdayToString(), "Mon");
  EXPECT_EQ(date.veryShortWeekdayToString(), "M");
  EXPECT_EQ(date.monthToString(), "February");
  EXPECT_EQ(date.shortMonthToString(), "Feb");
  EXPECT_EQ(date.veryShortMonthToString(), "F");

  // The values sit where rounding tips over. 89 s is 1.48 minutes and 90 s is 1.5, hence one and
  // two minutes; 3570 s is 59.5 minutes, hence an hour. 84570 s is 1409.5 minutes, which rounds to
  // 1410, or 23.5 hours, and so to a day. 155 hours are 6.46 days; 156 are 6.5, which is too far
  // back for a relative text.
  struct Case {
    double secondsAgo;
    const char* text;  // null: the short date and time
  } cases[] = {
      {5, "just now"},
      {-30, "just now"},
      {45, "45 seconds ago"},
      {89, "1 minute ago"},
      {90, "2 minutes ago"},
      {600, "10 minutes ago"},
      {3570, "1 hour ago"},
      {7200, "2 hours ago"},
      {84570, "1 day ago"},
      {155 * 3600.0, "6 days ago"},
      {156 * 3600.0, nullptr},
  };
  // Now is a second before midnight, then the moment the clocks go back in autumn.
  for (const Date now : {local(2016, 2, 1, 23, 59, 59), utc(2016, 10, 30, 1)}) {
    // The same table has to hold for both moments: the text follows the seconds gone by, not a
    // change of date or of the zone's offset in between.
    setNow(now);
    for (const auto& c : cases) {
      const Date then = Date::fromTimeIntervalSince1970(now.timeIntervalSince1970() - c.secondsAgo);
      EXPECT_EQ(then.relativeTimeToString(), c.text ? std::string(c.text) : then.toString()) << c.secondsAgo;
    }
  }
}

TEST_F(DateTest, CalendarArithmeticAcrossMonthEndAndDaylightSaving) {
  // Berlin moves from +0100 to +0200 at 02:00 on 2016-03-27.
  const Date before = local(2016, 3, 26, 10, 0);
  // A day is a calendar step that keeps the wall-clock time. Across the spring change it lasts 23
  // hours, as the difference below shows.
  const Date nextDay = before.dateByAddingDays(1);
  EXPECT_EQ(nextDay.timePoint(), utc(2016, 3, 27, 8).timePoint());  // 10:00 local again
  EXPECT_EQ(nextDay.secondsAfterDate(before), 23 * 3600);
  // Hours are elapsed time instead: 24 of them from 10:00 lead to 11:00, because one hour of the
  // night was skipped.
  EXPECT_EQ(before.dateByAddingHours(24).hour(), 11);
  EXPECT_EQ(nextDay.dateBySubtractingDays(1), before);
  EXPECT_EQ(local(2016, 10, 30, 12).dateBySubtractingDays(1).hour(), 12);  // back across the autumn change

  EXPECT_EQ(local(2016, 1, 31, 10).dateByAddingDays(1), local(2016, 2, 1, 10));
  EXPECT_EQ(local(2016, 12, 31, 23, 30).dateByAddingMinutes(45), local(2017, 1, 1, 0, 15));
  // 2016 is a leap year, so ten seconds before 00:00:05 on 1 March is still 29 February.
  EXPECT_EQ(local(2016, 3, 1, 0, 0, 5).dateBySubtractingSeconds(10), local(2016, 2, 29, 23, 59, 55));
  // The month functions move the day and keep the time of day, unlike dateAtStartOfDay and
  // dateAtEndOfDay further down, which set it.
  EXPECT_EQ(local(2016, 2, 10, 14, 30).dateAtTheEndOfMonth(), local(2016, 2, 29, 14, 30));
  EXPECT_EQ(local(2016, 12, 10, 14, 30).dateAtTheEndOfMonth(), local(2016, 12, 31, 14, 30));
  EXPECT_EQ(local(2016, 2, 10, 14, 30).dateAtTheStartOfMonth(), local(2016, 2, 1, 14, 30));
  EXPECT_EQ(local(2016, 2, 1, 10).dateAtStartOfDay(), local(2016, 2, 1));
  EXPECT_EQ(local(2016, 2, 1, 10).dateAtEndOfDay(), local(2016, 2, 1, 23, 59, 59));
  // Midnight still had the winter offset, so it is 23:00 UTC. Taking twelve hours off noon would
  // miss it by one hour and land on the 26th.
  EXPECT_EQ(local(2016, 3, 27, 12).dateAtStartOfDay().timePoint(), utc(2016, 3, 26, 23).timePoint());
  EXPECT_EQ(local(2016, 2, 10, 15).dateAtStartOfWeek(), local(2016, 2, 7));  // en_US weeks start on Sunday
  EXPECT_EQ(local(2016, 2, 10, 15).dateAtEndOfWeek(), local(2016, 2, 13));
  // The first day of a week is its own start, not that of the week before.
  EXPECT_EQ(local(2016, 2, 7).dateAtStartOfWeek(), local(2016, 2, 7));
  EXPECT_EQ(local(2016, 2, 10).monthDays(), 29);
  EXPECT_EQ(local(2015, 2, 10).monthDays(), 28);
}

TEST_F(DateTest, ComponentsAndWeekDays) {
  const Date date = local(2016, 2, 10, 14, 35, 7);  // a Wednesday
  EXPECT_EQ(date.year(), 2016);
  EXPECT_EQ(date.month(), 2);
  EXPECT_EQ(date.day(), 10);
  EXPECT_EQ(date.hour(), 14);
  EXPECT_EQ(date.minute(), 35);
  EXPECT_EQ(date.seconds(), 7);
  // Days count from Sunday as 1, so Wednesday is 4.
  EXPECT_EQ(date.weekday(), 4);
  // The 3rd and the 10th are Wednesdays, so this is the second of the month.
  EXPECT_EQ(date.nthWeekday(), 2);
  // In en_US the week holding 1 January is the first. In 2016 it ends on Saturday 2 January, which
  // makes 7 to 13 February the seventh.
  EXPECT_EQ(date.week(), 7);
  // These two are days of the month, so a week that begins in the month before gives that month's
  // number, as in the last check of this group.
  EXPECT_EQ(date.firstDayOfWeek(), 7);
  EXPECT_EQ(date.lastDayOfWeek(), 13);
  // Just after midnight, two days after the spring change: the week's Sunday is the 27th.
  EXPECT_EQ(local(2016, 3, 29, 0, 30).firstDayOfWeek(), 27);
  EXPECT_EQ(local(2016, 3, 1, 9).firstDayOfWeek(), 28);  // Sunday 2016-02-28

  // Half past is where it turns: 10:29:59 stays at 10 and 10:30:00 goes to 11. The result is an
  // hour of the day, so 23:45 gives 0 and not 24.
  struct Hour {
    Date date;
    std::int64_t nearest;
  } hours[] = {
      {local(2016, 2, 1, 10, 40, 15), 11},
      {local(2016, 2, 1, 10, 10, 45), 10},
      {local(2016, 2, 1, 10, 40, 45), 11},
      {local(2016, 2, 1, 10, 29, 59), 10},
      {local(2016, 2, 1, 10, 30, 0), 11},
      {local(2016, 2, 1, 23, 45), 0},
  };
  for (const auto& h : hours) EXPECT_EQ(h.date.nearestHour(), h.nearest) << h.date.toString();

  EXPECT_TRUE(local(2016, 2, 13).isWeekend());
  EXPECT_TRUE(local(2016, 2, 14).isWeekend());
  EXPECT_FALSE(local(2016, 2, 15).isWeekend());
  EXPECT_TRUE(local(2016, 2, 15).isWeekday());
}

TEST_F(DateTest, DifferencesAndOrdering) {
  const Date base = utc(2016, 2, 1, 12);
  // Differences are cut to whole units towards zero. 119 s is one minute, and the opposite
  // direction gives -1, where rounding down would give -2.
  EXPECT_EQ(base.dateByAddingSeconds(119).minutesAfterDate(base), 1);
  EXPECT_EQ(base.dateByAddingSeconds(119).minutesBeforeDate(base), -1);
  // 47 hours and 59 minutes are one whole day, not nearly two.
  EXPECT_EQ(base.dateByAddingMinutes(47 * 60 + 59).daysAfterDate(base), 1);
  EXPECT_EQ(base.dateByAddingMinutes(47 * 60 + 59).daysBeforeDate(base), -1);
  EXPECT_EQ(base.dateByAddingHours(5).hoursAfterDate(base), 5);
  EXPECT_EQ(base.hoursBeforeDate(base.dateByAddingHours(5)), 5);
  EXPECT_EQ(base.secondsBeforeDate(base.dateBySubtractingSeconds(3)), -3);

  // Both comparisons include equality, so a date is at once earlier and later than itself; code
  // that needs a strict order cannot rely on these two alone.
  EXPECT_TRUE(base.isEarlierThanDate(base));
  EXPECT_TRUE(base.isLaterThanDate(base));
  EXPECT_TRUE(base.isEarlierThanDate(base.dateByAddingSeconds(1)));
  EXPECT_FALSE(base.isLaterThanDate(base.dateByAddingSeconds(1)));
  // A week apart is the same weekday, so comparing weekdays alone would not tell these apart.
  EXPECT_FALSE(base.isSameWeekAsDate(base.dateByAddingDays(7)));
  EXPECT_FALSE(utc(2016, 2, 1).isSameWeekAsDate(utc(2016, 2, 1).dateByAddingSeconds(604800)));
  EXPECT_TRUE(local(2016, 2, 8).isSameWeekAsDate(local(2016, 2, 11)));
  EXPECT_FALSE(local(2016, 12, 30).isSameWeekAsDate(local(2017, 1, 2)));
  // base is 13:00 in Berlin. The day compared is the local one, and 23:59 still belongs to it.
  EXPECT_TRUE(base.isEqualToDateIgnoringTime(local(2016, 2, 1, 23, 59)));
  EXPECT_FALSE(base.isEqualToDateIgnoringTime(local(2016, 2, 2)));
  EXPECT_TRUE(base.isSameYearAsDate(local(2016, 12, 31)));
}

TEST_F(DateTest, TestsAgainstNowRightAtDayWeekYearAndDaylightSavingBoundaries) {
  // The values index names below, so the two lists have to stay in the same order.
  enum Test { Today,
              Tomorrow,
              Yesterday,
              ThisWeek,
              NextWeek,
              LastWeek,
              ThisYear,
              NextYear,
              LastYear,
              Future,
              Past };
  const char* names[] = {"isToday", "isTomorrow", "isYesterday", "isThisWeek", "isNextWeek", "isLastWeek",
                         "isThisYear", "isNextYear", "isLastYear", "isInFuture", "isInPast"};
  // Turns a table entry into the matching call, so that one loop can check them all against a
  // stopped clock.
  auto run = [](Test test, const Date& d) {
    switch (test) {
      case Today: return d.isToday();
      case Tomorrow: return d.isTomorrow();
      case Yesterday: return d.isYesterday();
      case ThisWeek: return d.isThisWeek();
      case NextWeek: return d.isNextWeek();
      case LastWeek: return d.isLastWeek();
      case ThisYear: return d.isThisYear();
      case NextYear: return d.isNextYear();
      case LastYear: return d.isLastYear();
      case Future: return d.isInFuture();
      case Past: return d.isInPast();
    }
    return false;
  };
  // Berlin: +0100 in winter; 2016-03-27 02:00 jumps to 03:00; 2016-10-30 03:00 falls back to 02:00.
  // en_US weeks run from Sunday to Saturday.
  const Date tuesdayLastSecond = local(2016, 2, 9, 23, 59, 59);
  const Date wednesdayMidnight = local(2016, 2, 10);
  const Date saturdayLastSecond = local(2016, 2, 13, 23, 59, 59);
  const Date sundayMidnight = local(2016, 2, 14);
  const Date yearLastSecond = local(2016, 12, 31, 23, 59, 59);
  // Given in UTC to fix the offset: 00:59:59 UTC is 01:59:59 at +0100, the last second before the
  // clocks jump.
  const Date beforeSpringChange = utc(2016, 3, 27, 0, 59, 59);  // 01:59:59, then 03:00:00
  const Date shortDayLastSecond = local(2016, 3, 27, 23, 59, 59);
  const Date longDayLastSecond = utc(2016, 10, 30, 22, 59, 59);  // the 25th hour of the day ends
  struct Case {
    Date now;
    Date date;
    Test test;
    bool expected;
  } cases[] = {
      {tuesdayLastSecond, local(2016, 2, 9), Today, true},
      {tuesdayLastSecond, wednesdayMidnight, Today, false},
      {tuesdayLastSecond, wednesdayMidnight, Tomorrow, true},
      {tuesdayLastSecond, local(2016, 2, 10, 23, 59, 59), Tomorrow, true},
      {tuesdayLastSecond, local(2016, 2, 11), Tomorrow, false},
      {tuesdayLastSecond, local(2016, 2, 8), Yesterday, true},
      {tuesdayLastSecond, local(2016, 2, 7, 23, 59, 59), Yesterday, false},
      {wednesdayMidnight, tuesdayLastSecond, Today, false},
      {wednesdayMidnight, tuesdayLastSecond, Yesterday, true},
      {wednesdayMidnight, local(2016, 2, 10, 23, 59, 59), Today, true},
      {wednesdayMidnight, local(2016, 2, 11, 23, 59, 59), Tomorrow, true},

      {saturdayLastSecond, local(2016, 2, 7), ThisWeek, true},
      {saturdayLastSecond, sundayMidnight, ThisWeek, false},
      {saturdayLastSecond, sundayMidnight, NextWeek, true},
      {saturdayLastSecond, local(2016, 2, 6, 23, 59, 59), LastWeek, true},
      {saturdayLastSecond, local(2016, 2, 6, 23, 59, 59), ThisWeek, false},
      {sundayMidnight, saturdayLastSecond, ThisWeek, false},
      {sundayMidnight, saturdayLastSecond, LastWeek, true},
      {sundayMidnight, local(2016, 2, 20, 23, 59, 59), ThisWeek, true},
      {sundayMidnight, local(2016, 2, 21), NextWeek, true},
      {sundayMidnight, local(2016, 2, 21), ThisWeek, false},

      {yearLastSecond, local(2016, 1, 1), ThisYear, true},
      {yearLastSecond, local(2017, 1, 1), ThisYear, false},
      {yearLastSecond, local(2017, 1, 1), NextYear, true},
      {yearLastSecond, local(2015, 12, 31, 23, 59, 59), LastYear, true},
      {local(2017, 1, 1), yearLastSecond, LastYear, true},
      {local(2017, 1, 1), yearLastSecond, ThisYear, false},

      {beforeSpringChange, utc(2016, 3, 27, 1), Today, true},  // 03:00, a second later
      {beforeSpringChange, local(2016, 3, 28, 1, 59, 59), Tomorrow, true},
      {beforeSpringChange, local(2016, 3, 26), Yesterday, true},
      {beforeSpringChange, local(2016, 4, 2, 23, 59, 59), ThisWeek, true},
      {beforeSpringChange, local(2016, 4, 3), NextWeek, true},
      {shortDayLastSecond, local(2016, 3, 27), Today, true},
      {shortDayLastSecond, local(2016, 3, 28), Tomorrow, true},
      {longDayLastSecond, local(2016, 10, 30), Today, true},
      {longDayLastSecond, utc(2016, 10, 30, 23), Tomorrow, true},
      {longDayLastSecond, local(2016, 10, 29, 12), Yesterday, true},

      {tuesdayLastSecond, tuesdayLastSecond, Future, true},  // the same moment is both
      {tuesdayLastSecond, tuesdayLastSecond, Past, true},
      {tuesdayLastSecond, wednesdayMidnight, Future, true},
      {tuesdayLastSecond, wednesdayMidnight, Past, false},
      {wednesdayMidnight, tuesdayLastSecond, Future, false},
  };
  for (const auto& c : cases) {
    // The clock has to be set before the call, as the functions tested compare the date with now.
    setNow(c.now);
    EXPECT_EQ(run(c.test, c.date), c.expected)
        << names[c.test] << " of " << c.date.toStringWithFormat(DateFormat::iso8601()) << " at "
        << c.now.toStringWithFormat(DateFormat::iso8601());
  }

  // Tomorrow and yesterday start at local midnight, across a day of 23 and one of 25 hours.
  struct Day {
    // The expected values for the clock changes are in UTC. From 27 March, yesterday began at
    // 23:00 UTC under +0100 and tomorrow begins at 22:00 under +0200; from 30 October it is 22:00
    // and then 23:00.
    Date now;
    Date tomorrow;
    Date yesterday;
  } days[] = {
      {tuesdayLastSecond, wednesdayMidnight, local(2016, 2, 8)},
      {wednesdayMidnight, local(2016, 2, 11), local(2016, 2, 9)},
      {yearLastSecond, local(2017, 1, 1), local(2016, 12, 30)},
      {beforeSpringChange, utc(2016, 3, 27, 22), utc(2016, 3, 25, 23)},
      {shortDayLastSecond, utc(2016, 3, 27, 22), utc(2016, 3, 25, 23)},
      {longDayLastSecond, utc(2016, 10, 30, 23), utc(2016, 10, 28, 22)},
  };
  for (const auto& d : days) {
    setNow(d.now);
    EXPECT_EQ(Date::tomorrow().timePoint(), d.tomorrow.timePoint()) << d.now.toStringWithFormat(DateFormat::iso8601());
    EXPECT_EQ(Date::yesterday().timePoint(), d.yesterday.timePoint()) << d.now.toStringWithFormat(DateFormat::iso8601());
  }
}

TEST_F(DateTest, NowFollowsTheSetClockAndOtherwiseTheSystemClock) {
  setNow(local(2016, 2, 9, 23, 59, 59));
  EXPECT_EQ(Date::now(), local(2016, 2, 9, 23, 59, 59));
  // Without a clock of its own Date reads the system's again, which the two readings around the
  // call enclose.
  Date::setClock(nullptr);
  // Cast to the unit Date stores. An uncut reading could be a fraction later than the value now()
  // keeps, and the first comparison would then fail.
  const auto before = time_point_cast<Date::Duration>(system_clock::now());
  const Date now = Date::now();
  const auto after = time_point_cast<Date::Duration>(system_clock::now());
  EXPECT_LE(before, now.timePoint());
  EXPECT_LE(now.timePoint(), after);
}

}  // namespace
}  // namespace brimvale::util
