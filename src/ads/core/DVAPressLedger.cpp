/*
 * Decides whether an ad action may go ahead by putting the last recorded press, the current time
 * and the gate's spent click to the gate's check. pressFor and pressToOpen only hand out the press
 * time, which stays usable until it is passed to spend, while use asks and spends in one call.
 * Click and tracker counting keep press times of their own, so spending a press does not affect
 * them.
 */
#include "ads/core/DVAPressLedger.h"

#include "uikit/Alert.h"

namespace brimvale::ads {

std::optional<std::string> DVAPressLedger::refusalReason(Clock::time_point now) const {
  return DVALeaveAppGate::clickRefusalReason(lastPress_, now, gate_.spentClick());
}

std::optional<DVAPressLedger::Clock::time_point> DVAPressLedger::pressFor(const std::string& what,
                                                                          const std::string& verb) {
  if (auto reason = refusalReason()) {
    gate_.refuse(what, *reason, verb);
    return std::nullopt;
  }
  return lastPress_;
}

std::optional<DVAPressLedger::Clock::time_point> DVAPressLedger::pressToOpen(const std::string& url) {
  // The URL is judged first: one that may never leave says so whatever the press.
  if (!DVALeaveAppGate::allowedScheme(url)) {
    gate_.allows(url, std::nullopt);
    return std::nullopt;
  }
  if (auto reason = refusalReason()) {
    gate_.refuseURL(url, *reason);
    return std::nullopt;
  }
  return lastPress_;
}

bool DVAPressLedger::use(const std::string& what, const std::string& verb) {
  auto press = pressFor(what, verb);
  if (press) spend(*press);
  return press.has_value();
}

std::optional<DVAPressLedger::Clock::time_point> DVAPressLedger::pressToCount(const std::string& what) {
  // Only the click window matters here: a spent press still has its one click to count.
  if (auto reason = DVALeaveAppGate::clickRefusalReason(lastPress_, Clock::now())) {
    gate_.refuse(what, *reason, "count");
    return std::nullopt;
  }
  return lastPress_;
}

bool DVAPressLedger::countClick(Clock::time_point press, ClickRecord record) {
  auto& counted = counted_[static_cast<int>(record)];
  if (counted && press <= *counted) return false;
  counted = press;
  return true;
}

bool DVAPressLedger::countTrackerPing(Clock::time_point press, const std::string& url) {
  // Strictly older, unlike the <= in countClick: the same press must get through here to ping its
  // further trackers.
  if (trackersPress_ && press < *trackersPress_) return false;
  if (trackersPress_ != press) {
    trackersPress_ = press;
    trackersPinged_.clear();
  }
  // Repeats are dropped before the limit is looked at, so a known URL is turned down without a log
  // line even when the set is full.
  if (trackersPinged_.count(url)) return false;
  if (trackersPinged_.size() >= kMostTrackersPerPress) {
    return gate_.refuse("a further click tracker",
                        "one press pings at most " + std::to_string(kMostTrackersPerPress) + " trackers", "ping");
  }
  trackersPinged_.insert(url);
  return true;
}

bool DVAPressLedger::hasDialogUp() const {
  auto dialog = dialog_.lock();
  return dialog && dialog->isPresented();
}

}  // namespace brimvale::ads
