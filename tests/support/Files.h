#pragma once
// Temporary folders and whole-file reads and writes for tests.
#include <filesystem>
#include <string>
#include <string_view>

namespace brimvale::testing {

// A fresh, uniquely named folder under the system's temporary folder, removed with everything in
// it on destruction. Throws std::runtime_error when it cannot be made.
class TempDir {
public:
  explicit TempDir(std::string_view prefix = "brimvale-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to `relative` inside the folder, making the folders on the way.
  void write(const std::filesystem::path& relative, std::string_view bytes) const;

private:
  std::filesystem::path path_;
};

// The whole content of `file`; empty when it cannot be read.
std::string readFile(const std::filesystem::path& file);
// Replaces `file` with `bytes`, making its parent folders; false when that fails.
bool writeFile(const std::filesystem::path& file, std::string_view bytes);

}  // namespace brimvale::testing
