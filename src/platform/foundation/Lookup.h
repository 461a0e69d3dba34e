#pragma once
// Keyed lookups without the iterator dance: what is under a key of a map, of a dictionary, or of
// a dictionary when it is of the wanted kind.
#include <string>

#include "foundation/Value.h"

namespace brimvale::foundation {

// The entry under `key` in any map (a dictionary, headers, message parameters); null when there
// is none.
template <class Map, class Key>
const typename Map::mapped_type* lookup(const Map& map, const Key& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// The value under `key` when it holds a T (std::string, std::int64_t, double, bool, Array,
// Dictionary, ...); null when there is none or it is of another kind.
template <class T>
const T* lookupAs(const Dictionary& dictionary, const std::string& key) {
  const Value* value = lookup(dictionary, key);
  return value ? value->get<T>() : nullptr;
}

// The string under `key`; `fallback` when there is none or the value is not a string.
inline std::string lookupString(const Dictionary& dictionary, const std::string& key,
                                std::string fallback = {}) {
  const std::string* text = lookupAs<std::string>(dictionary, key);
  return text ? *text : std::move(fallback);
}

}  // namespace brimvale::foundation
