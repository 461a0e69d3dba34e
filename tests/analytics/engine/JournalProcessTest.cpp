// A program that records through the public calls dies without warning (SIGKILL, or SIGSEGV
// through the crash handler); its next run sends every record, and its session, exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "analytics/tools/LoopbackHttpServer.h"
#include "analytics/tools/PythonDecoder.h"
#include "analytics/tools/TempHome.h"

namespace brimvale::analytics {
namespace {

using namespace std::chrono_literals;
using foundation::Array;
using foundation::Value;
using testing::LoopbackHttpServer;

// A reply the client takes: Response { resp_code = 1 }.
const std::string kTaken("\x08\x00\x01\x00\x00\x00\x01\x00", 8);

class Probe {
public:
  explicit Probe(const char* mode) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execl(BRIMVALE_JOURNAL_PROBE, BRIMVALE_JOURNAL_PROBE, mode, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Probe() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Waits for a line of output (without its end).
  bool readLine(const std::string& expected, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      text.append(buf, static_cast<std::size_t>(n));
      if (text.find(expected + "\n") != std::string::npos) return true;
    }
    return false;
  }

  // The wait status, or nullopt when the program has not ended by then.
  std::optional<int> wait(std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      else std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<int> status_;
};

std::optional<std::string> textAt(const Value& v, std::initializer_list<const char*> keys) {
  Value found = testing::at(v, keys);
  auto s = found.get<std::string>();
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

struct Sent {
  std::map<std::string, int> events;  // "name" or "name level=... status=...": how often
  int sessions = 0;
  std::vector<std::string> errors;
  std::set<std::string> addresses;  // of the envelopes
};

Sent sentTo(const LoopbackHttpServer& collector, const std::filesystem::path& folder) {
  Sent sent;
  int n = 0;
  auto list = [](const Value& v, std::initializer_list<const char*> keys) {
    Value found = testing::at(v, keys);
    auto a = found.get<Array>();
    return a ? *a : Array{};
  };
  for (const auto& request : collector.requests()) {
    auto file = folder / ("upload-" + std::to_string(++n));
    std::ofstream(file, std::ios::binary) << request.body;
    std::string error;
    auto decoded = testing::decodeEnvelope(file, std::nullopt, error);
    EXPECT_TRUE(decoded) << error;
    if (!decoded) continue;
    if (auto address = textAt(*decoded, {"envelope", "address"})) sent.addresses.insert(*address);
    Value log = testing::at(*decoded, {"log"});
    sent.sessions += static_cast<int>(list(log, {"sessions"}).size());
    for (const auto& msg : list(log, {"instant_msgs"})) {
      for (const auto& e : list(msg, {"events"})) {
        std::string line = textAt(e, {"name"}).value_or("?");
        if (auto hero = textAt(e, {"properties", "hero", "string_value"})) line += " hero=" + *hero;
        ++sent.events[line];
      }
      for (const auto& e : list(msg, {"game_events"})) {
        std::string line = "game " + textAt(e, {"name"}).value_or("?");
        if (auto level = textAt(e, {"properties", "level", "string_value"})) line += " level=" + *level;
        if (auto status = textAt(e, {"properties", "status", "string_value"})) line += " status=" + *status;
        ++sent.events[line];
      }
      for (const auto& e : list(msg, {"errors"}))
        if (auto context = textAt(e, {"context"})) sent.errors.push_back(*context);
    }
  }
  return sent;
}

class JournalProcessTest : public ::testing::TestWithParam<int> {};

TEST_P(JournalProcessTest, RecordsOfARunThatDiesAreSentOnceByTheNext) {
  const int signal = GetParam();
  testing::TempHome home;
  LoopbackHttpServer collector({200, "application/thrift", kTaken, 0ms});
  testing::ScopedEnv url("BRIMVALE_REPORT_URL", collector.baseURL());
  {
    Probe recorder("record");
    ASSERT_TRUE(recorder.readLine("recorded", 60s));
    ::kill(recorder.pid(), signal);
    auto status = recorder.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << *status;
  }
  {
    Probe sender("send");
    auto status = sender.wait(90s);
    ASSERT_TRUE(status) << "the next run's upload ends";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
  Sent sent = sentTo(collector, home.root());
  const std::map<std::string, int> expected{{"opened", 1},
                                            {"tapped", 1},
                                            {"chose hero=knight", 1},
                                            {"game level level=cave status=0", 1},
                                            {"game level level=cave status=1", 1}};
  EXPECT_EQ(sent.events, expected);
  EXPECT_EQ(sent.sessions, 1) << "the session of the run that died";
  // The key the program started with, not the configured one.
  EXPECT_EQ(sent.addresses, std::set<std::string>{"journal-probe-key"});
  std::optional<std::string> identity;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.root()))
    if (entry.path().filename() == "exchangeIdentity.json") {
      std::ifstream in(entry.path());
      identity = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
  ASSERT_TRUE(identity);
  BKANJsonParser parser;
  auto json = parser.objectWithString(*identity);
  ASSERT_TRUE(json) << *identity;
  EXPECT_EQ(testing::at(*json, {"appkey"}), Value("journal-probe-key"));
  if (signal == SIGSEGV) {
    ASSERT_EQ(sent.errors.size(), 1u);
    EXPECT_EQ(sent.errors[0].rfind("Application received signal SIGSEGV", 0), 0u) << sent.errors[0];
  } else {
    EXPECT_TRUE(sent.errors.empty());
  }

  // A third run sends none of it again: only the second run's own session.
  std::size_t before = collector.requests().size();
  {
    Probe sender("send");
    auto status = sender.wait(90s);
    ASSERT_TRUE(status);
  }
  ASSERT_GT(collector.requests().size(), before);
  Sent again = sentTo(collector, home.root());
  EXPECT_EQ(again.events, expected);
  EXPECT_EQ(again.sessions, 2);
}

INSTANTIATE_TEST_SUITE_P(Signals, JournalProcessTest, ::testing::Values(SIGKILL, SIGSEGV),
                         [](const auto& info) { return info.param == SIGKILL ? "Kill" : "Segv"; });

}  // namespace
}  // namespace brimvale::analytics
