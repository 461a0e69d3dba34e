#pragma once
// The base of every vmsg message handler: a fixed table from message name to action, made once
// per handler class. A handler may hold a message back until the ad view has a placement; the
// buffer is replayed, in arrival order, when the view moves to one.
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ads/model/DVANotification.h"

namespace brimvale::ads {

class DVAAdView;

class DVAVMSGHandler {
public:
  using Parameters = DVANotificationParameters;
  using Action = std::function<void(DVAVMSGHandler& handler, DVAAdView* adView, const Parameters& parameters)>;
  using ActionTable = std::map<std::string, Action, std::less<>>;

  // A table whose actions call member functions of the handler class `H`.
  template <class H>
  using MemberAction = void (H::*)(DVAAdView* adView, const Parameters& parameters);
  template <class H>
  static ActionTable makeActionTable(std::initializer_list<std::pair<const char*, MemberAction<H>>> entries) {
    ActionTable table;
    for (const auto& entry : entries) {
      MemberAction<H> member = entry.second;
      table.emplace(entry.first, [member](DVAVMSGHandler& handler, DVAAdView* adView, const Parameters& parameters) {
        (static_cast<H&>(handler).*member)(adView, parameters);
      });
    }
    return table;
  }

  // The most messages held back for one handler; later ones are dropped.
  static constexpr std::int64_t kMaxBufferedNotifications = 100;

  DVAVMSGHandler() = default;
  virtual ~DVAVMSGHandler() = default;
  DVAVMSGHandler(const DVAVMSGHandler&) = delete;
  DVAVMSGHandler& operator=(const DVAVMSGHandler&) = delete;

  // The handler's messages; the base handles none.
  virtual const ActionTable* actionBlockDictionary() const { return nullptr; }
  // True when the message's name belongs to this handler (whether it ran or was held back).
  // Main thread.
  bool handleNotification(const DVANotification& notification, DVAAdView* adView);
  // True when a message must wait for the ad view's placement.
  virtual bool shouldBufferNotification(const DVANotification& /*notification*/, DVAAdView* /*adView*/) {
    return false;
  }
  // Replays the held messages once, in arrival order; messages for views that are gone are dropped.
  void flushBuffer();
  // A vmsg URL as a message of this handler; false for another scheme or a name it does not know.
  bool handleRequest(const std::string& url, DVAAdView* adView);

  std::size_t bufferedNotificationCount() const { return bufferedNotifications_.size(); }

protected:
  // Runs `block` on a later main-loop turn, unless this handler or the ad view (when one is
  // given) is gone by then.
  void runOnMainQueue(DVAAdView* adView, std::function<void(DVAAdView* adView)> block);

private:
  struct Buffered {
    DVANotification notification;
    DVAAdView* adView;
    std::weak_ptr<const void> adViewAlive;
  };
  std::vector<Buffered> bufferedNotifications_;
  std::shared_ptr<const char> alive_ = std::make_shared<const char>();
};

}  // namespace brimvale::ads
