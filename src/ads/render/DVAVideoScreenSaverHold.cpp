#include "ads/render/DVAVideoScreenSaverHold.h"

#include "dispatch/Dispatch.h"
#include "uikit/Application.h"

namespace brimvale::ads {

namespace {

// Holds on across every ad's player, and the publisher's setting from before the first.
struct Holds {
  int count = 0;
  bool publisherSetting = false;
};

Holds& holds() {
  static Holds h;
  return h;
}

}  // namespace

DVAVideoScreenSaverHold::DVAVideoScreenSaverHold(std::chrono::milliseconds limit) : limit_(limit) {}

DVAVideoScreenSaverHold::~DVAVideoScreenSaverHold() {
  *alive_ = nullptr;
  release();
}

void DVAVideoScreenSaverHold::setPlaying(bool playing) {
  if (playing)
    take();
  else
    release();
}

void DVAVideoScreenSaverHold::take() {
  if (holding_) return;
  const auto left = limit_ - used_;
  if (left <= std::chrono::steady_clock::duration::zero()) return;  // its share is spent
  holding_ = true;
  since_ = std::chrono::steady_clock::now();
  uikit::Application& app = uikit::Application::shared();
  if (holds().count++ == 0) {
    holds().publisherSetting = app.idleTimerDisabled();
    app.setIdleTimerDisabled(true);
  }
  dispatch::main().after(std::chrono::ceil<std::chrono::milliseconds>(left),
                         [alive = std::weak_ptr<DVAVideoScreenSaverHold*>(alive_), generation = ++generation_] {
                           auto self = alive.lock();
                           if (self && *self && (*self)->generation_ == generation) (*self)->release();
                         });
}

void DVAVideoScreenSaverHold::release() {
  if (!holding_) return;
  holding_ = false;
  ++generation_;
  used_ += std::chrono::steady_clock::now() - since_;
  if (--holds().count == 0) uikit::Application::shared().setIdleTimerDisabled(holds().publisherSetting);
}

}  // namespace brimvale::ads
