/*
 * Shows a picture in a GTK button stripped of its theme's frame and spacing. A GTK click and a
 * direct call of sendAction() take the same path to the stored action. The picture is kept twice,
 * as the Image handed back to callers and as a GTK widget built from it, while the accessible name
 * lives only in the widget's ATK object.
 */
#include "uikit/Button.h"

#include <gtk/gtk.h>

#include <cmath>

namespace brimvale::uikit {

Button::Button(Rect frame) : View(gtk_button_new(), frame, false) {
  gtk_button_set_relief(GTK_BUTTON(widget()), GTK_RELIEF_NONE);
  gtk_widget_set_focus_on_click(widget(), FALSE);
  // The picture is the whole button: no theme padding or frame around it.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "button { padding: 0; margin: 0; border: none; min-width: 0; min-height: 0; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget()), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference to the provider.
  g_object_unref(css);
  g_signal_connect(widget(), "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     static_cast<Button*>(data)->sendAction();
                   }),
                   this);
}

void Button::setImage(std::shared_ptr<Image> image) {
  image_ = std::move(image);
  if (!image_) {
    gtk_button_set_image(GTK_BUTTON(widget()), nullptr);
    return;
  }
  // At the image's own scale, so a double-density picture keeps its size in points.
  int scale = std::max(1, static_cast<int>(std::lround(image_->scale())));
  // At a scale of 2, a picture 88 pixels wide takes 44 points.
  cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(image_->pixbuf(), scale, nullptr);
  GtkWidget* picture = gtk_image_new_from_surface(surface);
  cairo_surface_destroy(surface);
  gtk_button_set_image(GTK_BUTTON(widget()), picture);
  gtk_button_set_always_show_image(GTK_BUTTON(widget()), TRUE);
}

void Button::setAccessibilityLabel(const std::string& label) {
  atk_object_set_name(gtk_widget_get_accessible(widget()), label.c_str());
}

std::string Button::accessibilityLabel() const {
  const char* name = atk_object_get_name(gtk_widget_get_accessible(widget()));
  // ATK gives null when no name is set, and a std::string cannot be built from null.
  return name ? name : "";
}

void Button::sendAction() {
  if (action_) {
    auto action = action_;  // the action may replace itself
    action();
  }
}

}  // namespace brimvale::uikit
