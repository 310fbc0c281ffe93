// The version-1 datagram: security, exchange and operation headers, payload and a keyed MD5
// signature; the checksum block and the version records that payloads carry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/kwy.h"

namespace kwy {

constexpr size_t kMaxDatagram = 512;
constexpr size_t kDatagramHeaderSize = 24;  // security 8, exchange 13, operation 3
constexpr size_t kSignatureSize = 16;
constexpr size_t kMaxPayload = kMaxDatagram - kDatagramHeaderSize - kSignatureSize;
constexpr size_t kKeySize = 32;

enum : uint8_t {
  kOpPing = 1,
  kOpQuery = 2,
  kOpReport = 3,
  kOpQueryPacked = 4,
  kOpNotify = 5,
  kReplyOffset = 127,
};

struct DatagramHeader {
  uint8_t sender_id[4];  // as the map stores it
  uint8_t weight = 0;
  uint32_t sequence = 0;
  uint32_t process_id = 0;
  uint32_t client_id = 0;
  uint8_t attempt = 0;
  uint8_t operation = 0;
};

struct ParsedDatagram {
  DatagramHeader header;
  const uint8_t* payload = nullptr;
  size_t payload_size = 0;
};

// The signing key: the password field when it holds a password, else null (the datagram's
// own security header and 24 zero bytes key it).
inline const uint8_t* PasswordKey(const char (&password)[32]) {
  return password[0] != '\0' ? reinterpret_cast<const uint8_t*>(password) : nullptr;
}

// Writes the signed datagram; its length, or 0 when it would pass 512 bytes.
size_t BuildDatagram(const DatagramHeader& header, const uint8_t* payload, size_t payload_size,
                     const uint8_t* key, uint8_t* out);
// Splits a datagram and checks its length field and signature; false when it is broken.
bool ParseDatagram(const uint8_t* data, size_t size, const uint8_t* key, ParsedDatagram* out);

// The payload of queries and reports: [value,] types, zero padding to a multiple of 4 from
// the payload's start, hashes. Its length, or 0 when it passes capacity.
size_t BuildChecksumBlock(const KwyChecksum* records, int32_t count, bool with_value,
                          uint16_t value, uint8_t* out, size_t capacity);

}  // namespace kwy
