/*
 * Builds the client's console lines and hands them to the foundation log; one process-wide flag
 * holds back log() alone.
 */
#include "analytics/log/BKLog.h"

#include <atomic>
#include <string>

#include "foundation/Log.h"

namespace brimvale::analytics::bklog {

namespace {
// Off until setEnabled(true); atomic, so threads may switch and read it without a lock.
std::atomic<bool> gEnabled{false};
}

void setEnabled(bool enabled) { gEnabled.store(enabled); }
bool enabled() { return gEnabled.load(); }

void log(std::string_view text) {
  if (!enabled()) return;
  std::string line = "BKLOG: ";
  line += text;
  foundation::log::line(line);
}

void always(std::string_view text) { foundation::log::line(text); }

void exceptionOccurred(std::string_view what, std::string_view info) {
  std::string line = "Exception occurred: ";
  line += what;
  line += ", ";
  line += info;
  foundation::log::line(line);
}

}  // namespace brimvale::analytics::bklog
