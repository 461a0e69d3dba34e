#pragma once
// The banner ad view. Until the ad pipeline arrives it requests nothing and shows nothing: it
// keeps what it was given (size, ad unit, root controller, requests) so callers can be checked.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/request/DVAAdSize.h"
#include "ads/request/DVARequest.h"
#include "uikit/View.h"
#include "uikit/ViewController.h"

namespace brimvale::ads {

class DVABannerView : public uikit::View {
public:
  // A banner at the origin, sized by `size` (an adaptive size starts empty).
  static std::unique_ptr<DVABannerView> initWithAdSize(DVAAdSize size);
  DVABannerView(uikit::Rect frame, DVAAdSize size);

  DVAAdSize adSize() const { return adSize_; }
  const std::optional<std::string>& adUnitID() const { return adUnitID_; }
  void setAdUnitID(std::optional<std::string> adUnitID) { adUnitID_ = std::move(adUnitID); }
  // Not owned: the controller from which the banner's ad presents its screens.
  uikit::ViewController* rootViewController() const { return rootViewController_; }
  void setRootViewController(uikit::ViewController* controller) { rootViewController_ = controller; }

  void loadRequest(const DVARequest& request);
  const std::vector<DVARequest>& loadedRequests() const { return loadedRequests_; }

private:
  DVAAdSize adSize_;
  std::optional<std::string> adUnitID_;
  uikit::ViewController* rootViewController_ = nullptr;
  std::vector<DVARequest> loadedRequests_;
};

}  // namespace brimvale::ads
