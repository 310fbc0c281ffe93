// The list instances whose element types this library defines are compiled once here.
#include "engine/cloud/vqn/sequence.h"

#include "engine/cloud/vqn/version_info.h"

namespace vqn {

template class SequenceOF<uint64_t>;
template class SequenceOF<uint32_t>;
template class SequenceOF<String>;
template class SequenceOF<OctetString>;
template class SequenceOF<RAW_MD5Signature>;

}  // namespace vqn
