#pragma once
// Unicode text helpers over ICU.
#include <cstdint>
#include <string>
#include <string_view>

namespace brimvale::foundation::text {

bool isValidUtf8(std::string_view text);
// Unicode lower/upper case in the root locale ("ÄB" -> "äb"). Ill-formed
// UTF-8 bytes are kept as they are.
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
// Removes Unicode white space and line ends (the White_Space property) from both ends; an
// ill-formed byte ends the trimming on its side.
std::string trimWhitespace(std::string_view text);
// Text from outside (a page, an ad host, a peer) made safe for one console line: line breaks,
// tabs, C0 and C1 controls and the Unicode line and paragraph separators become escapes.
std::string escapedForConsole(std::string_view text);

// Text read as a number or a Boolean the way stored settings and page messages are read, in the
// C locale: leading blanks, an optional sign and the digits that follow ("12abc" is 12, "abc" is
// 0; too large clamps). A Boolean is true when, after blanks, a sign and zeros, the text begins
// with Y, T (either case) or a digit 1-9 ("YES", "true", "1", "007").
std::int64_t integerValue(const std::string& text);
double doubleValue(const std::string& text);
bool boolValue(const std::string& text);

}  // namespace brimvale::foundation::text
