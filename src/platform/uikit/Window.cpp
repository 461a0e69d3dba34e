#include "uikit/Window.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "foundation/NotificationCenter.h"
#include "uikit/Application.h"
#include "uikit/Exposure.h"
#include "uikit/View.h"
#include "uikit/ViewController.h"

namespace brimvale::uikit {

namespace {

void announcePress() {
  foundation::NotificationCenter::defaultCenter().post(kApplicationPlayerDidPressNotification,
                                                       foundation::applicationSender());
}

}  // namespace

struct Window::Layer {
  View* view;
  GtkWidget* holder;  // what sits in the overlay: an event box for input layers, else the view
  bool takesInput;
  GtkWidget* lastFocus;  // weak: the focus before this layer took it
};

Window::Window(Rect bounds) : bounds_(bounds) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  gtk_window_set_default_size(window_, static_cast<int>(bounds.width),
                              static_cast<int>(bounds.height));
  gtk_window_move(window_, static_cast<int>(bounds.x), static_cast<int>(bounds.y));
  overlay_ = gtk_overlay_new();
  gtk_widget_show(overlay_);
  gtk_container_add(GTK_CONTAINER(window_), overlay_);
  // The game's web view fills it: a window of ours (the leaderboard, an alert) or another
  // application's that goes away must leave nothing of itself behind.
  redrawWholeWhenExposed(GTK_WIDGET(window_));
  // Keys go to the window's focus widget; while an input layer is up, a focus outside it (the
  // game, say, after a Tab) is first moved into the layer, so the key goes to the layer and never
  // to what it covers. The key itself is not dropped: the window's later key handlers (Escape
  // on a full-screen ad) still see it.
  auto keyFilter = +[](GtkWidget*, GdkEventKey*, gpointer data) -> gboolean {
    auto* self = static_cast<Window*>(data);
    Layer* top = self->topInputLayer();
    if (!top) return FALSE;
    GtkWidget* focus = gtk_window_get_focus(self->window_);
    if (focus && (focus == top->holder || gtk_widget_is_ancestor(focus, top->holder))) return FALSE;
    gtk_window_set_focus(self->window_, nullptr);
    if (!gtk_widget_child_focus(top->holder, GTK_DIR_TAB_FORWARD)) gtk_widget_grab_focus(top->holder);
    return FALSE;
  };
  // Every press of the player's in the window is announced, whichever widget takes it: the window
  // sees a button press or a touch before the widget under it does (the capture phase), and a key
  // before its focus widget; it claims none of them.
  gtk_widget_add_events(GTK_WIDGET(window_), GDK_BUTTON_PRESS_MASK | GDK_TOUCH_MASK | GDK_KEY_PRESS_MASK);
  pressWatch_ = gtk_gesture_multi_press_new(GTK_WIDGET(window_));
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(pressWatch_), 0);  // any button
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(pressWatch_), GTK_PHASE_CAPTURE);
  g_signal_connect(pressWatch_, "pressed", G_CALLBACK(+[](GtkGestureMultiPress*, int, double, double, gpointer) {
                     announcePress();
                   }),
                   nullptr);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey*, gpointer) -> gboolean {
                     announcePress();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(keyFilter), this);
  g_signal_connect(window_, "key-release-event", G_CALLBACK(keyFilter), this);
}

Window::~Window() {
  while (!layers_.empty()) removeLayer(*layers_.back()->view);
  if (root_ && root_->isViewLoaded()) {
    GtkWidget* content = root_->view().widget();
    if (gtk_widget_get_parent(content) == overlay_) gtk_container_remove(GTK_CONTAINER(overlay_), content);
  }
  if (root_) root_->window_ = nullptr;
  g_signal_handlers_disconnect_matched(window_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
  g_object_unref(pressWatch_);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

Rect Window::mainScreenBounds() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (!monitor) return {0, 0, 1280, 800};
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  return {double(area.x), double(area.y), double(area.width), double(area.height)};
}

Size Window::size() const {
  if (gtk_widget_get_realized(overlay_)) {
    int width = gtk_widget_get_allocated_width(overlay_);
    int height = gtk_widget_get_allocated_height(overlay_);
    if (width > 1 && height > 1) return {double(width), double(height)};
  }
  return {bounds_.width, bounds_.height};
}

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
  if (root_ && root_->isViewLoaded()) {
    GtkWidget* content = root_->view().widget();
    if (gtk_widget_get_parent(content) == overlay_) gtk_container_remove(GTK_CONTAINER(overlay_), content);
  }
  if (root_) root_->window_ = nullptr;
  root_ = std::move(controller);
  if (root_) root_->window_ = this;
}

void Window::makeKeyAndVisible() {
  if (root_) {
    GtkWidget* content = root_->view().widget();
    if (gtk_widget_get_parent(content) != overlay_) {
      gtk_container_add(GTK_CONTAINER(overlay_), content);
    }
  }
  gtk_window_fullscreen(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

Window::Layer* Window::topInputLayer() const {
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    if ((*it)->takesInput) return it->get();
  }
  return nullptr;
}

bool Window::hasLayer(const View& view) const {
  return std::any_of(layers_.begin(), layers_.end(), [&](const auto& l) { return l->view == &view; });
}

void Window::addLayer(View& view, bool takesInput) {
  if (hasLayer(view)) return;
  view.removeFromSuperview();
  GtkWidget* widget = view.widget();
  if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_container_remove(GTK_CONTAINER(parent), widget);
  auto layer = std::make_unique<Layer>(Layer{&view, widget, takesInput, nullptr});
  if (takesInput) {
    // An input-only window of its own: pointer events over the layer end here, never below.
    layer->holder = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(layer->holder), FALSE);
    gtk_widget_set_can_focus(layer->holder, TRUE);
    gtk_container_add(GTK_CONTAINER(layer->holder), widget);
    gtk_widget_show(layer->holder);
  }
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), layer->holder);
  if (!takesInput) gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), layer->holder, TRUE);
  if (takesInput) {
    // The grab sends any event aimed at a widget outside the layer (the game) to the layer.
    gtk_grab_add(layer->holder);
    layer->lastFocus = gtk_window_get_focus(window_);
    if (layer->lastFocus) g_object_add_weak_pointer(G_OBJECT(layer->lastFocus), reinterpret_cast<gpointer*>(&layer->lastFocus));
    gtk_window_set_focus(window_, nullptr);
    if (!gtk_widget_child_focus(layer->holder, GTK_DIR_TAB_FORWARD)) gtk_widget_grab_focus(layer->holder);
  }
  layers_.push_back(std::move(layer));
}

void Window::removeLayer(View& view) {
  auto it = std::find_if(layers_.begin(), layers_.end(), [&](const auto& l) { return l->view == &view; });
  if (it == layers_.end()) return;
  std::unique_ptr<Layer> layer = std::move(*it);
  layers_.erase(it);
  GtkWidget* widget = view.widget();
  if (layer->takesInput) {
    gtk_grab_remove(layer->holder);
    if (gtk_widget_get_parent(widget) == layer->holder) gtk_container_remove(GTK_CONTAINER(layer->holder), widget);
  }
  gtk_container_remove(GTK_CONTAINER(overlay_), layer->holder);  // destroys an event box
  if (layer->takesInput) {
    // Give the keyboard back to whatever had it, unless another input layer is still up.
    GtkWidget* previous = layer->lastFocus;
    if (previous) g_object_remove_weak_pointer(G_OBJECT(previous), reinterpret_cast<gpointer*>(&layer->lastFocus));
    Layer* top = topInputLayer();
    if (top) {
      gtk_widget_child_focus(top->holder, GTK_DIR_TAB_FORWARD);
    } else if (previous && gtk_widget_get_toplevel(previous) == GTK_WIDGET(window_)) {
      gtk_widget_grab_focus(previous);
    }
  }
}

}  // namespace brimvale::uikit
