#include "engine/content/spoof_checker.h"

#include "foundation/core/errors.h"
#include "foundation/core/memory.h"

namespace uspoofing {

Checker::Checker(txmorph_interface* txmorph)
    : m_txmorph(txmorph), m_checks{kAllChecks}, m_restriction_level(kHighlyRestrictive) {
  if (txmorph == nullptr) throw ZAQErrorException(ZAQ_ERROR_INVALID_ARGUMENT);
  const ZAQAllocator* allocator = txmorph->GetAllocator();
  auto* job = static_cast<zaq_spoof_check_job_t*>(ZAQCalloc(allocator, sizeof(zaq_spoof_check_job_t)));
  if (job == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  try {
    m_job.reset(job, [txmorph, allocator](zaq_spoof_check_job_t* held) {
      txmorph->spoof_check_free(held);
      ZAQFree(allocator, held);
    });
  } catch (...) {
    // shared_ptr frees through its deleter even when its own block cannot be made.
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  txmorph->spoof_check_init(job);
}

Checker::~Checker() = default;

Checks Checker::Check(const char* text, int32_t length) {
  zaq_spoof_check_job_t* job = m_job.get();
  job->checks = m_checks.value;
  job->restriction_level = m_restriction_level;
  job->text = text != nullptr ? text : "";
  job->text_len = text != nullptr ? length : 0;
  m_txmorph->spoof_check(job);
  // ICU's warnings are negative and still carry a result; only a failure gives none.
  Checks result;
  result.value = job->status > 0 ? 0 : job->result;
  return result;
}

}  // namespace uspoofing
