#include "support/Console.h"

#include "foundation/Log.h"

namespace brimvale::testing {

CapturedLog::CapturedLog() {
  foundation::log::setSink([this](std::string_view text, bool isError) {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::string(text), isError});
  });
}

CapturedLog::~CapturedLog() { foundation::log::setSink(nullptr); }

std::vector<CapturedLog::Entry> CapturedLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const Entry& e : entries_) texts.push_back(e.text);
  return texts;
}

}  // namespace brimvale::testing
