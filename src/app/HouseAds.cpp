/*
 * Runs the house-ad host's start on a background thread and hands its address to the ad code
 * through a promise. The future is given over before the thread exists; the thread fulfils it with
 * the URL, or with nullopt when the start throws. The destructor joins the thread.
 */
#include "app/HouseAds.h"

#include <future>

#include "ads/core/DVAApplication.h"
#include "app/HostRules.h"
#include "foundation/Bundle.h"
#include "foundation/Log.h"

namespace brimvale::app {

std::unique_ptr<HouseAdHostStart> HouseAdHostStart::beginIfNeeded(const Trace& trace) {
  if (!ads::DVAConfiguredAdServerURL().empty()) return nullptr;
  return std::make_unique<HouseAdHostStart>(trace);
}

HouseAdHostStart::HouseAdHostStart(const Trace& trace) {
  std::promise<std::optional<std::string>> address;
  ads::DVASetAdServerBaseURLOnceStarted(address.get_future().share());
  // The options are read here, on the main thread, as every other reader of the bundle does.
  adhost::HouseAdHost::Options options{adhost::HouseAdHost::defaultPageFolder(),
                                       foundation::Bundle::main().resourcePath("ads"), configuredGamesPortalUrl()};
  // trace is captured by reference, so it must outlive the thread; mutable lets the lambda move
  // options and fulfil the promise it owns.
  thread_ = std::thread([this, &trace, options = std::move(options), address = std::move(address)]() mutable {
    try {
      auto host = std::make_unique<adhost::HouseAdHost>(std::move(options));
      host->start();
      std::string url = host->baseURL();
      host_ = std::move(host);
      address.set_value(url);
      foundation::log::line("brimvale: house-ad host started at " + url);
      trace.record({{"event", "house_ad_host"}, {"url", url}});
    } catch (const std::exception& error) {
      // Left unfulfilled, the promise would give its readers a broken_promise exception instead of
      // nullopt.
      address.set_value(std::nullopt);
      foundation::log::error(std::string("brimvale: the house-ad host did not start: ") + error.what());
      trace.record({{"event", "house_ad_host_failed"}, {"error", error.what()}});
    }
  });
}

HouseAdHostStart::~HouseAdHostStart() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace brimvale::app
