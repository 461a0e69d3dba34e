#pragma once
// The stand-alone online-parameter client behind BKOnlineConfig: the shared protocol with the
// application key of the last update, its own one-at-a-time queue ("otherQueue") and the
// "OCLOG: " console output.
#include <mutex>
#include <optional>
#include <string>

#include "analytics/online/OnlineConfigClient.h"
#include "dispatch/Dispatch.h"

namespace brimvale::analytics::online {

class StandaloneClient final : public OnlineConfigClient {
public:
  explicit StandaloneClient(const Options& options);
  ~StandaloneClient() override;  // waits for the queued work

  std::string appKey() const;
  void setAppKey(std::string appKey);
  dispatch::SerialQueue& otherQueue() { return otherQueue_; }

  // One update pass for `appKey`: inside the throttle only the notification (posted on the main
  // queue); otherwise the update-time check is queued on otherQueue and this returns at once.
  void refreshParamsWithAppKey(const std::string& appKey);

  foundation::Dictionary updateTimeData() const override;
  foundation::Dictionary configureData() const override;

protected:
  void log(std::string_view text) const override;
  void printError(std::string_view text) const override;
  std::string jsonText(const foundation::Dictionary& data) const override;

private:
  mutable std::mutex mutex_;
  std::string appKey_;
  dispatch::SerialQueue otherQueue_{"BKOnlineConfig.otherQueue"};  // last: drained first
};

}  // namespace brimvale::analytics::online
