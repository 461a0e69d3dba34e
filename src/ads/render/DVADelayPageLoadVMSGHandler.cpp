/*
 * Keeps count of the "start" messages not yet matched by a "stop" and tells the delegate of each
 * change, until a "cancel" lets the delegate go.
 */
#include "ads/render/DVADelayPageLoadVMSGHandler.h"

namespace brimvale::ads {

const DVAVMSGHandler::ActionTable* DVADelayPageLoadVMSGHandler::actionBlockDictionary() const {
  static const ActionTable table = makeActionTable<DVADelayPageLoadVMSGHandler>({
      {"delayPageLoaded", &DVADelayPageLoadVMSGHandler::adViewDidReceiveDelayPageLoadedNotification},
  });
  return &table;
}

void DVADelayPageLoadVMSGHandler::adViewDidReceiveDelayPageLoadedNotification(DVAAdView*,
                                                                              const Parameters& parameters) {
  // The parameters are copied because the closure runs after this call has returned.
  runOnMainQueue(nullptr, [this, parameters](DVAAdView*) { apply(parameters); });
}

void DVADelayPageLoadVMSGHandler::apply(const Parameters& parameters) {
  long from = delayCount_;
  if (parameters.contains("start")) {
    ++delayCount_;
  } else if (parameters.contains("stop")) {
    // An unmatched "stop" is ignored, so the count stays at 0 or above.
    if (delayCount_ < 1) return;
    --delayCount_;
  } else if (parameters.contains("cancel")) {
    auto delegate = delegate_.lock();
    // The delegate is dropped before it is told, so a repeated "cancel" and later changes reach
    // nobody.
    delegate_.reset();
    delayCount_ = 0;
    if (delegate) delegate->loadHandlerDidCancel(*this);
    return;
  } else {
    return;
  }
  if (auto delegate = delegate_.lock()) delegate->loadHandlerDidChangeDelayFromTo(*this, from, delayCount_);
}

}  // namespace brimvale::ads
