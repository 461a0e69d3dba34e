#pragma once
// The web-view delegate every slot installs on its ad view: it tells a user's click from the
// creative's own navigation, turns the end of the page load into the slot's valid-ad and
// impression events (held back while the creative delays its load), turns a failed load into a
// failed request, and passes content-size changes on. Main thread.
#include <memory>
#include <optional>
#include <string>

#include "ads/model/DVARequestError.h"
#include "ads/render/DVAAdViewDelegate.h"
#include "ads/render/DVABadAdReport.h"
#include "ads/render/DVADelayPageLoadVMSGHandler.h"

namespace brimvale::ads {

class DVASlot;

// Less than this after an ad loaded, a navigation is the creative's own, not a click.
inline constexpr double kDVAMinimumSecondsBetweenLoadAndClick = 0.15;

class DVABannerAdViewDelegate : public DVAAdViewDelegate,
                                public DVADelayPageLoadDelegate,
                                public std::enable_shared_from_this<DVABannerAdViewDelegate> {
public:
  static std::shared_ptr<DVABannerAdViewDelegate> initWithSlot(std::weak_ptr<DVASlot> slot);

  bool isLoadDelayed() const { return loadDelayed_; }
  bool isLoadFinished() const { return loadFinished_; }
  std::shared_ptr<DVASlot> slot() const { return slot_.lock(); }
  // A new ad's HTML is about to load: the last page's load and delay no longer count.
  void willLoadNewAd();
  // Set from the core page's answer for each request.
  void setAutoClickProtectionEnabled(bool enabled);
  bool servesSlotAdView() const override { return true; }
  std::shared_ptr<DVARenderSlot> servedSlot() const override;

  bool isClick(webkit::NavigationType type) const;

  // The slot's render time-out has ended the load this delegate watches: the error the slot
  // reports instead of its own time-out error; nothing keeps the slot's.
  virtual std::optional<DVARequestError> errorForRenderTimeout() { return std::nullopt; }

  // ---- DVAAdViewDelegateProtocol ----
  bool adViewShouldStartLoadWithRequestNavigationType(DVAAdView& adView, const webkit::URLRequest& request,
                                                      webkit::NavigationType type) override;
  void adViewDidFinishLoad(DVAAdView& adView) override;
  void adViewDidFailLoadWithError(DVAAdView& adView, const webkit::NavigationError& error) override;
  void adViewContentSizeDidChange(DVAAdView& adView, uikit::Size size) override;

  // ---- DVADelayPageLoadDelegate ----
  void loadHandlerDidChangeDelayFromTo(DVADelayPageLoadVMSGHandler& handler, long from, long to) override;
  void loadHandlerDidCancel(DVADelayPageLoadVMSGHandler& handler) override;

  explicit DVABannerAdViewDelegate(std::weak_ptr<DVASlot> slot);

protected:
  // The opener's slot and the slot's own page handlers, for every delegate of a slot's ad view.
  static void setUpForSlot(const std::shared_ptr<DVABannerAdViewDelegate>& delegate);

private:
  bool loadDelayed_ = false;
  bool loadFinished_ = false;
  std::weak_ptr<DVASlot> slot_;
};

}  // namespace brimvale::ads
