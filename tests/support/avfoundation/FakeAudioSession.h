#pragma once
// A scripted audio session for tests: any category can be current, chosen categories refuse to
// be set (or to be set back), and every attempt is recorded.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "avfoundation/AudioSession.h"

namespace brimvale::testing {

class FakeAudioSession final : public avfoundation::AudioSession {
public:
  explicit FakeAudioSession(std::string category = avfoundation::AVAudioSessionCategorySoloAmbient)
      : category_(std::move(category)) {}

  std::string category() const override { return category_; }
  std::optional<avfoundation::AudioSessionError> setCategory(const std::string& category) override {
    attempts.push_back(category);
    if (refused.count(category)) {
      return avfoundation::AudioSessionError{avfoundation::kAudioSessionErrorDomain,
                                             avfoundation::kAudioSessionErrorFailed, "refused by the test"};
    }
    category_ = category;
    return std::nullopt;
  }

  // Categories that setCategory refuses.
  std::set<std::string> refused;
  // Every category asked for, in order, whether it was taken or not.
  std::vector<std::string> attempts;

private:
  std::string category_;
};

}  // namespace brimvale::testing
