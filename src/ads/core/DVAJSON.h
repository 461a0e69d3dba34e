#pragma once
// JSON text for property-list values: dictionaries out, any JSON in.
#include <optional>
#include <string>

#include "ads/core/DVACategories.h"
#include "foundation/Value.h"

namespace brimvale::ads {

// The dictionary as UTF-8 JSON; nothing (and the private error 2 "Invalid JSON object.") when it
// holds something JSON cannot carry (data, a date, a non-finite number).
std::optional<std::string> dva_JSONStringPretty(const foundation::Dictionary& d, bool pretty,
                                                DVAError* error = nullptr);
// The object read from the text, a bare string or number allowed; nothing on failure.
std::optional<foundation::Value> dva_decodedJSONObject(const std::string& text, DVAError* error = nullptr);
// The dictionary with every value JSON cannot carry replaced by its description text.
foundation::Dictionary dva_JSONSafeDictionary(const foundation::Dictionary& d);

}  // namespace brimvale::ads
