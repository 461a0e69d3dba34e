#pragma once
// The creative's click messages: "click" (track a click URL), "open" (an action chosen by its
// "a" parameter: in_app_store, in_app_purchase, browser, video, webapp, expand, call, app; any
// other or none is app) and "fetchAppStore" (preload a product sheet). Each goes to the opener of
// the same ad view delegate. Main thread.
#include <memory>
#include <optional>
#include <string>

#include "ads/render/DVAOpener.h"
#include "ads/render/DVAVMSGHandler.h"

namespace brimvale::ads {

class DVAOpenerVMSGHandler : public DVAVMSGHandler {
public:
  explicit DVAOpenerVMSGHandler(std::shared_ptr<DVAOpener> opener);

  const std::shared_ptr<DVAOpener>& opener() const { return opener_; }
  const ActionTable* actionBlockDictionary() const override;
  // The "open" actions by "a".
  static const ActionTable& subActionBlockDictionary();

  // "u" when it is a URL.
  static std::optional<std::string> URLFromParams(const Parameters& parameters);
  // "o": absent 30 (all), "p" 6 (portraits), "l" 24 (landscapes), "c" the current one's pair,
  // anything else 30.
  static unsigned orientationFromParams(const Parameters& parameters);
  // "custom_close" is "1".
  static bool shouldUseCustomClose(const Parameters& parameters);
  // A purchase may ask for 1 to 10 of a product.
  static bool inAppPurchaseQuantityIsValid(long quantity);

  void click(DVAAdView* adView, const Parameters& parameters);
  void open(DVAAdView* adView, const Parameters& parameters);
  void fetchAppStore(DVAAdView* adView, const Parameters& parameters);

private:
  void openInAppStore(DVAAdView* adView, const Parameters& parameters);
  void openInAppPurchase(DVAAdView* adView, const Parameters& parameters);
  void openBrowser(DVAAdView* adView, const Parameters& parameters);
  void openWebApp(DVAAdView* adView, const Parameters& parameters);
  void expand(DVAAdView* adView, const Parameters& parameters);
  void openApp(DVAAdView* adView, const Parameters& parameters);
  std::string gestureClickURL(const std::string& url) const;

  std::shared_ptr<DVAOpener> opener_;
};

}  // namespace brimvale::ads
