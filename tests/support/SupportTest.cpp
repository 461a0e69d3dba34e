// The shared test helpers themselves: a helper that silently does nothing would let the tests
// built on it pass without testing anything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "network/HttpClient.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/LoopbackHttpServer.h"
#include "support/Ports.h"
#include "support/Process.h"
#include "support/Wait.h"

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool connects(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

TEST(TempDirTest, EachIsNewAndGoesWithEverythingInIt) {
  fs::path kept;
  {
    TempDir a, b;
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    // The explicit length keeps the zero byte and what follows; a plain literal would end at "x".
    a.write("deep/er/file.bin", std::string("x\0y", 3));
    EXPECT_EQ(readFile(a.path() / "deep/er/file.bin"), std::string("x\0y", 3));
    // Copied, because the path is checked after the folder's owner is gone.
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
  // A file that is not there reads as an empty string, not as an error.
  EXPECT_EQ(readFile(kept / "deep/er/file.bin"), "");
  // Folders cannot be created under /proc, even by root, so this write fails for any user.
  EXPECT_FALSE(writeFile("/proc/no-such-folder/file", "x"));
}

TEST(ScopedEnvTest, SetsOrUnsetsAndRestores) {
  ::setenv("BRIMVALE_SUPPORT_SET", "before", 1);
  ::unsetenv("BRIMVALE_SUPPORT_UNSET");
  {
    // The two objects are named for the state before them: `set` removes a variable that exists,
    // `unset` gives a value to one that does not.
    ScopedEnv set("BRIMVALE_SUPPORT_SET", std::nullopt);
    ScopedEnv unset("BRIMVALE_SUPPORT_UNSET", "now");
    EXPECT_EQ(std::getenv("BRIMVALE_SUPPORT_SET"), nullptr);
    EXPECT_STREQ(std::getenv("BRIMVALE_SUPPORT_UNSET"), "now");
  }
  EXPECT_STREQ(std::getenv("BRIMVALE_SUPPORT_SET"), "before");
  EXPECT_EQ(std::getenv("BRIMVALE_SUPPORT_UNSET"), nullptr);
  ::unsetenv("BRIMVALE_SUPPORT_SET");
}

TEST(ScopedXdgHomeTest, PointsTheFourFoldersInsideAndRestores) {
  const char* names[] = {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"};
  // A known value from outside, so that both scopes below can be checked for putting it back.
  ScopedEnv before("XDG_CACHE_HOME", "/nowhere/cache");
  TempDir temp;
  {
    ScopedXdgHome home(temp.path());
    const fs::path expected[] = {home.config(), home.cache(), home.data(), home.runtime()};
    for (int i = 0; i < 4; ++i) {
      // Fatal, because the next line would build a path from a null pointer.
      ASSERT_NE(std::getenv(names[i]), nullptr) << names[i];
      EXPECT_EQ(fs::path(std::getenv(names[i])), expected[i]) << names[i];
      EXPECT_EQ(expected[i].parent_path(), temp.path());
      EXPECT_TRUE(fs::is_directory(expected[i])) << names[i];
    }
  }
  EXPECT_STREQ(std::getenv("XDG_CACHE_HOME"), "/nowhere/cache");

  fs::path own;
  {
    // Without a folder given, the home makes a root of its own, which must go when the scope ends.
    ScopedXdgHome home;
    own = home.root();
    EXPECT_EQ(fs::path(std::getenv("XDG_DATA_HOME")), own / "data");
  }
  EXPECT_FALSE(fs::exists(own));
  EXPECT_STREQ(std::getenv("XDG_CACHE_HOME"), "/nowhere/cache");
}

TEST(PortsTest, FreeClosedHeldAndInTheAppRange) {
  EXPECT_FALSE(connects(closedLoopbackPort()));
  const std::uint16_t port = freePortInRange();
  EXPECT_GE(port, 1024);
  EXPECT_LE(port, 9999);
  EXPECT_NE(freePortInRange(), port) << "a port once given stays claimed";
  {
    PortHolder held(port);
    EXPECT_TRUE(connects(port));
    // A second holder of the same port must fail loudly instead of sharing it.
    EXPECT_THROW(PortHolder again(port), std::runtime_error);
  }
  EXPECT_FALSE(connects(port));
  EXPECT_NE(freeLoopbackPort(), 0);
}

TEST(WaitForTest, TrueOnceTheConditionHoldsFalseAfterTheTimeout) {
  std::atomic<bool> flag{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    flag = true;
  });
  // The 10 s are only a ceiling for a busy machine; the flag is set after about 50 ms.
  EXPECT_TRUE(waitFor([&] { return flag.load(); }, 10s));
  setter.join();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitFor([] { return false; }, 100ms));
  // Only the lower bound is checked, since a loaded machine may overrun the timeout by any amount.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(ChildTest, ExitCodesAndConsole) {
  // Three ways for the child to end: a returned value is its exit code (7), an exception that
  // leaves the function gives 99, and death by a signal gives -1.
  EXPECT_EQ(runInChild([] { return 7; }), 7);
  EXPECT_EQ(runInChild([]() -> int { throw 1; }), 99);
  EXPECT_EQ(runInChild([]() -> int { std::abort(); }), -1);
  auto output = runCapturingConsole([] {
    std::fputs("to out\n", stdout);
    std::fputs("to err\n", stderr);
  });
  EXPECT_EQ(output.out, "to out\n");
  EXPECT_EQ(output.err, "to err\n");
  EXPECT_EQ(output.status, 0);

  // Beside another thread nothing is forked.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  // Fork copies only the calling thread, so a lock held by another one would stay locked in the
  // child. The helpers throw instead.
  EXPECT_THROW(runInChild([] { return 0; }), std::logic_error);
  EXPECT_THROW(runCapturingConsole([] {}), std::logic_error);
  stop = true;
  busy.join();
  EXPECT_EQ(runInChild([] { return 7; }), 7) << "once it is joined";
}

// The case run again is a new program (only its own thread, though this one has two) that knows
// itself by its environment.
TEST(ChildTest, ACaseRunsAgainAsAProgramOfItsOwn) {
  // In the second run the variable holds the path of the file to report to. Returning here also
  // keeps that run from starting a third.
  if (const char* file = std::getenv("BRIMVALE_SUPPORT_AGAIN")) {
    std::size_t tasks = 0;
    // The folder has one entry per thread of the process.
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++tasks;
    EXPECT_TRUE(writeFile(file, std::to_string(::getppid()) + " " + std::to_string(tasks)));
    return;
  }
  TempDir temp;
  const fs::path said = temp.path() / "said";
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  EXPECT_EQ(runCaseAgain({{"BRIMVALE_SUPPORT_AGAIN", said.string()}}).wait(60s), 0);
  // The first number shows that the new program is a direct child of this one, the second that it
  // has a single thread: with pid 4242 here, the file reads "4242 1".
  EXPECT_EQ(readFile(said), std::to_string(::getpid()) + " 1");
  stop = true;
  busy.join();
}

TEST(ChildTest, ProgramGetsItsEnvironmentAndIsEndedWithItsGroup) {
  TempDir temp;
  const fs::path out = temp.path() / "out";
  {
    // HOME is given as nullopt and so removed, which makes the shell print its fallback:
    // "a-unset". Both streams go to the same file, and "oops" must follow that line, not overwrite
    // it.
    ChildProcess child({{"sh", "-c", "echo \"$BRIMVALE_SUPPORT_A-${HOME:-unset}\"; echo oops >&2"},
                        {{"BRIMVALE_SUPPORT_A", "a"}, {"HOME", std::nullopt}},
                        out,
                        out});
    EXPECT_EQ(child.wait(10s), 0);
  }
  EXPECT_EQ(readFile(out), "a-unset\noops\n");

  // A grandchild in the group goes with the child.
  ChildProcess::Options sleeper;
  // The shell puts the sleep in the background, writes down its pid and waits, so both processes
  // are alive when the group is ended.
  sleeper.argv = {"sh", "-c", "sleep 60 & echo $! > " + (temp.path() / "pid").string() + "; wait"};
  ChildProcess child(sleeper);
  // The redirection creates the file before echo fills it; the newline shows that the whole pid is
  // there to be parsed.
  ASSERT_TRUE(waitFor([&] { return readFile(temp.path() / "pid").ends_with("\n"); }));
  const pid_t grandchild = std::stoi(readFile(temp.path() / "pid"));
  // An empty optional means still running; an exit status, even 0, would fail this check.
  EXPECT_FALSE(child.wait(100ms));
  // An end by a signal is reported as the negative signal number.
  EXPECT_EQ(child.stop(), -SIGTERM);
  // Signal 0 only asks whether the process exists. It is polled because the orphaned sleep keeps
  // its pid until its new parent reaps it.
  EXPECT_TRUE(waitFor([&] { return ::kill(grandchild, 0) != 0; }));
}

// A suite whose set-up fails (no display, say) fails the program, and its output carries no
// "[  SKIPPED ]", from which ctest would count the failure as a skipped test.
TEST(TestMainTest, ASuiteWhoseSetUpFailedFailsTheProgramInsteadOfSkipping) {
  TempDir temp;
  const fs::path out = temp.path() / "out";
  ChildProcess probe({{BRIMVALE_SUITE_SETUP_PROBE}, {}, out, out});
  EXPECT_EQ(probe.wait(30s), 1);
  const std::string output = readFile(out);
  // Shows that the program failed for the intended reason, as an exit status of 1 alone would not.
  EXPECT_NE(output.find("the suite's set-up failed on purpose"), std::string::npos) << output;
  EXPECT_NE(output.find("[  FAILED  ] SetUpFails.NeverRuns"), std::string::npos) << output;
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
  EXPECT_EQ(output.find("ran although"), std::string::npos) << output;
}

// Off the main thread, where blocking requests belong.
network::HttpResponse perform(network::HttpRequest request) {
  network::HttpResponse response;
  // The lambda refers to this function's locals, which works because the join ends the thread
  // before they go.
  std::thread([&] { response = network::HttpClient::shared().perform(std::move(request)); }).join();
  return response;
}

TEST(LoopbackHttpServerTest, RecordsRequestsAndAnswersPerPath) {
  // The reply given here answers the paths that have none of their own.
  LoopbackHttpServer server({201, "text/plain", "fallback"});
  server.on("/config", {200, "application/json", R"({"a":1})"});
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::optional<std::string> contentType;
  };
  // The reply is looked up without the query, so "/config?x=1" gets the one for "/config", while
  // the recorded path below keeps the query.
  for (const Case& c : {Case{"/config?x=1", 200, R"({"a":1})", "application/json"},
                        Case{"/other", 201, "fallback", "text/plain"}}) {
    network::HttpRequest request;
    request.url = server.baseURL() + c.target;
    request.method = "POST";
    // Ten bytes, with a zero byte in the middle and two at the end that are not valid UTF-8, to
    // show that bodies are not treated as text.
    request.body = std::string("pay\0load\xee\xff", 10);
    request.headers = {{"X-Test", "yes"}};
    auto response = perform(request);
    ASSERT_TRUE(response.ok()) << c.target;
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(response.body, c.body) << c.target;
    EXPECT_EQ(response.header("Content-Type"), c.contentType) << c.target;
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/config?x=1");
  // Sent as "X-Test": the server records header names in lower case.
  EXPECT_EQ(requests[0].headers["x-test"], "yes");
  EXPECT_EQ(requests[0].body, std::string("pay\0load\xee\xff", 10)) << "the bytes as sent";
  EXPECT_EQ(requests[1].path, "/other");

  // With no default reply given, an unknown path is answered with 404.
  LoopbackHttpServer empty;
  network::HttpRequest request;
  request.url = empty.baseURL() + "/anything";
  EXPECT_EQ(perform(request).status, 404);
}

TEST(LoopbackHttpServerTest, StoppingCutsADelayedReplyShort) {
  // Declared outside the block, so that it can be joined after the server is destroyed.
  std::thread client;
  const auto start = std::chrono::steady_clock::now();
  {
    LoopbackHttpServer server;
    server.on("/slow", {200, std::nullopt, "late", 600s});
    network::HttpRequest request;
    request.url = server.baseURL() + "/slow";
    // The request is captured by value, since the original goes with the block while the thread
    // may still use it.
    client = std::thread([request] { network::HttpClient::shared().perform(request); });
    // Once the request is recorded its reply is pending, so the destructor meets a delay in
    // progress.
    ASSERT_TRUE(waitFor([&] { return server.requests().size() == 1; }));
  }
  client.join();
  // Far below the 600 s delay, so passing means the wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

}  // namespace
}  // namespace brimvale::testing
