#include "engine/cloud/vqn/autox.h"

namespace vqn {

const char* PlainIMQItem::GetTypeName() const { return "PlainIMQItem"; }
const char* AutoXSignaturePart::GetTypeName() const { return "AutoXSignaturePart"; }
const char* AutoXSignature::GetTypeName() const { return "AutoXSignature"; }

template class SequenceOF<AutoXSignaturePart>;

}  // namespace vqn
