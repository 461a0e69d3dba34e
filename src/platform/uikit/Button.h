#pragma once
// A push button showing an image (no text), with an accessible name for screen readers and
// input tests. Pressing it runs its action. Main thread only.
#include <functional>
#include <memory>
#include <string>

#include "uikit/Image.h"
#include "uikit/View.h"

namespace brimvale::uikit {

class Button : public View {
public:
  explicit Button(Rect frame = {});

  void setImage(std::shared_ptr<Image> image);
  const std::shared_ptr<Image>& image() const { return image_; }
  // The accessible name (what an assistive tool reads out).
  void setAccessibilityLabel(const std::string& label);
  std::string accessibilityLabel() const;
  void setAction(std::function<void()> action) { action_ = std::move(action); }
  // As if the user clicked it.
  void sendAction();

private:
  std::shared_ptr<Image> image_;
  std::function<void()> action_;
};

}  // namespace brimvale::uikit
