#pragma once
// The top-level windows an app has on the display named by DISPLAY, read from the X server: a
// dialog or window the app puts up is one more of them. Kept apart: the X11 headers' macros clash
// with C++.
#include <optional>
#include <string>
#include <vector>

#include "e2e/interstitial/XScreen.h"

namespace brimvale::e2e {

struct TopLevelWindow {
  unsigned long id = 0;
  ScreenRect rect;
};

// Every mapped top-level window whose class hint names `program` (its res_name), in stacking
// order (lowest first); nothing when the display cannot be opened.
std::optional<std::vector<TopLevelWindow>> mappedWindowsOf(const std::string& program);

}  // namespace brimvale::e2e
