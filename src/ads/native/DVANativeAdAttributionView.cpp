/*
 * Draws the badge and arranges its text and icons in a row. Setting an attribution copies its
 * values into the two subviews, rebuilds the icon views, records the largest icon size and lays
 * everything out. Measuring and layout use the same padding formula and must stay in step, or the
 * content no longer fits the size reported for it. The badge's own frame is left to the caller.
 */
#include "ads/native/DVANativeAdAttributionView.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

namespace brimvale::ads {

namespace {

// Moves a view only when its frame changes: every move makes GTK lay the parent out again.
template <class V>
void place(V& view, uikit::Rect frame) {
  if (!(view.frame() == frame)) view.setFrame(frame);
}

}  // namespace

DVANativeAdAttributionView::DVANativeAdAttributionView(uikit::Rect frame) : DVAClippingView(frame) {
  addSubview(iconView_);
  addSubview(textView_);
  // The handler runs before GTK's own drawing of the container, and returning FALSE lets that go
  // on, so the text and icons land on top of the background.
  g_signal_connect(widget(), "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer data) -> gboolean {
                     auto* self = static_cast<DVANativeAdAttributionView*>(data);
                     if (!self->fill_) return FALSE;
                     double w = gtk_widget_get_allocated_width(widget);
                     double h = gtk_widget_get_allocated_height(widget);
                     // At most half the shorter side, or opposite corners would overlap: a badge 4
                     // high gets radius 2, not 3.
                     double r = std::min(kCornerRadius, std::min(w, h) / 2);
                     cairo_new_sub_path(cr);
                     // Clockwise from the top right corner; cairo joins each arc to the previous
                     // one with a straight line, which makes the sides.
                     cairo_arc(cr, w - r, r, r, -G_PI / 2, 0);
                     cairo_arc(cr, w - r, h - r, r, 0, G_PI / 2);
                     cairo_arc(cr, r, h - r, r, G_PI / 2, G_PI);
                     cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
                     cairo_close_path(cr);
                     const uikit::Color& c = *self->fill_;
                     cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
                     cairo_fill(cr);
                     return FALSE;
                   }),
                   this);
}

void DVANativeAdAttributionView::setAttribution(const std::shared_ptr<DVANativeAdAttribution>& attribution) {
  if (!attribution) return;
  textView_.setText(attribution->text());
  textView_.setFontSize(attribution->font().pointSize);
  textView_.setTextColor(attribution->textColor());
  fill_ = attribution->backgroundColor();
  // GTK knows nothing of fill_, so a change of colour alone would not repaint the badge.
  gtk_widget_queue_draw(widget());

  std::vector<std::shared_ptr<uikit::View>> icons;
  uikit::Size largest;
  for (const auto& icon : attribution->icons()) {
    // Before a load, or after a failed one, icons may still have no bitmap; they get no view and
    // take no room.
    if (!icon || !icon->image()) continue;
    auto view = std::make_shared<DVANativeAdImageView>(icon->image());
    uikit::Size size = view->intrinsicContentSize();
    view->setFrame({0, 0, size.width, size.height});
    // Width and height are taken separately: icons of 10 x 20 and 16 x 12 give an area of 16 x 20.
    largest.width = std::max(largest.width, size.width);
    largest.height = std::max(largest.height, size.height);
    icons.push_back(std::move(view));
  }
  iconView_.setAnimationDuration(attribution->iconAnimationDuration());
  iconView_.setPresentationDuration(attribution->iconPresentationDuration());
  iconView_.setViews(std::move(icons));
  // One size for the icon area, replaced on every call: sizes from earlier attributions must
  // not linger and fight the new one.
  iconSize_ = largest;
  layoutSubviews();
}

uikit::Size DVANativeAdAttributionView::intrinsicContentSize() const {
  uikit::Size text = textView_.intrinsicContentSize();
  double padding = kTextPaddingRatio * text.height;
  // Text of 20 x 10 with icons of 12 x 12 has paddings of 3.7, so the badge needs 39.4 x 12.
  // Without text the paddings are zero and only the icons count.
  return {padding + text.width + padding + iconSize_.width, std::max(text.height, iconSize_.height)};
}

void DVANativeAdAttributionView::layoutSubviews() {
  uikit::Size text = textView_.intrinsicContentSize();
  double padding = kTextPaddingRatio * text.height;
  double height = frame().height;
  textPaddingLeft_ = {0, 0, padding, height};
  // Centred vertically: text 10 high in a badge 12 high starts at 1. In a badge lower than the
  // text the offset is negative and both edges are clipped.
  place(textView_, {padding, (height - text.height) / 2, text.width, text.height});
  textPaddingRight_ = {padding + text.width, (height - text.height) / 2, padding, text.height};
  place(iconView_, {padding + text.width + padding, (height - iconSize_.height) / 2, iconSize_.width, iconSize_.height});
}

}  // namespace brimvale::ads
