/*
 * Builds the reporting client around one environment, routes recorded facts from dispatch into
 * internal.workEvent, and gives the workers shared facts, a report assembler, main-thread
 * scheduling and session identifiers.
 */
#include "analytics/engine/BeaconClient.h"

#include "analytics/device/BKANUtil.h"
#include "dispatch/Dispatch.h"

namespace brimvale::analytics {

BeaconClient::BeaconClient(BeaconEnvironment env)
    : env_(std::move(env)),
      config(*this),
      app(*this),
      session(*this),
      internal(*this),
      job(*this),
      event(*this),
      dispatch([this](BKDispatchEvent& e) { internal.workEvent(e); }) {}

// Blocks still queued by onMain hold this flag weakly, so they find it false or gone and do
// nothing.
BeaconClient::~BeaconClient() { *alive_ = false; }

BeaconClient& BeaconClient::shared() {
  // Lives for the process: observers, queued blocks and the upload thread may refer to it.
  static BeaconClient* client = new BeaconClient(BeaconEnvironment::system());
  return *client;
}

const BeaconFacts& BeaconClient::facts() {
  std::call_once(factsOnce_, [this] {
    // Without a facts source the default values stay for good, as call_once does not run again.
    if (env_.facts) facts_ = env_.facts();
  });
  return facts_;
}

BeaconThrift& BeaconClient::thrift() {
  std::call_once(thriftOnce_, [this] { thrift_ = std::make_unique<BeaconThrift>(*this); });
  return *thrift_;
}

void BeaconClient::onMain(std::function<void()> block, double seconds) {
  std::weak_ptr<bool> alive = alive_;
  auto guarded = [alive, block = std::move(block)] {
    auto a = alive.lock();
    if (a && *a) block();
  };
  // A scheduler in the environment takes every block, undelayed ones included, in place of the
  // main queue.
  if (env_.after)
    env_.after(seconds, std::move(guarded));
  else if (seconds <= 0)
    dispatch::main().async(std::move(guarded));
  else
    dispatch::main().after(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)), std::move(guarded));
}

std::string BeaconClient::newSessionId() {
  const double time = now();
  const std::string key = app.appid().value_or("(null)");
  // Drawn in its own statement because C++ leaves the evaluation order of arguments open.
  const std::uint32_t first = env_.random();
  return BKANUtil::sessionIdWith(time, key, first, env_.random());
}

}  // namespace brimvale::analytics
