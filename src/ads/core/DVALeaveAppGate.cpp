/*
 * Judges whether an ad may open or present something, and logs refusals. The static functions work
 * out a reason, where an empty optional means permission; the member functions feed them the
 * current time and the spent click, log any reason and turn the outcome into a bool. Permission
 * changes no state: until the caller calls `spend`, the same click keeps passing for the rest of
 * its window.
 */
#include "ads/core/DVALeaveAppGate.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "ads/core/DVALog.h"
#include "foundation/Url.h"

namespace brimvale::ads {
namespace {

constexpr std::array<std::string_view, 5> kAllowedSchemes{"http", "https", "mailto", "tel", "sms"};
// A URL longer than this is cut short in the console line.
constexpr std::size_t kLoggedURLLength = 200;

// The URL as a console may show it: control bytes and spaces percent-escaped, and cut short.
std::string printable(const std::string& url) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up are not negative and caught by the `< 0x21` test; they
  // pass through unchanged.
  for (unsigned char c : url.substr(0, kLoggedURLLength)) {
    if (c < 0x21 || c == 0x7f || c == '"') {
      // Room for "%", two hex digits and the terminating zero: a space becomes "%20".
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (url.size() > kLoggedURLLength) out += "...";
  return out;
}

}  // namespace

std::optional<std::string> DVALeaveAppGate::allowedScheme(const std::string& url) {
  auto scheme = foundation::urlScheme(url);
  if (!scheme) return std::nullopt;
  bool listed = false;
  for (auto allowed : kAllowedSchemes) listed = listed || *scheme == allowed;
  if (!listed) return std::nullopt;
  // A "mailto:", "tel:" or "sms:" URL passes on its scheme alone, with no further parsing.
  if (*scheme == "http" || *scheme == "https") {
    auto parsed = foundation::Url::parse(url);
    if (!parsed || parsed->host.empty()) return std::nullopt;
  }
  return scheme;
}

std::optional<std::string> DVALeaveAppGate::clickRefusalReason(std::optional<Clock::time_point> lastClick,
                                                               Clock::time_point now,
                                                               std::optional<Clock::time_point> spentClick) {
  // A click later than `now` needs its own test, because its negative age would pass the window
  // check. An age of exactly 10 seconds still passes.
  if (!lastClick || *lastClick > now || now - *lastClick > kClickWindow) {
    return "the user has not clicked the ad in the last " + std::to_string(kClickWindow.count()) + " seconds";
  }
  if (spentClick && *lastClick <= *spentClick) return std::string("the user's last click on the ad already opened something");
  return std::nullopt;
}

std::optional<std::string> DVALeaveAppGate::refusalReason(const std::string& url,
                                                          std::optional<Clock::time_point> lastClick,
                                                          Clock::time_point now,
                                                          std::optional<Clock::time_point> spentClick) {
  if (!allowedScheme(url)) {
    auto scheme = foundation::urlScheme(url);
    bool listed = false;
    for (auto allowed : kAllowedSchemes) listed = listed || (scheme && *scheme == allowed);
    // A listed scheme here means an http(s) URL that failed to parse or has no host, so blaming
    // the scheme would mislead. This return also guards the dereference of `scheme` below.
    if (!scheme || listed) return std::string("it is not a URL an ad may open");
    return "an ad may not open \"" + *scheme + ":\" URLs";
  }
  return clickRefusalReason(lastClick, now, spentClick);
}

std::string DVALeaveAppGate::refusalLine(const std::string& what, const std::string& reason, const std::string& verb) {
  return "Refused to " + verb + " " + what + ": " + reason + ".";
}

bool DVALeaveAppGate::allows(const std::string& url, std::optional<Clock::time_point> lastClick) {
  auto reason = refusalReason(url, lastClick, Clock::now(), spentClick_);
  if (!reason) return true;
  return refuseURL(url, *reason);
}

bool DVALeaveAppGate::allowsLaunch(const std::string& what, std::optional<Clock::time_point> lastClick) {
  auto reason = clickRefusalReason(lastClick, Clock::now(), spentClick_);
  if (!reason) return true;
  logOnce(what, *reason);
  return false;
}

bool DVALeaveAppGate::allowsPresentation(const std::string& what, std::optional<Clock::time_point> lastClick) {
  auto reason = clickRefusalReason(lastClick, Clock::now(), spentClick_);
  if (!reason) return true;
  logOnce(what, *reason);
  return false;
}

bool DVALeaveAppGate::refuse(const std::string& what, const std::string& reason, const std::string& verb) {
  logOnce(what, reason, verb);
  return false;
}

bool DVALeaveAppGate::refuseURL(const std::string& url, const std::string& reason) {
  return refuse("\"" + printable(url) + "\"", reason);
}

void DVALeaveAppGate::spend(Clock::time_point click) {
  // The mark only moves forward: after a spend at second 8, spending a click from second 5 leaves
  // it at 8, so a click from second 7 stays used up.
  if (!spentClick_ || click > *spentClick_) spentClick_ = click;
}

void DVALeaveAppGate::logOnce(const std::string& what, const std::string& reason, const std::string& verb) {
  std::string line = refusalLine(what, reason, verb);
  // The whole line is the key, so the same URL refused for another reason is logged again. Testing
  // this before the limit keeps repeats of known lines from setting off the overflow notice.
  if (logged_.contains(line)) return;
  // Bounds the set's memory: after 32 distinct lines, the 33rd prints the notice and later new
  // ones print nothing.
  if (logged_.size() >= kMaximumLoggedRefusals) {
    if (!loggedOverflow_) {
      DVALogger::sharedInstance().logPublicMessage("Further opens this ad asked for are refused without a line each.");
    }
    loggedOverflow_ = true;
    return;
  }
  logged_.insert(line);
  DVALogger::sharedInstance().logPublicMessage(line);
}

}  // namespace brimvale::ads
