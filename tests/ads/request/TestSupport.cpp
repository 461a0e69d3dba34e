#include "TestSupport.h"

#include <optional>

#include "support/Environment.h"

namespace brimvale::ads::testing {
namespace {

// The shared application, device and user defaults keep their files in a temporary home that is
// set before any test runs and removed after the last.
class TemporaryHome : public ::testing::Environment {
public:
  void TearDown() override {
    foundation::UserDefaults::standard().synchronize();  // nothing left to write at exit
    home_.reset();
  }

private:
  std::optional<brimvale::testing::ScopedXdgHome> home_{std::in_place};
};

[[maybe_unused]] auto* const home = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

}  // namespace
}  // namespace brimvale::ads::testing
