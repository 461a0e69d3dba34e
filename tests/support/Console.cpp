/*
 * Collects log lines in mutex-guarded state through a sink, and hands out copies.
 */
#include "support/Console.h"

#include "foundation/Log.h"

namespace brimvale::testing {

CapturedLog::CapturedLog() {
  // Captures the shared state rather than `this`, so a sink call still running after destruction
  // has valid memory to write to.
  foundation::log::setSink([state = state_](std::string_view text, bool isError) {
    std::lock_guard lock(state->mutex);
    state->entries.push_back({std::string(text), isError});
  });
}

CapturedLog::~CapturedLog() { foundation::log::setSink(nullptr); }

std::vector<CapturedLog::Entry> CapturedLog::entries() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries;
}

void CapturedLog::clear() {
  std::lock_guard lock(state_->mutex);
  state_->entries.clear();
}

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> texts;
  for (const Entry& e : state_->entries) texts.push_back(e.text);
  return texts;
}

}  // namespace brimvale::testing
