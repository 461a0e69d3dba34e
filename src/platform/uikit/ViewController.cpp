#include "uikit/ViewController.h"

#include "uikit/Alert.h"
#include "uikit/Window.h"

namespace brimvale::uikit {

ViewController::ViewController() = default;
ViewController::~ViewController() = default;

View& ViewController::view() {
  if (!view_) {
    Rect bounds = window_ ? window_->bounds() : Window::mainScreenBounds();
    view_ = std::make_unique<View>(Rect{0, 0, bounds.width, bounds.height});
    viewDidLoad();
  }
  return *view_;
}

void ViewController::presentAlert(const std::shared_ptr<AlertController>& alert) {
  alert->present(window_ ? window_->native() : nullptr);
}

}  // namespace brimvale::uikit
