/*
 * Reports the collection template's broken conditions, each function passing a fixed line number
 * and the condition's text to the macro.
 */
#include "foundation/containers/collection.h"

ZAQ_SOURCE_VERSION("lib/jusk/collection.h", 2);

namespace jusk::detail {

void ReportNegativeCount() { ZAQ_FALSE_CONDITION_INDICATION_LINE(209, "ncount >= 0"); }

void ReportEmptySlot() { ZAQ_FALSE_CONDITION_INDICATION_LINE(216, "pitems[ncount]"); }

void ReportCountNotZero() { ZAQ_FALSE_CONDITION_INDICATION_LINE(230, "ncount == 0"); }

}  // namespace jusk::detail
