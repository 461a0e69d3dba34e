/*
 * Looks a message up by name in the handler's table, then either runs its action at once or holds
 * it for flushBuffer. Messages that arrive as URLs are parsed and take the same path. Held
 * messages and queued blocks carry the view as a raw pointer beside a weak lifetime token, which
 * is tested before the pointer is used.
 */
#include "ads/render/DVAVMSGHandler.h"

#include "ads/core/DVABounds.h"
#include "ads/render/DVAAdView.h"
#include "dispatch/Dispatch.h"

namespace brimvale::ads {

bool DVAVMSGHandler::handleNotification(const DVANotification& notification, DVAAdView* adView) {
  const ActionTable* table = actionBlockDictionary();
  if (!table) return false;
  auto it = table->find(notification.name());
  if (it == table->end()) return false;
  if (shouldBufferNotification(notification, adView)) {
    // A creative that keeps sending while it has no placement cannot grow the buffer for ever:
    // messages beyond the limit are dropped (and that is logged once).
    if (!DVAHasRoom("buffered creative messages", bufferedNotifications_.size(), kMaxBufferedNotifications))
      return true;
    bufferedNotifications_.push_back(
        Buffered{notification, adView, adView ? std::weak_ptr<const void>(adView->lifetime()) : std::weak_ptr<const void>()});
  } else {
    it->second(*this, adView, notification.parameters());
  }
  return true;
}

void DVAVMSGHandler::flushBuffer() {
  // Moved out first, because handleNotification may hold a message again and would otherwise grow
  // the vector under this loop.
  auto buffered = std::move(bufferedNotifications_);
  bufferedNotifications_.clear();
  for (auto& entry : buffered) {
    // A message held without a view has no token to test and is still replayed.
    if (entry.adView && entry.adViewAlive.expired()) continue;
    handleNotification(entry.notification, entry.adView);
  }
}

bool DVAVMSGHandler::handleRequest(const std::string& url, DVAAdView* adView) {
  if (!DVANotification::isNotificationURL(url)) return false;
  auto notification = DVANotification::initWithNotificationURL(url);
  return notification && handleNotification(*notification, adView);
}

void DVAVMSGHandler::runOnMainQueue(DVAAdView* adView, std::function<void(DVAAdView* adView)> block) {
  std::weak_ptr<const char> handlerAlive = alive_;
  std::weak_ptr<const void> viewAlive = adView ? adView->lifetime() : std::weak_ptr<const void>();
  // The tokens are tested on the later turn, since either object may go while the block waits.
  dispatch::main().async([handlerAlive, viewAlive, adView, block = std::move(block)] {
    if (handlerAlive.expired() || (adView && viewAlive.expired())) return;
    block(adView);
  });
}

}  // namespace brimvale::ads
