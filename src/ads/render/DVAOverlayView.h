#pragma once
// A view that holds a second web view (the overlay) beside an ad's main web view and relays the
// creatives' messages between the two. The main ad's unhandled messages drive it: "loadHtml"
// ("overlayHtml", optional "baseUrl") loads the overlay page, "showOverlay" and "hideOverlay"
// show and hide this view, "sendMessageToNativeJs" reaches the overlay page as the event
// "sendMessageToSdk". The overlay page's "sendMessageToSdk" reaches the main ad as the event
// "sendMessageToNativeJs" (stamped with the loaded overlay's "id" when it names none), and its
// "hideOverlay" hides this view. When an overlay page has loaded, the main ad hears
// "sendMessageToNativeJs" {"messageType": "htmlLoaded", "id": ...}.
//
// Native ads make one, hidden, for their ad view. Main thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/render/DVAAdView.h"
#include "ads/render/DVAAdViewDelegate.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Value.h"
#include "uikit/View.h"
#include "webkit/AdWebView.h"

namespace brimvale::ads {

class DVAOverlayView : public uikit::View, public DVAAdViewDelegateProtocol {
public:
  // `factory` makes the overlay's web views (the WebKitGTK view when empty).
  explicit DVAOverlayView(uikit::Rect frame = {}, webkit::AdWebViewFactory factory = {});
  // Removes the overlay web view and stops listening.
  ~DVAOverlayView() override;

  // The main ad view, not owned; null when unbound or once that view is gone.
  DVAAdView* adView() const;
  // Binds to another ad view (null: none): the overlay web view goes, this view hides, and only
  // the new view's messages are heard.
  void setAdView(DVAAdView* adView);

  // The overlay web view: made on the first "loadHtml" or "sendMessageToNativeJs".
  DVAAdView* overlayView() const { return overlayView_.get(); }
  // The plain delegate that takes the overlay page's navigations and messages.
  const std::shared_ptr<DVAAdViewDelegate>& adViewDelegate() const { return adViewDelegate_; }
  // The parameters of the overlay load under way.
  const std::optional<foundation::Dictionary>& loadOverlayUserInfo() const { return loadOverlayUserInfo_; }
  // The "id" of the overlay that last finished loading.
  const std::optional<std::string>& overlayIdentifier() const { return overlayIdentifier_; }

  // "overlayHtml" with "baseUrl" (http or https; "about:blank" when absent). Without the HTML or
  // with another base URL, nothing happens.
  void loadOverlayWithUserInfo(const foundation::Dictionary& userInfo);
  void sendMessageToOverlayWithUserInfo(const foundation::Dictionary& userInfo);

  // ---- the overlay web view's delegate: forwarded to adViewDelegate() ----
  bool adViewShouldStartLoadWithRequestNavigationType(DVAAdView& adView, const webkit::URLRequest& request,
                                                      webkit::NavigationType type) override;
  void adViewDidStartLoad(DVAAdView& adView) override;
  void adViewDidFinishLoad(DVAAdView& adView) override;
  void adViewDidFailLoadWithError(DVAAdView& adView, const webkit::NavigationError& error) override;

private:
  void addOverlaySubview();
  void removeOverlaySubview();
  void observeAdView();
  void stopObservingAdView();
  void relayToAdView(const foundation::Dictionary& userInfo);

  webkit::AdWebViewFactory factory_;
  DVAAdView* adView_ = nullptr;
  std::weak_ptr<const void> adViewAlive_;
  std::unique_ptr<DVAAdView> overlayView_;
  std::shared_ptr<DVAAdViewDelegate> adViewDelegate_;
  std::optional<foundation::Dictionary> loadOverlayUserInfo_;
  std::optional<std::string> overlayIdentifier_;
  std::vector<foundation::ObserverToken> adViewObservers_;
  std::vector<foundation::ObserverToken> overlayObservers_;
  // Lends this view to the overlay web view as its (weakly held) delegate; expires with it.
  std::shared_ptr<char> delegateLifetime_ = std::make_shared<char>(0);
};

}  // namespace brimvale::ads
