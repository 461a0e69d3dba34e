/*
 * Gives a test its own uniquely named directory, made on construction and deleted with its
 * contents on destruction.
 */
#pragma once
// A temporary folder removed with the fixture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace brimvale::ads::testing {

class TempDir {
public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "ads-core-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    // With an error_code, a failed removal is dropped instead of throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

}  // namespace brimvale::ads::testing
