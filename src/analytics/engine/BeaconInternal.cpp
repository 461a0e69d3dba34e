// The event engine: routing by event type, the containers, timed events, page views,
// profiles, the event limit and the record cache file.
#include "analytics/engine/BeaconInternal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>

#include "analytics/device/BKANUtil.h"
#include "analytics/device/BeaconLocation.h"
#include "analytics/device/SystemSources.h"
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

BeaconInternal::BeaconInternal(BeaconClient& client) : client_(client), journalName_(randomUUID(false)) {
  setSessionID(client.newSessionId());
}

BeaconInternal::~BeaconInternal() = default;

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
      if (auto d = event.object.get<double>())
        length = *d;
      else if (auto i = event.object.get<std::int64_t>())
        length = static_cast<double>(*i);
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
          if (!journal().healthy() || !journal().appendPage(*name, *seconds, client_.now())) journalRestart();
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
      if (auto r = std::dynamic_pointer_cast<BKANTerminate>(record))
        terminates.push_back(r);
      else
        return;
      break;
    case Container::Events:
      if (auto r = std::dynamic_pointer_cast<BKANEvent>(record))
        events.push_back(r);
      else
        return;
      break;
    case Container::Errors:
      if (auto r = std::dynamic_pointer_cast<BKANError>(record))
        errors.push_back(r);
      else
        return;
      break;
    case Container::Kve:
      if (auto r = std::dynamic_pointer_cast<BKANKve>(record))
        kve.push_back(r);
      else
        return;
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

void BeaconInternal::addError(const std::shared_ptr<BKANError>& error, const std::filesystem::path& crashFile) {
  if (!error) return;
  if (crashFile.empty()) {
    errors.push_back(error);
    journalAppend(*error, false);
    return;
  }
  journal();
  // Reported once per process, even when the same file is announced again, and not again when a
  // record in memory carries it already.
  auto carried = [&] {
    return std::any_of(crashFiles_.begin(), crashFiles_.end(),
                       [&](const auto& carrier) { return carrier.second == crashFile.string(); });
  };
  if (carried()) return;
  TransferHold hold(*this, 0);
  if (!hold.held()) {
    deferredCrashes_.emplace_back(error, crashFile);
    return;
  }
  // A dead launch that journaled this crash already has its record taken in now (and its file
  // deleted once that is written).
  adoptOrphans();
  if (carried()) return;
  std::error_code ec;
  if (!std::filesystem::exists(crashFile, ec)) return;  // another launch took it
  if (!claimCrashFile(crashFile.string())) return;      // a running copy has it in hand
  BeaconJournal::step("crash-taken");
  errors.push_back(error);
  crashFiles_[error.get()] = crashFile.string();
  // The file goes once a rewrite holds the record: this one, or any later one.
  journalRestart();
}

bool BeaconInternal::claimCrashFile(const std::string& file) {
  if (crashClaims_.count(file)) return true;
  FileLock claim;
  int error = 0;
  switch (claim.take(file, false, &error)) {
    case FileLock::Result::Busy: return false;
    case FileLock::Result::Missing: return true;  // nothing left to claim
    case FileLock::Result::Failed: {
      // Not another copy: the file system would not lock it. The record is taken unclaimed
      // rather than never.
      static std::atomic<bool> said{false};
      if (!said.exchange(true))
        bklog::always("BKLOG: could not lock the crash record " + file + ": " + std::strerror(error) +
                      "; crash records are taken without a lock");
      break;
    }
    case FileLock::Result::Taken: break;
  }
  crashClaims_[file] = std::move(claim);
  return true;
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
    if (!journal().healthy() || !journal().appendPage(name, seconds, client_.now())) journalRestart();
    bklog::log("pageEnd=" + name + ", duration:" + std::to_string(seconds));
  }
  pageItemsHash.erase(it);
}

bool BeaconInternal::hasJob() const { return !terminates.empty() || !events.empty() || !kve.empty() || !errors.empty(); }

bool BeaconInternal::removeCacheData() {
  auto t = std::exchange(terminates, {});
  auto e = std::exchange(events, {});
  auto r = std::exchange(errors, {});
  auto k = std::exchange(kve, {});
  auto kb = std::exchange(kveBeginTimes, {});
  auto eb = std::exchange(eventBeginTimes, {});
  if (journalRestart()) return true;
  terminates = std::move(t);
  events = std::move(e);
  errors = std::move(r);
  kve = std::move(k);
  kveBeginTimes = std::move(kb);
  eventBeginTimes = std::move(eb);
  return false;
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
    if (auto e = std::dynamic_pointer_cast<BKANEvent>(record))
      events.push_back(e);
    else if (auto k = std::dynamic_pointer_cast<BKANKve>(record))
      kve.push_back(k);
    else if (auto r = std::dynamic_pointer_cast<BKANError>(record))
      errors.push_back(r);
  }
  tmpContainer.clear();
  journalRestart();
}

void BeaconInternal::releaseHeldFiles() {
  std::error_code ec;
  if (!heldCache_.empty()) {
    std::filesystem::rename(heldCache_, cacheFilePath(), ec);
    std::error_code unknown;
    if (!ec || (!std::filesystem::exists(heldCache_, unknown) && !unknown)) heldCache_.clear();
  }
  if (!heldEnvelope_.empty() && client_.env().envelopes->releaseEnvelope(heldEnvelope_)) heldEnvelope_.clear();
}

void BeaconInternal::loadCache() {
  journal();
  TransferHold hold(*this, kLoad);
  if (!hold.held()) return;
  adoptOrphans();
  releaseHeldFiles();
  if (!heldCache_.empty()) return;  // its records are still on their way to the cache file
  const std::size_t t = terminates.size(), e = events.size(), k = kve.size(), r = errors.size();
  auto digest = loadCacheFileInto();
  if (!digest) return;
  // The journal holds the records before the file goes; should the process die in between, the
  // next launch knows the file by its digest and takes its records only once.
  absorbed_ = *digest;
  if (!journalRestart()) {
    // Not journaled: the file keeps them.
    terminates.resize(t);
    events.resize(e);
    kve.resize(k);
    errors.resize(r);
    absorbed_.clear();
    return;
  }
  BeaconJournal::step("cache-absorbed");
  std::error_code ec;
  std::filesystem::remove(cacheFilePath(), ec);
  absorbed_.clear();
}

std::optional<std::string> BeaconInternal::loadCacheFileInto() {
  auto path = cacheFilePath();
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  auto value = foundation::parsePropertyList(bytes);
  auto file = value ? value->get<Dictionary>() : nullptr;
  if (file) {
    auto tagged = file->find("tagged");
    auto it = file->find("body");
    if (it != file->end())
      if (auto body = it->second.get<Dictionary>(); body && !body->empty())
        unarchiveObjects(*body, tagged != file->end() && tagged->second == Value(true));
  }
  return crypto::md5Hex(bytes);
}

namespace {

// A section's records, or nothing when the section is missing, shorter than 11 bytes or
// unreadable (that section is then skipped).
std::optional<std::vector<BKANRecord>> unarchiveSection(const Dictionary& body, const char* key, bool tagged) {
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  auto data = it->second.get<foundation::Data>();
  if (!data || data->size() < 11) return std::nullopt;
  auto value = foundation::parsePropertyList(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!value || !value->get<Array>()) return std::nullopt;
  std::vector<BKANRecord> records;
  for (const auto& item : *value->get<Array>()) {
    Value decoded = tagged ? BeaconJournal::decodeValue(item) : item;
    auto coded = decoded.get<Dictionary>();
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
  // Tagged, so that text that is not UTF-8, data, dates and numbers that are not finite fit.
  for (const auto& r : records) array.push_back(BeaconJournal::encodeValue(Value(r->encode())));
  auto bytes = foundation::serializePropertyList(foundation::toPropertyListValue(Value(std::move(array))));
  if (!bytes) return std::nullopt;
  return foundation::Data(bytes->begin(), bytes->end());
}

}  // namespace

void BeaconInternal::unarchiveObjects(const Dictionary& body, bool tagged) {
  if (auto records = unarchiveSection(body, "terminate", tagged)) appendAs(terminates, *records);
  if (auto records = unarchiveSection(body, "event", tagged)) appendAs(events, *records);
  if (auto records = unarchiveSection(body, "kve", tagged)) appendAs(kve, *records);
  // Errors: kept when recorded under this version or when no version was noted with them; an
  // update drops errors of the previous version.
  auto version = client_.config.stringWithKey("BKAppVersion");
  if (version && foundation::text::toLower(*version) != foundation::text::toLower(client_.app.appVersion())) return;
  if (auto records = unarchiveSection(body, "error", tagged)) {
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
  Dictionary result{{"body", Value(std::move(body))}, {"tagged", Value(true)}};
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
  // Cached errors are tied to the version they were recorded under.
  if (!errors.empty()) client_.config.setConfigure(Value(client_.app.appVersion()), "BKAppVersion");
  auto bytes = foundation::serializePropertyList(Value(std::move(*archive)));
  if (!bytes || !foundation::paths::writeFileAtomically(path, *bytes))
    bklog::always("BKLOG: could not write the record cache " + path.string());
}

void BeaconInternal::saveAndCleanCache() {
  if (!hasJob()) return;
  journal();  // what processes that are gone left joins before the file is written
  // Without the lock the records stay in memory and in the journal until it can be had.
  TransferHold hold(*this, kSave);
  if (!hold.held()) return;
  adoptOrphans();
  // A cache file still held back from an earlier save goes first; while it cannot, the records
  // stay where they are.
  releaseHeldFiles();
  if (!heldCache_.empty()) return;
  // The records already in the file (this launch's earlier saves, other processes') are older:
  // they go first.
  auto t = std::exchange(terminates, {});
  auto e = std::exchange(events, {});
  auto k = std::exchange(kve, {});
  auto r = std::exchange(errors, {});
  loadCacheFileInto();
  auto restore = [&] {
    terminates = std::move(t);
    events = std::move(e);
    kve = std::move(k);
    errors = std::move(r);
  };
  terminates.insert(terminates.end(), t.begin(), t.end());
  events.insert(events.end(), e.begin(), e.end());
  kve.insert(kve.end(), k.begin(), k.end());
  errors.insert(errors.end(), r.begin(), r.end());
  auto archive = archiveObjectsWithHeader(false);
  if (!archive) {
    restore();
    return;
  }
  // Cached errors are tied to the version they were recorded under.
  if (!errors.empty()) client_.config.setConfigure(Value(client_.app.appVersion()), "BKAppVersion");
  auto path = cacheFilePath();
  auto held = std::filesystem::path(path.string() + "." + journalName_ + ".held");
  auto bytes = foundation::serializePropertyList(Value(std::move(*archive)));
  if (!bytes || !foundation::paths::writeFileAtomically(held, *bytes)) {
    // Kept in memory and in the journal; the next save tries again.
    bklog::always("BKLOG: could not write the record cache " + path.string() + "; its records are kept");
    std::error_code ec;
    std::filesystem::remove(held, ec);
    restore();
    return;
  }
  BeaconJournal::step("cache-written");
  heldCache_ = held;
  if (!removeCacheData()) {
    heldCache_.clear();
    std::error_code ec;
    std::filesystem::remove(held, ec);
    restore();
    return;
  }
  BeaconJournal::step("cache-committed");
  std::error_code ec;
  std::filesystem::rename(held, path, ec);
  if (ec)
    bklog::always("BKLOG: could not write the record cache " + path.string() + ": " + ec.message());
  else
    heldCache_.clear();
}

bool BeaconInternal::recordsEnveloped(const std::filesystem::path& held) {
  auto& store = *client_.env().envelopes;
  std::error_code ec;
  // An earlier envelope that still waits for its name keeps the journal's one held place.
  releaseHeldFiles();
  if (!heldEnvelope_.empty()) {
    std::filesystem::remove(held, ec);
    return false;
  }
  heldEnvelope_ = held;
  if (!removeCacheData()) {
    heldEnvelope_.clear();
    std::filesystem::remove(held, ec);
    return false;
  }
  BeaconJournal::step("envelope-committed");
  if (store.releaseEnvelope(held)) heldEnvelope_.clear();
  return true;
}

// ---- the record journal --------------------------------------------------------------------

std::filesystem::path BeaconInternal::journalFolder() const {
  return client_.env().cacheDirectory / ("." + client_.facts().packageName + "_beaconJournals");
}

std::filesystem::path BeaconInternal::journalFilePath() { return journal().file(); }

BeaconJournal& BeaconInternal::journal() {
  if (journal_) return *journal_;
  journal_ = std::make_unique<BeaconJournal>(journalFolder(), journalName_);
  TransferHold hold(*this, kAdopt);
  if (hold.held())
    adoptOrphans();
  else
    journalRestart();  // the first write holds what is recorded so far
  return *journal_;
}

BeaconInternal::TransferHold::TransferHold(BeaconInternal& in, unsigned what) : in_(in) {
  if (!in_.transfer_ && !in_.retryScheduled_) {
    auto lock = std::make_unique<BeaconJournal::TransferLock>(in_.journalFolder());
    if (lock->held()) in_.transfer_ = std::move(lock);
  }
  if (!in_.transfer_) {
    in_.deferTransfer(what);
    return;
  }
  held_ = true;
  ++in_.transferHolds_;
}

BeaconInternal::TransferHold::~TransferHold() {
  if (held_ && --in_.transferHolds_ == 0) in_.transfer_.reset();
}

void BeaconInternal::deferTransfer(unsigned what) {
  deferred_ |= what;
  if (retryScheduled_) return;
  retryScheduled_ = true;
  retryDelay_ = std::clamp(retryDelay_ * 2, 2.0, 60.0);
  client_.onMain([this] { retryTransfers(); }, retryDelay_);
}

void BeaconInternal::retryTransfers() {
  retryScheduled_ = false;
  // One attempt for every move of the round, which holds the lock while they run.
  TransferHold round(*this, deferred_);
  if (!round.held()) return;  // all of them wait for the next round
  const unsigned what = std::exchange(deferred_, 0);
  auto crashes = std::exchange(deferredCrashes_, {});
  if (what & kAdopt) adoptOrphans();
  if (what & kLoad) loadCache();
  // A session that runs again sends the records itself.
  if ((what & kSave) && (client_.session.sessionStatus() == 0 || client_.session.appInBackGround()))
    saveAndCleanCache();
  for (const auto& [error, file] : crashes) addError(error, file);
  if (!retryScheduled_) retryDelay_ = 0;
}

void BeaconInternal::adoptOrphans() {
  const auto folder = journalFolder();
  const auto cachePath = cacheFilePath();
  auto& store = *client_.env().envelopes;
  // A live launch notes that it lives every heartbeat: two without a word and it is gone.
  auto orphans = BeaconJournal::orphans(folder, journalName_, client_.now(), 2 * client_.env().journalHeartbeat);
  // Those this process took in already are locked by it, and so not listed again.
  std::erase_if(orphans, [this](const BeaconJournal::Orphan& o) {
    return std::any_of(takenOrphans_.begin(), takenOrphans_.end(),
                       [&](const BeaconJournal::Orphan& taken) { return taken.name == o.name; });
  });
  // The single journal of the previous version, which had no lock: its writer is gone by now.
  const auto legacyPath = client_.env().cacheDirectory / ("." + client_.facts().packageName + "_beaconJournal");
  std::error_code ec;
  std::optional<BeaconJournal::Contents> legacy;
  if (!legacyTaken_ && std::filesystem::exists(legacyPath, ec)) legacy = BeaconJournal::read(legacyPath);

  auto cacheDigest = [&]() -> std::optional<std::string> {
    std::ifstream in(cachePath, std::ios::binary);
    if (!in) return std::nullopt;
    return crypto::md5Hex(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  };
  // Steps the dead left half done: a cache file taken in but not deleted goes; a cache file or an
  // envelope written and committed but not yet under its name gets it; held files never
  // committed go.
  if (auto digest = cacheDigest()) {
    bool absorbed = legacy && !legacy->absorbed.empty() && legacy->absorbed == *digest;
    for (const auto& o : orphans) absorbed = absorbed || (!o.contents.absorbed.empty() && o.contents.absorbed == *digest);
    if (absorbed) std::filesystem::remove(cachePath, ec);
  }
  for (const auto& o : orphans) {
    if (!o.contents.heldCache.empty() && std::filesystem::exists(o.contents.heldCache, ec))
      std::filesystem::rename(o.contents.heldCache, cachePath, ec);
    std::filesystem::remove(cachePath.string() + "." + o.name + ".held", ec);
    if (!o.contents.heldEnvelope.empty()) store.releaseEnvelope(o.contents.heldEnvelope);
    store.discardHeldEnvelopes(o.name);
  }
  removeLeftovers();
  // A cache file the previous version wrote from its journal's epoch already holds that
  // journal's records of the containers.
  bool legacyInCache = false;
  if (legacy && !legacy->epoch.empty()) {
    std::ifstream in(cachePath, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto value = foundation::parsePropertyList(bytes))
      if (auto file = value->get<Dictionary>()) {
        auto it = file->find("journal");
        legacyInCache = it != file->end() && it->second == Value(legacy->epoch);
      }
  }

  // Journals another dead one already took in hold nothing of their own any more; nor do those
  // this process named as taken in (a dead one's, found busy when its taker was taken in).
  std::set<std::string> takenElsewhere(adopted_.begin(), adopted_.end());
  for (const auto& o : orphans) takenElsewhere.insert(o.contents.adopted.begin(), o.contents.adopted.end());
  auto take = [&](const BeaconJournal::Contents& found, bool skipContainers) {
    for (auto& entry : found.entries) {
      if (!entry.crashFile.empty()) claimCrashFile(entry.crashFile);
      if (entry.tmp)
        tmpContainer.push_back(entry.record);
      else if (skipContainers)
        continue;
      else if (auto t = std::dynamic_pointer_cast<BKANTerminate>(entry.record))
        terminates.push_back(t);
      else if (auto e = std::dynamic_pointer_cast<BKANEvent>(entry.record))
        events.push_back(e);
      else if (auto k = std::dynamic_pointer_cast<BKANKve>(entry.record))
        kve.push_back(k);
      else if (auto r = std::dynamic_pointer_cast<BKANError>(entry.record))
        errors.push_back(r);
      if (!entry.crashFile.empty()) crashFiles_[entry.record.get()] = entry.crashFile;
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
  };
  if (legacy && !takenElsewhere.count(legacyPath.filename().string())) take(*legacy, legacyInCache);
  for (const auto& o : orphans)
    if (!takenElsewhere.count(o.name)) take(o.contents, false);

  // Named in this journal's head until their files are gone, so that a death before the files go
  // does not bring their records back; so are the journals they had taken in themselves.
  auto name = [this](const std::string& n) {
    if (std::find(adopted_.begin(), adopted_.end(), n) == adopted_.end()) adopted_.push_back(n);
  };
  for (const auto& o : orphans) {
    name(o.name);
    for (const auto& n : o.contents.adopted) name(n);
  }
  if (legacy) {
    name(legacyPath.filename().string());
    for (const auto& n : legacy->adopted) name(n);
    legacyTaken_ = true;
  }
  const bool took = !orphans.empty() || legacy;
  for (auto& o : orphans) takenOrphans_.push_back(std::move(o));
  if (took) BeaconJournal::step("adopting");
  // Their files go once a rewrite holds what they held (this one or, should it fail, a later one:
  // their locks stay with this process meanwhile).
  journalRestart();
}

void BeaconInternal::removeLeftovers() {
  const auto folder = journalFolder();
  const auto cachePath = cacheFilePath();
  auto& store = *client_.env().envelopes;
  // Lock files and rewrites cut short with no journal, and the holders of held files.
  std::set<std::string> names;
  for (auto& name : BeaconJournal::journalless(folder, journalName_)) names.insert(std::move(name));
  const std::string cachePrefix = cachePath.filename().string() + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(cachePath.parent_path(), ec)) {
    const std::string file = entry.path().filename().string();
    if (file.size() > cachePrefix.size() + 5 && file.starts_with(cachePrefix) && file.ends_with(".held"))
      names.insert(file.substr(cachePrefix.size(), file.size() - cachePrefix.size() - 5));
  }
  for (auto& holder : store.envelopeHolders()) names.insert(std::move(holder));
  for (const auto& name : names) {
    if (name == journalName_ || std::filesystem::exists(BeaconJournal::fileFor(folder, name), ec)) continue;
    // Only under the name's lock: a holder whose lock is live is running (its journal not yet
    // written, or not open), and its files are its own.
    const auto lockPath = BeaconJournal::lockFor(folder, name);
    if (FileLock::heldHere(lockPath)) continue;
    FileLock lock;
    if (lock.take(lockPath, true) != FileLock::Result::Taken || !lock.namesItsFile()) continue;
    if (std::filesystem::exists(BeaconJournal::fileFor(folder, name), ec)) continue;
    std::filesystem::remove(BeaconJournal::fileFor(folder, name).string() + ".new", ec);
    std::filesystem::remove(cachePath.string() + "." + name + ".held", ec);
    store.discardHeldEnvelopes(name);
    std::filesystem::remove(lockPath, ec);
  }
}

void BeaconInternal::journalCommitted() {
  std::error_code ec;
  if (!takenOrphans_.empty() || legacyTaken_) {
    BeaconJournal::step("adopted");
    for (auto& o : takenOrphans_) BeaconJournal::forget(journalFolder(), o);
    takenOrphans_.clear();
    if (legacyTaken_)
      std::filesystem::remove(client_.env().cacheDirectory / ("." + client_.facts().packageName + "_beaconJournal"), ec);
    legacyTaken_ = false;
  }
  if (!crashClaims_.empty()) {
    BeaconJournal::step("crash-journaled");
    // Each file goes while its claim still holds it.
    for (const auto& [file, claim] : crashClaims_) std::filesystem::remove(file, ec);
    crashClaims_.clear();
    crashFiles_.clear();
  }
}

BeaconJournal::Contents BeaconInternal::journalState() {
  BeaconJournal::Contents state;
  auto crashFileOf = [this](const BKANBaseEvent* record) -> std::string {
    auto it = crashFiles_.find(record);
    if (it == crashFiles_.end()) return {};
    std::error_code ec;
    if (std::filesystem::exists(it->second, ec)) return it->second;
    crashFiles_.erase(it);
    return {};
  };
  for (const auto& r : terminates) state.entries.push_back({r, false, {}});
  for (const auto& r : events) state.entries.push_back({r, false, {}});
  for (const auto& r : kve) state.entries.push_back({r, false, {}});
  for (const auto& r : errors) state.entries.push_back({r, false, crashFileOf(r.get())});
  for (const auto& r : tmpContainer) state.entries.push_back({r, true, crashFileOf(r.get())});
  state.session = openSession_;
  state.pages = pageItems;
  state.absorbed = absorbed_;
  std::error_code ec;
  // Names whose files are gone are dropped for good.
  const auto folder = journalFolder();
  std::erase_if(adopted_, [&](const std::string& name) {
    return !std::filesystem::exists(BeaconJournal::fileFor(folder, name), ec) &&
           !std::filesystem::exists(client_.env().cacheDirectory / name, ec);
  });
  state.adopted = adopted_;
  state.heldEnvelope = heldEnvelope_.string();
  state.heldCache = heldCache_.string();
  return state;
}

bool BeaconInternal::journalRestart() {
  if (!journal().restart(journalState(), client_.now())) return false;
  journalCommitted();
  return true;
}

void BeaconInternal::journalAppend(const BKANBaseEvent& record, bool tmp) {
  BeaconJournal::step("record");
  // The first use writes the whole state, this record included.
  if (!journal_) {
    journal();
    return;
  }
  if (journal_->healthy() && journal_->appendRecord(record, tmp, client_.now())) return;
  // A write failed (now or before): the whole journal is written again, this record included.
  journalRestart();
}

void BeaconInternal::sessionBegan(double begin) {
  openSession_ = BeaconJournal::Session{sessionID_, begin};
  if (!journal_)
    journal();
  else if (!journal_->healthy() || !journal_->appendSession(*openSession_, client_.now()))
    journalRestart();
  double every = client_.env().journalHeartbeat;
  if (every > 0 && !heartbeatScheduled_) {
    heartbeatScheduled_ = true;
    client_.onMain([this] { heartbeat(); }, every);
  }
}

void BeaconInternal::heartbeat() {
  heartbeatScheduled_ = false;
  if (!openSession_) return;
  // A lock file removed meanwhile (a cache cleaner) is made and taken again by a rewrite: without
  // it, another launch takes the journal in once it has been quiet for two heartbeats.
  if (!journal().locksItsFile() || !journal().healthy() || !journal().appendAlive(client_.now())) journalRestart();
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
