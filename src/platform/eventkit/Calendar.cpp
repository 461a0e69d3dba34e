/*
 * Hands an event to the desktop's calendar application as a temporary .ics file. addEvent() writes
 * the text from iCalendarText() into a folder under the cache, launches the default handler on it
 * and leaves a main-loop timer to delete it. That timer is lost if the process ends first, so
 * sweeps by file age, one in addEvent() and two from removeCalendarFilesLeftBehind(), collect what
 * remains.
 */
#include "eventkit/Calendar.h"

#include <gio/gio.h>

#include <ctime>
#include <filesystem>

#include "foundation/Paths.h"
#include "foundation/Random.h"

namespace brimvale::eventkit {
namespace {

// Whole seconds in UTC, marked by the final Z, so no time zone has to be described: 5 March 2024
// 14:07:09 UTC gives 20240305T140709Z.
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
  // A raw line break would end the property early. Dropping the carriage return makes CRLF yield
  // one \n escape, and "a,b" becomes "a\,b".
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
    auto folder = calendarFileFolder();
    // Files an earlier run handed over and could not remove itself.
    removeCalendarFilesOlderThan(folder, kCalendarFileHandOverTime);
    // The digits before the @ also name the file, so separate events get separate files.
    std::string uid = std::to_string(foundation::random32()) + std::to_string(foundation::random32()) + "@brimvale";
    auto file = folder / (uid.substr(0, uid.find('@')) + ".ics");
    if (!foundation::paths::ensureDirectory(folder) ||
        !foundation::paths::writeFileAtomically(file, iCalendarText(event, uid))) {
      error = "Could not write " + file.string();
      return false;
    }
    // A null URI skips the launch and leaves launchError null, which selects the general message
    // below.
    char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    GError* launchError = nullptr;
    bool ok = uri && g_app_info_launch_default_for_uri(uri, nullptr, &launchError);
    // The message is copied into the string here, before the GError that owns it is freed.
    if (!ok) error = launchError ? launchError->message : "The calendar application did not start.";
    if (launchError) g_error_free(launchError);
    g_free(uri);
    std::error_code ignored;
    if (!ok) {
      std::filesystem::remove(file, ignored);
      return false;
    }
    // The application reads the file after it has started: give it time, then remove it.
    g_timeout_add_seconds(
        static_cast<guint>(kCalendarFileHandOverTime.count()), +[](gpointer data) -> gboolean {
          // The callback can capture nothing as a C function pointer, so it receives a heap copy
          // of the path and owns it.
          auto* path = static_cast<std::filesystem::path*>(data);
          std::error_code ec;
          std::filesystem::remove(*path, ec);
          delete path;
          // Ends the timer after one run; a second would use the deleted path.
          return G_SOURCE_REMOVE;
        },
        new std::filesystem::path(file));
    return true;
  }
};

// Not owned: a calendar set here must outlive its use. Null selects the desktop one.
Calendar* gShared = nullptr;

}  // namespace

Calendar& Calendar::shared() {
  static DesktopCalendar desktop;
  return gShared ? *gShared : desktop;
}

void Calendar::setShared(Calendar* calendar) { gShared = calendar; }

std::size_t removeCalendarFilesOlderThan(const std::filesystem::path& folder, std::chrono::seconds age) {
  std::size_t removed = 0;
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  // With the error code, a folder that does not exist yet gives an empty loop and a count of 0.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() != ".ics" || !entry.is_regular_file(ec)) continue;
    auto written = entry.last_write_time(ec);
    // A file exactly `age` old is kept, as is one whose time cannot be read.
    if (ec || now - written <= age) continue;
    if (std::filesystem::remove(entry.path(), ec)) ++removed;
  }
  return removed;
}

std::filesystem::path calendarFileFolder() { return foundation::paths::cache() / "calendar"; }

std::size_t removeCalendarFilesLeftBehind() {
  const auto folder = calendarFileFolder();
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return 0;
  // Younger files stay for now, since an application may still be reading them; the timer below
  // takes them.
  const std::size_t removed = removeCalendarFilesOlderThan(folder, kCalendarFileHandOverTime);
  // One second more than the hand-over time: a file written just before this start is then past it.
  g_timeout_add_seconds(
      static_cast<guint>(kCalendarFileHandOverTime.count() + 1), +[](gpointer) -> gboolean {
        removeCalendarFilesOlderThan(calendarFileFolder(), kCalendarFileHandOverTime);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  return removed;
}

std::string iCalendarText(const CalendarEvent& event, const std::string& uid) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brimvale//Ads//EN\r\nBEGIN:VEVENT\r\n";
  text += "UID:" + escaped(uid) + "\r\n";
  text += "DTSTAMP:" + utcStamp(std::chrono::system_clock::now()) + "\r\n";
  text += "DTSTART:" + utcStamp(event.start) + "\r\n";
  text += "DTEND:" + utcStamp(event.end) + "\r\n";
  // Empty optional texts leave out their whole line.
  if (!event.title.empty()) text += "SUMMARY:" + escaped(event.title) + "\r\n";
  if (!event.notes.empty()) text += "DESCRIPTION:" + escaped(event.notes) + "\r\n";
  if (!event.location.empty()) text += "LOCATION:" + escaped(event.location) + "\r\n";
  text += "END:VEVENT\r\nEND:VCALENDAR\r\n";
  return text;
}

}  // namespace brimvale::eventkit
