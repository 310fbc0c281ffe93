#include "plugins/kwy/kwy_datagram.h"

#include <cstring>

#include "foundation/codec/byte_order.h"
#include "foundation/codec/md5.h"

namespace kwy {
namespace {

void Sign(const uint8_t* data, size_t size, const uint8_t* key, uint8_t digest[16]) {
  uint8_t own[kKeySize] = {};
  if (key == nullptr) {
    std::memcpy(own, data, 8);
    key = own;
  }
  MD5_CTX md5;
  MD5Init(&md5);
  MD5Update(&md5, key, kKeySize);
  MD5Update(&md5, data, static_cast<uint32_t>(size));
  MD5Final(digest, &md5);
}

}  // namespace

size_t BuildDatagram(const DatagramHeader& header, const uint8_t* payload, size_t payload_size,
                     const uint8_t* key, uint8_t* out) {
  if (payload_size > kMaxPayload) return 0;
  const size_t total = kDatagramHeaderSize + payload_size + kSignatureSize;
  std::memcpy(out, header.sender_id, 4);
  zaq::WriteBE16(out + 4, static_cast<uint16_t>(total));
  out[6] = header.weight;
  out[7] = 0;
  zaq::WriteLE32(out + 8, header.sequence);
  zaq::WriteLE32(out + 12, header.process_id);
  zaq::WriteLE32(out + 16, header.client_id);
  out[20] = header.attempt;
  out[21] = header.operation;
  out[22] = 0;
  out[23] = 0;
  if (payload_size != 0) std::memcpy(out + kDatagramHeaderSize, payload, payload_size);
  Sign(out, total - kSignatureSize, key, out + total - kSignatureSize);
  return total;
}

bool ParseDatagram(const uint8_t* data, size_t size, const uint8_t* key, ParsedDatagram* out) {
  if (size < kDatagramHeaderSize + kSignatureSize || size > kMaxDatagram) return false;
  if (zaq::ReadBE16(data + 4) != size) return false;
  uint8_t digest[16];
  Sign(data, size - kSignatureSize, key, digest);
  if (std::memcmp(digest, data + size - kSignatureSize, kSignatureSize) != 0) return false;
  DatagramHeader& h = out->header;
  std::memcpy(h.sender_id, data, 4);
  h.weight = data[6];
  h.sequence = zaq::ReadLE32(data + 8);
  h.process_id = zaq::ReadLE32(data + 12);
  h.client_id = zaq::ReadLE32(data + 16);
  h.attempt = data[20];
  h.operation = data[21];
  out->payload = data + kDatagramHeaderSize;
  out->payload_size = size - kDatagramHeaderSize - kSignatureSize;
  return true;
}

size_t BuildChecksumBlock(const KwyChecksum* records, int32_t count, bool with_value,
                          uint16_t value, uint8_t* out, size_t capacity) {
  if (count < 0) return 0;
  const size_t n = static_cast<size_t>(count);
  size_t at = 0;
  const size_t lead = with_value ? 2 : 0;
  const size_t hashes_at = (lead + n + 3) & ~size_t{3};
  const size_t total = hashes_at + 16 * n;
  if (total > capacity) return 0;
  if (with_value) {
    zaq::WriteBE16(out, value);
    at = 2;
  }
  for (size_t i = 0; i < n; ++i) out[at++] = records[i].type;
  while (at < hashes_at) out[at++] = 0;
  for (size_t i = 0; i < n; ++i, at += 16) std::memcpy(out + at, records[i].hash, 16);
  return total;
}

}  // namespace kwy
