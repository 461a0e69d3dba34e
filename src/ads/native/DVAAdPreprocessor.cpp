/*
 * Runs one native ad response through a web page and gives the result to a single callback. The
 * response text is checked and stored, a slot loads the page, and two notifications from the
 * slot's view drive the rest: the first sends the text to the page, the second brings back the
 * configuration. Timers, slot failures and page answers all end in
 * callAndClearCompletionHandlerWithAdConfigurationSlotError(), where the first to arrive wins.
 * completionHandler_ doubles as the state: while it is set, a job is still waiting.
 */
#include "ads/native/DVAAdPreprocessor.h"

#include "ads/core/DVAJSON.h"
#include "ads/model/DVARequest.h"
#include "ads/native/DVANativeAd.h"
#include "ads/render/DVAAdView.h"
#include "dispatch/Dispatch.h"

namespace brimvale::ads {

namespace {

DVAError timeOutError() {
  return dva_errorWithCode(2, std::string("Timed out waiting for ") + kDVAJSLoadedNotification + " or " +
                                  kDVANativeAdPreProcessNotification + " VMSGs.");
}

}  // namespace

std::shared_ptr<DVAAdPreprocessor> DVAAdPreprocessor::initWithAdUnitID(const std::string& adUnitID,
                                                                       DVASlotEnvironment environment) {
  // The environment is copied here and moved into the slot on the next line; makeTimer() needs the
  // copy.
  auto preprocessor = std::shared_ptr<DVAAdPreprocessor>(new DVAAdPreprocessor(environment));
  preprocessor->slot_ = DVASlot::make({}, std::move(environment));
  preprocessor->slot_->setAdLoadDelegate(preprocessor);
  preprocessor->slot_->setAdUnitID(adUnitID);
  // The page's clicks and what they open belong to the native ad.
  preprocessor->slot_->setAdTraceFormat("native");
  auto& center = foundation::NotificationCenter::defaultCenter();
  std::weak_ptr<DVAAdPreprocessor> weak = preprocessor;
  // Passed as the sender to listen to. Several preprocessors can be at work at once, and each must
  // hear only its own page.
  const void* adView = preprocessor->slot_->adView();
  preprocessor->observers_.push_back(center.addObserver(
      kDVAJSLoadedNotification,
      [weak](const foundation::Notification&) {
        if (auto self = weak.lock()) self->handleJavaScriptLoadedNotification();
      },
      adView));
  preprocessor->observers_.push_back(center.addObserver(
      kDVANativeAdPreProcessNotification,
      [weak](const foundation::Notification& notification) {
        if (auto self = weak.lock()) self->handlePreprocessorNotification(notification);
      },
      adView));
  return preprocessor;
}

DVAAdPreprocessor::~DVAAdPreprocessor() {
  auto& center = foundation::NotificationCenter::defaultCenter();
  // The center is shared and outlives this object, so the observers have to be taken out by hand.
  for (auto token : observers_) center.removeObserver(token);
}

std::string DVAAdPreprocessor::environmentJSONString() {
  return dva_JSONStringPretty(foundation::Dictionary{{"sdk_version", kDVANativeAdsSDKVersion}}, true).value_or("{}");
}

// Both timers come from here and end the job with the same time-out error. The preprocessor owns
// its timers, so they refer back to it weakly to avoid a cycle.
std::unique_ptr<DVASlotTimer> DVAAdPreprocessor::makeTimer(double seconds) {
  std::weak_ptr<DVAAdPreprocessor> weak = weak_from_this();
  auto fire = [weak] {
    if (auto self = weak.lock()) self->callAndClearCompletionHandlerWithAdConfigurationSlotError(std::nullopt, nullptr, timeOutError());
  };
  return environment_.timerMaker ? environment_.timerMaker(seconds, fire) : DVAMakeMainLoopSlotTimer(seconds, fire);
}

// Serves one response per object: askedPage_ is not reset, so a second job would never be sent to
// the page.
void DVAAdPreprocessor::preprocessNativeAdJSONCompletionHandler(const std::string& nativeAdJSON, Completion completion) {
  DVAError parseError;
  // The text is later placed in a script as a bare expression, so only text that parses as JSON
  // may be stored.
  if (!dva_decodedJSONObject(nativeAdJSON, &parseError)) {
    if (completion) dispatch::main().async([completion, parseError] { completion(std::nullopt, nullptr, parseError); });
    return;
  }
  nativeAdJSON_ = nativeAdJSON;
  // Set before the slot starts loading, since the handlers for the page's events do nothing
  // without it.
  completionHandler_ = std::move(completion);
  // The page may never load or never answer: the whole job has a deadline of its own.
  deadlineTimer_ = makeTimer(deadlineSeconds_);
  DVARequest request;
  request.registerAdNetworkExtras(
      std::make_shared<DVAExtras>(foundation::Dictionary{{"_requestUrl", DVANativeAd::supportHTMLURL()}}));
  slot_->loadRequest(&request);
}

void DVAAdPreprocessor::handleJavaScriptLoadedNotification() {
  // The page is asked once: a page that says it has loaded again and again gets no more work.
  if (askedPage_ || !completionHandler_ || !slot_->adView()) return;
  askedPage_ = true;
  // The text goes in unquoted, as an object literal: {"a":1} becomes preProcessJsonVmsg({"a":1},
  // ...).
  slot_->adView()->evaluateJavaScript("deviri.vaza.nativeAds.preProcessJsonVmsg(" + nativeAdJSON_ + ", " +
                                      environmentJSONString() + ")");
}

// "success" must be a string that decodes to a dictionary. A missing key, broken JSON or an array
// such as "[1]" is answered as an invalid response.
void DVAAdPreprocessor::handlePreprocessorNotification(const foundation::Notification& notification) {
  std::optional<foundation::Dictionary> configuration;
  if (const auto* success = dva_objectForKeyIfIsKindOf<std::string>(notification.userInfo, "success")) {
    if (auto value = dva_decodedJSONObject(*success)) {
      if (const auto* dictionary = value->get<foundation::Dictionary>()) configuration = *dictionary;
    }
  }
  if (configuration) {
    callAndClearCompletionHandlerWithAdConfigurationSlotError(configuration, slot_, std::nullopt);
  } else {
    callAndClearCompletionHandlerWithAdConfigurationSlotError(
        std::nullopt, nullptr, DVARequestError::errorWithCode(kDVAErrorReceivedInvalidResponse).error());
  }
}

void DVAAdPreprocessor::slotFinishedLoadingAdContent(DVASlot&) {
  // Runs beside the overall deadline, which isn't extended. With the default times, a page loaded
  // after 2 seconds must answer by 7, and one loaded after 28 is still cut off at 30. No timer
  // starts if the page has already answered.
  if (completionHandler_) pageAnswerTimer_ = makeTimer(pageAnswerSeconds_);
}

void DVAAdPreprocessor::slotDidFailToLoadAdContentWithError(DVASlot&, const DVARequestError& error) {
  callAndClearCompletionHandlerWithAdConfigurationSlotError(std::nullopt, nullptr, error.error());
}

void DVAAdPreprocessor::callAndClearCompletionHandlerWithAdConfigurationSlotError(
    const std::optional<foundation::Dictionary>& configuration, const std::shared_ptr<DVASlot>& slot,
    const std::optional<DVAError>& error) {
  // Answered at most once: later timers, messages and slot failures find nothing to call.
  Completion completion = std::move(completionHandler_);
  // A moved-from std::function may still hold something, so it is emptied explicitly.
  completionHandler_ = nullptr;
  if (pageAnswerTimer_) pageAnswerTimer_->invalidate();
  if (deadlineTimer_) deadlineTimer_->invalidate();
  if (!completion) return;
  // On success the slot passes to the native ad, and its later load events no longer concern this
  // object.
  if (slot) slot->setAdLoadDelegate({});
  // Stop a page that is still loading once nobody waits for it.
  if (!slot && slot_) slot_->cancelLoad();
  auto self = shared_from_this();
  // Holding self keeps the preprocessor alive until the callback has run, even if its owner lets
  // go of it first.
  dispatch::main().async([self, completion, configuration, slot, error] { completion(configuration, slot, error); });
}

}  // namespace brimvale::ads
