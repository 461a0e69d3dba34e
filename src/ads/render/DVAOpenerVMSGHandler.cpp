/*
 * Turns an ad page's messages, given as string parameters, into calls on one shared opener. A
 * top-level table names three messages; "open" looks its "a" parameter up in a second table and
 * runs the member found there. The static helpers turn raw parameters into a URL, an orientation
 * mask or a flag, and a missing or malformed value gives a default or ends the action quietly.
 * "click" alone bypasses the opener: it checks the ad view's press ledger and then pings a
 * tracker.
 */
#include "ads/render/DVAOpenerVMSGHandler.h"

#include "ads/core/DVADevice.h"
#include "ads/core/DVAOrientation.h"
#include "ads/model/DVAClickTrackerCollection.h"
#include "ads/render/DVAAdView.h"
#include "foundation/Text.h"
#include "foundation/Url.h"

namespace brimvale::ads {
namespace {

// An absent key gives nothing while a key with an empty value gives an empty string, so callers
// can tell the two apart.
std::optional<std::string> value(const DVAVMSGHandler::Parameters& parameters, const char* key) {
  auto it = parameters.find(key);
  if (it == parameters.end()) return std::nullopt;
  return it->second;
}

}  // namespace

DVAOpenerVMSGHandler::DVAOpenerVMSGHandler(std::shared_ptr<DVAOpener> opener) : opener_(std::move(opener)) {}

const DVAVMSGHandler::ActionTable* DVAOpenerVMSGHandler::actionBlockDictionary() const {
  // Built on the first call and kept for the life of the program, so the returned pointer stays
  // valid and every handler shares one table.
  static const ActionTable table = makeActionTable<DVAOpenerVMSGHandler>({
      {"click", &DVAOpenerVMSGHandler::click},
      {"open", &DVAOpenerVMSGHandler::open},
      {"fetchAppStore", &DVAOpenerVMSGHandler::fetchAppStore},
  });
  return &table;
}

const DVAVMSGHandler::ActionTable& DVAOpenerVMSGHandler::subActionBlockDictionary() {
  static const ActionTable table = makeActionTable<DVAOpenerVMSGHandler>({
      {"in_app_store", &DVAOpenerVMSGHandler::openInAppStore},
      {"in_app_purchase", &DVAOpenerVMSGHandler::openInAppPurchase},
      {"browser", &DVAOpenerVMSGHandler::openBrowser},
      {"video", &DVAOpenerVMSGHandler::openBrowser},
      {"webapp", &DVAOpenerVMSGHandler::openWebApp},
      {"expand", &DVAOpenerVMSGHandler::expand},
      {"call", &DVAOpenerVMSGHandler::openApp},
      {"app", &DVAOpenerVMSGHandler::openApp},
  });
  return table;
}

std::optional<std::string> DVAOpenerVMSGHandler::URLFromParams(const Parameters& parameters) {
  auto url = value(parameters, "u");
  // Parsing is only a test here: the string goes on exactly as the page sent it, not in a
  // normalized form.
  if (!url || !foundation::Url::parse(*url)) return std::nullopt;
  return url;
}

unsigned DVAOpenerVMSGHandler::orientationFromParams(const Parameters& parameters) {
  auto o = value(parameters, "o");
  if (!o) return DVAOpener::kOrientationMaskAll;
  if (auto mask = DVAOrientationMaskFromLetter(*o)) return static_cast<unsigned>(mask);
  // "c" is tried only after the letter lookup fails. A current orientation of 3 or 4 gives mask
  // 24; any other value, such as 1, gives 6.
  if (*o == "c") {
    long current = DVADevice::sharedInstance().statusBarOrientation();
    return current == 3 || current == 4 ? DVAOpener::kOrientationMaskLandscape : DVAOpener::kOrientationMaskPortrait;
  }
  return DVAOpener::kOrientationMaskAll;
}

bool DVAOpenerVMSGHandler::shouldUseCustomClose(const Parameters& parameters) {
  return value(parameters, "custom_close") == "1";
}

bool DVAOpenerVMSGHandler::inAppPurchaseQuantityIsValid(long quantity) { return quantity >= 1 && quantity <= 10; }

// Lets the slot swap in the URL its clicks open; once the slot is gone the URL is used unchanged.
std::string DVAOpenerVMSGHandler::gestureClickURL(const std::string& url) const {
  auto slot = opener_->slot();
  return slot ? slot->gestureClickURLWithURL(url) : url;
}

void DVAOpenerVMSGHandler::click(DVAAdView* adView, const Parameters& parameters) {
  auto url = URLFromParams(parameters);
  if (!url || !adView) return;
  // A click tracker counts a click with the ad host: only a press of the player's stands behind
  // one, and each tracker is pinged once for it.
  auto& ledger = adView->pressLedger();
  auto press = ledger.pressToCount();
  // The ledger is asked with the URL as the page sent it, before the slot rewrites it, and a false
  // answer ends the click without a ping.
  if (!press || !ledger.countTrackerPing(*press, *url)) return;
  DVAClickTrackerCollection::sharedInstance().trackURLForPage(gestureClickURL(*url),
                                                              adView->adToken(), "click",
                                                              adView->guestPage());
}

void DVAOpenerVMSGHandler::open(DVAAdView* adView, const Parameters& parameters) {
  const auto& actions = subActionBlockDictionary();
  auto action = value(parameters, "a");
  auto it = action ? actions.find(*action) : actions.end();
  // "app" is an entry of the table, so the iterator is valid from here on, whatever the page sent.
  if (it == actions.end()) it = actions.find("app");
  it->second(*this, adView, parameters);
}

void DVAOpenerVMSGHandler::fetchAppStore(DVAAdView*, const Parameters& parameters) {
  if (auto product = value(parameters, "product_id")) opener_->fetchInAppStoreForProductID(*product);
}

void DVAOpenerVMSGHandler::openInAppStore(DVAAdView*, const Parameters& parameters) {
  auto wait = value(parameters, "wait_for_fetch");
  // Waiting is the default: an absent "wait_for_fetch" or "true" waits, and any other value, even
  // "1", does not. A missing product or URL goes on as an empty string.
  opener_->openInAppStoreWithProductIDFallbackURLShouldWaitForFetch(
      value(parameters, "product_id").value_or(""), URLFromParams(parameters).value_or(""), !wait || *wait == "true");
}

void DVAOpenerVMSGHandler::openInAppPurchase(DVAAdView*, const Parameters& parameters) {
  auto product = value(parameters, "product_id");
  const long quantity = static_cast<long>(foundation::text::integerValue(value(parameters, "quantity").value_or("")));
  // A purchase without a product, or with a quantity such as 0 or 11, is dropped before the opener
  // hears of it.
  if (!product || !inAppPurchaseQuantityIsValid(quantity)) return;
  std::vector<std::string> reportURLs;
  std::string current;
  // The added space ends the last word, so "a b" is read as "a b " and yields both "a" and "b".
  // Runs of whitespace add no empty entries.
  for (char c : value(parameters, "report_urls").value_or("") + " ") {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!current.empty()) reportURLs.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  opener_->openInAppPurchaseQuantityReportingURLStringFormats(*product, quantity, reportURLs);
}

void DVAOpenerVMSGHandler::openBrowser(DVAAdView*, const Parameters& parameters) {
  // The page's URL goes to the browser as it is, without the slot's rewriting that openApp
  // applies.
  if (auto url = URLFromParams(parameters)) {
    opener_->openBrowserToURLSupportedOrientations(*url, orientationFromParams(parameters));
  }
}

void DVAOpenerVMSGHandler::openWebApp(DVAAdView*, const Parameters& parameters) {
  const unsigned mask = orientationFromParams(parameters);
  const bool customClose = shouldUseCustomClose(parameters);
  // A valid "u" wins over "html"; a malformed "u" counts as absent, so the HTML is then used. With
  // neither, nothing opens.
  if (auto url = URLFromParams(parameters)) {
    opener_->openWebAppSupportedOrientationsUsingCustomClose(*url, mask, customClose);
  } else if (auto html = value(parameters, "html")) {
    opener_->openWebAppWithHTMLSupportedOrientationsUsingCustomClose(*html, mask, customClose);
  }
}

void DVAOpenerVMSGHandler::expand(DVAAdView*, const Parameters& parameters) {
  opener_->expandToWebAppWithSupportedOrientationsUsingCustomClose(orientationFromParams(parameters),
                                                                   shouldUseCustomClose(parameters));
}

void DVAOpenerVMSGHandler::openApp(DVAAdView*, const Parameters& parameters) {
  // Serves both "call" and "app": the scheme of the URL, not the action's name, tells the opener
  // what to do.
  if (auto url = URLFromParams(parameters)) opener_->openApp(gestureClickURL(*url));
}

}  // namespace brimvale::ads
