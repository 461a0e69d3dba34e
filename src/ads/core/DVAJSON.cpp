/*
 * Converts dictionaries to JSON text and JSON text to values, with failures given as an empty
 * optional plus an error when the caller asks for one.
 */
#include "ads/core/DVAJSON.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "foundation/ValueJson.h"

namespace brimvale::ads {

std::optional<std::string> dva_JSONStringPretty(const foundation::Dictionary& d, bool pretty, DVAError* error) {
  foundation::Value value(d);
  if (foundation::hasJsonForm(value)) {
    try {
      nlohmann::json j = value;
      // An indent of -1 puts everything on one line.
      return j.dump(pretty ? 2 : -1);
    } catch (const nlohmann::json::exception&) {  // text that is not UTF-8
    }
  }
  if (error) *error = dva_errorWithCode(2, "Invalid JSON object.");
  return std::nullopt;
}

std::optional<foundation::Value> dva_decodedJSONObject(const std::string& text, DVAError* error) {
  std::string why;
  auto value = foundation::valueFromJsonText(text, 512, &why);
  if (!value && error) *error = dva_errorWithCode(2, why);
  return value;
}

foundation::Dictionary dva_JSONSafeDictionary(const foundation::Dictionary& d) {
  foundation::Dictionary out;
  for (const auto& [k, v] : d) {
    // Dictionaries are tested first, so one unsuitable value deep inside is described alone
    // instead of turning its whole branch into text. Arrays get no such descent.
    if (auto nested = v.get<foundation::Dictionary>())
      out[k] = dva_JSONSafeDictionary(*nested);
    else if (foundation::hasJsonForm(v))
      out[k] = v;
    else
      out[k] = foundation::describe(v);
  }
  return out;
}

}  // namespace brimvale::ads
