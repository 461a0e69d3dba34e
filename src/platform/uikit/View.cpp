/*
 * Keeps a tree of views in step with a tree of GTK widgets. Frames are held in points as doubles
 * and reach GTK through applyFrame as a whole-pixel size request and a position in the parent
 * GtkFixed. A new frame runs the frameDidChange hook, then lets subviews with a superview layout
 * recompute theirs, which recurses down the tree. Adding or removing a subview updates the
 * superview pointer, the subview list and the GTK container together, and the three must agree.
 */
#include "uikit/View.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cassert>
#include <cmath>

namespace brimvale::uikit {

namespace {
// Rounds to the nearest pixel, halves away from zero: 10.5 gives 11 and -0.5 gives -1.
int toPixels(double points) { return static_cast<int>(std::lround(points)); }
}  // namespace

}  // namespace brimvale::uikit

// A GtkFixed whose size is its frame alone: subviews placed beyond its edges (a banner waiting
// below the bottom edge) do not make it, nor the window holding it, any larger.
extern "C" {
typedef struct {
  GtkFixed parent;
} BrimvaleFixed;
typedef struct {
  GtkFixedClass parent_class;
} BrimvaleFixedClass;
// The macro defines brimvale_fixed_get_type and finds the class_init and init functions by name,
// so init must exist even though it is empty.
G_DEFINE_TYPE(BrimvaleFixed, brimvale_fixed, GTK_TYPE_FIXED)

static void brimvale_fixed_preferred_size(GtkWidget*, gint* minimum, gint* natural) {
  // The size request the frame sets decides.
  *minimum = *natural = 0;
}
static void brimvale_fixed_class_init(BrimvaleFixedClass* klass) {
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
  widget->get_preferred_width = brimvale_fixed_preferred_size;
  widget->get_preferred_height = brimvale_fixed_preferred_size;
}
static void brimvale_fixed_init(BrimvaleFixed*) {}
}

namespace brimvale::uikit {

View::View(Rect frame) : View(GTK_WIDGET(g_object_new(brimvale_fixed_get_type(), nullptr)), frame, true) {}

View::View(GtkWidget* widget, Rect frame, bool container)
    : widget_(widget), container_(container), frame_(frame) {
  // This reference keeps the widget alive when a container lets go of it, so a view can be removed
  // and added elsewhere.
  g_object_ref_sink(widget_);
  gtk_widget_show(widget_);
  applyFrame();
}

View::~View() {
  if (drawHandler_) g_signal_handler_disconnect(widget_, drawHandler_);
  // Subviews leave before the widget is destroyed, because destroying a GTK container also
  // destroys the widgets inside it, and those belong to other views. The loop walks a copy since
  // each removal erases from subviews_.
  for (View* child : std::vector<View*>(subviews_)) child->removeFromSuperview();
  removeFromSuperview();
  gtk_widget_destroy(widget_);
  g_object_unref(widget_);
}

// Reads the widget's own flag, so a view inside a disabled superview can still report true.
bool View::isUserInteractionEnabled() const { return gtk_widget_get_sensitive(widget_); }

void View::setUserInteractionEnabled(bool enabled) { gtk_widget_set_sensitive(widget_, enabled); }

void View::setBackgroundColor(std::optional<Color> color) {
  assert(container_ && "only plain views paint a background");
  backgroundColor_ = color;
  // Connected once; later colours, or none, are read from backgroundColor_ at each draw.
  if (!drawHandler_) {
    // Runs before the container draws its children.
    drawHandler_ = g_signal_connect(widget_, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer data) {
                                      auto* self = static_cast<View*>(data);
                                      if (!self->backgroundColor_) return FALSE;
                                      const Color& c = *self->backgroundColor_;
                                      cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
                                      cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
                                      cairo_fill(cr);
                                      // FALSE lets the draw go on to the subviews.
                                      return FALSE;
                                    }),
                                    this);
  }
  gtk_widget_queue_draw(widget_);
}

bool View::isHidden() const { return !gtk_widget_get_visible(widget_); }

void View::setHidden(bool hidden) { gtk_widget_set_visible(widget_, !hidden); }

void View::setFrame(Rect frame) {
  bool changed = frame != frame_;
  frame_ = frame;
  applyFrame();
  if (!changed) return;
  // The hook runs first, so a subview's superview layout has the last word over a frame set there.
  frameDidChange();
  // A copy: a subview's own layout may change the list.
  for (View* child : std::vector<View*>(subviews_)) child->followSuperview();
}

void View::setSuperviewLayout(SuperviewLayout layout) {
  superviewLayout_ = layout;
  followSuperview();
}

// Size comes before centring, which uses it: a 100 by 50 view in a 400 by 300 superview lands at
// 150, 125. The superview's own x and y play no part, as frames are relative to it.
void View::followSuperview() {
  if (!superview_ || superviewLayout_ == SuperviewLayout{}) return;
  Rect outer = superview_->frame_;
  Rect frame = frame_;
  if (superviewLayout_.matchesSize) {
    frame.width = outer.width;
    frame.height = outer.height;
  }
  if (superviewLayout_.centered) {
    frame.x = (outer.width - frame.width) / 2;
    frame.y = (outer.height - frame.height) / 2;
  }
  setFrame(frame);
}

void View::applyFrame() {
  // Negative sizes become 0, because GTK reads -1 as no request at all.
  gtk_widget_set_size_request(widget_, std::max(0, toPixels(frame_.width)),
                              std::max(0, toPixels(frame_.height)));
  if (superview_) {
    gtk_fixed_move(GTK_FIXED(superview_->widget_), widget_, toPixels(frame_.x), toPixels(frame_.y));
  }
}

void View::addSubview(View& child) {
  assert(container_ && "only container views hold subviews");
  assert(&child != this && !isDescendantOfView(child) && "a view cannot contain its ancestor");
  if (child.superview_ == this) return;
  child.removeFromSuperview();
  child.superview_ = this;
  subviews_.push_back(&child);
  // The widget must be in the container before applyFrame, whose gtk_fixed_move works only on an
  // existing child.
  gtk_fixed_put(GTK_FIXED(widget_), child.widget_, toPixels(child.frame_.x),
                toPixels(child.frame_.y));
  child.applyFrame();
  child.followSuperview();
}

void View::removeFromSuperview() {
  if (!superview_) return;
  auto& siblings = superview_->subviews_;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
  gtk_container_remove(GTK_CONTAINER(superview_->widget_), widget_);
  superview_ = nullptr;
}

bool View::isDescendantOfView(const View& ancestor) const {
  for (const View* v = this; v; v = v->superview_) {
    if (v == &ancestor) return true;
  }
  return false;
}

}  // namespace brimvale::uikit
