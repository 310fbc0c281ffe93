// The spoof check operations over ICU's spoof checker (UTS #39), on a job the caller owns.
#pragma once

#include "zaq/txmorph_text.h"

namespace txmorph {

constexpr int kSpoofDefaultChecks = 0xFFFF;                  // USPOOF_ALL_CHECKS
constexpr int kSpoofDefaultRestriction = 0x30000000;         // USPOOF_HIGHLY_RESTRICTIVE

void SpoofCheckInit(zaq_spoof_check_job_t* job);
void SpoofCheckFree(zaq_spoof_check_job_t* job);
void SpoofCheck(zaq_spoof_check_job_t* job);

}  // namespace txmorph
