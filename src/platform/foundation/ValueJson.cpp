/*
 * Converts between Value and both nlohmann-json tree types, with one template per direction so
 * that both trees follow the same rules. The adl_serializer functions at the end are what the
 * library calls for an assignment or get<Value>(), and they hand over to those templates. Reading
 * from text takes the same route after its own checks, and turns the exceptions it expects into a
 * reason.
 */
#include "foundation/ValueJson.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace brimvale::foundation {

namespace {

template <class Json>
Json toJson(const Value& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::int64_t> ||
                      std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_same_v<T, double>) {
          return std::isfinite(v) ? Json(v) : Json(nullptr);
        } else if constexpr (std::is_same_v<T, Array>) {
          Json out = Json::array();
          for (const Value& item : v) out.push_back(toJson<Json>(item));
          return out;
        } else if constexpr (std::is_same_v<T, Dictionary>) {
          Json out = Json::object();
          // ordered_json keeps insertion order, so its keys come out sorted only because
          // Dictionary is walked in order.
          for (const auto& [key, item] : v) out[key] = toJson<Json>(item);
          return out;
        } else {
          return nullptr;  // null, data and dates
        }
      },
      value.storage);
}

// Deeper documents are refused: the conversion recurses, and a reply of a megabyte of "["
// would otherwise exhaust the stack.
constexpr int kMaximumDepth = 512;

template <class Json>
Value fromJson(const Json& json, int depth = 0) {
  using Kind = typename Json::value_t;
  // Only containers add a level, and `depth` is a copy, so siblings do not add up: in [[1],[2]]
  // both inner arrays are at 2. The 513th level throws.
  if ((json.is_array() || json.is_object()) && ++depth > kMaximumDepth)
    throw std::length_error("JSON nests arrays and objects deeper than 512 levels");
  switch (json.type()) {
    case Kind::string: return json.template get<std::string>();
    case Kind::boolean: return json.template get<bool>();
    case Kind::number_integer: return json.template get<std::int64_t>();
    // The parser stores non-negative integers as unsigned, so a plain 5 comes here and fits;
    // 9223372036854775808 is one too large and becomes a double.
    case Kind::number_unsigned: {
      const auto u = json.template get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(u);
      return static_cast<double>(u);
    }
    case Kind::number_float: return json.template get<double>();
    case Kind::array: {
      Array out;
      out.reserve(json.size());
      for (const auto& item : json) out.push_back(fromJson(item, depth));
      return out;
    }
    case Kind::object: {
      Dictionary out;
      for (const auto& [key, item] : json.items()) out.insert_or_assign(key, fromJson(item, depth));
      return out;
    }
    default: return Value();  // null, and the tree's binary and discarded nodes
  }
}

}  // namespace

// Mirrors the branches of toJson() that write null for something else; a type added to Value must
// be settled in both. An empty Value passes, as its null is exact.
bool hasJsonForm(const Value& value) {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          return std::isfinite(v);
        } else if constexpr (std::is_same_v<T, Array>) {
          for (const Value& item : v)
            if (!hasJsonForm(item)) return false;
          return true;
        } else if constexpr (std::is_same_v<T, Dictionary>) {
          for (const auto& [key, item] : v)
            if (!hasJsonForm(item)) return false;
          return true;
        } else {
          return !std::is_same_v<T, Data> && !std::is_same_v<T, Date>;
        }
      },
      value.storage);
}

std::optional<Value> valueFromJsonText(std::string_view text, int maxDepth, std::string* why) {
  auto fail = [why](std::string reason) -> std::optional<Value> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  if (auto zero = text.find('\0'); zero != std::string_view::npos) {
    return fail("zero byte at offset " + std::to_string(zero));
  }
  bool tooDeep = false;
  // Returning false makes the parser drop values but not stop, so the flag carries the verdict
  // past parse(). Once set it stays set, and later values are dropped too.
  auto depthCheck = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > maxDepth) tooDeep = true;
    return !tooDeep;
  };
  try {
    auto json = nlohmann::json::parse(text, depthCheck);
    if (tooDeep) return fail("nested deeper than " + std::to_string(maxDepth) + " levels");
    // This reaches fromJson() through the serializer below, so its 512-level limit holds even for
    // a larger maxDepth; the length_error caught here comes from there.
    return json.get<Value>();
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  } catch (const std::length_error& error) {
    return fail(error.what());
  }
}

}  // namespace brimvale::foundation

namespace nlohmann {

using brimvale::foundation::Value;

void adl_serializer<Value>::to_json(json& out, const Value& value) {
  out = brimvale::foundation::toJson<json>(value);
}

void adl_serializer<Value>::to_json(ordered_json& out, const Value& value) {
  out = brimvale::foundation::toJson<ordered_json>(value);
}

// Assigns only after the conversion is complete, so a throw leaves `value` as it was.
void adl_serializer<Value>::from_json(const json& in, Value& value) {
  value = brimvale::foundation::fromJson(in);
}

void adl_serializer<Value>::from_json(const ordered_json& in, Value& value) {
  value = brimvale::foundation::fromJson(in);
}

}  // namespace nlohmann
