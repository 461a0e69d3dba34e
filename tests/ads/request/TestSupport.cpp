#include "TestSupport.h"

#include <cstdlib>

namespace brimvale::ads::testing {
namespace {

// The shared application, device and user defaults keep their files in a temporary home that is
// set before any test runs and removed after the last.
class TemporaryHome : public ::testing::Environment {
public:
  TemporaryHome() {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
      ::setenv(name, dir_.path().c_str(), 1);
    }
  }
  void TearDown() override {
    foundation::UserDefaults::standard().synchronize();  // nothing left to write at exit
    std::error_code ignored;
    std::filesystem::remove_all(dir_.path(), ignored);
  }

private:
  TempDir dir_;
};

[[maybe_unused]] auto* const home = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

}  // namespace
}  // namespace brimvale::ads::testing
