#pragma once
// The player's press on one ad view, kept in one place. Everything an ad may do only right after
// the player pressed it asks here and spends the press here: leaving the app, taking the screen
// (a full-screen page, the in-app browser, an expansion), a resize that leaves its slot, a dialog.
// One press allows one of them, once. Every click counted for the ad is counted here too, once
// per press, whether the link the press clicked or the action it asked for is seen first. A press
// is a real button press or touch on the view as the toolkit reports it, never the web engine's
// idea of a gesture (its own script evaluation counts as one there). A new ad loading into the view forgets
// the press: it was on another ad. Refusals are logged once per ad with their reason
// (DVALeaveAppGate's lines). Main thread.
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ads/core/DVALeaveAppGate.h"

namespace brimvale::uikit {
class AlertController;
}

namespace brimvale::ads {

class DVAPressLedger {
public:
  using Clock = DVALeaveAppGate::Clock;

  // The player pressed the ad.
  void recordPress(Clock::time_point at = Clock::now()) { lastPress_ = at; }
  // A new ad starts to load into the view: no earlier press counts for it, and its refusals are
  // logged afresh (they are another creative's).
  void forget() {
    lastPress_.reset();
    gate_ = DVALeaveAppGate();
    for (auto& counted : counted_) counted.reset();
    trackersPress_.reset();
    trackersPinged_.clear();
  }
  // The last press on this ad (nothing: none since it started to load).
  std::optional<Clock::time_point> lastPress() const { return lastPress_; }

  // Why the press may not be used now, or nothing when a recent press is there and not spent.
  std::optional<std::string> refusalReason(Clock::time_point now = Clock::now()) const;
  // The press `what` may use now, or nothing with the refusal logged once ("Refused to VERB
  // WHAT: REASON."). Asking spends nothing.
  std::optional<Clock::time_point> pressFor(const std::string& what, const std::string& verb = "open");
  // The same for `url` leaving the app: only a URL an ad may open (DVALeaveAppGate), logged with
  // the URL.
  std::optional<Clock::time_point> pressToOpen(const std::string& url);
  // Asks for the press and spends it: true when `what` may happen now.
  bool use(const std::string& what, const std::string& verb = "open");
  // That press and every earlier one allow nothing more.
  void spend(Clock::time_point press) { gate_.spend(press); }
  bool isSpent(Clock::time_point press) const { return gate_.spentClick() && press <= *gate_.spentClick(); }
  // Logs (once) that `what` was refused for `reason`; answers false.
  bool refuse(const std::string& what, const std::string& reason, const std::string& verb = "open") {
    return gate_.refuse(what, reason, verb);
  }
  // The same for `url` leaving the app, made printable in the line.
  bool refuseURL(const std::string& url, const std::string& reason) { return gate_.refuseURL(url, reason); }

  // ---- counted clicks ----
  // What counting a press's click records: the ad's click statistics (reported to the ad host in
  // later requests), its click ping (the click trackers and the publisher's click event), and a
  // native ad's own click event (its trace line, and the report to its network).
  enum class ClickRecord { Statistics,
                           Ping,
                           NativeEvent };
  // The press whose click may be counted now: a press of this ad within the click window, whether
  // or not an action used it (that action counts its click here too). Nothing, with the refusal
  // logged once ("Refused to count WHAT: REASON."), when there is none.
  std::optional<Clock::time_point> pressToCount(const std::string& what = "a click on the ad");
  // True once per press and record: the first to ask for `press` makes that record of its click,
  // whoever asks later (the link the press clicked, the action it asked for, in either order) makes
  // none. A press older than one already counted counts nothing.
  bool countClick(Clock::time_point press, ClickRecord record);
  // True once per press and tracker: the click trackers a page asks to ping for a press (its
  // "click" messages) are pinged once each for it, at most kMostTrackersPerPress of them (further
  // ones refused, logged once), and a press older than the last one they were pinged for pings
  // nothing.
  static constexpr std::size_t kMostTrackersPerPress = 8;
  bool countTrackerPing(Clock::time_point press, const std::string& url);

  // One dialog an ad raised may be up at a time, whichever opener of the view raised it.
  bool hasDialogUp() const;
  void setDialog(const std::shared_ptr<uikit::AlertController>& dialog) { dialog_ = dialog; }

private:
  std::optional<Clock::time_point> lastPress_;
  DVALeaveAppGate gate_;
  std::weak_ptr<uikit::AlertController> dialog_;
  // For each record, the last press whose click it has.
  std::optional<Clock::time_point> counted_[3];
  // The press the trackers were last pinged for, and the trackers pinged for it.
  std::optional<Clock::time_point> trackersPress_;
  std::set<std::string> trackersPinged_;
};

}  // namespace brimvale::ads
