#pragma once
// What a slot measures and counts: its load timings on the shared recorder "load_ad_ios" (under
// keys of its own: "arf_ios", "nwl_ios", "awr_ios" and "ttc_ios" followed by its identifier), the
// application statistics of the request under way, the ad statistics still waiting to be sent,
// and the stamps and counters of each step of an ad's life. Main thread, except where noted.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVAStatistics.h"
#include "ads/model/DVAAd.h"
#include "foundation/Value.h"

namespace brimvale::ads {

class DVASlotRecorder {
public:
  // Draws the slot's random identifier and its timing keys.
  DVASlotRecorder();

  long identifier() const { return identifier_; }
  const std::string& adResponseKey() const { return adResponseKey_; }
  const std::string& netWorkLatencyKey() const { return netWorkLatencyKey_; }
  const std::string& adRenderingKey() const { return adRenderingKey_; }
  const std::string& totalTimeKey() const { return totalTimeKey_; }

  // ---- timings ----
  // A load starts: "arf_ios" and "ttc_ios" run.
  void requestWillStart();
  // An HTML or custom-rendered response arrived: "arf_ios" and "nwl_ios" end, "awr_ios" runs.
  void responseArrived();
  // The ad is valid: the timings end and are sent; the waiting ad statistics went with the request.
  void adBecameValid();
  // The ad is invalid: the timings are dropped; the waiting ad statistics go back to `app`.
  void adBecameInvalid(DVAApplication& app);

  // ---- statistics ----
  const std::optional<foundation::Dictionary>& applicationStatistics() const { return applicationStatistics_; }
  void setApplicationStatistics(foundation::Dictionary statistics) { applicationStatistics_ = std::move(statistics); }
  const std::set<std::shared_ptr<DVAStatisticDictionary>>& pendingAdStatistics() const { return pending_; }
  // Takes over `app`'s waiting ad statistics and answers every one waiting (each one's dictionary).
  std::vector<foundation::Dictionary> collectPendingAdStatistics(DVAApplication& app);
  // The slot ends: what still waits goes back to `app`.
  void returnPendingAdStatistics(DVAApplication& app);
  // The fetch starts: "treq" (the request's "currts", else now), "tfetch", "slotid", "seq_num".
  void stampFetch(const DVAAd* ad, std::uint64_t now, const std::string& adUnitID);
  void stampMediation(const DVAAd* ad);
  // The content arrived: "tresponse"; the application's "oar", "bas_on" and "bas_off" go back to "0".
  void stampResponse(const DVAAd* ad, std::uint64_t now, DVAApplication& app);
  void stampLoad(const DVAAd* ad, std::uint64_t now);
  // The core page's "request_scenario": "offline_empty", "offline_buffer" or "online_buffer".
  void countRequestScenario(const std::string& scenario, DVAApplication& app);
  void countImpression(DVAApplication& app);
  void stampClick(const DVAAd* ad, std::uint64_t now, DVAApplication& app);
  void stampLeaveAppDueToClick(const DVAAd* ad);

private:
  long identifier_ = 0;
  std::string adResponseKey_, netWorkLatencyKey_, adRenderingKey_, totalTimeKey_;
  std::optional<foundation::Dictionary> applicationStatistics_;
  std::set<std::shared_ptr<DVAStatisticDictionary>> pending_;
};

}  // namespace brimvale::ads
