#pragma once
// The messages any creative may send: "httpTrack" (a tracking ping), "log", "touch", "vibrate",
// "canOpenURLs" (answered with the event "openableURLs") and "close".
#include <cstdint>
#include <functional>
#include <string>

#include "ads/render/DVAVMSGHandler.h"

namespace brimvale::ads {

// Receives the creative's touch reports (x, y, duration in milliseconds; -1 when not given).
using DVATouchRecorder = std::function<void(std::int32_t x, std::int32_t y, std::int32_t duration)>;

// A controller that shows an ad over the whole screen and can give the screen back.
class DVAScreenRelinquishing {
public:
  virtual ~DVAScreenRelinquishing() = default;
  virtual void relinquishScreenWithCompletion(std::function<void()> completion) = 0;
};

class DVADefaultVMSGHandler : public DVAVMSGHandler {
public:
  // Process-wide; none by default. Main thread.
  static void setTouchRecorder(DVATouchRecorder recorder);
  // Hands a touch to that recorder; the ad views' own touches come here too. Main thread.
  static void recordTouch(std::int32_t x, std::int32_t y, std::int32_t duration);

  // The value as an integer when it reads as one (text that is no number reads as 0), else the
  // default when the key is absent.
  static long long integerForKeyFromDictionaryWithDefaultValue(const std::string& key, const Parameters& parameters,
                                                               long long fallback);

  const ActionTable* actionBlockDictionary() const override;

  void adViewDidReceiveHttpTrackNotification(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveLogNotification(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveTouchNotification(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveVibrateNotification(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveCanOpenURLsNotification(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveCloseNotification(DVAAdView* adView, const Parameters& parameters);
};

}  // namespace brimvale::ads
