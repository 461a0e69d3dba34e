#pragma once
// The reporting client's workers, held together by one BeaconClient:
//
//   BeaconConfig   persistent values and counters over the user defaults
//   BeaconApp      settings (key, channel, report policy, intervals, switches)
//   BeaconSession  session life cycle driven by the application's notifications
//   BKWorkDispatch hands every recorded fact to the main thread, in order
//   BeaconInternal the event engine: containers, timed events, pages, profiles, record cache
//   BeaconJob      the send decision: policies, brake, latency; envelope files and upload start
//   BeaconThrift   report assembly into one log entry; stamp, experiments, identifier ledger
//   BeaconEvent    validation of the recording calls
//
// The application reaches the process-wide client through the Beacon facade; tests make their
// own BeaconClient over a BeaconEnvironment of their choosing.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "analytics/engine/BKWorkDispatch.h"
#include "analytics/engine/BeaconApp.h"
#include "analytics/engine/BeaconConfig.h"
#include "analytics/engine/BeaconEnvironment.h"
#include "analytics/engine/BeaconEvent.h"
#include "analytics/engine/BeaconInternal.h"
#include "analytics/engine/BeaconJob.h"
#include "analytics/engine/BeaconNotifications.h"
#include "analytics/engine/BeaconSession.h"
#include "analytics/engine/BeaconThrift.h"

namespace brimvale::analytics {

class BeaconClient {
  BeaconEnvironment env_;  // first: the workers below read it while they are made

public:
  explicit BeaconClient(BeaconEnvironment env);
  ~BeaconClient();
  BeaconClient(const BeaconClient&) = delete;
  BeaconClient& operator=(const BeaconClient&) = delete;

  // The process-wide client over BeaconEnvironment::system(), made on first use.
  static BeaconClient& shared();

  const BeaconEnvironment& env() const { return env_; }
  double now() const { return env_.now(); }
  const BeaconFacts& facts();  // read once

  BeaconConfig config;
  BeaconApp app;
  BeaconSession session;
  BeaconInternal internal;
  BeaconJob job;
  BeaconThrift& thrift();  // made when the first report is built
  BeaconEvent event;
  BKWorkDispatch dispatch;

  // Runs `block` on the main thread soon (after `seconds`), unless this client is gone by then.
  void onMain(std::function<void()> block, double seconds = 0);
  // A new session identifier: MD5 (upper case) of the time, the key and two random numbers.
  std::string newSessionId();

private:
  std::once_flag factsOnce_;
  BeaconFacts facts_;
  std::once_flag thriftOnce_;
  std::unique_ptr<BeaconThrift> thrift_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brimvale::analytics
