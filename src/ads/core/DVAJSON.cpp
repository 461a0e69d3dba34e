#include "ads/core/DVAJSON.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace brimvale::ads {

namespace {
using json = nlohmann::json;

std::optional<json> toJSON(const foundation::Value& v) {
  if (v.isNull()) return json(nullptr);
  if (auto s = v.get<std::string>()) return json(*s);
  if (auto i = v.get<std::int64_t>()) return json(*i);
  if (auto d = v.get<double>()) {
    if (!std::isfinite(*d)) return std::nullopt;
    return json(*d);
  }
  if (auto b = v.get<bool>()) return json(*b);
  if (auto a = v.get<foundation::Array>()) {
    json out = json::array();
    for (const auto& e : *a) {
      auto j = toJSON(e);
      if (!j) return std::nullopt;
      out.push_back(std::move(*j));
    }
    return out;
  }
  if (auto d = v.get<foundation::Dictionary>()) {
    json out = json::object();
    for (const auto& [k, e] : *d) {
      auto j = toJSON(e);
      if (!j) return std::nullopt;
      out[k] = std::move(*j);
    }
    return out;
  }
  return std::nullopt;  // data and dates have no JSON form
}

foundation::Value fromJSON(const json& j) {
  switch (j.type()) {
    case json::value_t::string: return j.get<std::string>();
    case json::value_t::boolean: return j.get<bool>();
    case json::value_t::number_integer: return j.get<std::int64_t>();
    case json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return static_cast<double>(u);
      return static_cast<std::int64_t>(u);
    }
    case json::value_t::number_float: return j.get<double>();
    case json::value_t::array: {
      foundation::Array a;
      for (const auto& e : j) a.push_back(fromJSON(e));
      return a;
    }
    case json::value_t::object: {
      foundation::Dictionary d;
      for (const auto& [k, e] : j.items()) d[k] = fromJSON(e);
      return d;
    }
    default: return {};
  }
}
}  // namespace

std::optional<std::string> dva_JSONStringPretty(const foundation::Dictionary& d, bool pretty, DVAError* error) {
  auto j = toJSON(d);
  if (!j) {
    if (error) *error = dva_errorWithCode(2, "Invalid JSON object.");
    return std::nullopt;
  }
  try {
    return j->dump(pretty ? 2 : -1);
  } catch (const json::exception&) {  // text that is not UTF-8
    if (error) *error = dva_errorWithCode(2, "Invalid JSON object.");
    return std::nullopt;
  }
}

std::optional<foundation::Value> dva_decodedJSONObject(const std::string& text, DVAError* error) {
  try {
    return fromJSON(json::parse(text));
  } catch (const json::exception& e) {
    if (error) *error = dva_errorWithCode(2, std::string(e.what()));
    return std::nullopt;
  }
}

foundation::Dictionary dva_JSONSafeDictionary(const foundation::Dictionary& d) {
  foundation::Dictionary out;
  for (const auto& [k, v] : d) {
    if (auto nested = v.get<foundation::Dictionary>()) {
      out[k] = dva_JSONSafeDictionary(*nested);
    } else if (toJSON(v) && !v.isNull()) {
      out[k] = v;
    } else {
      out[k] = foundation::describe(v);
    }
  }
  return out;
}

}  // namespace brimvale::ads
