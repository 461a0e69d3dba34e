#pragma once
// The game's page first. From the moment the first game view (WebView) is made until its first
// page has finished loading (or failed, or the view is gone), and at most kAdPagesWaitAtMost
// after the first ad page was held, loads of ad pages wait; then they start, in the order they
// were asked, and from then on every load starts at once. Without a game view nothing waits.
// Nothing is refused or reordered for the ad code: its pages (and the web process they need)
// only start a little later, instead of competing with the game's page for the machine.
//
// Main thread.
#include <chrono>
#include <functional>

namespace brimvale::webkit::detail {

inline constexpr std::chrono::milliseconds kAdPagesWaitAtMost{2000};

// A game view was made / its first page load ended (finished or failed) or the view went.
void gamePageAwaited();
void gamePageArrived();

// Runs `load` now, or once the game's page has arrived (see above).
void startAdPageLoad(std::function<void()> load);

// For tests: as at start-up, before any game view (held loads are dropped), with `waitAtMost`
// as the bound.
void resetPageLoadOrderForTesting(std::chrono::milliseconds waitAtMost = kAdPagesWaitAtMost);

}  // namespace brimvale::webkit::detail
