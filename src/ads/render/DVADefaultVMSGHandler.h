#pragma once
// The messages any creative may send: "httpTrack" (a tracking ping), "log", "touch", "vibrate",
// "canOpenURLs" (answered with the event "openableURLs") and "close".
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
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
  // A creative's "log" lines reach the console cut to this many bytes, and at most this many per
  // ad (a new ad in the view starts again, the page's own address changes do not); then one line
  // says that further ones are dropped.
  static constexpr std::size_t kMaximumLogLineBytes = 500;
  static constexpr int kMaximumLogLinesPerAd = 50;
  // The console line of a creative's log text: cut to kMaximumLogLineBytes at a character
  // boundary, "..." marking the cut.
  static std::string logLineForText(const std::string& text);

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

private:
  // The ad whose log lines are being counted: its view and the view's load of it.
  std::weak_ptr<const void> loggingView_;
  std::uint64_t loggingAd_ = 0;
  int logLines_ = 0;
};

}  // namespace brimvale::ads
