#include "engine/lists/dnsbl_list.h"

#include <cstring>

#include "foundation/core/log.h"
#include "zaq/errors.h"

namespace lists {

uint32_t ZAQDNSBLListImpl::Add(const char* zone, uint32_t weight) {
  if (zone == nullptr || weight == 0) return ZAQ_ERROR_INVALID_ARGUMENT;
  if (*zone == '\0') {
    ZAQLogError(u"DNSBLList Add method is ignoring empty zone");
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  if (frozen()) return ZAQ_ERROR_WRITE;
  ZAQDNSBLListIteration it;
  uint8_t found = 0;
  for (uint32_t code = GetFirst(&it, &found); code == 0 && found != 0;
       code = GetNext(&it, &found)) {
    if (std::strcmp(it.zone, zone) == 0) return ZAQ_OK;
  }
  const uint64_t length = std::strlen(zone);
  uint32_t at = 0;
  if (uint32_t code = Reserve(length + 9, &at); code != 0) return code;
  WriteU32(at, weight);
  WriteU32(at + 4, static_cast<uint32_t>(length));
  std::memcpy(Data() + at + 8, zone, length);
  return ZAQ_OK;
}

uint32_t ZAQDNSBLListImpl::GetFirst(ZAQDNSBLListIteration* it, uint8_t* found) const {
  if (it == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  it->position = HasBuffer() ? Data() + header().payload_offset : nullptr;
  it->count = 0;
  return GetNext(it, found);
}

uint32_t ZAQDNSBLListImpl::GetNext(ZAQDNSBLListIteration* it, uint8_t* found) const {
  if (it == nullptr || found == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  if (!HasBuffer() || header().payload_offset >= TotalSize()) return ZAQ_ERROR_INVALID_DATA;
  *found = 0;
  const uint64_t zones = ZoneCount();
  if (it->count == zones) return ZAQ_OK;
  if (it->count > zones) return ZAQ_ERROR_INVALID_ARGUMENT;
  // The cursor is the caller's: it must point into this list's payload.
  const unsigned char* base = Data();
  const auto where = reinterpret_cast<uintptr_t>(it->position);
  const auto start = reinterpret_cast<uintptr_t>(base);
  if (where < start + header().payload_offset || where > start + TotalSize()) {
    return ZAQ_ERROR_INVALID_DATA;
  }
  const uint64_t at = where - start;
  if (!InBounds(at, 8)) return ZAQ_ERROR_INVALID_DATA;
  const uint32_t weight = ReadU32(at);
  const uint64_t length = ReadU32(at + 4);
  // The text and its zero byte: the zone is handed out as a C string.
  if (!InBounds(at + 8, length + 1) || base[at + 8 + length] != 0) return ZAQ_ERROR_INVALID_DATA;
  if (length == 0) {
    ZAQLogError(u"DNSBLList GetNext method met empty zone");
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  it->weight = weight;
  it->zone = reinterpret_cast<const char*>(base + at + 8);
  it->position = base + at + 8 + length + 1;
  ++it->count;
  *found = 1;
  return ZAQ_OK;
}

}  // namespace lists
