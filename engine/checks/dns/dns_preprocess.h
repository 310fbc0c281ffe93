// The session's DNS preprocessing: the rules' PreprocessDNS switches on the envelope questions
// and registers zone groups into the session's source checker, which each message clones.
#pragma once

#include <cstdint>

#include "engine/checks/dns/dns_checker.h"
#include "zaq/allocator.h"

// Zones the rules may register in one session, over all groups: each message asks every one
// for each of its addresses and domains.
constexpr uint64_t kDnsPreprocessMaxZones = 1024;

class DNSPreprocessContext {
 public:
  explicit DNSPreprocessContext(const ZAQAllocator* allocator);
  virtual ~DNSPreprocessContext();
  DNSPreprocessContext(const DNSPreprocessContext&) = delete;
  DNSPreprocessContext& operator=(const DNSPreprocessContext&) = delete;

  void DNSChecker_AddIPFrom();
  void DNSChecker_AddHELO();
  void DNSChecker_AddMailFrom();
  void DNSChecker_AddSPF() {}
  // 0, 1 (no zone text, or one longer than kDnsCheckerMaxZoneName) or 3 (no memory, or
  // kDnsPreprocessMaxZones reached).
  int DNSChecker_AddRBL(const char* zone, uint32_t weight);
  // The group's zone index, 0 when nothing is committed, -1 when the group is not added.
  int DNSChecker_EndOfRBLs(int type);

  const dns_checker* checker() const { return checker_; }
  // What each message's DNS check context clones.
  dns_checker* source_checker() const { return checker_; }
  const ZAQAllocator* allocator() const { return allocator_; }
  uint64_t pending_count() const { return pending_count_; }
  uint64_t pending_capacity() const { return pending_capacity_; }

 private:
  void DropPending();

  dns_checker* checker_ = nullptr;
  // Each pending zone keeps a copy of the rules' text until the commit copies it into the pool.
  dns_zone_entry* pending_ = nullptr;
  uint64_t pending_count_ = 0;
  uint64_t pending_capacity_ = 0;
  uint64_t zone_count_ = 0;  // committed and pending
  const ZAQAllocator* allocator_;
};
