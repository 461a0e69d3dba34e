#pragma once
// The ad code's helpers on any view: whether the application supports an orientation mask where
// the view is, and layouts that pin a view to its superview (centred, sized like it, or both),
// kept as the superview's frame changes. Main thread.
#include <cstdint>

#include "uikit/View.h"

namespace brimvale::ads {

// True when the orientations the application supports for the view's window share a bit with
// `mask` (bit 1 << orientation).
bool dva_supportsOrientations(const uikit::View& view, std::uint64_t mask);
// With a superview: the view's centre stays on the superview's centre. Without one: nothing.
void dva_centerInSuperview(uikit::View& view);
// With a superview: the view's size stays the superview's. Without one: nothing.
void dva_matchSuperviewSize(uikit::View& view);
// Both: the view covers its superview.
void dva_fillSuperview(uikit::View& view);

}  // namespace brimvale::ads
