#include "engine/checks/dns/dns_preprocess.h"

#include <cstring>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"

DNSPreprocessContext::DNSPreprocessContext(const ZAQAllocator* allocator)
    : allocator_(ZAQResolveAllocator(allocator)) {
  int error = 0;
  checker_ = dns_checker_create(allocator_, &error);
  if (checker_ == nullptr) ZAQLogError(u"DNSPreprocessContext: can't create dns_checker (%i)", 3);
}

DNSPreprocessContext::~DNSPreprocessContext() {
  DropPending();
  if (pending_ != nullptr) ZAQFree(allocator_, pending_);
  dns_checker_destroy(checker_);
}

void DNSPreprocessContext::DropPending() {
  for (uint64_t i = 0; i < pending_count_; ++i) {
    if (pending_[i].zone != nullptr) ZAQFree(allocator_, const_cast<char*>(pending_[i].zone));
    pending_[i] = dns_zone_entry{};
  }
  zone_count_ -= pending_count_;
  pending_count_ = 0;
}

void DNSPreprocessContext::DNSChecker_AddIPFrom() {
  if (checker_ != nullptr) checker_->flags |= DNS_CHECKER_CLIENT_IP;
}

void DNSPreprocessContext::DNSChecker_AddHELO() {
  if (checker_ != nullptr) checker_->flags |= DNS_CHECKER_HELO;
}

void DNSPreprocessContext::DNSChecker_AddMailFrom() {
  if (checker_ != nullptr) checker_->flags |= DNS_CHECKER_MAIL_FROM;
}

int DNSPreprocessContext::DNSChecker_AddRBL(const char* zone, uint32_t weight) {
  if (zone == nullptr) {
    ZAQLogError(u"DNSPreprocessContext::DNSChecker_AddRBL: invalid parameters NULL, %u", weight);
    return 1;
  }
  // No query name holds a longer zone; the rules' text is not copied whole.
  if (strnlen(zone, kDnsCheckerMaxZoneName + 1) > kDnsCheckerMaxZoneName) {
    ZAQLogError(u"DNSPreprocessContext::DNSChecker_AddRBL: zone longer than %u bytes refused",
                static_cast<uint32_t>(kDnsCheckerMaxZoneName));
    return 1;
  }
  if (zone_count_ >= kDnsPreprocessMaxZones) {
    ZAQLogError(u"DNSPreprocessContext::DNSChecker_AddRBL: more than %u zones refused",
                static_cast<uint32_t>(kDnsPreprocessMaxZones));
    return 3;
  }
  if (pending_count_ == pending_capacity_) {
    const uint64_t capacity = pending_capacity_ + 10;
    auto* grown = static_cast<dns_zone_entry*>(ZAQRealloc(allocator_, pending_, sizeof(dns_zone_entry) * capacity));
    if (grown == nullptr) return 3;
    std::memset(grown + pending_capacity_, 0, sizeof(dns_zone_entry) * 10);
    pending_ = grown;
    pending_capacity_ = capacity;
  }
  char* copy = ZAQStrdup(allocator_, zone);
  if (copy == nullptr) return 3;
  pending_[pending_count_++] = dns_zone_entry{0, static_cast<int32_t>(weight), copy};
  ++zone_count_;
  return 0;
}

int DNSPreprocessContext::DNSChecker_EndOfRBLs(int type) {
  if (pending_ == nullptr || pending_count_ == 0 || type == 0 || checker_ == nullptr) return 0;
  uint32_t list = 0;
  switch (type) {
    case 1: list = 0; break;
    case 2: list = 1; break;
    case 3: list = 2; break;
    default:
      DropPending();
      return 0;
  }
  int error = 0;
  checker_->flags |= kDnsCheckerListFlags[list];
  const bool added = dns_checker_add_rbl_group(checker_, pending_, pending_count_, list, true, &error) != nullptr;
  const uint64_t committed = added ? pending_count_ : 0;
  DropPending();
  zone_count_ += committed;
  if (!added) return -1;
  return static_cast<int>(checker_->zone_index_counters[list]++);
}
