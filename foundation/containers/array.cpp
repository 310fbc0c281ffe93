/*
 * Reports the array template's failures from ordinary functions, each passing a fixed line number
 * to the error macros.
 */
#include "foundation/containers/array.h"

ZAQ_SOURCE_VERSION("lib/jusk/array.h", 3);

namespace jusk::detail {

void ReportInsertFailure() { ZAQ_ERROR_INDICATION_LINE(389); }

void ReportAppendFailure() { ZAQ_ERROR_INDICATION_LINE(265); }

void ReportIndexOutOfRange() {
  ZAQ_FALSE_CONDITION_INDICATION_LINE(832, "nindex < ncount && nindex >= 0");
}

}  // namespace jusk::detail
