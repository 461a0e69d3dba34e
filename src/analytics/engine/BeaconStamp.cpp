// The service's stamp (server-pushed settings), experiment groups and the identifier ledger.
#include "analytics/engine/BeaconThrift.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "analytics/engine/BeaconClient.h"
#include "analytics/log/BKLog.h"
#include "analytics/model/BKTSerialization.h"
#include "crypto/Crypto.h"

namespace brimvale::analytics {

using foundation::Value;

namespace {

// Null means that nothing is stored. A stored value that is not binary data gives an empty stamp
// instead, which has no property map and so fails the checksum test.
std::shared_ptr<BKTStamp> readKeptStamp(const BeaconConfig& config) {
  auto stored = config.configureWithKey("bkStamp");
  if (!stored) return nullptr;
  auto data = stored->get<foundation::Data>();
  auto stamp = std::make_shared<BKTStamp>();
  if (data) readFromBytes(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), *stamp);
  return stamp;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for non-ASCII bytes.
std::string lowerAscii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  // std::getline yields no final empty field, so it is added here: "a|b|" gives three parts, the
  // last one empty. Empty text gives no parts at all.
  if (!text.empty() && text.back() == sep) parts.emplace_back();
  return parts;
}

}  // namespace

// No stamp, no property map, an unknown key and an entry without a value all read as nullopt, so
// callers cannot tell them apart.
std::optional<std::string> stampValueWithKey(const BeaconConfig& config, const std::string& key) {
  auto stamp = readKeptStamp(config);
  if (!stamp || !stamp->property()) return std::nullopt;
  auto it = stamp->property()->find(key);
  if (it == stamp->property()->end() || !it->second) return std::nullopt;
  return it->second->value();
}

std::optional<std::string> BeaconThrift::stampPropertyValueWithKey(const std::string& key) const {
  return stampValueWithKey(client_.config, key);
}

// Joins name, value, ts and guid of each entry in sorted order, then the stamp's version, and
// hashes the text. One entry "a" with value "1", ts 5 and no guid, in a stamp of version 2, gives
// "a15(null)2". Any change to this layout makes stamps already kept in the config fail validation.
std::string BeaconThrift::generateStampChecksum(const BKTStamp& stamp) {
  std::vector<std::string> names;
  if (stamp.property())
    for (const auto& [name, value] : *stamp.property()) names.push_back(name);
  // Names compare without case first; names that differ only in case fall back to the exact
  // comparison, so the order, and with it the checksum, is fully determined.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    auto la = lowerAscii(a), lb = lowerAscii(b);
    return la != lb ? la < lb : a < b;
  });
  std::string text;
  for (const auto& name : names) {
    const auto& entry = stamp.property()->at(name);
    text += name;
    if (entry && entry->value()) text += *entry->value();
    text += std::to_string(entry ? entry->ts() : 0);
    text += entry && entry->guid() ? *entry->guid() : std::string("(null)");
  }
  text += std::to_string(stamp.version());
  return crypto::md5Hex(text, false);
}

bool BeaconThrift::validateStampChecksum(const BKTStamp* stamp) {
  if (!stamp || !stamp->property()) return false;
  return stamp->checksum() && generateStampChecksum(*stamp) == *stamp->checksum();
}

bool BeaconThrift::verifyResponseData(std::string_view bytes) {
  BKTResponse response;
  readFromBytes(bytes, response);
  if (response.resp_code() != 1) return false;
  // A stamp that is missing or fails its checksum is skipped, yet the response still counts as
  // successful. The check also guarantees the property map that updateStamp dereferences.
  if (response.stamp() && validateStampChecksum(response.stamp().get())) updateStamp(*response.stamp());
  return true;
}

// Merges the incoming settings into the kept stamp and applies those with a direct effect. The
// lock is the one toData holds, so a report is not assembled halfway through an update. The
// incoming stamp must have a property map.
void BeaconThrift::updateStamp(const BKTStamp& incoming) {
  std::lock_guard lock(mutex_);
  auto& config = client_.config;
  auto kept = readKeptStamp(config);
  if (!kept) kept = std::make_shared<BKTStamp>();
  if (!kept->property()) kept->setProperty(makeMap<BKTStampValue>());
  const auto& entries = *incoming.property();

  // A value from 0 to 3 is stored and applied. Any other number stores "0" and an entry without a
  // value removes the setting; both apply level 0. When the stamp does not mention the brake, the
  // current level stays.
  if (auto it = entries.find("brake"); it != entries.end()) {
    std::uint32_t level = 0;
    if (it->second && it->second->value()) {
      std::int64_t v = integerValueOf(*it->second->value());
      if (v >= 0 && v <= 3) {
        level = static_cast<std::uint32_t>(v);
        config.setConfigure(Value(*it->second->value()), "bkBrake");
      } else {
        config.setConfigure(Value("0"), "bkBrake");
      }
    } else {
      config.removeConfigureWithKey("bkBrake");
    }
    client_.job.setBrake(level);
  }

  // The incoming stamp is a set of changes: an entry with a value replaces the kept one, an entry
  // without a value deletes it, and names not mentioned remain.
  for (const auto& [name, entry] : entries) {
    if (entry && entry->value())
      (*kept->property())[name] = entry;
    else
      kept->property()->erase(name);
  }
  kept->setVersion(incoming.version());
  // The incoming checksum covers only the incoming entries, so the merged stamp needs its own. It
  // has to follow setVersion because the version is part of the hashed text; otherwise buildStamp
  // would leave the stamp out.
  kept->setChecksum(generateStampChecksum(*kept));
  try {
    std::string bytes = serialize(*kept);
    config.setConfigure(Value(foundation::Data(bytes.begin(), bytes.end())), "bkStamp");
  } catch (const std::exception& e) {
    bklog::exceptionOccurred(e.what());
  }

  bool recalculate = false;
  if (!client_.app.isIntegratedTestModel()) {
    if (auto it = entries.find("client_test"); it != entries.end()) {
      if (it->second && it->second->value()) {
        configureExperimentWithString(*it->second->value());
      } else {
        config.removeConfigureWithKey("bkExperimentGroupInfo");
        config.removeConfigureWithKey("bkExperimentRPT");
      }
      recalculate = true;
    }
    if (entries.count("test_report_interval")) recalculate = true;
  }
  // Runs after the experiment settings have been rewritten, so that minReportInterval is asked
  // again once the new values are in place.
  if (recalculate || entries.count("report_interval")) client_.app.setLogSendInterval(client_.app.minReportInterval());
}

void BeaconThrift::buildStamp() {
  auto kept = readKeptStamp(client_.config);
  // A kept stamp that no longer matches its checksum is left out of the report.
  if (kept && validateStampChecksum(kept.get())) root_->setStamp(kept);
}

// Maps part of the signature to a number from 0 up to, but not including, 1. Five bytes are
// printed as ten hex digits, but only the first five digits count, which is 20 bits; the factor is
// 1/2^20. Bytes starting 80 00 0x give "80000", or 524288, and so 0.5. A signature too short for
// the offset gives 0.
float BeaconThrift::calcProbWithSigIndex(std::size_t offset) const {
  auto signature = client_.env().envelopes->signature();
  if (signature.empty() || offset + 5 > signature.size()) return 0;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%02hhx%02hhx%02hhx%02hhx%02hhx", signature[offset], signature[offset + 1],
                signature[offset + 2], signature[offset + 3], signature[offset + 4]);
  unsigned long n = std::stoul(std::string(hex, 5), nullptr, 16);
  return static_cast<float>(n) * 9.536743e-7f;
}

void BeaconThrift::configureExperimentWithString(const std::string& text) {
  if (text.empty()) return;
  auto fields = split(text, '|');
  if (fields.size() != 6) {
    bklog::log("ERROR: experiment params invalid.");
    return;
  }
  auto shares = split(fields[1], ',');
  auto values = split(fields[5], ',');
  if (shares.empty() || values.empty()) {
    bklog::log("ERROR: experiment params invalid.");
    return;
  }
  int group = 0;  // none
  if (fields[0] == "SIG7" && shares.size() == values.size()) {
    float p = calcProbWithSigIndex(6);
    double s = 0;
    for (std::size_t i = 0; i < shares.size(); ++i) {
      double w = doubleValueOf(shares[i]);
      // The small slack lets a number of exactly 0 match the first share. If the shares add up to
      // less than 1, a number beyond their sum matches none and the group stays 0.
      if (p > s - 0.000001 && p < s + w) {
        group = static_cast<int>(i) + 1;
        break;
      }
      s += w;
    }
  } else if (fields[0] == "FIXED" && shares.size() <= values.size()) {
    // Here the second field is the group number itself, counted from 1. With three values, "2"
    // selects the second, while "0" or "4" leaves no group.
    std::int64_t g = integerValueOf(fields[1]);
    if (g >= 1 && g <= static_cast<std::int64_t>(values.size())) group = static_cast<int>(g);
  } else {
    bklog::log("ERROR: unknow experiment group key");
  }
  // -1 stands for "not in the test", so a configured value of -1 is treated the same way below.
  std::int64_t value = -1;
  if (group != 0 && fields[2] == "SIG13") {
    float q = calcProbWithSigIndex(12);
    // The comparison is strict, so a threshold of 0 admits nobody.
    if (q < static_cast<float>(doubleValueOf(fields[3]))) {
      if (fields[4] == "RPT")
        value = integerValueOf(values[group - 1]);
      else
        bklog::log("ERROR: unknow experiment test key");
    }
  }
  auto& config = client_.config;
  foundation::Dictionary groups;
  // Starts from the stored groups so that entries under other names survive the rewrite.
  if (auto stored = config.configureWithKey("bkExperimentGroupInfo"))
    if (auto d = stored->get<foundation::Dictionary>()) groups = *d;
  if (fields[4] == "RPT") {
    if (group != 0 && value != -1) {
      groups["RPT"] = Value(std::int64_t{group});
      config.setConfigure(Value(value), "bkExperimentRPT");
    } else {
      groups.erase(fields[4]);
      config.removeConfigureWithKey("bkExperimentRPT");
    }
  }
  config.setConfigure(Value(groups), "bkExperimentGroupInfo");
}

// ---- identifier ledger ---------------------------------------------------------------------

namespace {

// A journal line of the ledger: `kind` now reads `value` (and read `oldId` before, when given).
void addJournal(BKTIdLedger& ledger, const char* kind, const std::string& value, std::int64_t ts,
                const BKTString* oldId = nullptr) {
  // The ledger's journal list must already exist; buildIdLedger sets it before any call.
  auto history = std::make_shared<BKTIdHistory>();
  history->setDomain(std::string(kind));
  history->setNew_id(value);
  if (oldId) history->setOld_id(*oldId);
  history->setTs(ts);
  ledger.journals()->push_back(history);
}

// The first snapshot of `kind`, at `version`, with its journal line.
void addFirstSnapshot(BKTIdLedger& ledger, const char* kind, const std::string& value, I32 version,
                      std::int64_t ts) {
  auto record = std::make_shared<BKTIdRecord>();
  record->setIdentity(value);
  record->setVersion(version);
  record->setTs(ts);
  (*ledger.snapshots())[kind] = record;
  addJournal(ledger, kind, value, ts);
}

}  // namespace

// Tracks how the device identifiers change. The first run snapshots each non-empty identifier at
// version 1 and stores the ledger at once. Later runs compare against the stored snapshots and
// journal the differences; that result stays in memory until saveIdLedger writes it.
void BeaconThrift::buildIdLedger() {
  const auto& facts = client_.facts();
  std::string idfv = facts.idfv == "00000000-0000-0000-0000-000000000000" ? std::string() : facts.idfv;
  const std::pair<const char*, std::string> kinds[] = {
      {"mc", facts.macAddress}, {"idfa", facts.idfa}, {"idfv", idfv}, {"oid", facts.deviceId}};
  auto& config = client_.config;
  std::int64_t now = truncatedInt64(client_.now(), 1000);
  auto stored = config.configureWithKey("bkIDLedger");
  auto ledger = std::make_shared<BKTIdLedger>();
  if (!stored) {
    ledger->setSnapshots(makeMap<BKTIdRecord>());
    ledger->setJournals(makeList<BKTIdHistory>());
    for (const auto& [kind, value] : kinds) {
      if (!value.empty()) addFirstSnapshot(*ledger, kind, value, 1, now);
    }
    ledger->setChecksum(std::string("checksum"));
    try {
      std::string bytes = serialize(*ledger);
      config.setConfigure(Value(foundation::Data(bytes.begin(), bytes.end())), "bkIDLedger");
    } catch (const std::exception& e) {
      bklog::exceptionOccurred(e.what());
    }
  } else {
    if (auto data = stored->get<foundation::Data>())
      readFromBytes(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), *ledger);
    // Journals read from the config are dropped, so the report carries only changes found in this
    // run.
    ledger->setJournals(makeList<BKTIdHistory>());
    if (!ledger->snapshots()) ledger->setSnapshots(makeMap<BKTIdRecord>());
    for (const auto& [kind, value] : kinds) {
      std::string countKey = std::string("bk") + kind + "VersionNum";
      std::int64_t n = config.integerWithKey(countKey).value_or(0);
      if (n == 0) n = 1;
      // The counter starts at 1 and rises with each recorded change. After nineteen changes it
      // reads 20, and from then on this identifier keeps its last snapshot.
      if (n > 19) continue;
      auto& snapshots = *ledger->snapshots();
      auto it = snapshots.find(kind);
      if (it != snapshots.end() && it->second) {
        auto& snapshot = it->second;
        if (!value.empty() && snapshot->identity() != value) {
          // The old identity is copied and journaled before the snapshot is overwritten, since it
          // is held nowhere else in the ledger.
          BKTString oldId = snapshot->identity();
          addJournal(*ledger, kind, value, now, &oldId);
          snapshot->setIdentity(value);
          snapshot->setVersion(snapshot->version() + 1);
          snapshot->setTs(now);
          config.setConfigure(Value(n + 1), countKey);
        }
      } else if (!value.empty()) {
        addFirstSnapshot(*ledger, kind, value, static_cast<I32>(n), now);
      }
    }
    ledger->setChecksum(std::string("checksum"));
  }
  idLedger_ = ledger;
  root_->setId_ledger(ledger);
}

void BeaconThrift::saveIdLedger() {
  std::lock_guard lock(mutex_);
  if (!idLedger_ || !idLedger_->snapshots() || idLedger_->snapshots()->empty()) return;
  // The report root was given this same ledger object, so clearing the journals here also keeps
  // them out of the next report. Snapshots remain as the basis for the next comparison.
  idLedger_->setJournals(makeList<BKTIdHistory>());
  try {
    std::string bytes = serialize(*idLedger_);
    client_.config.setConfigure(Value(foundation::Data(bytes.begin(), bytes.end())), "bkIDLedger");
  } catch (const std::exception& e) {
    bklog::exceptionOccurred(e.what());
  }
}

}  // namespace brimvale::analytics
