#pragma once
// What every ad fuzzer does first: the code under test may write user defaults, caches and
// logs, so HOME and the XDG folders point at a private temporary folder, removed at exit.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace brimvale::fuzzing {

inline void usePrivateHome() {
  static std::string home = [] {
    char pattern[] = "/tmp/brimvale-fuzz-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    return std::string(dir ? dir : "/tmp");
  }();
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
    ::setenv(name, (home + "/" + name).c_str(), 1);
  }
  ::setenv("HOME", home.c_str(), 1);
  // Registered before the user defaults exist, so it runs after their last save at exit.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  });
}

}  // namespace brimvale::fuzzing
