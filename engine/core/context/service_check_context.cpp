/*
 * Keeps a growable array of executed rules in memory taken from one allocator, each entry owning
 * its own copy of the id. Adding makes room first and copies the id second, and clear gives back
 * the ids before the array that points to them.
 */
#include "engine/core/context/service_check_context.h"

#include <cstring>

#include "foundation/core/memory.h"

ServiceCheckContext::ServiceCheckContext(const ZAQAllocator* allocator)
    : m_allocator(ZAQResolveAllocator(allocator)) {
  m_rules = static_cast<ExecutedRule*>(ZAQCalloc(m_allocator, kInitialCapacity * sizeof(ExecutedRule)));
  if (m_rules != nullptr) m_capacity = kInitialCapacity;
}

uint32_t ServiceCheckContext::AddExecutedRule(const char* rule_id, int weight) {
  if (rule_id == nullptr) return 1;
  // Also true after clear or a failed first allocation, when both are 0 and the array grows from
  // null to 5 entries.
  if (m_count == m_capacity) {
    const uint32_t capacity = m_capacity + kGrowthStep;
    auto* grown = static_cast<ExecutedRule*>(
        ZAQRealloc(m_allocator, m_rules, static_cast<size_t>(capacity) * sizeof(ExecutedRule)));
    // A failed growth keeps the list it had.
    if (grown == nullptr) return 3;
    std::memset(grown + m_capacity, 0, kGrowthStep * sizeof(ExecutedRule));
    m_rules = grown;
    m_capacity = capacity;
  }
  char* copy = ZAQStrdup(m_allocator, rule_id);
  // A rule whose id cannot be kept is not listed as if it were.
  if (copy == nullptr) return 3;
  // Both fields are filled before the count rises, so clear frees only finished entries.
  m_rules[m_count].rule_id = copy;
  m_rules[m_count].weight = weight;
  ++m_count;
  return 0;
}

void ServiceCheckContext::clear() {
  if (m_rules != nullptr && m_capacity != 0) {
    for (uint32_t i = 0; i < m_count; ++i) ZAQFree(m_allocator, m_rules[i].rule_id);
    ZAQFree(m_allocator, m_rules);
    m_rules = nullptr;
    m_capacity = 0;
  }
  m_count = 0;
}
