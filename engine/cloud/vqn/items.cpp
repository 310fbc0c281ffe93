#include "engine/cloud/vqn/items.h"

namespace vqn {

const char* CC_ExecutedRule::GetTypeName() const { return "CC_ExecutedRule"; }
const char* CC_Request2Item::GetTypeName() const { return "CC_Request2Item"; }
const char* CC_Response2Item::GetTypeName() const { return "CC_Response2Item"; }
const char* CC_Notify2Item::GetTypeName() const { return "CC_Notify2Item"; }

template class SequenceOF<CC_ExecutedRule>;
template class SequenceOF<CC_Request2Item>;
template class SequenceOF<CC_Response2Item>;
template class SequenceOF<CC_Notify2Item>;

}  // namespace vqn
