#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "eventkit/Calendar.h"
#include "support/Environment.h"
#include "support/Files.h"

namespace brimvale::eventkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Handed-over calendar files go once the calendar application has had time to read them; other
// files in the folder and files still being read stay.
TEST(CalendarFilesTest, OnlyCalendarFilesOlderThanTheHandOverTimeAreRemoved) {
  brimvale::testing::TempDir dir;
  struct File {
    const char* name;
    std::chrono::seconds age;
    bool removed;
  };
  const File files[] = {
      {"old.ics", kCalendarFileHandOverTime + 30s, true},
      {"ancient.ics", 48h, true},
      {"fresh.ics", 5s, false},
      {"old.txt", 48h, false},
  };
  const auto now = fs::file_time_type::clock::now();
  for (const auto& f : files) {
    std::ofstream(dir.path() / f.name) << "BEGIN:VCALENDAR\r\n";
    fs::last_write_time(dir.path() / f.name, now - f.age);
  }
  fs::create_directory(dir.path() / "folder.ics");
  EXPECT_EQ(removeCalendarFilesOlderThan(dir.path(), kCalendarFileHandOverTime), 2u);
  for (const auto& f : files) EXPECT_EQ(!fs::exists(dir.path() / f.name), f.removed) << f.name;
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder.ics"));
  // A folder that is not there is no error.
  EXPECT_EQ(removeCalendarFilesOlderThan(dir.path() / "missing", kCalendarFileHandOverTime), 0u);
}

// At start-up the files an earlier run left in the calendar folder go when their hand-over time is
// over; a file handed over just now (by another running copy) keeps its minute.
TEST(CalendarFilesTest, StartUpRemovesTheFilesAnEarlierRunLeftBehind) {
  brimvale::testing::ScopedXdgHome home;
  const fs::path folder = calendarFileFolder();
  EXPECT_EQ(removeCalendarFilesLeftBehind(), 0u) << "no folder yet";
  fs::create_directories(folder);
  const auto now = fs::file_time_type::clock::now();
  for (const auto& [name, age] : std::vector<std::pair<std::string, std::chrono::seconds>>{
           {"left.ics", kCalendarFileHandOverTime + 1s}, {"yesterday.ics", 24h}, {"justnow.ics", 2s}}) {
    std::ofstream(folder / name) << "BEGIN:VCALENDAR\r\n";
    fs::last_write_time(folder / name, now - age);
  }
  EXPECT_EQ(removeCalendarFilesLeftBehind(), 2u);
  EXPECT_FALSE(fs::exists(folder / "left.ics"));
  EXPECT_FALSE(fs::exists(folder / "yesterday.ics"));
  EXPECT_TRUE(fs::exists(folder / "justnow.ics"));
}

}  // namespace
}  // namespace brimvale::eventkit
