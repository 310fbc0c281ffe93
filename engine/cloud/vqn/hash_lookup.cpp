#include "engine/cloud/vqn/hash_lookup.h"

namespace vqn {

const char* CC_KWY2HashesHDR::GetTypeName() const { return "CC_KWY2HashesHDR"; }
const char* CC_KWY2HashesSet::GetTypeName() const { return "CC_KWY2HashesSet"; }
const char* CC_KWY2HashesRes::GetTypeName() const { return "CC_KWY2HashesRes"; }
const char* CC_KWY2Request::GetTypeName() const { return "CC_KWY2Request"; }
const char* CC_KWY2Response::GetTypeName() const { return "CC_KWY2Response"; }

template class SequenceOF<CC_KWY2HashesSet>;
template class SequenceOF<CC_KWY2HashesRes>;
template class SequenceOF<CC_KWY2Request>;
template class SequenceOF<CC_KWY2Response>;

}  // namespace vqn
