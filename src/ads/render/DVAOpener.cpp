#include "ads/render/DVAOpener.h"

#include "ads/core/DVAAdTrace.h"
#include "ads/render/DVAAdView.h"
#include "uikit/Application.h"

namespace brimvale::ads {

DVAOpener::DVAOpener() = default;

DVAAdView* DVAOpener::adView() const { return adViewAlive_.expired() ? nullptr : adView_; }

void DVAOpener::setAdView(DVAAdView* adView) {
  adView_ = adView;
  adViewAlive_ = adView ? adView->lifetime() : std::weak_ptr<const void>();
}

void DVAOpener::setURLLauncher(URLLauncher launcher) { launcher_ = std::move(launcher); }

bool DVAOpener::shouldPerformOpenAction() const {
  if (!autoClickProtectionEnabled_) return true;
  DVAAdView* view = adView();
  return view && view->touched();
}

bool DVAOpener::open(const std::string& url) {
  if (url.empty() || !shouldPerformOpenAction()) return false;
  bool opened = launcher_ ? launcher_(url) : uikit::Application::shared().openURL(url);
  if (DVAAdTraceEnabled()) {
    auto owner = slot();
    DVAAdTraceRecord(owner ? owner->adTraceFormat() : "", owner ? owner->adUnitID() : "", "open_url",
                     {{"url", url}, {"opened", opened}});
  }
  return opened;
}

bool DVAOpener::openApp(const std::string& url) {
  bool opened = open(url);
  if (opened) didOpenAnotherApplication_ = true;
  return opened;
}

bool DVAOpener::openEmailComposer(const std::string& url) { return open(url); }

bool DVAOpener::openSmsComposer(const std::string& url) { return open(url); }

bool DVAOpener::openBrowserToURLSupportedOrientations(const std::string& url, unsigned /*mask*/) {
  // The desktop's browser takes any orientation.
  return open(url);
}

}  // namespace brimvale::ads
