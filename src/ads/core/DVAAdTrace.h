#pragma once
// The ad side of the host's trace (BRIMVALE_TRACE): one JSON line per public ad event,
// {"event":"ad","format":F,"unit":U,"what":W,...}. The app installs the sink; without one
// nothing is built or written. Any thread.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Value.h"

namespace brimvale::ads {

using DVAAdTraceSink = std::function<void(const std::string& line)>;

// Empty: the trace is off.
void DVAAdTraceSetSink(DVAAdTraceSink sink);
bool DVAAdTraceEnabled();
// Keys of `extra` follow "what" in the given order. Empty format or unit are left out.
void DVAAdTraceRecord(const std::string& format, const std::string& unit, const std::string& what,
                      const std::vector<std::pair<std::string, foundation::Value>>& extra = {});

}  // namespace brimvale::ads
