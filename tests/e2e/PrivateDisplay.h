#pragma once
// A private X server for one whole-app test: the test's clicks, keys and screenshots reach its
// own app only.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "support/app/AppProcess.h"

namespace brimvale::e2e {

// An X server of the test's own: another test's window on a shared display would take the
// app's focus (the app then pauses the banner's refresh) or lie over the banner when the pointer
// clicks. Ended with the test.
class PrivateDisplay {
public:
  explicit PrivateDisplay(const fs::path& log) {
    std::random_device seed;
    for (int tries = 0; tries < 20 && !server_; ++tries) {
      int n = 200 + static_cast<int>(seed() % 700);
      if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      testing::ChildProcess::Options o;
      // -noreset: a server resets when its last client leaves and refuses whoever connects then
      // (the app after a screenshot the test took before it started, say).
      o.argv = {"Xvfb", ":" + std::to_string(n), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
      o.output = o.errors = log;
      testing::ChildProcess server(o);
      fs::path socket = "/tmp/.X11-unix/X" + std::to_string(n);
      // Up when its socket is there; gone when another server took the number first.
      waitFor([&] { return fs::exists(socket) || server.wait(std::chrono::milliseconds(0)).has_value(); },
              std::chrono::seconds(10));
      if (!fs::exists(socket) || server.wait(std::chrono::milliseconds(0)).has_value()) continue;
      server_.emplace(std::move(server));
      name_ = ":" + std::to_string(n);
    }
  }
  bool ok() const { return server_.has_value(); }
  const std::string& name() const { return name_; }

private:
  std::optional<testing::ChildProcess> server_;
  std::string name_;
};

// Points this test's own X requests (its clicks, keys and captures) at `display` until it ends.
class DisplayForTest {
public:
  explicit DisplayForTest(const std::string& display) {
    if (const char* now = std::getenv("DISPLAY")) previous_ = now;
    ::setenv("DISPLAY", display.c_str(), 1);
  }
  ~DisplayForTest() {
    if (previous_)
      ::setenv("DISPLAY", previous_->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }
  DisplayForTest(const DisplayForTest&) = delete;
  DisplayForTest& operator=(const DisplayForTest&) = delete;

private:
  std::optional<std::string> previous_;
};

}  // namespace brimvale::e2e
