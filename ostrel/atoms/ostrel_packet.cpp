#include "ostrel/atoms/ostrel_packet.h"

namespace vqn {

const char* ServerBasesTooOld::GetTypeName() const { return "ServerBasesTooOld"; }
const char* TermAttributeItem::GetTypeName() const { return "TermAttributeItem"; }
const char* PlainTermItem::GetTypeName() const { return "PlainTermItem"; }
const char* AutoXItem::GetTypeName() const { return "AutoXItem"; }
const char* BaseItem::GetTypeName() const { return "BaseItem"; }
const char* ServerBasesOperation::GetTypeName() const { return "ServerBasesOperation"; }
const char* OstrelPacket::GetTypeName() const { return "OstrelPacket"; }

template class SequenceOF<TermAttributeItem>;
template class SequenceOF<BaseItem>;

}  // namespace vqn
