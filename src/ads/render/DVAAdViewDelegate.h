#pragma once
// The delegate of one ad view's web view: decides which navigations the creative's web view may
// load, and routes the creative's "vmsg" messages to an ordered list of handlers. The first
// handler that knows a message's name takes it; a name no handler knows is posted on the default
// notification center (name: the message, sender: the ad view, user info: its parameters), unless
// it is one of the app's own (DVAIsAppNotificationName): those are refused, logged once per view.
// Subclasses (the banner's delegate, full-screen ads, the browser) append their own handlers.
// Main thread.
#include <memory>
#include <string>
#include <vector>

#include "ads/render/DVAAdView.h"
#include "ads/render/DVAOpener.h"
#include "ads/render/DVAVMSGHandler.h"

namespace brimvale::ads {

class DVARenderSlot;

class DVAAdViewDelegate : public DVAAdViewDelegateProtocol {
public:
  using Handlers = std::vector<std::shared_ptr<DVAVMSGHandler>>;

  DVAAdViewDelegate();
  ~DVAAdViewDelegate() override;
  DVAAdViewDelegate(const DVAAdViewDelegate&) = delete;
  DVAAdViewDelegate& operator=(const DVAAdViewDelegate&) = delete;

  // Set when the ad view first finishes a page load; never cleared.
  bool hasLoadedAtLeastOnce() const { return hasLoadedAtLeastOnce_; }
  const std::shared_ptr<DVAOpener>& opener() const { return opener_; }
  void setOpener(std::shared_ptr<DVAOpener> opener) { opener_ = std::move(opener); }
  // In the order they are asked.
  const Handlers& vmsgHandlers() const { return vmsgHandlers_; }
  // True for the delegate of a slot's own ad view (its banner or interstitial page), false for the
  // pages shown over it (a web app, an expanded banner).
  virtual bool servesSlotAdView() const { return false; }
  // The slot whose own ad view this delegate serves; null when there is none or it is gone.
  virtual std::shared_ptr<DVARenderSlot> servedSlot() const { return nullptr; }

  // ---- DVAAdViewDelegateProtocol ----
  bool adViewShouldStartLoadWithRequestNavigationType(DVAAdView& adView, const webkit::URLRequest& request,
                                                      webkit::NavigationType type) override;
  void adViewDidStartLoad(DVAAdView& adView) override;
  void adViewDidFinishLoad(DVAAdView& adView) override;
  void adViewDidFailLoadWithError(DVAAdView& adView, const webkit::NavigationError& error) override;
  // Replays every handler's held messages, in list order.
  void adViewDidMoveToPlacement(DVAAdView& adView, const void* placement) override;

  // Parses one vmsg URL and hands it to the handlers on a later main-loop turn. Messages are
  // taken in the order they arrive.
  void handleVMSGURL(const std::string& url, DVAAdView& adView);
  // "deeplink+://navigate?primaryUrl=...&fallbackUrl=...": opens the primary URL when the
  // desktop can, else the fallback, and pings that URL's trackers once it has opened: they are
  // requests of the page `adView` shows, under its trackers' bounds.
  void handleDeeplinkPlusURL(const std::string& url, DVAAdView& adView);

protected:
  // For subclasses' constructors: appends a handler after the ones already there.
  void addVMSGHandler(std::shared_ptr<DVAVMSGHandler> handler);
  // Part of a finished load: tells the page which way the screen stands (with the
  // "orientationchange" event).
  virtual void tellLoadedPageItsOrientation(DVAAdView& adView);

private:
  std::shared_ptr<DVAOpener> opener_;
  Handlers vmsgHandlers_;
  bool hasLoadedAtLeastOnce_ = false;
  // The views (their lifetimes) whose refused message was logged already.
  std::shared_ptr<std::vector<std::weak_ptr<const void>>> refusalsLogged_ =
      std::make_shared<std::vector<std::weak_ptr<const void>>>();
};

}  // namespace brimvale::ads
