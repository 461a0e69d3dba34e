// Report assembly: one log entry from the engine's containers.
#include "analytics/engine/BeaconThrift.h"

#include <cmath>

#include "analytics/device/BKANUtil.h"
#include "analytics/engine/BeaconClient.h"
#include "analytics/envelope/BKANDeflated.h"
#include "analytics/log/BKLog.h"
#include "analytics/model/BKTSerialization.h"

namespace brimvale::analytics {

using foundation::Value;

// Fills the parts of the report that are read once: application, device, and locale or network
// facts. toData later refreshes the rest on the same root_. The key, channel and wrapper details
// are taken as they are now, so a value set afterwards does not reach this object through this
// code.
BeaconThrift::BeaconThrift(BeaconClient& client) : client_(client) {
  const auto& facts = client.facts();
  auto device = std::make_shared<BKTDeviceInfo>();
  device->setDevice_id(facts.deviceId);
  device->setMac_address(facts.macAddress);
  device->setModel(facts.model);
  device->setOs(facts.os);
  device->setOs_version(facts.osVersion);
  device->setIs_jailbroken(facts.jailbroken);
  auto resolution = std::make_shared<BKTResolution>();
  resolution->setHeight(facts.resolutionHeight);
  resolution->setWidth(facts.resolutionWidth);
  device->setResolution(resolution);

  auto app = std::make_shared<BKTAppInfo>();
  app->setKey(client.app.appid().value_or(""));
  app->setVersion(client.app.appVersion());
  app->setPackage_name(facts.packageName);
  app->setSdk_type(1);
  app->setSdk_version(BKANUtil::sdkVersionString());
  app->setChannel(client.app.channel());
  if (!client.internal.wrapperType.empty()) app->setWrapper_type(client.internal.wrapperType);
  if (!client.internal.wrapperVersion.empty()) app->setWrapper_version(client.internal.wrapperVersion);
  app->setVertical_type(1);

  auto misc = std::make_shared<BKTMiscInfo>();
  misc->setTime_zone(facts.timezone);
  misc->setLanguage(facts.language);
  misc->setCountry(facts.country);
  misc->setCarrier(facts.carrier);
  misc->setDisplay_name(facts.displayName);
  std::string access = client.env().access();
  misc->setAccess_type(access == "WiFi" ? 2 : access == "CellNetwork" ? 1
                                                                      : 0);

  // root_ must exist before the two build calls below, as both attach their results to it.
  root_ = std::make_shared<BKTUsageLogEntry>();
  root_->setApp_info(app);
  root_->setDevice_info(device);
  root_->setMisc_info(misc);
  buildActivateMsg();
  buildIdLedger();
  sessions_ = makeList<BKTSession>();
  instantMessages_ = makeList<BKTInstantMsg>();
}

void BeaconThrift::buildActivateMsg() {
  // The stored flag means the activation has been dealt with, so no further activation message is
  // built.
  if (client_.config.configureWithKey("bkActivateMsg")) return;
  activateMsg_ = std::make_shared<BKTActivateMsg>();
  activateMsg_->setTs(truncatedInt64(client_.now(), 1000));
  root_->setActivate_msg(activateMsg_);
}

// Ends the activation message: its timestamp is stored as the flag that buildActivateMsg checks,
// and the message leaves root_ so later reports do not repeat it. A flag already stored keeps its
// earlier time.
void BeaconThrift::setActivateMsgFlag() {
  std::lock_guard lock(mutex_);
  if (!root_->activate_msg()) return;
  if (!client_.config.configureWithKey("bkActivateMsg"))
    client_.config.setConfigure(Value(root_->activate_msg()->ts()), "bkActivateMsg");
  root_->unsetActivate_msg();
}

void BeaconThrift::buildClientStats() {
  auto stats = std::make_shared<BKTClientStats>();
  auto& config = client_.config;
  // A counter missing from the config stays unset in the report rather than being sent as 0.
  if (auto v = config.integerWithKey("bkSuccessfulRequests")) stats->setSuccessful_requests(static_cast<I32>(*v));
  if (auto v = config.integerWithKey("bkFailedRequests")) stats->setFailed_requests(static_cast<I32>(*v));
  if (auto v = config.integerWithKey("bkLastRequestSpentMS")) stats->setLast_request_spent_ms(static_cast<I32>(*v));
  root_->setClient_stats(stats);
}

// The brake level decides what is reported and what is discarded. Level 0 sends everything. Every
// other level drops the instant messages from the client's containers, not just from this report:
// level 1 keeps the sessions, level 2 replaces them with a dummy one, and level 3 removes them.
void BeaconThrift::buildSessionsAndInstantMessages() {
  auto& internal = client_.internal;
  std::uint32_t brake = client_.job.brake();
  if (brake == 0) {
    buildInstantMessages();
    buildSessions();
    return;
  }
  internal.removeInstanceMsgs();
  instantMessages_->clear();
  if (brake == 2) {
    internal.removeSessions();
    internal.buildDummySession();
  } else if (brake == 3) {
    internal.removeSessions();
  }
  buildSessions();
}

void BeaconThrift::buildSessions() {
  sessions_->clear();
  for (const auto& record : client_.internal.terminates) {
    auto session = std::make_shared<BKTSession>();
    session->setId(record->session_id);
    session->setEnd_time(truncatedInt64(record->ts, 1000));
    // A record's ts marks the end of its session, so the start is derived by going back over the
    // duration: an end at 1000 with a duration of 60 starts at 940, before scaling.
    session->setStart_time(truncatedInt64(record->ts - record->duration, 1000));
    session->setDuration(truncatedInt64(record->duration, 1000));
    if (!record->pageViews.empty()) {
      auto pages = makeList<BKTPage>();
      for (const auto& [name, seconds] : record->pageViews) {
        auto page = std::make_shared<BKTPage>();
        page->setPage_name(name);
        page->setDuration(truncatedInt64(static_cast<double>(seconds), 1000));
        pages->push_back(page);
      }
      session->setPages(pages);
    }
    if (record->hasGPSInfo()) {
      auto location = std::make_shared<BKTLocation>();
      location->setLat(record->latitude);
      location->setLng(record->longitude);
      location->setTs(record->gps_time);
      session->setLocations(makeList<BKTLocation>(location));
    }
    sessions_->push_back(session);
  }
  root_->setSessions(sessions_);
}

namespace {

// Finds the message that collects the events of one session, or appends a new one. If several
// messages carry the id, the last wins. Records without a session id compare equal and so share
// one message.
std::shared_ptr<BKTInstantMsg> messageFor(BKTList<BKTInstantMsg>& messages, const std::optional<std::string>& id,
                                          bool game) {
  std::shared_ptr<BKTInstantMsg> found;
  for (const auto& m : *messages)
    if (m->id() == id) found = m;
  if (!found) {
    found = std::make_shared<BKTInstantMsg>();
    found->setId(id);
    found->setEvents(makeList<BKTEvent>());
    if (game) found->setGame_events(makeList<BKTEvent>());
    messages->push_back(found);
  }
  // A message found here may have been created for an error, with no event list yet. Without these
  // two checks the callers would push into a list that does not exist.
  if (!found->events()) found->setEvents(makeList<BKTEvent>());
  if (game && !found->game_events()) found->setGame_events(makeList<BKTEvent>());
  return found;
}

// A text or a whole number: one of the two fields; anything else (including NaN or an
// infinite number, which has no integer value) leaves both unset.
std::shared_ptr<BKTPropertyValue> propertyValue(const Value& value) {
  auto property = std::make_shared<BKTPropertyValue>();
  if (auto s = value.get<std::string>())
    property->setString_value(*s);
  else if (auto i = value.get<std::int64_t>())
    property->setLong_value(*i);
  else if (auto d = value.get<double>(); d && std::isfinite(*d))
    property->setLong_value(truncatedInt64(*d));
  else if (auto b = value.get<bool>())
    property->setLong_value(*b ? 1 : 0);
  return property;
}

}  // namespace

// Rebuilds the list from scratch in three passes: plain events, errors, then key-value events.
// Plain events are grouped by session, while each error gets a message of its own. Because the
// errors come before the third pass, a key-value event whose session had an error joins the last
// of that session's error messages.
void BeaconThrift::buildInstantMessages() {
  instantMessages_->clear();
  auto& internal = client_.internal;
  for (const auto& record : internal.events) {
    auto message = messageFor(instantMessages_, record->session_id, false);
    auto event = std::make_shared<BKTEvent>();
    event->setName(record->event_id);
    auto properties = makeMap<BKTPropertyValue>();
    auto value = std::make_shared<BKTPropertyValue>();
    // The label is stored as a property under the event's own name: event "tap" with label "home"
    // becomes the pair tap = home. A missing label is sent as an empty text.
    value->setString_value(record->label.value_or(""));
    (*properties)[record->event_id.value_or("")] = value;
    event->setProperties(properties);
    event->setDuration(record->du);
    event->setAcc(static_cast<I32>(record->acc));
    event->setTs(truncatedInt64(record->ts, 1000));
    message->events()->push_back(event);
  }
  for (const auto& record : internal.errors) {
    auto message = std::make_shared<BKTInstantMsg>();
    message->setId(record->session_id);
    auto error = std::make_shared<BKTError>();
    error->setTs(truncatedInt64(record->ts, 1000));
    error->setContext(record->context);
    message->setErrors(makeList<BKTError>(error));
    instantMessages_->push_back(message);
  }
  for (const auto& record : internal.kve) {
    // Every type other than "kve" is filed as a game event.
    bool game = record->type != "kve";
    auto message = messageFor(instantMessages_, record->session_id, game);
    auto event = std::make_shared<BKTEvent>();
    event->setName(record->id);
    auto properties = makeMap<BKTPropertyValue>();
    // A value of an unsupported type still keeps its key in the map, with neither field set.
    for (const auto& [key, value] : record->values) (*properties)[key] = propertyValue(value);
    event->setProperties(properties);
    event->setDuration(record->du);
    event->setTs(truncatedInt64(record->ts, 1000));
    (game ? message->game_events() : message->events())->push_back(event);
  }
  root_->setInstant_msgs(instantMessages_);
}

void BeaconThrift::buildControlPolicy() {
  auto& job = client_.job;
  // The policy is reported only with the brake at 0 and a latency that is either disguised or at
  // least 1. root_ is reused between reports, so the unset is needed to remove a policy left by an
  // earlier one.
  if (job.brake() != 0 || (!job.bDisguisedLatency() && job.latency() < 1)) {
    root_->unsetControl_policy();
    return;
  }
  auto latent = std::make_shared<BKTLatent>();
  latent->setLatency(job.latency());
  double elapsed = job.elapsedTimeFromPost();
  // A zero or negative elapsed time, such as after the clock was set back, is sent as 0.
  latent->setInterval(elapsed > 0 ? truncatedInt64(elapsed, 1000) : 0);
  auto policy = std::make_shared<BKTControlPolicy>();
  policy->setLatent(latent);
  root_->setControl_policy(policy);
}

void BeaconThrift::buildActiveUser() {
  auto puid = client_.config.stringWithKey("BKProfilePUID");
  // Without a stored PUID the user must be cleared explicitly, or the one from the previous report
  // would be sent again.
  if (!puid) {
    root_->unsetActive_user();
    return;
  }
  auto user = std::make_shared<BKTActiveUser>();
  user->setProvider(client_.config.stringWithKey("BKProfileProvider"));
  user->setPuid(*puid);
  root_->setActive_user(user);
}

// Refreshes the changing parts of root_ and serializes it, holding the lock so that stamp, ledger
// and activation updates cannot interleave. This is not a pure read: a raised brake or an
// oversized result removes cached records from the client.
std::optional<std::string> BeaconThrift::toData() {
  std::lock_guard lock(mutex_);
  buildClientStats();
  buildSessionsAndInstantMessages();
  buildStamp();
  buildControlPolicy();
  auto groups = client_.config.configureWithKey("bkExperimentGroupInfo");
  auto groupDict = groups ? groups->get<foundation::Dictionary>() : nullptr;
  if (groupDict && !groupDict->empty() && !client_.app.isIntegratedTestModel()) {
    auto map = std::make_shared<std::map<std::string, std::int64_t>>();
    for (const auto& [name, number] : *groupDict) {
      // Entries that are neither whole numbers nor doubles are left out of the map.
      if (auto i = number.get<std::int64_t>())
        (*map)[name] = *i;
      else if (auto d = number.get<double>())
        (*map)[name] = truncatedInt64(*d);
    }
    root_->setGroup_info(map);
  } else {
    root_->unsetGroup_info();
  }
  buildActiveUser();
  std::string bytes;
  try {
    bytes = serialize(*root_);
  } catch (const std::exception& e) {
    // A report that could not be written whole is not sent part-written.
    bklog::exceptionOccurred(e.what());
    return std::nullopt;
  }
  // At 4 MiB or more the cached records are deleted as well; if they were kept, the next attempt
  // would gather the same data and fail again.
  if (bytes.size() >= 4194304) {
    client_.internal.removeCacheData();
    return std::nullopt;
  }
  // Records the size before compression, not the size of what entityData returns.
  length_ = static_cast<std::uint32_t>(bytes.size());
  return bytes;
}

// Produces the compressed form of the report. When assembly or compression fails it returns
// nothing, and a compression failure leaves the cached records in place for another attempt.
std::optional<std::vector<std::uint8_t>> BeaconThrift::entityData() {
  auto bytes = toData();
  if (!bytes) return std::nullopt;
  auto deflated = BKANDeflated::deflatedData(*bytes);
  if (!deflated) return std::nullopt;
  // The division drops the remainder, so the limit is 205 * 1024 = 209920 bytes: 209919 still
  // passes, 209920 does not. Reaching it discards the cached records, as in toData.
  if (deflated->size() / 1024 >= 205) {
    client_.internal.removeCacheData();
    return std::nullopt;
  }
  return deflated;
}

}  // namespace brimvale::analytics
