#include "analytics/model/BKTSerialization.h"

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <limits>

#include "analytics/log/BKLog.h"

namespace brimvale::analytics {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

std::string serialize(const BKTBase& value) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(buffer, 0, 0, /*strict_read=*/false, /*strict_write=*/true);
  value.write(protocol);
  return buffer->getBufferAsString();
}

void deserialize(std::string_view bytes, BKTBase& value) {
  // No string or container in the input can be longer than the input itself: limiting both to
  // its size stops a forged length from making the protocol allocate gigabytes.
  const auto limit = static_cast<std::int32_t>(
      std::min<std::size_t>(bytes.size(), std::numeric_limits<std::int32_t>::max()));
  auto buffer = std::make_shared<TMemoryBuffer>(
      reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data())),
      static_cast<std::uint32_t>(bytes.size()), TMemoryBuffer::OBSERVE);
  TBinaryProtocol protocol(buffer, limit, limit, /*strict_read=*/false, /*strict_write=*/true);
  value.read(protocol);
}

bool readFromBytes(std::string_view bytes, BKTBase& value) {
  try {
    deserialize(bytes, value);
    return true;
  } catch (const BKTProtocolException& e) {
    bklog::exceptionOccurred(e.what());
  } catch (const std::exception& e) {
    bklog::exceptionOccurred(e.what());
  }
  return false;
}

}  // namespace brimvale::analytics
