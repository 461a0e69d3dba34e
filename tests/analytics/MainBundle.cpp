// The main bundle of the whole analytics test program, chosen before its first test: the main
// bundle is read once per process, so a suite that chose it for itself got it only when it ran
// first, and the tests' results depended on their order.
#include <gtest/gtest.h>

#include <optional>

#include "foundation/Bundle.h"
#include "support/Files.h"

namespace brimvale::analytics {
namespace {

class MainBundle : public ::testing::Environment {
public:
  void SetUp() override {
    folder_.emplace("brimvale-analytics-bundle");
    folder_->write("Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>org.example.online-test</string>
<key>CFBundleVersion</key><string>7.3</string>
</dict></plist>)");
    foundation::Bundle::setMainPath(folder_->path());
    ASSERT_EQ(foundation::Bundle::main().identifier(), "org.example.online-test")
        << "something read the main bundle before the tests started";
  }
  void TearDown() override { folder_.reset(); }

private:
  std::optional<brimvale::testing::TempDir> folder_;
};

[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new MainBundle);

}  // namespace
}  // namespace brimvale::analytics
