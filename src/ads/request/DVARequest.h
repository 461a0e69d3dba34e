#pragma once
// The public ad request.
#include <string>
#include <vector>

namespace brimvale::ads {

// The test-device identifier of the simulator.
inline constexpr const char* kDVASimulatorID = "Simulator";

class DVARequest {
public:
  DVARequest() = default;

  const std::vector<std::string>& testDevices() const { return testDevices_; }
  void setTestDevices(std::vector<std::string> devices) { testDevices_ = std::move(devices); }

private:
  std::vector<std::string> testDevices_;
};

}  // namespace brimvale::ads
