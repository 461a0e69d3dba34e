/*
 * Turns a page's tracking messages into calls on native objects. Tracking starts the given ad
 * view's reporter; untracking stops that reporter if it is running and otherwise goes to the
 * delegate, as visibility changes do, with the unit's number parsed from text. A message for the
 * delegate that lacks a needed parameter is dropped.
 */
#include "ads/render/DVARadiviVazuVMSGHandler.h"

#include "ads/render/DVAAdView.h"
#include "foundation/Text.h"

namespace brimvale::ads {
namespace {
// The cast wraps a negative number modulo 2^64: "-1" becomes 18446744073709551615.
std::uint64_t hashCode(const std::string& text) {
  return static_cast<std::uint64_t>(foundation::text::integerValue(text));
}
}  // namespace

const DVAVMSGHandler::ActionTable* DVARadiviVazuVMSGHandler::actionBlockDictionary() const {
  static const ActionTable table = makeActionTable<DVARadiviVazuVMSGHandler>({
      {"trackRadiviVazuUnit", &DVARadiviVazuVMSGHandler::trackRadiviVazuUnit},
      {"untrackRadiviVazuUnit", &DVARadiviVazuVMSGHandler::untrackRadiviVazuUnit},
      {"visibilityChanged", &DVARadiviVazuVMSGHandler::visibilityChanged},
  });
  return &table;
}

void DVARadiviVazuVMSGHandler::trackRadiviVazuUnit(DVAAdView* adView, const Parameters&) {
  if (adView) adView->radiviVazuReporter().start();
}

void DVARadiviVazuVMSGHandler::untrackRadiviVazuUnit(DVAAdView* adView, const Parameters& parameters) {
  // A running reporter takes the message whole: `hashCode` is not looked at and the delegate hears
  // nothing.
  if (adView && adView->radiviVazuReporter().reporting()) {
    adView->radiviVazuReporter().stop();
    return;
  }
  auto code = parameters.find("hashCode");
  if (code == parameters.end()) return;
  if (auto d = delegate()) d->radiviVazuVMSGHandlerDidReceiveUntrackNotificationForRadiviVazuID(hashCode(code->second));
}

void DVARadiviVazuVMSGHandler::visibilityChanged(DVAAdView*, const Parameters& parameters) {
  auto code = parameters.find("hashCode");
  auto visible = parameters.find("isVisible");
  if (code == parameters.end() || visible == parameters.end()) return;
  if (auto d = delegate()) {
    // Only the exact text "1" counts as visible; "0" and "true" alike are passed on as not
    // visible.
    d->radiviVazuVMSGHandlerDidReceiveVisibilityNotificationForRadiviVazuID(visible->second == "1",
                                                                            hashCode(code->second));
  }
}

}  // namespace brimvale::ads
