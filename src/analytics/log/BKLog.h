#pragma once
// The reporting client's console output. Ordinary messages carry the "BKLOG: " prefix and are
// printed only while logging is enabled; a few messages (warnings about invalid calls, caught
// exceptions) are printed whatever the setting.
#include <string_view>

namespace brimvale::analytics::bklog {

void setEnabled(bool enabled);
bool enabled();

// "BKLOG: " + text, only while logging is enabled.
void log(std::string_view text);
// The text as it is, always.
void always(std::string_view text);
// "Exception occurred: " then the exception's text, ", " and its extra information.
void exceptionOccurred(std::string_view what, std::string_view info = "(null)");

}  // namespace brimvale::analytics::bklog
