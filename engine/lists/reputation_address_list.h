// ReputationAddressList: the white or black reputation addresses of a rule database, plain
// IPv4 addresses and prefixes, each kind in a sorted array that is searched in place.
//
// Stored form (little-endian): n (64-bit), m (64-bit), n addresses (32-bit, ascending), m
// prefixes {address (32-bit), length (8-bit)} in range order; 16 + 4n + 5m bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace lists {

struct ReputationAddress {
  uint32_t address;  // a.b.c.d as a·2^24 + b·2^16 + c·2^8 + d
  uint8_t length;    // 0 to 32
};

// "%d.%d.%d.%d/%d": four numbers give length 32, five the written length; what follows is
// not looked at. False for a refused text.
bool ParseReputationAddress(const char* text, ReputationAddress* out);

class ReputationAddressList {
 public:
  // Stored bytes, checked by Attach; valid while those bytes are.
  struct View {
    const unsigned char* exact = nullptr;
    uint64_t exact_count = 0;
    const unsigned char* prefixes = nullptr;
    uint64_t prefix_count = 0;
  };

  bool Add(const char* text);
  // Sorts and deduplicates; a prefix inside another stored prefix is dropped, so that the
  // stored prefixes are disjoint and range order is a total order. Returns the stored size.
  uint64_t Finish();
  // Throws std::invalid_argument "invalid data" (null buffer) or "invalid data size".
  void Serialize(void* buffer, uint64_t size) const;
  uint64_t StoredSize() const { return 16 + 4 * exact_.size() + 5 * prefixes_.size(); }

  static View Attach(const void* bytes, uint64_t size);
  static bool Contains(const View& view, const char* text);

  uint64_t exact_count() const { return exact_.size(); }
  uint64_t prefix_count() const { return prefixes_.size(); }

 private:
  std::vector<uint32_t> exact_;
  std::vector<ReputationAddress> prefixes_;
};

}  // namespace lists
