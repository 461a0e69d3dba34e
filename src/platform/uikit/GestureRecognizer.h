#pragma once
// Pointer gestures on a view: a held primary mouse button or one finger on a touch screen is one
// finger. A recognizer watches its view's input (and that of the view's subviews, web views
// included; the events are caught on their way through the view's window, also when a layer
// put up above it during the drag takes the input) without taking it from them, and calls its action as its state changes. Tests and
// other input sources feed it through touchesBegan/Moved/Ended/Cancelled, in the view's
// coordinates with timestamps in milliseconds. Main thread only.
#include <functional>
#include <memory>
#include <optional>

#include "uikit/Geometry.h"

typedef struct _GtkGesture GtkGesture;
typedef struct _GtkGestureDrag GtkGestureDrag;
typedef struct _GtkWidget GtkWidget;
typedef struct _GdkEventSequence GdkEventSequence;
typedef struct _GdkDevice GdkDevice;
typedef union _GdkEvent GdkEvent;

namespace brimvale::uikit {

class View;

enum class GestureRecognizerState { Possible = 0,
                                    Began = 1,
                                    Changed = 2,
                                    Ended = 3,
                                    Cancelled = 4,
                                    Failed = 5 };

class GestureRecognizer {
public:
  using Action = std::function<void(GestureRecognizer& recognizer)>;

  GestureRecognizer();
  virtual ~GestureRecognizer();
  GestureRecognizer(const GestureRecognizer&) = delete;
  GestureRecognizer& operator=(const GestureRecognizer&) = delete;

  // One target: a later action replaces the earlier one; an empty one removes it.
  void setAction(Action action) { action_ = std::move(action); }
  bool hasAction() const { return static_cast<bool>(action_); }

  // Starts watching the view's pointer input (a recognizer watches one view at a time).
  void attachToView(View& view);
  // Stops watching; a gesture under way is cancelled.
  void detach();
  View* view() const;

  // Switching a recognizer off cancels the gesture under way (the action sees Cancelled); while
  // off it ignores input.
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);

  GestureRecognizerState state() const { return state_; }
  // Where the finger is, in the view's coordinates.
  Point location() const { return location_; }

  void touchesBegan(Point location, double timeMs);
  void touchesMoved(Point location, double timeMs);
  void touchesEnded(Point location, double timeMs);
  void touchesCancelled();

protected:
  // Subclasses decide the state from the finger's path.
  virtual void began(Point /*location*/, double /*timeMs*/) {}
  virtual void moved(Point /*location*/, double /*timeMs*/) {}
  virtual void ended(Point /*location*/, double /*timeMs*/) {}
  // Sets the state and calls the action for every state but Possible and Failed.
  void transition(GestureRecognizerState state);
  Point startLocation() const { return start_; }

private:
  static void onDragBegin(GtkGestureDrag* gesture, double x, double y, void* data);
  static void onDragUpdate(GtkGestureDrag* gesture, double dx, double dy, void* data);
  static void onDragEnd(GtkGestureDrag* gesture, double dx, double dy, void* data);
  static void onCancel(GtkGesture* gesture, GdkEventSequence* sequence, void* data);
  static bool onWindowEvent(GtkWidget* window, GdkEvent* event, void* data);
  void stopFollowing();
  void reset();
  void watchWindow();
  void unwatchWindow();
  // A point of the watched window in the view's coordinates.
  std::optional<Point> inView(double windowX, double windowY) const;

  Action action_;
  bool enabled_ = true;
  bool tracking_ = false;
  GestureRecognizerState state_ = GestureRecognizerState::Possible;
  Point start_;
  Point location_;
  View* view_ = nullptr;
  std::weak_ptr<const void> viewAlive_;
  GtkGesture* gesture_ = nullptr;
  GtkWidget* window_ = nullptr;  // the toplevel watched
  bool following_ = false;       // the drag goes on after a layer took GTK's gesture
  GdkDevice* followedDevice_ = nullptr;
  unsigned long eventHandler_ = 0;
  unsigned long hierarchyHandler_ = 0;
  unsigned long windowDestroyHandler_ = 0;
};

// A drag: begins once the finger has moved kBeginDistance points from where it went down, then
// reports every move (Changed) and the release (Ended).
class PanGestureRecognizer : public GestureRecognizer {
public:
  static constexpr double kBeginDistance = 10;
  // A finger still for longer than this before its release has no speed left.
  static constexpr double kRestMilliseconds = 100;
  // Points per second over the last two samples; zero before the second.
  Point velocity() const { return velocity_; }

protected:
  void began(Point location, double timeMs) override;
  void moved(Point location, double timeMs) override;
  void ended(Point location, double timeMs) override;

private:
  void sample(Point location, double timeMs);
  Point last_;
  double lastTimeMs_ = 0;
  bool hasSample_ = false;
  Point velocity_;
};

// A quick stroke in one direction: recognised (Ended, once) when the finger has gone
// kMinimumDistance points that way while straying at most half as far across it.
class SwipeGestureRecognizer : public GestureRecognizer {
public:
  enum class Direction { Right,
                         Left,
                         Up,
                         Down };
  static constexpr double kMinimumDistance = 50;
  explicit SwipeGestureRecognizer(Direction direction = Direction::Right) : direction_(direction) {}
  Direction direction() const { return direction_; }

protected:
  void moved(Point location, double timeMs) override;

private:
  Direction direction_;
};

}  // namespace brimvale::uikit
