#include "ads/native/DVANativeAdAssetViews.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

namespace brimvale::ads {

namespace {

GtkWidget* windowedFixed() {
  GtkWidget* fixed = gtk_fixed_new();
  // Its own GDK window clips the children and is where pointer events over it land.
  gtk_widget_set_has_window(fixed, TRUE);
  // GtkFixed's window selects presses; a press there makes it the grab window of the click, so
  // it must take the release too, or the container around it never sees the click end.
  gtk_widget_add_events(fixed, GDK_BUTTON_RELEASE_MASK);
  return fixed;
}

GtkWidget* plainImage() {
  GtkWidget* image = gtk_image_new();
  // An insensitive image would be drawn dimmed; an asset view is insensitive by design.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "image { -gtk-icon-effect: none; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(image), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  return image;
}

guint16 channel(double v) { return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); }

}  // namespace

DVAClippingView::DVAClippingView(uikit::Rect frame) : View(windowedFixed(), frame, true) {}

DVANativeAdLabel::DVANativeAdLabel(uikit::Rect frame) : View(gtk_label_new(nullptr), frame, false) {
  gtk_label_set_xalign(GTK_LABEL(widget()), 0);
  gtk_label_set_yalign(GTK_LABEL(widget()), 0.5);
  applyAttributes();
}

void DVANativeAdLabel::setText(std::optional<std::string> text) {
  text_ = std::move(text);
  gtk_label_set_text(GTK_LABEL(widget()), text_ ? text_->c_str() : "");
}

void DVANativeAdLabel::setFontSize(double points) {
  fontSize_ = points;
  applyAttributes();
}

void DVANativeAdLabel::setTextColor(uikit::Color color) {
  textColor_ = color;
  applyAttributes();
}

void DVANativeAdLabel::setWrapsLines(bool wraps) {
  gtk_label_set_line_wrap(GTK_LABEL(widget()), wraps);
  gtk_label_set_line_wrap_mode(GTK_LABEL(widget()), PANGO_WRAP_WORD_CHAR);
}

void DVANativeAdLabel::applyAttributes() {
  // Attributes rather than the theme, so the colour holds also when the label takes no input.
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_size_new_absolute(static_cast<int>(std::lround(fontSize_ * PANGO_SCALE))));
  pango_attr_list_insert(attributes,
                         pango_attr_foreground_new(channel(textColor_.red), channel(textColor_.green), channel(textColor_.blue)));
  pango_attr_list_insert(attributes, pango_attr_foreground_alpha_new(channel(textColor_.alpha)));
  gtk_label_set_attributes(GTK_LABEL(widget()), attributes);
  pango_attr_list_unref(attributes);
}

uikit::Size DVANativeAdLabel::intrinsicContentSize() const {
  if (!text_ || text_->empty()) return {};
  PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(widget()));
  int width = 0;
  int height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  return {static_cast<double>(width), static_cast<double>(height)};
}

DVANativeAdImageView::DVANativeAdImageView(std::shared_ptr<uikit::Image> image, uikit::Rect frame)
    : View(plainImage(), frame, false) {
  setImage(std::move(image));
}

void DVANativeAdImageView::setImage(std::shared_ptr<uikit::Image> image) {
  image_ = std::move(image);
  if (!image_) {
    gtk_image_clear(GTK_IMAGE(widget()));
    return;
  }
  // Shown at its size in points, whatever its pixels: a picture kept smaller than its own size
  // has a scale below one.
  cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(image_->pixbuf(), 1, nullptr);
  cairo_surface_set_device_scale(surface, image_->scale(), image_->scale());
  gtk_image_set_from_surface(GTK_IMAGE(widget()), surface);
  cairo_surface_destroy(surface);
}

uikit::Size DVANativeAdImageView::intrinsicContentSize() const { return image_ ? image_->size() : uikit::Size{}; }

}  // namespace brimvale::ads
