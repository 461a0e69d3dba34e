/*
 * Carries out what an MRAID creative asks for, in two lookups: the message name picks a handler,
 * and for "mraid" the parameter "a" picks the action. Each action checks its parameters before it
 * passes the work to the opener, a picture or the full-screen controller. Refusals go back through
 * handleError to the ad's MRAID event handler. The state kept between messages is the list of
 * pending pictures, filled by a store request and emptied by the picture's callbacks or by the
 * next request's clean-up.
 */
#include "ads/render/DVAMRAIDVMSGHandler.h"

#include "ads/core/DVABounds.h"
#include "ads/core/DVADevice.h"
#include "ads/model/DVAAd.h"
#include "ads/render/DVAMRAIDInterceptor.h"
#include "ads/render/DVAMRAIDResizeProperties.h"
#include "ads/render/DVARenderSlot.h"
#include "ads/render/DVAViewController.h"
#include "foundation/Text.h"

namespace brimvale::ads {

// The handler has to be owned by a shared_ptr: storing a picture calls shared_from_this(), which
// throws without one.
std::shared_ptr<DVAMRAIDVMSGHandler> DVAMRAIDVMSGHandler::initWithOpener(std::shared_ptr<DVAOpener> opener) {
  return std::make_shared<DVAMRAIDVMSGHandler>(std::move(opener));
}

DVAMRAIDVMSGHandler::DVAMRAIDVMSGHandler(std::shared_ptr<DVAOpener> opener) : opener_(std::move(opener)) {}

const DVAVMSGHandler::ActionTable* DVAMRAIDVMSGHandler::actionBlockDictionary() const {
  // Built once and shared by every handler; the entries are member functions, and the object to
  // run them on is given at the call.
  static const ActionTable table = makeActionTable<DVAMRAIDVMSGHandler>({
      {"mraidLoaded", &DVAMRAIDVMSGHandler::adViewDidReceiveMRAIDLoadNotification},
      {"mraid", &DVAMRAIDVMSGHandler::adViewDidReceiveMRAIDNotification},
  });
  return &table;
}

const DVAVMSGHandler::ActionTable& DVAMRAIDVMSGHandler::subActionBlockDictionary() {
  static const ActionTable table = makeActionTable<DVAMRAIDVMSGHandler>({
      {"resize", &DVAMRAIDVMSGHandler::adViewActionResize},
      {"storePicture", &DVAMRAIDVMSGHandler::adViewActionStorePicture},
      {"createCalendarEvent", &DVAMRAIDVMSGHandler::adViewActionCreateCalendarEvent},
      {"setOrientationProperties", &DVAMRAIDVMSGHandler::adViewActionSetOrientationProperties},
  });
  return table;
}

// The slot, its ad and the event handler are looked up anew for each error, and any of them may be
// gone. The error is then dropped silently.
void DVAMRAIDVMSGHandler::handleError(const std::string& message, const std::string& action) const {
  auto slot = opener_->slot();
  auto handler = slot && slot->ad() ? slot->ad()->MRAIDEventHandler() : nullptr;
  if (handler) handler->handleErrorAction(message, action);
}

void DVAMRAIDVMSGHandler::adViewDidReceiveMRAIDLoadNotification(DVAAdView*, const Parameters&) {
  // A slot of another type, or none, gives null from the cast and the message has no effect.
  if (auto slot = std::dynamic_pointer_cast<DVARenderSlot>(opener_->slot())) slot->MRAIDAdDidLoad();
}

void DVAMRAIDVMSGHandler::adViewDidReceiveMRAIDNotification(DVAAdView* adView, const Parameters& parameters) {
  auto a = parameters.find("a");
  if (a == parameters.end()) return;
  const auto& table = subActionBlockDictionary();
  auto action = table.find(a->second);
  if (action != table.end()) action->second(*this, adView, parameters);
}

// The checks run from missing keys to non-finite numbers, extent and sign, so each refusal names
// its own reason; the extent test alone would refuse NaN as well, but with a misleading message.
// Whether the ad fits the window is not judged here.
void DVAMRAIDVMSGHandler::adViewActionResize(DVAAdView*, const Parameters& parameters) {
  auto properties = DVAMRAIDResizeProperties::MRAIDResizePropertiesWithDictionary(parameters);
  if (!properties) return handleError("Received invalid resize properties (missing values).", "resize");
  if (!properties->hasFiniteValues())
    return handleError("Received invalid resize properties (values that are not finite numbers).", "resize");
  if (!properties->isWithinViewExtent()) {
    // No window is that large: such numbers would only reach the toolkit's arithmetic.
    const std::string why = "its size or offset is beyond " + DVAFormatNumber(kDVAMaximumViewExtent) + " points";
    DVALogBoundOnce("resize beyond the largest view", "Refused a resize of an ad: " + why + ".");
    return handleError("Received invalid resize properties (" + why + ").", "resize");
  }
  // Only the size must be positive. An offset of 0 or -20 is fine, since the ad may move up or
  // left of its reference view.
  if (!(properties->size().width > 0 && properties->size().height > 0)) {
    // A plain mraid.js passes any number on; a rectangle with no area, or turned inside out, is
    // no size an ad can have.
    const std::string why = "its width and height must be positive numbers";
    DVALogBoundOnce("resize to no size", "Refused a resize of an ad: " + why + ".");
    return handleError("Received invalid resize properties (" + why + ").", "resize");
  }
  opener_->openWebAppWithResizeProperties(*properties);
}

void DVAMRAIDVMSGHandler::adViewActionStorePicture(DVAAdView*, const Parameters& parameters) {
  auto iurl = parameters.find("iurl");
  if (iurl == parameters.end() || iurl->second.empty()) return handleError("No image URL to store.", "storePicture");
  const std::string url = iurl->second;
  // A picture whose question is over without a download (cancelled, or its dialog gone) is
  // forgotten: the list holds only pictures being asked about or downloaded.
  std::erase_if(pendingPictureDownloads_,
                [](const auto& entry) { return !entry.second->downloadStarted() && !entry.second->isAskingUser(); });
  // Runs after the clean-up above, so a URL whose question was cancelled can be asked about again,
  // while a repeat of one still in progress is ignored without an error.
  if (pendingPictureDownloads_.count(url)) return;
  auto picture = DVAMRAIDPicture::initWithURL(url);
  // One dialog per ad at a time: a request while the user has another to answer is refused.
  if (!picture || opener_->hasPendingDialog() ||
      !DVAHasRoom("pictures an ad is storing", pendingPictureDownloads_.size(), kDVAMaximumListEntries)) {
    return handleError("Could not initialize picture download.", "storePicture");
  }
  // And only right after the user's press on the ad, one question per press.
  if (!opener_->mayRaiseDialog("the picture's permission dialog")) {
    return handleError("Storing a picture is not allowed until the user interacts with the ad.", "storePicture");
  }
  // Listed, and given its delegate, before the storing starts: a callback that came during that
  // call would already find its entry to remove. The lambda captures the opener, not this handler,
  // so the alert can be presented whether or not the handler still exists.
  pendingPictureDownloads_[url] = picture;
  picture->setDelegate(std::static_pointer_cast<DVAMRAIDPictureDelegate>(shared_from_this()));
  auto opener = opener_;
  picture->storeInPhotoAlbum([opener](const std::shared_ptr<uikit::AlertController>& alert) { opener->presentAlert(alert); });
}

// Erasing may release the last reference to the picture, so the picture must not be used after it.
void DVAMRAIDVMSGHandler::MRAIDPictureDidStorePictureWithURL(DVAMRAIDPicture&, const std::string& url) {
  pendingPictureDownloads_.erase(url);
}

void DVAMRAIDVMSGHandler::MRAIDPictureWasCancelled(DVAMRAIDPicture& picture) {
  // Matched by object because this callback brings no URL.
  std::erase_if(pendingPictureDownloads_, [&](const auto& entry) { return entry.second.get() == &picture; });
}

void DVAMRAIDVMSGHandler::MRAIDPictureFailedToStorePictureWithURLMessage(DVAMRAIDPicture& picture,
                                                                         const std::optional<std::string>& url,
                                                                         const std::string& message) {
  // The reported URL comes first, then the picture's own. The entry goes before the error is
  // reported, so a new request for the same URL is not taken for a repeat.
  pendingPictureDownloads_.erase(url.value_or(picture.pictureURL().value_or("")));
  handleError(message, "storePicture");
}

void DVAMRAIDVMSGHandler::adViewActionCreateCalendarEvent(DVAAdView*, const Parameters& parameters) {
  foundation::Dictionary dictionary;
  // Every parameter is copied unchecked, "a" included; judging the event's fields is left to the
  // receiver.
  for (const auto& [key, value] : parameters) dictionary[key] = value;
  opener_->openCalendarWithDictionary(dictionary);
}

void DVAMRAIDVMSGHandler::adViewActionSetOrientationProperties(DVAAdView*, const Parameters& parameters) {
  auto controller = std::dynamic_pointer_cast<DVAViewController>(opener_->viewController());
  if (!controller) return;  // only a full-screen ad has orientations of its own
  auto allow = parameters.find("allowOrientationChange");
  auto force = parameters.find("forceOrientation");
  const long statusBar = DVADevice::sharedInstance().statusBarOrientation();
  // 0 stands for an invalid request, and it stays 0 when either key is missing. If changes are
  // allowed, the forced orientation is ignored. If not, "none" locks the ad to the present one: a
  // status bar value of 3 or 4 gives landscape, any other portrait.
  unsigned long mask = 0;
  if (allow != parameters.end() && force != parameters.end()) {
    if (foundation::text::boolValue(allow->second))
      mask = kDVAOrientationMaskAll;
    else if (force->second == "none")
      mask = statusBar == 3 || statusBar == 4 ? kDVAOrientationMaskLandscape : kDVAOrientationMaskPortrait;
    else
      mask = DVAInterfaceOrientationMaskFromMRAIDOrientation(force->second);
  }
  // Checked before anything changes: a bad request keeps the orientations in force.
  if (mask == 0) return handleError("Received invalid orientation properties", "setOrientationProperties");
  // The mask is set before the creative is told, so the controller already holds the new
  // orientations when viewChangedToOrientation runs. A mask that includes the present orientation
  // needs no such message.
  controller->setSupportedInterfaceOrientations(mask);
  if (DVAOrientationMaskContainsOrientation(mask, statusBar)) return;
  // The desktop cannot turn the screen: the creative is told the orientation it is shown in.
  controller->viewChangedToOrientation(statusBar);
}

}  // namespace brimvale::ads
