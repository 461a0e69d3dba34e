/*
 * Checks orientations against the application's key window and pins views through their superview
 * layout. A pin reads the current layout, sets one flag and writes it back, so centring and size
 * matching add up instead of replacing each other.
 */
#include "ads/core/DVAViewAdditions.h"

#include "uikit/Application.h"

namespace brimvale::ads {

bool dva_supportsOrientations(const uikit::View& /*view*/, std::uint64_t mask) {
  // The application has one window; it answers for it.
  auto& application = uikit::Application::shared();
  // Supported bits 0b0110 share a bit with mask 0b0100, which gives true; mask 0b1000 gives false.
  return (application.supportedInterfaceOrientationsForWindow(application.keyWindow()) & mask) != 0;
}

void dva_centerInSuperview(uikit::View& view) {
  if (!view.superview()) return;
  auto layout = view.superviewLayout();
  layout.centered = true;
  view.setSuperviewLayout(layout);
}

void dva_matchSuperviewSize(uikit::View& view) {
  if (!view.superview()) return;
  auto layout = view.superviewLayout();
  layout.matchesSize = true;
  view.setSuperviewLayout(layout);
}

void dva_fillSuperview(uikit::View& view) {
  dva_centerInSuperview(view);
  dva_matchSuperviewSize(view);
}

}  // namespace brimvale::ads
