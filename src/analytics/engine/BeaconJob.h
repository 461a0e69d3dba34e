#pragma once
// The send decision: report policies, brake and latency; envelope files and the upload start.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brimvale::analytics {

class BeaconClient;

class BeaconJob {
public:
  explicit BeaconJob(BeaconClient& client) : client_(client) {}

  void preparePerformJob(int trigger);
  void beginPerformJobDelay();
  bool brakePass();
  bool shouldCommitJob(int trigger);
  bool checkLatentCondition();
  double elapsedTimeFromPost() const;
  bool ready() const;
  std::int32_t calculateLatency();
  std::uint32_t latencySeed() const;
  std::int64_t randomNumFrom(std::int64_t from, std::int64_t to) const;

  // The engine's part of a job: start an upload when there is something to send.
  void beginPerformJob();
  bool generateEnvelopeFile();
  void validateEnvelopeFiles(std::vector<std::filesystem::path>& files) const;

  std::uint32_t brake() const;  // re-read from "bkBrake" when stored
  void setBrake(std::uint32_t level) { brake_ = level; }
  bool jobRunning() const { return jobRunning_; }
  void setJobRunning(bool running) { jobRunning_ = running; }
  std::int32_t latency() const { return latency_; }
  void setLatency(std::int32_t seconds) { latency_ = seconds; }
  std::uint32_t latency_sdk() const { return latencySdk_; }
  void setLatency_sdk(std::uint32_t seconds) { latencySdk_ = seconds; }
  bool bLatencyJob() const { return bLatencyJob_; }
  bool bDisguisedLatency() const { return bDisguisedLatency_; }
  std::string description() const;

private:
  BeaconClient& client_;
  std::atomic<bool> jobRunning_{false};
  mutable std::atomic<std::uint32_t> brake_{0};
  std::int32_t latency_ = 0;
  std::atomic<std::uint32_t> latencySdk_{0};
  bool bLatencyJob_ = false;
  bool bDisguisedLatency_ = false;
};

}  // namespace brimvale::analytics
