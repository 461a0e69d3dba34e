#pragma once
// Name lookups that never end until let go (then as "not found"), for an HTTP client's guest
// lookup (HttpClient::setGuestNameLookup). It counts the lookups running and keeps every name
// asked for.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "network/IpAddress.h"

namespace brimvale::testing {

class HungLookups {
public:
  std::vector<network::IpAddress> lookUp(const std::string& host) {
    std::unique_lock lock(mutex_);
    ++running_;
    names_.push_back(host);
    changed_.wait(lock, [&] { return letGo_; });
    --running_;
    return {};
  }
  void letGo() {
    std::lock_guard lock(mutex_);
    letGo_ = true;
    changed_.notify_all();
  }
  int running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  bool letGo_ = false;
  std::vector<std::string> names_;
};

}  // namespace brimvale::testing
