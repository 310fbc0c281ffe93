// ZAQDNSBLListImpl: the host's own DNS block-list (or URL block-list) zones with their weights,
// one record per zone in the order of addition.
#pragma once

#include <cstdint>

#include "engine/lists/list_data.h"

namespace lists {

// The caller's cursor over a list; the pointers stay valid while the list lives and is not
// extended.
struct ZAQDNSBLListIteration {
  uint32_t weight = 0;
  const char* zone = nullptr;
  const unsigned char* position = nullptr;
  uint64_t count = 0;
};

class ZAQDNSBLListImpl : public ZAQListData {
 public:
  explicit ZAQDNSBLListImpl(const ZAQAllocator* allocator) : ZAQListData(allocator) {}

  uint32_t GetListType() const override { return kDNSBLListType; }

  // 1 null zone or weight 0 (an empty zone is logged), 5 frozen, 3 no memory; 0 when stored
  // or when the zone is there already (its first weight stays).
  uint32_t Add(const char* zone, uint32_t weight);
  // Slot 5: starts at the first record and reads it as GetNext does.
  virtual uint32_t GetFirst(ZAQDNSBLListIteration* it, uint8_t* found) const;
  // Slot 6: 2 when the list holds no zone or a record runs past the total size, 1 for an
  // empty zone or a cursor past the end; 0 with `found` clear once every zone was returned.
  virtual uint32_t GetNext(ZAQDNSBLListIteration* it, uint8_t* found) const;

  uint64_t ZoneCount() const { return PayloadEmpty() ? 0 : header().block_count - 1ull; }
};

}  // namespace lists
