#pragma once
// Calendar events from ads, on the desktop: an event becomes an iCalendar file that the
// desktop's default handler for "text/calendar" opens (the user's calendar application, which
// asks the user to add it). Tests give a scripted calendar instead. Main thread.
#include <chrono>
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

// The event as one VEVENT of an iCalendar (RFC 5545) text: UTC times, escaped texts, CRLF lines.
std::string iCalendarText(const CalendarEvent& event, const std::string& uid);

}  // namespace brimvale::eventkit
