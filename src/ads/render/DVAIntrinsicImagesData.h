#pragma once
// The built-in pictures as base64 PNG text (scripts/make-intrinsic-images writes the data).
#include <string_view>

namespace brimvale::ads::intrinsic {

extern const std::string_view kBrowserBackButton1x;     // 27 x 27 px
extern const std::string_view kBrowserBackButton2x;     // 54 x 54 px
extern const std::string_view kBrowserForwardButton1x;  // 27 x 27 px
extern const std::string_view kBrowserForwardButton2x;  // 54 x 54 px
extern const std::string_view kCloseButton1x;           // 25 x 25 px
extern const std::string_view kCloseButton2x;           // 50 x 50 px

}  // namespace brimvale::ads::intrinsic
