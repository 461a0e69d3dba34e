/*
 * Turns pointer input on a view into gesture states and action calls. A GTK drag gesture on the
 * view's toplevel feeds touchesBegan, touchesMoved and touchesEnded; if GTK cancels that gesture
 * during a tracked drag, the window grabs the device and onWindowEvent feeds the same methods
 * until the release. These keep the shared state (tracking, start, location) and hand the path to
 * the subclass, which calls transition() to change state and run the action. Input counts only
 * between a touchesBegan and its end or cancellation.
 */
#include "uikit/GestureRecognizer.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "uikit/View.h"

namespace brimvale::uikit {

namespace {

// Gives 0 when GTK has no event for the sequence; a move stamped 0 leaves a pan's velocity as it
// was.
double eventTimeMs(GtkGesture* gesture) {
  GdkEventSequence* sequence = gtk_gesture_single_get_current_sequence(GTK_GESTURE_SINGLE(gesture));
  const GdkEvent* event = gtk_gesture_get_last_event(gesture, sequence);
  return event ? static_cast<double>(gdk_event_get_time(event)) : 0;
}

// GTK reports a drag as offsets from its start: a start of (100, 40) and an offset of (15, -5)
// give (115, 35) in the window.
Point current(GtkGestureDrag* gesture, double dx, double dy) {
  double x = 0, y = 0;
  gtk_gesture_drag_get_start_point(gesture, &x, &y);
  return {x + dx, y + dy};
}

}  // namespace

void GestureRecognizer::onDragBegin(GtkGestureDrag* gesture, double x, double y, void* data) {
  auto* self = static_cast<GestureRecognizer*>(data);
  // onDragEnd ignores its signal while this is set, so a new drag must start with it clear.
  self->following_ = false;
  View* v = self->view();
  auto point = self->inView(x, y);
  // Only a drag that starts on the shown view is the view's.
  if (!v || !point || !gtk_widget_is_drawable(v->widget()) || point->x < 0 || point->y < 0 ||
      point->x >= gtk_widget_get_allocated_width(v->widget()) || point->y >= gtk_widget_get_allocated_height(v->widget()))
    return;
  self->touchesBegan(*point, eventTimeMs(GTK_GESTURE(gesture)));
}

void GestureRecognizer::onDragUpdate(GtkGestureDrag* gesture, double dx, double dy, void* data) {
  auto* self = static_cast<GestureRecognizer*>(data);
  Point at = current(gesture, dx, dy);
  // Drags that began outside the view get here too; touchesMoved drops them because tracking_ was
  // not set.
  if (auto point = self->inView(at.x, at.y)) self->touchesMoved(*point, eventTimeMs(GTK_GESTURE(gesture)));
}

void GestureRecognizer::onDragEnd(GtkGestureDrag* gesture, double dx, double dy, void* data) {
  auto* self = static_cast<GestureRecognizer*>(data);
  // The end GTK reports after taking its gesture away: the drag itself goes on.
  if (self->following_) return;
  Point at = current(gesture, dx, dy);
  // With no point to report, as when the view is gone, the gesture is cancelled so that it does
  // not stay open.
  if (auto point = self->inView(at.x, at.y))
    self->touchesEnded(*point, eventTimeMs(GTK_GESTURE(gesture)));
  else
    self->touchesCancelled();
}

void GestureRecognizer::onCancel(GtkGesture* gesture, GdkEventSequence*, void* data) {
  // A layer put up above the window (often by this very drag: a page it pulls in) takes the
  // input and with it GTK's gesture. The finger is still down: the window takes the pointer back
  // until the release and follows the rest of the drag itself.
  auto* self = static_cast<GestureRecognizer*>(data);
  // The press began off the view or the gesture was already cancelled, so there is no drag to
  // follow.
  if (!self->tracking_ || !self->window_) {
    self->touchesCancelled();
    return;
  }
  GdkDevice* device = gtk_gesture_get_device(gesture);
  if (!device) device = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(self->window_)));
  if (!device) {
    self->touchesCancelled();
    return;
  }
  self->followedDevice_ = device;
  // TRUE keeps the device's events from other widgets, so the moves and the release come to this
  // window.
  gtk_device_grab_add(self->window_, device, TRUE);
  self->following_ = true;
}

void GestureRecognizer::stopFollowing() {
  if (followedDevice_ && window_) gtk_device_grab_remove(window_, followedDevice_);
  followedDevice_ = nullptr;
  following_ = false;
}

bool GestureRecognizer::onWindowEvent(GtkWidget* window, GdkEvent* event, void* data) {
  auto* self = static_cast<GestureRecognizer*>(data);
  // This handler stays connected as long as the window is watched. Outside a followed drag GTK's
  // gesture reports the same moves, which would otherwise count twice.
  if (!self->following_) return false;
  double rootX = 0, rootY = 0;
  int originX = 0, originY = 0;
  if (GdkWindow* own = gtk_widget_get_window(window)) gdk_window_get_origin(own, &originX, &originY);
  gdk_event_get_root_coords(event, &rootX, &rootY);
  // The event may belong to another GDK window, so its own x and y are no use here. A root
  // position of (640, 300) with the window at (600, 200) gives (40, 100).
  auto point = self->inView(rootX - originX, rootY - originY);
  double timeMs = static_cast<double>(gdk_event_get_time(event));
  switch (event->type) {
    case GDK_MOTION_NOTIFY:
    case GDK_TOUCH_UPDATE:
      if (point) self->touchesMoved(*point, timeMs);
      break;
    case GDK_BUTTON_RELEASE:
    case GDK_TOUCH_END:
      // The grab is given up before the action can run, so the action does not run with the
      // pointer still held.
      self->stopFollowing();
      if (point)
        self->touchesEnded(*point, timeMs);
      else
        self->touchesCancelled();
      break;
    case GDK_TOUCH_CANCEL:
    case GDK_GRAB_BROKEN:
      self->stopFollowing();
      self->touchesCancelled();
      break;
    default:
      break;
  }
  // Watching only.
  return false;
}

GestureRecognizer::GestureRecognizer() = default;

GestureRecognizer::~GestureRecognizer() {
  // No action from a recognizer on its way out.
  action_ = nullptr;
  detach();
}

// Code here asks this before touching view_, which may point to a destroyed view once the lifetime
// token has expired.
View* GestureRecognizer::view() const { return viewAlive_.expired() ? nullptr : view_; }

void GestureRecognizer::attachToView(View& view) {
  detach();
  view_ = &view;
  viewAlive_ = view.lifetime();
  // A plain view has no input window of its own: its window's events are watched instead, and
  // those that begin on the view are taken. Watched again whenever the view changes window.
  hierarchyHandler_ = g_signal_connect(view.widget(), "hierarchy-changed",
                                       G_CALLBACK(+[](GtkWidget*, GtkWidget*, gpointer data) {
                                         static_cast<GestureRecognizer*>(data)->watchWindow();
                                       }),
                                       this);
  // The view may already be in a window, and then no hierarchy change comes to start the watching.
  watchWindow();
}

void GestureRecognizer::watchWindow() {
  View* v = view();
  GtkWidget* top = v ? gtk_widget_get_toplevel(v->widget()) : nullptr;
  // For a view not yet in a window, GTK returns the topmost ancestor, or the view itself, which is
  // no window to watch.
  if (top && !GTK_IS_WINDOW(top)) top = nullptr;
  // A move within the same window keeps the gesture and any drag under way.
  if (top == window_) return;
  unwatchWindow();
  if (!top) return;
  window_ = top;
  gtk_widget_add_events(top, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON_MOTION_MASK | GDK_TOUCH_MASK);
  gesture_ = gtk_gesture_drag_new(top);
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(gesture_), GDK_BUTTON_PRIMARY);
  gtk_gesture_single_set_touch_only(GTK_GESTURE_SINGLE(gesture_), FALSE);
  // Capture: the window sees a drag before the widget under the finger (a web view) does, and
  // leaves the events to it (the gesture never claims them).
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(gesture_), GTK_PHASE_CAPTURE);
  g_signal_connect(gesture_, "drag-begin", G_CALLBACK(&onDragBegin), this);
  g_signal_connect(gesture_, "drag-update", G_CALLBACK(&onDragUpdate), this);
  g_signal_connect(gesture_, "drag-end", G_CALLBACK(&onDragEnd), this);
  g_signal_connect(gesture_, "cancel", G_CALLBACK(&onCancel), this);
  eventHandler_ = g_signal_connect(top, "event", G_CALLBACK(&onWindowEvent), this);
  windowDestroyHandler_ = g_signal_connect(top, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                             static_cast<GestureRecognizer*>(data)->unwatchWindow();
                                           }),
                                           this);
}

void GestureRecognizer::unwatchWindow() {
  if (gesture_) {
    // Disconnected before the reference is dropped, so that nothing the gesture emits as it goes
    // can reach onCancel and take a new grab.
    g_signal_handlers_disconnect_by_data(gesture_, this);
    g_object_unref(gesture_);
    gesture_ = nullptr;
  }
  if (window_) {
    if (eventHandler_) g_signal_handler_disconnect(window_, eventHandler_);
    if (windowDestroyHandler_) g_signal_handler_disconnect(window_, windowDestroyHandler_);
  }
  // Needs window_ to remove the grab, so it runs before window_ is cleared. With no followed
  // device it only clears the flag.
  stopFollowing();
  eventHandler_ = windowDestroyHandler_ = 0;
  window_ = nullptr;
}

std::optional<Point> GestureRecognizer::inView(double windowX, double windowY) const {
  View* v = view();
  if (!v || !window_) return std::nullopt;
  int x = 0, y = 0;
  if (!gtk_widget_translate_coordinates(window_, v->widget(), int(std::lround(windowX)), int(std::lround(windowY)), &x, &y))
    return std::nullopt;
  // Sub-point precision survives the translation.
  return Point{x + (windowX - std::lround(windowX)), y + (windowY - std::lround(windowY))};
}

void GestureRecognizer::detach() {
  unwatchWindow();
  if (hierarchyHandler_ && view()) g_signal_handler_disconnect(view_->widget(), hierarchyHandler_);
  hierarchyHandler_ = 0;
  view_ = nullptr;
  viewAlive_.reset();
  // Comes last: an action told of Cancelled here finds view() already null.
  touchesCancelled();
}

void GestureRecognizer::setEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  // Set before cancelling, so the action sees the recognizer as off, and switching it off again
  // from there returns at once.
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
  // The Ended state lasts only while the action runs; reset() then makes it Possible. An action
  // that switches the recognizer off here gets no Cancelled on top, since Ended does not count as
  // active.
  ended(location, timeMs);
  tracking_ = false;
  reset();
}

void GestureRecognizer::touchesCancelled() {
  // Only Began and Changed have told the action of a gesture still open. A press that had not yet
  // become a pan ends silently.
  bool wasActive = state_ == GestureRecognizerState::Began || state_ == GestureRecognizerState::Changed;
  tracking_ = false;
  if (wasActive) transition(GestureRecognizerState::Cancelled);
  reset();
}

void GestureRecognizer::transition(GestureRecognizerState state) {
  // Set first because the action reads state() to learn what happened.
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
  // The first sample only sets the base. After it, 12 points in 16 ms give 750 points per second.
  // A sample that is not newer changes nothing, which also avoids dividing by zero.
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
  // Measured straight from the start, not along the path: 6 across and 8 down make exactly 10 and
  // begin the pan. That move reports Began alone; Changed starts with the next one.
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
  // A release where the last move left the finger carries no motion of its own: the finger's
  // speed is that of the last move, unless it has rested since.
  if (hasSample_ && location == last_) {
    if (timeMs - lastTimeMs_ > kRestMilliseconds) velocity_ = {};
  } else {
    sample(location, timeMs);
  }
  if (state() == GestureRecognizerState::Began || state() == GestureRecognizerState::Changed)
    transition(GestureRecognizerState::Ended);
}

// ---- swipe ----

void SwipeGestureRecognizer::moved(Point location, double) {
  // Once Ended or Failed, the state holds until the finger lifts, so one drag gives at most one
  // swipe.
  if (state() != GestureRecognizerState::Possible) return;
  Point start = startLocation();
  double dx = location.x - start.x, dy = location.y - start.y;
  // The distance along is negative when the finger goes the wrong way, so it cannot reach the
  // minimum; across needs no sign.
  double along = 0, across = 0;
  switch (direction_) {
    case Direction::Right: along = dx, across = dy; break;
    case Direction::Left: along = -dx, across = dy; break;
    case Direction::Down: along = dy, across = dx; break;
    case Direction::Up: along = -dy, across = dx; break;
  }
  // Up to 50 points along, 25 across are allowed, then half the distance gone. For a swipe to the
  // right, (30, 26) fails, while (60, 28) stays within its 30 and is recognised.
  if (std::fabs(across) > std::max(along, kMinimumDistance) / 2) {
    transition(GestureRecognizerState::Failed);
    return;
  }
  // Reported during the move, without waiting for the release.
  if (along >= kMinimumDistance) transition(GestureRecognizerState::Ended);
}

}  // namespace brimvale::uikit
