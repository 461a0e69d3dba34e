/*
 * Times one slot's loads and writes its ad and application statistics as each load moves on. The
 * timing calls follow the load: request, response, then valid or invalid, because later steps end
 * or cancel what earlier ones started. Waiting ad statistics are gathered from the application
 * into a set, then forgotten after a valid ad or handed back after an invalid one. Stamps on an ad
 * are skipped when it is null or has no statistics, while the application's counters are updated
 * regardless.
 */
#include "ads/request/DVASlotRecorder.h"

#include "ads/core/DVALTR.h"
#include "foundation/Lookup.h"
#include "foundation/Random.h"

namespace brimvale::ads {

namespace {

// Looked up afresh at each step. Callers take a null answer as "no timing" and carry on with the
// statistics.
std::shared_ptr<DVALTRTimeRecorder> loadAdRecorder() {
  return DVALTR::sharedInstance().timeRecorderForAction("load_ad_ios");
}

}  // namespace

DVASlotRecorder::DVASlotRecorder() : identifier_(static_cast<long>(foundation::random32())) {
  // With identifier 42, "arf_ios" gets the key "arf_ios42". The suffix keeps slots that load at
  // the same time apart on the shared recorder, where the plain names are the same.
  auto key = [this](const char* name) { return std::string(name) + std::to_string(identifier_); };
  adResponseKey_ = key("arf_ios");
  netWorkLatencyKey_ = key("nwl_ios");
  adRenderingKey_ = key("awr_ios");
  totalTimeKey_ = key("ttc_ios");
}

void DVASlotRecorder::requestWillStart() {
  if (auto recorder = loadAdRecorder()) {
    recorder->startTimingVariableWithNameKey("arf_ios", adResponseKey_);
    recorder->startTimingVariableWithNameKey("ttc_ios", totalTimeKey_);
  }
}

void DVASlotRecorder::responseArrived() {
  if (auto recorder = loadAdRecorder()) {
    recorder->endTimingVariableWithNameKey("arf_ios", adResponseKey_);
    recorder->endTimingVariableWithNameKey("nwl_ios", netWorkLatencyKey_);
    recorder->startTimingVariableWithNameKey("awr_ios", adRenderingKey_);
  }
}

void DVASlotRecorder::adBecameValid() {
  if (auto recorder = loadAdRecorder()) {
    recorder->endTimingVariableWithNameKey("awr_ios", adRenderingKey_);
    recorder->endTimingVariableWithNameKey("ttc_ios", totalTimeKey_);
    DVALTR::sharedInstance().sendReport();
  }
  // Outside the recorder check, so the records are forgotten even when nothing is timed; keeping
  // them would send them again with the next request.
  pending_.clear();
}

void DVASlotRecorder::adBecameInvalid(DVAApplication& app) {
  if (auto recorder = loadAdRecorder()) {
    recorder->cancelTimingVariableWithNameKey("awr_ios", adRenderingKey_);
    recorder->cancelTimingVariableWithNameKey("ttc_ios", totalTimeKey_);
    DVALTR::sharedInstance().sendReport();
  }
  // Must come before the clear, which would otherwise lose the records still waiting.
  returnPendingAdStatistics(app);
  pending_.clear();
}

std::vector<foundation::Dictionary> DVASlotRecorder::collectPendingAdStatistics(DVAApplication& app) {
  auto waiting = app.pendingAdStatistics();
  // The set holds pointers, so a record handed over twice is kept once, and records from an
  // earlier call stay in. The answer is their union, ordered by pointer and not by age.
  pending_.insert(waiting.begin(), waiting.end());
  std::vector<foundation::Dictionary> dictionaries;
  for (const auto& record : pending_) dictionaries.push_back(record->dictionary());
  return dictionaries;
}

void DVASlotRecorder::returnPendingAdStatistics(DVAApplication& app) {
  if (!pending_.empty()) app.didNotSendAdStatistics(pending_);
}

void DVASlotRecorder::stampFetch(const DVAAd* ad, std::uint64_t now, const std::string& adUnitID) {
  if (!ad || !ad->statistics()) return;
  auto& stats = *ad->statistics();
  // Both pointers refer into applicationStatistics_, which must not be replaced before the last
  // use below.
  const foundation::Value* currts = nullptr;
  const foundation::Value* seq = nullptr;
  if (applicationStatistics_) {
    currts = foundation::lookup(*applicationStatistics_, "currts");
    seq = foundation::lookup(*applicationStatistics_, "seq_num");
  }
  // With "currts" 1000 and now 1250, "treq" is 1000 and "tfetch" 1250; without "currts" both are
  // 1250.
  stats.setObjectForKeyedSubscript(currts ? *currts : foundation::Value(static_cast<std::int64_t>(now)), "treq");
  stats.setObjectForKeyedSubscript(static_cast<std::int64_t>(now), "tfetch");
  if (!adUnitID.empty()) stats.setObjectForKeyedSubscript(adUnitID, "slotid");
  if (seq) stats.setObjectForKeyedSubscript(*seq, "seq_num");
}

void DVASlotRecorder::stampMediation(const DVAAd* ad) {
  if (ad && ad->statistics()) ad->statistics()->setObjectForKey(true, "ismediation", true);
}

void DVASlotRecorder::stampResponse(const DVAAd* ad, std::uint64_t now, DVAApplication& app) {
  if (ad && ad->statistics()) ad->statistics()->setObjectForKeyedSubscript(static_cast<std::int64_t>(now), "tresponse");
  // Not tied to the ad: the three counters restart even when the ad is null or has no statistics.
  auto& stats = *app.statistics();
  for (const char* key : {"oar", "bas_on", "bas_off"}) stats.setObjectForKey(std::int64_t{0}, key, false);
}

void DVASlotRecorder::stampLoad(const DVAAd* ad, std::uint64_t now) {
  if (ad && ad->statistics()) ad->statistics()->setObjectForKey(static_cast<std::int64_t>(now), "tload", true);
}

void DVASlotRecorder::countRequestScenario(const std::string& scenario, DVAApplication& app) {
  auto& stats = *app.statistics();
  bool countedOffline = false;
  if (scenario == "offline_empty") {
    stats.incrementNumberForKey("oar", false);
    countedOffline = true;
  } else if (scenario == "offline_buffer") {
    stats.incrementNumberForKey("bas_off", false);
    stats.incrementNumberForKey("oar", false);
    countedOffline = true;
  } else if (scenario == "online_buffer") {
    stats.incrementNumberForKey("bas_on", false);
  }
  // Only the offline scenarios record the sequence number: "offline_buffer" at "seq_num" 7 raises
  // "bas_off" and "oar" by one and sets "losn" to 7. An unknown scenario changes nothing.
  if (countedOffline) {
    if (auto seq = stats.objectForKeyedSubscript("seq_num")) stats.setObjectForKey(*seq, "losn", false);
  }
}

void DVASlotRecorder::countImpression(DVAApplication& app) { app.statistics()->incrementNumberForKey("pimp", false); }

void DVASlotRecorder::stampClick(const DVAAd* ad, std::uint64_t now, DVAApplication& app) {
  // Counted before the check, so the application's total includes clicks on ads without
  // statistics.
  app.incrementTotalAdClickCount();
  if (ad && ad->statistics()) {
    ad->statistics()->setObjectForKeyedSubscript(static_cast<std::int64_t>(now), "tclickcurr");
    ad->statistics()->incrementNumberForKey("pcc", true);
  }
}

void DVASlotRecorder::stampLeaveAppDueToClick(const DVAAd* ad) {
  if (ad && ad->statistics()) ad->statistics()->setObjectForKeyedSubscript(true, "pclb");
}

}  // namespace brimvale::ads
