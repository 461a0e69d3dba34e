#pragma once
// Unicode text helpers over ICU.
#include <string>
#include <string_view>

namespace brimvale::foundation::text {

bool isValidUtf8(std::string_view text);
// Unicode lower/upper case (root locale), as the phone's lowercaseString did.
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
// Removes Unicode white space and line ends from both ends.
std::string trimWhitespace(std::string_view text);

}  // namespace brimvale::foundation::text
