/*
 * Gives the shared online-parameter protocol its own application key, request fields and console
 * output. refreshParamsWithAppKey stores the key and, unless throttled, queues the blocking check,
 * which later calls back into the overrides here on the queue's thread. The key is shared between
 * callers and that thread, so it is reached through the mutex.
 */
#include "analytics/online/StandaloneClient.h"

#include "analytics/online/OCUtil.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"

namespace brimvale::analytics::online {

using foundation::Dictionary;

StandaloneClient::StandaloneClient(const Options& options) : OnlineConfigClient(options) {}

// Queued checks use this object and call its overrides. The queue has to stop here, while the
// object is still whole; in the base destructor those overrides would be gone.
StandaloneClient::~StandaloneClient() { otherQueue_.shutdown(); }

std::string StandaloneClient::appKey() const {
  std::lock_guard lock(mutex_);
  return appKey_;
}

void StandaloneClient::setAppKey(std::string appKey) {
  std::lock_guard lock(mutex_);
  appKey_ = std::move(appKey);
}

void StandaloneClient::refreshParamsWithAppKey(const std::string& appKey) {
  // The key is stored even when the call is throttled. A queued check reads it when it builds its
  // request, so it sends the key set last.
  setAppKey(appKey);
  if (isThrottled()) {
    postOnlineParamsDidLoadNotification();
    return;
  }
  otherQueue_.async([this] { checkOnlineUpdateTime(); });
}

Dictionary StandaloneClient::updateTimeData() const {
  return {{"appkey", appKey()}, {"app_version", OCUtil::appBundleVersionString()}};
}

Dictionary StandaloneClient::configureData() const {
  Dictionary data{
      {"device_id", OCUtil::sharedUDIDString()},
      {"package", OCUtil::appPackageNameString()},
      {"sdk_version", OCUtil::sdkVersionString()},
      {"appkey", appKey()},
      {"sdk_type", OCUtil::sdkTypeString()},
      {"type", "online_config"},
      {"app_version", OCUtil::appBundleVersionString()},
  };
  // The time stamp of the last saved configuration goes back to the service in the form in which
  // it was stored; before the first save the field is absent.
  if (auto stored = defaults().object(kLastConfigTimeKey)) data.emplace(kLastConfigTimeKey, *stored);
  return data;
}

void StandaloneClient::log(std::string_view text) const {
  if (logEnabled()) foundation::log::line("OCLOG: " + std::string(text));
}

void StandaloneClient::printError(std::string_view text) const { foundation::log::error(text); }

std::string StandaloneClient::jsonText(const Dictionary& data) const {
  return OCUtil::JSONFragment(foundation::Value(data));
}

}  // namespace brimvale::analytics::online
