#pragma once
// Lets a controller that is not an ad controller (a composer, a store page) take part in a slot's
// screen takeover like one. A controller has at most one proxy, which lives as long as the
// controller does. Main thread.
#include <functional>
#include <memory>

#include "ads/render/DVAIntermission.h"
#include "ads/render/DVAOpener.h"

namespace brimvale::ads {

class DVARenderSlot;

class DVAOverlayProxy : public DVAIntermitting, public std::enable_shared_from_this<DVAOverlayProxy> {
public:
  // Null when the controller is null or already has a proxy.
  static std::shared_ptr<DVAOverlayProxy> initWithViewController(const std::shared_ptr<uikit::ViewController>& controller);
  static std::shared_ptr<DVAOverlayProxy> overlayProxyForViewController(const uikit::ViewController* controller);

  std::shared_ptr<uikit::ViewController> viewController() const { return viewController_.lock(); }
  std::shared_ptr<DVARenderSlot> slot() const { return slot_.lock(); }
  void setSlot(std::weak_ptr<DVARenderSlot> slot) { slot_ = std::move(slot); }
  const std::shared_ptr<DVAOpener>& opener() const { return opener_; }
  void setOpener(std::shared_ptr<DVAOpener> opener) { opener_ = std::move(opener); }

  // Does nothing (the completion does not run) while the proxy is already in a takeover.
  void presentFromViewControllerCompletion(uikit::ViewController* controller,
                                           std::function<void()> completion) override;
  void relinquishScreenWithCompletion(std::function<void()> completion) override;
  bool shouldDismissOnApplicationEnteringForeground() override { return false; }
  std::shared_ptr<DVAIntermission> intermission() const override { return intermission_; }

  explicit DVAOverlayProxy(const std::shared_ptr<uikit::ViewController>& controller);

private:
  std::weak_ptr<uikit::ViewController> viewController_;
  std::weak_ptr<DVARenderSlot> slot_;
  std::shared_ptr<DVAOpener> opener_;
  std::shared_ptr<DVAIntermission> intermission_;
};

}  // namespace brimvale::ads
