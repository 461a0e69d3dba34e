/*
 * Tests where the platform folders are placed, which permissions they get and how files are
 * replaced atomically. Each test redirects the relevant environment variables to a temporary
 * folder, so the user's real folders stay untouched. The results are then checked on disk through
 * modeOf and namesIn as well as through the returned paths.
 */
#include "foundation/Paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/Environment.h"
#include "support/Files.h"

namespace brimvale::foundation {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Uses lstat so that a link is described itself and not its target. The mask drops the file type
// but keeps the special bits, so comparing with 0700 also rules out setuid, setgid and sticky.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Directory iteration has no defined order, so the names are sorted to make comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PathsTest, XdgFoldersFollowTheEnvironmentAndAreCreatedPrivate) {
  struct Case {
    const char* variable;
    std::function<fs::path()> get;
    fs::path underHome;
  };
  const Case cases[] = {
      {"XDG_CONFIG_HOME", paths::config, ".config"},
      {"XDG_CACHE_HOME", paths::cache, ".cache"},
      {"XDG_DATA_HOME", paths::data, ".local/share"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    // This home folder does not exist yet, so the fallback below has to create the whole chain.
    ScopedEnv home("HOME", temp.path() / "home");
    {
      ScopedEnv xdg(c.variable, (temp.path() / "xdg").string());
      fs::path dir = c.get();
      EXPECT_EQ(dir, temp.path() / "xdg" / "brimvale");
      EXPECT_TRUE(fs::is_directory(dir));
      EXPECT_EQ(modeOf(dir), 0700u);
    }
    // Unset, empty and relative values all lead to the folder under HOME. The first pass creates
    // it, and the other two must accept the one already there.
    for (std::optional<std::string> value :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative/path")}) {
      ScopedEnv xdg(c.variable, value);
      fs::path dir = c.get();
      EXPECT_EQ(dir, temp.path() / "home" / c.underHome / "brimvale") << c.variable;
      EXPECT_TRUE(fs::is_directory(dir));
    }
  }
}

TEST(PathsTest, RuntimeFolderIsPrivateEvenWhenItsUsualNameIsTaken) {
  TempDir temp;
  {
    ScopedEnv runtimeDir("XDG_RUNTIME_DIR", temp.path().string());
    EXPECT_EQ(paths::runtime(), temp.path() / "brimvale");
  }
  ScopedEnv runtimeDir("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", temp.path().string());
  // The user id in the name keeps users who share one temporary folder apart.
  const fs::path usual = temp.path() / ("brimvale-" + std::to_string(getuid()));

  EXPECT_EQ(paths::runtime(), usual);
  EXPECT_EQ(modeOf(usual), 0700u);
  EXPECT_EQ(paths::runtime(), usual);  // our own private folder is used again

  // Someone made the usual folder readable by everybody, or planted a link there.
  ASSERT_EQ(chmod(usual.c_str(), 0777), 0);
  // The usual folder is ours but now open to everyone with mode 0777, so it is passed over for
  // another private one.
  fs::path chosen = paths::runtime();
  EXPECT_NE(chosen, usual);
  EXPECT_EQ(modeOf(chosen), 0700u);
  // Asking again must find the same replacement; a new folder per call would leave callers without
  // a common place.
  EXPECT_EQ(paths::runtime(), chosen);

  // Clears the name so that a link can take its place.
  fs::remove_all(usual);
  fs::create_directory(temp.path() / "elsewhere");
  fs::create_directory_symlink(temp.path() / "elsewhere", usual);
  chosen = paths::runtime();
  EXPECT_NE(chosen, usual);
  // Checks the chosen folder itself, since following a link would put runtime files in
  // "elsewhere".
  EXPECT_FALSE(fs::is_symlink(chosen));
  EXPECT_EQ(modeOf(chosen), 0700u);
}

TEST(PathsTest, EnsureDirectoryMakesMissingParentsPrivate) {
  TempDir temp;
  fs::path deep = temp.path() / "a" / "b" / "c";
  EXPECT_TRUE(paths::ensureDirectory(deep));
  // Every level that was missing is checked, because an open parent would not show in the mode of
  // the last folder.
  for (const fs::path& dir : {temp.path() / "a", temp.path() / "a" / "b", deep}) {
    EXPECT_EQ(modeOf(dir), 0700u) << dir;
  }
  EXPECT_TRUE(paths::ensureDirectory(deep));  // already there

  testing::writeFile(temp.path() / "file", "x");
  // An existing path counts as success only if it is a directory, and nothing can be created below
  // a plain file.
  EXPECT_FALSE(paths::ensureDirectory(temp.path() / "file"));
  EXPECT_FALSE(paths::ensureDirectory(temp.path() / "file" / "below"));
}

TEST(PathsTest, AtomicWriteReplacesTheFileAndLeavesNothingBehind) {
  TempDir temp;
  fs::path file = temp.path() / "new" / "settings.plist";
  // The length is explicit because the text holds a zero byte: 5 letters, the zero and 8 more
  // characters make 14. Without it the string would end after "first".
  std::string bytes("first\0with nul", 14);
  // The "new" folder is missing at this point, so the write also has to create its parent.
  ASSERT_TRUE(paths::writeFileAtomically(file, bytes));
  EXPECT_EQ(testing::readFile(file), bytes);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);

  ASSERT_TRUE(paths::writeFileAtomically(file, "second"));
  EXPECT_EQ(testing::readFile(file), "second");
  ASSERT_TRUE(paths::writeFileAtomically(file, ""));
  EXPECT_EQ(testing::readFile(file), "");
  // Three writes have passed through this folder, and any temporary file left beside the target
  // would be listed here.
  EXPECT_EQ(namesIn(file.parent_path()), std::vector<std::string>{"settings.plist"});
}

TEST(PathsTest, FailedAtomicWriteKeepsWhatWasThere) {
  TempDir temp;
  // The target is a non-empty folder: the final rename cannot replace it.
  fs::path target = temp.path() / "target";
  testing::writeFile(target / "inside", "kept");
  EXPECT_FALSE(paths::writeFileAtomically(target, "new bytes"));
  EXPECT_EQ(testing::readFile(target / "inside"), "kept");
  // A temporary file abandoned after the failed rename would appear next to "target".
  EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"target"});

  // The parent cannot be made: a file is in its way.
  testing::writeFile(temp.path() / "plain", "plain");
  EXPECT_FALSE(paths::writeFileAtomically(temp.path() / "plain" / "x", "y"));
  EXPECT_EQ(testing::readFile(temp.path() / "plain"), "plain");
}

}  // namespace
}  // namespace brimvale::foundation
