#include "uikit/GestureRecognizer.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include "uikit/View.h"

namespace brimvale::uikit {

namespace {

double eventTimeMs(GtkGesture* gesture) {
  GdkEventSequence* sequence = gtk_gesture_single_get_current_sequence(GTK_GESTURE_SINGLE(gesture));
  const GdkEvent* event = gtk_gesture_get_last_event(gesture, sequence);
  return event ? static_cast<double>(gdk_event_get_time(event)) : 0;
}

Point current(GtkGestureDrag* gesture, double dx, double dy) {
  double x = 0, y = 0;
  gtk_gesture_drag_get_start_point(gesture, &x, &y);
  return {x + dx, y + dy};
}

}  // namespace

void GestureRecognizer::onDragBegin(GtkGestureDrag* gesture, double x, double y, void* data) {
  static_cast<GestureRecognizer*>(data)->touchesBegan({x, y}, eventTimeMs(GTK_GESTURE(gesture)));
}

void GestureRecognizer::onDragUpdate(GtkGestureDrag* gesture, double dx, double dy, void* data) {
  static_cast<GestureRecognizer*>(data)->touchesMoved(current(gesture, dx, dy), eventTimeMs(GTK_GESTURE(gesture)));
}

void GestureRecognizer::onDragEnd(GtkGestureDrag* gesture, double dx, double dy, void* data) {
  static_cast<GestureRecognizer*>(data)->touchesEnded(current(gesture, dx, dy), eventTimeMs(GTK_GESTURE(gesture)));
}

void GestureRecognizer::onCancel(GtkGesture*, GdkEventSequence*, void* data) {
  static_cast<GestureRecognizer*>(data)->touchesCancelled();
}

GestureRecognizer::GestureRecognizer() = default;

GestureRecognizer::~GestureRecognizer() {
  // No action from a recognizer on its way out.
  action_ = nullptr;
  detach();
}

View* GestureRecognizer::view() const { return viewAlive_.expired() ? nullptr : view_; }

void GestureRecognizer::attachToView(View& view) {
  detach();
  view_ = &view;
  viewAlive_ = view.lifetime();
  GtkWidget* widget = view.widget();
  gtk_widget_add_events(widget, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON_MOTION_MASK |
                                    GDK_TOUCH_MASK);
  gesture_ = gtk_gesture_drag_new(widget);
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(gesture_), GDK_BUTTON_PRIMARY);
  gtk_gesture_single_set_touch_only(GTK_GESTURE_SINGLE(gesture_), FALSE);
  // Capture: the view sees a drag that starts on a subview (a web view) before the subview does,
  // and leaves the events to it (the gesture never claims them).
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(gesture_), GTK_PHASE_CAPTURE);
  g_signal_connect(gesture_, "drag-begin", G_CALLBACK(&onDragBegin), this);
  g_signal_connect(gesture_, "drag-update", G_CALLBACK(&onDragUpdate), this);
  g_signal_connect(gesture_, "drag-end", G_CALLBACK(&onDragEnd), this);
  g_signal_connect(gesture_, "cancel", G_CALLBACK(&onCancel), this);
}

void GestureRecognizer::detach() {
  if (gesture_) {
    g_signal_handlers_disconnect_by_data(gesture_, this);
    g_object_unref(gesture_);
    gesture_ = nullptr;
  }
  view_ = nullptr;
  viewAlive_.reset();
  touchesCancelled();
}

void GestureRecognizer::setEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  if (!enabled) touchesCancelled();
}

void GestureRecognizer::touchesBegan(Point location, double timeMs) {
  if (!enabled_) return;
  reset();
  tracking_ = true;
  start_ = location_ = location;
  began(location, timeMs);
}

void GestureRecognizer::touchesMoved(Point location, double timeMs) {
  if (!enabled_ || !tracking_) return;
  location_ = location;
  moved(location, timeMs);
}

void GestureRecognizer::touchesEnded(Point location, double timeMs) {
  if (!enabled_ || !tracking_) return;
  location_ = location;
  ended(location, timeMs);
  tracking_ = false;
  reset();
}

void GestureRecognizer::touchesCancelled() {
  bool wasActive = state_ == GestureRecognizerState::Began || state_ == GestureRecognizerState::Changed;
  tracking_ = false;
  if (wasActive) transition(GestureRecognizerState::Cancelled);
  reset();
}

void GestureRecognizer::transition(GestureRecognizerState state) {
  state_ = state;
  if (state == GestureRecognizerState::Possible || state == GestureRecognizerState::Failed) return;
  // The action may switch the recognizer off or replace the action while it runs.
  Action action = action_;
  if (action) action(*this);
}

void GestureRecognizer::reset() { state_ = GestureRecognizerState::Possible; }

// ---- pan ----

void PanGestureRecognizer::began(Point location, double timeMs) {
  hasSample_ = false;
  velocity_ = {};
  sample(location, timeMs);
}

void PanGestureRecognizer::sample(Point location, double timeMs) {
  if (hasSample_ && timeMs > lastTimeMs_) {
    double seconds = (timeMs - lastTimeMs_) / 1000.0;
    velocity_ = {(location.x - last_.x) / seconds, (location.y - last_.y) / seconds};
  }
  if (!hasSample_ || timeMs > lastTimeMs_) {
    last_ = location;
    lastTimeMs_ = timeMs;
    hasSample_ = true;
  }
}

void PanGestureRecognizer::moved(Point location, double timeMs) {
  sample(location, timeMs);
  if (state() == GestureRecognizerState::Possible) {
    Point start = startLocation();
    if (std::hypot(location.x - start.x, location.y - start.y) >= kBeginDistance)
      transition(GestureRecognizerState::Began);
    return;
  }
  if (state() == GestureRecognizerState::Began || state() == GestureRecognizerState::Changed)
    transition(GestureRecognizerState::Changed);
}

void PanGestureRecognizer::ended(Point location, double timeMs) {
  sample(location, timeMs);
  if (state() == GestureRecognizerState::Began || state() == GestureRecognizerState::Changed)
    transition(GestureRecognizerState::Ended);
}

// ---- swipe ----

void SwipeGestureRecognizer::moved(Point location, double) {
  if (state() != GestureRecognizerState::Possible) return;
  Point start = startLocation();
  double dx = location.x - start.x, dy = location.y - start.y;
  double along = 0, across = 0;
  switch (direction_) {
    case Direction::Right: along = dx, across = dy; break;
    case Direction::Left: along = -dx, across = dy; break;
    case Direction::Down: along = dy, across = dx; break;
    case Direction::Up: along = -dy, across = dx; break;
  }
  if (std::fabs(across) > std::max(along, kMinimumDistance) / 2) {
    transition(GestureRecognizerState::Failed);
    return;
  }
  if (along >= kMinimumDistance) transition(GestureRecognizerState::Ended);
}

}  // namespace brimvale::uikit
