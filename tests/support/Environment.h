#pragma once
// Environment variables that a test changes and gets back as they were.
#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "support/Files.h"

namespace brimvale::testing {

// Sets (or, with nullopt, unsets) an environment variable and restores it on destruction.
class ScopedEnv {
public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR at "config", "cache",
// "data" and "runtime" inside a root folder (the folders are made), so nothing a test writes
// lands in the user's own folders. Restores the four variables on destruction.
class ScopedXdgHome {
public:
  // Inside a fresh temporary folder, removed with this object.
  ScopedXdgHome();
  // Inside `root`, which stays the caller's.
  explicit ScopedXdgHome(const std::filesystem::path& root);
  ScopedXdgHome(const ScopedXdgHome&) = delete;
  ScopedXdgHome& operator=(const ScopedXdgHome&) = delete;

  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path config() const { return root_ / "config"; }
  std::filesystem::path cache() const { return root_ / "cache"; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path runtime() const { return root_ / "runtime"; }

private:
  void point();

  std::optional<TempDir> own_;  // destroyed last, after the variables are restored
  std::filesystem::path root_;
  std::array<std::optional<ScopedEnv>, 4> vars_;
};

}  // namespace brimvale::testing
