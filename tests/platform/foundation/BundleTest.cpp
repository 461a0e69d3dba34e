/*
 * Checks how a Bundle answers identity, entry and setting queries from the Info.plist of a folder,
 * and how the main bundle settles on its folder. Each test writes the plist first, constructs the
 * Bundle on that folder, then compares the getters with literal values. Log capture and scoped
 * environment variables keep the effects of one case away from the next. The last test works
 * through child processes and reads their result codes.
 */
#include "foundation/Bundle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/Console.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/Process.h"

namespace brimvale::foundation {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::ScopedEnv;
using testing::TempDir;

// Pastes the entries in unescaped, so callers must pass well-formed key and value elements. An
// empty argument still gives a valid plist whose dictionary has no keys.
std::string infoPlist(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries +
         "</dict>\n</plist>\n";
}

// Produces string values only; the cases that need an integer entry spell out its XML by hand.
std::string entry(const std::string& key, const std::string& value) {
  return "<key>" + key + "</key><string>" + value + "</string>\n";
}

TEST(BundleTest, ReadsIdentityFromInfoPlistWithDefaults) {
  struct Case {
    std::optional<std::string> plist;  // nullopt: no Info.plist at all
    std::string identifier, name, version, build;
  };
  // The first row shows CFBundleName winning over CFBundleDisplayName. The fourth has no name and
  // no CFBundleVersion, so the display name "Shown" and the short version "3" fill in for them. In
  // the last row empty strings count as missing, and the integer 7 is not taken as a build, which
  // therefore ends at "1.0".
  const Case cases[] = {
      {infoPlist(entry("CFBundleIdentifier", "org.example.game") + entry("CFBundleName", "Game") +
                 entry("CFBundleDisplayName", "Shown") +
                 entry("CFBundleShortVersionString", "2.3") + entry("CFBundleVersion", "45")),
       "org.example.game", "Game", "2.3", "45"},
      {std::nullopt, "com.brimvale.game", "Brimvale", "1.0", "1.0"},
      {infoPlist(""), "com.brimvale.game", "Brimvale", "1.0", "1.0"},
      {infoPlist(entry("CFBundleDisplayName", "Shown") + entry("CFBundleShortVersionString", "3")),
       "com.brimvale.game", "Shown", "3", "3"},
      {infoPlist(entry("CFBundleIdentifier", "") + entry("CFBundleName", "") +
                 "<key>CFBundleVersion</key><integer>7</integer>\n"),
       "com.brimvale.game", "Brimvale", "1.0", "1.0"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    if (c.plist) testing::writeFile(temp.path() / "Info.plist", *c.plist);
    Bundle bundle(temp.path());
    EXPECT_EQ(bundle.identifier(), c.identifier);
    EXPECT_EQ(bundle.name(), c.name);
    EXPECT_EQ(bundle.version(), c.version);
    EXPECT_EQ(bundle.build(), c.build);
    EXPECT_EQ(bundle.path(), temp.path());
    // No "www" folder is ever created here, so the result is a joined path and says nothing about
    // the resource existing.
    EXPECT_EQ(bundle.resourcePath("www"), temp.path() / "www");
  }
}

TEST(BundleTest, ReadsBinaryInfoPlistAndAnyEntry) {
  TempDir temp;
  Value info(Dictionary{{"CFBundleIdentifier", Value("org.example.binary")},
                        {"Hosts", Value(Array{Value("127.0.0.1")})},
                        {"Port", Value(8080)}});
  // The dereference needs the serializer to succeed, so the dictionary must hold only values a
  // property list can carry.
  testing::writeFile(temp.path() / "Info.plist", *serializePropertyList(info));
  Bundle bundle(temp.path());
  EXPECT_EQ(bundle.identifier(), "org.example.binary");
  EXPECT_EQ(bundle.info("Hosts"), Value(Array{Value("127.0.0.1")}));
  EXPECT_EQ(bundle.info("Port"), Value(8080));
  // An absent key gives nullopt, which keeps it apart from a present entry of any type.
  EXPECT_EQ(bundle.info("Missing"), std::nullopt);
}

TEST(BundleTest, BrokenInfoPlistIsReportedAndDefaultsApply) {
  // Three ways to be unusable: text that is no plist, XML cut off after a key, and a complete
  // plist whose root is an array where a dictionary is needed.
  for (std::string bytes : {std::string("not a plist"),
                            std::string("<?xml version=\"1.0\"?><plist><dict><key>a</key>"),
                            std::string("<plist><array><string>x</string></array></plist>")}) {
    TempDir temp;
    testing::writeFile(temp.path() / "Info.plist", bytes);
    // Installed before the Bundle exists, so the report is caught whether the plist is read by the
    // constructor or by the first getter.
    CapturedLog captured;
    Bundle bundle(temp.path());
    EXPECT_EQ(bundle.identifier(), "com.brimvale.game");
    auto entries = captured.entries();
    // An assertion that stops the test, because the lines below index entries[0].
    ASSERT_EQ(entries.size(), 1u) << bytes;
    EXPECT_TRUE(entries[0].isError);
    EXPECT_NE(entries[0].text.find((temp.path() / "Info.plist").string()), std::string::npos);
  }
}

TEST(BundleTest, SettingPrefersEnvironmentThenInfoPlistThenFallback) {
  TempDir temp;
  testing::writeFile(temp.path() / "Info.plist",
                     infoPlist(entry("ServiceHost", "plist.example") + entry("Blank", "") +
                               "<key>Number</key><integer>3</integer>\n"));
  Bundle bundle(temp.path());
  struct Case {
    std::string key;
    std::optional<std::string> env;
    std::string expected;
  };
  // An empty environment value counts as unset and lets the plist answer, but an empty plist
  // string is a real answer: "Blank" gives "" and not the fallback. "Number" exists as an integer,
  // and since a setting is text it yields the fallback.
  const Case cases[] = {
      {"ServiceHost", "env.example", "env.example"},
      {"ServiceHost", "", "plist.example"},
      {"ServiceHost", std::nullopt, "plist.example"},
      {"Missing", std::nullopt, "fallback"},
      {"Missing", "env.example", "env.example"},
      {"Blank", std::nullopt, ""},
      {"Number", std::nullopt, "fallback"},
  };
  for (const auto& c : cases) {
    // The same Bundle serves every row while the variable changes, so setting() has to consult the
    // environment at each call and may not remember an earlier value.
    ScopedEnv env("BRIMVALE_TEST_SETTING", c.env);
    EXPECT_EQ(bundle.setting(c.key, "BRIMVALE_TEST_SETTING", "fallback"), c.expected) << c.key;
  }
  // An empty variable name leaves the environment out, and the lookup starts at the plist.
  EXPECT_EQ(bundle.setting("ServiceHost", "", "fallback"), "plist.example");
}

// main() is process-wide and chosen once, so each way of choosing it runs in its own child.
TEST(BundleTest, MainBundleIsChosenFromFlagThenEnvironmentThenExecutableFolder) {
  TempDir temp;
  testing::writeFile(temp.path() / "flag" / "Info.plist",
                     infoPlist(entry("CFBundleIdentifier", "from.flag")));
  testing::writeFile(temp.path() / "env" / "Info.plist",
                     infoPlist(entry("CFBundleIdentifier", "from.env")));
  const fs::path flag = temp.path() / "flag", env = temp.path() / "env";

  // Flag and environment name different folders, so a zero result proves which one won. The checks
  // are folded into the return value because a failed expectation inside the child would not be
  // counted by the parent.
  EXPECT_EQ(testing::runInChild([&] {
              setenv("BRIMVALE_BUNDLE", env.c_str(), 1);
              Bundle::setMainPath(flag);
              Bundle::setMainPath(env);  // later calls are ignored
              const Bundle& main = Bundle::main();
              // By now main() has been built; the reference taken above must keep its path, and
              // asking again must give the same object.
              Bundle::setMainPath(env);
              return main.path() == flag && main.identifier() == "from.flag" &&
                             &Bundle::main() == &main
                         ? 0
                         : 1;
            }),
            0);
  EXPECT_EQ(testing::runInChild([&] {
              setenv("BRIMVALE_BUNDLE", env.c_str(), 1);
              return Bundle::main().path() == env && Bundle::main().identifier() == "from.env"
                         ? 0
                         : 1;
            }),
            0);

  // Without either, the bundle/ folder beside the executable.
  fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
  // The link is resolved first, so this is the folder of the real test binary and not of the
  // current directory.
  fs::path besideExe = exeDir / "bundle";
  // The test writes into this folder and later deletes it whole, so a folder that was already
  // there must be left alone.
  if (fs::exists(besideExe)) GTEST_SKIP() << besideExe << " exists already";
  testing::writeFile(besideExe / "Info.plist", infoPlist(entry("CFBundleIdentifier", "beside")));
  int rc = testing::runInChild([&] {
    // A value inherited from the calling shell would win over the folder beside the executable.
    unsetenv("BRIMVALE_BUNDLE");
    return Bundle::main().path() == besideExe && Bundle::main().identifier() == "beside" ? 0 : 1;
  });
  // Removed before the result is checked, since a leftover folder would make the next run skip.
  fs::remove_all(besideExe);
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace brimvale::foundation
