// The session's spoof checker over the code-page plug-in's spoof-check operations.
#pragma once

#include <cstdint>
#include <memory>

#include "zaq/interface.h"
#include "zaq/txmorph.h"
#include "zaq/txmorph_text.h"

namespace uspoofing {

// One set of spoof-check bits.
struct Checks {
  int32_t value = 0;
};

constexpr int32_t kAllChecks = 0xFFFF;
constexpr int32_t kHighlyRestrictive = 0x30000000;

class Checker : public INonCopyable {
 public:
  // Throws ZAQErrorException 1 for a null interface and 3 when the job cannot be allocated.
  explicit Checker(txmorph_interface* txmorph);
  ~Checker() override;

  // The check bits that failed for text (length bytes, -1: NUL-terminated); 0 when the
  // plug-in reports an error.
  Checks Check(const char* text, int32_t length);

  Checks& GetChecks() { return m_checks; }
  int32_t GetRestrictionLevel() const { return m_restriction_level; }
  void SetRestrictionLevel(int32_t level) { m_restriction_level = level; }

 private:
  txmorph_interface* m_txmorph;
  std::shared_ptr<zaq_spoof_check_job_t> m_job;
  Checks m_checks;
  int32_t m_restriction_level;
};

}  // namespace uspoofing
