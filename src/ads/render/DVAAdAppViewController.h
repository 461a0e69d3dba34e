#pragma once
// The full-screen ad controllers: DVAAdAppViewController shows an ad view filling the screen
// with the close button ("Close Advertisement", top left) and hands orientation to the creative;
// the interstitial shows its slot's ad view, the expanded controller takes a banner's ad view
// full screen (a snapshot keeps the banner's place), the supplemental one shows a second ad opened
// by a creative in a fresh ad view. Their ad-view delegate adds the handler of the creative
// messages "customClose" and "setInterstitialProperties". On appearing over a session that only
// records, the controller switches the shared audio session to play and record (when the slot
// agrees) so the ad can be heard, and sets it back when it gives the screen up. Main thread.
#include <memory>
#include <optional>
#include <string>

#include "ads/render/DVAAdView.h"
#include "ads/render/DVAAdViewDelegate.h"
#include "ads/render/DVAVMSGHandler.h"
#include "ads/render/DVAViewController.h"
#include "avfoundation/AudioSession.h"
#include "uikit/Button.h"

namespace brimvale::ads {

class DVAAdAppAdViewDelegate;

class DVAAdAppViewController : public DVAViewController {
public:
  // Null `adView`: the controller makes and owns a fresh one. Otherwise the view must outlive the
  // controller's use of it (the slot owns it).
  static std::shared_ptr<DVAAdAppViewController> initWithAdView(DVAAdView* adView);
  explicit DVAAdAppViewController(DVAAdView* adView);
  // Clears the ad view's controller and delegate when they are still this one's.
  ~DVAAdAppViewController() override;

  // Null once dropped (or when the view is gone).
  DVAAdView* adView() const;
  const std::shared_ptr<DVAAdAppAdViewDelegate>& adViewDelegate() const { return adViewDelegate_; }
  uikit::Button& closeButton() { return closeButton_; }
  // Whether the creative draws its own close control (the close region stays clickable).
  bool useCustomClose() const { return useCustomClose_; }
  void setUseCustomClose(bool useCustomClose);
  // Whether ours is drawn: unless the creative draws its own, and always while a resized ad lies
  // partly outside its slot.
  bool drawsCloseControl() const;
  long customClosePosition() const { return customClosePosition_; }
  void setCustomClosePosition(long position);
  // Also draws the close control again when whether it is drawn changed with the resize.
  void coverageMayHaveChanged() override;
  bool viewHasAppeared() const { return viewHasAppeared_; }
  // The shared audio session unless another is set (null: back to the shared one). Not owned.
  avfoundation::AudioSession& audioSession() const;
  void setAudioSession(avfoundation::AudioSession* session) { audioSession_ = session; }
  // The category to put back when the screen is given up; set only when this controller changed it.
  const std::optional<std::string>& originalAudioSessionCategory() const { return originalAudioSessionCategory_; }

  // Loads into the ad view, or keeps the load for when the view is configured.
  void load(const std::string& url);
  void loadHTMLBaseURL(const std::string& html, const std::string& baseURL);
  void closeButtonPressed();
  // Escape closes the ad as its close button does.
  void escapePressed() override { closeButtonPressed(); }
  // Puts a category this controller changed back (an error there is ignored), then gives up the
  // screen.
  void relinquishScreenWithCompletion(std::function<void()> completion) override;

  bool isLoaded() override;
  bool shouldDismissOnApplicationEnteringForeground() override;
  void viewChangedToOrientation(long orientation) override;

  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewWillLayoutSubviews() override;

protected:
  // Called right after std::make_shared: the ad view learns its controller.
  void attachAdView();
  virtual void configureView();
  void updateCloseButtonVisibilityAndImage();
  void positionMRAIDCloseButton();
  void dropAdView();
  void applyAudioSessionCategoryRule();
  void restoreAudioSessionCategory();

private:
  DVAAdView* adView_ = nullptr;
  std::weak_ptr<const void> adViewAlive_;
  std::unique_ptr<DVAAdView> ownedAdView_;
  std::shared_ptr<DVAAdAppAdViewDelegate> adViewDelegate_;
  uikit::Button closeButton_;
  bool useCustomClose_ = false;
  // What the close control was last drawn as (nothing: not yet).
  std::optional<bool> closeControlDrawn_;
  long customClosePosition_ = 0;
  bool viewHasAppeared_ = false;
  std::optional<std::string> URLToLoad_;
  std::optional<std::string> HTMLToLoad_;
  std::string HTMLBaseURLToLoad_;
  avfoundation::AudioSession* audioSession_ = nullptr;
  std::optional<std::string> originalAudioSessionCategory_;
};

class DVAInterstitialViewController : public DVAAdAppViewController {
public:
  // Shows the slot's ad view; null for a null slot or a slot without an ad view.
  static std::shared_ptr<DVAInterstitialViewController> initWithSlot(const std::shared_ptr<DVARenderSlot>& slot);
  explicit DVAInterstitialViewController(DVAAdView* adView);

  // The slot's placement, captured at presentation.
  const void* placement() const { return placement_; }
  // True when the slot holds a valid ad.
  bool isLoaded() override;

  void presentFromViewControllerCompletion(uikit::ViewController* controller,
                                           std::function<void()> completion) override;
  void relinquishScreenWithCompletion(std::function<void()> completion) override;

protected:
  void finishAppearing() override;
  void finishDismissal() override;

private:
  const void* placement_ = nullptr;
};

class DVAExpandedAdAppViewController : public DVAAdAppViewController {
public:
  // Null for a null ad view.
  static std::shared_ptr<DVAExpandedAdAppViewController> initWithAdView(DVAAdView* adView);
  explicit DVAExpandedAdAppViewController(DVAAdView* adView);
  ~DVAExpandedAdAppViewController() override;

  bool isLoaded() override { return true; }
  void relinquishScreenWithCompletion(std::function<void()> completion) override;
  // The snapshot left where the banner was (null until configured).
  uikit::View* renderedBanner() const { return renderedBanner_.get(); }

protected:
  void configureView() override;

private:
  std::unique_ptr<uikit::View> renderedBanner_;
};

class DVASupplementalAdAppViewController : public DVAAdAppViewController {
public:
  // With a fresh ad view of its own.
  static std::shared_ptr<DVASupplementalAdAppViewController> init();
  DVASupplementalAdAppViewController();

  void viewDidAppear(bool animated) override;
  void viewDidDisappear(bool animated) override;

protected:
  void finishAppearing() override;
  void finishDismissal() override;
};

// The ad-view delegate of a full-screen ad: timings of the landing page, the click ping on link
// navigations, and the full-screen ad's messages.
class DVAAdAppAdViewDelegate : public DVAAdViewDelegate {
public:
  explicit DVAAdAppAdViewDelegate(const std::shared_ptr<DVAAdAppViewController>& controller);
  // Lowers the MRAID interceptor's counter when a load of its view still holds it up (a load
  // that was cancelled, or never ended).
  ~DVAAdAppAdViewDelegate() override;
  std::shared_ptr<DVAAdAppViewController> webAppViewController() const { return webAppViewController_.lock(); }

  bool adViewShouldStartLoadWithRequestNavigationType(DVAAdView& adView, const webkit::URLRequest& request,
                                                      webkit::NavigationType type) override;
  void adViewDidStartLoad(DVAAdView& adView) override;
  void adViewDidFinishLoad(DVAAdView& adView) override;
  void adViewDidFailLoadWithError(DVAAdView& adView, const webkit::NavigationError& error) override;

private:
  // Raises the counter for the page under way, once however often a load starts; lowers it once.
  void holdMRAIDInterceptor(bool hold);
  void closeWithoutItsPage(DVAAdView& adView, const webkit::NavigationError& error);

  std::weak_ptr<DVAAdAppViewController> webAppViewController_;
  bool holdsMRAIDInterceptor_ = false;
};

// "customClose" ("custom_close") and "setInterstitialProperties" ("transparentBackground").
class DVAAdAppVMSGHandler : public DVAVMSGHandler {
public:
  const ActionTable* actionBlockDictionary() const override;
  // Held while the ad view has no controller.
  bool shouldBufferNotification(const DVANotification& notification, DVAAdView* adView) override;

  void customClose(DVAAdView* adView, const Parameters& parameters);
  void setInterstitialProperties(DVAAdView* adView, const Parameters& parameters);
};

}  // namespace brimvale::ads
