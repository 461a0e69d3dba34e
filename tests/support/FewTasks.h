#pragma once
// A case run again with the player's tasks used up, for real: as an ordinary account (root is never
// held to the limit) alone in a user namespace, whose own count of tasks the kernel holds to
// RLIMIT_NPROC. The case calls runAgainWithFewTasks() and, in the run it starts, allowTasks() to
// set how many more threads it may make.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "support/CaseProgram.h"

namespace brimvale::testing {

inline constexpr const char* kFewTasksVariable = "BRIMVALE_TEST_FEW_TASKS";

// Whether this process is the case's run with few tasks.
inline bool inFewTasksRun() { return casePart(kFewTasksVariable) != nullptr; }

struct FewTasksRun {
  std::optional<int> status;  // its exit status; nothing when it did not end in time
  std::string said;           // its output
  bool noNamespace = false;   // this machine gives no user namespace of its own: skip
};

// Runs the current case again, as above, and waits at most `wait` for it.
inline FewTasksRun runAgainWithFewTasks(std::chrono::seconds wait) {
  std::vector<std::string> wrapper = {"unshare", "--user"};
  if (::getuid() == 0) wrapper.insert(wrapper.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  CaseProgram program({{kFewTasksVariable, "1"}}, wrapper);
  FewTasksRun run;
  run.status = program.wait(wait);
  run.said = program.said();
  run.noNamespace = run.said.rfind("unshare: ", 0) == 0;
  return run;
}

// For a case's first lines: in the case as the suite runs it, runs it again as above, checks
// that that run passed and printed each of `alsoSaid`, and is true (the case then returns); in the
// run it started, false.
inline bool checkedAgainWithFewTasks(std::chrono::seconds wait, std::initializer_list<const char*> alsoSaid = {}) {
  if (inFewTasksRun()) return false;
  const FewTasksRun run = runAgainWithFewTasks(wait);
  if (run.noNamespace) {
    [&] { GTEST_SKIP() << "no user namespace of its own here: " << run.said; }();
    return true;
  }
  EXPECT_EQ(run.status, 0) << run.said;
  EXPECT_NE(run.said.find("[       OK ]"), std::string::npos) << run.said;
  for (const char* line : alsoSaid) EXPECT_NE(run.said.find(line), std::string::npos) << run.said;
  return true;
}

// Lets this process have `more` tasks beside those it has (all of them when nullopt) from now on.
inline void allowTasks(std::optional<rlim_t> more) {
  rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &limit), 0);
  rlim_t tasks = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++tasks;
  limit.rlim_cur = more ? std::min(tasks + *more, limit.rlim_max) : limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &limit), 0) << std::strerror(errno);
}

}  // namespace brimvale::testing
