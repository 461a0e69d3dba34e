// Feeds arbitrary bytes to what a creative sends the app: "vmsg" URLs, one per line, parsed into
// messages and dispatched to the message handlers that need no ad view on screen (logging,
// latency instrumentation, held-back messages), and the numbers the MRAID resize and video
// messages carry. The console text of every message is checked: no raw control byte may pass.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ads/core/DVABounds.h"
#include "ads/core/DVALog.h"
#include "ads/render/DVADefaultVMSGHandler.h"
#include "ads/render/DVALTRVMSGHandler.h"
#include "ads/render/DVAMRAIDResizeProperties.h"
#include "ads/render/DVAVideoPlayerVMSGHandler.h"
#include "ads/model/DVANotification.h"
#include "foundation/Log.h"
#include "FuzzHome.h"

using namespace brimvale::ads;
namespace uikit = brimvale::uikit;

namespace {

// Messages a handler accepts but may not run yet: every message of the table is held back.
class HoldingHandler : public DVAVMSGHandler {
public:
  const ActionTable* actionBlockDictionary() const override {
    static const ActionTable table = makeActionTable<HoldingHandler>({
        {"log", &HoldingHandler::count},
        {"mraid", &HoldingHandler::count},
        {"video", &HoldingHandler::count},
        {"instrument", &HoldingHandler::count},
    });
    return &table;
  }
  bool shouldBufferNotification(const DVANotification&, DVAAdView*) override { return true; }
  void count(DVAAdView*, const Parameters&) { ++replayed; }
  std::size_t replayed = 0;
};

void checkConsoleText(std::string_view text) {
  std::string escaped = DVAEscapedForConsole(text);
  for (unsigned char c : escaped) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  // The C1 controls and the Unicode line separators never pass either.
  if (escaped.find("\xe2\x80\xa8") != std::string::npos || escaped.find("\xe2\x80\xa9") != std::string::npos)
    std::abort();
  for (std::size_t i = 0; i + 1 < escaped.size(); ++i) {
    if (static_cast<unsigned char>(escaped[i]) == 0xc2 && static_cast<unsigned char>(escaped[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(escaped[i + 1]) <= 0x9f)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  brimvale::fuzzing::usePrivateHome();
  // The creative's log lines are not printed: the fuzzer's own output stays readable.
  brimvale::foundation::log::setSink([](std::string_view, bool) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return -1;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkConsoleText(input);

  static DVADefaultVMSGHandler defaults;
  static DVALTRVMSGHandler latency;
  HoldingHandler holding;
  while (!input.empty()) {
    auto end = input.find('\n');
    std::string line(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);

    (void)DVANotification::isNotificationURL(line);
    auto message = DVANotification::initWithNotificationURL(line);
    if (!message) continue;
    const auto& parameters = message->parameters();
    for (const auto& [key, value] : parameters) checkConsoleText(value);

    // Only the messages that stay inside the process: no tracking ping leaves it, nothing
    // waits for a main loop that the fuzzer does not run.
    if (message->name() == "log") defaults.handleNotification(*message, nullptr);
    if (message->name() == "instrument") latency.handleNotification(*message, nullptr);
    holding.handleNotification(*message, nullptr);

    if (auto resize = DVAMRAIDResizeProperties::MRAIDResizePropertiesWithDictionary(parameters)) {
      if (resize->hasFiniteValues()) {
        uikit::Rect frame = resize->offsetRect();
        (void)DVAMRAIDResizeProperties::isContentFrameValidForBoundsAllowOffscreenCloseButtonPosition(
            frame, {0, 0, 320, 480}, resize->allowOffscreen(), resize->customClosePosition());
        (void)DVAMRAIDResizeProperties::adjustedContentFrameInBounds(frame, {0, 0, 320, 480});
      }
      (void)resize->description();
    }
    uikit::Rect video = DVAVideoPlayerVMSGHandler::videoFrameFromParameters(parameters);
    if (!(std::abs(video.x) <= kDVAMaximumViewExtent && std::abs(video.y) <= kDVAMaximumViewExtent &&
          video.width >= 0 && video.width <= kDVAMaximumViewExtent && video.height >= 0 &&
          video.height <= kDVAMaximumViewExtent))
      std::abort();
  }
  if (holding.bufferedNotificationCount() > static_cast<std::size_t>(DVAVMSGHandler::kMaxBufferedNotifications))
    std::abort();
  holding.flushBuffer();
  return 0;
}
