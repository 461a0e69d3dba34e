// The pool when the player's tasks are used up: a worker that cannot be started ends nothing, and
// the work runs once one can be. The limit is real: the case runs again as an ordinary account
// alone in a user namespace, whose own count of tasks the kernel holds to RLIMIT_NPROC.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "dispatch/Dispatch.h"
#include "support/Files.h"
#include "support/Process.h"
#include "support/Wait.h"

namespace brimvale::dispatch {
namespace {

using namespace std::chrono_literals;

// Tells the case run again in a process of its own that it is that run.
constexpr const char* kFewTasksVariable = "BRIMVALE_TEST_POOL_FEW_TASKS";

// Lets this process have `more` tasks beside those it has (all of them when nullopt) from now on.
void allowTasks(std::optional<rlim_t> more) {
  rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &limit), 0);
  rlim_t tasks = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++tasks;
  limit.rlim_cur = more ? std::min(tasks + *more, limit.rlim_max) : limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &limit), 0) << std::strerror(errno);
}

TEST(PoolTasks, AWorkerThatCannotStartEndsNothingAndTheWorkRunsLater) {
  if (!std::getenv(kFewTasksVariable)) {
    brimvale::testing::TempDir dir;
    const auto output = dir.path() / "output.txt";
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> argv = {"unshare", "--user", std::filesystem::read_symlink("/proc/self/exe").string(),
                                     "--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name()};
    // Root is never held to the limit: the run is an ordinary account's.
    if (::getuid() == 0) argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    brimvale::testing::ChildProcess child({argv, {{kFewTasksVariable, "1"}}, output, output});
    const auto status = child.wait(60s);
    const std::string said = brimvale::testing::readFile(output);
    if (said.rfind("unshare: ", 0) == 0) GTEST_SKIP() << "no user namespace of its own here: " << said;
    EXPECT_EQ(status, 0) << said;
    EXPECT_NE(said.find("[       OK ]"), std::string::npos) << said;
    EXPECT_NE(said.find("brimvale dispatch: a pool thread could not be started"), std::string::npos) << said;
    return;
  }
  // No thread can be started: neither a worker nor the watcher.
  allowTasks(0);
  std::atomic<int> ran{0};
  global().async([&] { ++ran; });
  bool refused = false;
  try {
    std::thread([] {}).join();
  } catch (const std::system_error&) {
    refused = true;
  }
  EXPECT_TRUE(refused) << "the limit held no thread back";
  // Tasks again: the next work starts a worker, and what waited runs too.
  allowTasks(std::nullopt);
  global().async([&] { ++ran; });
  EXPECT_TRUE(brimvale::testing::waitFor([&] { return ran == 2; }, 10s)) << ran;
}

}  // namespace
}  // namespace brimvale::dispatch
