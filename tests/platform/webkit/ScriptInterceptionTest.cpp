// What the app answers for the scripts pages ask for: only "mraid.js", a bounded number at once per
// page and in all, and never a request a page wrote on the app's own scheme.
#include "webkit/ScriptInterception.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "support/Files.h"
#include "support/LoopbackHttpServer.h"
#include "webkit/AdWebView.h"

namespace brimvale::webkit {
namespace {

using namespace std::chrono_literals;

TEST(ScriptInterception, OnlyMraidScriptsAtWebAddressesAreScriptRequests) {
  struct Case {
    const char* url;
    bool script;
  } cases[] = {
      {"http://ads.example/mraid.js", true},
      {"https://ads.example/a/b/mraid.js?v=2#x", true},
      {"HTTP://ads.example/mraid.js", true},
      {"http://ads.example/mraid.js/", false},
      {"http://ads.example/notmraid.js", false},
      {"http://ads.example/mraid.json", false},
      {"http://ads.example/secret?file=mraid.js", false},
      {"http://ads.example/", false},
      {"file:///tmp/mraid.js", false},
      {"brimvale-mraid://script/mraid.js", false},
      {"ftp://ads.example/mraid.js", false},
      {"http:///mraid.js", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isScriptRequestURL(c.url), c.script) << c.url;
}

// The web processes' code comes from beside the executable or from the installed folder, never
// from a path of the machine the library was built on.
TEST(ScriptInterception, TheExtensionIsLookedForBesideTheProgramAndInTheInstalledFolderOnly) {
  const auto folders = detail::extensionFolderCandidates();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0], std::filesystem::read_symlink("/proc/self/exe").parent_path() / "webkit-extensions");
  EXPECT_EQ(folders[1].filename(), "webkit-extensions");
  EXPECT_EQ(folders[1].parent_path().filename(), "brimvale");
  EXPECT_NE(folders[1].string().rfind(BRIMVALE_BINARY_DIR, 0), 0u) << folders[1] << " is in the build";
  EXPECT_NE(folders[1].string().rfind(BRIMVALE_SOURCE_DIR, 0), 0u) << folders[1] << " is in the sources";
}

// What the system's accounts say of a folder's group, for the judge: every group the user's alone,
// or none.
std::string privateGroups(unsigned, unsigned) { return ""; }
std::string sharedGroups(unsigned, unsigned) { return "its group is shared"; }

// Runs setfacl (Debian's "acl", which scripts/bootstrap installs) with `arguments`.
::testing::AssertionResult setfacl(const std::string& arguments) {
  const std::string command = "setfacl " + arguments + " 2>&1";
  if (std::system(command.c_str()) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed: " << command;
}

std::string quotedPath(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

TEST(ScriptInterception, AnExtensionFolderIsTrustedOnlyWhenItIsTheUsersAndNoOneElseMayWriteToIt) {
  ASSERT_EQ(std::system("command -v setfacl >/dev/null"), 0) << "setfacl is missing: scripts/bootstrap installs it";
  brimvale::testing::TempDir dir("brimvale-extensions");
  const unsigned me = ::geteuid();
  const unsigned someoneElse = me == 0 ? 4242 : me + 1;
  const std::string other = std::to_string(someoneElse);
  ASSERT_TRUE(brimvale::testing::writeFile(dir.path() / "module.so", "x"));
  struct Case {
    const char* name;
    mode_t mode;  // 0: not made
    bool someoneElses;
    std::string reason;  // "" when trusted
    detail::GroupJudge groupJudge = &sharedGroups;
    std::string acl = "";  // setfacl's arguments, before the folder
    const char* fix = "";  // the fix the refusal names, before the folder
  } cases[] = {
      {"own", 0755, false, ""},
      {"own-private", 0700, false, ""},
      {"group-writable", 0775, false, "its group may write to it, and its group is shared", &sharedGroups, "",
       "chmod g-w"},
      {"group-writable-by-the-users-own-group", 0775, false, "", &privateGroups},
      {"everyone-writable", 0757, false, "everyone may write to it", &sharedGroups, "", "chmod o-w"},
      {"everyone-writable-in-the-users-own-group", 0777, false, "everyone may write to it", &privateGroups},
      {"sticky-and-everyone-writable", 01777, false, "everyone may write to it"},
      {"someone-elses", 0755, true, "it belongs to another user"},
      {"missing", 0, false, "it cannot be read"},
      // The group bits of a folder with an access list are its mask: a user the list names
      // passes them, whatever its group.
      {"a-named-users-write-in-the-users-own-group", 0775, false, "the access list of it lets user " + other + " write",
       &privateGroups, "-m u:" + other + ":rwx", "setfacl -b"},
      {"a-named-users-write-in-a-shared-group", 0755, false, "the access list of it lets user " + other + " write",
       &sharedGroups, "-m u:" + other + ":rwx", "setfacl -b"},
      {"a-named-groups-write", 0755, false, "the access list of it lets group " + other + " write", &privateGroups,
       "-m g:" + other + ":rwx", "setfacl -b"},
      {"a-named-users-write-the-mask-takes-away", 0755, false, "", &sharedGroups,
       "-m u:" + other + ":rwx,m::r-x"},
      {"a-named-users-read", 0755, false, "", &sharedGroups, "-m u:" + other + ":r-x"},
      {"the-owning-groups-write-by-the-list", 0755, false, "its group may write to it", &sharedGroups, "-m g::rwx",
       "chmod g-w"},
      {"the-owning-groups-write-by-the-list-for-the-users-own-group", 0755, false, "", &privateGroups, "-m g::rwx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir.path() / c.name;
    if (c.mode) {
      std::filesystem::create_directory(folder);
      ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    }
    if (!c.acl.empty()) {
      ASSERT_TRUE(setfacl(c.acl + " " + quotedPath(folder)));
    }
    // Given to someone else where this test may (as root); else asked as if by someone else.
    unsigned asker = me;
    if (c.someoneElses && ::chown(folder.c_str(), someoneElse, static_cast<gid_t>(-1)) != 0) asker = someoneElse;
    const std::string why = detail::judgeExtensionFolder(folder, asker, c.groupJudge).refusal;
    if (c.reason.empty()) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
    if (*c.fix) {
      EXPECT_NE(why.find(std::string("fix: ") + c.fix + " " + quotedPath(folder)), std::string::npos) << why;
    }
  }
  // Everything here is the system's when this test runs as root: that serves any user.
  if (me == 0) {
    EXPECT_EQ(detail::judgeExtensionFolder(dir.path() / "own", someoneElse).refusal, "") << "the system's folders";
  }
  EXPECT_NE(detail::judgeExtensionFolder(dir.path() / "module.so", me).refusal, "") << "not a folder";
}

// The folder is judged where it really is, with every folder above it and every file in it, and
// that very path is what the web processes get: a link to it is followed once, to the place that
// was judged.
TEST(ScriptInterception, AnExtensionFolderIsJudgedWithTheFoldersAboveItAndTheFilesInIt) {
  namespace fs = std::filesystem;
  brimvale::testing::TempDir dir("brimvale-extensions");
  const unsigned me = ::geteuid();
  const unsigned someoneElse = me == 0 ? 4242 : me + 1;
  brimvale::testing::TempDir elsewhere("brimvale-elsewhere");
  ASSERT_TRUE(brimvale::testing::writeFile(elsewhere.path() / "other.so", "x"));
  struct Case {
    const char* name;
    // Makes <case>/above/ext/ with a module in it, then changes it; the folder judged is
    // <case>/above/ext unless `asked` names another path below <case>.
    std::function<void(const fs::path& root)> change;
    const char* reason;  // "" when trusted
    const char* asked = "above/ext";
    detail::GroupJudge groupJudge = &sharedGroups;
  };
  const std::vector<Case> cases = {
      {"as made", [](const fs::path&) {}, ""},
      {"a group-writable folder above", [](const fs::path& root) { ::chmod((root / "above").c_str(), 0775); },
       "its group may write to the folder"},
      {"a folder above and a module the user's own group may write to (umask 002)",
       [](const fs::path& root) {
         ::chmod((root / "above").c_str(), 0775);
         ::chmod((root / "above/ext").c_str(), 0775);
         ::chmod((root / "above/ext/module.so").c_str(), 0664);
       },
       "", "above/ext", &privateGroups},
      {"an everyone-writable folder above", [](const fs::path& root) { ::chmod((root / "above").c_str(), 0777); },
       "everyone may write to the folder"},
      {"a sticky everyone-writable folder above (as /tmp)",
       [](const fs::path& root) { ::chmod((root / "above").c_str(), 01777); }, ""},
      {"a module others may write to",
       [](const fs::path& root) { ::chmod((root / "above/ext/module.so").c_str(), 0666); },
       "everyone may write to its file module.so"},
      {"a module whose access list lets a named user write (in the user's own group)",
       [](const fs::path& root) {
         ::chmod((root / "above/ext/module.so").c_str(), 0664);
         ASSERT_TRUE(setfacl("-m u:4242:rw " + quotedPath(root / "above/ext/module.so")));
       },
       "the access list of its file module.so lets user 4242 write to it; fix: setfacl -b", "above/ext", &privateGroups},
      {"a second module others may write to",
       [](const fs::path& root) {
         brimvale::testing::writeFile(root / "above/ext/second.so", "x");
         ::chmod((root / "above/ext/second.so").c_str(), 0620);
       },
       "its group may write to its file second.so, and its group is shared; fix: chmod g-w"},
      {"a module that is a link to a file elsewhere",
       [&](const fs::path& root) { fs::create_symlink(elsewhere.path() / "other.so", root / "above/ext/linked.so"); },
       "its file linked.so is a link"},
      {"a folder inside, never loaded", [](const fs::path& root) { fs::create_directory(root / "above/ext/doc"); }, ""},
      {"asked through a link to it", [](const fs::path& root) { fs::create_directory_symlink(root / "above/ext", root / "link"); },
       "", "link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir.path() / std::to_string(&c - cases.data());
    fs::create_directories(root / "above/ext");
    ASSERT_TRUE(brimvale::testing::writeFile(root / "above/ext/module.so", "x"));
    ::chmod((root / "above/ext/module.so").c_str(), 0644);
    c.change(root);
    const auto verdict = detail::judgeExtensionFolder(root / c.asked, me, c.groupJudge);
    if (*c.reason == '\0') {
      EXPECT_EQ(verdict.refusal, "");
      EXPECT_EQ(verdict.canonical, fs::canonical(root / "above/ext")) << "the path the web processes get";
      EXPECT_FALSE(fs::is_symlink(verdict.canonical));
    } else {
      EXPECT_NE(verdict.refusal.find(c.reason), std::string::npos) << verdict.refusal;
    }
  }
  // A folder above that belongs to someone else (given away where this test may, as root).
  const fs::path given = dir.path() / "given";
  fs::create_directories(given / "ext");
  unsigned asker = me;
  if (::chown(given.c_str(), someoneElse, static_cast<gid_t>(-1)) != 0) asker = someoneElse;
  const auto verdict = detail::judgeExtensionFolder(given / "ext", asker);
  EXPECT_NE(verdict.refusal.find("belongs to another user"), std::string::npos) << verdict.refusal;
}

// A group is the user's own only when every rule says so; a lookup that failed says no.
TEST(ScriptInterception, AGroupIsTheUsersOwnOnlyWhenItIsTheirsByEveryRule) {
  const auto own = [] {
    detail::GroupFacts facts;
    facts.userKnown = true;
    facts.userName = "ann";
    facts.userGroup = 1000;
    facts.groupKnown = true;
    facts.groupName = "ann";
    return facts;
  };
  struct Case {
    const char* name;
    std::function<void(detail::GroupFacts&)> change;
    unsigned group = 1000;
    const char* reason = "";  // "" when the user's own
  };
  const std::vector<Case> cases = {
      {"the user's private group", [](detail::GroupFacts&) {}},
      {"listing the user alone", [](detail::GroupFacts& f) { f.members = {"ann"}; }},
      {"a lookup failed", [](detail::GroupFacts& f) { f.error = "listing the accounts: Input/output error"; }, 1000,
       "is unknown (listing the accounts: Input/output error)"},
      {"an account the system does not know", [](detail::GroupFacts& f) { f.userKnown = false; }, 1000,
       "no account of yours"},
      {"a group that is not the user's primary group", [](detail::GroupFacts& f) { f.groupName = "ann"; }, 27,
       "is not your primary group"},
      {"the primary group, shared by name (\"users\")", [](detail::GroupFacts& f) { f.groupName = "users"; }, 1000,
       "its group \"users\" is not named as you (\"ann\")"},
      {"a group the system cannot name", [](detail::GroupFacts& f) { f.groupKnown = false; }, 1000,
       "has no name the system knows"},
      {"listing another member", [](detail::GroupFacts& f) { f.members = {"ann", "bob"}; }, 1000,
       "lists the member \"bob\""},
      {"another account's primary group too", [](detail::GroupFacts& f) { f.othersWithIt = {"bob"}; }, 1000,
       "the primary group of the account \"bob\" too"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto facts = own();
    c.change(facts);
    const std::string why = detail::whyGroupIsNotPrivate(c.group, facts);
    if (*c.reason == '\0') {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
  }
}

// What the system's own accounts say (Debian's base system: "daemon" has a group of its own, and
// so has root, which no other account is in).
TEST(ScriptInterception, TheSystemsAccountsAreReadForTheGroupRule) {
  const struct passwd* daemon = ::getpwnam("daemon");
  if (!daemon || daemon->pw_uid == ::geteuid()) GTEST_SKIP() << "no \"daemon\" account that is another user's";
  const unsigned daemonGroup = daemon->pw_gid;
  EXPECT_FALSE(detail::groupIsPrivateTo(daemonGroup, ::geteuid())) << "another account's own group";
  EXPECT_FALSE(detail::groupIsPrivateTo(424242, ::geteuid())) << "a group no account knows";
  EXPECT_FALSE(detail::groupIsPrivateTo(::getegid(), 424242)) << "an account the system does not know";
  const auto facts = detail::lookUpGroup(daemonGroup, ::geteuid());
  EXPECT_EQ(facts.error, "");
  EXPECT_TRUE(facts.groupKnown);
  if (::geteuid() == 0) {
    EXPECT_EQ(facts.othersWithIt, std::vector<std::string>{"daemon"});
    EXPECT_EQ(detail::whyGroupIsNotPrivateTo(0, 0), "") << "root's own group";
  }
}

TEST(ScriptInterception, RequestsAreCountedPerPageAndInAll) {
  using V = ScriptRequestLimit::Verdict;
  ScriptRequestLimit limit(2, 3);
  struct Step {
    char op;  // 'a' acquire, 'r' release
    std::uint64_t page;
    V verdict = V::Granted;
  } steps[] = {
      {'a', 1},
      {'a', 1},
      {'a', 1, V::PageFull},
      {'a', 2},
      {'a', 3, V::AllFull},
      {'a', 2, V::AllFull},
      {'r', 1},
      {'a', 1, V::Granted},
      {'a', 3, V::AllFull},
      {'r', 9},  // a page that holds nothing frees nothing
      {'a', 3, V::AllFull},
      {'r', 2},
      {'a', 3},
      {'r', 3},
      {'r', 3},  // the second release of page 3 is void
      {'a', 3},
  };
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(++n);
    if (s.op == 'r') {
      limit.release(s.page);
      continue;
    }
    EXPECT_EQ(static_cast<int>(limit.acquire(s.page)), static_cast<int>(s.verdict));
  }
  EXPECT_EQ(limit.openFor(1), 2u);
  EXPECT_EQ(limit.openFor(2), 0u);
  EXPECT_EQ(limit.openFor(3), 1u);
  EXPECT_EQ(limit.open(), 3u);
}

class ScriptInterceptionViewTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
  void SetUp() override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 320, 240);
    view_ = AdWebView::make({0, 0, 320, 240});
    gtk_container_add(GTK_CONTAINER(window_), view_->widget());
    gtk_widget_show_all(window_);
    setInterceptedScriptRefusalLog([this](const std::string& line) { logged_.push_back(line); });
  }
  void TearDown() override {
    setInterceptedScriptHandler({});
    setInterceptedScriptRefusalLog({});
    view_.reset();
    gtk_widget_destroy(window_);
  }
  std::string title() { return view_->stringByEvaluatingJavaScriptFromString("document.title"); }

  brimvale::testing::LoopbackHttpServer server_;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<AdWebView> view_;
  std::vector<std::string> logged_;
};

// A page asks for many scripts at once and writes the app's scheme itself: the app holds at most
// the page's share, the rest fail at once, the written ones never reach the app or the server, and
// answering the held ones makes room.
TEST_F(ScriptInterceptionViewTest, APageGetsItsShareOfScriptRequestsAndCannotWriteTheScheme) {
  std::vector<std::shared_ptr<InterceptedScriptReply>> held;
  std::vector<InterceptedScriptRequest> asked;
  setInterceptedScriptHandler([&](const InterceptedScriptRequest& request, std::shared_ptr<InterceptedScriptReply> reply) {
    asked.push_back(request);
    held.push_back(std::move(reply));
  });
  const std::string secret = server_.baseURL() + "/secret";
  const std::string scheme = kInterceptedScriptScheme;
  const std::string page = R"(<html><head><script>
var errors = 0, loads = 0;
function show() { document.title = "e" + errors + " l" + loads; }
function add(src) {
  var s = document.createElement("script");
  s.onerror = function () { errors++; show(); };
  s.onload = function () { loads++; show(); };
  s.src = src;
  document.head.appendChild(s);
}
for (var i = 0; i < 30; i++) add("mraid.js?n=" + i);
add(")" + scheme + "://script?url=" +
                           secret + R"(&page=1");
var f = document.createElement("iframe");
f.src = ")" + scheme + "://script?url=" +
                           secret + R"(/mraid.js&page=2";
document.documentElement.appendChild(f);
fetch(")" + scheme + "://script?url=" +
                           secret + R"(/fetched/mraid.js").catch(function () {});
</script></head><body>many</body></html>)";
  view_->loadHTMLString(page, server_.baseURL() + "/ad/");
  // 26 over the page's share, and the one the page wrote.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return title() == "e27 l0"; }, 20s)) << title();
  dispatch::runMainUntil([] { return false; }, 200ms);
  ASSERT_EQ(asked.size(), kMaxScriptRequestsPerPage);
  for (const auto& request : asked) {
    EXPECT_EQ(request.pageID, view_->pageID());
    EXPECT_EQ(request.url.rfind(server_.baseURL() + "/ad/mraid.js?n=", 0), 0u) << request.url;
  }
  for (auto& reply : held) reply->respond("", "application/javascript");
  held.clear();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return title() == "e27 l4"; }, 20s)) << title();

  // Room again: the page's next request reaches the app.
  view_->stringByEvaluatingJavaScriptFromString("add('mraid.js?again')");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return asked.size() == kMaxScriptRequestsPerPage + 1; }, 20s));
  held.clear();  // dropped unanswered: the page sees a failure
  ASSERT_TRUE(dispatch::runMainUntil([&] { return title() == "e28 l4"; }, 20s)) << title();

  for (const auto& r : server_.requests()) EXPECT_EQ(r.path.rfind("/secret", 0), std::string::npos) << r.path;
  EXPECT_EQ(logged_, (std::vector<std::string>{"Refused a script request of page " + std::to_string(view_->pageID()) +
                                               ": it has 4 open already; further ones fail until one ends."}));
}

// Every answer on the scheme is a script: the handler's own answers and the originals alike are
// served only with a JavaScript type, and an original is fetched only where the rule lets it
// connect. A frame's document at an address ending in "mraid.js" is not the app's to answer: it
// comes from its server, with the page's origin.
TEST_F(ScriptInterceptionViewTest, OnlyScriptsAreAnsweredAndAFramesDocumentIsTheServers) {
  server_.on("/ad/js/mraid.js", {200, "text/javascript", "window.done('original js');"});
  server_.on("/ad/html/mraid.js", {200, "text/html", "window.done('original html');"});
  server_.on("/ad/frame/mraid.js", {200, "text/html", "<body>framed</body>"});
  const auto anywhere = [](const std::string&, const network::IpAddress&, std::uint16_t) { return true; };
  const auto nowhere = [](const std::string&, const network::IpAddress&, std::uint16_t) { return false; };
  std::vector<std::string> asked;
  setInterceptedScriptHandler([&](const InterceptedScriptRequest& request, std::shared_ptr<InterceptedScriptReply> reply) {
    asked.push_back(request.url.substr(request.url.find("/ad/") + 4));
    const std::string as = request.url.substr(request.url.find('?') + 1);
    if (as == "js") return reply->respond("window.done('js');", "text/javascript; charset=utf-8");
    if (as == "html") return reply->respond("window.done('html');", "text/html");
    if (as == "none") return reply->respond("window.done('none');", "");
    reply->loadOriginal(as == "nowhere" ? PageConnectionRule(nowhere) : PageConnectionRule(anywhere));
  });
  const std::string page = R"(<html><head><script>
var results = {};
window.done = function (what) { results[what] = "ran"; };
function show() { document.title = Object.keys(results).sort().map(function (k) { return k + "=" + results[k]; }).join(" "); }
function add(src) {
  var s = document.createElement("script");
  s.onerror = function () { results[src] = "error"; show(); };
  s.onload = function () { results[src] = "load"; show(); };
  s.src = src;
  document.head.appendChild(s);
}
add("mraid.js?js"); add("mraid.js?html"); add("mraid.js?none");
add("js/mraid.js?nowhere"); add("js/mraid.js?anywhere"); add("html/mraid.js?anywhere");
var f = document.createElement("iframe");
f.onload = function () { results.frame = f.contentDocument.body.textContent; show(); };
f.src = "frame/mraid.js";
document.documentElement.appendChild(f);
</script></head><body>scripts</body></html>)";
  view_->loadHTMLString(page, server_.baseURL() + "/ad/");
  // Sorted by name: what ran, and how each script element and the frame ended.
  const std::string expected =
      "frame=framed html/mraid.js?anywhere=error js=ran js/mraid.js?anywhere=load js/mraid.js?nowhere=error "
      "mraid.js?html=error mraid.js?js=load mraid.js?none=error original js=ran";
  ASSERT_TRUE(dispatch::runMainUntil(
      [&] {
        const std::string shown = title();
        return std::count(shown.begin(), shown.end(), '=') >= 9;
      },
      20s))
      << title();
  EXPECT_EQ(title(), expected);

  // The frame's document was never the app's to answer; only the allowed originals were fetched.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"html/mraid.js?anywhere", "js/mraid.js?anywhere", "js/mraid.js?nowhere",
                                             "mraid.js?html", "mraid.js?js", "mraid.js?none"}));
  std::vector<std::string> fetched;
  for (const auto& r : server_.requests()) fetched.push_back(r.path);
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{"/ad/frame/mraid.js", "/ad/html/mraid.js?anywhere", "/ad/js/mraid.js?anywhere"}));
  ASSERT_EQ(logged_.size(), 1u) << "once per page";
  EXPECT_NE(logged_[0].find("is not JavaScript"), std::string::npos) << logged_[0];
}

TEST(ScriptInterception, OnlyJavaScriptTypesAreScripts) {
  for (const char* type : {"text/javascript", "application/javascript; charset=utf-8", "Text/JavaScript",
                           " application/x-javascript ", "text/ecmascript"})
    EXPECT_TRUE(isJavaScriptContentType(type)) << type;
  for (const char* type : {"", "text/html", "text/plain", "application/json", "text/javascript, text/html",
                           "text/javascriptx", "image/svg+xml", "application/octet-stream"})
    EXPECT_FALSE(isJavaScriptContentType(type)) << type;
}

}  // namespace
}  // namespace brimvale::webkit
