/*
 * Handles the general messages an ad's page can send. actionBlockDictionary maps each message name
 * to a method, which reads its values from a map of strings. Touch reports and URL questions are
 * carried over to the main queue, and the answer about URLs returns to the page as an event. Log
 * lines are limited per ad by counters kept in the handler, while the touch recorder is shared by
 * the whole process.
 */
#include "ads/core/DVABounds.h"
#include "ads/render/DVADefaultVMSGHandler.h"

#include <limits>
#include <mutex>
#include <vector>

#include "ads/core/DVADevice.h"
#include "ads/core/DVALog.h"
#include "ads/model/DVAClickTrackerCollection.h"
#include "ads/render/DVAAdView.h"
#include "foundation/Text.h"

namespace brimvale::ads {
namespace {

// A function-local static is built on first use, so the recorder does not depend on the
// initialisation order of other globals.
DVATouchRecorder& touchRecorder() {
  static DVATouchRecorder recorder;
  return recorder;
}

std::optional<std::string> parameter(const DVAVMSGHandler::Parameters& parameters, const std::string& key) {
  auto it = parameters.find(key);
  if (it == parameters.end()) return std::nullopt;
  return it->second;
}

// A value beyond 32 bits keeps its low 32 bits and is not clamped: 4294967297, which is 2^32 + 1,
// becomes 1.
std::int32_t truncated(long long value) { return static_cast<std::int32_t>(value); }

}  // namespace

void DVADefaultVMSGHandler::setTouchRecorder(DVATouchRecorder recorder) { touchRecorder() = std::move(recorder); }

void DVADefaultVMSGHandler::recordTouch(std::int32_t x, std::int32_t y, std::int32_t duration) {
  // An empty recorder means the touch is dropped.
  if (const auto& recorder = touchRecorder()) recorder(x, y, duration);
}

long long DVADefaultVMSGHandler::integerForKeyFromDictionaryWithDefaultValue(const std::string& key,
                                                                             const Parameters& parameters,
                                                                             long long fallback) {
  auto value = parameter(parameters, key);
  return value ? foundation::text::integerValue(*value) : fallback;
}

const DVAVMSGHandler::ActionTable* DVADefaultVMSGHandler::actionBlockDictionary() const {
  // Built on the first call and shared by all handlers; the returned pointer stays valid until the
  // process exits.
  static const ActionTable table = makeActionTable<DVADefaultVMSGHandler>({
      {"httpTrack", &DVADefaultVMSGHandler::adViewDidReceiveHttpTrackNotification},
      {"log", &DVADefaultVMSGHandler::adViewDidReceiveLogNotification},
      {"touch", &DVADefaultVMSGHandler::adViewDidReceiveTouchNotification},
      {"vibrate", &DVADefaultVMSGHandler::adViewDidReceiveVibrateNotification},
      {"canOpenURLs", &DVADefaultVMSGHandler::adViewDidReceiveCanOpenURLsNotification},
      {"close", &DVADefaultVMSGHandler::adViewDidReceiveCloseNotification},
  });
  return &table;
}

void DVADefaultVMSGHandler::adViewDidReceiveHttpTrackNotification(DVAAdView* adView, const Parameters& parameters) {
  // A message without "u" is passed on as an empty optional, and without a view the token and page
  // are both 0.
  DVAClickTrackerCollection::sharedInstance().trackURLForPage(parameter(parameters, "u"),
                                                              adView ? adView->adToken() : 0, "httpTrack",
                                                              adView ? adView->guestPage() : 0);
}

std::string DVADefaultVMSGHandler::logLineForText(const std::string& text) {
  if (text.size() <= kMaximumLogLineBytes) return text;
  // If a three-byte character fills bytes 499 to 501, byte 500 is a continuation byte, so the cut
  // moves back to 499 and the whole character is left out. The dots come on top of the limit, so a
  // line can reach 503 bytes.
  std::size_t cut = kMaximumLogLineBytes;
  // Back to the start of a character: never half of one in the console.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

void DVADefaultVMSGHandler::adViewDidReceiveLogNotification(DVAAdView* adView, const Parameters& parameters) {
  auto text = parameter(parameters, "string");
  if (!text) return;
  // Each ad (a view, and the load that brought the ad into it) has its own allowance; the page
  // changing its own address (a fragment, the history API) is still the same ad.
  std::weak_ptr<const void> view = adView ? std::weak_ptr<const void>(adView->lifetime()) : std::weak_ptr<const void>();
  const std::uint64_t ad = adView ? adView->loadsBegun() : 0;
  // owner_before compares ownership, not addresses, so a new view placed where a destroyed one lay
  // is not taken for it. Two empty pointers compare equal, so messages without a view share one
  // allowance.
  const bool sameView = !view.owner_before(loggingView_) && !loggingView_.owner_before(view) &&
                        (adView == nullptr || !loggingView_.expired());
  if (!sameView || ad != loggingAd_) {
    loggingView_ = view;
    loggingAd_ = ad;
    logLines_ = 0;
  }
  // Messages 1 to 50 find the counter at 0 to 49 and are logged. Message 51 finds 50, posts the
  // notice and leaves 51; later ones return here, so the counter stops growing.
  if (logLines_ > kMaximumLogLinesPerAd) return;
  if (logLines_++ == kMaximumLogLinesPerAd) {
    DVALogger::sharedInstance().logPublicMessage("The ad logged more than " + std::to_string(kMaximumLogLinesPerAd) +
                                                 " lines; its further lines are dropped.");
    return;
  }
  DVALog(logLineForText(*text));
}

void DVADefaultVMSGHandler::adViewDidReceiveTouchNotification(DVAAdView* adView, const Parameters& parameters) {
  std::int32_t x = truncated(integerForKeyFromDictionaryWithDefaultValue("tx", parameters, -1));
  std::int32_t y = truncated(integerForKeyFromDictionaryWithDefaultValue("ty", parameters, -1));
  std::int32_t duration = truncated(integerForKeyFromDictionaryWithDefaultValue("td", parameters, -1));
  // The recorder belongs to the main thread, so the three numbers are copied into the closure.
  runOnMainQueue(adView, [x, y, duration](DVAAdView*) { recordTouch(x, y, duration); });
}

void DVADefaultVMSGHandler::adViewDidReceiveVibrateNotification(DVAAdView*, const Parameters&) {
  DVALog("The ad asked to vibrate; this device cannot vibrate.");
}

void DVADefaultVMSGHandler::adViewDidReceiveCanOpenURLsNotification(DVAAdView* adView, const Parameters& parameters) {
  std::vector<std::string> urls;
  if (auto list = parameter(parameters, "urls")) {
    std::size_t start = 0;
    // Empty pieces are kept: "a,,b" gives "a", an empty string and "b". Once DVAHasRoom refuses
    // another entry, the rest of the list is left out.
    while (DVAHasRoom("URLs in one openability question", urls.size(), kDVAMaximumListEntries)) {
      std::size_t comma = list->find(',', start);
      urls.push_back(list->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  runOnMainQueue(adView, [urls = std::move(urls)](DVAAdView* view) {
    foundation::Dictionary answer;
    // Answers are keyed by URL, so a URL asked twice appears once. Without a "urls" parameter the
    // list is empty, yet the event is still posted if there is a view.
    for (const auto& [url, openable] : DVADevice::sharedInstance().canOpenURLs(urls)) answer[url] = openable;
    if (view) view->postJSNotification("openableURLs", answer);
  });
}

void DVADefaultVMSGHandler::adViewDidReceiveCloseNotification(DVAAdView* adView, const Parameters&) {
  if (!adView) return;
  auto controller = adView->viewController();
  // A missing controller, or one that cannot give the screen back, makes the cast null and the
  // message is ignored. The local shared pointer keeps the controller alive during the call.
  if (auto* fullScreen = dynamic_cast<DVAScreenRelinquishing*>(controller.get())) {
    fullScreen->relinquishScreenWithCompletion(nullptr);
  }
}

}  // namespace brimvale::ads
