#pragma once
// Environment variables that a test changes and gets back as they were.
#include <array>
#include <filesystem>
#include <optional>
#include <string>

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
// "data" and "runtime" inside `root` (the folders are made), so nothing a test writes lands in
// the user's own folders. Restores the four variables on destruction; `root` is the caller's.
class ScopedXdgHome {
public:
  explicit ScopedXdgHome(const std::filesystem::path& root);

  std::filesystem::path config() const { return root_ / "config"; }
  std::filesystem::path cache() const { return root_ / "cache"; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path runtime() const { return root_ / "runtime"; }

private:
  std::filesystem::path root_;
  std::array<std::optional<ScopedEnv>, 4> vars_;
};

}  // namespace brimvale::testing
