#pragma once
// Devices with a configured screen, their files in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ads/core/DVADevice.h"
#include "foundation/UserDefaults.h"
#include "support/Files.h"

namespace brimvale::ads::testing {

using brimvale::testing::TempDir;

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
