#pragma once
// Calendar events from ads, on the desktop: an event becomes an iCalendar file that the
// desktop's default handler for "text/calendar" opens (the user's calendar application, which
// asks the user to add it). Tests give a scripted calendar instead. Main thread.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace brimvale::eventkit {

struct CalendarEvent {
  std::string title;
  std::string notes;
  std::string location;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
};

class Calendar {
public:
  virtual ~Calendar() = default;
  // True when something can take an event (the desktop has a handler for text/calendar).
  virtual bool canAddEvents() = 0;
  // Hands the event over; false, with the reason in `error`, when nothing took it.
  virtual bool addEvent(const CalendarEvent& event, std::string& error) = 0;

  // The desktop's calendar, or the one set for tests.
  static Calendar& shared();
  // Null restores the desktop's.
  static void setShared(Calendar* calendar);
};

// The iCalendar files handed to the calendar application are removed once it has had time to
// read them: this long after the hand-over (and at once when nothing took them).
inline constexpr std::chrono::seconds kCalendarFileHandOverTime{60};
// Removes the ".ics" files in `folder` last written more than `age` ago; the number removed.
std::size_t removeCalendarFilesOlderThan(const std::filesystem::path& folder, std::chrono::seconds age);
// Where the desktop's calendar writes its iCalendar files (below the cache folder).
std::filesystem::path calendarFileFolder();
// At start-up: removes the files an earlier run handed over and had no time to remove (it ended
// within the hand-over time), now for those older than the hand-over time and once more when
// the rest have had theirs (a file another running copy just handed over keeps its minute).
// Needs the main loop for the second pass. The number removed now.
std::size_t removeCalendarFilesLeftBehind();

// The event as one VEVENT of an iCalendar (RFC 5545) text: UTC times, escaped texts, CRLF lines.
std::string iCalendarText(const CalendarEvent& event, const std::string& uid);

}  // namespace brimvale::eventkit
