/*
 * Turns static calls into calls on the parts of one BeaconClient, which client() picks: the one a
 * test installed, or else the shared one. Online parameters take a second route through
 * onlineConfig(), whose callbacks read the key, channel and version back from the reporting
 * client. Arguments largely pass through unchanged, but a few calls drop empty or out-of-range
 * input, clamp it or fill in defaults before forwarding. Session activation and the wrapper
 * settings go through the client's onMain instead of being called directly.
 */
#include "analytics/Beacon.h"

#include <algorithm>
#include <atomic>

#include "analytics/BeaconFacade.h"
#include "analytics/device/BKANUtil.h"
#include "analytics/device/BeaconLocation.h"
#include "analytics/engine/BeaconClient.h"
#include "analytics/log/BKLog.h"
#include "analytics/online/BeaconOnlineConfig.h"
#include "dispatch/Dispatch.h"

namespace brimvale::analytics {

// The callbacks hold the client by reference and ask it each time they run, so a key or version
// set after this call is still seen. The client must therefore outlive the returned object and
// every copy of it.
online::BeaconOnlineConfig::Reporting beaconOnlineReporting(BeaconClient& c, dispatch::Queue* queue) {
  online::BeaconOnlineConfig::Reporting reporting;
  reporting.appid = [&c] { return c.app.appid(); };
  reporting.channel = [&c] { return c.app.channel(); };
  reporting.appVersion = [&c] { return c.app.appVersion(); };
  reporting.verifyReportPolicy = [&c](std::int64_t policy) { return c.app.verifyReportPolicy(policy); };
  reporting.reportIntervalDidChange = [&c] { c.app.setLogSendInterval(c.app.minReportInterval()); };
  reporting.otherQueue = queue;
  return reporting;
}

namespace {
// Null selects the process-wide object. The two pointers are stored one after the other, so
// switching the pair is not a single atomic step.
std::atomic<BeaconClient*> testClient{nullptr};
std::atomic<online::BeaconOnlineConfig*> testOnlineConfig{nullptr};

BeaconClient& client() {
  if (BeaconClient* own = testClient.load()) return *own;
  return BeaconClient::shared();
}

// The online-parameter client of the process-wide reporting client, made on first use; its
// requests run on a queue of the reporting client's for such work.
online::BeaconOnlineConfig& onlineConfig() {
  // Checked before the one-time setup, so a test with its own online client creates neither the
  // shared reporting nor its queue.
  if (online::BeaconOnlineConfig* own = testOnlineConfig.load()) return *own;
  // The reporting must be in place before sharedInstance() is first used here; call_once also
  // makes concurrent first callers wait until that is done.
  static std::once_flag once;
  std::call_once(once, [] {
    // The queue lives for the process, like the client.
    online::BeaconOnlineConfig::setSharedReporting(
        beaconOnlineReporting(BeaconClient::shared(), new dispatch::SerialQueue("com.brimvale.beacon.other")));
  });
  return online::BeaconOnlineConfig::sharedInstance();
}
}  // namespace

void setBeaconFacadeForTesting(BeaconClient* client, online::BeaconOnlineConfig* onlineConfig) {
  testClient = client;
  testOnlineConfig = onlineConfig;
}

void Beacon::beginWithAppKey(const std::string& appKey) { beginWithAppKeyReportPolicyChannelId(appKey, 1, ""); }

void Beacon::beginWithAppKeyReportPolicyChannelId(const std::string& appKey, std::uint32_t reportPolicy,
                                                  const std::string& channelId) {
  client().session.beginWithAppKey(appKey, reportPolicy, channelId);
}

std::optional<std::string> Beacon::appKey() { return client().app.appid(); }
void Beacon::startSession() {
  // The client is picked now, on the calling thread, and the queued work keeps that choice even if
  // a test switches clients before it runs.
  auto& c = client();
  c.onMain([&c] { c.session.appActivate(); });
}

void Beacon::setAppVersion(const std::string& version) {
  // An empty version is ignored, leaving whatever the client already uses.
  if (version.empty()) return;
  client().app.setAppVersion(version);
}
void Beacon::setCrashReportEnabled(bool on) { client().app.setCrashReportEnabled(on); }
void Beacon::setLogEnabled(bool on) { client().app.setLogEnabled(on); }
void Beacon::setBackgroundTaskEnabled(bool on) { client().app.setBackgroundTaskEnabled(on); }
void Beacon::setEncryptEnabled(bool on) { client().app.setEncryptEnabled(on); }

void Beacon::setLogSendInterval(double seconds) { client().app.updateLogSendInterval(seconds); }

// Larger values are cut, not refused: 600 stays 600, while 3600 becomes 1800.
void Beacon::setLatency(std::uint32_t seconds) { client().job.setLatency_sdk(std::min<std::uint32_t>(seconds, 1800)); }

void Beacon::logPageViewSeconds(const Text& page, std::int32_t seconds) { client().event.logPageViewSeconds(page, seconds); }
void Beacon::beginLogPageView(const Text& page) { client().event.beginLogPageView(page); }
void Beacon::endLogPageView(const Text& page) { client().event.endLogPageView(page); }

// The last two arguments of eventJob are the count and the duration in milliseconds. A plain event
// is 1 and 0; the Acc variants replace the count and the Durations variants replace the duration.
void Beacon::event(const Text& eventId) { client().event.eventJob(eventId, std::nullopt, 1, 0); }
void Beacon::eventLabel(const Text& eventId, const Text& label) { client().event.eventJob(eventId, label, 1, 0); }
void Beacon::eventAcc(const Text& eventId, std::int32_t acc) { client().event.eventJob(eventId, std::nullopt, acc, 0); }
void Beacon::eventLabelAcc(const Text& eventId, const Text& label, std::int32_t acc) {
  client().event.eventJob(eventId, label, acc, 0);
}
void Beacon::eventDurations(const Text& eventId, std::int32_t milliseconds) {
  client().event.eventJob(eventId, std::nullopt, 1, milliseconds);
}
void Beacon::eventLabelDurations(const Text& eventId, const Text& label, std::int32_t milliseconds) {
  // Accepts 1 ms up to one millisecond short of two hours (7,200,000 ms); anything else is dropped
  // without a message. Zero is refused too, since eventLabel() passes 0 for an event that has no
  // duration.
  if (milliseconds < 1 || milliseconds > 7199999) return;
  client().event.eventJob(eventId, label, 1, milliseconds);
}
void Beacon::beginEvent(const Text& eventId) { client().event.beginEventLabel(eventId, std::nullopt); }
void Beacon::endEvent(const Text& eventId) { client().event.endEventLabel(eventId, std::nullopt); }
void Beacon::beginEventLabel(const Text& eventId, const Text& label) { client().event.beginEventLabel(eventId, label); }
void Beacon::endEventLabel(const Text& eventId, const Text& label) { client().event.endEventLabel(eventId, label); }

void Beacon::eventAttributes(const Text& eventId, const Attributes& attributes) {
  client().event.eventAttributesDurations(eventId, attributes, 0);
}
void Beacon::eventAttributesDurations(const Text& eventId, const Attributes& attributes, std::int32_t milliseconds) {
  // Same bounds as eventLabelDurations(); an event without a duration goes through
  // eventAttributes(), which passes 0.
  if (milliseconds < 1 || milliseconds > 7199999) return;
  client().event.eventAttributesDurations(eventId, attributes, milliseconds);
}
void Beacon::eventAttributesCounter(const Text& eventId, const Attributes& attributes, std::int32_t counter) {
  // Works on a copy, so the caller's dictionary stays unchanged, and missing attributes become an
  // empty dictionary that can still carry the counter. The counter travels as text under "__ct__",
  // so 3 is stored as "3", and it replaces an entry the caller had under that key.
  foundation::Dictionary copy = attributes.value_or(foundation::Dictionary{});
  copy["__ct__"] = foundation::Value(std::to_string(counter));
  client().event.eventAttributesDurations(eventId, copy, 0);
}
void Beacon::beginEventPrimarykeyAttributes(const Text& eventId, const Text& primaryKey, const Attributes& attributes) {
  client().event.beginEventPrimarykeyAttributes(eventId, primaryKey, attributes);
}
void Beacon::endEventPrimarykey(const Text& eventId, const Text& primaryKey) {
  client().event.endEventPrimarykey(eventId, primaryKey);
}

void Beacon::setLatitudeLongitude(double latitude, double longitude) {
  BeaconLocation::sharedInstance().setLatitudeLongitude(latitude, longitude);
}
bool Beacon::isJailbroken() { return BKANUtil::isDeviceJailBreak(); }

void Beacon::setWrapperType(const Text& type) {
  // This return also has to cover a missing value, because the text is dereferenced below.
  if (BKANUtil::isEmptyString(type)) return;
  auto& c = client();
  // The text is copied into the closure because the work may run after the caller's argument is
  // gone.
  c.onMain([&c, t = *type] { c.internal.setWrapperType(t); });
}
void Beacon::setWrapperVersion(const Text& version) {
  if (BKANUtil::isEmptyString(version)) return;
  auto& c = client();
  c.onMain([&c, v = *version] { c.internal.setWrapperVersion(v); });
}
void Beacon::setWrapperTypeWrapperVersion(const Text& type, const Text& version) {
  // Each half is checked and queued on its own, so a missing version does not stop the type from
  // being set.
  setWrapperType(type);
  setWrapperVersion(version);
}

void Beacon::profileSignInWithPUID(const Text& puid) { client().session.profileSignInPUID(puid); }
void Beacon::profileSignInWithPUIDProvider(const Text& puid, const Text& provider) {
  client().session.profileSignInPUIDWithProvider(puid, provider);
}
void Beacon::profileSignOff() { client().session.profileSignOff(); }

void Beacon::updateOnlineConfig() { onlineConfig().updateOnlineConfig(); }
std::optional<std::string> Beacon::paramForKey(const std::string& key) { return onlineConfig().onlineConfigWithKey(key); }
std::optional<foundation::Dictionary> Beacon::paramForKey() { return onlineConfig().onlineConfig(); }

std::optional<std::string> Beacon::getAdURL() {
  // Kept so that existing callers still build; the message is printed on every call.
  bklog::always("BKLOG: ERROR getAdURL method already invalid, please remove it.");
  return std::nullopt;
}

}  // namespace brimvale::analytics
