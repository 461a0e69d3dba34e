/*
 * Carries out the Thrift calls for the model's templates, so that the header needs just a forward
 * declaration of TProtocol. Codec and BKTStruct call these functions in begin and end pairs, and
 * the protocol object passed in holds all the stream state. Exceptions from the protocol pass
 * through to the caller. The last three functions build text for description().
 */
#include "analytics/model/BKTBase.h"

#include <thrift/protocol/TProtocol.h>

#include <cstdio>

namespace brimvale::analytics::detail {

using apache::thrift::protocol::TType;

namespace {
// The cast works because WireType's numbers equal Thrift's own type codes.
TType tt(WireType t) { return static_cast<TType>(t); }
}  // namespace

void writeFieldBegin(TProtocol& p, const char* name, WireType type, std::int16_t id) {
  p.writeFieldBegin(name, tt(type), id);
}
void writeFieldEnd(TProtocol& p) { p.writeFieldEnd(); }
void writeStructBegin(TProtocol& p, const char* name) { p.writeStructBegin(name); }
void writeStructEnd(TProtocol& p) {
  // Without the stop byte the reader's field loop would run on into whatever follows the struct.
  p.writeFieldStop();
  p.writeStructEnd();
}
void readStructBegin(TProtocol& p) {
  std::string name;
  p.readStructBegin(name);
}
bool readFieldBegin(TProtocol& p, WireType& type, std::int16_t& id) {
  std::string name;
  TType t;
  p.readFieldBegin(name, t, id);
  // A code that WireType doesn't list, such as 6 for i16, keeps its number through the cast, so
  // skip() can still step over it.
  type = static_cast<WireType>(t);
  return t != apache::thrift::protocol::T_STOP;
}
void readFieldEnd(TProtocol& p) { p.readFieldEnd(); }
void readStructEnd(TProtocol& p) { p.readStructEnd(); }
void skip(TProtocol& p, WireType type) { p.skip(tt(type)); }

void writeI32(TProtocol& p, std::int32_t v) { p.writeI32(v); }
void writeI64(TProtocol& p, std::int64_t v) { p.writeI64(v); }
void writeDouble(TProtocol& p, double v) { p.writeDouble(v); }
void writeBool(TProtocol& p, bool v) { p.writeBool(v); }
void writeString(TProtocol& p, const std::string& v) { p.writeString(v); }
void writeBinary(TProtocol& p, const Bytes& v) {
  p.writeBinary(std::string(reinterpret_cast<const char*>(v.data()), v.size()));
}
void writeListBegin(TProtocol& p, WireType element, std::uint32_t size) {
  p.writeListBegin(tt(element), size);
}
void writeListEnd(TProtocol& p) { p.writeListEnd(); }
void writeMapBegin(TProtocol& p, WireType key, WireType value, std::uint32_t size) {
  p.writeMapBegin(tt(key), tt(value), size);
}
void writeMapEnd(TProtocol& p) { p.writeMapEnd(); }

std::int32_t readI32(TProtocol& p) {
  std::int32_t v = 0;
  p.readI32(v);
  return v;
}
std::int64_t readI64(TProtocol& p) {
  std::int64_t v = 0;
  p.readI64(v);
  return v;
}
double readDouble(TProtocol& p) {
  double v = 0;
  p.readDouble(v);
  return v;
}
bool readBool(TProtocol& p) {
  bool v = false;
  p.readBool(v);
  return v;
}
std::string readString(TProtocol& p) {
  std::string v;
  p.readString(v);
  return v;
}
Bytes readBinary(TProtocol& p) {
  std::string v;
  p.readBinary(v);
  return Bytes(v.begin(), v.end());
}
std::uint32_t readListBegin(TProtocol& p) {
  TType element;
  std::uint32_t size = 0;
  // The element type is dropped; the caller reads items as the type its field declares.
  p.readListBegin(element, size);
  return size;
}
void readListEnd(TProtocol& p) { p.readListEnd(); }
std::uint32_t readMapBegin(TProtocol& p) {
  TType key, value;
  std::uint32_t size = 0;
  p.readMapBegin(key, value, size);
  return size;
}
void readMapEnd(TProtocol& p) { p.readMapEnd(); }

std::string formatDouble(double v) {
  // The longest "%f" text of a finite double has 317 characters: a sign, 309 digits, the point and
  // 6 decimals.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

std::string quoted(const std::optional<std::string>& s) {
  return "\"" + (s ? *s : std::string("(null)")) + "\"";
}

std::string hexText(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out = "<";
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Groups of four bytes: 01 02 03 04 05 gives "<01020304 05>".
    if (i && i % 4 == 0) out += ' ';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out + ">";
}

}  // namespace brimvale::analytics::detail
