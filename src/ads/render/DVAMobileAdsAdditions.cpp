#include "ads/render/DVAMobileAdsAdditions.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "ads/model/DVANotification.h"
#include "uikit/Application.h"

namespace brimvale::ads {
namespace {

std::function<bool()>& activeSource() {
  static std::function<bool()> source;
  return source;
}

// The overlap of two rectangles; nothing when they share no area.
std::optional<uikit::Rect> intersection(uikit::Rect a, uikit::Rect b) {
  double left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  double right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
  if (!(right > left) || !(bottom > top)) return std::nullopt;
  return uikit::Rect{left, top, right - left, bottom - top};
}

// The widget's allocation in the coordinates of `top`; nothing before both are realized.
// GTK gives a widget the allocation (-1, -1, 1, 1) until it is first laid out; translating from
// it would be off by that point.
bool laidOut(GtkWidget* widget, GtkWidget* top) {
  for (GtkWidget* w = widget; w && w != top; w = gtk_widget_get_parent(w)) {
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    if (a.x == -1 && a.y == -1 && a.width == 1 && a.height == 1) return false;
  }
  return true;
}

std::optional<uikit::Rect> allocationIn(GtkWidget* widget, GtkWidget* top) {
  int x = 0, y = 0;
  if (!laidOut(widget, top)) return std::nullopt;
  if (!gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y)) return std::nullopt;
  return uikit::Rect{double(x), double(y), double(gtk_widget_get_allocated_width(widget)),
                     double(gtk_widget_get_allocated_height(widget))};
}

bool isShown(GtkWidget* widget) { return gtk_widget_get_visible(widget) && gtk_widget_get_child_visible(widget); }

}  // namespace

bool DVAApplicationIsActive() {
  auto& source = activeSource();
  return source ? source() : uikit::Application::shared().isActive();
}

void DVASetApplicationActiveSource(std::function<bool()> source) { activeSource() = std::move(source); }

GtkWindow* dva_window(const uikit::View& view) {
  GtkWidget* top = gtk_widget_get_toplevel(view.widget());
  // An off-screen window is never seen by the user: it counts as no window.
  if (!gtk_widget_is_toplevel(top) || !GTK_IS_WINDOW(top) || GTK_IS_OFFSCREEN_WINDOW(top)) return nullptr;
  return GTK_WINDOW(top);
}

uikit::Rect dva_windowBounds(const uikit::View& view) {
  GtkWindow* window = dva_window(view);
  if (!window) return {};
  GtkWidget* top = GTK_WIDGET(window);
  if (gtk_widget_get_realized(top)) {
    return {0, 0, double(gtk_widget_get_allocated_width(top)), double(gtk_widget_get_allocated_height(top))};
  }
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  return {0, 0, double(std::max(width, 0)), double(std::max(height, 0))};
}

bool dva_isSubviewOfVisibleWindow(const uikit::View& view) {
  GtkWindow* window = dva_window(view);
  return window && gtk_widget_get_visible(GTK_WIDGET(window)) && gtk_widget_get_mapped(GTK_WIDGET(window)) &&
         DVAApplicationIsActive();
}

uikit::Rect dva_boundsInWindow(const uikit::View& view) {
  if (GtkWindow* window = dva_window(view)) {
    if (auto rect = allocationIn(view.widget(), GTK_WIDGET(window))) return *rect;
  }
  // Not laid out yet: the frames say where it will be, inside whatever holds the topmost view.
  uikit::Rect frame = view.frame();
  uikit::Rect rect{0, 0, frame.width, frame.height};
  const uikit::View* v = &view;
  for (; v->superview(); v = v->superview()) {
    rect.x += v->frame().x;
    rect.y += v->frame().y;
  }
  GtkWidget* holder = gtk_widget_get_parent(v->widget());
  GtkWindow* window = dva_window(view);
  if (holder && window) {
    if (auto at = allocationIn(holder, GTK_WIDGET(window))) {
      rect.x += at->x;
      rect.y += at->y;
    }
  }
  return rect;
}

uikit::Rect dva_visibleBounds(const uikit::View& view) {
  if (!DVAApplicationIsActive()) return {};
  GtkWindow* window = dva_window(view);
  if (!window) return {};
  GtkWidget* top = GTK_WIDGET(window);
  if (!gtk_widget_get_visible(top) || !gtk_widget_get_mapped(top)) return {};
  // The view draws only inside its own bounds; before it is laid out it draws nothing.
  auto own = allocationIn(view.widget(), top);
  if (!own) return {};
  auto visible = intersection(dva_windowBounds(view), *own);
  for (GtkWidget* w = view.widget(); w && w != top; w = gtk_widget_get_parent(w)) {
    if (!isShown(w)) return {};
    if (!visible) continue;
    // A widget with a GDK window of its own clips everything below it to its allocation.
    if (w != view.widget() && gtk_widget_get_has_window(w)) {
      auto clip = allocationIn(w, top);
      visible = clip ? intersection(*visible, *clip) : std::nullopt;
    }
  }
  return visible.value_or(uikit::Rect{});
}

std::shared_ptr<uikit::Image> dva_render(const uikit::View& view) {
  int width = static_cast<int>(view.frame().width), height = static_cast<int>(view.frame().height);
  if (width <= 0 || height <= 0) return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  // A web page's drawing reaches a picture only when the window is drawn: draw the window and
  // keep the view's part of it. A view without a window draws itself.
  GtkWindow* window = dva_window(view);
  if (window && gtk_widget_get_realized(GTK_WIDGET(window))) {
    uikit::Rect at = dva_boundsInWindow(view);
    cairo_translate(cr, -at.x, -at.y);
    gtk_widget_draw(GTK_WIDGET(window), cr);
  } else {
    gtk_widget_draw(view.widget(), cr);
  }
  cairo_destroy(cr);
  std::optional<std::string> png = uikit::pngOfSurface(surface);
  cairo_surface_destroy(surface);
  if (!png) return nullptr;
  return uikit::Image::imageWithData(
      std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()), 1.0);
}

std::optional<foundation::Dictionary> DVAViewUtilities::positionOfViewInScreen(const uikit::View& view,
                                                                               uikit::Rect applicationFrame) {
  if (!view.superview() || !dva_window(view)) return std::nullopt;
  uikit::Rect r = dva_boundsInWindow(view);
  double width = view.frame().width, height = view.frame().height;
  foundation::Dictionary position = DVADictionaryFromCGRect(r);
  position["visible"] = !view.isHidden() && r.x + width > 0 && r.y <= applicationFrame.height &&
                        r.x <= applicationFrame.width && r.y + height > 0;
  return position;
}

}  // namespace brimvale::ads
