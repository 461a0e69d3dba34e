#pragma once
// Common ground of the report model: every struct holds, per field, a value and an is-set flag,
// and is written and read with the Thrift binary protocol as a bare struct (no message header).
//
// Rules shared by every struct:
// - write() emits, in field-id order, each field whose flag is set and, for string, binary,
//   struct, list and map fields, whose value is present. Required fields play no part here.
// - read() stores each field whose id and wire type match, skips anything else by its wire type,
//   and checks nothing afterwards; fields missing from the input keep their state.
// - validate() throws BKTProtocolException for the first required field whose flag is clear.
// - String, struct, list and map fields hold shared objects: a getter returns the held object
//   itself, so appending to a list obtained from a getter changes the struct.
//
// The structs are written by hand on this file's templates rather than generated: generated code
// writes required fields whether set or not, knows no "set but absent" state and checks required
// fields while reading, none of which the report format allows.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/Value.h"

namespace apache::thrift::protocol {
class TProtocol;
}

namespace brimvale::analytics {

using TProtocol = apache::thrift::protocol::TProtocol;
using Bytes = std::vector<std::uint8_t>;

// Thrift wire type codes used by the model.
enum class WireType : std::int8_t {
  Stop = 0,
  Bool = 2,
  Double = 4,
  I32 = 8,
  I64 = 10,
  String = 11,
  Struct = 12,
  Map = 13,
  List = 15,
};

// Raised by validate(); its name is "TProtocolException".
class BKTProtocolException : public std::runtime_error {
public:
  explicit BKTProtocolException(const std::string& reason) : std::runtime_error(reason) {}
  static constexpr std::string_view name() { return "TProtocolException"; }
  std::string reason() const { return what(); }
};

class BKTBase {
public:
  virtual ~BKTBase() = default;
  virtual void write(TProtocol& protocol) const = 0;
  virtual void read(TProtocol& protocol) = 0;
  virtual void validate() const = 0;
  virtual std::string description() const = 0;
  // Keyed coding: each set field under its name.
  virtual foundation::Dictionary encodeWithCoder() const = 0;
};

// Shared containers of the model.
template <class S> using BKTList = std::shared_ptr<std::vector<std::shared_ptr<S>>>;
template <class S> using BKTMap = std::shared_ptr<std::map<std::string, std::shared_ptr<S>>>;
// A map from string to i32 that holds wider numbers: written as their low 32 bits.
using BKTI32Map = std::shared_ptr<std::map<std::string, std::int64_t>>;

// A binary field's value (distinct from a string field's).
struct BKTBinary {
  Bytes bytes;
  friend bool operator==(const BKTBinary&, const BKTBinary&) = default;
};

template <class S, class... A> BKTList<S> makeList(A&&... items) {
  return std::make_shared<std::vector<std::shared_ptr<S>>>(
      std::vector<std::shared_ptr<S>>{std::forward<A>(items)...});
}
template <class S> BKTMap<S> makeMap() {
  return std::make_shared<std::map<std::string, std::shared_ptr<S>>>();
}

template <class T> struct BKTField {
  T value{};
  bool isSet = false;
};

struct BKTFieldInfo {
  std::int16_t id;
  const char* name;
  bool required;
};

namespace detail {

template <class T> struct Codec;  // per held type: wire type, presence, write, read, text, coding

template <class T> struct IsStruct : std::false_type {};
template <class S>
requires std::is_base_of_v<BKTBase, S>
struct IsStruct<std::shared_ptr<S>> : std::true_type {
};

// Implemented in BKTBase.cpp for the protocol calls.
void writeFieldBegin(TProtocol& p, const char* name, WireType type, std::int16_t id);
void writeFieldEnd(TProtocol& p);
void writeStructBegin(TProtocol& p, const char* name);
void writeStructEnd(TProtocol& p);  // writes the stop byte first
void readStructBegin(TProtocol& p);
// Returns false at the stop byte.
bool readFieldBegin(TProtocol& p, WireType& type, std::int16_t& id);
void readFieldEnd(TProtocol& p);
void readStructEnd(TProtocol& p);
void skip(TProtocol& p, WireType type);

void writeI32(TProtocol& p, std::int32_t v);
void writeI64(TProtocol& p, std::int64_t v);
void writeDouble(TProtocol& p, double v);
void writeBool(TProtocol& p, bool v);
void writeString(TProtocol& p, const std::string& v);
void writeBinary(TProtocol& p, const Bytes& v);
void writeListBegin(TProtocol& p, WireType element, std::uint32_t size);
void writeListEnd(TProtocol& p);
void writeMapBegin(TProtocol& p, WireType key, WireType value, std::uint32_t size);
void writeMapEnd(TProtocol& p);
std::int32_t readI32(TProtocol& p);
std::int64_t readI64(TProtocol& p);
double readDouble(TProtocol& p);
bool readBool(TProtocol& p);
std::string readString(TProtocol& p);
Bytes readBinary(TProtocol& p);
// Sizes below 0 are refused by the protocol.
std::uint32_t readListBegin(TProtocol& p);
void readListEnd(TProtocol& p);
std::uint32_t readMapBegin(TProtocol& p);
void readMapEnd(TProtocol& p);

std::string formatDouble(double v);  // "%f"
std::string quoted(const std::optional<std::string>& s);
std::string hexText(const Bytes& b);

template <> struct Codec<std::int32_t> {
  static constexpr WireType type = WireType::I32;
  static bool present(std::int32_t) { return true; }
  static void write(TProtocol& p, std::int32_t v) { writeI32(p, v); }
  static void read(TProtocol& p, std::int32_t& v) { v = readI32(p); }
  static std::string text(std::int32_t v) { return std::to_string(v); }
  static foundation::Value code(std::int32_t v) { return foundation::Value(std::int64_t{v}); }
  static void decode(const foundation::Value& in, std::int32_t& v) {
    if (auto i = in.get<std::int64_t>()) v = static_cast<std::int32_t>(*i);
  }
  static void clear(std::int32_t&) {}
};
template <> struct Codec<std::int64_t> {
  static constexpr WireType type = WireType::I64;
  static bool present(std::int64_t) { return true; }
  static void write(TProtocol& p, std::int64_t v) { writeI64(p, v); }
  static void read(TProtocol& p, std::int64_t& v) { v = readI64(p); }
  static std::string text(std::int64_t v) { return std::to_string(v); }
  static foundation::Value code(std::int64_t v) { return foundation::Value(v); }
  static void decode(const foundation::Value& in, std::int64_t& v) {
    if (auto i = in.get<std::int64_t>()) v = *i;
  }
  static void clear(std::int64_t&) {}
};
template <> struct Codec<double> {
  static constexpr WireType type = WireType::Double;
  static bool present(double) { return true; }
  static void write(TProtocol& p, double v) { writeDouble(p, v); }
  static void read(TProtocol& p, double& v) { v = readDouble(p); }
  static std::string text(double v) { return formatDouble(v); }
  static foundation::Value code(double v) { return foundation::Value(v); }
  static void decode(const foundation::Value& in, double& v) {
    if (auto d = in.get<double>())
      v = *d;
    else if (auto i = in.get<std::int64_t>())
      v = static_cast<double>(*i);
  }
  static void clear(double&) {}
};
template <> struct Codec<bool> {
  static constexpr WireType type = WireType::Bool;
  static bool present(bool) { return true; }
  static void write(TProtocol& p, bool v) { writeBool(p, v); }
  static void read(TProtocol& p, bool& v) { v = readBool(p); }
  static std::string text(bool v) { return v ? "1" : "0"; }
  static foundation::Value code(bool v) { return foundation::Value(v); }
  static void decode(const foundation::Value& in, bool& v) {
    if (auto b = in.get<bool>()) v = *b;
  }
  static void clear(bool&) {}
};
template <> struct Codec<std::optional<std::string>> {
  static constexpr WireType type = WireType::String;
  static bool present(const std::optional<std::string>& v) { return v.has_value(); }
  static void write(TProtocol& p, const std::optional<std::string>& v) { writeString(p, *v); }
  static void read(TProtocol& p, std::optional<std::string>& v) { v = readString(p); }
  static std::string text(const std::optional<std::string>& v) { return quoted(v); }
  static foundation::Value code(const std::optional<std::string>& v) { return foundation::Value(*v); }
  static void decode(const foundation::Value& in, std::optional<std::string>& v) {
    if (auto s = in.get<std::string>()) v = *s;
  }
  static void clear(std::optional<std::string>& v) { v.reset(); }
};
template <> struct Codec<std::optional<BKTBinary>> {
  static constexpr WireType type = WireType::String;
  static bool present(const std::optional<BKTBinary>& v) { return v.has_value(); }
  static void write(TProtocol& p, const std::optional<BKTBinary>& v) { writeBinary(p, v->bytes); }
  static void read(TProtocol& p, std::optional<BKTBinary>& v) { v = BKTBinary{readBinary(p)}; }
  static std::string text(const std::optional<BKTBinary>& v) {
    return quoted(v ? std::optional<std::string>(hexText(v->bytes)) : std::nullopt);
  }
  static foundation::Value code(const std::optional<BKTBinary>& v) { return foundation::Value(v->bytes); }
  static void decode(const foundation::Value& in, std::optional<BKTBinary>& v) {
    if (auto d = in.get<foundation::Data>()) v = BKTBinary{*d};
  }
  static void clear(std::optional<BKTBinary>& v) { v.reset(); }
};
template <class S>
requires std::is_base_of_v<BKTBase, S>
struct Codec<std::shared_ptr<S>> {
  static constexpr WireType type = WireType::Struct;
  static bool present(const std::shared_ptr<S>& v) { return v != nullptr; }
  static void write(TProtocol& p, const std::shared_ptr<S>& v) { v->write(p); }
  static void read(TProtocol& p, std::shared_ptr<S>& v) {
    auto fresh = std::make_shared<S>();
    fresh->read(p);
    v = std::move(fresh);
  }
  static std::string text(const std::shared_ptr<S>& v) { return v ? v->description() : "(null)"; }
  static foundation::Value code(const std::shared_ptr<S>& v) { return foundation::Value(v->encodeWithCoder()); }
  static void decode(const foundation::Value& in, std::shared_ptr<S>& v) {
    if (auto d = in.get<foundation::Dictionary>()) v = S::initWithCoder(*d);
  }
  static void clear(std::shared_ptr<S>& v) { v.reset(); }
};
template <class S> struct Codec<BKTList<S>> {
  static constexpr WireType type = WireType::List;
  static bool present(const BKTList<S>& v) { return v != nullptr; }
  static void write(TProtocol& p, const BKTList<S>& v) {
    writeListBegin(p, WireType::Struct, static_cast<std::uint32_t>(v->size()));
    for (const auto& item : *v) item->write(p);
    writeListEnd(p);
  }
  static void read(TProtocol& p, BKTList<S>& v) {
    std::uint32_t size = readListBegin(p);
    auto list = std::make_shared<std::vector<std::shared_ptr<S>>>();
    for (std::uint32_t i = 0; i < size; ++i) {
      auto item = std::make_shared<S>();
      item->read(p);
      list->push_back(std::move(item));
    }
    readListEnd(p);
    v = std::move(list);
  }
  static std::string text(const BKTList<S>& v) {
    if (!v) return "(null)";
    std::string out = "[";
    for (std::size_t i = 0; i < v->size(); ++i) {
      if (i) out += ", ";
      out += (*v)[i] ? (*v)[i]->description() : "(null)";
    }
    return out + "]";
  }
  static foundation::Value code(const BKTList<S>& v) {
    foundation::Array out;
    for (const auto& item : *v) out.emplace_back(item->encodeWithCoder());
    return foundation::Value(std::move(out));
  }
  static void decode(const foundation::Value& in, BKTList<S>& v) {
    auto a = in.get<foundation::Array>();
    if (!a) return;
    v = std::make_shared<std::vector<std::shared_ptr<S>>>();
    for (const auto& item : *a)
      if (auto d = item.template get<foundation::Dictionary>()) v->push_back(S::initWithCoder(*d));
  }
  static void clear(BKTList<S>& v) { v.reset(); }
};
template <class S> struct Codec<BKTMap<S>> {
  static constexpr WireType type = WireType::Map;
  static bool present(const BKTMap<S>& v) { return v != nullptr; }
  static void write(TProtocol& p, const BKTMap<S>& v) {
    writeMapBegin(p, WireType::String, WireType::Struct, static_cast<std::uint32_t>(v->size()));
    for (const auto& [key, item] : *v) {
      writeString(p, key);
      item->write(p);
    }
    writeMapEnd(p);
  }
  static void read(TProtocol& p, BKTMap<S>& v) {
    std::uint32_t size = readMapBegin(p);
    auto map = std::make_shared<std::map<std::string, std::shared_ptr<S>>>();
    for (std::uint32_t i = 0; i < size; ++i) {
      std::string key = readString(p);
      auto item = std::make_shared<S>();
      item->read(p);
      (*map)[key] = std::move(item);
    }
    readMapEnd(p);
    v = std::move(map);
  }
  static std::string text(const BKTMap<S>& v) {
    if (!v) return "(null)";
    std::string out = "{";
    bool first = true;
    for (const auto& [key, item] : *v) {
      if (!first) out += ", ";
      first = false;
      out += key + " = " + (item ? item->description() : "(null)");
    }
    return out + "}";
  }
  static foundation::Value code(const BKTMap<S>& v) {
    foundation::Dictionary out;
    for (const auto& [key, item] : *v) out.emplace(key, item->encodeWithCoder());
    return foundation::Value(std::move(out));
  }
  static void decode(const foundation::Value& in, BKTMap<S>& v) {
    auto d = in.get<foundation::Dictionary>();
    if (!d) return;
    v = makeMap<S>();
    for (const auto& [key, item] : *d)
      if (auto sub = item.template get<foundation::Dictionary>()) (*v)[key] = S::initWithCoder(*sub);
  }
  static void clear(BKTMap<S>& v) { v.reset(); }
};
template <> struct Codec<BKTI32Map> {
  static constexpr WireType type = WireType::Map;
  static bool present(const BKTI32Map& v) { return v != nullptr; }
  static void write(TProtocol& p, const BKTI32Map& v) {
    writeMapBegin(p, WireType::String, WireType::I32, static_cast<std::uint32_t>(v->size()));
    for (const auto& [key, number] : *v) {
      writeString(p, key);
      // The low 32 bits of the number's integer value.
      writeI32(p, static_cast<std::int32_t>(static_cast<std::uint32_t>(number)));
    }
    writeMapEnd(p);
  }
  static void read(TProtocol& p, BKTI32Map& v) {
    std::uint32_t size = readMapBegin(p);
    auto map = std::make_shared<std::map<std::string, std::int64_t>>();
    for (std::uint32_t i = 0; i < size; ++i) {
      std::string key = readString(p);
      (*map)[key] = readI32(p);
    }
    readMapEnd(p);
    v = std::move(map);
  }
  static std::string text(const BKTI32Map& v) {
    if (!v) return "(null)";
    std::string out = "{";
    bool first = true;
    for (const auto& [key, number] : *v) {
      if (!first) out += ", ";
      first = false;
      out += key + " = " + std::to_string(number);
    }
    return out + "}";
  }
  static foundation::Value code(const BKTI32Map& v) {
    foundation::Dictionary out;
    for (const auto& [key, number] : *v) out.emplace(key, foundation::Value(number));
    return foundation::Value(std::move(out));
  }
  static void decode(const foundation::Value& in, BKTI32Map& v) {
    auto d = in.get<foundation::Dictionary>();
    if (!d) return;
    v = std::make_shared<std::map<std::string, std::int64_t>>();
    for (const auto& [key, item] : *d)
      if (auto i = item.get<std::int64_t>()) (*v)[key] = *i;
  }
  static void clear(BKTI32Map& v) { v.reset(); }
};

}  // namespace detail

// The generic operations of a model struct. `D` declares:
//   static constexpr const char* kStructName;
//   static constexpr std::array<BKTFieldInfo, N> kFields;   // in field-id order
//   auto fieldRefs();  auto fieldRefs() const;             // std::tie of its BKTField members
template <class D> class BKTStruct : public BKTBase {
public:
  void write(TProtocol& p) const override {
    detail::writeStructBegin(p, D::kStructName);
    forEach(self(), [&](const BKTFieldInfo& info, const auto& field) {
      using T = std::decay_t<decltype(field.value)>;
      if (!field.isSet || !detail::Codec<T>::present(field.value)) return;
      detail::writeFieldBegin(p, info.name, detail::Codec<T>::type, info.id);
      detail::Codec<T>::write(p, field.value);
      detail::writeFieldEnd(p);
    });
    detail::writeStructEnd(p);
  }

  void read(TProtocol& p) override {
    detail::readStructBegin(p);
    WireType type;
    std::int16_t id;
    while (detail::readFieldBegin(p, type, id)) {
      bool taken = false;
      forEach(self(), [&](const BKTFieldInfo& info, auto& field) {
        using T = std::decay_t<decltype(field.value)>;
        if (taken || info.id != id || detail::Codec<T>::type != type) return;
        detail::Codec<T>::read(p, field.value);
        field.isSet = true;
        taken = true;
      });
      if (!taken) detail::skip(p, type);
      detail::readFieldEnd(p);
    }
    detail::readStructEnd(p);
  }

  void validate() const override {
    forEach(self(), [&](const BKTFieldInfo& info, const auto& field) {
      if (info.required && !field.isSet)
        throw BKTProtocolException(std::string("Required field '") + info.name + "' is not set.");
    });
  }

  std::string description() const override {
    std::string out = D::kStructName;
    out += "(";
    bool first = true;
    forEach(self(), [&](const BKTFieldInfo& info, const auto& field) {
      using T = std::decay_t<decltype(field.value)>;
      if (!first) out += ",";
      first = false;
      out += info.name;
      out += ":";
      out += detail::Codec<T>::text(field.value);
    });
    return out + ")";
  }

  foundation::Dictionary encodeWithCoder() const override {
    foundation::Dictionary out;
    forEach(self(), [&](const BKTFieldInfo& info, const auto& field) {
      using T = std::decay_t<decltype(field.value)>;
      if (!field.isSet) return;
      // An absent object is archived as nothing, as a keyed coder skips nil.
      if (!detail::Codec<T>::present(field.value)) return;
      out.emplace(info.name, detail::Codec<T>::code(field.value));
    });
    return out;
  }

  // A fresh instance without the defaults of init; each field found in `archive` is decoded and set.
  static std::shared_ptr<D> initWithCoder(const foundation::Dictionary& archive) {
    auto out = fresh();
    forEach(*out, [&](const BKTFieldInfo& info, auto& field) {
      using T = std::decay_t<decltype(field.value)>;
      auto it = archive.find(info.name);
      if (it == archive.end()) return;
      detail::Codec<T>::decode(it->second, field.value);
      field.isSet = true;
    });
    return out;
  }

  // The all-fields initialiser: every argument stored and every flag set, absent ones included,
  // starting from an instance without defaults.
  template <class... A> static std::shared_ptr<D> initWith(A&&... args) {
    static_assert(sizeof...(A) == D::kFields.size(), "one argument per field");
    auto out = fresh();
    assignAll(out->fieldRefs(), std::forward_as_tuple(std::forward<A>(args)...),
              std::make_index_sequence<sizeof...(A)>{});
    return out;
  }

  // A new instance with every field clear (no defaults).
  static std::shared_ptr<D> fresh() {
    auto out = std::make_shared<D>();
    forEach(*out, [](const BKTFieldInfo&, auto& field) {
      using T = std::decay_t<decltype(field.value)>;
      field = BKTField<T>{};
    });
    return out;
  }

private:
  const D& self() const { return static_cast<const D&>(*this); }
  D& self() { return static_cast<D&>(*this); }

  template <class Self, class F> static void forEach(Self& s, F&& f) {
    auto refs = s.fieldRefs();
    forEachImpl(refs, f, std::make_index_sequence<D::kFields.size()>{});
  }
  template <class Refs, class F, std::size_t... I>
  static void forEachImpl(Refs& refs, F& f, std::index_sequence<I...>) {
    (f(D::kFields[I], std::get<I>(refs)), ...);
  }
  template <class Refs, class Args, std::size_t... I>
  static void assignAll(Refs refs, Args args, std::index_sequence<I...>) {
    ((std::get<I>(refs).value = std::get<I>(args), std::get<I>(refs).isSet = true), ...);
  }
};

// Declares one field: getter `name()`, setter `setName(v)`, flag query `nameIsSet()` and
// `unsetName()` (which also drops an object value; a number keeps its value).
#define BKT_FIELD(Type, name, Name)                                   \
public:                                                               \
  const Type& name() const { return name##_.value; }                  \
  void set##Name(Type v) {                                            \
    name##_.value = std::move(v);                                     \
    name##_.isSet = true;                                             \
  }                                                                   \
  bool name##IsSet() const { return name##_.isSet; }                  \
  void unset##Name() {                                                \
    name##_.isSet = false;                                            \
    ::brimvale::analytics::detail::Codec<Type>::clear(name##_.value); \
  }                                                                   \
                                                                      \
private:                                                              \
  ::brimvale::analytics::BKTField<Type> name##_;

using BKTString = std::optional<std::string>;

}  // namespace brimvale::analytics
