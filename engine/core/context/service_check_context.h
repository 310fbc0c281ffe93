// The rules the rule program reports as executed, in call order, and the cloud hash-lookup
// checksums prepared for the message; one inside every message check context.
#pragma once

#include <cstdint>

#include "zaq/allocator.h"

struct ExecutedRule {
  char* rule_id;  // own copy
  int32_t weight;
};

#pragma pack(push, 1)
struct KwyChecksumRecord {
  uint8_t type;
  uint8_t checksum[16];
};
#pragma pack(pop)
static_assert(sizeof(KwyChecksumRecord) == 17);

class ServiceCheckContext {
 public:
  static constexpr uint32_t kInitialCapacity = 10;
  static constexpr uint32_t kGrowthStep = 5;
  static constexpr uint32_t kMaxChecksums = 32;

  // Room for 10 rules; without memory the list starts empty and grows on the first add.
  explicit ServiceCheckContext(const ZAQAllocator* allocator);
  ServiceCheckContext(const ServiceCheckContext&) = delete;
  ServiceCheckContext& operator=(const ServiceCheckContext&) = delete;
  ~ServiceCheckContext() { clear(); }

  // 0; 1 for a null id; 3 without memory, the list as it was.
  uint32_t AddExecutedRule(const char* rule_id, int weight);
  void clear();

  const ExecutedRule* rules() const { return m_rules; }
  uint32_t count() const { return m_count; }
  uint32_t capacity() const { return m_capacity; }

  KwyChecksumRecord* checksums() { return m_checksums; }
  const KwyChecksumRecord* checksums() const { return m_checksums; }
  uint32_t checksum_count() const { return m_checksum_count; }
  void set_checksum_count(uint32_t count) {
    m_checksum_count = count <= kMaxChecksums ? count : kMaxChecksums;
  }
  const ZAQAllocator* allocator() const { return m_allocator; }

 private:
  ExecutedRule* m_rules = nullptr;
  uint32_t m_count = 0;
  uint32_t m_capacity = 0;
  KwyChecksumRecord m_checksums[kMaxChecksums] = {};
  uint32_t m_checksum_count = 0;
  const ZAQAllocator* m_allocator;
};
