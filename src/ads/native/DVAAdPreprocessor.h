#pragma once
// Turns a native ad response into the ad configuration the native ads read: it loads the ad
// host's native-ads page into a hidden slot, waits for the page's first "jsLoaded" (later ones are
// ignored), hands the response to the page's preprocessing function without waiting for it, and
// waits for "nativeAdPreProcess". The configuration and
// the slot (whose page then records the ad's clicks), or an error, go to one callback, exactly
// once, on the main queue.
//
// Every wait is bounded: the page must answer within a few seconds of loading, and the whole
// preprocessing must end within an overall deadline, whether or not the page ever loads.
//
// Main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/core/DVACategories.h"
#include "ads/request/DVASlot.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Value.h"

namespace brimvale::ads {

inline constexpr const char* kDVAJSLoadedNotification = "jsLoaded";
inline constexpr const char* kDVANativeAdPreProcessNotification = "nativeAdPreProcess";
// How long the page has to answer once it has loaded, and to do everything from the start.
inline constexpr double kDVAAdPreprocessorPageAnswerSeconds = 5;
inline constexpr double kDVAAdPreprocessorDeadlineSeconds = 30;

class DVAAdPreprocessor : public DVASlotAdLoadDelegate, public std::enable_shared_from_this<DVAAdPreprocessor> {
public:
  using Completion = std::function<void(const std::optional<foundation::Dictionary>& configuration,
                                        const std::shared_ptr<DVASlot>& slot, const std::optional<DVAError>& error)>;

  static std::shared_ptr<DVAAdPreprocessor> initWithAdUnitID(const std::string& adUnitID,
                                                             DVASlotEnvironment environment = {});
  ~DVAAdPreprocessor() override;
  DVAAdPreprocessor(const DVAAdPreprocessor&) = delete;
  DVAAdPreprocessor& operator=(const DVAAdPreprocessor&) = delete;

  // Text that is no JSON is answered at once with the parser's error and loads nothing.
  void preprocessNativeAdJSONCompletionHandler(const std::string& nativeAdJSON, Completion completion);
  // {"sdk_version": "3.2.0"}, pretty; "{}" when it cannot be written.
  static std::string environmentJSONString();

  const std::shared_ptr<DVASlot>& slot() const { return slot_; }
  // For tests and slow hosts; set before preprocessing.
  void setPageAnswerSeconds(double seconds) { pageAnswerSeconds_ = seconds; }
  void setDeadlineSeconds(double seconds) { deadlineSeconds_ = seconds; }

  void callAndClearCompletionHandlerWithAdConfigurationSlotError(const std::optional<foundation::Dictionary>& configuration,
                                                                 const std::shared_ptr<DVASlot>& slot,
                                                                 const std::optional<DVAError>& error);

  // ---- DVASlotAdLoadDelegate ----
  void slotFinishedLoadingAdContent(DVASlot& slot) override;
  void slotDidFailToLoadAdContentWithError(DVASlot& slot, const DVARequestError& error) override;

  void handleJavaScriptLoadedNotification();
  void handlePreprocessorNotification(const foundation::Notification& notification);

private:
  explicit DVAAdPreprocessor(DVASlotEnvironment environment) : environment_(std::move(environment)) {}
  std::unique_ptr<DVASlotTimer> makeTimer(double seconds);

  DVASlotEnvironment environment_;
  std::shared_ptr<DVASlot> slot_;
  Completion completionHandler_;
  std::string nativeAdJSON_;
  bool askedPage_ = false;  // the page's first "jsLoaded" has been answered
  std::vector<foundation::ObserverToken> observers_;
  double pageAnswerSeconds_ = kDVAAdPreprocessorPageAnswerSeconds;
  double deadlineSeconds_ = kDVAAdPreprocessorDeadlineSeconds;
  std::unique_ptr<DVASlotTimer> pageAnswerTimer_;
  std::unique_ptr<DVASlotTimer> deadlineTimer_;
};

}  // namespace brimvale::ads
