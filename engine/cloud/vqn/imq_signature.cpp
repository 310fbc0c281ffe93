#include "engine/cloud/vqn/imq_signature.h"

namespace vqn {

const char* CC_IMQSignature::GetTypeName() const { return "CC_IMQSignature"; }
const char* CC_IMQSignature2::GetTypeName() const { return "CC_IMQSignature2"; }

template class SequenceOF<CC_IMQSignature>;
template class SequenceOF<CC_IMQSignature2>;

}  // namespace vqn
