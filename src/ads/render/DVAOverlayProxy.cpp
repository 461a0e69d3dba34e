/*
 * Lets a plain view controller join a slot's intermission while it is on screen. One process-wide
 * map finds the proxy for a live controller. Presenting reuses or makes the slot's intermission
 * and joins it before the controller goes up, so the slot must be set first. Relinquishing tells
 * the intermission before the dismissal and again after it, which leaves the proxy ready to
 * present once more.
 */
#include "ads/render/DVAOverlayProxy.h"

#include <map>

#include "ads/render/DVARenderSlot.h"

namespace brimvale::ads {

namespace {

// Each controller's proxy, kept while the controller lives.
struct Attached {
  std::weak_ptr<uikit::ViewController> controller;
  std::shared_ptr<DVAOverlayProxy> proxy;
};

// Each access first drops the entries whose controller is gone. The key is a bare address, so a
// new controller at a reused address would otherwise find the old one's proxy.
std::map<const uikit::ViewController*, Attached>& attached() {
  static auto* proxies = new std::map<const uikit::ViewController*, Attached>();  // main thread only
  std::erase_if(*proxies, [](const auto& entry) { return entry.second.controller.expired(); });
  return *proxies;
}

}  // namespace

DVAOverlayProxy::DVAOverlayProxy(const std::shared_ptr<uikit::ViewController>& controller)
    : viewController_(controller) {}

std::shared_ptr<DVAOverlayProxy> DVAOverlayProxy::initWithViewController(
    const std::shared_ptr<uikit::ViewController>& controller) {
  if (!controller || overlayProxyForViewController(controller.get())) return nullptr;
  auto proxy = std::make_shared<DVAOverlayProxy>(controller);
  attached()[controller.get()] = Attached{controller, proxy};
  return proxy;
}

std::shared_ptr<DVAOverlayProxy> DVAOverlayProxy::overlayProxyForViewController(const uikit::ViewController* controller) {
  auto& proxies = attached();
  auto it = proxies.find(controller);
  return it == proxies.end() ? nullptr : it->second.proxy;
}

void DVAOverlayProxy::presentFromViewControllerCompletion(uikit::ViewController* controller,
                                                          std::function<void()> completion) {
  if (intermission_) return;
  auto slot = slot_.lock();
  auto intermission = slot ? slot->intermission() : nullptr;
  // Without a live slot, intermission_ stays null: the controller is still presented, but no
  // takeover is joined.
  if (!intermission && slot) {
    intermission = DVAIntermission::initWithSlot(slot);
    slot->setIntermission(intermission);
  }
  intermission_ = intermission;
  if (intermission_) intermission_->addParticipant(shared_from_this());
  auto wrapped = viewController_.lock();
  if (controller && wrapped) {
    controller->presentViewControllerAnimatedCompletion(wrapped, true, std::move(completion));
  } else if (completion) {
    completion();
  }
}

void DVAOverlayProxy::relinquishScreenWithCompletion(std::function<void()> completion) {
  if (intermission_) intermission_->participantWillRelinquishScreen(this);
  std::weak_ptr<DVAOverlayProxy> weak = weak_from_this();
  // Holds the proxy weakly, so the completion still runs if the proxy goes away during the
  // dismissal.
  auto finished = [weak, completion = std::move(completion)] {
    if (completion) completion();
    if (auto self = weak.lock()) {
      // Moving it out empties intermission_ before the intermission is told, and the local keeps
      // the intermission alive through that call.
      if (auto intermission = std::move(self->intermission_)) {
        self->intermission_ = nullptr;
        intermission->participantDidRelinquishScreen(self.get());
      }
    }
  };
  auto wrapped = viewController_.lock();
  uikit::ViewController* presenting = wrapped ? wrapped->presentingViewController() : nullptr;
  if (presenting) {
    presenting->dismissViewControllerAnimatedCompletion(true, std::move(finished));
  } else {
    finished();
  }
}

}  // namespace brimvale::ads
