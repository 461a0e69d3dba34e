#include "uikit/Window.h"

#include <gtk/gtk.h>

#include "uikit/ViewController.h"

namespace brimvale::uikit {

Window::Window(Rect bounds) : bounds_(bounds) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  gtk_window_set_default_size(window_, static_cast<int>(bounds.width),
                              static_cast<int>(bounds.height));
  gtk_window_move(window_, static_cast<int>(bounds.x), static_cast<int>(bounds.y));
}

Window::~Window() {
  if (root_ && root_->isViewLoaded()) {
    gtk_container_remove(GTK_CONTAINER(window_), root_->view().widget());
  }
  if (root_) root_->window_ = nullptr;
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

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
  if (root_ && root_->isViewLoaded()) {
    gtk_container_remove(GTK_CONTAINER(window_), root_->view().widget());
  }
  if (root_) root_->window_ = nullptr;
  root_ = std::move(controller);
  if (root_) root_->window_ = this;
}

void Window::makeKeyAndVisible() {
  if (root_) {
    GtkWidget* content = root_->view().widget();
    if (gtk_widget_get_parent(content) != GTK_WIDGET(window_)) {
      gtk_container_add(GTK_CONTAINER(window_), content);
    }
  }
  gtk_window_fullscreen(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

}  // namespace brimvale::uikit
