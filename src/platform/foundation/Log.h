#pragma once
// Line-oriented console output, safe from any thread: each call writes one whole line to the
// standard output and flushes it. Subsystems keep their own prefixes in their own log modules.
#include <functional>
#include <string_view>

namespace brimvale::foundation::log {

// Writes `text` followed by a line end.
void line(std::string_view text);
// Same on the standard error (for failures the user should see even when stdout is piped away).
void error(std::string_view text);

// Tests capture output here; nullptr restores the console. The sink gets each text without its
// line end and the stream it was meant for (false: stdout, true: stderr).
using Sink = std::function<void(std::string_view text, bool isError)>;
void setSink(Sink sink);

}  // namespace brimvale::foundation::log
