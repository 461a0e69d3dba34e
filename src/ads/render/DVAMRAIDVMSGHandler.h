/*
 * Declares one object that is both the receiver of the creative's messages and the delegate of the
 * pictures it starts, so a picture's outcome returns to the handler that listed it.
 */
#pragma once
// The creative's MRAID messages: "mraidLoaded" (the creative's MRAID script is ready: the slot
// starts its MRAID events) and "mraid" with "a" = "resize", "storePicture",
// "createCalendarEvent" or "setOrientationProperties". A name or "a" not listed is ignored.
// Main thread.
#include <map>
#include <memory>
#include <string>

#include "ads/render/DVAMRAIDPicture.h"
#include "ads/render/DVAOpener.h"
#include "ads/render/DVAVMSGHandler.h"

namespace brimvale::ads {

// Create it through initWithOpener or another shared_ptr, as it hands out shared references to
// itself.
class DVAMRAIDVMSGHandler : public DVAVMSGHandler,
                            public DVAMRAIDPictureDelegate,
                            public std::enable_shared_from_this<DVAMRAIDVMSGHandler> {
public:
  static std::shared_ptr<DVAMRAIDVMSGHandler> initWithOpener(std::shared_ptr<DVAOpener> opener);
  // The opener must not be null: the actions use it without a test.
  explicit DVAMRAIDVMSGHandler(std::shared_ptr<DVAOpener> opener);

  const std::shared_ptr<DVAOpener>& opener() const { return opener_; }
  const std::map<std::string, std::shared_ptr<DVAMRAIDPicture>>& pendingPictureDownloads() const {
    return pendingPictureDownloads_;
  }

  const ActionTable* actionBlockDictionary() const override;
  // Static because the table is the same for all handlers; the names in it are values of "a", not
  // message names.
  static const ActionTable& subActionBlockDictionary();

  void adViewDidReceiveMRAIDLoadNotification(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveMRAIDNotification(DVAAdView* adView, const Parameters& parameters);
  void adViewActionResize(DVAAdView* adView, const Parameters& parameters);
  void adViewActionStorePicture(DVAAdView* adView, const Parameters& parameters);
  void adViewActionCreateCalendarEvent(DVAAdView* adView, const Parameters& parameters);
  void adViewActionSetOrientationProperties(DVAAdView* adView, const Parameters& parameters);

  // ---- DVAMRAIDPictureDelegate ----
  void MRAIDPictureDidStorePictureWithURL(DVAMRAIDPicture& picture, const std::string& url) override;
  void MRAIDPictureFailedToStorePictureWithURLMessage(DVAMRAIDPicture& picture, const std::optional<std::string>& url,
                                                      const std::string& message) override;
  void MRAIDPictureWasCancelled(DVAMRAIDPicture& picture) override;

private:
  // Const, as reporting changes nothing in the handler: a refused request leaves only the event
  // behind.
  void handleError(const std::string& message, const std::string& action) const;

  // Shared ownership keeps the opener alive at least as long as the handler.
  std::shared_ptr<DVAOpener> opener_;
  // Keyed by image URL, so one URL has at most one picture in progress. The entry holds a shared
  // reference to its picture until a callback or the clean-up removes it.
  std::map<std::string, std::shared_ptr<DVAMRAIDPicture>> pendingPictureDownloads_;
};

}  // namespace brimvale::ads
