#pragma once
// Where a view is on screen, read from the real GTK widget tree: its window, its bounds in that
// window's coordinates, and how much of it the user can see. Main thread only.
#include <functional>
#include <optional>

#include "foundation/Value.h"
#include "uikit/View.h"

typedef struct _GtkWindow GtkWindow;

namespace brimvale::ads {

// Whether the application has the user's attention (the default asks the application object).
bool DVAApplicationIsActive();
// Replaces that reading; an empty function restores the application's own. For tests.
void DVASetApplicationActiveSource(std::function<bool()> source);

// The on-screen window showing the view: its toplevel when that is a real (not off-screen) GTK
// window, else null.
GtkWindow* dva_window(const uikit::View& view);
// The window's bounds (origin zero), or the zero rectangle when the view has no window.
uikit::Rect dva_windowBounds(const uikit::View& view);
// True when the view has a window that is shown and mapped, and the application is active.
bool dva_isSubviewOfVisibleWindow(const uikit::View& view);
// The view's bounds in its window's coordinates; without a window, in the coordinates of its
// topmost superview.
uikit::Rect dva_boundsInWindow(const uikit::View& view);
// The part of the view the user can see, in window coordinates; the zero rectangle when nothing
// is: the application is inactive, the view has no shown window, the view or any ancestor is
// hidden, or a clipping ancestor (a widget with its own GDK window: a scrolled viewport, a
// layout) or the window leaves none of it.
uikit::Rect dva_visibleBounds(const uikit::View& view);

// Where the view is on the screen: {"x", "y", "width", "height"} of its frame in screen
// coordinates and "visible": the view is not hidden and overlaps `screen` (the monitor's area in
// screen coordinates). Nothing when the view has no superview or no window.
std::optional<foundation::Dictionary> DVAPositionOfViewInScreen(const uikit::View& view, uikit::Rect screen);

}  // namespace brimvale::ads
