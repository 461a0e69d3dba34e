#pragma once
// Devices with a configured screen, their files in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ads/core/DVADevice.h"
#include "ads/model/DVANetwork.h"
#include "ads/request/DVABannerView.h"
#include "ads/request/DVASDKCoreController.h"
#include "ads/request/DVATokenDispenser.h"
#include "dispatch/Dispatch.h"
#include "foundation/BaseNEncoding.h"
#include "foundation/UserDefaults.h"
#include "network/Reachability.h"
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

// The sign-in library's stand-in with settable answers.
class TestSignInProvider : public DVASignInProvider {
public:
  // An id token whose payload is `payloadJson`, in web-safe base64 without padding.
  static std::string idTokenWithPayload(const std::string& payloadJson) {
    auto encoding = foundation::BaseNEncoding::rfc4648Base64WebsafeStringEncoding();
    encoding.setDoPad(false);
    return "eyJhbGciOiJSUzI1NiJ9." + encoding.encode(payloadJson) + ".c2lnbmF0dXJl";
  }
  static std::string idTokenFor(const std::string& issuer, const std::string& subject) {
    return idTokenWithPayload(R"({"iss":")" + issuer + R"(","sub":")" + subject + R"(","aud":"x"})");
  }

  TestSignInProvider(std::optional<std::string> clientID, std::optional<std::string> idToken,
                     std::optional<std::string> refreshToken)
      : clientID_(std::move(clientID)), idToken_(std::move(idToken)), refreshToken_(std::move(refreshToken)) {}

  std::optional<std::string> clientID() override {
    std::lock_guard lock(mutex_);
    return clientID_;
  }
  std::optional<std::string> idToken() override {
    std::lock_guard lock(mutex_);
    return idToken_;
  }
  std::optional<std::string> refreshToken() override {
    std::lock_guard lock(mutex_);
    return refreshToken_;
  }

private:
  std::mutex mutex_;
  std::optional<std::string> clientID_, idToken_, refreshToken_;
};

// A banner delegate that lists its calls ("received", "failed", "present", "dismissed", "leave")
// and keeps the last error.
struct BannerDelegateRecorder : DVABannerViewDelegate {
  std::vector<std::string> calls;
  std::optional<DVARequestError> error;
  void adViewDidReceiveAd(DVABannerView&) override { calls.push_back("received"); }
  void adViewDidFailToReceiveAdWithError(DVABannerView&, const DVARequestError& e) override {
    calls.push_back("failed");
    error = e;
  }
  void adViewWillPresentScreen(DVABannerView&) override { calls.push_back("present"); }
  void adViewDidDismissScreen(DVABannerView&) override { calls.push_back("dismissed"); }
  void adViewWillLeaveApplication(DVABannerView&) override { calls.push_back("leave"); }
};

// Records the core controller's answers to one request, in the order they came; the tests add
// how the request asks.
struct RecordingAsker : DVASDKCoreControllerDelegate {
  std::vector<std::string> calls;
  DVANotificationParameters adURLParameters;
  std::shared_ptr<DVAAd> ad;
  std::optional<DVAHeaders> headers;
  std::optional<DVARequestError> error;

  void loadAdURLWithParameters(const DVANotificationParameters& p) override {
    calls.push_back("url");
    adURLParameters = p;
  }
  void loadAdHeaders(std::shared_ptr<DVAAd> a, const std::optional<DVAHeaders>& h) override {
    calls.push_back("ad");
    ad = std::move(a);
    headers = h;
  }
  void invalidJavaScriptRequest() override { calls.push_back("invalid"); }
  void failedJavaScriptFile() override { calls.push_back("failed"); }
  void adRequestDidFailWithError(const DVARequestError& e) override {
    calls.push_back("error");
    error = e;
  }
};

// The network as the ad tests want it: reachable over Wi-Fi ("wi" in every request and key).
// Waits until the ad code has seen it; call noLongerOnWifi() when done.
inline ::testing::AssertionResult settleOnWifi() {
  network::Reachability::setSourceForTesting([] { return network::kFlagReachable; });
  network::Reachability::notifyChanged();
  auto& net = DVANetwork::sharedInstance();
  if (dispatch::runMainUntil([&] { return net.networkTypeString() == "wi"; }, std::chrono::seconds(5)))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the network type never became \"wi\"";
}
inline void noLongerOnWifi() { network::Reachability::setSourceForTesting(nullptr); }

}  // namespace brimvale::ads::testing
