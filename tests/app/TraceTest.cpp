// The trace file: readable by the user alone, and never written through a link or into a
// special file that happens to sit at its path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/DecoderSandboxTrace.h"
#include "app/Trace.h"
#include "support/Console.h"
#include "support/Environment.h"
#include "support/Files.h"

namespace brimvale::app {
namespace {

namespace fs = std::filesystem;

// Sets the process's file mode mask for the length of a test.
class ScopedUmask {
public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

private:
  mode_t old_;
};

std::string console(const brimvale::testing::CapturedLog& log) {
  std::string text;
  for (const auto& line : log.lines()) text += line + "\n";
  return text;
}

TEST(TraceTest, TheFileIsCreatedForTheUserAloneAndAppendedTo) {
  brimvale::testing::TempDir dir("brimvale-trace");
  const fs::path file = dir.path() / "trace.jsonl";
  brimvale::testing::ScopedEnv path("BRIMVALE_TRACE", file.string());
  ScopedUmask permissive(0);  // whatever the mask allows, the file is the user's alone
  for (int run = 0; run < 2; ++run) {
    Trace trace = Trace::fromEnvironment();
    ASSERT_TRUE(trace.enabled());
    trace.record({{"event", "run"}, {"n", run}});
  }
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(brimvale::testing::readFile(file), "{\"event\":\"run\",\"n\":0}\n{\"event\":\"run\",\"n\":1}\n");
}

TEST(TraceTest, ALinkOrASpecialFileAtThePathIsRefused) {
  brimvale::testing::TempDir dir("brimvale-trace");
  const fs::path target = dir.path() / "victim.txt";
  ASSERT_TRUE(brimvale::testing::writeFile(target, "the user's own\n"));
  fs::create_symlink(target, dir.path() / "link.jsonl");
  fs::create_symlink(dir.path() / "nothing-yet", dir.path() / "dangling.jsonl");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.jsonl").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder.jsonl");
  struct Case {
    const char* name;
    const char* reason;
  };
  const Case cases[] = {{"link.jsonl", "it is a symbolic link"},
                        {"dangling.jsonl", "it is a symbolic link"},
                        {"pipe.jsonl", ""},  // no reader: the open itself fails at once
                        {"folder.jsonl", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / c.name;
    brimvale::testing::ScopedEnv path("BRIMVALE_TRACE", file.string());
    brimvale::testing::CapturedLog log;
    Trace trace = Trace::fromEnvironment();  // returns at once, even for the pipe
    EXPECT_FALSE(trace.enabled());
    trace.record({{"event", "nothing"}});
    EXPECT_NE(console(log).find("trace: cannot open " + file.string() + ": " + c.reason), std::string::npos)
        << console(log);
  }
  EXPECT_EQ(brimvale::testing::readFile(target), "the user's own\n");
  EXPECT_FALSE(fs::exists(dir.path() / "nothing-yet")) << "nothing made through the dangling link";
}

// An existing file is appended to only when it is the user's, no one else may use it and it has no
// other name (a hard link to another of the user's files would grow with the trace).
TEST(TraceTest, AnExistingFileIsUsedOnlyWhenItIsTheUsersAlone) {
  brimvale::testing::TempDir dir("brimvale-trace");
  struct Case {
    const char* name;
    mode_t mode;
    bool otherOwner;
    const char* reason;               // "" when it is used
    const char* alsoNamed = nullptr;  // a hard link to a file of the user's made under this name
  };
  const Case cases[] = {{"own.jsonl", 0600, false, ""},
                        {"group-readable.jsonl", 0640, false, "others may use it"},
                        {"everyone-writes.jsonl", 0602, false, "others may use it"},
                        {"hard-link.jsonl", 0600, false, "it has another name too", "notes.txt"},
                        {"someone-elses.jsonl", 0600, true, "it belongs to another user"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / c.name;
    if (c.alsoNamed) {
      ASSERT_TRUE(brimvale::testing::writeFile(dir.path() / c.alsoNamed, "before\n"));
      fs::create_hard_link(dir.path() / c.alsoNamed, file);
    } else {
      ASSERT_TRUE(brimvale::testing::writeFile(file, "before\n"));
    }
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.otherOwner && ::chown(file.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
      GTEST_SKIP() << "cannot give a file to another user here";
    }
    brimvale::testing::ScopedEnv path("BRIMVALE_TRACE", file.string());
    brimvale::testing::CapturedLog log;
    Trace trace = Trace::fromEnvironment();
    EXPECT_EQ(trace.enabled(), *c.reason == '\0');
    trace.record({{"event", "run"}});
    if (*c.reason == '\0') {
      EXPECT_EQ(brimvale::testing::readFile(file), "before\n{\"event\":\"run\"}\n");
    } else {
      EXPECT_EQ(brimvale::testing::readFile(file), "before\n") << "left as it was";
      EXPECT_NE(console(log).find("trace: cannot open " + file.string() + ": " + c.reason), std::string::npos)
          << console(log);
    }
  }
}

// The media decoders' event carries what their line names: the way, why a way was not taken, what
// would give it, and a bubblewrap without --disable-userns.
TEST(TraceTest, TheMediaDecodersEventSaysWhatTheirLineSays) {
  using mediadecoder::SandboxWay;
  mediadecoder::DecoderSandboxFacts old;
  old.way = SandboxWay::Namespaces;
  old.landlockAbi = 6;
  old.withoutDisableUserns = true;
  mediadecoder::DecoderSandboxFacts landlock;
  landlock.way = SandboxWay::Landlock;
  landlock.landlockAbi = 4;
  landlock.namespacesWhy = "user namespaces are restricted by the system's AppArmor";
  landlock.namespacesRemedy = "user namespaces allowed for this app";
  mediadecoder::DecoderSandboxFacts none = landlock;
  none.way = SandboxWay::None;
  none.landlockAbi = 0;
  none.landlockWhy = "Landlock is missing";
  none.landlockRemedy = "a kernel with Landlock";
  const std::vector<std::pair<mediadecoder::DecoderSandboxFacts, std::string>> table = {
      {old, R"({"event":"media_decoders","sandbox":"namespaces","landlock_abi":6,"without_disable_userns":true})"},
      {landlock, R"({"event":"media_decoders","sandbox":"landlock","landlock_abi":4,)"
                 R"("namespaces_unavailable":"user namespaces are restricted by the system's AppArmor",)"
                 R"("namespaces_remedy":"user namespaces allowed for this app"})"},
      {none, R"({"event":"media_decoders","sandbox":"none","landlock_abi":0,)"
             R"("namespaces_unavailable":"user namespaces are restricted by the system's AppArmor",)"
             R"("namespaces_remedy":"user namespaces allowed for this app","landlock_unavailable":"Landlock is missing",)"
             R"("landlock_remedy":"a kernel with Landlock"})"},
  };
  for (const auto& [facts, expected] : table) EXPECT_EQ(mediaDecodersEvent(facts).dump(), expected);
}

}  // namespace
}  // namespace brimvale::app
