#pragma once
// A rectangle on screen with a frame in its superview's coordinates and frame-placed subviews.
// A plain View is a GtkFixed container; subclasses wrap other widgets (a web view, an ad view).
//
// Ownership: whoever creates a view owns it; a superview only refers to its subviews. A view
// that is destroyed leaves its superview and drops its own subviews first. Main thread only.
#include <memory>
#include <optional>
#include <vector>

#include "uikit/Geometry.h"

typedef struct _GtkWidget GtkWidget;

namespace brimvale::uikit {

class View {
public:
  explicit View(Rect frame = {});
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  Rect frame() const { return frame_; }
  // Also runs frameDidChange() when the frame is new.
  void setFrame(Rect frame);

  // Places `child` at its frame inside this view; a view already elsewhere moves here. Only views
  // made as containers (plain Views) can hold subviews.
  void addSubview(View& child);
  void removeFromSuperview();
  // A hidden view is not drawn, nor is anything below it. Views start visible.
  bool isHidden() const;
  void setHidden(bool hidden);

  // A view that takes no input passes none to its subviews either (the widget is insensitive).
  bool isUserInteractionEnabled() const;
  void setUserInteractionEnabled(bool enabled);
  // Painted below the subviews; none (transparent) by default. Plain (container) views only.
  void setBackgroundColor(std::optional<Color> color);
  const std::optional<Color>& backgroundColor() const { return backgroundColor_; }

  // Layout that follows the superview, as layout constraints would: the view's centre stays on
  // the superview's centre, its size stays the superview's, or both. Kept whenever the superview
  // gets a new frame and when the view moves into a superview; none by default.
  struct SuperviewLayout {
    bool centered = false;
    bool matchesSize = false;
    bool operator==(const SuperviewLayout&) const = default;
  };
  const SuperviewLayout& superviewLayout() const { return superviewLayout_; }
  void setSuperviewLayout(SuperviewLayout layout);

  View* superview() const { return superview_; }
  const std::vector<View*>& subviews() const { return subviews_; }
  // True when this view is `ancestor` or lies anywhere below it.
  bool isDescendantOfView(const View& ancestor) const;

  GtkWidget* widget() const { return widget_; }
  // Expires when the view is destroyed, so that queued work can hold the view weakly.
  std::weak_ptr<const void> lifetime() const { return lifetime_; }

protected:
  // After setFrame gave the view a new frame: a view whose subviews follow its size sets theirs
  // here. Subviews' sizes must follow the frame, not the allocation: a size changed while GTK lays
  // out the window is dropped, and a container is never allocated less than its subviews ask.
  virtual void frameDidChange() {}

  // Wraps `widget` (a floating or owned reference is taken over). `container` says whether the
  // widget is a GtkFixed that can hold subviews.
  View(GtkWidget* widget, Rect frame, bool container);

private:
  void applyFrame();
  // Takes the frame the superview layout gives (nothing without a superview or a layout).
  void followSuperview();

  GtkWidget* widget_;
  [[maybe_unused]] bool container_;  // read only by an assertion
  Rect frame_;
  std::optional<Color> backgroundColor_;
  SuperviewLayout superviewLayout_;
  unsigned long drawHandler_ = 0;
  View* superview_ = nullptr;
  std::vector<View*> subviews_;
  std::shared_ptr<const void> lifetime_ = std::make_shared<char>(0);
};

}  // namespace brimvale::uikit
