#pragma once
// A temporary folder that stands in for the user's XDG folders while a test runs; everything in
// it is removed and the environment restored at the end.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::analytics::testing {

class ScopedEnv {
public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempHome {
public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brimvale-analytics-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    config_.emplace("XDG_CONFIG_HOME", (root_ / "config").string());
    cache_.emplace("XDG_CACHE_HOME", (root_ / "cache").string());
    data_.emplace("XDG_DATA_HOME", (root_ / "data").string());
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }

private:
  std::filesystem::path root_;
  std::optional<ScopedEnv> config_, cache_, data_;
};

}  // namespace brimvale::analytics::testing
