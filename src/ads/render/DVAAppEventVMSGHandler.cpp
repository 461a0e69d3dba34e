/*
 * Maps the "appEvent" action to a method that forwards the event's name and optional info to the
 * weakly held slot, and tells the caller when to hold events back.
 */
#include "ads/render/DVAAppEventVMSGHandler.h"

namespace brimvale::ads {

const DVAVMSGHandler::ActionTable* DVAAppEventVMSGHandler::actionBlockDictionary() const {
  // Built once and shared by all instances, so it holds member pointers and no object state.
  static const ActionTable table = makeActionTable<DVAAppEventVMSGHandler>({
      {"appEvent", &DVAAppEventVMSGHandler::adViewDidReceiveAppEventNotification},
  });
  return &table;
}

bool DVAAppEventVMSGHandler::shouldBufferNotification(const DVANotification&, DVAAdView*) {
  auto receiver = slot();
  return !receiver || !receiver->hasPlacement();
}

void DVAAppEventVMSGHandler::adViewDidReceiveAppEventNotification(DVAAdView*, const Parameters& parameters) {
  auto name = parameters.find("name");
  // An event without a name is dropped, while missing info is passed on as nullopt.
  if (name == parameters.end()) return;
  auto receiver = slot();
  if (!receiver) return;
  auto info = parameters.find("info");
  receiver->didReceiveAppEventWithInfo(name->second, info == parameters.end() ? std::nullopt
                                                                              : std::optional<std::string>(info->second));
}

}  // namespace brimvale::ads
