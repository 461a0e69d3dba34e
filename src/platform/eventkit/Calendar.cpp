#include "eventkit/Calendar.h"

#include <gio/gio.h>

#include <ctime>
#include <filesystem>

#include "foundation/Paths.h"
#include "foundation/Random.h"

namespace brimvale::eventkit {
namespace {

std::string utcStamp(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// Texts escaped as RFC 5545 asks: backslash, semicolon, comma, line breaks.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == ';' || c == ',') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

class DesktopCalendar final : public Calendar {
public:
  bool canAddEvents() override {
    GAppInfo* handler = g_app_info_get_default_for_type("text/calendar", FALSE);
    if (!handler) return false;
    g_object_unref(handler);
    return true;
  }

  bool addEvent(const CalendarEvent& event, std::string& error) override {
    if (!canAddEvents()) {
      error = "No calendar application handles text/calendar on this desktop.";
      return false;
    }
    std::string uid = std::to_string(foundation::random32()) + std::to_string(foundation::random32()) + "@brimvale";
    auto folder = foundation::paths::cache() / "calendar";
    auto file = folder / (uid.substr(0, uid.find('@')) + ".ics");
    if (!foundation::paths::ensureDirectory(folder) ||
        !foundation::paths::writeFileAtomically(file, iCalendarText(event, uid))) {
      error = "Could not write " + file.string();
      return false;
    }
    char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    GError* launchError = nullptr;
    bool ok = uri && g_app_info_launch_default_for_uri(uri, nullptr, &launchError);
    if (!ok) error = launchError ? launchError->message : "The calendar application did not start.";
    if (launchError) g_error_free(launchError);
    g_free(uri);
    return ok;
  }
};

Calendar* gShared = nullptr;

}  // namespace

Calendar& Calendar::shared() {
  static DesktopCalendar desktop;
  return gShared ? *gShared : desktop;
}

void Calendar::setShared(Calendar* calendar) { gShared = calendar; }

std::string iCalendarText(const CalendarEvent& event, const std::string& uid) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brimvale//Ads//EN\r\nBEGIN:VEVENT\r\n";
  text += "UID:" + escaped(uid) + "\r\n";
  text += "DTSTAMP:" + utcStamp(std::chrono::system_clock::now()) + "\r\n";
  text += "DTSTART:" + utcStamp(event.start) + "\r\n";
  text += "DTEND:" + utcStamp(event.end) + "\r\n";
  if (!event.title.empty()) text += "SUMMARY:" + escaped(event.title) + "\r\n";
  if (!event.notes.empty()) text += "DESCRIPTION:" + escaped(event.notes) + "\r\n";
  if (!event.location.empty()) text += "LOCATION:" + escaped(event.location) + "\r\n";
  text += "END:VEVENT\r\nEND:VCALENDAR\r\n";
  return text;
}

}  // namespace brimvale::eventkit
