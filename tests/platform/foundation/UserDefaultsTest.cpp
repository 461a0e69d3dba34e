/*
 * Exercises a key-value store that keeps its entries in memory and saves them to one property-list
 * file: round trips through disk, typed getters, refused values, damaged files, concurrent writers
 * and the process-wide store. Many cases write through one UserDefaults and open another on the
 * same path, because a fresh instance has to take its content from the file. A save can come from
 * synchronize(), the background saver, the destructor or process exit, and separate cases cover
 * these. Log capture has to begin before the call that is expected to report.
 */
#include "foundation/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <limits>
#include <thread>

#include "foundation/Paths.h"
#include "support/Console.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/Process.h"

namespace brimvale::foundation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::CapturedLog;
using testing::ScopedEnv;
using testing::TempDir;

// Property-list dates count from this moment, so the test dates are written as offsets from it.
const Date kReference{seconds{978307200}};

// Null is left out because setting a null removes the key. The date has whole milliseconds, since
// a finer one would come back shortened and fail the comparison. The sum 0.1 + 0.2 is
// 0.30000000000000004, so it comes back equal only if no digit is lost on the way.
Dictionary everyType() {
  return Dictionary{
      {"string", Value("héllo wörld")},
      {"integer", Value(std::int64_t{-1234567890123})},
      {"double", Value(0.1 + 0.2)},
      {"bool", Value(true)},
      {"data", Value(Data{0, 1, 0xfe, 0xff})},
      {"date", Value(kReference + seconds{600000000} + milliseconds{321})},
      {"array", Value(Array{Value(1), Value("two"), Value(Array{Value(false)})})},
      {"dictionary",
       Value(Dictionary{{"port", Value(8080)}, {"inner", Value(Dictionary{{"x", Value(1.5)}})}})},
  };
}

std::vector<fs::path> asideFiles(const fs::path& file) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    if (entry.path().filename().string().rfind(file.filename().string() + ".corrupt-", 0) == 0) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// The cases whose store lives in a child process are a suite of their own, so that no case before
// them in their process has started the background writers a child could find holding a lock
// (CI runs each suite's cases in a process of their own).
TEST(UserDefaultsProcessTest, EveryTypeSurvivesAProcessRestart) {
  TempDir temp;
  const fs::path file = temp.path() / "brimvale" / "org.example.plist";

  // The writer is another process that never calls synchronize(): its destructor must save.
  ASSERT_EQ(testing::runInChild([&] {
              UserDefaults writer(file);
              for (const auto& [key, value] : everyType()) writer.set(key, value);
              // Setting a null after a real value must delete the key. If it left an entry behind,
              // the comparison of all() with everyType() would fail.
              writer.set("removed", Value("soon gone"));
              writer.set("removed", Value());
              return 0;
            }),
            0);

  // The child has ended by now, so what this instance holds was read from the file.
  UserDefaults reader(file);
  EXPECT_EQ(reader.all(), everyType()) << describe(Value(reader.all()));
  EXPECT_EQ(reader.string("string"), "héllo wörld");
  EXPECT_EQ(reader.integer("integer"), -1234567890123);
  EXPECT_EQ(reader.doubleValue("double"), 0.1 + 0.2);
  EXPECT_TRUE(reader.boolean("bool"));
  EXPECT_EQ(reader.data("data"), (Data{0, 1, 0xfe, 0xff}));
  EXPECT_EQ(reader.date("date"), kReference + seconds{600000000} + milliseconds{321});
  // get<Array>() points into the temporary that everyType() returns. The temporary lives until the
  // end of this comparison, so the pointer must not be kept for later lines.
  EXPECT_EQ(reader.array("array"), *everyType().at("array").get<Array>());
  EXPECT_EQ(reader.dictionary("dictionary"), *everyType().at("dictionary").get<Dictionary>());
  EXPECT_FALSE(reader.object("removed"));

  // The mask drops the file-type bits and leaves the permissions: 0600 lets the owner read and
  // write and gives group and others nothing.
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(UserDefaultsTest, SynchronizeMakesEveryWriteVisibleToAFreshInstance) {
  TempDir temp;
  const fs::path file = temp.path() / "defaults.plist";
  // The writer stays alive to the end of the test, so its destructor cannot be what makes the
  // values visible to the readers.
  UserDefaults writer(file);
  writer.set("port", Value(4321));
  writer.set("alert_url", Value("http://127.0.0.1/"));
  ASSERT_TRUE(writer.synchronize());
  {
    UserDefaults reader(file);
    EXPECT_EQ(reader.integer("port"), 4321);
    EXPECT_EQ(reader.string("alert_url"), "http://127.0.0.1/");
  }
  // Both ways of deleting are used, remove() and setting a null, and both must reach the file.
  writer.remove("port");
  writer.set("alert_url", Value());
  ASSERT_TRUE(writer.synchronize());
  UserDefaults reader(file);
  EXPECT_TRUE(reader.all().empty()) << describe(Value(reader.all()));
  EXPECT_TRUE(writer.synchronize());  // nothing new to save
}

TEST(UserDefaultsTest, WritesAreSavedInTheBackgroundWithoutSynchronize) {
  TempDir temp;
  const fs::path file = temp.path() / "defaults.plist";
  UserDefaults writer(file);
  // The writes come faster than a saver needs to follow. Intermediate values may or may not reach
  // the file, but the last one, 50, has to.
  for (int n = 0; n <= 50; ++n) writer.set("counter", Value(n));
  EXPECT_EQ(writer.integer("counter"), 50);  // memory is current at once

  // Wait (bounded) for the saver; this checks that it happens, not how fast.
  std::int64_t onDisk = -1;
  // At most 200 waits of 25 ms, about 5 seconds. Starting from -1 keeps "no file yet" apart from
  // the 0 that a missing key gives, and an older counter value just leads to another round.
  for (int attempt = 0; attempt < 200 && onDisk != 50; ++attempt) {
    std::this_thread::sleep_for(milliseconds(25));
    if (fs::exists(file)) onDisk = UserDefaults(file).integer("counter");
  }
  EXPECT_EQ(onDisk, 50);
}

TEST(UserDefaultsTest, TypedGettersConvertLikeThePlatform) {
  TempDir temp;
  UserDefaults defaults(temp.path() / "d.plist");
  struct Case {
    Value value;
    std::int64_t integer;
    double doubleValue;
    bool boolean;
    bool isString;
  };
  // Fractions are cut towards zero (-3.75 gives -3) and numbers that are too large stop at the
  // largest integer (1e30). Strings are read from their leading number after spaces, so "  17
  // apples" gives 17. The boolean has rules of its own: "YES" and "true" are true although their
  // number is 0. Data and arrays give zero and false.
  const Case cases[] = {
      {Value(42), 42, 42.0, true, false},
      {Value(0), 0, 0.0, false, false},
      {Value(-3.75), -3, -3.75, true, false},
      {Value(1e30), std::numeric_limits<std::int64_t>::max(), 1e30, true, false},
      {Value(true), 1, 1.0, true, false},
      {Value(false), 0, 0.0, false, false},
      {Value("  17 apples"), 17, 17.0, true, true},
      {Value("-2.5"), -2, -2.5, true, true},
      {Value("YES"), 0, 0.0, true, true},
      {Value("true"), 0, 0.0, true, true},
      {Value("no"), 0, 0.0, false, true},
      {Value("0"), 0, 0.0, false, true},
      {Value("007"), 7, 7.0, true, true},
      {Value("99999999999999999999"), std::numeric_limits<std::int64_t>::max(), 1e20, true, true},
      {Value(""), 0, 0.0, false, true},
      {Value(Data{1}), 0, 0.0, false, false},
      {Value(Array{Value(1)}), 0, 0.0, false, false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same key, so a kind left over from the case before would show up in
    // the getters below.
    defaults.set("k", c.value);
    EXPECT_EQ(defaults.integer("k"), c.integer) << describe(c.value);
    EXPECT_EQ(defaults.doubleValue("k"), c.doubleValue) << describe(c.value);
    EXPECT_EQ(defaults.boolean("k"), c.boolean) << describe(c.value);
    EXPECT_EQ(defaults.string("k").has_value(), c.isString) << describe(c.value);
    EXPECT_EQ(defaults.data("k").has_value(), c.value.is<Data>());
    EXPECT_EQ(defaults.array("k").has_value(), c.value.is<Array>());
    // No case holds a date or a dictionary, so these getters must stay empty and not convert from
    // another kind.
    EXPECT_FALSE(defaults.date("k"));
    EXPECT_FALSE(defaults.dictionary("k"));
  }
  // A missing key looks like zero or false to the number and boolean getters; object() is what
  // tells the two apart.
  EXPECT_EQ(defaults.integer("absent"), 0);
  EXPECT_FALSE(defaults.boolean("absent"));
  EXPECT_FALSE(defaults.object("absent"));
}

TEST(UserDefaultsTest, ValuesAFileCannotHoldAreRefusedAndReported) {
  TempDir temp;
  UserDefaults defaults(temp.path() / "d.plist");
  defaults.set("k", Value("kept"));
  // Capture starts after the valid write, so the four entries counted below belong to the four
  // refused ones.
  CapturedLog captured;
  // A null at the top level would delete the key, but a null inside a container cannot be stored
  // and the whole write is refused. The next writes fail for a zero byte in the value, a zero byte
  // in the key and bytes that are not UTF-8.
  defaults.set("k", Value(Array{Value(1), Value()}));
  defaults.set("k", Value(std::string("a\0b", 3)));
  defaults.set(std::string("bad\0key", 7), Value(1));
  defaults.set("k", Value("not UTF-8 \xff"));
  // A refused write leaves the earlier value in place, and the size of 1 shows that the bad key
  // was not added.
  EXPECT_EQ(defaults.string("k"), "kept");
  EXPECT_EQ(defaults.all().size(), 1u);
  EXPECT_EQ(captured.entries().size(), 4u);

  // Dates keep what the file keeps, so memory and disk agree.
  const Date precise = kReference + seconds{5} + nanoseconds{987654321};
  // The part below a millisecond is dropped, not rounded: 987.654321 ms becomes 987, where
  // rounding would give 988.
  defaults.set("when", Value(precise));
  EXPECT_EQ(defaults.date("when"), kReference + seconds{5} + milliseconds{987});
}

TEST(UserDefaultsTest, ReadsAnXmlFileWrittenByHand) {
  TempDir temp;
  const fs::path file = temp.path() / "d.plist";
  testing::writeFile(file, R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>port</key><integer>2048</integer>
<key>online_params</key><dict><key>rate</key><string>1</string></dict>
</dict></plist>)");
  // The file is read when the store is constructed, so capture has to be in place before that.
  CapturedLog captured;
  UserDefaults defaults(file);
  EXPECT_EQ(defaults.integer("port"), 2048);
  EXPECT_EQ(defaults.dictionary("online_params"), (Dictionary{{"rate", Value("1")}}));
  EXPECT_TRUE(captured.entries().empty());
  EXPECT_TRUE(asideFiles(file).empty());
}

TEST(UserDefaultsTest, CorruptFileIsKeptAsideAndTheStoreStartsEmpty) {
  // Plain text, XML cut off in the middle, a binary header followed by rubbish, a well-formed list
  // whose root is an array instead of a dictionary, and an empty file. The explicit length 20
  // keeps the zero bytes: 8 for the header, 4 zeros, 7 letters and the literal's own closing zero.
  const std::string cases[] = {
      "this is not a property list",
      "<?xml version=\"1.0\"?><plist><dict><key>port</key><integer>1",
      std::string("bplist00\0\0\0\0garbage", 20),
      "<plist version=\"1.0\"><array><integer>1</integer></array></plist>",
      "",
  };
  for (const auto& bytes : cases) {
    TempDir temp;
    const fs::path file = temp.path() / "brimvale" / "app.plist";
    testing::writeFile(file, bytes);
    CapturedLog captured;
    {
      UserDefaults defaults(file);
      EXPECT_TRUE(defaults.all().empty());
      auto entries = captured.entries();
      // One damaged file gives one error entry, which must name both the original path and the
      // path of the copy, so that a user can find the data again.
      ASSERT_EQ(entries.size(), 1u) << bytes;
      EXPECT_TRUE(entries[0].isError);
      EXPECT_NE(entries[0].text.find(file.string()), std::string::npos) << entries[0].text;

      auto aside = asideFiles(file);
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_NE(entries[0].text.find(aside[0].string()), std::string::npos) << entries[0].text;
      EXPECT_EQ(testing::readFile(aside[0]), bytes);

      // The application carries on and saves a fresh file.
      defaults.set("port", Value(3000));
      ASSERT_TRUE(defaults.synchronize());
    }
    // Opening the file again proves that the fresh one is well formed. Otherwise it would be set
    // aside too, and the counts of copies and log entries below would rise to 2.
    EXPECT_EQ(UserDefaults(file).integer("port"), 3000);
    auto aside = asideFiles(file);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testing::readFile(aside[0]), bytes);
    EXPECT_EQ(captured.entries().size(), 1u);
  }
}

TEST(UserDefaultsTest, UnreadableFileIsMovedAsideToo) {
  TempDir temp;
  const fs::path file = temp.path() / "app.plist";
  // Writing "inside" beneath the store's path makes that path a folder, so it cannot be read as a
  // file. The store has to move the folder away with its content before it can save there.
  testing::writeFile(file / "inside", "a folder where the file should be");
  CapturedLog captured;
  UserDefaults defaults(file);
  EXPECT_TRUE(defaults.all().empty());
  EXPECT_EQ(captured.entries().size(), 1u);
  auto aside = asideFiles(file);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing::readFile(aside[0] / "inside"), "a folder where the file should be");
  defaults.set("k", Value(1));
  EXPECT_TRUE(defaults.synchronize());
  EXPECT_EQ(UserDefaults(file).integer("k"), 1);
}

TEST(UserDefaultsTest, ConcurrentWritersAllLand) {
  TempDir temp;
  const fs::path file = temp.path() / "d.plist";
  constexpr int kThreads = 4, kWrites = 200;
  {
    UserDefaults defaults(file);
    std::vector<std::thread> threads;
    // Each thread owns one key, so its final value is known, while all of them share the store,
    // its saver and its file.
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&defaults, t] {
        const std::string key = "thread" + std::to_string(t);
        for (int n = 1; n <= kWrites; ++n) {
          defaults.set(key, Value(n));
          // A thread must see its own write at once, even while others are writing and saving.
          EXPECT_GE(defaults.integer(key), n);
          if (n % 50 == 0) {
            EXPECT_TRUE(defaults.synchronize());
          }
          (void)defaults.all();
        }
      });
    }
    // The threads hold a reference to the store, so they must be joined before the block ends and
    // destroys it.
    for (auto& thread : threads) thread.join();
  }
  UserDefaults reader(file);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(reader.integer("thread" + std::to_string(t)), kWrites);
  }
}

TEST(UserDefaultsProcessTest, StandardStoreUsesTheBundleIdentifierInTheConfigFolder) {
  struct Case {
    std::string identifier;
    std::string fileName;
  };
  // The identifier becomes a single file name: each slash turns into "_", and so does a leading
  // dot. "../../escape/me" becomes "_._.._escape_me", which can neither leave the folder nor be
  // hidden.
  const Case cases[] = {
      {"org.example.game", "org.example.game.plist"},
      {"../../escape/me", "_._.._escape_me.plist"},
      {".hidden", "_hidden.plist"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    testing::writeFile(temp.path() / "bundle" / "Info.plist",
                       "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" +
                           c.identifier + "</string></dict></plist>");
    const fs::path expected = temp.path() / "config" / "brimvale" / c.fileName;
    // A child process: standard() and the main bundle are chosen once per process, and its
    // pending write must reach the file when the process exits.
    EXPECT_EQ(testing::runInChild([&] {
                // Both variables must be set before the first call of standard(), which makes its
                // choice once. Setting them in the child leaves the parent's environment alone.
                setenv("XDG_CONFIG_HOME", (temp.path() / "config").c_str(), 1);
                setenv("BRIMVALE_BUNDLE", (temp.path() / "bundle").c_str(), 1);
                auto& defaults = UserDefaults::standard();
                if (defaults.file() != expected || &UserDefaults::standard() != &defaults) return 1;
                defaults.set("written", Value("at exit"));
                // std::exit destroys static objects but not locals. The pending write must
                // therefore be saved by the store's own exit handling, and the captured temporary
                // folder is not removed by this call.
                std::exit(0);
                return 2;
              }),
              0)
        << c.identifier;
    EXPECT_EQ(UserDefaults(expected).string("written"), "at exit") << c.identifier;
  }
}

}  // namespace
}  // namespace brimvale::foundation
