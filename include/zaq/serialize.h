// The serialised form of the engine's stored objects (the local message store's records and
// keys, the IP analyzer's counts). Stored bytes are outside input, so the reader is told how
// many there are.
#pragma once

#include <cstdint>

namespace zaq_engine {

class ISerialize {
 public:
  virtual ~ISerialize() = default;
  // Writes SerializedSize() bytes into the buffer; the count written.
  virtual int64_t Serialize(void* buffer) = 0;
  // Reads one object from the first bytes of the buffer; the count read. Bytes that do not
  // hold a whole object throw ZAQErrorException 2, exhausted memory 3.
  virtual int64_t Deserialize(const void* buffer, uint64_t length) = 0;
  virtual int64_t SerializedSize() = 0;
  virtual bool IsValid() = 0;
};

}  // namespace zaq_engine
