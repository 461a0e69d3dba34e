/*
 * Drives the reporting client's configuration updates and house-ad lookups, supplying
 * OnlineConfigClient with request data and with hooks that handle its replies. An update passes
 * the throttle, then either queues the update-time check or stays pending until the
 * application-key notification arrives. When a configuration has been parsed, shouldGetAdURL_
 * decides whether a house-ad request follows: updateOnlineConfig() clears that flag and
 * fetchAdURLFromServer() sets it. mutex_ guards the flag and adURL_, and is held only briefly
 * because the steps of a fetch lock it again themselves.
 */
#include "analytics/online/BeaconOnlineConfig.h"

#include "analytics/device/BKANUtil.h"
#include "analytics/engine/BeaconNotifications.h"
#include "analytics/log/BKLog.h"
#include "analytics/online/OCUtil.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"

namespace brimvale::analytics::online {

using foundation::Dictionary;
using foundation::Value;

namespace {

// Guards both the stored Reporting and the creation of the shared instance, so a setter cannot
// change the Reporting while the constructor's copy is being made.
std::mutex sharedMutex;
BeaconOnlineConfig::Reporting& sharedReporting() {
  static BeaconOnlineConfig::Reporting reporting;
  return reporting;
}

// Returns null when the key is absent. The pointer refers into `dictionary`, so it must not
// outlive it.
const Value* find(const Dictionary& dictionary, const char* key) {
  auto it = dictionary.find(key);
  return it == dictionary.end() ? nullptr : &it->second;
}

}  // namespace

BeaconOnlineConfig::BeaconOnlineConfig(const Options& options, Reporting reporting)
    : OnlineConfigClient(options),
      reporting_(std::move(reporting)),
      houseAdService_(options.houseAdURL ? ServiceURL::validate(*options.houseAdURL)
                                         : ServiceURL::configured(kHouseAdURLInfoKey, kHouseAdURLEnv)),
      houseAdLimits_(options.limits) {
  // The queue has to exist before the observer is registered below, since a notification can lead
  // straight to reporting_.otherQueue->async().
  if (!reporting_.otherQueue) {
    ownQueue_ = std::make_unique<dispatch::SerialQueue>("BeaconOnlineConfig.otherQueue");
    reporting_.otherQueue = ownQueue_.get();
  }
  observer_ = foundation::NotificationCenter::defaultCenter().addObserver(
      kGotAppkeyNotification, [this](const foundation::Notification&) { gotAppkey(); }, beaconGotAppkeySender());
}

BeaconOnlineConfig::~BeaconOnlineConfig() {
  // Observing stops first so that no notification starts an update during teardown. Only then is
  // the owned queue shut down, because its jobs capture `this`; a borrowed queue is left to its
  // owner.
  foundation::NotificationCenter::defaultCenter().removeObserver(observer_);
  if (ownQueue_) ownQueue_->shutdown();
}

// Has an effect only before the first sharedInstance() call: the instance keeps the copy it was
// built with.
void BeaconOnlineConfig::setSharedReporting(Reporting reporting) {
  std::lock_guard lock(sharedMutex);
  sharedReporting() = std::move(reporting);
}

BeaconOnlineConfig& BeaconOnlineConfig::sharedInstance() {
  std::lock_guard lock(sharedMutex);
  // Lives for the process, like the reporting client that uses it.
  static BeaconOnlineConfig* instance = new BeaconOnlineConfig(Options{}, sharedReporting());
  return *instance;
}

std::optional<std::string> BeaconOnlineConfig::appid() const {
  // A supplied callback is the sole source: when it returns nullopt, the stored key is not tried.
  if (reporting_.appid) return reporting_.appid();
  auto stored = defaults().string("appkey");
  if (!stored || stored->empty()) return std::nullopt;
  return stored;
}

std::string BeaconOnlineConfig::channel() const {
  return reporting_.channel ? reporting_.channel() : "App Store";
}

std::string BeaconOnlineConfig::appVersion() const {
  return reporting_.appVersion ? reporting_.appVersion() : BKANUtil::appVersionString();
}

std::int64_t BeaconOnlineConfig::adRequest() const {
  auto stored = defaults().object(kAdRequestKey);
  // Nothing stored counts as 1, so ads are requested by default. A stored value that does not read
  // as an integer counts as 0, which turns them off in prepareFetchAdURL().
  return stored ? OCUtil::int64Value(*stored).value_or(0) : 1;
}

bool BeaconOnlineConfig::shouldGetAdURL() const {
  std::lock_guard lock(mutex_);
  return shouldGetAdURL_;
}

std::optional<std::string> BeaconOnlineConfig::adURL() const {
  std::lock_guard lock(mutex_);
  return adURL_;
}

void BeaconOnlineConfig::updateOnlineConfig() {
  if (isThrottled()) {
    // A throttled call still notifies, so listeners get their signal without any request being
    // made.
    postOnlineParamsDidLoadNotification();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // A plain update does not want an ad address; this undoes the request left by an earlier
    // fetchAdURLFromServer().
    shouldGetAdURL_ = false;
  }
  if (appid()) {
    reporting_.otherQueue->async([this] { checkOnlineUpdateTime(); });
  } else {
    pending_ = true;  // set, not flipped: a second deferral must not cancel the first
  }
}

void BeaconOnlineConfig::gotAppkey() {
  // Testing and clearing in one atomic step lets only one of several notifications run the update.
  // Clearing beforehand also lets updateOnlineConfig() set the flag again if there is still no
  // key.
  if (pending_.exchange(false)) updateOnlineConfig();
}

Dictionary BeaconOnlineConfig::updateTimeData() const {
  return {{"appkey", appid().value_or("")}, {"app_version", appVersion()}};
}

Dictionary BeaconOnlineConfig::configureData() const {
  Dictionary data{
      {"device_id", BKANUtil::sharedUDIDString()},
      {"package", BKANUtil::appPackageNameString()},
      {"sdk_version", BKANUtil::sdkVersionString()},
      {"appkey", appid().value_or("")},
      {"sdk_type", BKANUtil::sdkTypeString()},
      {"type", "online_config"},
      {"ad_request", adRequest()},
      {"channel", channel()},
      {"time", BKANUtil::timeString()},
      {"app_version", appVersion()},
  };
  // These two are sent only once something has been stored for them; otherwise the key is left out
  // instead of being sent empty.
  if (auto stored = defaults().object(kReportPolicyKey)) data.emplace(kReportPolicyKey, *stored);
  if (auto stored = defaults().object(kLastConfigTimeKey)) data.emplace(kLastConfigTimeKey, *stored);
  return data;
}

void BeaconOnlineConfig::log(std::string_view text) const { bklog::log(text); }

void BeaconOnlineConfig::printError(std::string_view text) const { bklog::log(text); }

std::string BeaconOnlineConfig::jsonText(const Dictionary& data) const {
  return BKANUtil::JSONFragment(Value(data)).value_or("");
}

std::string BeaconOnlineConfig::configureBodyText(const std::string& json) const {
  return BKANUtil::urlEncode(json);
}

void BeaconOnlineConfig::didAcceptUpdateTimeReply(const Dictionary& reply) {
  // The integer conversion serves only as a check; the value is stored in the form it arrived in.
  if (const Value* interval = find(reply, kIntervalKey); interval && OCUtil::int64Value(*interval)) {
    defaults().set(kIntervalKey, *interval);
  }
}

// Each setting is handled on its own: one that is missing or not an integer leaves its stored
// value untouched and does not stop the others.
void BeaconOnlineConfig::saveExtras(const Dictionary& reply) {
  if (const Value* policy = find(reply, "report_policy")) {
    if (auto number = OCUtil::int64Value(*policy)) {
      std::int64_t verified;
      if (reporting_.verifyReportPolicy) {
        verified = reporting_.verifyReportPolicy(*number);
      } else {
        // For example, 6 is stored as 6, while 4 is stored as 1.
        verified = (*number == 1 || *number == 6 || *number == 8) ? *number : 1;
      }
      defaults().set(kReportPolicyKey, verified);
    }
  }
  bool intervalChanged = false;
  if (const Value* interval = find(reply, "report_interval")) {
    if (auto number = OCUtil::int64Value(*interval)) {
      // The reply's "report_interval" is stored under a different key, "beacon_report_interval",
      // and as a double.
      defaults().set(kReportIntervalKey, static_cast<double>(*number));
      intervalChanged = true;
    }
  }
  if (const Value* ad = find(reply, kAdRequestKey)) {
    if (auto number = OCUtil::int64Value(*ad)) defaults().set(kAdRequestKey, *number);
  }
  // Called after all the settings are stored, so the callback can read the new interval. It runs
  // for any valid interval received, even one equal to the previous value.
  if (intervalChanged && reporting_.reportIntervalDidChange) reporting_.reportIntervalDidChange();
}

void BeaconOnlineConfig::didParseConfigData() {
  // shouldGetAdURL() takes and releases mutex_ itself, so the lock below must come after it: the
  // mutex is not recursive.
  if (!shouldGetAdURL()) {
    std::lock_guard lock(mutex_);
    adURL_ = "";
    return;
  }
  prepareFetchAdURL();
}

std::string BeaconOnlineConfig::fetchAdURLFromServer() {
  {
    // The scope ends the lock before fetchOnlineConfig(), whose hooks lock mutex_ again on this
    // same thread.
    std::lock_guard lock(mutex_);
    shouldGetAdURL_ = true;
  }
  if (!appid()) {
    foundation::log::line("BKLOG: 请在 [Beacon beginWithAppKey:] 之后调用 [Beacon getAdURL]");
    return "";
  }
  fetchOnlineConfig();
  return adURL().value_or("");
}

void BeaconOnlineConfig::prepareFetchAdURL() {
  if (adRequest() < 1) {
    std::lock_guard lock(mutex_);
    adURL_ = "";
    return;
  }
  fetchAdURL();
}

void BeaconOnlineConfig::fetchAdURL() {
  std::optional<std::string> body;
  std::string error;
  if (houseAdService_.usable()) {
    body = requestAdData(houseAdService_.base + kHouseAdPath, error);
  } else {
    bklog::log("house ads are not fetched: " + houseAdService_.error);
  }
  if (body) {
    parseADData(*body);
    return;
  }
  std::lock_guard lock(mutex_);
  // Reached when the service is unusable or no reply came; clearing the address keeps one from an
  // earlier fetch from being returned as current.
  adURL_ = "";
}

// The flag is a parameter so that adURLWithFlag() can send its caller's value while adConfigData()
// sends the stored one.
Dictionary BeaconOnlineConfig::adRequestParams(std::int64_t adRequest) const {
  Dictionary data{
      {"appkey", appid().value_or("")},
      {"device_id", BKANUtil::sharedUDIDString()},
      {"mc", BKANUtil::deviceMacAddressString()},
      {"os_version", BKANUtil::osVersionString()},
      {"sdk_type", BKANUtil::sdkTypeString()},
      {"sdk_version", BKANUtil::sdkVersionString()},
      {"channel", channel()},
      {"ad_request", adRequest},
      {"protocol_version", "1"},
  };
  // "aid" is left out altogether when there is no identifier.
  if (std::string aid = BKANUtil::idfa(); !aid.empty()) data.emplace("aid", aid);
  return data;
}

Dictionary BeaconOnlineConfig::adConfigData() const { return adRequestParams(adRequest()); }

std::optional<std::string> BeaconOnlineConfig::requestAdData(const std::string& url, std::string& error) const {
  std::string json = jsonText(adConfigData());
  bklog::log("(Request  AdService) content=" + json);
  std::string body = "content=" + BKANUtil::urlEncode(json);
  network::HttpResponse reply = post(url, body, {{"Content-Type", "application/x-www-form-urlencoded"}}, houseAdLimits_);
  if (reply.error) {
    error = reply.error->message;
    return std::nullopt;
  }
  // The explicit move avoids copying the body, since a member of a local is not moved implicitly
  // on return.
  return std::move(reply.body);
}

std::string BeaconOnlineConfig::adURLFromReply(std::string_view body) const {
  auto parsed = OCUtil::JSONValue(body);
  bklog::log("(Response AdService) " + (parsed ? foundation::describe(*parsed) : std::string("(null)")));
  const Dictionary* reply = parsed ? parsed->get<Dictionary>() : nullptr;
  if (!reply) return "";
  const Value* status = find(*reply, "status");
  const Value* count = find(*reply, "count");
  const Value* urls = find(*reply, "ad_urls");
  auto statusNumber = status ? OCUtil::int64Value(*status) : std::nullopt;
  auto countNumber = count ? OCUtil::int64Value(*count) : std::nullopt;
  const auto* list = urls ? urls->get<foundation::Array>() : nullptr;
  // An empty optional compares unequal to 0, so a missing or non-numeric status is rejected too.
  // With status 0, count 2 and ad_urls ["a", "b"] the result is "a"; with the same count and an
  // empty list it is "".
  if (statusNumber != 0 || !countNumber || *countNumber < 1 || !list || list->empty()) return "";
  const auto* first = list->front().get<std::string>();
  return first ? *first : "";
}

void BeaconOnlineConfig::parseADData(std::string_view body) {
  // Parsing and logging happen before the lock is taken, so readers of adURL() wait only for the
  // assignment.
  std::string url = adURLFromReply(body);
  std::lock_guard lock(mutex_);
  adURL_ = std::move(url);
}

// Independent of the configuration fetch: it returns the address directly and leaves adURL_,
// shouldGetAdURL_ and the stored "ad_request" unchanged. A flag of 0 returns "" without any
// request.
std::string BeaconOnlineConfig::adURLWithFlag(std::int64_t flag) const {
  if (flag < 1 || !houseAdService_.usable()) return "";
  std::string json = jsonText(adRequestParams(flag));
  bklog::log("(Request  AdService) content=" + json);
  network::HttpResponse reply = post(houseAdService_.base + kHouseAdPath, "content=" + BKANUtil::urlEncode(json),
                                     {{"Content-Type", "application/x-www-form-urlencoded"}}, houseAdLimits_);
  if (reply.error || OCUtil::isEmptyString(std::optional<std::string>(reply.body))) return "";
  return adURLFromReply(reply.body);
}

}  // namespace brimvale::analytics::online
