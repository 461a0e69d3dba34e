#pragma once
// A temporary folder removed with the fixture, and devices with a configured screen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ads/core/DVADevice.h"
#include "foundation/UserDefaults.h"

namespace brimvale::ads::testing {

class TempDir {
public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "ads-request-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// A device whose screen and key window are `width` x `height` (portrait), phone or tablet.
struct ScreenDevice {
  TempDir dir;
  foundation::UserDefaults defaults{dir.path() / "d.plist"};
  std::unique_ptr<DVADevice> device;

  ScreenDevice(double width, double height, bool phone, std::string systemVersion = "9.0.0",
               long orientation = 1) {
    DVADeviceEnvironment env;
    env.mainScreenBounds = [=] { return uikit::Rect{0, 0, width, height}; };
    env.mainScreenScale = [] { return 2.0; };
    env.keyWindowFrame = [=] { return uikit::Rect{0, 0, width, height}; };
    env.machine = [] { return "x86_64"; };
    env.preferredLanguages = [] { return std::vector<std::string>{"en-US"}; };
    env.canOpenURL = [](const std::string&) { return false; };
    env.infoDictionary = [] { return foundation::Dictionary{}; };
    env.advertisingIdentifier = [] { return "6D92078A-8246-4BA4-AE5B-76104861E7DC"; };
    env.temporaryDirectory = dir.path();
    DVADeviceProfile profile;
    profile.idiomIsPhone = phone;
    profile.model = phone ? "iPhone" : "iPad";
    profile.systemVersion = std::move(systemVersion);
    profile.orientation = orientation;
    device = std::make_unique<DVADevice>(profile, env, defaults);
    device->cacheStaticParameters();
  }
};

}  // namespace brimvale::ads::testing
