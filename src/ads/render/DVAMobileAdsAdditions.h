#pragma once
// Where a view is on screen, read from the real GTK widget tree: its window, its bounds in that
// window's coordinates, and how much of it the user can see. Main thread only.
#include <functional>
#include <memory>
#include <optional>

#include "foundation/Value.h"
#include "uikit/Image.h"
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
// A picture of what the view shows now (its subviews, a web page's last drawing, included: what
// its window shows in the view's place), at the view's size; null when it has no size.
std::shared_ptr<uikit::Image> dva_render(const uikit::View& view);

class DVAViewUtilities {
public:
  // Where the view is on the screen whose application frame is `applicationFrame`: "x", "y",
  // "width", "height" of its frame in that screen's coordinates, and "visible" (not hidden, and
  // some of it lies within the frame's width and height). The app's window is its screen, so
  // window coordinates are screen coordinates. Nothing when the view has no superview or no
  // window.
  static std::optional<foundation::Dictionary> positionOfViewInScreen(const uikit::View& view,
                                                                      uikit::Rect applicationFrame);
};

}  // namespace brimvale::ads
