// Feeds arbitrary bytes to what a mediation response holds: the JSON text of the mediation
// configuration (its settings, the ad network list and each network's entries), read as the
// slot reads it, with the built-in adapters registered so that adapter names resolve.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ads/core/DVAJSON.h"
#include "ads/mediation/DVAMConfig.h"
#include "ads/mediation/adapters/DVAMBuiltInAdapters.h"
#include "ads/model/DVABoundedJSON.h"
#include "foundation/Log.h"
#include "FuzzHome.h"

using namespace brimvale::ads;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  brimvale::fuzzing::usePrivateHome();
  brimvale::foundation::log::setSink([](std::string_view, bool) {});
  DVAMRegisterBuiltInAdapters();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return -1;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto decoded = DVADecodeBoundedJSON(text, 64 * 1024, 32);
  if (!decoded) return 0;
  std::optional<DVARequestError> error;
  auto config = DVAMConfig::initWithAppKeyConfigDictError("fuzz-app-key", *decoded, &error);
  if (!config) return 0;
  if (config->adNetworkConfigs().size() > static_cast<std::size_t>(kDVAMMaximumAdNetworks)) std::abort();
  (void)config->description();
  (void)config->refreshInterval();
  for (const auto& network : config->adNetworkConfigs()) {
    (void)network->adapterNames();
    (void)network->adapterClassName();
    (void)network->publisherID();
    (void)network->description();
  }
  return 0;
}
