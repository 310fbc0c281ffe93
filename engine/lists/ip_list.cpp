#include "engine/lists/ip_list.h"

#include <climits>
#include <cstring>

#include "foundation/codec/byte_order.h"
#include "zaq/errors.h"

namespace lists {

namespace {

constexpr uint8_t kMaxBits = 32;

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool BitSet(const uint8_t address[4], uint32_t bit) {
  return (address[bit >> 3] & (0x80u >> (bit & 7))) != 0;
}

}  // namespace

bool ScanDecimal(const char** text, int* value) {
  const char* p = *text;
  while (IsCSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return false;
  *value = static_cast<int>(v);
  *text = p;
  return true;
}

bool ParseIPv4Prefix(const char* text, uint8_t address[4], uint8_t* length) {
  if (text == nullptr) return false;
  int bits = kMaxBits;
  if (const char* slash = std::strchr(text, '/'); slash != nullptr) {
    const char* p = slash + 1;
    if (!ScanDecimal(&p, &bits)) return false;
  }
  const char* p = text;
  int octets[4];
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && *p++ != '.') return false;
    if (!ScanDecimal(&p, &octets[i])) return false;
  }
  if (*p != '\0' && *p != '/') return false;
  for (int o : octets) {
    if (o < 0 || o > 255) return false;
  }
  if (bits < 1 || bits > kMaxBits) return false;
  for (int i = 0; i < 4; ++i) address[i] = static_cast<uint8_t>(octets[i]);
  *length = static_cast<uint8_t>(bits);
  return true;
}

bool ZAQIPListImpl::NodeInBounds(uint32_t offset) const {
  return offset >= static_cast<uint64_t>(header().payload_offset) + 4 &&
         InBounds(offset, kNodeSize);
}

ZAQIPListImpl::Node ZAQIPListImpl::ReadNode(uint32_t offset) const {
  const unsigned char* p = Data() + offset;
  Node n;
  n.bit = p[0];
  std::memcpy(n.address, p + 1, 4);
  n.prefix_length = p[5];
  n.child[0] = ReadU32(offset + 6);
  n.child[1] = ReadU32(offset + 10);
  n.parent = ReadU32(offset + 14);
  n.entry = p[18];
  return n;
}

void ZAQIPListImpl::WriteNode(uint32_t offset, const Node& n) {
  unsigned char* p = Data() + offset;
  p[0] = n.bit;
  std::memcpy(p + 1, n.address, 4);
  p[5] = n.prefix_length;
  WriteU32(offset + 6, n.child[0]);
  WriteU32(offset + 10, n.child[1]);
  WriteU32(offset + 14, n.parent);
  p[18] = n.entry;
}

void ZAQIPListImpl::SetChild(uint32_t parent, int side, uint32_t child) {
  WriteU32(parent + 6 + 4 * side, child);
}

void ZAQIPListImpl::SetParent(uint32_t node, uint32_t parent) { WriteU32(node + 14, parent); }

void ZAQIPListImpl::Replace(uint32_t node, uint32_t parent, uint32_t replacement) {
  if (parent == 0) {
    root_ = replacement;
    return;
  }
  const int side = ReadNode(parent).child[1] == node ? 1 : 0;
  SetChild(parent, side, replacement);
}

uint32_t ZAQIPListImpl::NewNode(const Node& node, uint32_t* offset) {
  if (uint32_t code = Reserve(kNodeSize, offset); code != 0) return code;
  WriteNode(*offset, node);
  return ZAQ_OK;
}

uint32_t ZAQIPListImpl::Add(const char* text) {
  if (frozen()) return ZAQ_ERROR_WRITE;
  if (text == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  uint8_t address[4];
  uint8_t length = 0;
  if (!ParseIPv4Prefix(text, address, &length)) return ZAQ_ERROR_INVALID_ARGUMENT;

  Node fresh{};
  fresh.bit = length;
  std::memcpy(fresh.address, address, 4);
  fresh.prefix_length = length;
  fresh.entry = 1;

  if (root_ == 0) {
    // The root slot, then the node: room for both first, so nothing is left half-made.
    if (!EnsureRoom(4 + kNodeSize)) return ZAQ_ERROR_NO_MEMORY;
    uint32_t slot = 0;
    if (uint32_t code = Reserve(4, &slot); code != 0) return code;
    uint32_t at = 0;
    if (uint32_t code = NewNode(fresh, &at); code != 0) return code;
    root_ = at;
    return ZAQ_OK;
  }

  // Down to the node the new prefix would sit under or beside.
  uint32_t offset = root_;
  if (!NodeInBounds(offset)) return ZAQ_ERROR_INTERNAL;
  Node node = ReadNode(offset);
  while (node.bit < length || node.entry == 0) {
    const int side = node.bit < kMaxBits && BitSet(address, node.bit) ? 1 : 0;
    const uint32_t next = node.child[side];
    if (next == 0) break;
    if (!NodeInBounds(next)) return ZAQ_ERROR_INTERNAL;
    Node child = ReadNode(next);
    if (child.bit <= node.bit || child.bit > kMaxBits) return ZAQ_ERROR_INTERNAL;
    offset = next;
    node = child;
  }

  const uint32_t check = node.bit < length ? node.bit : length;
  uint32_t differ = 0;
  while (differ < check && BitSet(address, differ) == BitSet(node.address, differ)) ++differ;

  while (node.parent != 0) {
    if (!NodeInBounds(node.parent)) return ZAQ_ERROR_INTERNAL;
    Node parent = ReadNode(node.parent);
    if (parent.bit < differ) break;
    if (parent.bit >= node.bit) return ZAQ_ERROR_INTERNAL;
    offset = node.parent;
    node = parent;
  }

  if (differ == length && node.bit == length) {
    if (node.entry != 0) return ZAQ_OK;
    node.entry = 1;
    node.bit = node.prefix_length = length;
    std::memcpy(node.address, address, 4);
    WriteNode(offset, node);
    return ZAQ_OK;
  }

  const bool glue = node.bit != differ && length != differ;
  if (!EnsureRoom(glue ? 2 * kNodeSize : kNodeSize)) return ZAQ_ERROR_NO_MEMORY;
  uint32_t added = 0;
  if (node.bit == differ) {
    fresh.parent = offset;
    if (uint32_t code = NewNode(fresh, &added); code != 0) return code;
    const int side = node.bit < kMaxBits && BitSet(address, node.bit) ? 1 : 0;
    SetChild(offset, side, added);
  } else if (length == differ) {
    const int side = length < kMaxBits && BitSet(node.address, length) ? 1 : 0;
    fresh.child[side] = offset;
    fresh.parent = node.parent;
    if (uint32_t code = NewNode(fresh, &added); code != 0) return code;
    Replace(offset, node.parent, added);
    SetParent(offset, added);
  } else {
    if (uint32_t code = NewNode(fresh, &added); code != 0) return code;
    Node joint{};
    joint.bit = static_cast<uint8_t>(differ);
    std::memcpy(joint.address, address, 4);
    joint.parent = node.parent;
    const bool right = differ < kMaxBits && BitSet(address, differ);
    joint.child[1] = right ? added : offset;
    joint.child[0] = right ? offset : added;
    uint32_t glued = 0;
    if (uint32_t code = NewNode(joint, &glued); code != 0) return code;
    SetParent(added, glued);
    Replace(offset, node.parent, glued);
    SetParent(offset, glued);
  }
  return ZAQ_OK;
}

uint32_t ZAQIPListImpl::Match(uint32_t address, uint8_t bit_length, uint8_t* found) const {
  if (found != nullptr) *found = 0;
  if (!HasBuffer() || root_ == 0) return ZAQ_OK;
  // The address as a number whose top bit is bit 0.
  const uint32_t key = zaq::ReadBE32(reinterpret_cast<const uint8_t*>(&address));
  const uint32_t limit = bit_length < kMaxBits ? bit_length : kMaxBits;
  const unsigned char* data = Data();
  // Nodes lie behind the root slot and end within the total size.
  const uint64_t lowest = header().payload_offset + 4ull;
  if (TotalSize() < kNodeSize) return ZAQ_ERROR_INTERNAL;
  const uint64_t highest = TotalSize() - kNodeSize;

  const unsigned char* stack[kMaxBits + 1];
  uint32_t count = 0;
  uint32_t offset = root_;
  int previous = -1;
  while (offset != 0) {
    if (offset < lowest || offset > highest) return ZAQ_ERROR_INTERNAL;
    const unsigned char* p = data + offset;
    const uint8_t bit = p[0];
    // Each step down must reach a larger bit: a damaged blob cannot make the walk loop.
    if (static_cast<int>(bit) <= previous || bit > kMaxBits) return ZAQ_ERROR_INTERNAL;
    previous = bit;
    // Without branches on the address bits, which the processor cannot foresee.
    stack[count] = p;
    count += p[18] != 0;
    if (bit >= limit) break;
    const uint32_t side = (key >> (31 - bit)) & 1;
    offset = zaq::ReadLE32(p + 6 + 4 * side);
  }
  while (count > 0) {
    const unsigned char* p = stack[--count];
    const uint32_t mask = p[0] == 0 ? 0 : ~uint32_t{0} << (kMaxBits - p[0]);
    if (((zaq::ReadBE32(p + 1) ^ key) & mask) == 0) {
      if (found != nullptr) *found = 1;
      break;
    }
  }
  return ZAQ_OK;
}

uint32_t ZAQIPListImpl::BeforeGetSolidData() {
  const uint64_t slot = header().payload_offset;
  if (!frozen() && HasBuffer() && slot + 4 < TotalSize()) WriteU32(slot, root_);
  return ZAQ_OK;
}

uint32_t ZAQIPListImpl::AfterSetSolidData() {
  root_ = 0;
  const uint64_t slot = header().payload_offset;
  if (header().block_count >= 2 && slot + 4 < TotalSize()) root_ = ReadU32(slot);
  return ZAQ_OK;
}

}  // namespace lists
