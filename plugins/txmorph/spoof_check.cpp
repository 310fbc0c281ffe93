/*
 * Runs ICU's spoof checks on a job the caller owns. The job is initialised first, may then be
 * checked repeatedly with the same checker, and is freed last; status and result come back in its
 * fields.
 */
#include "plugins/txmorph/spoof_check.h"

#include <cstring>

#include <unicode/uspoof.h>

namespace txmorph {

// The header spells these values out as numbers; the asserts tie them to ICU's.
static_assert(kSpoofDefaultChecks == USPOOF_ALL_CHECKS);
static_assert(kSpoofDefaultRestriction == USPOOF_HIGHLY_RESTRICTIVE);

// Overwrites the checker pointer without closing it, so use SpoofCheckFree on a job already
// checked.
void SpoofCheckInit(zaq_spoof_check_job_t* job) {
  if (job == nullptr) return;
  std::memset(job, 0, sizeof(*job));
  job->checks = kSpoofDefaultChecks;
  job->restriction_level = kSpoofDefaultRestriction;
}

void SpoofCheckFree(zaq_spoof_check_job_t* job) {
  if (job == nullptr) return;
  if (job->checker != nullptr) uspoof_close(job->checker);
  std::memset(job, 0, sizeof(*job));
}

void SpoofCheck(zaq_spoof_check_job_t* job) {
  if (job == nullptr) return;
  UErrorCode status = U_ZERO_ERROR;
  // Opened on the first check and kept for later ones.
  if (job->checker == nullptr) {
    USpoofChecker* checker = uspoof_open(&status);
    if (U_FAILURE(status)) {
      job->status = status;
      if (checker != nullptr) uspoof_close(checker);
      return;
    }
    job->checker = checker;
  }
  uspoof_setRestrictionLevel(job->checker, static_cast<URestrictionLevel>(job->restriction_level));
  uspoof_setChecks(job->checker, job->checks, &status);
  if (U_FAILURE(status)) {
    job->status = status;
    return;
  }
  // ICU would take the length of a null text with -1: refuse it as ICU refuses bad lengths.
  if (job->text == nullptr && job->text_len != 0) {
    job->status = U_ILLEGAL_ARGUMENT_ERROR;
    job->result = 0;
    return;
  }
  job->result = uspoof_checkUTF8(job->checker, job->text, job->text_len, nullptr, &status);
  job->status = status;
}

}  // namespace txmorph
