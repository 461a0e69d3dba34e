/*
 * Turns the application's life-cycle notifications into session begin and end events, and passes
 * profile sign-in and sign-off on as events too. beginWithAppKey stores the key and policy,
 * subscribes, then asks the main thread to open the first session. From there sessionStatus_
 * steers the flow: 0 before the first session, 1 while one runs, 2 after the application resigns
 * or quits. An ending without a background task drains the dispatcher and writes the caches
 * directly instead of sending an event.
 */
#include "analytics/engine/BeaconSession.h"

#include "analytics/device/BKANUtil.h"
#include "analytics/engine/BeaconClient.h"
#include "analytics/engine/BeaconCrash.h"
#include "analytics/log/BKLog.h"

namespace brimvale::analytics {

using foundation::Value;

// Only the address of the static matters; its value is not read. Every call gives the same
// pointer, so poster and observer can compare it.
const void* beaconGotAppkeySender() {
  static const char identity = 0;
  return &identity;
}

BeaconSession::BeaconSession(BeaconClient& client) : client_(client) { lastLaunchTime_ = client.now(); }

BeaconSession::~BeaconSession() {
  // The callbacks capture this, so they must be unregistered before the object is gone.
  for (auto token : observers_) foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

void BeaconSession::beginWithAppKey(const std::string& appKey, std::uint32_t reportPolicy,
                                    const std::string& channelId) {
  auto& app = client_.app;
  bklog::log("analytics sdk version " + BKANUtil::sdkVersionString() + " , app version " + app.appVersion());
  if (BKANUtil::isEmptyString(appKey)) {
    bklog::always(
        "BKLOG: appkey can not be found or not valid. Beacon methods must be called after [Beacon "
        "beginWithAppKey...]!");
    return;
  }
  auto& config = client_.config;
  auto stored = config.stringWithKey("appkey");
  if (stored && *stored != appKey) bklog::always("WARNING: Appkey is different from the past.");
  config.setConfigure(Value(appKey), "appkey");
  config.setConfigure(Value(std::int64_t{reportPolicy}), "bkcReportPolicy");
  app.setAppid(appKey);
  // Written only when absent, so later starts keep the first recorded time.
  if (!config.configureWithKey("bkSeparatedTime")) config.setConfigure(Value(client_.now()), "bkSeparatedTime");
  // Posted after the key is stored and handed to the application object, so a receiver that reads
  // either one finds the new key.
  foundation::NotificationCenter::defaultCenter().post(kBeaconGotAppkeyNotification, beaconGotAppkeySender());
  if (!channelId.empty()) app.setChannel(channelId);

  // The exchange lets one caller through even if several start at once. A second start still
  // updates the key and policy above but adds no second set of observers, which would double each
  // session event.
  if (!observerRegistered_.exchange(true)) {
    auto& center = foundation::NotificationCenter::defaultCenter();
    // The application's own state only: a page's message of the same name is not it.
    const void* application = foundation::applicationSender();
    observers_.push_back(center.addObserver(
        kBeaconDidBecomeActiveNotification, [this](const foundation::Notification&) { appActivate(); }, application));
    observers_.push_back(center.addObserver(
        kBeaconWillResignActiveNotification, [this](const foundation::Notification&) { appInactivate(false); },
        application));
    observers_.push_back(center.addObserver(
        kBeaconWillTerminateNotification, [this](const foundation::Notification&) { appInactivate(true); }, application));
    app.setCrashReportEnabled(app.crashReportEnabled());
  }
  // ensureSessionLaunch checks the status when it runs, so if an activation notification has
  // already opened the session, this opens no second one.
  client_.onMain([this] { ensureSessionLaunch(); });
}

void BeaconSession::ensureSessionLaunch() {
  if (sessionStatus_ == 0) appActivate();
}

void BeaconSession::appActivate() {
  appInBackGround_ = false;
  if (sessionStatus_ == 1) bklog::log("WARNING app has already activate.");
  beginSessionTime();
  client_.dispatch.sendEvent(nullptr, Value(), BKEventType::SessionBegin);
}

void BeaconSession::beginSessionTime() {
  // The test must come before the status changes. The first session keeps the id the client
  // already holds; each later one gets a fresh id.
  if (sessionStatus_ != 0) client_.internal.setSessionID(client_.newSessionId());
  sessionStatus_ = 1;
  lastLaunchTime_ = client_.now();
  client_.internal.sessionBegan(lastLaunchTime_);
}

double BeaconSession::endSessionTime() {
  double length = client_.now() - lastLaunchTime_;
  // Exactly 7200 stays as it is, while 7201 is reported as 3600.
  if (length > 7200) length = 3600;
  return length;
}

void BeaconSession::appInactivate(bool terminating) {
  // Whatever was recorded before the application quits joins the running session.
  if (terminating) client_.dispatch.drain();
  // Quitting an application that has already resigned ends no second session.
  bool sessionEnded = sessionStatus_ == 2;
  appInBackGround_ = true;
  // Set after sessionEnded was read above; the other way round, every ending would look like a
  // repeat and stopSession would not run.
  sessionStatus_ = 2;
  if (terminating) appBeKilling_ = true;
  double length = endSessionTime();
  // With a background task the ending can go through the dispatcher as an ordinary event. After a
  // crash, while quitting, or with background tasks off, the work below is done before returning.
  if (!appCrashed_ && !appBeKilling_ && client_.app.backgroundTaskEnabled()) {
    client_.app.activeBackgroundTask();
    client_.dispatch.sendEvent(nullptr, Value(length), BKEventType::SessionEnd);
    return;
  }
  // Everything recorded so far joins the caches before they are written, including records
  // parked while the application was in the background.
  client_.dispatch.drain();
  client_.internal.loadCacheFromTempContainer();
  if (!sessionEnded) client_.internal.stopSession(length);
  client_.internal.saveAndCleanCache();
}

void BeaconSession::signInPUID(const std::optional<std::string>& puid, const std::optional<std::string>& provider) {
  if (BKANUtil::isEmptyString(puid)) {
    bklog::log("ERROR, invalid puid.");
    return;
  }
  // The limit counts bytes, not characters, so a PUID in multi-byte text reaches 64 sooner. 64
  // bytes pass, 65 are refused.
  if (puid->size() > 64) {
    bklog::log("ERROR, puid's max length is 64 byte.");
    return;
  }
  std::string p = provider.value_or("");
  if (p.size() > 32) {
    bklog::log("ERROR, provider's max length is 32 byte.");
    return;
  }
  client_.dispatch.sendEvent(nullptr,
                             Value(foundation::Dictionary{{"BKProfileProvider", Value(p)}, {"BKProfilePUID", Value(*puid)}}),
                             BKEventType::ProfileSignIn);
}

void BeaconSession::profileSignInPUID(const std::optional<std::string>& puid) { signInPUID(puid, std::string("_adhoc")); }

void BeaconSession::profileSignInPUIDWithProvider(const std::optional<std::string>& puid,
                                                  const std::optional<std::string>& provider) {
  // A missing and an empty provider both fall back to the same marker that profileSignInPUID uses.
  signInPUID(puid, BKANUtil::isEmptyString(provider) ? std::string("_adhoc") : *provider);
}

void BeaconSession::profileSignOff() { client_.dispatch.sendEvent(nullptr, Value(), BKEventType::ProfileSignOff); }

std::string BeaconSession::description() const {
  return "<BeaconSession:   observerRegistered=" + std::to_string(observerRegistered_ ? 1 : 0) +
         ", sessionStatus=" + std::to_string(sessionStatus_) + ">";
}

}  // namespace brimvale::analytics
