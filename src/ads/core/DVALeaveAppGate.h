#pragma once
// What an ad may hand to the desktop. A creative and its ad host are someone else's code, so
// only these leave the app: http and https pages (the desktop's browser), and "mailto:", "tel:"
// and "sms:" URLs (through their confirmations and composers); never a local file, a "data:" or
// "javascript:" URL or any other scheme. And nothing leaves without the user: the launch must
// follow the user's press on that ad within the click window, and one press lets the ad leave
// once (a creative that clicks itself again cannot turn one real click into a row of windows).
// The same press also lets it take the screen once (a full-screen page, the in-app browser, an
// expansion): one press, one thing, whichever comes first.
// Every refusal is written once to the console with its reason, so a publisher sees why an ad
// opened nothing. Main thread.
#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>

namespace brimvale::ads {

class DVALeaveAppGate {
public:
  using Clock = std::chrono::steady_clock;
  // How long after the user's press on an ad it may still leave the app.
  static constexpr std::chrono::seconds kClickWindow{10};
  // Distinct refusals logged per gate; later ones are summed up in one line.
  static constexpr std::size_t kMaximumLoggedRefusals = 32;

  // The URL's scheme in lower case when it is one that may leave the app; nothing otherwise
  // (an http(s) URL also needs a host).
  static std::optional<std::string> allowedScheme(const std::string& url);
  // Why `url` may not leave the app now, or nothing when it may. `lastClick`: when the user last
  // pressed the ad (nothing: never); `spentClick`: the press the last launch that left used.
  static std::optional<std::string> refusalReason(const std::string& url, std::optional<Clock::time_point> lastClick,
                                                  Clock::time_point now,
                                                  std::optional<Clock::time_point> spentClick = std::nullopt);
  // Why nothing may leave now for lack of a click (for launches of our own making, such as a
  // calendar file), or nothing when the click is recent enough and not used up yet.
  static std::optional<std::string> clickRefusalReason(std::optional<Clock::time_point> lastClick,
                                                       Clock::time_point now,
                                                       std::optional<Clock::time_point> spentClick = std::nullopt);
  // The console line of a refusal: "Refused to VERB WHAT: REASON.".
  static std::string refusalLine(const std::string& what, const std::string& reason,
                                 const std::string& verb = "open");

  // True when `url` may leave now; otherwise logs the refusal (once) and answers false.
  bool allows(const std::string& url, std::optional<Clock::time_point> lastClick);
  // The same for a launch of our own that carries no URL of the ad's; `what` names it.
  bool allowsLaunch(const std::string& what, std::optional<Clock::time_point> lastClick);
  // True when `lastClick` is recent enough for something that stays in the app (a full-screen
  // presentation) and not used up yet; the caller spends it once the presentation is up. Logs a
  // refusal as `allowsLaunch` does.
  bool allowsPresentation(const std::string& what, std::optional<Clock::time_point> lastClick);
  // Logs (once) that `what` was refused for `reason` and answers false.
  bool refuse(const std::string& what, const std::string& reason, const std::string& verb = "open");
  // The same for an ad's URL, made printable in the line.
  bool refuseURL(const std::string& url, const std::string& reason);
  // Records that a launch left the app on the press `click`: that press and every earlier one
  // let nothing more leave. A refused launch or one the desktop did not take uses nothing up.
  void spend(Clock::time_point click);
  // The press the last launch or presentation used (nothing: none yet).
  std::optional<Clock::time_point> spentClick() const { return spentClick_; }

private:
  void logOnce(const std::string& what, const std::string& reason, const std::string& verb = "open");

  std::optional<Clock::time_point> spentClick_;
  std::set<std::string> logged_;
  bool loggedOverflow_ = false;
};

}  // namespace brimvale::ads
