#pragma once
// "delayPageLoaded": the creative holds back the moment its page counts as loaded ("start"),
// lets it go ("stop") or gives up ("cancel"). The banner's web-view delegate is told each change.
#include <memory>

#include "ads/render/DVAVMSGHandler.h"

namespace brimvale::ads {

class DVADelayPageLoadVMSGHandler;

class DVADelayPageLoadDelegate {
public:
  virtual ~DVADelayPageLoadDelegate() = default;
  virtual void loadHandlerDidChangeDelayFromTo(DVADelayPageLoadVMSGHandler& handler, long from, long to) = 0;
  virtual void loadHandlerDidCancel(DVADelayPageLoadVMSGHandler& handler) = 0;
};

class DVADelayPageLoadVMSGHandler : public DVAVMSGHandler {
public:
  explicit DVADelayPageLoadVMSGHandler(std::weak_ptr<DVADelayPageLoadDelegate> delegate)
      : delegate_(std::move(delegate)) {}

  long delayCount() const { return delayCount_; }
  std::shared_ptr<DVADelayPageLoadDelegate> delegate() const { return delegate_.lock(); }

  const ActionTable* actionBlockDictionary() const override;
  // Acts one main-loop turn later: "start" wins over "stop", "stop" over "cancel".
  void adViewDidReceiveDelayPageLoadedNotification(DVAAdView* adView, const Parameters& parameters);

private:
  void apply(const Parameters& parameters);

  std::weak_ptr<DVADelayPageLoadDelegate> delegate_;
  long delayCount_ = 0;
};

}  // namespace brimvale::ads
