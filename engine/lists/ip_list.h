// ZAQIPListImpl: IPv4 addresses and prefixes in a PATRICIA tree (binary radix tree with glue
// nodes, depth 32) whose 19-byte nodes live in the solid buffer, so a loaded list is searched
// in place.
#pragma once

#include <cstdint>

#include "engine/lists/list_data.h"

namespace lists {

// What the "%d" conversion of the C library accepts (leading white space, a sign, digits),
// with a value outside int refused instead of wrapped. Moves `text` behind the number.
bool ScanDecimal(const char** text, int* value);

// "a.b.c.d" or "a.b.c.d/n": false for a refused text. Bits beyond the length stay as written.
bool ParseIPv4Prefix(const char* text, uint8_t address[4], uint8_t* length);

class ZAQIPListImpl : public ZAQListData {
 public:
  static constexpr uint32_t kNodeSize = 19;

  explicit ZAQIPListImpl(const ZAQAllocator* allocator) : ZAQListData(allocator) {}

  uint32_t GetListType() const override { return kIPListType; }
  uint32_t BeforeGetSolidData() override;
  uint32_t AfterSetSolidData() override;

  // 0 also when the prefix is present already; 1 refused text, 3 no memory, 5 frozen, 16 an
  // offset of the tree out of bounds.
  uint32_t Add(const char* text);
  // `address` holds the four octets in written order (its bytes in memory). 16 for a damaged
  // tree (an offset out of bounds, or a step down that does not reach a larger bit).
  uint32_t Match(uint32_t address, uint8_t bit_length, uint8_t* found) const;

  uint32_t root() const { return root_; }

 private:
  struct Node {
    uint8_t bit;
    uint8_t address[4];
    uint8_t prefix_length;
    uint32_t child[2];
    uint32_t parent;
    uint8_t entry;
  };
  bool NodeInBounds(uint32_t offset) const;
  Node ReadNode(uint32_t offset) const;
  void WriteNode(uint32_t offset, const Node& node);
  void SetChild(uint32_t parent, int side, uint32_t child);
  void SetParent(uint32_t node, uint32_t parent);
  // Puts `replacement` where `node` hangs under its parent (or at the root).
  void Replace(uint32_t node, uint32_t parent, uint32_t replacement);
  uint32_t NewNode(const Node& node, uint32_t* offset);

  uint32_t root_ = 0;
};

}  // namespace lists
