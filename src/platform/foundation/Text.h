#pragma once
// Unicode text helpers over ICU.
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

}  // namespace brimvale::foundation::text
