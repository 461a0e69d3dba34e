#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "eventkit/Calendar.h"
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

}  // namespace
}  // namespace brimvale::eventkit
