// The event engine: routing by event type, the containers, timed events, page views,
// profiles, the event limit and the record cache file.
#include "analytics/engine/BeaconInternal.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "analytics/device/BKANUtil.h"
#include "analytics/device/BeaconLocation.h"
#include "analytics/engine/BeaconClient.h"
#include "analytics/engine/BeaconCrash.h"
#include "analytics/log/BKLog.h"
#include "crypto/Crypto.h"
#include "dispatch/Dispatch.h"
#include "foundation/Paths.h"
#include "foundation/Lookup.h"
#include "foundation/Text.h"

namespace brimvale::analytics {

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

BeaconInternal::BeaconInternal(BeaconClient& client) : client_(client) { setSessionID(client.newSessionId()); }

void BeaconInternal::setSessionID(std::string id) {
  sessionID_ = std::move(id);
  if (client_.env().crashHandlers) BeaconCrash::noteSession(sessionID_);
}

void BeaconInternal::workEvent(BKDispatchEvent& event) {
  const BKEventType type = event.eEventType;
  auto& session = client_.session;
  switch (type) {
    case BKEventType::SessionBegin:
      if (client_.env().crashHandlers) BeaconCrash::refreshImages();
      loadCacheFromTempContainer();
      loadCache();
      if (!session.appInBackGround()) client_.job.preparePerformJob(0);
      bklog::log("session begin:" + sessionID_);
      break;
    case BKEventType::SessionEnd: {
      double length = 0;
      if (auto d = event.object.get<double>()) length = *d;
      else if (auto i = event.object.get<std::int64_t>()) length = static_cast<double>(*i);
      stopSession(length);
      if (client_.app.reportPolicy() == 8 && client_.app.backgroundTaskEnabled()) client_.job.preparePerformJob(1);
      saveAndCleanCache();
      bklog::log("session end:" + sessionID_);
      break;
    }
    case BKEventType::Event:
    case BKEventType::KeyValue:
      if (!event.record) break;
      if (checkEventLimit()) {
        setEventSessionID(*event.record);
        addEvent(event.record, arrayWithEventType(type));
      }
      break;
    case BKEventType::Error:
      // Errors are not counted toward the event limit and are never refused by it.
      if (!event.record) break;
      setEventSessionID(*event.record);
      addEvent(event.record, arrayWithEventType(BKEventType::Error));
      break;
    case BKEventType::EventBegin:
    case BKEventType::EventEnd:
      if (auto record = std::dynamic_pointer_cast<BKANEvent>(event.record)) {
        setEventSessionID(*record);
        type == BKEventType::EventBegin ? eventBegin(record) : eventEnd(record);
      }
      break;
    case BKEventType::KeyValueBegin:
    case BKEventType::KeyValueEnd:
      if (auto record = std::dynamic_pointer_cast<BKANKve>(event.record)) {
        setEventSessionID(*record);
        type == BKEventType::KeyValueBegin ? kveBegin(record) : kveEnd(record);
      }
      break;
    case BKEventType::PageDuration:
      if (auto pair = event.object.get<Array>(); pair && pair->size() == 2) {
        auto name = (*pair)[0].get<std::string>();
        auto seconds = (*pair)[1].get<std::int64_t>();
        if (name && seconds) {
          pageItems.emplace_back(*name, *seconds);
          journal().appendPage(*name, *seconds, client_.now());
          bklog::log("pageDuration:" + foundation::describe(event.object));
        }
      }
      break;
    case BKEventType::PageBegin:
      if (auto name = event.object.get<std::string>()) {
        double now = client_.now();
        pageItemsHash[*name] = now;
        bklog::log("pageBegin=" + *name + ", beginTime:" + foundation::describe(Value(now)));
      }
      break;
    case BKEventType::PageEnd:
      pageEnd(event.object.get<std::string>() ? *event.object.get<std::string>() : std::string());
      break;
    case BKEventType::ProfileSignIn: {
      auto dict = event.object.get<Dictionary>();
      if (!dict) break;
      std::string provider = foundation::lookupString(*dict, "BKProfileProvider");
      std::string puid = foundation::lookupString(*dict, "BKProfilePUID");
      auto& config = client_.config;
      if (config.stringWithKey("BKProfileProvider") == provider && config.stringWithKey("BKProfilePUID") == puid) break;
      if (session.sessionStatus() != 0) splitSession();
      config.setConfigure(Value(provider), "BKProfileProvider");
      config.setConfigure(Value(puid), "BKProfilePUID");
      break;
    }
    case BKEventType::ProfileSignOff: {
      auto& config = client_.config;
      if (!config.configureWithKey("BKProfilePUID")) break;
      if (session.sessionStatus() != 0) splitSession();
      config.removeConfigureWithKey("BKProfileProvider");
      config.removeConfigureWithKey("BKProfilePUID");
      break;
    }
    default:
      bklog::log("WARNING: unkown event type");
  }
}

void BeaconInternal::splitSession() {
  stopSession(client_.session.endSessionTime());
  client_.job.generateEnvelopeFile();
  client_.session.beginSessionTime();
}

BeaconInternal::Container BeaconInternal::arrayWithEventType(BKEventType type) const {
  auto& session = client_.session;
  if (!session.appInBackGround() && session.sessionStatus() != 0) {
    switch (type) {
      case BKEventType::SessionEnd: return Container::Terminates;
      case BKEventType::Event: return Container::Events;
      case BKEventType::Error: return Container::Errors;
      case BKEventType::KeyValue: return Container::Kve;
      default: return Container::None;
    }
  }
  return Container::Tmp;
}

void BeaconInternal::addEvent(const BKANRecord& record, Container container) {
  if (!record || container == Container::None) return;
  switch (container) {
    case Container::Terminates:
      if (auto r = std::dynamic_pointer_cast<BKANTerminate>(record)) terminates.push_back(r);
      else return;
      break;
    case Container::Events:
      if (auto r = std::dynamic_pointer_cast<BKANEvent>(record)) events.push_back(r);
      else return;
      break;
    case Container::Errors:
      if (auto r = std::dynamic_pointer_cast<BKANError>(record)) errors.push_back(r);
      else return;
      break;
    case Container::Kve:
      if (auto r = std::dynamic_pointer_cast<BKANKve>(record)) kve.push_back(r);
      else return;
      break;
    case Container::Tmp:
      tmpContainer.push_back(record);
      break;
    case Container::None:
      return;
  }
  journalAppend(*record, container == Container::Tmp);
  record->outputBKLog();
  if (!client_.session.appInBackGround()) client_.job.preparePerformJob(1);
}

void BeaconInternal::addError(const std::shared_ptr<BKANError>& error) {
  if (!error) return;
  errors.push_back(error);
  journalAppend(*error, false);
}

void BeaconInternal::setEventSessionID(BKANBaseEvent& record) const {
  if (sessionID_.empty()) {
    bklog::log("WARNING: session id is empty");
    return;
  }
  record.session_id = sessionID_;
}

bool BeaconInternal::checkEventLimit() {
  auto& config = client_.config;
  double now = client_.now();
  auto separated = config.doubleWithKey("bkSeparatedTime");
  if (!separated) {
    config.setConfigure(Value(now), "bkSeparatedTime");
    return true;
  }
  if (now - *separated > 28800) {
    config.setConfigure(Value(std::int64_t{0}), "bkPeriodEvtCount");
    config.setConfigure(Value(now), "bkSeparatedTime");
  }
  std::int64_t count = static_cast<std::int64_t>(events.size() + kve.size()) +
                       config.integerWithKey("bkPeriodEvtCount").value_or(0);
  if (count >= 10000) {
    bklog::log("WARNING event max count 10000 per 8 hours.");
    return false;
  }
  return true;
}

void BeaconInternal::stopSession(double seconds) {
  auto record = std::make_shared<BKANTerminate>(client_.now(), seconds);
  setEventSessionID(*record);
  auto& location = BeaconLocation::sharedInstance();
  if (location.latitude() != 0 && location.longitude() != 0) {
    record->latitude = location.latitude();
    record->longitude = location.longitude();
    record->gps_time = truncatedInt64(location.gps_time(), 1000);
    location.clear();
  }
  if (!pageItems.empty()) {
    record->pageViews.insert(record->pageViews.end(), pageItems.begin(), pageItems.end());
    pageItems.clear();
  }
  terminates.push_back(record);
  openSession_.reset();
  journalAppend(*record, false);
  record->outputBKLog();
}

void BeaconInternal::eventBegin(const std::shared_ptr<BKANEvent>& record) {
  if (!record) return;
  std::string key = record->event_id.value_or("(null)") + record->label.value_or("(null)");
  eventBeginTimes[key].push_front(record);
  bklog::log("eventBegin eventId=" + record->event_id.value_or("(null)") + ", label=" + record->label.value_or("(null)"));
}

void BeaconInternal::eventEnd(const std::shared_ptr<BKANEvent>& record) {
  if (!record || !record->event_id || record->event_id->empty()) return;
  std::string key = *record->event_id + record->label.value_or("(null)");
  auto it = eventBeginTimes.find(key);
  if (it == eventBeginTimes.end() || it->second.empty()) return;
  auto begun = it->second.front();
  begun->updateDu(client_.now());
  if (begun->du < 7200000 && checkEventLimit()) addEvent(begun, arrayWithEventType(BKEventType::Event));
  it->second.pop_front();
  if (it->second.empty()) eventBeginTimes.erase(it);
}

void BeaconInternal::kveBegin(const std::shared_ptr<BKANKve>& record) {
  if (!record) return;
  std::string key = record->id.value_or("(null)") + record->key.value_or("(null)");
  kveBeginTimes[key].push_front(record);
  bklog::log("kveBegin kveEvent.id=" + record->id.value_or("(null)") + ", kveEvent.key=" + record->key.value_or("(null)"));
}

void BeaconInternal::kveEnd(const std::shared_ptr<BKANKve>& record) {
  if (!record || !record->id || record->id->empty() || !record->key || record->key->empty()) return;
  std::string key = *record->id + *record->key;
  auto it = kveBeginTimes.find(key);
  if (it == kveBeginTimes.end() || it->second.empty()) return;
  auto begun = it->second.front();
  begun->updateDu(client_.now());
  if (begun->du < 7200000 && checkEventLimit()) addEvent(begun, arrayWithEventType(BKEventType::KeyValue));
  it->second.pop_front();
  if (it->second.empty()) kveBeginTimes.erase(it);
}

void BeaconInternal::pageEnd(const std::string& name) {
  if (name.empty() || pageItemsHash.empty()) return;
  auto it = pageItemsHash.find(name);
  if (it == pageItemsHash.end()) return;
  std::int64_t seconds = truncatedInt64(client_.now() - it->second);
  if (seconds >= 1) {
    pageItems.emplace_back(name, seconds);
    journal().appendPage(name, seconds, client_.now());
    bklog::log("pageEnd=" + name + ", duration:" + std::to_string(seconds));
  }
  pageItemsHash.erase(it);
}

bool BeaconInternal::hasJob() const { return !terminates.empty() || !events.empty() || !kve.empty() || !errors.empty(); }

void BeaconInternal::removeCacheData() {
  terminates.clear();
  events.clear();
  errors.clear();
  kve.clear();
  kveBeginTimes.clear();
  eventBeginTimes.clear();
  journalRestart();
}

void BeaconInternal::removeSessions() {
  terminates.clear();
  journalRestart();
}

void BeaconInternal::removeInstanceMsgs() {
  kve.clear();
  events.clear();
  errors.clear();
  journalRestart();
}

void BeaconInternal::buildDummySession() {
  auto record = std::make_shared<BKANTerminate>(client_.now(), 60);
  record->session_id = sessionID_;
  terminates.push_back(record);
  journalAppend(*record, false);
}

// ---- the record cache ----------------------------------------------------------------------

std::filesystem::path BeaconInternal::cacheFilePath() const {
  return client_.env().cacheDirectory / ("." + client_.facts().packageName + "_beaconCache.plist");
}

void BeaconInternal::loadCacheFromTempContainer() {
  if (tmpContainer.empty()) return;
  for (auto& record : tmpContainer) {
    if (auto e = std::dynamic_pointer_cast<BKANEvent>(record)) events.push_back(e);
    else if (auto k = std::dynamic_pointer_cast<BKANKve>(record)) kve.push_back(k);
    else if (auto r = std::dynamic_pointer_cast<BKANError>(record)) errors.push_back(r);
  }
  tmpContainer.clear();
  journalRestart();
}

void BeaconInternal::loadCache() {
  cacheFileAhead_ = false;
  loadCacheFileInto(true);
}

void BeaconInternal::loadCacheFileInto(bool consume) {
  auto path = cacheFilePath();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  auto value = foundation::parsePropertyList(bytes);
  auto file = value ? value->get<Dictionary>() : nullptr;
  if (file) {
    auto it = file->find("body");
    if (it != file->end())
      if (auto body = it->second.get<Dictionary>(); body && !body->empty()) unarchiveObjects(*body);
  }
  if (!consume) return;
  // The journal holds the records before the file goes; should the process die in between, the
  // next launch knows the file by its digest and takes its records only once.
  journalRestart(crypto::md5Hex(bytes));
  std::filesystem::remove(path, ec);
}

namespace {

// A section's records, or nothing when the section is missing, shorter than 11 bytes or
// unreadable (that section is then skipped).
std::optional<std::vector<BKANRecord>> unarchiveSection(const Dictionary& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  auto data = it->second.get<foundation::Data>();
  if (!data || data->size() < 11) return std::nullopt;
  auto value = foundation::parsePropertyList(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!value || !value->get<Array>()) return std::nullopt;
  std::vector<BKANRecord> records;
  for (const auto& item : *value->get<Array>()) {
    auto coded = item.get<Dictionary>();
    if (!coded) return std::nullopt;
    auto record = BKANBaseEvent::fromCoded(*coded);
    if (!record) return std::nullopt;
    records.push_back(std::move(record));
  }
  return records;
}

template <class R> void appendAs(std::vector<std::shared_ptr<R>>& into, const std::vector<BKANRecord>& records) {
  for (const auto& record : records)
    if (auto r = std::dynamic_pointer_cast<R>(record)) into.push_back(r);
}

template <class R> std::optional<foundation::Data> archiveSection(const std::vector<std::shared_ptr<R>>& records) {
  Array array;
  for (const auto& r : records) array.emplace_back(r->encode());
  auto bytes = foundation::serializePropertyList(foundation::toPropertyListValue(Value(std::move(array))));
  if (!bytes) return std::nullopt;
  return foundation::Data(bytes->begin(), bytes->end());
}

}  // namespace

void BeaconInternal::unarchiveObjects(const Dictionary& body) {
  if (auto records = unarchiveSection(body, "terminate")) appendAs(terminates, *records);
  if (auto records = unarchiveSection(body, "event")) appendAs(events, *records);
  if (auto records = unarchiveSection(body, "kve")) appendAs(kve, *records);
  // Errors: kept when recorded under this version or when no version was noted with them; an
  // update drops errors of the previous version.
  auto version = client_.config.stringWithKey("BKAppVersion");
  if (version && foundation::text::toLower(*version) != foundation::text::toLower(client_.app.appVersion())) return;
  if (auto records = unarchiveSection(body, "error")) {
    std::size_t first = errors.size();
    appendAs(errors, *records);
    if (errors.size() > first) errors[first]->outputBKLog();
  }
}

std::optional<Dictionary> BeaconInternal::archiveObjectsWithHeader(bool withHeader) const {
  Dictionary body;
  auto put = [&](const char* key, auto& records) {
    if (records.empty()) return;
    if (auto data = archiveSection(records)) body[key] = Value(std::move(*data));
  };
  put("terminate", terminates);
  put("event", events);
  put("error", errors);
  put("kve", kve);
  if (body.empty()) return std::nullopt;
  Dictionary result{{"body", Value(std::move(body))}};
  if (withHeader) result["header"] = Value(header());
  return result;
}

void BeaconInternal::archiveCacheToFile() {
  auto archive = archiveObjectsWithHeader(false);
  auto path = cacheFilePath();
  if (!archive) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return;
  }
  // The file holds every record of the journal's current epoch but those parked outside a
  // session: after a death before the journal is replaced, the next launch takes them once.
  (*archive)["journal"] = Value(journal().epoch());
  // Cached errors are tied to the version they were recorded under.
  if (!errors.empty()) client_.config.setConfigure(Value(client_.app.appVersion()), "BKAppVersion");
  auto bytes = foundation::serializePropertyList(Value(std::move(*archive)));
  if (!bytes || !foundation::paths::writeFileAtomically(path, *bytes))
    bklog::always("BKLOG: could not write the record cache " + path.string());
}

void BeaconInternal::saveAndCleanCache() {
  if (!hasJob()) return;
  journal();  // an earlier launch's records join before the file is written
  // Resigning and then terminating saves twice in one session: the second save keeps what the
  // first one wrote.
  if (cacheFileAhead_) {
    // The saved records are older: they go first. The file stays until it is replaced.
    auto newer = [](auto& records) { return std::exchange(records, {}); };
    auto t = newer(terminates);
    auto e = newer(events);
    auto k = newer(kve);
    auto r = newer(errors);
    loadCacheFileInto(false);
    terminates.insert(terminates.end(), t.begin(), t.end());
    events.insert(events.end(), e.begin(), e.end());
    kve.insert(kve.end(), k.begin(), k.end());
    errors.insert(errors.end(), r.begin(), r.end());
  }
  archiveCacheToFile();
  removeCacheData();
  cacheFileAhead_ = true;
}

// ---- the record journal --------------------------------------------------------------------

std::filesystem::path BeaconInternal::journalFilePath() const {
  return client_.env().cacheDirectory / ("." + client_.facts().packageName + "_beaconJournal");
}

BeaconJournal& BeaconInternal::journal() {
  if (journal_) return *journal_;
  journal_ = std::make_unique<BeaconJournal>(journalFilePath());
  auto found = BeaconJournal::read(journal_->file());
  // A cache file the journal already took in (the process died before deleting it) goes; one
  // written from the journal's epoch already holds its records of the containers.
  bool inCache = false;
  auto cachePath = cacheFilePath();
  std::error_code ec;
  if (std::filesystem::exists(cachePath, ec)) {
    std::ifstream in(cachePath, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    if (!found.absorbed.empty() && crypto::md5Hex(bytes) == found.absorbed) {
      std::filesystem::remove(cachePath, ec);
    } else if (auto value = foundation::parsePropertyList(bytes)) {
      if (auto file = value->get<Dictionary>()) {
        auto it = file->find("journal");
        inCache = !found.epoch.empty() && it != file->end() && it->second == Value(found.epoch);
      }
    }
  }
  for (auto& entry : found.entries) {
    if (entry.tmp) tmpContainer.push_back(entry.record);
    else if (inCache) continue;
    else if (auto t = std::dynamic_pointer_cast<BKANTerminate>(entry.record)) terminates.push_back(t);
    else if (auto e = std::dynamic_pointer_cast<BKANEvent>(entry.record)) events.push_back(e);
    else if (auto k = std::dynamic_pointer_cast<BKANKve>(entry.record)) kve.push_back(k);
    else if (auto r = std::dynamic_pointer_cast<BKANError>(entry.record)) errors.push_back(r);
  }
  if (found.session) {
    // The session of a launch that died: it ended when its journal was last written.
    double end = std::max(found.lastWritten, found.session->begin);
    double length = end - found.session->begin;
    if (length > 7200) length = 3600;
    auto ended = std::make_shared<BKANTerminate>(end, length);
    ended->session_id = found.session->id;
    ended->pageViews = found.pages;
    terminates.push_back(ended);
  }
  journalRestart();
  return *journal_;
}

BeaconJournal::Contents BeaconInternal::journalState() const {
  BeaconJournal::Contents state;
  for (const auto& r : terminates) state.entries.push_back({r, false});
  for (const auto& r : events) state.entries.push_back({r, false});
  for (const auto& r : kve) state.entries.push_back({r, false});
  for (const auto& r : errors) state.entries.push_back({r, false});
  for (const auto& r : tmpContainer) state.entries.push_back({r, true});
  state.session = openSession_;
  state.pages = pageItems;
  return state;
}

void BeaconInternal::journalRestart(std::string absorbed) {
  auto state = journalState();
  state.absorbed = std::move(absorbed);
  journal().restart(state, client_.now());
}

void BeaconInternal::journalAppend(const BKANBaseEvent& record, bool tmp) {
  journal().appendRecord(record, tmp, client_.now());
}

void BeaconInternal::sessionBegan(double begin) {
  openSession_ = BeaconJournal::Session{sessionID_, begin};
  journal().appendSession(*openSession_, client_.now());
  double every = client_.env().journalHeartbeat;
  if (every > 0 && !heartbeatScheduled_) {
    heartbeatScheduled_ = true;
    client_.onMain([this] { heartbeat(); }, every);
  }
}

void BeaconInternal::heartbeat() {
  heartbeatScheduled_ = false;
  if (!openSession_) return;
  journal().appendAlive(client_.now());
  heartbeatScheduled_ = true;
  client_.onMain([this] { heartbeat(); }, client_.env().journalHeartbeat);
}

Dictionary BeaconInternal::header() const {
  const auto& facts = client_.facts();
  auto& app = client_.app;
  Dictionary h;
  h["appkey"] = Value(app.appid().value_or(""));
  h["channel"] = Value(app.channel());
  h["sdk_type"] = Value(BKANUtil::sdkTypeString());
  h["os"] = Value(facts.os);
  h["os_version"] = Value(facts.osVersion);
  h["sdk_version"] = Value(BKANUtil::sdkVersionString());
  h["app_version"] = Value(app.appVersion());
  h["sv"] = Value(facts.shortVersion);
  h["device_model"] = Value(facts.model);
  if (!facts.macAddress.empty()) h["mc"] = Value(facts.macAddress);
  h["device_id"] = Value(facts.deviceId);
  if (!facts.idfa.empty()) h["idfa"] = Value(facts.idfa);
  if (!facts.idfv.empty() && facts.idfv != "00000000-0000-0000-0000-000000000000") h["idfv"] = Value(facts.idfv);
  h["resolution"] = Value(facts.resolution);
  h["access"] = Value(client_.env().access());
  h["is_jailbroken"] = Value(std::string(facts.jailbroken ? "YES" : "NO"));
  h["carrier"] = Value(facts.carrier);
  h["country"] = Value(facts.country);
  h["timezone"] = Value(std::to_string(facts.timezone));
  h["language"] = Value(facts.language);
  h["package_name"] = Value(facts.packageName);
  h["display_name"] = Value(facts.displayName);
  h["vertical_type"] = Value(1);
  if (!wrapperType.empty()) h["wrapper_type"] = Value(wrapperType);
  if (!wrapperVersion.empty()) h["wrapper_version"] = Value(wrapperVersion);
  return h;
}

}  // namespace brimvale::analytics
