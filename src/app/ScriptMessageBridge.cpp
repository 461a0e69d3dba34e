/*
 * Dispatches each script message by name to the host, to Game Center or to a helper that checks
 * the body first. A message is logged and traced before dispatch, and a score or rating body that
 * does not fit is traced as ignored and dropped. Web addresses leave for the desktop through
 * openExternalUrl alone.
 */
#include "app/ScriptMessageBridge.h"

#include <cmath>

#include "app/HostRules.h"
#include "foundation/Log.h"

namespace brimvale::app {

namespace {

// The score a page posted: an integer, or a finite number cut to its whole part.
std::optional<std::int64_t> scoreOf(const foundation::Value& body) {
  if (auto* i = body.get<std::int64_t>()) return *i;
  if (auto* d = body.get<double>()) {
    // The cast cuts toward zero, so 41.9 gives 41 and -1.9 gives -1. The bound lies just below
    // 2^63 (about 9.223e18), as casting a double outside the int64 range is undefined; NaN and
    // infinities end as nullopt.
    if (std::isfinite(*d) && std::abs(*d) < 9.2e18) return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

// A missing key and a value that is not a string both give nullopt, so callers cannot tell them
// apart.
std::optional<std::string> stringEntry(const foundation::Dictionary& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (auto* s = it->second.get<std::string>()) return *s;
  return std::nullopt;
}

}  // namespace

// A name added here also needs a branch in didReceiveScriptMessage; without one its messages are
// logged and traced, then dropped.
const std::vector<std::string>& ScriptMessageBridge::handlerNames() {
  static const std::vector<std::string> names{"modal", "push", "postScore", "showRank",
                                              "moreGames", "rate", "loaded", "removeAd"};
  return names;
}

void ScriptMessageBridge::didReceiveScriptMessage(const webkit::ScriptMessage& message) {
  foundation::log::line(message.description());
  trace_.record({{"event", "message"}, {"name", message.name}, {"body", message.body}});
  const std::string& name = message.name;
  if (name == "push") {
    // The page tells of a scene change; nothing to do natively.
  } else if (name == "modal") {
    host_.showModal();
  } else if (name == "postScore") {
    postScore(message.body);
  } else if (name == "showRank") {
    showRank();
  } else if (name == "moreGames") {
    openExternalUrl(host_.gamesPortalUrl(), "moreGames");
  } else if (name == "loaded") {
    host_.loaded();
  } else if (name == "rate") {
    rate(message.body);
  } else if (name == "removeAd") {
    openExternalUrl(host_.onlineParam(kAlertUrlKey), "removeAd");
  }
}

void ScriptMessageBridge::postScore(const foundation::Value& body) {
  auto score = scoreOf(body);
  if (!score) {
    trace_.record({{"event", "ignored"}, {"name", "postScore"}, {"reason", "body is not a number"}});
    return;
  }
  gameCenter_.reportScoreLeaderboard(kLeaderboardIdentifier, *score);
  trace_.record({{"event", "score"}, {"leaderboard", kLeaderboardIdentifier}, {"value", *score}});
}

void ScriptMessageBridge::showRank() {
  if (gameCenter_.isPlayerIdentified()) {
    gameCenter_.showGameCenterLeaderboard(kLeaderboardIdentifier);
    trace_.record({{"event", "leaderboard"}, {"leaderboard", kLeaderboardIdentifier}});
    return;
  }
  host_.presentAlert({"警告", "未登录GameCenter", {{"好", uikit::AlertActionStyle::Cancel, {}}}});
}

void ScriptMessageBridge::rate(const foundation::Value& body) {
  const auto* fields = body.get<foundation::Dictionary>();
  // A body that is not a dictionary is treated like one without a title, so past the check below
  // fields is known to be non-null.
  std::optional<std::string> title = fields ? stringEntry(*fields, "title") : std::nullopt;
  if (!title) {
    trace_.record({{"event", "ignored"}, {"name", "rate"}, {"reason", "no title"}});
    return;
  }
  // The address is looked up when the button's handler runs, not when the alert is shown. The
  // lambda holds this, so the bridge must still exist then.
  auto openRatingUrl = [this] {
    // Nothing writes the user default; the online parameter of the same name stands in for it.
    auto url = host_.userDefaultString(kAlertUrlKey);
    if (!url) url = host_.onlineParam(kAlertUrlKey);
    openExternalUrl(url, "rate");
  };
  host_.presentAlert({title,
                      stringEntry(*fields, "message"),
                      {{"去好评", uikit::AlertActionStyle::Default, openRatingUrl},
                       {"送也不要", uikit::AlertActionStyle::Cancel, {}}}});
}

void ScriptMessageBridge::openExternalUrl(const std::optional<std::string>& url,
                                          const std::string& source) {
  if (!url || !isOpenableWebUrl(*url)) {
    // A missing address is traced as JSON null, which tells it apart from one that was present but
    // refused.
    trace_.record({{"event", "open_url_refused"},
                   {"source", source},
                   {"url", url ? nlohmann::ordered_json(*url) : nlohmann::ordered_json(nullptr)}});
    return;
  }
  bool opened = host_.openURL(*url);
  trace_.record({{"event", "open_url"}, {"source", source}, {"url", *url}, {"opened", opened}});
}

}  // namespace brimvale::app
